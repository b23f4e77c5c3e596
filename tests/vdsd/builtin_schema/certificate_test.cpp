// Certificates, certificate lists and attribute certificates: the DER walks of the three
// syntaxes and of Certificate Pair on values made by the openssl tool and built here element by
// element; the serial number, hexadecimal and time helpers; and the exact assertions, whose
// GSER texts and the stored DER values normalize to the same canonical text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builtin_schema_fixture.h"
#include "case_name.h"
#include "der_builder.h"
#include "temp_dir.h"
#include "schema/value_functions.h"

namespace builtin_schema_test {
namespace {

using der::Bits;
using der::Ctx;
using der::Int;
using der::kAlgorithm;
using der::kCn;
using der::kO;
using der::kPublicKey;
using der::kSignature;
using der::Name;
using der::Seq;
using der::Utc;

// Builds the string from a byte list with its own length, so zero bytes such as the sign byte of
// 00 ff are kept. A plain string literal would end at the first zero byte when turned into a
// std::string.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The same normalizer serves both sides of a match, and these flags tell it which form it is
// given: kAsserted goes with assertion text and kStored with the DER of a certificate or list.
constexpr vds_mask_t kAsserted = VDS_MR_VALUE_OF_ASSERTION_SYNTAX;
constexpr vds_mask_t kStored = VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;

// The issuer cn=CA,o=Org (o=Org at the root).
const std::string kIssuer = Name({{kO, "Org"}, {kCn, "CA"}});

// ---- Helpers: serial numbers, hexadecimal serials, times --------------------------------------

struct NumCase {
  std::string text;
  int rc;
  // Holds the leading part of text that checkNum accepts, which may be shorter than text. It is
  // empty in the refused cases, where the output is not looked at.
  std::string number;  // the scanned part
};
using CheckNum = OrganizationSchemaTable<NumCase>;

// The result must be a view into the input, not a copy: out.bv_val has to equal in.bv_val, and
// only the length shrinks to the end of the number. A caller therefore frees nothing and must keep
// the input alive while it uses the result.
TEST_P(CheckNum, ScansOneSerialNumber) {
  const NumCase &c = GetParam();
  berval in = Bv(c.text), out{0, nullptr};
  ASSERT_EQ(checkNum(&in, &out), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(out.bv_val, in.bv_val);
    EXPECT_EQ(Str(out), c.number);
  }
}

// The scan stops at the first character that cannot continue the number, so "12, issuer" gives
// "12" and the caller deals with the rest. A 0x prefix counts only without a minus sign: "-0x5" is
// read as "-0" and ends before the x. Leading zeros are refused in decimal and in both hexadecimal
// spellings, and the quoted spelling needs its closing quote and a capital H.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckNum,
    ::testing::Values(NumCase{"255", 0, "255"}, NumCase{"0", 0, "0"}, NumCase{"-5", 0, "-5"},
                      NumCase{"0x1F", 0, "0x1F"}, NumCase{"0X1f", 0, "0X1f"},
                      NumCase{"'1F'H", 0, "'1F'H"}, NumCase{"12, issuer", 0, "12"},
                      NumCase{"0123", -1, ""}, NumCase{"0x01", -1, ""}, NumCase{"'0F'H", -1, ""},
                      NumCase{"-05", -1, ""}, NumCase{"-", -1, ""}, NumCase{"", -1, ""},
                      NumCase{"-0x5", 0, "-0"}, NumCase{"'1F'", -1, ""}, NumCase{"'1F'h", -1, ""},
                      NumCase{"x1", -1, ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.text); });

struct HexCase {
  std::string bytes;
  int rc;
  std::string hex;
};
using Bin2Hex = OrganizationSchemaTable<HexCase>;

TEST_P(Bin2Hex, WritesMinimalNumbersInUpperCase) {
  const HexCase &c = GetParam();
  char buf[64];
  berval in = Bv(c.bytes), out{sizeof buf, buf};
  ASSERT_EQ(vds_bin2hex(&in, &out, nullptr), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(out.bv_val, buf);
    EXPECT_EQ(Str(out), c.hex);
  }
}

// Leading zero digits go, so 01 00 becomes '100'H and 0a becomes 'A'H. In 00 ff the zero byte is
// needed to keep the number positive, so it is accepted and left out of the text. In 00 7f the
// first byte repeats the sign that 7f already carries, and so does the ff in ff 80; both are
// non-minimal and refused. ff 7f is minimal, because 7f alone would be positive.
INSTANTIATE_TEST_SUITE_P(
    Table, Bin2Hex,
    ::testing::Values(HexCase{"", 0, "'0'H"}, HexCase{Bytes({0x00}), 0, "'0'H"},
                      HexCase{Bytes({0x0a}), 0, "'A'H"}, HexCase{Bytes({0xff}), 0, "'FF'H"},
                      HexCase{Bytes({0x00, 0xff}), 0, "'FF'H"},
                      HexCase{Bytes({0x01, 0x00}), 0, "'100'H"},
                      HexCase{Bytes({0xff, 0x7f}), 0, "'FF7F'H"},
                      HexCase{Bytes({0x00, 0x7f}), -1, ""}, HexCase{Bytes({0xff, 0x80}), -1, ""}),
    [](const auto &info) {
      // The bytes are not printable, so the test name is made from their hexadecimal form and the
      // expected code. GoogleTest needs names that are unique within the suite.
      return vds_test::CaseName(vds_test::HexBytes(info.param.bytes), info.param.rc);
    });

// The text '123456'H takes 9 characters and the buffer holds 4, so the function must put memory of
// its own into out. A caller has to compare out.bv_val with its buffer to know whether there is
// something to free.
TEST_F(OrganizationSchema, Bin2HexReplacesATooSmallBuffer) {
  char small[4];
  std::string bytes = Bytes({0x12, 0x34, 0x56});
  berval in = Bv(bytes), out{sizeof small, small};
  ASSERT_EQ(vds_bin2hex(&in, &out, nullptr), 0);
  // This has to stop the test on failure, because the ber_memfree below would otherwise be handed
  // an array on the stack.
  ASSERT_NE(out.bv_val, small);
  EXPECT_EQ(Str(out), "'123456'H");
  ber_memfree(out.bv_val);
}

struct TimeCase {
  std::string text;
  // Three results are told apart: 0 for a valid time, -1 for text of the wrong shape (length, a
  // non-digit, no Z at the end) and 1 for text of the right shape that names a date which does not
  // exist.
  int rc;
  std::string widened;
};
using CheckTime = OrganizationSchemaTable<TimeCase>;

TEST_P(CheckTime, WidensUtcTimeToGeneralizedTime) {
  const TimeCase &c = GetParam();
  // The widened time is 14 digits and a Z, 15 characters, so 16 bytes leave room for one more.
  char buf[16];
  berval in = Bv(c.text), out{sizeof buf, buf};
  ASSERT_EQ(checkTime(&in, &out), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(Str(out), c.widened);
  }
  // Without an output the function only checks, and it must come to the same result as with one.
  EXPECT_EQ(checkTime(&in, nullptr), c.rc);
}

// Two-digit years split between 69 and 70: 69 widens to 2069 and 70 to 1970, so 49 gives 2049 and
// 99 gives 1999. A four-digit year passes through unchanged. Month 13 and 30 February have the
// right shape and so give 1, not -1; February has 29 days at most, even in the leap year 2024.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTime,
    ::testing::Values(TimeCase{"991231235959Z", 0, "19991231235959Z"},
                      TimeCase{"491231235959Z", 0, "20491231235959Z"},
                      TimeCase{"691231235959Z", 0, "20691231235959Z"},
                      TimeCase{"700101000000Z", 0, "19700101000000Z"},
                      TimeCase{"20240102030405Z", 0, "20240102030405Z"},
                      TimeCase{"9912312359Z", -1, ""}, TimeCase{"991231235959", -1, ""},
                      TimeCase{"991231235959Z1", -1, ""}, TimeCase{"2024010203040Z", -1, ""},
                      TimeCase{"99123123595aZ", -1, ""}, TimeCase{"991331235959Z", 1, ""},
                      TimeCase{"20240230000000Z", 1, ""}),
    [](const auto &info) { return vds_test::CaseName(info.param.text); });

// ---- Certificates -------------------------------------------------------------------------------

// A certificate with the given version element (empty: none), extras after the public key and
// bytes after the whole certificate.
std::string Certificate(const std::string &version, const std::string &serial,
                        const std::string &extras, const std::string &trailing = "") {
  const std::string validity = Seq({Utc("240101000000Z"), Utc("340101000000Z")});
  // An empty version or extras string adds no bytes, which is how an optional element is left out.
  // The same name serves as issuer and as subject. The extras are counted in the length of the
  // inner SEQUENCE, while trailing lies outside the outer one.
  const std::string tbs =
      Seq({version, Int(serial), kAlgorithm, kIssuer, validity, kIssuer, kPublicKey, extras});
  return Seq({tbs, kAlgorithm, kSignature}) + trailing;
}

// The encoded version is one less than its usual name: 2 stands for v3, 1 for v2 and 0 for v1. It
// sits inside an explicit context tag 0. Version 0 is the default, so it can be left out or, as in
// kV1Explicit, written out.
const std::string kV3 = Ctx(0, {Int(Bytes({0x02}))});
const std::string kV2 = Ctx(0, {Int(Bytes({0x01}))});
const std::string kV1Explicit = Ctx(0, {Int(Bytes({0x00}))});
// A list with one extension under context tag 3. The attribute type kCn is reused as the
// extension's identifier, since these cases depend on the structure and not on which extension it
// is.
const std::string kExtensions = Ctx(3, {Seq({Seq({kCn, der::Tlv(0x04, "x")})})});
// The unique identifiers are bit strings under the context tags 1 and 2, so their first content
// byte is the count of unused bits, here 0. That zero is why the length 2 is passed: without it
// the string would be empty.
const std::string kIssuerUid = der::Tlv(0x81, std::string("\x00\x01", 2));
const std::string kSubjectUid = der::Tlv(0x82, std::string("\x00\x02", 2));

struct DerCase {
  const char *name;
  std::string value;
  // 0 when the value is accepted and 21 when it is refused. The struct is shared by the tables for
  // certificates, certificate lists and attribute certificates.
  int rc;
};
using CertificateValues = OrganizationSchemaTable<DerCase>;

TEST_P(CertificateValues, AreWalkedToTheirEnd) {
  EXPECT_EQ(Validate(certificateValidate, GetParam().value), GetParam().rc);
}

// The leading zero byte makes this 255; ff alone would be the INTEGER -1.
const std::string kSerial255 = Bytes({0x00, 0xff});

// The version decides which optional elements may follow the public key: none in v1, whether
// implied or written out, unique identifiers from v2 on, and extensions in v3 only. Bytes after
// the outer SEQUENCE are refused even when they form a complete element, as 05 00 does.
// Certificate lists are treated differently there.
INSTANTIATE_TEST_SUITE_P(
    Built, CertificateValues,
    ::testing::Values(
        DerCase{"V3WithExtensions", Certificate(kV3, kSerial255, kExtensions), 0},
        DerCase{"V1Plain", Certificate("", kSerial255, ""), 0},
        DerCase{"V1WithExtensions", Certificate("", kSerial255, kExtensions), 21},
        DerCase{"VersionZeroWithExtensions", Certificate(kV1Explicit, kSerial255, kExtensions),
                21},
        DerCase{"V2WithExtensions", Certificate(kV2, kSerial255, kExtensions), 21},
        DerCase{"V2WithUniqueIds", Certificate(kV2, kSerial255, kIssuerUid + kSubjectUid), 0},
        DerCase{"V1WithIssuerUid", Certificate("", kSerial255, kIssuerUid), 21},
        DerCase{"V3WithEverything",
                Certificate(kV3, kSerial255, kIssuerUid + kSubjectUid + kExtensions), 0},
        DerCase{"TrailingByte", Certificate(kV3, kSerial255, kExtensions, "\x30"), 21},
        DerCase{"TrailingElement",
                Certificate(kV3, kSerial255, kExtensions, std::string("\x05\x00", 2)), 21},
        DerCase{"ExtensionsNotASequence",
                Certificate(kV3, kSerial255, Ctx(3, {der::Tlv(0x04, "x")})), 21},
        DerCase{"SerialNotAnInteger",
                Seq({Seq({kV3, der::Tlv(0x04, "1"), kAlgorithm, kIssuer,
                          Seq({Utc("240101000000Z")}), kIssuer, kPublicKey}),
                     kAlgorithm, kSignature}),
                21},
        DerCase{"NoSignature",
                Seq({Seq({kV3, Int(kSerial255), kAlgorithm, kIssuer, Seq({}), kIssuer,
                          kPublicKey}),
                     kAlgorithm}),
                21},
        DerCase{"Empty", "", 21}, DerCase{"NotASequence", "\x04\x00", 21}),
    vds_test::ByName());

// The validator for pairs looks at far less than the certificate walk: an empty SEQUENCE, 30 00,
// already passes. The tag alone is too short, and a SET, 31 00, has the wrong tag.
TEST_F(OrganizationSchema, CertificatePairsAreSequencesOfTwoBytesOrMore) {
  EXPECT_EQ(Validate(sequenceValidate, std::string("\x30\x00", 2)), 0);
  EXPECT_EQ(Validate(sequenceValidate, "\x30"), 21);
  EXPECT_EQ(Validate(sequenceValidate, std::string("\x31\x00", 2)), 21);
}

// A certificate made by the openssl tool, as DER.
class OpensslCertificate : public OrganizationSchema {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests of this fixture can
  // rely on der_ being filled. The openssl program must be found by the shell.
  void SetUp() override {
    OrganizationSchema::SetUp();
    const std::string cert = dir_ / "ca.der";
    // The serial 255 and the subject are chosen to give kCanonicalCertificate. The certificate is
    // self-signed, so its issuer is the subject. The -subj text starts at the root, while the DN
    // text in the assertions starts at the leaf, hence cn=ca,o=org.
    const std::string command =
        "openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
        (dir_ / "ca.key") + " -out " + cert +
        " -outform DER -days 2 -set_serial 255 -subj '/O=Org/CN=CA' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Binary mode and stream buffer iterators keep the bytes as they are; formatted reading would
    // drop those that look like white space.
    std::ifstream in(cert, std::ios::binary);
    der_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der_.empty());
  }

  vds_test::TempDir dir_;
  std::string der_;
};

// The form that stored values and assertions have in common: serial first and in hexadecimal, the
// issuer marked rdnSequence and its DN in lower case. Changing the normalizer's output means
// changing this text.
constexpr const char kCanonicalCertificate[] =
    "{ serialNumber 'FF'H, issuer rdnSequence:\"cn=ca,o=org\" }";

// Normalizes the stored DER once, then checks that differently written assertions give the
// identical outcome and that the rule's match function calls the two equal. The rule is looked up
// by name, so its registration is covered as well.
TEST_F(OpensslCertificate, ValidatesAndMatchesItsExactAssertionInBothSerialForms) {
  EXPECT_EQ(Validate(certificateValidate, der_), 0);

  MatchingRule *mr = mr_find("certificateExactMatch");
  ASSERT_NE(mr, nullptr);
  ASSERT_EQ(mr->smr_normalize, certificateExactNormalize);
  Outcome stored = Normalize(mr->smr_normalize, kStored, der_);
  ASSERT_EQ(stored, Gives(kCanonicalCertificate));

  // The spellings differ in the number format, the order of the components, the letter case of the
  // DN, the missing rdnSequence mark and, in the last one, the older serial$issuer form, whose
  // leading zeros are allowed.
  for (const char *assertion : {"{ serialNumber 255, issuer rdnSequence:\"cn=CA,o=Org\" }",
                                "{ serialNumber 0xff, issuer rdnSequence:\"cn=CA,o=Org\" }",
                                "{ issuer \"CN=CA,O=Org\", serialNumber 'FF'H }",
                                "00255$cn=CA,o=Org"}) {
    SCOPED_TRACE(assertion);
    EXPECT_EQ(Validate(mr->smr_syntax->ssyn_validate, assertion), 0);
    Outcome asserted = Normalize(mr->smr_normalize, kAsserted, assertion);
    EXPECT_EQ(asserted, stored);
    berval value = Bv(stored.value), a = Bv(asserted.value);
    // Starts at a value that means no match, so the check for 0 below passes only if the match
    // function really wrote its result.
    int match = 1;
    EXPECT_EQ(mr->smr_match(&match, 0, mr->smr_syntax, mr, &value, &a), 0);
    EXPECT_EQ(match, 0);
  }
  // 256 normalizes to '100'H, so an assertion that differs only in its serial must not give the
  // stored text.
  Outcome other = Normalize(mr->smr_normalize, kAsserted,
                            "{ serialNumber 256, issuer rdnSequence:\"cn=CA,o=Org\" }");
  EXPECT_NE(other, stored);
}

// Each value is the real certificate with a single change, so a refusal can be traced to that
// change. The failure message carries the index into the vector.
TEST_F(OpensslCertificate, CorruptedDerIsRefused) {
  std::vector<std::string> corrupted;
  corrupted.push_back(der_.substr(0, der_.size() - 1));  // cut short
  corrupted.push_back(der_ + '\0');                       // one byte too many
  // The outer header: its tag, then its length in one byte or in 1 to 4 bytes after a count.
  const std::size_t header = 2 + ((der_[1] & 0x80) != 0 ? (der_[1] & 0x7f) : 0);
  std::string tag = der_;
  tag[0] = '\x31';  // outer SET
  corrupted.push_back(tag);
  std::string tbs = der_;
  // header is the index of the first byte inside the outer SEQUENCE. If the value starts with 30
  // 82 01 5c, the second byte announces 2 length bytes, header is 2 + 2 = 4 and byte 4 is the tag
  // of the inner SEQUENCE.
  tbs[header] = '\x04';  // tbsCertificate as an OCTET STRING
  corrupted.push_back(tbs);
  std::string length = der_;
  // The last byte of the header is the low byte of the length in both length forms. In the example
  // 30 82 01 5c it goes from 5c to 5d, and the SEQUENCE then claims one byte more than the value
  // has.
  length[header - 1] = static_cast<char>(length[header - 1] + 1);  // one byte too long
  corrupted.push_back(length);
  for (std::size_t i = 0; i < corrupted.size(); ++i) {
    EXPECT_EQ(Validate(certificateValidate, corrupted[i]), 21) << i;
  }
}

// The serial 01 00 is 256, and its text loses the zero digit in front: '100'H. An empty value has
// no serial or issuer to take and is refused.
TEST_F(OrganizationSchema, StoredCertificatesNormalizeBySerialAndIssuer) {
  const std::string cert = Certificate(kV3, Bytes({0x01, 0x00}), kExtensions);
  ASSERT_EQ(Validate(certificateValidate, cert), 0);
  EXPECT_EQ(Normalize(certificateExactNormalize, kStored, cert),
            Gives("{ serialNumber '100'H, issuer rdnSequence:\"cn=ca,o=org\" }"));
  // A non-minimal serial cannot be written in the canonical form.
  EXPECT_EQ(Normalize(certificateExactNormalize, kStored,
                      Certificate(kV3, Bytes({0x00, 0x01}), kExtensions)),
            kInvalid);
  EXPECT_EQ(Normalize(certificateExactNormalize, kStored, ""), kInvalid);
}

// ---- Certificate exact assertions ---------------------------------------------------------

struct AssertionCase {
  const char *name;
  std::string value;
  // What the pretty function gives, or kInvalid. Its rc is also what the validator must return for
  // the same text.
  Outcome pretty;
  Outcome normalized;
};
using CertificateAssertions = OrganizationSchemaTable<AssertionCase>;

// Runs one text through the validator, the pretty function and the normalizer. All three must
// agree on whether it is acceptable; they differ only in what they produce.
TEST_P(CertificateAssertions, ArePrettyAndNormalized) {
  const AssertionCase &c = GetParam();
  EXPECT_EQ(Validate(serialNumberAndIssuerValidate, c.value), c.pretty.rc);
  EXPECT_EQ(Pretty(serialNumberAndIssuerPretty, c.value), c.pretty);
  EXPECT_EQ(Normalize(serialNumberAndIssuerNormalize, kAsserted, c.value), c.normalized);
}

// Shorthand for a text that the validator, the pretty function and the normalizer all have to
// refuse.
AssertionCase Refused(const char *name, std::string value) {
  return AssertionCase{name, std::move(value), kInvalid, kInvalid};
}

// The pretty form settles the order, the spacing, the spelling of the component names and the
// rdnSequence mark, but leaves the serial's notation and the DN's letter case alone; the
// normalized form settles these too. A negative serial becomes its two's complement byte: -5 is
// FB. Leading zeros are dropped in the old form, 00255 to 255, yet refused between braces, and the
// old form takes decimal serials only.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateAssertions,
    ::testing::Values(
        AssertionCase{"Decimal", "{ serialNumber 255, issuer rdnSequence:\"cn=CA,o=Org\" }",
                      Gives("{ serialNumber 255, issuer rdnSequence:\"cn=CA,o=Org\" }"),
                      Gives(kCanonicalCertificate)},
        AssertionCase{"HexAndNoSpaces", "{issuer rdnSequence:\"cn=CA,o=Org\",serialNumber 0xff}",
                      Gives("{ serialNumber 0xff, issuer rdnSequence:\"cn=CA,o=Org\" }"),
                      Gives(kCanonicalCertificate)},
        AssertionCase{"SpacesEverywhere",
                      "{  serialNumber   'FF'H ,  issuer   \"cn=CA,o=Org\"  }",
                      Gives("{ serialNumber 'FF'H, issuer rdnSequence:\"cn=CA,o=Org\" }"),
                      Gives(kCanonicalCertificate)},
        AssertionCase{"NamesInAnyCase", "{ SERIALNUMBER 1, Issuer RDNSEQUENCE:\"cn=CA\" }",
                      Gives("{ serialNumber 1, issuer rdnSequence:\"cn=CA\" }"),
                      Gives("{ serialNumber '1'H, issuer rdnSequence:\"cn=ca\" }")},
        AssertionCase{"Zero", "{ serialNumber 0, issuer rdnSequence:\"cn=CA\" }",
                      Gives("{ serialNumber 0, issuer rdnSequence:\"cn=CA\" }"),
                      Gives("{ serialNumber '0'H, issuer rdnSequence:\"cn=ca\" }")},
        AssertionCase{"Negative", "{ serialNumber -5, issuer rdnSequence:\"cn=CA\" }",
                      Gives("{ serialNumber -5, issuer rdnSequence:\"cn=CA\" }"),
                      Gives("{ serialNumber 'FB'H, issuer rdnSequence:\"cn=ca\" }")},
        AssertionCase{"OldForm", "00255$cn=CA,o=Org",
                      Gives("{ serialNumber 255, issuer rdnSequence:\"cn=CA,o=Org\" }"),
                      Gives(kCanonicalCertificate)},
        Refused("NoClosingBrace", "{ serialNumber 255, issuer rdnSequence:\"cn=CA\""),
        Refused("TwoIssuers",
                "{ issuer \"cn=A\", serialNumber 1, issuer \"cn=B\" }"),
        Refused("TwoSerials", "{ serialNumber 1, serialNumber 2 }"),
        Refused("OtherComponent", "{ serial 1, issuer rdnSequence:\"cn=CA\" }"),
        Refused("LeadingZero", "{ serialNumber 0123, issuer rdnSequence:\"cn=CA\" }"),
        Refused("NoIssuer", "{ serialNumber 1 }"),
        Refused("NoClosingQuote", "{ serialNumber 1, issuer rdnSequence:\"cn=CA }"),
        Refused("NoSpaceAfterName", "{ serialNumber1, issuer rdnSequence:\"cn=CA\" }"),
        Refused("TextAfterLast", "{ serialNumber 1, issuer rdnSequence:\"cn=CA\" x }"),
        Refused("NoComma", "{ serialNumber 1 issuer rdnSequence:\"cn=CA\" }"),
        Refused("BadIssuerDn", "{ serialNumber 1, issuer rdnSequence:\"not a dn\" }"),
        Refused("OldFormNoDollar", "255 cn=CA"), Refused("OldFormHexSerial", "0xff$cn=CA"),
        Refused("TooShort", "{}")),
    vds_test::ByName());

// Inside the quoted issuer a quote is written twice, so the DN cannot be a plain view of the text:
// a""b has to become a"b. This shows who owns the issuer in each of the two forms.
TEST_F(OrganizationSchema, DoubledQuotesInTheIssuerReachTheDnAsOne) {
  std::string value = "{ serialNumber 1, issuer rdnSequence:\"cn=a\"\"b,o=x\" }";
  berval in = Bv(value), sn{0, nullptr}, is{0, nullptr};
  ASSERT_EQ(serialNumberAndIssuerCheck(&in, &sn, &is, nullptr), 0);
  EXPECT_EQ(Str(sn), "1");
  EXPECT_EQ(Str(is), "cn=a\"b,o=x");
  // Removing the doubled quote needed a new string, and that string belongs to the caller.
  ber_memfree(is.bv_val);

  // The old form points into the value.
  std::string old = "0042$cn=x";
  in = Bv(old);
  ASSERT_EQ(serialNumberAndIssuerCheck(&in, &sn, &is, nullptr), 0);
  EXPECT_EQ(Str(sn), "42");
  // "0042$" is 5 characters, so the issuer starts at index 5 of the input. Nothing was allocated
  // here, and freeing it would be an error.
  EXPECT_EQ(is.bv_val, old.data() + 5);
}

// ---- Certificate lists ----------------------------------------------------------------------

// A certificate list: version 2 when asked, the update times, the revocations (empty: none)
// and the extensions (empty: none), then bytes inside and after the outer SEQUENCE.
std::string CertificateList(bool versioned, const std::string &this_update,
                            const std::string &revoked, const std::string &extensions,
                            const std::string &inside = "", const std::string &after = "") {
  // Here the version is a bare INTEGER without a context tag, and 1 stands for v2; a v1 list has
  // none. The second time, nextUpdate, is fixed because no case varies it. The inside bytes count
  // towards the length of the outer SEQUENCE, while the after bytes lie beyond its end.
  const std::string tbs = Seq({versioned ? Int(Bytes({0x01})) : std::string(), kAlgorithm,
                               kIssuer, Utc(this_update), Utc("240201000000Z"), revoked,
                               extensions});
  return Seq({tbs, kAlgorithm, kSignature, inside}) + after;
}

// One revocation: the serial 7 and the time it was revoked.
const std::string kRevoked = Seq({Seq({Int(Bytes({0x07})), Utc("240101120000Z")})});
// The extensions of a list are under context tag 0, not tag 3 as in a certificate.
const std::string kCrlExtensions = Ctx(0, {Seq({Seq({kCn, der::Tlv(0x04, "x")})})});
// A complete OCTET STRING of one byte, so the cases that use it depend on where it stands and not
// on broken DER.
const std::string kTrailer = Bytes({0x04, 0x01, 0x55});

using CertificateListValues = OrganizationSchemaTable<DerCase>;

TEST_P(CertificateListValues, AreWalkedToTheirEnd) {
  EXPECT_EQ(Validate(certificateListValidate, GetParam().value), GetParam().rc);
}

// A list followed by extra bytes is still accepted, unlike a certificate, but the same bytes
// inside the outer SEQUENCE are refused. Extra bytes do not excuse a bad time: 2413... names month
// 13. Extensions need the version element, and an encoded version of 2 is refused. In NoThisUpdate
// the revocations stand where the first time is expected.
INSTANTIATE_TEST_SUITE_P(
    Built, CertificateListValues,
    ::testing::Values(
        DerCase{"V2Full", CertificateList(true, "240102030405Z", kRevoked, kCrlExtensions), 0},
        DerCase{"V1Plain", CertificateList(false, "240102030405Z", "", ""), 0},
        DerCase{"EmptyRevocations", CertificateList(true, "240102030405Z", Seq({}), ""), 0},
        DerCase{"ExtensionsWithoutVersion",
                CertificateList(false, "240102030405Z", kRevoked, kCrlExtensions), 21},
        DerCase{"VersionThree",
                Seq({Seq({Int(Bytes({0x02})), kAlgorithm, kIssuer, Utc("240102030405Z")}),
                     kAlgorithm, kSignature}),
                21},
        DerCase{"CruftAfterTheList",
                CertificateList(true, "240102030405Z", kRevoked, "", "", kTrailer), 0},
        DerCase{"CruftWithABadTime",
                CertificateList(true, "241302030405Z", kRevoked, "", "", kTrailer), 21},
        DerCase{"CruftInsideTheList",
                CertificateList(true, "240102030405Z", kRevoked, "", kTrailer), 21},
        DerCase{"NoThisUpdate",
                Seq({Seq({kAlgorithm, kIssuer, kRevoked}), kAlgorithm, kSignature}), 21},
        DerCase{"Empty", "", 21}),
    vds_test::ByName());

// Accepting the extra bytes must leave a trace. The message names the list by its normalized
// issuer and its widened time, as in the exact assertion, so 240102030405Z appears with the year
// 2024.
TEST_F(OrganizationSchema, CruftAfterACertificateListIsLogged) {
  const std::string crl = CertificateList(true, "240102030405Z", kRevoked, "", "", kTrailer);
  std::string log = Logged([&] { EXPECT_EQ(Validate(certificateListValidate, crl), 0); });
  EXPECT_NE(log.find("certificateListValidate issuer=\"cn=ca,o=org\", thisUpdate=20240102030405Z: "
                     "extra cruft past end of certificateList\n"),
            std::string::npos)
      << log;
}

TEST_F(OrganizationSchema, CertificateListsMatchTheirExactAssertion) {
  MatchingRule *mr = mr_find("certificateListExactMatch");
  ASSERT_NE(mr, nullptr);
  ASSERT_EQ(mr->smr_normalize, certificateListExactNormalize);
  const std::string canonical =
      "{ issuer rdnSequence:\"cn=ca,o=org\", thisUpdate \"20240102030405Z\" }";
  // The two lists differ in version, revocations and extensions but share issuer and thisUpdate,
  // so both must give the same text.
  for (const std::string &crl :
       {CertificateList(true, "240102030405Z", kRevoked, kCrlExtensions),
        CertificateList(false, "240102030405Z", "", "")}) {
    EXPECT_EQ(Normalize(mr->smr_normalize, kStored, crl), Gives(canonical));
  }
  EXPECT_EQ(Normalize(mr->smr_normalize, kAsserted,
                      "{ issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"240102030405Z\" }"),
            Gives(canonical));
  // Besides the other order and the missing spaces, this one gives the time with a four-digit
  // year, which must end up equal to the two-digit form above.
  EXPECT_EQ(Normalize(mr->smr_normalize, kAsserted,
                      "{thisUpdate \"20240102030405Z\",issuer rdnSequence:\"CN=CA,O=ORG\"}"),
            Gives(canonical));
}

struct ListAssertionCase {
  const char *name;
  std::string value;
  Outcome pretty;
  Outcome normalized;
};
using CertificateListAssertions = OrganizationSchemaTable<ListAssertionCase>;

TEST_P(CertificateListAssertions, ArePrettyAndNormalized) {
  const ListAssertionCase &c = GetParam();
  // The validator is compared with the normalizer's result, not the pretty one as for
  // certificates, because a text with an impossible date has a pretty form and is still invalid.
  EXPECT_EQ(Validate(issuerAndThisUpdateValidate, c.value), c.normalized.rc);
  EXPECT_EQ(Pretty(issuerAndThisUpdatePretty, c.value), c.pretty);
  EXPECT_EQ(Normalize(issuerAndThisUpdateNormalize, kAsserted, c.value), c.normalized);
}

// These assertions are stricter than those for certificates: the issuer needs its rdnSequence
// mark, and leaving it out is refused. Both components are required, as are the braces. In UtcTime
// only the normalized form widens 99 to 1999.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateListAssertions,
    ::testing::Values(
        ListAssertionCase{
            "UtcTime", "{ issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"991231235959Z\" }",
            Gives("{ issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"991231235959Z\" }"),
            Gives("{ issuer rdnSequence:\"cn=ca,o=org\", thisUpdate \"19991231235959Z\" }")},
        // Pretty keeps the time as written; only the validator and the normalizer read it.
        ListAssertionCase{
            "BadTime", "{ issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"991331235959Z\" }",
            Gives("{ issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"991331235959Z\" }"),
            kInvalid},
        ListAssertionCase{"NoRdnSequence",
                          "{ issuer \"cn=CA,o=Org\", thisUpdate \"991231235959Z\" }", kInvalid,
                          kInvalid},
        ListAssertionCase{"OnlyIssuer", "{ issuer rdnSequence:\"cn=CA,o=Organisation\" }",
                          kInvalid, kInvalid},
        ListAssertionCase{"TooShort", "{ thisUpdate \"991231235959Z\" }", kInvalid, kInvalid},
        ListAssertionCase{
            "NoBraces", "issuer rdnSequence:\"cn=CA,o=Org\", thisUpdate \"991231235959Z\"",
            kInvalid, kInvalid}),
    vds_test::ByName());

// ---- Attribute certificates -------------------------------------------------------------------

// An attribute certificate of the given serial, issued by the holder of the base certificate
// issuer cn=AA,o=Org with serial 5; extensions and signature algorithm as asked.
std::string AttributeCertificate(const std::string &version, const std::string &serial,
                                 bool extensions, bool algorithm, bool signature) {
  const std::string issuer_name = Name({{kO, "Org"}, {kCn, "AA"}});
  // The holder is named by another certificate, cn=CA with serial 9. It differs from the issuer's
  // cn=AA and serial 5, so a normalizer that took its values from the wrong element would give a
  // different text.
  const std::string holder = Seq({Ctx(0, {Seq({Ctx(4, {kIssuer})}), Int(Bytes({0x09}))})});
  // The two nested context tags 0 are separate choices: the outer one selects the v2 form of the
  // issuer, the inner one its base certificate identifier. Tag 4 marks a general name that is a
  // directory name.
  const std::string issuer =
      Ctx(0, {Ctx(0, {Seq({Ctx(4, {issuer_name})}), Int(Bytes({0x05}))})});
  const std::string validity =
      Seq({der::GenTime("20240101000000Z"), der::GenTime("20340101000000Z")});
  // The empty SEQUENCE is the list of attributes. The extensions follow it directly, without a
  // context tag of their own.
  const std::string acinfo = Seq({Int(version), holder, issuer, kAlgorithm, Int(serial), validity,
                                  Seq({}), extensions ? Seq({Seq({kCn})}) : std::string()});
  return Seq({acinfo, algorithm ? kAlgorithm : std::string(),
              signature ? kSignature : std::string()});
}

// As in certificates, the encoded 1 stands for v2. The v1 value 0 is refused in the table below.
const std::string kV2Version = Bytes({0x01});

using AttributeCertificateValues = OrganizationSchemaTable<DerCase>;

TEST_P(AttributeCertificateValues, AreWalkedToTheirEnd) {
  EXPECT_EQ(Validate(attributeCertificateValidate, GetParam().value), GetParam().rc);
}

// The extensions are optional, but the signature algorithm and the signature must both be there.
// As with certificates, one byte after the end is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Built, AttributeCertificateValues,
    ::testing::Values(
        DerCase{"Signed", AttributeCertificate(kV2Version, Bytes({0x07}), false, true, true), 0},
        DerCase{"WithExtensions",
                AttributeCertificate(kV2Version, Bytes({0x07}), true, true, true), 0},
        DerCase{"OnlyOneOfTheLastThree",
                AttributeCertificate(kV2Version, Bytes({0x07}), false, false, true), 21},
        DerCase{"VersionOne", AttributeCertificate(Bytes({0x00}), Bytes({0x07}), false, true, true),
                21},
        DerCase{"TrailingByte",
                AttributeCertificate(kV2Version, Bytes({0x07}), false, true, true) + "\x30", 21}),
    vds_test::ByName());

TEST_F(OrganizationSchema, AttributeCertificatesMatchTheirExactAssertion) {
  MatchingRule *mr = mr_find("attributeCertificateExactMatch");
  ASSERT_NE(mr, nullptr);
  ASSERT_EQ(mr->smr_normalize, attributeCertificateExactNormalize);
  // Both serials are in hexadecimal and the DN is in lower case. The variable parts '7'H,
  // cn=aa,o=org and '5'H are 4, 11 and 4 characters long, 119 in all with the fixed text.
  const std::string canonical =
      "{ serialNumber '7'H, issuer { baseCertificateID { issuer { "
      "directoryName:rdnSequence:\"cn=aa,o=org\" }, serial '5'H } } }";
  // The fixed text around the three variable parts is 100 characters.
  EXPECT_EQ(canonical.size(), 100u + 4 + 11 + 4);

  const std::string ac = AttributeCertificate(kV2Version, Bytes({0x07}), false, true, true);
  EXPECT_EQ(Normalize(mr->smr_normalize, kStored, ac), Gives(canonical));
  // The second spelling reverses the components at both levels, the outer issuer and serialNumber
  // as well as the inner issuer and serial, and mixes two hexadecimal notations.
  for (const char *assertion :
       {"{ serialNumber 7, issuer { baseCertificateID { issuer { "
        "directoryName:rdnSequence:\"cn=AA,o=Org\" }, serial 5 } } }",
        "{issuer {baseCertificateID {serial 0x5,issuer {directoryName:rdnSequence:\"CN=AA,"
        "O=Org\"}}}, serialNumber '7'H}"}) {
    SCOPED_TRACE(assertion);
    EXPECT_EQ(Validate(mr->smr_syntax->ssyn_validate, assertion), 0);
    EXPECT_EQ(Normalize(mr->smr_normalize, kAsserted, assertion), Gives(canonical));
  }
}

// Has no normalized outcome; the normalizer is covered by the exact match test above.
struct AcAssertionCase {
  const char *name;
  std::string value;
  Outcome pretty;
};
using AttributeCertificateAssertions = OrganizationSchemaTable<AcAssertionCase>;

TEST_P(AttributeCertificateAssertions, ArePrettyOrRefused) {
  const AcAssertionCase &c = GetParam();
  EXPECT_EQ(Validate(serialNumberAndIssuerSerialValidate, c.value), c.pretty.rc);
  EXPECT_EQ(Pretty(serialNumberAndIssuerSerialPretty, c.value), c.pretty);
}

// The pretty form keeps the notation of both serials, so 0x7 stays 0x7, while 0x07 is refused for
// its leading zero. Each level of braces must be present, and the inner part needs exactly one
// issuer and one serial: a second issuer does not make up for a missing serial. The serial$issuer
// form accepted for certificates is refused here.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeCertificateAssertions,
    ::testing::Values(
        AcAssertionCase{"SerialsAsWritten",
                        "{ serialNumber 0x7, issuer { baseCertificateID { issuer { "
                        "directoryName:rdnSequence:\"cn=AA,o=Org\" }, serial '5'H } } }",
                        Gives("{ serialNumber 0x7, issuer { baseCertificateID { issuer { "
                              "directoryName:rdnSequence:\"cn=AA,o=Org\" }, serial '5'H } } }")},
        AcAssertionCase{"LeadingZeroSerial",
                        "{ serialNumber 0x07, issuer { baseCertificateID { issuer { "
                        "directoryName:rdnSequence:\"cn=AA,o=Org\" }, serial 5 } } }",
                        kInvalid},
        AcAssertionCase{"NoBaseCertificateId",
                        "{ serialNumber 7, issuer { issuer { "
                        "directoryName:rdnSequence:\"cn=AA\" }, serial 5 } }",
                        kInvalid},
        AcAssertionCase{"NoHolderSerial",
                        "{ serialNumber 7, issuer { baseCertificateID { issuer { "
                        "directoryName:rdnSequence:\"cn=AA\" } } } }",
                        kInvalid},
        AcAssertionCase{"TwoHolderIssuers",
                        "{ serialNumber 7, issuer { baseCertificateID { issuer { "
                        "directoryName:rdnSequence:\"cn=AA\" }, issuer { "
                        "directoryName:rdnSequence:\"cn=AA\" } } } }",
                        kInvalid},
        AcAssertionCase{"NoDirectoryName",
                        "{ serialNumber 7, issuer { baseCertificateID { issuer { "
                        "rdnSequence:\"cn=AA\" }, serial 5 } } }",
                        kInvalid},
        AcAssertionCase{"OldForm", "7$cn=AA", kInvalid}),
    vds_test::ByName());

}  // namespace
}  // namespace builtin_schema_test
