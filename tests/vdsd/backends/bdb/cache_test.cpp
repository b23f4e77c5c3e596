// The entry cache of bdb: DN look-ups with the closest ancestor, loads by ID (one loader, the
// entries not kept with FIND_NO_CACHE), an add meeting a reader's load of the new entry, the
// delete of a pinned entry giving up, the purge keeping a load within its limits, closing, and
// the fetch and release slots for other modules.
#include <atomic>
#include <thread>

#include "backends/bdb/bdb_cache.h"
#include "bdb_fixture.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace bdb_test {
namespace {

class Cache : public BdbTest {
 protected:
  void OpenTree(const std::string &suffix = "dc=ex", const std::string &lines = "") {
    OpenDb("bdb", suffix, lines);
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_hdr.oh_thread_ctx = ctx_;
    op_->ob_op.o_bd = be_;
  }
  // Stores the entry in the entry store and the DN index: its ID.
  ID Add(const std::string &ndn, std::vector<std::pair<std::string, std::vector<std::string>>> a) {
    Entry *e = MakeEntry(ndn, ndn, std::move(a));
    EXPECT_EQ(bdb_next_id(be_, &e->e_id), 0);
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    EXPECT_EQ(bdb_id2entry_add(be_, txn, e), 0);
    EXPECT_EQ(bdb_dn2id_add(Op(), txn, nullptr, e), 0);
    EXPECT_EQ(txn->commit(txn, 0), 0);
    return e->e_id;
  }
  Operation *Op() { return &op_->ob_op; }
  DB_TXN *Reader() {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(bdb_reader_get(Op(), Bi()->bi_env, &txn), 0);
    return txn;
  }
  EntryCache &Ec() { return Bi()->bi_cache; }

  std::unique_ptr<OperationBuffer> op_;
};

TEST_F(Cache, EmptyDnOfAnEmptySuffixIsTheRoot) {
  OpenTree("");
  berval empty = Bv("");
  EntryInfo *ei = nullptr;
  ASSERT_EQ(bdb_cache_find_ndn(Op(), Reader(), &empty, &ei), 0);
  EXPECT_EQ(ei, &Ec().ec_root);
  ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
}

class Lookups : public Cache, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookups, FindTheEntryOrItsClosestAncestor) {
  const LookupCase &c = GetParam();
  OpenTree();
  Add("dc=ex", {{"dc", {"ex"}}});
  Add("ou=a,dc=ex", {{"ou", {"a"}}});
  Add("cn=b,ou=a,dc=ex", {{"cn", {"b"}}});
  ExpectLookup(Op(), Reader(), c, true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lookups,
    ::testing::Values(
        LookupCase{"Leaf", "cn=b,ou=a,dc=ex", 1, 0, "cn=b,ou=a,dc=ex"},
        LookupCase{"Suffix", "dc=ex", 0, 0, "dc=ex"},
        LookupCase{"MissingBelowAnEntry", "cn=x,cn=b,ou=a,dc=ex", 1, DB_NOTFOUND,
                   "cn=b,ou=a,dc=ex"},
        LookupCase{"MissingTwoBelow", "cn=y,cn=x,ou=a,dc=ex", 1, DB_NOTFOUND, "ou=a,dc=ex"},
        LookupCase{"MissingWithoutMatched", "cn=x,ou=a,dc=ex", 0, DB_NOTFOUND, nullptr},
        LookupCase{"OutsideEveryEntry", "dc=other", 1, DB_NOTFOUND, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cache, NoCacheLoadIsNotCountedAndDroppedWhenGivenBack) {
  OpenTree();
  Add("dc=ex", {{"dc", {"ex"}}});
  const ID id = Add("ou=a,dc=ex", {{"ou", {"a"}}});
  DB_TXN *txn = Reader();
  DB_LOCK lock;
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  ASSERT_EQ(bdb_cache_find_id(Op(), txn, id, &ei, FIND_NO_CACHE, &lock), 0);
  EXPECT_NE(ei->ei_state & EI_NOT_CACHED, 0);
  EXPECT_EQ(Ec().ec_cur_entries, 0u);  // the parent's node was made on the way, not loaded
  bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  EXPECT_EQ(ei->ei_entry, nullptr);
  // A normal find loads and counts it.
  ei = nullptr;
  ASSERT_EQ(bdb_cache_find_id(Op(), txn, id, &ei, 0, &lock), 0);
  EXPECT_EQ(Ec().ec_cur_entries, 1u);
  EXPECT_EQ(ei->ei_state & EI_NOT_CACHED, 0);
  bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  EXPECT_NE(ei->ei_entry, nullptr);
}

TEST_F(Cache, DeleteOfAPinnedEntryGivesUpWithADeadlock) {
  OpenTree();
  Add("dc=ex", {{"dc", {"ex"}}});
  const ID id = Add("ou=a,dc=ex", {{"ou", {"a"}}});
  DB_LOCK lock;
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &ei, 0, &lock), 0);
  bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  // Another finder between its locks holds a pin.
  EntryInfo *pinned = nullptr;
  ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &pinned, FIND_INFO_ONLY, nullptr), 0);
  ASSERT_EQ(pinned, ei);
  DB_TXN *txn = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
  DB_LOCK wlock;
  wlock.mode = DB_LOCK_NG;
  EXPECT_EQ(bdb_cache_delete(Bi(), ei->ei_entry, txn, &wlock), DB_LOCK_DEADLOCK);
  EXPECT_EQ(ei->ei_state & EI_DELETED, 0);
  bdb_cache_deref(pinned);
  // Without the pin the delete goes through.
  ASSERT_EQ(bdb_cache_entry_db_lock(Bi(), txn, ei, 0, 0, &wlock), 0);
  EXPECT_EQ(bdb_cache_delete(Bi(), ei->ei_entry, txn, &wlock), 0);
  txn->abort(txn);
  ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
  bdb_cache_delete_cleanup(Ec(), ei);
  EXPECT_EQ(Ec().ec_cur_entries, 0u);
}

TEST_F(Cache, TwoFindersOfOneUncachedIdLoadItOnce) {
  OpenTree();
  Add("dc=ex", {{"dc", {"ex"}}});
  std::vector<ID> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(Add("cn=e" + std::to_string(i) + ",dc=ex", {{"cn", {std::to_string(i)}}}));
  // Every node known (no entries): the finders meet at the loads.
  for (ID id : ids) {
    EntryInfo *ei = nullptr;
    ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &ei, FIND_INFO_ONLY, nullptr), 0);
    bdb_cache_deref(ei);
    ASSERT_EQ(ei->ei_entry, nullptr);
  }
  const unsigned long before = Ec().ec_cur_entries;
  std::atomic<int> failures{0};
  auto finder = [&] {
    OperationBuffer ob{};
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_op.o_bd = be_;
    DB_TXN *txn = nullptr;
    if (Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, DB_READ_COMMITTED) != 0) {
      ++failures;
      return;
    }
    for (ID id : ids) {
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      if (bdb_cache_find_id(&ob.ob_op, txn, id, &ei, 0, &lock) != 0 || ei->ei_entry == nullptr) {
        ++failures;
        continue;
      }
      bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
    }
    txn->abort(txn);
  };
  std::thread a(finder), b(finder);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Ec().ec_cur_entries, before + ids.size());  // each entry counted once
}

// What a reader did with a new entry's ID between the adder's commit and its cache add.
enum class ReaderState { kNone, kNodeOnly, kLoading, kLoaded };
struct AddRaceCase {
  const char *name;
  ReaderState reader;
  bool attached;  // the adder's entry goes into the node (pinned, counted)
};

class AddAfterAReader : public Cache, public ::testing::WithParamInterface<AddRaceCase> {};

TEST_P(AddAfterAReader, AddKeepsTheReadersEntryAndLeavesItsOwnToTheAdder) {
  const AddRaceCase &c = GetParam();
  OpenTree();
  const ID top_id = Add("dc=ex", {{"dc", {"ex"}}});
  const ID id = Add("ou=a,dc=ex", {{"ou", {"a"}}});
  EntryInfo *top = nullptr;
  ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), top_id, &top, FIND_INFO_ONLY, nullptr), 0);
  bdb_cache_deref(top);

  EntryInfo *node = nullptr;
  Entry *readers = nullptr;
  if (c.reader == ReaderState::kLoaded) {
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &node, 0, &lock), 0);
    readers = node->ei_entry;
    bdb_cache_return_entry_rw(Bi(), readers, 0, &lock);
  } else if (c.reader != ReaderState::kNone) {
    ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &node, FIND_INFO_ONLY, nullptr), 0);
    bdb_cache_deref(node);
    // A finder that took the load and is reading the record has marked the node busy.
    if (c.reader == ReaderState::kLoading) node->ei_state |= EI_BUSY;
  }
  const int pins_before = node != nullptr ? node->ei_pins : 0;
  const unsigned long counted_before = Ec().ec_cur_entries;

  // The adder's own copy (not the fixture's: the cache may take it).
  Entry *e = entry_alloc();
  ber_str2bv("ou=a,dc=ex", 0, 1, &e->e_name);
  ber_str2bv("ou=a,dc=ex", 0, 1, &e->e_nname);
  berval value = Bv("a");
  attr_merge_one(e, Ad("ou"), &value, &value);
  e->e_id = id;
  berval nrdn = Bv("ou=a");
  ASSERT_EQ(bdb_cache_add(Bi(), top, e, &nrdn, nullptr, nullptr), 0);
  if (node == nullptr) {
    ASSERT_NE(e->e_private, nullptr);
    node = static_cast<EntryInfo *>(e->e_private);
  }
  if (c.attached) {
    EXPECT_EQ(e->e_private, node);
    EXPECT_EQ(node->ei_entry, e);
    EXPECT_EQ(node->ei_pins, pins_before + 1);
    EXPECT_EQ(Ec().ec_cur_entries, counted_before + 1);
    bdb_cache_deref(node);
  } else {
    EXPECT_EQ(e->e_private, nullptr);
    EXPECT_EQ(node->ei_entry, readers);
    EXPECT_EQ(node->ei_pins, pins_before);
    EXPECT_EQ(Ec().ec_cur_entries, counted_before);
    entry_free(e);
  }
  node->ei_state &= ~EI_BUSY;
  EXPECT_EQ(node->ei_pins, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddAfterAReader,
    ::testing::Values(AddRaceCase{"NoNode", ReaderState::kNone, true},
                      AddRaceCase{"NodeWithoutEntry", ReaderState::kNodeOnly, true},
                      AddRaceCase{"LoadInProgress", ReaderState::kLoading, false},
                      AddRaceCase{"EntryLoaded", ReaderState::kLoaded, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cache, PurgeKeepsABoundedLoadWithinItsLimits) {
  OpenTree("dc=ex", "cachesize 10\ncachefree 2\ndncachesize 10\n");
  Add("dc=ex", {{"dc", {"ex"}}});
  std::vector<ID> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(Add("cn=e" + std::to_string(i) + ",dc=ex", {{"cn", {std::to_string(i)}}}));
  for (int round = 0; round < 3; ++round)
    for (ID id : ids) {
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), id, &ei, 0, &lock), 0);
      EXPECT_EQ(ei->ei_entry->e_id, id);
      bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
      // A purge spares the entries referenced since the last turn (every new load is), so
      // the count may pass cachesize by a few cachefree margins before a purge frees them;
      // it never grows with the load.
      EXPECT_LE(Ec().ec_cur_entries, 10u + 2 * 2) << "round " << round << ", ID " << id;
    }
  EXPECT_LE(Ec().ec_leaves, 10u + 1 + 20);
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  EXPECT_EQ(Ec().ec_cur_entries, 0u);
  EXPECT_EQ(Ec().ec_infos_used, 0u);
  EXPECT_EQ(Ec().ec_leaves, 0u);
}

TEST_F(Cache, EntryGetHandsOutTheCachedEntryWithALockRecord) {
  OpenTree();
  Add("dc=ex", {{"dc", {"ex"}}, {"objectClass", {"top"}}});
  Add("ou=a,dc=ex", {{"ou", {"a"}}, {"objectClass", {"organizationalUnit"}}});
  berval dn = Bv("ou=a,dc=ex");
  Entry *e = nullptr;
  ASSERT_EQ(bdb_entry_get(Op(), &dn, nullptr, Ad("ou"), 0, &e), 0);
  ASSERT_NE(e, nullptr);
  auto *boi = bdb_op_info_find(Op(), Bi());
  ASSERT_NE(boi, nullptr);
  ASSERT_NE(boi->oi_locks, nullptr);
  EXPECT_EQ(boi->oi_locks->lr_id, e->e_id);
  EXPECT_EQ(bdb_entry_release(Op(), e, 0), 0);
  EXPECT_EQ(Op()->o_extra, nullptr);

  // Without the attribute or not of the class: 16, and no record is left.
  Entry *other = nullptr;
  EXPECT_EQ(bdb_entry_get(Op(), &dn, nullptr, Ad("cn"), 0, &other), LDAP_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(Op()->o_extra, nullptr);
  berval top = Bv("dc=ex");
  EXPECT_EQ(bdb_entry_get(Op(), &top, oc_find("organizationalUnit"), nullptr, 0, &other),
            LDAP_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(Op()->o_extra, nullptr);
  berval missing = Bv("cn=none,dc=ex");
  EXPECT_EQ(bdb_entry_get(Op(), &missing, nullptr, nullptr, 0, &other), LDAP_NO_SUCH_OBJECT);
}

}  // namespace
}  // namespace bdb_test
