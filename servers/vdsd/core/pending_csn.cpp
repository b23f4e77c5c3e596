// CSN generation and the per-database queue of pending CSNs with its commit rule.
#include "core/pending_csn.h"

#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/sync_cookie.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/ldap_server.h"

namespace {

// The database record that holds the queue, also from a walk copy.
BackendDB *queue_owner(Operation *op) { return op->o_bd->be_self; }

// The first element the operation queued, or none.
PendingCsn *find_own(PendingCsnQueue *queue, Operation *op) {
  if (queue == nullptr) return nullptr;
  for (PendingCsn *csne = queue->pcq_first; csne != nullptr; csne = csne->ce_next)
    if (csne->ce_opid == op->o_hdr->oh_op_id && csne->ce_connid == op->o_hdr->oh_conn_id)
      return csne;
  return nullptr;
}

void append(PendingCsnQueue *queue, PendingCsn *csne) {
  csne->ce_next = nullptr;
  csne->ce_prev = queue->pcq_last;
  *queue->pcq_last = csne;
  queue->pcq_last = &csne->ce_next;
}

void unlink(PendingCsnQueue *queue, PendingCsn *csne) {
  *csne->ce_prev = csne->ce_next;
  if (csne->ce_next != nullptr)
    csne->ce_next->ce_prev = csne->ce_prev;
  else
    queue->pcq_last = csne->ce_prev;
}

}  // namespace

int vds_get_csn(Operation *op, berval *csn, int queue) {
  if (csn == nullptr || csn->bv_val == nullptr) return LDAP_OTHER;
  const size_t len = ldap_pvt_csnstr(csn->bv_val, csn->bv_len, vds_serverID, 0);
  if (len == 0) return LDAP_OTHER;
  csn->bv_len = len;
  if (queue) vds_queue_csn(op, csn);
  return LDAP_SUCCESS;
}

void vds_queue_csn(Operation *op, berval *csn) {
  BackendDB *be = queue_owner(op);
  auto *pending = static_cast<PendingCsn *>(ch_calloc(1, sizeof(PendingCsn)));
  vds_log(VDS_LOG_SYNC, "vds_queue_csn: queing %p %s\n", static_cast<void *>(csn->bv_val),
          csn->bv_val);

  MutexLock lock(&be->be_pending_csn_mutex);
  ber_dupbv(&pending->ce_csn, csn);
  // The earlier o_csn may be borrowed (a consumer's value, a caller's buffer): it is replaced,
  // not freed; the operation's memory goes with the operation.
  ber_dupbv_x(&op->o_csn, csn, op->o_hdr->oh_tmp_memctx);
  pending->ce_sid = vds_parse_csn_sid(csn);
  pending->ce_opid = op->o_hdr->oh_op_id;
  pending->ce_connid = op->o_hdr->oh_conn_id;
  pending->ce_state = VDS_CSN_PENDING;
  // The queue is made when the database opens; a database never opened keeps none.
  if (be->be_pending_csn_list != nullptr) {
    append(be->be_pending_csn_list, pending);
    return;
  }
  ch_free(pending->ce_csn.bv_val);
  ch_free(pending);
}

void vds_get_commit_csn(Operation *op, berval *maxcsn, int *found) {
  if (maxcsn != nullptr) {
    BER_ASSERT(maxcsn->bv_val != NULL);
    BER_ASSERT(maxcsn->bv_len >= LDAP_PVT_CSNSTR_BUFSIZE);
  }
  if (found != nullptr) *found = 0;

  BackendDB *be = queue_owner(op);
  MutexLock lock(&be->be_pending_csn_mutex);
  PendingCsnQueue *queue = be->be_pending_csn_list;
  const int sid = op->o_csn.bv_val != nullptr ? vds_parse_csn_sid(&op->o_csn) : -1;

  if (PendingCsn *own = find_own(queue, op)) {
    own->ce_state = VDS_CSN_COMMIT;
    if (found != nullptr) *found = 1;
  }

  // The newest committed CSN of the server id with no pending one of that id before it.
  PendingCsn *committed = nullptr;
  if (sid != -1 && queue != nullptr) {
    for (PendingCsn *csne = queue->pcq_first; csne != nullptr; csne = csne->ce_next) {
      if (csne->ce_sid != sid) continue;
      if (csne->ce_state == VDS_CSN_PENDING) break;
      if (csne->ce_state == VDS_CSN_COMMIT) committed = csne;
    }
  }

  if (maxcsn == nullptr) return;
  if (committed != nullptr) {
    // The text and its NUL must fit in the caller's buffer.
    const ber_len_t len = committed->ce_csn.bv_len < maxcsn->bv_len - 1
                              ? committed->ce_csn.bv_len
                              : maxcsn->bv_len - 1;
    std::memcpy(maxcsn->bv_val, committed->ce_csn.bv_val, len);
    maxcsn->bv_val[len] = '\0';
    maxcsn->bv_len = len;
  } else {
    maxcsn->bv_len = 0;
    maxcsn->bv_val[0] = '\0';
  }
}

void vds_rewind_commit_csn(Operation *op) {
  BackendDB *be = queue_owner(op);
  MutexLock lock(&be->be_pending_csn_mutex);
  if (PendingCsn *own = find_own(be->be_pending_csn_list, op)) own->ce_state = VDS_CSN_PENDING;
}

void vds_graduate_commit_csn(Operation *op) {
  if (op == nullptr || op->o_bd == nullptr) return;
  BackendDB *be = queue_owner(op);
  PendingCsn *own;
  {
    MutexLock lock(&be->be_pending_csn_mutex);
    own = find_own(be->be_pending_csn_list, op);
    if (own == nullptr) return;
    unlink(be->be_pending_csn_list, own);
  }
  // Logged after the mutex is given back: nothing else is locked while it is held.
  vds_log(VDS_LOG_SYNC, "vds_graduate_commit_csn: removing %p %s\n",
          static_cast<void *>(own->ce_csn.bv_val), own->ce_csn.bv_val);
  ch_free(own->ce_csn.bv_val);
  ch_free(own);
}
