// The search steps every database backend shares (search_steps.h), and the paged-results
// cookie and response of both families.
#include "backends/kvt/search_steps.h"

#include <cstring>

#include "access/access.h"
#include "backends/kvt/kvt_backend.h"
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
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "send/send.h"

namespace {

// Supplies the steps a store's search strings together, and the paged-results cookie check and
// response. The steps talk through the Reply: each sets a code, referrals or a matched name,
// sends, and then clears the pointers it put there, so that the next send finds nothing stale. A
// bool result tells the caller whether the request is already answered or over, and the caller
// must then send nothing more. Paging state sits both in the request's control slot and on the
// connection, where each paged response records its cookie and running count.
constexpr int kScopeBase = 0;
constexpr int kScopeOne = 1;
constexpr int kScopeSubtree = 2;
constexpr int kAssertionFailed = 122;  // assertionFailed
constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
constexpr char kBadReferral[] = "bad_referral object";
constexpr char kPagedSizeZero[] = "search abandoned by pagedResult size=0";
constexpr char kCookieInvalid[] = "paged results cookie is invalid";
constexpr char kCookieOld[] = "paged results cookie is invalid or old";

void *op_memctx(Operation *op) { return op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr; }

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// The source needs no terminator, as exactly len bytes are copied and one is added. The copy
// belongs to the operation's memory context and must be freed with that same context.
char *op_strdup(Operation *op, const char *s, std::size_t len) {
  auto *out = static_cast<char *>(vds_sl_malloc(len + 1, op_memctx(op)));
  std::memcpy(out, s, len);
  out[len] = '\0';
  return out;
}

// Once the known bit is set, the cached bits answer alone and oc is not looked at; until then the
// entry's classes are examined, and a null oc counts as "not of this class". The relaxed load is
// enough because no other data is read on the strength of these bits.
bool has_class(Entry *e, ObjectClass *oc, vds_mask_t bit) {
  const auto bits = e->e_class_bits.load(std::memory_order_relaxed);
  if ((bits & VDS_OC_BITS_KNOWN) != 0) return (bits & bit) != 0;
  return oc != nullptr && is_entry_objectclass(e, oc, VDS_OCF_SET_FLAGS);
}
bool is_alias(Entry *e) { return has_class(e, vds_schema.si_oc_alias, VDS_OC_ALIAS); }
bool is_referral(Entry *e) { return has_class(e, vds_schema.si_oc_referral, VDS_OC_REFERRAL); }
bool is_subentry(Entry *e) { return has_class(e, vds_schema.si_oc_subentry, VDS_OC_SUBENTRY); }
bool is_glue(Entry *e) { return has_class(e, vds_schema.si_oc_glue, VDS_OC_GLUE); }

// A plain list holds its count in slot 0, a range its first and last ID in slots 1 and 2. The list
// {3, 4, 8, 10} has 3 IDs; a range from 5 to 9 has 9 - 5 + 1 = 5.
ID ids_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0]; }

PagedResultsState *paged_state(Operation *op) {
  return static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults]);
}

}  // namespace

namespace search_steps {

// An id outside 1 to VDS_MAX_CIDS - 1 reads as an absent control, which keeps the array index in
// bounds.
char control_state(Operation *op, int cid) {
  return cid > 0 && cid < VDS_MAX_CIDS ? op->o_ctrl_flags[cid] : VDS_CONTROL_ABSENT;
}

bool manage_dsait(Operation *op) {
  return (control_state(op, vds_cids.sc_manageDSAit) & VDS_CONTROL_MASK) != 0;
}

bool paged(Operation *op) {
  return control_state(op, vds_cids.sc_pagedResults) > VDS_CONTROL_IGNORED;
}

void answer_no_base(Operation *op, Reply *rs, Entry *matched, int not_found, GiveBack give,
                    void *store) {
  const char *matched_dn = nullptr;
  BervalArray erefs = nullptr;
  if (matched != nullptr) {
    // Without the disclose right the client learns neither the superior's name nor its referrals,
    // and the code becomes noSuchObject even when an alias error was set before.
    if (!access_allowed_mask(op, matched, vds_schema.si_ad_entry, nullptr, VDS_ACL_DISCLOSE,
                             nullptr, nullptr)) {
      rs->sr_err = LDAP_NO_SUCH_OBJECT;
    } else {
      // The name and the referrals are taken now because give() hands the entry back before the
      // reply is sent, and sr_matched must outlive it.
      matched_dn = op_strdup(op, matched->e_name.bv_val != nullptr ? matched->e_name.bv_val : "",
                             matched->e_name.bv_len);
      if (is_referral(matched)) erefs = get_entry_referrals(op, matched);
      if (rs->sr_err == not_found) rs->sr_err = LDAP_REFERRAL;
      rs->sr_matched = matched_dn;
    }
    give(op, matched, store);
    // erefs is set only in the branch that also set matched_dn, so strlen never meets a null here.
    if (erefs != nullptr) {
      berval mdn{std::strlen(matched_dn), const_cast<char *>(matched_dn)};
      rs->sr_ref = referral_rewrite(erefs, &mdn, &op->o_req_dn, op->ors_search_scope);
      ber_bvarray_free(erefs);
    }
  } else {
    rs->sr_ref = referral_rewrite(default_referral, nullptr, &op->o_req_dn, op->ors_search_scope);
    rs->sr_err = rs->sr_ref != nullptr ? LDAP_REFERRAL : LDAP_NO_SUCH_OBJECT;
  }
  send_result(op, rs);
  ber_bvarray_free(rs->sr_ref);
  rs->sr_ref = nullptr;
  if (matched_dn != nullptr) vds_sl_free(const_cast<char *>(matched_dn), op_memctx(op));
  rs->sr_matched = nullptr;
}

bool base_allows_search(Operation *op, Reply *rs, Entry *base, const char *name) {
  PrivilegeMask mask = 0;
  // The check fills mask even when it refuses, so one call yields both the decision and the
  // disclose privilege that picks the refusal code.
  if (!access_allowed_mask(op, base, vds_schema.si_ad_entry, nullptr, VDS_ACL_SEARCH, nullptr,
                           &mask)) {
    rs->sr_err =
        (mask & VDS_ACL_PRIV_DISCLOSE) != 0 ? LDAP_INSUFFICIENT_ACCESS : LDAP_NO_SUCH_OBJECT;
    send_result(op, rs);
    return false;
  }
  if (!manage_dsait(op) && is_referral(base)) {
    const char *mdn = op_strdup(op, base->e_name.bv_val, base->e_name.bv_len);
    BervalArray erefs = get_entry_referrals(op, base);
    rs->sr_err = LDAP_REFERRAL;
    if (erefs != nullptr) {
      berval m{base->e_name.bv_len, const_cast<char *>(mdn)};
      rs->sr_ref = referral_rewrite(erefs, &m, &op->o_req_dn, op->ors_search_scope);
      ber_bvarray_free(erefs);
      // The text is set only when the entry had referral values and none came through the
      // rewriting; an entry without values is answered with no text.
      if (rs->sr_ref == nullptr) rs->sr_text = kBadReferral;
    }
    vds_log(VDS_LOG_TRACE, "%s: entry is referral\n", name);
    rs->sr_matched = mdn;
    send_result(op, rs);
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
    vds_sl_free(const_cast<char *>(mdn), op_memctx(op));
    rs->sr_matched = nullptr;
    return false;
  }
  if (control_state(op, vds_cids.sc_assert) != 0) {
    auto *assertion = static_cast<Filter *>(op->o_controls[vds_cids.sc_assert]);
    // Only a definite true lets the search go on: an assertion that evaluates to undefined is
    // refused just like a false one.
    if (test_filter(op, base, assertion) != LDAP_COMPARE_TRUE) {
      rs->sr_err = kAssertionFailed;
      send_result(op, rs);
      return false;
    }
  }
  return true;
}

bool hidden(Operation *op, Entry *e, bool is_base) {
  const char sub = control_state(op, vds_cids.sc_subentries);
  const bool sub_present = (sub & VDS_CONTROL_MASK) != 0;
  const bool sub_visible = (sub & VDS_CONTROL_VALUE_BIT) != 0;
  if (is_subentry(e)) {
    // A base search names the entry itself, so a subentry shows there even without the control; it
    // is hidden only when the control was sent with its value bit clear. In the wider scopes the
    // value bit must be set for it to show.
    if (op->ors_search_scope != kScopeBase) {
      if (!sub_visible) return true;
    } else if (sub_present && !sub_visible) {
      return true;
    }
  } else if (sub_visible) {
    return true;
  }
  if ((op->ors_deref_aliases & kDerefSearching) != 0 && is_alias(e) &&
      ((op->ors_deref_aliases & kDerefFinding) != 0 || !is_base))
    return true;
  return !manage_dsait(op) && is_glue(e);
}

bool must_stop(Operation *op, Reply *rs, std::time_t stoptime) {
  // The abandon is tested first, so an abandoned operation gets no reply even during a shutdown or
  // past its time limit.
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
  // A limit of -1 means none, and the clock is then not read. The comparison is strict: with
  // stoptime 100 the search still goes on in second 100 and stops in second 101.
  if (op->ors_time_limit != -1 && std::time(nullptr) > stoptime) {
    rs->sr_err = LDAP_TIMELIMIT_EXCEEDED;
    // The collected referrals are only lent to sr_ref, so it is cleared after the send and not
    // freed.
    rs->sr_ref = rs->sr_v2_referrals;
    send_result(op, rs);
    rs->sr_ref = nullptr;
    rs->sr_err = LDAP_SUCCESS;
    return true;
  }
  return false;
}

bool over_unchecked_limit(Operation *op, Reply *rs, ID count) {
  // A count equal to the limit passes: with a limit of 1000, 1000 candidates go on and 1001 are
  // refused. -1 means no limit.
  if (op->ors_limit == nullptr || op->ors_limit->ls_size_unchecked == -1 ||
      count <= static_cast<ID>(op->ors_limit->ls_size_unchecked))
    return false;
  rs->sr_err = LDAP_ADMINLIMIT_EXCEEDED;
  send_result(op, rs);
  rs->sr_err = LDAP_SUCCESS;
  return true;
}

bool send_reference(Operation *op, Reply *rs, Entry *e, int flags) {
  if (manage_dsait(op) || op->ors_search_scope == kScopeBase || !is_referral(e)) return false;
  BervalArray erefs = get_entry_referrals(op, e);
  // In a one-level search the referral object already sits on the level searched, so the client is
  // to continue with base scope there; a subtree search continues as a subtree.
  rs->sr_ref = referral_rewrite(erefs, &e->e_name, nullptr,
                                op->ors_search_scope == kScopeOne ? kScopeBase : kScopeSubtree);
  rs->sr_entry = e;
  rs->sr_flags = flags;
  op->o_hdr->oh_conn->c_send_search_reference(op, rs);
  rs->sr_entry = nullptr;
  // The rewritten array and the entry's own are separate allocations, and both are freed here once
  // the reference is out.
  ber_bvarray_free(rs->sr_ref);
  ber_bvarray_free(erefs);
  rs->sr_ref = nullptr;
  return true;
}

int send_entry(Operation *op, Reply *rs, Entry *e, int flags) {
  // The fields are set anew for each entry, so that controls or operational attributes left by an
  // earlier reply do not go out with this one.
  rs->sr_attrs = op->ors_attr_list;
  rs->sr_operational_attrs = nullptr;
  rs->sr_ctrls = nullptr;
  rs->sr_entry = e;
  rs->sr_flags = flags;
  rs->sr_err = LDAP_SUCCESS;
  rs->sr_err = op->o_hdr->oh_conn->c_send_search_entry(op, rs);
  rs->sr_attrs = nullptr;
  rs->sr_entry = nullptr;
  return rs->sr_err;
}

bool send_ended_search(Operation *op, Reply *rs) {
  if (rs->sr_err == LDAP_SIZELIMIT_EXCEEDED) {
    rs->sr_ref = rs->sr_v2_referrals;
    send_result(op, rs);
    rs->sr_ref = nullptr;
    rs->sr_err = LDAP_SUCCESS;
    return true;
  }
  // Sender codes other than these two fall through to false, so a failure that concerns one entry
  // does not end the search.
  if (rs->sr_err == LDAP_UNAVAILABLE) {
    rs->sr_err = LDAP_OTHER;
    return true;
  }
  return false;
}

bool paged_begin(Operation *op, Reply *rs, ID *cursor) {
  const int rc = parse_paged_cookie(op, rs);
  if (rc != 0) {
    rs->sr_err = rc;
    send_result(op, rs);
    return false;
  }
  PagedResultsState *ps = paged_state(op);
  *cursor = ps->ps_cookie;
  // Size 0 ends the search only when there is a cookie to give up; with a cursor of 0 the request
  // goes on as a search.
  if (*cursor != 0 && ps->ps_size == 0) {
    rs->sr_err = LDAP_SUCCESS;
    rs->sr_text = kPagedSizeZero;
    send_result(op, rs);
    return false;
  }
  return true;
}

void send_end_of_results(Operation *op, Reply *rs) {
  rs->sr_ctrls = nullptr;
  rs->sr_ref = rs->sr_v2_referrals;
  rs->sr_err = rs->sr_v2_referrals != nullptr ? LDAP_REFERRAL : LDAP_SUCCESS;
  rs->sr_entry = nullptr;
  if (paged(op))
    send_paged_response(op, rs, nullptr);
  else
    send_result(op, rs);
  rs->sr_ref = nullptr;
  rs->sr_err = LDAP_SUCCESS;
}

Entry *follow_alias_chain(Operation *op, Reply *rs, Entry *e, Entry **matched, ID *chain,
                          ID *visited, const AliasReader &reader) {
  // This code and text are set in advance for the returns that set none of their own: the depth
  // limit and an ID that visited already holds.
  rs->sr_err = LDAP_ALIAS_DEREF_PROBLEM;
  rs->sr_text = "maximum deref depth exceeded";
  for (;;) {
    *matched = e;
    // The chain's length is tested before the alias is added. With be_max_deref 2, two aliases are
    // followed and a third is refused.
    if (ids_size(chain) >= static_cast<ID>(op->o_bd->be_max_deref)) return nullptr;
    if (visited != nullptr && kvt_idl_insert(visited, e->e_id) != 0) return nullptr;
    // The insert fails for an ID already in the list, which is how a chain that comes back to
    // itself shows up.
    if (kvt_idl_insert(chain, e->e_id) != 0) {
      rs->sr_err = LDAP_ALIAS_PROBLEM;
      rs->sr_text = "circular alias";
      return nullptr;
    }
    berval ndn{};
    if (get_alias_dn(e, &ndn, &rs->sr_err, &rs->sr_text) != 0) return nullptr;
    Entry *target = nullptr;
    const int rc = reader.find(op, &ndn, &target, reader.store);
    if (rc != 0) {
      // A failed look-up may still hand out an entry, which has to be given back before any
      // return.
      if (target != nullptr) reader.give(op, target, reader.store);
      if (reader.stop != nullptr && reader.stop(rc, reader.store)) {
        rs->sr_err = rc;
        rs->sr_text = nullptr;
        return nullptr;
      }
      rs->sr_err = LDAP_ALIAS_PROBLEM;
      rs->sr_text = "aliasedObject not found";
      return nullptr;
    }
    // The alias is given back only once its target is in hand, so every failure above leaves
    // *matched holding an entry the caller must release.
    reader.give(op, *matched, reader.store);
    *matched = nullptr;
    e = target;
    if (!is_alias(e)) {
      rs->sr_err = LDAP_SUCCESS;
      rs->sr_text = nullptr;
      return e;
    }
  }
}

}  // namespace search_steps

int parse_paged_cookie(Operation *op, Reply *rs) {
  PagedResultsState *ps = paged_state(op);
  BER_ASSERT(ps != nullptr);
  const berval &cookie = ps->ps_cookieval;
  // An empty cookie starts a new paged search, so the cookie remembered on the connection is
  // forgotten.
  if (cookie.bv_len == 0) {
    op->o_hdr->oh_conn->c_paged_state.ps_cookie = 0;
    return 0;
  }
  // send_paged_response writes the cookie as the raw bytes of an ID, so no other length can be one
  // of its own.
  if (cookie.bv_len != sizeof(ID)) {
    rs->sr_text = kCookieInvalid;
    return LDAP_PROTOCOL_ERROR;
  }
  ID id = 0;
  std::memcpy(&id, cookie.bv_val, sizeof id);
  // Only the last cookie is accepted. If that was 40, then 41 is a protocol error, 30 is refused
  // as old, and 40 goes on.
  if (id > ps->ps_cookie) {
    rs->sr_text = kCookieInvalid;
    return LDAP_PROTOCOL_ERROR;
  }
  if (id < ps->ps_cookie) {
    rs->sr_text = kCookieOld;
    return LDAP_UNWILLING_TO_PERFORM;
  }
  return 0;
}

void send_paged_response(Operation *op, Reply *rs, ID *lastid) {
  vds_log(VDS_LOG_ARGS, "send_paged_response: lastid=0x%08lx nentries=%d\n",
          static_cast<unsigned long>(lastid != nullptr ? *lastid : 0), rs->sr_nentries);
  PagedResultsState *ps = paged_state(op);
  // The cookie points into this local copy, which must live until ber_printf has encoded it.
  ID id = lastid != nullptr ? *lastid : 0;
  berval cookie{0, const_cast<char *>("")};
  if (lastid != nullptr) cookie = berval{sizeof id, reinterpret_cast<char *>(&id)};
  Connection *conn = op->o_hdr->oh_conn;
  conn->c_paged_state.ps_cookie = id;
  // The count runs over all pages: a request that came with 20 and sent 5 entries stores 25.
  conn->c_paged_state.ps_count = ps->ps_count + rs->sr_nentries;

  BerElement ber;
  ber_init2(&ber, nullptr, LBER_USE_DER);
  auto *ctrl = static_cast<LDAPControl *>(vds_sl_calloc(1, sizeof(LDAPControl), op_memctx(op)));
  // The size estimate goes out as 0, which in this control means unknown; an empty cookie tells
  // the client that there are no more pages.
  if (ber_printf(&ber, "{iO}", 0, &cookie) == -1 ||
      ber_flatten2(&ber, &ctrl->ldctl_value, 0) == -1) {
    vds_sl_free(ctrl, op_memctx(op));
    ber_free_buf(&ber);
    return;
  }
  ctrl->ldctl_oid = const_cast<char *>(kPagedResultsOid);
  ctrl->ldctl_critical = 0;
  LDAPControl *ctrls[2] = {ctrl, nullptr};
  vds_add_ctrls(op, rs, ctrls);
  rs->sr_err = LDAP_SUCCESS;
  send_result(op, rs);
  // ber_flatten2 was told not to copy, so the control's value points into this buffer, which may
  // be freed only after the send.
  ber_free_buf(&ber);
}
