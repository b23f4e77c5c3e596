// Schemes registered after the built-ins, and the end of the registry. A binary of its own:
// these tests change the process-wide registry.
#include <gtest/gtest.h>

#include <cstring>

#include "vds/util.h"

namespace {

berval Bv(const char *s) { return berval{strlen(s), const_cast<char *>(s)}; }

int always_match(const berval *, const berval *, const berval *, const char **) { return 0; }

int reverse_hash(const berval *, const berval *passwd, berval *hash, const char **) {
  ber_dupbv(hash, passwd);
  for (size_t i = 0; i < hash->bv_len / 2; i++)
    std::swap(hash->bv_val[i], hash->bv_val[hash->bv_len - 1 - i]);
  return 0;
}

TEST(PasswdRegistry, LaterSchemesComeFirstAndDestroyEmptiesTheList) {
  berval stored = Bv("{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="), wrong = Bv("wrong");
  EXPECT_NE(lutil_passwd(&stored, &wrong, nullptr, nullptr), 0);

  static berval sha_override = BER_BVC("{SHA}");
  ASSERT_EQ(lutil_passwd_add(&sha_override, always_match, nullptr), 0);
  EXPECT_EQ(lutil_passwd(&stored, &wrong, nullptr, nullptr), 0) << "the newer {SHA} is tried first";
  // A scheme without a hash function is refused for hashing.
  berval out;
  const char *text = nullptr;
  EXPECT_EQ(lutil_passwd_hash(&wrong, "{SHA}", &out, &text), -1);
  EXPECT_STREQ(text, "scheme provided no hash function");

  static berval rev = BER_BVC("{REV}");
  ASSERT_EQ(lutil_passwd_add(&rev, nullptr, reverse_hash), 0);
  EXPECT_EQ(lutil_passwd_scheme("{rev}"), 1);
  berval pw = Bv("abc");
  ASSERT_EQ(lutil_passwd_hash(&pw, "{REV}", &out, nullptr), 0);
  EXPECT_STREQ(out.bv_val, "cba");
  ber_memfree(out.bv_val);

  lutil_passwd_destroy();
  EXPECT_EQ(lutil_passwd_scheme("{SSHA}"), 0) << "built-ins are not registered again";
  berval plain = Bv("same");
  EXPECT_EQ(lutil_passwd(&plain, &plain, nullptr, nullptr), 0) << "plain text still compares";
  EXPECT_EQ(lutil_passwd(&stored, &stored, nullptr, nullptr), 1);
}

}  // namespace
