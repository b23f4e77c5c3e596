// The kvt search slot: the base found in a read transaction (aliases followed where asked),
// the base-level answers, the candidates from the indices, the walk over the DN index or over
// the candidate list, scope, visibility and filter tests, entries and continuation references
// handed to the connection, paged results and the final result.
#include <cstring>
#include <ctime>
#include <memory>

#include "access/access.h"
#include "backends/kvt/candidate_filter.h"
#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/search_steps.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/limit_set.h"
#include "core/paged_results_state.h"
#include "daemon/daemon.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "send/send.h"

namespace {

constexpr int kScopeBase = 0;
constexpr int kScopeOne = 1;
constexpr int kScopeSubtree = 2;
constexpr int kScopeChildren = 3;
using search_steps::kDerefFinding;
using search_steps::kDerefSearching;

constexpr char kInternalError[] = "internal error";
constexpr char kServerBusy[] = "ldap server busy";
constexpr char kErrNextId[] = "internal error in get_nextid";
constexpr char kErrId2edata[] = "internal error in kvt_id2edata";
constexpr char kErrDecode[] = "internal error in kvt_entry_decode";

kvt_info *info_of(Operation *op) { return static_cast<kvt_info *>(op->o_bd->be_private); }
void *op_memctx(Operation *op) { return op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr; }

ID ids_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0]; }
void no_ids(ID *ids) { ids[0] = ids[1] = ids[2] = 0; }

using search_steps::control_state;

bool has_class(Entry *e, ObjectClass *oc, vds_mask_t bit) {
  const auto bits = e->e_class_bits.load(std::memory_order_relaxed);
  if ((bits & VDS_OC_BITS_KNOWN) != 0) return (bits & bit) != 0;
  return oc != nullptr && is_entry_objectclass(e, oc, VDS_OCF_SET_FLAGS);
}
bool is_alias(Entry *e) { return has_class(e, vds_schema.si_oc_alias, VDS_OC_ALIAS); }

bool is_candidate(ID *ids, ID id) {
  if (KVT_IDL_IS_RANGE(ids)) return ids[1] <= id && id <= ids[2];
  const unsigned x = kvt_idl_search(ids, id);
  return x <= ids[0] && ids[x] == id;
}

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// The state of one search, for the steps that share it. Made by its constructor, member by
// member: brace-initialised as an aggregate, the compiler clears the whole record first (the
// access walks' record included), which every search paid for.
struct SearchState {
  SearchState(Operation *o, Reply *r, kvt_info *k) : op(o), rs(r), ki(k) {}
  SearchState(const SearchState &) = delete;
  SearchState &operator=(const SearchState &) = delete;

  Operation *op;
  Reply *rs;
  kvt_info *ki;
  KvtTxnHandle *txn = nullptr;
  KvtCursorHandle *ec = nullptr;  // id2e
  KvtCursorHandle *dc = nullptr;  // dn2i
  Entry *base = nullptr;
  ID2L scopes = nullptr;
  ScopeWalk *walk = nullptr;
  bool walk_mode = false;
  // The candidate whose scope the look past the last entry sent tested last (NOID: none), and
  // what it found: the walk still holds that candidate's RDNs, so the search takes both over
  // instead of testing the candidate again when it comes to it.
  ID looked_ahead = NOID;
  int looked_ahead_in = 0;
  // The access walks of the base's checks, open from its access check to its release.
  AccessEntryWalks base_walks;
};

// Whether the scope root at that position of the scopes is the base. The scopes stay sorted by
// ID, so alias targets and cached ancestors with smaller IDs come before the base.
bool root_is_base(const SearchState &s, int nscope) {
  return s.scopes[nscope].mid == s.base->e_id;
}

// The entry's DN from the RDNs collected by the walk or the scope test and the DN of the
// base or of the scope root the entry was found under; in operation memory.
int build_dn(SearchState &s, Entry *e) {
  Operation *op = s.op;
  ScopeWalk *sw = s.walk;
  berval pdn = s.base->e_name, pndn = s.base->e_nname;
  bool own = false;
  if (!s.walk_mode && !root_is_base(s, sw->sw_nscope)) {
    const int rc = kvt_id2name(op, s.txn, &s.dc, s.scopes[sw->sw_nscope].mid, &pdn, &pndn);
    if (rc != 0) return rc;
    own = true;
  }
  std::size_t len = pdn.bv_len, nlen = pndn.bv_len;
  for (int i = 0; i < sw->sw_numrdns; ++i) {
    len += sw->sw_rdns[i].bv_len + 1;
    nlen += sw->sw_nrdns[i].bv_len + 1;
  }
  char *dn = static_cast<char *>(vds_sl_malloc(len + 1, op_memctx(op)));
  char *ndn = static_cast<char *>(vds_sl_malloc(nlen + 1, op_memctx(op)));
  char *p = dn, *q = ndn;
  auto put = [&](int i) {
    std::memcpy(p, sw->sw_rdns[i].bv_val, sw->sw_rdns[i].bv_len);
    p += sw->sw_rdns[i].bv_len;
    *p++ = ',';
    std::memcpy(q, sw->sw_nrdns[i].bv_val, sw->sw_nrdns[i].bv_len);
    q += sw->sw_nrdns[i].bv_len;
    *q++ = ',';
  };
  if (s.walk_mode)
    for (int i = sw->sw_numrdns - 1; i >= 0; --i) put(i);
  else
    for (int i = 0; i < sw->sw_numrdns; ++i) put(i);
  if (pdn.bv_len != 0 || sw->sw_numrdns == 0) {
    std::memcpy(p, pdn.bv_val, pdn.bv_len);
    p[pdn.bv_len] = '\0';
    std::memcpy(q, pndn.bv_val, pndn.bv_len);
    q[pndn.bv_len] = '\0';
  } else {
    p[-1] = '\0';
    q[-1] = '\0';
    --len;
    --nlen;
  }
  if (own) {
    vds_sl_free(pdn.bv_val, op_memctx(op));
    vds_sl_free(pndn.bv_val, op_memctx(op));
  }
  e->e_name = berval{len, dn};
  e->e_nname = berval{nlen, ndn};
  return 0;
}

// Whether the ID is in the search's scope in list mode (the scope test collects the RDNs):
// 1 in, 0 out, KVT_NOTFOUND when the ID has no DN record.
int in_scope_listed(SearchState &s, ID id) {
  Operation *op = s.op;
  ScopeWalk *sw = s.walk;
  sw->sw_numrdns = 0;
  const ID base_id = s.base->e_id;
  switch (op->ors_search_scope) {
    case kScopeBase:
      return id == base_id ? 1 : 0;
    case kScopeChildren:
      if (id == base_id) return 0;
      break;
    case kScopeSubtree:
      if (id == base_id) return 1;
      break;
    case kScopeOne:
      break;
    default:
      return 0;
  }
  // An alias target found while searching is a scope root of its own: in scope itself.
  if (s.scopes[0].mid > 1) {
    const unsigned x = kvt_id2l_search(s.scopes, id);
    if (x <= s.scopes[0].mid && s.scopes[x].mid == id && !root_is_base(s, static_cast<int>(x)) &&
        s.scopes[x].mval.mv_data == nullptr) {
      sw->sw_nscope = static_cast<int>(x);
      return 1;
    }
  }
  sw->sw_id = id;
  sw->sw_nscope = 0;
  const int rc = kvt_idscopes(op, sw);
  if (rc == KVT_NOTFOUND) return rc;
  if (rc != 0 || sw->sw_nscope == 0) return 0;
  // One level below an alias target is not one level below the base.
  if (op->ors_search_scope == kScopeOne && !root_is_base(s, sw->sw_nscope)) return 0;
  return 1;
}

// Whether the candidate at the cursor is the last one in scope, so that the result follows its
// entry at once: a few candidates after it are tested, and those out of scope passed over (the
// cursor moves past them, as the search would).
bool last_in_scope_listed(SearchState &s, ID *ids, ID *cursor) {
  constexpr int kLookahead = 4;
  ID ahead = *cursor;
  for (int i = 0; i < kLookahead; ++i) {
    const ID id = kvt_idl_next(ids, &ahead);
    if (id == NOID) return true;
    if (const int in = in_scope_listed(s, id); in != 0) {
      s.looked_ahead = id;
      s.looked_ahead_in = in;
      return false;
    }
    vds_log(VDS_LOG_TRACE, "kvt_search: %ld scope not okay\n", static_cast<long>(id));
    *cursor = ahead;
  }
  return false;
}

int finish(SearchState &s) {
  Operation *op = s.op;
  Reply *rs = s.rs;
  kvt_cursor_give(op, s.dc);
  if (s.walk != nullptr && s.walk->sw_cursor != s.dc) kvt_cursor_give(op, s.walk->sw_cursor);
  kvt_cursor_give(op, s.ec);
  ber_bvarray_free(rs->sr_v2_referrals);
  rs->sr_v2_referrals = nullptr;
  s.base_walks.close();
  if (s.base != nullptr) kvt_entry_return(op, s.base);
  s.base = nullptr;
  search_scratch_give(op, s.scopes, s.walk);
  s.walk = nullptr;
  return rs->sr_err;
}

}  // namespace

int oc_filter(Filter *f, int cur, int *max_depth) {
  BER_ASSERT(f != nullptr);
  if (cur > *max_depth) *max_depth = cur;
  switch (f->f_kind) {
    case VDS_FILTER_PRESENT:
      return f->f_desc == vds_schema.si_ad_objectClass ? 1 : 0;
    case VDS_FILTER_AND:
    case VDS_FILTER_OR:
      for (Filter *c = f->f_list; c != nullptr; c = c->f_link) oc_filter(c, cur + 1, max_depth);
      return 0;
    default:
      return 0;
  }
}

int base_candidate(BackendDB *, Entry *e, ID *ids) {
  vds_log(VDS_LOG_ARGS, "base_candidates: base: \"%s\" (0x%08lx)\n",
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "",
          static_cast<unsigned long>(e->e_id));
  ids[0] = 1;
  ids[1] = e->e_id;
  return 0;
}

int kvt_get_nextid(KvtCursorHandle *mc, ID *cursor) {
  ID id = *cursor + 1;
  KvtValue key{sizeof id, &id};
  const int rc = kvt_cursor_get(mc, &key, nullptr, KVT_CUR_SEEK_RANGE);
  if (rc != 0) return rc;
  std::memcpy(cursor, key.mv_data, sizeof id);
  return 0;
}

int search_candidates(Operation *op, Reply *rs, Entry *e, KvtTxnHandle *txn,
                      KvtCursorHandle *mc, ID *ids, ID2L scopes, ID *stack, int lists) {
  int depth = 1;
  CandidateFilter nodes;
  Filter *f = candidate_filter(op, e, &nodes, false, &depth);

  if (stack == nullptr) stack = search_stack(op, &lists);
  ID *own = nullptr;
  if (depth + 1 > lists) {
    own = static_cast<ID *>(ch_malloc(sizeof(ID) * (depth + 1) * IDL_MEM_SIZE));
    stack = own;
  }
  int rc = 0;
  if ((op->ors_deref_aliases & kDerefSearching) != 0)
    rc = search_aliases(op, rs, e->e_id, txn, mc, scopes, stack);
  if (rc == 0) {
    // The candidates stay a superset whatever the filter's reads answer: only the alias step
    // can leave the search short.
    const int frc = kvt_filter_candidates(op, txn, f, ids, stack, stack + IDL_MEM_SIZE);
    if (frc != 0 && frc != KVT_NOTFOUND)
      vds_log(VDS_LOG_TRACE, "kvt_search_candidates: index read failed (rc=%d)\n", frc);
  }
  candidates_selected("kvt", rc, ids);
  ch_free(own);
  return rc;
}

namespace {

// Finds the search base into s.base, dereferencing aliases on the way when the request asks
// for it (candidates collects the alias chain's IDs); *nsubs receives the base's subtree count.
// false once the request was answered: no base, or a failure.
bool find_base(SearchState &s, ID *candidates, ID *nsubs) {
  Operation *op = s.op;
  Reply *rs = s.rs;
  Entry *matched = nullptr;
  for (;;) {
    Entry *e = nullptr;
    const int rc =
        kvt_dn2entry(op, s.txn, s.dc, &op->o_req_ndn, &e, nsubs, 1, &s.walk->sw_outside, s.ec);
    if (rc == KVT_NOTFOUND) {
      matched = e;
      s.base = nullptr;
    } else if (rc == 0) {
      s.base = e;
    } else {
      if (e != nullptr) kvt_entry_return(op, e);
      rs->sr_err = rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER;
      rs->sr_text = rc == LDAP_BUSY ? kServerBusy : kInternalError;
      send_result(op, rs);
      return false;
    }
    rs->sr_err = rc;
    if ((op->ors_deref_aliases & kDerefFinding) == 0) break;
    if (s.base == nullptr && matched != nullptr && is_alias(matched)) {
      const std::size_t stub_len = op->o_req_ndn.bv_len - matched->e_nname.bv_len - 1;
      berval stub{stub_len, op->o_req_ndn.bv_val};
      Entry *target = deref_base(op, rs, matched, &matched, s.txn, candidates, nullptr);
      if (target != nullptr) {
        berval ndn{};
        build_new_dn(&ndn, &target->e_nname, &stub, op_memctx(op));
        op->o_req_ndn = ndn;
        kvt_entry_return(op, target);
        matched = nullptr;
        continue;
      }
    } else if (s.base != nullptr && is_alias(s.base)) {
      s.base = deref_base(op, rs, s.base, &matched, s.txn, candidates, nullptr);
    }
    break;
  }

  if (s.base == nullptr) {
    search_steps::answer_no_base(
        op, rs, matched, KVT_NOTFOUND,
        [](Operation *o, Entry *e, void *) { kvt_entry_return(o, e); }, nullptr);
    return false;
  }
  return true;
}

// Collects the candidates for the search below the base into candidates (stack and lists:
// the thread's scratch lists), with the count of entries in scope into *scope_count (the
// base's subtree count on entry) and the candidates' count into *cand_count. false once the
// request was answered: a failure.
bool gather_candidates(SearchState &s, ID *candidates, ID *stack, int lists, ID *scope_count,
                       ID *cand_count) {
  Operation *op = s.op;
  Reply *rs = s.rs;
  const ID base_id = s.base->e_id;
  s.scopes[0].mid = 1;
  s.scopes[1] = ID2{base_id, KvtValue{0, nullptr}};
  if (op->ors_search_scope == kScopeBase) {
    base_candidate(op->o_bd, s.base, candidates);
    *cand_count = 1;
  } else {
    if (op->ors_search_scope == kScopeOne) {
      ID key = base_id;
      KvtValue k{sizeof key, &key}, d{};
      kvt_cursor_get(s.dc, &k, &d, KVT_CUR_SEEK);
      std::size_t count = 0;
      kvt_cursor_count(s.dc, &count);
      *scope_count = count > 0 ? count - 1 : 0;
    }
    no_ids(candidates);
    const int rc =
        search_candidates(op, rs, s.base, s.txn, s.ec, candidates, s.scopes, stack, lists);
    if (rc != 0) {
      // Without every alias target the search would come back short.
      rs->sr_err = LDAP_OTHER;
      rs->sr_text = kInternalError;
      send_result(op, rs);
      return false;
    }
    rs->sr_err = rc;
    *cand_count = ids_size(candidates);
    if (base_id == 0 || *cand_count == NOID) {
      KvtStat st{};
      if (kvt_stat(s.txn, s.ki->ki_dbis[KVT_ID2E], &st) == 0) {
        if (base_id == 0) *scope_count = st.entries;
        if (*cand_count == NOID) *cand_count = st.entries;
      }
    }
  }
  return true;
}

}  // namespace

int kvt_search(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "=> kvt_search\n");
  SearchState s(op, rs, info_of(op));

  kvt_op_info opinfo{};
  kvt_op_info *moi = &opinfo;
  const int orc = kvt_opinfo_get(op, s.ki, 1, &moi);
  // The record on the stack leaves o_extra when the search ends, failed or not; a borrowed
  // one stays.
  struct OwnOpInfo {
    Operation *op;
    kvt_op_info *mine;
    ~OwnOpInfo() {
      for (OperationExtra **p = &op->o_extra; *p != nullptr; p = &(*p)->oe_next)
        if (*p == &mine->ko_extra) {
          // The thread's cached reader is only reset; one begun for this search alone
          // (no thread context) ends here.
          if (mine->ko_txn != nullptr && (mine->ko_flags & KVT_OPINFO_READER) != 0)
            kvt_txn_reset(mine->ko_txn);
          else if (mine->ko_txn != nullptr)
            kvt_txn_abort(mine->ko_txn);
          *p = mine->ko_extra.oe_next;
          break;
        }
    }
  } own_info{op, &opinfo};
  if (orc != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    send_result(op, rs);
    return rs->sr_err;
  }
  s.txn = moi->ko_txn;

  if (kvt_cursor_take(op, s.txn, s.ki->ki_dbis[KVT_ID2E], &s.ec) != 0 ||
      kvt_cursor_take(op, s.txn, s.ki->ki_dbis[KVT_DN2I], &s.dc) != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    send_result(op, rs);
    return finish(s);
  }
  search_scratch_take(op, &s.scopes, &s.walk);
  s.walk->sw_txn = s.txn;
  s.walk->sw_cursor = s.dc;
  s.walk->sw_scopes = s.scopes;

  // The candidate list is the one the thread's stack keeps behind its lists.
  int lists = 0;
  ID *stack = search_stack(op, &lists);
  // Without a kept stack the candidate list is this search's own (and so are the lists, made
  // when the candidates are chosen).
  std::unique_ptr<ID[]> own_candidates;
  if (stack == nullptr) {
    own_candidates.reset(new ID[IDL_MEM_SIZE]);
    stack = own_candidates.get();
  }
  ID *candidates = stack + static_cast<std::size_t>(lists) * IDL_MEM_SIZE;
  if ((op->ors_deref_aliases & kDerefFinding) != 0) no_ids(candidates);

  ID nsubs = 0;
  if (!find_base(s, candidates, &nsubs)) return finish(s);

  // The base's superiors are out of scope only while the base is the one scope root: alias
  // targets found while searching may lie below them, and a dereferenced base is not the DN
  // looked up.
  KvtAncestors &outside = s.walk->sw_outside;
  if ((op->ors_deref_aliases & kDerefSearching) != 0 || outside.ka_of != s.base->e_id)
    outside.ka_count = 0;

  s.base_walks.open(op, s.base);
  if (!search_steps::base_allows_search(op, rs, s.base, "kvt_search")) return finish(s);

  const std::time_t stoptime = op->o_time + op->ors_time_limit;

  ID scope_count = nsubs;
  ID cand_count = 0;
  const ID base_id = s.base->e_id;
  if (!gather_candidates(s, candidates, stack, lists, &scope_count, &cand_count))
    return finish(s);

  ID cursor = 0;
  ID lastid = NOID;
  ID id = NOID;
  const bool paged = search_steps::paged(op);
  auto *ps = paged ? static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults])
                   : nullptr;
  bool end_of_results = false;
  if (cand_count == 0) {
    vds_log(VDS_LOG_TRACE, "kvt_search: no candidates\n");
    end_of_results = true;
  }
  if (!end_of_results && search_steps::over_unchecked_limit(op, rs, cand_count))
    return finish(s);
  if (!end_of_results && paged) {
    if (!search_steps::paged_begin(op, rs, &cursor)) return finish(s);
    id = kvt_idl_first(candidates, &cursor);
    if (id == NOID) {
      vds_log(VDS_LOG_TRACE, "kvt_search: no paged results candidates\n");
      send_paged_response(op, rs, &lastid);
      rs->sr_err = LDAP_OTHER;
      return finish(s);
    }
    if (id == ps->ps_cookie) id = kvt_idl_next(candidates, &cursor);
    scope_count = cand_count;
  } else if (!end_of_results) {
    // Walk mode visits only the base's own subtree: alias targets found while searching lie
    // outside it, so those searches walk the candidates.
    s.walk_mode = scope_count < cand_count && s.scopes[0].mid == 1;
    if (s.walk_mode) {
      s.walk->sw_id = base_id;
      s.walk->sw_numrdns = 0;
      id = kvt_dn2id_walk(op, s.walk) != 0 ? NOID : s.walk->sw_id;
    } else {
      id = kvt_idl_first(candidates, &cursor);
    }
  }
  if (id == NOID) end_of_results = true;

  const bool range = KVT_IDL_IS_RANGE(candidates);
  // A handful of candidates are mostly far apart in the entry store, each a descent to a leaf
  // not in the cache: the scope test leads the entry cursor there before it reads the
  // candidate's DN record. Longer lists are read in ascending order, leaf after leaf, where
  // the seeks go on from the path they left.
  constexpr ID kLeadCandidates = 8;
  if (!s.walk_mode && !range && cand_count <= kLeadCandidates) s.walk->sw_lead = s.ec;
  // The access walks of the entry at hand, from its DN's making to its release.
  AccessEntryWalks walks;
  auto release = [&](Entry *e) {
    walks.close();
    if (e != s.base) kvt_entry_return(op, e);
  };
  while (!end_of_results) {
    Entry *e = nullptr;
    bool next = false;
    if (search_steps::must_stop(op, rs, stoptime)) return finish(s);
    // Scope.
    if (s.walk_mode) {
      if (!is_candidate(candidates, id)) next = true;
    } else {
      const int in = id == s.looked_ahead ? s.looked_ahead_in : in_scope_listed(s, id);
      s.looked_ahead = NOID;
      if (in == KVT_NOTFOUND) {
        // Not found below.
      } else if (in == 0) {
        vds_log(VDS_LOG_TRACE, "kvt_search: %ld scope not okay\n", static_cast<long>(id));
        next = true;
      }
    }
    // Fetch.
    bool done = false;
    if (!next) {
      if (id == base_id) {
        e = s.base;
      } else {
        KvtValue data{};
        int rc = kvt_id2edata(op, s.ec, id, &data);
        if (rc == KVT_NOTFOUND) {
          next = true;
          if (!s.walk_mode && !range) {
            vds_log(VDS_LOG_TRACE, "kvt_search: candidate %ld not found\n",
                    static_cast<long>(id));
          } else if (!s.walk_mode) {
            rc = kvt_get_nextid(s.ec, &cursor);
            if (rc == KVT_NOTFOUND) {
              done = true;
            } else if (rc != 0) {
              rs->sr_err = LDAP_OTHER;
              rs->sr_text = kErrNextId;
              send_result(op, rs);
              return finish(s);
            } else {
              --cursor;
            }
          }
        } else if (rc != 0) {
          rs->sr_err = LDAP_OTHER;
          rs->sr_text = kErrId2edata;
          send_result(op, rs);
          return finish(s);
        } else {
          rc = kvt_entry_decode(op, s.txn, &data, &e);
          if (rc != 0) {
            rs->sr_err = LDAP_OTHER;
            rs->sr_text = kErrDecode;
            send_result(op, rs);
            return finish(s);
          }
          e->e_id = id;
          e->e_name = berval{0, nullptr};
          e->e_nname = berval{0, nullptr};
        }
      }
    }
    if (done) break;
    if (!next && search_steps::hidden(op, e, e == s.base)) next = true;
    if (!next && e != s.base && build_dn(s, e) != 0) next = true;
    if (!next) walks.open(op, e);
    if (!next && search_steps::send_reference(op, rs, e, 0)) next = true;
    if (!next) {
      rs->sr_err = test_filter(op, e, op->ors_filter_tree);
      if (rs->sr_err != LDAP_COMPARE_TRUE) {
        vds_log(VDS_LOG_TRACE, "kvt_search: %ld does not match filter\n", static_cast<long>(id));
        next = true;
      }
    }
    if (!next) {
      if (paged) {
        if (rs->sr_nentries >= ps->ps_size) {
          release(e);
          send_paged_response(op, rs, &lastid);
          return finish(s);
        }
        lastid = id;
      }
      search_steps::send_entry(
          op, rs, e,
          !s.walk_mode && last_in_scope_listed(s, candidates, &cursor) ? REPLY_LAST_ENTRY : 0);
      release(e);
      e = nullptr;
      if (search_steps::send_ended_search(op, rs)) return finish(s);
    }
    // Next ID.
    if (e != nullptr) release(e);
    rs->sr_entry = nullptr;
    if (s.walk_mode)
      id = kvt_dn2id_walk(op, s.walk) != 0 ? NOID : s.walk->sw_id;
    else
      id = kvt_idl_next(candidates, &cursor);
    if (id == NOID) break;
  }

  search_steps::send_end_of_results(op, rs);
  return finish(s);
}
