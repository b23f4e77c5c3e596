// The clients of one request stop waiting after an interrupt: with a critical abandon the
// interrupt is due at once, so each abandons its request and ends with status 118.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/client_run.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace {

struct InterruptCase {
  const char *name;
  const char *client;
  std::vector<std::string> operands;
};

class OneRequestInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(OneRequestInterrupt, AbandonsTheRequestAndEndsWith118) {
  const InterruptCase &c = GetParam();
  ldap_test::ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(ldap_test::Result(1, LDAP_RES_BIND, 0))
      .Receive()
      .Expect(ber_test::FromHex("3006" "020103" "500102"))  // abandon of message 2
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  std::vector<std::string> args = {"-x", "-e", "!abandon", "-H", peer.Url()};
  args.insert(args.end(), c.operands.begin(), c.operands.end());
  tools_test::ClientResult result = tools_test::RunClient(c.client, args);
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(result.err, "got interrupt, abandon got 0: Success\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 118);
}

INSTANTIATE_TEST_SUITE_P(Clients, OneRequestInterrupt, ::testing::Values(
    InterruptCase{"Dirmatch", DIRMATCH, {"cn=a", "sn:x"}},
    InterruptCase{"Dirrekey", DIRREKEY, {"-s", "new"}},
    InterruptCase{"Dirself", DIRSELF, {}},
    InterruptCase{"Dirxreq", DIRXREQ, {"refresh", "dc=x"}}),
    vds_test::ByName());

}  // namespace
