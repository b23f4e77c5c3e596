// A fixture for the referral tests: a version-3 session on the scripted peer A, and a second
// peer B that referrals point to. Each test sets both scripts before Connect(); the session is
// released and both scripts are checked at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap-int.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace ldap_test {

class TwoPeers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kNoInit); }
  void Connect() {
    a_.Start();
    b_.Start();
    ASSERT_EQ(ldap_initialize(&ld_, a_.Url().c_str()), LDAP_SUCCESS);
    int three = 3;
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &three), LDAP_OPT_SUCCESS);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
    EXPECT_EQ(a_.Finish(), "");
    EXPECT_EQ(b_.Finish(), "");
  }
  // An ldap URL of the peer with the rest (DN and further parts) behind its "/".
  static std::string UrlOf(ScriptedPeer &p, const char *rest) {
    return "ldap://127.0.0.1:" + std::to_string(p.Port()) + "/" + rest;
  }
  // The message types of a chain and their IDs, as "type:id".
  static std::vector<std::string> Chain(LDAPMessage *lm) {
    std::vector<std::string> out;
    for (; lm != nullptr; lm = lm->lm_chain)
      out.push_back(std::to_string(ldap_msgtype(lm)) + ":" + std::to_string(ldap_msgid(lm)));
    return out;
  }

  ScriptedPeer a_, b_;
  LDAP *ld_ = nullptr;
};

}  // namespace ldap_test
