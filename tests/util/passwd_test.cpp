// Password checks for every built-in scheme, hashing, generated passwords and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"
#include "vds/util.h"

namespace {

// Exercises password checking, hashing, scheme lookup and password generation through the lutil
// calls. Stored values written out by hand pin the format, while values built at run time are fed
// back through Check, so hashing and checking have to agree with each other. Bv only borrows the C
// string it wraps and leaves the NUL out of the length, so the string must outlive the berval.
// Buffers that the library hands back belong to the caller and are released here with ber_memfree.
berval Bv(const char *s) { return berval{strlen(s), const_cast<char *>(s)}; }

// Returns the raw result of lutil_passwd, where 0 means a match. A null schemes list puts no
// restriction on the scheme. The text pointer starts out non-null, so finding it null afterwards
// proves that the call itself cleared it.
int Check(const char *stored, const char *cred, const char **schemes = nullptr) {
  berval s = Bv(stored), c = Bv(cred);
  const char *text = "untouched";
  int rc = lutil_passwd(&s, &c, schemes, &text);
  EXPECT_EQ(text, nullptr) << "the check clears the text and the built-ins leave it alone";
  return rc;
}

struct CheckCase {
  const char *stored;
  const char *cred;
  bool match;
};

class PasswdCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PasswdCheck, MatchesOnlyTheRightCredential) {
  const auto &c = GetParam();
  int rc = Check(c.stored, c.cred);
  // Only zero against non-zero is compared, because the table mixes wrong passwords with malformed
  // and unknown stored values and does not pin the code each one gives.
  EXPECT_EQ(rc == 0, c.match) << c.stored << " / " << c.cred << " gave " << rc;
}

// Stored values made with the fixed salt 01 02 03 04 (or as noted) for the password "secret".
INSTANTIATE_TEST_SUITE_P(
    Schemes, PasswdCheck,
    ::testing::Values(
        CheckCase{"{SSHA}uJDd0BIdJ9Z7yDCZNWdgYeb33+cBAgME", "secret", true},
        CheckCase{"{SSHA}uJDd0BIdJ9Z7yDCZNWdgYeb33+cBAgME", "Secret", false},
        CheckCase{"{ssha}uJDd0BIdJ9Z7yDCZNWdgYeb33+cBAgME", "secret", true},  // any case
        CheckCase{"{SSHA}Rm/+3SDUNMEdtOHg+UfgBAKG7oJ6", "secret", true},      // 1-byte salt
        CheckCase{"{SSHA}uJDd0BIdJ9Z7yDCZNWdgYeb33+c=", "secret", false},     // no salt
        CheckCase{"{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "secret", true},
        CheckCase{"{sHa}5en6G6MezRroT3XKqkdPOmY/BfQ=", "secret", true},
        CheckCase{"{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "secreT", false},
        CheckCase{"{SHA}5en6G6MezRroT3XKqkdPOmY/BfR6", "secret", false},      // 21 bytes
        CheckCase{"{SHA}5en6G6MezRroT3XKqkdPOmY/Bf", "secret", false},        // too short
        CheckCase{"{SMD5}LF/f6q9WuGXFii+gm3ssYQECAwQ=", "secret", true},
        CheckCase{"{SMD5}VAfQ6nCkaw9o3u+x706wnXNhbHRzYWx0", "secret", true},  // 8-byte salt
        CheckCase{"{SMD5}LF/f6q9WuGXFii+gm3ssYQECAwQ=", "secrets", false},
        CheckCase{"{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ==", "secret", true},
        CheckCase{"{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ==", "SECRET", false},
        CheckCase{"{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ*=", "secret", false},          // not base64
        CheckCase{"{CRYPT}abcdefgh", "{CRYPT}abcdefgh", false},               // unknown scheme
        CheckCase{"{CLEARTEXT}secret", "secret", false},  // no check function: unknown prefix
        CheckCase{"secret", "secret", true},
        CheckCase{"secret", "secreu", false},
        CheckCase{"secret", "secre", false},
        CheckCase{"{}secret", "{}secret", true},          // "{}" is no scheme prefix
        CheckCase{"{secret", "{secret", true}),
    [](const auto &info) {
      // GoogleTest needs unique names within a suite, and one stored value appears with several
      // credentials, so the name is built from both.
      return vds_test::CaseName(vds_test::Spelled(info.param.stored), "against",
                                vds_test::Spelled(info.param.cred));
    });

// An empty or missing value on either side gives -1, which sets it apart from the 1 expected for a
// disallowed scheme further down. The last two calls also show that the scheme list and the text
// pointer may be null.
TEST(Passwd, EmptyValuesAreRefusedFirst) {
  EXPECT_EQ(Check("", "secret"), -1);
  EXPECT_EQ(Check("secret", ""), -1);
  berval s = Bv("secret");
  EXPECT_EQ(lutil_passwd(&s, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(lutil_passwd(nullptr, &s, nullptr, nullptr), -1);
}

TEST(Passwd, AllowedListSelectsSchemes) {
  // A scheme list ends with a null pointer. The lower-case spelling still admits values that carry
  // no prefix, since those count as cleartext.
  const char *clear_only[] = {"{cleartext}", nullptr};
  const char *ssha_only[] = {"{SSHA}", nullptr};
  EXPECT_EQ(Check("secret", "secret", clear_only), 0);
  // The password is exactly right here, yet it is refused because a value without a prefix needs
  // cleartext on the list.
  EXPECT_NE(Check("secret", "secret", ssha_only), 0);
  EXPECT_EQ(Check("{SSHA}uJDd0BIdJ9Z7yDCZNWdgYeb33+cBAgME", "secret", ssha_only), 0);
  // A disallowed scheme's value is not compared as plain text either.
  EXPECT_EQ(Check("{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=",
                  clear_only),
            1);
}

// Salted values of every length check the same, whether they are decoded on the stack or on
// the heap: the stored texts here run from 124 to 300 base64 characters.
class PasswdLongSalt : public ::testing::TestWithParam<size_t> {};

TEST_P(PasswdLongSalt, ChecksTheWholeSalt) {
  const size_t salt_len = GetParam();
  std::string salt(salt_len, '\0');
  // The step of 7 gives distinct bytes for up to 256 positions, so none repeats within the longest
  // salt of 205. Index 73 yields 73 * 7 + 1 = 512, which is a zero byte, so salts of 74 bytes and
  // more also prove that the length counts and not a terminator.
  for (size_t i = 0; i < salt_len; i++) salt[i] = static_cast<char>(i * 7 + 1);
  const std::string password = "secret";
  // Hashes the password followed by with_salt, but always stores the outer salt behind the digest.
  // Passing the outer salt therefore gives a valid value, and passing anything else gives one that
  // must fail. With 73 salt bytes, 20 + 73 = 93 bytes become 124 base64 characters.
  auto stored_for = [&](const std::string &with_salt) {
    Sha1Context ctx;
    lutil_SHA1Init(&ctx);
    lutil_SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(password.data()),
                     static_cast<uint32_t>(password.size()));
    lutil_SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(with_salt.data()),
                     static_cast<uint32_t>(with_salt.size()));
    unsigned char digest[20];
    lutil_SHA1Final(digest, &ctx);
    berval sc = Bv("{SSHA}"), d = {20, reinterpret_cast<char *>(digest)};
    berval s = {salt.size(), salt.data()}, out;
    EXPECT_EQ(lutil_passwd_string64(&sc, &d, &out, &s), 0);
    // The text is copied out before the library's buffer is freed on the next line.
    std::string text(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return text;
  };
  const std::string right = stored_for(salt);
  EXPECT_EQ(Check(right.c_str(), "secret"), 0) << right.size();
  EXPECT_NE(Check(right.c_str(), "secreT"), 0);
  // The digest of another salt, stored with this one: the last salt byte counts too.
  std::string other = salt;
  // Flipping the lowest bit guarantees a different last byte whatever its value was, while all the
  // bytes before it stay equal.
  other.back() = static_cast<char>(other.back() ^ 1);
  EXPECT_NE(Check(stored_for(other).c_str(), "secret"), 0);
}

// Salt lengths on both sides of where the decoding buffers move to the heap.
INSTANTIATE_TEST_SUITE_P(Lengths, PasswdLongSalt,
                         ::testing::Values(73, 74, 76, 77, 106, 107, 205),
                         [](const auto &info) {
                           return "SaltOf" + std::to_string(info.param) + "Bytes";
                         });

// The sha flag picks SHA-1 over MD5, and salted decides both whether the salt is hashed and
// whether it is stored.
struct String64Case {
  const char *scheme;
  bool sha;
  bool salted;
  const char *expected;
};

class PasswdString64 : public ::testing::TestWithParam<String64Case> {};

TEST_P(PasswdString64, BuildsTheStoredFormWithAFixedSalt) {
  const auto &c = GetParam();
  berval pw = Bv("secret");
  unsigned char salt[4] = {1, 2, 3, 4};
  // Sized for the longer SHA-1 digest; len records how much of it is used, 20 bytes or 16 for MD5.
  unsigned char digest[20];
  size_t len;
  bool salted = c.salted;
  if (c.sha) {
    Sha1Context ctx;
    lutil_SHA1Init(&ctx);
    lutil_SHA1Update(&ctx, reinterpret_cast<unsigned char *>(pw.bv_val), pw.bv_len);
    // The salt is hashed after the password, the same order the check relies on; swapping the two
    // would give a different digest.
    if (salted) lutil_SHA1Update(&ctx, salt, 4);
    lutil_SHA1Final(digest, &ctx);
    len = 20;
  } else {
    Md5Context ctx;
    lutil_MD5Init(&ctx);
    lutil_MD5Update(&ctx, reinterpret_cast<unsigned char *>(pw.bv_val), pw.bv_len);
    if (salted) lutil_MD5Update(&ctx, salt, 4);
    lutil_MD5Final(digest, &ctx);
    len = 16;
  }
  berval sc = Bv(c.scheme), d = {len, reinterpret_cast<char *>(digest)};
  berval s = {4, reinterpret_cast<char *>(salt)}, out;
  // A null salt asks for the unsalted form. With the salt, 20 + 4 = 24 bytes encode to 32
  // characters without padding.
  ASSERT_EQ(lutil_passwd_string64(&sc, &d, &out, salted ? &s : nullptr), 0);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), c.expected);
  // The terminator sits just behind bv_len and is not counted in it.
  EXPECT_EQ(out.bv_val[out.bv_len], '\0');
  ber_memfree(out.bv_val);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, PasswdString64,
    ::testing::Values(String64Case{"{SSHA}", true, true, "{SSHA}uJDd0BIdJ9Z7yDCZNWdgYeb33+cBAgME"},
                      String64Case{"{SHA}", true, false, "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
                      String64Case{"{SMD5}", false, true, "{SMD5}LF/f6q9WuGXFii+gm3ssYQECAwQ="},
                      String64Case{"{MD5}", false, false, "{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ=="}),
    vds_test::ByField(&String64Case::scheme));

// The lengths follow from base64 writing 4 characters for each 3 bytes or part of them. They fit a
// 4-byte salt: 24 bytes give 32 characters for {SSHA} and 20 give 28 for {SMD5}, while the bare
// digests of 20 and 16 bytes give 28 and 24.
struct HashCase {
  const char *scheme;
  size_t text_len;  // characters behind the prefix
};

class PasswdHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(PasswdHash, HashesAndChecksBack) {
  const auto &c = GetParam();
  berval pw = Bv("correct horse");
  berval hash;
  const char *text = "untouched";
  ASSERT_EQ(lutil_passwd_hash(&pw, c.scheme, &hash, &text), 0);
  EXPECT_EQ(text, nullptr);
  std::string value(hash.bv_val, hash.bv_len);
  EXPECT_EQ(value.substr(0, strlen(c.scheme)), c.scheme);
  EXPECT_EQ(value.size(), strlen(c.scheme) + c.text_len);
  // The salt is not known here, so the hash cannot be compared with a fixed text; checking it back
  // against the password is what proves it right.
  EXPECT_EQ(Check(value.c_str(), "correct horse"), 0);
  EXPECT_NE(Check(value.c_str(), "Correct horse"), 0);
  ber_memfree(hash.bv_val);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PasswdHash,
                         ::testing::Values(HashCase{"{SSHA}", 32}, HashCase{"{SHA}", 28},
                                           HashCase{"{SMD5}", 28}, HashCase{"{MD5}", 24}),
    vds_test::ByField(&HashCase::scheme));

// The same password must not give the same stored value twice, which rests on a new salt for each
// call. The null text argument is accepted.
TEST(PasswdHash, SaltedHashesDifferEachTime) {
  berval pw = Bv("pw"), a, b;
  ASSERT_EQ(lutil_passwd_hash(&pw, "{SSHA}", &a, nullptr), 0);
  ASSERT_EQ(lutil_passwd_hash(&pw, "{SSHA}", &b, nullptr), 0);
  EXPECT_NE(std::string(a.bv_val, a.bv_len), std::string(b.bv_val, b.bv_len));
  ber_memfree(a.bv_val);
  ber_memfree(b.bv_val);
}

// The result has no prefix, so it is in the form that the check compares as plain text. It is
// still an allocated copy that the caller frees.
TEST(PasswdHash, CleartextReturnsThePasswordWithoutPrefix) {
  berval pw = Bv("plain"), out;
  ASSERT_EQ(lutil_passwd_hash(&pw, "{CLEARTEXT}", &out, nullptr), 0);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), "plain");
  ber_memfree(out.bv_val);
}

struct RefusalCase {
  const char *scheme;
  const char *text;
};

class PasswdHashRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PasswdHashRefusal, ReportsTheCause) {
  // The output starts with stale contents so that the null pointer and zero length below prove the
  // refusal cleared it. The stale pointer is a string literal and must never reach ber_memfree.
  berval pw = Bv("x"), out = {5, const_cast<char *>("stale")};
  const char *text = nullptr;
  EXPECT_EQ(lutil_passwd_hash(&pw, GetParam().scheme, &out, &text), -1);
  EXPECT_STREQ(text, GetParam().text);
  EXPECT_EQ(out.bv_val, nullptr);
  EXPECT_EQ(out.bv_len, 0u);
}

// One unknown name, one without its closing brace and one without braces; all three give the same
// message.
INSTANTIATE_TEST_SUITE_P(Table, PasswdHashRefusal,
                         ::testing::Values(RefusalCase{"{CRYPT}", "scheme not recognized"},
                                           RefusalCase{"{SSHA", "scheme not recognized"},
                                           RefusalCase{"SSHA", "scheme not recognized"}),
    [](const auto &info) { return vds_test::Spelled(info.param.scheme); });

// Names match without regard to case and only up to the closing brace, so trailing text does no
// harm but a missing brace does. {CLEARTEXT} is known here although it has no check function.
TEST(PasswdScheme, KnowsTheRegisteredNames) {
  EXPECT_EQ(lutil_passwd_scheme("{SSHA}"), 1);
  EXPECT_EQ(lutil_passwd_scheme("{md5}"), 1);
  EXPECT_EQ(lutil_passwd_scheme("{CLEARTEXT}"), 1);
  EXPECT_EQ(lutil_passwd_scheme("{SSHA}trailing"), 1);
  EXPECT_EQ(lutil_passwd_scheme("{CRYPT}"), 0);
  EXPECT_EQ(lutil_passwd_scheme("{SSHA"), 0);
  EXPECT_EQ(lutil_passwd_scheme(nullptr), 0);
}

TEST(PasswdGenerate, DrawsFromTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890./";
  berval pw;
  ASSERT_EQ(lutil_passwd_generate(&pw, 8), 0);
  // The length leaves out the NUL, so 8 characters need a ninth byte for it.
  ASSERT_EQ(pw.bv_len, 8u);
  EXPECT_EQ(pw.bv_val[8], '\0');
  for (size_t i = 0; i < 8; i++) EXPECT_NE(alphabet.find(pw.bv_val[i]), std::string::npos);
  ber_memfree(pw.bv_val);
  // pw still holds the pointer freed just above. A refused length of zero replaces it with null,
  // so a later free through pw could not release it twice.
  EXPECT_EQ(lutil_passwd_generate(&pw, 0), -1);
  EXPECT_EQ(pw.bv_val, nullptr);
}

TEST(SaltFormat, AcceptsAndIgnores) { EXPECT_EQ(lutil_salt_format("%.2s"), 0); }

}  // namespace
