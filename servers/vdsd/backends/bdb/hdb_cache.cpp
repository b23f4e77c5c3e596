// hdb's ways of filling the entry cache: an ID that is not cached is found by walking its parent
// links up the DN index until a cached ancestor is met, and the chain is linked under it in one
// step; a one-level walk adds the children it reads. An entry's DN is not stored: it is built
// from the RDNs on its node's chain, and built again when a rename above it (seen through the
// rename counters) made it stale.
#include <atomic>
#include <cstring>
#include <vector>

#include "backends/bdb/hdb.h"
#include "base/log.h"
#include "memory/memory.h"
#include "vds/util.h"

namespace {

void lock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_lock(&ei->ei_mutex); }
void unlock_node(EntryInfo *ei) { ldap_pvt_thread_mutex_unlock(&ei->ei_mutex); }

AvlNode **id_tree(EntryCache &ec) { return reinterpret_cast<AvlNode **>(&ec.ec_id_tree); }
AvlNode **kids_of(EntryInfo *ei) { return reinterpret_cast<AvlNode **>(&ei->ei_kids); }

EntryInfo *find_by_id(EntryCache &ec, ID id) {
  EntryInfo key{};
  key.ei_id = id;
  return static_cast<EntryInfo *>(avl_find(static_cast<AvlNode *>(ec.ec_id_tree), &key,
                                           bdb_id_cmp));
}

// A node of the chain being built, from the template (which gives up its RDNs, children and
// count).
EntryInfo *chain_node(EntryInfo &tmpl) {
  EntryInfo *ein = bdb_cache_entryinfo_new();
  ein->ei_id = tmpl.ei_id;
  ein->ei_kids = tmpl.ei_kids;
  ein->ei_nrdn = tmpl.ei_nrdn;
  ein->ei_rdn = tmpl.ei_rdn;
  ein->ei_cached_kids = tmpl.ei_cached_kids;
  ein->ei_state |= EI_NOT_LINKED;
  tmpl.ei_kids = nullptr;
  tmpl.ei_nrdn = tmpl.ei_rdn = {0, nullptr};
  tmpl.ei_cached_kids = 0;
  return ein;
}

// Frees a chain node that never became visible, without its children (they are chain nodes
// too, or the template's).
void free_chain_node(EntryInfo *ei) {
  avl_free(static_cast<AvlNode *>(ei->ei_kids), nullptr);
  ei->ei_kids = nullptr;
  bdb_cache_entryinfo_free(ei);
}

// A walk that failed takes the nodes it inserted out of the ID tree again: they are still
// EI_NOT_LINKED, which every other finder only backs off from, so no one else holds them.
void undo_chain(EntryCache &ec, std::vector<EntryInfo *> &made, EntryInfo &tmpl) {
  ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  for (EntryInfo *ei : made) {
    avl_delete(id_tree(ec), ei, bdb_id_cmp);
    --ec.ec_infos_used;
  }
  ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
  for (EntryInfo *ei : made) free_chain_node(ei);
  avl_free(static_cast<AvlNode *>(tmpl.ei_kids), nullptr);
  ch_free(tmpl.ei_nrdn.bv_val);
  ch_free(tmpl.ei_rdn.bv_val);
}

// Inserts the chain node into the ID tree: null when it went in; else the node already there,
// locked and linked (an existing node still being linked by another walk is waited for).
EntryInfo *insert_or_existing(EntryCache &ec, EntryInfo *ein) {
  for (;;) {
    ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
    if (avl_insert(id_tree(ec), ein, bdb_id_cmp, bdb_id_dup_err) == 0) return nullptr;
    EntryInfo *existing = ein->ei_lru_next;
    ein->ei_lru_next = nullptr;
    if (ldap_pvt_thread_mutex_trylock(&existing->ei_mutex) == 0) {
      if ((existing->ei_state & EI_NOT_LINKED) == 0) {
        ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
        return existing;
      }
      unlock_node(existing);
    }
    ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
    ldap_pvt_thread_yield();
  }
}

// The cached parent of ID pid (the root for 0), locked and linked, or null when it is not
// cached; called and returning with ec_tree_lock held for writing (released while backing off).
EntryInfo *cached_parent(EntryCache &ec, ID pid) {
  if (pid == 0) {
    for (;;) {
      if (ldap_pvt_thread_mutex_trylock(&ec.ec_root.ei_mutex) == 0) return &ec.ec_root;
      ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
      ldap_pvt_thread_yield();
      ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
    }
  }
  for (;;) {
    EntryInfo *p = find_by_id(ec, pid);
    if (p == nullptr) return nullptr;
    if (ldap_pvt_thread_mutex_trylock(&p->ei_mutex) == 0) {
      if ((p->ei_state & EI_NOT_LINKED) == 0) return p;
      unlock_node(p);
    }
    ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
    ldap_pvt_thread_yield();
    ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  }
}

// Links the top of the chain (child) under the locked parent and makes the chain from first up
// visible; returns first locked, its pin dropped, and releases the parent.
EntryInfo *link_chain(EntryCache &ec, EntryInfo *parent, EntryInfo *child, EntryInfo *first) {
  // The chain top-down, so that each node is locked after its parent.
  std::vector<EntryInfo *> chain;
  for (EntryInfo *n = first; n != child; n = n->ei_parent) chain.push_back(n);
  chain.push_back(child);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) lock_node(*it);
  ldap_pvt_thread_rdwr_wlock(&ec.ec_tree_lock);
  child->ei_parent = parent;
  // The chain's bottom is a new leaf unless it turns a leaf parent into an inner node.
  if (parent->ei_kids != nullptr || parent == &ec.ec_root) ++ec.ec_leaves;
  ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
  if (avl_insert(kids_of(parent), child, bdb_rdn_cmp, avl_dup_error) == 0)
    ++parent->ei_cached_kids;
  for (EntryInfo *n : chain) {
    n->ei_state &= ~EI_NOT_LINKED;
    if (n != first) unlock_node(n);
  }
  unlock_node(parent);
  --first->ei_pins;
  return first;
}

// A node's rename count and parent link are read along other threads' chains while its own
// entry's loader or renamer sets them (each under other locks): those accesses are atomic.
int rename_seq(EntryInfo *ei) {
  return std::atomic_ref<int>(ei->ei_rename_seq).load(std::memory_order_acquire);
}

EntryInfo *parent_of(EntryInfo *ei) {
  return std::atomic_ref<EntryInfo *>(ei->ei_parent).load(std::memory_order_acquire);
}

// The greatest rename count on the chain from the node up to the top entry.
int chain_rename_seq(EntryInfo *ei) {
  int max_seq = 0;
  for (EntryInfo *n = ei; n != nullptr && parent_of(n) != nullptr; n = parent_of(n))
    if (const int seq = rename_seq(n); seq > max_seq) max_seq = seq;
  return max_seq;
}

std::size_t dn_part_lengths(EntryInfo *ei, std::size_t *nlen, int *max_seq) {
  std::size_t rlen = 0;
  *nlen = 0;
  *max_seq = 0;
  for (EntryInfo *n = ei; n != nullptr && n->ei_parent != nullptr; n = n->ei_parent) {
    *nlen += n->ei_nrdn.bv_len + 1;
    rlen += n->ei_rdn.bv_len + 1;
    if (const int seq = rename_seq(n); seq > *max_seq) *max_seq = seq;
  }
  return rlen;
}

// The RDNs (or nRDNs) from the node up to the top entry, joined by ','.
berval join_chain(EntryInfo *ei, std::size_t size, bool normalized) {
  berval out;
  out.bv_val = static_cast<char *>(ch_malloc(size > 0 ? size : 1));
  char *p = out.bv_val;
  for (EntryInfo *n = ei; n != nullptr && n->ei_parent != nullptr; n = n->ei_parent) {
    const berval &part = normalized ? n->ei_nrdn : n->ei_rdn;
    if (p != out.bv_val) *p++ = ',';
    std::memcpy(p, part.bv_val, part.bv_len);
    p += part.bv_len;
  }
  *p = '\0';
  out.bv_len = static_cast<ber_len_t>(p - out.bv_val);
  return out;
}

// Whether the entry's DN lies outside its stored block (built or given apart from it).
bool owns_dn(const Entry *e) {
  const char *start = e->e_buffer.bv_val;
  const char *ndn = e->e_nname.bv_val;
  if (ndn == nullptr) return false;
  return start == nullptr || ndn < start || ndn > start + e->e_buffer.bv_len;
}

}  // namespace

int hdb_cache_find_parent(Operation *op, DB_TXN *txn, ID id, EntryInfo **res) {
  auto *bi = static_cast<bdb_info *>(op->o_bd->be_private);
  EntryCache &ec = bi->bi_cache;
  EntryInfo tmpl{};
  tmpl.ei_id = id;
  EntryInfo *first = nullptr;
  EntryInfo *prev = nullptr;
  std::vector<EntryInfo *> made;
  for (;;) {
    ID pid = 0;
    const int rc = hdb_dn2id_parent(op, txn, &tmpl, &pid);
    if (rc != 0) {
      undo_chain(ec, made, tmpl);
      return rc;
    }
    EntryInfo *ein = chain_node(tmpl);
    if (first == nullptr) {
      first = ein;
      ++ein->ei_pins;
    }
    if (EntryInfo *existing = insert_or_existing(ec, ein); existing != nullptr) {
      free_chain_node(ein);
      if (ein == first) {
        *res = existing;
        return 0;
      }
      // The node met is the parent of the chain's top.
      *res = link_chain(ec, existing, prev, first);
      return 0;
    }
    made.push_back(ein);
    ++ec.ec_infos_used;
    if (prev != nullptr) prev->ei_parent = ein;
    EntryInfo *parent = cached_parent(ec, pid);
    ldap_pvt_thread_rdwr_wunlock(&ec.ec_tree_lock);
    if (parent != nullptr) {
      *res = link_chain(ec, parent, ein, first);
      return 0;
    }
    // Not cached yet: the parent is the next node of the chain, with this one as its child.
    tmpl.ei_id = pid;
    avl_insert(reinterpret_cast<AvlNode **>(&tmpl.ei_kids), ein, bdb_rdn_cmp, avl_dup_error);
    tmpl.ei_cached_kids = 1;
    prev = ein;
  }
}

int hdb_cache_load(bdb_info *bi, EntryInfo *tmpl, EntryInfo **res) {
  EntryInfo *parent = tmpl->ei_parent;
  lock_node(parent);
  if (auto *kid = static_cast<EntryInfo *>(
          avl_find(static_cast<AvlNode *>(parent->ei_kids), tmpl, bdb_rdn_cmp));
      kid != nullptr) {
    unlock_node(parent);
    *res = kid;
    return 0;
  }
  unlock_node(parent);
  // The template's RDN points into the walk's read buffer: the node takes a copy.
  EntryInfo own = *tmpl;
  ber_dupbv(&own.ei_rdn, &tmpl->ei_rdn);
  const int rc = bdb_entryinfo_add_internal(bi, &own, res);
  ldap_pvt_thread_rdwr_wunlock(&bi->bi_cache.ec_tree_lock);
  unlock_node(parent);
  ch_free(own.ei_rdn.bv_val);  // left when the ID was cached already
  return rc;
}

int hdb_fix_dn(bdb_info *bi, Entry *e, int mode) {
  if (e->e_id == 0) return 0;
  auto *ei = static_cast<EntryInfo *>(e->e_private);
  if (mode != 0 && rename_seq(ei) >= chain_rename_seq(ei)) return 0;
  if (mode == 1) return 1;
  // The RDNs of the chain are read while no rename can replace (and free) one of them.
  MutexLock renames(&bi->bi_rename_mutex);
  std::size_t nlen = 0;
  int max_seq = 0;
  const std::size_t rlen = dn_part_lengths(ei, &nlen, &max_seq);
  if (mode == 2 && owns_dn(e)) {
    if (e->e_nname.bv_val != e->e_name.bv_val) ch_free(e->e_nname.bv_val);
    ch_free(e->e_name.bv_val);
  }
  e->e_name = join_chain(ei, rlen, false);
  e->e_nname = join_chain(ei, nlen, true);
  std::atomic_ref<int>(ei->ei_rename_seq).store(max_seq, std::memory_order_release);
  return 0;
}

int hdb_cache_find_id(Operation *op, DB_TXN *txn, ID id, EntryInfo **eip, int flag,
                      DB_LOCK *lock) {
  return bdb_cache_find_id(op, txn, id, eip, flag, lock);
}

int hdb_cache_add(bdb_info *bi, EntryInfo *parent, Entry *e, berval *nrdn, DB_TXN *txn,
                  DB_LOCK *lock) {
  return bdb_cache_add(bi, parent, e, nrdn, txn, lock);
}

int hdb_cache_modrdn(bdb_info *bi, Entry *e, berval *nrdn, Entry *carrier, EntryInfo *new_parent,
                     DB_TXN *txn, DB_LOCK *lock) {
  return bdb_cache_modrdn(bi, e, nrdn, carrier, new_parent, txn, lock);
}
