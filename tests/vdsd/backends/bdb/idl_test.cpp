// ID lists stored under index keys: reads of exact keys and of range walks, adds and removes at
// the edges of the list and range forms (the threshold at IDL_STORED_MAX included), the
// in-memory delete; and the attribute indices built on them: the keys an entry's values file,
// the database of a tagged description, lock conflicts passed through, and the online build of
// definitions added while the database is open.
#include <sys/stat.h>

#include <list>

#include "bdb_fixture.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/filter.h"
#include "config/index_keywords.h"
#include "base/config.h"
#include "vdsd/logged.h"

namespace bdb_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class StoredLists : public BdbTest {
 protected:
  void SetUp() override {
    BdbTest::SetUp();
    OpenDb();
    berval name = Bv("idltest");
    ASSERT_EQ(bdb_db_cache(be_, &name, &db_), 0);
    ids_.assign(IDL_STORED_SIZE + 1, 0);
  }

  DBT Key(const std::string &k) {
    keys_.push_back(k);
    return bdb::user_dbt(keys_.back().data(), static_cast<std::uint32_t>(keys_.back().size()));
  }

  int Insert(DB_TXN *txn, const std::string &k, ID id) {
    DBT key = Key(k);
    return bdb_idl_insert_key(be_, db_, txn, &key, id);
  }
  int Delete(DB_TXN *txn, const std::string &k, ID id) {
    DBT key = Key(k);
    return bdb_idl_delete_key(be_, db_, txn, &key, id);
  }
  // The key's IDs as the fetch gives them: the list, or {NOID, lo, hi} for a range.
  std::vector<ID> Fetch(const std::string &k, int *rc = nullptr) {
    DBT key = Key(k);
    const int r = bdb_idl_fetch_key(be_, db_, nullptr, &key, ids_.data(), nullptr, 0);
    if (rc != nullptr) *rc = r;
    if (r != 0) return {};
    if (KVT_IDL_IS_RANGE(ids_.data())) return {NOID, ids_[1], ids_[2]};
    return std::vector<ID>(ids_.begin() + 1, ids_.begin() + 1 + ids_[0]);
  }
  DB_TXN *Begin() {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    return txn;
  }

  DB *db_ = nullptr;
  std::vector<ID> ids_;
  std::list<std::string> keys_;
};

TEST_F(StoredLists, AddsAndRemovesKeepASortedList) {
  DB_TXN *txn = Begin();
  for (ID id : {9, 3, 7, 3, 1}) ASSERT_EQ(Insert(txn, "k", id), 0) << id;
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{1, 3, 7, 9}));
  txn = Begin();
  EXPECT_EQ(Delete(txn, "k", 7), 0);
  EXPECT_EQ(Delete(txn, "k", 1), 0);
  EXPECT_EQ(Delete(txn, "k", 8), DB_NOTFOUND);
  EXPECT_EQ(Delete(txn, "other", 8), DB_NOTFOUND);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3, 9}));
  int rc = 0;
  EXPECT_TRUE(Fetch("missing", &rc).empty());
  EXPECT_EQ(rc, DB_NOTFOUND);
}

// The list turns into a range when an add would make it IDL_STORED_MAX long; a range grows at
// its edges and shrinks at them, and one of a single ID becomes a list again.
TEST_F(StoredLists, FullListBecomesARangeThatShrinksAtItsEnds) {
  DB_TXN *txn = Begin();
  for (ID id = 1; id <= IDL_STORED_MAX; ++id) ASSERT_EQ(Insert(txn, "k", id * 2), 0) << id;
  ASSERT_EQ(txn->commit(txn, 0), 0);
  std::vector<ID> got = Fetch("k");
  ASSERT_EQ(got.size(), IDL_STORED_MAX);
  EXPECT_EQ(got.front(), 2u);
  EXPECT_EQ(got.back(), IDL_STORED_MAX * 2);

  txn = Begin();
  ASSERT_EQ(Insert(txn, "k", 1), 0);  // one more than a list holds
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{NOID, 1, IDL_STORED_MAX * 2}));

  txn = Begin();
  ASSERT_EQ(Insert(txn, "k", 500000), 0);
  ASSERT_EQ(Insert(txn, "k", 77), 0);  // inside: nothing changes
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{NOID, 1, 500000}));

  // A small range: deleting lo from [5, 7] leaves [6, 7]; then lo again leaves the list {7}.
  txn = Begin();
  ASSERT_EQ(Insert(txn, "r", 0), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  DBT key = Key("r");
  unsigned char b[BDB_ID_SIZE];
  for (ID v : {5, 7}) {
    bdb_id_to_disk(v, b);
    DBT d = bdb::user_dbt(b, BDB_ID_SIZE);
    ASSERT_EQ(db_->put(db_, nullptr, &key, &d, DB_AUTO_COMMIT), 0);
  }
  EXPECT_EQ(Fetch("r"), (std::vector<ID>{NOID, 5, 7}));
  txn = Begin();
  ASSERT_EQ(Delete(txn, "r", 5), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("r"), (std::vector<ID>{NOID, 6, 7}));
  txn = Begin();
  ASSERT_EQ(Delete(txn, "r", 6), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  EXPECT_EQ(Fetch("r"), (std::vector<ID>{7}));
}

TEST_F(StoredLists, RangeWalksVisitKeysOfTheSameLength) {
  DB_TXN *txn = Begin();
  ASSERT_EQ(Insert(txn, "b1", 1), 0);
  ASSERT_EQ(Insert(txn, "b2", 2), 0);
  ASSERT_EQ(Insert(txn, "b22", 9), 0);
  ASSERT_EQ(Insert(txn, "b3", 3), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  DBC *saved = nullptr;
  std::vector<ID> seen;
  DBT key = Key("b2");
  int rc = 0;
  while ((rc = bdb_idl_fetch_key(be_, db_, nullptr, &key, ids_.data(), &saved,
                                 static_cast<int>(VDS_FILTER_GE))) == 0)
    seen.push_back(ids_[1]);
  EXPECT_EQ(rc, DB_NOTFOUND);
  EXPECT_EQ(seen, (std::vector<ID>{2, 3}));
  if (saved != nullptr) saved->close(saved);

  saved = nullptr;
  seen.clear();
  key = Key("b2");
  while ((rc = bdb_idl_fetch_key(be_, db_, nullptr, &key, ids_.data(), &saved,
                                 static_cast<int>(VDS_FILTER_LE))) == 0)
    seen.push_back(ids_[1]);
  EXPECT_EQ(seen, (std::vector<ID>{1, 2}));
  if (saved != nullptr) saved->close(saved);
  // Longer keys than 16 bytes take no range walk.
  key = Key("a key of more than sixteen bytes");
  EXPECT_EQ(bdb_idl_fetch_key(be_, db_, nullptr, &key, ids_.data(), nullptr,
                              static_cast<int>(VDS_FILTER_GE)),
            EINVAL);
}

struct MemDeleteCase {
  const char *name;
  std::vector<ID> list;  // {NOID, lo, hi} for a range
  ID id;
  int rc;
  std::vector<ID> after;
};

class MemoryDelete : public ::testing::TestWithParam<MemDeleteCase> {};

TEST_P(MemoryDelete, RemovesFromListsAndRangeEnds) {
  const MemDeleteCase &c = GetParam();
  std::vector<ID> ids(IDL_MEM_SIZE, 0);
  if (!c.list.empty() && c.list[0] == NOID) {
    ids[0] = NOID;
    ids[1] = c.list[1];
    ids[2] = c.list[2];
  } else {
    ids[0] = c.list.size();
    for (std::size_t i = 0; i < c.list.size(); ++i) ids[i + 1] = c.list[i];
  }
  EXPECT_EQ(bdb_idl_delete(ids.data(), c.id), c.rc);
  std::vector<ID> got;
  if (ids[0] == NOID)
    got = {NOID, ids[1], ids[2]};
  else
    got.assign(ids.begin() + 1, ids.begin() + 1 + ids[0]);
  EXPECT_EQ(got, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryDelete,
    ::testing::Values(MemDeleteCase{"ListMiddle", {5, 7, 9}, 7, 0, {5, 9}},
                      MemDeleteCase{"ListMissing", {5, 7, 9}, 8, -1, {5, 7, 9}},
                      MemDeleteCase{"ListLast", {5}, 5, 0, {}},
                      MemDeleteCase{"RangeLo", {NOID, 5, 9}, 5, 0, {NOID, 6, 9}},
                      MemDeleteCase{"RangeHi", {NOID, 5, 9}, 9, 0, {NOID, 5, 8}},
                      MemDeleteCase{"RangeInside", {NOID, 5, 9}, 7, 0, {NOID, 5, 9}},
                      MemDeleteCase{"RangeToOne", {NOID, 5, 6}, 5, 0, {6}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Attribute indices ----------------------------------------------------------------------

class Indices : public BdbTest {
 protected:
  void OpenIndexed(const std::string &lines) {
    OpenDb("bdb", "dc=example,dc=com", lines);
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_op.o_bd = be_;
  }
  // The IDs under the key of an index database.
  std::vector<ID> Under(const std::string &db_name, const std::string &k) {
    DB *db = nullptr;
    berval name = Bv(db_name);
    EXPECT_EQ(bdb_db_cache(be_, &name, &db), 0);
    std::vector<ID> ids(IDL_STORED_SIZE + 1, 0);
    berval key{k.size(), const_cast<char *>(k.data())};
    if (bdb_key_read(be_, db, nullptr, &key, ids.data(), nullptr, 0) != 0) return {};
    return std::vector<ID>(ids.begin() + 1, ids.begin() + 1 + ids[0]);
  }
  int IndexIn(int opid, Entry *e) {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    const int rc = bdb_index_entry(&op_->ob_op, txn, opid, e);
    EXPECT_EQ(txn->commit(txn, 0), 0);
    return rc;
  }
  std::unique_ptr<OperationBuffer> op_;
};

TEST_F(Indices, EntryValuesFileTheirKeysAndRemoveThem) {
  OpenIndexed("index cn pres,eq\n");
  Entry *e = MakeEntry("cn=a,dc=example,dc=com", "cn=a,dc=example,dc=com", {{"cn", {"a", "b"}}});
  e->e_id = 5;
  ASSERT_EQ(IndexIn(INDEX_OP_ADD, e), 0);
  EXPECT_EQ(Under("cn", std::string(1, '\0')), (std::vector<ID>{5}));
  EXPECT_EQ(access((Dir() / "cn.bdb").c_str(), F_OK), 0);
  ASSERT_EQ(IndexIn(INDEX_OP_DELETE, e), 0);
  EXPECT_TRUE(Under("cn", std::string(1, '\0')).empty());
  // Removing again is no failure.
  EXPECT_EQ(IndexIn(INDEX_OP_DELETE, e), 0);
}

TEST_F(Indices, KeyChangeOfPresentAndAbsentIdsSucceeds) {
  OpenIndexed("");
  DB *db = nullptr;
  berval name = Bv("cn");
  ASSERT_EQ(bdb_db_cache(be_, &name, &db), 0);
  berval key = Bv("x");
  DB_TXN *txn = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
  EXPECT_EQ(bdb_key_change(be_, db, txn, &key, 3, INDEX_OP_ADD), 0);
  EXPECT_EQ(bdb_key_change(be_, db, txn, &key, 3, INDEX_OP_ADD), 0);
  EXPECT_EQ(bdb_key_change(be_, db, txn, &key, 4, INDEX_OP_DELETE), 0);
  EXPECT_EQ(bdb_key_change(be_, db, txn, &key, 3, INDEX_OP_DELETE), 0);
  EXPECT_EQ(bdb_key_change(be_, db, txn, &key, 3, INDEX_OP_DELETE), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
}

// A writer holding a page of the index makes a second transaction's indexing fail with the
// library's lock conflict, not with 80, so that the update retries.
TEST_F(Indices, LockConflictPassesThroughTheIndexer) {
  OpenIndexed("index cn pres\n");
  DB *db = nullptr;
  berval name = Bv("cn");
  ASSERT_EQ(bdb_db_cache(be_, &name, &db), 0);
  DB_TXN *holder = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &holder, 0), 0);
  berval pres{1, const_cast<char *>("\0")};
  ASSERT_EQ(bdb_key_change(be_, db, holder, &pres, 1, INDEX_OP_ADD), 0);

  Entry *e = MakeEntry("cn=b,dc=example,dc=com", "cn=b,dc=example,dc=com", {{"cn", {"b"}}});
  e->e_id = 2;
  DB_TXN *other = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &other, DB_TXN_NOWAIT), 0);
  const int rc = bdb_index_entry(&op_->ob_op, other, INDEX_OP_ADD, e);
  EXPECT_TRUE(rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) << rc;
  other->abort(other);
  holder->abort(holder);
}

TEST_F(Indices, TaggedDescriptionHasADatabaseOfItsOwn) {
  OpenIndexed("index cn;lang-en eq\nindex cn pres\n");
  Entry *e = MakeEntry("cn=c,dc=example,dc=com", "cn=c,dc=example,dc=com",
                       {{"cn;lang-en", {"colour"}}});
  e->e_id = 7;
  ASSERT_EQ(IndexIn(INDEX_OP_ADD, e), 0);
  EXPECT_EQ(access((Dir() / "cn;lang-en.bdb").c_str(), F_OK), 0);
  EXPECT_EQ(Under("cn", std::string(1, '\0')), (std::vector<ID>{7}));
}

// A definition added while open is pending until the online build has indexed every entry.
TEST_F(Indices, OnlineBuildAppliesPendingDefinitionsAfterACompletePass) {
  OpenIndexed("");
  for (int i = 0; i < 5; ++i)
    Store(MakeEntry("cn=e" + std::to_string(i) + ",dc=example,dc=com",
                    "cn=e" + std::to_string(i) + ",dc=example,dc=com",
                    {{"cn", {"e" + std::to_string(i)}}}));
  char word[] = "index", attr[] = "cn", types[] = "pres";
  char *argv[] = {word, attr, types, nullptr};
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  ASSERT_EQ(config_generic_wrapper(be_, "test", 1, 3, argv), 0);
  ASSERT_EQ(Bi()->bi_attr_count, 1);
  AttrIndex *ai = Bi()->bi_attr_index[0];
  EXPECT_EQ(ai->mask, 0u);
  EXPECT_NE(ai->pending_mask, 0u);
  RunQueueTask *task = Bi()->bi_index_task;
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->rt_name, "bdb_online_index");
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_runtask(&vdsd_rq, task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  bdb_online_index(ctx_, task);
  EXPECT_EQ(Bi()->bi_index_task, nullptr);
  EXPECT_EQ(ai->pending_mask, 0u);
  EXPECT_NE(ai->mask & VDS_INDEX_PRESENT, 0u);
  EXPECT_EQ(Under("cn", std::string(1, '\0')), (std::vector<ID>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace bdb_test

namespace bdb_test {
namespace {

// Tool indexing with several threads: each share of the slots indexes its attributes, and a
// failed slot is the result even when a later slot succeeds.
class IndexSlices : public Indices {
 protected:
  void TearDown() override {
    vds_tool_thread_max = 1;
    Indices::TearDown();
  }
  // The work array for the entry, every attribute filed under its slots.
  std::vector<IndexWork> Work(Entry *e) {
    std::vector<IndexWork> work(Bi()->bi_attr_count);
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link)
      EXPECT_EQ(bdb_index_recset(Bi(), a, a->a_desc->ad_type, &a->a_desc->ad_tags, work.data()),
                0);
    return work;
  }
};

TEST_F(IndexSlices, EachShareIndexesItsSlots) {
  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
  OpenIndexed("index cn,ou,sn pres\n");
  Entry *e = MakeEntry("cn=a,dc=example,dc=com", "cn=a,dc=example,dc=com",
                       {{"cn", {"a"}}, {"ou", {"b"}}, {"sn", {"c"}}});
  std::vector<IndexWork> work = Work(e);
  vds_tool_thread_max = 3;  // two shares: slots 0, 2 and slot 1
  EXPECT_EQ(bdb_index_recrun(&op_->ob_op, Bi(), work.data(), 4, 0), 0);
  EXPECT_EQ(bdb_index_recrun(&op_->ob_op, Bi(), work.data(), 4, 1), 0);
  for (const char *name : {"cn", "ou", "sn"})
    EXPECT_EQ(Under(name, std::string(1, '\0')), (std::vector<ID>{4})) << name;
  for (const IndexWork &w : work) EXPECT_EQ(w.iw_attrs, nullptr);
}

TEST_F(IndexSlices, AFailedSlotIsNotHiddenByALaterSuccess) {
  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
  OpenIndexed("index cn,ou pres\n");
  DB *db = nullptr;
  berval ou = Bv("ou");
  ASSERT_EQ(bdb_db_cache(be_, &ou, &db), 0);  // ou's file opens; cn's will find no slot
  for (int i = Bi()->bi_db_count.load(); i < BDB_MAX_DBS; ++i) {
    const std::string name = "filler" + std::to_string(i);
    berval bv = Bv(name);
    ASSERT_EQ(bdb_db_cache(be_, &bv, &db), 0);
  }
  Entry *e = MakeEntry("cn=a,dc=example,dc=com", "cn=a,dc=example,dc=com",
                       {{"cn", {"a"}}, {"ou", {"b"}}});
  std::vector<IndexWork> work = Work(e);
  vds_tool_thread_max = 2;  // one share: every slot
  EXPECT_EQ(bdb_index_recrun(&op_->ob_op, Bi(), work.data(), 4, 0), LDAP_OTHER);
  EXPECT_EQ(Under("ou", std::string(1, '\0')), (std::vector<ID>{4}));
}

}  // namespace
}  // namespace bdb_test
