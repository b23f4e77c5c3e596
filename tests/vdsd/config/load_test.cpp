// Loading a configuration: the configuration database is made first, databases and overlays are
// created in the order of the file with their own directives, the databases open in that order,
// and the configuration database answers binds as its root DN and refuses deletes.
#include "base/connection_settings.h"
#include "base/log.h"
#include "config/config_backend.h"
#include "config/config_tree.h"
#include "config_fixture.h"
#include "core/glue.h"
#include "vdsd/core/core_fixture.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The last section names the configuration database, yet the test finds it at index 0. Order also
// matters inside a section: "ovA-word" has to follow "overlay ovA", while "cachesize 7" comes
// after both overlay lines and still reaches the dc=a database. The second rootpw belongs to
// cn=config and needs no rootdn line before it.
constexpr char kSmallFile[] =
    "# a small server\n"
    "loglevel stats config\n"
    "idletimeout 30\n"
    "database testdb\n"
    "suffix dc=a\n"
    "directory /var/lib/a\n"
    "overlay ovA\n"
    "ovA-word 1\n"
    "overlay ovB\n"
    "cachesize 7\n"
    "database testdb\n"
    "suffix dc=b\n"
    "rootdn cn=admin,dc=b\n"
    "rootpw secret-b\n"
    "database config\n"
    "rootpw secret-config\n";

TEST_F(ConfigTest, ASmallFileMakesItsDatabasesAndOverlaysInOrder) {
  ASSERT_NO_FATAL_FAILURE(UseTreeTypes());  // the start-up below builds the tree
  // Set before the load, because the file's "ovA-word 1" line has to be taken by the overlay,
  // which shows up as the "ovA config" event.
  core_test::behaviour("ovA").keyword = "ovA-word";
  Loaded got = Load(kSmallFile);
  ASSERT_EQ(got.rc, 0) << got.log;

  EXPECT_EQ(Databases(), (std::vector<std::string>{"config cn=config", "testdb dc=a",
                                                   "testdb dc=b"}));
  // The configuration database and the two testdb sections are counted, but the frontend is not.
  EXPECT_EQ(nBackendDB, 3);
  BackendDB *a = Db(1);
  // The overlay configured last is on top of the stack, so ovB runs before ovA.
  EXPECT_EQ(core_test::stack_order(a), "ovB,ovA");
  EXPECT_STREQ(testdb_of(a)->directory, "/var/lib/a");
  EXPECT_EQ(testdb_of(a)->cachesize, 7);
  EXPECT_THAT(core_test::events(), ::testing::Contains("ovA config"));
  EXPECT_EQ(model_test::Str(Db(2)->be_rootdn), "cn=admin,dc=b");
  EXPECT_EQ(model_test::Str(Db(0)->be_rootpw), "secret-config");
  EXPECT_EQ(global_idletimeout, 30);
  // The two words of the loglevel line are combined into one bit mask.
  EXPECT_EQ(ldap_syslog, VDS_LOG_STATS | VDS_LOG_CONFIG);

  // Start-up then opens every database in list order.
  ASSERT_EQ(backend_startup(nullptr), 0);
  // The list holds only the two testdb databases, so a changed order or a second open would fail
  // here.
  EXPECT_EQ(db_events(), (std::vector<std::string>{"open dc=a", "open dc=b"}));

  // A request is answered by the database that holds its base, through that database's overlays
  // in stack order, with the settings its section gave it.
  struct Route {
    const char *base;
    const char *answer;
    std::vector<std::string> overlays;
  };
  const Route routes[] = {
      {"ou=people,dc=a", "testdb dc=a /var/lib/a", {"ovB search", "ovA search"}},
      {"dc=b", "testdb dc=b (no directory)", {}},
  };
  for (const Route &r : routes) {
    SCOPED_TRACE(r.base);
    berval ndn = core_test::bv(r.base);
    BackendDB *be = select_backend(&ndn, 0);
    ASSERT_NE(be, nullptr);
    // Both records are shared by the whole test, so each round starts them empty. Otherwise the
    // start-up events and the previous route's reply would be counted against this route.
    core_test::events().clear();
    core_test::sent().clear();
    core_test::TestOp t(LDAP_REQ_SEARCH, be);
    t.op()->o_req_ndn = ndn;
    t.op()->o_req_dn = ndn;
    Reply rs{};
    // Calling through be_info lets the overlays see the search first. For ou=people,dc=a the
    // events are ovB, then ovA, and the reply comes from the dc=a database below them; dc=b has no
    // overlays and records none.
    EXPECT_EQ(be->be_info->bi_op_search(t.op(), &rs), LDAP_SUCCESS);
    ASSERT_EQ(core_test::sent().size(), 1u);
    EXPECT_EQ(core_test::sent()[0].err, LDAP_SUCCESS);
    EXPECT_EQ(core_test::sent()[0].text, r.answer);
    EXPECT_EQ(core_test::events(), r.overlays);
  }
  backend_shutdown(nullptr);
}

TEST_F(ConfigTest, ASubordinateIsGluedUnderTheDatabaseAfterIt) {
  ASSERT_EQ(glue_sub_init(), 0);
  // The subordinate has to come first in the file: a dc=b,dc=a suffix after a database that
  // already serves dc=a is refused (SuffixServedBefore in refusal_cases.h).
  Loaded got = Load("database testdb\nsuffix dc=b,dc=a\nsubordinate advertise\n"
                    "database testdb\nsuffix dc=a\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  BackendDB *sub = Db(1);
  BackendDB *superior = Db(2);
  // Comparing the masked value with both bits requires both to be set; a plain non-zero test would
  // pass with one. "advertise" therefore implies the subordinate flag as well.
  EXPECT_EQ(sub->be_flags & (VDS_DBFLAG_GLUE_SUBORDINATE | VDS_DBFLAG_GLUE_ADVERTISE),
            VDS_DBFLAG_GLUE_SUBORDINATE | VDS_DBFLAG_GLUE_ADVERTISE);
  // Attaching needs both databases in place, so it follows the load; the overlay on the superior
  // and the linked flag are checked after it.
  ASSERT_EQ(glue_sub_attach(0), 0);
  EXPECT_TRUE(overlay_is_inst(superior, "glue"));
  EXPECT_NE(sub->be_flags & VDS_DBFLAG_GLUE_LINKED, 0u);
}

TEST_F(ConfigTest, TheConfigurationDatabaseComesFirstAndOnlyOnce) {
  Loaded got = Load("database testdb\nsuffix dc=a\ndatabase config\ndatabase frontend\n"
                    "sizelimit 9\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  BackendDB *config = Db(0);
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->be_info->bi_type, "config");
  EXPECT_NE(config->be_info->bi_flags & VDS_BFLAG_CONFIG, 0u);
  EXPECT_EQ(model_test::Str(config->be_rootndn), "cn=config");
  EXPECT_EQ(model_test::Texts(config->be_nsuffix), std::vector<std::string>{"cn=config"});
  EXPECT_EQ(config->be_default_access, 0);
  // One testdb and one configuration database: the "database config" line reopened the existing
  // one instead of adding another, and "database frontend" added nothing to the count.
  EXPECT_EQ(nBackendDB, 2);
  EXPECT_EQ(frontendDB->be_def_limits.ls_size_soft, 9);
  // The frontend's subschema entry defaults once the file is read.
  EXPECT_EQ(model_test::Str(frontendDB->be_schema_dn), "cn=Subschema");
  EXPECT_EQ(model_test::Str(frontendDB->be_schema_ndn), "cn=subschema");
}

TEST_F(ConfigTest, TheFileTreeRecordsTheMainFileAndItsIncludes) {
  const std::string inner = Write("inner.conf", "idletimeout 1\n");
  ASSERT_EQ(Load("include " + inner + "\n").rc, 0);
  // The root entry stands for the main file and its children for the files it includes, chained
  // through cf_next. One include line gives one child with no sibling.
  ConfigFile *root = config_backend_info.cbi_root_file;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(model_test::Str(root->cf_name), ConfPath());
  ASSERT_NE(root->cf_children, nullptr);
  EXPECT_EQ(model_test::Str(root->cf_children->cf_name), inner);
  EXPECT_EQ(root->cf_children->cf_next, nullptr);
}

TEST_F(ConfigTest, TheConfigurationSchemaIsRegistered) {
  // An empty file is enough, since the schema does not depend on any directive being read.
  ASSERT_EQ(Load("").rc, 0);
  for (const char *name : {"vdcGlobal", "vdcDatabaseConfig", "vdcFrontendConfig"}) {
    berval bv;
    // A length of 0 makes the call measure the string, and the 0 after it asks for no copy, so bv
    // points into the literal and needs no freeing.
    ber_str2bv(name, 0, 0, &bv);
    ConfigOc *oc = config_find_oc(&bv);
    ASSERT_NE(oc, nullptr) << name;
    EXPECT_EQ(oc->co_table, config_global_table);
  }
  EXPECT_NE(Row("suffix")->ct_ad, nullptr);
  EXPECT_EQ(model_test::Str(Row("suffix")->ct_ad->ad_name), "vdcSuffix");
  EXPECT_EQ(config_ad_database, Row("database")->ct_ad);
  EXPECT_EQ(config_ad_overlay, Row("overlay")->ct_ad);
  ASSERT_NE(at_find("vdcRootPW"), nullptr);
  EXPECT_STREQ(at_find("vdcSuffix")->at_oid, "1.3.6.1.4.1.4203.1.12.2.3.2.0.10");
  // Root passwords are written in base64 in LDIF.
  char *line = ldif_put(LDIF_PUT_DETECT, "vdcRootPW", "secret", 6);
  // The double colon marks a base64 value in LDIF. The six bytes of "secret" fill two groups of
  // three, giving eight characters without padding.
  EXPECT_STREQ(line, "vdcRootPW:: c2VjcmV0\n");
  ber_memfree(line);
}

// ---- The configuration database's operations ------------------------------------------------

struct BindCase {
  const char *name;
  const char *rootpw;  // configured, or nullptr
  const char *dn;
  const char *password;
  // 0 for an accepted bind, or 49, which is LDAP's invalidCredentials. A wrong DN, a wrong
  // password and an absent root password all give the same code.
  int rc;
};

class ConfigBind : public ConfigCases<BindCase> {};

TEST_P(ConfigBind, OnlyTheRootDnWithTheRootPassword) {
  const BindCase &k = GetParam();
  std::string text = "database config\n";
  // A null rootpw leaves the line out altogether, which differs from configuring an empty
  // password.
  if (k.rootpw != nullptr) text += std::string("rootpw ") + k.rootpw + "\n";
  ASSERT_EQ(Load(text).rc, 0);
  core_test::sent().clear();
  core_test::TestOp t(LDAP_REQ_BIND, Db(0));
  Operation *op = t.op();
  op->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);
  op->o_req_ndn = core_test::bv(k.dn);
  op->o_req_dn = op->o_req_ndn;
  op->orb_credentials = core_test::bv(k.password);
  Reply rs{};
  EXPECT_EQ(config_back_bind(op, &rs), k.rc);
  // The two outcomes answer differently. On success the handler sends no reply and leaves the
  // bound DN in the operation, which the test then has to free; on failure it has already sent the
  // error itself.
  if (k.rc == 0) {
    EXPECT_EQ(model_test::Str(op->orb_bound_dn), "cn=config");
    EXPECT_TRUE(core_test::sent().empty());
    ch_free(op->orb_bound_dn.bv_val);
  } else {
    ASSERT_EQ(core_test::sent().size(), 1u);
    EXPECT_EQ(core_test::sent()[0].err, k.rc);
  }
}

// The last case offers an empty password to a database that has no root password, and must not be
// accepted as a match.
INSTANTIATE_TEST_SUITE_P(
    Binds, ConfigBind,
    ::testing::Values(BindCase{"RootDnAndPassword", "secret", "cn=config", "secret", 0},
                      BindCase{"WrongPassword", "secret", "cn=config", "guess", 49},
                      BindCase{"OtherDn", "secret", "cn=other", "secret", 49},
                      BindCase{"NoRootPassword", nullptr, "cn=config", "", 49}),
    vds_test::ByName());

TEST_F(ConfigTest, DeletingAConfigurationEntryIsRefused) {
  ASSERT_EQ(Load("").rc, 0);
  core_test::sent().clear();
  core_test::TestOp t(LDAP_REQ_DELETE, Db(0));
  t.op()->o_req_ndn = core_test::bv("cn=schema,cn=config");
  Reply rs{};
  // The code is both returned and sent, so the checks cover the return value and the single reply.
  EXPECT_EQ(config_back_delete(t.op(), &rs), LDAP_UNWILLING_TO_PERFORM);
  ASSERT_EQ(core_test::sent().size(), 1u);
  EXPECT_EQ(core_test::sent()[0].err, LDAP_UNWILLING_TO_PERFORM);
}

TEST_F(ConfigTest, ASearchOfTheTreeBeforeItIsBuiltFindsNoEntry) {
  // Loading does not build the entry tree; that happens in the start-up, which this test leaves
  // out. Even cn=config itself is therefore not found.
  ASSERT_EQ(Load("").rc, 0);
  core_test::sent().clear();
  core_test::TestOp t(LDAP_REQ_SEARCH, Db(0));
  t.op()->o_req_ndn = core_test::bv("cn=config");
  Reply rs{};
  EXPECT_EQ(config_back_search(t.op(), &rs), LDAP_NO_SUCH_OBJECT);
  ASSERT_EQ(core_test::sent().size(), 1u);
  EXPECT_EQ(core_test::sent()[0].err, LDAP_NO_SUCH_OBJECT);
}

}  // namespace
}  // namespace config_test
