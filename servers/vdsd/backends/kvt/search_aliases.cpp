// Alias dereferencing of kvt searches: following one alias chain to its target, and adding
// the targets of the aliases in a search's scope to the search's scope roots.
#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/search_steps.h"
#include "base/log.h"
#include "core/filter.h"
#include "core/reply.h"
#include "frontend/referral.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

namespace {

constexpr int kScopeOne = 1;

void no_ids(ID *ids) { ids[0] = ids[1] = ids[2] = 0; }

void copy_ids(ID *dst, const ID *src) {
  const ID n = KVT_IDL_IS_RANGE(src) ? 2 : src[0];
  std::memcpy(dst, src, (n + 1) * sizeof(ID));
}

bool is_alias(Entry *e) {
  const auto bits = e->e_class_bits.load(std::memory_order_relaxed);
  if ((bits & VDS_OC_BITS_KNOWN) != 0) return (bits & VDS_OC_ALIAS) != 0;
  return vds_schema.si_oc_alias != nullptr &&
         is_entry_objectclass(e, vds_schema.si_oc_alias, VDS_OCF_SET_FLAGS);
}

// The highest ID stored: a range of all IDs is walked up to it only.
ID last_stored_id(KvtCursorHandle *mc) {
  KvtValue key{}, data{};
  if (kvt_cursor_get(mc, &key, &data, KVT_CUR_LAST) != 0) return 0;
  ID id = 0;
  std::memcpy(&id, key.mv_data, sizeof id);
  return id;
}

}  // namespace

Entry *deref_base(Operation *op, Reply *rs, Entry *e, Entry **matched, KvtTxnHandle *txn,
                  ID *chain, ID *visited) {
  const search_steps::AliasReader reader{
      [](Operation *o, berval *ndn, Entry **target, void *t) {
        return kvt_dn2entry(o, static_cast<KvtTxnHandle *>(t), nullptr, ndn, target, nullptr, 0);
      },
      [](Operation *o, Entry *x, void *) { kvt_entry_return(o, x); }, nullptr, txn};
  return search_steps::follow_alias_chain(op, rs, e, matched, chain, visited, reader);
}

int search_aliases(Operation *op, Reply *rs, ID base, KvtTxnHandle *txn, KvtCursorHandle *mc,
                   ID2L scopes, ID *stack) {
  ID *aliases = stack;
  ID *curscop = aliases + IDL_STORED_SIZE;
  ID *visited = curscop + IDL_STORED_SIZE;
  ID *newsubs = visited + IDL_STORED_SIZE;
  ID *oldsubs = newsubs + IDL_STORED_SIZE;
  ID *tmp = oldsubs + IDL_STORED_SIZE;

  if (vds_schema.si_oc_alias == nullptr) return 0;
  // (objectClass=alias), built on the stack.
  AttributeAssertion ava{vds_schema.si_ad_objectClass, vds_schema.si_oc_alias->soc_cname};
  Filter af{};
  af.f_kind = VDS_FILTER_EQUALITY;
  af.f_ava = &ava;
  no_ids(aliases);
  int rc = kvt_filter_candidates(op, txn, &af, aliases, curscop, visited);
  if (rc == KVT_NOTFOUND) rc = 0;
  if (rc != 0) return rc;
  if (KVT_IDL_IS_ZERO(aliases)) return 0;
  if (KVT_IDL_IS_RANGE(aliases)) {
    // Without an index every stored ID may be an alias; none lies above the last one.
    const ID last = last_stored_id(mc);
    if (last < aliases[1]) return 0;
    if (aliases[2] > last) aliases[2] = last;
  }

  // Follows the aliases of one part of the list that lie in the scope root's scope.
  auto follow = [&](ID scope_id, ID *part) {
    const int rc = kvt_idscope(op, txn, scope_id, part, curscop);
    if (rc != 0) return rc;
    ID ic = 0;
    for (ID id = kvt_idl_first(curscop, &ic); id != NOID; id = kvt_idl_next(curscop, &ic)) {
      Entry *alias = nullptr;
      if (kvt_id2entry(op, mc, id, &alias) != 0) continue;
      if (!is_alias(alias)) {
        kvt_entry_return(op, alias);
        continue;
      }
      no_ids(tmp);
      Entry *matched = nullptr;
      Entry *target = deref_base(op, rs, alias, &matched, txn, tmp, visited);
      if (target != nullptr) {
        ID2 mid{target->e_id, KvtValue{0, nullptr}};
        if (kvt_id2l_insert(scopes, &mid) == 0) kvt_idl_insert(newsubs, target->e_id);
        kvt_entry_return(op, target);
      } else if (matched != nullptr) {
        kvt_entry_return(op, matched);
      }
      // An alias that cannot be followed is left out; the others still count.
      rs->sr_err = LDAP_SUCCESS;
      rs->sr_text = nullptr;
    }
    return 0;
  };
  // A range is taken in parts that the in-scope list can hold.
  auto follow_all = [&](ID scope_id) {
    if (!KVT_IDL_IS_RANGE(aliases)) return follow(scope_id, aliases);
    ID part[3];
    for (ID lo = aliases[1]; lo <= aliases[2]; lo += IDL_STORED_MAX - 1) {
      part[0] = NOID;
      part[1] = lo;
      part[2] = aliases[2] - lo < IDL_STORED_MAX - 1 ? aliases[2] : lo + IDL_STORED_MAX - 2;
      const int rc = follow(scope_id, part);
      if (rc != 0) return rc;
      if (part[2] == aliases[2]) break;
    }
    return 0;
  };

  oldsubs[0] = 1;
  oldsubs[1] = base;
  no_ids(visited);
  no_ids(newsubs);
  ID cursor = 0;
  ID scope_id = kvt_idl_first(oldsubs, &cursor);
  for (;;) {
    rc = follow_all(scope_id);
    if (rc != 0) return rc;
    if (op->ors_search_scope == kScopeOne) break;
    // The next scope root: the rest of this round's roots, then the targets found meanwhile.
    bool found = false;
    while (!found) {
      scope_id = kvt_idl_next(oldsubs, &cursor);
      if (scope_id == NOID) {
        if (KVT_IDL_IS_ZERO(newsubs)) break;
        copy_ids(oldsubs, newsubs);
        no_ids(newsubs);
        cursor = 0;
        scope_id = kvt_idl_first(oldsubs, &cursor);
      }
      KvtValue data{};
      found = kvt_id2edata(op, mc, scope_id, &data) == 0;
    }
    if (!found) break;
  }
  return 0;
}
