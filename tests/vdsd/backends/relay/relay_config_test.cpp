// The relay type's registration and its "relay" directive: the refusals, the target resolved
// at open, and the directive emitted, deleted and set again on a running database.
#include "case_name.h"
#include "config/config_load.h"
#include "frontend/frontend_db.h"
#include "relay_fixture.h"

namespace relay_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A directive given to the engine as a cn=config value: its result and the reply's text.
struct Applied {
  int rc;
  std::string text;
};

class RelayConfig : public RelayTest {
 protected:
  // The "relay" row of the relay databases' table.
  static ConfigTable *RelayRow(BackendDB *be) {
    return Row("relay", config_ocs_table(be->be_config_ocs));
  }

  static Applied ApplyRelay(BackendDB *be, const char *dn) {
    std::string words[] = {"relay", dn};
    std::vector<char *> argv = {words[0].data(), words[1].data()};
    argv.resize(CONFIG_ARGV_START, nullptr);
    ConfigContext c{};
    c.argc = 2;
    c.argv = argv.data();
    c.argv_size = CONFIG_ARGV_START;
    c.be = be;
    c.value_index = -1;
    c.op = CONFIG_OP_ENTRY_ADD;
    c.table_kind = CFT_DATABASE;
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "vdcRelay");
    const int rc = config_add_vals(RelayRow(be), &c);
    return {rc, c.reply.msg};
  }

  static int DeleteRelay(BackendDB *be) {
    ConfigContext c{};
    c.be = be;
    c.value_index = -1;
    c.table_kind = CFT_DATABASE;
    return config_del_vals(RelayRow(be), &c);
  }

  static std::vector<std::string> Emitted(BackendDB *be) { return Emit(RelayRow(be), be); }

  // Where a search of the relay database went: the probe's call, or the answers sent.
  static std::vector<std::string> SearchGoesTo(BackendDB *relay, const char *dn) {
    calls().clear();
    answers().clear();
    RelayOp t(LDAP_REQ_SEARCH, relay, dn);
    relay_back_op_search(t.op(), &t.rs);
    std::vector<std::string> out = calls();
    for (const Answer &a : answers()) out.push_back("answered " + std::to_string(a.err));
    return out;
  }
};

// ---- Registration ------------------------------------------------------------------------------

TEST_F(RelayConfig, TheTypeRegistersItsDirectiveAndClassAndItsDatabasesUseThem) {
  BackendType *bi = backend_info("relay");
  ASSERT_NE(bi, nullptr);
  ASSERT_NE(bi->bi_config_ocs, nullptr);
  ConfigTable *row = Row("relay", config_ocs_table(bi->bi_config_ocs));
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->ct_ad, nullptr);
  EXPECT_STREQ(row->ct_ad->ad_name.bv_val, "vdcRelay");
  berval name;
  ber_str2bv("vdcRelayConfig", 0, 0, &name);
  EXPECT_EQ(config_find_oc(&name), bi->bi_config_ocs);
  EXPECT_EQ(bi->bi_flags, 0u);
  EXPECT_EQ(bi->bi_controls, nullptr);

  ASSERT_EQ(Load("database relay\nsuffix dc=r\n").rc, 0);
  EXPECT_EQ(Db("dc=r")->be_config_ocs, bi->bi_config_ocs);
}

// ---- Refusals ----------------------------------------------------------------------------------

struct RefusalCase {
  const char *name;
  const char *config;
  const char *message;
};

class Refusal : public RelayConfig, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, FailsTheDirectiveWithItsText) {
  const RefusalCase &k = GetParam();
  config_test::Loaded got = Load(k.config);
  EXPECT_NE(got.rc, 0);
  EXPECT_THAT(got.log, HasSubstr(k.message));
}

INSTANTIATE_TEST_SUITE_P(
    Directive, Refusal,
    ::testing::Values(
        RefusalCase{"before the suffix", "database relay\nrelay dc=t\nsuffix dc=r\n",
                    ": \"relay\" directive must appear after \"suffix\"."},
        RefusalCase{"two suffixes", "database relay\nsuffix dc=r\nsuffix dc=q\nrelay dc=t\n",
                    ": relaying of multiple suffix database not supported."},
        RefusalCase{"its own suffix", "database relay\nsuffix dc=r\nrelay dc=r\n",
                    ": relay dn \"dc=r\" would call self in \"relay <dn>\" line\n."},
        RefusalCase{"below its own suffix", "database relay\nsuffix dc=r\nrelay cn=x,dc=r\n",
                    ": relay dn \"cn=x,dc=r\" would call self in \"relay <dn>\" line\n."},
        RefusalCase{"two arguments", "database relay\nsuffix dc=r\nrelay dc=t dc=u\n",
                    "<relay> extra cruft after <relay>"}),
    vds_test::ByName());

// ---- Open --------------------------------------------------------------------------------------

TEST_F(RelayConfig, ARelayDnNoDatabaseHoldsIsOnlyLoggedUntilTheOpenFails) {
  config_test::Loaded got = Load("database relay\nsuffix dc=r\nrelay dc=later\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_THAT(got.log,
              HasSubstr(": cannot find database of relay dn \"dc=later\" in \"vdcRelay <dn>\"\n."));

  SetupReply cr{};
  int rc = 0;
  const std::string log = Logged([&] { rc = backend_startup_one(Db("dc=r"), &cr); });
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(cr.msg, "cannot find database of relay dn \"dc=later\" in \"vdcRelay <dn>\"\n");
  EXPECT_THAT(log, HasSubstr("relay_back_db_open: cannot find database of relay dn \"dc=later\" "
                             "in \"vdcRelay <dn>\"\n.\n"));
}

TEST_F(RelayConfig, TheOpenTakesTheControlsOfTheTargetOrOfTheFrontend) {
  ASSERT_EQ(Load("database relay\nsuffix ou=r,dc=t\nrelay dc=t\n"
                 "database relay\nsuffix dc=self\n"
                 "database probe\nsuffix dc=t\n")
                .rc,
            0);
  Db("dc=t")->be_ctrl_flags[5] = 1;
  frontendDB->be_ctrl_flags[7] = 1;
  ASSERT_EQ(backend_startup_one(Db("ou=r,dc=t"), nullptr), 0);
  ASSERT_EQ(backend_startup_one(Db("dc=self"), nullptr), 0);

  EXPECT_EQ(relay_info(Db("ou=r,dc=t"))->ri_target, Db("dc=t"));
  EXPECT_EQ(Db("ou=r,dc=t")->be_ctrl_flags[5], 1);
  EXPECT_EQ(Db("ou=r,dc=t")->be_ctrl_flags[7], 0);
  EXPECT_EQ(relay_info(Db("dc=self"))->ri_target, nullptr);
  EXPECT_EQ(Db("dc=self")->be_ctrl_flags[5], 0);
  EXPECT_EQ(Db("dc=self")->be_ctrl_flags[7], 1);
  frontendDB->be_ctrl_flags[7] = 0;
}

// A glued subordinate is passed over, so that the relay reaches its superior.
TEST_F(RelayConfig, TheTargetIsTheGlueSuperiorRatherThanASubordinate) {
  ASSERT_EQ(Load("database relay\nsuffix ou=r,dc=t\nrelay ou=sub,dc=t\n"
                 "database probe\nsuffix ou=sub,dc=t\n"
                 "database probe\nsuffix dc=t\n")
                .rc,
            0);
  Db("ou=sub,dc=t")->be_flags |= VDS_DBFLAG_GLUE_SUBORDINATE;
  ASSERT_EQ(backend_startup_one(Db("ou=r,dc=t"), nullptr), 0);
  EXPECT_EQ(relay_info(Db("ou=r,dc=t"))->ri_target, Db("dc=t"));
}

// ---- Emit, delete and set on a running database ------------------------------------------------

class RunningRelay : public RelayConfig {
 protected:
  void SetUp() override {
    RelayConfig::SetUp();
    ASSERT_EQ(LoadAndOpen("database relay\nsuffix ou=r,dc=t\nrelay dc=t\n"
                          "database probe\nsuffix dc=t\n"
                          "database probe\nsuffix dc=u\n"),
              0)
        << log_;
    relay_ = Db("ou=r,dc=t");
  }
  BackendDB *relay_ = nullptr;
};

TEST_F(RelayConfig, EmitsTheNormalizedRelayDnAndNothingWithoutOne) {
  ASSERT_EQ(Load("database relay\nsuffix dc=r\nrelay DC=T\ndatabase relay\nsuffix dc=q\n").rc, 0);
  EXPECT_THAT(Emitted(Db("dc=r")), ElementsAre("dc=t"));
  EXPECT_THAT(Emitted(Db("dc=q")), IsEmpty());
}

TEST_F(RunningRelay, ADeletedDirectiveLeavesRequestsToChooseByDn) {
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,dc=u"), ElementsAre("dc=t search guards=1"));

  ASSERT_EQ(DeleteRelay(relay_), 0);
  EXPECT_THAT(Emitted(relay_), IsEmpty());
  EXPECT_EQ(relay_info(relay_)->ri_target, nullptr);
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,dc=u"), ElementsAre("dc=u search guards=1"));
  // Its own suffix now selects itself: the loop guard answers.
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,ou=r,dc=t"), ElementsAre("answered 32"));
  // Nothing is left to delete.
  EXPECT_EQ(DeleteRelay(relay_), 1);
}

TEST_F(RunningRelay, ADirectiveSetOnARunningDatabaseTakesEffectAtOnce) {
  ASSERT_EQ(ApplyRelay(relay_, "dc=u").rc, 0);
  EXPECT_THAT(Emitted(relay_), ElementsAre("dc=u"));
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,ou=r,dc=t"), ElementsAre("dc=u search guards=1"));

  ASSERT_EQ(DeleteRelay(relay_), 0);
  ASSERT_EQ(ApplyRelay(relay_, "dc=t").rc, 0);
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,ou=r,dc=t"), ElementsAre("dc=t search guards=1"));
}

TEST_F(RunningRelay, ARunningDatabaseRefusesARelayDnNoDatabaseHoldsAndKeepsItsTarget) {
  Applied got;
  const std::string log = Logged([&] { got = ApplyRelay(relay_, "dc=nowhere"); });
  EXPECT_NE(got.rc, 0);
  EXPECT_EQ(got.text, "cannot find database of relay dn \"dc=nowhere\" in \"vdcRelay <dn>\"\n");
  EXPECT_THAT(log, HasSubstr("vdcRelay: cannot find database"));
  EXPECT_THAT(Emitted(relay_), ElementsAre("dc=t"));
  EXPECT_THAT(SearchGoesTo(relay_, "cn=x,ou=r,dc=t"), ElementsAre("dc=t search guards=1"));

  got = ApplyRelay(relay_, "cn=x,ou=r,dc=t");
  EXPECT_NE(got.rc, 0);
  EXPECT_EQ(got.text, "relay dn \"cn=x,ou=r,dc=t\" would call self in \"relay <dn>\" line\n");
  EXPECT_THAT(Emitted(relay_), ElementsAre("dc=t"));
}

TEST_F(RelayConfig, ADirectiveSetBeforeTheOpenWaitsForIt) {
  ASSERT_EQ(Load("database relay\nsuffix ou=r,dc=t\nrelay dc=t\n"
                 "database probe\nsuffix dc=t\n"
                 "database probe\nsuffix dc=u\n")
                .rc,
            0);
  BackendDB *relay = Db("ou=r,dc=t");
  ASSERT_EQ(ApplyRelay(relay, "dc=u").rc, 0);
  EXPECT_EQ(relay_info(relay)->ri_target, nullptr);
  // Not yet known is no error before the open.
  EXPECT_EQ(ApplyRelay(relay, "dc=later").rc, 0);
  ASSERT_EQ(ApplyRelay(relay, "dc=u").rc, 0);
  ASSERT_EQ(backend_startup_one(relay, nullptr), 0);
  EXPECT_EQ(relay_info(relay)->ri_target, Db("dc=u"));
}

}  // namespace
}  // namespace relay_test
