// dirrekey against a scripted peer: the request value it encodes from each password source,
// the generated password it prints, its result lines and exit status, the prompts, and the
// refusals before connecting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/dirxreq_exchange.h"
#include "temp_dir.h"

namespace {

using ber_test::FromHex;
using tools_test::ClientResult;
using tools_test::ExtendedAnswer;
using tools_test::ExtendedRequest;
using tools_test::RunClient;
using Args = std::vector<std::string>;

// DIRREKEY has to be a string literal set by the build, because it initialises a char array;
// without it this file does not compile.
constexpr char kDirrekey[] = DIRREKEY;
constexpr char kOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr char kUsageStart[] = "Change password of an LDAP user\n\nusage: tooltest [options] [user]\n";
constexpr char kFilePlaceholder[] = "@file";

// The request value: SEQUENCE of the [0] user, [1] old and [2] new password that are given.
std::string Value(const char *user, const char *old_pw, const char *new_pw) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{");
  // "t" sets the tag for the next element and "s" writes the string, so 0x80 takes the place of
  // the usual OCTET STRING tag: user "uid=u" becomes 80 05 75 69 64 3d 75. A null pointer leaves
  // the element out, while an empty string would still write one of length zero.
  if (user != nullptr) ber_printf(ber, "ts", 0x80, user);
  if (old_pw != nullptr) ber_printf(ber, "ts", 0x81, old_pw);
  if (new_pw != nullptr) ber_printf(ber, "ts", 0x82, new_pw);
  ber_printf(ber, "N}");
  return ldap_test::Bytes(ber);
}

// The id is 2 because the bind before it uses 1. A request without any value is a different
// message from one with an empty sequence, so that case calls ExtendedRequest without the value
// argument instead of coming through here.
std::string Request(const std::string &value) { return ExtendedRequest(2, kOid, &value); }

// A success whose value carries a generated password.
std::string Generated(const char *password) {
  // Both lengths are written as one byte in the short form, which ends at 127, so the password may
  // have at most 125 bytes. "xyzzy" gives 30 07 80 05 and then its five characters: the outer 7
  // counts the inner tag and length as well.
  std::string value = FromHex("30") + static_cast<char>(2 + strlen(password)) + "\x80" +
                      static_cast<char>(strlen(password)) + password;
  return ExtendedAnswer(0, "", nullptr, &value);
}
const std::string kOk = ExtendedAnswer(0, "", nullptr, nullptr);
// A well-formed sequence with no password element in it, which the client has to report as
// undecodable, unlike an answer that has no value at all.
const std::string kEmptySequence = FromHex("3000");

// One run of the client: what it is given, the exact request bytes the peer must see, the bytes
// the peer answers with, and what the client must then print and return.
struct RekeyCase {
  const char *name;
  Args args;           // "@file" stands for a file that holds "from file\n"
  std::string input;   // standard input, read by the prompts
  std::string request;
  std::string response;
  std::string out;
  std::string err;
  int status;
};

class Dirrekey : public ::testing::TestWithParam<RekeyCase> {};

TEST_P(Dirrekey, EncodesTheRequestAndReportsTheAnswer) {
  const RekeyCase &c = GetParam();
  vds_test::TempDir dir;
  // The stream is a temporary that ends with this statement, so the content is flushed and the
  // file closed before the client opens it.
  std::ofstream(dir / "pw") << "from file\n";
  // Sets the mode whatever the umask is, so that group and others have no access to the password
  // file on any machine.
  chmod((dir / "pw").c_str(), 0600);
  Args args = c.args;
  for (std::string &a : args) {
    // The path is known only at run time, so it is put in here, in a copy of the case's arguments.
    // Just an argument equal to the whole placeholder is replaced; "-t@file" would stay as it is.
    if (a == kFilePlaceholder) a = dir / "pw";
  }
  tools_test::Exchange x = tools_test::RunExchange(kDirrekey, args, c.response, c.input);
  // Compared as hex so that a mismatch in binary data can be read in the failure message.
  EXPECT_EQ(ber_test::HexOf(x.request), ber_test::HexOf(c.request));
  EXPECT_EQ(x.result.out, c.out);
  EXPECT_EQ(x.result.err, c.err);
  EXPECT_EQ(x.result.status, c.status);
  EXPECT_EQ(x.faults, "");
}

// A file's content keeps its newline: "from file\n" is sent as ten bytes. With both -T and -S the
// file is used and no prompt appears, hence the empty error output. Missing or undecodable data
// after a success still exits with 0, and the warning needs both no new password in the request
// and no data in the answer. A refusal by the server exits with 1, not with its code 53.
INSTANTIATE_TEST_SUITE_P(Cases, Dirrekey, ::testing::Values(
    RekeyCase{"NothingGivenSendsNoValue", {}, "", ExtendedRequest(2, kOid), Generated("xyzzy"),
              "New password: xyzzy\n", "", 0},
    RekeyCase{"UserOldAndNew", {"-a", "old", "-s", "new", "uid=u,dc=x"}, "",
              Request(Value("uid=u,dc=x", "old", "new")), kOk, "", "", 0},
    RekeyCase{"NewGivenNoWarningWithoutData", {"-s", "new"}, "", Request(Value(nullptr, nullptr, "new")),
              kOk, "", "", 0},
    RekeyCase{"NoNewAndNoDataWarns", {"uid=u"}, "", Request(Value("uid=u", nullptr, nullptr)), kOk,
              "", "ldap_parse_extended_result: Decoding error (-4) new password expected\n", 0},
    RekeyCase{"UndecodableData", {}, "", ExtendedRequest(2, kOid),
              ExtendedAnswer(0, "", nullptr, &kEmptySequence), "", "ber_scanf: the response value does not decode\n", 0},
    RekeyCase{"FileContentUsedWhole", {"-t", "@file", "-s", "n"}, "",
              Request(Value(nullptr, "from file\n", "n")), kOk, "", "", 0},
    RekeyCase{"FileWinsOverThePrompt", {"-T", "@file", "-S"}, "other\nother\n",
              Request(Value(nullptr, nullptr, "from file\n")), kOk, "", "", 0},
    RekeyCase{"PromptedTwice", {"-A", "-S"}, "old\nold\nnew\nnew\n",
              Request(Value(nullptr, "old", "new")), kOk, "",
              "Old password: Re-enter old password: New password: Re-enter new password: ", 0},
    RekeyCase{"Refused", {"-s", "new"}, "", Request(Value(nullptr, nullptr, "new")),
              ExtendedAnswer(LDAP_UNWILLING_TO_PERFORM, "too short", nullptr, nullptr),
              "Result: Server is unwilling to perform (53)\nAdditional info: too short\n", "", 1}),
    vds_test::ByName());

// Refusals end the client before it connects: the address is one where nothing listens.
struct RefusalCase {
  const char *name;
  Args args;
  std::string input;
  // Just the start is compared, so the rest of the usage text and the system's wording for a
  // missing file stay free.
  std::string err_start;
};

class DirrekeyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DirrekeyRefusal, EndsWithOneBeforeConnecting) {
  const RefusalCase &c = GetParam();
  Args args = {"-x", "-H", "ldap://127.0.0.1:1/"};
  // The case's arguments go last, because they may hold operands, which have to follow the
  // options.
  args.insert(args.end(), c.args.begin(), c.args.end());
  ClientResult r = RunClient(kDirrekey, args, c.input);
  EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// Differing entries are reported after both prompts, but at end of input the second prompt is not
// shown. For the missing file the expected start is just the path.
INSTANTIATE_TEST_SUITE_P(Cases, DirrekeyRefusal, ::testing::Values(
    RefusalCase{"OldPromptsDiffer", {"-A"}, "one\ntwo\n",
                "Old password: Re-enter old password: passwords do not match\n"},
    RefusalCase{"NewPromptsDiffer", {"-S"}, "one\ntwo\n",
                "New password: Re-enter new password: passwords do not match\n"},
    RefusalCase{"PromptWithoutInput", {"-S"}, "",
                "New password: passwords do not match\n"},
    RefusalCase{"TwoUsers", {"uid=a", "uid=b"}, "", kUsageStart},
    RefusalCase{"MissingFile", {"-t", "/nonexistent/pw"}, "", "/nonexistent/pw"}),
    vds_test::ByName());

TEST(DirrekeyDryRun, BindsAndSendsNothingElse) {
  // The new password is given, so the client has a complete request to send and only -n keeps it
  // back.
  tools_test::Exchange x = tools_test::RunBindOnly(kDirrekey, {"-n", "-s", "new"});
  EXPECT_EQ(x.result.out, "");
  EXPECT_EQ(x.result.status, 0);
  EXPECT_EQ(x.faults, "");
}

// The secrets of -a and -s are gone from the process's argument list while it runs.
TEST(DirrekeySecrets, AreWipedFromTheArgumentList) {
  ldap_test::ScriptedPeer peer;
  // The peer answers the bind, takes the request and then holds its answer, so the client stays
  // alive and waiting while its argument list is read. Unbind has id 3, after bind 1 and request
  // 2.
  peer.Accept().Receive().Send(ldap_test::Result(1, LDAP_RES_BIND, 0)).Receive().Hold()
      .Send(kOk).Expect(ldap_test::Unbind(3)).ExpectClosed();
  peer.Start();
  tools_test::ClientProcess client(kDirrekey,
                                   {"-x", "-H", peer.Url(), "-a", "oldsecret", "-s", "newsecret"});
  // Waits up to 500 times 10 ms, five seconds, for the bind and the request. Once the second
  // message is there, the client has finished with its options and the list can be judged.
  for (int i = 0; i < 500 && peer.Received().size() < 2; i++) usleep(10000);
  std::ifstream cmdline("/proc/" + std::to_string(client.pid()) + "/cmdline");
  // The arguments are separated by NUL bytes in this file; reading by character into a std::string
  // keeps them, so the searches below cover the whole list.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Has to come after the read and before Finish: the client gets its answer and can end only once
  // the peer is released.
  peer.Release();
  ClientResult r = client.Finish();
  // Without this an unreadable list would pass, since neither secret is found in an empty string.
  EXPECT_FALSE(args.empty());
  EXPECT_EQ(args.find("oldsecret"), std::string::npos);
  EXPECT_EQ(args.find("newsecret"), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(peer.Finish(), "");
}

}  // namespace
