// Serving the refresh of a sync search: the decision between an empty answer, the entries
// changed since the consumer's cookie (with a present phase) and a full refresh; the response
// callback that gives every entry its state control and the result its done control; and the
// internal searches on entryCSN (the maximum scan, the cookie probe, the present scan).
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "daemon/daemon.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/limit_set.h"
#include "base/log.h"
#include "send/send.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "core/filter.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr char kIllegalDeref[] = "illegal value for derefAliases";
constexpr char kNewerThanProvider[] = "consumer state is newer than provider!";
constexpr char kStaleCookie[] = "sync cookie is stale";

// Room for a CSN (at most 64 bytes) and the filter around it.
constexpr std::size_t kCsnFilterSize = 76;

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// The index of the element of that server id in a sorted set, or -1.
int find_sid(const int *sids, int count, int sid) {
  for (int i = 0; i < count; ++i)
    if (sids[i] == sid) return i;
  return -1;
}

// This server's id in the cookies it composes: none when it is 0.
int own_cookie_sid() { return vds_serverID != 0 ? vds_serverID : -1; }

// The context CSN set as the search begins, in the operation's memory.
struct Snapshot {
  BervalArray csns = nullptr;
  int *sids = nullptr;
  int count = 0;
  int dirty = 0;
};

Snapshot take_snapshot(Operation *op, ProviderInfo *pi) {
  Snapshot s;
  void *ctx = memctx_of(op);
  ldap_pvt_thread_rdwr_rlock(&pi->pi_csn_lock);
  if (pi->pi_numcsns > 0) {
    s.count = pi->pi_numcsns;
    ber_bvarray_dup_x(&s.csns, pi->pi_ctxcsn, ctx);
    s.sids = static_cast<int *>(vds_sl_malloc(s.count * sizeof(int), ctx));
    std::memcpy(s.sids, pi->pi_sids, s.count * sizeof(int));
  }
  s.dirty = pi->pi_dirty;
  ldap_pvt_thread_rdwr_runlock(&pi->pi_csn_lock);
  return s;
}

// Takes element i out of the cookie's lists; the later ones move down.
void drop_cookie_csn(SyncCookie *cookie, int i, void *ctx) {
  ber_memfree_x(cookie->sc_ctxcsn[i].bv_val, ctx);
  for (int k = i; k + 1 < cookie->sc_numcsns; ++k) {
    cookie->sc_ctxcsn[k] = cookie->sc_ctxcsn[k + 1];
    cookie->sc_sids[k] = cookie->sc_sids[k + 1];
  }
  --cookie->sc_numcsns;
  cookie->sc_ctxcsn[cookie->sc_numcsns] = berval{0, nullptr};
}

void discard_cookie_csns(SyncCookie *cookie, void *ctx) {
  if (cookie->sc_ctxcsn != nullptr) ber_bvarray_free_x(cookie->sc_ctxcsn, ctx);
  if (cookie->sc_sids != nullptr) vds_sl_free(cookie->sc_sids, ctx);
  cookie->sc_ctxcsn = nullptr;
  cookie->sc_sids = nullptr;
  cookie->sc_numcsns = 0;
}

// Drops the cookie's CSNs of server ids the provider does not know.
void drop_unknown_sids(SyncCookie *cookie, const Snapshot &s, void *ctx) {
  for (int i = 0; i < cookie->sc_numcsns;) {
    int j = i;
    while (j < s.count && s.sids[j] < cookie->sc_sids[i]) ++j;
    if (j >= s.count || s.sids[j] != cookie->sc_sids[i])
      drop_cookie_csn(cookie, i, ctx);
    else
      ++i;
  }
}

// The outcome of comparing a cleaned cookie with the snapshot.
struct CookieVerdict {
  bool changed = false;
  bool newer_own = false;  // this server's CSN in the cookie is newer than the provider's
  bool unmatched = false;  // a sid of the cookie has no element (a cookie with repeated sids)
  berval mincsn{0, nullptr};
};

CookieVerdict compare_cookie(const SyncCookie *cookie, const Snapshot &s) {
  CookieVerdict v;
  berval maxcsn{0, nullptr};
  int j = 0;
  for (int i = 0; i < cookie->sc_numcsns; ++i) {
    while (j < s.count && s.sids[j] < cookie->sc_sids[i]) ++j;
    if (j >= s.count || s.sids[j] != cookie->sc_sids[i]) {
      v.unmatched = true;
      return v;
    }
    berval *csn = &cookie->sc_ctxcsn[i];
    if (maxcsn.bv_val == nullptr || vds_csn_cmp(csn, &maxcsn) > 0) maxcsn = *csn;
    const int order = vds_csn_cmp(csn, &s.csns[j]);
    if (order < 0) {
      v.changed = true;
      if (v.mincsn.bv_val == nullptr || vds_csn_cmp(csn, &v.mincsn) < 0) v.mincsn = *csn;
    } else if (order > 0 && s.sids[j] == vds_serverID) {
      v.newer_own = true;
      return v;
    }
  }
  if (v.mincsn.bv_val == nullptr) v.mincsn = maxcsn;
  return v;
}

// Narrows the search to the entries changed since the CSN: (&(entryCSN>=csn)F).
bool narrow_to_changes(Operation *op, const berval &csn) {
  char text[kCsnFilterSize];
  const int n = std::snprintf(text, sizeof text, "(entryCSN>=%.*s)", static_cast<int>(csn.bv_len),
                              csn.bv_val);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return false;
  Filter *clause = str2filter_x(op, text);
  if (clause == nullptr) return false;
  auto *conj = static_cast<Filter *>(vds_sl_calloc(1, sizeof(Filter), memctx_of(op)));
  conj->f_kind = VDS_FILTER_AND;
  conj->f_list = clause;
  clause->f_link = op->ors_filter_tree;
  op->ors_filter_tree = conj;
  filter2bv_x(op, conj, &op->ors_filter_text);
  return true;
}

// The reply's control array of two slots in operation memory, owned by the reply.
LDAPControl **reply_controls(Operation *op, Reply *rs) {
  auto **ctrls =
      static_cast<LDAPControl **>(vds_sl_calloc(2, sizeof(LDAPControl *), memctx_of(op)));
  rs->sr_ctrls = ctrls;
  rs->sr_flags |= REPLY_CTRLS_FREE;
  return ctrls;
}

Attribute *entry_csn_of(Reply *rs) {
  AttributeDescription *ad = vds_schema.si_ad_entryCSN;
  if (Attribute *a = attr_find(rs->sr_entry->e_attrs, ad)) return a;
  return attr_find(rs->sr_operational_attrs, ad);
}

// Whether the entry goes to the consumer, by its CSN: not when the consumer made it, not when
// it is newer than the snapshot (refresh only), not when the cookie covers it.
bool entry_wanted(Operation *op, const char *dn, RefreshState *rf, SyncRequestState *srs,
                  Attribute *a) {
  berval *csn = &a->a_vals[0];
  const int sid = vds_parse_csn_sid(csn);
  const SyncCookie &cookie = srs->srq_cookie;
  if (sid >= 0 && sid == cookie.sc_sid && cookie.sc_numcsns > 0) {
    vds_log(VDS_LOG_SYNC, "Entry %s changed by peer, ignored\n", dn);
    return false;
  }
  if ((sync_state_byte(op) & VDS_SYNC_MODE_PERSIST) == 0) {
    const int j = find_sid(rf->rf_sids, rf->rf_numcsns, sid);
    if (j >= 0 && vds_csn_cmp(csn, &rf->rf_ctxcsn[j]) > 0) {
      vds_log(VDS_LOG_SYNC, "Entry %s CSN %s greater than snapshot %s\n", dn,
              csn->bv_val, rf->rf_ctxcsn[j].bv_val);
      return false;
    }
  }
  if (cookie.sc_numcsns > 0) {
    const int j = find_sid(cookie.sc_sids, cookie.sc_numcsns, sid);
    if (j >= 0 && vds_csn_cmp(csn, &cookie.sc_ctxcsn[j]) <= 0) {
      vds_log(VDS_LOG_SYNC, "Entry %s CSN %s older or equal to ctx %s\n", dn,
              csn->bv_val, cookie.sc_ctxcsn[j].bv_val);
      return false;
    }
  }
  return true;
}

int send_entry_state(Operation *op, Reply *rs, RefreshState *rf, SyncRequestState *srs) {
  if (rs->sr_entry == nullptr) {
    vds_log(VDS_LOG_ANY, "bogus referral in context\n");
    return RESULT_CONTINUE;
  }
  Attribute *a = entry_csn_of(rs);
  if (a != nullptr && a->a_vals != nullptr && a->a_vals[0].bv_val != nullptr) {
    if (!entry_wanted(op, rs->sr_entry->e_name.bv_val, rf, srs, a)) return 0;
  } else {
    a = nullptr;
  }
  ProviderInfo *pi = provider_of(rf->rf_instance);
  LDAPControl **ctrls = reply_controls(op, rs);
  berval cookie{0, nullptr};
  if (pi->pi_nopresent && pi->pi_use_hint && a != nullptr) {
    berval one[2] = {a->a_vals[0], {0, nullptr}};
    vds_compose_sync_cookie(op, &cookie, one, srs->srq_cookie.sc_rid, own_cookie_sid());
  }
  rs->sr_err = syncprov_state_ctrl(op, rs, rs->sr_entry, VDS_SYNC_ADD, ctrls, 0,
                                   cookie.bv_val != nullptr, &cookie);
  return RESULT_CONTINUE;
}

// Takes the search out of pi_searches when it is still there: whether it was.
bool unlink_search(ProviderInfo *pi, PersistentSearch *ps) {
  MutexLock searches(&pi->pi_searches_mutex);
  for (PersistentSearch **link = &pi->pi_searches; *link != nullptr; link = &(*link)->ps_next) {
    if (*link == ps) {
      *link = ps->ps_next;
      return true;
    }
  }
  return false;
}

// The end of a refresh and persist refresh: the refresh-done message, then the hand-over of the
// search to the overlay, which from now on sends it every change.
int switch_to_persist(Operation *op, Reply *rs, RefreshState *rf, berval *cookie) {
  PersistentSearch *ps = rf->rf_search;
  ProviderInfo *pi = provider_of(rf->rf_instance);
  syncprov_sendinfo(op, rs,
                    (rf->rf_flags & RF_PRESENT) != 0 ? VDS_SYNC_INFO_REFRESH_PRESENT
                                                     : VDS_SYNC_INFO_REFRESH_DELETE,
                    (rf->rf_flags & RF_CHANGED) != 0 ? cookie : nullptr, 1, nullptr, 0);
  Connection *c = op->o_hdr->oh_conn;
  MutexLock conn(&c->c_mutex);
  if (op->o_abandon.load() != 0) {
    // Abandoned or cancelled meanwhile: the result goes out only as a cancel's answer (118).
    rs->sr_err = RESULT_NO_REPLY;
    return RESULT_CONTINUE;
  }
  // Writers read the client's operation under pi_searches_mutex: it is swapped under it too.
  MutexLock searches(&pi->pi_searches_mutex);
  MutexLock lock(&ps->ps_mutex);
  ps->ps_flags &= ~PS_REFRESHING;
  syncprov_detach_op(op, ps, rf->rf_instance);
  if (ps->ps_queue_head != nullptr && (ps->ps_flags & PS_QUEUED) == 0) syncprov_qstart(ps);
  return 0;
}

int finish_refresh(Operation *op, Reply *rs, RefreshState *rf, SyncRequestState *srs) {
  berval cookie{0, nullptr};
  if ((rf->rf_flags & RF_CHANGED) != 0 && rf->rf_numcsns > 0) {
    vds_compose_sync_cookie(op, &cookie, rf->rf_ctxcsn, srs->srq_cookie.sc_rid, own_cookie_sid());
    vds_log(VDS_LOG_SYNC, "syncprov_search_response: cookie=%s\n", cookie.bv_val);
  }
  if (rf->rf_search != nullptr) return switch_to_persist(op, rs, rf, &cookie);
  LDAPControl **ctrls = reply_controls(op, rs);
  rs->sr_err = syncprov_done_ctrl(op, rs, ctrls, 0, cookie.bv_val != nullptr, &cookie,
                                  (rf->rf_flags & RF_PRESENT) == 0 ? 1 : 0);
  return RESULT_CONTINUE;
}

// A refresh and persist search whose refresh failed leaves pi_searches. Whatever frees a search
// before its persist phase (abandon, cancel, the closing of its connection, a changed base) marks
// its operation abandoned under the connection's mutex first; so a search not abandoned then is
// still there, and either this takes it out of the list or the one who did owns it.
void end_failed_refresh(Operation *op, RefreshState *rf) {
  PersistentSearch *ps = rf->rf_search;
  rf->rf_search = nullptr;
  ProviderInfo *pi = provider_of(rf->rf_instance);
  Connection *c = op->o_hdr->oh_conn;
  MutexLock conn(&c->c_mutex);
  if (op->o_abandon.load() == 0 && unlink_search(pi, ps)) syncprov_free_syncop(ps);
}

// The end of the search's operation, whatever its result. Writers test the client's operation
// only under pi_searches_mutex and skip an abandoned one: taking the mutex once makes sure that
// none still tests it when its memory goes.
int refresh_cleanup(Operation *op, Reply *rs) {
  if (rs->sr_type != REPLY_RESULT) return 0;
  auto *rf = static_cast<RefreshState *>(op->o_callback->cb_private);
  MutexLock searches(&provider_of(rf->rf_instance)->pi_searches_mutex);
  return 0;
}

// ---- Internal searches on entryCSN -------------------------------------------------------------

// What the internal searches' callbacks share.
struct CsnScan {
  Operation *op = nullptr;  // the internal search
  int mode = 0;
  bool found = false;
  berval maxcsn{0, nullptr};  // CSN_SCAN_MAX: the largest CSN of this server seen
  char maxbuf[LDAP_PVT_CSNSTR_BUFSIZE]{};
  // CSN_SCAN_PRESENT: the batch of UUIDs not yet sent.
  BervalArray uuids = nullptr;
  unsigned char *storage = nullptr;
  int count = 0;
};

CsnScan *scan_of(Operation *op) { return static_cast<CsnScan *>(op->o_callback->cb_private); }

int findmax_cb(Operation *op, Reply *rs) {
  CsnScan *scan = scan_of(op);
  if (rs->sr_type == REPLY_ENTRY && rs->sr_entry != nullptr) {
    Attribute *a = attr_find(rs->sr_entry->e_attrs, vds_schema.si_ad_entryCSN);
    if (a != nullptr && a->a_vals != nullptr) {
      berval *csn = &a->a_vals[0];
      if (csn->bv_len < sizeof scan->maxbuf && vds_parse_csn_sid(csn) == vds_serverID &&
          (scan->maxcsn.bv_len == 0 || vds_csn_cmp(csn, &scan->maxcsn) > 0)) {
        std::memcpy(scan->maxbuf, csn->bv_val, csn->bv_len);
        scan->maxbuf[csn->bv_len] = '\0';
        scan->maxcsn = berval{csn->bv_len, scan->maxbuf};
      }
    }
  }
  return rs->sr_type == REPLY_INTERMEDIATE ? RESULT_CONTINUE : LDAP_SUCCESS;
}

int findcsn_cb(Operation *op, Reply *rs) {
  CsnScan *scan = scan_of(op);
  if (rs->sr_type == REPLY_ENTRY && rs->sr_err == LDAP_SUCCESS) scan->found = true;
  if (rs->sr_type == REPLY_RESULT && rs->sr_err == LDAP_ADMINLIMIT_EXCEEDED) scan->found = true;
  return rs->sr_type == REPLY_INTERMEDIATE ? RESULT_CONTINUE : LDAP_SUCCESS;
}

void send_id_set(Operation *op, Reply *rs, CsnScan *scan) {
  scan->uuids[scan->count].bv_val = nullptr;
  scan->uuids[scan->count].bv_len = 0;
  syncprov_sendinfo(op, rs, VDS_SYNC_INFO_ID_SET, nullptr, 0, scan->uuids, 0);
  // The slots point at their storage again for the next batch.
  for (int i = 0; i <= scan->count && i < SYNC_ID_SET_BATCH; ++i) {
    scan->uuids[i].bv_val = reinterpret_cast<char *>(scan->storage + i * 16);
    scan->uuids[i].bv_len = 16;
  }
  scan->count = 0;
}

int findpres_cb(Operation *op, Reply *rs) {
  CsnScan *scan = scan_of(op);
  if (rs->sr_type == REPLY_INTERMEDIATE) return RESULT_CONTINUE;
  if (rs->sr_type == REPLY_ENTRY && rs->sr_entry != nullptr) {
    Attribute *a = attr_find(rs->sr_entry->e_attrs, vds_schema.si_ad_entryUUID);
    if (a != nullptr && a->a_nvals != nullptr && a->a_nvals[0].bv_len == 16) {
      std::memcpy(scan->storage + scan->count * 16, a->a_nvals[0].bv_val, 16);
      ++scan->count;
      if (scan->count == SYNC_ID_SET_BATCH) send_id_set(op, rs, scan);
    }
  } else if (rs->sr_type == REPLY_RESULT && scan->count > 0) {
    send_id_set(op, rs, scan);
  }
  return LDAP_SUCCESS;
}

int scan_max(Operation *op, OverlayInstance *on, Operation *fop, CsnScan *scan) {
  ProviderInfo *pi = provider_of(on);
  const int own = find_sid(pi->pi_sids, pi->pi_numcsns, vds_serverID);
  if (own < 0) return LDAP_NO_SUCH_OBJECT;
  berval *stored = &pi->pi_ctxcsn[own];
  char text[kCsnFilterSize];
  const int n = std::snprintf(text, sizeof text, "(entryCSN>=%.*s)",
                              static_cast<int>(stored->bv_len), stored->bv_val);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return LDAP_OTHER;
  fop->ors_filter_tree = str2filter_x(op, text);
  if (fop->ors_filter_tree == nullptr) return LDAP_OTHER;
  ber_str2bv(text, n, 0, &fop->ors_filter_text);
  fop->ors_attr_list = csn_attrs;
  scan->maxcsn = *stored;
  OpCallback cb{nullptr, findmax_cb, nullptr, scan};
  fop->o_callback = &cb;
  run_internal_search(fop, on);
  filter_free_x(op, fop->ors_filter_tree, 1);
  if (scan->maxcsn.bv_val != stored->bv_val && vds_csn_cmp(&scan->maxcsn, stored) != 0) {
    ber_bvreplace(stored, &scan->maxcsn);
    ++pi->pi_num_ops;
  }
  return LDAP_SUCCESS;
}

int probe(Operation *op, OverlayInstance *on, Operation *fop, CsnScan *scan, berval *csn) {
  (void)on;
  BackendDB *be = op->o_bd;
  fop->o_authz.sai_dn = be->be_rootdn;
  fop->o_authz.sai_ndn = be->be_rootndn;
  fop->o_req_dn = be->be_suffix[0];
  fop->o_req_ndn = be->be_nsuffix[0];
  fop->ors_attr_list = nullptr;
  fop->ors_attrs_only = 1;
  fop->ors_size_limit = 1;
  OpCallback cb{nullptr, findcsn_cb, nullptr, scan};
  fop->o_callback = &cb;
  LimitSet one{};
  one.ls_size_unchecked = 1;
  for (const char *form : {"(entryCSN=%.*s)", "(entryCSN<=%.*s)"}) {
    char text[kCsnFilterSize];
    const int n = std::snprintf(text, sizeof text, form, static_cast<int>(csn->bv_len),
                                csn->bv_val);
    if (n < 0 || n >= static_cast<int>(sizeof text)) return LDAP_OTHER;
    fop->ors_filter_tree = str2filter_x(op, text);
    if (fop->ors_filter_tree == nullptr) return LDAP_OTHER;
    ber_str2bv(text, n, 0, &fop->ors_filter_text);
    run_internal_search(fop, on);
    filter_free_x(op, fop->ors_filter_tree, 1);
    fop->ors_filter_tree = nullptr;
    if (scan->found) return LDAP_SUCCESS;
    // The second try only asks whether anything older exists.
    fop->ors_limit = &one;
  }
  return LDAP_NO_SUCH_OBJECT;
}

int present_scan(Operation *op, OverlayInstance *on, Operation *fop, CsnScan *scan) {
  void *ctx = memctx_of(op);
  // The UUID slots and their storage in one block: 257 slots, then 256 UUIDs of 16 bytes.
  const std::size_t slots = (SYNC_ID_SET_BATCH + 1) * sizeof(berval);
  char *block = static_cast<char *>(vds_sl_malloc(slots + SYNC_ID_SET_BATCH * 16, ctx));
  scan->uuids = reinterpret_cast<BervalArray>(block);
  scan->storage = reinterpret_cast<unsigned char *>(block + slots);
  for (int i = 0; i < SYNC_ID_SET_BATCH; ++i) {
    scan->uuids[i].bv_val = reinterpret_cast<char *>(scan->storage + i * 16);
    scan->uuids[i].bv_len = 16;
  }
  scan->uuids[SYNC_ID_SET_BATCH] = berval{0, nullptr};
  fop->ors_attr_list = uuid_attrs;
  OpCallback cb{nullptr, findpres_cb, nullptr, scan};
  fop->o_callback = &cb;
  run_internal_search(fop, on);
  vds_sl_free(block, ctx);
  return LDAP_SUCCESS;
}

// Nothing changed since the cookie: an empty success whose done control tells the consumer
// that what it holds is complete.
int finish_unchanged(Operation *op, Reply *rs) {
  LDAPControl **ctrls = reply_controls(op, rs);
  rs->sr_err = syncprov_done_ctrl(op, rs, ctrls, 0, 0, nullptr, 1);
  if (rs->sr_err != LDAP_SUCCESS) return rs->sr_err;
  send_result(op, rs);
  return LDAP_SUCCESS;
}

// The failure of a sync search: its result, with the code and text set.
int refuse(Operation *op, Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  send_result(op, rs);
  return code;
}

}  // namespace

void internal_search_copy(Operation *dst, Operation *src) {
  copy_search_request(dst, src);
  dst->o_bd = src->o_bd;
  dst->o_extra = src->o_extra;
  dst->o_private = src->o_private;
  dst->o_tag = LDAP_REQ_SEARCH;
  dst->ors_attrs_only = 0;
  dst->o_no_entry_cache = 1;
  if (vds_cids.sc_sync != 0) dst->o_ctrl_flags[vds_cids.sc_sync] &= VDS_CONTROL_MASK;
  if (vds_cids.sc_manageDSAit != 0)
    dst->o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_CRITICAL;
  dst->ors_size_limit = -1;
  dst->ors_time_limit = -1;
  dst->ors_limit = nullptr;
}

void run_internal_search(Operation *fop, OverlayInstance *on) {
  BackendDB *db = fop->o_bd;
  BackendType *saved = db->be_info;
  db->be_info = on->ov_stack;
  Reply rs{};
  db->be_info->bi_op_search(fop, &rs);
  db->be_info = saved;
}

int syncprov_findcsn(Operation *op, int mode, berval *csn) {
  OverlayInstance *on = instance_of(op);
  Operation fop{};
  internal_search_copy(&fop, op);
  CsnScan scan;
  scan.op = &fop;
  scan.mode = mode;
  switch (mode) {
    case CSN_SCAN_MAX:
      return scan_max(op, on, &fop, &scan);
    case CSN_SCAN_PROBE:
      return probe(op, on, &fop, &scan, csn);
    case CSN_SCAN_PRESENT:
      return present_scan(op, on, &fop, &scan);
    default:
      return LDAP_OTHER;
  }
}

namespace {

// Registers the persistent search of a refresh and persist request once its base is found and
// no write is in flight: the search, or none with the failure's result already sent (*rc).
PersistentSearch *register_search(Operation *op, Reply *rs, OverlayInstance *on, int *rc) {
  ProviderInfo *pi = provider_of(on);
  PersistentSearch probe{};
  probe.ps_base_id = NOID;
  probe.ps_op = op;
  probe.ps_flags = PS_REFRESHING | PS_CHECK_BASE;
  ldap_pvt_thread_mutex_init(&probe.ps_mutex);
  OverlayInstance *named = on;
  OpCallback cb{op->o_callback, nullptr, nullptr, &named};
  op->o_callback = &cb;
  BaseCheck bc{nullptr, &probe, 0, 0};
  *rc = syncprov_findbase(op, &bc);
  op->o_callback = cb.cb_next;
  ldap_pvt_thread_mutex_destroy(&probe.ps_mutex);
  if (*rc != LDAP_SUCCESS) {
    ch_free(probe.ps_base.bv_val);
    rs->sr_err = *rc;
    send_result(op, rs);
    return nullptr;
  }
  auto *ps = static_cast<PersistentSearch *>(ch_calloc(1, sizeof(PersistentSearch)));
  *ps = probe;
  ldap_pvt_thread_mutex_init(&ps->ps_mutex);
  const SyncCookie &cookie = sync_request_of(op)->srq_cookie;
  ps->ps_rid = cookie.sc_rid;
  ps->ps_sid = cookie.sc_sid;
  // One reference for pi_searches, one for the set-up, dropped once the refresh is under way.
  ps->ps_refs = 2;
  // Given up before it was registered: nothing is sent.
  auto discard = [&]() -> PersistentSearch * {
    ch_free(ps->ps_base.bv_val);
    ldap_pvt_thread_mutex_destroy(&ps->ps_mutex);
    ch_free(ps);
    *rc = RESULT_NO_REPLY;
    return nullptr;
  };
  ldap_pvt_thread_mutex_lock(&pi->pi_searches_mutex);
  while (pi->pi_active_writes != 0) {
    ldap_pvt_thread_mutex_unlock(&pi->pi_searches_mutex);
    if (vdsd_shutdown != 0) return discard();
    if (!ldap_pvt_thread_pool_pausecheck(&connection_pool)) ldap_pvt_thread_yield();
    ldap_pvt_thread_mutex_lock(&pi->pi_searches_mutex);
  }
  // An abandon marks the operation before its slot looks for the search under this mutex: one
  // that came first found nothing, so the search is not made.
  if (op->o_abandon.load() != 0) {
    ldap_pvt_thread_mutex_unlock(&pi->pi_searches_mutex);
    return discard();
  }
  ps->ps_next = pi->pi_searches;
  pi->pi_searches = ps;
  ldap_pvt_thread_mutex_unlock(&pi->pi_searches_mutex);
  return ps;
}

// The failure of a sync search after its registration: the search leaves, the result goes.
int refuse_registered(Operation *op, Reply *rs, ProviderInfo *pi, PersistentSearch *ps, int code,
                      const char *text) {
  if (ps != nullptr) {
    if (unlink_search(pi, ps)) syncprov_free_syncop(ps);
    syncprov_free_syncop(ps);
  }
  return refuse(op, rs, code, text);
}

}  // namespace

int syncprov_op_search(Operation *op, Reply *rs) {
  if ((sync_state_byte(op) & VDS_SYNC_MODE_REFRESH) == 0) return RESULT_CONTINUE;
  if ((op->ors_deref_aliases & LDAP_DEREF_SEARCHING) != 0)
    return refuse(op, rs, LDAP_PROTOCOL_ERROR, kIllegalDeref);

  OverlayInstance *on = instance_of(op);
  ProviderInfo *pi = provider_of(on);
  SyncRequestState *srs = sync_request_of(op);
  SyncCookie *cookie = &srs->srq_cookie;
  void *ctx = memctx_of(op);
  const bool persist = (sync_state_byte(op) & VDS_SYNC_MODE_PERSIST) != 0;

  PersistentSearch *ps = nullptr;
  if (persist) {
    int rc = 0;
    ps = register_search(op, rs, on, &rc);
    if (ps == nullptr) return rc;
  }

  const Snapshot snap = take_snapshot(op, pi);
  int flags = 0;
  bool gotstate = false;
  bool unchanged = false;
  berval mincsn{0, nullptr};

  if (cookie->sc_numcsns == 0) {
    flags |= RF_CHANGED;
  } else if (snap.count == 0) {
    unchanged = true;
  } else {
    if (!pi->pi_nopresent) flags |= RF_PRESENT;
    drop_unknown_sids(cookie, snap, ctx);
    CookieVerdict verdict;
    if (cookie->sc_numcsns == snap.count) verdict = compare_cookie(cookie, snap);
    if (cookie->sc_numcsns != snap.count || verdict.unmatched) {
      flags |= RF_CHANGED;
      discard_cookie_csns(cookie, ctx);
    } else if (verdict.newer_own) {
      return refuse_registered(op, rs, pi, ps, LDAP_UNWILLING_TO_PERFORM, kNewerThanProvider);
    } else {
      if (verdict.changed) flags |= RF_CHANGED;
      mincsn = verdict.mincsn;
      if (!verdict.changed && snap.dirty == 0) {
        flags &= ~RF_PRESENT;
        unchanged = true;
      } else {
        if (SessionLog *log = pi->pi_log) {
          ldap_pvt_thread_mutex_lock(&log->log_mutex);
          if (session_log_covers(log, &mincsn)) {
            flags &= ~RF_PRESENT;
            syncprov_playlog(op, rs, log, srs, snap.csns, snap.count, snap.sids);
          } else {
            ldap_pvt_thread_mutex_unlock(&log->log_mutex);
          }
        }
        if (syncprov_findcsn(op, CSN_SCAN_PROBE, &mincsn) != LDAP_SUCCESS) {
          if (pi->pi_use_hint && srs->srq_reload_hint == 0)
            return refuse_registered(op, rs, pi, ps, VDS_SYNC_REFRESH_REQUIRED, kStaleCookie);
          discard_cookie_csns(cookie, ctx);
        } else {
          gotstate = true;
          if ((flags & RF_PRESENT) != 0) syncprov_findcsn(op, CSN_SCAN_PRESENT, nullptr);
        }
      }
    }
  }
  // Nothing changed: a refresh only ends at once; a refresh and persist goes on to persist.
  if (unchanged && !persist) return finish_unchanged(op, rs);

  if (gotstate && ((flags & RF_CHANGED) != 0 || snap.dirty != 0)) {
    bool narrowed = false;
    if (ps != nullptr) {
      // Writers read the filter under the search's mutex.
      MutexLock lock(&ps->ps_mutex);
      ber_dupbv(&ps->ps_filter_text, &op->ors_filter_text);
      narrowed = narrow_to_changes(op, mincsn);
      if (narrowed) ps->ps_flags |= PS_CSN_CLAUSE;
    } else {
      narrowed = narrow_to_changes(op, mincsn);
    }
    if (!narrowed) return refuse_registered(op, rs, pi, ps, LDAP_OTHER, "internal error");
  } else if (ps != nullptr) {
    MutexLock lock(&ps->ps_mutex);
    ber_dupbv(&ps->ps_filter_text, &op->ors_filter_text);
  }
  auto *cb = static_cast<OpCallback *>(
      vds_sl_calloc(1, sizeof(OpCallback) + sizeof(RefreshState), ctx));
  auto *rf = reinterpret_cast<RefreshState *>(cb + 1);
  rf->rf_instance = on;
  rf->rf_search = ps;
  rf->rf_ctxcsn = snap.csns;
  rf->rf_sids = snap.sids;
  rf->rf_numcsns = snap.count;
  rf->rf_flags = flags;
  cb->cb_response = syncprov_search_response;
  if (ps != nullptr) cb->cb_cleanup = refresh_cleanup;
  cb->cb_private = rf;
  cb->cb_next = op->o_callback;
  op->o_callback = cb;
  // From here on the search lives by pi_searches; the end of the refresh touches it only while
  // its operation is not abandoned.
  if (ps != nullptr) syncprov_free_syncop(ps);
  if ((flags & RF_CHANGED) == 0 && snap.dirty == 0) {
    rs->sr_err = LDAP_SUCCESS;
    send_result(op, rs);
    return rs->sr_err;
  }
  return RESULT_CONTINUE;
}

int syncprov_search_response(Operation *op, Reply *rs) {
  auto *rf = static_cast<RefreshState *>(op->o_callback->cb_private);
  SyncRequestState *srs = sync_request_of(op);
  if (srs == nullptr) return RESULT_CONTINUE;
  if (rs->sr_type == REPLY_ENTRY || rs->sr_type == REPLY_REFERENCE)
    return send_entry_state(op, rs, rf, srs);
  if (rs->sr_type == REPLY_RESULT && rs->sr_err == LDAP_SUCCESS)
    return finish_refresh(op, rs, rf, srs);
  if (rs->sr_type == REPLY_RESULT && rf->rf_search != nullptr) end_failed_refresh(op, rf);
  return RESULT_CONTINUE;
}
