// The bdb and hdb search slot. The base is found through the DN index and the entry cache
// (aliases followed where the request asks), checked, and given back; the candidates are the
// scope's IDs from the DN index (with the scopes of the alias targets met in it when aliases
// are dereferenced in searching); each is fetched from the cache under its entry lock, which
// is held while the entry is sent. The paged-results control resumes after the ID its cookie
// names. A lock conflict renews the reader transaction and repeats the read, with no entry
// held across the renewal; inside a write in progress on the operation it answers busy
// (BdbStore::renew_read).
#include <cstring>
#include <ctime>
#include <memory>

#include "access/access.h"
#include "backends/bdb/bdb_candidates.h"
#include "backends/bdb/bdb_store.h"
#include "backends/kvt/candidate_filter.h"
#include "backends/kvt/search_steps.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/paged_results_state.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "send/send.h"

namespace {

using search_steps::kDerefFinding;
using search_steps::kDerefSearching;

constexpr int kScopeBase = 0;
constexpr int kScopeOne = 1;
constexpr int kScopeSubtree = 2;
constexpr int kScopeChildren = 3;
constexpr char kInternalError[] = "internal error";
constexpr char kServerBusy[] = "ldap server busy";
constexpr char kErrNextId[] = "internal error in get_nextid";

// The lists of the alias step, each of IDL_MEM_SIZE IDs (the DN index's scope lists of hdb
// reach that size), and the two the DN-index reads use behind them.
constexpr int kAliasLists = 8;
constexpr int kStackLists = kAliasLists + 2;

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

ID ids_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0]; }
void no_ids(ID *ids) { ids[0] = ids[1] = ids[2] = 0; }
void copy_ids(ID *dst, const ID *src) {
  const ID n = KVT_IDL_IS_RANGE(src) ? 2 : src[0];
  std::memcpy(dst, src, (n + 1) * sizeof(ID));
}

bool is_alias(Entry *e) {
  return vds_schema.si_oc_alias != nullptr &&
         is_entry_objectclass(e, vds_schema.si_oc_alias, VDS_OCF_SET_FLAGS);
}

bdb_info *info_of(Operation *op) { return static_cast<bdb_info *>(op->o_bd->be_private); }

// Answers a read that failed with rc (not "not found"): nothing for an abandoned operation, a
// disconnect notice at shutdown, busy, or an internal error. The code sent.
int answer_failure(Operation *op, Reply *rs, BdbStore &store, int rc, const char *text) {
  if (op->o_abandon.load() != 0) {
    rs->sr_err = RESULT_NO_REPLY;
    send_result(op, rs);
  } else if (store.lock_failure(rc) && vdsd_shutdown != 0) {
    rs->sr_err = LDAP_UNAVAILABLE;
    send_ldap_disconnect(op, rs);
  } else {
    rs->sr_err = rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER;
    rs->sr_text = rc == LDAP_BUSY ? kServerBusy : text;
    send_result(op, rs);
  }
  return rs->sr_err;
}

void give_back(Operation *op, Entry *e, void *store) {
  static_cast<BdbStore *>(store)->give_back(op, e);
}

// The store's look-ups for an alias chain: a lock conflict ends the chain at once.
search_steps::AliasReader alias_reader(BdbStore &store) {
  return {[](Operation *op, berval *ndn, Entry **e, void *s) {
            return static_cast<BdbStore *>(s)->find(op, ndn, e, 0);
          },
          give_back,
          [](int code, void *s) { return static_cast<BdbStore *>(s)->lock_failure(code); },
          &store};
}

// The thread's search stack: at least kStackLists lists, and the candidate list behind them.
struct SearchStack {
  ID *lists = nullptr;
  ID *candidates = nullptr;
  std::unique_ptr<ID[]> own;  // when the configured depth leaves too few lists
};

SearchStack thread_search_stack(Operation *op) {
  bdb_info *bi = info_of(op);
  SearchStack s;
  int depth = 0;
  ID *kept = search_stack_of(op, bi->bi_search_depth, &bi->bi_search_stack, &depth);
  if (depth >= kStackLists) {
    s.lists = kept;
    s.candidates = kept + static_cast<std::size_t>(depth) * IDL_MEM_SIZE;
    return s;
  }
  s.own.reset(new ID[static_cast<std::size_t>(kStackLists + 1) * IDL_MEM_SIZE]);
  s.lists = s.own.get();
  s.candidates = s.lists + static_cast<std::size_t>(kStackLists) * IDL_MEM_SIZE;
  return s;
}

// The base once its entry was given back: its ID, a copy of its normalized DN, and its cache
// node, pinned until the candidates are chosen.
struct BaseRecord {
  ID id = NOID;
  berval ndn{};
  EntryInfo *node = nullptr;
  ~BaseRecord() {
    unpin();
    ch_free(ndn.bv_val);
  }
  void unpin() {
    if (node != nullptr) bdb_cache_deref(node);
    node = nullptr;
  }
};

// Finds the search base into *base, following aliases where the request asks (chain collects
// the chain's IDs). A lock conflict met inside a chain gives back what the chain holds, renews
// the reader and finds the base again from the request's DN. false once the request was
// answered.
bool find_base(Operation *op, Reply *rs, BdbStore &store, ID *chain, Entry **base) {
  // The empty DN is the root entry of a database with an empty suffix, found without a look-up.
  if (op->o_req_ndn.bv_len == 0) {
    *base = &vds_entry_root;
    return true;
  }
  const berval asked = op->o_req_ndn;
  const search_steps::AliasReader reader = alias_reader(store);
  for (;;) {
    Entry *e = nullptr;
    Entry *matched = nullptr;
    const int rc =
        repeat_read(op, store, [&] { return store.find(op, &op->o_req_ndn, &e, 1); });
    if (store.not_found(rc)) {
      matched = e;
      e = nullptr;
    } else if (rc != 0) {
      if (e != nullptr) store.give_back(op, e);
      answer_failure(op, rs, store, rc, kInternalError);
      return false;
    }
    rs->sr_err = rc;
    if ((op->ors_deref_aliases & kDerefFinding) != 0) {
      if (e == nullptr && matched != nullptr && is_alias(matched)) {
        const std::size_t stub_len = op->o_req_ndn.bv_len - matched->e_nname.bv_len - 1;
        berval stub{stub_len, op->o_req_ndn.bv_val};
        Entry *target =
            search_steps::follow_alias_chain(op, rs, matched, &matched, chain, nullptr, reader);
        if (target != nullptr) {
          berval ndn{};
          build_new_dn(&ndn, &target->e_nname, &stub, op->o_hdr->oh_tmp_memctx);
          op->o_req_ndn = ndn;
          store.give_back(op, target);
          continue;
        }
      } else if (e != nullptr && is_alias(e)) {
        e = search_steps::follow_alias_chain(op, rs, e, &matched, chain, nullptr, reader);
      }
      if (e == nullptr && store.lock_failure(rs->sr_err)) {
        const int conflict = rs->sr_err;
        if (matched != nullptr) store.give_back(op, matched);
        rs->sr_err = LDAP_SUCCESS;
        // Inside a write in progress the renewal answers busy, the conflict left for the write.
        const int renewed = op->o_abandon.load() != 0 || vdsd_shutdown != 0
                                ? conflict
                                : store.renew_read(op);
        if (renewed != 0) {
          answer_failure(op, rs, store, renewed, kInternalError);
          return false;
        }
        op->o_req_ndn = asked;
        no_ids(chain);
        continue;
      }
    }
    if (e == nullptr) {
      search_steps::answer_no_base(op, rs, matched, DB_NOTFOUND, give_back, &store);
      return false;
    }
    *base = e;
    return true;
  }
}

// The lists of the alias step, in the search stack.
struct AliasLists {
  explicit AliasLists(ID *stack)
      : aliases(stack),
        current(list(stack, 1)),
        scope(list(stack, 2)),
        visited(list(stack, 3)),
        new_roots(list(stack, 4)),
        old_roots(list(stack, 5)),
        chain(list(stack, 6)),
        scope_copy(list(stack, 7)),
        dn_scratch(list(stack, kAliasLists)) {}
  static ID *list(ID *stack, int n) { return stack + static_cast<std::size_t>(n) * IDL_MEM_SIZE; }
  ID *aliases, *current, *scope, *visited, *new_roots, *old_roots, *chain, *scope_copy,
      *dn_scratch;
};

// The IDs that may be aliases, from the objectClass index (every ID in use where it serves
// not), each tested when fetched: 0, or the code of a failed read.
int alias_candidates(Operation *op, BdbStore &store, AliasLists &l) {
  no_ids(l.aliases);
  if (vds_schema.si_oc_alias == nullptr) return 0;
  AttributeAssertion ava{vds_schema.si_ad_objectClass, vds_schema.si_oc_alias->soc_cname};
  Filter alias{};
  alias.f_kind = VDS_FILTER_EQUALITY;
  alias.f_ava = &ava;
  const int rc =
      bdb_filter_candidates(op, store.read_txn(), &alias, l.aliases, l.current, l.visited);
  return store.not_found(rc) ? 0 : rc;
}

// Follows each alias of the current scope list: the targets reached join the candidates and,
// when new, the next round's scope roots. 0, or a lock conflict (nothing is held then).
int follow_scope_aliases(Operation *op, Reply *rs, BdbStore &store, AliasLists &l,
                         ID *candidates) {
  const search_steps::AliasReader reader = alias_reader(store);
  ID ic = 0;
  for (ID id = kvt_idl_first(l.current, &ic); id != NOID; id = kvt_idl_next(l.current, &ic)) {
    Entry *alias = nullptr;
    const int rc = store.find_id(op, id, 0, &alias);
    if (store.lock_failure(rc)) return rc;
    if (rc != 0) continue;
    if (!is_alias(alias)) {
      store.give_back(op, alias);
      continue;
    }
    no_ids(l.chain);
    Entry *matched = nullptr;
    Entry *target =
        search_steps::follow_alias_chain(op, rs, alias, &matched, l.chain, l.visited, reader);
    const int chain_rc = rs->sr_err;
    rs->sr_err = LDAP_SUCCESS;
    rs->sr_text = nullptr;
    if (target != nullptr) {
      if (kvt_idl_insert(candidates, target->e_id) == 0) kvt_idl_insert(l.new_roots, target->e_id);
      store.give_back(op, target);
      continue;
    }
    // An alias that cannot be followed is passed over.
    if (matched != nullptr) store.give_back(op, matched);
    if (store.lock_failure(chain_rc)) return chain_rc;
  }
  return 0;
}

// The next scope root into *root: the rest of this round's roots, then the targets found
// meanwhile. 0 with the root's entry held, DB_NOTFOUND when there is none left, or a lock
// conflict.
int next_scope_root(Operation *op, BdbStore &store, AliasLists &l, ID *cursor, Entry **root) {
  for (;;) {
    ID next = kvt_idl_next(l.old_roots, cursor);
    if (next == NOID) {
      if (KVT_IDL_IS_ZERO(l.new_roots)) return DB_NOTFOUND;
      copy_ids(l.old_roots, l.new_roots);
      no_ids(l.new_roots);
      *cursor = 0;
      next = kvt_idl_first(l.old_roots, cursor);
    }
    const int rc = store.find_id(op, next, 0, root);
    if (rc == 0 || store.lock_failure(rc)) return rc;
  }
}

// The scope's IDs of the base and of every alias target met in it, into candidates (for a
// one-level search the base's children and the targets of the aliases among them; otherwise
// the subtrees of the base and of each target, followed further through the aliases found
// there). An alias that cannot be followed is passed over. 0, a lock conflict (nothing is held
// then), or the code of a failed read.
int search_aliases(Operation *op, Reply *rs, BdbStore &store, BaseRecord &base, ID *candidates,
                   ID *stack) {
  AliasLists l(stack);
  if (const int rc = alias_candidates(op, store, l); rc != 0) return rc;
  if (KVT_IDL_IS_ZERO(l.aliases)) return 0;

  l.old_roots[0] = 1;
  l.old_roots[1] = base.id;
  no_ids(candidates);
  no_ids(l.visited);
  no_ids(l.new_roots);
  ID cursor = 0;
  kvt_idl_first(l.old_roots, &cursor);
  Entry *root = nullptr;  // the scope root's entry, held while its scope is read; none: the base
  for (;;) {
    copy_ids(l.current, l.aliases);
    int rc = store.scope_ids(op, root != nullptr ? &root->e_nname : &base.ndn,
                             root != nullptr ? static_cast<EntryInfo *>(root->e_private)
                                             : base.node,
                             l.scope, l.dn_scratch);
    if (root != nullptr) store.give_back(op, root);
    root = nullptr;
    if (store.not_found(rc)) {
      no_ids(l.scope);
      rc = 0;
    }
    if (rc != 0) return rc;
    copy_ids(l.scope_copy, l.scope);
    kvt_idl_intersection(l.current, l.scope);
    kvt_idl_union(candidates, l.scope_copy);

    rc = follow_scope_aliases(op, rs, store, l, candidates);
    if (rc != 0 || op->ors_search_scope == kScopeOne) return rc;
    rc = next_scope_root(op, store, l, &cursor, &root);
    if (store.not_found(rc)) return 0;
    if (rc != 0) return rc;
  }
}

// The candidates of the search below the base: the scope's IDs from the DN index (with the
// scopes of the alias targets met in it when aliases are dereferenced in searching),
// intersected with the candidates of the search filter. 0, a lock conflict, LDAP_BUSY inside a
// write, or the code of a failed read.
int search_candidates(Operation *op, Reply *rs, BdbStore &store, BaseRecord &base,
                      ID *candidates, ID *stack) {
  Entry record{};
  record.e_id = base.id;
  record.e_nname = base.ndn;
  record.e_private = base.node;
  no_ids(candidates);
  int rc = 0;
  if ((op->ors_deref_aliases & kDerefSearching) != 0)
    rc = search_aliases(op, rs, store, base, candidates, stack);
  if (rc == 0 && !KVT_IDL_IS_ZERO(candidates)) {
    // A subtree search holds the base itself; the filter's candidates narrow the scopes the
    // aliases reached.
    if (op->ors_search_scope == kScopeSubtree && base.id != 0) kvt_idl_insert(candidates, base.id);
    CandidateFilter nodes;
    int depth = 1;
    Filter *f = candidate_filter(op, &record, &nodes, true, &depth);
    std::unique_ptr<ID[]> own;
    if (depth + 2 > kStackLists) {
      own.reset(new ID[static_cast<std::size_t>(depth + 2) * IDL_MEM_SIZE]);
      stack = own.get();
    }
    rc = bdb_filter_candidates(op, store.read_txn(), f, candidates, stack, stack + IDL_MEM_SIZE);
    candidates_selected("bdb", rc, candidates);
  } else if (rc == 0) {
    rc = bdb_search_candidates(op, store, &record, candidates);
  }
  if (store.not_found(rc)) {
    no_ids(candidates);
    rc = 0;
  }
  return rc;
}

// Whether a fetched entry still lies in the base's scope, by its DN: the DN index's lists were
// read before the fetch, and an entry may have moved since. Entries that are in scope through
// an alias target are not tested (their scope roots lie elsewhere).
bool still_in_scope(Operation *op, Entry *e, BaseRecord &base) {
  if ((op->ors_deref_aliases & kDerefSearching) != 0) return true;
  if (e->e_id == base.id) return op->ors_search_scope != kScopeChildren;
  if (e->e_nname.bv_val == nullptr) return true;
  return dnIsSuffixScope(&e->e_nname, &base.ndn, op->ors_search_scope) != 0;
}

// Finds the base, checks it and gives it back into *base (its ID and DN, its node pinned).
// false once the request was answered.
bool take_base(Operation *op, Reply *rs, BdbStore &store, ID *chain, BaseRecord *base) {
  Entry *found = nullptr;
  if (!find_base(op, rs, store, chain, &found)) return false;
  AccessEntryWalks walks;
  walks.open(op, found);
  const bool allowed = search_steps::base_allows_search(op, rs, found, store.name());
  walks.close();
  if (allowed) {
    base->id = found->e_id;
    ber_dupbv(&base->ndn, &found->e_nname);
    base->node = store.pin_node(found);
  }
  store.give_back(op, found);
  return allowed;
}

// One search's walk over its candidates, from the first (after the paged cookie) to the end.
struct CandidateWalk {
  Operation *op;
  Reply *rs;
  BdbStore &store;
  BaseRecord &base;
  ID *candidates;
  std::time_t stoptime;
  bool paged = search_steps::paged(op);
  PagedResultsState *ps =
      paged ? static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults])
            : nullptr;
  ID cursor = 0;
  ID lastid = NOID;
  // Entries fetched so far, those of earlier pages included; past the cache's size, entries
  // are loaded without being cached, so that a large search does not push out the entries
  // other operations use.
  unsigned long examined = 0;
  int find_flag = 0;
  // The access walks of the entry at hand, one record for the whole search: it opens for each
  // entry in turn, so decisions the rules allow to be kept serve the entries after the first.
  AccessEntryWalks walks{};

  // The first candidate into *id (NOID: none). false once the request was answered.
  bool first(ID *id) {
    *id = NOID;
    const ID count = ids_size(candidates);
    if (count == 0) {
      vds_log(VDS_LOG_TRACE, "%s_search: no candidates\n", store.name());
      return true;
    }
    if (search_steps::over_unchecked_limit(op, rs, count)) return false;
    if (!paged) {
      *id = kvt_idl_first(candidates, &cursor);
      return true;
    }
    if (!search_steps::paged_begin(op, rs, &cursor)) return false;
    examined = static_cast<unsigned long>(ps->ps_count);
    *id = kvt_idl_first(candidates, &cursor);
    if (*id == NOID) {
      vds_log(VDS_LOG_TRACE, "%s_search: no paged results candidates\n", store.name());
      send_paged_response(op, rs, &lastid);
      rs->sr_err = LDAP_OTHER;
      return false;
    }
    if (*id == ps->ps_cookie) *id = kvt_idl_next(candidates, &cursor);
    return true;
  }

  // What came of one candidate.
  enum class Step { kNext, kEnd, kAnswered };

  // Fetches the entry of id into *e under its read lock: kNext with the entry, or with none
  // when it is gone (for a range the cursor moves on to the next stored ID); kEnd past the
  // last stored ID; kAnswered after a failure.
  Step fetch(ID id, Entry **e) {
    if (++examined > store_cache_size() && find_flag == 0) find_flag = FIND_NO_CACHE;
    int rc = repeat_read(op, store, [&] { return store.find_id(op, id, find_flag, e); });
    if (rc == 0) return Step::kNext;
    if (!store.not_found(rc)) {
      answer_failure(op, rs, store, rc, kInternalError);
      return Step::kAnswered;
    }
    *e = nullptr;
    if (!KVT_IDL_IS_RANGE(candidates)) {
      vds_log(VDS_LOG_TRACE, "%s_search: candidate %ld not found\n", store.name(),
              static_cast<long>(id));
      return Step::kNext;
    }
    // Gone, or a gap in the range: on to the next stored ID.
    ID next = id;
    rc = repeat_read(op, store,
                     [&] { return bdb_get_nextid(info_of(op), store.read_txn(), &next); });
    if (store.not_found(rc)) return Step::kEnd;
    if (rc != 0) {
      answer_failure(op, rs, store, rc, kErrNextId);
      return Step::kAnswered;
    }
    cursor = next - 1;
    return Step::kNext;
  }

  unsigned long store_cache_size() const { return info_of(op)->bi_cache.ec_max_entries; }

  // Tests the entry and sends it (or its continuation reference); its lock is held meanwhile
  // and it is given back here. kAnswered once the search is over.
  Step send(ID id, Entry *e) {
    struct Held {
      Operation *op;
      BdbStore &store;
      Entry *e;
      AccessEntryWalks &walks;
      void release() {
        walks.close();
        store.give_back(op, e);
        e = nullptr;
      }
      ~Held() { release(); }
    } held{op, store, e, walks};
    if (!still_in_scope(op, e, base)) {
      vds_log(VDS_LOG_TRACE, "%s_search: %ld scope not okay\n", store.name(),
              static_cast<long>(id));
      return Step::kNext;
    }
    if (search_steps::hidden(op, e, id == base.id)) return Step::kNext;
    held.walks.open(op, e);
    if (search_steps::send_reference(op, rs, e, 0)) return Step::kNext;
    if (test_filter(op, e, op->ors_filter_tree) != LDAP_COMPARE_TRUE) {
      vds_log(VDS_LOG_TRACE, "%s_search: %ld does not match filter\n", store.name(),
              static_cast<long>(id));
      return Step::kNext;
    }
    if (paged) {
      if (rs->sr_nentries >= ps->ps_size) {
        held.release();
        send_paged_response(op, rs, &lastid);
        return Step::kAnswered;
      }
      lastid = id;
    }
    search_steps::send_entry(op, rs, e, 0);
    return search_steps::send_ended_search(op, rs) ? Step::kAnswered : Step::kNext;
  }

  // Walks the candidates and sends the final result. The code to return.
  int run() {
    ID id = NOID;
    if (!first(&id)) return rs->sr_err;
    for (; id != NOID; id = kvt_idl_next(candidates, &cursor)) {
      if (search_steps::must_stop(op, rs, stoptime)) return rs->sr_err;
      if (op->ors_search_scope == kScopeChildren && id == base.id) continue;
      Entry *e = nullptr;
      const Step fetched = fetch(id, &e);
      if (fetched == Step::kAnswered) return rs->sr_err;
      if (fetched == Step::kEnd) break;
      if (e == nullptr) continue;
      if (send(id, e) == Step::kAnswered) return rs->sr_err;
    }
    search_steps::send_end_of_results(op, rs);
    return LDAP_SUCCESS;
  }
};

}  // namespace

int bdb_search(Operation *op, Reply *rs) {
  // The collected referrals of older clients end with the search, however it ends.
  struct V2Referrals {
    Reply *rs;
    ~V2Referrals() {
      ber_bvarray_free(rs->sr_v2_referrals);
      rs->sr_v2_referrals = nullptr;
    }
  } v2_referrals{rs};
  BdbStore store(op);
  vds_log(VDS_LOG_TRACE, "=> %s_search\n", store.name());
  if (store.begin_read(op) != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    send_result(op, rs);
    return rs->sr_err;
  }
  SearchStack stack = thread_search_stack(op);
  ID *candidates = stack.candidates;
  // While finding, the candidate list holds the base's alias chain.
  if ((op->ors_deref_aliases & kDerefFinding) != 0) no_ids(candidates);

  // From here on the search holds no entry but the one at hand.
  BaseRecord base;
  if (!take_base(op, rs, store, candidates, &base)) return rs->sr_err;
  const std::time_t stoptime = op->o_time + op->ors_time_limit;

  int rc = 0;
  if (op->ors_search_scope == kScopeBase) {
    Entry record{};
    record.e_id = base.id;
    record.e_nname = base.ndn;
    base_candidate(op->o_bd, &record, candidates);
  } else {
    rc = repeat_read(op, store, [&] {
      return search_candidates(op, rs, store, base, candidates, stack.lists);
    });
  }
  base.unpin();
  if (rc != 0) return answer_failure(op, rs, store, rc, kInternalError);

  CandidateWalk walk{op, rs, store, base, candidates, stoptime};
  return walk.run();
}
