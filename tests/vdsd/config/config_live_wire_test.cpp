// The configuration of the real program changed over LDAP while it runs, seen by an
// independent client (python3-ldap3): the configuration directory a file is converted into
// and started from alone, databases added and renumbered (in the tree and in the directory's
// files), modifies with their roll-back, every refusal of adds, modifies and renames, and a
// burst of changes cut short by kill -9.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "user_schema.h"
#include "vdsd/config/config_wire_fixture.h"
#include "vdsd_server.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Runs vdsd with a small starting configuration, sends it cn=config operations and checks the
// outcome from several sides: the client's answer lines, the tree as a search returns it (Tree)
// and the text of the directory's files (Stored). Most tests call StartConverting first, change
// something, and several then restart from the directory alone to show that the change was kept
// and not just held in memory. The expected indexes all follow from that starting layout, where
// cn=one is database {1} and cn=two is database {2}. The parameterized suites further down reuse
// the fixture to send one operation per case.
class LiveConfig : public vds_config_test::ConfigWireTest {
 protected:
  // Everything made here has to exist before the server starts, because the configuration text
  // names the directories and includes the schema file. The temporary stream closes at the end of
  // its statement, so the schema is completely written by then.
  void SetUp() override {
    server_.set_debug("0");
    // /one and /two hold the two databases of the starting configuration, /new and /kv are for
    // databases that tests add later, and /empty stays without entries for the start-up that has
    // to fail.
    MakeDirs({"/one", "/two", "/new", "/kv", "/empty"});
    // The user schema, for the data databases' organizational units.
    std::ofstream(server_.dir() + "/ou.schema") << vds_test::UserSchema();
  }

  // Converts the file into the configuration directory and serves from both.
  void StartConverting(const std::string &more = "") {
    // Tests count on this layout. The config database is {0}, so cn=one becomes {1}, cn=two {2},
    // and a database added without an index gets {3}. The two authz-regexp lines take the value
    // indexes {0} and {1}, which makes {0} an insert in front and {2} an append. Adding or
    // reordering lines here shifts the numbers expected below. Text in `more` comes after the
    // cn=two section.
    const std::string config = std::string("modulepath ") + VDS_CONFIG_MODULE_DIR +
                               "\nmoduleload config_types\n"
                               "include %DIR%/ou.schema\n"
                               "authz-regexp a b\nauthz-regexp c d\n"
                               "database config\nrootpw secret\n"
                               "database ldif\nsuffix cn=one\ndirectory %DIR%/one\n"
                               "rootdn cn=config\n"
                               "database ldif\nsuffix cn=two\ndirectory %DIR%/two\n" +
                               more;
    // The qualified name is needed: this method hides the base class's method of the same name, so
    // an unqualified call would call itself without end.
    ConfigWireTest::StartConverting(config);
  }

  // The DNs (with the named attribute's values) below cn=config that begin with the prefix.
  std::vector<std::string> Tree(const std::string &attr = "") {
    // Builds the JSON list for the client: no name gives [], and vdcSuffix gives ["vdcSuffix"].
    // The name goes in unescaped, so it has to be a plain attribute name.
    const std::string attrs = attr.empty() ? "[]" : "[\"" + attr + "\"]";
    // The result is flat: a "dn: " line, then the value lines of that entry, in the order the
    // server sent them. Other lines, such as the closing "0 " with the result code, are dropped. A
    // set matcher on this list does not tie a value to its DN; the tests use Stored for that.
    std::vector<std::string> out;
    for (const std::string &line :
         Run(R"([{"op": "search", "base": "cn=config", "attrs": )" + attrs + "}]"))
      if (line.rfind("dn: ", 0) == 0 || (!attr.empty() && line.rfind(attr + ": ", 0) == 0))
        out.push_back(line);
    return out;
  }

  // The text of a stored file of the configuration directory.
  std::string Stored(const std::string &name) const {
    // Names are relative to the directory of the children of cn=config. Entries further down lie
    // in a directory named after their parent, as in cn=schema/cn={1}extra.ldif, and the file of
    // cn=config itself is reached with ../cn=config.ldif.
    std::ifstream in(server_.dir() + "/cfg/cn=config/" + name);
    std::stringstream text;
    // If the file does not exist, nothing is inserted and the result is an empty string, so a
    // HasSubstr check on it fails instead of the test crashing.
    text << in.rdbuf();
    return text.str();
  }
};

// Takes the tree once while the server runs from the file and once after a start from the
// directory, and wants the two to be the same.
TEST_F(LiveConfig, AConvertedFileStartsAloneFromTheDirectoryWithTheSameTree) {
  // A fatal assertion inside a helper only leaves that helper. This wrapper ends the test as well,
  // so that nothing goes on against a server that did not start.
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  const std::vector<std::string> before = Tree("vdcSuffix");
  // A superset is enough here, since the tree also holds entries that are not listed, such as the
  // config database {0}.
  EXPECT_THAT(before, IsSupersetOf({"dn: cn=config", "dn: cn=module{0},cn=config",
                                    "dn: cn={0}ou,cn=schema,cn=config",
                                    "dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=one",
                                    "dn: vdcDatabase={2}ldif,cn=config", "vdcSuffix: cn=two"}));
  EXPECT_THAT(Stored("vdcDatabase={1}ldif.ldif"), HasSubstr("vdcSuffix: cn=one\n"));
  // The root password is stored, never in the clear.
  EXPECT_THAT(Stored("vdcDatabase={0}config.ldif"), HasSubstr("vdcRootPW:: c2VjcmV0\n"));

  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  // Whole vectors are compared, so an entry that is lost, added, renumbered or returned in another
  // order fails the test.
  EXPECT_EQ(Tree("vdcSuffix"), before);
}

// StartConverting is left out on purpose: with no configuration file and no entries in the
// directory there is nothing to start from, and the program has to exit by itself with code 1.
TEST_F(LiveConfig, AnEmptyDirectoryNamedAloneStopsStartUp) {
  server_.set_config_file(false);
  EXPECT_EQ(server_.RunToExit("", {"-F", Dir("/empty")}), 1) << server_.log();
}

TEST_F(LiveConfig, AnAddedKvtDatabaseServesAtOnceAndAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The order of the operations is the point: the bind uses the root DN and password that the add
  // has just set, and the entry is then written and read under the new suffix, all without a
  // restart.
  const std::string add = R"([{"op": "add", "dn": "vdcDatabase=kvt,cn=config",
      "attrs": {"objectClass": ["vdcDatabaseConfig", "vdcKvtConfig"], "vdcDatabase": "kvt",
                "vdcSuffix": "ou=kv", "vdcDbDirectory": ")" +
                          Dir("/kv") + R"(", "vdcRootDN": "cn=admin,ou=kv", "vdcRootPW": "pw"}},
      {"op": "bind", "dn": "cn=admin,ou=kv", "pw": "pw"},
      {"op": "add", "dn": "ou=kv", "attrs": {"objectClass": "organizationalUnit", "ou": "kv"}},
      {"op": "search", "base": "ou=kv", "scope": "base"}])";
  // Each operation ends in a line with its code, a space and the server's text, which is empty
  // here. The search prints the entry before its code, so four operations give five lines.
  EXPECT_THAT(Run(add), ElementsAre("0 ", "0 ", "0 ", "dn: ou=kv", "0 "));
  // The add named no index. With {0} to {2} taken, the database was appended as {3}, and its file
  // carries that number.
  EXPECT_THAT(Stored("vdcDatabase={3}kvt.ldif"), HasSubstr("vdcSuffix: ou=kv\n"));

  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  // Finding ou=kv again shows two things: the database definition came back from the configuration
  // directory, and the entry itself from /kv.
  EXPECT_THAT(Run(R"([{"op": "search", "base": "ou=kv", "scope": "base"}])"),
              ElementsAre("dn: ou=kv", "0 "));
}

TEST_F(LiveConfig, AddingAtAnIndexInUseRenamesTheLaterSiblingsInTheTreeAndTheFiles) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // Index {1} belongs to cn=one. The new database takes it, cn=one moves from {1} to {2} and
  // cn=two from {2} to {3}. The index is given both in the DN and in the vdcDatabase value.
  EXPECT_THAT(Run(R"([{"op": "add", "dn": "vdcDatabase={1}ldif,cn=config",
      "attrs": {"objectClass": ["vdcDatabaseConfig", "vdcLdifConfig"], "vdcDatabase": "{1}ldif",
                "vdcSuffix": "cn=new", "vdcDbDirectory": ")" +
                  Dir("/new") + R"("}}])"),
              ElementsAre("0 "));
  EXPECT_THAT(Tree("vdcSuffix"),
              IsSupersetOf({"dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=new",
                            "dn: vdcDatabase={2}ldif,cn=config", "vdcSuffix: cn=one",
                            "dn: vdcDatabase={3}ldif,cn=config", "vdcSuffix: cn=two"}));
  // The files tie each suffix to its index, which the set comparison above does not do. A file
  // left with its old content after the renumbering would show up here.
  EXPECT_THAT(Stored("vdcDatabase={1}ldif.ldif"), HasSubstr("vdcSuffix: cn=new\n"));
  EXPECT_THAT(Stored("vdcDatabase={2}ldif.ldif"), HasSubstr("vdcSuffix: cn=one\n"));
  EXPECT_THAT(Stored("vdcDatabase={3}ldif.ldif"), HasSubstr("vdcSuffix: cn=two\n"));

  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  EXPECT_THAT(Tree("vdcSuffix"),
              IsSupersetOf({"dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=new",
                            "dn: vdcDatabase={3}ldif,cn=config", "vdcSuffix: cn=two"}));
}

TEST_F(LiveConfig, RenumberingByModifyDnMovesTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // Taking {1} out leaves only cn=two besides the config database, so cn=two closes the gap and
  // becomes {1}. The requested {5} is past the end and is cut down to the next free index, {2}.
  EXPECT_THAT(Run(R"([{"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                       "rdn": "vdcDatabase={5}ldif"}])"),
              ElementsAre("0 "));
  // Beyond the last index the database becomes the last one; the other moves up.
  EXPECT_THAT(Tree("vdcSuffix"),
              IsSupersetOf({"dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=two",
                            "dn: vdcDatabase={2}ldif,cn=config", "vdcSuffix: cn=one"}));
  EXPECT_THAT(Stored("vdcDatabase={1}ldif.ldif"), HasSubstr("vdcSuffix: cn=two\n"));
  EXPECT_THAT(Stored("vdcDatabase={2}ldif.ldif"), HasSubstr("vdcSuffix: cn=one\n"));
  // And back again by the other road.
  EXPECT_THAT(Run(R"([{"op": "rename", "dn": "vdcDatabase={2}ldif,cn=config",
                       "rdn": "vdcDatabase={1}ldif"}])"),
              ElementsAre("0 "));
  // Moving {2} to {1} pushes cn=two from {1} back to {2}, which is the starting layout again.
  EXPECT_THAT(Tree("vdcSuffix"),
              IsSupersetOf({"dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=one",
                            "dn: vdcDatabase={2}ldif,cn=config", "vdcSuffix: cn=two"}));
  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  EXPECT_THAT(Tree("vdcSuffix"),
              IsSupersetOf({"dn: vdcDatabase={1}ldif,cn=config", "vdcSuffix: cn=one"}));
}

TEST_F(LiveConfig, AFailingHandlerLeavesTheOldValuesRunningAndInTheEntry) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // In the second modify the good change stands before the bad one, so the idle timeout of 30 has
  // already been handled when the unknown level fails. Its return to 0 shows that the whole
  // operation is undone, not just the failing change. The log levels have to be those of the first
  // modify, which succeeded.
  EXPECT_THAT(
      Run(R"([{"op": "modify", "dn": "cn=config",
               "changes": [["vdcLogLevel", "REPLACE", ["stats", "config"]]]},
              {"op": "modify", "dn": "cn=config",
               "changes": [["vdcIdleTimeout", "REPLACE", ["30"]],
                           ["vdcLogLevel", "REPLACE", ["nosuchlevel"]]]},
              {"op": "search", "base": "cn=config", "scope": "base",
               "attrs": ["vdcLogLevel", "vdcIdleTimeout"]}])"),
      ElementsAre("0 ", "80 <vdcLogLevel> unknown level", "dn: cn=config", "vdcLogLevel: stats",
                  "vdcLogLevel: config", "vdcIdleTimeout: 0", "0 "));
  // The running values are the entry's: a restart from the directory shows the same.
  EXPECT_THAT(Stored("../cn=config.ldif"), HasSubstr("vdcIdleTimeout: 0\n"));
  // The file has to hold the result of the first modify, so the failed second one has neither
  // overwritten nor removed it.
  EXPECT_THAT(Stored("../cn=config.ldif"), HasSubstr("vdcLogLevel: config\n"));
}

TEST_F(LiveConfig, AnOverlayAddedToADatabaseIsStackedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // ovA and ovB come without an index and are appended as {0} and {1}. ovC asks for {0} and pushes
  // them to {1} and {2}, hence the order C, A, B in the search.
  EXPECT_THAT(Run(R"([{"op": "add", "dn": "vdcOverlay=ovA,vdcDatabase={1}ldif,cn=config",
                       "attrs": {"objectClass": "vdcOverlayConfig", "vdcOverlay": "ovA"}},
                      {"op": "add", "dn": "vdcOverlay=ovB,vdcDatabase={1}ldif,cn=config",
                       "attrs": {"objectClass": "vdcOverlayConfig", "vdcOverlay": "ovB"}},
                      {"op": "add", "dn": "vdcOverlay={0}ovC,vdcDatabase={1}ldif,cn=config",
                       "attrs": {"objectClass": "vdcOverlayConfig", "vdcOverlay": "{0}ovC"}},
                      {"op": "search", "base": "vdcDatabase={1}ldif,cn=config",
                       "scope": "one"}])"),
              ElementsAre("0 ", "0 ", "0 ", "dn: vdcOverlay={0}ovC,vdcDatabase={1}ldif,cn=config",
                          "dn: vdcOverlay={1}ovA,vdcDatabase={1}ldif,cn=config",
                          "dn: vdcOverlay={2}ovB,vdcDatabase={1}ldif,cn=config", "0 "));
  // The store names its files by the normalized RDNs.
  EXPECT_THAT(Stored("vdcDatabase={1}ldif/vdcOverlay={2}ovb.ldif"),
              HasSubstr("vdcOverlay: {2}ovB\n"));
  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  // The same three lines in the same order as before the restart: the stacking order is stored,
  // not rebuilt from the order of the adds.
  EXPECT_THAT(Run(R"([{"op": "search", "base": "vdcDatabase={1}ldif,cn=config",
                       "scope": "one"}])"),
              ElementsAre("dn: vdcOverlay={0}ovC,vdcDatabase={1}ldif,cn=config",
                          "dn: vdcOverlay={1}ovA,vdcDatabase={1}ldif,cn=config",
                          "dn: vdcOverlay={2}ovB,vdcDatabase={1}ldif,cn=config", "0 "));
}

TEST_F(LiveConfig, ASchemaFileAddedTakesItsIndexAndItsDefinitions) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The raw strings use the delimiter js because the schema definitions contain a parenthesis
  // followed by a quote, which would end a plain raw string. The second operation uses the new
  // class at once; extensibleObject is there because ctExtraUnit itself does not allow cn. In the
  // broken file a good type comes before one with an unknown superior, so there is something to
  // undo, and the final search must show no {2}broken.
  EXPECT_THAT(
      Run(R"js([{"op": "add", "dn": "cn=extra,cn=schema,cn=config",
               "attrs": {"objectClass": "vdcSchemaConfig", "cn": "extra",
                         "vdcAttributeTypes": ["( 1.3.6.1.4.1.77777.9.1 NAME 'ctExtra' SUP name )"],
                         "vdcObjectClasses": ["( 1.3.6.1.4.1.77777.9.2 NAME 'ctExtraUnit' SUP top STRUCTURAL MUST ctExtra )"]}},
              {"op": "add", "dn": "cn=one",
               "attrs": {"objectClass": ["ctExtraUnit", "extensibleObject"], "cn": "one",
                         "ctExtra": "x"}},
              {"op": "add", "dn": "cn=broken,cn=schema,cn=config",
               "attrs": {"objectClass": "vdcSchemaConfig", "cn": "broken",
                         "vdcAttributeTypes": ["( 1.3.6.1.4.1.77777.9.3 NAME 'ctFine' SUP name )",
                                               "( 1.3.6.1.4.1.77777.9.4 NAME 'ctBad' SUP nosuchtype )"]}},
              {"op": "search", "base": "cn=schema,cn=config", "scope": "one"}])js"),
      ElementsAre("0 ", "0 ", ::testing::StartsWith("80 "), "dn: cn={0}ou,cn=schema,cn=config",
                  "dn: cn={1}extra,cn=schema,cn=config", "0 "));
  EXPECT_THAT(Stored("cn=schema/cn={1}extra.ldif"), HasSubstr("ctExtraUnit"));
  // The failed file left none of its definitions behind: its good type can be defined again.
  EXPECT_THAT(
      Run(R"js([{"op": "add", "dn": "cn=again,cn=schema,cn=config",
               "attrs": {"objectClass": "vdcSchemaConfig", "cn": "again",
                         "vdcAttributeTypes": ["( 1.3.6.1.4.1.77777.9.3 NAME 'ctFine' SUP name )"]}}])js"),
      ElementsAre("0 "));
}

TEST_F(LiveConfig, ADatabaseThatCannotOpenIsUndone) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The failed add must leave nothing that can be seen: the search by suffix finds no entry and
  // prints only its "0 ", and a search in ou=kv gets 32 (noSuchObject) because no database serves
  // that suffix.
  EXPECT_THAT(Run(R"js([{"op": "add", "dn": "vdcDatabase=kvt,cn=config",
      "attrs": {"objectClass": ["vdcDatabaseConfig", "vdcKvtConfig"], "vdcDatabase": "kvt",
                "vdcSuffix": "ou=kv", "vdcDbDirectory": "/nonexistent/kv"}},
      {"op": "search", "base": "cn=config", "filter": "(vdcSuffix=ou=kv)"},
      {"op": "search", "base": "ou=kv", "scope": "base"}])js"),
              ElementsAre(::testing::StartsWith("80 "), "0 ", "32 "));
  // The database it made is gone: the next one takes the same index.
  EXPECT_THAT(Run(R"js([{"op": "add", "dn": "vdcDatabase=kvt,cn=config",
      "attrs": {"objectClass": ["vdcDatabaseConfig", "vdcKvtConfig"], "vdcDatabase": "kvt",
                "vdcSuffix": "ou=kv", "vdcDbDirectory": ")js" +
                  Dir("/kv") + R"js("}},
      {"op": "search", "base": "cn=config", "filter": "(vdcSuffix=ou=kv)"}])js"),
              ElementsAre("0 ", "dn: vdcDatabase={3}kvt,cn=config", "0 "));
}

struct RefusalCase {
  // Becomes part of the gtest name, so it may hold only letters and digits and has to be unique
  // within the suite.
  const char *name;
  const char *op;  // one operation of the client's list
  // The complete answer line, compared for equality: "65 " with its trailing space means the code
  // with an empty text, so a text added to such an answer would fail the case.
  const char *want;
};

// gtest makes a new fixture for each case and every case converts the configuration again, so no
// case sees the changes of another.
class LiveConfigRefusals : public LiveConfig, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LiveConfigRefusals, AnswersTheCodeAndText) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The brackets turn the single operation into the list that the client expects. ElementsAre with
  // one matcher also demands that exactly one line comes back.
  EXPECT_THAT(Run(std::string("[") + GetParam().op + "]"), ElementsAre(GetParam().want));
}

// The codes are those of LDAP: 19 constraintViolation, 53 unwillingToPerform, 64 namingViolation,
// 65 objectClassViolation, 67 notAllowedOnRDN and 80 other. The cases lean on the starting layout:
// {0} is the config database among the databases, ou among the schema files and the only module
// list, and the two vdcAuthzRegexp values make {0} an insert in front of them.
INSTANTIATE_TEST_SUITE_P(
    Refusals, LiveConfigRefusals,
    ::testing::Values(
        RefusalCase{"DatabaseAtIndexZero",
                    R"({"op": "add", "dn": "vdcDatabase={0}ldif,cn=config", "attrs":
                        {"objectClass": ["vdcDatabaseConfig", "vdcLdifConfig"],
                         "vdcDatabase": "{0}ldif", "vdcDbDirectory": "/nonexistent"}})",
                    "65 "},
        RefusalCase{"DatabaseBelowADatabase",
                    R"({"op": "add", "dn": "vdcDatabase=ldif,vdcDatabase={1}ldif,cn=config",
                        "attrs": {"objectClass": ["vdcDatabaseConfig", "vdcLdifConfig"],
                         "vdcDatabase": "ldif", "vdcDbDirectory": "/nonexistent"}})",
                    "65 "},
        RefusalCase{"SchemaFileAtAnIndexInUse",
                    R"({"op": "add", "dn": "cn={0}more,cn=schema,cn=config", "attrs":
                        {"objectClass": "vdcSchemaConfig", "cn": "{0}more"}})",
                    "53 operation requires sibling renumbering"},
        RefusalCase{"ModuleListNotAppended",
                    R"({"op": "add", "dn": "cn=module{0},cn=config", "attrs":
                        {"objectClass": "vdcModuleList", "cn": "module{0}"}})",
                    "64 "},
        RefusalCase{"TheRdnAttribute",
                    R"({"op": "modify", "dn": "vdcDatabase={1}ldif,cn=config",
                        "changes": [["vdcDatabase", "REPLACE", ["{1}hdb"]]]})",
                    "67 Use modrdn to change the entry name"},
        RefusalCase{"TheObjectClass",
                    R"({"op": "modify", "dn": "cn=config",
                        "changes": [["objectClass", "ADD", ["vdcSchemaConfig"]]]})",
                    "53 "},
        RefusalCase{"ARowThatCannotBeDeleted",
                    R"({"op": "modify", "dn": "cn=module{0},cn=config",
                        "changes": [["vdcModuleLoad", "DELETE", []]]})",
                    "80 cannot delete vdcModuleLoad"},
        RefusalCase{"AnInsertInFrontOfValues",
                    R"({"op": "modify", "dn": "cn=config",
                        "changes": [["vdcAuthzRegexp", "ADD", ["{0}e f"]]]})",
                    "80 cannot insert vdcAuthzRegexp"},
        RefusalCase{"MovingTheConfigurationDatabase",
                    R"({"op": "rename", "dn": "vdcDatabase={0}config,cn=config",
                        "rdn": "vdcDatabase={1}config"})",
                    "19 "},
        RefusalCase{"MovingToIndexZero",
                    R"({"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                        "rdn": "vdcDatabase={0}ldif"})",
                    "19 "},
        RefusalCase{"MovingTheFrontend",
                    R"({"op": "rename", "dn": "vdcDatabase={-1}frontend,cn=config",
                        "rdn": "vdcDatabase={1}frontend"})",
                    "64 "},
        RefusalCase{"ANewIndexIsRequired",
                    R"({"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                        "rdn": "vdcDatabase=ldif"})",
                    "64 new ordering index is required"},
        RefusalCase{"ChangingTheType",
                    R"({"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                        "rdn": "vdcDatabase={2}kvt"})",
                    "53 changing database/overlay type not allowed"},
        RefusalCase{"RenamingCnSchema",
                    R"({"op": "rename", "dn": "cn=schema,cn=config", "rdn": "cn=other"})",
                    "53 renaming not allowed for this entry"},
        RefusalCase{"ReorderingASchemaFile",
                    R"({"op": "rename", "dn": "cn={0}ou,cn=schema,cn=config",
                        "rdn": "cn={1}ou"})",
                    "53 schema reordering not supported"},
        RefusalCase{"RenamingAModuleList",
                    R"({"op": "rename", "dn": "cn=module{0},cn=config", "rdn": "cn=module{1}"})",
                    "53 renaming not supported for this entry"},
        RefusalCase{"ANewSuperior",
                    R"({"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                        "rdn": "vdcDatabase={2}ldif", "sup": "cn=schema,cn=config"})",
                    "53 "},
        RefusalCase{"Deleting",
                    R"({"op": "delete", "dn": "vdcDatabase={1}ldif,cn=config"})", "53 "}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

struct AcceptedCase {
  const char *name;
  const char *op;
  // Like the refusals' field, the whole answer line. A success can carry text too, so the text is
  // compared here as well.
  const char *want;
};

class LiveConfigAccepted : public LiveConfig,
                           public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(LiveConfigAccepted, AnswersSuccess) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // Sends the operation the same way as the refusal test; the suites are separate so that the test
  // name says which outcome is meant.
  EXPECT_THAT(Run(std::string("[") + GetParam().op + "]"), ElementsAre(GetParam().want));
}

// Several cases are the counterpart of a refusal above. A schema file may change its name while it
// keeps {0}, but may not move to {1}; a vdcAuthzRegexp value may go in at {2}, just behind {0} and
// {1}, but not at {0}.
INSTANTIATE_TEST_SUITE_P(
    Accepted, LiveConfigAccepted,
    ::testing::Values(
        AcceptedCase{"CnSchemaAddedAgain",
                     R"({"op": "add", "dn": "cn=schema,cn=config", "attrs":
                         {"objectClass": "vdcSchemaConfig", "cn": "schema"}})",
                     "0 "},
        AcceptedCase{"ASchemaFileRenamedUnderItsIndex",
                     R"({"op": "rename", "dn": "cn={0}ou,cn=schema,cn=config",
                         "rdn": "cn={0}units"})",
                     "0 "},
        AcceptedCase{"ARenameToTheSameName",
                     R"({"op": "rename", "dn": "vdcDatabase={1}ldif,cn=config",
                         "rdn": "vdcDatabase={1}ldif"})",
                     "0 "},
        AcceptedCase{"AReplaceWithoutValuesOfAnAbsentAttribute",
                     R"({"op": "modify", "dn": "cn=config",
                         "changes": [["vdcReferral", "REPLACE", []]]})",
                     "0 "},
        AcceptedCase{"AnAppendBehindValues",
                     R"({"op": "modify", "dn": "cn=config",
                         "changes": [["vdcAuthzRegexp", "ADD", ["{2}e f"]]]})",
                     "0 "},
        // The running server keeps the rules it has: the answer says so.
        AcceptedCase{"ADeleteThatNeedsARestart",
                     R"({"op": "modify", "dn": "cn=config",
                         "changes": [["vdcAuthzRegexp", "DELETE", []]]})",
                     "0 change requires vdsd restart"}),
    [](const ::testing::TestParamInfo<AcceptedCase> &info) { return info.param.name; });

// Adds one authz-regexp value after the other while another thread kills the server with
// SIGKILL half a second after the first was acknowledged (a loaded machine may take longer than
// that to connect): the acknowledged values, one per line, then "killed".
constexpr char kBurst[] = R"(import sys, os, signal, threading, time, ldap3
port, pid = int(sys.argv[1]), int(sys.argv[2])
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=port, get_info=ldap3.NONE), 'cn=config',
                     'secret', auto_bind=True, raise_exceptions=False)
def kill():
    time.sleep(0.5)
    os.kill(pid, signal.SIGKILL)
for i in range(100000):
    try:
        ok = c.modify('cn=config', {'vdcAuthzRegexp': [(ldap3.MODIFY_ADD, ['burst%d x' % i])]})
    except Exception:
        break
    if not ok or c.result['result'] != 0: break
    print('burst%d x' % i, flush=True)
    if i == 0: threading.Thread(target=kill).start()
print('killed')
)";

// Checks durability in one direction: what the client saw acknowledged must be there after the
// kill. The reverse is not demanded, since the server may be killed after it stored a value and
// before its answer arrived.
TEST_F(LiveConfig, EveryAcknowledgedChangeOfABurstSurvivesKillNine) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The client gets the process id because it sends the signal itself, timed from its first
  // acknowledged change. Its loop ends when the connection breaks, and only then does this call
  // return.
  const std::vector<std::string> acked = vds_test::RunPythonClient(
      server_.dir(), kBurst, server_.port(), {std::to_string(server_.pid())});
  // The script prints this line last, so its presence shows that the client ran to its end and did
  // not fail on the way, for example while connecting.
  ASSERT_THAT(acked, Contains("killed"));
  // More than two lines means at least two acknowledged values besides "killed".
  ASSERT_GT(acked.size(), 2u) << "no change was acknowledged before the kill";
  // 128 plus the signal number, 137 on Linux, shows that the signal ended the server and that it
  // did not exit by itself before.
  EXPECT_EQ(server_.Stop(), 128 + SIGKILL);

  // Without the configuration file, the values found below can only come from what was on disk at
  // the moment of the kill.
  server_.set_config_file(false);
  ASSERT_TRUE(server_.Start("", {"-F", Dir("/cfg")})) << server_.log();
  // The server shows each value with its index, so "vdcAuthzRegexp: {2}burst0 x" is cut after the
  // brace to "burst0 x", the form the client printed. The values a b and c d from the file are in
  // the list too and do no harm.
  std::vector<std::string> values;
  for (const std::string &line :
       Run(R"([{"op": "search", "base": "cn=config", "scope": "base",
                "attrs": ["vdcAuthzRegexp"]}])"))
    if (line.rfind("vdcAuthzRegexp: ", 0) == 0)
      values.push_back(line.substr(line.find('}') + 1));
  for (const std::string &value : acked)
    if (value != "killed") {
      // An EXPECT and not an ASSERT, so that one run reports every lost value; the pattern of the
      // gaps tells whether the tail or something in the middle is missing.
      EXPECT_THAT(values, Contains(value));
    }
}

}  // namespace
