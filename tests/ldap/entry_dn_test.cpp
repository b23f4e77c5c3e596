// The DN of a search entry message, as a copy and in place with the element left at the
// entry's attributes.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A session handle that reads no configuration files, released at the end.
class Handle {
 public:
  Handle() {
    setenv("LDAPNOINIT", "1", 1);
    EXPECT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
  }
  ~Handle() { ldap_unbind_ext(ld_, nullptr, nullptr); }
  LDAP *get() const { return ld_; }

 private:
  LDAP *ld_ = nullptr;
};

// A search entry message holding the given encoding, read position at its first byte (where
// the reader leaves a message, behind the message ID).
LDAPMessage *Entry(BerElement *encoded) {
  berval bv;
  EXPECT_EQ(ber_flatten2(encoded, &bv, 0), 0);
  auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
  lm->lm_msgtype = LDAP_RES_SEARCH_ENTRY;
  lm->lm_ber = ber_init(&bv);
  ber_free(encoded, 1);
  return lm;
}

// An entry with two attributes, and the controls of its message after it.
LDAPMessage *GoodEntry() {
  BerElement *ber = ber_alloc_t(0);
  EXPECT_NE(ber_printf(ber, "t{s{{s[ss]}{s[s]}}}t{{s}}", LDAP_RES_SEARCH_ENTRY, "cn=a,o=x", "cn",
                       "a", "b", "sn", "c", ber_tag_t{0xa0}, "1.2.3"),
            -1);
  return Entry(ber);
}

// The entry's bytes cut short inside the DN.
LDAPMessage *TruncatedEntry() {
  BerElement *ber = ber_alloc_t(0);
  ber_write(ber, "\x64\x05\x04\x08" "cn", 6, 0);
  return Entry(ber);
}

TEST(GetDn, CopiesTheDnAndLeavesTheMessageAlone) {
  Handle ld;
  LDAPMessage *lm = GoodEntry();
  const char *before = lm->lm_ber->ber_ptr;
  char *dn = ldap_get_dn(ld.get(), lm);
  ASSERT_NE(dn, nullptr);
  EXPECT_STREQ(dn, "cn=a,o=x");
  EXPECT_EQ(lm->lm_ber->ber_ptr, before);
  ber_memfree(dn);
  ldap_msgfree(lm);
}

TEST(GetDn, DecodingErrorGoesToTheHandle) {
  Handle ld;
  LDAPMessage *lm = TruncatedEntry();
  EXPECT_EQ(ldap_get_dn(ld.get(), lm), nullptr);
  EXPECT_EQ(ld.get()->ld_errno, LDAP_DECODING_ERROR);
  berval dn;
  BerElement *ber = reinterpret_cast<BerElement *>(1);
  EXPECT_EQ(ldap_get_dn_ber(ld.get(), lm, &ber, &dn), LDAP_DECODING_ERROR);
  EXPECT_EQ(ber, nullptr);
  EXPECT_EQ(dn.bv_val, nullptr);
  EXPECT_EQ(ldap_get_dn_ber(ld.get(), lm, nullptr, &dn), LDAP_DECODING_ERROR);
  ldap_msgfree(lm);
}

TEST(GetDnBer, PointsIntoTheMessageAndEndsWithTheAttributes) {
  Handle ld;
  LDAPMessage *lm = GoodEntry();
  berval dn;
  BerElement *ber = nullptr;
  ASSERT_EQ(ldap_get_dn_ber(ld.get(), lm, &ber, &dn), LDAP_SUCCESS);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(std::string(dn.bv_val, dn.bv_len), "cn=a,o=x");
  EXPECT_GE(dn.bv_val, lm->lm_ber->ber_buf);
  EXPECT_LT(dn.bv_val, lm->lm_ber->ber_end);
  // The element reads the attribute list and nothing after it.
  char *type = nullptr;
  BervalArray values = nullptr;
  ASSERT_NE(ber_scanf(ber, "{a[W]}", &type, &values), LBER_ERROR);
  EXPECT_STREQ(type, "cn");
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(std::string(values[1].bv_val, values[1].bv_len), "b");
  ber_memfree(type);
  ber_bvarray_free(values);
  ASSERT_NE(ber_scanf(ber, "{a[W]}", &type, &values), LBER_ERROR);
  EXPECT_STREQ(type, "sn");
  ber_memfree(type);
  ber_bvarray_free(values);
  ber_len_t left = 99;
  ASSERT_EQ(ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &left), 0);
  EXPECT_EQ(left, 0u);  // the message's controls are out of reach
  ber_free(ber, 0);

  // Without an element the DN alone.
  ASSERT_EQ(ldap_get_dn_ber(ld.get(), lm, nullptr, &dn), LDAP_SUCCESS);
  EXPECT_EQ(std::string(dn.bv_val, dn.bv_len), "cn=a,o=x");
  ldap_msgfree(lm);
}

}  // namespace
