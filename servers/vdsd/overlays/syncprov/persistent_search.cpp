// The life of a persistent search after its registration: the shared counts of entry copies,
// the order of the per-DN write queues, the references that keep a search alive, the hand-over
// of the search operation to the overlay at the end of its refresh (detach), abandon and
// cancel, and letting go of a search.
#include <cstring>
#include <new>

#include "base/log.h"
#include "core/connection.h"
#include "core/filter.h"
#include "daemon/connections.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

// The result of a cancelled operation.
constexpr int kCancelled = 118;

// The detached search: the operation copy with its header, its one extension and its empty
// control slots, in one heap block; the strings are heap copies of their own.
struct DetachedSearch {
  Operation op;
  OperationHeader hdr;
  OperationExtra extra;
  void *controls[VDS_MAX_CIDS];
};

DetachedSearch *detached_of(Operation *op) {
  static_assert(offsetof(DetachedSearch, op) == 0);
  return reinterpret_cast<DetachedSearch *>(op);
}

AttributeName *dup_attrs(const AttributeName *an) {
  if (an == nullptr) return nullptr;
  int n = 0;
  while (an[n].an_name.bv_val != nullptr) ++n;
  auto *out = static_cast<AttributeName *>(ch_calloc(n + 1, sizeof(AttributeName)));
  for (int i = 0; i < n; ++i) {
    out[i] = an[i];
    ber_dupbv(&out[i].an_name, &an[i].an_name);
  }
  return out;
}

void free_attrs(AttributeName *an) {
  if (an == nullptr) return;
  for (AttributeName *a = an; a->an_name.bv_val != nullptr; ++a) ch_free(a->an_name.bv_val);
  ch_free(an);
}

void free_detached(Operation *op) {
  DetachedSearch *d = detached_of(op);
  ch_free(op->o_req_dn.bv_val);
  ch_free(op->o_req_ndn.bv_val);
  ch_free(op->o_authz.sai_dn.bv_val);
  ch_free(op->o_authz.sai_ndn.bv_val);
  ch_free(op->ors_filter_text.bv_val);
  if (op->ors_filter_tree != nullptr) filter_free(op->ors_filter_tree);
  free_attrs(op->ors_attr_list);
  delete d;
}

void free_queue(PersistentSearch *ps) {
  while (QueuedChange *qc = ps->ps_queue_head) {
    ps->ps_queue_head = qc->qc_next;
    release_shared_entry(qc->qc_entry);
    ch_free(qc);
  }
  ps->ps_queue_tail = nullptr;
}

// The reply sent to a search from another thread than its own: on a private copy of the
// operation, so that the search's own records stay untouched.
void send_search_result(PersistentSearch *ps, OverlayInstance *on, int code, const char *text) {
  Operation *sop = ps->ps_op;
  OperationHeader hdr = *sop->o_hdr;
  hdr.oh_tmp_memctx = nullptr;
  hdr.oh_counters = nullptr;
  Operation op{};
  copy_search_request(&op, sop);
  op.o_hdr = &hdr;
  op.o_bd = on->ov_stack->os_orig_db;
  op.o_cancel.store(sop->o_cancel.load());
  Reply rs{};
  rs.sr_err = code;
  rs.sr_text = text;
  hdr.oh_conn->c_send_ldap_result(&op, &rs);
}

// A cancel handled for a detached search may have marked the request that started the search
// (still ending on its worker, with the same message id) rather than the copy: that worker would
// wait for the cancel to finish with it, so the cancel is done with it here.
void release_request_of(Operation *copy) {
  Connection *c = copy->o_hdr->oh_conn;
  MutexLock conn(&c->c_mutex);
  for (Operation *o = c->c_ops.opq_first; o != nullptr; o = o->o_next) {
    const int state = o->o_cancel.load();
    if (o != copy && o->o_hdr->oh_msgid == copy->o_hdr->oh_msgid && state != VDS_CANCEL_NONE &&
        state != VDS_CANCEL_DONE)
      connection_cancel_state(o, VDS_CANCEL_DONE);
  }
}

// A cancel whose target is a detached search that is no longer listed (an abandon or a changed
// base took it out) while a queue task still holds the copy: nothing would answer it, and the
// task's end frees the copy the cancel would wait on. The cancel is done with it here; the
// search sends nothing more, as its end asked.
bool acknowledge_unlisted_copy(Connection *c, int msgid, OverlayInstance *on) {
  MutexLock conn(&c->c_mutex);
  for (Operation *o = c->c_ops.opq_first; o != nullptr; o = o->o_next) {
    if (o->o_hdr->oh_msgid != msgid || o->o_cancel.load() != VDS_CANCEL_REQUESTED) continue;
    if (o->o_extra == nullptr || o->o_extra->oe_key != on) return false;
    connection_cancel_state(o, VDS_CANCEL_ACKNOWLEDGED);
    return true;
  }
  return false;
}

// The clean-up of a cancel: the search goes once the cancel's own result went out.
int syncprov_ab_cleanup(Operation *op, Reply *rs) {
  if (rs->sr_type != REPLY_EXTENDED && rs->sr_type != REPLY_RESULT) return 0;
  OpCallback *cb = nullptr;
  for (OpCallback **link = &op->o_callback; *link != nullptr; link = &(*link)->cb_next) {
    if ((*link)->cb_cleanup == syncprov_ab_cleanup) {
      cb = *link;
      *link = cb->cb_next;
      break;
    }
  }
  if (cb == nullptr) return 0;
  syncprov_drop_psearch(static_cast<PersistentSearch *>(cb->cb_private), 1);
  vds_sl_free(cb, op->o_hdr->oh_tmp_memctx);
  return 0;
}

}  // namespace

MutexInt *get_mutexint(void) {
  auto *m = static_cast<MutexInt *>(ch_calloc(1, sizeof(MutexInt)));
  ldap_pvt_thread_mutex_init(&m->mi_mutex);
  m->mi_count = 1;
  return m;
}

void inc_mutexint(MutexInt *m) {
  MutexLock lock(&m->mi_mutex);
  ++m->mi_count;
}

int dec_mutexint(MutexInt *m) {
  ldap_pvt_thread_mutex_lock(&m->mi_mutex);
  const int count = --m->mi_count;
  ldap_pvt_thread_mutex_unlock(&m->mi_mutex);
  if (count == 0) {
    ldap_pvt_thread_mutex_destroy(&m->mi_mutex);
    ch_free(m);
  }
  return count;
}

void release_shared_entry(Entry *e) {
  if (e == nullptr) return;
  auto *m = static_cast<MutexInt *>(e->e_private);
  if (dec_mutexint(m) == 0) {
    e->e_private = nullptr;
    entry_free(e);
  }
}

int sp_avl_cmp(const void *a, const void *b) {
  const berval &x = static_cast<const ModTarget *>(a)->mt_ndn;
  const berval &y = static_cast<const ModTarget *>(b)->mt_ndn;
  if (x.bv_len != y.bv_len) return x.bv_len < y.bv_len ? -1 : 1;
  return x.bv_len == 0 ? 0 : std::memcmp(x.bv_val, y.bv_val, x.bv_len);
}

void copy_search_request(Operation *dst, const Operation *src) {
  dst->o_hdr = src->o_hdr;
  dst->o_tag = src->o_tag;
  dst->o_time = src->o_time;
  dst->o_tincr = src->o_tincr;
  dst->o_req_dn = src->o_req_dn;
  dst->o_req_ndn = src->o_req_ndn;
  dst->ors_search_scope = src->ors_search_scope;
  dst->ors_deref_aliases = src->ors_deref_aliases;
  dst->ors_size_limit = src->ors_size_limit;
  dst->ors_time_limit = src->ors_time_limit;
  dst->ors_limit = src->ors_limit;
  dst->ors_attrs_only = src->ors_attrs_only;
  dst->ors_attr_list = src->ors_attr_list;
  dst->ors_filter_tree = src->ors_filter_tree;
  dst->ors_filter_text = src->ors_filter_text;
  std::memcpy(dst->o_ctrl_flags, src->o_ctrl_flags, sizeof dst->o_ctrl_flags);
  dst->o_controls = src->o_controls;
  dst->o_authz = src->o_authz;
  // Group answers are not shared between threads: the copy asks again.
  dst->o_groups = nullptr;
  dst->o_no_group_cache = 1;
}

Filter *client_filter(PersistentSearch *ps) {
  Filter *f = ps->ps_op->ors_filter_tree;
  if ((ps->ps_flags & PS_CSN_CLAUSE) != 0 && f != nullptr && f->f_list != nullptr)
    return f->f_list->f_link;
  return f;
}

bool search_abandoned(PersistentSearch *ps) {
  MutexLock lock(&ps->ps_mutex);
  return ps->ps_op->o_abandon.load() != 0;
}

bool search_detached(PersistentSearch *ps) {
  MutexLock lock(&ps->ps_mutex);
  return (ps->ps_flags & PS_DETACHED) != 0;
}

namespace {

// The detached copy leaves its connection's running operations, and a close that waited for it
// goes on (the caller holds the connection's mutex, or it is taken here).
void leave_connection(Operation *op, bool conn_locked) {
  Connection *c = op->o_hdr->oh_conn;
  if (!conn_locked) ldap_pvt_thread_mutex_lock(&c->c_mutex);
  if (operation_queue_remove(&c->c_ops, op)) {
    --c->c_nops_executing;
    ++c->c_nops_completed;
  }
  if (!conn_locked) {
    connection_resched(c);
    ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  }
}

// Drops one reference; the last frees the search. A detached copy stays among its connection's
// running operations until then, so that the connection outlives a queue task still sending.
void release_search(PersistentSearch *ps, bool conn_locked) {
  {
    MutexLock lock(&ps->ps_mutex);
    if (ps->ps_refs == 0) return;
    if (--ps->ps_refs > 0) return;
  }
  if ((ps->ps_flags & PS_DETACHED) != 0) {
    leave_connection(ps->ps_op, conn_locked);
    free_detached(ps->ps_op);
  }
  ch_free(ps->ps_base.bv_val);
  ch_free(ps->ps_filter_text.bv_val);
  free_queue(ps);
  ldap_pvt_thread_mutex_destroy(&ps->ps_mutex);
  ch_free(ps);
}

}  // namespace

void syncprov_free_syncop(PersistentSearch *ps) { release_search(ps, false); }

int syncprov_drop_psearch(PersistentSearch *ps, int lock_connection) {
  // Without lock_connection the caller holds the connection's mutex.
  release_search(ps, lock_connection == 0);
  return 0;
}

void syncprov_detach_op(Operation *op, PersistentSearch *ps, OverlayInstance *on) {
  auto *d = new DetachedSearch{};
  Operation *dop = &d->op;
  d->hdr = *op->o_hdr;
  d->hdr.oh_tmp_memctx = nullptr;
  d->hdr.oh_tmp_mfuncs = nullptr;
  d->hdr.oh_counters = nullptr;
  d->hdr.oh_thread_ctx = nullptr;
  copy_search_request(dop, op);
  dop->o_hdr = &d->hdr;
  dop->o_bd = on->ov_stack->os_orig_db;
  dop->o_controls = d->controls;
  d->extra.oe_key = on;
  dop->o_extra = &d->extra;
  dop->ors_attr_list = dup_attrs(op->ors_attr_list);
  // The normalized bind DN serves as the bind DN as well.
  ber_dupbv(&dop->o_authz.sai_ndn, &op->o_authz.sai_ndn);
  ber_dupbv(&dop->o_authz.sai_dn, &op->o_authz.sai_ndn);
  dop->o_authz.sai_mech = berval{0, nullptr};
  ber_dupbv(&dop->o_req_dn, &op->o_req_dn);
  ber_dupbv(&dop->o_req_ndn, &op->o_req_ndn);
  ber_dupbv(&dop->ors_filter_text, &ps->ps_filter_text);
  Filter *f = client_filter(ps);
  dop->ors_filter_tree = f != nullptr ? filter_dup(f, nullptr) : nullptr;
  ps->ps_flags &= ~PS_CSN_CLAUSE;

  Connection *c = op->o_hdr->oh_conn;
  operation_queue_append(&c->c_ops, dop);
  ++c->c_nops_executing;
  --c->c_nops_completed;
  ps->ps_op = dop;
  ps->ps_flags |= PS_DETACHED;
  op->o_abandon = 1;
}

int syncprov_op_abandon(Operation *op, Reply *) {
  OverlayInstance *on = instance_of(op);
  ProviderInfo *pi = provider_of(on);
  const bool cancel = op->o_tag != LDAP_REQ_ABANDON;
  const int msgid = cancel ? op->ocn_msgid : op->oab_msgid;
  PersistentSearch *ps = nullptr;
  {
    MutexLock searches(&pi->pi_searches_mutex);
    for (PersistentSearch **link = &pi->pi_searches; *link != nullptr;
         link = &(*link)->ps_next) {
      Operation *sop = (*link)->ps_op;
      if (sop->o_hdr->oh_conn_id == op->o_hdr->oh_conn_id && sop->o_hdr->oh_msgid == msgid) {
        ps = *link;
        sop->o_abandon = 1;
        *link = ps->ps_next;
        break;
      }
    }
  }
  if (ps == nullptr) {
    if (cancel && acknowledge_unlisted_copy(op->o_hdr->oh_conn, msgid, on)) return LDAP_SUCCESS;
    return RESULT_CONTINUE;
  }
  // A search still in its refresh answers the cancel itself as its operation ends; a detached
  // one is answered here and goes once the cancel's own result went out. The cancel is then
  // handled: its request needs to wait for no worker.
  if (cancel && search_detached(ps)) {
    connection_cancel_state(ps->ps_op, VDS_CANCEL_ACKNOWLEDGED);
    release_request_of(ps->ps_op);
    send_search_result(ps, on, kCancelled, nullptr);
    auto *cb = static_cast<OpCallback *>(
        vds_sl_calloc(1, sizeof(OpCallback), op->o_hdr->oh_tmp_memctx));
    cb->cb_cleanup = syncprov_ab_cleanup;
    cb->cb_private = ps;
    cb->cb_next = op->o_callback;
    op->o_callback = cb;
    return LDAP_SUCCESS;
  }
  syncprov_drop_psearch(ps, 0);
  return RESULT_CONTINUE;
}

void end_changed_base(PersistentSearch *ps, OverlayInstance *on) {
  vds_log(VDS_LOG_SYNC, "syncprov: search base has changed, ending the search\n");
  Connection *c = nullptr;
  {
    MutexLock lock(&ps->ps_mutex);
    c = ps->ps_op->o_hdr->oh_conn;
  }
  {
    // Abandoned under the connection's mutex, as the end of a refresh expects; the operation
    // (the client's, or the detached copy) stays the same from then on.
    MutexLock conn(&c->c_mutex);
    ps->ps_op->o_abandon = 1;
  }
  send_search_result(ps, on, VDS_SYNC_REFRESH_REQUIRED, "search base has changed");
  syncprov_drop_psearch(ps, 1);
}
