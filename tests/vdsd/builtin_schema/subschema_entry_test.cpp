// The subschema entry: every attribute value of the entry for the built-in schema, in order,
// against the golden listing; the naming value and the timestamps; a type configured later
// listed on the next request; and the refusals of a misconfigured schema DN.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_mode.h"
#include "builtin_schema/subschema_entry.h"
#include "builtin_schema_fixture.h"
#include "case_name.h"
#include "core/backend.h"
#include "model/entry.h"

#ifndef VDS_SCHEMA_TEST_DATA
#error "VDS_SCHEMA_TEST_DATA names the folder of the golden listings"
#endif

namespace builtin_schema_test {
namespace {

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kStart = 1700000000;

// The frontend database's schema DN, and the start time, as the server's set-up leaves them.
class SubschemaEntry : public BuiltinSchema {
 protected:
  // entry_init has to come before schema_info can build an entry; the base set-up runs ahead of
  // it.
  static void SetUpTestSuite() {
    BuiltinSchema::SetUpTestSuite();
    entry_init();
  }
  static void TearDownTestSuite() { entry_destroy(); }

  // frontendDB and starttime are globals of the server, so their old values are kept for TearDown
  // before the fixture's own are put in. The schema has to pass vds_schema_check before anything
  // is listed from it.
  void SetUp() override {
    BuiltinSchema::SetUp();
    ASSERT_EQ(vds_schema_check(), 0);
    saved_frontend_ = frontendDB;
    saved_start_ = starttime;
    frontendDB = &frontend_;
    // A fixed start keeps values derived from it equal to the golden listing from one run to the
    // next.
    starttime = kStart;
    SetSchemaDn("cn=Subschema", "cn=subschema");
  }

  // Puts the globals back while frontend_ still exists, so frontendDB is not left pointing into a
  // destroyed fixture.
  void TearDown() override {
    frontendDB = saved_frontend_;
    starttime = saved_start_;
    BuiltinSchema::TearDown();
  }

  // The texts are kept in members, so the strings that the two bervals are made from outlive this
  // call. MisconfiguredSubschema calls it again to replace the DN that SetUp chose.
  void SetSchemaDn(const char *dn, const char *ndn) {
    dn_ = dn;
    ndn_ = ndn;
    frontend_.be_schema_dn = Bv(dn_);
    frontend_.be_schema_ndn = Bv(ndn_);
  }

  // The entry's values as "type: value" lines in order, and its normalized values of one type.
  static std::vector<std::string> Lines(Entry *e) {
    // Follows the attribute list and, within each attribute, the value array up to its null
    // bv_val. An attribute with three values gives three lines, so the order compared is the
    // entry's own.
    std::vector<std::string> lines;
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      for (berval *v = a->a_vals; v->bv_val != nullptr; ++v) {
        lines.push_back(Str(a->a_desc->ad_name) + ": " + Str(*v));
      }
    }
    return lines;
  }

  // An absent attribute gives an empty vector, which a caller can compare or check without a null
  // test.
  static std::vector<std::string> Normalized(Entry *e, AttributeDescription *ad) {
    std::vector<std::string> values;
    Attribute *a = attr_find(e->e_attrs, ad);
    if (a == nullptr) return values;
    for (berval *v = a->a_nvals; v->bv_val != nullptr; ++v) values.push_back(Str(*v));
    return values;
  }

  BackendDB frontend_{};
  BackendDB *saved_frontend_ = nullptr;
  std::time_t saved_start_ = 0;
  std::string dn_, ndn_;
};

// A file that cannot be opened is reported by name and gives no lines; the size check in the test
// then stops it.
std::vector<std::string> GoldenLines(const std::string &name) {
  std::ifstream in(std::string(VDS_SCHEMA_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SubschemaEntry, ListsEveryValueOfTheBuiltInSchemaInOrder) {
  Entry *e = nullptr;
  // A marker that must survive: on success schema_info leaves the text pointer alone.
  const char *text = "untouched";
  ASSERT_EQ(schema_info(&e, &text), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(Str(e->e_name), "cn=Subschema");
  EXPECT_EQ(Str(e->e_nname), "cn=subschema");
  EXPECT_EQ(e->e_private, nullptr);

  std::vector<std::string> lines = Lines(e);
  std::vector<std::string> golden = GoldenLines("subschema.golden");
  // Fatal, because the loop below indexes golden by the positions of lines.
  ASSERT_EQ(lines.size(), golden.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], golden[i]) << "line " << i;

  // The naming value's normalized form comes from the normalized DN; the descriptions are
  // normalized to their OIDs.
  EXPECT_EQ(Normalized(e, vds_schema.si_ad_cn), std::vector<std::string>{"subschema"});
  std::vector<std::string> syntaxes = Normalized(e, vds_schema.si_ad_ldapSyntaxes);
  ASSERT_FALSE(syntaxes.empty());
  EXPECT_EQ(syntaxes.front(), "1.3.6.1.4.1.1466.115.121.1.4");
  entry_free(e);
}

TEST_F(SubschemaEntry, ShowsTypesConfiguredAfterStartUpButNoHiddenOnes) {
  Entry *e = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(schema_info(&e, &text), 0);
  std::vector<std::string> before = Lines(e);
  // schema_info hands its entry to the caller, who frees it. The lines are copies, so they can
  // still be compared afterwards.
  entry_free(e);

  ASSERT_EQ(register_at("( 1.1.3 NAME 'configuredType' SUP name )", nullptr, 0), 0);
  ASSERT_EQ(schema_info(&e, &text), 0);
  std::vector<std::string> after = Lines(e);
  entry_free(e);
  // Exactly one line more: the new type appears once and brings no other value with it.
  EXPECT_EQ(after.size(), before.size() + 1);
  const std::string configured = "attributeTypes: ( 1.1.3 NAME 'configuredType' SUP name )";
  EXPECT_NE(std::find(after.begin(), after.end(), configured), after.end());
  // The single quotes belong to the search, so a hit means the name stands quoted in a definition,
  // as in NAME 'glue', and not merely as part of a longer word.
  for (const std::string &line : after) {
    EXPECT_EQ(line.find("'entryCSN'"), std::string::npos) << line;
    EXPECT_EQ(line.find("'glue'"), std::string::npos) << line;
  }
}

struct BadDnCase {
  const char *name;
  const char *dn;
  const char *ndn;
};
class MisconfiguredSubschema : public SubschemaEntry,
                               public ::testing::WithParamInterface<BadDnCase> {};

// The DN is replaced after SetUp, so everything else is as in the passing tests. A refusal must
// leave e null and set the text.
TEST_P(MisconfiguredSubschema, IsRefused) {
  SetSchemaDn(GetParam().dn, GetParam().ndn);
  Entry *e = nullptr;
  const char *text = nullptr;
  EXPECT_EQ(schema_info(&e, &text), LDAP_OTHER);
  EXPECT_EQ(e, nullptr);
  EXPECT_STREQ(text, "improperly configured subschema subentry");
}

// A DN without an equals sign, one whose attribute type the schema does not know, and an empty
// one. All three end in the same result and text.
INSTANTIATE_TEST_SUITE_P(Table, MisconfiguredSubschema,
                         ::testing::Values(BadDnCase{"NoEquals", "subschema", "subschema"},
                                           BadDnCase{"UnknownType", "xyz=Subschema",
                                                     "xyz=subschema"},
                                           BadDnCase{"Empty", "", ""}),
                         vds_test::ByName());

}  // namespace
}  // namespace builtin_schema_test
