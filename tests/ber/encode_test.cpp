// The encoder: exact bytes of every writer and ber_printf letter, both length forms of
// constructed elements, buffer growth, flattening, OID text and the element dump.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "case_name.h"
#include "support.h"

namespace {

using ber_test::HexOf;
using ber_test::LogCapture;

// An element freed with its buffer at the end of the scope.
struct Element {
  explicit Element(int options = 0) : ber(ber_alloc_t(options)) {}
  ~Element() { ber_free(ber, 1); }
  Element(const Element &) = delete;
  Element &operator=(const Element &) = delete;
  std::string written() const {
    return std::string(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
  }
  std::string hex() const { return HexOf(written()); }
  BerElement *ber;
};

struct IntCase {
  ber_int_t value;
  const char *hex;
};
class EncodeInteger : public ::testing::TestWithParam<IntCase> {};

TEST_P(EncodeInteger, WritesMinimalTwosComplement) {
  auto [value, hex] = GetParam();
  Element e;
  int rc = ber_put_int(e.ber, value, LBER_DEFAULT);
  EXPECT_EQ(e.hex(), std::string("02") + hex);
  EXPECT_EQ(rc, static_cast<int>(e.written().size()));
  Element en;
  ber_put_enum(en.ber, value, LBER_DEFAULT);
  EXPECT_EQ(en.hex(), std::string("0a") + hex);
}

INSTANTIATE_TEST_SUITE_P(Edges, EncodeInteger, ::testing::Values(
    IntCase{0, "0100"}, IntCase{127, "017f"}, IntCase{128, "020080"},
    IntCase{255, "0200ff"}, IntCase{256, "020100"}, IntCase{32767, "027fff"},
    IntCase{32768, "03008000"}, IntCase{-1, "01ff"}, IntCase{-128, "0180"},
    IntCase{-129, "02ff7f"}, IntCase{-32768, "028000"}, IntCase{-32769, "03ff7fff"},
    IntCase{2147483647, "047fffffff"}, IntCase{-2147483647 - 1, "0480000000"}),
    [](const auto &info) { return vds_test::CaseName("value", info.param.value); });

// One ber_printf call per row: what it writes, and its result.
struct PrintfCase {
  const char *name;
  std::function<int(BerElement *)> encode;
  const char *hex;
  int result;   // -2: the number of bytes of the last element, checked by hand below
};

class Printf : public ::testing::TestWithParam<PrintfCase> {};

TEST_P(Printf, WritesExactBytes) {
  const PrintfCase &c = GetParam();
  Element e;
  int rc = c.encode(e.ber);
  EXPECT_EQ(e.hex(), c.hex);
  EXPECT_EQ(rc, c.result);
}

char *strings_ab[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
char *strings_none[] = {nullptr};
berval bv_abc = BER_BVC("abc");
berval bv_empty = {0, const_cast<char *>("")};
berval bv_x = BER_BVC("x");
berval *vector_two[] = {&bv_abc, &bv_x, nullptr};
berval array_two[] = {BER_BVC("abc"), BER_BVC("x"), BER_BVNULL};
const char bits[] = {'\xab', '\xc0'};

int put_five(BerElement *ber, void *arg) { return ber_put_int(ber, *static_cast<int *>(arg), LBER_DEFAULT); }
int keep_tag(BerElement *ber, void *) {
  ber->ber_usertag = 1;
  return 0;
}
int five = 5;

INSTANTIATE_TEST_SUITE_P(Letters, Printf, ::testing::Values(
    PrintfCase{"true", [](BerElement *b) { return ber_printf(b, "b", 1); }, "0101ff", 3},
    PrintfCase{"true_any", [](BerElement *b) { return ber_printf(b, "b", 42); }, "0101ff", 3},
    PrintfCase{"false", [](BerElement *b) { return ber_printf(b, "b", 0); }, "010100", 3},
    PrintfCase{"enum", [](BerElement *b) { return ber_printf(b, "e", 3); }, "0a0103", 3},
    PrintfCase{"int", [](BerElement *b) { return ber_printf(b, "i", -129); }, "0202ff7f", 4},
    PrintfCase{"null", [](BerElement *b) { return ber_printf(b, "n"); }, "0500", 2},
    PrintfCase{"none", [](BerElement *b) { return ber_printf(b, "N"); }, "", 0},
    PrintfCase{"none_goes_on", [](BerElement *b) { return ber_printf(b, "Nn"); }, "0500", 2},
    PrintfCase{"ostring", [](BerElement *b) { return ber_printf(b, "o", "a\0b", ber_len_t{3}); },
               "0403610062", 5},
    PrintfCase{"berval", [](BerElement *b) { return ber_printf(b, "O", &bv_abc); }, "0403616263", 5},
    PrintfCase{"berval_null", [](BerElement *b) { return ber_printf(b, "O", nullptr); }, "", 0},
    PrintfCase{"berval_null_keeps_result",
               [](BerElement *b) { return ber_printf(b, "nO", nullptr); }, "0500", 2},
    PrintfCase{"berval_empty", [](BerElement *b) { return ber_printf(b, "O", &bv_empty); }, "0400", 2},
    PrintfCase{"string", [](BerElement *b) { return ber_printf(b, "s", "xyz"); }, "040378797a", 5},
    PrintfCase{"string_empty", [](BerElement *b) { return ber_printf(b, "s", ""); }, "0400", 2},
    PrintfCase{"bits12", [](BerElement *b) { return ber_printf(b, "B", bits, ber_len_t{12}); },
               "030304abc0", 5},
    PrintfCase{"bits16_X", [](BerElement *b) { return ber_printf(b, "X", bits, ber_len_t{16}); },
               "030300abc0", 5},
    PrintfCase{"bits0", [](BerElement *b) { return ber_printf(b, "B", bits, ber_len_t{0}); }, "030100", 3},
    PrintfCase{"bits1", [](BerElement *b) { return ber_printf(b, "B", bits, ber_len_t{1}); }, "030207ab", 4},
    PrintfCase{"tag_once",
               [](BerElement *b) { return ber_printf(b, "tss", ber_tag_t{0x80}, "a", "b"); },
               "800161" "040162", 3},
    PrintfCase{"tag_two_bytes",
               [](BerElement *b) { return ber_printf(b, "ti", ber_tag_t{0x1f41}, 5); }, "1f410105", 4},
    PrintfCase{"tag_every_string",
               [](BerElement *b) { return ber_printf(b, "tv", ber_tag_t{0xa1}, strings_ab); },
               "a10161a10162", 3},
    PrintfCase{"strings", [](BerElement *b) { return ber_printf(b, "v", strings_ab); }, "040161040162", 3},
    PrintfCase{"strings_null", [](BerElement *b) { return ber_printf(b, "v", nullptr); }, "", 0},
    PrintfCase{"strings_empty", [](BerElement *b) { return ber_printf(b, "v", strings_none); }, "", 0},
    PrintfCase{"vector", [](BerElement *b) { return ber_printf(b, "V", vector_two); },
               "0403616263040178", 3},
    PrintfCase{"array", [](BerElement *b) { return ber_printf(b, "W", array_two); },
               "0403616263040178", 3},
    PrintfCase{"array_null", [](BerElement *b) { return ber_printf(b, "W", nullptr); }, "", 0},
    PrintfCase{"callback",
               [](BerElement *b) { return ber_printf(b, "!", &put_five, static_cast<void *>(&five)); },
               "020105", 3},
    PrintfCase{"callback_keeps_tag",
               [](BerElement *b) {
                 return ber_printf(b, "t!i", ber_tag_t{0x81}, &keep_tag, nullptr, 1);
               },
               "810101", 3},
    PrintfCase{"seq", [](BerElement *b) { return ber_printf(b, "{i}", 5); }, "308400000003020105", 9},
    PrintfCase{"nested",
               [](BerElement *b) { return ber_printf(b, "{{s}}", "ab"); },
               "30840000000a" "308400000004" "04026162", 16},
    PrintfCase{"set", [](BerElement *b) { return ber_printf(b, "[s]", "a"); }, "318400000003040161", 9},
    PrintfCase{"tagged_seq",
               [](BerElement *b) { return ber_printf(b, "t{n}", ber_tag_t{0x63}, 0); },
               "6384000000020500", 8},
    PrintfCase{"empty_seq", [](BerElement *b) { return ber_printf(b, "{}"); }, "308400000000", 6},
    PrintfCase{"empty_format", [](BerElement *b) { return ber_printf(b, ""); }, "", 0},
    PrintfCase{"unknown", [](BerElement *b) { return ber_printf(b, "iqi", 1, 2); }, "020101", -1},
    PrintfCase{"blank", [](BerElement *b) { return ber_printf(b, "i i", 1, 2); }, "020101", -1},
    PrintfCase{"close_unopened", [](BerElement *b) { return ber_printf(b, "}"); }, "", -1}),
    [](const ::testing::TestParamInfo<PrintfCase> &info) { return std::string(info.param.name); });

struct DerCase {
  const char *format;
  std::function<int(BerElement *, const char *)> encode;
  const char *hex;
};
class PrintfDer : public ::testing::TestWithParam<DerCase> {};

TEST_P(PrintfDer, ClosesWithTheShortestLength) {
  const DerCase &c = GetParam();
  BerElement *ber = der_alloc();
  int rc = c.encode(ber, c.format);
  std::string out(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
  EXPECT_EQ(HexOf(out).substr(0, std::string(c.hex).size()), c.hex);
  EXPECT_EQ(rc, static_cast<int>(out.size()));
  ber_free(ber, 1);
}

std::string repeated(std::size_t n) { return std::string(n, 'q'); }

INSTANTIATE_TEST_SUITE_P(Lengths, PrintfDer, ::testing::Values(
    DerCase{"{i}", [](BerElement *b, const char *f) { return ber_printf(b, f, 5); }, "3003020105"},
    DerCase{"{{s}}", [](BerElement *b, const char *f) { return ber_printf(b, f, "ab"); },
            "3006300404026162"},
    DerCase{"[{}]", [](BerElement *b, const char *f) { return ber_printf(b, f); }, "31023000"},
    DerCase{"{s}", [](BerElement *b, const char *f) { return ber_printf(b, f, repeated(125).c_str()); },
            "307f047d71"},
    DerCase{"{s}", [](BerElement *b, const char *f) { return ber_printf(b, f, repeated(126).c_str()); },
            "308180047e71"},
    DerCase{"{s}", [](BerElement *b, const char *f) { return ber_printf(b, f, repeated(252).c_str()); },
            "3081ff0481fc71"},
    DerCase{"{s}", [](BerElement *b, const char *f) { return ber_printf(b, f, repeated(253).c_str()); },
            "308201000481fd71"},
    DerCase{"{s}", [](BerElement *b, const char *f) { return ber_printf(b, f, repeated(70000).c_str()); },
            "3083011175048301117071"}),
    vds_test::ByField(&DerCase::hex));

TEST(PrintfLog, UnknownLetterIsLoggedWhenDebuggingIsOn) {
  LogCapture log;
  Element e;
  EXPECT_EQ(ber_printf(e.ber, "z"), -1);
  EXPECT_EQ(log.str(), "");
  e.ber->ber_debug = 0x1;
  EXPECT_EQ(ber_printf(e.ber, "iz", 1), -1);
  EXPECT_EQ(log.str(), "ber_printf: unknown fmt z\n");
}

TEST(Write, NonZeroFourthArgumentIsRefusedAndLogged) {
  LogCapture log;
  Element e;
  e.ber->ber_debug = 0x4;
  EXPECT_EQ(ber_write(e.ber, "ab", 2, 1), -1);
  EXPECT_EQ(log.str(), "ber_write: nonzero 4th argument not supported\n");
  EXPECT_EQ(e.written(), "");
}

TEST(Write, FirstGrowthAllocates4060BytesAndLaterOnesAddTheRequest) {
  Element e;
  ASSERT_EQ(ber_write(e.ber, "abc", 3, 0), 3);
  EXPECT_EQ(e.ber->ber_end - e.ber->ber_buf, 4060);
  std::string big(5000, 'b');
  ASSERT_EQ(ber_write(e.ber, big.data(), big.size(), 0), 5000);
  EXPECT_EQ(e.ber->ber_end - e.ber->ber_buf, 4060 + 5001);
  EXPECT_EQ(e.written(), "abc" + big);
}

// Writes that end exactly where the buffer would end: a byte must still follow the data, for
// the NUL that flattening in place stores and that in-place reads write behind the last value.
struct FillCase {
  ber_len_t first;
  ber_len_t second;
};
class WriteToCapacity : public ::testing::TestWithParam<FillCase> {};

TEST_P(WriteToCapacity, KeepsAByteBehindTheData) {
  auto [first, second] = GetParam();
  Element e;
  std::string a(first, 'a');
  std::string b(second, 'b');
  ASSERT_EQ(ber_write(e.ber, a.data(), first, 0), static_cast<int>(first));
  ASSERT_EQ(ber_write(e.ber, b.data(), second, 0), static_cast<int>(second));
  EXPECT_LT(e.ber->ber_ptr, e.ber->ber_end);
  berval bv;
  ASSERT_EQ(ber_flatten2(e.ber, &bv, 0), 0);
  EXPECT_EQ(bv.bv_len, first + second);
  EXPECT_EQ(bv.bv_val[bv.bv_len], '\0');
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), a + b);
}

INSTANTIATE_TEST_SUITE_P(Fills, WriteToCapacity, ::testing::Values(
    FillCase{3, 4057}, FillCase{10, 4050}, FillCase{4059, 1}, FillCase{5000, 4060}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.first, "then", info.param.second);
    });

TEST(WriteToCapacity, LastStringOfAFullBufferReadsInPlace) {
  Element e;
  ASSERT_EQ(ber_printf(e.ber, "s", "a"), 3);   // the first growth: 4060 bytes
  std::string fill(4060 - 3 - 4, 'y');         // 04 82 0f d5 and the value end at 4060
  ASSERT_EQ(ber_printf(e.ber, "s", fill.c_str()), 4057);
  ber_reset(e.ber, 1);
  berval first, last;
  ASSERT_EQ(ber_scanf(e.ber, "mm", &first, &last), LBER_OCTETSTRING);
  EXPECT_STREQ(first.bv_val, "a");
  EXPECT_EQ(last.bv_len, fill.size());
  EXPECT_EQ(last.bv_val[last.bv_len], '\0');
}

TEST(Write, GrowthKeepsOpenSequencesIntact) {
  Element e;
  std::string big(10000, 'z');
  ASSERT_NE(ber_printf(e.ber, "{{s}s}", big.c_str(), big.c_str()), -1);
  EXPECT_EQ(HexOf(e.written().substr(0, 16)), "308400004e2e" "308400002714" "04822710");
  EXPECT_EQ(e.written().size(), 6u + 20014u);
}

TEST(Writers, OversizeContentIsRefusedBeforeWriting) {
  Element e;
  ber_put_null(e.ber, LBER_DEFAULT);
  std::string before = e.written();
  const char *unused = "";
  EXPECT_EQ(ber_put_ostring(e.ber, unused, 0x7FFFFFEF, LBER_DEFAULT), -1);
  EXPECT_EQ(ber_put_bitstring(e.ber, unused, 0x7FFFFFEEull * 8, LBER_DEFAULT), -1);
  EXPECT_EQ(e.written(), before);
}

TEST(Writers, BervalNullAndEmptyWriteEmptyString) {
  Element e;
  EXPECT_EQ(ber_put_berval(e.ber, nullptr, LBER_DEFAULT), 2);
  EXPECT_EQ(ber_put_berval(e.ber, &bv_empty, 0x87), 2);
  EXPECT_EQ(e.hex(), "04008700");
}

TEST(Writers, TagZeroIsOneZeroByte) {
  Element e;
  ber_put_null(e.ber, 0);
  EXPECT_EQ(e.hex(), "0000");
}

TEST(Flatten, RefusesOpenElementsAndHandsOutBufferOrCopy) {
  Element e;
  ASSERT_EQ(ber_printf(e.ber, "{i", 1), 3);
  berval bv;
  EXPECT_EQ(ber_flatten2(e.ber, &bv, 1), -1);
  ASSERT_EQ(ber_printf(e.ber, "}"), 9);
  EXPECT_EQ(ber_put_seq(e.ber), -1);

  ASSERT_EQ(ber_flatten2(e.ber, &bv, 1), 0);
  EXPECT_NE(bv.bv_val, e.ber->ber_buf);
  EXPECT_EQ(HexOf(bv.bv_val, bv.bv_len), "308400000003020101");
  EXPECT_EQ(bv.bv_val[bv.bv_len], '\0');
  ber_memfree(bv.bv_val);

  berval *copy = nullptr;
  ASSERT_EQ(ber_flatten(e.ber, &copy), 0);
  EXPECT_EQ(copy->bv_len, 9u);
  ber_bvfree(copy);

  ASSERT_EQ(ber_flatten2(e.ber, &bv, 0), 0);
  EXPECT_EQ(bv.bv_val, e.ber->ber_buf);
  EXPECT_EQ(bv.bv_val[bv.bv_len], '\0');

  berval none = BER_BVC("x");
  EXPECT_EQ(ber_flatten2(nullptr, &none, 1), 0);
  EXPECT_TRUE(BER_BVISNULL(&none));
  EXPECT_EQ(none.bv_len, 0u);

  Element empty;
  ASSERT_EQ(ber_flatten2(empty.ber, &bv, 0), 0);
  EXPECT_EQ(bv.bv_len, 0u);
  EXPECT_STREQ(bv.bv_val, "");
}

TEST(Init2, SetsUpAnElementOverTheCallersBytes) {
  char bytes[] = "\x02\x01\x07";
  berval bv = {3, bytes};
  BerElement ber;
  ber_init2(&ber, &bv, LBER_USE_DER);
  EXPECT_TRUE(LBER_VALID(&ber));
  EXPECT_EQ(ber.ber_tag, LBER_DEFAULT);
  EXPECT_EQ(ber.ber_options, LBER_USE_DER);
  EXPECT_EQ(ber.ber_buf, bytes);
  EXPECT_EQ(ber.ber_ptr, bytes);
  EXPECT_EQ(ber.ber_end, bytes + 3);
  ber_init2(&ber, nullptr, 0x180);  // low eight bits, sign-extended
  EXPECT_EQ(ber.ber_options, 0xff80);
  EXPECT_EQ(ber.ber_buf, nullptr);
  ber_init_w_nullc(&ber, 0);
  ASSERT_EQ(ber_put_int(&ber, 1, LBER_DEFAULT), 3);
  ber_free_buf(&ber);
  EXPECT_FALSE(LBER_VALID(&ber));
  EXPECT_EQ(ber.ber_buf, nullptr);
}

// Set up over the stale bytes of earlier use, an element encodes and decodes as a fresh one.
TEST(Init2, ElementOverStaleBytesEncodesAndDecodesAsAFreshOne) {
  BerElement fresh;
  std::memset(&fresh, 0, sizeof fresh);
  ber_init_w_nullc(&fresh, LBER_USE_DER);
  BerElement stale;
  std::memset(&stale, 0xa5, sizeof stale);
  ber_init_w_nullc(&stale, LBER_USE_DER);
  for (BerElement *ber : {&fresh, &stale}) {
    ASSERT_NE(ber_printf(ber, "{it{s}N}", 7, static_cast<ber_tag_t>(0x63), "cn=x"), -1);
  }
  berval a;
  berval b;
  ASSERT_EQ(ber_flatten2(&fresh, &a, 0), 0);
  ASSERT_EQ(ber_flatten2(&stale, &b, 0), 0);
  EXPECT_EQ(HexOf(b.bv_val, b.bv_len), HexOf(a.bv_val, a.bv_len));

  BerElement reader;
  std::memset(&reader, 0xa5, sizeof reader);
  ber_init2(&reader, &b, 0);
  ber_int_t id = 0;
  ber_tag_t op = 0;
  char *dn = nullptr;
  ASSERT_NE(ber_scanf(&reader, "{it{a}}", &id, &op, &dn), LBER_ERROR);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(op, 0x63u);
  EXPECT_STREQ(dn, "cn=x");
  ber_memfree(dn);
  ber_free_buf(&fresh);
  ber_free_buf(&stale);
}

struct OidCase {
  const char *text;
  const char *hex;   // nullptr: refused
};
class EncodeOid : public ::testing::TestWithParam<OidCase> {};

TEST_P(EncodeOid, WritesContentBytesOrRefuses) {
  auto [text, hex] = GetParam();
  char buf[64];
  berval in = {std::strlen(text), const_cast<char *>(text)};
  berval out = {sizeof buf, buf};
  if (hex == nullptr) {
    EXPECT_EQ(ber_encode_oid(&in, &out), -1);
    return;
  }
  ASSERT_EQ(ber_encode_oid(&in, &out), 0);
  EXPECT_EQ(HexOf(out.bv_val, out.bv_len), hex);
}

INSTANTIATE_TEST_SUITE_P(Texts, EncodeOid, ::testing::Values(
    OidCase{"1.2.840.113549", "2a864886f70d"}, OidCase{"0.0", "00"}, OidCase{"0.39", "27"},
    OidCase{"1.39", "4f"}, OidCase{"2.0", "50"}, OidCase{"2.47", "7f"}, OidCase{"2.48", "8100"},
    OidCase{"2.100.3", "813403"}, OidCase{"1.3.6.1.4.1.1466.20037", "2b060104018b3a819c45"},
    OidCase{"2.18446744073709551407", "81fffffffffffffffe7f"},
    OidCase{"1.2.18446744073709551487", "2a81fffffffffffffffe7f"},
    OidCase{"2.18446744073709551408", nullptr}, OidCase{"1.2.18446744073709551488", nullptr},
    OidCase{"3.1", nullptr}, OidCase{"1.40", nullptr}, OidCase{"1.2.", nullptr},
    OidCase{"1..2", nullptr}, OidCase{"1", nullptr}, OidCase{"1.", nullptr},
    OidCase{".1.2", nullptr}, OidCase{"1.2a", nullptr}, OidCase{"1.2 ", nullptr},
    OidCase{"", nullptr}, OidCase{"10.1", nullptr}),
    [](const auto &info) {
      return vds_test::CaseName(info.param.hex ? "" : "refused",
                                vds_test::Spelled(info.param.text));
    });

TEST(EncodeOid, RefusesAnOutputWithoutRoom) {
  char text[] = "1.2.840.113549";
  char buf[16];
  berval in = {14, text};
  berval out = {6, buf};   // below half the text's length
  EXPECT_EQ(ber_encode_oid(&in, &out), -1);
  berval nowhere = {16, nullptr};
  EXPECT_EQ(ber_encode_oid(&in, &nowhere), -1);
  out.bv_len = 7;
  EXPECT_EQ(ber_encode_oid(&in, &out), 0);
  EXPECT_EQ(out.bv_len, 6u);
}

TEST(Dump, PrintsTheHeaderLineAndWhatWasWrittenOrRemains) {
  LogCapture log;
  Element e;
  ber_write(e.ber, "abc", 3, 0);
  ber_dump(e.ber, 0);
  EXPECT_NE(log.str().find("ber_dump: buf="), std::string::npos);
  EXPECT_NE(log.str().find(" len=3\n  0000:  61 62 63 "), std::string::npos);

  log.clear();
  char bytes[] = "\x04\x02hi";
  berval bv = {4, bytes};
  BerElement reader;
  ber_init2(&reader, &bv, 0);
  reader.ber_ptr += 2;
  ber_dump(&reader, 1);
  EXPECT_NE(log.str().find(" len=2\n  0000:  68 69 "), std::string::npos);

  log.clear();
  EXPECT_EQ(ber_log_dump(0x10, 0x2, &reader, 1), 0);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(ber_log_dump(0x10, 0x10, &reader, 1), 1);
  EXPECT_NE(log.str(), "");
  EXPECT_EQ(ber_log_sos_dump(-1, -1, nullptr), 0);
}

}  // namespace
