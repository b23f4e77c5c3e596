// A bounded stress of the entry cache from several threads, for both types: readers look
// entries up by ID and by DN and list the top entry's children while a writer adds and deletes
// leaves, each in transactions of their own, with a small cache so that purges run all along
// (and hdb rebuilds purged nodes from their parent links). No thread may wait for ever, and at
// the end the cache's tree is consistent: every node is linked under its parent, counted, and
// every stored entry is found with the right ID. hdb parent walks of several threads over one
// chain of ancestors end with one node per ID. Run under ThreadSanitizer too.
#include <atomic>
#include <random>
#include <thread>

#include "backends/bdb/hdb.h"
#include "bdb_fixture.h"
#include "hdb_fixture.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace bdb_test {
namespace {

class CacheStress : public BothTypes {
 protected:
  Operation *NewOp(OperationBuffer &ob) {
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_op.o_bd = be_;
    return &ob.ob_op;
  }
  DB_TXN *Begin(std::uint32_t flags = 0) {
    DB_TXN *txn = nullptr;
    return Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, flags) == 0 ? txn : nullptr;
  }
  static bool Conflict(int rc) { return rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED; }

  // Stores a leaf under dc=ex and adds it to the cache once committed; retried after lock
  // conflicts. Its ID, or NOID.
  ID AddLeaf(Operation *op, const std::string &cn) {
    const std::string ndn = "cn=" + cn + ",dc=ex";
    for (int attempt = 0; attempt < 100; ++attempt) {
      DB_TXN *txn = Begin();
      if (txn == nullptr) return NOID;
      DB_LOCK plock;
      plock.mode = DB_LOCK_NG;
      EntryInfo *parent = nullptr;
      berval pdn = Bv("dc=ex");
      int rc = bdb_dn2entry(op, txn, &pdn, &parent, 0, &plock);
      Entry *e = entry_alloc();
      ber_str2bv(ndn.c_str(), 0, 1, &e->e_name);
      ber_str2bv(ndn.c_str(), 0, 1, &e->e_nname);
      berval value = Bv(cn);
      attr_merge_one(e, Ad("cn"), &value, &value);  // a record without values keeps no DN
      if (rc == 0) rc = bdb_next_id(be_, &e->e_id);
      if (rc == 0) rc = bdb_id2entry_add(be_, txn, e);
      if (rc == 0) rc = bdb_dn2id_add(op, txn, parent, e);
      if (rc == 0) rc = bdb_txn_commit(Bi(), txn);
      else
        bdb_txn_abort(Bi(), txn);
      if (rc == 0) {
        const std::string rdn = "cn=" + cn;
        berval nrdn = Bv(rdn);
        bdb_cache_add(Bi(), parent, e, &nrdn, nullptr, nullptr);
        const ID id = e->e_id;
        if (auto *ei = static_cast<EntryInfo *>(e->e_private); ei != nullptr)
          bdb_cache_deref(ei);
        else
          entry_free(e);  // a reader loaded it first: the copy stays the adder's
        return id;
      }
      entry_free(e);
      if (!Conflict(rc)) return NOID;
      ldap_pvt_thread_yield();
    }
    return NOID;
  }

  // Deletes the leaf; retried after lock conflicts. True once deleted.
  bool DeleteLeaf(Operation *op, const std::string &cn) {
    const std::string text = "cn=" + cn + ",dc=ex";
    berval dn = Bv(text);
    for (int attempt = 0; attempt < 100; ++attempt) {
      DB_TXN *txn = Begin();
      if (txn == nullptr) return false;
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      int rc = bdb_dn2entry(op, txn, &dn, &ei, 0, &lock);
      Entry *e = rc == 0 ? ei->ei_entry : nullptr;
      if (rc == 0) rc = bdb_dn2id_delete(op, txn, ei->ei_parent, e);
      if (rc == 0) rc = bdb_id2entry_delete(be_, txn, e);
      if (rc == 0) rc = bdb_cache_delete(Bi(), e, txn, &lock);
      if (rc == 0) {
        rc = bdb_txn_commit(Bi(), txn);
        ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
        bdb_cache_delete_cleanup(Bi()->bi_cache, ei);
        return rc == 0;
      }
      bdb_txn_abort(Bi(), txn);
      if (!Conflict(rc)) return false;
      ldap_pvt_thread_yield();
    }
    return false;
  }
};

// Every node of the cache linked under its parent and counted there, none still being linked.
struct TreeCheck {
  unsigned long nodes = 0;
  int unlinked = 0;
  int miscounted = 0;
};

int count_kid(void *, void *arg) {
  ++*static_cast<int *>(arg);
  return 0;
}

int kids_of(EntryInfo *ei) {
  int n = 0;
  avl_apply(static_cast<AvlNode *>(ei->ei_kids), count_kid, &n, -1, AVL_INORDER);
  return n;
}

TreeCheck check_tree(EntryCache &ec, bool hdb) {
  TreeCheck check;
  struct Arg {
    TreeCheck *check;
    bool hdb;
  } arg{&check, hdb};
  avl_apply(
      static_cast<AvlNode *>(ec.ec_id_tree),
      [](void *data, void *p) {
        auto *ei = static_cast<EntryInfo *>(data);
        auto *a = static_cast<Arg *>(p);
        ++a->check->nodes;
        if (ei->ei_parent == nullptr || (ei->ei_state & EI_NOT_LINKED) != 0 ||
            avl_find(static_cast<AvlNode *>(ei->ei_parent->ei_kids), ei, bdb_rdn_cmp) != ei)
          ++a->check->unlinked;
        if (a->hdb && ei->ei_cached_kids != kids_of(ei)) ++a->check->miscounted;
        return 0;
      },
      &arg, -1, AVL_INORDER);
  if (hdb && ec.ec_root.ei_cached_kids != kids_of(&ec.ec_root)) ++check.miscounted;
  return check;
}

TEST_P(CacheStress, ReadersAndAWriterLeaveAConsistentTree) {
  const bool hdb = std::string(GetParam()) == "hdb";
  OpenDb(GetParam(), "dc=ex", "cachesize 20\ncachefree 3\ndncachesize 30\n");
  OperationBuffer setup{};
  Operation *op = NewOp(setup);
  {
    Entry *top = MakeEntry("dc=ex", "dc=ex", {{"dc", {"ex"}}});
    ASSERT_EQ(bdb_next_id(be_, &top->e_id), 0);
    DB_TXN *txn = Begin();
    ASSERT_EQ(bdb_id2entry_add(be_, txn, top), 0);
    ASSERT_EQ(bdb_dn2id_add(op, txn, nullptr, top), 0);
    ASSERT_EQ(txn->commit(txn, 0), 0);
  }
  for (int i = 0; i < 60; ++i) ASSERT_NE(AddLeaf(op, "seed" + std::to_string(i)), NOID);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // The highest ID given out, as the readers may know it.
  std::atomic<ID> highest{61};
  auto reader = [&](unsigned seed) {
    OperationBuffer ob{};
    Operation *rop = NewOp(ob);
    rop->ors_search_scope = LDAP_SCOPE_ONELEVEL;
    std::vector<ID> ids(IDL_MEM_SIZE), stack(2 * IDL_MEM_SIZE);
    std::mt19937 rng(seed);
    for (int n = 0; n < 400 && !stop.load(); ++n) {
      DB_TXN *txn = Begin(DB_READ_COMMITTED);
      if (txn == nullptr) continue;
      if (n % 9 == 0) {
        // The top entry's children: never the top entry itself, never past the last ID given
        // out, in order.
        berval top = Bv("dc=ex");
        DB_LOCK tlock;
        tlock.mode = DB_LOCK_NG;
        EntryInfo *tei = nullptr;
        int rc = bdb_dn2entry(rop, txn, &top, &tei, 0, &tlock);
        if (rc == 0) {
          rc = bdb_dn2idl(rop, txn, &top, tei, ids.data(), stack.data());
          ldap_pvt_thread_mutex_lock(&Bi()->bi_last_id_mutex);
          const ID limit = Bi()->bi_last_id;
          ldap_pvt_thread_mutex_unlock(&Bi()->bi_last_id_mutex);
          if (rc == 0 && (ids[0] == NOID || ids[0] > limit)) ++bad;
          for (ID i = 1; rc == 0 && ids[0] != NOID && i <= ids[0]; ++i)
            if (ids[i] < 2 || ids[i] > limit || (i > 1 && ids[i] <= ids[i - 1])) ++bad;
          bdb_cache_return_entry_rw(Bi(), tei->ei_entry, 0, &tlock);
        }
        if (rc != 0 && rc != DB_NOTFOUND && !Conflict(rc)) ++bad;
        txn->abort(txn);
        continue;
      }
      const ID id = 1 + rng() % (highest.load() + 1);
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      const int rc = bdb_cache_find_id(rop, txn, id, &ei, n % 5 == 0 ? FIND_NO_CACHE : 0, &lock);
      if (rc == 0) {
        if (ei->ei_entry == nullptr || ei->ei_entry->e_id != id) ++bad;
        if (ei->ei_entry != nullptr) bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
      } else if (rc != DB_NOTFOUND && !Conflict(rc)) {
        ++bad;
      }
      txn->abort(txn);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t) threads.emplace_back(reader, 17 + t);
  std::vector<std::string> live;
  for (int i = 0; i < 60; ++i) live.push_back("seed" + std::to_string(i));
  for (int i = 0; i < 40; ++i) {
    const std::string cn = "new" + std::to_string(i);
    const ID id = AddLeaf(op, cn);
    if (id == NOID)
      ++bad;
    else
      highest.store(id);
    live.push_back(cn);
    if (i % 2 == 0) {
      if (!DeleteLeaf(op, live.front())) ++bad;
      live.erase(live.begin());
    }
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Every node linked under its parent and counted.
  EntryCache &ec = Bi()->bi_cache;
  const TreeCheck check = check_tree(ec, hdb);
  EXPECT_EQ(check.unlinked, 0);
  EXPECT_EQ(check.miscounted, 0);
  EXPECT_EQ(check.nodes, ec.ec_infos_used);
  // Every live entry is found with its ID.
  DB_TXN *txn = Begin(DB_READ_COMMITTED);
  for (const std::string &cn : live) {
    const std::string text = "cn=" + cn + ",dc=ex";
    berval dn = Bv(text);
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    ASSERT_EQ(bdb_dn2entry(op, txn, &dn, &ei, 0, &lock), 0) << cn;
    EXPECT_STREQ(ei->ei_entry->e_nname.bv_val, dn.bv_val);
    bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  }
  txn->abort(txn);
}

INSTANTIATE_TEST_SUITE_P(Types, CacheStress, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

class HdbChains : public CacheStress {};

// Four levels of ancestors above a row of leaves; in each round, from an empty cache, threads
// look up different leaves by ID at once, so their parent walks meet on the same ancestors.
TEST_F(HdbChains, OverlappingParentWalksEndWithOneNodePerId) {
  OpenDb("hdb", "dc=ex");
  OperationBuffer setup{};
  Operation *op = NewOp(setup);
  std::vector<ID> leaves;
  {
    std::vector<std::string> chain = {"dc=ex", "ou=l1,dc=ex", "ou=l2,ou=l1,dc=ex",
                                      "ou=l3,ou=l2,ou=l1,dc=ex"};
    for (int i = 0; i < 6; ++i) chain.push_back("cn=x" + std::to_string(i) + "," + chain[3]);
    EntryInfo parent{};
    std::vector<ID> ids;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      Entry *e = MakeEntry(chain[i], chain[i], {{"cn", {"v"}}});
      ASSERT_EQ(bdb_next_id(be_, &e->e_id), 0);
      parent.ei_id = i == 0 ? 0 : i < 4 ? ids[i - 1] : ids[3];
      DB_TXN *txn = Begin();
      ASSERT_EQ(bdb_id2entry_add(be_, txn, e), 0);
      ASSERT_EQ(bdb_dn2id_add(op, txn, &parent, e), 0);
      ASSERT_EQ(txn->commit(txn, 0), 0);
      ids.push_back(e->e_id);
      if (i >= 4) leaves.push_back(e->e_id);
    }
  }
  for (int round = 0; round < 15; ++round) {
    ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
    ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
    std::atomic<int> ready{0};
    std::atomic<int> bad{0};
    auto finder = [&](ID id) {
      OperationBuffer ob{};
      Operation *fop = NewOp(ob);
      DB_TXN *txn = Begin(DB_READ_COMMITTED);
      ++ready;
      while (ready.load() < static_cast<int>(leaves.size())) ldap_pvt_thread_yield();
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      const int rc = bdb_cache_find_id(fop, txn, id, &ei, 0, &lock);
      if (rc != 0 || ei->ei_entry == nullptr || ei->ei_entry->e_nname.bv_len == 0)
        ++bad;
      else
        bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
      if (txn != nullptr) txn->abort(txn);
    };
    std::vector<std::thread> threads;
    for (ID id : leaves) threads.emplace_back(finder, id);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
    const TreeCheck check = check_tree(Bi()->bi_cache, true);
    EXPECT_EQ(check.unlinked, 0) << "round " << round;
    EXPECT_EQ(check.miscounted, 0) << "round " << round;
    EXPECT_EQ(check.nodes, 4 + leaves.size()) << "round " << round;
    EXPECT_EQ(Bi()->bi_cache.ec_infos_used, 4 + leaves.size()) << "round " << round;
  }
}

class HdbRenames : public HdbTree {};

// One thread moves cn=C between ou=A and ou=B again and again while others look its child up
// by ID, from a cache small enough that the child is dropped and loaded again all along: every
// DN read is one of the two the child has, whole.
TEST_F(HdbRenames, DnsBuiltWhileAnAncestorMovesAreWhole) {
  Open("cachesize 2\ncachefree 1\ndncachesize 3\n");
  Add("dc=ex");
  const ID a = Add("ou=A,dc=ex");
  const ID b = Add("ou=B,dc=ex");
  const ID c = Add("cn=C,ou=A,dc=ex");
  const ID d = Add("cn=D,cn=C,ou=A,dc=ex");
  ASSERT_NE(d, NOID);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    OperationBuffer ob{};
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_op.o_bd = be_;
    for (int n = 0; n < 20000 && !stop.load(); ++n) {
      DB_TXN *txn = Begin(DB_READ_COMMITTED);
      DB_LOCK lock;
      lock.mode = DB_LOCK_NG;
      EntryInfo *ei = nullptr;
      const int rc = bdb_cache_find_id(&ob.ob_op, txn, d, &ei, 0, &lock);
      if (rc == 0) {
        const std::string dn(ei->ei_entry->e_name.bv_val, ei->ei_entry->e_name.bv_len);
        if (dn != "cn=D,cn=C,ou=A,dc=ex" && dn != "cn=D,cn=C,ou=B,dc=ex") ++bad;
        bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
      } else if (rc != DB_LOCK_DEADLOCK && rc != DB_LOCK_NOTGRANTED) {
        ++bad;
      }
      txn->abort(txn);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(reader);
  int moves = 0;
  for (int i = 0; i < 200; ++i) {
    const bool to_b = i % 2 == 0;
    int rc = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = MoveEntry(Op(), c, to_b ? b : a, to_b ? "cn=C,ou=B,dc=ex" : "cn=C,ou=A,dc=ex",
                     to_b ? "cn=c,ou=b,dc=ex" : "cn=c,ou=a,dc=ex");
      if (rc != DB_LOCK_DEADLOCK && rc != DB_LOCK_NOTGRANTED) break;
      ldap_pvt_thread_yield();
    }
    if (rc != 0) break;
    ++moves;
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(moves, 200);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Names(d).first, "cn=D,cn=C,ou=A,dc=ex");  // an even number of moves
}

}  // namespace
}  // namespace bdb_test
