// Registry reads from several threads at once: subschema texts printed on first use and the
// offline tools' lookup caches.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/run_mode.h"
#include "schema/registry_internal.h"
#include "schema_fixture.h"

namespace {

using schema_test::SchemaTest;

// The argument is the calling thread's own counter, so the increment needs no lock.
int CountValue(void *arg, berval *, berval *) {
  ++*static_cast<int *>(arg);
  return 0;
}

TEST_F(SchemaTest, ConcurrentSubschemaRequestsPrintEachTextOnce) {
  // Runs before the threads exist, so that they start from a finished setup and compete only for
  // the texts.
  ASSERT_EQ(matching_rule_use_init(), 0);
  std::vector<std::thread> threads;
  // Sized before the first thread starts; growing the vector later would move the counters that
  // the threads hold by reference.
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counts, t] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(mr_schema_values(CountValue, &counts[t]), 0);
        EXPECT_EQ(mru_schema_values(CountValue, &counts[t]), 0);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Each thread makes the same 20 rounds, so a text missed or delivered twice in one of them shows
  // as a different count. The check after the loop rules out agreement at zero.
  for (int count : counts) EXPECT_EQ(count, counts[0]);
  EXPECT_GT(counts[0], 0);
}

TEST_F(SchemaTest, ToolLookupCachesServeConcurrentThreads) {
  // Mode and cache switch are set before the threads start, which then only read them.
  vdsMode = VDS_TOOL_MODE;
  at_oc_cache = 1;
  const char *types[] = {"cn", "sn", "name", "description", "objectClass", "2.5.4.3"};
  const char *classes[] = {"top", "person", "alias", "2.5.6.6"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const char *name : types) EXPECT_NE(at_find(name), nullptr) << name;
        for (const char *name : classes) EXPECT_NE(oc_find(name), nullptr) << name;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // After the concurrent lookups, a name and the OID of the same type must still lead to one
  // object.
  EXPECT_EQ(at_find("commonName"), at_find("2.5.4.3"));
}

}  // namespace
