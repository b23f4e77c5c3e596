// Search filter text to BER: the bytes of every filter choice, nesting, escapes, the refusals,
// the nesting bound, values-return filters, and the wildcard and unescape helpers.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using Parts = std::vector<std::string>;

std::string Hex(const std::string &bytes) {
  std::string out;
  char two[3];
  // The unsigned type matters: where plain char is signed, 0xa3 would be formatted as ffffffa3 and
  // cut to "ff" by the buffer size.
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// A TLV with a short length (the tests stay below 128 content bytes).
std::string T(int tag, const std::string &content) {
  // T(0x04, "cn") gives 04 02 63 6e, and empty content gives the tag and 00. From 128 on, the
  // length byte would have its high bit set and read as the long form.
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(content.size()) + content;
}
std::string Join(const Parts &parts) {
  std::string out;
  for (const std::string &p : parts) out += p;
  return out;
}
std::string Str(const std::string &s) { return T(0x04, s); }
std::string Ava(int tag, const std::string &attr, const std::string &value) {
  return T(tag, Str(attr) + Str(value));
}
std::string Eq(const std::string &a, const std::string &v) { return Ava(0xa3, a, v); }
std::string And(const Parts &p) { return T(0xa0, Join(p)); }
std::string Or(const Parts &p) { return T(0xa1, Join(p)); }
std::string Not(const std::string &f) { return T(0xa2, f); }
std::string Present(const std::string &a) { return T(0x87, a); }
// The attribute stays outside the inner sequence: Sub("cn", {Initial("a")}) is a4 09 04 02 63 6e
// 30 03 80 01 61.
std::string Sub(const std::string &a, const Parts &pieces) {
  return T(0xa4, Str(a) + T(0x30, Join(pieces)));
}
std::string Initial(const std::string &s) { return T(0x80, s); }
std::string Any(const std::string &s) { return T(0x81, s); }
std::string Final(const std::string &s) { return T(0x82, s); }
// Shares its tag with Any, as Type does with Final: context tags get their meaning from the
// enclosing element, a9 here and a4 there.
std::string Rule(const std::string &s) { return T(0x81, s); }
std::string Type(const std::string &s) { return T(0x82, s); }
std::string Value(const std::string &s) { return T(0x83, s); }
// A BOOLEAN true in its DER form. The cases without the dn flag leave the element out instead of
// writing false.
const std::string kDnAttributes = T(0x84, "\xff");
std::string Ext(const Parts &p) { return T(0xa9, Join(p)); }

// The result code and the bytes written (DER lengths, so that nesting reads plainly).
struct Encoded {
  int rc;
  // Stays empty after a failure as well as when nothing was written, so rc has to be checked too.
  std::string hex;
};

Encoded Encode(const char *text, bool values_return = false) {
  BerElement *ber = der_alloc();
  const int rc = values_return ? ldap_put_vrFilter(ber, text) : ldap_pvt_put_filter(ber, text);
  Encoded out{rc, ""};
  berval bv;
  // With 0 as its last argument ber_flatten2 lends out the element's own buffer, so the bytes are
  // copied into a string before ber_free.
  if (rc == 0 && ber_flatten2(ber, &bv, 0) == 0) out.hex = Hex(std::string(bv.bv_val, bv.bv_len));
  ber_free(ber, 1);
  return out;
}

struct FilterCase { const char *text; std::string bytes; };
class FilterBytes : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterBytes, EncodesTheChoice) {
  auto [text, bytes] = GetParam();
  const Encoded e = Encode(text);
  ASSERT_EQ(e.rc, 0) << text;
  EXPECT_EQ(e.hex, Hex(bytes)) << text;
}

// Values are split at stars before escapes are undone: in (cn=\2a*\28x\29*) the first piece is a
// literal star and the second is (x). An extensible match writes the rule before the type,
// although the text has them the other way round, and dn is recognised in either letter case. The
// value with \00 needs a std::string built with its length, since a plain literal would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(Choices, FilterBytes, ::testing::Values(
    FilterCase{"(cn=Babs Jensen)", Eq("cn", "Babs Jensen")},
    FilterCase{"cn=Babs Jensen", Eq("cn", "Babs Jensen")},
    FilterCase{"(&(objectClass=person)(|(sn=Jensen)(cn=Babs J*)))",
               And({Eq("objectClass", "person"),
                    Or({Eq("sn", "Jensen"), Sub("cn", {Initial("Babs J")})})})},
    FilterCase{"(&)", And({})},
    FilterCase{"(|)", Or({})},
    FilterCase{"(!(a=1))", Not(Eq("a", "1"))},
    FilterCase{"(! (a=1))", Not(Eq("a", "1"))},
    FilterCase{"(&\t(a=1)\n (b=2) )", And({Eq("a", "1"), Eq("b", "2")})},
    FilterCase{"(|(!(a=1))(&(b=2)(!(c=3))))",
               Or({Not(Eq("a", "1")), And({Eq("b", "2"), Not(Eq("c", "3"))})})},
    FilterCase{"( cn=a)", Eq("cn", "a")},
    FilterCase{"(cn=*)", Present("cn")},
    FilterCase{"(cn;lang-en=*)", Present("cn;lang-en")},
    FilterCase{"(cn=*a*)", Sub("cn", {Any("a")})},
    FilterCase{"(cn=a*)", Sub("cn", {Initial("a")})},
    FilterCase{"(cn=*a)", Sub("cn", {Final("a")})},
    FilterCase{"(cn=a*b*c*d)", Sub("cn", {Initial("a"), Any("b"), Any("c"), Final("d")})},
    FilterCase{"(cn=\\2a*\\28x\\29*)", Sub("cn", {Initial("*"), Any("(x)")})},
    FilterCase{"(cn=)", Eq("cn", "")},
    FilterCase{"(cn=a\\2ab)", Eq("cn", "a*b")},
    FilterCase{"(cn=a\\*b)", Eq("cn", "a*b")},
    FilterCase{"(cn=a\\29b)", Eq("cn", "a)b")},
    FilterCase{"(cn=a\\)b)", Eq("cn", "a)b")},
    FilterCase{"(cn=a\\\\b)", Eq("cn", "a\\b")},
    FilterCase{"(sn=\\00\\C3\\a9)", Eq("sn", std::string("\0\xc3\xa9", 3))},
    FilterCase{"(description=a=b)", Eq("description", "a=b")},
    FilterCase{"(age>=5)", Ava(0xa5, "age", "5")},
    FilterCase{"(age<=5)", Ava(0xa6, "age", "5")},
    FilterCase{"(cn~=x)", Ava(0xa8, "cn", "x")},
    FilterCase{"(2.5.4.3=x)", Eq("2.5.4.3", "x")},
    FilterCase{"(cn-x;lang-en;x-1=a)", Eq("cn-x;lang-en;x-1", "a")},
    FilterCase{"(cn:caseExactMatch:=Fred)", Ext({Rule("caseExactMatch"), Type("cn"), Value("Fred")})},
    FilterCase{"(cn:dn:=Fred)", Ext({Type("cn"), Value("Fred"), kDnAttributes})},
    FilterCase{"(cn:DN:=Fred)", Ext({Type("cn"), Value("Fred"), kDnAttributes})},
    FilterCase{"(:dn:2.4.6.8.10:=Dino)", Ext({Rule("2.4.6.8.10"), Value("Dino"), kDnAttributes})},
    FilterCase{"(o:dn:caseIgnoreMatch:=x\\2a)",
               Ext({Rule("caseIgnoreMatch"), Type("o"), Value("x*"), kDnAttributes})},
    FilterCase{"(:caseExactMatch:=x)", Ext({Rule("caseExactMatch"), Value("x")})},
    FilterCase{"(cn:=x)", Ext({Type("cn"), Value("x")})},
    FilterCase{"(cn;x-a:1.2.3:=)", Ext({Rule("1.2.3"), Type("cn;x-a"), Value("")})}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

// The same filter written out byte by byte, in both length forms: DER, and the five-byte
// lengths of constructed elements without it.
TEST(FilterBytes, LiteralEncodings) {
  // Literal hex keeps a mistake in the builders above from hiding the same mistake in the encoder.
  // In DER the AND holds 0x17 = 23 bytes, 19 for the equality and 4 for the presence. The long
  // form adds four length bytes to the inner a3, which gives 27 = 0x1b.
  const char *text = "(&(cn=Babs Jensen)(sn=*))";
  BerElement *der = der_alloc();
  ASSERT_EQ(ldap_pvt_put_filter(der, text), 0);
  berval bv;
  ASSERT_EQ(ber_flatten2(der, &bv, 0), 0);
  EXPECT_EQ(Hex(std::string(bv.bv_val, bv.bv_len)),
            "a017a311040263" "6e040b42616273204a656e73656e87027" "36e");
  ber_free(der, 1);
  BerElement *ber = ber_alloc_t(0);
  ASSERT_EQ(ldap_pvt_put_filter(ber, text), 0);
  ASSERT_EQ(ber_flatten2(ber, &bv, 0), 0);
  EXPECT_EQ(Hex(std::string(bv.bv_val, bv.bv_len)),
            "a0840000001ba3840000001104026" "36e040b42616273204a656e73656e8702736e");
  ber_free(ber, 1);
}

// The print hook receives just the text, so its destination has to be a global, set before
// CaptureTrace is installed.
std::string *trace = nullptr;
void CaptureTrace(const char *text) { *trace += text; }

TEST(FilterTrace, OneLinePerStep) {
  std::string lines;
  trace = &lines;
  BER_LOG_PRINT_FN *saved_print = ber_pvt_log_print;
  const int saved_level = ldap_int_global_options.lopt_debug;
  ber_pvt_log_print = CaptureTrace;
  ldap_int_global_options.lopt_debug = LDAP_DEBUG_TRACE;
  // Expectations, not assertions, so that the hook and the debug level are restored even when one
  // fails.
  EXPECT_EQ(Encode("(&(a=1))").rc, 0);
  EXPECT_EQ(Encode("b=*", true).rc, 0);
  ldap_int_global_options.lopt_debug = saved_level;
  ber_pvt_log_print = saved_print;
  trace = nullptr;
  // The list step gets the text between the operator and its closing parenthesis, and the simple
  // step gets the item without parentheses. The text b=* has none and takes the default branch.
  EXPECT_EQ(lines,
            "put_filter: \"(&(a=1))\"\n"
            "put_filter: AND\n"
            "put_filter_list \"(a=1)\"\n"
            "put_filter: \"(a=1)\"\n"
            "put_filter: simple\n"
            "put_simple_filter: \"a=1\"\n"
            "put_vrFilter: \"b=*\"\n"
            "put_vrFilter: default\n"
            "put_simple_vrFilter: \"b=*\"\n");
}

TEST(FilterBytes, EmptyTextWritesNothing) {
  // Blank text succeeds with no output, whereas a blank before a filter, as in " (cn=a)", is
  // refused.
  for (const char *text : {"", " "}) {
    const Encoded e = Encode(text);
    EXPECT_EQ(e.rc, 0) << "'" << text << "'";
    EXPECT_EQ(e.hex, "") << "'" << text << "'";
  }
}

class FilterRefused : public ::testing::TestWithParam<const char *> {};

TEST_P(FilterRefused, IsMalformed) { EXPECT_EQ(Encode(GetParam()).rc, -1) << GetParam(); }

// Many texts are one detail away from an accepted one. A blank may follow the last member of a
// list but not the operand of NOT, and list members need their own parentheses, so (&a=1) fails.
// In (cn:foo:rule:=x) the middle part is not dn, and (:dn:=x) names neither a rule nor a type.
INSTANTIATE_TEST_SUITE_P(Texts, FilterRefused, ::testing::Values(
    "(!)", "(!(a=1)(b=2))", "(!(a=1) )", "(cn=**)", "(cn=a**b)", "(=a)", "(c:n=a)", "(cn=a\\zb)",
    "(cn=a\\)", "(cn=a\\", "(cn=a(b)", "(cn<=a*)", "(cn>=*)", "(cn~=a*b)", "(:=x)",
    "(cn:foo:rule:=x)", "(cn:dn:1..2:=x)", "(c n:=x)", "(:dn:=x)", "(cn=a) ", "(cn=a)(cn=b)",
    "((cn=a))", " (cn=a)", "(cn=a", "cn=a)", "(&(a=1)", "(&a=1)", "(&(a=1)b=2)", "(cn)", "()",
    ")", "(<=a)", "(cn;=a)", "(cn;lang-en;=a)", "(1.=a)", "(1..2=a)", "(.1=a)", "(-cn=a)",
    "(cn=a)b", "(&(|(a=1)(b=2))", "(cn=\\2)", "(cn=\\2g)"),
    [](const auto &info) { return vds_test::Spelled(info.param); });

std::string Nested(const char *op, int depth, const char *item) {
  // Nested("!", 2, "(a=1)") gives (!(!(a=1))), and an empty op gives bare parentheses.
  std::string text;
  for (int i = 0; i < depth; i++) text += std::string("(") + op;
  text += item;
  for (int i = 0; i < depth; i++) text += ")";
  return text;
}

TEST(FilterNesting, IsBounded) {
  // The bound counts the operators and not the innermost item: 256 levels pass and 257 fail. In
  // values-return filters bare parentheses count as nesting too, with 200 accepted and 300
  // refused.
  EXPECT_EQ(Encode(Nested("!", 256, "(a=1)").c_str()).rc, 0);
  EXPECT_EQ(Encode(Nested("!", 257, "(a=1)").c_str()).rc, -1);
  EXPECT_EQ(Encode(Nested("&", 256, "(a=1)").c_str()).rc, 0);
  EXPECT_EQ(Encode(Nested("|", 2000, "(a=1)").c_str()).rc, -1);
  EXPECT_EQ(Encode(Nested("", 300, "a=1").c_str(), true).rc, -1);
  EXPECT_EQ(Encode(Nested("", 200, "a=1").c_str(), true).rc, 0);
}

class VrFilterBytes : public ::testing::TestWithParam<FilterCase> {};

TEST_P(VrFilterBytes, WritesAFlatSequence) {
  auto [text, bytes] = GetParam();
  const Encoded e = Encode(text, true);
  ASSERT_EQ(e.rc, 0) << text;
  // Adds the outer 30 that the cases leave out. Grouping parentheses leave no trace in the bytes,
  // so ((a=1)(b=2)) and (a=1)(b=2) give the same sequence, and empty text gives 30 00.
  EXPECT_EQ(e.hex, Hex(T(0x30, bytes))) << text;
}

INSTANTIATE_TEST_SUITE_P(Items, VrFilterBytes, ::testing::Values(
    FilterCase{"(a=1)(b=2)", Eq("a", "1") + Eq("b", "2")},
    FilterCase{"((a=1)(b=2))", Eq("a", "1") + Eq("b", "2")},
    FilterCase{"( (a=1) ((b=2)) (c=*))", Eq("a", "1") + Eq("b", "2") + Present("c")},
    FilterCase{"a=1", Eq("a", "1")},
    FilterCase{"(cn=a*)", Sub("cn", {Initial("a")})},
    FilterCase{"(cn:caseExactMatch:=x)", Ext({Rule("caseExactMatch"), Type("cn"), Value("x")})},
    // No dn flag here: "dn" names a rule.
    FilterCase{"(cn:dn:=x)", Ext({Rule("dn"), Type("cn"), Value("x")})},
    FilterCase{"(:2.5.13.2:=x)", Ext({Rule("2.5.13.2"), Value("x")})},
    FilterCase{"(cn:=x)", Ext({Type("cn"), Value("x")})},
    FilterCase{"", ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

TEST(VrFilterRefused, Malformed) {
  // An AND is refused here, and one bad item, as in (a=1)(b=**), fails the whole text although the
  // first item is well formed.
  for (const char *text : {"(&(a=1))", "(a=1", "(a=1))", "(cn:dn:rule:=x)", "(:=x)", "(=x)",
                           "((a=1)", "(a=1)(b=**)"})
    EXPECT_EQ(Encode(text, true).rc, -1) << text;
}

struct WildcardCase { const char *value; int position; };  // -1: none (the NUL), -2: refused
class FindWildcard : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(FindWildcard, SkipsEscapes) {
  auto [value, position] = GetParam();
  // The result points into the given text, so the checks compare addresses.
  const char *found = ldap_pvt_find_wildcard(value);
  if (position == -2) {
    EXPECT_EQ(found, nullptr) << value;
  } else if (position == -1) {
    EXPECT_EQ(found, value + std::strlen(value)) << value;
  } else {
    EXPECT_EQ(found, value + position) << value;
  }
}

// An escape is skipped as a unit: \2a* has its star at 3, and in \** and \\* the character after
// the backslash is passed over, which gives 2. In a\zz* the broken escape yields null although a
// star follows.
INSTANTIATE_TEST_SUITE_P(Values, FindWildcard, ::testing::Values(
    WildcardCase{"abc", -1}, WildcardCase{"a*b", 1}, WildcardCase{"\\2a*", 3},
    WildcardCase{"\\**", 2}, WildcardCase{"\\\\*", 2}, WildcardCase{"a(b", -2},
    WildcardCase{"a)b", -2}, WildcardCase{"a\\", -2}, WildcardCase{"a\\zz*", -2},
    WildcardCase{"", -1}),
    [](const auto &info) { return vds_test::Spelled(info.param.value); });

struct UnescapeCase { const char *value; long length; std::string bytes; };
class FilterUnescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(FilterUnescape, InPlace) {
  auto [value, length, bytes] = GetParam();
  // The function rewrites its argument, so it gets a modifiable copy and not the literal.
  std::string text = value;
  EXPECT_EQ(ldap_pvt_filter_value_unescape(text.data()), length) << value;
  if (length >= 0) {
    EXPECT_EQ(text.substr(0, length), bytes);
  }
}

// A backslash with two hex digits, or before one of ( ) * \, becomes one byte: a\2Ab\2a shrinks
// from eight characters to four. A bare star is refused, so wildcards must be split off before
// this call. The length is returned because \00 puts a NUL inside the value, where strlen would
// stop.
INSTANTIATE_TEST_SUITE_P(Values, FilterUnescape, ::testing::Values(
    UnescapeCase{"abc", 3, "abc"}, UnescapeCase{"a\\2Ab\\2a", 4, "a*b*"},
    UnescapeCase{"\\(\\)\\*\\\\", 4, "()*\\"}, UnescapeCase{"\\00", 1, std::string(1, '\0')},
    UnescapeCase{"", 0, ""}, UnescapeCase{"a*", -1, ""}, UnescapeCase{"a(", -1, ""},
    UnescapeCase{"a\\", -1, ""}, UnescapeCase{"a\\q", -1, ""}, UnescapeCase{"a\\4", -1, ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.value); });

}  // namespace
