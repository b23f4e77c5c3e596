// The write hooks of the provider: before a write, the count of writes in flight, the per-DN
// queue that keeps writes to one entry in arrival order while persistent searches exist, and
// the pre-write match; after it, the merge of the commit CSN into the context CSN set with the
// checkpoint test, the changes queued for the persistent searches and the session-log record;
// at its end, the clean-up of all of it.
#include <cstring>

#include "base/log.h"
#include "base/thread_settings.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "model/modification.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

// The newest committed CSN of the operation's database (of its superior for a glued
// subordinate that has none), into buf.
void commit_csn(Operation *op, berval *csn) {
  vds_get_commit_csn(op, csn, nullptr);
  if (csn->bv_len != 0) return;
  BackendDB *be = op->o_bd->be_self;
  if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) == 0 || be->be_nsuffix == nullptr) return;
  BackendDB *superior = select_backend(&be->be_nsuffix[0], 0);
  if (superior == nullptr || superior == be) return;
  BackendDB *saved = op->o_bd;
  op->o_bd = superior;
  csn->bv_len = LDAP_PVT_CSNSTR_BUFSIZE;
  vds_get_commit_csn(op, csn, nullptr);
  op->o_bd = saved;
}

// The after-write processing of a write the consumer marks as its own context update: only a
// replace of contextCSN moves the set. Caller holds pi_csn_lock for writing.
bool merge_replicated_context(ProviderInfo *pi, Operation *op) {
  bool changed = false;
  Modification *mod = op->o_tag == LDAP_REQ_MODIFY ? op->orr_modlist : nullptr;
  if (mod == nullptr || mod->sml_op != LDAP_MOD_REPLACE ||
      mod->sml_desc != vds_schema.si_ad_contextCSN || mod->sml_values == nullptr)
    return false;
  for (berval *v = mod->sml_values; v->bv_val != nullptr; ++v)
    if (merge_context_csn(pi, v)) changed = true;
  return changed;
}

bool write_succeeded(Reply *rs) {
  return (rs->sr_type == REPLY_RESULT || rs->sr_type == REPLY_EXTENDED) &&
         rs->sr_err == LDAP_SUCCESS;
}

bool searches_exist(ProviderInfo *pi) {
  MutexLock searches(&pi->pi_searches_mutex);
  return pi->pi_searches != nullptr;
}

// A search whose base was deleted checks it at the next write, which ends the search.
void mark_deleted_base(ProviderInfo *pi, const berval &ndn) {
  MutexLock searches(&pi->pi_searches_mutex);
  for (PersistentSearch *ps = pi->pi_searches; ps != nullptr; ps = ps->ps_next) {
    MutexLock lock(&ps->ps_mutex);
    if (ps->ps_base.bv_len == ndn.bv_len &&
        std::memcmp(ps->ps_base.bv_val, ndn.bv_val, ndn.bv_len) == 0)
      ps->ps_flags |= PS_CHECK_BASE;
  }
}

// What every end of a write undoes, whether it ran or gave up: the count of writes in flight,
// the references of its pre-write matches, its callback record.
void finish_write(Operation *op, OpCallback *cb, WriteState *ws) {
  ProviderInfo *pi = provider_of(ws->ws_instance);
  {
    MutexLock searches(&pi->pi_searches_mutex);
    if (pi->pi_active_writes > 0) --pi->pi_active_writes;
  }
  void *ctx = memctx_of(op);
  while (SearchMatch *sm = ws->ws_matches) {
    ws->ws_matches = sm->sm_next;
    syncprov_free_syncop(sm->sm_search);
    vds_sl_free(sm, ctx);
  }
  if (ws->ws_entry != nullptr) release_shared_entry(ws->ws_entry);
  if (ws->ws_uuid.bv_val != nullptr) vds_sl_free(ws->ws_uuid.bv_val, ctx);
  if (ws->ws_ndn.bv_val != nullptr) vds_sl_free(ws->ws_ndn.bv_val, ctx);
  if (ws->ws_dn.bv_val != nullptr) vds_sl_free(ws->ws_dn.bv_val, ctx);
  if (ws->ws_csn.bv_val != nullptr) vds_sl_free(ws->ws_csn.bv_val, ctx);
  // The record leaves the chain; the chain walk repairs the link it was called through.
  for (OpCallback **link = &op->o_callback; *link != nullptr; link = &(*link)->cb_next) {
    if (*link == cb) {
      *link = cb->cb_next;
      break;
    }
  }
  vds_sl_free(cb, ctx);
}

// Leaves the per-DN queue: the head goes, and a queue left empty leaves the table in the same
// step, so that a writer never meets an empty queue (which it could not join).
void leave_target(ProviderInfo *pi, ModTarget *mt) {
  bool emptied = false;
  {
    MutexLock targets(&pi->pi_targets_mutex);
    MutexLock lock(&mt->mt_mutex);
    if (mt->mt_head != nullptr) mt->mt_head = mt->mt_head->pw_next;
    if (mt->mt_head == nullptr) {
      mt->mt_tail = nullptr;
      static_cast<TargetSet *>(pi->pi_targets)->erase(mt);
      emptied = true;
    }
  }
  if (emptied) {
    ldap_pvt_thread_mutex_destroy(&mt->mt_mutex);
    ch_free(mt->mt_ndn.bv_val);
    ch_free(mt);
  }
}

// Takes the waiting element out of the queue it never reached the head of.
void withdraw(ModTarget *mt, PendingWrite *pw) {
  PendingWrite *prev = nullptr;
  for (PendingWrite *p = mt->mt_head; p != nullptr; prev = p, p = p->pw_next) {
    if (p != pw) continue;
    if (prev != nullptr)
      prev->pw_next = p->pw_next;
    else
      mt->mt_head = p->pw_next;
    if (mt->mt_tail == p) mt->mt_tail = prev;
    return;
  }
}

// Joins the queue of the request's DN and waits for this write's turn: false when the write
// gave up (abandoned, or the server shuts down) and was taken out of the queue.
bool join_target(Operation *op, ProviderInfo *pi, WriteState *ws) {
  PendingWrite *pw = &ws->ws_pending;
  pw->pw_op = op;
  pw->pw_next = nullptr;
  auto *targets = static_cast<TargetSet *>(pi->pi_targets);
  ModTarget key{};
  key.mt_ndn = op->o_req_ndn;
  ldap_pvt_thread_mutex_lock(&pi->pi_targets_mutex);
  auto it = targets->find(&key);
  if (it == targets->end()) {
    auto *mt = static_cast<ModTarget *>(ch_calloc(1, sizeof(ModTarget)));
    mt->mt_head = mt->mt_tail = pw;
    ber_dupbv(&mt->mt_ndn, &op->o_req_ndn);
    ldap_pvt_thread_mutex_init(&mt->mt_mutex);
    targets->insert(mt);
    ldap_pvt_thread_mutex_unlock(&pi->pi_targets_mutex);
    ws->ws_target = mt;
    return true;
  }
  ModTarget *mt = *it;
  ldap_pvt_thread_mutex_lock(&mt->mt_mutex);
  mt->mt_tail->pw_next = pw;
  mt->mt_tail = pw;
  ldap_pvt_thread_mutex_unlock(&pi->pi_targets_mutex);
  while (mt->mt_head != pw) {
    ldap_pvt_thread_mutex_unlock(&mt->mt_mutex);
    const bool give_up = vdsd_shutdown != 0;
    if (!give_up && !ldap_pvt_thread_pool_pausecheck(&connection_pool)) ldap_pvt_thread_yield();
    ldap_pvt_thread_mutex_lock(&mt->mt_mutex);
    if (give_up || op->o_abandon.load() != 0) {
      withdraw(mt, pw);
      ldap_pvt_thread_mutex_unlock(&mt->mt_mutex);
      return false;
    }
  }
  ldap_pvt_thread_mutex_unlock(&mt->mt_mutex);
  ws->ws_target = mt;
  return true;
}

int syncprov_op_response(Operation *op, Reply *rs) {
  auto *ws = static_cast<WriteState *>(op->o_callback->cb_private);
  if (!write_succeeded(rs)) return RESULT_CONTINUE;
  OverlayInstance *on = ws->ws_instance;
  ProviderInfo *pi = provider_of(on);

  MutexLock response(&pi->pi_response_mutex);
  ldap_pvt_thread_rdwr_wlock(&pi->pi_csn_lock);
  char buf[LDAP_PVT_CSNSTR_BUFSIZE];
  berval csn{sizeof buf, buf};
  commit_csn(op, &csn);
  const bool changed = csn.bv_len != 0 && merge_context_csn(pi, &csn);

  if (op->o_no_replicate) {
    const bool moved = merge_replicated_context(pi, op) || changed;
    if (moved) pi->pi_dirty = 0;
    ldap_pvt_thread_rdwr_wunlock(&pi->pi_csn_lock);
    // Every consumer learns the new set, the one it came from too.
    if (moved) queue_new_cookie_all(pi, ws);
    return RESULT_CONTINUE;
  }

  ++pi->pi_num_ops;
  const bool due = checkpoint_due(pi, op);
  pi->pi_dirty = changed ? 0 : 1;
  ldap_pvt_thread_rdwr_wunlock(&pi->pi_csn_lock);
  if (due) {
    ldap_pvt_thread_rdwr_rlock(&pi->pi_csn_lock);
    syncprov_checkpoint(op, on);
    ldap_pvt_thread_rdwr_runlock(&pi->pi_csn_lock);
  }
  if (changed) ber_dupbv_x(&ws->ws_csn, &csn, memctx_of(op));

  if (searches_exist(pi)) {
    if (op->o_tag == LDAP_REQ_DELETE) {
      mark_deleted_base(pi, op->o_req_ndn);
      for (SearchMatch *sm = ws->ws_matches; sm != nullptr; sm = sm->sm_next)
        if (!search_abandoned(sm->sm_search)) syncprov_qresp(ws, sm->sm_search, QC_DELETE);
    } else {
      syncprov_matchops(op, ws, 0);
    }
  }
  if (pi->pi_log != nullptr) syncprov_add_slog(op, ws);
  return RESULT_CONTINUE;
}

// The end of a write, when its result went out.
int syncprov_op_cleanup(Operation *op, Reply *rs) {
  if (rs->sr_type != REPLY_RESULT && rs->sr_type != REPLY_EXTENDED) return 0;
  OpCallback *cb = op->o_callback;
  auto *ws = static_cast<WriteState *>(cb->cb_private);
  if (ws->ws_target != nullptr) leave_target(provider_of(ws->ws_instance), ws->ws_target);
  finish_write(op, cb, ws);
  return 0;
}

}  // namespace

int syncprov_op_mod(Operation *op, Reply *) {
  OverlayInstance *on = instance_of(op);
  ProviderInfo *pi = provider_of(on);
  bool have_searches = false;
  {
    MutexLock searches(&pi->pi_searches_mutex);
    have_searches = pi->pi_searches != nullptr;
    ++pi->pi_active_writes;
  }
  auto *cb = static_cast<OpCallback *>(
      vds_sl_calloc(1, sizeof(OpCallback) + sizeof(WriteState), memctx_of(op)));
  auto *ws = reinterpret_cast<WriteState *>(cb + 1);
  ws->ws_instance = on;
  ws->ws_origin_sid = -1;
  ws->ws_relay_sid = -1;
  ws->ws_has_pending = have_searches;
  if (op->o_csn.bv_val != nullptr)
    ws->ws_origin_sid = static_cast<short>(vds_parse_csn_sid(&op->o_csn));
  if (SyncRequestState *srs = sync_request_of(op))
    ws->ws_relay_sid = static_cast<short>(srs->srq_cookie.sc_sid);
  cb->cb_response = syncprov_op_response;
  cb->cb_cleanup = syncprov_op_cleanup;
  cb->cb_private = ws;
  cb->cb_next = op->o_callback;
  op->o_callback = cb;

  if (op->o_no_replicate) return RESULT_CONTINUE;
  if (have_searches && !join_target(op, pi, ws)) {
    // Given up while waiting: the counters are left as a finished write leaves them.
    finish_write(op, cb, ws);
    return RESULT_NO_REPLY;
  }
  if ((have_searches || pi->pi_log != nullptr) && op->o_tag != LDAP_REQ_ADD)
    syncprov_matchops(op, ws, 1);
  return RESULT_CONTINUE;
}

int syncprov_op_extended(Operation *op, Reply *rs) {
  if ((op->ore_flags & 0x1) != 0) return syncprov_op_mod(op, rs);
  return RESULT_CONTINUE;
}
