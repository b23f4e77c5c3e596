// The monitor backend in-process: its cache, its registrations before and after the open, its
// search walk over a test subsystem that makes volatile children, the Log entry's modifies and
// the counters' sums.
#include "monitor_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace monitor_test;

TEST_F(MonitorTest, CacheOrdersShorterDnsFirstAndRefusesDuplicates) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"cn=a", "cn=bb", -1}, {"cn=bb", "cn=a", 1}, {"cn=a", "cn=b", -1},
               {"cn=a", "cn=a", 0}};
  for (const auto &c : cases) {
    MonitorCacheRecord x{Bv(c.a), nullptr}, y{Bv(c.b), nullptr};
    const int got = monitor_cache_cmp(&x, &y);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(monitor_cache_dup(&x, &y), c.sign == 0 ? -1 : 0) << c.a << " " << c.b;
  }
}

TEST_F(MonitorTest, EntryStubRefusesABadRdnAndNamesEveryStubAttribute) {
  Open();
  for (const char *bad : {"noEquals", "unknownType=x"}) {
    berval rdn = Bv(bad);
    EXPECT_EQ(monitor_back_entry_stub(nullptr, nullptr, &rdn, monitor_db_info.mon_oc_monitor,
                                      nullptr, nullptr),
              nullptr)
        << bad;
  }
  berval pdn = Bv("cn=Monitor"), pndn = Bv("cn=monitor"), rdn = Bv("cn=Thing");
  Entry *e = monitor_back_entry_stub(&pdn, &pndn, &rdn, monitor_db_info.mon_oc_monitor, nullptr,
                                     nullptr);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> names;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link)
    names.emplace_back(a->a_desc->ad_name.bv_val);
  EXPECT_THAT(names, ElementsAre("objectClass", "structuralObjectClass", "cn", "creatorsName",
                                 "modifiersName", "createTimestamp", "modifyTimestamp"));
  EXPECT_EQ(std::string(e->e_nname.bv_val), "cn=thing,cn=monitor");
  EXPECT_EQ(attr_find(e->e_attrs, vds_schema.si_ad_creatorsName)->a_vals[0].bv_val,
            std::string("cn=admin,cn=Monitor"));
  entry_free(e);
}

TEST_F(MonitorTest, ResolvesDnsInsideAndOutsideTheTree) {
  Open();
  Connection conn{};
  OperationBuffer buf{};
  Operation *op = &buf.ob_op;
  op->o_hdr = &buf.ob_hdr;
  buf.ob_hdr.oh_conn = &conn;
  op->o_bd = be_;
  Reply rs{};
  struct {
    const char *dn;
    int rc;
    const char *found;
    const char *matched;
  } cases[] = {
      {"cn=SASL,cn=Monitor", 0, "cn=SASL,cn=Monitor", nullptr},
      {"cn=x,cn=SASL,cn=Monitor", -1, nullptr, "cn=SASL,cn=Monitor"},
      {"cn=x,cn=y,cn=Log,cn=Monitor", -1, nullptr, "cn=Log,cn=Monitor"},
      {"cn=x,cn=elsewhere", -1, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    Ndn ndn(c.dn);
    Entry *e = nullptr, *matched = nullptr;
    EXPECT_EQ(monitor_cache_dn2entry(op, &rs, &ndn.bv, &e, &matched), c.rc) << c.dn;
    EXPECT_EQ(e != nullptr ? std::string(e->e_name.bv_val) : "", c.found ? c.found : "") << c.dn;
    EXPECT_EQ(matched != nullptr ? std::string(matched->e_name.bv_val) : "",
              c.matched ? c.matched : "")
        << c.dn;
    if (e != nullptr) monitor_cache_release(&monitor_db_info, e);
    if (matched != nullptr) monitor_cache_release(&monitor_db_info, matched);
  }
}

TEST_F(MonitorTest, RemovingAnEntryLeavesItsChildrenCached) {
  Open();
  for (const char *dn : {"cn=A,cn=SASL,cn=Monitor", "cn=B,cn=A,cn=SASL,cn=Monitor"}) {
    Entry *e = MakeEntry(dn);
    EXPECT_EQ(monitor_back_register_entry(e, nullptr, nullptr, 0), 0) << dn;
    entry_free(e);
  }
  Ndn a("cn=A,cn=SASL,cn=Monitor"), b("cn=B,cn=A,cn=SASL,cn=Monitor");
  EXPECT_EQ(monitor_back_unregister_entry(&a.bv), 0);
  Entry *e = nullptr;
  EXPECT_EQ(monitor_cache_get(&monitor_db_info, &a.bv, &e), -1);
  ASSERT_EQ(monitor_cache_get(&monitor_db_info, &b.bv, &e), 0);
  monitor_cache_release(&monitor_db_info, e);
  EXPECT_EQ(monitor_back_unregister_entry(&a.bv), -1);
}

TEST_F(MonitorTest, CallbacksRunInRegistrationOrderAndAreFreedOnceAtTearDown) {
  Open();
  std::vector<std::string> order;
  Probe first{"first", &order}, second{"second", &order};
  Ndn log("cn=Log,cn=Monitor");
  EXPECT_EQ(monitor_back_register_entry_callback(&log.bv, MakeCallback(&first), nullptr, 0,
                                                 nullptr),
            0);
  EXPECT_EQ(monitor_back_register_entry_callback(&log.bv, MakeCallback(&second), nullptr, 0,
                                                 nullptr),
            0);
  EXPECT_THAT(Search("cn=Log,cn=Monitor", LDAP_SCOPE_BASE).second,
              ElementsAre("cn=Log,cn=Monitor"));
  EXPECT_THAT(order, ElementsAre("first", "second"));
  ASSERT_EQ(monitor_back_db_destroy(be_, nullptr), 0);
  EXPECT_EQ(first.frees, 1);
  EXPECT_EQ(second.frees, 1);
  EXPECT_EQ(first.disposes + second.disposes, 0);
}

TEST_F(MonitorTest, UnregistersFromTheQueueBeforeTheOpenAndNothingDuringShutdown) {
  Probe queued{"queued"};
  Entry *e = MakeEntry("cn=Q,cn=SASL,cn=Monitor");
  ASSERT_EQ(monitor_back_register_entry(e, MakeCallback(&queued), nullptr, 0), 0);
  entry_free(e);
  Ndn q("cn=Q,cn=SASL,cn=Monitor"), other("cn=Other,cn=SASL,cn=Monitor");
  EXPECT_EQ(monitor_back_unregister_entry(&other.bv), 1);
  EXPECT_EQ(monitor_back_unregister_entry(&q.bv), 0);
  EXPECT_EQ(queued.disposes, 1);
  EXPECT_EQ(monitor_back_unregister_entry(&q.bv), 1);

  Open();
  vdsd_shutdown = 1;
  Ndn log("cn=Log,cn=Monitor");
  EXPECT_EQ(monitor_back_unregister_entry(&log.bv), 0);
  vdsd_shutdown = 0;
  Entry *found = nullptr;
  ASSERT_EQ(monitor_cache_get(&monitor_db_info, &log.bv, &found), 0);
  monitor_cache_release(&monitor_db_info, found);
}

TEST_F(MonitorTest, RefusesRegistrationsThatNameNothing) {
  Open();
  EXPECT_EQ(monitor_back_register_backend(nullptr), -1);
  EXPECT_EQ(monitor_back_register_overlay_info(nullptr), -1);
  Ndn log("cn=Log,cn=Monitor");
  std::string out = Logged([&] {
    EXPECT_EQ(monitor_back_register_entry_attrs(&log.bv, nullptr, nullptr, nullptr, 0, nullptr),
              -1);
  });
  EXPECT_EQ(out, "");
  Probe p{"p"};
  MonitorCallback *cb = MakeCallback(&p);
  out = Logged([&] {
    EXPECT_EQ(monitor_back_register_entry_callback(nullptr, cb, nullptr, 0, nullptr), -1);
  });
  EXPECT_THAT(out, HasSubstr("monitor_back_register_entry_callback(\"\"): need a valid filter"));
  ch_free(cb);
  Entry *e = MakeEntry("cn=x");
  out = Logged([&] {
    EXPECT_EQ(monitor_back_register_entry_parent(e, nullptr, nullptr, 0, nullptr, 0, nullptr), -1);
  });
  entry_free(e);
  EXPECT_THAT(out, HasSubstr("monitor_back_register_entry_parent(\"\"): need a valid filter"));
}

// A subsystem whose entries make volatile children: those come first in a walk, then the
// persistent ones, and none stays in the cache after the search or after an abandon.
TEST_F(MonitorTest, WalksVolatileChildrenFirstAndFreesThem) {
  Open();
  Entry *e = MakeEntry("cn=Vol,cn=SASL,cn=Monitor");
  ASSERT_EQ(monitor_back_register_entry(e, nullptr, &subsys_, MONITOR_FLAG_VOLATILE_CHILDREN), 0);
  entry_free(e);
  // Its persistent child answers for itself: it would inherit the volatile children otherwise.
  e = MakeEntry("cn=p,cn=Vol,cn=SASL,cn=Monitor");
  ASSERT_EQ(monitor_back_register_entry(e, nullptr, &plain_, 0), 0);
  entry_free(e);
  const int cached = CachedCount();

  struct {
    int scope;
    std::vector<std::string> dns;
  } cases[] = {
      {LDAP_SCOPE_BASE, {"cn=Vol,cn=SASL,cn=Monitor"}},
      {LDAP_SCOPE_ONELEVEL,
       {"cn=v1,cn=Vol,cn=SASL,cn=Monitor", "cn=v2,cn=Vol,cn=SASL,cn=Monitor",
        "cn=p,cn=Vol,cn=SASL,cn=Monitor"}},
      {LDAP_SCOPE_SUBTREE,
       {"cn=Vol,cn=SASL,cn=Monitor", "cn=v1,cn=Vol,cn=SASL,cn=Monitor",
        "cn=v2,cn=Vol,cn=SASL,cn=Monitor", "cn=p,cn=Vol,cn=SASL,cn=Monitor"}},
  };
  for (const auto &c : cases) {
    auto [rc, dns] = Search("cn=Vol,cn=SASL,cn=Monitor", c.scope);
    EXPECT_EQ(rc, 0) << c.scope;
    EXPECT_EQ(dns, c.dns) << c.scope;
    EXPECT_EQ(CachedCount(), cached) << c.scope;
  }

  // One volatile child by its DN, made on demand and freed by its release.
  auto [rc, dns] = Search("cn=v2,cn=Vol,cn=SASL,cn=Monitor", LDAP_SCOPE_BASE);
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(dns, ElementsAre("cn=v2,cn=Vol,cn=SASL,cn=Monitor"));

  // An abandoned walk sends nothing, answers no result and frees what it made.
  auto abandoned = Search("cn=Vol,cn=SASL,cn=Monitor", LDAP_SCOPE_ONELEVEL, true);
  EXPECT_EQ(abandoned.first, RESULT_NO_REPLY);
  EXPECT_TRUE(abandoned.second.empty());
  EXPECT_TRUE(recorded_.results.empty());
  EXPECT_EQ(CachedCount(), cached);
}

// Counts wider than 32 bits are shown in full, and the container sums its children.
TEST_F(MonitorTest, CountersShowSixtyFourBitSums) {
  Open();
  constexpr std::uint64_t kBig = 5000000000ull;
  vds_counters.st_initiated_by_op[VDS_OP_SEARCH] += kBig;
  vds_counters.st_completed_by_op[VDS_OP_SEARCH] += kBig;
  vds_counters.st_entries += kBig;
  const std::string search =
      ReadValue(be_, "cn=Search,cn=Operations,cn=Monitor", monitor_db_info.mon_ad_monitorOpCompleted);
  const std::string all =
      ReadValue(be_, "cn=Operations,cn=Monitor", monitor_db_info.mon_ad_monitorOpCompleted);
  const std::string sent =
      ReadValue(be_, "cn=Entries,cn=Statistics,cn=Monitor", monitor_db_info.mon_ad_monitorCounter);
  vds_counters.st_initiated_by_op[VDS_OP_SEARCH] -= kBig;
  vds_counters.st_completed_by_op[VDS_OP_SEARCH] -= kBig;
  vds_counters.st_entries -= kBig;
  EXPECT_GE(std::stoull(search), kBig);
  EXPECT_GE(std::stoull(all), std::stoull(search));
  EXPECT_GE(std::stoull(sent), kBig);
  EXPECT_GT(search.size(), 9u);
}

// The Log entry's modifies and the syslog mask after each.
TEST_F(MonitorTest, LogModifiesRewriteTheSyslogMask) {
  Open();
  struct Step {
    short op;
    const char *type;
    std::vector<const char *> values;
    int rc;
    int mask;
  };
  const Step steps[] = {
      {LDAP_MOD_REPLACE, "managedInfo", {"stats", "acl"}, 0, 0x180},
      {LDAP_MOD_ADD, "managedInfo", {"Trace"}, 0, 0x181},
      {LDAP_MOD_ADD, "managedInfo", {"sTaTs"}, LDAP_TYPE_OR_VALUE_EXISTS, 0x181},
      {LDAP_MOD_ADD, "managedInfo", {"noSuchLevel"}, LDAP_CONSTRAINT_VIOLATION, 0x181},
      {LDAP_MOD_DELETE, "managedInfo", {"ACL"}, 0, 0x101},
      {LDAP_MOD_DELETE, "managedInfo", {"Stats"}, 0, 0x1},
      {LDAP_MOD_DELETE, "managedInfo", {"Stats"}, LDAP_NO_SUCH_ATTRIBUTE, 0x1},
      {LDAP_MOD_DELETE, "managedInfo", {}, 0, 0},
      {LDAP_MOD_ADD, "managedInfo", {"Stats"}, 0, 0x100},
      {LDAP_MOD_REPLACE, "managedInfo", {}, 0, 0x100},
      {LDAP_MOD_DELETE, "managedInfo", {}, LDAP_NO_SUCH_ATTRIBUTE, 0x100},
      {LDAP_MOD_ADD, "description", {"x"}, LDAP_UNWILLING_TO_PERFORM, 0x100},
  };
  EXPECT_EQ(ReadValue(be_, "cn=Log,cn=Monitor", monitor_db_info.mon_ad_managedInfo), "Stats");
  for (const Step &step : steps) {
    RootOp r(be_, LDAP_REQ_MODIFY);
    Ndn ndn("cn=Log,cn=Monitor");
    r.op()->o_req_dn = Bv("cn=Log,cn=Monitor");
    r.op()->o_req_ndn = ndn.bv;
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    const char *text = nullptr;
    ASSERT_EQ(vds_str2ad(step.type, &mod->sml_desc, &text), 0);
    mod->sml_op = step.op;
    for (const char *v : step.values) {
      berval val = Bv(v);
      value_add_one(&mod->sml_values, &val);
    }
    mod->sm_numvals = static_cast<std::uint32_t>(step.values.size());
    r.op()->orr_modlist = mod;
    recorded_ = Recorded{};
    const int rc = monitor_back_modify(r.op(), &r.rs);
    vds_mods_free(r.op()->orr_modlist, 1);
    EXPECT_EQ(rc, step.rc) << step.type << " " << step.op;
    EXPECT_EQ(vds_syslog_mask(), step.mask) << step.type << " " << step.op;
  }
  ldap_syslog = VDS_LOG_STATS;
}

// Without listeners only the offline tools may open the monitor: Listeners stays empty then.
TEST_F(MonitorTest, ListenersOpenEmptyInToolModeOnly) {
  std::string log = Logged([&] { EXPECT_EQ(monitor_back_db_open(be_, nullptr), -1); });
  EXPECT_THAT(log, HasSubstr("monitor_subsys_listener_init: unable to get listeners"));
}

TEST_F(MonitorTest, ListenersHaveNoEntriesInToolMode) {
  Open();
  auto [rc, dns] = Search("cn=Listeners,cn=Monitor", LDAP_SCOPE_ONELEVEL);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(dns.empty());
}


// A monitor database whose creation is refused leaves no monitor behind: registrations are told
// there is none, and a monitor database read afterwards is created.
class MonitorCreation : public config_test::ConfigTest {
 protected:
  void TearDown() override {
    ConfigTest::TearDown();
    be_monitor = nullptr;
  }
};

TEST_F(MonitorCreation, ARefusedMonitorLeavesNoneBehind) {
  const config_test::Loaded hidden = Load("database testdb\nsuffix \"\"\ndatabase monitor\n");
  EXPECT_NE(hidden.rc, 0);
  EXPECT_THAT(hidden.log, HasSubstr("is hidden by \"testdb\" database serving namingContext"));
  EXPECT_EQ(be_monitor, nullptr);
  EXPECT_EQ(monitor_subsys_list, nullptr);
  EXPECT_EQ(monitor_back_is_configured(), 0);
  Entry *e = MakeEntry("cn=x,cn=SASL,cn=Monitor");
  const std::string log =
      Logged([&] { EXPECT_EQ(monitor_back_register_entry(e, nullptr, nullptr, 0), -1); });
  entry_free(e);
  EXPECT_THAT(log, HasSubstr("monitor database not configured"));
  // A second creation is weighed afresh, not refused as a second monitor.
  SetupReply reply{};
  Logged([&] { EXPECT_EQ(backend_db_init("monitor", nullptr, -1, &reply), nullptr); });
  EXPECT_THAT(reply.msg, HasSubstr("is hidden by \"testdb\""));
  EXPECT_EQ(be_monitor, nullptr);
}

}  // namespace
