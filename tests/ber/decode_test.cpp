// The decoder: tags and lengths, every reader, the member walk, OID contents, and ber_scanf per
// format letter with the clean-up that releases everything after a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "case_name.h"
#include "support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ber_test::LogCapture;

// An element reading a private copy of some bytes (with the NUL readers need behind them).
class Reader {
 public:
  // bytes_ is declared before ber_, so it is filled by the time ber_init2 takes its address. The
  // decoder works in place and writes NULs into these bytes, which is why the copy must be
  // writable and must outlive the element. std::string's own terminator gives the one byte needed
  // behind the last value.
  explicit Reader(const std::string &hex) : bytes_(FromHex(hex)) {
    berval bv = {bytes_.size(), bytes_.data()};
    ber_init2(&ber_, &bv, 0);
  }
  BerElement *get() { return &ber_; }
  // The offset of the read position from the start of the buffer; 0 means that nothing has been
  // taken.
  ber_len_t consumed() const { return static_cast<ber_len_t>(ber_.ber_ptr - ber_.ber_buf); }

 private:
  std::string bytes_;
  BerElement ber_;
};

struct TagCase {
  const char *hex;
  ber_tag_t tag;     // LBER_DEFAULT: refused
  ber_len_t len;
};
class PeekTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(PeekTag, ReadsIdentifierAndLength) {
  auto [hex, tag, len] = GetParam();
  Reader r(hex);
  ber_len_t got_len = 12345;
  EXPECT_EQ(ber_peek_tag(r.get(), &got_len), tag);
  if (tag != LBER_DEFAULT) {
    // The length is compared only for accepted tags, so the 0 in the refused rows is a filler and
    // not an expectation.
    EXPECT_EQ(got_len, len);
  }
  // Peeking must leave the position alone, whether the tag was accepted or refused.
  EXPECT_EQ(r.consumed(), 0u);
}

// A tag's value is its identifier bytes packed high byte first. In 1f410100 the low five bits of
// 1f are all set, so another byte follows; 41 has its high bit clear and ends the tag, giving
// 0x1f41 with length 1. In bf81020100 the byte 81 continues and 02 ends, giving 0xbf8102. 0402ff
// is refused because it announces two content bytes and only one is there.
INSTANTIATE_TEST_SUITE_P(Forms, PeekTag, ::testing::Values(
    TagCase{"0400", 0x04, 0}, TagCase{"0401ff", 0x04, 1}, TagCase{"a0027f00", 0xa0, 2},
    TagCase{"1f410100", 0x1f41, 1}, TagCase{"bf81020100", 0xbf8102, 1},
    TagCase{"1f8181818181810100", 0x1f81818181818101, 0},  // eight identifier bytes
    TagCase{"1f818181818181818100", LBER_DEFAULT, 0},       // continuation on the eighth
    TagCase{"1f81", LBER_DEFAULT, 0}, TagCase{"", LBER_DEFAULT, 0}, TagCase{"04", LBER_DEFAULT, 0},
    TagCase{"048101ff", 0x04, 1}, TagCase{"04820001ff", 0x04, 1},   // non-minimal accepted
    TagCase{"04840000000100", 0x04, 1}, TagCase{"0480", LBER_DEFAULT, 0},   // indefinite
    TagCase{"0488000000000000000100", 0x04, 1},
    TagCase{"0489000000000000000001", LBER_DEFAULT, 0},  // nine length bytes
    TagCase{"048200", LBER_DEFAULT, 0}, TagCase{"0402ff", LBER_DEFAULT, 0},
    TagCase{"0488ffffffffffffffff", LBER_DEFAULT, 0}),
    [](const auto &info) { return vds_test::CaseName("hex", info.param.hex); });

struct IntCase {
  const char *hex;
  ber_tag_t tag;
  ber_int_t value;
};
class GetInt : public ::testing::TestWithParam<IntCase> {};

// The reader does not insist on the INTEGER tag: the rows with 0a and 01 are decoded the same way,
// and the tag is returned for the caller to check.
TEST_P(GetInt, ReadsUpToFourBytesSignExtended) {
  auto [hex, tag, value] = GetParam();
  Reader r(hex);
  ber_int_t got = 99;
  EXPECT_EQ(ber_get_int(r.get(), &got), tag);
  if (tag != LBER_DEFAULT) {
    EXPECT_EQ(got, value);
  }
}

// The first content byte carries the sign: 0080 is 128 thanks to its leading zero, while ff7f is
// -129. Empty content reads as 0. Five content bytes are refused even where the value, here 1,
// would fit.
INSTANTIATE_TEST_SUITE_P(Values, GetInt, ::testing::Values(
    IntCase{"0200", 0x02, 0}, IntCase{"020100", 0x02, 0}, IntCase{"0201ff", 0x02, -1},
    IntCase{"02017f", 0x02, 127}, IntCase{"02020080", 0x02, 128}, IntCase{"0202ff7f", 0x02, -129},
    IntCase{"02047fffffff", 0x02, 2147483647}, IntCase{"020480000000", 0x02, -2147483647 - 1},
    IntCase{"02050000000001", LBER_DEFAULT, 0}, IntCase{"0a0102", 0x0a, 2},
    IntCase{"0101ff", 0x01, -1}, IntCase{"020201", LBER_DEFAULT, 0}),
    [](const auto &info) { return vds_test::CaseName("hex", info.param.hex); });

TEST(GetInt, OversizeContentStaysConsumed) {
  Reader r("02050000000001 0500");
  ber_int_t v;
  EXPECT_EQ(ber_get_int(r.get(), &v), LBER_DEFAULT);
  // Two header bytes and five of content are gone although the call failed, so the next read
  // starts at the NULL element behind them.
  EXPECT_EQ(r.consumed(), 7u);
  EXPECT_EQ(ber_get_null(r.get()), LBER_NULL);
}

TEST(GetNull, ContentMustBeEmpty) {
  Reader ok("0500");
  EXPECT_EQ(ber_get_null(ok.get()), LBER_NULL);
  // The tag is right, but one content byte is present, and that alone makes it fail.
  Reader bad("050100");
  EXPECT_EQ(ber_get_null(bad.get()), LBER_DEFAULT);
}

TEST(GetString, TwoAdjacentInPlaceReadsKeepTheSecondTag) {
  Reader r("040161 040162");
  berval a, b;
  // The result is the tag of the second element. The NUL that ends "a" lands at offset 3, where
  // that tag was stored, so the decoder must have picked the tag up before writing the NUL.
  ASSERT_EQ(ber_scanf(r.get(), "mm", &a, &b), LBER_OCTETSTRING);
  EXPECT_STREQ(a.bv_val, "a");   // its NUL overwrote the second tag byte
  EXPECT_STREQ(b.bv_val, "b");
}

struct StringCase {
  const char *hex;
  int options;
  ber_tag_t tag;
  const char *value;   // nullptr: no value
  ber_len_t len;
};
class GetStringbv : public ::testing::TestWithParam<StringCase> {};

TEST_P(GetStringbv, ReadsWithTheGivenOptions) {
  auto [hex, options, tag, value, len] = GetParam();
  Reader r(hex);
  // Left uninitialised on purpose of the check below: in a refused row the null pointer can only
  // have come from the reader.
  berval bv;
  EXPECT_EQ(ber_get_stringbv(r.get(), &bv, options), tag);
  if (value == nullptr) {
    EXPECT_EQ(bv.bv_val, nullptr);
    return;
  }
  EXPECT_EQ(bv.bv_len, len);
  // Both strings are built with explicit lengths, so values with zero bytes inside, such as
  // "a\0b", are compared in full.
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), std::string(value, len));
  // The value lies inside the element's buffer exactly when LBER_BV_ALLOC was not asked for; then
  // there is nothing to free.
  bool in_place = bv.bv_val >= r.get()->ber_buf && bv.bv_val < r.get()->ber_end;
  EXPECT_EQ(in_place, !(options & LBER_BV_ALLOC));
  // For a value that ends the input, the byte looked at here is the one just behind the buffer's
  // last byte.
  if (!(options & LBER_BV_NOTERM)) {
    EXPECT_EQ(bv.bv_val[len], 0);
  }
  if (options & LBER_BV_ALLOC) ber_memfree(bv.bv_val);
}

// LBER_BV_STRING refuses a zero byte inside the value but accepts one as its last byte: 610062
// fails, while 6100 passes with length 2. Without the option both kinds are plain data. The last
// row announces five bytes and holds three.
INSTANTIATE_TEST_SUITE_P(Options, GetStringbv, ::testing::Values(
    StringCase{"0403616263", 0, 0x04, "abc", 3},
    StringCase{"0403616263", LBER_BV_ALLOC, 0x04, "abc", 3},
    StringCase{"870161", LBER_BV_ALLOC | LBER_BV_STRING, 0x87, "a", 1},
    StringCase{"0400", LBER_BV_ALLOC, 0x04, "", 0},
    StringCase{"0403610062", LBER_BV_STRING, LBER_DEFAULT, nullptr, 0},
    StringCase{"0403610062", 0, 0x04, "a\0b", 3},
    StringCase{"04026100", LBER_BV_STRING, 0x04, "a\0", 2},
    StringCase{"0403616263", LBER_BV_NOTERM, 0x04, "abc", 3},
    StringCase{"0405616263", 0, LBER_DEFAULT, nullptr, 0}),
    [](const auto &info) {
      const StringCase &c = info.param;
      return vds_test::CaseName("hex", c.hex, c.options & LBER_BV_ALLOC ? "alloc" : "",
                                c.options & LBER_BV_STRING ? "string" : "",
                                c.options & LBER_BV_NOTERM ? "noterm" : "");
    });

TEST(GetString, NullVariantGivesNoPointerForAnEmptyValue) {
  Reader r("0400");
  // Starts with a pointer and a length of 1, so the checks show that both are reset. The plain
  // reader differs: its row for 0400 in the table above yields an allocated empty string.
  berval bv = BER_BVC("x");
  EXPECT_EQ(ber_get_stringbv_null(r.get(), &bv, LBER_BV_ALLOC), LBER_OCTETSTRING);
  EXPECT_EQ(bv.bv_val, nullptr);
  EXPECT_EQ(bv.bv_len, 0u);
  Reader a("0400");
  char *s = reinterpret_cast<char *>(1);
  EXPECT_EQ(ber_get_stringa_null(a.get(), &s), LBER_OCTETSTRING);
  EXPECT_EQ(s, nullptr);
}

TEST(GetString, CopiesIntoTheCallersBufferWhenItFits) {
  char buf[4];
  Reader fits("0403616263");
  // The length is the buffer's size on entry and the string's length on return, so it has to be
  // set again before the second call. "abc" with its NUL fills the four bytes; "abcd" would need
  // five.
  ber_len_t len = sizeof buf;
  EXPECT_EQ(ber_get_stringb(fits.get(), buf, &len), LBER_OCTETSTRING);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(buf, "abc");
  Reader too_long("040461626364 0500");
  len = sizeof buf;
  EXPECT_EQ(ber_get_stringb(too_long.get(), buf, &len), LBER_DEFAULT);
  EXPECT_EQ(ber_get_null(too_long.get()), LBER_NULL);   // the string stays consumed
}

TEST(GetString, AllocatingReaders) {
  Reader r("040568656c6c6f 0403776f72");
  char *s = nullptr;
  berval *bv = nullptr;
  ASSERT_EQ(ber_get_stringa(r.get(), &s), LBER_OCTETSTRING);
  ASSERT_EQ(ber_get_stringal(r.get(), &bv), LBER_OCTETSTRING);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(std::string(bv->bv_val, bv->bv_len), "wor");
  ber_memfree(s);
  ber_bvfree(bv);
  // The input is used up. bv still holds the pointer freed above, so the null shows that a failed
  // read resets it.
  EXPECT_EQ(ber_get_stringal(r.get(), &bv), LBER_DEFAULT);
  EXPECT_EQ(bv, nullptr);
}

struct BitCase {
  const char *hex;
  ber_tag_t tag;
  const char *data_hex;
  ber_len_t bits;
};
class GetBitstring : public ::testing::TestWithParam<BitCase> {};

TEST_P(GetBitstring, CopiesDataAndComputesTheBitLength) {
  auto [hex, tag, data_hex, bits] = GetParam();
  Reader r(hex);
  // A non-null starting value that is never dereferenced; it makes the reset to null on failure
  // visible.
  char *buf = reinterpret_cast<char *>(1);
  ber_len_t got_bits = 777;
  EXPECT_EQ(ber_get_bitstringa(r.get(), &buf, &got_bits), tag);
  if (tag == LBER_DEFAULT) {
    EXPECT_EQ(buf, nullptr);
    return;
  }
  EXPECT_EQ(got_bits, bits);
  // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2.
  EXPECT_EQ(HexOf(buf, (bits + 7) / 8), data_hex);
  ber_memfree(buf);
}

// The first content byte counts the unused bits at the end. 0304abc0 has two data bytes and 4
// unused bits, so 2 * 8 - 4 = 12; 0207ab leaves 8 - 7 = 1.
INSTANTIATE_TEST_SUITE_P(Values, GetBitstring, ::testing::Values(
    BitCase{"030100", 0x03, "", 0}, BitCase{"030304abc0", 0x03, "abc0", 12},
    BitCase{"030207ab", 0x03, "ab", 1}, BitCase{"030200ff", 0x03, "ff", 8},
    // Zero bytes in the data are ordinary bits.
    BitCase{"03030000ff", 0x03, "00ff", 16}, BitCase{"0302 0000", 0x03, "00", 8},
    BitCase{"0303 04 00 00", 0x03, "0000", 12},
    BitCase{"030208ff", LBER_DEFAULT, "", 0},    // more than 7 padding bits
    BitCase{"0300", LBER_DEFAULT, "", 0},        // no padding byte
    BitCase{"030103", LBER_DEFAULT, "", 0},      // padding without data
    BitCase{"030300ff", LBER_DEFAULT, "", 0}),
    [](const auto &info) { return vds_test::CaseName("hex", info.param.hex); });  // truncated

TEST(Bitstring, RoundTripsThroughTheEncoder) {
  const char data[] = {'\x00', '\x10', '\x00', '\xe0'};
  BerElement *ber = ber_alloc_t(0);
  // 27 bits take four bytes with 5 bits unused, so the encoding is tag, length, padding count and
  // four data bytes, 7 in all. The low five bits of e0 are already zero, so the data comes back
  // unchanged. The count is passed as ber_len_t because a variadic call does not convert it.
  ASSERT_EQ(ber_printf(ber, "B", data, ber_len_t{27}), 7);
  // Turns the element from writing to reading, so that the scan starts at the bytes just produced.
  ber_reset(ber, 1);
  char *buf = nullptr;
  ber_len_t bits = 0;
  ASSERT_EQ(ber_scanf(ber, "B", &buf, &bits), LBER_BITSTRING);
  EXPECT_EQ(bits, 27u);
  EXPECT_EQ(HexOf(buf, 4), "001000e0");
  ber_memfree(buf);
  ber_free(ber, 1);
}

TEST(MemberWalk, VisitsEveryMemberOfASequence) {
  Reader r("300902010102010202 0103 0500");
  ber_len_t len;
  char *last;
  std::vector<ber_int_t> seen;
  // The body has to consume each member, because ber_next_element goes on from the current
  // position and stops once that reaches last.
  for (ber_tag_t tag = ber_first_element(r.get(), &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(r.get(), &len, last)) {
    EXPECT_EQ(tag, LBER_INTEGER);
    ber_int_t v;
    ASSERT_EQ(ber_get_int(r.get(), &v), LBER_INTEGER);
    seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<ber_int_t>{1, 2, 3}));
  // The NULL lies behind the sequence; reading it shows that the walk stopped at the sequence's
  // end and took nothing beyond it.
  EXPECT_EQ(ber_get_null(r.get()), LBER_NULL);
}

TEST(MemberWalk, EmptySequenceEndsAtOnceWithTheEndAtTheContentStart) {
  Reader r("3000");
  ber_len_t len;
  char *last = nullptr;
  EXPECT_EQ(ber_first_element(r.get(), &len, &last), LBER_DEFAULT);
  // The end pointer is set even though there is no member: it lies right after the two header
  // bytes.
  EXPECT_EQ(last, r.get()->ber_buf + 2);
  Reader none("");
  EXPECT_EQ(ber_first_element(none.get(), &len, &last), LBER_DEFAULT);
  // With no input at all the pointer is cleared; it still held the end of the previous sequence
  // before this call.
  EXPECT_EQ(last, nullptr);
}

struct DecodeOidCase {
  const char *hex;
  const char *text;   // nullptr: refused
};
class DecodeOid : public ::testing::TestWithParam<DecodeOidCase> {};

TEST_P(DecodeOid, PrintsDottedTextOrRefuses) {
  auto [hex, text] = GetParam();
  std::string bytes = FromHex(hex);
  char buf[128];
  berval in = {bytes.size(), bytes.data()};
  // The length gives the room in buf on entry and the length of the text on return.
  berval out = {sizeof buf, buf};
  if (text == nullptr) {
    EXPECT_EQ(ber_decode_oid(&in, &out), -1);
    return;
  }
  ASSERT_EQ(ber_decode_oid(&in, &out), 0);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), text);
}

// The first number holds two arcs as 40 * first + second: 2a is 42, hence 1.2, and 7f is 127 - 80
// = 47 under arc 2. Later arcs take seven bits per byte: 86 48 is 6 * 128 + 72 = 840. 2a8001 is
// refused for its leading 80, which adds only zero bits, and 2a86 because it stops where another
// byte should follow.
INSTANTIATE_TEST_SUITE_P(Contents, DecodeOid, ::testing::Values(
    DecodeOidCase{"2a8648", "1.2.840"}, DecodeOidCase{"2a864886f70d", "1.2.840.113549"},
    DecodeOidCase{"00", "0.0"}, DecodeOidCase{"27", "0.39"}, DecodeOidCase{"4f", "1.39"},
    DecodeOidCase{"50", "2.0"}, DecodeOidCase{"7f", "2.47"}, DecodeOidCase{"8100", "2.48"},
    DecodeOidCase{"2b060104018b3a819c45", "1.3.6.1.4.1.1466.20037"},
    DecodeOidCase{"2a81fffffffffffffffe7f", "1.2.18446744073709551487"},
    DecodeOidCase{"2a81ffffffffffffffff7f", nullptr},
    DecodeOidCase{"2a82808080808080808000", nullptr},   // beyond 64 bits
    DecodeOidCase{"2a8001", nullptr}, DecodeOidCase{"2a86", nullptr},
    DecodeOidCase{"80", nullptr}, DecodeOidCase{"", nullptr}),
    [](const auto &info) { return vds_test::CaseName("hex", info.param.hex); });

TEST(DecodeOid, NeedsFourBytesOfTextPerContentByte) {
  char bytes[] = "\x2a\x86\x48";
  char buf[16];
  berval in = {3, bytes};
  berval out = {12, buf};   // (12 + 3) / 4 == 3 is not greater than 3
  EXPECT_EQ(ber_decode_oid(&in, &out), -1);
  // (13 + 3) / 4 is 4, which is enough. The rule goes by the number of content bytes and not by
  // the text, which here has only seven characters.
  out.bv_len = 13;
  EXPECT_EQ(ber_decode_oid(&in, &out), 0);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), "1.2.840");
}

TEST(Oid, TextRoundTripsThroughBothDirections) {
  // 2.999.1 covers a first number beyond one byte: 80 + 999 = 1079 needs two.
  for (const char *text : {"0.9.2342.19200300.100.1.1", "2.5.4.3", "1.3.6.1.4.1.4203.1.11.1",
                           "2.999.1"}) {
    char bytes[64];
    char back[128];
    berval in = {std::strlen(text), const_cast<char *>(text)};
    berval enc = {sizeof bytes, bytes};
    ASSERT_EQ(ber_encode_oid(&in, &enc), 0) << text;
    berval dec = {sizeof back, back};
    // The encoder has replaced enc's length, the buffer size at first, with the number of bytes
    // written, so enc can serve directly as the decoder's input.
    ASSERT_EQ(ber_decode_oid(&enc, &dec), 0) << text;
    EXPECT_EQ(std::string(dec.bv_val, dec.bv_len), text);
  }
}

// ---- ber_scanf -----------------------------------------------------------------------------

struct ScanCase {
  const char *name;
  const char *hex;
  // A function per row, because each format takes its own list of variadic arguments, which a
  // table of plain values could not hold.
  std::function<void(BerElement *)> check;
};
class Scanf : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scanf, DecodesPerLetter) {
  Reader r(GetParam().hex);
  GetParam().check(r.get());
}

// The mode of the latest callback call. It is shared by the tests, so one that depends on it sets
// it to -1 beforehand.
int seen_mode = -1;
// Mode 0 decodes and mode 1 asks for release; there is nothing to release here, so mode 1 returns
// without touching the element. The 7 is no tag used in the input, which lets the test recognise
// the callback's own result when ber_scanf returns it.
int read_int_callback(BerElement *ber, void *data, int mode) {
  seen_mode = mode;
  if (mode == 1) return 0;
  return ber_get_int(ber, static_cast<ber_int_t *>(data)) == LBER_DEFAULT ? -1 : 7;
}

// The value stands between two other fields, so the M letter gets it right only by using the
// offset it is given.
struct Record {
  int before;
  berval value;
  int after;
};

INSTANTIATE_TEST_SUITE_P(Letters, Scanf, ::testing::Values(
    ScanCase{"a", "0403616263", [](BerElement *b) {
      char *s = nullptr;
      ASSERT_EQ(ber_scanf(b, "a", &s), LBER_OCTETSTRING);
      EXPECT_STREQ(s, "abc");
      ber_memfree(s);
    }},
    ScanCase{"a_refuses_embedded_zero", "0403610062", [](BerElement *b) {
      char *s = reinterpret_cast<char *>(1);
      EXPECT_EQ(ber_scanf(b, "a", &s), LBER_DEFAULT);
      EXPECT_EQ(s, nullptr);
    }},
    ScanCase{"A_empty", "0400", [](BerElement *b) {
      char *s = reinterpret_cast<char *>(1);
      ASSERT_EQ(ber_scanf(b, "A", &s), LBER_OCTETSTRING);
      EXPECT_EQ(s, nullptr);
    }},
    ScanCase{"b_e_i", "0101ff 0a0103 0202ff7f", [](BerElement *b) {
      ber_int_t t = 0, e = 0, i = 0;
      // The result is the tag of the last element read, here the INTEGER, and not that of the
      // first.
      ASSERT_EQ(ber_scanf(b, "bei", &t, &e, &i), LBER_INTEGER);
      EXPECT_EQ(t, -1);
      EXPECT_EQ(e, 3);
      EXPECT_EQ(i, -129);
    }},
    ScanCase{"B", "030304abc0", [](BerElement *b) {
      char *buf = nullptr;
      ber_len_t bits = 0;
      ASSERT_EQ(ber_scanf(b, "B", &buf, &bits), LBER_BITSTRING);
      EXPECT_EQ(bits, 12u);
      ber_memfree(buf);
    }},
    ScanCase{"l_consumes_nothing", "0403616263", [](BerElement *b) {
      ber_len_t len = 0;
      berval bv;
      // l reports the length of the coming element and leaves it in place, so m reads that same
      // element.
      ASSERT_EQ(ber_scanf(b, "lm", &len, &bv), LBER_OCTETSTRING);
      EXPECT_EQ(len, 3u);
      EXPECT_STREQ(bv.bv_val, "abc");
    }},
    ScanCase{"n", "0500", [](BerElement *b) { EXPECT_EQ(ber_scanf(b, "n"), LBER_NULL); }},
    ScanCase{"o", "8002ab00", [](BerElement *b) {
      berval bv;
      ASSERT_EQ(ber_scanf(b, "o", &bv), 0x80u);
      EXPECT_EQ(HexOf(bv.bv_val, bv.bv_len), "ab00");
      // The content ends in a zero byte of its own, at index 1; the terminator is a further byte
      // behind it.
      EXPECT_EQ(bv.bv_val[2], '\0');
      ber_memfree(bv.bv_val);
    }},
    ScanCase{"O", "040178", [](BerElement *b) {
      berval *bv = nullptr;
      ASSERT_EQ(ber_scanf(b, "O", &bv), LBER_OCTETSTRING);
      EXPECT_EQ(std::string(bv->bv_val, bv->bv_len), "x");
      ber_bvfree(bv);
    }},
    ScanCase{"s", "0403616263", [](BerElement *b) {
      char buf[8];
      ber_len_t len = sizeof buf;
      ASSERT_EQ(ber_scanf(b, "s", buf, &len), LBER_OCTETSTRING);
      EXPECT_EQ(len, 3u);
      EXPECT_STREQ(buf, "abc");
    }},
    ScanCase{"t_and_T", "a3030201 05", [](BerElement *b) {
      ber_tag_t peeked = 0, entered = 0;
      ber_int_t v = 0;
      // t only peeks, so T sees the same tag; T consumes the header, which leaves i at the INTEGER
      // inside.
      ASSERT_EQ(ber_scanf(b, "tTi", &peeked, &entered, &v), LBER_INTEGER);
      EXPECT_EQ(peeked, 0xa3u);
      EXPECT_EQ(entered, 0xa3u);
      EXPECT_EQ(v, 5);
    }},
    ScanCase{"x_skips", "0403616263 020109", [](BerElement *b) {
      ber_int_t v = 0;
      ASSERT_EQ(ber_scanf(b, "xi", &v), LBER_INTEGER);
      EXPECT_EQ(v, 9);
    }},
    ScanCase{"braces", "300a 0201 01 3105 0403 616263", [](BerElement *b) {
      ber_int_t v = 0;
      char *s = nullptr;
      // The closing brackets leave the result alone: it is still the tag read by a.
      ASSERT_EQ(ber_scanf(b, "{i[a]}", &v, &s), LBER_OCTETSTRING);
      EXPECT_EQ(v, 1);
      EXPECT_STREQ(s, "abc");
      ber_memfree(s);
    }},
    ScanCase{"v", "3006 040161 040162", [](BerElement *b) {
      char **v = nullptr;
      ASSERT_EQ(ber_scanf(b, "{v}", &v), LBER_OCTETSTRING);
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v[0], "a");
      EXPECT_STREQ(v[1], "b");
      EXPECT_EQ(v[2], nullptr);
      // Releases the strings together with the array, finding the end by its null entry.
      ber_memvfree(reinterpret_cast<void **>(v));
    }},
    ScanCase{"v_empty_is_no_failure", "3000", [](BerElement *b) {
      char **v = reinterpret_cast<char **>(1);
      // The result is 0, not LBER_DEFAULT, so a caller must compare with LBER_DEFAULT to detect
      // failure and must expect a null pointer after success.
      EXPECT_EQ(ber_scanf(b, "{v}", &v), 0u);
      EXPECT_EQ(v, nullptr);
    }},
    ScanCase{"V", "3107 040161 04026263", [](BerElement *b) {
      BervalVector v = nullptr;
      ASSERT_EQ(ber_scanf(b, "[V]", &v), LBER_OCTETSTRING);
      EXPECT_EQ(std::string(v[1]->bv_val, v[1]->bv_len), "bc");
      // V gives an array of pointers and ends with a null one, while W below gives an array of
      // structures and ends with one whose bv_val is null.
      EXPECT_EQ(v[2], nullptr);
      ber_bvecfree(v);
    }},
    ScanCase{"W", "3007 040161 04026263", [](BerElement *b) {
      BervalArray w = nullptr;
      ASSERT_EQ(ber_scanf(b, "{W}", &w), LBER_OCTETSTRING);
      EXPECT_EQ(std::string(w[0].bv_val, w[0].bv_len), "a");
      EXPECT_EQ(std::string(w[1].bv_val, w[1].bv_len), "bc");
      EXPECT_TRUE(BER_BVISNULL(&w[2]));
      ber_bvarray_free(w);
    }},
    ScanCase{"W_refuses_a_miscounted_set", "3006 040161 040362", [](BerElement *b) {
      BervalArray w = reinterpret_cast<BervalArray>(1);
      // The second member announces three bytes where one is left. The whole vector fails,
      // although its first member was good.
      EXPECT_EQ(ber_scanf(b, "{W}", &w), LBER_DEFAULT);
      EXPECT_EQ(w, nullptr);
    }},
    ScanCase{"M", "3009 040161 040162 040163", [](BerElement *b) {
      Record *records = nullptr;
      // Goes in as the size of one record and comes back as the number of records. The array has
      // one more record than that, whose null value marks the end.
      ber_len_t count = sizeof(Record);
      ASSERT_EQ(ber_scanf(b, "{M}", &records, &count, ber_len_t{offsetof(Record, value)}),
                LBER_OCTETSTRING);
      ASSERT_EQ(count, 3u);
      EXPECT_STREQ(records[0].value.bv_val, "a");
      EXPECT_STREQ(records[2].value.bv_val, "c");
      EXPECT_TRUE(BER_BVISNULL(&records[3].value));
      ber_memfree(records);
    }},
    ScanCase{"callback", "020105", [](BerElement *b) {
      ber_int_t v = 0;
      // The data pointer is cast to void * because a variadic call passes it just as written, and
      // the callback takes a void *.
      ASSERT_EQ(ber_scanf(b, "!", &read_int_callback, static_cast<void *>(&v)), 7u);
      EXPECT_EQ(v, 5);
      EXPECT_EQ(seen_mode, 0);
    }},
    ScanCase{"empty_format", "0500", [](BerElement *b) { EXPECT_EQ(ber_scanf(b, ""), 0u); }}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// Each row fails at its last letter; everything handed out before must be released (ASan
// reports a leak otherwise) and every output reset.
TEST(ScanfCleanup, FailureReleasesEverythingHandedOut) {
  {
    Reader r("3007 0403616263 0405");
    char *s = nullptr;
    berval o = BER_BVC("stale");
    // The string for a has been allocated by the time o meets an element of five announced bytes
    // with no content. o starts out non-null, so its reset can be seen too.
    EXPECT_EQ(ber_scanf(r.get(), "{ao}", &s, &o), LBER_DEFAULT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(o.bv_val, nullptr);
  }
  {
    Reader r("3014 3003 040161 3103 040162 3003 040163 0201 01 0402 ff");
    char **v = nullptr;
    BervalVector vec = nullptr;
    BervalArray w = nullptr;
    ber_int_t i = 0;
    berval m;
    EXPECT_EQ(ber_scanf(r.get(), "{{v}[V]{W}im}", &v, &vec, &w, &i, &m), LBER_DEFAULT);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(vec, nullptr);
    EXPECT_EQ(w, nullptr);
    // A plain integer owns no memory and keeps the value decoded before the failure; the pointers
    // around it are cleared.
    EXPECT_EQ(i, 1);
    EXPECT_EQ(m.bv_val, nullptr);
  }
  {
    Reader r("0403616263 030304abc0 040178 0201");
    char *a = nullptr;
    char *bits = nullptr;
    ber_len_t nbits = 5;
    berval *bv = nullptr;
    ber_len_t l = 9;
    ber_int_t i = 0;
    EXPECT_EQ(ber_scanf(r.get(), "aBOli", &a, &bits, &nbits, &bv, &l, &i), LBER_DEFAULT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(bits, nullptr);
    // Lengths are cleared together with their pointers. The starting values 5 and 9 are there so
    // that a length left untouched would show.
    EXPECT_EQ(nbits, 0u);
    EXPECT_EQ(bv, nullptr);
    EXPECT_EQ(l, 0u);
  }
  {
    Reader r("3006 040161 040162 0201");
    Record *records = nullptr;
    ber_len_t count = sizeof(Record);
    char buf[4];
    ber_len_t len = sizeof buf;
    ber_int_t i;
    EXPECT_EQ(ber_scanf(r.get(), "{M}si", &records, &count, ber_len_t{offsetof(Record, value)},
                        buf, &len, &i),
              LBER_DEFAULT);
    EXPECT_EQ(records, nullptr);
    // The count is cleared as well, so neither the record size passed in nor the number of records
    // found is left beside a null pointer.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(len, 0u);
  }
  {
    Reader r("020105 0201");
    ber_int_t v = 0;
    ber_int_t w = 0;
    // Cleared first, since the callback row of the table or the decoding call could have left
    // another mode behind.
    seen_mode = -1;
    EXPECT_EQ(ber_scanf(r.get(), "!i", &read_int_callback, static_cast<void *>(&v), &w),
              LBER_DEFAULT);
    EXPECT_EQ(seen_mode, 1);   // called again to release
  }
}

TEST(ScanfLog, TracesTheFormatAndDumpsTheElement) {
  LogCapture log;
  Reader r("0500");
  r.get()->ber_debug = LBER_DEBUG_TRACE | LBER_DEBUG_BER;
  EXPECT_EQ(ber_scanf(r.get(), "n"), LBER_NULL);
  // rfind with position 0 can match only at the start, so this is a prefix test. It stops at
  // "buf=" because the address that follows differs from run to run; the next check picks up again
  // at the length.
  EXPECT_EQ(log.str().rfind("ber_scanf fmt (n) ber:\nber_dump: buf=", 0), 0u);
  EXPECT_NE(log.str().find("len=2\n  0000:  05 00 "), std::string::npos);
}

TEST(ScanfDeath, UnknownLetterIsAProgrammingError) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of going on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogCapture log;
  Reader r("0500");
  r.get()->ber_debug = 1;
  // n reads the NULL element successfully, so it is the q after it that aborts; an unknown letter
  // is not reported as LBER_DEFAULT.
  EXPECT_DEATH(ber_scanf(r.get(), "nq"), "assertion failed: 0");
}

}  // namespace
