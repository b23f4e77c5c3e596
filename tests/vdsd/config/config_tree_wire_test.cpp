// The cn=config tree of the real program, read by an independent client (python3-ldap3): the
// entries in search order with their RDNs, the search scopes, and the search-access rule with
// its disclose privilege.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ldap3 has no name for the subordinate scope; Net::LDAP sends it as "children".
constexpr char kSubordinateSearch[] = R"(use Net::LDAP;
my $l = Net::LDAP->new('127.0.0.1', port => $ARGV[0]) or die "connect";
$l->bind('cn=config', password => 'secret');
my $m = $l->search(base => 'cn=config', scope => 'children', filter => '(objectClass=*)');
print $m->code, "\n";
print $_->dn, "\n" for $m->entries;
)";

// Searches with the base, scope and filter given as arguments (bound as cn=config with the
// password "secret" when a fourth argument "root" is given): the result code, then the DNs.
constexpr char kSearch[] = R"(import sys, ldap3
port, base, scope, filt = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
who = {'user': 'cn=config', 'password': 'secret'} if sys.argv[5:] == ['root'] else {}
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE),
                     auto_bind=True, **who)
scopes = {'base': ldap3.BASE, 'one': ldap3.LEVEL, 'sub': ldap3.SUBTREE}
c.search(base, filt, scopes[scope], attributes=['cn'])
print(c.result['result'])
for e in c.response:
    if e['type'] == 'searchResEntry': print(e['dn'])
)";

// Runs the real program on a fixed configuration and reads the tree over LDAP. SetUp() writes the
// files, Start() launches the program with lines chosen by the test, and Search() asks through a
// Python client. Expected lists thus start with the LDAP result code as text, followed by the DNs
// in the order received.
class ConfigTreeOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_debug("0");
    // One directory for each of the two ldif databases that Start() declares; they are made before
    // the program opens them.
    for (const char *d : {"/one", "/two"}) ASSERT_EQ(mkdir((server_.dir() + d).c_str(), 0700), 0);
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so its
    // contents are written before the program starts.
    std::ofstream(server_.dir() + "/core.schema")
        << "attributetype ( 1.3.6.1.4.1.77777.1.1 NAME 'ctOne' EQUALITY caseIgnoreMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    // The capitals in the name are wanted: the entry must appear as {1}myschema.
    std::ofstream(server_.dir() + "/MySchema.schema")
        << "attributetype ( 1.3.6.1.4.1.77777.1.2 NAME 'ctMine' EQUALITY caseIgnoreMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n";
    // Has no schema definition, so the listing goes from {0}core to {1}myschema although this file
    // is included between them.
    std::ofstream(server_.dir() + "/plain.conf") << "idletimeout 30\n";
  }

  // Starts the program on the file below, with the configuration database's own lines.
  void Start(const std::string &config_db_lines) {
    // The order of the lines counts. The module comes first because it registers the overlays ovA
    // and ovB used further down, and loading it also puts cn=module{0} into the tree. The caller's
    // lines follow "database config" directly and so apply to that database; each must end in a
    // newline, or the next directive would run into it.
    const std::string config = std::string("modulepath ") + VDS_CONFIG_MODULE_DIR +
                               "\nmoduleload config_types\n"
                               "include %DIR%/core.schema\n"
                               "include %DIR%/plain.conf\n"
                               "include %DIR%/MySchema.schema\n"
                               "database config\n" +
                               config_db_lines +
                               "database ldif\nsuffix cn=one\ndirectory %DIR%/one\n"
                               "overlay ovA\noverlay ovB\n"
                               "database ldif\nsuffix cn=two\ndirectory %DIR%/two\n";
    ASSERT_TRUE(server_.Start(config)) << server_.log();
  }

  std::vector<std::string> Search(const std::string &base, const std::string &scope,
                                  const std::string &filter = "(objectClass=*)",
                                  bool root = true) {
    // The script binds as cn=config when "root" follows the filter, and otherwise connects
    // anonymously.
    std::vector<std::string> args = {base, scope, filter};
    if (root) args.push_back("root");
    return vds_test::RunPythonClient(server_.dir(), kSearch, server_.port(), args);
  }

  void TearDown() override {
    // A test whose start failed has no program to stop. Otherwise the exit status is checked too,
    // so a test also fails when the program ends badly after answering correctly.
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0) << server_.log();
    }
  }

  vds_test::VdsdServer server_{VDSD_PROGRAM_PATH};
};

// Compared with the tree built in-process, the real program has one more entry, cn=module{0},
// which stands before the schema. ElementsAre checks the order, so overlay {0}ovA must come before
// {1}ovB and both before the database {2}.
TEST_F(ConfigTreeOverTheWire, TheTreeInSearchOrderWithOverlaysInConfigurationOrder) {
  ASSERT_NO_FATAL_FAILURE(Start("rootpw secret\n"));
  EXPECT_THAT(Search("cn=config", "sub"),
              ElementsAre("0", "cn=config", "cn=module{0},cn=config", "cn=schema,cn=config",
                          "cn={0}core,cn=schema,cn=config", "cn={1}myschema,cn=schema,cn=config",
                          "vdcDatabase={-1}frontend,cn=config", "vdcDatabase={0}config,cn=config",
                          "vdcDatabase={1}ldif,cn=config",
                          "vdcOverlay={0}ovA,vdcDatabase={1}ldif,cn=config",
                          "vdcOverlay={1}ovB,vdcDatabase={1}ldif,cn=config",
                          "vdcDatabase={2}ldif,cn=config"));
  // The schema file named with capitals carries the normalized value of its RDN.
  EXPECT_THAT(Search("cn=schema,cn=config", "one", "(cn={1}myschema)"),
              ElementsAre("0", "cn={1}myschema,cn=schema,cn=config"));
}

struct ScopeCase {
  const char *name;
  const char *base;
  const char *scope;
  // A refused search has the code as its single element.
  std::vector<std::string> want;  // the result code, then the DNs
};

class ConfigTreeScopes : public ConfigTreeOverTheWire,
                         public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(ConfigTreeScopes, SendsTheEntriesOfTheScope) {
  ASSERT_NO_FATAL_FAILURE(Start("rootpw secret\n"));
  EXPECT_THAT(Search(GetParam().base, GetParam().scope), ElementsAreArray(GetParam().want));
}

// The one-level cases leave out the base and anything deeper, so the overlays are missing below
// cn=config and appear below their database. The subtree case includes its base. Code 32 is LDAP's
// noSuchObject.
INSTANTIATE_TEST_SUITE_P(
    Scopes, ConfigTreeScopes,
    ::testing::Values(
        ScopeCase{"BaseOfTheRoot", "cn=config", "base", {"0", "cn=config"}},
        ScopeCase{"OneLevelBelowTheRoot",
                  "cn=config",
                  "one",
                  {"0", "cn=module{0},cn=config", "cn=schema,cn=config",
                   "vdcDatabase={-1}frontend,cn=config", "vdcDatabase={0}config,cn=config",
                   "vdcDatabase={1}ldif,cn=config", "vdcDatabase={2}ldif,cn=config"}},
        ScopeCase{"OneLevelBelowADatabase",
                  "vdcDatabase={1}ldif,cn=config",
                  "one",
                  {"0", "vdcOverlay={0}ovA,vdcDatabase={1}ldif,cn=config",
                   "vdcOverlay={1}ovB,vdcDatabase={1}ldif,cn=config"}},
        ScopeCase{"SubtreeOfADatabase",
                  "vdcDatabase={1}ldif,cn=config",
                  "sub",
                  {"0", "vdcDatabase={1}ldif,cn=config",
                   "vdcOverlay={0}ovA,vdcDatabase={1}ldif,cn=config",
                   "vdcOverlay={1}ovB,vdcDatabase={1}ldif,cn=config"}},
        ScopeCase{"AMissingBase", "cn=nothing,cn=config", "base", {"32"}}),
    [](const ::testing::TestParamInfo<ScopeCase> &info) { return info.param.name; });

// The subordinate scope should be told apart from the subtree scope: the answer is code 0 and no
// DN, although the same tree has many entries below cn=config.
TEST_F(ConfigTreeOverTheWire, ASubordinateSearchAnswersSuccessWithNoEntry) {
  ASSERT_NO_FATAL_FAILURE(Start("rootpw secret\n"));
  EXPECT_THAT(vds_test::RunPerlClient(server_.dir(), kSubordinateSearch, server_.port()),
              ElementsAre("0"));
}

struct AccessCase {
  const char *name;
  const char *rules;  // the configuration database's access lines
  std::vector<std::string> want;
};

class ConfigTreeAccess : public ConfigTreeOverTheWire,
                         public ::testing::WithParamInterface<AccessCase> {};

// The root password is still configured, but the client does not bind with it, so what comes back
// depends on the access lines alone.
TEST_P(ConfigTreeAccess, AnAnonymousSearchLearnsOnlyWhatItMay) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string("rootpw secret\n") + GetParam().rules));
  EXPECT_THAT(Search("cn=config", "sub", "(objectClass=*)", false),
              ElementsAreArray(GetParam().want));
}

// Three degrees of access to the same search. Without a rule the base seems not to exist (32,
// noSuchObject). With disclose the client learns that the entry is there but refused (50,
// insufficientAccessRights). With read it gets the whole tree, in the same order as cn=config
// itself sees it.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigTreeAccess,
    ::testing::Values(
        AccessCase{"BuiltInRuleHidesTheTree", "", {"32"}},
        AccessCase{"DiscloseRevealsTheRefusal", "access to * by * disclose\n", {"50"}},
        AccessCase{"SearchAndReadShowTheTree",
                   "access to * by * read\n",
                   {"0", "cn=config", "cn=module{0},cn=config", "cn=schema,cn=config",
                    "cn={0}core,cn=schema,cn=config", "cn={1}myschema,cn=schema,cn=config",
                    "vdcDatabase={-1}frontend,cn=config", "vdcDatabase={0}config,cn=config",
                    "vdcDatabase={1}ldif,cn=config",
                    "vdcOverlay={0}ovA,vdcDatabase={1}ldif,cn=config",
                    "vdcOverlay={1}ovB,vdcDatabase={1}ldif,cn=config",
                    "vdcDatabase={2}ldif,cn=config"}}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return info.param.name; });

}  // namespace
