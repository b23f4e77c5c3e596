// The monitor tree under threads: searches and compares of the same entries while entries are
// registered below them, and Log modifies while other threads log. Bounded in count and time;
// also built in the ThreadSanitizer tree.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/backend_checks.h"
#include "schema/assertion.h"
#include "monitor_fixture.h"

namespace {

using namespace monitor_test;

// Must stay even: the modify tests below alternate two values by round, and their final checks
// expect the value of an odd last round, here 149.
constexpr int kRounds = 150;
constexpr auto kLimit = std::chrono::seconds(20);

class MonitorConcurrencyTest : public MonitorTest {};

// Returns the compare outcome. A backend return of LDAP_SUCCESS only says that the request was
// handled, so the code sent to the client, such as LDAP_COMPARE_TRUE, is taken from the recorder
// instead.
int CompareCn(BackendDB *be, const char *dn, const char *value) {
  RootOp r(be, LDAP_REQ_COMPARE);
  Ndn ndn(dn);
  r.op()->o_req_dn = Bv(dn);
  r.op()->o_req_ndn = ndn.bv;
  AttributeAssertion ava{vds_schema.si_ad_cn, Bv(value)};
  r.op()->orc_assertion = &ava;
  Recorded local;
  // The recorder pointer is per thread, so parallel callers do not mix their results. It is
  // cleared afterwards, not restored, which suits worker threads, where it starts out null; on the
  // main thread this would drop the fixture's recorder.
  recorded = &local;
  const int rc = monitor_back_compare(r.op(), &r.rs);
  recorded = nullptr;
  return rc == LDAP_SUCCESS && !local.results.empty() ? local.results.back() : rc;
}

TEST_F(MonitorConcurrencyTest, SearchesAndComparesRaceRegistrationsBelowThem) {
  Open();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop changes it while the threads run; the rest is
    // captured by reference and stays valid until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        // Even threads walk the Operations subtree, odd ones list the children of cn=SASL while
        // that list grows. In a worker, Search finds no outer recorder and so leaves the shared
        // recorded_ alone.
        auto [rc, dns] = Search(t % 2 == 0 ? "cn=Operations,cn=Monitor" : "cn=SASL,cn=Monitor",
                                t % 2 == 0 ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_ONELEVEL);
        if (rc != LDAP_SUCCESS) ++bad;
        if (CompareCn(be_, "cn=SASL,cn=Monitor", "sasl") != LDAP_COMPARE_TRUE) ++bad;  // normalized
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string dn = "cn=R" + std::to_string(i) + ",cn=SASL,cn=Monitor";
      Entry *e = MakeEntry(dn.c_str());
      if (monitor_back_register_entry(e, nullptr, nullptr, 0) != 0) ++bad;
      // The test still owns its entry after the registration and frees it at once, while readers
      // may already be visiting the registered one.
      entry_free(e);
      Ndn sasl("cn=SASL,cn=Monitor");
      // This entry is never registered; it only carries the description value to be merged into
      // cn=SASL, the same entry the other threads are comparing.
      Entry *holder = entry_alloc();
      std::string text = "round " + std::to_string(i);
      berval v = Bv(text.c_str());
      attr_merge_normalize_one(holder, vds_schema.si_ad_description, &v, nullptr);
      if (monitor_back_register_entry_attrs(&sasl.bv, holder->e_attrs, nullptr, nullptr, 0,
                                            nullptr) != 0)
        ++bad;
      entry_free(holder);
    }
  });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  auto [rc, dns] = Search("cn=SASL,cn=Monitor", LDAP_SCOPE_ONELEVEL);
  EXPECT_EQ(rc, 0);
  // The names cn=R0 to cn=R149 are distinct, so each registration adds one child. The count is
  // reached only if the registering thread finishes its rounds before the deadline.
  EXPECT_EQ(dns.size(), static_cast<std::size_t>(kRounds));
}

TEST_F(MonitorConcurrencyTest, LogModifiesRaceBusyLogging) {
  Open();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::atomic<bool> done{false};
  std::atomic<long> lines{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      // A level no mask of this test holds: each line only reads the mask.
      while (!done.load()) {
        vds_log(VDS_LOG_SYNC, "busy %ld\n", lines.load());
        ++lines;
      }
    });
  }
  int failures = 0;
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
    RootOp r(be_, LDAP_REQ_MODIFY);
    Ndn ndn("cn=Log,cn=Monitor");
    r.op()->o_req_dn = Bv("cn=Log,cn=Monitor");
    r.op()->o_req_ndn = ndn.bv;
    // Allocated on the heap and zeroed because vds_mods_free releases it at the end of the round
    // and follows its next pointer, which has to be null.
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    const char *text = nullptr;
    vds_str2ad("managedInfo", &mod->sml_desc, &text);
    mod->sml_op = LDAP_MOD_REPLACE;
    berval level = Bv(i % 2 == 0 ? "acl" : "stats");
    value_add_one(&mod->sml_values, &level);
    mod->sm_numvals = 1;
    r.op()->orr_modlist = mod;
    Recorded local;
    recorded = &local;
    if (monitor_back_modify(r.op(), &r.rs) != LDAP_SUCCESS) ++failures;
    // Puts the fixture's recorder back before local goes out of scope; otherwise the pointer would
    // dangle until the next round.
    recorded = &recorded_;
    vds_mods_free(r.op()->orr_modlist, 1);
  }
  // The loggers have no deadline of their own and stop only on this flag. Leaving the test before
  // the join, for example by a fatal assertion in the loop, would destroy running threads and end
  // the process.
  done = true;
  for (auto &th : loggers) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(lines.load(), 0);
  EXPECT_EQ(vds_syslog_mask(), VDS_LOG_STATS);  // the last round set "stats"
  ldap_syslog = VDS_LOG_STATS;
}

// readOnly replaced back and forth on a database's entry while other threads check that
// database's restrictions, as each request does.
TEST_F(MonitorConcurrencyTest, ReadOnlyModifiesRaceRestrictionChecks) {
  Open();
  BackendDB *target = backendDB.bdl_first;  // the configuration database, cn=Database 0
  ASSERT_NE(target, nullptr);
  // Kept so that the last line can put the restrictions of this database back as they were.
  const std::uint64_t before = be_restrictions_load(target);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::atomic<bool> done{false};
  std::atomic<long> refused{0}, checks{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      while (!done.load()) {
        // The number of refusals depends on timing, so it is counted but not checked; what matters
        // is that the mask is read while it is being changed.
        if ((be_restrictions_load(target) & VDS_RESTRICT_OP_ADD) != 0) ++refused;
        ++checks;
      }
    });
  }
  int failures = 0;
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
    RootOp r(be_, LDAP_REQ_MODIFY);
    const char *dn = "cn=Database 0,cn=Databases,cn=Monitor";
    Ndn ndn(dn);
    r.op()->o_req_dn = Bv(dn);
    r.op()->o_req_ndn = ndn.bv;
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    const char *text = nullptr;
    vds_str2ad("readOnly", &mod->sml_desc, &text);
    mod->sml_op = LDAP_MOD_REPLACE;
    // Even rounds set the database read-only and odd ones lift it, so round 149 leaves the write
    // restrictions cleared for the check at the end.
    berval value = Bv(i % 2 == 0 ? "TRUE" : "FALSE");
    value_add_one(&mod->sml_values, &value);
    mod->sm_numvals = 1;
    r.op()->orr_modlist = mod;
    Recorded local;
    recorded = &local;
    if (monitor_back_modify(r.op(), &r.rs) != LDAP_SUCCESS) ++failures;
    recorded = &recorded_;
    vds_mods_free(r.op()->orr_modlist, 1);
  }
  done = true;
  for (auto &th : checkers) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(be_restrictions_load(target) & VDS_RESTRICT_OP_WRITES, 0u);  // the last round: FALSE
  be_restrictions_store(target, before);
}

}  // namespace
