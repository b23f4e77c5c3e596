// The directives of a bdb and an hdb database read and changed through cn=config by
// python3-ldap3 while the real program runs: the values a configuration file gave (DB_CONFIG
// lines only written where none existed, CR LF lines read back as ordered values), the
// directive table's changes and refusals, a DB_CONFIG line added online (the database reopens
// and the file is rewritten), all index values removed, and a restart from the configuration
// directory alone that keeps every change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vdsd/config/config_wire_fixture.h"
#include "case_name.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char *const kAttrs[] = {"objectClass",      "vdcDbDirectory", "vdcDbCacheSize",
                              "vdcDbCheckpoint",  "vdcDbConfig",    "vdcDbIndex",
                              "vdcDbLockDetect",  "vdcDbMode",      "vdcDbPageSize",
                              "vdcDbSearchStack"};

class BdbConfigWire : public vds_config_test::ConfigWireTest {
 protected:
  void SetUp() override {
    server_.set_debug("0");
    MakeDirs({"/bdb", "/hdb"});
    // The hdb database's directory holds a DB_CONFIG with a CR LF line.
    std::ofstream(server_.dir() + "/hdb/DB_CONFIG")
        << "set_cachesize 0 2097152 0\r\nset_lg_bsize 2097152\n";
  }
  void StartConverting() {
    const std::string config =
        vds_test::UserSchema() +
        "database config\nrootpw secret\n"
        "database bdb\nsuffix dc=example,dc=com\ndirectory %DIR%/bdb\n"
        "dbconfig set_cachesize 0 1048576 0\n"
        "checkpoint 0 0\nmode -rw-r-----\nlockdetect oldest\nindex cn,sn eq\n"
        "database hdb\nsuffix dc=other\ndirectory %DIR%/hdb\n"
        "dbconfig set_tx_max 100\nlockdetect DEFAULT\n";
    ConfigWireTest::StartConverting(config);
  }

  // The directive values of the database's entry, "attr: value" each, then the result line.
  std::vector<std::string> Values(const std::string &rdn) {
    std::string attrs;
    for (const char *a : kAttrs) attrs += std::string(attrs.empty() ? "" : ", ") + "\"" + a + "\"";
    std::vector<std::string> lines =
        Run(R"([{"op": "search", "base": ")" + rdn + R"(,cn=config", "scope": "base", "attrs": [)" +
            attrs + "]}]");
    if (!lines.empty()) lines.erase(lines.begin());  // the dn line
    return lines;
  }

  std::string Read(const std::string &path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // One modify of a bdb directive: "code message".
  std::string Modify(const std::string &rdn, const std::string &attr, const std::string &how,
                     const std::string &values) {
    const std::vector<std::string> out =
        Run(R"([{"op": "modify", "dn": ")" + rdn + R"(,cn=config", "changes": [[")" + attr +
            R"(", ")" + how + R"(", )" + values + "]]}]");
    return out.empty() ? "" : out.back();
  }
};

TEST_F(BdbConfigWire, TheFilesDirectivesReadBackAsTheDatabasesEntries) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  EXPECT_THAT(Values("vdcDatabase={1}bdb"),
              ElementsAre("objectClass: vdcDatabaseConfig", "objectClass: vdcBdbConfig",
                          "vdcDbDirectory: " + Dir("/bdb"), "vdcDbCacheSize: 1000",
                          "vdcDbCheckpoint: 0 0", "vdcDbConfig: {0}set_cachesize 0 1048576 0",
                          "vdcDbIndex: cn eq", "vdcDbIndex: sn eq", "vdcDbLockDetect: oldest",
                          "vdcDbMode: 0640", "vdcDbSearchStack: 16", "0 "));
  // The DB_CONFIG that existed is read back line by line and kept as it was; the file's
  // dbconfig line for it was not written.
  EXPECT_THAT(Values("vdcDatabase={2}hdb"),
              ElementsAre("objectClass: vdcDatabaseConfig", "objectClass: vdcHdbConfig",
                          "vdcDbDirectory: " + Dir("/hdb"), "vdcDbCacheSize: 1000",
                          "vdcDbConfig: {0}set_cachesize 0 2097152 0",
                          "vdcDbConfig: {1}set_lg_bsize 2097152", "vdcDbMode: 0600",
                          "vdcDbSearchStack: 16", "0 "));
  EXPECT_EQ(Read(Dir("/bdb/DB_CONFIG")), "set_cachesize 0 1048576 0\n");
  EXPECT_EQ(Read(Dir("/hdb/DB_CONFIG")), "set_cachesize 0 2097152 0\r\nset_lg_bsize 2097152\n");
}

struct ChangeCase {
  const char *name;
  const char *attr;
  const char *how;
  const char *values;  // a JSON list
  const char *result;  // "code message"
  // The attribute's values in the bdb and in the hdb database's entry afterwards: an accepted
  // value stays as it was given; a refused one leaves the value the file gave.
  std::vector<std::string> bdb_after;
  std::vector<std::string> hdb_after;
};

class BdbConfigChanges : public BdbConfigWire,
                         public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(BdbConfigChanges, TakeTheirValueOrAreRefused) {
  const ChangeCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  for (const auto &[rdn, after] : {std::pair{"vdcDatabase={1}bdb", c.bdb_after},
                                   std::pair{"vdcDatabase={2}hdb", c.hdb_after}}) {
    SCOPED_TRACE(rdn);
    EXPECT_EQ(Modify(rdn, c.attr, c.how, c.values), c.result);
    const std::string prefix = std::string(c.attr) + ": ";
    std::vector<std::string> got;
    for (const std::string &l : Values(rdn))
      if (l.rfind(prefix, 0) == 0) got.push_back(l.substr(prefix.size()));
    EXPECT_EQ(got, after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directives, BdbConfigChanges,
    ::testing::Values(
        ChangeCase{"OctalModeOfAnotherBase", "vdcDbMode", "REPLACE", R"(["0x1A4"])", "0 ",
                   {"0x1A4"}, {"0x1A4"}},
        ChangeCase{"SymbolicMode", "vdcDbMode", "REPLACE", R"(["-rwx------"])", "0 ",
                   {"-rwx------"}, {"-rwx------"}},
        ChangeCase{"SymbolicModeWithoutItsDash", "vdcDbMode", "REPLACE", R"(["rw-r-----"])",
                   "80 <vdcDbMode> handler exited with 1", {"0640"}, {"0600"}},
        ChangeCase{"SymbolicModeTooLong", "vdcDbMode", "REPLACE", R"(["-rwxrwxrwxx"])",
                   "80 <vdcDbMode> handler exited with 1", {"0640"}, {"0600"}},
        ChangeCase{"PageSizeOverTheLimit", "vdcDbPageSize", "ADD", R"(["id2entry 65"])",
                   "80 vdcDbPageSize: value #0: size must be > 0 and <= 64: 65", {}, {}},
        ChangeCase{"PageSizeOfAnIndexFile", "vdcDbPageSize", "ADD", R"(["cn 8"])", "0 ",
                   {"cn 8"}, {"cn 8"}},
        ChangeCase{"LockDetectWord", "vdcDbLockDetect", "REPLACE", R"(["Youngest"])", "0 ",
                   {"Youngest"}, {"Youngest"}},
        ChangeCase{"UnknownLockDetectWord", "vdcDbLockDetect", "REPLACE", R"(["never"])",
                   "80 <vdcDbLockDetect> handler exited with 1", {"oldest"}, {}},
        ChangeCase{"CheckpointWithoutInterval", "vdcDbCheckpoint", "REPLACE", R"(["0 0"])",
                   "0 ", {"0 0"}, {"0 0"}},
        ChangeCase{"CheckpointInterval", "vdcDbCheckpoint", "REPLACE", R"(["64 5"])", "0 ",
                   {"64 5"}, {"64 5"}},
        ChangeCase{"CheckpointWithoutNumbers", "vdcDbCheckpoint", "REPLACE", R"(["many often"])",
                   "80 <vdcDbCheckpoint> handler exited with 1", {"0 0"}, {}},
        ChangeCase{"CacheSize", "vdcDbCacheSize", "REPLACE", R"(["5000"])", "0 ", {"5000"},
                   {"5000"}}),
    vds_test::ByName());

TEST_F(BdbConfigWire, ADbConfigLineAddedOnlineRewritesTheFileAndAllIndicesCanGo) {
  ASSERT_NO_FATAL_FAILURE(StartConverting());
  // The attribute has no equality rule: its values change as a whole.
  EXPECT_EQ(Modify("vdcDatabase={1}bdb", "vdcDbConfig", "REPLACE",
                   R"(["set_cachesize 0 1048576 0", "set_lg_bsize 4194304"])"),
            "0 ");
  EXPECT_EQ(Read(Dir("/bdb/DB_CONFIG")), "set_cachesize 0 1048576 0\nset_lg_bsize 4194304\n");
  EXPECT_EQ(Modify("vdcDatabase={1}bdb", "vdcDbIndex", "DELETE", "[]"), "0 ");
  const std::vector<std::string> changed = Values("vdcDatabase={1}bdb");
  EXPECT_THAT(changed,
              ElementsAre("objectClass: vdcDatabaseConfig", "objectClass: vdcBdbConfig",
                          "vdcDbDirectory: " + Dir("/bdb"), "vdcDbCacheSize: 1000",
                          "vdcDbCheckpoint: 0 0", "vdcDbConfig: {0}set_cachesize 0 1048576 0",
                          "vdcDbConfig: {1}set_lg_bsize 4194304", "vdcDbLockDetect: oldest",
                          "vdcDbMode: 0640", "vdcDbSearchStack: 16", "0 "));
  // Lines removed go from the file too; without lines the file goes.
  EXPECT_EQ(Modify("vdcDatabase={2}hdb", "vdcDbConfig", "REPLACE", R"(["set_lg_bsize 2097152"])"),
            "0 ");
  EXPECT_EQ(Read(Dir("/hdb/DB_CONFIG")), "set_lg_bsize 2097152\n");

  ASSERT_NO_FATAL_FAILURE(RestartFromDirectory());
  EXPECT_THAT(Values("vdcDatabase={1}bdb"), ElementsAreArray(changed));
  EXPECT_THAT(Values("vdcDatabase={2}hdb"),
              ::testing::Contains("vdcDbConfig: {0}set_lg_bsize 2097152"));
  EXPECT_EQ(Modify("vdcDatabase={2}hdb", "vdcDbConfig", "DELETE", "[]"), "0 ");
  EXPECT_FALSE(std::filesystem::exists(Dir("/hdb/DB_CONFIG")));
}

}  // namespace
