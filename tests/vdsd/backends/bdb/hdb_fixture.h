// A frame for hdb's cache and DN index tests: an hdb database whose entries are added the way
// an add operation does (entry store, DN index under the parent's node, commit, then the cache),
// reopened to start again from an empty cache, with helpers that look entries up and read the
// DN index's records behind the cache's back.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "backends/bdb/hdb.h"
#include "bdb_fixture.h"
#include "core/backend_checks.h"
#include "model/dn.h"

namespace bdb_test {

class HdbTree : public BdbTest {
 protected:
  void Open(const std::string &lines = "", const std::string &suffix = "dc=ex",
            const std::string &type = "hdb") {
    OpenDb(type, suffix, lines);
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_hdr.oh_thread_ctx = ctx_;
    op_->ob_op.o_bd = be_;
  }
  // Closes and opens the database again: the cache starts empty.
  void Reopen() {
    ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
    ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  }
  Operation *Op() { return &op_->ob_op; }
  EntryCache &Ec() { return Bi()->bi_cache; }
  DB_TXN *Begin(std::uint32_t flags = 0) {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, flags), 0);
    return txn;
  }
  DB_TXN *Reader() {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(bdb_reader_get(Op(), Bi()->bi_env, &txn), 0);
    return txn;
  }

  // Adds the entry (its DN as given, its normalized DN in lower case, its RDN's value and the
  // further attributes, each "type: v1, v2" of the list) below its parent, which must be there
  // (the root for the suffix), with its attribute index keys: its ID, or NOID.
  ID Add(const std::string &dn,
         const std::vector<std::pair<std::string, std::vector<std::string>>> &more = {}) {
    std::string ndn = dn;
    for (char &c : ndn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    berval nbv = Bv(ndn);
    const bool top = be_issuffix(be_, &nbv) != 0;
    DB_TXN *txn = Begin();
    EntryInfo *parent = &Ec().ec_root;
    DB_LOCK plock;
    plock.mode = DB_LOCK_NG;
    if (!top) {
      berval pndn;
      dnParent(&nbv, &pndn);
      if (bdb_dn2entry(Op(), txn, &pndn, &parent, 0, &plock) != 0) {
        txn->abort(txn);
        return NOID;
      }
    }
    Entry *e = entry_alloc();
    ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_name);
    ber_str2bv(ndn.c_str(), ndn.size(), 1, &e->e_nname);
    const std::string type = ndn.substr(0, ndn.find('='));
    const std::string value = dn.substr(type.size() + 1, dn.find(',') - type.size() - 1);
    // (a DN of one RDN: its whole value)
    berval v = Bv(value);
    attr_merge_one(e, Ad(type), &v, &v);
    for (const auto &[desc, vals] : more) {
      model_test::Values mv(vals);
      EXPECT_EQ(attr_merge_normalize(e, Ad(desc), mv.get(), nullptr), 0) << desc;
    }
    int rc = bdb_next_id(be_, &e->e_id);
    if (rc == 0) rc = bdb_id2entry_add(be_, txn, e);
    if (rc == 0) rc = bdb_dn2id_add(Op(), txn, parent, e);
    if (rc == 0 && !more.empty()) rc = bdb_index_entry(Op(), txn, INDEX_OP_ADD, e);
    if (rc != 0) {
      bdb_txn_abort(Bi(), txn);
      entry_free(e);
      return NOID;
    }
    // The parent's entry lock ends with the transaction.
    EXPECT_EQ(bdb_txn_commit(Bi(), txn), 0);
    berval nrdn = nbv;
    if (!top && ndn.find(',') != std::string::npos)
      nrdn.bv_len = static_cast<ber_len_t>(ndn.find(','));
    bdb_cache_add(Bi(), parent, e, &nrdn, nullptr, nullptr);
    const ID id = e->e_id;
    if (auto *ei = static_cast<EntryInfo *>(e->e_private); ei != nullptr)
      bdb_cache_deref(ei);
    else
      entry_free(e);
    return id;
  }

  // The DN and normalized DN of the entry of the ID as a lookup by ID gives them ("" when the
  // lookup fails), and its node.
  std::pair<std::string, std::string> Names(ID id, EntryInfo **node = nullptr) {
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    if (bdb_cache_find_id(Op(), Reader(), id, &ei, 0, &lock) != 0) return {"", ""};
    Entry *e = ei->ei_entry;
    std::pair<std::string, std::string> names{std::string(e->e_name.bv_val, e->e_name.bv_len),
                                              std::string(e->e_nname.bv_val, e->e_nname.bv_len)};
    bdb_cache_return_entry_rw(Bi(), e, 0, &lock);
    if (node != nullptr) *node = ei;
    return names;
  }

  // Moves the entry of the ID below the entry of new_parent_id under its new DN, through the
  // DN index and the cache as a modify DN does, in one transaction: 0, or the first failure
  // (the transaction is then aborted).
  int MoveEntry(Operation *op, ID id, ID new_parent_id, const std::string &new_dn,
                const std::string &new_ndn) {
    DB_TXN *txn = Begin();
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    EntryInfo *new_parent = nullptr;
    int rc = bdb_cache_find_id(op, txn, id, &ei, 0, &lock);
    if (rc == 0) rc = bdb_cache_find_id(op, txn, new_parent_id, &new_parent, FIND_INFO_ONLY,
                                        nullptr);
    Entry *e = rc == 0 ? ei->ei_entry : nullptr;
    if (rc == 0) rc = bdb_dn2id_delete(op, txn, ei->ei_parent, e);
    Entry *moved = entry_alloc();
    moved->e_id = id;
    ber_str2bv(new_dn.c_str(), new_dn.size(), 1, &moved->e_name);
    ber_str2bv(new_ndn.c_str(), new_ndn.size(), 1, &moved->e_nname);
    if (e != nullptr) moved->e_attrs = attrs_dup(e->e_attrs);
    if (rc == 0) rc = bdb_dn2id_add(op, txn, new_parent, moved);
    const std::string rdn = new_ndn.substr(0, new_ndn.find(','));
    berval nrdn = Bv(rdn);
    if (rc == 0) rc = bdb_cache_modrdn(Bi(), e, &nrdn, moved, new_parent, txn, &lock);
    entry_free(moved);
    if (new_parent != nullptr) bdb_cache_deref(new_parent);
    if (rc == 0) return bdb_txn_commit(Bi(), txn);
    bdb_txn_abort(Bi(), txn);
    return rc;
  }

  // The node of the DN with its entry under a read lock in *lock, or null when not found.
  EntryInfo *Find(DB_TXN *txn, const char *dn, DB_LOCK *lock) {
    lock->mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    berval bv = Bv(dn);
    return bdb_dn2entry(Op(), txn, &bv, &ei, 0, lock) == 0 ? ei : nullptr;
  }

  // The node of the ID in the cache's ID tree, or null.
  EntryInfo *Cached(ID id) {
    EntryInfo key{};
    key.ei_id = id;
    return static_cast<EntryInfo *>(
        avl_find(static_cast<AvlNode *>(Ec().ec_id_tree), &key, bdb_id_cmp));
  }

  // Removes records under the ID's key straight from the DN index: all of them, or only the
  // first (the parent link).
  void RemoveRecords(ID id, bool all) {
    DB *db = Bi()->bi_db_table[BDB_DN2ID]->ds_db;
    unsigned char kb[BDB_ID_SIZE];
    bdb_id_to_disk(id, kb);
    DBT key = bdb::user_dbt(kb, BDB_ID_SIZE);
    bdb::Txn txn(Begin());
    if (all) {
      ASSERT_EQ(db->del(db, txn.get(), &key, 0), 0);
    } else {
      bdb::Cursor c;
      ASSERT_EQ(db->cursor(db, txn.get(), c.out(), 0), 0);
      DBT data = bdb::no_data_dbt();
      ASSERT_EQ(c->get(c.get(), &key, &data, DB_SET), 0);
      ASSERT_EQ(c->del(c.get(), 0), 0);
    }
    ASSERT_EQ(txn.commit(), 0);
  }

  // Removes the child record of the named child from under the parent's key.
  void RemoveChildRecord(ID parent, const std::string &nrdn) {
    DB *db = Bi()->bi_db_table[BDB_DN2ID]->ds_db;
    unsigned char kb[BDB_ID_SIZE];
    bdb_id_to_disk(parent, kb);
    DBT key = bdb::user_dbt(kb, BDB_ID_SIZE);
    std::string probe;
    const unsigned len = static_cast<unsigned>(nrdn.size()) | 0x8000u;
    probe.push_back(static_cast<char>(len >> 8));
    probe.push_back(static_cast<char>(len & 0xFF));
    probe += nrdn;
    probe.push_back('\0');
    DBT data;
    std::memset(&data, 0, sizeof data);
    data.data = probe.data();
    data.size = static_cast<std::uint32_t>(probe.size());
    data.flags = DB_DBT_MALLOC;
    bdb::Txn txn(Begin());
    {
      bdb::Cursor c;
      ASSERT_EQ(db->cursor(db, txn.get(), c.out(), 0), 0);
      ASSERT_EQ(c->get(c.get(), &key, &data, DB_GET_BOTH_RANGE), 0);
      ch_free(data.data);
      ASSERT_EQ(c->del(c.get(), 0), 0);
    }
    ASSERT_EQ(txn.commit(), 0);
  }

  std::unique_ptr<OperationBuffer> op_;
};

}  // namespace bdb_test
