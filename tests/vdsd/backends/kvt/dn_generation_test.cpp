// DN lookups of read transactions after the DN index changed: the DNs a thread remembers from
// one lookup are never the answer of a transaction that reads another state of the index, on
// the same thread, across renames, deletes and adds, and with an older transaction kept open
// across a commit.
#include "backends/kvt/kvt_update.h"
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

// What a lookup gave.
struct Found {
  int rc;
  ID id;
  ID nsubs;
  std::string matched;
  std::string nmatched;
};

class DnGeneration : public KvtTest {
 protected:
  void SetUp() override {
    KvtTest::SetUp();
    OpenDb();
    top_ = Add("dc=Example,dc=com", 0);
    people_ = Add("ou=People,dc=Example,dc=com", top_);
    a_ = Add("ou=A,ou=People,dc=Example,dc=com", people_);
    x_ = Add("uid=X,ou=A,ou=People,dc=Example,dc=com", a_);
  }

  void TearDown() override {
    for (auto &r : readers_) EndRead(r.get());
    readers_.clear();
    KvtTest::TearDown();
  }

  ID Add(const std::string &dn, ID parent) { return Store(MakeEntry(dn, Lower(dn), {}), parent); }

  static std::string Lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // An operation of this thread with a read transaction, begun as the server's operations
  // begin theirs: the thread's reader renewed (one operation at a time), or a transaction of
  // the operation's own.
  enum Txn { kThreadReader, kOwn };
  Operation *BeginRead(Txn txn = kThreadReader) {
    auto r = std::make_unique<OperationBuffer>();
    r->ob_op.o_hdr = &r->ob_hdr;
    r->ob_hdr.oh_tmp_memctx = op_->ob_hdr.oh_tmp_memctx;
    if (txn == kThreadReader) r->ob_hdr.oh_thread_ctx = op_->ob_hdr.oh_thread_ctx;
    r->ob_op.o_bd = be_;
    kvt_op_info *moi = nullptr;
    EXPECT_EQ(kvt_opinfo_get(&r->ob_op, Ki(), 1, &moi), 0);
    readers_.push_back(std::move(r));
    return &readers_.back()->ob_op;
  }

  static kvt_op_info *Info(Operation *op) {
    return reinterpret_cast<kvt_op_info *>(op->o_extra);
  }

  void EndRead(OperationBuffer *r) {
    if (r->ob_op.o_extra != nullptr) kvt_ops::opinfo_done(&r->ob_op, Info(&r->ob_op), false);
  }

  // Looks the DN up and checks the result code, the ID and (when given) the matched DNs.
  static void Expect(Operation *op, const std::string &ndn, int rc, ID id,
                     const std::string &matched = "", const std::string &nmatched = "") {
    const Found f = Look(op, ndn);
    EXPECT_EQ(f.rc, rc) << ndn;
    EXPECT_EQ(f.id, id) << ndn;
    if (!matched.empty()) {
      EXPECT_EQ(f.matched, matched) << ndn;
    }
    if (!nmatched.empty()) {
      EXPECT_EQ(f.nmatched, nmatched) << ndn;
    }
  }

  static Found Look(Operation *op, const std::string &ndn) {
    berval dn{ndn.size(), const_cast<char *>(ndn.c_str())};
    Found f{0, 99, 0, "-", "-"};
    berval matched{0, nullptr}, nmatched{0, nullptr};
    f.rc = kvt_dn2id(op, Info(op)->ko_txn, nullptr, &dn, &f.id, &f.nsubs, &matched, &nmatched);
    if (matched.bv_val != nullptr) f.matched = Str(matched);
    f.nmatched = Str(nmatched);
    return f;
  }

  // Renames ou=A below ou=People to ou=B.
  void RenameA() {
    Move("ou=a,ou=people,dc=example,dc=com", people_, "ou=B,ou=People,dc=Example,dc=com",
         "ou=b,ou=people,dc=example,dc=com");
  }

  ID top_ = 0, people_ = 0, a_ = 0, x_ = 0;
  std::vector<std::unique_ptr<OperationBuffer>> readers_;
};

constexpr char kX[] = "uid=x,ou=a,ou=people,dc=example,dc=com";
constexpr char kXB[] = "uid=x,ou=b,ou=people,dc=example,dc=com";
constexpr char kA[] = "ou=a,ou=people,dc=example,dc=com";
constexpr char kPeople[] = "ou=people,dc=example,dc=com";

TEST_F(DnGeneration, ARenameBetweenTwoOperationsMovesTheAnswers) {
  Operation *first = BeginRead();
  Expect(first, kX, 0, x_);
  EndRead(readers_.back().get());

  RenameA();
  Operation *second = BeginRead();
  Expect(second, kX, KVT_NOTFOUND, people_, "ou=People,dc=Example,dc=com", kPeople);
  Expect(second, kXB, 0, x_, "uid=X,ou=B,ou=People,dc=Example,dc=com", kXB);
  // The same answers again, now from what the lookups above left.
  Expect(second, kX, KVT_NOTFOUND, people_);
  Expect(second, kXB, 0, x_, "uid=X,ou=B,ou=People,dc=Example,dc=com");
}

TEST_F(DnGeneration, ADeleteBetweenTwoOperationsIsSeen) {
  Operation *first = BeginRead();
  EXPECT_EQ(Look(first, kX).rc, 0);
  EXPECT_EQ(Look(first, kA).nsubs, 2u);
  EndRead(readers_.back().get());

  Delete(kX);
  Delete(kA);
  Operation *second = BeginRead();
  Expect(second, kX, KVT_NOTFOUND, people_, "ou=People,dc=Example,dc=com");
  Expect(second, kA, KVT_NOTFOUND, people_);
  EXPECT_EQ(Look(second, kPeople).nsubs, 1u);
}

TEST_F(DnGeneration, AnAddBetweenTwoOperationsIsSeen) {
  Operation *first = BeginRead();
  EXPECT_EQ(Look(first, kX).rc, 0);
  EXPECT_EQ(Look(first, kA).nsubs, 2u);
  EXPECT_EQ(Look(first, "uid=y,ou=a,ou=people,dc=example,dc=com").rc, KVT_NOTFOUND);
  EndRead(readers_.back().get());

  const ID y = Add("uid=Y,ou=A,ou=People,dc=Example,dc=com", a_);
  Operation *second = BeginRead();
  Expect(second, "uid=y,ou=a,ou=people,dc=example,dc=com", 0, y,
         "uid=Y,ou=A,ou=People,dc=Example,dc=com");
  EXPECT_EQ(Look(second, kA).nsubs, 3u);
  EXPECT_EQ(Look(second, kPeople).nsubs, 4u);
  EndRead(readers_.back().get());

  // The same DN again under a new ID.
  Delete(kX);
  Delete("uid=y,ou=a,ou=people,dc=example,dc=com");
  Delete(kA);
  const ID again = Add("ou=A,ou=People,dc=Example,dc=com", people_);
  Operation *third = BeginRead();
  Expect(third, kA, 0, again);
  EXPECT_EQ(Look(third, kA).nsubs, 1u);
  Expect(third, kX, KVT_NOTFOUND, again);
}

TEST_F(DnGeneration, AReadTransactionOpenAcrossACommitKeepsItsOwnAnswers) {
  Operation *older = BeginRead(kOwn);
  EXPECT_EQ(Look(older, kX).rc, 0);

  RenameA();
  Operation *newer = BeginRead(kOwn);
  // The newer transaction is not handed what the older one read...
  Expect(newer, kX, KVT_NOTFOUND, people_);
  Expect(newer, kXB, 0, x_);
  // ...nor the older one what the newer one read.
  Expect(older, kXB, KVT_NOTFOUND, people_, "ou=People,dc=Example,dc=com");
  Expect(older, kX, 0, x_, "uid=X,ou=A,ou=People,dc=Example,dc=com");
  // And each again, after the other's lookups.
  EXPECT_EQ(Look(newer, kXB).rc, 0);
  EXPECT_EQ(Look(newer, kX).rc, KVT_NOTFOUND);
  EXPECT_EQ(Look(older, kX).rc, 0);
  EXPECT_EQ(Look(older, kXB).rc, KVT_NOTFOUND);
}

TEST_F(DnGeneration, AReadTransactionBegunBeforeAChangeCommitsAnswersFromItsSnapshot) {
  Operation *before = BeginRead(kOwn);
  EXPECT_EQ(Look(before, kX).rc, 0);
  // A reader begun while a write transaction has changed the DN index and may commit.
  KvtTxnHandle *txn = Begin();
  DeleteIn(Op(), txn, kX);
  Operation *during = BeginRead(kOwn);
  EXPECT_EQ(Look(during, kX).rc, 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);

  EXPECT_EQ(Look(during, kX).rc, 0);
  EXPECT_EQ(Look(during, kA).nsubs, 2u);
  EXPECT_EQ(Look(before, kX).rc, 0);
  Operation *after = BeginRead(kOwn);
  Expect(after, kX, KVT_NOTFOUND, a_);
  EXPECT_EQ(Look(after, kA).nsubs, 1u);
}

// A change committed by the store's own commit leaves the index changing for the backend
// until a later write transaction of its own ends: readers on either side of that commit are
// not given each other's answers.
TEST_F(DnGeneration, ReadersAroundACommitOutsideTheBackendAnswerFromTheirSnapshots) {
  KvtTxnHandle *txn = Begin();
  DeleteIn(Op(), txn, kX);
  Operation *before = BeginRead(kOwn);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  Operation *after = BeginRead(kOwn);
  EXPECT_EQ(Look(before, kX).rc, 0);
  EXPECT_EQ(Look(before, kA).nsubs, 2u);
  EXPECT_EQ(Look(after, kX).rc, KVT_NOTFOUND);
  EXPECT_EQ(Look(after, kA).nsubs, 1u);
  EXPECT_EQ(Look(before, kX).rc, 0);

  // The next write transaction of the backend's own ends the change.
  Delete(kA);
  Operation *later = BeginRead(kOwn);
  EXPECT_EQ(Look(later, kA).rc, KVT_NOTFOUND);
  EXPECT_EQ(Look(later, kPeople).nsubs, 1u);
  EXPECT_EQ(Look(after, kA).rc, 0);
}

TEST_F(DnGeneration, AWriteTransactionReadsItsOwnChanges) {
  Operation *reader = BeginRead();
  EXPECT_EQ(Look(reader, kX).rc, 0);
  EndRead(readers_.back().get());

  OperationBuffer w{};
  w.ob_op.o_hdr = &w.ob_hdr;
  w.ob_hdr.oh_tmp_memctx = op_->ob_hdr.oh_tmp_memctx;
  w.ob_op.o_bd = be_;
  kvt_op_info *moi = nullptr;
  ASSERT_EQ(kvt_opinfo_get(&w.ob_op, Ki(), 0, &moi), 0);
  DeleteIn(&w.ob_op, moi->ko_txn, kX);
  Expect(&w.ob_op, kX, KVT_NOTFOUND, a_);
  EXPECT_EQ(Look(&w.ob_op, kA).nsubs, 1u);
  kvt_ops::opinfo_done(&w.ob_op, moi, true);
}

// The record of an entry with entries below it, read again in one generation, may come from
// what the thread kept: a change to that record alone (no DN or index change) is seen by the
// next read, a deleted record is missing, and an entry made from a kept record keeps its
// values after the thread keeps another.
TEST_F(DnGeneration, EntriesReadAgainFollowChangesToTheirRecords) {
  auto update = [&](const char *description) {
    Entry *e = MakeEntry("ou=A,ou=People,dc=Example,dc=com", kA, {{"description", {description}}});
    e->e_id = a_;
    KvtTxnHandle *txn = Begin();
    ASSERT_EQ(kvt_id2entry_update(Op(), txn, nullptr, e), 0);
    ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  };
  // The entry of ou=A read in an operation of its own, ended; its description ("-": none).
  auto read = [&](Entry **held = nullptr) {
    Operation *op = BeginRead();
    berval ndn = Bv(kA);
    Entry *e = nullptr;
    const int rc = kvt_dn2entry(op, Info(op)->ko_txn, nullptr, &ndn, &e, nullptr, 0);
    std::string out = rc != 0 ? "rc " + std::to_string(rc) : "-";
    if (e != nullptr) {
      EXPECT_EQ(e->e_id, a_);
      EXPECT_EQ(Str(e->e_name), "ou=A,ou=People,dc=Example,dc=com");
      if (Attribute *d = attr_find(e->e_attrs, Ad("description"))) out = Str(d->a_vals[0]);
    }
    if (held != nullptr)
      *held = e;
    else
      kvt_entry_return(op, e);
    EndRead(readers_.back().get());
    return out;
  };

  update("one");
  EXPECT_EQ(read(), "one");
  Entry *kept = nullptr;
  EXPECT_EQ(read(&kept), "one");
  update("two");
  EXPECT_EQ(read(), "two");
  EXPECT_EQ(read(), "two");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Str(attr_find(kept->e_attrs, Ad("description"))->a_vals[0]), "one");
  kvt_entry_return(Op(), kept);

  Entry *gone = MakeEntry("ou=A,ou=People,dc=Example,dc=com", kA, {});
  gone->e_id = a_;
  KvtTxnHandle *txn = Begin();
  ASSERT_EQ(kvt_id2entry_delete(be_, txn, gone), 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  EXPECT_EQ(read(), "rc " + std::to_string(KVT_NOTFOUND));
}

}  // namespace
}  // namespace kvt_test
