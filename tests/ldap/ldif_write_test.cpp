// LDIF writing: the output kinds, base64 where the value or the attribute type needs it,
// folding at the width, the buffer bound, and the always-base64 attribute list.
#include <vds/ldap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using Strings = std::vector<std::string>;

std::string Put(int type, const char *name, const std::string &value,
                ber_len_t width = LDIF_LINE_WIDTH) {
  char *text = ldif_put_wrap(type, name, value.data(), value.size(), width);
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  ber_memfree(text);
  return out;
}

Strings Lines(const std::string &text) {
  Strings lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

struct PutCase { int type; const char *name; std::string value; const char *text; };

// The kind of line a case writes, for its name.
std::string PutKind(int type) {
  switch (type) {
    case LDIF_PUT_EMPTY: return "empty";
    case LDIF_PUT_DETECT: return "detect";
    case LDIF_PUT_PLAIN: return "plain";
    case LDIF_PUT_BASE64: return "base64";
    case LDIF_PUT_PREENCODED: return "preencoded";
    case LDIF_PUT_COMMENT: return "comment";
    case LDIF_PUT_URLREF: return "urlref";
    case LDIF_PUT_BLANK: return "blank";
    default: return "kind_" + vds_test::Hex(static_cast<unsigned>(type));
  }
}
class PutLine : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutLine, WritesTheKind) {
  auto [type, name, value, text] = GetParam();
  EXPECT_EQ(Put(type, name, value), text);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PutLine, ::testing::Values(
    PutCase{LDIF_PUT_DETECT, "cn", "foo", "cn: foo\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "a b", "cn: a b\n"},
    PutCase{LDIF_PUT_DETECT, "cn", " foo", "cn:: IGZvbw==\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "foo ", "cn:: Zm9vIA==\n"},
    PutCase{LDIF_PUT_DETECT, "cn", ":foo", "cn:: OmZvbw==\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "<foo", "cn:: PGZvbw==\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "f\xc3\xa9", "cn:: ZsOp\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "a\nb", "cn:: YQpi\n"},
    PutCase{LDIF_PUT_DETECT, "cn", std::string("a\0b", 3), "cn:: YQBi\n"},
    PutCase{LDIF_PUT_DETECT, "userPassword", "secret", "userPassword:: c2VjcmV0\n"},
    PutCase{LDIF_PUT_DETECT, "USERPASSWORD", "secret", "USERPASSWORD:: c2VjcmV0\n"},
    PutCase{LDIF_PUT_DETECT, "2.5.4.35", "secret", "2.5.4.35:: c2VjcmV0\n"},
    PutCase{LDIF_PUT_DETECT, "userCertificate;binary", "x", "userCertificate;binary:: eA==\n"},
    // Options are part of the compared description.
    PutCase{LDIF_PUT_DETECT, "userPassword;x-tag", "s", "userPassword;x-tag: s\n"},
    PutCase{LDIF_PUT_DETECT, "cn;BINARY", "x", "cn;BINARY: x\n"},
    PutCase{LDIF_PUT_DETECT, "cn", "", "cn:\n"},
    PutCase{LDIF_PUT_PLAIN, "cn", " raw ", "cn:  raw \n"},
    PutCase{LDIF_PUT_BASE64, "cn", "abc", "cn:: YWJj\n"},
    PutCase{LDIF_PUT_BASE64, "cn", "", "cn:\n"},
    PutCase{LDIF_PUT_PREENCODED, "cn", "YWJj", "cn:: YWJj\n"},
    PutCase{LDIF_PUT_URLREF, "jpegPhoto", "file:///x", "jpegPhoto:< file:///x\n"},
    PutCase{LDIF_PUT_EMPTY, "changetype", "ignored", "changetype:\n"},
    PutCase{LDIF_PUT_COMMENT, nullptr, "x", "# x\n"},
    PutCase{LDIF_PUT_COMMENT, "name", "x", "# namex\n"},
    PutCase{LDIF_PUT_COMMENT, nullptr, "", "#\n"},
    PutCase{LDIF_PUT_BLANK, nullptr, "ignored", "\n"},
    PutCase{0x100, "cn", "ab", "cn:: YWI=\n"}),
    [](const auto &info) {
      return vds_test::CaseName(PutKind(info.param.type), info.param.name,
                                vds_test::Spelled(info.param.value));
    });  // an unknown kind is written as base64

struct FoldCase { int type; std::size_t value_len; ber_len_t width; std::vector<std::size_t> lines; };
class Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Folding, LineLengths) {
  auto [type, value_len, width, lines] = GetParam();
  const std::string text = Put(type, "cn", std::string(value_len, 'v'), width);
  std::vector<std::size_t> got;
  for (const std::string &line : Lines(text)) got.push_back(line.size());
  EXPECT_EQ(got, lines);
  // Every continuation line starts with one space.
  const Strings all = Lines(text);
  for (std::size_t i = 1; i < all.size(); i++) EXPECT_EQ(all[i][0], ' ');
}

INSTANTIATE_TEST_SUITE_P(Widths, Folding, ::testing::Values(
    FoldCase{LDIF_PUT_DETECT, 100, 76, {78, 27}},
    FoldCase{LDIF_PUT_DETECT, 100, 0, {78, 27}},
    FoldCase{LDIF_PUT_PLAIN, 100, 76, {77, 28}},
    FoldCase{LDIF_PUT_DETECT, 74, 76, {78}},
    FoldCase{LDIF_PUT_DETECT, 75, 76, {78, 2}},
    FoldCase{LDIF_PUT_DETECT, 100, 20, {22, 22, 22, 22, 20}},
    FoldCase{LDIF_PUT_DETECT, 1000, LDIF_LINE_WIDTH_MAX, {1004}},
    FoldCase{LDIF_PUT_PLAIN, 1000, LDIF_LINE_WIDTH_MAX, {1004}},
    // 150 bytes of base64 are 200 characters after "cn:: ".
    FoldCase{LDIF_PUT_BASE64, 150, 76, {78, 78, 51}}),
    [](const auto &info) {
      return vds_test::CaseName(PutKind(info.param.type), info.param.value_len, "bytes_width",
                                info.param.width);
    });

TEST(Folding, FoldedOutputReadsBack) {
  std::string value;
  for (int i = 0; i < 300; i++) value += static_cast<char>(i);
  for (int type : {LDIF_PUT_DETECT, LDIF_PUT_BASE64}) {
    for (ber_len_t width : {ber_len_t{1}, ber_len_t{2}, ber_len_t{7}, ber_len_t{76}}) {
      std::string text = Put(type, "description", value, width);
      char *next = text.data();
      char *line = ldif_getline(&next);
      ASSERT_NE(line, nullptr);
      berval t, v;
      int freeval;
      ASSERT_EQ(ldif_parse_line2(line, &t, &v, &freeval), 0);
      EXPECT_EQ(std::string(v.bv_val, v.bv_len), value) << width;
    }
  }
}

// Callers of ldif_sput_wrap size their buffers with the documented bound; it must hold for
// every kind, width and length, folding included.
TEST(BufferBound, HoldsForEveryKindAndWidth) {
  const int kinds[] = {LDIF_PUT_DETECT, LDIF_PUT_PLAIN, LDIF_PUT_BASE64, LDIF_PUT_PREENCODED,
                       LDIF_PUT_COMMENT, LDIF_PUT_URLREF};
  const char *names[] = {"cn", "a-much-longer-attribute-name-than-the-folding-width-of-twenty"};
  for (int kind : kinds) {
    for (const char *name : names) {
      for (ber_len_t width : {ber_len_t{1}, ber_len_t{2}, ber_len_t{3}, ber_len_t{20},
                              ber_len_t{0}, LDIF_LINE_WIDTH_MAX}) {
        for (std::size_t len = 0; len <= 200; len += 7) {
          const std::string value(len, len % 2 ? 'x' : '\x80');
          const std::size_t n = std::strlen(name);
          const std::size_t b = (4 * len) / 3;
          const std::size_t w = width == 0 ? 76 : width;
          const std::size_t f = width == LDIF_LINE_WIDTH_MAX ? 0 : ((b + n + 6) / w) * 2;
          std::vector<char> buf(n + b + f + 8);
          char *p = buf.data();
          ldif_sput_wrap(&p, kind, name, value.data(), len, width);
          EXPECT_LE(static_cast<std::size_t>(p - buf.data()) + 1, buf.size())
              << kind << " " << name << " " << width << " " << len;
        }
      }
    }
  }
}

TEST(NotPrintable, FirstLastAndInnerBytes) {
  struct Row { std::string value; int result; };
  const Row rows[] = {
      {"foo", 0}, {"a b", 0}, {" a", 1}, {"a ", 1}, {":a", 1}, {"<a", 1}, {"a\x80" "b", 1},
      {"a\tb", 1}, {"", -1},
      // The scan of inner bytes stops at a NUL.
      {std::string("a\0\x80z", 4), 0},
  };
  for (const Row &row : rows)
    EXPECT_EQ(ldif_is_not_printable(row.value.data(), row.value.size()), row.result) << row.value;
  EXPECT_EQ(ldif_is_not_printable(nullptr, 3), -1);
}

TEST(MustBase64, RegisterAndRelease) {
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "vdcRootPW", "secret"), "vdcRootPW: secret\n");
  EXPECT_EQ(ldif_must_b64_encode_register("vdcRootPW", "1.3.6.1.4.1.99999.1"), 0);
  EXPECT_EQ(ldif_must_b64_encode_register("VDCROOTPW", "1.2.3"), 1);  // present by name
  EXPECT_EQ(ldif_must_b64_encode_register("userpassword", "1.2.3"), 1);
  EXPECT_EQ(ldif_must_b64_encode_register("secondPW", "1.3.6.1.4.1.99999.2"), 0);
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "vdcRootPW", "secret"), "vdcRootPW:: c2VjcmV0\n");
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "vdcrootpw", "secret"), "vdcrootpw:: c2VjcmV0\n");
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "1.3.6.1.4.1.99999.2", "s"), "1.3.6.1.4.1.99999.2:: cw==\n");
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "userPassword", "s"), "userPassword:: cw==\n");
  ldif_must_b64_encode_release();
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "vdcRootPW", "secret"), "vdcRootPW: secret\n");
  EXPECT_EQ(Put(LDIF_PUT_DETECT, "userPassword", "s"), "userPassword:: cw==\n");
  ldif_must_b64_encode_release();  // releasing the built-in list is harmless
}

TEST(SputWrap, AdvancesWithoutNul) {
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  char *p = buf;
  ldif_sput(&p, LDIF_PUT_DETECT, "cn", "a", 1);
  ldif_sput(&p, LDIF_PUT_PLAIN, "sn", "b", 1);
  EXPECT_EQ(std::string(buf, p - buf), "cn: a\nsn: b\n");
  EXPECT_EQ(*p, '#');
  char *text = ldif_put(LDIF_PUT_DETECT, "cn", "a", 1);
  EXPECT_STREQ(text, "cn: a\n");
  ber_memfree(text);
}

}  // namespace
