// SHA-1, MD5 and FNV-1 against published test vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "case_name.h"
#include "vds/util.h"

namespace {

std::string Hex(const unsigned char *p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

struct DigestCase {
  std::string input;
  const char *sha1;
  const char *md5;
};

const std::string kMillionA(1000000, 'a');

class Digests : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Digests, Sha1InOneUpdateAndByteByByte) {
  const auto &c = GetParam();
  Sha1Context whole;
  lutil_SHA1Init(&whole);
  lutil_SHA1Update(&whole, Bytes(c.input), static_cast<uint32_t>(c.input.size()));
  unsigned char digest[20];
  lutil_SHA1Final(digest, &whole);
  EXPECT_EQ(Hex(digest, 20), c.sha1);
  // Final leaves the context as it was: a second Final gives the same digest.
  unsigned char again[20];
  lutil_SHA1Final(again, &whole);
  EXPECT_EQ(Hex(again, 20), c.sha1);

  if (c.input.size() < 10000) {
    Sha1Context bytes;
    lutil_SHA1Init(&bytes);
    for (unsigned char ch : c.input) lutil_SHA1Update(&bytes, &ch, 1);
    char text[41];
    EXPECT_STREQ(lutil_SHA1End(&bytes, text), c.sha1);
  }
  char text[41];
  EXPECT_STREQ(lutil_SHA1Data(Bytes(c.input), c.input.size(), text), c.sha1);
}

TEST_P(Digests, Md5InOneUpdateAndByteByByte) {
  const auto &c = GetParam();
  Md5Context whole;
  lutil_MD5Init(&whole);
  lutil_MD5Update(&whole, Bytes(c.input), c.input.size());
  unsigned char digest[16];
  lutil_MD5Final(digest, &whole);
  EXPECT_EQ(Hex(digest, 16), c.md5);
  Md5Context zero{};
  EXPECT_EQ(memcmp(&whole, &zero, sizeof zero), 0) << "Final clears the context";

  Md5Context pieces;
  lutil_MD5Init(&pieces);
  // Uneven pieces cross the 64-byte block boundary at every offset.
  for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step % 13 + 1) {
    size_t take = std::min(step, c.input.size() - at);
    lutil_MD5Update(&pieces, Bytes(c.input) + at, take);
  }
  lutil_MD5Final(digest, &pieces);
  EXPECT_EQ(Hex(digest, 16), c.md5);
}

// SHA-1 of n bytes "a" where the length's 8 bytes just fit behind the 0x80 (55 and 119 bytes)
// or the padding runs into a further block (57, 63 and 120 bytes).
struct Sha1PadCase {
  size_t length;
  const char *sha1;
};

class Sha1Padding : public ::testing::TestWithParam<Sha1PadCase> {};

TEST_P(Sha1Padding, PadsAtEveryBlockPosition) {
  const std::string input(GetParam().length, 'a');
  char text[41];
  EXPECT_STREQ(lutil_SHA1Data(Bytes(input), input.size(), text), GetParam().sha1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Sha1Padding,
                         ::testing::Values(
                             Sha1PadCase{57, "f08f24908d682555111be7ff6f004e78283d989a"},
                             Sha1PadCase{63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
                             Sha1PadCase{119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
                             Sha1PadCase{120, "f34c1488385346a55709ba056ddd08280dd4c6d6"}),
                         [](const auto &info) {
                           return "InputOf" + std::to_string(info.param.length) + "Bytes";
                         });

INSTANTIATE_TEST_SUITE_P(
    PublishedVectors, Digests,
    ::testing::Values(
        DigestCase{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
                   "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
        DigestCase{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                   "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
        // The padding fits the block (55 bytes) or needs a block of its own (64 bytes).
        DigestCase{std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a",
                   "ef1772b6dff9a122358552954ad0df65"},
        DigestCase{std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d",
                   "014842d480b571495a4a0363793f7367"},
        DigestCase{kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
                   "7707d6ae4e027c70eea2a935c2296f21"}),
    [](const auto &info) {
      const std::string &in = info.param.input;
      if (in.size() <= 64) return vds_test::Spelled(in);
      return vds_test::CaseName(in.size(), "bytes_from", in.substr(0, 1));
    });

TEST(Sha1End, AllocatesWhenNoBufferIsGiven) {
  Sha1Context c;
  lutil_SHA1Init(&c);
  lutil_SHA1Update(&c, Bytes("abc"), 3);
  char *text = lutil_SHA1End(&c, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
  free(text);
}

TEST(Sha1File, DigestsTheFileOrReportsNull) {
  char path[] = "/tmp/sha1fileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // More than one 1024-byte read.
  std::string content(3000, 'x');
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  char expected[41], actual[41];
  lutil_SHA1Data(Bytes(content), content.size(), expected);
  EXPECT_STREQ(lutil_SHA1File(path, actual), expected);
  unlink(path);
  EXPECT_EQ(lutil_SHA1File(path, actual), nullptr);
}

struct FnvCase {
  const char *input;
  const char *digest;  // bytes as written, least significant first
};

class Fnv1 : public ::testing::TestWithParam<FnvCase> {};

TEST_P(Fnv1, HashesLeastSignificantByteFirst) {
  StringHashContext c;
  lutil_HASHInit(&c);
  std::string in = GetParam().input;
  lutil_HASHUpdate(&c, Bytes(in), in.size());
  unsigned char digest[4];
  lutil_HASHFinal(digest, &c);
  EXPECT_EQ(Hex(digest, 4), GetParam().digest);
}

// FNV-1 (multiply, then XOR): "" 0x811c9dc5, "a" 0x050c5d7e, "foobar" 0x31f0b262.
INSTANTIATE_TEST_SUITE_P(Vectors, Fnv1,
                         ::testing::Values(FnvCase{"", "c59d1c81"}, FnvCase{"a", "7e5d0c05"},
                                           FnvCase{"foobar", "62b2f031"}),
    [](const auto &info) { return vds_test::Spelled(info.param.input); });

}  // namespace
