// Helpers of the control codec tests: a session that never connects, values written with the
// BER encoder, and received controls whose value sits in a block of exactly its own size, so
// that a read past it is caught.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ber/support.h"
#include "client_int.h"
#include "ldap/support.h"
#include "case_name.h"

namespace ldap_test {

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoInit);
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
  }
  void TearDown() override { ldap_destroy(ld_); }
  LDAP *ld_ = nullptr;
};

template <class Case>
class CodecTable : public CodecTest, public ::testing::WithParamInterface<Case> {};

// The bytes that write puts into a DER element.
inline std::string Encoded(const std::function<void(BerElement *)> &write) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  write(ber);
  std::string out(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  ber_free(ber, 1);
  return out;
}

// The bytes of a berval handed out by an encoder, which releases it.
inline std::string Taken(struct berval *bv) {
  std::string out = bv->bv_val != nullptr ? std::string(bv->bv_val, bv->bv_len) : "(none)";
  ber_memfree(bv->bv_val);
  BER_BVZERO(bv);
  return out;
}

inline std::string Text(const struct berval &bv) {
  return bv.bv_val != nullptr ? std::string(bv.bv_val, bv.bv_len) : "(none)";
}

// A response control as received, with its value (or none) in a block of its own size.
class ReceivedControl {
 public:
  ReceivedControl(const char *oid, const std::string &value, bool has_value = true)
      : bytes_(new char[value.size()]) {
    value.copy(bytes_.get(), value.size());
    ctrl_.ldctl_oid = const_cast<char *>(oid);
    if (has_value) ctrl_.ldctl_value = {value.size(), bytes_.get()};
  }
  // A control whose value is given in hexadecimal; no text: a control without value.
  static ReceivedControl FromHex(const char *oid, const char *hex) {
    return ReceivedControl(oid, ber_test::FromHex(hex != nullptr ? hex : ""), hex != nullptr);
  }
  LDAPControl *get() { return &ctrl_; }

 private:
  std::unique_ptr<char[]> bytes_;
  LDAPControl ctrl_{};
};

}  // namespace ldap_test
