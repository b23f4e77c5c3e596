// The bind request through its decoder and the frontend: the policy for anonymous,
// unauthenticated and simple binds with its codes and texts, the version checks, SASL refusals,
// the identity installed on success, and the log lines.
#include <string>
#include <vector>

#include "base/request_settings.h"
#include "case_name.h"
#include "frontend/bind.h"
#include "frontend_fixture.h"

namespace frontend_test {
namespace {

using vds_test::CaseName;

// The negative value do_bind returns in place of an LDAP result code when the connection has to be
// closed.
constexpr int kDisconnect = -1025;

// One bind under one policy. Which of dn and password is empty decides the kind of bind: both
// empty is anonymous, a DN alone is unauthenticated, and both filled is a simple bind.
struct PolicyCase {
  const char *name;
  unsigned allows;
  unsigned disallows;
  const char *dn;
  const char *password;
  int err;
  const char *text;
  bool bound;  // the connection holds the DN afterwards
};

class BindPolicy : public FrontendTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(BindPolicy, AnswersWithItsCodeAndText) {
  const PolicyCase &c = GetParam();
  AddDb("o=org");
  // The masks are assigned, not merged, so a row states its whole policy and 0 means that no
  // optional behaviour is switched on or off.
  global_allows = c.allows;
  global_disallows = c.disallows;
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, c.dn, c.password)), c.err);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, c.err);
  EXPECT_EQ(sent()[0].text, c.text);
  // Code 0 alone does not show that an identity was installed. "password without DN allowed" also
  // answers 0, yet must leave the connection anonymous.
  if (c.bound) {
    EXPECT_EQ(std::string(conn_.c_dn.bv_val, conn_.c_dn.bv_len), c.dn);
    EXPECT_EQ(conn_.c_authz.sai_method, LDAP_AUTH_SIMPLE);
  } else {
    EXPECT_TRUE(BER_BVISEMPTY(&conn_.c_dn));
  }
  // A simple bind has no SASL mechanism, so this stays empty in every row, accepted or refused.
  EXPECT_TRUE(BER_BVISEMPTY(&conn_.c_authmech));
}

// In LDAP 48 is inappropriateAuthentication, 49 invalidCredentials and 53 unwillingToPerform.
// Allowing a DN without password does not get round the ban on anonymous binds: with both bits set
// the answer is 48, not 0. A DN outside every database gets a bare 49 with no text to tell the
// client why.
INSTANTIATE_TEST_SUITE_P(
    Policies, BindPolicy,
    ::testing::Values(
        PolicyCase{"anonymous", 0, 0, "", "", 0, "", false},
        PolicyCase{"anonymous disallowed", 0, VDS_DISALLOW_BIND_ANON, "", "", 48,
                   "anonymous bind disallowed", false},
        PolicyCase{"password without DN", 0, 0, "", "secret", 49, "", false},
        PolicyCase{"password without DN allowed", VDS_ALLOW_BIND_ANON_CRED, 0, "", "secret", 0, "",
                   false},
        PolicyCase{"DN without password", 0, 0, "cn=a,o=org", "", 53,
                   "unauthenticated bind (DN with no password) disallowed", false},
        PolicyCase{"DN without password allowed", VDS_ALLOW_BIND_ANON_DN, 0, "cn=a,o=org", "", 0,
                   "", false},
        PolicyCase{"DN without password allowed but anonymous disallowed", VDS_ALLOW_BIND_ANON_DN,
                   VDS_DISALLOW_BIND_ANON, "cn=a,o=org", "", 48, "anonymous bind disallowed",
                   false},
        PolicyCase{"simple disallowed", 0, VDS_DISALLOW_BIND_SIMPLE, "cn=a,o=org", "secret", 53,
                   "unwilling to perform simple authentication", false},
        PolicyCase{"no database holds the DN", 0, 0, "cn=a,o=elsewhere", "secret", 49, "", false},
        PolicyCase{"simple", 0, 0, "cn=a,o=org", "secret", 0, "", true}),
    [](const ::testing::TestParamInfo<PolicyCase> &info) { return CaseName(info.param.name); });

// The body is encoded when the row is built and held in a std::string, so it may contain zero
// bytes.
struct RequestCase {
  const char *name;
  std::string body;
  int err;
  const char *text;
};
class BindRequests : public FrontendTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BindRequests, RefuseBadRequests) {
  AddDb("o=org");
  const RequestCase &c = GetParam();
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, c.body), c.err);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, c.err);
  EXPECT_EQ(sent()[0].text, c.text);
}

// Version 2 has a text of its own because a setting can allow it, while 1 and 4 are outside the
// supported range. Method 0x81 is neither the simple tag 0x80, logged further down as method=128,
// nor the SASL tag 0xa3.
INSTANTIATE_TEST_SUITE_P(
    Requests, BindRequests,
    ::testing::Values(
        RequestCase{"invalid DN", SimpleBindBody(3, "not a dn", "x"), 34, "invalid DN"},
        RequestCase{"version 1", SimpleBindBody(1, "", ""), 2,
                    "requested protocol version not supported"},
        RequestCase{"version 4", SimpleBindBody(4, "", ""), 2,
                    "requested protocol version not supported"},
        RequestCase{"version 2", SimpleBindBody(2, "", ""), 2,
                    "historical protocol version requested, use LDAPv3 instead"},
        RequestCase{"unknown method", BindBodyWithMethod(3, "", 0x81), 7,
                    "unknown authentication method"},
        RequestCase{"SASL without mechanism", SaslBindBody(3, "", "", nullptr), 7,
                    "no SASL mechanism provided"}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return CaseName(info.param.name); });

// The allowance covers simple binds only. The first bind succeeds and records protocol 2; the SASL
// bind on the same connection then ends it, so the single reply counted at the end belongs to the
// first bind.
TEST_F(BindRequests, VersionTwoIsAcceptedWhenAllowedButNotForSasl) {
  global_allows = VDS_ALLOW_BIND_V2;
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(2, "", "")), 0);
  EXPECT_EQ(conn_.c_protocol, 2);
  std::string creds = "c";
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SaslBindBody(2, "", "PLAIN", &creds)), kDisconnect);
  ASSERT_EQ(sent().size(), 1u);  // the notice of disconnection goes to the socket
}

TEST_F(BindRequests, UndecodableRequestsCloseTheConnection) {
  // The first body holds a version and nothing after it, the second is an empty bind element. The
  // explicit lengths matter: without one, the second string would stop at its zero byte.
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, std::string("\x60\x03\x02\x01\x03", 5)), kDisconnect);
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, std::string("\x60\x00", 2)), kDisconnect);
  EXPECT_TRUE(sent().empty());
}

TEST_F(BindRequests, DatabaseWithoutBindSlotIsUnwilling) {
  BackendDB *be = AddDb("o=org");
  // The copy keeps the change away from the type the database pointed to before. It is static
  // because be_info still points at it after the test body returns, while the fixture is torn
  // down.
  static BackendType no_bind;
  no_bind = *be->be_info;
  no_bind.bi_op_bind = nullptr;
  be->be_info = &no_bind;
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "cn=a,o=org", "pw")), 53);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, "operation not supported within naming context");
}

TEST_F(BindRequests, CriticalManageDsaItIsInappropriate) {
  ASSERT_EQ(register_supported_control2("2.16.840.1.113730.3.4.2", VDS_USE_SEARCH | VDS_USE_BIND,
                                        nullptr, nullptr, 0, &vds_cids.sc_manageDSAit),
            0);
  // Stands in for a parsed control: it marks manageDSAit critical on the operation and then goes
  // on to the real fe_op_bind, which must refuse it with 12, unavailableCriticalExtension.
  struct Hook {
    static int Bind(Operation *op, Reply *rs) {
      op->o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_CRITICAL;
      return fe_op_bind(op, rs);
    }
  };
  frontendDB->be_info->bi_op_bind = Hook::Bind;
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "", "")), 12);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, "manageDSAit control inappropriate");
  // The version is recorded on the connection even though the bind was refused.
  EXPECT_EQ(conn_.c_protocol, 3);
}

TEST_F(BindRequests, SuccessInstallsTheIdentityAndLogsIt) {
  AddDb("o=org");
  // The database reports another DN than the one asked for. That DN becomes c_dn, while c_ndn
  // keeps the normalized DN of the request, "cn=a,o=org".
  db_seen().bound_dn = "cn=Mapped,o=org";
  std::string log;
  EXPECT_EQ(RunLogged(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "CN=A,O=Org", "pw"), &log), 0);
  EXPECT_EQ(std::string(conn_.c_dn.bv_val, conn_.c_dn.bv_len), "cn=Mapped,o=org");
  EXPECT_EQ(std::string(conn_.c_ndn.bv_val, conn_.c_ndn.bv_len), "cn=a,o=org");
  EXPECT_NE(conn_.c_authz_backend, nullptr);
  // The request is logged with the DN in its tidied form, "CN=A,O=Org" becoming "cn=A,o=Org". The
  // second line names the identity that was installed.
  EXPECT_NE(log.find("conn=1000 op=1 BIND dn=\"cn=A,o=Org\" method=128\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("conn=1000 op=1 BIND dn=\"cn=Mapped,o=org\" mech=SIMPLE ssf=0\n"),
            std::string::npos)
      << log;
}

TEST_F(BindRequests, FailedBindLeavesABoundConnectionAnonymous) {
  AddDb("o=org");
  // Without a bound connection to start from, the checks for an anonymous one below would prove
  // nothing.
  ASSERT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "cn=a,o=org", "pw")), 0);
  ASSERT_FALSE(BER_BVISEMPTY(&conn_.c_dn));
  db_seen().bind_result = 49;
  std::string log;
  EXPECT_EQ(RunLogged(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "cn=a,o=org", "wrong"), &log),
            49);
  EXPECT_TRUE(BER_BVISEMPTY(&conn_.c_dn));
  EXPECT_TRUE(BER_BVISEMPTY(&conn_.c_ndn));
  // The old identity is dropped before the new request is logged, so the implicit anonymous line
  // has to come first. Both carry op=2, the second operation on this connection.
  const std::size_t implicit = log.find("conn=1000 op=2 BIND anonymous mech=implicit ssf=0\n");
  const std::size_t request = log.find("conn=1000 op=2 BIND dn=\"cn=a,o=org\" method=128\n");
  ASSERT_NE(implicit, std::string::npos) << log;
  ASSERT_NE(request, std::string::npos) << log;
  EXPECT_LT(implicit, request);
}

TEST_F(BindRequests, SimpleBindEndsASaslExchange) {
  AddDb("o=org");
  conn_.c_sasl_bind_in_progress = 1;
  // The third argument asks for an allocated copy, so the connection owns the name and it can be
  // released when the exchange is dropped.
  ber_str2bv("DIGEST-MD5", 0, 1, &conn_.c_sasl_bind_mech);
  EXPECT_EQ(Run(do_bind, LDAP_REQ_BIND, SimpleBindBody(3, "", "")), 0);
  EXPECT_EQ(conn_.c_sasl_bind_in_progress, 0);
  EXPECT_TRUE(BER_BVISNULL(&conn_.c_sasl_bind_mech));
}

// The bind request's fields are read one by one unless the element is traced: simple binds
// (anonymous, with a DN, a policy refusal) and a SASL bind, whole or with a byte changed
// anywhere, must come to the same outcome both ways.
TEST_F(BindRequests, RequestsDecodeAlikeWhetherOrNotTheirElementIsTraced) {
  AddDb("o=org");
  const std::string creds = "secret";
  for (const std::string &body :
       {SimpleBindBody(3, "", ""), SimpleBindBody(3, "cn=Someone,o=org", "pw"),
        SimpleBindBody(3, "", "pw"), SaslBindBody(3, "", "PLAIN", &creds)})
    ExpectAlikeTracedOrNot(do_bind, LDAP_REQ_BIND, body);
}

}  // namespace
}  // namespace frontend_test
