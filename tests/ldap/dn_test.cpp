// DNs: parsing in the LDAP, LDAPv3, LDAPv2 and DCE forms, printing in every output form,
// skip mode, memory contexts, RDN printing, conversions and exploding.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using Strings = std::vector<std::string>;

// The syntax values share one masked field and exclude each other, while RAW, SPACES, SEPSPACE and
// STRICT are separate bits that can be added. V3 | RAW is 16 + 256 = 272, the number seen in the
// trace test.
constexpr unsigned V3 = LDAP_DN_SYNTAX_V3;
constexpr unsigned V2 = LDAP_DN_SYNTAX_V2;
constexpr unsigned DCE = LDAP_DN_SYNTAX_DCE;
constexpr unsigned UFN = LDAP_DN_SYNTAX_UFN;
constexpr unsigned ADC = LDAP_DN_SYNTAX_ADC;
constexpr unsigned RAW = LDAP_DN_RAW_UTF8;
constexpr unsigned STRICT = 0x4000;  // a strict bit with no role of its own
constexpr unsigned SPACES = LDAP_DN_STRICT_SPACES;
constexpr unsigned SEPSPACE = LDAP_DN_STRICT_SEPSPACE;

// Parse or print flags as words, for the names of table cases: "v2_raw_spaces".
std::string FlagWords(unsigned flags) {
  static constexpr const char *kSyntax[] = {"", "v3", "v2", "dce", "ufn", "adc"};
  // The syntax field starts at bit 4, so V3 (0x10) gives index 1, "v3". Index 0 gives an empty
  // word, for which a caller may have to supply its own name.
  unsigned syntax = (flags & LDAP_DN_SYNTAX_MASK) >> 4;
  // Values past the table, such as 0xf0 with index 15, are written in hex so that the array is not
  // read out of bounds.
  std::string words = syntax < 6 ? kSyntax[syntax] : vds_test::Hex(flags & LDAP_DN_SYNTAX_MASK);
  if (flags & RAW) words += "_raw";
  if (flags & SPACES) words += "_spaces";
  if (flags & SEPSPACE) words += "_sepspace";
  if (flags & STRICT) words += "_strict";
  // Bits without a word are added in hex, so two flag sets that differ only there still get
  // different names.
  if (unsigned rest = flags & ~(LDAP_DN_SYNTAX_MASK | RAW | SPACES | SEPSPACE | STRICT)) {
    words += "_" + vds_test::Hex(rest);
  }
  return words;
}

// A value as the table shows it: printable bytes as they are, others as \xHH, "(none)" for a
// value without storage.
std::string ShowValue(const berval &v) {
  if (v.bv_val == nullptr) return "(none)";
  std::string out;
  for (ber_len_t i = 0; i < v.bv_len; i++) {
    // Where char is signed, 0xC3 would be negative and %02X would print it as FFFFFFC3; the cast
    // keeps it at two digits.
    const auto c = static_cast<unsigned char>(v.bv_val[i]);
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// "type=value/flags" per AVA, '+' between AVAs, ", " between RDNs (leaf first).
std::string ShowRdn(LDAPRDN rdn) {
  std::string out;
  for (int i = 0; rdn[i] != nullptr; i++) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "/%X", rdn[i]->ava_flags);
    out += (i ? "+" : "") + std::string(rdn[i]->ava_attr.bv_val, rdn[i]->ava_attr.bv_len) + "=" +
           ShowValue(rdn[i]->ava_value) + flags;
  }
  return out;
}

// A null DN and an array without entries both show as "".
std::string ShowDn(LDAPDN dn) {
  std::string out;
  for (int i = 0; dn != nullptr && dn[i] != nullptr; i++) out += (i ? ", " : "") + ShowRdn(dn[i]);
  return out;
}

// The printed text, or "ERR" and the result code.
std::string Print(LDAPDN dn, unsigned flags) {
  // Left uninitialised: on failure the library itself must set bv_val to null, which is checked
  // below.
  berval bv;
  const int rc = ldap_dn2bv(dn, &bv, flags);
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(bv.bv_val, nullptr);
    return "ERR" + std::to_string(rc);
  }
  // Copied by length because a printed form may contain a NUL: "cn=a\00b" gives the four bytes a,
  // NUL, b, / in the Active Directory form.
  std::string out(bv.bv_val, bv.bv_len);
  // The terminator lies one past bv_len and is not counted in it.
  EXPECT_EQ(bv.bv_val[bv.bv_len], '\0');
  ber_memfree(bv.bv_val);
  return out;
}

// One text with its parse flags and every result expected from it. The flags apply to the parse
// only; the test picks the print flags itself, one set for each printed form.
struct DnCase {
  std::string text;
  unsigned flags;
  int rc;
  const char *parsed;
  // Printed forms: LDAPv3, LDAPv3 with raw UTF-8, LDAPv2, DCE, UFN, Active Directory, and
  // Active Directory in strict mode.
  std::string v3, raw, v2, dce, ufn, adc, adc_strict;
};

class DnTable : public ::testing::TestWithParam<DnCase> {};

TEST_P(DnTable, ParsesAndPrints) {
  const DnCase &c = GetParam();
  // A non-null start value that is no real DN, so a refused parse must actively store null.
  LDAPDN dn = reinterpret_cast<LDAPDN>(1);
  berval text = {c.text.size(), const_cast<char *>(c.text.data())};
  // A wrong result code has to end the test here, since dn might still hold the made-up pointer
  // that printing would follow.
  ASSERT_EQ(ldap_bv2dn(&text, &dn, c.flags), c.rc) << c.text;
  if (c.rc != LDAP_SUCCESS) {
    EXPECT_EQ(dn, nullptr);
    return;
  }
  // The one parsed tree is shown and then printed seven times, so a printer that changed it would
  // spoil the results after it.
  EXPECT_EQ(ShowDn(dn), c.parsed) << c.text;
  EXPECT_EQ(Print(dn, V3), c.v3) << c.text;
  EXPECT_EQ(Print(dn, V3 | RAW), c.raw) << c.text;
  EXPECT_EQ(Print(dn, V2), c.v2) << c.text;
  EXPECT_EQ(Print(dn, DCE), c.dce) << c.text;
  EXPECT_EQ(Print(dn, UFN), c.ufn) << c.text;
  EXPECT_EQ(Print(dn, ADC), c.adc) << c.text;
  EXPECT_EQ(Print(dn, ADC | STRICT), c.adc_strict) << c.text;
  ldap_dnfree(dn);
}

// The value of LDAP_ENCODING_ERROR, returned when a DN parses but cannot be written in the
// requested form.
const std::string E3 = "ERR-3";

// A text that does not parse with these flags.
DnCase Refused(const char *text, unsigned flags) {
  // The parsed text and the seven printed forms stay empty because the test returns before it
  // reads them.
  return DnCase{text, flags, LDAP_DECODING_ERROR, "", "", "", "", "", "", "", ""};
}

// For "cn=a+sn=b,o=c" the LDAP forms keep the text order, DCE turns the RDNs round but not the
// AVAs inside one ("/o=c/cn=a,sn=b"), and UFN drops the types ("a + b, c"). Active Directory also
// starts at the root and ends each RDN with a slash ("c/a,b/"), unless trailing dc RDNs form a
// dotted domain. Its strict mode succeeds here just for an empty DN or one that ends in a dc
// component with another RDN before it. LDAPv3 escapes a comma as \2C, LDAPv2 as "\,".
INSTANTIATE_TEST_SUITE_P(Cases, DnTable, ::testing::Values(
    // text, parse flags, result, parsed; v3, raw, v2, dce, ufn, adc, adc strict
    DnCase{"", 0, 0, "", "", "", "", "", "", "", ""},
    DnCase{"<>", V2, 0, "", "", "", "", "", "", "", ""},
    Refused("<cn=a", V2),
    DnCase{"<cn=a>", V2, 0, "cn=a/21", "cn=a", "cn=a", "cn=a", "/cn=a", "a", "a/", E3},
    Refused("cn=a,", 0),
    Refused(",cn=a", 0),
    DnCase{"cn=a;o=b", 0, 0, "cn=a/21, o=b/21", "cn=a,o=b", "cn=a,o=b", "cn=a,o=b", "/o=b/cn=a",
           "a, b", "b/a/", E3},
    DnCase{"cn=a;o=b", V2, 0, "cn=a/21, o=b/21", "cn=a,o=b", "cn=a,o=b", "cn=a,o=b", "/o=b/cn=a",
           "a, b", "b/a/", E3},
    Refused("cn=a;o=b", V3),
    // Multi-valued RDNs keep text order.
    DnCase{"cn=a+sn=b,o=c", 0, 0, "cn=a/21+sn=b/21, o=c/21", "cn=a+sn=b,o=c", "cn=a+sn=b,o=c",
           "cn=a+sn=b,o=c", "/o=c/cn=a,sn=b", "a + b, c", "c/a,b/", E3},
    Refused("cn=a+", 0),
    DnCase{"cn=", 0, 0, "cn=(none)/21", "cn=", "cn=", "cn=", "/cn=", "", "/", E3},
    DnCase{"cn=,o=x", 0, 0, "cn=/21, o=x/21", "cn=,o=x", "cn=,o=x", "cn=,o=x", "/o=x/cn=", ", x",
           "x//", E3},
    DnCase{"cn= a b  ,o=x", 0, 0, "cn=a b/21, o=x/21", "cn=a b,o=x", "cn=a b,o=x", "cn=a b,o=x",
           "/o=x/cn=a b", "a b, x", "x/a b/", E3},
    Refused("cn= a b  ,o=x", SPACES),
    Refused("cn=a  ,o=x", STRICT),             // trailing spaces in strict mode
    Refused("  cn=a", SPACES),                 // two spaces at the start of an AVA
    DnCase{" cn=a", SPACES, 0, "cn=a/21", "cn=a", "cn=a", "cn=a", "/cn=a", "a", "a/", E3},
    Refused(" cn=a", SEPSPACE),
    Refused("cn =a", SPACES),
    DnCase{"cn =a", 0, 0, "cn=a/21", "cn=a", "cn=a", "cn=a", "/cn=a", "a", "a/", E3},
    DnCase{" cn = a", V2 | SEPSPACE, 0, "cn=a/21", "cn=a", "cn=a", "cn=a", "/cn=a", "a", "a/", E3},
    // Escapes.
    DnCase{"cn=a\\,b", 0, 0, "cn=a,b/21", "cn=a\\2Cb", "cn=a\\2Cb", "cn=a\\,b", "/cn=a\\,b",
           "a\\2Cb", "a\\,b/", E3},
    DnCase{"cn=a\\2Cb", 0, 0, "cn=a,b/21", "cn=a\\2Cb", "cn=a\\2Cb", "cn=a\\,b", "/cn=a\\,b",
           "a\\2Cb", "a\\,b/", E3},
    Refused("cn=a\\zb", 0),
    Refused("cn=a\\", 0),
    Refused("cn=a\\2", 0),
    Refused("cn=a\"b", 0),
    Refused("cn=a<b", 0),
    Refused("cn=a;b", V3),
    DnCase{"cn=a=b#c", 0, 0, "cn=a=b#c/21", "cn=a\\3Db#c", "cn=a\\3Db#c", "cn=a\\=b#c",
           "/cn=a\\=b#c", "a\\3Db#c", "a\\=b#c/", E3},
    DnCase{"cn=\\E4", 0, 0, "cn=\\xE4/24", E3, E3, E3, E3, E3, "\xE4/", E3},
    // An escaped space ends the value and is kept; "\\" before a space does not escape it.
    DnCase{"cn=a\\ ", 0, 0, "cn=a /21", "cn=a\\20", "cn=a\\20", "cn=a\\ ", "/cn=a ", "a\\20",
           "a /", E3},
    DnCase{"cn=a\\\\ ,o=x", 0, 0, "cn=a\\/21, o=x/21", "cn=a\\5C,o=x", "cn=a\\5C,o=x",
           "cn=a\\\\,o=x", "/o=x/cn=a\\", "a\\5C, x", "x/a\\/", E3},
    // Binary values.
    DnCase{"cn=#0A4B6C", 0, 0, "cn=\\x0AKl/22", "cn=#0A4B6C", "cn=#0A4B6C", "cn=#0A4B6C",
           "/cn=#0A4B6C", "#0A4B6C", "#0A4B6C/", E3},
    Refused("cn=#0", 0),
    Refused("cn=#0G", 0),
    DnCase{"cn=#04 junk,o=x", 0, 0, "cn=\\x04/22, o=x/21", "cn=#04,o=x", "cn=#04,o=x", "cn=#04,o=x",
           "/o=x/cn=#04", "#04, x", "x/#04/", E3},
    Refused("cn=#04 junk,o=x", STRICT),
    DnCase{"o=x,cn=#", 0, 0, "o=x/21, cn=/22", "o=x,cn=#", "o=x,cn=#", "o=x,cn=#", "/cn=#/o=x", "x, #",
           "#/x/", E3},
    DnCase{"cn=#,o=x", 0, 0, "cn=/22, o=x/21", "cn=#,o=x", "cn=#,o=x", "cn=#,o=x", "/o=x/cn=#", "#, x",
           "x/#/", E3},
    DnCase{"cn=#01ab", 0, 0, "cn=\\x01\\xAB/22", "cn=#01AB", "cn=#01AB", "cn=#01AB", "/cn=#01AB",
           "#01AB", "#01AB/", E3},
    // Quoted values.
    DnCase{"cn=\"a,b\"", 0, 0, "cn=a,b/21", "cn=a\\2Cb", "cn=a\\2Cb", "cn=a\\,b", "/cn=a\\,b", "a\\2Cb",
           "a\\,b/", E3},
    Refused("cn=\"a,b\"", V3),
    DnCase{"cn=\"a\\\"b\"  ,o=x", V2, 0, "cn=a\"b/21, o=x/21", "cn=a\\22b,o=x", "cn=a\\22b,o=x",
           "cn=a\\\"b,o=x", "/o=x/cn=a\"b", "a\\22b, x", "x/a\"b/", E3},
    DnCase{"cn=\"a\\qb\"", V2, 0, "cn=aqb/21", "cn=aqb", "cn=aqb", "cn=aqb", "/cn=aqb", "aqb",
           "aqb/", E3},
    Refused("cn=\"a\\qb\"", V2 | STRICT),
    Refused("cn=\"ab", 0),
    // Numeric types, the LDAPv2 OID prefix and attribute options.
    DnCase{"2.5.4.3=#6A6B", 0, 0, "2.5.4.3=jk/22", "2.5.4.3=#6A6B", "2.5.4.3=#6A6B", "2.5.4.3=#6A6B",
           "/2.5.4.3=#6A6B", "#6A6B", "#6A6B/", E3},
    DnCase{"2.5.4.3=abc", 0, 0, "2.5.4.3=abc/21", "2.5.4.3=abc", "2.5.4.3=abc", "2.5.4.3=abc",
           "/2.5.4.3=abc", "abc", "abc/", E3},
    Refused("2.5.4.3=abc", STRICT),
    Refused("2.5.4.=abc", 0),
    Refused("2.5.4.3", 0),
    DnCase{"oid.2.5.4.3=x", V2, 0, "2.5.4.3=x/21", "2.5.4.3=x", "2.5.4.3=x", "2.5.4.3=x", "/2.5.4.3=x",
           "x", "x/", E3},
    Refused("oid.2.5.4.3=x", 0),
    DnCase{"Oid.2.5.4.3=#78", V2, 0, "2.5.4.3=x/22", "2.5.4.3=#78", "2.5.4.3=#78", "2.5.4.3=#78",
           "/2.5.4.3=#78", "#78", "#78/", E3},
    Refused("Oid.2.5.4.3=#78", V2 | STRICT),
    DnCase{"OID.2.5.4.3=#78", V2 | STRICT, 0, "2.5.4.3=x/22", "2.5.4.3=#78", "2.5.4.3=#78",
           "2.5.4.3=#78", "/2.5.4.3=#78", "#78", "#78/", E3},
    DnCase{"cn;lang-en=x", 0, 0, "cn=x/21", "cn=x", "cn=x", "cn=x", "/cn=x", "x", "x/", E3},
    Refused("cn;lang-en=x", STRICT),
    Refused("1cn=x", 0),
    Refused("-cn=x", 0),
    // LDAPv2 values.
    DnCase{"cn=a b  ;o=x\\;y", V2, 0, "cn=a b/21, o=x;y/21", "cn=a b,o=x\\3By", "cn=a b,o=x\\3By",
           "cn=a b,o=x\\;y", "/o=x;y/cn=a b", "a b, x\\3By", "x;y/a b/", E3},
    // An empty value at the end of the text, as in the other forms.
    DnCase{"cn=", V2, 0, "cn=(none)/21", "cn=", "cn=", "cn=", "/cn=", "", "/", E3},
    DnCase{"cn=,o=x", V2, 0, "cn=/21, o=x/21", "cn=,o=x", "cn=,o=x", "cn=,o=x", "/o=x/cn=", ", x",
           "x//", E3},
    DnCase{"cn=a\\q", V2, 0, "cn=aq/21", "cn=aq", "cn=aq", "cn=aq", "/cn=aq", "aq", "aq/", E3},
    Refused("cn=a\\q", V2 | STRICT),
    // The DCE form: root first, AVAs separated by ','.
    DnCase{"/o=x/cn=a", DCE, 0, "cn=a/21, o=x/21", "cn=a,o=x", "cn=a,o=x", "cn=a,o=x", "/o=x/cn=a",
           "a, x", "x/a/", E3},
    Refused("o=x", DCE),
    Refused("/", DCE),
    DnCase{"/cn=a,sn=b", DCE, 0, "cn=a/21+sn=b/21", "cn=a+sn=b", "cn=a+sn=b", "cn=a+sn=b",
           "/cn=a,sn=b", "a + b", "a,b/", E3},
    DnCase{"/cn=a\\/b\\,c", DCE, 0, "cn=a/b,c/21", "cn=a/b\\2Cc", "cn=a/b\\2Cc", "cn=a/b\\,c",
           "/cn=a\\/b\\,c", "a/b\\2Cc", "a\\/b\\,c/", E3},
    Refused("/cn=a\\b", DCE),
    // LDAPv3 printing.
    DnCase{"cn=a\\,b+sn=c , o=x", 0, 0, "cn=a,b/21+sn=c/21, o=x/21", "cn=a\\2Cb+sn=c,o=x",
           "cn=a\\2Cb+sn=c,o=x", "cn=a\\,b+sn=c,o=x", "/o=x/cn=a\\,b,sn=c", "a\\2Cb + c, x",
           "x/a\\,b,c/", E3},
    DnCase{"cn=\\20a\\20", 0, 0, "cn= a /21", "cn=\\20a\\20", "cn=\\20a\\20", "cn=\\ a\\ ", "/cn= a ",
           "\\20a\\20", " a /", E3},
    DnCase{"cn=\\#1", 0, 0, "cn=#1/21", "cn=\\231", "cn=\\231", "cn=\\#1", "/cn=#1", "\\231", "#1/", E3},
    DnCase{"cn=x=y", 0, 0, "cn=x=y/21", "cn=x\\3Dy", "cn=x\\3Dy", "cn=x\\=y", "/cn=x\\=y", "x\\3Dy",
           "x\\=y/", E3},
    DnCase{"cn=a\\00b", 0, 0, "cn=a\\x00b/24", "cn=a\\00b", "cn=a\\00b", E3, E3, "a\\00b",
           std::string("a\0b/", 4), E3},
    DnCase{"cn=\\C3\\A9", 0, 0, "cn=\\xC3\\xA9/24", "cn=\\C3\\A9", "cn=\xC3\xA9", E3, E3, "\\C3\\A9",
           "\xC3\xA9/", E3},
    DnCase{"cn=\xC3\xA9", 0, 0, "cn=\\xC3\\xA9/24", "cn=\\C3\\A9", "cn=\xC3\xA9", E3, E3, "\\C3\\A9",
           "\xC3\xA9/", E3},
    DnCase{"cn=\\FF", 0, 0, "cn=\\xFF/24", E3, E3, E3, E3, E3, E3, E3},
    DnCase{"cn=\\C3A", 0, 0, "cn=\\xC3A/24", E3, E3, E3, E3, E3, "\xC3" "A/", E3},
    DnCase{"cn=\xE0\x80\x80", 0, 0, "cn=\\xE0\\x80\\x80/24", E3, E3, E3, E3, E3, E3, E3},
    // The Active Directory form copies a multi-byte character whole, special bytes in it too.
    DnCase{"cn=\\C3\\3D,o=\\C3\\2C", 0, 0, "cn=\\xC3=/24, o=\\xC3,/24", E3, E3, E3, E3, E3,
           "\xC3,/\xC3=/", E3},
    DnCase{"cn=a/b", 0, 0, "cn=a/b/21", "cn=a/b", "cn=a/b", "cn=a/b", "/cn=a\\/b", "a/b", "a\\/b/", E3},
    // Domains in the UFN and Active Directory forms.
    DnCase{"cn=John Smith,ou=People,dc=example,dc=org", 0, 0,
           "cn=John Smith/21, ou=People/21, dc=example/21, dc=org/21",
           "cn=John Smith,ou=People,dc=example,dc=org", "cn=John Smith,ou=People,dc=example,dc=org",
           "cn=John Smith,ou=People,dc=example,dc=org", "/dc=org/dc=example/ou=People/cn=John Smith",
           "John Smith, People, example.org", "example.org/People/John Smith",
           "example.org/People/John Smith"},
    DnCase{"dc=org", 0, 0, "dc=org/21", "dc=org", "dc=org", "dc=org", "/dc=org", "org", "org/", E3},
    DnCase{"dc=a,cn=b", 0, 0, "dc=a/21, cn=b/21", "dc=a,cn=b", "dc=a,cn=b", "dc=a,cn=b", "/cn=b/dc=a",
           "a, b", "b/a/", E3},
    DnCase{"cn=a,dc=", 0, 0, "cn=a/21, dc=(none)/21", "cn=a,dc=", "cn=a,dc=", "cn=a,dc=", "/dc=/cn=a",
           "a, ", "/a", "/a"},
    DnCase{"dc=example,dc=org", 0, 0, "dc=example/21, dc=org/21", "dc=example,dc=org",
           "dc=example,dc=org", "dc=example,dc=org", "/dc=org/dc=example", "example.org",
           "example.org/", "example.org/"},
    DnCase{"cn=John,o=Org", 0, 0, "cn=John/21, o=Org/21", "cn=John,o=Org", "cn=John,o=Org",
           "cn=John,o=Org", "/o=Org/cn=John", "John, Org", "Org/John/", E3},
    DnCase{"uid=a+cn=b,DC=Example,Dc=COM", 0, 0, "uid=a/21+cn=b/21, DC=Example/21, Dc=COM/21",
           "uid=a+cn=b,DC=Example,Dc=COM", "uid=a+cn=b,DC=Example,Dc=COM",
           "uid=a+cn=b,DC=Example,Dc=COM", "/Dc=COM/DC=Example/uid=a,cn=b", "a + b, Example.COM",
           "Example.COM/a,b", "Example.COM/a,b"},
    // A binary or multi-valued dc is no domain component.
    DnCase{"cn=x,dc=#6F7267", 0, 0, "cn=x/21, dc=org/22", "cn=x,dc=#6F7267", "cn=x,dc=#6F7267",
           "cn=x,dc=#6F7267", "/dc=#6F7267/cn=x", "x, #6F7267", "#6F7267/x/", E3},
    DnCase{"cn=x,dc=a+dc=b", 0, 0, "cn=x/21, dc=a/21+dc=b/21", "cn=x,dc=a+dc=b", "cn=x,dc=a+dc=b",
           "cn=x,dc=a+dc=b", "/dc=a,dc=b/cn=x", "x, a + b", "a,b/x/", E3}),
    [](const auto &info) {
      // Text and flags both go into the name because the same text occurs with several flag sets,
      // such as "cn=a;o=b" with 0, V2 and V3.
      return vds_test::CaseName(vds_test::Spelled(info.param.text), FlagWords(info.param.flags));
    });

// The first text has 40 RDNs; the second puts one RDN of 20 AVAs in front of them, so both working
// arrays have to grow.
TEST(DnParse, ManyRdnsAndAvasPastTheWorkingSlots) {
  std::string dn, rdn;
  for (int i = 0; i < 40; i++) dn += (i ? "," : "") + std::string("ou=u") + std::to_string(i);
  for (int i = 0; i < 20; i++) rdn += (i ? "+" : "") + std::string("cn=c") + std::to_string(i);
  for (const std::string &text : {dn, rdn + "," + dn}) {
    LDAPDN parsed = nullptr;
    ASSERT_EQ(ldap_str2dn(text.c_str(), &parsed, 0), LDAP_SUCCESS);
    // The text comes back unchanged because it already uses "," and "+" as separators and holds
    // nothing that needs an escape.
    EXPECT_EQ(Print(parsed, V3), text);
    ldap_dnfree(parsed);
  }
  // The DCE form reverses the order of many RDNs too.
  std::string dce;
  // Built from u39 down to u0, as DCE starts at the root. The parser must store the leaf first, so
  // printing as LDAPv3 gives the same text as the comma form.
  for (int i = 39; i >= 0; i--) dce += "/ou=u" + std::to_string(i);
  LDAPDN parsed = nullptr;
  ASSERT_EQ(ldap_str2dn(dce.c_str(), &parsed, DCE), LDAP_SUCCESS);
  EXPECT_EQ(Print(parsed, V3), dn);
  ldap_dnfree(parsed);
}

TEST(DnParse, SkipModeBuildsNothing) {
  // Non-null on purpose: skip mode must still set the output to null.
  LDAPRDN rdn = reinterpret_cast<LDAPRDN>(1);
  char *end = nullptr;
  char text[] = "cn=a+sn=b,o=b";
  EXPECT_EQ(ldap_str2rdn(text, &rdn, &end, LDAP_DN_SKIP), LDAP_SUCCESS);
  EXPECT_EQ(rdn, nullptr);
  // "cn=a+sn=b" is 9 characters long, so the end position is the comma after the first RDN.
  EXPECT_EQ(end, text + 9);
  // With nothing to hand back, the RDN output may be null in skip mode, yet the syntax is still
  // checked, as the bad escape in the next call shows.
  EXPECT_EQ(ldap_str2rdn(text, nullptr, &end, LDAP_DN_SKIP), LDAP_SUCCESS);
  EXPECT_EQ(ldap_str2rdn("cn=a\\zb", nullptr, &end, LDAP_DN_SKIP), LDAP_DECODING_ERROR);

  // A DN checked in skip mode still yields an array, of empty entries only.
  LDAPDN dn = nullptr;
  ASSERT_EQ(ldap_str2dn("cn=a,o=b,c=d", &dn, LDAP_DN_SKIP), LDAP_SUCCESS);
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(dn[0], nullptr);
  // The array is a real allocation even with no RDN in it and has to be freed.
  ldap_dnfree(dn);
  EXPECT_EQ(ldap_str2dn("cn=a,,o=b", &dn, LDAP_DN_SKIP), LDAP_DECODING_ERROR);
  // dn pointed at the freed array before this call, so the refusal must have cleared it.
  EXPECT_EQ(dn, nullptr);
}

// Such a DN holds no RDN: every form prints it as the empty DN, and normalising with a skip
// parse gives "" too.
TEST(DnPrint, DnWithoutRdnsIsEmpty) {
  LDAPDN dn = nullptr;
  ASSERT_EQ(ldap_str2dn("cn=a,o=b", &dn, LDAP_DN_SKIP), LDAP_SUCCESS);
  for (unsigned form : {V3, V3 | RAW, V2, DCE, UFN, ADC, ADC | STRICT}) EXPECT_EQ(Print(dn, form), "") << form;
  // Flags of 0 name the general LDAP syntax, which can be parsed but not printed. An array without
  // RDNs is still refused for it with -9, while a null DN prints as "" whatever the flags.
  EXPECT_EQ(Print(dn, 0), "ERR-9");
  ldap_dnfree(dn);
  char *out = nullptr;
  ASSERT_EQ(ldap_dn_normalize("cn=a,o=b", LDAP_DN_SKIP, &out, V3), LDAP_SUCCESS);
  EXPECT_STREQ(out, "");
  ber_memfree(out);
}

TEST(RdnParse, EndPositionAndFailures) {
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  const char *text = "cn=a+sn=b,o=c";
  ASSERT_EQ(ldap_str2rdn(text, &rdn, &end, 0), LDAP_SUCCESS);
  // Parsing stops at the separator and leaves it unread, so a caller finds the rest of the DN at
  // end.
  EXPECT_EQ(end, text + 9);
  EXPECT_EQ(ShowRdn(rdn), "cn=a/21+sn=b/21");
  ldap_rdnfree(rdn);
  // The parse stopped because the text ran out: the end position is the end of the text.
  EXPECT_EQ(ldap_str2rdn("cn", &rdn, &end, 0), LDAP_DECODING_ERROR);
  // rdn was freed above and not reset, so null here comes from the failed call.
  EXPECT_EQ(rdn, nullptr);
  EXPECT_STREQ(end, "");
  EXPECT_EQ(ldap_str2rdn("cn=a\\zb", &rdn, &end, 0), LDAP_DECODING_ERROR);
  // A fault inside the text, unlike text that runs out, leaves no end position.
  EXPECT_EQ(end, nullptr);
  // Empty text is malformed input, not a caller error.
  EXPECT_EQ(ldap_str2rdn("", &rdn, &end, 0), LDAP_DECODING_ERROR);
  // Five bytes take in the NUL after "cn=a" but not the "b". A raw NUL is refused, although the
  // escaped \00 in the table is accepted.
  berval with_nul = {5, const_cast<char *>("cn=a\0b")};
  EXPECT_EQ(ldap_bv2rdn(&with_nul, &rdn, &end, 0), LDAP_DECODING_ERROR);
}

TEST(DnParse, FormsThatOnlyPrintAreRefused) {
  LDAPDN dn = nullptr;
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  // UFN and ADC exist for output only, while 0x60 and 0xf0 lie in the syntax field without naming
  // a form. The u suffix gives all the elements the one type that the list needs.
  for (unsigned form : {UFN, ADC, 0x60u, 0xf0u}) {
    EXPECT_EQ(ldap_str2dn("cn=a", &dn, form), LDAP_PARAM_ERROR) << form;
    EXPECT_EQ(ldap_str2rdn("cn=a", &rdn, &end, form), LDAP_PARAM_ERROR) << form;
  }
  berval with_nul = {6, const_cast<char *>("cn=a\0b")};
  EXPECT_EQ(ldap_bv2dn(&with_nul, &dn, 0), LDAP_DECODING_ERROR);
  // A berval need not be NUL-terminated: only its bytes are read, also when the text ends in
  // the middle of a numeric type or a value.
  for (const char *text : {"2.5", "2.5.4.3=a", "cn=a\\", "cn=#0a"}) {
    // A copy of exactly the text's size with no NUL behind it, so a memory checker can see a read
    // past the end.
    std::vector<char> exact(text, text + std::strlen(text));
    berval bv = {exact.size(), exact.data()};
    const int rc = ldap_bv2dn(&bv, &dn, 0);
    // Either outcome will do, as this loop is about which bytes are read and not about what is
    // accepted.
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR) << text;
    // After a refusal dn is null, so ldap_dnfree has to accept null.
    ldap_dnfree(dn);
  }
  // A length of 4 cuts "cn=ab,o=x" down to "cn=a"; what follows must have no influence.
  berval part = {4, const_cast<char *>("cn=ab,o=x")};
  ASSERT_EQ(ldap_bv2dn(&part, &dn, 0), LDAP_SUCCESS);
  EXPECT_EQ(ShowDn(dn), "cn=a/21");
  ldap_dnfree(dn);
}

TEST(DnPrint, NullDnAndRefusedForms) {
  // A null DN prints as empty before the form is looked at, so even 0 and 0x70 succeed here.
  EXPECT_EQ(Print(nullptr, V3), "");
  EXPECT_EQ(Print(nullptr, 0), "");
  EXPECT_EQ(Print(nullptr, 0x70), "");
  LDAPDN dn = nullptr;
  ASSERT_EQ(ldap_str2dn("cn=a", &dn, 0), LDAP_SUCCESS);
  EXPECT_EQ(Print(dn, LDAP_DN_SYNTAX_LDAP), "ERR-9");
  EXPECT_EQ(Print(dn, 0x60), "ERR-9");
  // Starts non-null, so the check after the refused form shows that the output was cleared.
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(ldap_dn2str(dn, &text, 0xf0), LDAP_PARAM_ERROR);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(ldap_dn2str(dn, &text, V3), LDAP_SUCCESS);
  EXPECT_STREQ(text, "cn=a");
  ber_memfree(text);
  ldap_dnfree(dn);
}

// The RDN text is parsed with flags 0; form applies to printing alone, and text is the expected
// output or "ERR" with the code.
struct RdnPrintCase { const char *rdn; unsigned form; std::string text; };
class RdnPrint : public ::testing::TestWithParam<RdnPrintCase> {};

// A whole DN in the Active Directory form ends in a slash ("a,b/") and in DCE starts with one, but
// a single RDN is printed without either.
TEST_P(RdnPrint, CutsTheTrailingSeparator) {
  auto [text, form, printed] = GetParam();
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  ASSERT_EQ(ldap_str2rdn(text, &rdn, &end, 0), LDAP_SUCCESS);
  char *out = reinterpret_cast<char *>(1);
  const int rc = ldap_rdn2str(rdn, &out, form);
  EXPECT_EQ(rc == 0 ? std::string(out) : "ERR" + std::to_string(rc), printed) << text;
  // On failure out may still be the made-up start value, so the pointer is freed only after
  // success.
  ber_memfree(rc == 0 ? out : nullptr);
  ldap_rdnfree(rdn);
}

INSTANTIATE_TEST_SUITE_P(Forms, RdnPrint, ::testing::Values(
    RdnPrintCase{"cn=a+sn=b", UFN, "a + b"}, RdnPrintCase{"cn=a+sn=b", DCE, "cn=a,sn=b"},
    RdnPrintCase{"cn=a+sn=b", V3, "cn=a+sn=b"}, RdnPrintCase{"cn=a+sn=b", V2, "cn=a+sn=b"},
    RdnPrintCase{"cn=a+sn=b", ADC, "a,b"}, RdnPrintCase{"cn=a,b", V3, "cn=a"},
    RdnPrintCase{"cn=#0102", UFN, "#0102"}, RdnPrintCase{"cn=x\\,y", V3, "cn=x\\2Cy"},
    RdnPrintCase{"cn=\\FF", V3, "ERR-4"}, RdnPrintCase{"cn=\\FF", V2, "ERR-4"},
    RdnPrintCase{"cn=a", 0, "ERR-9"}, RdnPrintCase{"cn=a", 0xf0, "ERR-9"}),
    [](const auto &info) {
      std::string form = FlagWords(info.param.form);
      // Flags of 0 produce no words, so the plain LDAP syntax is named here to keep the case name
      // complete.
      return vds_test::CaseName(vds_test::Spelled(info.param.rdn), form.empty() ? "ldap" : form);
    });

// A null RDN still yields an allocated empty string, not a null pointer, and the caller frees it.
TEST(RdnPrint, NullRdnIsEmpty) {
  berval bv;
  ASSERT_EQ(ldap_rdn2bv(nullptr, &bv, V3), LDAP_SUCCESS);
  EXPECT_EQ(bv.bv_len, 0u);
  EXPECT_STREQ(bv.bv_val, "");
  ber_memfree(bv.bv_val);
}

// Copies the strings, then frees them together with their array, so a test can compare and forget.
// A null result and an array without entries both come out as an empty vector; tests that must
// tell them apart look at the pointer directly.
Strings Exploded(char **parts) {
  Strings out;
  for (int i = 0; parts != nullptr && parts[i] != nullptr; i++) out.emplace_back(parts[i]);
  ber_memvfree(reinterpret_cast<void **>(parts));
  return out;
}

TEST(Explode, DnIntoRdns) {
  EXPECT_EQ(Exploded(ldap_explode_dn("cn=a+sn=b,o=x", 0)), (Strings{"cn=a+sn=b", "o=x"}));
  // A second argument of 1 drops the types and joins the AVAs of one RDN with " + ".
  EXPECT_EQ(Exploded(ldap_explode_dn("cn=a+sn=b,o=x", 1)), (Strings{"a + b", "x"}));
  // The parts are printed anew, not cut from the input: "\," comes back as "\2C", and ";" was
  // accepted as a separator.
  EXPECT_EQ(Exploded(ldap_explode_dn("cn=a\\,b;o=#0102", 0)), (Strings{"cn=a\\2Cb", "o=#0102"}));
  // An empty DN is valid and gives an array holding just its terminator, whereas null is kept for
  // failure.
  char **empty = ldap_explode_dn("", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], nullptr);
  ber_memvfree(reinterpret_cast<void **>(empty));
  EXPECT_EQ(ldap_explode_dn("cn=a,,o=x", 0), nullptr);
  EXPECT_EQ(ldap_explode_dn("cn=\\FF", 0), nullptr);  // an RDN that cannot be written
}

TEST(Explode, RdnIntoAvas) {
  // Only the first RDN is split; what follows the comma is ignored.
  EXPECT_EQ(Exploded(ldap_explode_rdn("cn=a,o=x", 0)), (Strings{"cn=a"}));
  EXPECT_EQ(Exploded(ldap_explode_rdn("cn=a+sn=b\\,c", 0)), (Strings{"cn=a", "sn=b\\2Cc"}));
  // Without types a binary value keeps its # form.
  EXPECT_EQ(Exploded(ldap_explode_rdn("cn=a+sn=#0AFF", 1)), (Strings{"a", "#0AFF"}));
  // Only the AVA's own flags reach the escaper: multi-byte UTF-8 is always escaped.
  EXPECT_EQ(Exploded(ldap_explode_rdn("cn=\xC3\xA9", 1)), (Strings{"\\C3\\A9"}));
  // The byte FF is not valid UTF-8, so the AVA parses but cannot be written, and the whole call
  // gives null.
  EXPECT_EQ(ldap_explode_rdn("cn=\\FF", 0), nullptr);
  EXPECT_EQ(ldap_explode_rdn("=a", 0), nullptr);
  // Empty text is a failure here, unlike in ldap_explode_dn, because an RDN needs at least one
  // AVA.
  EXPECT_EQ(ldap_explode_rdn("", 0), nullptr);
}

// A null out means that the conversion must fail and return null.
struct ConvertCase { const char *name; char *(*convert)(const char *); const char *in; const char *out; };
class Convert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, BetweenForms) {
  // The bindings follow the field order of ConvertCase, so reordering the fields would silently
  // mix up in and out.
  auto [name, convert, in, out] = GetParam();
  char *text = convert(in);
  if (out == nullptr) {
    EXPECT_EQ(text, nullptr) << name;
  } else {
    ASSERT_NE(text, nullptr) << name;
    EXPECT_STREQ(text, out) << name;
  }
  ber_memfree(text);
}

INSTANTIATE_TEST_SUITE_P(Functions, Convert, ::testing::Values(
    ConvertCase{"ufn", ldap_dn2ufn, "cn=John Smith,ou=People,dc=example,dc=org",
                "John Smith, People, example.org"},
    ConvertCase{"dce", ldap_dn2dcedn, "cn=a,o=x", "/o=x/cn=a"},
    ConvertCase{"from dce", ldap_dcedn2dn, "/o=x/cn=a,sn=b", "cn=a+sn=b,o=x"},
    ConvertCase{"ad", ldap_dn2ad_canonical, "cn=John,ou=People,dc=example,dc=org",
                "example.org/People/John"},
    ConvertCase{"bad dn", ldap_dn2ufn, "cn=a,,", nullptr},
    ConvertCase{"not dce", ldap_dcedn2dn, "cn=a", nullptr}),
    vds_test::ByName());

TEST(Normalize, ParseThenPrint) {
  char *out = reinterpret_cast<char *>(1);
  // A null input counts as success and gives a null output, replacing the non-null start value.
  EXPECT_EQ(ldap_dn_normalize(nullptr, 0, &out, V3), LDAP_SUCCESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ldap_dn_normalize("cn=a;;", 0, &out, V3), LDAP_DECODING_ERROR);
  EXPECT_EQ(out, nullptr);
  // Here the parse succeeds and the printing fails, so the code is an encoding error, and again
  // nothing is handed out.
  EXPECT_EQ(ldap_dn_normalize("cn=\\FF", 0, &out, V2), LDAP_ENCODING_ERROR);
  EXPECT_EQ(out, nullptr);
  // Spaces around types and values go, ";" becomes "," and the quotes are removed, while the case
  // of the type is kept.
  ASSERT_EQ(ldap_dn_normalize(" CN = x ; o = \"y\" ", 0, &out, V3), LDAP_SUCCESS);
  EXPECT_STREQ(out, "CN=x,o=y");
  ber_memfree(out);
}

// The trace lines of the parser and the printer, at the library's "Args" level.
std::string *trace = nullptr;
// The print hook receives nothing but the text, so the target has to be a global, which must be
// set while this function is installed.
void CaptureTrace(const char *text) { *trace += text; }

TEST(DnTrace, ParseAndPrintLines) {
  std::string lines;
  trace = &lines;
  // Hook and debug level are global to the process. They are saved here and put back before trace
  // becomes null, or later log output would go through a null pointer.
  BER_LOG_PRINT_FN *saved_print = ber_pvt_log_print;
  const int saved_level = ldap_int_global_options.lopt_debug;
  ber_pvt_log_print = CaptureTrace;
  ldap_int_global_options.lopt_debug = LDAP_DEBUG_ARGS;
  LDAPDN dn = nullptr;
  ASSERT_EQ(ldap_str2dn("cn=a, o=b", &dn, 0), LDAP_SUCCESS);
  ldap_dnfree(dn);
  EXPECT_EQ(ldap_str2dn("cn=a,,", &dn, V3), LDAP_DECODING_ERROR);
  ASSERT_EQ(ldap_str2dn("cn=a, o=b", &dn, 0), LDAP_SUCCESS);
  // Printing with V3 | RAW produces the "ldap_dn2bv(272)" line. The flags appear in decimal, and
  // the V3 parse above shows as 16.
  EXPECT_EQ(Print(dn, V3 | RAW), "cn=a,o=b");
  ldap_dnfree(dn);
  ldap_int_global_options.lopt_debug = saved_level;
  ber_pvt_log_print = saved_print;
  trace = nullptr;
  // Each call logs its entry with the flags and its exit with the result code. The refused parse
  // adds the error text after -4, while a success leaves a space before the newline.
  EXPECT_EQ(lines,
            "=> ldap_bv2dn(cn=a, o=b,0)\n"
            "<= ldap_bv2dn(cn=a, o=b)=0 \n"
            "=> ldap_bv2dn(cn=a,,,16)\n"
            "<= ldap_bv2dn(cn=a,,)=-4 Decoding error\n"
            "=> ldap_bv2dn(cn=a, o=b,0)\n"
            "<= ldap_bv2dn(cn=a, o=b)=0 \n"
            "=> ldap_dn2bv(272)\n"
            "<= ldap_dn2bv(cn=a,o=b)=0 \n");
}

// Allocations with a memory context go through the installed hooks and come back to them. The
// hooks count the blocks alive, and refuse every allocation once a budget of them is spent.
long live_blocks = 0;
// Counts attempts, refused ones too, and shows that the hooks were reached at all.
long context_calls = 0;
long allocation_budget = -1;  // -1: no limit
// Its value does not matter: its address is the context, and each hook checks that it gets that
// address back.
int context_tag;

// With a budget of 2 the first two requests pass, and the third and all later ones are refused
// until the budget is set again. At -1 nothing is counted down, so there is no limit.
bool Spend() {
  context_calls++;
  if (allocation_budget == 0) return false;
  if (allocation_budget > 0) allocation_budget--;
  return true;
}

void *CtxMalloc(ber_len_t n, void *ctx) {
  EXPECT_EQ(ctx, &context_tag);
  if (!Spend()) return nullptr;
  // Counted only after the budget check, as a refused request leaves no block to free.
  live_blocks++;
  return malloc(n);
}
void *CtxCalloc(ber_len_t n, ber_len_t s, void *ctx) {
  EXPECT_EQ(ctx, &context_tag);
  if (!Spend()) return nullptr;
  live_blocks++;
  return calloc(n, s);
}
void *CtxRealloc(void *p, ber_len_t n, void *ctx) {
  EXPECT_EQ(ctx, &context_tag);
  if (!Spend()) return nullptr;
  // Only a realloc from null creates a block; resizing leaves the count as it was. A refused
  // resize keeps the old block alive, and the library still has to free it.
  if (p == nullptr) live_blocks++;
  return realloc(p, n);
}
void CtxFree(void *p, void *ctx) {
  EXPECT_EQ(ctx, &context_tag);
  // Freeing null is allowed and changes no count. Freeing also takes nothing from the budget, so
  // cleaning up works after allocations start to fail.
  if (p != nullptr) live_blocks--;
  free(p);
}

// The hooks can be installed once per process.
void InstallContextHooks() {
  static BerMemoryFunctions hooks = {CtxMalloc, CtxCalloc, CtxRealloc, CtxFree};
  // The static initialiser runs once, on the first call. Later calls only test the stored result,
  // so each context test can call this in any order.
  static const bool installed = ber_set_option(nullptr, LBER_OPT_MEMORY_FNS, &hooks) == 0;
  ASSERT_TRUE(installed);
}

// Many RDNs of many AVAs, past the working slots, so that the working arrays move into the
// context too.
std::string WideAndDeepDn() {
  std::string text;
  // 40 RDNs of 9 AVAs each, 360 in all.
  for (int i = 0; i < 40; i++) text += (i ? "," : "") + std::string("ou=u+cn=a+sn=b+l=c+o=d+c=e+st=f+dc=g+uid=h");
  return text;
}

TEST(MemoryContext, EveryBlockComesFromAndReturnsToTheContext) {
  InstallContextHooks();
  const std::string wide = WideAndDeepDn();
  // Two texts parse and two fail partway, at an empty RDN and at a missing closing quote, so the
  // release of partial results is covered as well.
  const char *texts[] = {"cn=a\\,b+sn=#0102,o=x", wide.c_str(), "cn=a,,o=b", "cn=\"unterminated"};
  for (const char *t : texts) {
    berval bv = {std::strlen(t), const_cast<char *>(t)};
    LDAPDN dn = nullptr;
    // Whatever is allocated with this context must also be freed with it, which is why the _x
    // variants are used throughout.
    const int rc = ldap_bv2dn_x(&bv, &dn, 0, &context_tag);
    if (rc == LDAP_SUCCESS) {
      berval out;
      ASSERT_EQ(ldap_dn2bv_x(dn, &out, V3 | RAW, &context_tag), LDAP_SUCCESS);
      ber_memfree_x(out.bv_val, &context_tag);
      ldap_dnfree_x(dn, &context_tag);
    }
  }
  // Without this check a library that bypassed the hooks would pass, since the block count would
  // simply stay at 0.
  EXPECT_GT(context_calls, 0);
  EXPECT_EQ(live_blocks, 0);
}

// Whichever allocation fails, the parser and the printer report it and leave nothing behind.
TEST(MemoryContext, EveryAllocationFailureIsReportedAndCleanedUp) {
  InstallContextHooks();
  const std::string wide = WideAndDeepDn();
  for (const char *t : {"cn=a\\,b+sn=#0102;o=\"x\",dc=y", wide.c_str()}) {
    berval bv = {std::strlen(t), const_cast<char *>(t)};
    // Each round lets one more allocation succeed, moving the failure one step on. If parse and
    // print need N allocations, the loop ends in the round with budget N.
    for (long budget = 0;; budget++) {
      allocation_budget = budget;
      LDAPDN dn = nullptr;
      const int rc = ldap_bv2dn_x(&bv, &dn, 0, &context_tag);
      if (rc != LDAP_SUCCESS) {
        allocation_budget = -1;
        // Running out of memory inside the parser may surface as a decoding error, so both codes
        // are accepted.
        EXPECT_TRUE(rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY) << rc;
        EXPECT_EQ(dn, nullptr);
        EXPECT_EQ(live_blocks, 0) << "budget " << budget;
        continue;
      }
      berval out;
      // Printing runs on what the parse left of the budget, so once parsing succeeds the failures
      // move on into the printer.
      const int printed = ldap_dn2bv_x(dn, &out, V3, &context_tag);
      allocation_budget = -1;
      // Freed before the block count is compared, since the blocks of the DN would otherwise be
      // counted as leaked.
      ldap_dnfree_x(dn, &context_tag);
      if (printed == LDAP_SUCCESS) {
        ber_memfree_x(out.bv_val, &context_tag);
        EXPECT_EQ(live_blocks, 0);
        break;  // nothing left to fail
      }
      EXPECT_EQ(printed, LDAP_NO_MEMORY);
      EXPECT_EQ(out.bv_val, nullptr);
      EXPECT_EQ(live_blocks, 0) << "budget " << budget;
    }
  }
}

}  // namespace
