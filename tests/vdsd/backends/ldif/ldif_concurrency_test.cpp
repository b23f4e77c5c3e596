// Searches and changes of one database from several threads at once: the modify mutex and the
// tree lock keep every search seeing whole entries and every change applied.
#include <atomic>
#include <thread>

#include "ldif_fixture.h"

namespace ldif_test {
namespace {

TEST_F(LdifTest, ConcurrentSearchesAndChanges) {
  BackendDB *be = MakeDb("dc=ex");
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  constexpr int kWriters = 3;
  constexpr int kRounds = 30;
  for (int w = 0; w < kWriters; ++w) ASSERT_EQ(AddNamed(be, "ou=w" + std::to_string(w) + ",dc=ex"), 0);

  // Each thread records what it is sent on its own recorder.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Recorder mine;
      thread_local_recorder() = &mine;
      const std::string parent = "ou=w" + std::to_string(w) + ",dc=ex";
      for (int n = 0; n < kRounds; ++n) {
        const std::string dn = "cn=n" + std::to_string(n) + "," + parent;
        if (AddNamed(be, dn) != 0) ++failures;
        ChangeList mods;
        mods.Add(LDAP_MOD_ADD, "description", {"changed"});
        TestOp t(LDAP_REQ_MODIFY, be, dn);
        t.op()->orr_modlist = mods.get();
        if (ldif_back_modify(t.op(), t.rs()) != 0) ++failures;
        if (n % 2 == 0) {
          TestOp d(LDAP_REQ_DELETE, be, dn);
          if (ldif_back_delete(d.op(), d.rs()) != 0) ++failures;
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      Recorder mine;
      thread_local_recorder() = &mine;
      for (int n = 0; n < kRounds; ++n) {
        TestOp t(LDAP_REQ_SEARCH, be, "dc=ex");
        t.Search(LDAP_SCOPE_SUBTREE);
        if (ldif_back_search(t.op(), t.rs()) != 0) ++failures;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The odd rounds stay, each with its change.
  auto [rc, dns] = SearchDns(be, "dc=ex", LDAP_SCOPE_SUBTREE, "(description=changed)");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dns.size(), static_cast<std::size_t>(kWriters * kRounds / 2));
}

}  // namespace
}  // namespace ldif_test
