// dirself against a scripted peer: the identity it prints for each answer, its result lines,
// the exit status, and the refusals before connecting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/dirxreq_exchange.h"

namespace {

using tools_test::Exchange;
using tools_test::RunClient;

constexpr char kDirself[] = DIRSELF;
// Written out here, so the request is compared with a literal OID and not with whatever
// LDAP_EXOP_WHO_AM_I holds.
constexpr char kWhoAmIOid[] = "1.3.6.1.4.1.4203.1.11.3";

struct SelfCase {
  const char *name;
  std::vector<std::string> args;
  std::string response;  // the answer to the who-am-I request
  std::string out;
  const char *err;  // nullptr: not compared (verbose runs name the peer's port)
  int status;
};

class Dirself : public ::testing::TestWithParam<SelfCase> {};

TEST_P(Dirself, PrintsTheIdentityAndEndsAsExpected) {
  const SelfCase &c = GetParam();
  Exchange x = tools_test::RunExchange(kDirself, c.args, c.response);
  // The bind took message ID 1, so this request carries 2. Leaving out the third argument also
  // demands that the request has no value.
  EXPECT_EQ(x.request, tools_test::ExtendedRequest(2, kWhoAmIOid));
  EXPECT_EQ(x.result.out, c.out);
  if (c.err != nullptr) {
    EXPECT_EQ(x.result.err, c.err);
  }
  EXPECT_EQ(x.result.status, c.status);
  EXPECT_EQ(x.faults, "");
}

// Builds an ExtendedResponse with one control. The braces balance only over all three calls: the
// first opens the message and the response, the second adds the value and closes the response, the
// third writes the control list and closes the message. The control holds only its OID, and an
// absent criticality means FALSE, hence the false in the expected line.
std::string WithControl(int id, int code, const char *value) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", id, LDAP_RES_EXTENDED, code, "", "");
  ber_printf(ber, "ts}", LDAP_TAG_EXOP_RES_VALUE, value);
  ber_printf(ber, "t{{s}}}", LDAP_TAG_CONTROLS, "1.2.3.4");
  return ldap_test::Bytes(ber);
}

// A zero-length value prints anonymous, while a response without a value prints no identity. In
// these cases a success gets its Result line only with -v, a diagnostic text or a response
// control.
INSTANTIATE_TEST_SUITE_P(Cases, Dirself, ::testing::Values(
    SelfCase{"AnonymousForAnEmptyIdentity", {}, ldap_test::Extended(2, 0, "", nullptr, ""),
             "anonymous\n", "", 0},
    SelfCase{"BoundIdentity", {"-D", "cn=me", "-w", "secret"},
             ldap_test::Extended(2, 0, "", nullptr, "dn:cn=me,dc=example"),
             "dn:cn=me,dc=example\n", "", 0},
    SelfCase{"NoValuePrintsNothing", {}, ldap_test::Extended(2, 0, "", nullptr), "", "", 0},
    SelfCase{"VerboseAddsTheResultLine", {"-v"},
             ldap_test::Extended(2, 0, "", nullptr, "u:me"), "u:me\nResult: Success (0)\n",
             nullptr, 0},
    SelfCase{"DiagnosticTextIsShown", {}, ldap_test::Extended(2, 0, "note", nullptr, "u:me"),
             "u:me\nResult: Success (0)\nAdditional info: note\n", "", 0},
    SelfCase{"ResponseControlsAreShown", {}, WithControl(2, 0, "u:me"),
             "u:me\nResult: Success (0)\ncontrol: 1.2.3.4 false\n", "", 0},
    SelfCase{"RefusalEndsWithOne", {},
             ldap_test::Extended(2, LDAP_UNWILLING_TO_PERFORM, "not here", nullptr),
             "Result: Server is unwilling to perform (53)\nAdditional info: not here\n",
             "ldap_parse_result: Server is unwilling to perform (53)\n"
             "\tadditional info: not here\n",
             1}),
    vds_test::ByName());

TEST(DirselfOperand, PrintsTheUsageWithoutConnecting) {
  tools_test::ClientResult r = RunClient(kDirself, {"-x", "-H", "ldap://127.0.0.1:1/", "me"});
  // rfind with position 0 can match only at the start, so a result of 0 means that the text is a
  // prefix.
  EXPECT_EQ(r.err.rfind("Issue LDAP Who am I? operation to request user's authzid\n\n"
                        "usage: tooltest [options]\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(DirselfDryRun, BindsAndSendsNothingElse) {
  // A request after the bind would arrive where the peer expects the unbind with message ID 2, and
  // would show up in faults.
  Exchange x = tools_test::RunBindOnly(kDirself, {"-n"});
  EXPECT_EQ(x.result.out, "");
  EXPECT_EQ(x.result.status, 0);
  EXPECT_EQ(x.faults, "");
}

}  // namespace
