// Schema description printing: the fixed layouts, records made by hand, round trips, names.
#include "case_name.h"
#include "schema_kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using K = SchemaKind;

std::string Take(char *s) {
  std::string r = s != nullptr ? s : "(null)";
  ber_memfree(s);
  return r;
}

TEST(SchemaPrint, HandMadeRecords) {
  char x[] = "x";
  char *names[] = {x, nullptr};
  char *no_names[] = {nullptr};
  char it[] = "it's";

  LDAPAttributeType at{};
  at.at_names = names;
  EXPECT_EQ(Take(ldap_attributetype2str(&at)), "( NAME 'x' )");  // no OID
  at.at_usage = 7;
  EXPECT_EQ(Take(ldap_attributetype2str(&at)), "( NAME 'x' USAGE UNKNOWN )");
  at.at_usage = 0;
  at.at_names = no_names;
  EXPECT_EQ(Take(ldap_attributetype2str(&at)), "( NAME () )");
  char oid[] = "1.2";
  char syntax[] = "1.3.6.1.4.1.1466.115.121.1.15";
  at.at_names = nullptr;
  at.at_oid = oid;
  at.at_syntax_oid = syntax;
  EXPECT_EQ(Take(ldap_attributetype2str(&at)), "( 1.2 SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )");
  at.at_desc = it;  // printed unchanged, so it does not read back as the same record
  EXPECT_EQ(Take(ldap_attributetype2str(&at)),
            "( 1.2 DESC 'it's' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )");
  SchemaResult reread = ParseAndPrint(
      K::AttributeType, "( 1.2 DESC 'it's' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )", 0);
  EXPECT_FALSE(reread.parsed);
  EXPECT_EQ(reread.code, LDAP_SCHERR_UNEXPTOKEN);

  LDAPObjectClass oc{};
  oc.oc_oid = oid;
  oc.oc_kind = 5;
  EXPECT_EQ(Take(ldap_objectclass2str(&oc)), "( 1.2 KIND-UNKNOWN )");
  oc.oc_kind = LDAP_SCHEMA_AUXILIARY;
  oc.oc_at_oids_must = no_names;  // an empty list is not printed
  EXPECT_EQ(Take(ldap_objectclass2str(&oc)), "( 1.2 AUXILIARY )");

  LDAPSyntax syn{};
  syn.syn_oid = oid;
  syn.syn_names = names;  // syntaxes print no NAME
  EXPECT_EQ(Take(ldap_syntax2str(&syn)), "( 1.2 )");

  LDAPStructureRule sr{};
  sr.sr_ruleid = 3;
  EXPECT_EQ(ldap_structurerule2str(&sr), nullptr);  // no name form: cannot be written
  char nf[] = "nf";
  sr.sr_nameform = nf;
  int sups[] = {1, 2};
  sr.sr_nsup_ruleids = 2;
  sr.sr_sup_ruleids = sups;
  EXPECT_EQ(Take(ldap_structurerule2str(&sr)), "( 3 FORM nf SUP ( 1 2 ) )");

  LDAPNameForm form{};
  form.nf_oid = oid;
  EXPECT_EQ(ldap_nameform2str(&form), nullptr);  // no object class: cannot be written
  char person[] = "person";
  form.nf_objectclass = person;
  EXPECT_EQ(Take(ldap_nameform2str(&form)), "( 1.2 OC person MUST ( ) )");
}

TEST(SchemaPrint, EmptyArgumentsGiveNoText) {
  berval bv{5, nullptr};
  EXPECT_EQ(ldap_attributetype2bv(nullptr, &bv), nullptr);
  LDAPAttributeType at{};
  EXPECT_EQ(ldap_attributetype2bv(&at, nullptr), nullptr);
  EXPECT_EQ(ldap_objectclass2str(nullptr), nullptr);
  EXPECT_EQ(ldap_syntax2str(nullptr), nullptr);

  LDAPStructureRule sr{};
  bv = {5, nullptr};
  EXPECT_EQ(ldap_structurerule2bv(&sr, &bv), nullptr);
  EXPECT_EQ(bv.bv_len, 0u);
  EXPECT_EQ(bv.bv_val, nullptr);
}

TEST(SchemaPrint, BervalHoldsTextAndLength) {
  int code = 0;
  const char *errp = nullptr;
  LDAPMatchingRule *mr = ldap_str2matchingrule("( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.2 )",
                                               &code, &errp, 0);
  ASSERT_NE(mr, nullptr);
  berval bv{0, nullptr};
  ASSERT_EQ(ldap_matchingrule2bv(mr, &bv), &bv);
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.2 )");
  EXPECT_EQ(bv.bv_val[bv.bv_len], '\0');
  ber_memfree(bv.bv_val);
  ldap_matchingrule_free(mr);
}

TEST(SchemaPrint, LongDescriptionsGrowTheBuffer) {
  std::string desc(5000, 'd');
  std::string names;
  for (int i = 0; i < 200; i++) names += " 'name" + std::to_string(i) + "'";
  std::string text = "( 1.2 NAME (" + names + " ) DESC '" + desc + "' SUP top )";
  SchemaResult r = ParseAndPrint(K::AttributeType, text.c_str(), 0);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.printed, text);
}

// Printing a parsed record and reading the text back with flags 0 gives the same record, so
// the second print equals the first.
struct RoundTrip { K kind; const char *text; unsigned flags; };
class PrintsBack : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PrintsBack, ToAnEqualRecord) {
  auto [kind, text, flags] = GetParam();
  SchemaResult first = ParseAndPrint(kind, text, flags);
  ASSERT_TRUE(first.parsed && first.printable) << text;
  SchemaResult second = ParseAndPrint(kind, first.printed.c_str(), 0);
  ASSERT_TRUE(second.parsed) << first.printed << ": code " << second.code;
  EXPECT_EQ(second.printed, first.printed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrintsBack, ::testing::Values(
    RoundTrip{K::AttributeType,
              "( 2.5.4.0 NAME 'objectClass' DESC 'RFC4512: object classes of the entity' "
              "EQUALITY objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )", 0},
    RoundTrip{K::AttributeType,
              "( 2.5.18.1 NAME 'createTimestamp' EQUALITY generalizedTimeMatch ORDERING "
              "generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE "
              "NO-USER-MODIFICATION USAGE directoryOperation )", 0},
    RoundTrip{K::AttributeType, "( 1.2 OBSOLETE SUP name COLLECTIVE X-A ( 'p' 'q' ) )", 0},
    RoundTrip{K::ObjectClass,
              "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL MAY ( title $ "
              "x121Address $ registeredAddress ) )", 0},
    RoundTrip{K::ObjectClass, "( 1.2 NAME 'a' DESC 'b' OBSOLETE SUP ( top $ x ) ABSTRACT )",
              0},
    RoundTrip{K::MatchingRule, "( 2.5.13.1 NAME 'distinguishedNameMatch' OBSOLETE SYNTAX "
                               "1.3.6.1.4.1.1466.115.121.1.12 X-E 'v' )", 0},
    RoundTrip{K::MatchingRuleUse, "( 2.5.13.1 NAME ( 'a' 'b' ) APPLIES ( member $ owner ) )",
              0},
    RoundTrip{K::ContentRule, "( 2.5.6.6 NAME 'r' DESC 'd' OBSOLETE AUX ( a $ b ) MUST c "
                              "MAY ( d $ e ) NOT f )", 0},
    RoundTrip{K::Syntax, "( 1.3.6.1.4.1.1466.115.121.1.5 DESC 'Binary' X-BINARY 'TRUE' )", 0},
    RoundTrip{K::StructureRule, "( 2 NAME 'r' OBSOLETE FORM f SUP ( 1 3 ) X-A 'b' )", 0},
    RoundTrip{K::NameForm, "( 1.2 NAME 'n' OC o MUST ( a $ b ) MAY c )", 0},
    RoundTrip{K::ObjectClass, "( 1.2 NAME 'x' SUP 'top' )", LDAP_SCHEMA_LENIENT}),
    [](const auto &info) {
      const RoundTrip &c = info.param;
      return vds_test::CaseName(KindName(c.kind), c.text,
                                c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
    });

TEST(SchemaNames, FirstNameElseOid) {
  char oid[] = "1.2";
  char a[] = "a";
  char b[] = "b";
  char *names[] = {a, b, nullptr};
  char *none[] = {nullptr};

  LDAPAttributeType at{};
  EXPECT_EQ(ldap_attributetype2name(nullptr), nullptr);
  at.at_oid = oid;
  EXPECT_STREQ(ldap_attributetype2name(&at), "1.2");
  at.at_names = none;
  EXPECT_STREQ(ldap_attributetype2name(&at), "1.2");
  at.at_names = names;
  EXPECT_STREQ(ldap_attributetype2name(&at), "a");

  LDAPSyntax syn{};
  syn.syn_oid = oid;
  syn.syn_names = names;
  EXPECT_STREQ(ldap_syntax2name(&syn), "1.2");

  LDAPStructureRule sr{};
  EXPECT_EQ(ldap_structurerule2name(&sr), nullptr);
  sr.sr_names = names;
  EXPECT_STREQ(ldap_structurerule2name(&sr), "a");

  LDAPContentRule cr{};
  cr.cr_oid = oid;
  EXPECT_STREQ(ldap_contentrule2name(&cr), "1.2");
  LDAPObjectClass oc{};
  oc.oc_names = names;
  EXPECT_STREQ(ldap_objectclass2name(&oc), "a");
  LDAPMatchingRule mr{};
  mr.mr_oid = oid;
  EXPECT_STREQ(ldap_matchingrule2name(&mr), "1.2");
  LDAPMatchingRuleUse mru{};
  mru.mru_names = names;
  EXPECT_STREQ(ldap_matchingruleuse2name(&mru), "a");
  LDAPNameForm nf{};
  nf.nf_oid = oid;
  EXPECT_STREQ(ldap_nameform2name(&nf), "1.2");
}

}  // namespace
