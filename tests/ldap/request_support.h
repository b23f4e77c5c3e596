// Helpers of the request tests: a version-3 session on a scripted peer, the control the
// requests carry, and hexadecimal text of literal strings for the expected PDUs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ber/support.h"
#include "client_int.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"
#include "case_name.h"

namespace ldap_test {

inline std::string HexText(const std::string &text) { return ber_test::HexOf(text); }

// A critical control without value, "1.2.3", and its encoding inside a request's [0] Controls.
inline LDAPControl kCritical{const_cast<char *>("1.2.3"), BER_BVNULL, 1};
inline LDAPControl *kControls[] = {&kCritical, nullptr};
inline const std::string kControlsHex = "a00c""300a""0405312e322e33""0101ff";

// A critical client control: no client control is implemented, so it refuses every request.
inline LDAPControl kCriticalClient{const_cast<char *>("1.2.4"), BER_BVNULL, 1};
inline LDAPControl *kClientControls[] = {&kCriticalClient, nullptr};

// The session's script is set on peer_ before Connect().
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kNoInit); }
  void Connect(int version = 3) {
    peer_.Start();
    ASSERT_EQ(ldap_initialize(&ld_, peer_.Url().c_str()), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind_ext(ld_, nullptr, nullptr);
    EXPECT_EQ(peer_.Finish(), "");
  }
  // True while the session has not connected, so nothing was sent.
  bool NothingSent() const { return ld_->ld_session->ld_defconn == nullptr; }
  // The peer reads one request, answers it and sees the session unbind.
  void AnswerOnce(const std::string &response) {
    peer_.Accept().Receive().Send(response).Expect(Unbind(2)).ExpectClosed();
  }

  ScriptedPeer peer_;
  LDAP *ld_ = nullptr;
};

template <class Case>
class RequestTable : public RequestTest, public ::testing::WithParamInterface<Case> {};

}  // namespace ldap_test
