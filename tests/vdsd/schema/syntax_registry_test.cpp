// The syntax registry: registration by definition and description, look-up by OID, X-SUBST,
// superiors, the list with its system tail, deletion and the numbered and subschema output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/registry_internal.h"
#include "case_name.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using schema_test::SchemaTest;

// Adds, finds, lists, prints and deletes syntaxes in the registry that SchemaTest has filled with
// the kSyntaxes entries. Look-up by OID and the ordered list are checked as two separate views,
// because a deleted syntax leaves the list but can still be found. In the list the built-in
// syntaxes form the front part, which ends at syn_sys_tail, and configured ones follow. Add brings
// in a syntax from text, and ListedOids reads the list order back.
class SyntaxRegistry : public SchemaTest {
 protected:
  // Registers a configured syntax from text with an empty definition.
  // edit, when given, changes the parsed description first (for forms the parser refuses).
  int Add(const char *text, std::string *detail = nullptr, Syntax **out = nullptr,
          Syntax *prev = nullptr, const SyntaxDefinition *def = nullptr,
          void (*edit)(LDAPSyntax *) = nullptr) {
    int code = 0;
    const char *err = nullptr;
    LDAPSyntax *syn = ldap_str2syntax(text, &code, &err, LDAP_SCHEMA_LENIENT);
    EXPECT_NE(syn, nullptr) << text;
    if (syn == nullptr) return -1;
    // The edit has to happen between parsing and syn_add, so that the registry sees a description
    // the parser would not have produced.
    if (edit != nullptr) edit(syn);
    // With every field zero or null, a configured syntax gets functions and flags only through
    // X-SUBST.
    const SyntaxDefinition empty{};
    err = "(unset)";
    // Passing a definition also turns the user argument to 0, so such a syntax is added as a
    // built-in one.
    code = syn_add(syn, def != nullptr ? 0 : 1, def != nullptr ? def : &empty, out, prev, &err);
    if (detail != nullptr) *detail = err;
    // On success the registry holds on to the strings in the description and only the outer block
    // is freed; on failure everything is.
    if (code == 0) ldap_memfree(syn); else ldap_syntax_free(syn);
    return code;
  }

  // Walks from the head of the list and copies each OID, so the result stays usable after later
  // deletions.
  static std::vector<std::string> ListedOids() {
    std::vector<std::string> oids;
    Syntax *syn = nullptr;
    for (bool more = syn_start(&syn); more; more = syn_next(&syn)) oids.emplace_back(syn->syn_oid);
    return oids;
  }
};

TEST_F(SyntaxRegistry, FindsByExactOidOnly) {
  Syntax *ds = syn_find(SYN_DS);
  ASSERT_NE(ds, nullptr);
  EXPECT_STREQ(ds->ssyn_oid_bv.bv_val, SYN_DS);
  EXPECT_EQ(ds->ssyn_oid_bv.bv_len, std::strlen(SYN_DS));
  EXPECT_EQ(ds->ssyn_validate, &schema_test::accept_value);
  // The definition in the table has flags 0; the built-in mark is added during registration.
  EXPECT_EQ(ds->ssyn_flags, VDS_SYN_HARDCODE);
  EXPECT_EQ(syn_find(SYN_DN)->ssyn_flags, VDS_SYN_NAME_LIKE | VDS_SYN_HARDCODE);
  EXPECT_EQ(syn_find("1.3.6.1.4.1.1466.115.121.1.1"), nullptr);
  // Repeating the look-up shows that the first miss left no entry behind.
  EXPECT_EQ(syn_find("1.3.6.1.4.1.1466.115.121.1.1"), nullptr);
  // The look-up does not strip a length bound, so a caller has to cut "{16}" off first.
  EXPECT_EQ(syn_find(SYN_DS "{16}"), nullptr);

  // An OID text that differs only in letter case is another key.
  Syntax *upper = nullptr;
  Syntax *lower = nullptr;
  // The parser gets a plain numeric OID, and the edit then replaces it with one containing
  // letters. The new string comes from ber_strdup because the library's own routines will free it.
  ASSERT_EQ(Add("( 1.2.3 DESC 'upper' )", nullptr, &upper, nullptr, nullptr, [](LDAPSyntax *syn) {
              ber_memfree(syn->syn_oid);
              syn->syn_oid = ber_strdup("1.2.3.Ab");
            }), 0);
  ASSERT_EQ(Add("( 1.2.3 DESC 'lower' )", nullptr, &lower, nullptr, nullptr, [](LDAPSyntax *syn) {
              ber_memfree(syn->syn_oid);
              syn->syn_oid = ber_strdup("1.2.3.ab");
            }), 0);
  EXPECT_EQ(syn_find("1.2.3.Ab"), upper);
  EXPECT_EQ(syn_find("1.2.3.ab"), lower);
  EXPECT_EQ(syn_find("1.2.3.AB"), nullptr);
}

// One expected outcome of Add. The detail is compared as a whole, and "(unset)" means that syn_add
// reported none.
struct AddCase {
  const char *name;
  const char *text;
  int code;
  const char *detail;
};
class SyntaxAdd : public SyntaxRegistry, public ::testing::WithParamInterface<AddCase> {};

TEST_P(SyntaxAdd, GivesCodeAndDetail) {
  const AddCase &c = GetParam();
  std::string detail;
  // The invalid non-null start value proves that a failing syn_add sets the output to null itself.
  // It is never dereferenced.
  Syntax *out = reinterpret_cast<Syntax *>(1);
  EXPECT_EQ(Add(c.text, &detail, &out), c.code);
  EXPECT_EQ(detail, c.detail);
  // A refused syntax must also leave the list at the size SetUp gave it.
  if (c.code != 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ListedOids().size(), std::size(schema_test::kSyntaxes));
  }
}

// Each row runs on a freshly filled registry, so three of them can share the OID 1.2.3.4. A
// duplicate reports its OID as the detail, while the two substitute errors are told apart by code
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyntaxAdd,
    ::testing::Values(
        AddCase{"duplicate", "( " SYN_DS " DESC 'again' )", VDS_SCHERR_SYN_DUP, SYN_DS},
        AddCase{"two_substitutes",
                "( 1.2.3.4 DESC 'x' X-SUBST ( '" SYN_DS "' '" SYN_IA5 "' ) )",
                VDS_SCHERR_SYN_SUBST_NOT_SPECIFIED, "(unset)"},
        AddCase{"unknown_substitute", "( 1.2.3.4 DESC 'x' X-SUBST '9.9.9' )",
                VDS_SCHERR_SYN_SUBST_NOT_FOUND, "(unset)"},
        AddCase{"substitute", "( 1.2.3.4 DESC 'x' X-SUBST '" SYN_DS "' )", 0, "(unset)"}),
    vds_test::ByName());

// The edit turns X-SUBST into x-SUBST. The substitute 9.9.9 does not exist, so the addition could
// not succeed if the changed name were still recognized.
TEST_F(SyntaxRegistry, OnlyTheExactExtensionNameSubstitutes) {
  Syntax *syn = nullptr;
  ASSERT_EQ(Add("( 1.2.3.4 DESC 'x' X-SUBST '9.9.9' )", nullptr, &syn, nullptr, nullptr,
                [](LDAPSyntax *s) { s->syn_extensions[0]->lsei_name[0] = 'x'; }), 0);
  EXPECT_EQ(syn->ssyn_validate, nullptr);
}

TEST_F(SyntaxRegistry, SubstituteLendsFunctionsAndFlagsButNotTheBuiltInMark) {
  Syntax *syn = nullptr;
  ASSERT_EQ(Add("( 1.2.3.4 DESC 'dn alike' X-SUBST '" SYN_DN "' )", nullptr, &syn), 0);
  EXPECT_EQ(syn->ssyn_validate, &schema_test::accept_value);
  EXPECT_EQ(syn->ssyn_pretty, &schema_test::pretty_copy);
  // The DN syntax itself carries VDS_SYN_HARDCODE as well; the borrower gets its other flag only
  // and remains a configured syntax.
  EXPECT_EQ(syn->ssyn_flags, VDS_SYN_NAME_LIKE);
  EXPECT_EQ(syn->ssyn_sups, nullptr);

  // Without a substitute the same path leaves both functions null and the flags 0.
  Syntax *plain = nullptr;
  ASSERT_EQ(Add("( 1.2.3.5 DESC 'no functions' )", nullptr, &plain), 0);
  EXPECT_EQ(plain->ssyn_validate, nullptr);
  EXPECT_EQ(plain->ssyn_pretty, nullptr);
  EXPECT_EQ(plain->ssyn_flags, 0u);
}

TEST_F(SyntaxRegistry, SuperiorsAreResolvedAndAllUnknownOnesReported) {
  Syntax *country = syn_find(SYN_COUNTRY);
  ASSERT_NE(country->ssyn_sups, nullptr);
  EXPECT_EQ(country->ssyn_sups[0], syn_find(SYN_DS));
  EXPECT_EQ(country->ssyn_sups[1], syn_find(SYN_IA5));
  EXPECT_EQ(country->ssyn_sups[2], syn_find(SYN_PRINTABLE));
  EXPECT_EQ(country->ssyn_sups[3], nullptr);
  // A syntax counts as its own superior, and the relation runs one way only.
  EXPECT_TRUE(syn_is_sup(country, country));
  EXPECT_TRUE(syn_is_sup(country, syn_find(SYN_IA5)));
  EXPECT_FALSE(syn_is_sup(syn_find(SYN_IA5), country));
  EXPECT_FALSE(syn_is_sup(country, syn_find(SYN_INT)));

  // A known superior stands between two unknown ones. The detail names 9.9.2, the last of them, so
  // the scan goes on after the first miss.
  const char *const sups[] = {"9.9.1", SYN_DS, "9.9.2", nullptr};
  const SyntaxDefinition def{"", 0, sups, schema_test::accept_value, nullptr};
  std::string detail;
  EXPECT_EQ(Add("( 1.2.3.4 DESC 'x' )", &detail, nullptr, nullptr, &def),
            VDS_SCHERR_SYN_SUP_NOT_FOUND);
  EXPECT_EQ(detail, "9.9.2");
  // The failed syntax must not be left in the OID index either.
  EXPECT_EQ(syn_find("1.2.3.4"), nullptr);
}

TEST_F(SyntaxRegistry, RegisterSyntaxLogsEachFailure) {
  // The closing parenthesis is left out, so this definition already fails in the parser.
  const SyntaxDefinition bad{"( 1.2.3 DESC 'x' ", 0, nullptr, schema_test::accept_value, nullptr};
  int rc = 0;
  std::string log = Logged([&] { rc = register_syntax(&bad); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("Error in register_syntax: Missing closing parenthesis before "));
  EXPECT_THAT(log, HasSubstr(" in ( 1.2.3 DESC 'x' \n"));

  const SyntaxDefinition dup{"( " SYN_IA5 " DESC 'again' )", 0, nullptr, schema_test::accept_value,
                             nullptr};
  log = Logged([&] { rc = register_syntax(&dup); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("Error in register_syntax: Duplicate ldapSyntax " SYN_IA5
                             " in ( " SYN_IA5 " DESC 'again' )\n"));

  // The substitute errors are logged by syn_add with the OID of the new syntax, as they put
  // nothing into the detail text.
  const SyntaxDefinition two{"( 1.2.3.4 DESC 'x' X-SUBST ( 'a' 'b' ) )", 0, nullptr, nullptr,
                             nullptr};
  log = Logged([&] { rc = register_syntax(&two); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("syn_add(1.2.3.4): exactly one substitute syntax must be present\n"));
  const SyntaxDefinition missing{"( 1.2.3.4 DESC 'x' X-SUBST 'a' )", 0, nullptr, nullptr, nullptr};
  log = Logged([&] { rc = register_syntax(&missing); });
  EXPECT_THAT(log, HasSubstr("syn_add(1.2.3.4): substitute syntax a not found\n"));
}

TEST_F(SyntaxRegistry, BuiltInsStayAheadOfConfiguredOnes) {
  Syntax *a = nullptr;
  Syntax *b = nullptr;
  Syntax *c = nullptr;
  ASSERT_EQ(Add("( 1.9.1 DESC 'a' )", nullptr, &a), 0);
  ASSERT_EQ(Add("( 1.9.2 DESC 'b' )", nullptr, &b), 0);
  ASSERT_EQ(Add("( 1.9.3 DESC 'c' )", nullptr, &c, a), 0);  // after a
  // This built-in syntax arrives after the configured ones, whose order is by now a, c, b. It must
  // be inserted in front of a, which gives 1.9.9, 1.9.1, 1.9.3, 1.9.2 and makes it the new system
  // tail.
  const SyntaxDefinition late{"( 1.9.9 DESC 'built-in' )", 0, nullptr, schema_test::accept_value,
                              nullptr};
  ASSERT_EQ(register_syntax(&late), 0);
  std::vector<std::string> oids = ListedOids();
  ASSERT_EQ(oids.size(), std::size(schema_test::kSyntaxes) + 4);
  EXPECT_EQ(oids[0], SYN_DS);
  EXPECT_THAT(std::vector<std::string>(oids.end() - 4, oids.end()),
              ElementsAre("1.9.9", "1.9.1", "1.9.3", "1.9.2"));
  EXPECT_EQ(syn_sys_tail, syn_find("1.9.9"));
}

TEST_F(SyntaxRegistry, DeletedSyntaxLeavesTheListButStaysFindable) {
  Syntax *a = nullptr;
  Syntax *b = nullptr;
  ASSERT_EQ(Add("( 1.9.1 DESC 'a' )", nullptr, &a), 0);
  ASSERT_EQ(Add("( 1.9.2 DESC 'b' )", nullptr, &b), 0);
  syn_delete(b);
  // Deletion does not free the syntax, so pointers held elsewhere stay valid until the registry is
  // destroyed.
  EXPECT_EQ(syn_find("1.9.2"), b);
  EXPECT_EQ(ListedOids().back(), "1.9.1");
  // The last link moved back: a new syntax follows a.
  ASSERT_EQ(Add("( 1.9.3 DESC 'c' )"), 0);
  std::vector<std::string> oids = ListedOids();
  EXPECT_THAT(std::vector<std::string>(oids.end() - 2, oids.end()), ElementsAre("1.9.1", "1.9.3"));
  // A walk standing on the deleted syntax can still take one more step.
  syn_delete(a);
  // The step works because the deleted syntax keeps its link to the next one.
  Syntax *walk = a;
  EXPECT_TRUE(syn_next(&walk));
  EXPECT_STREQ(walk->syn_oid, "1.9.3");
}

TEST_F(SyntaxRegistry, DeletingTheLastBuiltInMovesTheSystemTailBack) {
  ASSERT_EQ(Add("( 1.9.1 DESC 'configured' )"), 0);
  Syntax *last = syn_sys_tail;
  ASSERT_NE(last, nullptr);
  Syntax *before = nullptr;
  Syntax *walk = nullptr;
  // Finds the entry in front of the system tail by walking, stopping with before one step behind
  // last.
  for (bool more = syn_start(&walk); more && walk != last; more = syn_next(&walk)) before = walk;
  syn_delete(last);
  EXPECT_EQ(syn_sys_tail, before);
  const SyntaxDefinition late{"( 1.9.9 DESC 'built-in' )", 0, nullptr, schema_test::accept_value,
                              nullptr};
  // The new built-in is linked in behind the system tail. Had the tail stayed on the deleted
  // entry, the newcomer would not show up ahead of 1.9.1 in the list.
  ASSERT_EQ(register_syntax(&late), 0);
  std::vector<std::string> oids = ListedOids();
  EXPECT_THAT(std::vector<std::string>(oids.end() - 2, oids.end()), ElementsAre("1.9.9", "1.9.1"));
}

// The length output covers the description without the brace part: 16 for "Directory String{64}".
// Names must match in full and in letter case, so a longer word or a small initial finds nothing.
TEST_F(SyntaxRegistry, FindsByDescriptionBeforeABrace) {
  int len = -1;
  EXPECT_EQ(syn_find_desc("Directory String{64}", &len), syn_find(SYN_DS));
  EXPECT_EQ(len, 16);
  EXPECT_EQ(syn_find_desc("Integer", &len), syn_find(SYN_INT));
  EXPECT_EQ(len, 7);
  EXPECT_EQ(syn_find_desc("Directory Strings", &len), nullptr);
  EXPECT_EQ(syn_find_desc("integer", &len), nullptr);
}

TEST_F(SyntaxRegistry, NumberedOutputPrefixesConfiguredRuns) {
  Syntax *a = nullptr;
  Syntax *b = nullptr;
  ASSERT_EQ(Add("( 1.9.1 DESC 'a' )", nullptr, &a), 0);
  ASSERT_EQ(Add("( 1.9.2 DESC 'b' X-SUBST '" SYN_DS "' )", nullptr, &b), 0);
  ASSERT_EQ(Add("( 1.9.3 DESC 'c' )"), 0);

  BervalArray vals = nullptr;
  // Both ends of the run are included, and a null end means up to the last syntax. Numbers count
  // from the start of the run and not of the list: b is {1} here and {0} in the next call.
  syn_unparse(&vals, a, b, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( 1.9.1 DESC 'a' )",
                                       "{1}( 1.9.2 DESC 'b' X-SUBST '" SYN_DS "' )"));
  vals = nullptr;
  // Texts has freed the previous array, which is why vals was set back to null.
  syn_unparse(&vals, b, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( 1.9.2 DESC 'b' X-SUBST '" SYN_DS "' )",
                                       "{1}( 1.9.3 DESC 'c' )"));

  // The system selection: every built-in syntax from the head, unprefixed.
  vals = nullptr;
  syn_unparse(&vals, nullptr, nullptr, 1);
  std::vector<std::string> builtin = Texts(vals);
  ASSERT_EQ(builtin.size(), std::size(schema_test::kSyntaxes));
  EXPECT_EQ(builtin[0], "( " SYN_DS " DESC 'Directory String' )");

  // Nothing selected leaves the array untouched.
  BervalArray untouched = reinterpret_cast<BervalArray>(8);
  // The configured syntax a lies behind the last built-in one, so a system selection starting
  // there is empty. The address 8 is only compared, never read.
  syn_unparse(&untouched, a, nullptr, 1);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));
}

// Collects the subschema values of a registry.
int Collect(void *arg, berval *value, berval *nvalue) {
  // The argument must be a vector of string pairs: the definition text first, the OID second.
  // Returning 0 lets the listing continue.
  static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(
      std::string(value->bv_val, value->bv_len), std::string(nvalue->bv_val, nvalue->bv_len));
  return 0;
}

TEST_F(SyntaxRegistry, SubschemaListsVisibleSyntaxesWithValidators) {
  ASSERT_EQ(Add("( 1.9.1 DESC 'no validator' )"), 0);
  // The validator borrowed from the directory string is enough to make this configured syntax
  // visible.
  ASSERT_EQ(Add("( 1.9.2 DESC 'lent validator' X-SUBST '" SYN_DS "' )"), 0);
  std::vector<std::pair<std::string, std::string>> values;
  ASSERT_EQ(syn_schema_values(Collect, &values), 0);
  std::vector<std::string> oids;
  for (auto &[value, oid] : values) oids.push_back(oid);
  // Hidden (substring assertion), without validator (binary, 1.9.1): absent.
  EXPECT_THAT(oids, ElementsAre(SYN_DS, SYN_IA5, SYN_PRINTABLE, SYN_COUNTRY, SYN_OID, SYN_DN,
                                SYN_INT, SYN_OCTETS, SYN_GTIME, "1.9.2"));
  EXPECT_EQ(values[0].first, "( " SYN_DS " DESC 'Directory String' )");

  int calls = 0;
  // A nonzero return from the callback ends the listing and is handed back. The counter gives -1
  // on its second call, and the final count of 2 shows that no further syntax was visited.
  EXPECT_EQ(syn_schema_values([](void *arg, berval *, berval *) { return ++*static_cast<int *>(arg) == 2 ? -1 : 0; },
                              &calls), -1);
  EXPECT_EQ(calls, 2);
}

}  // namespace
