// Schema description parsing: records read, lenient flags, error codes and positions.
#include "case_name.h"
#include "ldap-int.h"
#include "schema_kinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using K = SchemaKind;
constexpr unsigned L = LDAP_SCHEMA_LENIENT;

// Copies a null-terminated array. A null array and an empty one both come out empty, so tests that
// need the difference look at the pointer as well.
std::vector<std::string> Elements(char **a) {
  std::vector<std::string> v;
  for (; a != nullptr && *a != nullptr; a++) v.emplace_back(*a);
  return v;
}

// Parsed, then printed in the fixed layout.
struct ReadCase { K kind; const char *text; unsigned flags; const char *printed; };
// The printed form is compared as a whole, so a field that is lost, kept by mistake or out of
// order shows as a different string.
class Reads : public ::testing::TestWithParam<ReadCase> {};

// A case is named by its kind, its text and the flags it is read with.
template <typename Case>
std::string DescriptionCase(const ::testing::TestParamInfo<Case> &info) {
  // The flags are part of the name because the same text appears under different flags, such as "(
  // MyOid NAME 'x' )", and the test names of one instantiation have to be unique. A null text is
  // named "null".
  const Case &c = info.param;
  return vds_test::CaseName(KindName(c.kind), c.text ? vds_test::Spelled(c.text, false) : "null",
                            c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
}

TEST_P(Reads, AndPrintsInTheFixedLayout) {
  auto [kind, text, flags, printed] = GetParam();
  SchemaResult r = ParseAndPrint(kind, text, flags);
  ASSERT_TRUE(r.parsed) << text << ": code " << r.code << " at '" << r.errp << "'";
  ASSERT_TRUE(r.printable);
  EXPECT_EQ(r.printed, printed) << text;
}

// The printed text is a normal form and may differ from what was read. The default USAGE
// userApplications is left out, while an object class without a kind is written out as STRUCTURAL.
// Empty SUP, MUST and MAY lists of an object class vanish, but an empty NAME or extension list is
// kept as "()". A NAME in a syntax is accepted and dropped, and text after the closing parenthesis
// is ignored.
INSTANTIATE_TEST_SUITE_P(EveryKind, Reads, ::testing::Values(
    ReadCase{K::Syntax, "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )", 0,
             "( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )"},
    ReadCase{K::Syntax, "( 1.2 NAME 'lost' DESC 'd' X-NOT-HUMAN-READABLE 'TRUE' )", 0,
             "( 1.2 DESC 'd' X-NOT-HUMAN-READABLE 'TRUE' )"},
    ReadCase{K::MatchingRule,
             "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )", 0,
             "( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"},
    ReadCase{K::MatchingRule, "( 2.5.13.0 OBSOLETE SYNTAX 1.2 DESC 'x' )", 0,
             "( 2.5.13.0 DESC 'x' OBSOLETE SYNTAX 1.2 )"},
    ReadCase{K::MatchingRuleUse, "( 2.5.13.2 NAME 'caseIgnoreMatch' APPLIES ( cn $ sn ) )", 0,
             "( 2.5.13.2 NAME 'caseIgnoreMatch' APPLIES ( cn $ sn ) )"},
    ReadCase{K::MatchingRuleUse, "( 2.5.13.2 APPLIES cn )", 0, "( 2.5.13.2 APPLIES cn )"},
    ReadCase{K::AttributeType,
             "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'common name' SUP name )", 0,
             "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'common name' SUP name )"},
    ReadCase{K::AttributeType,
             "( 1.2.3 SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} SINGLE-VALUE USAGE dSAOperation "
             "X-ORDERED 'VALUES' )", 0,
             "( 1.2.3 SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} SINGLE-VALUE USAGE dSAOperation "
             "X-ORDERED 'VALUES' )"},
    // Keywords in any order and case, whitespace of spaces, tabs and newlines.
    ReadCase{K::AttributeType,
             "(2.5.4.41\tsyntax 1.3.6.1.4.1.1466.115.121.1.15{32768}\n substr s  equality e "
             "ordering o name 'name' no-user-modification collective obsolete usage "
             "DIRECTORYOPERATION )",
             0,
             "( 2.5.4.41 NAME 'name' OBSOLETE EQUALITY e ORDERING o SUBSTR s "
             "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} COLLECTIVE NO-USER-MODIFICATION "
             "USAGE directoryOperation )"},
    ReadCase{K::AttributeType, "( 1.2 SYNTAX 1.3{} USAGE userApplications )", 0,
             "( 1.2 SYNTAX 1.3 )"},
    ReadCase{K::AttributeType, "( 1.2 USAGE distributedOperation ) trailing text", 0,
             "( 1.2 USAGE distributedOperation )"},
    ReadCase{K::ObjectClass,
             "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY userPassword )", 0,
             "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY userPassword )"},
    ReadCase{K::ObjectClass, "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )", 0,
             "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )"},
    ReadCase{K::ObjectClass, "( 1.2 AUXILIARY MAY ( a$b $c ) )", 0,
             "( 1.2 AUXILIARY MAY ( a $ b $ c ) )"},
    ReadCase{K::ObjectClass, "( 1.2 )", 0, "( 1.2 STRUCTURAL )"},
    ReadCase{K::ObjectClass, "( 1.2 SUP ( ) MUST ( ) MAY ( ) )", 0, "( 1.2 STRUCTURAL )"},
    ReadCase{K::ObjectClass, "( 1.2 X-A ( 'a' 'b' ) X-A 'c' X-B ( ) )", 0,
             "( 1.2 STRUCTURAL X-A ( 'a' 'b' ) X-A 'c' X-B () )"},
    ReadCase{K::ObjectClass, "( 1.2 NAME ( ) )", 0, "( 1.2 NAME () STRUCTURAL )"},
    ReadCase{K::ContentRule, "( 2.5.6.6 NAME 'personRule' AUX ( a $ b ) MUST c MAY d NOT e )",
             0, "( 2.5.6.6 NAME 'personRule' AUX ( a $ b ) MUST c MAY d NOT e )"},
    ReadCase{K::ContentRule, "( 2.5.6.6 MUST ( ) MAY ( ) NOT ( ) )", 0, "( 2.5.6.6 )"},
    // An empty AUX list reads as no list, like MUST, MAY and NOT.
    ReadCase{K::ContentRule, "( 2.5.6.6 AUX ( ) MUST a )", 0, "( 2.5.6.6 MUST a )"},
    ReadCase{K::StructureRule, "( 1 NAME 'r' FORM nf )", 0, "( 1 NAME 'r' FORM nf )"},
    // Superior rule ids are read, so what the printer writes reads back.
    ReadCase{K::StructureRule, "( 7 FORM nf SUP 2 )", 0, "( 7 FORM nf SUP 2 )"},
    ReadCase{K::StructureRule, "( 7 SUP (2 3\t4) FORM nf DESC 'd' )", 0,
             "( 7 DESC 'd' FORM nf SUP ( 2 3 4 ) )"},
    ReadCase{K::StructureRule, "( 2147483647 FORM nf SUP ( ) )", 0, "( 2147483647 FORM nf )"},
    ReadCase{K::NameForm, "( 1.2.3 NAME 'nf' OC person MUST cn MAY ( sn $ uid ) )", 0,
             "( 1.2.3 NAME 'nf' OC person MUST cn MAY ( sn $ uid ) )"},
    ReadCase{K::NameForm, "( 1.2.3 OC person MUST ( ) )", 0, "( 1.2.3 OC person MUST ( ) )"}),
    DescriptionCase<ReadCase>);

// Two flags treat a word in the OID's place differently: L keeps it, so MyOid is printed as the
// OID, while LDAP_SCHEMA_OID_OPTIONAL drops it and the record has no OID. Quotes around an OID are
// accepted and not stored, so '1.3.6{5}' prints as 1.3.6{5}, its length still read.
INSTANTIATE_TEST_SUITE_P(LenientFlags, Reads, ::testing::Values(
    // A missing OID, or a word in its place.
    ReadCase{K::ObjectClass, "( NAME 'x' SUP top )", L, "( NAME 'x' SUP top STRUCTURAL )"},
    ReadCase{K::ObjectClass, "( MyOid NAME 'x' )", L, "( MyOid NAME 'x' STRUCTURAL )"},
    ReadCase{K::ObjectClass, "( MyOid NAME 'x' )", LDAP_SCHEMA_OID_OPTIONAL,
             "( NAME 'x' STRUCTURAL )"},
    ReadCase{K::AttributeType, "( MyAttr NAME 'a' SYNTAX MySyntax{16} )", L,
             "( MyAttr NAME 'a' SYNTAX MySyntax{16} )"},
    ReadCase{K::AttributeType, "( NAME 'a' )", LDAP_SCHEMA_OID_OPTIONAL, "( NAME 'a' )"},
    ReadCase{K::AttributeType, "( Foo NAME 'a' )", LDAP_SCHEMA_OID_OPTIONAL, "( NAME 'a' )"},
    ReadCase{K::AttributeType, "( 1.2 SYNTAX '1.3.6{5}' )", LDAP_SCHEMA_QUOTED_OIDS,
             "( 1.2 SYNTAX 1.3.6{5} )"},
    ReadCase{K::AttributeType, "( 1.2 SYNTAX $$ NAME 'a' )", LDAP_SCHEMA_OID_MACROS,
             "( 1.2 NAME 'a' )"},  // the token after a failed SYNTAX is dropped
    ReadCase{K::ContentRule, "( NAME 'r' MUST ( ) MAY m )", L, "( NAME 'r' MAY m )"},
    ReadCase{K::ContentRule, "( MyRule AUX a )", L, "( MyRule AUX a )"},
    ReadCase{K::MatchingRule, "( NAME 'm' SYNTAX 1.2 )", LDAP_SCHEMA_OID_OPTIONAL,
             "( NAME 'm' SYNTAX 1.2 )"},
    ReadCase{K::MatchingRule, "( foo NAME 'm' SYNTAX 1.2 )", LDAP_SCHEMA_OID_OPTIONAL,
             "( NAME 'm' SYNTAX 1.2 )"},
    ReadCase{K::MatchingRule, "( '2.5.13.2' NAME 'x' SYNTAX '1.2.3' )",
             LDAP_SCHEMA_QUOTED_OIDS, "( 2.5.13.2 NAME 'x' SYNTAX 1.2.3 )"},
    ReadCase{K::MatchingRuleUse, "( APPLIES ( 'cn' $ sn ) )", L, "( APPLIES ( cn $ sn ) )"},
    ReadCase{K::MatchingRuleUse, "( NAME 'u' APPLIES ( ) )", L, "( NAME 'u' )"},
    ReadCase{K::ObjectClass, "( 1.2 SUP 'top' )", LDAP_SCHEMA_QUOTED_OIDS,
             "( 1.2 SUP top STRUCTURAL )"}),
    DescriptionCase<ReadCase>);

TEST(SchemaParse, AttributeTypeFields) {
  // Starts at -1 so that the 0 checked below must have been stored by the parser.
  int code = -1;
  const char *errp = nullptr;
  LDAPAttributeType *at = ldap_str2attributetype(
      "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )", &code, &errp, 0);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(at->at_oid, "2.5.4.3");
  EXPECT_EQ(Elements(at->at_names), (std::vector<std::string>{"cn", "commonName"}));
  EXPECT_STREQ(at->at_sup_oid, "name");
  // Without a USAGE the field still gets a definite value, unlike the absent syntax, whose OID
  // stays null and whose length is 0.
  EXPECT_EQ(at->at_usage, LDAP_SCHEMA_USER_APPLICATIONS);
  EXPECT_EQ(at->at_syntax_oid, nullptr);
  EXPECT_EQ(at->at_syntax_len, 0);
  EXPECT_EQ(at->at_extensions, nullptr);
  ldap_attributetype_free(at);

  at = ldap_str2attributetype(
      "( 1.2 SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} X-ORDERED 'VALUES' X-E ( ) )", &code,
      &errp, 0);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->at_syntax_len, 32768);
  ASSERT_NE(at->at_extensions, nullptr);
  EXPECT_STREQ(at->at_extensions[0]->lsei_name, "X-ORDERED");
  EXPECT_EQ(Elements(at->at_extensions[0]->lsei_values), (std::vector<std::string>{"VALUES"}));
  EXPECT_STREQ(at->at_extensions[1]->lsei_name, "X-E");
  // X-E has an empty list, which is an array holding just the terminator. Elements would return an
  // empty vector for a null array too, so the pointer and its first entry are checked separately.
  ASSERT_NE(at->at_extensions[1]->lsei_values, nullptr);
  EXPECT_EQ(at->at_extensions[1]->lsei_values[0], nullptr);
  EXPECT_EQ(at->at_extensions[2], nullptr);
  ldap_attributetype_free(at);
}

TEST(SchemaParse, ObjectClassAndStructureRuleFields) {
  int code = -1;
  const char *errp = nullptr;
  LDAPObjectClass *oc = ldap_str2objectclass("( NAME 'x' SUP top )", &code, &errp, L);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(code, 0);  // the tolerated missing OID leaves no code behind
  EXPECT_EQ(oc->oc_oid, nullptr);
  EXPECT_EQ(oc->oc_kind, LDAP_SCHEMA_STRUCTURAL);
  EXPECT_EQ(oc->oc_at_oids_must, nullptr);
  ldap_objectclass_free(oc);

  LDAPStructureRule *sr = ldap_str2structurerule("( 7 NAME 'r' FORM nf SUP ( 2 3 ) )", &code,
                                                 &errp, 0);
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->sr_ruleid, 7);
  EXPECT_STREQ(sr->sr_nameform, "nf");
  // The ids come with a count instead of a terminator, and this has to hold before the two entries
  // are read.
  ASSERT_EQ(sr->sr_nsup_ruleids, 2);
  EXPECT_EQ(sr->sr_sup_ruleids[0], 2);
  EXPECT_EQ(sr->sr_sup_ruleids[1], 3);
  ldap_structurerule_free(sr);

  LDAPMatchingRuleUse *mru = ldap_str2matchingruleuse("( 1.2 APPLIES ( ) )", &code, &errp, 0);
  ASSERT_NE(mru, nullptr);  // APPLIES counts as given
  // An empty list is stored as null, so a null pointer here does not mean that APPLIES was
  // missing; that would have been refused with code 11.
  EXPECT_EQ(mru->mru_applies_oids, nullptr);
  ldap_matchingruleuse_free(mru);
}

// Refused: the code, and the text from the error position on ("end of input" and "" are the
// two constant positions).
struct ErrorCase { K kind; const char *text; unsigned flags; int code; const char *rest; };
class Refuses : public ::testing::TestWithParam<ErrorCase> {};

// Checks the position by its contents first and by its address afterwards, because a pointer into
// a copy of the text would pass the string comparison alone.
TEST_P(Refuses, WithCodeAndPosition) {
  auto [kind, text, flags, code, rest] = GetParam();
  SchemaResult r = ParseAndPrint(kind, text, flags);
  // Streaming a null char pointer is not allowed, and one case has a null text.
  EXPECT_FALSE(r.parsed) << (text ? text : "(null)");
  EXPECT_EQ(r.code, code) << (text ? text : "(null)");
  ASSERT_NE(r.errp, nullptr);
  EXPECT_STREQ(r.errp, rest) << (text ? text : "(null)");
  // Left out are a null text, which has no range to lie in, and the missing closing parenthesis,
  // whose position is the constant "end of input".
  if (text != nullptr && code != LDAP_SCHERR_NORIGHTPAREN) {
    // Every other position lies inside the text, its terminating NUL included.
    EXPECT_GE(r.errp, text);
    EXPECT_LE(r.errp, text + strlen(text));
  }
}

INSTANTIATE_TEST_SUITE_P(Malformed, Refuses, ::testing::Values(
    ErrorCase{K::ObjectClass, "  ( 1.2 )", 0, 3, "  ( 1.2 )"},
    ErrorCase{K::AttributeType, "2.5.4.3", 0, 3, "2.5.4.3"},
    ErrorCase{K::AttributeType, nullptr, 0, 10, ""},
    ErrorCase{K::AttributeType, "( 2.5.4.3 NAME cn )", 0, 6, " )"},
    ErrorCase{K::AttributeType, "( 1.2 NAME ( 'a' b ) )", 0, 6, " ) )"},
    ErrorCase{K::AttributeType, "( 1.2 DESC 'it''s' )", 0, 2, " )"},
    ErrorCase{K::AttributeType, "( 1.2 DESC 'abc", 0, 2, ""},
    ErrorCase{K::AttributeType, "( 1.2 DESC", 0, 2, ""},
    ErrorCase{K::AttributeType, "( 1.2 NAME 'a' name 'b' )", 0, 9, " 'b' )"},
    ErrorCase{K::AttributeType, "( 1.2 SINGLE-VALUE single-value )", 0, 9, " )"},
    ErrorCase{K::ObjectClass, "( 1.2 ABSTRACT STRUCTURAL )", 0, 9, " )"},
    ErrorCase{K::ObjectClass, "( 1.2 x-foo 'bar' )", 0, 2, " 'bar' )"},
    ErrorCase{K::ContentRule, "( 1.2 FOO )", 0, 2, " )"},
    ErrorCase{K::Syntax, "( 1.2 OBSOLETE )", 0, 2, " )"},
    ErrorCase{K::AttributeType, "( 1.2 $ )", 0, 2, " )"},
    ErrorCase{K::AttributeType, "( 1.2 USAGE bogus )", 0, 2, " )"},
    ErrorCase{K::AttributeType, "( 1.2 SYNTAX 1.2{64", 0, 2, ""},
    ErrorCase{K::AttributeType, "( 1.2 SYNTAX 1.3{6x} )", 0, 2, "x} )"},
    ErrorCase{K::AttributeType, "( 1.2 SYNTAX 1.3{99999999999} )", 0, 2, "} )"},
    ErrorCase{K::AttributeType, "( 1.2 SYNTAX cis )", 0, 5, "cis )"},
    ErrorCase{K::AttributeType, "( 1.2 X-A b )", 0, 6, " )"},
    ErrorCase{K::AttributeType, "( 1.2 X-A ( 'a' b ) )", 0, 2, " ) )"},
    ErrorCase{K::ObjectClass, "( 1.2 MUST ( a b ) )", 0, 2, " ) )"},
    ErrorCase{K::ObjectClass, "( 1.2 MUST ( a $ ) )", 0, 2, " )"},
    ErrorCase{K::ObjectClass, "( 1.2 MUST 'a' )", 0, 6, " )"},
    ErrorCase{K::ObjectClass, "( 1.2 SUP 'top' )", 0, 6, " )"},
    ErrorCase{K::ObjectClass, "( 1.2 MUST ( a", 0, 2, ""},
    ErrorCase{K::AttributeType, "( 1.2.3 NAME 'x'", 0, 4, "end of input"},
    ErrorCase{K::AttributeType, "(", 0, 4, "end of input"}),
    DescriptionCase<ErrorCase>);

// L does not help every kind: a syntax, a name form and a structure rule still need their
// identifier. Nor does it help once a digit has been read: 1.x is taken for a number and fails at
// x. The rule id 2147483648 is read to its end and then refused, so " FORM f )" is left. In the
// last case the failed SYNTAX takes the closing parenthesis as the token to drop, and the text
// then ends without one.
INSTANTIATE_TEST_SUITE_P(LeadingIdentifier, Refuses, ::testing::Values(
    ErrorCase{K::ObjectClass, "( NAME 'x' SUP top )", 0, 5, "NAME 'x' SUP top )"},
    ErrorCase{K::ObjectClass, "( MyOid NAME 'x' )", 0, 5, "MyOid NAME 'x' )"},
    ErrorCase{K::AttributeType, "( 1.x NAME 'a' )", L, 5, "x NAME 'a' )"},
    ErrorCase{K::AttributeType, "( MyAttr NAME 'a' )", LDAP_SCHEMA_QUOTED_OIDS, 5,
              "MyAttr NAME 'a' )"},
    ErrorCase{K::Syntax, "( NAME 'x' )", L, 5, "NAME 'x' )"},
    ErrorCase{K::NameForm, "( NAME 'x' OC a MUST b )", L, 5, "NAME 'x' OC a MUST b )"},
    ErrorCase{K::StructureRule, "( a FORM f )", L, 5, "a FORM f )"},
    ErrorCase{K::StructureRule, "( 2147483648 FORM f )", 0, 5, " FORM f )"},
    ErrorCase{K::StructureRule, "( 1 FORM f SUP ( 2 x ) )", 0, 2, "x ) )"},
    ErrorCase{K::StructureRule, "( 1 FORM f SUP ( 2x ) )", 0, 2, "x ) )"},
    ErrorCase{K::StructureRule, "( 1 FORM f SUP ( 2", 0, 2, ""},
    ErrorCase{K::StructureRule, "( 1 FORM f SUP x )", 0, 5, "x )"},
    ErrorCase{K::MatchingRule, "( '2.5.13.2 NAME 'x' SYNTAX 1.2 )", LDAP_SCHEMA_QUOTED_OIDS, 2,
              " NAME 'x' SYNTAX 1.2 )"},
    // A word beginning "x-" in any case is never taken for the OID, and only "X-" begins an
    // extension.
    ErrorCase{K::ObjectClass, "( x-foo 'v' )", LDAP_SCHEMA_OID_MACROS, 2, " 'v' )"},
    ErrorCase{K::ObjectClass, "( x-foo 'v' )", LDAP_SCHEMA_OID_OPTIONAL, 2, " 'v' )"},
    ErrorCase{K::AttributeType, "( 1.2.3 SYNTAX )", LDAP_SCHEMA_OID_MACROS, 4,
              "end of input"}),
    DescriptionCase<ErrorCase>);

// Required fields are checked after the closing parenthesis, so the position lies behind it: "
// rest" in the second case, the end of the text in the others. A matching rule needs SYNTAX, a
// matching rule use APPLIES, a name form both OC and MUST, and a structure rule FORM.
INSTANTIATE_TEST_SUITE_P(MissingRequired, Refuses, ::testing::Values(
    ErrorCase{K::MatchingRule, "( 2.5.13.2 NAME 'm' )", 0, 11, ""},
    ErrorCase{K::MatchingRuleUse, "( 1.2 NAME 'u' ) rest", 0, 11, " rest"},
    ErrorCase{K::NameForm, "( 1.2 OC person )", 0, 11, ""},
    ErrorCase{K::NameForm, "( 1.2 MUST cn )", 0, 11, ""},
    ErrorCase{K::StructureRule, "( 1 NAME 'r' )", 0, 11, ""}),
    DescriptionCase<ErrorCase>);

TEST(SchemaParse, ErrorTexts) {
  // The position in this array is the error code, so 2 is "Unexpected token" and 11 "Missing
  // required field"; the numbers in the tables above are these codes.
  const char *texts[] = {"Success", "Out of memory", "Unexpected token",
                         "Missing opening parenthesis", "Missing closing parenthesis",
                         "Expecting digit", "Expecting a name", "Bad description",
                         "Bad superiors", "Duplicate option", "Unexpected end of data",
                         "Missing required field", "Out of order field"};
  for (int i = 0; i <= 12; i++) EXPECT_STREQ(ldap_scherr2str(i), texts[i]) << i;
  EXPECT_STREQ(ldap_scherr2str(13), "Unknown error");
  EXPECT_STREQ(ldap_scherr2str(-1), "Unknown error");
}

// A null oid marks a refused text. Then code is compared and rest is not looked at, which is why
// it may be null; for an accepted text it is the other way round.
struct OidCase { const char *text; unsigned flags; const char *oid; int code; const char *rest; };
class NumericOid : public ::testing::TestWithParam<OidCase> {};

TEST_P(NumericOid, ReadsDigitsAndDots) {
  auto [text, flags, oid, code, rest] = GetParam();
  const char *s = text;
  int c = 0;
  char *got = ldap_int_parse_numericoid(&s, &c, flags);
  if (oid == nullptr) {
    EXPECT_EQ(got, nullptr) << text;
    EXPECT_EQ(c, code) << text;
    return;
  }
  ASSERT_NE(got, nullptr) << text;
  EXPECT_STREQ(s, rest);
  if (flags & LDAP_SCHEMA_IN_PLACE) {
    EXPECT_EQ(std::string(got, strlen(oid)), oid);
    EXPECT_GE(got, text);  // a pointer into the text
    EXPECT_LT(got, text + strlen(text));
  } else {
    EXPECT_STREQ(got, oid);
    ber_memfree(got);
  }
}

// One dot may end the OID but two in a row may not occur, so "1.2." is read and "1..2" fails for
// want of a digit. An empty text gives an empty OID rather than an error. Without
// LDAP_SCHEMA_QUOTED_OIDS a quote is just a character that is no digit; with it, a quote left open
// is an unexpected token.
INSTANTIATE_TEST_SUITE_P(Cases, NumericOid, ::testing::Values(
    OidCase{"2.5.4.3 NAME", 0, "2.5.4.3", 0, " NAME"},
    OidCase{"1.2.", 0, "1.2.", 0, ""},
    OidCase{"", 0, "", 0, ""},
    OidCase{"'1.2' x", LDAP_SCHEMA_QUOTED_OIDS, "1.2", 0, " x"},
    OidCase{"2.5.4.3=x", LDAP_SCHEMA_IN_PLACE, "2.5.4.3", 0, "=x"},
    OidCase{"1..2", 0, nullptr, LDAP_SCHERR_NODIGIT, nullptr},
    OidCase{"cn", 0, nullptr, LDAP_SCHERR_NODIGIT, nullptr},
    OidCase{"'1.2 x", LDAP_SCHEMA_QUOTED_OIDS, nullptr, LDAP_SCHERR_UNEXPTOKEN, nullptr},
    OidCase{"'1.2'", 0, nullptr, LDAP_SCHERR_NODIGIT, nullptr}),
    [](const auto &info) {
      const OidCase &c = info.param;
      return vds_test::CaseName(vds_test::Spelled(c.text),
                                c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
    });

TEST(SchemaParse, RuleId) {
  struct Row { const char *text; int result; int id; int code; const char *rest; };
  // Ids run up to 2147483647, the largest 32-bit int. One more is refused with the same code as a
  // missing digit, but the position differs: an overflow is reported behind the digits, so "" or "
  // z" is left, while "x" is left where it stands.
  const Row rows[] = {
      {"42 rest", 0, 42, 0, " rest"},
      {"0", 0, 0, 0, ""},
      {"2147483647)", 0, 2147483647, 0, ")"},
      {"x", -1, 0, LDAP_SCHERR_NODIGIT, "x"},
      {"2147483648", -1, 0, LDAP_SCHERR_NODIGIT, ""},
      {"99999999999999999999999 z", -1, 0, LDAP_SCHERR_NODIGIT, " z"},
  };
  for (const Row &row : rows) {
    const char *s = row.text;
    // The 99 appears in no row, so a match proves that id was written, also on failure, where it
    // becomes 0.
    int code = 0, id = 99;
    EXPECT_EQ(ldap_int_parse_ruleid(&s, &code, 0, &id), row.result) << row.text;
    EXPECT_EQ(id, row.id) << row.text;
    EXPECT_EQ(code, row.code) << row.text;
    EXPECT_STREQ(s, row.rest) << row.text;
  }
}

}  // namespace
