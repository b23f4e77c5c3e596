// Searches across glued databases: the superior and its subordinates are searched in turn, their
// entries pass straight on, and their results are merged into the one result the glue sends
// (the longest matched DN, all referrals, the controls with only the newest paged-results
// control). A paged search continues from one database to the next, within one request or, when
// a page fills as a database runs out, in the next one through the glue cookie.
#include <cstring>
#include <ctime>

#include "base/run_mode.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/glue_internal.h"
#include "core/operation.h"
#include "core/paged_results_state.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

// A result the glue cannot pass on through another server; it ends the search like the limits.
constexpr int kCannotChain = 0x4111;

constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";

// The cookie handed to the client when the next database is to continue the paged search.
constexpr unsigned char kGlueCookie[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// What one glued search gathers from the results of the databases it searches.
struct GlueState {
  char *matched;
  int matchlen;
  BervalArray refs;
  int nrefs;
  LDAPControl **ctrls;
  int nctrls;
  int err;
};

void *memctx(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

bool paged_active(Operation *op) {
  const int cid = vds_cids.sc_pagedResults;
  return cid != 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) > VDS_CONTROL_IGNORED;
}

PagedResultsState *paged_state(Operation *op) {
  return static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults]);
}

bool dn_match(const berval *a, const berval *b) {
  return a->bv_len == b->bv_len && std::memcmp(a->bv_val, b->bv_val, a->bv_len) == 0;
}

bool is_paged_oid(const char *oid) { return std::strcmp(oid, kPagedResultsOid) == 0; }

bool is_glue_cookie(const berval &cookie) {
  return cookie.bv_len == sizeof kGlueCookie &&
         std::memcmp(cookie.bv_val, kGlueCookie, sizeof kGlueCookie) == 0;
}

// The encoding of a paged-results value {size, cookie} in the operation's memory.
berval encode_paged_value(Operation *op, int size, const berval &cookie) {
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  void *ctx = memctx(op);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &ctx);
  berval value = {0, nullptr};
  const int rc = ber_printf(&ber, "{iO}", size, &cookie);
  BER_ASSERT(rc != -1);
  ber_flatten2(&ber, &value, 1);
  ber_free_buf(&ber);
  return value;
}

// Rewrites the request's paged-results value in place to the page size and an empty cookie.
void rewrite_paged_request(Operation *op, int size) {
  int c = 0;
  for (; op->o_ctrls[c] != nullptr; ++c)
    if (is_paged_oid(op->o_ctrls[c]->ldctl_oid)) break;
  BER_ASSERT(op->o_ctrls[c] != NULL);
  const berval empty = {0, const_cast<char *>("")};
  berval value = encode_paged_value(op, size, empty);
  BER_ASSERT(op->o_ctrls[c]->ldctl_value.bv_len >= value.bv_len);
  std::memcpy(op->o_ctrls[c]->ldctl_value.bv_val, value.bv_val, value.bv_len);
  op->o_ctrls[c]->ldctl_value.bv_len = value.bv_len;
  vds_sl_free(value.bv_val, memctx(op));
}

void clear_cookie(PagedResultsState *ps) {
  ps->ps_cookie = 0;
  BER_BVZERO(&ps->ps_cookieval);
}

// A copy of a control in one block of the operation's memory: record, OID, value.
LDAPControl *copy_control(Operation *op, const LDAPControl *src, const berval *value) {
  const size_t oidlen = std::strlen(src->ldctl_oid);
  const size_t vallen = value->bv_val != nullptr ? value->bv_len + 1 : 0;
  auto *ctrl = static_cast<LDAPControl *>(
      vds_sl_malloc(sizeof(LDAPControl) + oidlen + 1 + vallen, memctx(op)));
  char *p = reinterpret_cast<char *>(ctrl + 1);
  std::memcpy(p, src->ldctl_oid, oidlen + 1);
  ctrl->ldctl_oid = p;
  ctrl->ldctl_critical = src->ldctl_critical;
  if (value->bv_val != nullptr) {
    p += oidlen + 1;
    std::memcpy(p, value->bv_val, value->bv_len);
    p[value->bv_len] = '\0';
    ctrl->ldctl_value = {value->bv_len, p};
  } else {
    BER_BVZERO(&ctrl->ldctl_value);
  }
  return ctrl;
}

int find_paged(LDAPControl **ctrls, int n) {
  for (int i = 0; i < n; ++i)
    if (is_paged_oid(ctrls[i]->ldctl_oid)) return i;
  return -1;
}

// The glue callback's response: entries and the like pass on; results are merged, not sent.
int glue_op_response(Operation *op, Reply *rs) {
  auto *gs = static_cast<GlueState *>(op->o_callback->cb_private);
  switch (rs->sr_type) {
    case REPLY_ENTRY:
      // A database's last entry may be followed by the next database's search.
      rs->sr_flags &= ~REPLY_LAST_ENTRY;
      return RESULT_CONTINUE;
    case REPLY_REFERENCE:
    case REPLY_INTERMEDIATE:
      return RESULT_CONTINUE;
    default:
      break;
  }

  const int err = rs->sr_err;
  if (err == LDAP_SUCCESS || err == LDAP_TIMELIMIT_EXCEEDED || err == LDAP_SIZELIMIT_EXCEEDED ||
      err == LDAP_ADMINLIMIT_EXCEEDED || err == LDAP_NO_SUCH_OBJECT || gs->err != LDAP_SUCCESS)
    gs->err = err;
  if (gs->err == LDAP_SUCCESS) {
    vds_sl_free(gs->matched, memctx(op));
    gs->matched = nullptr;
    gs->matchlen = 0;
  }
  if (gs->err != LDAP_SUCCESS && rs->sr_matched != nullptr) {
    const int len = static_cast<int>(std::strlen(rs->sr_matched));
    if (len > gs->matchlen) {
      vds_sl_free(gs->matched, memctx(op));
      gs->matched = ber_strdup_x(rs->sr_matched, memctx(op));
      gs->matchlen = len;
    }
  }
  for (int i = 0; rs->sr_ref != nullptr && rs->sr_ref[i].bv_val != nullptr; ++i) {
    berval copy;
    ber_dupbv_x(&copy, &rs->sr_ref[i], memctx(op));
    ber_bvarray_add_x(&gs->refs, &copy, memctx(op));
    ++gs->nrefs;
  }
  if (rs->sr_ctrls != nullptr) {
    int n = 0;
    while (rs->sr_ctrls[n] != nullptr) ++n;
    if (paged_active(op) && find_paged(rs->sr_ctrls, n) >= 0) {
      // Only the newest paged-results control stays.
      const int kept = find_paged(gs->ctrls, gs->nctrls);
      if (kept >= 0) {
        vds_sl_free(gs->ctrls[kept], memctx(op));
        gs->ctrls[kept] = gs->ctrls[gs->nctrls - 1];
        gs->ctrls[--gs->nctrls] = nullptr;
      }
    }
    gs->ctrls = static_cast<LDAPControl **>(
        vds_sl_realloc(gs->ctrls, (gs->nctrls + n + 1) * sizeof(LDAPControl *), memctx(op)));
    for (int i = 0; i < n; ++i)
      gs->ctrls[gs->nctrls++] = copy_control(op, rs->sr_ctrls[i], &rs->sr_ctrls[i]->ldctl_value);
    gs->ctrls[gs->nctrls] = nullptr;
  }
  return LDAP_SUCCESS;
}

// A database's result inside the glued search is not the final one.
int glue_op_cleanup(Operation *, Reply *rs) {
  if (rs->sr_type == REPLY_RESULT) rs->sr_type = REPLY_GLUE_RESULT;
  return RESULT_CONTINUE;
}

// Searches the operation's database: for the superior, first the overlays below the glue, then
// its own type.
int glue_sub_search(Operation *op, Reply *rs, BackendDB *b0, OverlayInstance *on) {
  if (op->o_bd == b0 && on->ov_next != nullptr) {
    BackendType *saved = b0->be_info;
    int rc = RESULT_CONTINUE;
    for (OverlayInstance *o = on->ov_next; o != nullptr && rc == RESULT_CONTINUE; o = o->ov_next) {
      if (o->bi_op_search == nullptr) continue;
      b0->be_info = o;
      rc = o->bi_op_search(op, rs);
    }
    b0->be_info = saved;
    if (rc != RESULT_CONTINUE) return rc;
  }
  return op->o_bd->be_info->bi_op_search(op, rs);
}

// Searches d with the request DN set to d's first suffix; a missing suffix entry is no failure.
int search_from_suffix(Operation *op, Reply *rs, BackendDB *b0, OverlayInstance *on,
                       GlueState *gs, BackendDB *d, int scope) {
  const berval dn = op->o_req_dn, ndn = op->o_req_ndn;
  const int saved_scope = op->ors_search_scope;
  op->o_req_dn = d->be_suffix[0];
  op->o_req_ndn = d->be_nsuffix[0];
  op->ors_search_scope = scope;
  const int rc = scope == LDAP_SCOPE_BASE ? d->be_info->bi_op_search(op, rs)
                                          : glue_sub_search(op, rs, b0, on);
  if (gs->err == LDAP_NO_SUCH_OBJECT) gs->err = LDAP_SUCCESS;
  op->o_req_dn = dn;
  op->o_req_ndn = ndn;
  op->ors_search_scope = saved_scope;
  return rc;
}

// Turns the page's paged-results control into one that carries the glue cookie.
void hand_out_glue_cookie(Operation *op, GlueState *gs, int k) {
  const berval cookie = {sizeof kGlueCookie,
                         const_cast<char *>(reinterpret_cast<const char *>(kGlueCookie))};
  berval value = encode_paged_value(op, 0, cookie);
  LDAPControl *old = gs->ctrls[k];
  gs->ctrls[k] = copy_control(op, old, &value);
  vds_sl_free(old, memctx(op));
  vds_sl_free(value.bv_val, memctx(op));
}

}  // namespace

int glue_op_search(Operation *op, Reply *rs) {
  auto *on = static_cast<OverlayInstance *>(op->o_bd->be_info);
  GlueInfo *gi = glue_info_of(on);
  BackendDB *b0 = op->o_bd;
  BackendType *bt = b0->be_info;
  GlueState gs{};
  // Scopes the glue does not know search nothing and are refused.
  gs.err = LDAP_UNWILLING_TO_PERFORM;
  OpCallback cb = {op->o_callback, glue_op_response, glue_op_cleanup, &gs};

  const std::time_t starttime = op->o_time;
  const std::time_t stoptime = std::time(nullptr) + op->ors_time_limit;

  const bool paged = paged_active(op);
  PagedResultsState *ps = paged ? paged_state(op) : nullptr;
  PagedResultsState *cps = paged ? &op->o_hdr->oh_conn->c_paged_state : nullptr;
  if (paged) {
    if (is_glue_cookie(ps->ps_cookieval)) {
      rewrite_paged_request(op, ps->ps_size);
      clear_cookie(ps);
    } else if (ps->ps_cookieval.bv_len == 0) {
      // A new paged search: no database continues an earlier one.
      cps->ps_be = nullptr;
    }
  }

  BackendDB *btmp = glue_back_select(b0, &op->o_req_ndn);
  op->o_bd = btmp;
  b0->be_info = on->ov_stack->os_orig_type;

  const int scope0 = op->ors_search_scope;
  if (scope0 == LDAP_SCOPE_BASE) {
    if (btmp == b0) return RESULT_CONTINUE;
    const int rc = btmp->be_info->bi_op_search != nullptr ? btmp->be_info->bi_op_search(op, rs)
                                                          : LDAP_UNWILLING_TO_PERFORM;
    op->o_bd = b0;
    b0->be_info = bt;
    return rc;
  }

  if (scope0 == LDAP_SCOPE_ONELEVEL || scope0 == LDAP_SCOPE_SUBTREE ||
      scope0 == LDAP_SCOPE_SUBORDINATE) {
    op->o_callback = &cb;
    rs->sr_err = gs.err = LDAP_UNWILLING_TO_PERFORM;
    const int tlimit0 = op->ors_time_limit;
    BackendDB *b1 = btmp;
    berval *nbase = &op->o_req_ndn;

    for (int i = gi->gi_nodes; i >= 0; --i) {
      BackendDB *d;
      berval *pdn;
      if (i == gi->gi_nodes) {
        d = b0;
        pdn = &gi->gi_pdn;
      } else {
        d = gi->gi_n[i].gn_be;
        pdn = &gi->gi_n[i].gn_pdn;
      }
      if (d == nullptr || d->be_info->bi_op_search == nullptr) continue;
      if (!dnIsSuffix(&d->be_nsuffix[0], &b1->be_nsuffix[0])) continue;
      if (op->o_no_subordinate_search && d != b1) continue;
      if (paged && cps->ps_be != nullptr && cps->ps_be != d) continue;

      if (tlimit0 != -1) {
        const std::time_t now = std::time(nullptr);
        op->o_time = now;
        op->ors_time_limit = static_cast<int>(stoptime - now);
        if (op->ors_time_limit <= 0) {
          rs->sr_err = gs.err = LDAP_TIMELIMIT_EXCEEDED;
          break;
        }
      }
      rs->sr_err = LDAP_SUCCESS;
      if (op->o_abandon) break;
      BER_ASSERT(d->be_suffix != NULL);
      BER_ASSERT(d->be_nsuffix != NULL);
      op->o_bd = d;

      const bool below_base = dnIsSuffix(&d->be_nsuffix[0], nbase) &&
                              !dn_match(&d->be_nsuffix[0], nbase);
      if (scope0 == LDAP_SCOPE_ONELEVEL && dn_match(pdn, nbase)) {
        search_from_suffix(op, rs, b0, on, &gs, d, LDAP_SCOPE_BASE);
      } else if (scope0 == LDAP_SCOPE_SUBTREE && dn_match(&d->be_nsuffix[0], nbase)) {
        glue_sub_search(op, rs, b0, on);
      } else if ((scope0 == LDAP_SCOPE_SUBTREE || scope0 == LDAP_SCOPE_SUBORDINATE) &&
                 below_base) {
        // Every entry of a database below the base lies in the search, its suffix entry too.
        search_from_suffix(op, rs, b0, on, &gs, d, LDAP_SCOPE_SUBTREE);
      } else if (dnIsSuffix(nbase, &d->be_nsuffix[0])) {
        glue_sub_search(op, rs, b0, on);
      }

      if (gs.err == LDAP_TIMELIMIT_EXCEEDED || gs.err == LDAP_SIZELIMIT_EXCEEDED ||
          gs.err == LDAP_ADMINLIMIT_EXCEEDED || gs.err == LDAP_NO_SUCH_OBJECT ||
          gs.err == kCannotChain)
        break;
      if (gs.err != LDAP_SUCCESS || !paged) continue;

      // Paged continuation.
      BackendDB *node0 = gi->gi_nodes > 0 ? gi->gi_n[0].gn_be : nullptr;
      cps->ps_be = nullptr;
      if (rs->sr_nentries >= ps->ps_size) {
        if (d != b0 && !(d == node0 && cps->ps_cookie == NOID && cps->ps_cookieval.bv_len == 0))
          cps->ps_be = d;
        if (d != node0 || cps->ps_cookie == NOID) {
          const int k = find_paged(gs.ctrls, gs.nctrls);
          if (k >= 0) {
            BerElement ber;
            ber_init2(&ber, &gs.ctrls[k]->ldctl_value, 0);
            ber_int_t size = 0;
            berval cookie = {0, nullptr};
            const ber_tag_t tag = ber_scanf(&ber, "{im}", &size, &cookie);
            BER_ASSERT(tag != LBER_ERROR);
            if (cookie.bv_len == 0 && d != node0 && gi->gi_nodes > 0) {
              // d has no more entries: the next database continues on the next request.
              cps->ps_be = d == b0 ? gi->gi_n[gi->gi_nodes - 1].gn_be
                                   : gi->gi_n[i > 0 ? i - 1 : 0].gn_be;
              hand_out_glue_cookie(op, &gs, k);
            } else if (cookie.bv_len != 0 && d != b0) {
              cps->ps_be = d;
            }
          }
        }
        break;
      }
      // The page is not full: the next database fills the rest of it. The page size kept in
      // the state stays the client's, since the count of entries sent runs over the whole
      // glued search.
      clear_cookie(ps);
      rewrite_paged_request(op, ps->ps_size - rs->sr_nentries);
    }
    op->ors_search_scope = scope0;
    op->ors_time_limit = tlimit0;
    op->o_time = starttime;
  }

  op->o_callback = cb.cb_next;
  if (op->o_abandon) {
    rs->sr_err = RESULT_NO_REPLY;
  } else {
    rs->sr_err = gs.err;
    rs->sr_matched = gs.matched;
    rs->sr_ref = gs.refs;
  }
  rs->sr_ctrls = gs.ctrls;
  rs->sr_type = REPLY_RESULT;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);

  op->o_bd = b0;
  b0->be_info = bt;
  rs->sr_matched = nullptr;
  rs->sr_ref = nullptr;
  rs->sr_ctrls = nullptr;
  vds_sl_free(gs.matched, memctx(op));
  ber_bvarray_free_x(gs.refs, memctx(op));
  for (int i = 0; i < gs.nctrls; ++i) vds_sl_free(gs.ctrls[i], memctx(op));
  vds_sl_free(gs.ctrls, memctx(op));
  return rs->sr_err;
}
