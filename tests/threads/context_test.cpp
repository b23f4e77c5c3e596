// Keys of a thread context, and the context seen by threads that are not pool workers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "vds/threads.h"

namespace {

// Keys are addresses the user owns; an array gives as many as needed.
char key_space[40];
// The tests use indexes up to LDAP_PVT_THREAD_CONTEXT_KEYS, so the array must stay longer than
// that limit. Only the address matters; the byte behind it is never read or written here.
void *Key(int i) { return &key_space[i]; }

// Keys passed to RecordFree, in call order. It is global because a free function gets only the key
// and the data, with no way to reach the fixture.
std::vector<void *> freed;
void RecordFree(void *key, void *) { freed.push_back(key); }
// Does nothing: it serves as a second function address, so that a test can tell which free
// function a slot holds.
void OtherFree(void *, void *) {}

// Kept apart from the keys, so a call that returned a key in place of its data would fail the
// comparison.
int data_space[40];
void *Data(int i) { return &data_space[i]; }

class ContextKeys : public ::testing::Test {
 protected:
  // The list outlives each fixture object, so entries from an earlier test must go first.
  void SetUp() override { freed.clear(); }
  int Set(int i) { return ldap_pvt_thread_pool_setkey(&ctx_, Key(i), Data(i), RecordFree,
                                                       nullptr, nullptr); }
  // Value-initialized, so a test starts with empty slots. It belongs to no worker, which lets the
  // tests inspect its slots directly.
  ThreadContext ctx_{};
};

TEST_F(ContextKeys, SetReadReplaceAndDelete) {
  ASSERT_EQ(Set(0), 0);
  void *data = nullptr;
  ldap_pvt_thread_pool_keyfree_t kfree = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), &data, &kfree), 0);
  EXPECT_EQ(data, Data(0));
  EXPECT_EQ(kfree, RecordFree);

  void *old = nullptr;
  ldap_pvt_thread_pool_keyfree_t oldfree = nullptr;
  // Replacing hands the old pair to the caller, who then owns the data; the check of the empty
  // list at the end covers this call as well as the delete.
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(0), Data(1), OtherFree, &old, &oldfree), 0);
  EXPECT_EQ(old, Data(0));
  EXPECT_EQ(oldfree, RecordFree);
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), &data, nullptr), 0);
  EXPECT_EQ(data, Data(1));

  // Deleting hands back the old free function without calling it.
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(0), nullptr, nullptr, &old, &oldfree), 0);
  EXPECT_EQ(old, Data(1));
  EXPECT_EQ(oldfree, OtherFree);
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), &data, nullptr), ENOENT);
  EXPECT_TRUE(freed.empty());
}

TEST_F(ContextKeys, SetOfAnAbsentKeyReportsNoOldValue) {
  // Both start non-null, so reading null afterwards proves that the call wrote them.
  void *old = Data(9);
  ldap_pvt_thread_pool_keyfree_t oldfree = OtherFree;
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(0), Data(0), nullptr, &old, &oldfree), 0);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(oldfree, nullptr);
  // Data without a free function is kept too.
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), &data, nullptr), 0);
  EXPECT_EQ(data, Data(0));
}

TEST_F(ContextKeys, ThirtyThirdKeyIsRefusedButReplacingStillWorks) {
  for (int i = 0; i < LDAP_PVT_THREAD_CONTEXT_KEYS; i++) ASSERT_EQ(Set(i), 0);
  // A refused set must leave no half-written slot, so the whole context is compared byte by byte.
  ThreadContext before = ctx_;
  EXPECT_EQ(Set(LDAP_PVT_THREAD_CONTEXT_KEYS), ENOMEM);
  EXPECT_EQ(std::memcmp(&before, &ctx_, sizeof ctx_), 0);
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(LDAP_PVT_THREAD_CONTEXT_KEYS), &data, nullptr),
            ENOENT);

  // Replacing needs no free slot, so it works in a full context. Data(0) differs from the Data(31)
  // stored before, which shows that the new value was taken.
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(31), Data(0), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(31), &data, nullptr), 0);
  EXPECT_EQ(data, Data(0));
}

TEST_F(ContextKeys, DeletingMovesLaterKeysDown) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(Set(i), 0);
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(0), nullptr, nullptr, nullptr, nullptr), 0);
  // Used slots stay contiguous from the front: keys 0, 1, 2 without key 0 become 1, 2, empty.
  EXPECT_EQ(ctx_.ltc_key[0].ltk_key, Key(1));
  EXPECT_EQ(ctx_.ltc_key[1].ltk_key, Key(2));
  EXPECT_EQ(ctx_.ltc_key[2].ltk_key, nullptr);
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), &data, nullptr), ENOENT);
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(2), &data, nullptr), 0);
  EXPECT_EQ(data, Data(2));

  // Deleting the last used slot, and a key that is not there, also keep the others.
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(2), nullptr, nullptr, nullptr, nullptr), 0);
  ThreadContext before = ctx_;
  // Deleting an absent key counts as success, not as ENOENT, and changes nothing.
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(7), nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(&before, &ctx_, sizeof ctx_), 0);
  EXPECT_EQ(ctx_.ltc_key[0].ltk_key, Key(1));
  EXPECT_EQ(ctx_.ltc_key[1].ltk_key, nullptr);
}

TEST_F(ContextKeys, ResetFreesFromTheLastSlotToTheFirst) {
  for (int i = 0; i < 4; i++) ASSERT_EQ(Set(i), 0);
  // Key 4 has no free function, so reset clears its slot without a call and it is missing from the
  // expected list.
  ASSERT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, Key(4), Data(4), nullptr, nullptr, nullptr), 0);
  ldap_pvt_thread_pool_context_reset(&ctx_);
  EXPECT_EQ(freed, (std::vector<void *>{Key(3), Key(2), Key(1), Key(0)}));
  for (const auto &slot : ctx_.ltc_key) EXPECT_EQ(slot.ltk_key, nullptr);
}

TEST_F(ContextKeys, MissingArgumentsAreInvalid) {
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(nullptr, Key(0), &data, nullptr), EINVAL);
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, nullptr, &data, nullptr), EINVAL);
  // The data pointer is required, while the free function pointer after it may be null, as the
  // other tests do.
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(&ctx_, Key(0), nullptr, nullptr), EINVAL);
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(nullptr, Key(0), Data(0), nullptr, nullptr, nullptr),
            EINVAL);
  EXPECT_EQ(ldap_pvt_thread_pool_setkey(&ctx_, nullptr, Data(0), nullptr, nullptr, nullptr),
            EINVAL);
}

TEST(MainThreadContext, IsSharedByThreadsOutsideThePool) {
  ThreadContext *mine = ldap_pvt_thread_pool_context();
  ASSERT_NE(mine, nullptr);
  // Holds because the test body runs on the same thread that started the layer.
  EXPECT_TRUE(pthread_equal(ldap_pvt_thread_pool_tid(mine), ldap_pvt_thread_self()));
  ThreadContext *theirs = nullptr;
  // The join comes before the comparison, so the plain pointer is read only after the other thread
  // has written it.
  std::thread([&] { theirs = ldap_pvt_thread_pool_context(); }).join();
  EXPECT_EQ(theirs, mine);
}

TEST(ContextDeathTest, PurgeOfANullKeyStopsTheProgram) {
  // This style runs the death test in a freshly executed process, instead of only forking one that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against the dying process's standard error, so rewording that condition
  // breaks the test.
  EXPECT_DEATH(ldap_pvt_thread_pool_purgekey(nullptr), "key != NULL");
}

}  // namespace
