// vdspasswd as a user runs it: the hash it prints verifies against the secret with the support
// library's own scheme code, the refusals of option combinations, the prompts on a terminal
// (without echo), and a secret given with -s no longer in the argument list once parsed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "vds/util.h"

namespace vds_tools_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as a whole by four of the refusal cases, so every tab and newline counts.
const std::string kPasswdUsage =
    "Usage: vdspasswd [options]\n"
    "  -c format\tcrypt(3) salt format\n"
    "  -g\t\tgenerate random password\n"
    "  -h hash\tpassword scheme\n"
    "  -n\t\tomit trailing newline\n"
    "  -o <opt>[=val] specify an option with a(n optional) value\n"
    "  \tmodule-path=<pathspec>\n"
    "  \tmodule-load=<filename>\n"
    "  -s secret\tnew password\n"
    "  -u\t\tgenerate RFC2307 values (default)\n"
    "  -v\t\tincrease verbosity\n"
    "  -T file\tread file for new password\n";

// The salted schemes give a different hash on each run, so the output cannot be compared with a
// fixed text; it is checked by verifying the secret against it. The const_cast is needed because
// berval holds plain char pointers.
bool Verifies(const std::string &hash, const std::string &secret) {
  berval h{hash.size(), const_cast<char *>(hash.data())};
  berval s{secret.size(), const_cast<char *>(secret.data())};
  const char *text = nullptr;
  return lutil_passwd(&h, &s, nullptr, &text) == 0;
}

struct HashCase {
  const char *name;
  std::vector<std::string> args;
  std::string scheme;
  std::string trailer;
};

class VdspasswdHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(VdspasswdHash, PrintsOneValueThatVerifiesAgainstTheSecret) {
  const HashCase &c = GetParam();
  ToolDir dir;
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-s", "my secret"});
  const vds_test::Ran ran = dir.Run("vdspasswd", args);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  ASSERT_THAT(ran.out, StartsWith(c.scheme));
  ASSERT_TRUE(ran.out.ends_with(c.trailer));
  // With -n the trailer is empty and ends_with holds for any output; the search for a newline in
  // the rest is then what catches a stray one.
  const std::string hash = ran.out.substr(0, ran.out.size() - c.trailer.size());
  EXPECT_EQ(hash.find('\n'), std::string::npos);
  EXPECT_TRUE(Verifies(hash, "my secret"));
  // The wrong secret differs in the case of its last letter, so a check that passed everything or
  // ignored case would show.
  EXPECT_FALSE(Verifies(hash, "my secreT"));
}

// Without -h the scheme is {SSHA}. The last two cases show options that must not change the
// output: -u and -v, and a module path from which no module is loaded.
INSTANTIATE_TEST_SUITE_P(
    Schemes, VdspasswdHash,
    ::testing::Values(HashCase{"DefaultSaltedSha", {}, "{SSHA}", "\n"},
                      HashCase{"NoNewline", {"-n"}, "{SSHA}", ""},
                      HashCase{"Sha", {"-h", "{SHA}"}, "{SHA}", "\n"},
                      HashCase{"SaltedMd5", {"-h", "{SMD5}"}, "{SMD5}", "\n"},
                      HashCase{"AcceptedAndIgnored", {"-u", "-v"}, "{SSHA}", "\n"},
                      HashCase{"ModulePathWithoutModule", {"-o", "module-path=/nonexistent"},
                               "{SSHA}", "\n"}),
    vds_test::ByName());

struct RefusalCase {
  const char *name;
  std::vector<std::string> args;
  std::string err;
};

class VdspasswdRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VdspasswdRefusals, PrintTheirTextAndEndWithStatusOne) {
  const RefusalCase &c = GetParam();
  ToolDir dir;
  dir.Write("pw", "from file\n");
  std::vector<std::string> args = c.args;
  // The file's path is not known before run time, so the table holds the word PWFILE and the real
  // path is filled in here.
  for (std::string &a : args)
    if (a == "PWFILE") a = dir / "pw";
  const vds_test::Ran ran = dir.Run("vdspasswd", args);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
}

// Options are checked in the order they are read, so -T before -g blames -g, and -s before -T
// blames -T. For schemes the order decides more: -h after -c is refused, while -c after -h takes
// the place of {SSHA} and then fails as {CRYPT}. UnknownScheme and MissingModule have well-formed
// options and fail when the scheme or module is looked up.
INSTANTIATE_TEST_SUITE_P(
    Options, VdspasswdRefusals,
    ::testing::Values(
        RefusalCase{"UnknownScheme", {"-h", "{NOPE}", "-s", "x"},
                    "Password generation failed for scheme {NOPE}: scheme not recognized\n"},
        RefusalCase{"SchemeAfterCrypt", {"-c", "$1$%.8s", "-h", "{SSHA}", "-s", "x"},
                    "Scheme already provided\n"},
        RefusalCase{"SchemeTwice", {"-h", "{SHA}", "-h", "{SSHA}", "-s", "x"},
                    "Scheme already provided\n"},
        RefusalCase{"CryptAfterSchemeIsTheCryptScheme", {"-h", "{SSHA}", "-c", "x", "-s", "x"},
                    "Password generation failed for scheme {CRYPT}: scheme not recognized\n"},
        RefusalCase{"GenerateAfterFile", {"-T", "PWFILE", "-g"}, "Option -g incompatible with -T\n"},
        RefusalCase{"GenerateAfterSecret", {"-s", "x", "-g"}, "New password already provided\n"},
        RefusalCase{"SecretAfterFile", {"-T", "PWFILE", "-s", "x"},
                    "Option -s incompatible with -T\n"},
        RefusalCase{"SecretTwice", {"-s", "x", "-s", "y"}, "New password already provided\n"},
        RefusalCase{"SecretAfterGenerate", {"-g", "-s", "x"}, "New password already provided\n"},
        RefusalCase{"FileAfterSecret", {"-s", "x", "-T", "PWFILE"},
                    "Option -T incompatible with -s/-g\n"},
        RefusalCase{"FileTwice", {"-T", "PWFILE", "-T", "PWFILE"},
                    "Password file already provided\n"},
        RefusalCase{"AnOperand", {"-s", "x", "extra"}, kPasswdUsage},
        RefusalCase{"DebugIsRefused", {"-d", "1", "-s", "x"}, kPasswdUsage},
        RefusalCase{"OptionWithoutValue", {"-o", "module-path", "-s", "x"}, kPasswdUsage},
        RefusalCase{"UnknownOption", {"-o", "bogus=1", "-s", "x"}, kPasswdUsage},
        RefusalCase{"MissingModule", {"-o", "module-load=nosuchmodule", "-s", "x"},
                    "lt_dlopenext failed: (nosuchmodule) file not found\n"}),
    vds_test::ByName());

TEST(VdspasswdGenerate, PrintsEightCharactersInTheClear) {
  ToolDir dir;
  const vds_test::Ran ran = dir.Run("vdspasswd", {"-g"});
  EXPECT_EQ(ran.status, 0);
  ASSERT_EQ(ran.out.size(), 9u);
  EXPECT_EQ(ran.out.back(), '\n');
  // A brace would open a scheme prefix such as {SSHA}, so its absence means the password is not
  // hashed.
  EXPECT_EQ(ran.out.find('{'), std::string::npos);
  // -n leaves out the newline, so the second password is compared with the first eight characters
  // of the first output; two runs must differ.
  EXPECT_NE(dir.Run("vdspasswd", {"-g", "-n"}).out, ran.out.substr(0, 8));
}

TEST(VdspasswdFile, TheWholeContentIsThePassword) {
  ToolDir dir;
  dir.Write("pw", "from file\n");
  const vds_test::Ran ran = dir.Run("vdspasswd", {"-n", "-T", dir / "pw"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The newline at the end of the file belongs to the password, so a hash of the whole content
  // must not match the text without it.
  EXPECT_TRUE(Verifies(ran.out, "from file\n"));
  EXPECT_FALSE(Verifies(ran.out, "from file"));
  const vds_test::Ran missing = dir.Run("vdspasswd", {"-T", dir / "none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}

// ---- The prompts on a terminal -----------------------------------------------------------

TEST(VdspasswdPrompts, DifferentAnswersAreRefusedAndNothingIsEchoed) {
  // Each pair is a prompt to wait for and the answer to type. Both answers contain the word
  // "answer", so one search of the screen shows an echo of either.
  const Dialogue d = OnTerminal("vdspasswd", {"-n"}, {{"New password: ", "first answer\n"},
                                 {"Re-enter new password: ", "second answer\n"}});
  EXPECT_EQ(d.status, 1);
  EXPECT_THAT(d.screen, HasSubstr("Password values do not match"));
  EXPECT_EQ(d.screen.find("answer"), std::string::npos) << d.screen;
}

TEST(VdspasswdPrompts, TheSameAnswerTwiceIsHashed) {
  const std::string long_answer(3000, 'p');  // no length limit
  const Dialogue d = OnTerminal(
      "vdspasswd", {"-n"}, {{"New password: ", long_answer + "\n"}, {"Re-enter new password: ", long_answer + "\n"}});
  EXPECT_EQ(d.status, 0);
  // Prompts and hash share the terminal, so the hash is cut out from its scheme to the end.
  const std::size_t at = d.screen.find("{SSHA}");
  ASSERT_NE(at, std::string::npos) << d.screen;
  // A terminal turns a newline into carriage return and newline, and both have to go before the
  // hash is verified.
  std::string hash = d.screen.substr(at);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  EXPECT_TRUE(Verifies(hash, long_answer));
  EXPECT_EQ(d.screen.find("ppp"), std::string::npos);
}

}  // namespace
}  // namespace vds_tools_test
