// The lock file and its reader table across processes: slots shared by processes, slots of
// processes that died, environments opened twice by one process, and the writer mutex.
#include <thread>

#include "internal.h"
#include "kvt_fixture.h"
#include "process.h"

using namespace kvttest;

namespace {

// Checks how the lock file behaves when processes share it, die or come late. The tests read the
// shared state directly through me_txns: a slot's mr_pid names its process and mr_txnid the
// snapshot it holds, and mti_txnid is the last published commit. Child processes report over pipes
// before the parent goes on, so that the checks run at a known point, and their exit codes tell
// which step failed. The count read here does not fall when a process is killed, which the tests
// with dead readers rely on.
unsigned slots_in_use(KvtEnvHandle *env) { return env->me_txns->mti_numreaders; }

// Returns a reference into the live table, so two reads of one slot can differ when a transaction
// ends or a sweep runs between them.
kvt::KvtReaderSlot &slot(KvtEnvHandle *env, unsigned i) {
  return kvt::reader_slots(env->me_txns)[i];
}

// Starts a process that opens the environment, begins a transaction (read-only, or a write
// transaction that has stored one item) and waits to be killed; returns once it holds it.
pid_t spawn_holder(const std::string &path, bool write) {
  Pipe ready;
  pid_t pid = spawn([&]() {
    Env child;
    if (child.open(path) != 0) return 1;
    KvtTxnHandle *txn;
    if (kvt_txn_begin(child, nullptr, write ? 0 : KVT_READ_ONLY, &txn) != 0) return 2;
    if (write) {
      KvtValue key = val("k"), data = val("never committed");
      if (kvt_put(txn, 1, &key, &data, 0) != 0) return 3;
    }
    // Sent only once the transaction is held, so the caller can kill the process knowing that its
    // slot or the writer mutex is taken.
    ready.send("holding");
    pause();
    return 0;
  });
  // A pipe reports its end only when no write end is left open, so the parent gives up its own
  // before it reads.
  ready.close_write();
  EXPECT_EQ(ready.receive(), "holding");
  return pid;
}

TEST(ReaderTable, OneThreadUsesOneSlotForManyTransactions) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  for (int i = 0; i < 50; i++) {
    KvtTxnHandle *txn;
    ASSERT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), 0);
    // Nothing has been committed yet, so the snapshot is number 0. That is a real snapshot; a slot
    // that holds none has all bits set instead.
    EXPECT_EQ(slot(env, 0).mr_txnid, 0u) << "the slot holds the snapshot";
    kvt_txn_reset(txn);
    EXPECT_EQ(slot(env, 0).mr_txnid, ~uint64_t{0}) << "a reset transaction holds none";
    ASSERT_EQ(kvt_txn_renew(txn), 0);
    kvt_txn_abort(txn);
  }
  EXPECT_EQ(slots_in_use(env), 1u);
  KvtEnvInfo info;
  ASSERT_EQ(kvt_env_info(env, &info), 0);
  EXPECT_EQ(info.readers_in_use, 1u);
  // The slot keeps the process ID after its transactions have ended, which is what lets the next
  // one of this thread use it again.
  EXPECT_EQ(slot(env, 0).mr_pid, uint32_t(getpid()));
}

TEST(ReaderTable, TwoProcessesShareOneEnvironment) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"from", "parent"}}), 0);

  Pipe to_child, to_parent;
  pid_t pid = spawn([&]() {
    Env child;
    if (child.open(dir.path()) != 0) return 1;
    if (get_one(child, "from") != "parent") return 2;
    if (put_all(child, {{"from", "child"}}) != 0) return 3;
    to_parent.send("written");
    // Hold a snapshot while the parent commits again.
    KvtTxnHandle *txn;
    if (kvt_txn_begin(child, nullptr, KVT_READ_ONLY, &txn) != 0) return 4;
    to_parent.send("reading");
    if (to_child.receive() != "committed") return 5;
    KvtValue key = val("from"), data;
    // The snapshot was taken after the child's own commit and before the parent's second one, so
    // it must still show "child"; only a new transaction sees "parent again".
    if (kvt_get(txn, 1, &key, &data) != 0 || str(data) != "child") return 6;
    kvt_txn_abort(txn);
    if (get_one(child, "from") != "parent again") return 7;
    return 0;
  });
  ASSERT_EQ(to_parent.receive(), "written");
  EXPECT_EQ(get_one(env, "from"), "child");
  ASSERT_EQ(to_parent.receive(), "reading");
  // Both processes have read by now, each with one thread, which makes one slot each.
  EXPECT_EQ(slots_in_use(env), 2u) << "the child's reader took the second slot";
  ASSERT_EQ(put_all(env, {{"from", "parent again"}}), 0);
  to_child.send("committed");
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(ReaderTable, SlotOfAKilledProcessIsReclaimed) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "v"}}), 0);
  pid_t pid = spawn_holder(dir.path(), false);
  ASSERT_EQ(kill_child(pid), 128 + SIGKILL);

  // The parent has only written so far, so the one slot in use is that of the killed child.
  ASSERT_EQ(slots_in_use(env), 1u);
  EXPECT_EQ(slot(env, 0).mr_pid, uint32_t(pid));
  EXPECT_EQ(slot(env, 0).mr_txnid, 1u) << "the dead reader still pins snapshot 1";
  // The 100 is the upper limit that comes back when no reader holds less. Without the sweep the
  // dead reader's snapshot 1 is the answer; with it the slot is cleared and 100 remains.
  EXPECT_EQ(kvt::kvt_find_oldest(env, 100, false), 1u);
  EXPECT_EQ(kvt::kvt_find_oldest(env, 100, true), 100u) << "its slot is swept";
  EXPECT_EQ(slot(env, 0).mr_pid, 0u);

  // A later writer reuses pages again: commits do not grow the file without bound.
  std::string value(1000, 'x');
  KvtEnvInfo before, after;
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(put_all(env, {{"k", value + std::to_string(round)}}), 0);
    // The first ten rounds may still add pages. From then on the last page has to stay the same
    // through twenty more commits of about the same size.
    if (round == 9) {
      ASSERT_EQ(kvt_env_info(env, &before), 0);
    }
  }
  ASSERT_EQ(kvt_env_info(env, &after), 0);
  EXPECT_EQ(after.last_page, before.last_page);
}

TEST(ReaderTable, DeadReadersDoNotFillTheTable) {
  TempDir dir;
  Env env;
  ASSERT_EQ(kvt_env_set_maxreaders(env, 2), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  // Two killed holders use up both slots, so the read below gets one only if the table is swept
  // first.
  for (int i = 0; i < 2; i++) kill_child(spawn_holder(dir.path(), false));
  EXPECT_EQ(slots_in_use(env), 2u);
  EXPECT_EQ(get_one(env, "missing"), "<missing>") << "a full table of dead readers is swept";
}

TEST(ReaderTable, AfterEveryUserCrashedTheNextOpenerStartsAfresh) {
  TempDir dir;
  {
    // This handle is closed before the child starts, so the child is the only user and its death
    // leaves nobody holding the environment.
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"k", "v"}}), 0);
  }
  Pipe ready;
  pid_t pid = spawn([&]() {
    Env child;
    if (child.open(dir.path()) != 0) return 1;
    // Each thread begins a read transaction and does not end it, so more than the main thread has
    // used the table by the time the process is killed.
    for (int i = 0; i < 3; i++) {
      std::thread t([&] {
        KvtTxnHandle *txn;
        kvt_txn_begin(child, nullptr, KVT_READ_ONLY, &txn);
      });
      t.join();
    }
    KvtTxnHandle *txn;
    if (kvt_txn_begin(child, nullptr, KVT_READ_ONLY, &txn) != 0) return 2;
    ready.send("reading");
    pause();
    return 0;
  });
  ASSERT_EQ(ready.receive(), "reading");
  kill_child(pid);
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_EQ(slots_in_use(env), 0u);
  // A fresh lock file has to take this number from the data file: one commit was made, so 1.
  EXPECT_EQ(env.get()->me_txns->mti_txnid, 1u) << "the current id is published again";
  EXPECT_EQ(get_one(env, "k"), "v");
}

TEST(ReaderTable, ClosingOneOfTwoHandlesKeepsTheOthersLocksAndSlots) {
  TempDir dir;
  Env first, second;
  ASSERT_EQ(first.open(dir.path()), 0);
  ASSERT_EQ(second.open(dir.path()), 0);
  ASSERT_EQ(put_all(first, {{"k", "v"}}), 0);
  KvtTxnHandle *txn;
  ASSERT_EQ(kvt_txn_begin(second, nullptr, KVT_READ_ONLY, &txn), 0);
  // Both handles belong to the same process, so the process ID alone cannot tell whose slot this
  // is; closing the first must leave the second's slot in place.
  first.close();
  EXPECT_EQ(slot(second, 0).mr_pid, uint32_t(getpid())) << "the other handle's slot stays";

  // A new process joins instead of initialising the lock file again.
  pid_t pid = spawn([&]() {
    Env child;
    if (child.open(dir.path()) != 0) return 1;
    // A lock file initialised again would show no slots in use, so one slot together with commit 1
    // proves that the child joined.
    return slots_in_use(child) == 1 && child.get()->me_txns->mti_txnid == 1 ? 0 : 2;
  });
  EXPECT_EQ(wait_child(pid), 0);
  kvt_txn_abort(txn);
}

TEST(ReaderTable, AJoiningProcessTakesTheFilesSlotCount) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  pid_t pid = spawn([&]() {
    Env child;
    if (kvt_env_set_maxreaders(child, 10) != 0 || child.open(dir.path()) != 0) return 1;
    unsigned readers = 0;
    kvt_env_get_maxreaders(child, &readers);
    // The child asked for 10 but gets 126, the count in force when the parent opened with no
    // number of its own.
    return readers == 126 ? 0 : 2;
  });
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(WriterMutex, ADeadWritersMutexIsTakenOver) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "before"}}), 0);
  kill_child(spawn_holder(dir.path(), true));
  // The killed process still held the writer mutex and an unfinished store, so this must neither
  // wait for it nor fail.
  EXPECT_EQ(put_all(env, {{"k", "after"}}), 0);
  EXPECT_EQ(get_one(env, "k"), "after");
}

TEST(WriterMutex, ACommitThatDiedBeforeItsPublicationIsAdopted) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  ASSERT_EQ(put_all(env, {{"k", "one"}}), 0);
  ASSERT_EQ(put_all(env, {{"k", "two"}}), 0);
  // A writer that wrote the meta page of commit 2 and died before publishing it: the lock
  // file still names commit 1, and the dead process holds the writer mutex.
  kill_child(spawn_holder(dir.path(), true));
  env.get()->me_txns->mti_txnid = 1;
  // Readers go by the published number, so they still see commit 1 although the data of commit 2
  // is in the file.
  EXPECT_EQ(get_one(env, "k"), "one");
  ASSERT_EQ(put_all(env, {{"k", "three"}}), 0);
  KvtEnvInfo info;
  ASSERT_EQ(kvt_env_info(env, &info), 0);
  // Had the writer started from the published 1, its own commit would have been number 2.
  EXPECT_EQ(info.last_txn_id, 3u) << "the next writer built on commit 2";
  EXPECT_EQ(get_one(env, "k"), "three");
}

TEST(ReaderTable, AMapOutgrownByAnotherProcessIsReported) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  pid_t pid = spawn([&]() {
    Env child;
    if (kvt_env_set_mapsize(child, 64 << 20) != 0 || child.open(dir.path()) != 0) return 1;
    std::string value(3000, 'g');
    std::vector<std::pair<std::string, std::string>> items;
    // About 3,000,000 bytes of values, more than the parent's mapping covers, while the child's
    // own limit is 64 << 20 bytes.
    for (int i = 0; i < 1000; i++) items.emplace_back("key" + std::to_string(i), value);
    return put_all(child, items) == 0 ? 0 : 2;
  });
  ASSERT_EQ(wait_child(pid), 0);
  KvtTxnHandle *txn = nullptr;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn), KVT_MAP_RESIZED);
  EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), KVT_MAP_RESIZED);
  // A new handle maps the file at its present size with no size set, and finds even the last key
  // stored.
  Env again;
  ASSERT_EQ(again.open(dir.path()), 0);
  EXPECT_EQ(get_one(again, "key999"), std::string(3000, 'g'));
}

TEST(WriterMutex, ASecondWriteTransactionOfTheSameThreadIsRefused) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  // Declared after the environment, so the guard aborts the transaction before the handle is
  // closed.
  TxnGuard first;
  ASSERT_EQ(kvt_txn_begin(env, nullptr, 0, &first.txn), 0);
  KvtTxnHandle *second = nullptr;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, &second), EDEADLK);
  Env other;
  ASSERT_EQ(other.open(dir.path()), 0);
  EXPECT_EQ(kvt_txn_begin(other, nullptr, 0, &second), EDEADLK)
      << "also through a second handle of the same environment";
}

} // namespace
