// The per-search queue of changes: a write's change queued for one persistent search, the pool
// task that sends one change per run on a private copy of the detached search operation, and
// the sending of one change as a search entry, reference or new-cookie message.
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/connection.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

// A task's operation memory: a stack that lives for one run.
constexpr ber_len_t kTaskMemory = 1048576;

int own_cookie_sid() { return vds_serverID != 0 ? vds_serverID : -1; }

// Copies the text behind the block at *at, NUL-terminated, into *dst.
void place(char **at, berval *dst, const berval &src) {
  dst->bv_val = *at;
  dst->bv_len = src.bv_len;
  if (src.bv_len != 0) std::memcpy(*at, src.bv_val, src.bv_len);
  (*at)[src.bv_len] = '\0';
  *at += src.bv_len + 1;
}

bool manage_dsa_it(Operation *op) {
  return vds_cids.sc_manageDSAit != 0 &&
         (op->o_ctrl_flags[vds_cids.sc_manageDSAit] & VDS_CONTROL_MASK) > VDS_CONTROL_IGNORED;
}

void *syncprov_qtask(ThreadContext *ctx, void *arg);

// The overlay instance a detached search operation names in its extension.
OverlayInstance *provider_instance(Operation *sop) {
  return static_cast<OverlayInstance *>(sop->o_extra->oe_key);
}

// Sends one change to the search: the sender's result, or -1024 when it was abandoned.
int syncprov_sendresp(Operation *op, PersistentSearch *ps, QueuedChange *qc) {
  if (search_abandoned(ps)) return RESULT_NO_REPLY;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  berval cookie{0, nullptr};
  if (qc->qc_csn.bv_len != 0) {
    berval one[2] = {qc->qc_csn, {0, nullptr}};
    vds_compose_sync_cookie(op, &cookie, one, ps->ps_rid, own_cookie_sid());
  }
  if (ps->ps_sid > 0)
    vds_log(VDS_LOG_SYNC, "syncprov_sendresp: to=%03x, cookie=%s\n", ps->ps_sid,
            cookie.bv_val != nullptr ? cookie.bv_val : "");
  else
    vds_log(VDS_LOG_SYNC, "syncprov_sendresp: cookie=%s\n",
            cookie.bv_val != nullptr ? cookie.bv_val : "");

  Reply rs{};
  auto **ctrls = static_cast<LDAPControl **>(vds_sl_calloc(2, sizeof(LDAPControl *), memctx));
  rs.sr_ctrls = ctrls;
  rs.sr_flags = REPLY_CTRLS_FREE;
  int rc = syncprov_uuid_state_ctrl(op, &rs, &qc->qc_uuid, qc->qc_mode, ctrls, 0,
                                    cookie.bv_val != nullptr, &cookie);
  if (cookie.bv_val != nullptr) vds_sl_free(cookie.bv_val, memctx);
  if (rc != LDAP_SUCCESS) return rc;

  const bool as_reference = qc->qc_is_ref && !manage_dsa_it(op);
  Connection *c = op->o_hdr->oh_conn;
  Entry copy{};
  if (qc->qc_mode == QC_ADD || qc->qc_mode == QC_MODIFY) {
    if (qc->qc_mode == QC_ADD && as_reference) {
      rs.sr_ref = get_entry_referrals(op, qc->qc_entry);
      rs.sr_flags |= REPLY_REF_FREE;
      rs.sr_entry = qc->qc_entry;
      return c->c_send_search_reference(op, &rs);
    }
    // A shallow copy: the shared entry's count stays out of the sender's reach.
    copy.e_id = qc->qc_entry->e_id;
    copy.e_name = qc->qc_entry->e_name;
    copy.e_nname = qc->qc_entry->e_nname;
    copy.e_attrs = qc->qc_entry->e_attrs;
    rs.sr_entry = &copy;
  } else {
    copy.e_name = qc->qc_dn;
    copy.e_nname = qc->qc_ndn;
    rs.sr_entry = &copy;
    // Nothing but the name: no attribute, computed ones included.
    rs.sr_attrs = vds_anlist_no_attrs;
    if (as_reference) {
      berval none{0, nullptr};
      rs.sr_ref = &none;
      return c->c_send_search_reference(op, &rs);
    }
  }
  if (rs.sr_attrs == nullptr) rs.sr_attrs = op->ors_attr_list;
  return c->c_send_search_entry(op, &rs);
}

// Sends the change at the head of the queue (or drains it when the search was abandoned).
int syncprov_qplay(Operation *op, PersistentSearch *ps) {
  int rc = 0;
  for (;;) {
    QueuedChange *qc = nullptr;
    bool abandoned = false;
    {
      MutexLock lock(&ps->ps_mutex);
      qc = ps->ps_queue_head;
      if (qc != nullptr) {
        ps->ps_queue_head = qc->qc_next;
        if (ps->ps_queue_head == nullptr) ps->ps_queue_tail = nullptr;
      }
      abandoned = ps->ps_op->o_abandon.load() != 0;
    }
    if (qc == nullptr) break;
    if (!abandoned) {
      if (qc->qc_mode == QC_NEW_COOKIE) {
        Reply rs{};
        rc = syncprov_sendinfo(op, &rs, VDS_SYNC_INFO_NEW_COOKIE, &qc->qc_csn, 0, nullptr, 0);
      } else {
        rc = syncprov_sendresp(op, ps, qc);
      }
    }
    release_shared_entry(qc->qc_entry);
    ch_free(qc);
    if (!abandoned) break;
  }
  MutexLock lock(&ps->ps_mutex);
  if (rc != 0 || ps->ps_queue_head == nullptr)
    ps->ps_flags &= ~PS_QUEUED;
  else
    syncprov_qstart(ps);
  return rc;
}

void *syncprov_qtask(ThreadContext *ctx, void *arg) {
  auto *ps = static_cast<PersistentSearch *>(arg);
  Operation *sop = ps->ps_op;  // the detached copy: fixed from now on
  OperationBuffer buf{};
  Operation *op = &buf.ob_op;
  copy_search_request(op, sop);
  buf.ob_hdr = *sop->o_hdr;
  op->o_hdr = &buf.ob_hdr;
  op->o_controls = buf.ob_controls;
  if (vds_cids.sc_sync != 0) op->o_ctrl_flags[vds_cids.sc_sync] = VDS_CONTROL_IGNORED;
  op->o_hdr->oh_thread_ctx = ctx;
  op->o_hdr->oh_thread_id = ldap_pvt_thread_self();
  op->o_hdr->oh_tmp_memctx = vds_sl_mem_create(kTaskMemory, 1, ctx, 1);
  op->o_hdr->oh_tmp_mfuncs = &vds_sl_mfuncs;
  op->o_hdr->oh_counters = nullptr;
  // A record of the database of the task's own, marked as a per-operation copy, naming the
  // type below the overlays as the backend's own sends do.
  BackendDB db = *sop->o_bd;
  db.be_info = provider_instance(sop)->ov_stack->os_orig_type;
  db.be_flags |= VDS_DBFLAG_OVERLAY;
  op->o_bd = &db;
  op->o_extra = nullptr;
  op->o_callback = nullptr;
  syncprov_qplay(op, ps);
  syncprov_free_syncop(ps);
  return nullptr;
}

}  // namespace

int syncprov_qresp(WriteState *ws, PersistentSearch *ps, unsigned char mode) {
  ProviderInfo *pi = provider_of(ws->ws_instance);
  berval cookie{0, nullptr};
  berval csn = ws->ws_csn;
  if (mode == QC_NEW_COOKIE) {
    // Under pi_response_mutex the set is read without its lock.
    vds_compose_sync_cookie(nullptr, &cookie, pi->pi_ctxcsn, ps->ps_rid, own_cookie_sid());
    csn = cookie;
  }
  const std::size_t size = sizeof(QueuedChange) + ws->ws_dn.bv_len + 1 + ws->ws_ndn.bv_len + 1 +
                           ws->ws_uuid.bv_len + 1 + csn.bv_len + 1;
  auto *qc = static_cast<QueuedChange *>(ch_calloc(1, size));
  char *at = reinterpret_cast<char *>(qc + 1);
  place(&at, &qc->qc_dn, ws->ws_dn);
  place(&at, &qc->qc_ndn, ws->ws_ndn);
  place(&at, &qc->qc_uuid, ws->ws_uuid);
  if (csn.bv_len != 0) place(&at, &qc->qc_csn, csn);
  qc->qc_mode = mode;
  qc->qc_is_ref = ws->ws_is_ref != 0;
  if ((mode == QC_ADD || mode == QC_MODIFY) && ws->ws_entry != nullptr) {
    inc_mutexint(static_cast<MutexInt *>(ws->ws_entry->e_private));
    qc->qc_entry = ws->ws_entry;
  }
  ch_free(cookie.bv_val);

  MutexLock lock(&ps->ps_mutex);
  if (ps->ps_queue_tail != nullptr)
    ps->ps_queue_tail->qc_next = qc;
  else
    ps->ps_queue_head = qc;
  ps->ps_queue_tail = qc;
  if ((ps->ps_flags & PS_BASE_WRITTEN) != 0) {
    ps->ps_flags &= ~PS_BASE_WRITTEN;
    ps->ps_flags |= PS_CHECK_BASE;
  }
  if ((ps->ps_flags & (PS_DETACHED | PS_QUEUED)) == PS_DETACHED) syncprov_qstart(ps);
  return 0;
}

void syncprov_qstart(PersistentSearch *ps) {
  ps->ps_flags |= PS_QUEUED;
  ++ps->ps_refs;
  if (ldap_pvt_thread_pool_submit(&connection_pool, syncprov_qtask, ps) != 0) {
    // The changes wait for the next one to start a task.
    ps->ps_flags &= ~PS_QUEUED;
    --ps->ps_refs;
  }
}

void queue_new_cookie_all(ProviderInfo *pi, WriteState *ws) {
  MutexLock searches(&pi->pi_searches_mutex);
  for (PersistentSearch *ps = pi->pi_searches; ps != nullptr; ps = ps->ps_next)
    if (!search_abandoned(ps)) syncprov_qresp(ws, ps, QC_NEW_COOKIE);
}
