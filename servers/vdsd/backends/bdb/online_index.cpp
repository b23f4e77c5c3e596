// The online indexing task of a bdb or hdb database: run after index definitions were added
// while the database is open, it builds them for the entries already stored. New definitions
// serve searches only after a complete pass whose every commit succeeded; after a failure they
// stay pending (searches keep not using them) and the failure is logged.
#include "backends/bdb/bdb_backend.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "vds/ldap.h"

namespace {

// Makes the pending masks of the definitions not being deleted the masks in force.
void apply_pending(bdb_info *bi) {
  for (int i = 0; i < bi->bi_attr_count; ++i) {
    AttrIndex *ai = bi->bi_attr_index[i];
    if ((ai->mask & IDX_DELETE_PENDING) != 0 || ai->pending_mask == 0) continue;
    ai->mask = ai->pending_mask;
    ai->pending_mask = 0;
  }
}

}  // namespace

int bdb_index_build_pending(BackendDB *be) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  // An internal operation of the task's own: its keys live on the heap.
  OperationBuffer ob{};
  Operation *op = &ob.ob_op;
  op->o_hdr = &ob.ob_hdr;
  op->o_bd = be;
  DB *db = bi->bi_db_table[BDB_ID2ENTRY]->ds_db;
  ID id = 1;
  bool seek_next = true;
  while (vdsd_shutdown == 0) {
    bdb::Txn txn;
    int rc = bi->bi_env->txn_begin(bi->bi_env, nullptr, txn.out(),
                                   static_cast<std::uint32_t>(bi->bi_open_flags));
    if (rc != 0) return rc;
    // Ends the transaction (releasing the keys it marked in the ID-list cache) with the result.
    auto end = [&](int result) {
      bdb_txn_abort(bi, txn.release());
      return result;
    };
    std::uint32_t txn_id = txn->id(txn.get());
    vds_log(VDS_LOG_TRACE, "%s_online_index: txn id: %x\n", bdb_type_name(bi), txn_id);
    if (seek_next) {
      seek_next = false;
      unsigned char key_bytes[BDB_ID_SIZE];
      bdb_id_to_disk(id, key_bytes);
      DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);
      DBT data = bdb::no_data_dbt();
      bdb::Cursor cursor;
      rc = db->cursor(db, txn.get(), cursor.out(), 0);
      if (rc != 0) return end(rc);
      rc = cursor->get(cursor.get(), &key, &data, DB_SET_RANGE);
      cursor.reset();
      if (rc == DB_NOTFOUND) return end(0);
      if (rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) {
        bdb_txn_abort(bi, txn.release());
        ldap_pvt_thread_yield();
        continue;
      }
      if (rc != 0) return end(rc);
      id = bdb_id_from_disk(key_bytes);
    }
    Entry *e = nullptr;
    rc = bdb_id2entry(be, txn.get(), id, &e);
    if (rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) {
      bdb_txn_abort(bi, txn.release());
      ldap_pvt_thread_yield();
      continue;
    }
    if (rc == DB_NOTFOUND) {
      ++id;
      seek_next = true;
      continue;
    }
    if (rc != 0) return end(rc);
    rc = bdb_index_entry(op, txn.get(), INDEX_OP_UPDATE, e);
    bdb_entry_return(e);
    if (rc == DB_LOCK_DEADLOCK || rc == DB_LOCK_NOTGRANTED) {
      bdb_txn_abort(bi, txn.release());
      ldap_pvt_thread_yield();
      continue;
    }
    if (rc != 0) return end(rc);
    // Every commit must succeed for the pass to count as complete.
    rc = bdb_txn_commit(bi, txn.release());
    if (rc != 0) return rc;
    ++id;
    seek_next = true;
  }
  return LDAP_UNAVAILABLE;
}

void *bdb_online_index(ThreadContext *, void *arg) {
  auto *task = static_cast<RunQueueTask *>(arg);
  auto *be = static_cast<BackendDB *>(task->rt_arg);
  auto *bi = static_cast<bdb_info *>(be->be_private);
  const int rc = bdb_index_build_pending(be);
  if (rc == 0)
    apply_pending(bi);
  else
    vds_log(VDS_LOG_ANY,
            "%s_online_index: database \"%s\": indexing failed (%d); the new index "
            "definitions stay pending\n",
            bdb_type_name(bi), bdb_suffix(be), rc);
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
  bi->bi_index_task = nullptr;
  ldap_pvt_runqueue_remove(&vdsd_rq, task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return nullptr;
}
