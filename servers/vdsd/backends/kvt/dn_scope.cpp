// Scopes over the DN index: filtering an ID list by a base, testing one ID against the scope
// roots of a search with the ancestors met so far cached, and walking a base's subtree level
// by level.
#include <cstring>
#include <vector>

#include "backends/kvt/dn_records.h"
#include "backends/kvt/kvt_backend.h"
#include "base/log.h"

namespace {

constexpr int kScopeBase = 0;
constexpr int kScopeOne = 1;
constexpr int kScopeSubtree = 2;
using kvt_dn::id_at;
using kvt_dn::info_of;
using kvt_dn::link_search_value;
using kvt_dn::nrdn_length;

ID parent_of(const KvtValue &self) { return id_at(self.mv_data, self.mv_size - sizeof(ID)); }

// The nRDN and RDN of a self or link record (trail: the bytes after the RDN's NUL).
void record_names(const KvtValue &rec, std::size_t trail, berval *nrdn, berval *rdn) {
  auto *p = static_cast<char *>(rec.mv_data);
  const std::size_t nlen = nrdn_length(reinterpret_cast<unsigned char *>(p));
  nrdn->bv_val = p + 2;
  nrdn->bv_len = nlen;
  rdn->bv_val = p + nlen + 3;
  rdn->bv_len = rec.mv_size - nlen - 4 - trail;
}

bool is_outside(const KvtAncestors &outside, ID id) {
  for (int i = 0; i < outside.ka_count; ++i)
    if (outside.ka_ids[i] == id) return true;
  return false;
}

int seek_id(KvtCursorHandle *mc, ID id, KvtValue *data) {
  KvtValue k{sizeof id, &id};
  return kvt_cursor_get(mc, &k, data, KVT_CUR_SEEK);
}

}  // namespace

int kvt_idscope(Operation *op, KvtTxnHandle *txn, ID base, ID *ids, ID *res) {
  kvt_info *ki = info_of(op);
  res[0] = res[1] = res[2] = 0;
  KvtCursorHandle *mc = nullptr;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &mc);
  if (rc != 0) return rc;
  const bool one_level = op->ors_search_scope == kScopeOne;
  const bool range = KVT_IDL_IS_RANGE(ids);
  ID kept = 0;
  ID cursor = 0;
  for (ID id = kvt_idl_first(ids, &cursor); id != NOID; id = kvt_idl_next(ids, &cursor)) {
    if (range && id > ids[2]) break;
    bool in_scope = false;
    ID cur = id;
    while (cur != 0) {
      KvtValue self{};
      if (seek_id(mc, cur, &self) != 0) break;
      cur = parent_of(self);
      if (cur == base) {
        in_scope = true;
        break;
      }
      if (one_level) break;
    }
    if (in_scope) {
      ++res[0];
      res[res[0]] = id;
    } else if (!range) {
      ++kept;
      ids[kept] = id;
    }
  }
  if (!range) ids[0] = kept;
  kvt_cursor_close(mc);
  return 0;
}

int kvt_idscopes(Operation *op, ScopeWalk *sw) {
  kvt_info *ki = info_of(op);
  if (sw->sw_cursor == nullptr) {
    const int rc = kvt_cursor_open(sw->sw_txn, ki->ki_dbis[KVT_DN2I], &sw->sw_cursor);
    if (rc != 0) return rc;
  }
  ID id = sw->sw_id;
  sw->sw_copied = 0;
  // An entry whose parent lies outside every scope (as the referral entries every subtree
  // search tests do) is remembered by the thread, so that the next search of the same
  // generation need not read its record to find it out of scope again; so are the self
  // records of the entries above those tested (the departments of users).
  const std::uint64_t gen = kvt_dn_gen_of(op, ki, sw->sw_txn);
  ID first_parent = NOID;
  if (kvt_dn_parent_find(ki, gen, id, &first_parent) && is_outside(sw->sw_outside, first_parent))
    return 0;
  first_parent = NOID;
  int steps = 0;
  bool reuse = false;
  KvtValue self{};
  while (id != 0) {
    // A superior of the only scope root, and all above it, lie outside the scope.
    if (is_outside(sw->sw_outside, id)) {
      if (id == first_parent) kvt_dn_parent_put(ki, gen, sw->sw_id, first_parent);
      return 0;
    }
    bool copied = false;
    if (!reuse) {
      const KvtValue *kept = id != sw->sw_id ? kvt_dn_self_find(ki, gen, id) : nullptr;
      if (kept != nullptr && kept->mv_size <= ScopeWalk::kCopyRoom - sw->sw_copied) {
        // Copied: the thread's record may be replaced before the RDNs are read.
        unsigned char *copy = sw->sw_copies + sw->sw_copied;
        std::memcpy(copy, kept->mv_data, kept->mv_size);
        sw->sw_copied += kept->mv_size;
        self = KvtValue{kept->mv_size, copy};
        copied = true;
      } else {
        if (id == sw->sw_id && sw->sw_lead != nullptr) {
          KvtValue key{sizeof id, &id};
          kvt_cursor_lead(sw->sw_lead, &key);
        }
        const int rc = seek_id(sw->sw_cursor, id, &self);
        if (rc != 0) return rc;
        if (id != sw->sw_id) kvt_dn_self_put(ki, gen, id, self);
      }
    }
    if (sw->sw_numrdns >= KVT_MAX_RDNS) return KVT_CORRUPTED;
    record_names(self, sizeof(ID), &sw->sw_nrdns[sw->sw_numrdns], &sw->sw_rdns[sw->sw_numrdns]);
    ++sw->sw_numrdns;
    // The cached ancestors point into the transaction's view, which lasts the whole search;
    // a copy lasts only this test.
    if (!reuse && !copied && id != sw->sw_id) {
      ID2 cached{id, self};
      kvt_id2l_insert(sw->sw_scopes, &cached);
    }
    id = parent_of(self);
    if (steps++ == 0) first_parent = id;
    reuse = false;
    const unsigned x = kvt_id2l_search(sw->sw_scopes, id);
    if (x <= sw->sw_scopes[0].mid && sw->sw_scopes[x].mid == id) {
      if (sw->sw_scopes[x].mval.mv_data == nullptr) {
        sw->sw_nscope = static_cast<int>(x);
        return 0;
      }
      self = sw->sw_scopes[x].mval;
      reuse = true;
    }
    if (op->ors_search_scope == kScopeOne) break;
  }
  return 0;
}

int kvt_dn2id_walk(Operation *op, ScopeWalk *sw) {
  kvt_info *ki = info_of(op);
  const int scope = op->ors_search_scope;
  if (sw->sw_cursor == nullptr) {
    const int rc = kvt_cursor_open(sw->sw_txn, ki->ki_dbis[KVT_DN2I], &sw->sw_cursor);
    if (rc != 0) return rc;
  }
  KvtValue k{}, d{};
  if (sw->sw_numrdns == 0) {
    const int rc = seek_id(sw->sw_cursor, sw->sw_id, &d);
    sw->sw_scopes[0].mid = sw->sw_id;
    sw->sw_numrdns = 1;
    sw->sw_nscope = 0;
    if (scope == kScopeBase || scope == kScopeSubtree) return rc;
    if (rc != 0) return rc;
  } else if (scope == kScopeBase) {
    return KVT_NOTFOUND;
  }
  for (;;) {
    int rc = kvt_cursor_get(sw->sw_cursor, &k, &d, KVT_CUR_NEXT_DUP);
    if (rc == 0) {
      sw->sw_id = id_at(d.mv_data, d.mv_size - 2 * sizeof(ID));
      const ID count = id_at(d.mv_data, d.mv_size - sizeof(ID));
      if (sw->sw_nscope == 1 && count < 2) continue;
      if (sw->sw_numrdns >= KVT_MAX_RDNS) return KVT_CORRUPTED;
      sw->sw_scopes[sw->sw_numrdns].mid = sw->sw_id;
      record_names(d, 2 * sizeof(ID), &sw->sw_nrdns[sw->sw_numrdns - 1],
                   &sw->sw_rdns[sw->sw_numrdns - 1]);
      if (sw->sw_nscope != 1) return 0;
      rc = seek_id(sw->sw_cursor, sw->sw_id, &d);
      if (rc != 0) return rc;
      sw->sw_nscope = 0;
      ++sw->sw_numrdns;
      continue;
    }
    if (rc != KVT_NOTFOUND) return rc;
    if (sw->sw_nscope != 1 && scope != kScopeOne) {
      // The same children again, this time to descend into those with children.
      rc = seek_id(sw->sw_cursor, sw->sw_scopes[sw->sw_numrdns - 1].mid, &d);
      if (rc != 0) return rc;
      sw->sw_nscope = 1;
      continue;
    }
    --sw->sw_numrdns;
    if (sw->sw_numrdns == 0) return KVT_NOTFOUND;
    // Back to the child whose subtree is done, to go on with its next sibling.
    const berval &nrdn = sw->sw_nrdns[sw->sw_numrdns - 1];
    std::vector<unsigned char> sv = link_search_value(nrdn.bv_val, nrdn.bv_len);
    ID key = sw->sw_scopes[sw->sw_numrdns - 1].mid;
    KvtValue kk{sizeof key, &key};
    KvtValue dd{sv.size(), sv.data()};
    rc = kvt_cursor_get(sw->sw_cursor, &kk, &dd, KVT_CUR_KEY_DATA);
    if (rc != 0) return rc;
    sw->sw_nscope = 1;
  }
}
