// The read-only transaction a worker thread keeps between operations and the cursors its
// operations give back: a kept cursor reads the snapshot of the operation that takes it again,
// one operation's cursors on one database are distinct, and cursors of other transactions are
// closed rather than kept.
#include <memory>
#include <set>
#include <vector>

#include "backends/kvt/kvt_update.h"
#include "kvt_fixture.h"
#include "vdsd/thread_context.h"

namespace kvt_test {
namespace {

class ThreadReader : public KvtTest {
 protected:
  void SetUp() override {
    KvtTest::SetUp();
    OpenDb();
    top_ = Store(MakeEntry("dc=Example,dc=com", "dc=example,dc=com", {}), 0);
    people_ = Store(MakeEntry("ou=People,dc=Example,dc=com", "ou=people,dc=example,dc=com", {}),
                    top_);
  }

  void TearDown() override {
    if (Op()->o_extra != nullptr) End();
    KvtTest::TearDown();
  }

  // An operation of this thread begun as the server's read operations begin theirs: on the
  // thread's reader, renewed; or, with write set, on a write transaction of its own.
  KvtTxnHandle *Begin(bool write = false) {
    kvt_op_info *moi = write ? &own_ : nullptr;
    if (write) own_ = kvt_op_info{};
    EXPECT_EQ(kvt_opinfo_get(Op(), Ki(), write ? 0 : 1, &moi), 0);
    reading_ = !write;
    return moi->ko_txn;
  }

  // Ends the operation; a write transaction is committed, or with abort set aborted.
  void End(bool abort = false) {
    auto *moi = reinterpret_cast<kvt_op_info *>(Op()->o_extra);
    if (!reading_ && !abort) {
      EXPECT_EQ(kvt_txn_commit_w(Ki(), moi->ko_txn), 0);
      moi->ko_txn = nullptr;
    }
    kvt_ops::opinfo_done(Op(), moi, !reading_);
    reading_ = false;
  }

  KvtCursorHandle *Take(KvtTxnHandle *txn, int db) {
    KvtCursorHandle *mc = nullptr;
    EXPECT_EQ(kvt_cursor_take(Op(), txn, Ki()->ki_dbis[db], &mc), 0);
    return mc;
  }

  // Whether the entry store has a record for the ID, read through the cursor.
  static bool Has(KvtCursorHandle *mc, ID id) {
    KvtValue k{sizeof id, &id};
    KvtValue d{};
    return kvt_cursor_get(mc, &k, &d, KVT_CUR_SEEK) == 0;
  }

  ID top_ = 0, people_ = 0;
  kvt_op_info own_{};
  bool reading_ = false;
};

TEST_F(ThreadReader, AKeptCursorReadsTheSnapshotOfTheOperationThatTakesIt) {
  KvtTxnHandle *txn = Begin();
  KvtCursorHandle *first = Take(txn, KVT_ID2E);
  // Left standing on the highest ID, where a cursor still on the old pages would find that
  // no higher one exists.
  EXPECT_TRUE(Has(first, people_));
  kvt_cursor_give(Op(), first);
  End();

  const ID later = Store(MakeEntry("ou=Later,dc=Example,dc=com", "ou=later,dc=example,dc=com",
                                   {}),
                         top_);
  txn = Begin();
  KvtCursorHandle *again = Take(txn, KVT_ID2E);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(Has(again, later));
  EXPECT_TRUE(Has(again, top_));
  kvt_cursor_give(Op(), again);
  End();

  KvtTxnHandle *w = KvtTest::Begin();
  ID id = later;
  KvtValue k{sizeof id, &id};
  ASSERT_EQ(kvt_del(w, Ki()->ki_dbis[KVT_ID2E], &k, nullptr), 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), w), 0);

  txn = Begin();
  again = Take(txn, KVT_ID2E);
  EXPECT_FALSE(Has(again, later));
  EXPECT_TRUE(Has(again, people_));
  kvt_cursor_give(Op(), again);
}

TEST_F(ThreadReader, CursorsTakenTogetherAreDistinctAndAllComeBack) {
  // More than the reader keeps: those it has no room for are closed (a leak otherwise).
  constexpr int kTaken = 9;
  std::set<KvtCursorHandle *> given;
  for (int round = 0; round < 3; ++round) {
    KvtTxnHandle *txn = Begin();
    std::vector<KvtCursorHandle *> taken;
    for (int i = 0; i < kTaken; ++i) taken.push_back(Take(txn, i % 2 == 0 ? KVT_DN2I : KVT_ID2E));
    EXPECT_EQ(std::set<KvtCursorHandle *>(taken.begin(), taken.end()).size(),
              static_cast<std::size_t>(kTaken));
    // Each reads on its own position.
    EXPECT_TRUE(Has(taken[1], top_));
    EXPECT_TRUE(Has(taken[3], people_));
    KvtValue k{}, d{};
    ASSERT_EQ(kvt_cursor_get(taken[1], &k, &d, KVT_CUR_CURRENT), 0);
    EXPECT_EQ(*static_cast<const ID *>(k.mv_data), top_);
    if (round > 0) {
      // The kept ones come back first, each to one taker.
      int kept = 0;
      for (KvtCursorHandle *mc : taken) kept += given.count(mc) != 0 ? 1 : 0;
      EXPECT_GT(kept, 0);
    }
    given.clear();
    for (KvtCursorHandle *mc : taken) {
      given.insert(mc);
      kvt_cursor_give(Op(), mc);
    }
    End();
  }
}

TEST_F(ThreadReader, CursorsOfOtherTransactionsAreClosedNotKept) {
  // Write transactions' cursors, given back before a commit and before an abort (which frees
  // the cursors it still tracks).
  for (const bool abort : {false, true}) {
    KvtTxnHandle *w = Begin(true);
    KvtCursorHandle *wc = Take(w, KVT_ID2E);
    EXPECT_TRUE(Has(wc, people_));
    kvt_cursor_give(Op(), wc);
    End(abort);
  }

  // Transactions of the caller's own on an operation that has the thread's reader: a read
  // transaction, and a write transaction that is aborted.
  KvtTxnHandle *txn = Begin();
  for (const unsigned flags : {KVT_READ_ONLY, 0u}) {
    KvtTxnHandle *other = KvtTest::Begin(flags);
    KvtCursorHandle *oc = Take(other, KVT_ID2E);
    EXPECT_EQ(kvt_cursor_txn(oc), other);
    EXPECT_TRUE(Has(oc, people_));
    kvt_cursor_give(Op(), oc);
    if (flags == 0)
      kvt_txn_abort_w(Ki(), other);
    else
      kvt_txn_abort(other);
  }

  // None comes back to the reader's transaction (ASan reports a use of one that was freed).
  KvtCursorHandle *mc = Take(txn, KVT_ID2E);
  EXPECT_TRUE(Has(mc, top_));
  EXPECT_EQ(kvt_cursor_txn(mc), txn);
  kvt_cursor_give(Op(), mc);
}

// A thread that reads many databases can run out of room for their readers in its context:
// a read then runs on a transaction of its own, which ends with the operation, instead of
// failing. The thread's reader is taken again once there is room.
TEST_F(ThreadReader, AReadWithoutRoomForTheThreadsReaderRunsOnATransactionOfItsOwn) {
  ThreadContext *ctx = Op()->o_hdr->oh_thread_ctx;
  ASSERT_NE(ctx, nullptr);
  kvt_reader_flush(Ki()->ki_env);
  auto full = std::make_unique<vds_test::KeysTaken>(ctx);
  ASSERT_FALSE(full->empty());

  for (int round = 0; round < 2; ++round) {
    KvtTxnHandle *txn = Begin();
    ASSERT_NE(txn, nullptr) << round;
    auto *moi = reinterpret_cast<kvt_op_info *>(Op()->o_extra);
    EXPECT_EQ(moi->ko_flags & KVT_OPINFO_READER, 0) << round;
    KvtCursorHandle *mc = Take(txn, KVT_ID2E);
    EXPECT_TRUE(Has(mc, people_)) << round;
    kvt_cursor_give(Op(), mc);
    End();
    void *data = nullptr;
    EXPECT_NE(ldap_pvt_thread_pool_getkey(ctx, Ki()->ki_env, &data, nullptr), 0) << round;
    // A write between two such reads is seen by the second.
    if (round == 0)
      people_ = Store(MakeEntry("ou=Later,dc=Example,dc=com", "ou=later,dc=example,dc=com", {}),
                      top_);
  }

  full.reset();
  KvtTxnHandle *txn = Begin();
  ASSERT_NE(txn, nullptr);
  EXPECT_NE(reinterpret_cast<kvt_op_info *>(Op()->o_extra)->ko_flags & KVT_OPINFO_READER, 0);
  End();
}

// A database closed while workers keep readers of it leaves none behind: a worker's reader of
// the closed environment would be ended against it later, or renewed when a new environment
// takes its address.
TEST_F(ThreadReader, AClosedDatabaseLeavesNoReaderInAnyWorker) {
  ldap_pvt_thread_pool_t pool = nullptr;
  // The worker reads the database with the fixture's operation while this thread waits.
  ThreadContext *worker = vds_test::RunInWorker(&pool, [this](ThreadContext *ctx) {
    ThreadContext *own = Op()->o_hdr->oh_thread_ctx;
    Op()->o_hdr->oh_thread_ctx = ctx;
    EXPECT_NE(Begin(), nullptr);
    End();
    Op()->o_hdr->oh_thread_ctx = own;
  });
  ASSERT_NE(worker, nullptr);
  KvtEnvHandle *env = Ki()->ki_env;
  void *data = nullptr;
  ASSERT_EQ(ldap_pvt_thread_pool_getkey(worker, env, &data, nullptr), 0);

  ASSERT_EQ(kvt_db_close(be_, nullptr), 0);
  EXPECT_NE(ldap_pvt_thread_pool_getkey(worker, env, &data, nullptr), 0);
  // The worker's end resets its context: nothing of the closed environment is left to end.
  ldap_pvt_thread_pool_destroy(&pool, 1);
  ASSERT_EQ(kvt_db_open(be_, nullptr), 0);
}

}  // namespace
}  // namespace kvt_test
