// Start-up and shutdown of types and databases, in their fixed order, with their log lines.
#include <cstring>

#include "base/log.h"
#include "core/backend.h"
#include "core/overlay.h"
#include "memory/memory.h"
#include "vds/util.h"

namespace {

// The type below any overlays.
BackendType *real_type(BackendDB *be) {
  // With overlays, be_info is the stack's type, and the original one is kept in the stack's
  // private data.
  if (overlay_is_over(be))
    return static_cast<OverlayStack *>(be->be_info->bi_private)->os_orig_type;
  return be->be_info;
}

const char *first_suffix(BackendDB *be, const char *none) {
  // The array ends at a null value, so an empty array and a missing one both give the substitute
  // text.
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : none;
}

// Copies the real type's control bytes into the database: all of them the first time, later
// only the set ones, so that bytes overlays set on the database stay.
void backend_set_controls(BackendDB *be) {
  BackendType *bi = real_type(be);
  if (bi->bi_controls == nullptr) return;
  if (be->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED] == 0) {
    std::memcpy(be->be_ctrl_flags, bi->bi_ctrl_flags, sizeof be->be_ctrl_flags);
    // The copy overwrites the marker byte too, so it is set afterwards. The same index bounds the
    // loop below, which therefore leaves the marker alone.
    be->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED] = 1;
    return;
  }
  // A zero in the type never clears anything: a byte that is 0 in the type and 1 in the database
  // stays 1.
  for (int i = 0; i < VDS_CTRL_FLAGS_COPIED; ++i)
    if (bi->bi_ctrl_flags[i] != 0) be->be_ctrl_flags[i] = bi->bi_ctrl_flags[i];
}

}  // namespace

int backend_startup(BackendDB *be) {
  if (nBackendDB < 1) {
    vds_log(VDS_LOG_ANY, "backend_startup: %d databases to startup.\n", nBackendDB);
    return 1;
  }
  SetupReply cr = {};

  // Starting a single database opens its type first but touches neither the frontend nor the
  // type's control list.
  if (be != nullptr) {
    if (be->be_info->bi_open != nullptr) {
      const int rc = be->be_info->bi_open(be->be_info);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "backend_startup: bi_open failed!\n");
        return rc;
      }
    }
    return backend_startup_one(be, &cr);
  }

  // The full start runs from the frontend through the types to the databases. The first failure
  // returns at once, and what was opened before it is not closed here.
  if (frontendDB->be_info->bi_db_open != nullptr) {
    const int rc = frontendDB->be_info->bi_db_open(frontendDB, &cr);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "backend_startup: bi_db_open(frontend) failed! (%d)\n", rc);
      return rc;
    }
  }

  int i = 0;
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next, ++i) {
    if (bi->bi_db_count == 0) continue;
    if (bi->bi_open != nullptr) {
      const int rc = bi->bi_open(bi);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "backend_startup: bi_open %d (%s) failed!\n", i, bi->bi_type);
        return rc;
      }
    }
    // The control bytes have to be resolved before the databases start, because
    // backend_startup_one copies them.
    backend_init_controls(bi);
  }

  i = 0;
  for (BackendDB *db = backendDB.bdl_first; db != nullptr; db = db->be_next, ++i) {
    if (db->be_suffix == nullptr)
      vds_log(VDS_LOG_ANY, "backend_startup: warning, database %d (%s) has no suffix\n", i,
              db->be_info->bi_type);
    const int rc = backend_startup_one(db, &cr);
    if (rc != 0) return rc;
  }
  return 0;
}

int backend_startup_one(BackendDB *be, SetupReply *cr) {
  BER_ASSERT(be != NULL);
  auto *queue = static_cast<PendingCsnQueue *>(ch_calloc(1, sizeof(PendingCsnQueue)));
  queue->pcq_first = nullptr;
  // In an empty queue the tail points at the head link, so the first append needs no special case.
  queue->pcq_last = &queue->pcq_first;
  be->be_pending_csn_list = queue;

  vds_log(VDS_LOG_TRACE, "backend_startup_one: starting \"%s\"\n", first_suffix(be, "(unknown)"));
  // Done before the open call, so that the database already has its control bytes while it opens.
  backend_set_controls(be);

  int rc = 0;
  if (be->be_info->bi_db_open != nullptr) {
    rc = be->be_info->bi_db_open(be, cr);
    if (rc == 0) {
      // The second pass merges bytes that opening may have set on the type and keeps those set on
      // the database.
      backend_set_controls(be);
    } else {
      vds_log(VDS_LOG_ANY,
              "backend_startup_one (type=%s, suffix=\"%s\"): bi_db_open failed! (%d)\n",
              real_type(be)->bi_type, first_suffix(be, "(null)"), rc);
    }
  }
  return rc;
}

int backend_shutdown(BackendDB *be) {
  // For a single database the first failing close ends the call, so its type stays open if the
  // database did not close.
  if (be != nullptr) {
    BackendType *bi = be->be_info;
    if (bi->bi_db_count == 0) return 0;
    if (bi->bi_db_close != nullptr) {
      const int rc = bi->bi_db_close(be, nullptr);
      if (rc != 0) return rc;
    }
    if (bi->bi_close != nullptr) {
      const int rc = bi->bi_close(bi);
      if (rc != 0) return rc;
    }
    return 0;
  }

  for (BackendDB *db = backendDB.bdl_first; db != nullptr; db = db->be_next) {
    if (db->be_info->bi_db_close == nullptr) continue;
    // In a full shutdown a failure is only logged, so one database cannot keep the others from
    // closing; the result is 0 regardless.
    if (db->be_info->bi_db_close(db, nullptr) != 0)
      vds_log(VDS_LOG_ANY, "backend_close: bi_db_close %s failed!\n", db->be_info->bi_type);
  }
  // Types close after the databases that use them, and the frontend closes last, the reverse of
  // the start.
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next)
    if (bi->bi_db_count != 0 && bi->bi_close != nullptr) bi->bi_close(bi);
  if (frontendDB->be_info->bi_db_close != nullptr) {
    const int rc = frontendDB->be_info->bi_db_close(frontendDB, nullptr);
    if (rc != 0) vds_log(VDS_LOG_ANY, "backend_startup: bi_db_close(frontend) failed! (%d)\n", rc);
  }
  return 0;
}

void backend_stopdown_one(BackendDB *be) {
  if (PendingCsnQueue *queue = be->be_pending_csn_list) {
    while (PendingCsn *csn = queue->pcq_first) {
      // The head moves on before its element is freed, as the link is stored in the element.
      queue->pcq_first = csn->ce_next;
      ch_free(csn->ce_csn.bv_val);
      ch_free(csn);
    }
    ch_free(queue);
    // Cleared so that a repeated call does not free the queue again.
    be->be_pending_csn_list = nullptr;
  }
  if (be->be_info->bi_db_destroy != nullptr) be->be_info->bi_db_destroy(be, nullptr);
}

// Closes the databases and then the frontend, ignoring their results. Unlike backend_shutdown, it
// leaves the types open and logs nothing.
void be_db_close(void) {
  for (BackendDB *db = backendDB.bdl_first; db != nullptr; db = db->be_next)
    if (db->be_info->bi_db_close != nullptr) db->be_info->bi_db_close(db, nullptr);
  if (frontendDB->be_info->bi_db_close != nullptr)
    frontendDB->be_info->bi_db_close(frontendDB, nullptr);
}
