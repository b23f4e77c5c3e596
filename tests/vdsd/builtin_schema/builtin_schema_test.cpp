// The built-in schema after start-up: every syntax and rule of the tables registered with its
// flags, functions and associations; the operational types and classes with their flags, hooks
// and overrides bound into vds_schema; the schema check after configuration; teardown; and the
// failures of a load into registries that lack what it binds.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "builtin_schema_fixture.h"
#include "case_name.h"
#include "schema/registry_internal.h"
#include "schema/value_functions.h"

namespace builtin_schema_test {
namespace {

// The OID of a description text "( OID ...".
std::string OidOf(const char *desc) {
  // Skips the two bytes "( ", which every description handed to this function must start with.
  std::string s(desc + 2);
  // The OID ends at the first blank: "( 1.2.3 DESC" gives "1.2.3". Without a blank, find returns
  // npos and the whole rest is taken.
  return s.substr(0, s.find(' '));
}

// Keeps the order in which the registry hands out its syntaxes, which the first test depends on.
std::vector<std::string> SyntaxOids() {
  std::vector<std::string> oids;
  Syntax *syn = nullptr;
  // Both calls report whether they delivered a syntax, so an empty registry yields an empty list
  // and syn is not touched.
  for (bool more = syn_start(&syn); more; more = syn_next(&syn)) oids.emplace_back(syn->syn_oid);
  return oids;
}

std::vector<std::string> RuleNames() {
  std::vector<std::string> names;
  for (MatchingRule *mr = mr_list_head(); mr != nullptr; mr = mr->smr_next) {
    // Takes the first name, so every registered rule must have at least one.
    names.emplace_back(mr->mr_names[0]);
  }
  return names;
}

// The normalized values (OIDs) a registry adds to the subschema entry.
std::set<std::string> ShownOids(int (*values)(schema_detail::SchemaValueSink, void *)) {
  std::set<std::string> oids;
  // The registry takes a plain function pointer, so the lambda captures nothing and receives the
  // set through the void pointer.
  auto sink = [](void *arg, berval *, berval *nvalue) {
    // A set drops duplicates, so the sizes checked later count distinct OIDs.
    static_cast<std::set<std::string> *>(arg)->insert(Str(*nvalue));
    return 0;
  };
  EXPECT_EQ(values(sink, &oids), 0);
  return oids;
}

// Adding or removing a table row changes these totals, and a new row at either end also changes
// the names checked here.
TEST_F(BuiltinSchema, RegistersSeventyOneSyntaxesAndFiftyFourRules) {
  std::vector<std::string> oids = SyntaxOids();
  // Has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(oids.size(), 71u);
  // The built-in syntaxes keep table order.
  EXPECT_EQ(oids.front(), "1.3.6.1.4.1.1466.115.121.1.1");
  EXPECT_EQ(oids.back(), "1.3.6.1.4.1.4203.666.2.7");

  std::vector<std::string> names = RuleNames();
  ASSERT_EQ(names.size(), 54u);
  // The rule list holds the newest first.
  EXPECT_EQ(names.front(), "authzMatch");
  // The last in the list was registered first. Other rules name this one as their associated rule,
  // so it is already there when they are registered.
  EXPECT_EQ(names.back(), "directoryStringApproxMatch");
}

// Compares the registries with the tables themselves, so a new row is covered without touching
// this test.
TEST_F(BuiltinSchema, EveryRowKeepsItsFlagsAndFunctions) {
  // The table ends at a row with a null description; there is no count to keep in step.
  for (const SyntaxDefinition *def = builtin_syntaxes; def->sd_desc != nullptr; ++def) {
    SCOPED_TRACE(def->sd_desc);
    Syntax *syn = syn_find(OidOf(def->sd_desc).c_str());
    ASSERT_NE(syn, nullptr);
    // Registration adds the hard-coded mark to the flags of the row. The whole word is compared,
    // so any other extra bit is noticed as well.
    EXPECT_EQ(syn->ssyn_flags, def->sd_flags | VDS_SYN_HARDCODE);
    EXPECT_EQ(syn->ssyn_validate, def->sd_validate);
    EXPECT_EQ(syn->ssyn_pretty, def->sd_pretty);
  }
  for (const MatchingRuleDefinition *def = builtin_matching_rules; def->mrd_desc != nullptr;
       ++def) {
    SCOPED_TRACE(def->mrd_desc);
    MatchingRule *mr = mr_find(OidOf(def->mrd_desc).c_str());
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->smr_usage, def->mrd_usage);
    EXPECT_EQ(mr->smr_normalize, def->mrd_normalize);
    EXPECT_EQ(mr->smr_match, def->mrd_match);
    EXPECT_EQ(mr->smr_indexer, def->mrd_indexer);
    EXPECT_EQ(mr->smr_filter, def->mrd_filter);
    EXPECT_EQ(mr->smr_convert, nullptr);
    // Compares pointers: the rule must refer to the registered rule object and not to a copy. A
    // row without an association must leave the field null.
    EXPECT_EQ(mr->smr_associated,
              def->mrd_associated != nullptr ? mr_find(def->mrd_associated) : nullptr);
    int compat = 0;
    // The list of compatible syntaxes may be absent altogether, or it ends with a null pointer.
    for (const char *const *s = def->mrd_compat_syntaxes; s != nullptr && *s != nullptr; ++s) {
      // The registered array must follow the order of the row, with each OID resolved to its
      // syntax object.
      EXPECT_EQ(mr->smr_compat_syntaxes[compat++], syn_find(*s)) << *s;
    }
    // The terminator is looked at only when the row listed something, because otherwise the rule
    // need not have an array to read.
    if (compat > 0) {
      EXPECT_EQ(mr->smr_compat_syntaxes[compat], nullptr);
    }
  }
}

TEST_F(BuiltinSchema, HiddenSyntaxesAndRulesAndThoseWithoutFunctionsAreNotShown) {
  std::set<std::string> syntaxes = ShownOids(syn_schema_values);
  // Of 71 registered syntaxes 32 are shown, so 39 are held back. The list below names 17 of those,
  // the last four for want of a validator.
  EXPECT_EQ(syntaxes.size(), 32u);
  for (const char *oid :
       {"1.3.6.1.1.15.1", "1.3.6.1.1.15.2", "1.3.6.1.1.15.3", "1.3.6.1.1.15.4", "1.3.6.1.1.15.5",
        "1.3.6.1.1.15.6", "1.3.6.1.1.15.7", "1.3.6.1.4.1.4203.666.11.10.2.2",
        "1.3.6.1.4.1.4203.666.11.10.2.3", "1.3.6.1.4.1.4203.666.11.2.1",
        "1.3.6.1.4.1.4203.666.11.2.4", "1.3.6.1.4.1.4203.1.1.1", "1.3.6.1.4.1.4203.666.2.7",
        // no validator
        "1.3.6.1.4.1.1466.115.121.1.1", "1.3.6.1.4.1.1466.115.121.1.3",
        "1.3.6.1.4.1.1466.115.121.1.23", "1.3.6.1.4.1.1466.115.121.1.58"}) {
    EXPECT_EQ(syntaxes.count(oid), 0u) << oid;
  }
  EXPECT_EQ(syntaxes.count("1.3.6.1.4.1.1466.115.121.1.8"), 1u);  // Certificate

  std::set<std::string> rules = ShownOids(mr_schema_values);
  // 54 rules less the 17 named below leaves 37, so for rules the list is complete: twelve hidden
  // ones and five without a match function.
  EXPECT_EQ(rules.size(), 37u);
  for (const char *name :
       {"directoryStringApproxMatch", "IA5StringApproxMatch", "attributeCertificateExactMatch",
        "attributeCertificateMatch", "CSNMatch", "CSNOrderingMatch", "CSNSIDMatch", "authzMatch",
        "dnSubtreeMatch", "dnOneLevelMatch", "dnSubordinateMatch", "dnSuperiorMatch",
        // no match function
        "caseIgnoreListSubstringsMatch", "presentationAddressMatch", "protocolInformationMatch",
        "certificateMatch", "certificateListMatch"}) {
    // The set holds OIDs, so each name is first turned into its OID. The names must be registered
    // ones, since the result is dereferenced at once.
    EXPECT_EQ(rules.count(mr_find(name)->mr_oid), 0u) << name;
  }
  EXPECT_EQ(rules.count("2.5.13.34"), 1u);  // certificateExactMatch
}

struct AssociationCase {
  const char *name;
  const char *associated;  // none when empty
};
using Associations = BuiltinSchemaTable<AssociationCase>;

// The associated rule is compared by address, so it must be the one that a lookup by name returns.
TEST_P(Associations, PointAtTheirRule) {
  const AssociationCase &c = GetParam();
  MatchingRule *mr = mr_find(c.name);
  ASSERT_NE(mr, nullptr);
  EXPECT_EQ(mr->smr_associated, c.associated != nullptr ? mr_find(c.associated) : nullptr);
}

// The direction differs by kind: equality rules for strings point at an approximate rule, while
// substring, ordering and bit rules point back at their equality rule. An approximate rule has no
// association of its own.
INSTANTIATE_TEST_SUITE_P(
    Rules, Associations,
    ::testing::Values(AssociationCase{"caseIgnoreMatch", "directoryStringApproxMatch"},
                      AssociationCase{"caseExactMatch", "directoryStringApproxMatch"},
                      AssociationCase{"caseExactIA5Match", "IA5StringApproxMatch"},
                      AssociationCase{"caseIgnoreIA5Match", "IA5StringApproxMatch"},
                      AssociationCase{"caseIgnoreSubstringsMatch", "caseIgnoreMatch"},
                      AssociationCase{"caseExactIA5SubstringsMatch", "caseExactIA5Match"},
                      AssociationCase{"integerBitOrMatch", "integerMatch"},
                      AssociationCase{"UUIDOrderingMatch", "UUIDMatch"},
                      AssociationCase{"CSNOrderingMatch", "CSNMatch"},
                      AssociationCase{"objectIdentifierMatch", nullptr},
                      AssociationCase{"directoryStringApproxMatch", nullptr}),
    vds_test::ByName());

TEST_F(BuiltinSchema, TypesOfCaseRulesGetApproximateMatching) {
  // This is the rule that the association table gives for caseIgnoreMatch and caseExactMatch.
  // userPassword, checked last, ends up with no approximate rule at all.
  EXPECT_EQ(at_find("name")->sat_approx, mr_find("directoryStringApproxMatch"));
  EXPECT_EQ(at_find("labeledURI")->sat_approx, mr_find("directoryStringApproxMatch"));
  EXPECT_EQ(at_find("userPassword")->sat_approx, nullptr);
}

TEST_F(BuiltinSchema, CountryStringHasThreeSuperiorsInOrder) {
  Syntax **sups = syn_find("1.3.6.1.4.1.1466.115.121.1.11")->ssyn_sups;
  // The array is indexed next, so a syntax without superiors has to stop the test here.
  ASSERT_NE(sups, nullptr);
  EXPECT_EQ(sups[0], syn_find("1.3.6.1.4.1.1466.115.121.1.15"));
  EXPECT_EQ(sups[1], syn_find("1.3.6.1.4.1.1466.115.121.1.26"));
  EXPECT_EQ(sups[2], syn_find("1.3.6.1.4.1.1466.115.121.1.44"));
  // The null after the third entry ends the array and proves that there is no fourth superior.
  EXPECT_EQ(sups[3], nullptr);
}

TEST_F(BuiltinSchema, OnlyBinaryTransferSyntaxesTakeTheBinaryOption) {
  // Certificate and Certificate List carry the flag. The next two, Binary and Directory String, do
  // not, so the name of a syntax says nothing about the option.
  EXPECT_NE(syn_find("1.3.6.1.4.1.1466.115.121.1.8")->ssyn_flags & VDS_SYN_BINARY, 0u);
  EXPECT_NE(syn_find("1.3.6.1.4.1.1466.115.121.1.49")->ssyn_flags & VDS_SYN_BINARY, 0u);
  EXPECT_EQ(syn_find("1.3.6.1.4.1.1466.115.121.1.5")->ssyn_flags & VDS_SYN_BINARY, 0u);
  EXPECT_EQ(syn_find("1.3.6.1.4.1.1466.115.121.1.15")->ssyn_flags & VDS_SYN_BINARY, 0u);

  // So ";binary" is accepted on a certificate type and refused on a Directory String one.
  ASSERT_EQ(register_at("( 2.5.4.36 NAME 'userCertificate' EQUALITY certificateExactMatch "
                        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.8 )",
                        nullptr, 0),
            0);
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  EXPECT_EQ(vds_str2ad("userCertificate;binary", &ad, &text), 0);
  ad = nullptr;
  // The refusal is reported as an undefined type, and only the text tells the caller that the
  // option was the reason.
  EXPECT_EQ(vds_str2ad("description;binary", &ad, &text), LDAP_UNDEFINED_TYPE);
  EXPECT_STREQ(text, "option \"binary\" not supported with type");
}

TEST_F(BuiltinSchema, BindsEveryFieldOfTheInternalSchema) {
  // Every field is a pointer, and every one is filled.
  static_assert(sizeof(InternalSchema) % sizeof(void *) == 0);
  // Copying the struct into an array of pointers lets a loop visit every field. A field added to
  // InternalSchema is thus checked here without an edit, and the test fails until the load binds
  // it.
  void *fields[sizeof(InternalSchema) / sizeof(void *)];
  std::memcpy(fields, &vds_schema, sizeof fields);
  // On failure the index is printed; times the size of a pointer, it is the offset of the unfilled
  // field.
  for (std::size_t i = 0; i < std::size(fields); ++i) EXPECT_NE(fields[i], nullptr) << i;

  // The loop only shows that the fields are not null. These lookups show that a sample of them
  // points at the right objects.
  EXPECT_EQ(vds_schema.si_syn_directoryString, syn_find("1.3.6.1.4.1.1466.115.121.1.15"));
  EXPECT_EQ(vds_schema.si_syn_ditStructureRuleDesc, syn_find("1.3.6.1.4.1.1466.115.121.1.17"));
  EXPECT_EQ(vds_schema.si_syn_objectClassDesc, syn_find("1.3.6.1.4.1.1466.115.121.1.37"));
  EXPECT_EQ(vds_schema.si_mr_caseExactIA5Match, mr_find("caseExactIA5Match"));
  EXPECT_EQ(vds_schema.si_mr_caseIgnoreListMatch, mr_find("caseIgnoreListMatch"));
  EXPECT_EQ(vds_schema.si_oc_LDAProotDSE, oc_find("LDAProotDSE"));

  EXPECT_STREQ(vds_schema.si_at_undefined->sat_cname.bv_val, "UNDEFINED");
  EXPECT_EQ(vds_schema.si_at_undefined->sat_syntax, vds_schema.si_syn_octetString);
  // The placeholder for undefined types has a syntax but no equality rule, whereas the proxied
  // type below has octet rules of all four kinds.
  EXPECT_EQ(vds_schema.si_at_undefined->sat_equality, nullptr);
  AttributeType *proxied = vds_schema.si_at_proxied;
  EXPECT_STREQ(proxied->sat_cname.bv_val, "PROXIED");
  EXPECT_EQ(proxied->sat_syntax, vds_schema.si_syn_octetString);
  EXPECT_EQ(proxied->sat_equality, mr_find("octetStringMatch"));
  // The approximate rule of the proxied type is its equality rule again, not a separate one.
  EXPECT_EQ(proxied->sat_approx, mr_find("octetStringMatch"));
  EXPECT_EQ(proxied->sat_ordering, mr_find("octetStringOrderingMatch"));
  EXPECT_EQ(proxied->sat_substr, mr_find("octetStringSubstringsMatch"));
}

// One operational type: the flags the load adds, its hook, and the functions that replace its
// syntax's and equality rule's (none: the registered syntax and rule are used as they are).
struct TypeCase {
  const char *name;
  // A pointer to member rather than the description itself: the table is built before SetUp runs,
  // when vds_schema is not yet filled. The test applies it to the loaded schema.
  AttributeDescription *InternalSchema::*field;
  // Compared only within kLoadFlags, so 0 states that none of those bits is set.
  vds_mask_t flags = 0;
  AttributeTypeSchemaCheckFunc *hook = nullptr;
  SyntaxValidateFunc *validate = nullptr;
  SyntaxPrettyFunc *pretty = nullptr;
  MatchingRuleMatchFunc *match = nullptr;
  MatchingRuleIndexerFunc *indexer = nullptr;
  MatchingRuleFilterFunc *filter = nullptr;
};
using OperationalTypes = BuiltinSchemaTable<TypeCase>;

// Only these bits are compared with a row. The hard-coded mark is checked apart, and other flags
// of a type are ignored. Bit 0x100 is expected on distinguishedName and name alone.
constexpr vds_mask_t kLoadFlags =
    VDS_AT_FINAL | VDS_AT_COMPUTED | VDS_AT_MANAGEABLE | VDS_AT_HIDE | 0x100;

TEST_P(OperationalTypes, AreBoundWithFlagsHooksAndOverrides) {
  const TypeCase &c = GetParam();
  AttributeDescription *ad = vds_schema.*c.field;
  ASSERT_NE(ad, nullptr);
  AttributeType *at = ad->ad_type;
  // The description must refer to the registered type itself, so a change to the type is seen
  // through both.
  EXPECT_EQ(at, at_find(c.name));
  EXPECT_STREQ(ad->ad_name.bv_val, c.name);
  EXPECT_EQ(at->sat_flags & kLoadFlags, c.flags);
  EXPECT_EQ(at->sat_flags & VDS_AT_HARDCODE, VDS_AT_HARDCODE);
  EXPECT_EQ(at->sat_check, c.hook);

  // A private copy keeps the OID of its original, so looking that OID up yields the shared syntax
  // to compare with.
  Syntax *registered_syntax = syn_find(at->sat_syntax->syn_oid);
  if (c.validate == nullptr && c.pretty == nullptr) {
    EXPECT_EQ(at->sat_syntax, registered_syntax);
  } else {
    EXPECT_NE(at->sat_syntax, registered_syntax);
    // The validator has no fallback to the registered one, unlike the pretty function. A row that
    // replaces only the pretty function would therefore expect a null validator, so rows with a
    // pretty function must name a validator too.
    EXPECT_EQ(at->sat_syntax->ssyn_validate, c.validate);
    EXPECT_EQ(at->sat_syntax->ssyn_pretty,
              c.pretty != nullptr ? c.pretty : registered_syntax->ssyn_pretty);
  }
  // Types without an equality rule have nothing more to check.
  if (at->sat_equality == nullptr) return;
  MatchingRule *registered_rule = mr_bvfind(&at->sat_equality->smr_oid_bv);
  // A replaced validator alone is enough to expect a private rule, because the rule has to point
  // at the private syntax.
  if (c.match == nullptr && c.validate == nullptr) {
    EXPECT_EQ(at->sat_equality, registered_rule);
    return;
  }
  EXPECT_NE(at->sat_equality, registered_rule);
  // The copied rule must be tied to the copied syntax; left on the shared one, it would bypass the
  // functions replaced for this type.
  EXPECT_EQ(at->sat_equality->smr_syntax, at->sat_syntax);
  EXPECT_EQ(at->sat_equality->smr_match, c.match != nullptr ? c.match : registered_rule->smr_match);
  // The normalizer is not something a row can replace, so the copy must still have the registered
  // one.
  EXPECT_EQ(at->sat_equality->smr_normalize, registered_rule->smr_normalize);
  EXPECT_EQ(at->sat_equality->smr_indexer,
            c.indexer != nullptr ? c.indexer : registered_rule->smr_indexer);
  // A null filter or indexer in a row means that the registered function stays in place, not that
  // the type has none.
  EXPECT_EQ(at->sat_equality->smr_filter,
            c.filter != nullptr ? c.filter : registered_rule->smr_filter);
}

// Yields the first two initialisers of a row: AD(cn) becomes "cn", &InternalSchema::si_ad_cn. Name
// and field come from one word and cannot drift apart.
#define AD(name) #name, &InternalSchema::si_ad_##name

// A row with nothing after the macro, such as cn, still asserts something: no load flag, no hook,
// and the shared syntax and rule. dITContentRules passes null for the pretty function on purpose,
// to reach the match function while keeping the registered pretty one.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationalTypes,
    ::testing::Values(
        TypeCase{AD(objectClass), VDS_AT_FINAL, nullptr, oidValidate, objectClassPretty,
                 objectSubClassMatch, objectSubClassIndexer, octetStringFilter},
        TypeCase{AD(structuralObjectClass), 0, nullptr, oidValidate, objectClassPretty,
                 objectSubClassMatch, objectSubClassIndexer, octetStringFilter},
        TypeCase{AD(createTimestamp), VDS_AT_MANAGEABLE},
        TypeCase{AD(modifyTimestamp), VDS_AT_MANAGEABLE},
        TypeCase{AD(creatorsName), VDS_AT_MANAGEABLE},
        TypeCase{AD(modifiersName), VDS_AT_MANAGEABLE},
        TypeCase{AD(hasSubordinates), VDS_AT_COMPUTED},
        TypeCase{AD(subschemaSubentry), VDS_AT_COMPUTED},
        TypeCase{AD(entryDN), VDS_AT_COMPUTED},
        TypeCase{AD(entryUUID), VDS_AT_MANAGEABLE},
        TypeCase{AD(entryCSN), VDS_AT_HIDE},
        TypeCase{AD(namingCSN), VDS_AT_HIDE},
        TypeCase{AD(syncreplCookie), VDS_AT_HIDE},
        TypeCase{AD(contextCSN), VDS_AT_HIDE},
        TypeCase{AD(altServer), 0, rootDseAttribute},
        TypeCase{AD(namingContexts), 0, rootDseAttribute},
        TypeCase{AD(supportedControl), 0, rootDseAttribute},
        TypeCase{AD(supportedExtension), 0, rootDseAttribute},
        TypeCase{AD(supportedLDAPVersion), 0, rootDseAttribute},
        TypeCase{AD(supportedSASLMechanisms), 0, rootDseAttribute},
        TypeCase{AD(supportedFeatures), 0, rootDseAttribute},
        TypeCase{AD(monitorContext), VDS_AT_HIDE, rootDseAttribute},
        TypeCase{AD(configContext), VDS_AT_HIDE, rootDseAttribute},
        TypeCase{AD(vendorName), 0, rootDseAttribute},
        TypeCase{AD(vendorVersion), 0, rootDseAttribute},
        TypeCase{AD(administrativeRole), VDS_AT_HIDE, administrativeRoleAttribute},
        TypeCase{AD(subtreeSpecification), VDS_AT_HIDE, subentryAttribute},
        TypeCase{AD(dITStructureRules), VDS_AT_HIDE, subentryAttribute},
        TypeCase{AD(dITContentRules), VDS_AT_HIDE, subentryAttribute, oidValidate, nullptr,
                 objectClassMatch},
        TypeCase{AD(matchingRules), 0, subentryAttribute, oidValidate, nullptr,
                 matchingRuleMatch},
        TypeCase{AD(attributeTypes), 0, subentryAttribute, oidValidate, nullptr,
                 attributeTypeMatch},
        TypeCase{AD(objectClasses), 0, subentryAttribute, oidValidate, nullptr,
                 objectClassMatch},
        TypeCase{AD(nameForms), VDS_AT_HIDE, subentryAttribute},
        TypeCase{AD(matchingRuleUse), 0, subentryAttribute, oidValidate, nullptr,
                 matchingRuleMatch},
        TypeCase{AD(ldapSyntaxes), 0, subentryAttribute},
        TypeCase{AD(aliasedObjectName), VDS_AT_FINAL, aliasAttribute},
        TypeCase{AD(ref), 0, referralAttribute},
        TypeCase{AD(entry), VDS_AT_HIDE},
        TypeCase{AD(children), VDS_AT_HIDE},
        TypeCase{AD(authzTo), VDS_AT_HIDE},
        TypeCase{AD(authzFrom), VDS_AT_HIDE},
        TypeCase{AD(entryTtl), VDS_AT_MANAGEABLE, dynamicAttribute},
        TypeCase{AD(dynamicSubtrees), 0, rootDseAttribute},
        TypeCase{AD(distinguishedName), 0x100},
        TypeCase{AD(name), 0x100},
        TypeCase{AD(cn)},
        TypeCase{AD(uid)},
        TypeCase{AD(uidNumber)},
        TypeCase{AD(gidNumber)},
        TypeCase{AD(userPassword)},
        TypeCase{AD(labeledURI)},
        TypeCase{AD(description)},
        TypeCase{AD(seeAlso)}),
    vds_test::ByName());

#undef AD

struct ClassCase {
  const char *name;
  ObjectClass *InternalSchema::*field;
  // The complete flag word except the hard-coded mark, in contrast to the attribute types, where a
  // mask picks the bits.
  vds_mask_t flags;
  ObjectClassSchemaCheckFunc *hook;
};
using OperationalClasses = BuiltinSchemaTable<ClassCase>;

TEST_P(OperationalClasses, AreBoundWithFlagsAndHooks) {
  const ClassCase &c = GetParam();
  ObjectClass *oc = vds_schema.*c.field;
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc, oc_find(c.name));
  // Clearing just one bit means that any flag missing from the row fails the test, including one
  // added later by the load.
  EXPECT_EQ(oc->soc_flags & ~VDS_OC_HARDCODE, c.flags);
  EXPECT_EQ(oc->soc_flags & VDS_OC_HARDCODE, VDS_OC_HARDCODE);
  EXPECT_EQ(oc->soc_check, c.hook);
}

// Works like the macro for attribute types: OC(top) gives "top" and the pointer to member
// si_oc_top.
#define OC(name) #name, &InternalSchema::si_oc_##name

// Not every class here is operational: top has no flags, and dynamicObject has only its own.
// subentry and subschema share one check function, though only subentry has the subentry flag.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationalClasses,
    ::testing::Values(
        ClassCase{OC(top), 0, nullptr},
        ClassCase{OC(extensibleObject), VDS_OC_OPERATIONAL, nullptr},
        ClassCase{OC(alias), VDS_OC_ALIAS | VDS_OC_OPERATIONAL, aliasObjectClass},
        ClassCase{OC(referral), VDS_OC_REFERRAL | VDS_OC_OPERATIONAL, referralObjectClass},
        ClassCase{OC(LDAProotDSE), VDS_OC_OPERATIONAL, rootDseObjectClass},
        ClassCase{OC(subentry), VDS_OC_SUBENTRY | VDS_OC_OPERATIONAL, subentryObjectClass},
        ClassCase{OC(subschema), VDS_OC_OPERATIONAL, subentryObjectClass},
        ClassCase{OC(dynamicObject), VDS_OC_DYNAMICOBJECT, dynamicObjectClass},
        ClassCase{OC(glue), VDS_OC_GLUE | VDS_OC_OPERATIONAL | VDS_OC_HIDE, nullptr},
        ClassCase{OC(syncConsumerSubentry),
                  VDS_OC_SYNCCONSUMERSUBENTRY | VDS_OC_OPERATIONAL | VDS_OC_HIDE, nullptr},
        ClassCase{OC(syncProviderSubentry),
                  VDS_OC_SYNCPROVIDERSUBENTRY | VDS_OC_OPERATIONAL | VDS_OC_HIDE, nullptr}),
    vds_test::ByName());

#undef OC

TEST_F(BuiltinSchema, TypesAnswerToEveryNameAndInheritFromTheirSuperiors) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(vds_str2ad("commonName", &ad, &text), 0);
  // Descriptions are compared by address, so a second name such as commonName must lead to the
  // same object as cn and not to an equal one.
  EXPECT_EQ(ad, vds_schema.si_ad_cn);
  ad = nullptr;
  ASSERT_EQ(vds_str2ad("aliasedEntryName", &ad, &text), 0);
  EXPECT_EQ(ad, vds_schema.si_ad_aliasedObjectName);

  EXPECT_EQ(vds_schema.si_ad_cn->ad_type->sat_sup, vds_schema.si_ad_name->ad_type);
  // seeAlso and distinguishedName must be linked through sat_sup, and the next check expects the
  // DN syntax on the subordinate type as well.
  EXPECT_EQ(vds_schema.si_ad_seeAlso->ad_type->sat_sup,
            vds_schema.si_ad_distinguishedName->ad_type);
  EXPECT_EQ(vds_schema.si_ad_seeAlso->ad_type->sat_syntax, vds_schema.si_syn_distinguishedName);

  for (const char *name : {"saslAuthzTo", "saslAuthzFrom"}) {
    AttributeType *at = at_find(name);
    ASSERT_NE(at, nullptr) << name;
    // The test needs every bit of the mask to be set, and other flags may be present beside it.
    EXPECT_EQ(at->sat_flags & VDS_AT_ORDERED_VAL, VDS_AT_ORDERED_VAL) << name;
  }
  // Both names lead to one type, so the ordered flag seen through saslAuthzTo also holds for
  // authzTo.
  EXPECT_EQ(at_find("saslAuthzTo"), vds_schema.si_ad_authzTo->ad_type);
  EXPECT_EQ(at_find("saslAuthzFrom"), vds_schema.si_ad_authzFrom->ad_type);
}

// The subschema attributes compare stored descriptions by their first component through their
// private copies of the first-component rules.
TEST_F(BuiltinSchema, SubschemaAttributesNormalizeStoredDescriptionsToTheirOid) {
  MatchingRule *mr = vds_schema.si_ad_attributeTypes->ad_type->sat_equality;
  // If this were the shared rule, the match function replaced for attributeTypes would apply to
  // every type that uses the rule.
  ASSERT_NE(mr, vds_schema.si_mr_objectIdentifierFirstComponentMatch);
  std::string stored = "( 2.5.4.3 NAME 'cn' SUP name )";
  berval value = Bv(stored), out{0, nullptr};
  ASSERT_EQ(mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, mr->smr_syntax, mr, &value, &out,
                              nullptr),
            0);
  EXPECT_EQ(Str(out), "2.5.4.3");
  // The asserted name matches the stored description of its type.
  berval asserted = Bv("commonName");
  // Starts at 1 so that the final 0 can only come from the matcher.
  int match = 1;
  // The stored side is now an OID and the asserted side a name. They agree because both lead to
  // the type cn.
  EXPECT_EQ(mr->smr_match(&match, 0, mr->smr_syntax, mr, &out, &asserted), 0);
  EXPECT_EQ(match, 0);
  // The normalizer was given no memory context, so its result is released with the general
  // ber_memfree.
  ber_memfree(out.bv_val);
}

struct OidCase {
  std::string value;
  int rc;
};
using OidValues = BuiltinSchemaTable<OidCase>;

TEST_P(OidValues, AreDescriptorsOrNumericOids) {
  // Only the form counts here: "1.2" passes although nothing is registered under it.
  EXPECT_EQ(Validate(oidValidate, GetParam().value), GetParam().rc);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OidValues,
    ::testing::Values(OidCase{"1.2", 0}, OidCase{"0.1", 0}, OidCase{"2.5.4.0", 0},
                      OidCase{"10.200.3", 0}, OidCase{"cn-x", 0}, OidCase{"objectClass", 0},
                      OidCase{"1", 21}, OidCase{"1.", 21}, OidCase{"1..2", 21},
                      OidCase{"01.2", 21}, OidCase{"1.02", 21}, OidCase{"-a", 21},
                      OidCase{"", 21}, OidCase{"cn_x", 21}, OidCase{"1.2a", 21},
                      OidCase{".1.2", 21}),
    [](const auto &info) { return vds_test::Spelled(info.param.value); });

struct ClassNameCase {
  std::string value;
  int valid;  // the OID syntax's verdict
  // The value as the pretty function rewrites it, or kInvalid if it names no registered class. A
  // value can therefore pass the syntax check and still not be storable.
  Outcome stored;
};
using ObjectClassValues = BuiltinSchemaTable<ClassNameCase>;

TEST_P(ObjectClassValues, AreStoredAsTheCanonicalName) {
  // Through the private syntax the load gave objectClass.
  Syntax *syntax = vds_schema.si_ad_objectClass->ad_type->sat_syntax;
  EXPECT_EQ(Validate(syntax->ssyn_validate, GetParam().value), GetParam().valid);
  // Storing is stricter than validating: "person" is a well-formed name, but no such class is
  // loaded here, so there is no canonical name to give.
  EXPECT_EQ(Pretty(syntax->ssyn_pretty, GetParam().value), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ObjectClassValues,
    ::testing::Values(ClassNameCase{"top", 0, Gives("top")},
                      ClassNameCase{"2.5.6.0", 0, Gives("top")},
                      ClassNameCase{"TOP", 0, Gives("top")},
                      ClassNameCase{"extensibleobject", 0, Gives("extensibleObject")},
                      // The first of the class's names is its canonical one.
                      ClassNameCase{"LDAProotDSE", 0, Gives("ValdrinerootDSE")},
                      ClassNameCase{"person", 0, kInvalid},
                      ClassNameCase{"1.2.3.4.5", 0, kInvalid},
                      ClassNameCase{"", 21, kInvalid}),
    [](const auto &info) { return vds_test::Spelled(info.param.value); });

// A name matcher's outcome: its code, and the comparison when the code is 0.
struct NameMatchCase {
  const char *name;
  MatchingRuleMatchFunc *fn;
  // With the stored-value flag the asserted side is itself an attribute value, which changes how
  // objectSubClassMatch compares.
  vds_mask_t flags;
  const char *stored;
  const char *asserted;
  int rc;
  // Has no meaning when the code is not 0, and the rows put 0 there.
  int match;
};
using NameMatches = BuiltinSchemaTable<NameMatchCase>;

TEST_P(NameMatches, CompareTheNamedElements) {
  const NameMatchCase &c = GetParam();
  berval value = Bv(c.stored), asserted = Bv(c.asserted);
  // A value that no row expects, so a matcher that reports success without writing its result is
  // caught.
  int match = 12345;
  // Syntax and rule are null, so the matchers must find what they need in the two values and the
  // schema registries.
  EXPECT_EQ(c.fn(&match, c.flags, nullptr, nullptr, &value, &asserted), c.rc);
  if (c.rc == LDAP_SUCCESS) {
    EXPECT_EQ(match, c.match);
  }
}

constexpr vds_mask_t kStored = VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;

// An unknown asserted OID is merely unequal, code 0 with result 1, while an unknown name gives 21.
// For objectSubClassMatch, alias matches an asserted top because top is its superclass, but not
// the reverse. With kStored only the same class matches, so alias and top stay two distinct values
// of one attribute.
INSTANTIATE_TEST_SUITE_P(
    Table, NameMatches,
    ::testing::Values(
        NameMatchCase{"TypeByNameAndOid", attributeTypeMatch, 0, "2.5.4.3", "commonName", 0, 0},
        NameMatchCase{"TypeOther", attributeTypeMatch, 0, "cn", "name", 0, 1},
        NameMatchCase{"TypeUnknownOid", attributeTypeMatch, 0, "cn", "1.2.3.4", 0, 1},
        NameMatchCase{"TypeUnknownName", attributeTypeMatch, 0, "cn", "nosuchType", 21, 0},
        NameMatchCase{"TypeUnknownStored", attributeTypeMatch, 0, "nosuchType", "cn", 21, 0},
        NameMatchCase{"RuleByOid", matchingRuleMatch, 0, "caseIgnoreMatch", "2.5.13.2", 0, 0},
        NameMatchCase{"RuleOther", matchingRuleMatch, 0, "caseIgnoreMatch", "caseExactMatch", 0,
                      1},
        NameMatchCase{"ClassSame", objectClassMatch, 0, "alias", "2.5.6.1", 0, 0},
        NameMatchCase{"ClassNoSubclasses", objectClassMatch, 0, "alias", "top", 0, 1},
        NameMatchCase{"ClassUnknownName", objectClassMatch, 0, "alias", "person", 21, 0},
        // objectClass: an asserted class matches its subclasses
        NameMatchCase{"TopMatchesSubclass", objectSubClassMatch, 0, "alias", "top", 0, 0},
        NameMatchCase{"SubclassNotSuperclass", objectSubClassMatch, 0, "top", "alias", 0, 1},
        NameMatchCase{"SiblingNot", objectSubClassMatch, 0, "alias", "referral", 0, 1},
        NameMatchCase{"StoredValueOnlyItself", objectSubClassMatch, kStored, "alias", "top", 0,
                      1},
        NameMatchCase{"StoredValueSame", objectSubClassMatch, kStored, "alias", "ALIAS", 0, 0},
        NameMatchCase{"SubUnknownOid", objectSubClassMatch, 0, "alias", "1.2.3.4", 0, 1},
        NameMatchCase{"SubUnknownName", objectSubClassMatch, 0, "alias", "person", 21, 0},
        NameMatchCase{"SubUnknownStored", objectSubClassMatch, 0, "person", "top", 21, 0}),
    vds_test::ByName());

// Copies the keys out and then frees the array with its strings, so the caller's pointer must not
// be used afterwards.
std::vector<std::string> KeysOf(BervalArray keys) {
  std::vector<std::string> out;
  // The array ends at an element with a null string, and a null array counts as no keys.
  for (berval *k = keys; k != nullptr && k->bv_val != nullptr; ++k) out.push_back(Str(*k));
  ber_bvarray_free_x(keys, nullptr);
  return out;
}

TEST_F(BuiltinSchema, ClassKeysCoverEverySuperclass) {
  AttributeType *at = vds_schema.si_ad_objectClass->ad_type;
  MatchingRule *mr = at->sat_equality;
  berval prefix = at->sat_cname;

  // An alias value (written by its OID) gets the keys of alias and top; a value naming no class
  // is indexed as it is.
  berval values[] = {Bv("2.5.6.1"), Bv("noSuchClass"), berval{0, nullptr}};
  BervalArray keys = nullptr;
  // The call passes no memory context, which is why KeysOf frees the keys with a null one.
  ASSERT_EQ(objectSubClassIndexer(VDS_MR_EQUALITY, 0, at->sat_syntax, mr, &prefix, values, &keys,
                                  nullptr),
            0);
  // The order matters because the lists are compared element by element: the given values come
  // first, with the OID replaced by "alias", and the superclass top is appended after them.
  berval expected_values[] = {Bv("alias"), Bv("noSuchClass"), Bv("top"), berval{0, nullptr}};
  BervalArray expected = nullptr;
  // The expected keys come from the plain octet indexer, so the test does not depend on how a key
  // is computed from a value.
  ASSERT_EQ(octetStringIndexer(VDS_MR_EQUALITY, 0, at->sat_syntax, mr, &prefix, expected_values,
                               &expected, nullptr),
            0);
  EXPECT_EQ(KeysOf(keys), KeysOf(expected));

  // So the filter key of (objectClass=top) is among the keys of an entry that lists only alias.
  berval top = Bv("top");
  BervalArray filter = nullptr;
  // The filter side makes one key, for the asserted class alone. Finding entries of subclasses
  // thus relies on the indexer having stored the superclass keys.
  ASSERT_EQ(mr->smr_filter(VDS_MR_EQUALITY, 0, at->sat_syntax, mr, &prefix, &top, &filter,
                           nullptr),
            0);
  std::vector<std::string> filter_keys = KeysOf(filter);
  ASSERT_EQ(filter_keys.size(), 1u);
  berval alias_only[] = {Bv("alias"), berval{0, nullptr}};
  // The variable is used again here; its first array was already freed by KeysOf.
  ASSERT_EQ(objectSubClassIndexer(VDS_MR_EQUALITY, 0, at->sat_syntax, mr, &prefix, alias_only,
                                  &keys, nullptr),
            0);
  std::vector<std::string> alias_keys = KeysOf(keys);
  // One key for alias and one for top.
  EXPECT_EQ(alias_keys.size(), 2u);
  // Without the key for top in the entry's list, an indexed search for top would miss an entry
  // that lists only alias.
  EXPECT_NE(std::find(alias_keys.begin(), alias_keys.end(), filter_keys[0]), alias_keys.end());
}

TEST_F(BuiltinSchema, CheckAfterConfigurationBuildsTheRuleUses) {
  EXPECT_EQ(schema_init_done, 1);
  // The uses are not there after the load alone; the check below builds them, once configuration
  // could have added more types.
  EXPECT_EQ(mr_find("caseIgnoreMatch")->smr_mru, nullptr);
  ASSERT_EQ(vds_schema_check(), 0);
  // The counter goes from 1 after the load to 2 after the check, which tells the two stages apart.
  EXPECT_EQ(schema_init_done, 2);
  MatchingRuleUse *mru = mr_find("caseIgnoreMatch")->smr_mru;
  ASSERT_NE(mru, nullptr);
  std::set<std::string> applies;
  // The list ends with a null pointer and holds the names of the types, such as "cn", rather than
  // numeric OIDs.
  for (char **n = mru->mru_applies_oids; n != nullptr && *n != nullptr; ++n) applies.insert(*n);
  EXPECT_EQ(applies.count("cn"), 1u);
  EXPECT_EQ(applies.count("vendorName"), 1u);
  // Hidden types are left out.
  EXPECT_EQ(applies.count("monitorContext"), 0u);
}

TEST_F(BuiltinSchema, DestroyFreesContentRulesToo) {
  // A content rule shares the OID of the structural class it governs, so a class with OID 1.1.2
  // must exist before the rule is added.
  ASSERT_EQ(register_oc("( 1.1.2 NAME 'testPerson' SUP top STRUCTURAL MAY cn )", nullptr, 0), 0);
  int code = 0;
  const char *err = nullptr;
  LDAPContentRule *cr = ldap_str2contentrule("( 1.1.2 NAME 'testRule' MAY description )", &code,
                                             &err, LDAP_SCHEMA_LENIENT);
  ASSERT_NE(cr, nullptr);
  code = cr_add(cr, 1, nullptr, &err);
  // Runs before the ASSERT, which leaves the function on failure. A rule that was not added still
  // belongs to the test and is freed whole.
  if (code != 0) ldap_contentrule_free(cr);
  ASSERT_EQ(code, 0);
  // After a successful cr_add the registry holds the contents, so only the outer structure is
  // released here.
  ldap_memfree(cr);
  // Shows that the rule was really registered; otherwise its absence after the teardown would
  // prove nothing.
  ASSERT_NE(cr_find("testRule"), nullptr);

  schema_destroy();
  EXPECT_EQ(cr_find("testRule"), nullptr);
  EXPECT_EQ(syn_find("1.3.6.1.4.1.1466.115.121.1.15"), nullptr);
  EXPECT_EQ(mr_find("caseIgnoreMatch"), nullptr);
  EXPECT_EQ(at_find("cn"), nullptr);
  EXPECT_EQ(oc_find("top"), nullptr);
  // The teardown empties the registries but leaves the counter alone, so a new start has to reset
  // it by hand.
  EXPECT_EQ(schema_init_done, 1);
  // Set up again for the fixture's own teardown.
  vds_schema = InternalSchema{};
  schema_init_done = 0;
  // TearDown destroys the schema once more, and this gives it a complete one to work on.
  ASSERT_EQ(vds_schema_init(), 0);
}

// A load into registries that lack what it binds reports the first missing piece.
class SchemaLoadFailures : public ::testing::Test {
 protected:
  // Only threads are prepared, as these tests call the load directly instead of the whole
  // start-up.
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }
  // Clears the bindings so that nothing from an earlier test is still in place when the load
  // begins.
  void SetUp() override { vds_schema = InternalSchema{}; }
  void TearDown() override {
    // Rules hold pointers to syntaxes, so they are released first. Attribute types and classes
    // need no cleanup, since the loads in this test stop while looking up syntaxes and rules.
    mr_destroy();
    syn_destroy();
    vds_schema = InternalSchema{};
  }
};

TEST_F(SchemaLoadFailures, NameTheMissingSyntaxOrRule) {
  ::testing::internal::CaptureStderr();
  // With empty registries the load stops at the first syntax it looks up, the Directory String,
  // and returns invalid syntax.
  EXPECT_EQ(vds_schema_load(), LDAP_INVALID_SYNTAX);
  // The whole captured text is compared, so the load must report that one syntax and then stop
  // instead of listing the others.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vds_schema_load: Syntax: No syntax \"1.3.6.1.4.1.1466.115.121.1.15\" defined in "
            "schema\n");

  // Registers all syntaxes but no rules, so the next load gets past the syntaxes and stops at the
  // first rule.
  for (const SyntaxDefinition *def = builtin_syntaxes; def->sd_desc != nullptr; ++def) {
    ASSERT_EQ(register_syntax(def), 0);
  }
  // The second load starts from empty bindings, just as the first one did.
  vds_schema = InternalSchema{};
  ::testing::internal::CaptureStderr();
  // A missing rule has its own code, inappropriate matching, so a caller can tell it from a
  // missing syntax without reading the message.
  EXPECT_EQ(vds_schema_load(), LDAP_INAPPROPRIATE_MATCHING);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vds_schema_load: MatchingRule: No matching rule \"caseExactIA5Match\" defined in "
            "schema\n");
}

}  // namespace
}  // namespace builtin_schema_test
