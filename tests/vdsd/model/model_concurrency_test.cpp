// Descriptions and entry class bits used from several threads at once: lookups read the
// description lists without a lock while other threads add to them, and threads that share an
// entry compute its class bits together.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTest;

constexpr int kThreads = 6;

template <class Fn>
void InThreads(Fn fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      fn(t);
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread &th : threads) th.join();
}

std::vector<std::string> TaggedNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string tag = "lang-t" + std::to_string(i);
    names.push_back("cn;" + tag);
    names.push_back("CN;" + tag + ";lang-x");
    names.push_back("cn;LANG-X;" + tag);
    names.push_back("description;" + tag);
  }
  names.push_back("cn");
  names.push_back("userCertificate;binary");
  return names;
}

TEST_F(ModelTest, ConcurrentResolutionMakesOneRecordPerName) {
  const std::vector<std::string> names = TaggedNames();
  std::vector<std::vector<AttributeDescription *>> seen(
      kThreads, std::vector<AttributeDescription *>(names.size()));
  InThreads([&](int t) {
    // Each thread walks the names in its own order, twice.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t k = 0; k < names.size(); ++k) {
        const std::size_t n = names.size();
        const std::size_t i = (t % 2 == 0 ? k + 13 * t : n - 1 - k + 13 * t) % n;
        berval bv = Bv(names[i]);
        AttributeDescription *ad = nullptr;
        const char *text = nullptr;
        ASSERT_EQ(vds_bv2ad(&bv, &ad, &text), 0) << names[i];
        // A record found by the unlocked scan is complete.
        EXPECT_NE(ad->ad_name.bv_val, nullptr);
        EXPECT_GT(ad->ad_index, 0u);
        if (seen[t][i] != nullptr) {
          EXPECT_EQ(seen[t][i], ad);
        }
        seen[t][i] = ad;
      }
    }
  });
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  // Each list holds every record once.
  for (const char *type : {"cn", "description"}) {
    std::set<AttributeDescription *> unique;
    int count = 0;
    for (AttributeDescription *d = at_find(type)->sat_ad.load(); d != nullptr;
         d = d->ad_next.load()) {
      unique.insert(d);
      ++count;
    }
    EXPECT_EQ(static_cast<std::size_t>(count), unique.size()) << type;
  }
  EXPECT_EQ(std::set<AttributeDescription *>(seen[0].begin(), seen[0].end()).size(),
            names.size() - 40);  // both orders of the tags of cn;tag;lang-x give one record
}

TEST_F(ModelTest, ConcurrentUndefinedNamesMakeOneRecordEach) {
  std::vector<std::vector<AttributeDescription *>> seen(kThreads,
                                                        std::vector<AttributeDescription *>(30));
  InThreads([&](int t) {
    for (int i = 0; i < 30; ++i) {
      const std::string name = (t % 2 == 0 ? "proxy" : "PROXY") + std::to_string(i);
      AttributeDescription *ad = nullptr;
      const char *text = nullptr;
      ASSERT_EQ(vds_str2undef_ad(name.c_str(), &ad, &text, VDS_AD_PROXIED), 0);
      seen[t][i] = ad;
      // Lookups without insertion run beside the insertions.
      AttributeDescription *found = nullptr;
      ASSERT_EQ(vds_str2undef_ad(name.c_str(), &found, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT), 0);
      EXPECT_EQ(found, ad);
    }
  });
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  int count = 0;
  for (AttributeDescription *d = vds_at_proxied.sat_ad.load(); d != nullptr; d = d->ad_next.load())
    ++count;
  EXPECT_EQ(count, 30);
}

TEST_F(ModelTest, SharedEntryClassBitsAreComputedTogether) {
  ObjectClass *person = oc_find("person");
  ObjectClass *subentry = oc_find("subentry");
  person->soc_flags |= VDS_OC_ALIAS;  // a kind bit to answer from
  Entry *e = entry_alloc();
  berval classes[] = {Bv("top"), Bv("person"), {0, nullptr}};
  ASSERT_EQ(attr_merge(e, vds_schema.si_ad_objectClass, classes, nullptr), 0);
  for (int round = 0; round < 50; ++round) {
    e->e_class_bits = 0;
    InThreads([&](int t) {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(is_entry_objectclass(e, person, t % 2 == 0 ? VDS_OCF_SET_FLAGS : 0));
        EXPECT_FALSE(is_entry_objectclass(e, subentry, VDS_OCF_SET_FLAGS));
      }
    });
    EXPECT_EQ(e->e_class_bits.load() & (VDS_OC_BITS_KNOWN | VDS_OC_ALIAS),
              VDS_OC_BITS_KNOWN | VDS_OC_ALIAS);
  }
  entry_free(e);
}

}  // namespace
