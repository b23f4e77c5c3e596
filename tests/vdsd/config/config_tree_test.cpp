// The cn=config tree built from a configuration file when the configuration database opens:
// the entries in tree order with their RDNs, the numbering of schema-file entries, the lookup
// of a node by DN, and the entry access other modules use.
#include <sys/stat.h>

#include "config/config_add.h"
#include "config/config_backend.h"
#include "config/config_modify.h"
#include "config/config_tree.h"
#include "config_fixture.h"
#include "core/operation.h"
#include "frontend/modify_checks.h"
#include "model/entry_ldif.h"
#include "model/modification.h"
#include "schema/object_class.h"
#include "vdsd/core/core_fixture.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;

// Fixture for the in-process tests of the tree. Open() loads a configuration text and starts the
// configuration database, after which config_backend_info.cbi_root is the root node; Dns() and
// Find() read the tree from there. A test that needs schema files writes them with SchemaFile()
// first, because the include lines need their paths.
class ConfigTree : public ConfigTest {
 protected:
  void TearDown() override {
    // The databases are shut down before the base class takes down its own part, so the tree is
    // closed while the rest of the fixture still stands.
    backend_shutdown(nullptr);
    ConfigTest::TearDown();
  }

  // Loads the file and opens the configuration database, which builds the tree.
  void Open(const std::string &text) {
    // A fatal assertion leaves just the function it stands in, so a failure inside a helper has to
    // be checked for by the caller. The tests wrap their calls of Open() in the same macro for
    // this reason.
    ASSERT_NO_FATAL_FAILURE(UseTreeTypes());
    Loaded got = Load(text);
    ASSERT_EQ(got.rc, 0) << got.log;
    // Db(0) is the configuration database even when the text does not name it; the first database
    // declared in the text is Db(1). This call starts Db(0) alone.
    ASSERT_EQ(backend_startup_one(Db(0), nullptr), 0);
    ASSERT_NE(config_backend_info.cbi_root, nullptr);
  }

  // A schema file defining one attribute type per name.
  std::string SchemaFile(const std::string &name, std::initializer_list<const char *> types) {
    std::string text;
    for (const char *t : types)
      text += std::string("attributetype ( 1.3.6.1.4.1.77777.1.") + std::to_string(++oid_) +
              " NAME '" + t + "' SYNTAX " MT_SYN_DS " )\n";
    return Write(name, text);
  }

  // The normalized DNs of the tree, depth first.
  static std::vector<std::string> Dns(ConfigEntryInfo *ce) {
    std::vector<std::string> out;
    // Siblings are walked by the loop and children by recursion, so a node comes directly before
    // its own subtree. A null node gives an empty list, which ends the recursion at the leaves.
    for (; ce != nullptr; ce = ce->cei_sibling) {
      out.push_back(model_test::Str(ce->cei_entry->e_nname));
      for (const std::string &d : Dns(ce->cei_children)) out.push_back(d);
    }
    return out;
  }

  static ConfigEntryInfo *Find(const char *dn) {
    berval ndn = model_test::Bv(dn);
    // The null last argument means that the deepest ancestor is not wanted: the result is the
    // exact node, or nullptr when the DN names none.
    return config_find_base(config_backend_info.cbi_root, &ndn, nullptr);
  }

  // The last OID arc handed out by SchemaFile(). It runs on across files, so core.schema with
  // ctOne and ctTwo takes 1 and 2, and a following file with ctMine takes 3; two files of one test
  // never define the same OID. Each test has a fresh fixture object and starts at 0 again.
  int oid_ = 0;
};

TEST_F(ConfigTree, EntriesStandInTreeOrderWithTheirIndexes) {
  core_test::behaviour("ovA").keyword = "ovA-word";
  const std::string core = SchemaFile("core.schema", {"ctOne", "ctTwo"});
  const std::string mine = SchemaFile("MySchema.schema", {"ctMine"});
  // This file holds a directive and no schema definition. It gets no entry and uses up no number:
  // core is {0} and the next schema file is {1}, although plain.conf is included between them.
  const std::string plain = Write("plain.conf", "idletimeout 30\n");
  ASSERT_NO_FATAL_FAILURE(Open("include " + core + "\ninclude " + plain + "\ninclude " + mine +
                               "\ndatabase testdb\nsuffix dc=a\noverlay ovA\noverlay ovB\n"
                               "database testdb\nsuffix dc=b\n"));
  // The order is checked as well as the names. The frontend {-1} and the configuration database
  // {0} appear although the text declares neither, so the two testdb databases are {1} and {2}.
  // The overlays stand below their database in file order and before the next database.
  EXPECT_THAT(Dns(config_backend_info.cbi_root),
              ElementsAre("cn=config", "cn=schema,cn=config", "cn={0}core,cn=schema,cn=config",
                          "cn={1}myschema,cn=schema,cn=config",
                          "vdcDatabase={-1}frontend,cn=config", "vdcDatabase={0}config,cn=config",
                          "vdcDatabase={1}testdb,cn=config",
                          "vdcOverlay={0}ovA,vdcDatabase={1}testdb,cn=config",
                          "vdcOverlay={1}ovB,vdcDatabase={1}testdb,cn=config",
                          "vdcDatabase={2}testdb,cn=config"));
  // A file named with capitals keeps its normalized RDN value; each node knows its kind.
  ConfigEntryInfo *schema_file = Find("cn={1}myschema,cn=schema,cn=config");
  ASSERT_NE(schema_file, nullptr);
  EXPECT_EQ(schema_file->cei_kind, CFT_SCHEMA);
  // The values carry an index of their own that starts at {0} in this entry, although ctMine is
  // the third type defined in the test, as the 3 at the end of its OID shows.
  Attribute *types = attr_find(schema_file->cei_entry->e_attrs, config_ad_attribute);
  ASSERT_NE(types, nullptr);
  EXPECT_THAT(model_test::Texts(types->a_vals),
              ElementsAre("{0}( 1.3.6.1.4.1.77777.1.3 NAME 'ctMine' SYNTAX " MT_SYN_DS " )"));
  EXPECT_EQ(Find("vdcOverlay={1}ovB,vdcDatabase={1}testdb,cn=config")->cei_kind, CFT_OVERLAY);
  // The number in the RDN is also the position in the database list: the node of {2}testdb points
  // at Db(2).
  EXPECT_EQ(Find("vdcDatabase={2}testdb,cn=config")->cei_database, Db(2));
}

// Trace of the numbering: set.conf has no definitions, so it makes no entry, and its files a and b
// join the top list as {0} and {1}. c follows as {2}. d is included by c, which has an entry, so d
// goes below c and starts a new list at {0}.
TEST_F(ConfigTree, SchemaFilesAreNumberedFromZeroInEverySiblingList) {
  // The main file includes a file of directives that includes two schema files, then a schema
  // file that includes one of its own: every list the directory will hold runs 0, 1, ...
  const std::string a = SchemaFile("a.schema", {"ctA"});
  const std::string b = SchemaFile("b.schema", {"ctB"});
  const std::string d = SchemaFile("d.schema", {"ctD"});
  // c defines a type before it includes d, which gives c an entry of its own for d to hang below.
  const std::string c = Write("c.schema", "attributetype ( 1.3.6.1.4.1.77777.2.1 NAME 'ctC' "
                                          "SYNTAX " MT_SYN_DS " )\ninclude " + d + "\n");
  const std::string directives = Write("set.conf", "include " + a + "\ninclude " + b + "\n");
  ASSERT_NO_FATAL_FAILURE(Open("include " + directives + "\ninclude " + c + "\n"));
  std::vector<std::string> schema;
  // The comma before cn=schema keeps the container itself out: "cn=schema,cn=config" does not
  // contain ",cn=schema,", while any DN below it does.
  for (const std::string &dn : Dns(config_backend_info.cbi_root))
    if (dn.find(",cn=schema,") != std::string::npos) schema.push_back(dn);
  EXPECT_THAT(schema, ElementsAre("cn={0}a,cn=schema,cn=config", "cn={1}b,cn=schema,cn=config",
                                  "cn={2}c,cn=schema,cn=config",
                                  "cn={0}d,cn={2}c,cn=schema,cn=config"));
}

// The lookup has two results: the node itself when the DN exists, and through the last argument
// the deepest node reached on the way. On a hit both are the same node; on a miss the second tells
// where the DN leaves the tree.
TEST_F(ConfigTree, FindBaseGivesTheNodeOrTheDeepestAncestor) {
  ASSERT_NO_FATAL_FAILURE(Open("database testdb\nsuffix dc=a\noverlay ovA\n"));
  struct Case {
    const char *dn;
    const char *found;    // nullptr: none
    const char *deepest;  // nullptr: none
  };
  // The misses differ in kind. {1}ovA has the right name but the wrong index, so the walk stops at
  // its database. "cn=other" does not lie below cn=config at all, yet the root is still given as
  // the deepest node. "xcn=config" ends in the text "cn=config" without being that DN, so
  // comparing the ends of the strings is not enough.
  const Case cases[] = {
      {"cn=config", "cn=config", "cn=config"},
      {"vdcOverlay={0}ovA,vdcDatabase={1}testdb,cn=config",
       "vdcOverlay={0}ovA,vdcDatabase={1}testdb,cn=config",
       "vdcOverlay={0}ovA,vdcDatabase={1}testdb,cn=config"},
      {"vdcOverlay={1}ovA,vdcDatabase={1}testdb,cn=config", nullptr,
       "vdcDatabase={1}testdb,cn=config"},
      {"cn=missing,cn=config", nullptr, "cn=config"},
      {"cn=other", nullptr, "cn=config"},
      {"xcn=config", nullptr, "cn=config"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.dn);
    berval ndn = model_test::Bv(k.dn);
    ConfigEntryInfo *deepest = nullptr;
    ConfigEntryInfo *found = config_find_base(config_backend_info.cbi_root, &ndn, &deepest);
    // A null node is turned into an empty string, so that hits and misses go through one
    // comparison and a failure prints the DN that was found instead.
    EXPECT_EQ(found == nullptr ? "" : model_test::Str(found->cei_entry->e_nname),
              k.found == nullptr ? "" : k.found);
    EXPECT_EQ(deepest == nullptr ? "" : model_test::Str(deepest->cei_entry->e_nname),
              k.deepest == nullptr ? "" : k.deepest);
  }
}

TEST_F(ConfigTree, EntryAccessHandsOutTheTreesEntryOfTheRightClass) {
  ASSERT_NO_FATAL_FAILURE(Open("database testdb\nsuffix dc=a\n"));
  struct Case {
    const char *dn;
    const char *oc;  // nullptr: any class
    int rc;
  };
  // The two refusals must stay apart: an entry that exists but lacks the asked class gives
  // LDAP_NO_SUCH_ATTRIBUTE, and a DN without an entry gives LDAP_NO_SUCH_OBJECT. A null class
  // skips the class check.
  const Case cases[] = {
      {"vdcDatabase={1}testdb,cn=config", nullptr, LDAP_SUCCESS},
      {"vdcDatabase={1}testdb,cn=config", "vdcTestDbConfig", LDAP_SUCCESS},
      {"vdcDatabase={1}testdb,cn=config", "vdcDatabaseConfig", LDAP_SUCCESS},  // a superclass
      {"vdcDatabase={1}testdb,cn=config", "vdcGlobal", LDAP_NO_SUCH_ATTRIBUTE},
      {"cn=config", "vdcSchemaConfig", LDAP_NO_SUCH_ATTRIBUTE},
      {"vdcDatabase={7}testdb,cn=config", nullptr, LDAP_NO_SUCH_OBJECT},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.dn) + " " + (k.oc != nullptr ? k.oc : "-"));
    berval ndn = model_test::Bv(k.dn);
    // A non-null marker that is never dereferenced. If the call failed without writing its output,
    // the marker would still be there, so the check for nullptr below shows that the output is
    // cleared on failure.
    Entry *e = reinterpret_cast<Entry *>(1);
    ObjectClass *oc = k.oc != nullptr ? oc_find(k.oc) : nullptr;
    EXPECT_EQ(config_back_entry_get(nullptr, &ndn, oc, nullptr, 0, &e), k.rc);
    if (k.rc != LDAP_SUCCESS) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(model_test::Str(e->e_nname), k.dn);
    // The tree's entry stays with its node when it is released.
    EXPECT_EQ(config_entry_release(nullptr, e, 0), 0);
    // The comparison is of pointers, not contents: the caller was handed the tree's own entry and
    // no copy, and the release neither replaced it nor cut its link back to the node in e_private.
    EXPECT_EQ(Find(k.dn)->cei_entry, e);
    EXPECT_EQ(e->e_private, Find(k.dn));
  }
}

// After the close the root is null, and a later lookup has to answer LDAP_NO_SUCH_OBJECT instead
// of walking the missing tree. TearDown() then calls backend_shutdown() with this database already
// closed.
TEST_F(ConfigTree, ClosingTheDatabaseFreesTheTree) {
  ASSERT_NO_FATAL_FAILURE(Open("database testdb\nsuffix dc=a\n"));
  ASSERT_EQ(config_back_db_close(Db(0), nullptr), 0);
  EXPECT_EQ(config_backend_info.cbi_root, nullptr);
  berval ndn = model_test::Bv("cn=config");
  Entry *e = nullptr;
  EXPECT_EQ(config_back_entry_get(nullptr, &ndn, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
}

// One call of check_name_index. The index and renumber fields are compared just for the cases with
// rc 0; the DN is compared for all of them, since a refused entry must keep the name it came with.
struct NameCase {
  const char *ldif;  // the entry to be added below cn=config
  int kind;
  int rc;
  int index;
  bool renumber;
  const char *dn;  // the entry's DN afterwards
};

// The check names the entry but does not put it into the tree, and each case frees its entry
// again. All cases therefore see the same siblings, and the next free database index stays 2
// throughout.
TEST_F(ConfigTree, TheNamingCheckGivesEveryNewEntryItsIndex) {
  // Below cn=config: the frontend {-1}, the configuration database {0}, testdb {1}; no module
  // list.
  ASSERT_NO_FATAL_FAILURE(Open("database testdb\nsuffix dc=a\n"));
  // A missing index and one past the end, {9}, both become {2}. The taken index {1} is kept, with
  // renumber telling the caller that the siblings must move. {-1} is accepted for the frontend.
  // Refused are {-2}, an index other than 0 for config, and braces without a number, as in {x} and
  // {}.
  const NameCase cases[] = {
      {"dn: vdcDatabase=testdb,cn=config\nvdcDatabase: testdb\n", CFT_DATABASE, 0, 2, false,
       "vdcDatabase={2}testdb,cn=config"},
      {"dn: vdcDatabase={9}testdb,cn=config\nvdcDatabase: {9}testdb\n", CFT_DATABASE, 0, 2,
       false, "vdcDatabase={2}testdb,cn=config"},
      {"dn: vdcDatabase={2}testdb,cn=config\nvdcDatabase: {2}testdb\n", CFT_DATABASE, 0, 2,
       false, "vdcDatabase={2}testdb,cn=config"},
      {"dn: vdcDatabase={1}testdb,cn=config\nvdcDatabase: {1}testdb\n", CFT_DATABASE, 0, 1, true,
       "vdcDatabase={1}testdb,cn=config"},
      {"dn: vdcDatabase={-1}frontend,cn=config\nvdcDatabase: {-1}frontend\n", CFT_DATABASE, 0,
       -1, false, "vdcDatabase={-1}frontend,cn=config"},
      {"dn: vdcDatabase={-2}testdb,cn=config\nvdcDatabase: {-2}testdb\n", CFT_DATABASE,
       LDAP_NAMING_VIOLATION, 0, false, "vdcDatabase={-2}testdb,cn=config"},
      {"dn: vdcDatabase={1}config,cn=config\nvdcDatabase: {1}config\n", CFT_DATABASE,
       LDAP_NAMING_VIOLATION, 0, false, "vdcDatabase={1}config,cn=config"},
      {"dn: vdcDatabase={x}testdb,cn=config\nvdcDatabase: {x}testdb\n", CFT_DATABASE,
       LDAP_NAMING_VIOLATION, 0, false, "vdcDatabase={x}testdb,cn=config"},
      {"dn: vdcDatabase={}testdb,cn=config\nvdcDatabase: {}testdb\n", CFT_DATABASE,
       LDAP_NAMING_VIOLATION, 0, false, "vdcDatabase={}testdb,cn=config"},
      // Module lists take their index at the end of the RDN.
      {"dn: cn=module,cn=config\ncn: module\n", CFT_MODULE, 0, 0, false,
       "cn=module{0},cn=config"},
      {"dn: cn=module{3},cn=config\ncn: module{3}\n", CFT_MODULE, 0, 0, false,
       "cn=module{0},cn=config"},
  };
  for (const NameCase &k : cases) {
    SCOPED_TRACE(k.ldif);
    // str2entry parses inside the buffer it is given and changes it, so it gets a writable copy of
    // the constant text.
    std::string text = k.ldif;
    Entry *e = str2entry(text.data());
    ASSERT_NE(e, nullptr);
    // Start values that the table does not expect: no case has index -7, and -1 would count as a
    // request to renumber. An output left unwritten thus fails the successful cases that expect no
    // renumbering.
    int renumber = -1, index = -7;
    EXPECT_EQ(check_name_index(config_backend_info.cbi_root, k.kind, e, nullptr, &renumber,
                               &index),
              k.rc);
    if (k.rc == LDAP_SUCCESS) {
      EXPECT_EQ(index, k.index);
      EXPECT_EQ(renumber != 0, k.renumber);
    }
    EXPECT_EQ(model_test::Str(e->e_name), k.dn);
    entry_free(e);
  }
}

// A change of an internal caller's kind, with one value.
Modification *Change(const char *attr, short kind, const char *value, Modification *next) {
  // Zeroed memory leaves the fields not set below null. The list belongs to the caller, who frees
  // it with vds_mods_free.
  auto *m = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
  const char *text = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(vds_str2ad(attr, &m->sml_desc, &text), 0) << attr;
  berval v;
  // The third argument asks for a copy of the string. The value array takes over that copy, so
  // freeing the modification later does not touch the literal.
  ber_str2bv(value, 0, 1, &v);
  ber_bvarray_add(&m->sml_values, &v);
  // The count has to agree with the value array, which holds the one value added above.
  m->sm_numvals = 1;
  m->sml_op = kind;
  m->sml_link = next;
  return m;
}

// The cases share one running configuration and build on each other, so their order matters. The
// first removes "config" from the log level, the second finds it gone, the third sets the
// referral, and the fourth must leave the value of the third in place.
TEST_F(ConfigTree, SoftChangesThatChangeTheEntryReachTheRunningConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Open("loglevel stats config\ndatabase testdb\nsuffix dc=a\n"));
  ASSERT_EQ(ldap_syslog, VDS_LOG_STATS | VDS_LOG_CONFIG);
  struct Case {
    const char *what;
    Modification *mods;
    int syslog;
    const char *referral;  // nullptr: none
  };
  const Case cases[] = {
      // A soft delete of a value the entry holds deletes it from the running server too.
      {"soft delete", Change("vdcLogLevel", VDS_MOD_SOFTDEL, "config", nullptr), VDS_LOG_STATS,
       nullptr},
      // One of a value the entry no longer holds changes nothing.
      {"soft delete of an absent value",
       Change("vdcLogLevel", VDS_MOD_SOFTDEL, "config", nullptr), VDS_LOG_STATS, nullptr},
      // An add-if-absent of an absent attribute reaches its handler.
      {"add if absent", Change("vdcReferral", VDS_MOD_ADD_IF_NOT_PRESENT, "ldap://one/", nullptr),
       VDS_LOG_STATS, "ldap://one/"},
      // One of a present attribute is skipped, in the entry and in the server.
      {"add if absent of a present attribute",
       Change("vdcReferral", VDS_MOD_ADD_IF_NOT_PRESENT, "ldap://two/", nullptr), VDS_LOG_STATS,
       "ldap://one/"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    core_test::TestOp t(LDAP_REQ_MODIFY, Db(0));
    t.op()->orr_modlist = k.mods;
    // A new zeroed context for each change, so that nothing left by the previous case, such as its
    // reply message, reaches the next.
    ConfigContext c{};
    // A change that is skipped still succeeds: the second and fourth cases expect 0 as well.
    EXPECT_EQ(config_modify_internal(config_backend_info.cbi_root, t.op(), nullptr, &c), 0)
        << c.reply.msg;
    vds_mods_free(k.mods, 1);
    EXPECT_EQ(ldap_syslog, k.syslog);
    if (k.referral == nullptr) {
      EXPECT_EQ(default_referral, nullptr);
    } else {
      ASSERT_NE(default_referral, nullptr);
      EXPECT_EQ(model_test::Str(default_referral[0]), k.referral);
    }
    // The entry says what the server does.
    Attribute *levels = attr_find(config_backend_info.cbi_root->cei_entry->e_attrs,
                                  Ad("vdcLogLevel"));
    ASSERT_NE(levels, nullptr);
    // The file set two levels and the first case removed one. The later cases must neither remove
    // the remaining value nor add to it, so the entry keeps agreeing with ldap_syslog.
    EXPECT_EQ(levels->a_numvals, 1u);
  }
}

}  // namespace
}  // namespace config_test

namespace config_test {
namespace {

// An offline tool that loads a configuration LDIF into an empty configuration directory.
class ConfigTool : public ConfigTest {
 protected:
  // The tool mode is set before the configuration is read. read_config gets no file, just the new
  // empty directory, and must accept it. The tool slot is opened last, and the tests then put
  // their entries through it.
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseTreeTypes());
    vdsMode = VDS_TOOL_MODE;
    cfg_ = dir_ / "cfg";
    ASSERT_EQ(mkdir(cfg_.c_str(), 0700), 0);
    Loaded got;
    got.log = Logged([&] { got.rc = read_config(nullptr, cfg_.c_str()); });
    ASSERT_EQ(got.rc, 0) << got.log;
    ASSERT_EQ(Db(0)->be_info->bi_tool_entry_open(Db(0), 1), 0);
  }
  void TearDown() override {
    // Ends the session that SetUp() opened, before the base class takes the databases down.
    Db(0)->be_info->bi_tool_entry_close(Db(0));
    ConfigTest::TearDown();
  }

  // Puts one LDIF entry through the configuration database's tool slot: the store's ID.
  ID Put(const std::string &ldif, std::string *text = nullptr) {
    // str2entry changes its buffer, and the LDIF constants must stay as they are for the next use.
    std::string copy = ldif;
    Entry *e = str2entry(copy.data());
    EXPECT_NE(e, nullptr) << ldif;
    if (e == nullptr) return NOID;
    berval out{0, nullptr};
    // The entry still belongs to the caller after the put, whether it was stored or refused, and
    // is freed below. A message may come back in out; it is freed here too, and ber_memfree
    // accepts the null of a put without one.
    const ID id = Db(0)->be_info->bi_tool_entry_put(Db(0), e, &out);
    if (text != nullptr) *text = out.bv_val != nullptr ? out.bv_val : "";
    ber_memfree(out.bv_val);
    entry_free(e);
    return id;
  }

  // Looks at the files and not at the tree in memory. An entry directly below cn=config is a file
  // named after its RDN, inside a directory named after the root entry.
  bool Stored(const std::string &name) const {
    struct stat st;
    return stat((cfg_ + "/cn=config/" + name).c_str(), &st) == 0;
  }

  // Parent of the other entries, so each test puts it first.
  static constexpr char kRoot[] = "dn: cn=config\nobjectClass: vdcGlobal\ncn: config\n";
  // Index {1}, because {0} belongs to the configuration database even when its entry has not been
  // put yet.
  static constexpr char kTestDb[] =
      "dn: vdcDatabase={1}testdb,cn=config\nobjectClass: vdcDatabaseConfig\n"
      "objectClass: vdcTestDbConfig\nvdcDatabase: {1}testdb\nvdcSuffix: dc=a\n";
  static constexpr char kFrontend[] =
      "dn: vdcDatabase={-1}frontend,cn=config\nobjectClass: vdcDatabaseConfig\n"
      "objectClass: vdcFrontendConfig\nvdcDatabase: {-1}frontend\n";
  std::string cfg_;
};

// Just the root and {1}testdb are put; the entries {-1} and {0} are written along the way. The
// database list must then hold the configuration database once, followed by testdb.
TEST_F(ConfigTool, AFirstDataDatabaseMakesTheFrontendAndConfigurationEntries) {
  ASSERT_NE(Put(kRoot), NOID);
  ASSERT_NE(Put(kTestDb),
            NOID);
  EXPECT_TRUE(Stored("vdcDatabase={-1}frontend.ldif"));
  EXPECT_TRUE(Stored("vdcDatabase={0}config.ldif"));
  EXPECT_TRUE(Stored("vdcDatabase={1}testdb.ldif"));
  EXPECT_EQ(Databases(), (std::vector<std::string>{"config cn=config", "testdb dc=a"}));
}

// The index is added before the file name is chosen, so there is one file with {-1} and none under
// the name as given.
TEST_F(ConfigTool, AFrontendNamedWithoutItsIndexIsStoredWithIt) {
  ASSERT_NE(Put(kRoot), NOID);
  ASSERT_NE(Put("dn: vdcDatabase=frontend,cn=config\nobjectClass: vdcDatabaseConfig\n"
                "objectClass: vdcFrontendConfig\nvdcDatabase: frontend\n"),
            NOID);
  EXPECT_TRUE(Stored("vdcDatabase={-1}frontend.ldif"));
  EXPECT_FALSE(Stored("vdcDatabase=frontend.ldif"));
  // The configuration database's entry comes with the next database entry.
  EXPECT_FALSE(Stored("vdcDatabase={0}config.ldif"));
  ASSERT_NE(Put(kTestDb),
            NOID);
  EXPECT_TRUE(Stored("vdcDatabase={0}config.ldif"));
}

// The refused DN starts with vdcDatabase={0}, but its parent is an overlay below the frontend and
// not cn=config. Judging by the first RDN alone would take it for a database of the list and write
// {0}config for it.
TEST_F(ConfigTool, AnEntryBelowTheFrontendMakesNoConfigurationEntry) {
  ASSERT_NE(Put(kRoot), NOID);
  ASSERT_NE(Put(kFrontend),
            NOID);
  // Not a database of the list: the add path refuses it, and nothing is made for it.
  EXPECT_EQ(Put("dn: vdcDatabase={0}ldap,vdcOverlay={0}ovA,vdcDatabase={-1}frontend,cn=config\n"
                "objectClass: vdcDatabaseConfig\nvdcDatabase: {0}ldap\n"),
            NOID);
  EXPECT_FALSE(Stored("vdcDatabase={0}config.ldif"));
}

// Here the entry put is the very one that is otherwise made automatically. The frontend is still
// added for it, while {0}config is stored as given and appears once in the database list.
TEST_F(ConfigTool, TheConfigurationDatabasesOwnEntryIsNotMadeTwice) {
  ASSERT_NE(Put(kRoot), NOID);
  ASSERT_NE(Put("dn: vdcDatabase={0}config,cn=config\nobjectClass: vdcDatabaseConfig\n"
                "vdcDatabase: {0}config\n"),
            NOID);
  EXPECT_TRUE(Stored("vdcDatabase={-1}frontend.ldif"));
  EXPECT_TRUE(Stored("vdcDatabase={0}config.ldif"));
  EXPECT_EQ(Databases(), (std::vector<std::string>{"config cn=config"}));
}

}  // namespace
}  // namespace config_test
