// The request controls of the -e extensions as the test client sends them to a scripted peer:
// their order and bytes on a who-am-I request after an anonymous bind, the session-tracking
// value on the bind and the request, and what an interrupt does while the client waits.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/client_run.h"
#include "clients/tools/forked.h"
#include "common.h"
#include "ldap-int.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace {

using ldap_test::ScriptedPeer;
using tools_test::ClientProcess;
using tools_test::ClientResult;
using tools_test::RunClient;
using Args = std::vector<std::string>;

constexpr char kClient[] = TOOL_TEST_CLIENT;

// Message IDs count up from 1 in each session: the bind is 1, so its answer must carry 1, and the
// who-am-I that follows is answered with 2.
std::string BindOk() { return ldap_test::Result(1, LDAP_RES_BIND, 0); }
std::string WhoAmIAnswer(int id) {
  return ldap_test::Extended(id, 0, "", nullptr, "dn:cn=me");
}

// The controls of a request PDU: "oid T|F hex-value|-;" each, in order.
std::string ControlsOf(const std::string &pdu) {
  // ber_init copies the bytes into the new element, so pdu is only read despite the const_cast,
  // and ber_free(ber, 1) below releases the copy.
  berval bv{pdu.size(), const_cast<char *>(pdu.data())};
  BerElement *ber = ber_init(&bv);
  ber_len_t len;
  ber_int_t id;
  berval op;
  // This text survives unless every decoding step succeeds, so a broken PDU cannot pass for one
  // without controls, which gives "".
  std::string out = "(undecodable)";
  LDAPControl **ctrls = nullptr;
  // The steps follow the message layout: outer sequence header, message ID, the whole operation in
  // one skip, then whatever is left as controls. The && keeps a later step from reading at a wrong
  // position after an earlier one fails.
  if (ber_skip_tag(ber, &len) != LBER_ERROR && ber_get_int(ber, &id) != LBER_ERROR &&
      ber_skip_element(ber, &op) != LBER_ERROR && ldap_pvt_get_controls(ber, &ctrls) == 0) {
    out.clear();
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
      // A null bv_val means that the control has no value at all and prints "-". A value that is
      // present but holds no bytes would print nothing there, so the two stay distinct.
      const berval &v = (*c)->ldctl_value;
      out += std::string((*c)->ldctl_oid) + ((*c)->ldctl_critical ? " T " : " F ") +
             (v.bv_val != nullptr ? ber_test::HexOf(v.bv_val, v.bv_len) : "-") + ";";
    }
  }
  ldap_controls_free(ctrls);
  ber_free(ber, 1);
  return out;
}

std::string Hex(const std::string &text) { return ber_test::HexOf(text); }

// Runs the client's who-am-I with the options (-H and the operand are added); the PDUs the
// peer received: the bind, the request and the unbind.
std::vector<std::string> WhoAmIExchange(const Args &options, ClientResult *result) {
  // The bind and the who-am-I are taken as they come and left to the caller to compare, while the
  // unbind is fixed in the script. Its ID is 3 because exactly two requests precede it, so an
  // extra request from the client fails the script.
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(BindOk())
      .Receive()
      .Send(WhoAmIAnswer(2))
      .Expect(ldap_test::Unbind(3))
      .ExpectClosed();
  peer.Start();
  Args args = options;
  args.push_back("-H");
  args.push_back(peer.Url());
  args.push_back("whoami");
  *result = RunClient(kClient, args);
  // Finish comes before Received so that the unbind is among the PDUs returned. The check is an
  // EXPECT because the ASSERT macros need a function that returns void.
  EXPECT_EQ(peer.Finish(), "");
  return peer.Received();
}

struct ControlsCase {
  const char *name;
  Args args;
  std::string controls;            // on the who-am-I request
  // By default a case demands a bind without controls and, through err below, an empty standard
  // error.
  std::string bind_controls = "";  // on the bind
  std::string err = "";
};

// The instances are registered as Cases/RequestControls, so the plain TESTs further down can use
// the name RequestControls without mixing two fixtures in one suite.
class RequestControls : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(RequestControls, CarriedInTheTablesOrder) {
  const ControlsCase &c = GetParam();
  ClientResult result;
  Args args = {"-x"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto received = WhoAmIExchange(args, &result);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "authzid: dn:cn=me\n");
  EXPECT_EQ(result.status, 0);
  // The size is asserted, not just expected, because the next lines index into the vector.
  ASSERT_EQ(received.size(), 3u);  // the bind, the request and the unbind
  EXPECT_EQ(ControlsOf(received[0]), c.bind_controls);
  EXPECT_EQ(ControlsOf(received[1]), c.controls);
}

// The order on the wire does not follow the command line: noop given before !relax still goes out
// after it, and -E controls precede the generic -e OIDs. A leading "!" makes a control critical,
// and a second -M does the same for its control. Values after a generic OID are base64, so QUJD
// becomes 414243. The chaining value 30060a01010a0102 is a sequence of two enumerated numbers, 1
// for chainingRequired and 2 for referralsPreferred. An assertion that fails to parse is reported,
// yet the control is sent without a value and the run ends with status 0.
INSTANTIATE_TEST_SUITE_P(Cases, RequestControls, ::testing::Values(
    ControlsCase{"NoneWithoutExtensions", {}, ""},
    ControlsCase{"RelaxBeforeNoopBeforeExtras", {"-e", "noop", "-e", "!relax", "-E", "1.9.9"},
                 "1.3.6.1.4.1.4203.666.5.12 T -;1.3.6.1.4.1.4203.666.5.2 F -;1.9.9 F -;"},
    ControlsCase{"EveryKindInOrder",
                 {"-e", "1.2.3=QUJD", "-E", "1.9.9", "-e",
                  "chaining=chainingRequired/referralsPreferred",
                  "-e", "!postread", "-e", "preread=cn,sn", "-e", "ppolicy", "-e", "noop", "-M",
                  "-M", "-e", "relax", "-e", "!authzid=dn:cn=x", "-e", "!assert=(cn=a)"},
                 "1.3.6.1.1.12 T a3070402636e040161;"
                 "2.16.840.1.113730.3.4.18 T " + Hex("dn:cn=x") + ";"
                 "1.3.6.1.4.1.4203.666.5.12 F -;"
                 "2.16.840.1.113730.3.4.2 T -;"
                 "1.3.6.1.4.1.4203.666.5.2 F -;"
                 "1.3.6.1.4.1.42.2.27.8.5.1 F -;"
                 "1.3.6.1.1.13.1 F 30080402636e0402736e;"
                 "1.3.6.1.1.13.2 T 3000;"
                 "1.3.6.1.4.1.4203.666.11.3 F 30060a01010a0102;"
                 "1.9.9 F -;"
                 "1.2.3 F 414243;",
                 "1.3.6.1.4.1.42.2.27.8.5.1 F -;"},
    ControlsCase{"ManageDsaItOnceIsNotCritical", {"-M"}, "2.16.840.1.113730.3.4.2 F -;"},
    ControlsCase{"ProxydnIsAnOctetString", {"-e", "!proxydn=cn=x"},
                 "2.16.840.1.113730.3.4.12 T 0404636e3d78;"},
    ControlsCase{"ChainingWithoutValueHasNone", {"-e", "chaining"},
                 "1.3.6.1.4.1.4203.666.11.3 F -;"},
    ControlsCase{"ChainingResolveOnly", {"-e", "!chaining=referralsRequired"},
                 "1.3.6.1.4.1.4203.666.11.3 T 30030a0103;"},
    ControlsCase{"PrereadWithoutAttributesIsAnEmptySequence", {"-e", "!preread"},
                 "1.3.6.1.1.13.1 T 3000;"},
    ControlsCase{"GenericControlsLast", {"-e", "!1.2.3", "-e", "1.2.4=AAE=", "-E", "1.9.9"},
                 "1.9.9 F -;1.2.3 T -;1.2.4 F 0001;"},
    ControlsCase{"AssertionThatDoesNotParseGoesWithoutValue", {"-e", "assert=(cn=a"},
                 "1.3.6.1.1.12 F -;", "", "Unable to create assertion value \"(cn=a\" (-3)\n"}),
    vds_test::ByName());

// The lengths add up from the inside: the 24-byte control OID takes 26 bytes with its header and
// TRUE takes 3, giving 0x1d. With the two outer headers the controls take 33 bytes, the ID 3 and
// the operation 27, together 63 or 0x3f.
TEST(RequestControls, ExactBytesOfTheRequest) {
  ClientResult result;
  auto received = WhoAmIExchange({"-x", "-e", "!noop"}, &result);
  ASSERT_EQ(received.size(), 3u);
  // {2, Extended {[0] who-am-I}, [0] {{noop OID, TRUE}}}
  EXPECT_EQ(ber_test::HexOf(received[1]),
            "303f""020102""7719""8017" + Hex("1.3.6.1.4.1.4203.1.11.3") +
                "a01f""301d""0418" + Hex("1.3.6.1.4.1.4203.666.5.2") + "0101ff");
}

// The session-tracking value as this host makes it: source IP, host name, format and identity.
std::string ExpectedTrackingValue(const std::string &identity) {
  char name[256] = "";
  gethostname(name, sizeof name);
  std::string ip;
  // If the host name does not resolve to an IPv4 address, ip stays empty and the expected value
  // starts with an empty string instead of an address.
  if (hostent *h = gethostbyname(name); h != nullptr && h->h_addrtype == AF_INET) {
    // The address is copied out because the entries of h_addr_list are char pointers, which
    // promise no alignment for an in_addr.
    in_addr a;
    memcpy(&a, h->h_addr_list[0], sizeof a);
    ip = inet_ntoa(a);
  }
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{ssss}", ip.c_str(), name, "1.3.6.1.4.1.21008.108.63.1.3", identity.c_str());
  return ber_test::HexOf(ldap_test::Bytes(ber));
}

TEST(RequestControls, SessionTrackingOnTheBindAndTheRequests) {
  ClientResult result;
  // ppolicy is given last but expected first, and both PDUs must carry the same tracking value,
  // with the -D name as its identity.
  auto received = WhoAmIExchange(
      {"-x", "-D", "cn=me", "-w", "pw", "-e", "sessiontracking", "-e", "ppolicy"}, &result);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(received.size(), 3u);
  std::string tracking =
      "1.3.6.1.4.1.21008.108.63.1 F " + ExpectedTrackingValue("cn=me") + ";";
  EXPECT_EQ(ControlsOf(received[0]), "1.3.6.1.4.1.42.2.27.8.5.1 F -;" + tracking);
  EXPECT_EQ(ControlsOf(received[1]), "1.3.6.1.4.1.42.2.27.8.5.1 F -;" + tracking);
}

// The identity of the value: the SASL authorisation identity, else the authentication
// identity, else the bind DN, else empty.
struct IdentityCase {
  const char *name;
  // A null pointer in the three inputs stands for an identity that was not given. The expected
  // identity must not be null, since it is turned into a std::string.
  const char *authzid;
  const char *authcid;
  const char *dn;
  const char *identity;
};

class TrackingIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(TrackingIdentity, NamesTheFirstIdentityGiven) {
  const IdentityCase &c = GetParam();
  // The lambda overwrites the client's global variables, so it runs in a child process and leaves
  // those of the test process alone.
  auto run = tools_test::RunForked([&] {
    sasl_authz_id = const_cast<char *>(c.authzid);
    sasl_authc_id = const_cast<char *>(c.authcid);
    binddn = const_cast<char *>(c.dn);
    LDAP *ld = nullptr;
    // The explicit std::string keeps both return statements of the lambda at one type, which its
    // deduced return type requires.
    if (ldap_create(&ld) != LDAP_SUCCESS) return std::string("(no session)");
    berval value{0, nullptr};
    std::string out = st_value(ld, &value) == 0 ? ber_test::HexOf(value.bv_val, value.bv_len)
                                                 : "(failed)";
    ber_memfree(value.bv_val);
    ldap_destroy(ld);
    return out;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.result, ExpectedTrackingValue(c.identity));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackingIdentity, ::testing::Values(
    IdentityCase{"AuthorisationIdentityFirst", "u:z", "c", "cn=me", "u:z"},
    IdentityCase{"ThenAuthenticationIdentity", nullptr, "c", "cn=me", "c"},
    IdentityCase{"ThenBindDn", nullptr, nullptr, "cn=me", "cn=me"},
    IdentityCase{"ElseEmpty", nullptr, nullptr, nullptr, ""}),
    vds_test::ByName());

// ---- Interrupts ------------------------------------------------------------------------------

// Waits until the peer has read count PDUs (at most five seconds).
bool WaitForPdus(ScriptedPeer &peer, size_t count) {
  // The limit is 500 polls of 10 ms. Comparing with >= keeps a PDU that arrives between two polls
  // from being missed.
  for (int i = 0; i < 500; i++) {
    if (peer.Received().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// No signal is sent: with "!abandon" the client interrupts itself once the request is out. The
// expected bytes are message 3 holding an abandon (tag 50) of ID 2, the unanswered who-am-I, which
// moves the unbind to ID 4.
TEST(Interrupt, CriticalAbandonAbandonsAtOnce) {
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(BindOk())
      .Receive()
      .Expect(ber_test::FromHex("3006""020103""500102"))
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  ClientResult result = RunClient(kClient, {"-x", "-e", "!abandon", "-H", peer.Url(), "whoami"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(result.err, "got interrupt, abandon got 0: Success\n");
  EXPECT_EQ(result.status, 118);
}

TEST(Interrupt, SignalAbandonsTheWaitedRequest) {
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(BindOk())
      .Receive()
      .Hold()
      .Expect(ber_test::FromHex("3006""020103""500102"))
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  ClientProcess client(kClient, {"-x", "-e", "abandon", "-H", peer.Url(), "whoami"});
  // Two PDUs mean that the who-am-I has reached the peer. A signal sent earlier could hit the
  // client during start-up or the bind, where there is no request to abandon.
  ASSERT_TRUE(WaitForPdus(peer, 2));
  kill(client.pid(), SIGINT);
  // The peer is released only after the signal is sent, so the script cannot move on to the
  // abandon before there is a reason for one.
  peer.Release();
  ClientResult result = client.Finish();
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(result.err, "got interrupt, abandon got 0: Success\n");
  EXPECT_EQ(result.status, 118);
}

// Unlike an abandon, a cancel is an extended operation with an answer of its own. The peer
// therefore replies to ID 3 while ID 2 stays unanswered, and four PDUs arrive: bind, who-am-I,
// cancel and unbind.
TEST(Interrupt, CriticalCancelWaitsForTheCancelOperation) {
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(BindOk())
      .Receive()
      .Receive()
      .Send(ldap_test::Extended(3, 0, "", nullptr))
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  ClientResult result = RunClient(kClient, {"-x", "-e", "!cancel", "-H", peer.Url(), "whoami"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(result.err, "got interrupt, cancel got 0: Success\n");
  EXPECT_EQ(result.status, 118);
  auto received = peer.Received();
  ASSERT_EQ(received.size(), 4u);
  // {3, Extended {[0] cancel, [1] {cancelID 2}}}
  EXPECT_EQ(ber_test::HexOf(received[2]),
            "3019""020103""7714""800b" + Hex("1.3.6.1.1.8") + "8105""3003""020102");
}

// Nothing is sent between the who-am-I and the unbind, so the unbind has ID 3 here, not 4 as after
// an abandon or a cancel. The exit status is still 118.
TEST(Interrupt, CriticalIgnoreStopsWaitingSilently) {
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(BindOk())
      .Receive()
      .Expect(ldap_test::Unbind(3))
      .ExpectClosed();
  peer.Start();
  ClientResult result = RunClient(kClient, {"-x", "-e", "!ignore", "-H", peer.Url(), "whoami"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 118);
}

}  // namespace
