// vdsauth and vdsacl on a configuration with authz-regexp rules, an authz policy and the
// classic rules for userPassword, over a loaded kvt database: the identity mapping and
// authorisation reports, the access reports per identity (userPassword shown as "****"), the
// attr/access:value operands and their refusals, and the dry run on a placeholder entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

// The three entries' DNs in the normalised, lower-case form the tools print. They stand before
// kPeople because strings of one source file are initialised in order, and kPeople is built from
// them.
const std::string kJoe = "cn=joe,ou=people,dc=example,dc=com";
const std::string kAnn = "cn=ann,ou=people,dc=example,dc=com";
const std::string kBob = "cn=bob,ou=people,dc=example,dc=com";

// The capture stops at a comma, so only a name with nothing between uid and cn=auth maps:
// uid=joe,cn=auth becomes kJoe, while uid=joe,cn=example.org,cn=plain,cn=auth stays as it is. The
// policy "to" makes the authenticating entry's own authzTo decide whom it may act as. The
// userPassword rule has to precede the catch-all, since the first rule that covers an attribute
// decides and "by * read" would otherwise show passwords to everyone.
const std::string kConfig =
    "authz-regexp \"^uid=([^,]+),cn=auth$\" \"cn=$1,ou=people,dc=example,dc=com\"\n"
    "authz-policy to\n" +
    KvtDatabase("dc=example,dc=com", "db") +
    "access to attrs=userPassword by self write by anonymous auth by * none\n"
    "access to * by * read\n";

// Parents come before their children. Only joe has a password and an authzTo value, and that value
// names ann alone, so joe acting as ann is allowed and joe acting as bob is refused. Changing
// either attribute changes the expected texts of both tools below.
const std::string kPeople =
    "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n"
    "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: " + kJoe + "\nobjectClass: person\ncn: joe\nsn: joe\nuserPassword: secret\n"
    "authzTo: dn:" + kAnn + "\n\n"
    "dn: " + kAnn + "\nobjectClass: person\ncn: ann\nsn: ann\n\n"
    "dn: " + kBob + "\nobjectClass: person\ncn: bob\nsn: bob\n\n";

// Configuration and entries are loaded anew before each case, so a test may rewrite the
// configuration without affecting the others.
class AuthzTools : public ::testing::Test {
 protected:
  void SetUp() override { conf_ = Loaded(dir_, kConfig, kPeople); }
  // Puts "-f" and the path kept from SetUp in front of the caller's arguments, so a case lists
  // just what it is about.
  vds_test::Ran Run(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-f", conf_};
    all.insert(all.end(), args.begin(), args.end());
    return dir_.Run(tool, all);
  }
  ToolDir dir_;
  std::string conf_;
};

// One command line and its full outcome. The error text is compared whole and not searched, so an
// extra or missing line fails the case.
struct ToolCase {
  const char *name;
  std::vector<std::string> args;
  // The process's exit status as the parent sees it, 0 to 255; a tool that ends with -1 would show
  // here as 255.
  int status;
  std::string err;
};

// ---- vdsauth ---------------------------------------------------------------------------------

class Vdsauth : public AuthzTools, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(Vdsauth, ReportsTheMappingAndTheDecision) {
  const ToolCase &c = GetParam();
  const vds_test::Ran ran = Run("vdsauth", c.args);
  EXPECT_EQ(ran.status, c.status);
  // Reports go to standard error, mixed with the log lines of opening the database; the times are
  // removed because they differ from run to run.
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
  // Nothing may appear on standard output, in the error cases too.
  EXPECT_EQ(ran.out, "");
}

// The four-line report for joe asking to act as another identity. The authentication side is
// fixed, so this serves only cases run with "-U joe"; the verdict is "OK" or "failed".
std::string Decision(const std::string &authz, const char *verdict) {
  return "ID:      <joe>\nauthcDN: <" + kJoe + ">\nauthzDN: <" + authz + ">\nauthorization " +
         verdict + "\n";
}

// A refused authorisation is an answer and ends with 0; an identity that cannot be mapped is an
// error. The same bad "dn:no dn" ends with 255 as an operand but with 1 as the -X value. A bad
// operand also ends the run: u:ann is reported, u:bob after it is not. The usage case expects no
// kMonitoringDisabled, since the arguments are refused before a database is opened.
INSTANTIATE_TEST_SUITE_P(
    Identities, Vdsauth,
    ::testing::Values(
        ToolCase{"AnIdentityMapped", {"joe"}, 0,
                 kMonitoringDisabled + "ID: <joe> check succeeded\nauthcID:     <" + kJoe + ">\n"},
        ToolCase{"EachOperandInTurn", {"joe", "ann"}, 0,
                 kMonitoringDisabled + "ID: <joe> check succeeded\nauthcID:     <" + kJoe +
                     ">\nID: <ann> check succeeded\nauthcID:     <" + kAnn + ">\n"},
        ToolCase{"MechanismAndRealmInTheMappedName", {"-M", "PLAIN", "-R", "example.org", "joe"},
                 0,
                 kMonitoringDisabled +
                     "ID: <joe> check succeeded\nauthcID:     <uid=joe,cn=example.org,cn=plain,"
                     "cn=auth>\n"},
        ToolCase{"AuthorisationAllowedByThePolicy", {"-U", "joe", "-X", "u:ann"}, 0,
                 kMonitoringDisabled + Decision(kAnn, "OK")},
        ToolCase{"AuthorisationRefusedStillEndsWithZero", {"-U", "joe", "-X", "u:bob"}, 0,
                 kMonitoringDisabled + Decision(kBob, "failed")},
        ToolCase{"OperandsCheckedAgainstTheAuthenticationId", {"-U", "joe", "u:ann", "u:bob"}, 0,
                 kMonitoringDisabled + Decision(kAnn, "OK") + Decision(kBob, "failed")},
        ToolCase{"AnOperandThatDoesNotMap", {"-U", "joe", "u:ann", "dn:no dn", "u:bob"}, 255,
                 kMonitoringDisabled + Decision(kAnn, "OK") +
                     "authzID: <dn:no dn> check failed 21 (Invalid syntax)\n"},
        ToolCase{"AnAuthorisationIdThatDoesNotMap", {"-U", "joe", "-X", "dn:no dn"}, 1,
                 kMonitoringDisabled + "authzID: <dn:no dn> check failed 21 (Invalid syntax)\n"},
        ToolCase{"OnlyTheAuthenticationId", {"-U", "joe"}, 0,
                 kMonitoringDisabled + "ID: <joe> check succeeded\nauthcID:     <" + kJoe + ">\n"},
        ToolCase{"NoIdentity", {}, 1,
                 ToolUsage("vdsauth",
                           "\n\t[-U authcID] [-X authzID] [-R realm] [-M mech] ID [...]\n")}),
    vds_test::ByName());

// ---- vdsacl ----------------------------------------------------------------------------------

class Vdsacl : public AuthzTools, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(Vdsacl, ReportsTheAccessOfTheIdentity) {
  const ToolCase &c = GetParam();
  const vds_test::Ran ran = Run("vdsacl", c.args);
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(WithoutLogTimes(ran.err), c.err);
  EXPECT_EQ(ran.out, "");
}

// Expected when -b is missing and when -U and -D are given together. Giving -X with an authzDN is
// refused too, but by a message of its own.
const std::string kAclUsage = ToolUsage(
    "vdsacl",
    "\n\t[-U authcID | -D authcDN] [-X authzID | -o authzDN=<DN>]\n"
    "\t-b DN [-u] [attr[/access][:value]] [...]\n");

// With an authorisation identity the rules see that identity: joe acting as ann is denied the
// write joe himself has. DNs are normalised first, so CN=Joe,OU=People,... is reported as kJoe. An
// unknown level, or "none", ends the run with status 0 and leaves later operands unreported, while
// an unknown attribute ends it with the LDAP code 17. Dry runs and the bad suffix expect no
// kMonitoringDisabled line because no database gets opened. A value given as an operand is echoed
// as typed, even for userPassword.
INSTANTIATE_TEST_SUITE_P(
    Operands, Vdsacl,
    ::testing::Values(
        ToolCase{"SelfMayWriteThePassword", {"-b", kJoe, "-D", kJoe, "userPassword/write"}, 0,
                 kMonitoringDisabled +
                     "authcDN: \"" + kJoe + "\"\nwrite access to userPassword: ALLOWED\n"},
        ToolCase{"OthersMayNotAuthenticate", {"-b", kJoe, "-D", kAnn, "userPassword/auth"}, 0,
                 kMonitoringDisabled +
                     "authcDN: \"" + kAnn + "\"\nauth access to userPassword: DENIED\n"},
        ToolCase{"AnonymousMayAuthenticate", {"-b", kJoe, "userPassword/auth", "userPassword/read"},
                 0,
                 kMonitoringDisabled + "auth access to userPassword: ALLOWED\n"
                                       "read access to userPassword: DENIED\n"},
        ToolCase{"ReadOfAnotherAttribute", {"-b", kJoe, "-D", kAnn, "cn/read", "cn/write:joe"}, 0,
                 kMonitoringDisabled + "authcDN: \"" + kAnn + "\"\nread access to cn: ALLOWED\n"
                                       "write access to cn=joe: DENIED\n"},
        ToolCase{"WithoutALevelTheMask", {"-b", kJoe, "cn", "userPassword:secret"}, 0,
                 kMonitoringDisabled + "cn: read(=rscxd)\nuserPassword=secret: auth(=xd)\n"},
        ToolCase{"AuthorisationIdentityActs", {"-b", kJoe, "-U", "joe", "-X", "u:ann",
                                               "userPassword/write"},
                 0,
                 kMonitoringDisabled + "authcDN: \"" + kJoe + "\"\nauthzDN: \"" + kAnn +
                     "\"\nwrite access to userPassword: DENIED\n"},
        ToolCase{"AuthzDnByKeyword", {"-b", kJoe, "-o", "authzDN=CN=Joe,OU=People,DC=Example,DC=Com",
                                      "userPassword/write"},
                 0, kMonitoringDisabled +
                        "authzDN: \"" + kJoe + "\"\nwrite access to userPassword: ALLOWED\n"},
        ToolCase{"UnknownAccess", {"-b", kJoe, "cn/bogus", "cn/read"}, 0,
                 kMonitoringDisabled + "unknown access \"bogus\" for attribute \"cn\"\n"},
        ToolCase{"NoneIsNoAccessToAsk", {"-b", kJoe, "cn/none"}, 0,
                 kMonitoringDisabled + "\"none\" not allowed for attribute \"cn\"\n"},
        ToolCase{"UnknownAttribute", {"-b", kJoe, "nosuch/read"}, 17,
                 kMonitoringDisabled + "vds_str2ad(nosuch) failed 17 (Undefined attribute type)\n"},
        ToolCase{"BothAuthorisationForms", {"-b", kJoe, "-X", "u:ann", "-o", "authzDN=" + kAnn},
                 1, kMonitoringDisabled +
                        "both authzID=\"u:ann\" and authzDN=\"" + kAnn + "\" provided\n"},
        ToolCase{"BadAuthenticationDn", {"-b", kJoe, "-D", "no dn"}, 1,
                 kMonitoringDisabled +
                     "autchDN=\"no dn\" normalization failed 21 (Invalid syntax)\n"},
        ToolCase{"BadBase", {"-b", "no dn"}, 1,
                 "vdsacl: vds_init invalid suffix (\"no dn\")\n"},
        ToolCase{"NoTargetDatabase", {"-b", "cn=x,dc=nowhere", "cn/read"}, 1,
                 kMonitoringDisabled +
                     "vdsacl: no target database has been found for baseDN=\"cn=x,dc=nowhere\"; "
                     "you may try with \"-u\" (dry run).\n"},
        ToolCase{"DryRunOnAPlaceholder", {"-b", "cn=x,dc=nowhere", "-u", "cn/read"}, 0,
                 "read access to cn: ALLOWED\n"},
        ToolCase{"DryRunWithoutOperandsSaysNothing", {"-b", kJoe, "-u", "-D", kAnn}, 0,
                 "authcDN: \"" + kAnn + "\"\n"},
        ToolCase{"EntryNotThere", {"-b", "cn=zed,ou=people,dc=example,dc=com"}, 1,
                 kMonitoringDisabled +
                     "vdsacl: unable to fetch ID of DN \"cn=zed,ou=people,dc=example,dc=com\"\n"},
        ToolCase{"BaseRequired", {"cn/read"}, 1, kAclUsage},
        ToolCase{"AuthenticationIdAndDnTogether", {"-b", kJoe, "-U", "joe", "-D", kJoe}, 1,
                 kAclUsage}),
    vds_test::ByName());

// Without attribute operands the tool walks the whole stored entry, one line per value, after the
// pseudo-attributes entry and children.
TEST_F(AuthzTools, EveryAttributeAndValueOfTheEntryIsReported) {
  const vds_test::Ran ran = Run("vdsacl", {"-b", kJoe, "-D", kAnn});
  EXPECT_EQ(ran.status, 0);
  const std::string err = WithoutLogTimes(ran.err);
  // Only the start is compared, since operational attributes follow it. Ann is neither self nor
  // anonymous, so the password falls to "by * none" and shows as none(=0).
  EXPECT_TRUE(err.starts_with(kMonitoringDisabled + "authcDN: \"" + kAnn +
                              "\"\nentry: read(=rscxd)\n"
                              "children: read(=rscxd)\nobjectClass=person: read(=rscxd)\n"
                              "cn=joe: read(=rscxd)\nsn=joe: read(=rscxd)\n"
                              "userPassword=****: none(=0)\n"))
      << err;
  // The stored password must not appear anywhere in the output, not just be masked on its own
  // line.
  EXPECT_EQ(err.find("secret"), std::string::npos);
  // The leading newline ties the match to the start of a line, wherever among the later attributes
  // it comes.
  EXPECT_NE(err.find("\nauthzTo=dn:" + kAnn + ": read(=rscxd)\n"), std::string::npos);
  EXPECT_NE(err.find("\ncreatorsName=cn=admin,dc=example,dc=com: read(=rscxd)\n"),
            std::string::npos);

  // The same entry seen by its owner and then without -D, that is, anonymously: the value stays
  // masked even for joe, who has write access, and only the reported level changes.
  const vds_test::Ran self = Run("vdsacl", {"-b", kJoe, "-D", kJoe});
  EXPECT_NE(self.err.find("\nuserPassword=****: write(=wrscxd)\n"), std::string::npos) << self.err;
  const vds_test::Ran anonymous = Run("vdsacl", {"-b", kJoe});
  EXPECT_NE(anonymous.err.find("\nuserPassword=****: auth(=xd)\n"), std::string::npos)
      << anonymous.err;
}

// Replaces the configuration but keeps the entries SetUp loaded. Config's result is not used, so
// the test relies on the new text landing at the path already held in conf_.
TEST_F(AuthzTools, ConnectionSettingsReachTheRules) {
  // Rules that look at the connection: the peer and the strength of its protection.
  dir_.Config("authz-policy to\n" + KvtDatabase("dc=example,dc=com", "db") +
              "access to attrs=sn by peername.ip=10.0.0.1 write by * none\n"
              "access to attrs=cn by ssf=128 write by * none\n"
              "access to * by * read\n");
  // Runs vdsacl on joe's entry with the extra arguments and returns what it prints after the
  // database's opening lines.
  auto line = [&](const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-b", kJoe};
    all.insert(all.end(), args.begin(), args.end());
    // Each run opens the kvt database, with no monitor database to register with, first.
    const std::string err = WithoutLogTimes(Run("vdsacl", all).err);
    EXPECT_TRUE(err.starts_with(kMonitoringDisabled)) << err;
    // The check above does not stop the test, so the output may be shorter than the prefix; substr
    // throws when its start lies past the end, and the clamp yields an empty string instead.
    return err.substr(std::min(err.size(), kMonitoringDisabled.size()));
  };
  EXPECT_EQ(line({"sn/write"}), "write access to sn: DENIED\n");
  EXPECT_EQ(line({"-o", "peername=IP=10.0.0.1:389", "sn/write"}), "write access to sn: ALLOWED\n");
  EXPECT_EQ(line({"cn/write"}), "write access to cn: DENIED\n");
  // The ssf in a rule is a minimum: 128 meets it exactly, while 64 below falls through to "by *
  // none".
  EXPECT_EQ(line({"-o", "ssf=128", "cn/write"}), "write access to cn: ALLOWED\n");
  EXPECT_EQ(line({"-o", "ssf=64", "cn/write"}), "write access to cn: DENIED\n");
}

}  // namespace
}  // namespace vds_tools_test
