// The library's first-use initialisation: configuration files in a temporary home and working
// directory, LDAPCONF, LDAPRC, LDAP<KEYWORD> variables, LDAPNOINIT, and a program running with
// other privileges. Each case initialises the library in a child process of its own.
#include "ldap-int.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The settings a case looks at, as one line of text.
std::string Snapshot() {
  const LDAPOptions &g = ldap_int_global_options;
  auto str = [](const char *s) { return std::string(s != nullptr ? s : "-"); };
  char *uri = nullptr;
  ldap_get_option(nullptr, LDAP_OPT_URI, &uri);
  std::string out = "base=" + str(g.lopt_base) + " binddn=" + str(g.lopt_binddn) +
                    " uri=" + str(uri) + " size=" + std::to_string(g.lopt_sizelimit) +
                    " time=" + std::to_string(g.lopt_timelimit) +
                    " deref=" + std::to_string(g.lopt_deref) +
                    " version=" + std::to_string(g.lopt_version) +
                    " referrals=" + std::to_string((g.lopt_flags & LDAP_BOOL_REFERRALS) != 0) +
                    " timeout=" + std::to_string(g.lopt_timeout.tv_sec) +
                    " authcid=" + str(g.lopt_sasl_authcid);
  ber_memfree(uri);
  return out;
}

// How a case's child runs: as the test does, or with another effective group or user.
constexpr int kSame = 0, kOtherGroup = 1, kOtherUser = 2;

struct Case {
  const char *name;
  std::map<std::string, std::string> files;  // "home/..." or "cwd/..." -> content
  std::map<std::string, std::string> env;    // "{home}" and "{cwd}" are replaced
  int privileges = kSame;                    // run as given, or with another effective
                                             // group or user
  std::string expected;
};

class Environment : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "home");
    fs::create_directory(root_ / "cwd");
    // Readable by anyone, so that a case run as another user could read the files: it must
    // leave them alone because of its privileges, not because it cannot open them.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  std::string Fill(std::string text) const {
    for (auto [key, dir] : {std::pair{"{home}", "home"}, std::pair{"{cwd}", "cwd"}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, strlen(key), (root_ / dir).string());
    }
    return text;
  }

  // Initialises the library in a child with exactly the case's environment; its snapshot, or
  // a line saying why there is none.
  std::string RunCase(const Case &c) {
    for (const auto &[path, content] : c.files) std::ofstream(root_ / path) << content;
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string result;
      clearenv();
      if (chdir((root_ / "cwd").c_str()) != 0) _exit(2);
      setenv("HOME", (root_ / "home").c_str(), 1);
      for (const auto &[name, value] : c.env) setenv(name.c_str(), Fill(value).c_str(), 1);
      if ((c.privileges == kOtherGroup && setegid(65534) != 0) ||
          (c.privileges == kOtherUser && seteuid(65534) != 0)) {
        result = "skip";
      } else {
        int deref;
        ldap_get_option(nullptr, LDAP_OPT_DEREF, &deref);
        result = Snapshot();
      }
      (void)!write(fds[1], result.data(), result.size());
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return out;
  }

  vds_test::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_P(Environment, GivesTheseSettings) {
  const Case &c = GetParam();
  std::string got = RunCase(c);
  if (got == "skip") GTEST_SKIP() << "cannot change the effective group or user here";
  EXPECT_EQ(got, c.expected);
}

// Every layer sets the base; each row takes the top layer away.
const std::map<std::string, std::string> kLayers = {
    {"home/ldaprc", "BASE dc=home-plain\nSIZELIMIT 1\n"},
    {"home/.ldaprc", "BASE dc=home-dot\nTIMELIMIT 2\n"},
    {"cwd/ldaprc", "BASE dc=cwd\n"},
    {"cwd/system.conf", "BASE dc=conf\nBINDDN cn=not-in-a-system-file\nDEREF always\n"},
    {"home/myrc", "BASE dc=rc\nBINDDN cn=rc\n"},
};
const std::string kRest = " uri=ldap://localhost:389/??base size=1 time=2 deref=3 version=2"
                          " referrals=1 timeout=-1 authcid=-";

std::map<std::string, std::string> Without(std::initializer_list<std::string> gone) {
  std::map<std::string, std::string> files = kLayers;
  for (const std::string &g : gone) files.erase(g);
  return files;
}

const std::map<std::string, std::string> kAllVars = {
    {"LDAPCONF", "{cwd}/system.conf"}, {"LDAPRC", "myrc"}, {"LDAPBASE", "dc=env"}};

INSTANTIATE_TEST_SUITE_P(Precedence, Environment, ::testing::Values(
    Case{"EnvironmentWins", kLayers, kAllVars, kSame, "base=dc=env binddn=cn=rc" + kRest},
    Case{"ThenLdaprc", kLayers, {{"LDAPCONF", "{cwd}/system.conf"}, {"LDAPRC", "myrc"}}, kSame,
         "base=dc=rc binddn=cn=rc" + kRest},
    Case{"ThenLdapconf", kLayers, {{"LDAPCONF", "{cwd}/system.conf"}}, kSame,
         "base=dc=conf binddn=-" + kRest},
    Case{"ThenCurrentDirectory", kLayers, {}, kSame,
         "base=dc=cwd binddn=- uri=ldap://localhost:389/??base size=1 time=2 deref=0"
         " version=2 referrals=1 timeout=-1 authcid=-"},
    Case{"ThenDotFile", Without({"cwd/ldaprc"}), {}, kSame,
         "base=dc=home-dot binddn=- uri=ldap://localhost:389/??base size=1 time=2 deref=0"
         " version=2 referrals=1 timeout=-1 authcid=-"},
    Case{"ThenPlainFile", Without({"cwd/ldaprc", "home/.ldaprc"}), {}, kSame,
         "base=dc=home-plain binddn=- uri=ldap://localhost:389/??base size=1 time=0 deref=0"
         " version=2 referrals=1 timeout=-1 authcid=-"},
    Case{"LdapnoinitReadsNothing", kLayers,
         {{"LDAPNOINIT", ""}, {"LDAPBASE", "dc=env"}, {"USER", "alice"}}, kSame,
         "base=- binddn=- uri=ldap://localhost:389/??base size=0 time=0 deref=0 version=2"
         " referrals=1 timeout=-1 authcid=-"},
    Case{"OtherGroupReadsNoUserFilesNorVariables", kLayers, kAllVars, kOtherGroup,
         "base=- binddn=- uri=ldap://localhost:389/??base size=0 time=0 deref=0 version=2"
         " referrals=1 timeout=-1 authcid=-"},
    Case{"OtherUserReadsNoUserFilesNorVariables", kLayers, kAllVars, kOtherUser,
         "base=- binddn=- uri=ldap://localhost:389/??base size=0 time=0 deref=0 version=2"
         " referrals=1 timeout=-1 authcid=-"}),
    [](const auto &info) { return std::string(info.param.name); });

const std::string kDefaults = " binddn=- uri=ldap://localhost:389/??base";

INSTANTIATE_TEST_SUITE_P(Lines, Environment, ::testing::Values(
    Case{"CommentsAndBlanks",
         {{"home/ldaprc", "# BASE dc=comment\n  # BASE dc=indented\n\n\t BASE \t dc=a b \r\n"}},
         {}, kSame,
         "base=dc=a b" + kDefaults +
             " size=0 time=0 deref=0 version=2 referrals=1 timeout=-1 authcid=-"},
    Case{"KeywordsInAnyCaseValuesKeepInnerBlanks",
         {{"home/ldaprc", "uri ldap://a.example ldap://b.example:1389\nDeref Finding\n"}},
         {}, kSame,
         "base=- binddn=- uri=ldap://a.example:389 ldap://b.example:1389 size=0 time=0 deref=2"
         " version=2 referrals=1 timeout=-1 authcid=-"},
    Case{"NumbersAreChecked",
         {{"home/ldaprc",
           "TIMEOUT 0\nVERSION 0\nSIZELIMIT -1\nTIMELIMIT 5x\nDEREF sometimes\nBASE\n"}},
         {}, kSame,
         "base=-" + kDefaults + " size=-1 time=0 deref=0 version=2 referrals=1 timeout=-1"
                                " authcid=-"},
    Case{"PositiveNumbersThroughOptions",
         {{"home/ldaprc", "TIMEOUT 7\nVERSION 3\nREFERRALS off\n"}}, {}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=3 referrals=0 timeout=7"
                                " authcid=-"},
    Case{"OnOffWords", {{"home/ldaprc", "REFERRALS no\nREFERRALS TRUE\n"}}, {}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=2 referrals=1 timeout=-1"
                                " authcid=-"},
    Case{"AnyOtherWordClearsAFlag", {{"home/ldaprc", "REFERRALS maybe\n"}}, {}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=2 referrals=0 timeout=-1"
                                " authcid=-"},
    Case{"EnvironmentNumbersAreNotChecked", {},
         {{"LDAPSIZELIMIT", "12abc"}, {"LDAPTIMELIMIT", "abc"}, {"LDAPBASE", ""},
          {"LDAPVERSION", "3"}, {"LDAPREFERRALS", "off"}}, kSame,
         "base=-" + kDefaults + " size=12 time=0 deref=0 version=3 referrals=0 timeout=-1"
                                " authcid=-"},
    Case{"UserNamesGiveTheDefaultIdentity", {},
         {{"USERNAME", "bob"}, {"LOGNAME", "carol"}}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=2 referrals=1 timeout=-1"
                                " authcid=bob"},
    Case{"UserComesFirst", {}, {{"USER", "alice"}, {"USERNAME", "bob"}}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=2 referrals=1 timeout=-1"
                                " authcid=alice"},
    Case{"UserFileIdentityOverridesTheUserName",
         {{"home/ldaprc", "SASL_AUTHCID dn:cn=alice\n"}}, {{"USER", "alice"}}, kSame,
         "base=-" + kDefaults + " size=0 time=0 deref=0 version=2 referrals=1 timeout=-1"
                                " authcid=dn:cn=alice"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Environment, ALongLineIsReadInPieces) {
  // The first 2047 characters make one line, the rest another without a value.
  std::string line = "BASE " + std::string(3000, 'x') + "\n";
  Case c{"long", {{"home/ldaprc", line}}, {}, kSame, ""};
  std::string got = RunCase(c);
  EXPECT_EQ(got.substr(0, got.find(' ')), "base=" + std::string(2047 - 5, 'x'));
}

}  // namespace
