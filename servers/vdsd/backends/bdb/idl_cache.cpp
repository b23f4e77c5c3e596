// The ID-list cache of a bdb or hdb database: recently read lists of index and DN-index keys,
// kept in a tree by (database, key) with a circular LRU list and a second chance for
// referenced entries. It never holds what an unfinished transaction wrote: a change drops the
// key's list and marks the key pending for the changing transaction (its outermost parent);
// while marked, no read puts the key back; when the transaction ends (commit or abort) its keys
// are dropped once more and unmarked, so a list read afterwards is what the store holds.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backends/bdb/bdb_backend.h"
#include "base/log.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

constexpr int kReferenced = 0x80;

struct IdlCacheEntry {
  berval key;
  ID *idl;
  DB *db;
  std::atomic<int> flags;
  IdlCacheEntry *idl_lru_prev;
  IdlCacheEntry *idl_lru_next;
};

// Keys changed by transactions that have not ended, by outermost transaction.
struct PendingKeys {
  std::mutex mutex;
  std::map<std::pair<DB *, std::string>, int> marks;
  std::map<DB_TXN *, std::vector<std::pair<DB *, std::string>>> by_txn;
};

PendingKeys *pending(bdb_info *bi) { return static_cast<PendingKeys *>(bi->bi_idl_pending); }

int idl_entry_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const IdlCacheEntry *>(a);
  const auto *y = static_cast<const IdlCacheEntry *>(b);
  if (x->db != y->db) return x->db < y->db ? -1 : 1;
  if (x->key.bv_len != y->key.bv_len) return x->key.bv_len < y->key.bv_len ? -1 : 1;
  return std::memcmp(x->key.bv_val, y->key.bv_val, x->key.bv_len);
}

std::size_t list_bytes(const ID *ids) {
  const ID n = KVT_IDL_IS_RANGE(ids) ? 2 : ids[0];
  return (n + 1) * sizeof(ID);
}

void idl_entry_free(IdlCacheEntry *e) {
  ch_free(e->key.bv_val);
  ch_free(e->idl);
  delete e;
}

// Takes the entry off the LRU list (the LRU mutex held).
void lru_unlink(bdb_info *bi, IdlCacheEntry *e) {
  auto *&head = reinterpret_cast<IdlCacheEntry *&>(bi->bi_idl_lru_head);
  auto *&tail = reinterpret_cast<IdlCacheEntry *&>(bi->bi_idl_lru_tail);
  if (e->idl_lru_next == e) {
    head = tail = nullptr;
  } else {
    if (head == e) head = e->idl_lru_next;
    if (tail == e) tail = e->idl_lru_prev;
    e->idl_lru_prev->idl_lru_next = e->idl_lru_next;
    e->idl_lru_next->idl_lru_prev = e->idl_lru_prev;
  }
  e->idl_lru_prev = e->idl_lru_next = nullptr;
}

// Removes and frees the entry of (db, key), if any (the tree lock held for writing).
void drop_locked(bdb_info *bi, DB *db, const DBT *key) {
  IdlCacheEntry probe{};
  probe.db = db;
  probe.key.bv_val = static_cast<char *>(key->data);
  probe.key.bv_len = key->size;
  auto *found = static_cast<IdlCacheEntry *>(
      avl_delete(reinterpret_cast<AvlNode **>(&bi->bi_idlcache_tree), &probe, idl_entry_cmp));
  if (found == nullptr) return;
  --bi->bi_idlcache_size;
  ldap_pvt_thread_mutex_lock(&bi->bi_idlcache_lru_mutex);
  lru_unlink(bi, found);
  ldap_pvt_thread_mutex_unlock(&bi->bi_idlcache_lru_mutex);
  idl_entry_free(found);
}

DB_TXN *outermost(DB_TXN *txn) {
  while (txn != nullptr && txn->parent != nullptr) txn = txn->parent;
  return txn;
}

}  // namespace

void bdb_idl_cache_open(bdb_info *bi) {
  if (bi->bi_idl_pending == nullptr) bi->bi_idl_pending = new PendingKeys;
  bi->bi_idlcache_tree = nullptr;
  bi->bi_idl_lru_head = bi->bi_idl_lru_tail = nullptr;
  bi->bi_idlcache_size = 0;
}

void bdb_idl_cache_close(bdb_info *bi) {
  avl_free(static_cast<AvlNode *>(bi->bi_idlcache_tree),
           [](void *d) { idl_entry_free(static_cast<IdlCacheEntry *>(d)); });
  bi->bi_idlcache_tree = nullptr;
  bi->bi_idl_lru_head = bi->bi_idl_lru_tail = nullptr;
  bi->bi_idlcache_size = 0;
  delete pending(bi);
  bi->bi_idl_pending = nullptr;
}

int bdb_idl_cache_get(bdb_info *bi, DB *db, const DBT *key, ID *ids) {
  IdlCacheEntry probe{};
  probe.db = db;
  probe.key.bv_val = static_cast<char *>(key->data);
  probe.key.bv_len = key->size;
  ldap_pvt_thread_rdwr_rlock(&bi->bi_idlcache_tree_lock);
  auto *found = static_cast<IdlCacheEntry *>(
      avl_find(static_cast<AvlNode *>(bi->bi_idlcache_tree), &probe, idl_entry_cmp));
  if (found != nullptr) {
    if (ids != nullptr) std::memcpy(ids, found->idl, list_bytes(found->idl));
    found->flags.fetch_or(kReferenced, std::memory_order_relaxed);
  }
  ldap_pvt_thread_rdwr_runlock(&bi->bi_idlcache_tree_lock);
  return found != nullptr ? 0 : LDAP_NO_SUCH_OBJECT;
}

void bdb_idl_cache_put(bdb_info *bi, DB *db, const DBT *key, const ID *ids, int rc) {
  if (rc == DB_NOTFOUND || KVT_IDL_IS_ZERO(ids) || bi->bi_idlcache_max == 0) return;
  const std::string k(static_cast<const char *>(key->data), key->size);
  auto *e = new IdlCacheEntry{};
  e->db = db;
  e->key.bv_len = key->size;
  e->key.bv_val = static_cast<char *>(ch_malloc(key->size + 1));
  std::memcpy(e->key.bv_val, key->data, key->size);
  e->key.bv_val[key->size] = '\0';
  const std::size_t bytes = list_bytes(ids);
  e->idl = static_cast<ID *>(ch_malloc(bytes));
  std::memcpy(e->idl, ids, bytes);

  ldap_pvt_thread_rdwr_wlock(&bi->bi_idlcache_tree_lock);
  bool refused = false;
  if (PendingKeys *p = pending(bi); p != nullptr) {
    std::lock_guard<std::mutex> guard(p->mutex);
    refused = p->marks.count({db, k}) != 0;  // an unfinished transaction changed it
  }
  if (refused || avl_insert(reinterpret_cast<AvlNode **>(&bi->bi_idlcache_tree), e, idl_entry_cmp,
                            avl_dup_error) != 0) {
    ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
    idl_entry_free(e);
    return;
  }
  ldap_pvt_thread_mutex_lock(&bi->bi_idlcache_lru_mutex);
  auto *&head = reinterpret_cast<IdlCacheEntry *&>(bi->bi_idl_lru_head);
  auto *&tail = reinterpret_cast<IdlCacheEntry *&>(bi->bi_idl_lru_tail);
  if (head == nullptr) {
    e->idl_lru_next = e->idl_lru_prev = e;
    head = tail = e;
  } else {
    e->idl_lru_next = head;
    e->idl_lru_prev = tail;
    head->idl_lru_prev = e;
    tail->idl_lru_next = e;
    head = e;
  }
  if (bi->bi_idlcache_size >= bi->bi_idlcache_max) {
    // Up to 10 steps from the tail towards the head: a referenced entry costs one and keeps
    // its place for another turn; an evicted one costs two.
    IdlCacheEntry *cur = tail;
    bool added_evicted = false;
    for (int steps = 0; steps < 10 && cur != nullptr;) {
      IdlCacheEntry *towards_head = cur == head ? nullptr : cur->idl_lru_prev;
      if ((cur->flags.load(std::memory_order_relaxed) & kReferenced) != 0) {
        cur->flags.fetch_and(~kReferenced, std::memory_order_relaxed);
        ++steps;
      } else {
        if (avl_delete(reinterpret_cast<AvlNode **>(&bi->bi_idlcache_tree), cur, idl_entry_cmp) ==
            nullptr)
          vds_log(VDS_LOG_ANY, "=> bdb_idl_cache_put: AVL delete failed\n");
        lru_unlink(bi, cur);
        if (cur == e)
          added_evicted = true;  // not yet counted
        else
          --bi->bi_idlcache_size;
        idl_entry_free(cur);
        steps += 2;
      }
      cur = towards_head;
    }
    // The entries spared now lie behind the head: the next pass starts where this one ended.
    if (head != nullptr) tail = cur != nullptr ? cur : head->idl_lru_prev;
    if (added_evicted) {
      ldap_pvt_thread_mutex_unlock(&bi->bi_idlcache_lru_mutex);
      ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
      return;
    }
  }
  ++bi->bi_idlcache_size;
  ldap_pvt_thread_mutex_unlock(&bi->bi_idlcache_lru_mutex);
  ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
}

void bdb_idl_cache_del(bdb_info *bi, DB *db, const DBT *key) {
  ldap_pvt_thread_rdwr_wlock(&bi->bi_idlcache_tree_lock);
  drop_locked(bi, db, key);
  ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
}

void bdb_idl_cache_changed(bdb_info *bi, DB_TXN *txn, DB *db, const DBT *key) {
  if (bi->bi_idlcache_max == 0) return;
  ldap_pvt_thread_rdwr_wlock(&bi->bi_idlcache_tree_lock);
  drop_locked(bi, db, key);
  if (DB_TXN *top = outermost(txn); top != nullptr && pending(bi) != nullptr) {
    PendingKeys *p = pending(bi);
    std::lock_guard<std::mutex> guard(p->mutex);
    std::pair<DB *, std::string> k{db, std::string(static_cast<const char *>(key->data),
                                                   key->size)};
    ++p->marks[k];
    p->by_txn[top].push_back(std::move(k));
  }
  ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
}

namespace {

// Drops and unmarks the keys of the ended outermost transaction, known by its address only
// (the handle is gone).
void txn_ended(bdb_info *bi, const DB_TXN *top) {
  PendingKeys *p = pending(bi);
  if (p == nullptr || bi->bi_idlcache_max == 0) return;
  ldap_pvt_thread_rdwr_wlock(&bi->bi_idlcache_tree_lock);
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    auto it = p->by_txn.find(const_cast<DB_TXN *>(top));
    if (it != p->by_txn.end()) {
      for (auto &k : it->second) {
        DBT key = bdb::user_dbt(k.second.data(), static_cast<std::uint32_t>(k.second.size()));
        drop_locked(bi, k.first, &key);
        auto mark = p->marks.find(k);
        if (mark != p->marks.end() && --mark->second == 0) p->marks.erase(mark);
      }
      p->by_txn.erase(it);
    }
  }
  ldap_pvt_thread_rdwr_wunlock(&bi->bi_idlcache_tree_lock);
}

}  // namespace

int bdb_txn_commit(bdb_info *bi, DB_TXN *txn) {
  const DB_TXN *outer = txn->parent == nullptr ? txn : nullptr;
  const int rc = txn->commit(txn, 0);
  if (outer != nullptr) txn_ended(bi, outer);
  return rc;
}

int bdb_txn_abort(bdb_info *bi, DB_TXN *txn) {
  const DB_TXN *outer = txn->parent == nullptr ? txn : nullptr;
  const int rc = txn->abort(txn);
  if (outer != nullptr) txn_ended(bi, outer);
  return rc;
}
