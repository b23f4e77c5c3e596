// X.509 names as DN text: RDN order, short names, value types, the rewrite hook, the heap path
// for large names, and refused input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "ldap-int.h"

namespace {

// DER element: tag, definite length, content.
std::string Tlv(unsigned char tag, const std::string &content) {
  // One byte is enough for the tags used here, as each is below 0x1f or has the constructed bit
  // added, like 0x30 and 0x31.
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  // A length below 0x80 is its own byte. A longer one is written as a count byte, 0x80 plus the
  // number of length bytes, then those bytes with the highest first. 300 is 0x012c, so it becomes
  // 82 01 2c.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    while (n > 0) {
      len.insert(len.begin(), static_cast<char>(n & 0xff));
      n >>= 8;
    }
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}

// Content bytes of a dotted OID.
std::string OidBytes(const std::string &dotted) {
  std::vector<unsigned long> arcs;
  size_t pos = 0;
  // The bound is inclusive because the last arc has no dot after it: its end is taken as the
  // string's size, and pos then becomes size + 1, which ends the loop. An empty arc would make
  // std::stoul throw.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  std::string out;
  // Writes one number in base 128, high group first, with the top bit set on every byte but the
  // last. 113549 splits into 6, 119 and 13 and gives 86 f7 0d.
  auto put = [&out](unsigned long v) {
    std::string b(1, static_cast<char>(v & 0x7f));
    for (v >>= 7; v > 0; v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    out += b;
  };
  // The first two arcs share one number, so 2.5 becomes 85 (0x55) and 1.2 becomes 42 (0x2a). The
  // text must therefore have at least two arcs.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
  return out;
}

// The value's bytes are stored under whatever tag is given, without a check that they suit it, so
// a case can pair any tag with any content.
std::string Ava(const std::string &oid, unsigned char tag, const std::string &value) {
  return Tlv(0x30, Tlv(0x06, OidBytes(oid)) + Tlv(tag, value));
}

// Takes pairs that are already encoded and joined. They are not sorted, so a multi-valued RDN
// keeps the order in which the case lists them.
std::string Rdn(const std::string &avas) { return Tlv(0x31, avas); }
std::string Name(const std::string &rdns) { return Tlv(0x30, rdns); }

constexpr unsigned char kPrintable = 0x13;
constexpr unsigned char kUtf8 = 0x0c;
constexpr unsigned char kIa5 = 0x16;
constexpr unsigned char kBmp = 0x1e;
constexpr unsigned char kUniversal = 0x1c;
constexpr unsigned char kTeletex = 0x14;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;

struct Converted {
  int rc;
  std::string text;
};

Converted Convert(const std::string &der, LDAPDN_rewrite_func *func = nullptr,
                  unsigned flags = 0) {
  // A block of exactly the name's size, as a certificate's cached encoding is.
  std::vector<char> exact(der.begin(), der.end());
  // With no spare bytes after the name, a read past its end leaves the allocation, where a memory
  // checker can notice it.
  berval in{exact.size(), exact.data()};
  // The output starts with a false length and a non-null pointer, so the null check after a
  // failure passes only if the conversion cleared the pointer itself.
  berval out{99, reinterpret_cast<char *>(1)};
  int rc = ldap_X509dn2bv(&in, &out, func, flags);
  Converted c{rc, out.bv_val != nullptr ? std::string(out.bv_val, out.bv_len) : "<none>"};
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(out.bv_val, nullptr);
  }
  // The text was copied into c above, so the block can be released before returning.
  ber_memfree(out.bv_val);
  return c;
}

struct NameCase {
  const char *what;
  std::string der;
  std::string text;
};

class X509Name : public ::testing::TestWithParam<NameCase> {};

TEST_P(X509Name, PrintsAsRfc4514Text) {
  const auto &c = GetParam();
  Converted got = Convert(c.der);
  EXPECT_EQ(got.rc, LDAP_SUCCESS) << c.what;
  EXPECT_EQ(got.text, c.text) << c.what;
}

// Values holding zero bytes are built with an explicit length, since a plain literal would end at
// the first one. A BIT STRING's first byte counts the unused bits at its end: 06 6e 5d c0 has 24
// bits less 6, so 18 are printed; 09 ff 80 has 16 less 9, so 7; 20 ff has 8 less 32, so none. In
// the BMPString, 00 e9 is U+00E9, whose UTF-8 bytes C3 A9 are printed as escapes.
INSTANTIATE_TEST_SUITE_P(
    Table, X509Name,
    ::testing::Values(
        NameCase{"root first in DER, last in the DN",
                 Name(Rdn(Ava("2.5.4.6", kPrintable, "US")) +
                      Rdn(Ava("2.5.4.10", kPrintable, "Example")) +
                      Rdn(Ava("2.5.4.3", kUtf8, "host.example.com"))),
                 "cn=host.example.com,o=Example,c=US"},
        NameCase{"every short name",
                 Name(Rdn(Ava("0.9.2342.19200300.100.1.25", kIa5, "com")) +
                      Rdn(Ava("2.5.4.7", kPrintable, "L")) +
                      Rdn(Ava("2.5.4.8", kPrintable, "ST")) +
                      Rdn(Ava("2.5.4.11", kPrintable, "OU")) +
                      Rdn(Ava("2.5.4.12", kPrintable, "T")) +
                      Rdn(Ava("2.5.4.4", kPrintable, "S")) +
                      Rdn(Ava("2.5.4.41", kPrintable, "N")) +
                      Rdn(Ava("2.5.4.42", kPrintable, "G")) +
                      Rdn(Ava("2.5.4.43", kPrintable, "I")) +
                      Rdn(Ava("2.5.4.44", kPrintable, "Q")) +
                      Rdn(Ava("2.5.4.46", kPrintable, "D")) +
                      Rdn(Ava("1.2.840.113549.1.9.1", kIa5, "a@b"))),
                 "email=a@b,dnQualifier=D,generationQualifier=Q,initials=I,givenName=G,"
                 "name=N,sn=S,title=T,ou=OU,st=ST,l=L,dc=com"},
        NameCase{"a type without a short name keeps its OID",
                 Name(Rdn(Ava("1.2.3.4", kPrintable, "value"))), "1.2.3.4=value"},
        NameCase{"a multi-valued RDN keeps its DER order",
                 Name(Rdn(Ava("2.5.4.10", kPrintable, "x")) +
                      Rdn(Ava("2.5.4.3", kPrintable, "a") + Ava("2.5.4.11", kPrintable, "b"))),
                 "cn=a+ou=b,o=x"},
        NameCase{"a BMPString is converted to UTF-8 and escaped",
                 Name(Rdn(Ava("2.5.4.3", kBmp, std::string("\x00J\x00\xe9", 4)))),
                 "cn=J\\C3\\A9"},
        NameCase{"a UniversalString is converted too",
                 Name(Rdn(Ava("2.5.4.3", kUniversal, std::string("\0\0\0A\0\0\x20\xac", 8)))),
                 "cn=A\\E2\\82\\AC"},
        NameCase{"a TeletexString is one byte per character",
                 Name(Rdn(Ava("2.5.4.3", kTeletex, "plain"))), "cn=plain"},
        NameCase{"special characters are escaped",
                 Name(Rdn(Ava("2.5.4.3", kPrintable, "a,b+c"))), "cn=a\\2Cb\\2Bc"},
        NameCase{"a BIT STRING becomes its bits",
                 Name(Rdn(Ava("2.5.4.45", kBitString, std::string("\x06\x6e\x5d\xc0", 4)))),
                 "2.5.4.45='011011100101110111'B"},
        NameCase{"an empty BIT STRING", Name(Rdn(Ava("2.5.4.45", kBitString, ""))),
                 "2.5.4.45=''B"},
        NameCase{"a BIT STRING of only the unused-bit count",
                 Name(Rdn(Ava("2.5.4.45", kBitString, std::string("\x00", 1)))),
                 "2.5.4.45=''B"},
        NameCase{"an unused-bit count above 7 drops whole bytes",
                 Name(Rdn(Ava("2.5.4.45", kBitString, std::string("\x09\xff\x80", 3)))),
                 "2.5.4.45='1111111'B"},
        NameCase{"an unused-bit count beyond the content leaves nothing",
                 Name(Rdn(Ava("2.5.4.45", kBitString, std::string("\x20\xff", 2)))),
                 "2.5.4.45=''B"},
        NameCase{"another value type is taken as it is",
                 Name(Rdn(Ava("2.5.4.3", kOctetString, "raw"))), "cn=raw"},
        NameCase{"an empty name", Name(""), ""}),
    vds_test::ByField(&NameCase::what));

// A rewrite that records the types it was given and upper-cases the first value.
std::vector<std::string> seen_types;
int RecordingRewrite(LDAPDN dn, unsigned flags, void *ctx) {
  EXPECT_EQ(flags, 0x55u);
  EXPECT_EQ(ctx, nullptr);
  // Both levels are arrays of pointers ended by a null. Types are appended in the order of the
  // structure, which the test compares with the order of the printed DN.
  for (LDAPDN r = dn; *r != nullptr; r++) {
    for (LDAPRDN a = *r; *a != nullptr; a++) {
      seen_types.emplace_back((*a)->ava_attr.bv_val, (*a)->ava_attr.bv_len);
    }
  }
  // A value it allocates is marked owned, so that the conversion frees it.
  LDAPAVA *leaf = dn[0][0];
  char *upper = static_cast<char *>(ber_memalloc(4));
  memcpy(upper, "NEW", 4);
  // The length is 3 although four bytes were copied, because it leaves out the terminating zero.
  // The new value is a fixed text and does not depend on the old one.
  leaf->ava_value = {3, upper};
  leaf->ava_flags |= AVA_VALUE_OWNED;
  return LDAP_SUCCESS;
}

int RefusingRewrite(LDAPDN, unsigned, void *) { return LDAP_INVALID_DN_SYNTAX; }

TEST(X509NameRewrite, SeesDottedTypesAndItsChangesArePrinted) {
  // The list outlives a single run of the test and the rewrite only appends to it, so a repeated
  // run would otherwise find the earlier types too.
  seen_types.clear();
  std::string der = Name(Rdn(Ava("2.5.4.6", kPrintable, "US")) +
                         Rdn(Ava("2.5.4.3", kPrintable, "old")));
  Converted got = Convert(der, RecordingRewrite, 0x55);
  EXPECT_EQ(got.rc, LDAP_SUCCESS);
  // The country comes first in the DER but second here: the rewrite is given the name already
  // turned round, so dn[0][0] is the common name.
  EXPECT_EQ(seen_types, (std::vector<std::string>{"2.5.4.3", "2.5.4.6"}));
  // With a rewrite the types stay dotted in the text as well; the same types print as cn and c in
  // the table above, where no function is passed.
  EXPECT_EQ(got.text, "2.5.4.3=NEW,2.5.4.6=US");
}

TEST(X509NameRewrite, ItsFailureIsTheResult) {
  // The rewrite's own code has to come back, not the decoding error that malformed input gives.
  // Convert also checks that no text was left behind.
  Converted got = Convert(Name(Rdn(Ava("2.5.4.3", kPrintable, "x"))), RefusingRewrite);
  EXPECT_EQ(got.rc, LDAP_INVALID_DN_SYNTAX);
}

TEST(X509NameLarge, NeedsHeapForStructureAndTypes) {
  // Enough pairs for more than the stack block, and enough unknown types for more than the
  // stack area of OID texts.
  std::string rdns, expected;
  // Each RDN takes 24 bytes for i below 128 and 25 from there on, where the last arc needs two
  // bytes. The content is thus 37372 bytes, which also needs the long form of the length, 82 91
  // fc.
  for (int i = 0; i < 1500; i++) {
    std::string oid = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15." + std::to_string(i);
    rdns += Rdn(Ava(oid, kPrintable, "v"));
    // Each new pair goes in front because the last RDN in the DER is printed first. After i = 1
    // the text is the pair ending in .1, a comma, then the one ending in .0.
    expected = oid + "=v" + (expected.empty() ? "" : ",") + expected;
  }
  Converted got = Convert(Name(rdns));
  EXPECT_EQ(got.rc, LDAP_SUCCESS);
  EXPECT_EQ(got.text, expected);
}

struct BadCase {
  const char *what;
  std::string der;
};

class X509NameRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(X509NameRefused, IsADecodingError) {
  // Convert adds a second check to every case: the output pointer must be null after the error.
  EXPECT_EQ(Convert(GetParam().der).rc, LDAP_DECODING_ERROR) << GetParam().what;
}

// Most cases break one level of an otherwise valid name. The dangling OID is 55 84, whose last
// byte has the top bit set and so announces another. The truncated name is 18 bytes long and is
// cut to 9, just after the first content byte of the OID. In the overlong RDN the name claims 3
// bytes while the SET inside claims 16; 17 more bytes do follow in the buffer, so comparing the
// SET with the end of the input alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Table, X509NameRefused,
    ::testing::Values(
        BadCase{"not a SEQUENCE", Tlv(0x31, Rdn(Ava("2.5.4.3", kPrintable, "x")))},
        BadCase{"an RDN without pairs", Name(Rdn("") + Rdn(Ava("2.5.4.3", kPrintable, "x")))},
        BadCase{"an RDN that is not a SET", Name(Tlv(0x30, Ava("2.5.4.3", kPrintable, "x")))},
        BadCase{"a pair that is not a SEQUENCE",
                Name(Rdn(Tlv(0x31, Tlv(0x06, OidBytes("2.5.4.3")) + Tlv(kPrintable, "x"))))},
        BadCase{"a type that is not an OID",
                Name(Rdn(Tlv(0x30, Tlv(0x02, "\x01") + Tlv(kPrintable, "x"))))},
        BadCase{"a pair without a value", Name(Rdn(Tlv(0x30, Tlv(0x06, OidBytes("2.5.4.3")))))},
        BadCase{"an OID with a dangling subidentifier",
                Name(Rdn(Tlv(0x30, Tlv(0x06, "\x55\x84") + Tlv(kPrintable, "x"))))},
        BadCase{"a truncated name",
                Name(Rdn(Ava("2.5.4.3", kPrintable, "value"))).substr(0, 9)},
        BadCase{"an RDN longer than the name",
                std::string("\x30\x03\x31\x10", 4) + Ava("2.5.4.3", kPrintable, "abcdefgh")},
        BadCase{"empty input", ""}),
    vds_test::ByField(&BadCase::what));

}  // namespace
