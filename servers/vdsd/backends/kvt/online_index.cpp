// The online indexing task: builds the index types defined while a kvt database is open for
// every entry it already holds, one entry per write transaction, and puts the new types in
// force for searches only once every entry has been visited.
#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "daemon/daemon.h"
#include "daemon/internal_operation.h"

namespace {

const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

enum class Pass { kComplete, kStopped, kFailed };

// Indexes every entry from ID 1 upward with INDEX_OP_UPDATE.
Pass index_all(Operation *op, kvt_info *ki) {
  ID id = 1;
  while (vdsd_shutdown == 0) {
    KvtTxnHandle *txn = nullptr;
    if (kvt_txn_begin(ki->ki_env, nullptr, 0, &txn) != 0) return Pass::kFailed;
    KvtCursorHandle *mc = nullptr;
    if (kvt_cursor_open(txn, ki->ki_dbis[KVT_ID2E], &mc) != 0) {
      kvt_txn_abort_w(ki, txn);
      return Pass::kFailed;
    }
    KvtValue key{sizeof id, &id};
    KvtValue data{};
    int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK_RANGE);
    if (rc != 0) {
      kvt_cursor_close(mc);
      kvt_txn_abort_w(ki, txn);
      return rc == KVT_NOTFOUND ? Pass::kComplete : Pass::kFailed;
    }
    std::memcpy(&id, key.mv_data, sizeof id);
    Entry *e = nullptr;
    rc = kvt_id2entry(op, mc, id, &e);
    kvt_cursor_close(mc);
    if (rc != 0) {
      kvt_txn_abort_w(ki, txn);
      if (rc != KVT_NOTFOUND) return Pass::kFailed;
      ++id;
      continue;
    }
    rc = kvt_index_entry(op, txn, INDEX_OP_UPDATE, e);
    kvt_entry_return(op, e);
    if (rc == 0) {
      rc = kvt_txn_commit_w(ki, txn);
    } else {
      kvt_txn_abort_w(ki, txn);
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_online_index: database %s: txn_commit failed: %s (%d)\n",
              first_suffix(op->o_bd), kvt_strerror(rc), rc);
      return Pass::kFailed;
    }
    ++id;
  }
  return Pass::kStopped;
}

}  // namespace

void *kvt_online_index(ThreadContext *ctx, void *arg) {
  auto *task = static_cast<RunQueueTask *>(arg);
  auto *be = static_cast<BackendDB *>(task->rt_arg);
  auto *ki = static_cast<kvt_info *>(be->be_private);

  Connection conn{};
  OperationBuffer opbuf{};
  connection_fake_init(&conn, &opbuf, ctx);
  Operation *op = &opbuf.ob_op;
  op->o_bd = be;

  const Pass pass = index_all(op, ki);
  // Only a pass that reached every entry may put the new types in force: a search served by
  // a half-built index would miss entries.
  if (pass == Pass::kComplete) {
    for (int i = 0; i < ki->ki_nattrs; ++i) {
      AttrIndex *ai = ki->ki_attrs[i];
      if ((ai->mask & IDX_DELETE_PENDING) != 0 || ai->pending_mask == 0) continue;
      ai->mask = ai->pending_mask;
      ai->pending_mask = 0;
    }
  }
  {
    MutexLock lock(&vdsd_rq.rq_mutex);
    ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
    // A failed pass stays scheduled and starts over after the task's interval; the pending types
    // are maintained by every change meanwhile.
    if (pass != Pass::kFailed) {
      ki->ki_index_task = nullptr;
      ldap_pvt_runqueue_remove(&vdsd_rq, task);
    }
  }
  return nullptr;
}
