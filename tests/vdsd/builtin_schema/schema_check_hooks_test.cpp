// The schema-check hooks of the built-in classes and types: each accepts its class or
// attribute only in the entries and databases that support it, and otherwise refuses with 65
// and the text naming the class by OID or the attribute by name.
#include <string>
#include <vector>

#include "builtin_schema_fixture.h"
#include "case_name.h"
#include "core/backend.h"
#include "model/entry.h"

namespace builtin_schema_test {
namespace {

// A database of a type with the given flags, and an entry with a normalized DN and classes.
class HookSchema : public BuiltinSchema {
 protected:
  // The entry allocator has to be set up before MakeEntry can call entry_alloc, so entry_init runs
  // here once for the suite, after the base fixture's own set-up. TearDownTestSuite closes it
  // again with entry_destroy.
  static void SetUpTestSuite() {
    BuiltinSchema::SetUpTestSuite();
    entry_init();
  }
  static void TearDownTestSuite() { entry_destroy(); }

  // The entry goes before the base tear-down runs. entry_ is still null in a test that never
  // called MakeEntry, hence the check.
  void TearDown() override {
    if (entry_ != nullptr) entry_free(entry_);
    BuiltinSchema::TearDown();
  }

  // Fills the two fixture members and returns a pointer to one of them, so the result lives as
  // long as the test and a second call overwrites what the first one set. Flags sit on two levels:
  // bi_flags belongs to the database type and be_flags to the single database, and the
  // dynamic-object cases set one or the other.
  BackendDB *Database(std::uint64_t type_flags, std::uint64_t db_flags) {
    type_.bi_flags = type_flags;
    db_.be_info = &type_;
    db_.be_flags = db_flags;
    return &db_;
  }

  // Builds the least a hook needs: the two DN forms and an objectClass attribute. The same text
  // serves as both DNs, so callers pass one that is already normalized; an empty string makes the
  // root DSE's DN. entry_ remembers one entry for TearDown to free, so call this once in a test.
  Entry *MakeEntry(const std::string &ndn, const std::vector<std::string> &classes) {
    entry_ = entry_alloc();
    // The third argument asks ber_str2bv for a copy. The entry then owns its DN bytes, and
    // entry_free can release them whatever happens to the caller's string.
    ber_str2bv(ndn.c_str(), ndn.size(), 1, &entry_->e_nname);
    ber_str2bv(ndn.c_str(), ndn.size(), 1, &entry_->e_name);
    std::vector<berval> values;
    for (const std::string &c : classes) values.push_back(Bv(c));
    // attr_merge is given no count: the element with a null bv_val marks the end of the array.
    values.push_back(berval{0, nullptr});
    EXPECT_EQ(attr_merge(entry_, vds_schema.si_ad_objectClass, values.data(), nullptr), 0);
    return entry_;
  }

  // Both structures are zeroed, so a field that Database does not set reads as zero or null in the
  // hook.
  BackendType type_{};
  BackendDB db_{};
  Entry *entry_ = nullptr;
};

// Joins the fixture to a table's case type, so the class hooks and the attribute hooks share
// Database and MakeEntry while each keeps its own parameters.
template <class Case>
class HookTable : public HookSchema, public ::testing::WithParamInterface<Case> {};

constexpr std::uint64_t kAliases = VDS_BFLAG_ALIASES;
constexpr std::uint64_t kReferrals = VDS_BFLAG_REFERRALS;
constexpr std::uint64_t kSubentries = VDS_BFLAG_SUBENTRIES;
constexpr std::uint64_t kDynamic = VDS_BFLAG_DYNAMIC;
// Masking one bit out of this, as in kAllKinds & ~kAliases, gives a database that supports each
// kind but the one under test. A refusal there shows that the hook looks at its own bit and not at
// whether some flag is set.
constexpr std::uint64_t kAllKinds = kAliases | kReferrals | kSubentries | kDynamic;

// One call of a class hook on the class named, in an entry of the DN and classes given, in a
// database of the type and database flags given.
struct ClassHookCase {
  const char *name;
  ObjectClassSchemaCheckFunc *hook;
  // Looked up with oc_find and handed to the hook. It need not be among the entry's classes:
  // SubentrySupported passes subentry for an entry that holds just top and is still accepted.
  const char *oc;
  std::uint64_t type_flags;
  std::uint64_t db_flags;
  std::string ndn;
  std::vector<std::string> classes;
  // Either 0 or 65, which is LDAP's objectClassViolation.
  int rc;
  std::string text;
};
using ClassHooks = HookTable<ClassHookCase>;

// Calls the hook directly, so the verdict depends on nothing but the flags, the DN and the classes
// of the case.
TEST_P(ClassHooks, ConfineTheirClass) {
  const ClassHookCase &c = GetParam();
  Entry *e = MakeEntry(c.ndn, c.classes);
  char buf[256] = "";
  const char *text = nullptr;
  EXPECT_EQ(c.hook(Database(c.type_flags, c.db_flags), e, oc_find(c.oc), &text, buf, sizeof buf),
            c.rc);
  // Compares pointers, not characters. The hook has to point text at the caller's buffer even when
  // it accepts, since the cases with rc 0 pass through here too; their buffer must then hold an
  // empty string.
  EXPECT_EQ(text, buf);
  EXPECT_EQ(std::string(buf), c.text);
}

// The pairs change one condition at a time. RootDseElsewhere has each kind flag set and is still
// refused, because only the empty DN counts for that class. For subschema two conditions must
// hold: with kSubentries but classes alias and subschema it fails with "only allowed in
// subentries", while with subentry present but no flag it fails with "not supported in context".
// DynamicByDatabase passes with type flags of 0, as the database's own flag is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassHooks,
    ::testing::Values(
        ClassHookCase{"RootDseInTheRoot", rootDseObjectClass, "LDAProotDSE", 0, 0, "",
                      {"top", "LDAProotDSE"}, 0, ""},
        ClassHookCase{"RootDseElsewhere", rootDseObjectClass, "LDAProotDSE", kAllKinds, 0, "cn=x",
                      {"top", "LDAProotDSE"}, 65,
                      "objectClass \"1.3.6.1.4.1.4203.1.4.1\" only allowed in the root DSE"},
        ClassHookCase{"AliasSupported", aliasObjectClass, "alias", kAliases, 0, "cn=x",
                      {"alias"}, 0, ""},
        ClassHookCase{"AliasNotSupported", aliasObjectClass, "alias", kAllKinds & ~kAliases, 0,
                      "cn=x", {"alias"}, 65, "objectClass \"2.5.6.1\" not supported in context"},
        ClassHookCase{"ReferralSupported", referralObjectClass, "referral", kReferrals, 0, "cn=x",
                      {"referral"}, 0, ""},
        ClassHookCase{"ReferralNotSupported", referralObjectClass, "referral", kAliases, 0,
                      "cn=x", {"referral"}, 65,
                      "objectClass \"2.16.840.1.113730.3.2.6\" not supported in context"},
        ClassHookCase{"SubentrySupported", subentryObjectClass, "subentry", kSubentries, 0,
                      "cn=x", {"top"}, 0, ""},
        ClassHookCase{"SubentryNotSupported", subentryObjectClass, "subentry", kAliases, 0,
                      "cn=x", {"subentry"}, 65,
                      "objectClass \"2.5.17.0\" not supported in context"},
        ClassHookCase{"SubschemaInASubentry", subentryObjectClass, "subschema", kSubentries, 0,
                      "cn=x", {"subentry", "subschema"}, 0, ""},
        ClassHookCase{"SubschemaOutsideSubentries", subentryObjectClass, "subschema",
                      kSubentries, 0, "cn=x", {"alias", "subschema"}, 65,
                      "objectClass \"2.5.20.1\" only allowed in subentries"},
        ClassHookCase{"SubschemaNotSupported", subentryObjectClass, "subschema", 0, 0, "cn=x",
                      {"subentry", "subschema"}, 65,
                      "objectClass \"2.5.20.1\" not supported in context"},
        ClassHookCase{"DynamicByType", dynamicObjectClass, "dynamicObject", kDynamic, 0, "cn=x",
                      {"dynamicObject"}, 0, ""},
        ClassHookCase{"DynamicByDatabase", dynamicObjectClass, "dynamicObject", 0,
                      VDS_DBFLAG_DYNAMIC, "cn=x", {"dynamicObject"}, 0, ""},
        ClassHookCase{"DynamicNotSupported", dynamicObjectClass, "dynamicObject",
                      kAllKinds & ~kDynamic, 0, "cn=x", {"dynamicObject"}, 65,
                      "objectClass \"1.3.6.1.4.1.1466.101.119.2\" not supported in context"}),
    vds_test::ByName());

// One call of an attribute hook on an attribute of the type named.
struct AttributeHookCase {
  const char *name;
  AttributeTypeSchemaCheckFunc *hook;
  // An attribute name resolved through vds_str2ad; the refusal text quotes it, whereas the class
  // hooks quote an OID.
  const char *type;
  std::uint64_t type_flags;
  std::uint64_t db_flags;
  std::string ndn;
  std::vector<std::string> classes;
  int rc;
  std::string text;
};
using AttributeHooks = HookTable<AttributeHookCase>;

TEST_P(AttributeHooks, ConfineTheirAttribute) {
  const AttributeHookCase &c = GetParam();
  Entry *e = MakeEntry(c.ndn, c.classes);
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  // Fatal on failure, because ad is dereferenced by the next check.
  ASSERT_EQ(vds_str2ad(c.type, &ad, &text), 0);
  // The hook the load installed on the type is the one under test.
  EXPECT_EQ(ad->ad_type->sat_check, c.hook);
  // Only the description is filled in. The attribute has no values, so the hooks must reach their
  // verdict from its type, the entry and the database.
  Attribute attr{};
  attr.a_desc = ad;
  char buf[256] = "";
  EXPECT_EQ(c.hook(Database(c.type_flags, c.db_flags), e, &attr, &text, buf, sizeof buf), c.rc);
  EXPECT_EQ(text, buf);
  EXPECT_EQ(std::string(buf), c.text);
}

// For the alias, referral, subentry and dynamic attributes, both the database's support and the
// right entry class are needed, and each missing half has its own text: "not supported in context"
// or "only allowed in". administrativeRole is refused in both of its cases; kSubentries merely
// changes the message from "not supported in context" to "not supported!".
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeHooks,
    ::testing::Values(
        AttributeHookCase{"RootDseInTheRoot", rootDseAttribute, "namingContexts", 0, 0, "",
                          {"top"}, 0, ""},
        AttributeHookCase{"RootDseElsewhere", rootDseAttribute, "supportedControl", kAllKinds, 0,
                          "cn=x", {"top"}, 65,
                          "attribute \"supportedControl\" only allowed in the root DSE"},
        AttributeHookCase{"AliasInAlias", aliasAttribute, "aliasedEntryName", kAliases, 0,
                          "cn=x", {"alias"}, 0, ""},
        AttributeHookCase{"AliasElsewhere", aliasAttribute, "aliasedObjectName", kAliases, 0,
                          "cn=x", {"referral"}, 65,
                          "attribute \"aliasedObjectName\" only allowed in the alias"},
        AttributeHookCase{"AliasNotSupported", aliasAttribute, "aliasedObjectName", kReferrals, 0,
                          "cn=x", {"alias"}, 65,
                          "attribute \"aliasedObjectName\" not supported in context"},
        AttributeHookCase{"RefInReferral", referralAttribute, "ref", kReferrals, 0, "cn=x",
                          {"referral"}, 0, ""},
        AttributeHookCase{"RefElsewhere", referralAttribute, "ref", kReferrals, 0, "cn=x",
                          {"top"}, 65, "attribute \"ref\" only allowed in the referral"},
        AttributeHookCase{"RefNotSupported", referralAttribute, "ref", 0, 0, "cn=x",
                          {"referral"}, 65, "attribute \"ref\" not supported in context"},
        AttributeHookCase{"SubtreeInSubentry", subentryAttribute, "subtreeSpecification",
                          kSubentries, 0, "cn=x", {"subentry"}, 0, ""},
        AttributeHookCase{"SchemaElsewhere", subentryAttribute, "attributeTypes", kSubentries, 0,
                          "cn=x", {"top"}, 65,
                          "attribute \"attributeTypes\" only allowed in the subentry"},
        AttributeHookCase{"SchemaNotSupported", subentryAttribute, "ldapSyntaxes", kAliases, 0,
                          "cn=x", {"subentry"}, 65,
                          "attribute \"ldapSyntaxes\" not supported in context"},
        AttributeHookCase{"AdministrativeRoleWithSubentries", administrativeRoleAttribute,
                          "administrativeRole", kSubentries, 0, "cn=x", {"subentry"}, 65,
                          "attribute \"administrativeRole\" not supported!"},
        AttributeHookCase{"AdministrativeRoleWithout", administrativeRoleAttribute,
                          "administrativeRole", 0, 0, "", {"top"}, 65,
                          "attribute \"administrativeRole\" not supported in context"},
        AttributeHookCase{"TtlInDynamicObject", dynamicAttribute, "entryTtl", kDynamic, 0,
                          "cn=x", {"top", "dynamicObject"}, 0, ""},
        AttributeHookCase{"TtlByDatabaseFlag", dynamicAttribute, "entryTtl", 0,
                          VDS_DBFLAG_DYNAMIC, "cn=x", {"dynamicObject"}, 0, ""},
        AttributeHookCase{"TtlElsewhere", dynamicAttribute, "entryTtl", kDynamic, 0, "cn=x",
                          {"top"}, 65, "attribute \"entryTtl\" only allowed in dynamic object"},
        AttributeHookCase{"TtlNotSupported", dynamicAttribute, "entryTtl", kAllKinds & ~kDynamic,
                          0, "cn=x", {"dynamicObject"}, 65,
                          "attribute \"entryTtl\" not supported in context"}),
    vds_test::ByName());

// The refusal is cut to the caller's buffer.
TEST_F(HookSchema, RefusalsFitTheBuffer) {
  Entry *e = MakeEntry("cn=x", {"alias"});
  char buf[16];
  const char *text = nullptr;
  // With no flags at all the alias class is refused, which makes the hook write a message longer
  // than the buffer. The result code stays 65 although the text is cut.
  EXPECT_EQ(aliasObjectClass(Database(0, 0), e, vds_schema.si_oc_alias, &text, buf, sizeof buf),
            65);
  EXPECT_EQ(std::string(text), "objectClass \"2.");
}

}  // namespace
}  // namespace builtin_schema_test
