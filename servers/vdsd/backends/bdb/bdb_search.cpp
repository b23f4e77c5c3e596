// The bdb and hdb search slot: the base found through the DN index and the entry cache, the
// scope's IDs from the DN index, each entry fetched from the cache under its entry lock (held
// while the entry is sent), the visibility, referral and filter tests, the size and time
// limits, abandon and shutdown, and the final result. A lock conflict of a fetch renews the
// reader transaction and fetches again.
#include <cstring>
#include <ctime>
#include <vector>

#include "access/access.h"
#include "backends/bdb/bdb_candidates.h"
#include "backends/bdb/bdb_store.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/limit_set.h"
#include "daemon/daemon.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "send/send.h"

namespace {

using kvt_ops::control_state;
using kvt_ops::entry_is;
using kvt_ops::send_result;

constexpr int kScopeBase = 0;
constexpr int kScopeOne = 1;
constexpr int kScopeChildren = 3;
constexpr int kDerefSearching = 0x1;
constexpr int kDerefFinding = 0x2;
constexpr char kInternalError[] = "internal error";
constexpr char kServerBusy[] = "ldap server busy";
constexpr char kBadReferral[] = "bad_referral object";

// The answer when the base is missing: the closest existing superior's referrals, the default
// referral, or noSuchObject with the matched DN; sent.
void answer_no_base(Operation *op, Reply *rs, BdbStore &store, Entry *matched) {
  char *matched_dn = nullptr;
  if (matched != nullptr) {
    if (!access_allowed_mask(op, matched, vds_schema.si_ad_entry, nullptr, VDS_ACL_DISCLOSE,
                             nullptr, nullptr)) {
      rs->sr_err = LDAP_NO_SUCH_OBJECT;
    } else {
      matched_dn = kvt_ops::op_strdup(op, matched->e_name.bv_val != nullptr
                                              ? matched->e_name.bv_val
                                              : "");
      rs->sr_matched = matched_dn;
      BervalArray erefs =
          entry_is(matched, vds_schema.si_oc_referral) ? get_entry_referrals(op, matched) : nullptr;
      rs->sr_err = LDAP_REFERRAL;
      if (erefs != nullptr) {
        berval mdn{std::strlen(matched_dn), matched_dn};
        rs->sr_ref = referral_rewrite(erefs, &mdn, &op->o_req_dn, op->ors_search_scope);
        ber_bvarray_free(erefs);
      }
      if (rs->sr_ref == nullptr) rs->sr_err = LDAP_NO_SUCH_OBJECT;
    }
    store.give_back(op, matched);
  } else {
    rs->sr_ref = referral_rewrite(default_referral, nullptr, &op->o_req_dn, op->ors_search_scope);
    rs->sr_err = rs->sr_ref != nullptr ? LDAP_REFERRAL : LDAP_NO_SUCH_OBJECT;
  }
  send_result(op, rs);
  ber_bvarray_free(rs->sr_ref);
  rs->sr_ref = nullptr;
  rs->sr_matched = nullptr;
  if (matched_dn != nullptr) vds_sl_free(matched_dn, op->o_hdr->oh_tmp_memctx);
}

// Whether the entry is left out of the results whatever the filter says: subentries unless
// asked for (and only they when asked for), aliases while dereferencing, glue without
// manageDSAit.
bool hidden(Operation *op, Entry *e, Entry *base, bool manage_dsait) {
  // The subentries control's state with its value bit (control_state masks it away).
  const int cid = vds_cids.sc_subentries;
  const char sub = cid > 0 && cid < VDS_MAX_CIDS ? op->o_ctrl_flags[cid] : VDS_CONTROL_ABSENT;
  const bool sub_present = (sub & VDS_CONTROL_MASK) != 0;
  const bool sub_visible = (sub & VDS_CONTROL_VALUE_BIT) != 0;
  if (entry_is(e, vds_schema.si_oc_subentry)) {
    if (op->ors_search_scope != kScopeBase) {
      if (!sub_visible) return true;
    } else if (sub_present && !sub_visible) {
      return true;
    }
  } else if (sub_visible) {
    return true;
  }
  if ((op->ors_deref_aliases & kDerefSearching) != 0 && entry_is(e, vds_schema.si_oc_alias) &&
      ((op->ors_deref_aliases & kDerefFinding) != 0 || e != base))
    return true;
  return !manage_dsait && entry_is(e, vds_schema.si_oc_glue);
}

// The checks of the base itself: search access, a referral object (without manageDSAit) and
// the assertion control. false once the request was answered.
bool base_allows_search(Operation *op, Reply *rs, Entry *base, bool manage_dsait) {
  PrivilegeMask mask = 0;
  if (!access_allowed_mask(op, base, vds_schema.si_ad_entry, nullptr, VDS_ACL_SEARCH, nullptr,
                           &mask)) {
    rs->sr_err =
        (mask & VDS_ACL_PRIV_DISCLOSE) != 0 ? LDAP_INSUFFICIENT_ACCESS : LDAP_NO_SUCH_OBJECT;
    send_result(op, rs);
    return false;
  }
  if (!manage_dsait && entry_is(base, vds_schema.si_oc_referral)) {
    char *mdn = kvt_ops::op_strdup(op, base->e_name.bv_val);
    BervalArray erefs = get_entry_referrals(op, base);
    rs->sr_err = LDAP_REFERRAL;
    if (erefs != nullptr) {
      berval m{base->e_name.bv_len, mdn};
      rs->sr_ref = referral_rewrite(erefs, &m, &op->o_req_dn, op->ors_search_scope);
      ber_bvarray_free(erefs);
    }
    if (rs->sr_ref == nullptr) rs->sr_text = kBadReferral;
    rs->sr_matched = mdn;
    send_result(op, rs);
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
    rs->sr_matched = nullptr;
    vds_sl_free(mdn, op->o_hdr->oh_tmp_memctx);
    return false;
  }
  if (kvt_ops::assertion_fails(op, base)) {
    rs->sr_err = kvt_ops::kAssertionFailed;
    send_result(op, rs);
    return false;
  }
  return true;
}

ID ids_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0]; }

// What the test of one entry decided.
enum class Outcome { kNext, kSent, kEnd };

// Tests one entry of the scope and sends it (or its continuation reference): kEnd once the
// search was answered (size limit, a closed connection).
Outcome send_candidate(Operation *op, Reply *rs, Entry *e, Entry *base, bool manage_dsait) {
  if (hidden(op, e, base, manage_dsait)) return Outcome::kNext;
  if (!manage_dsait && op->ors_search_scope != kScopeBase &&
      entry_is(e, vds_schema.si_oc_referral)) {
    BervalArray erefs = get_entry_referrals(op, e);
    rs->sr_ref = referral_rewrite(erefs, &e->e_name, nullptr,
                                  op->ors_search_scope == kScopeOne ? kScopeBase
                                                                    : LDAP_SCOPE_SUBTREE);
    rs->sr_entry = e;
    rs->sr_flags = 0;
    op->o_hdr->oh_conn->c_send_search_reference(op, rs);
    rs->sr_entry = nullptr;
    ber_bvarray_free(rs->sr_ref);
    ber_bvarray_free(erefs);
    rs->sr_ref = nullptr;
    return Outcome::kNext;
  }
  if (test_filter(op, e, op->ors_filter_tree) != LDAP_COMPARE_TRUE) return Outcome::kNext;
  rs->sr_attrs = op->ors_attr_list;
  rs->sr_operational_attrs = nullptr;
  rs->sr_ctrls = nullptr;
  rs->sr_entry = e;
  rs->sr_flags = 0;
  rs->sr_err = LDAP_SUCCESS;
  rs->sr_err = op->o_hdr->oh_conn->c_send_search_entry(op, rs);
  rs->sr_attrs = nullptr;
  rs->sr_entry = nullptr;
  if (rs->sr_err == LDAP_SIZELIMIT_EXCEEDED) {
    rs->sr_ref = rs->sr_v2_referrals;
    send_result(op, rs);
    rs->sr_ref = nullptr;
    rs->sr_err = LDAP_SUCCESS;
    return Outcome::kEnd;
  }
  if (rs->sr_err == LDAP_UNAVAILABLE) {
    rs->sr_err = LDAP_OTHER;
    return Outcome::kEnd;
  }
  return Outcome::kSent;
}

// Whether the search must stop before its next entry: abandon, shutdown or the time limit
// (answered here).
bool must_stop(Operation *op, Reply *rs, std::time_t stoptime) {
  if (op->o_abandon.load() != 0) {
    rs->sr_err = RESULT_NO_REPLY;
    send_result(op, rs);
    return true;
  }
  if (vdsd_shutdown != 0) {
    rs->sr_err = LDAP_UNAVAILABLE;
    send_ldap_disconnect(op, rs);
    return true;
  }
  if (op->ors_time_limit != -1 && std::time(nullptr) > stoptime) {
    rs->sr_err = LDAP_TIMELIMIT_EXCEEDED;
    rs->sr_ref = rs->sr_v2_referrals;
    send_result(op, rs);
    rs->sr_ref = nullptr;
    rs->sr_err = LDAP_SUCCESS;
    return true;
  }
  return false;
}

}  // namespace

int bdb_search(Operation *op, Reply *rs) {
  BdbStore store(op);
  vds_log(VDS_LOG_TRACE, "=> %s_search\n", store.name());
  const bool manage_dsait = (control_state(op, vds_cids.sc_manageDSAit) & VDS_CONTROL_MASK) != 0;
  if (store.begin_read(op) != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    send_result(op, rs);
    return rs->sr_err;
  }

  Entry *base = nullptr;
  const int frc =
      repeat_read(op, store, [&] { return store.find(op, &op->o_req_ndn, &base, 1); });
  if (store.not_found(frc)) {
    answer_no_base(op, rs, store, base);
    return rs->sr_err;
  }
  if (frc != 0) {
    if (base != nullptr) store.give_back(op, base);
    if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;
    rs->sr_err = frc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER;
    rs->sr_text = frc == LDAP_BUSY ? kServerBusy : kInternalError;
    send_result(op, rs);
    return rs->sr_err;
  }
  struct BaseHold {
    Operation *op;
    BdbStore &store;
    Entry *e;
    void release() {
      store.give_back(op, e);
      e = nullptr;
    }
    ~BaseHold() { release(); }
  } hold{op, store, base};

  if (!base_allows_search(op, rs, base, manage_dsait)) return rs->sr_err;
  const std::time_t stoptime = op->o_time + op->ors_time_limit;

  // The candidates of the scope, from the DN index and the attribute indices; the base itself
  // is tested from the entry found.
  std::vector<ID> ids(IDL_MEM_SIZE);
  ids[0] = 0;
  if (op->ors_search_scope != kScopeBase) {
    const int rc = bdb_search_candidates(op, store, base, ids.data());
    if (rc != 0 && !store.not_found(rc)) {
      if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;
      rs->sr_err = rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER;
      rs->sr_text = rc == LDAP_BUSY ? kServerBusy : kInternalError;
      send_result(op, rs);
      return rs->sr_err;
    }
    if (store.not_found(rc)) ids[0] = 0;
  }
  const bool with_base = op->ors_search_scope == kScopeBase ||
                         op->ors_search_scope == LDAP_SCOPE_SUBTREE;
  const ID count = op->ors_search_scope == kScopeBase ? 1 : ids_size(ids.data());
  if (op->ors_limit != nullptr && op->ors_limit->ls_size_unchecked != -1 &&
      count > static_cast<ID>(op->ors_limit->ls_size_unchecked)) {
    rs->sr_err = LDAP_ADMINLIMIT_EXCEEDED;
    send_result(op, rs);
    rs->sr_err = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }
  // A search over more entries than the cache holds leaves the entries it loads uncached, so
  // that it does not push out the entries other operations use.
  auto *bi = static_cast<bdb_info *>(op->o_bd->be_private);
  const int find_flag = count > bi->bi_cache.ec_max_entries ? FIND_NO_CACHE : 0;

  if (with_base) {
    if (must_stop(op, rs, stoptime)) return rs->sr_err;
    if (send_candidate(op, rs, base, base, manage_dsait) == Outcome::kEnd) return rs->sr_err;
  }
  // The base is given back before the scope's entries are fetched: a lock conflict there
  // renews the reader transaction, which would end the base's lock while the search still
  // held the entry.
  const ID base_id = base->e_id;
  hold.release();
  base = nullptr;
  ID cursor = 0;
  for (ID id = kvt_idl_first(ids.data(), &cursor); id != NOID;
       id = kvt_idl_next(ids.data(), &cursor)) {
    if (id == base_id) continue;
    if (must_stop(op, rs, stoptime)) return rs->sr_err;
    Entry *e = nullptr;
    const int rc =
        repeat_read(op, store, [&] { return store.find_id(op, id, find_flag, &e); });
    if (store.not_found(rc)) continue;  // gone since the scope was read
    if (rc != 0) {
      if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;
      rs->sr_err = LDAP_OTHER;
      rs->sr_text = kInternalError;
      send_result(op, rs);
      return rs->sr_err;
    }
    // The entry's lock is held while it is sent.
    AccessEntryWalks walks;
    walks.open(op, e);
    const Outcome out = send_candidate(op, rs, e, nullptr, manage_dsait);
    walks.close();
    store.give_back(op, e);
    if (out == Outcome::kEnd) return rs->sr_err;
  }

  rs->sr_ctrls = nullptr;
  rs->sr_ref = rs->sr_v2_referrals;
  rs->sr_err = rs->sr_v2_referrals != nullptr ? LDAP_REFERRAL : LDAP_SUCCESS;
  send_result(op, rs);
  rs->sr_ref = nullptr;
  ber_bvarray_free(rs->sr_v2_referrals);
  rs->sr_v2_referrals = nullptr;
  rs->sr_err = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}
