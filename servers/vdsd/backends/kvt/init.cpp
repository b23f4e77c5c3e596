// The kvt backend type and the life cycle of its databases: the type record, the private
// record of a database, opening the environment with its three fixed sub-databases (and the
// check of the DN index's form), closing and destroying.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/kvt_tools.h"
#include "backends/kvt/kvt_update.h"
#include "base/config.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/backend_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"

// The controls the type supports, in order (the Berkeley DB types support the same).
const char *const kvt_controls[] = {
    "1.3.6.1.1.12",             // assertion
    "2.16.840.1.113730.3.4.2",  // ManageDsaIT
    "1.3.6.1.4.1.4203.666.5.2", // no-op
    "1.2.840.113556.1.4.319",   // simple paged results
    "1.3.6.1.1.13.1",           // pre-read
    "1.3.6.1.1.13.2",           // post-read
    "1.3.6.1.4.1.4203.1.10.1",  // subentries
    "1.2.840.113556.1.4.1413",  // permissive modify
    nullptr,
};

namespace {

// The fixed sub-databases in position order.
struct FixedDb {
  const char *name;
  unsigned flags;
};
// The order must match KVT_AD2I, KVT_DN2I and KVT_ID2E, because kvt_db_open uses one loop index
// for this table and for ki_dbis. Only "dn2i" holds several sorted records under one key.
constexpr FixedDb kFixedDbs[KVT_NDB] = {
    {"ad2i", KVT_DB_INTEGER_KEY},
    {"dn2i", KVT_DB_INTEGER_KEY | KVT_DB_DUP_SORT},
    {"id2e", KVT_DB_INTEGER_KEY},
};

// The empty string stands in for a missing suffix, so the result can go straight into a %s.
const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

// Whether the DN index holds link records without subtree counts: its second record (the
// first link record after the root's self record) is shorter than a counted link record.
int check_dn_index_form(BackendDB *be, kvt_info *ki, KvtTxnHandle *txn, SetupReply *cr) {
  KvtCursorHandle *mc = nullptr;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &mc);
  if (rc != 0) return rc;
  KvtValue key{}, data{};
  rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_FIRST);
  // An index with fewer than two records has no link record to judge; the read then fails and the
  // form is accepted.
  if (rc == 0) rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT);
  int result = 0;
  if (rc == 0 && data.mv_size >= 2) {
    const unsigned char *p = static_cast<const unsigned char *>(data.mv_data);
    // The length is 15 bits, high byte first, with the top bit of the first byte masked off: bytes
    // 0x80 0x0A give 10.
    const std::size_t nrdnlen = (static_cast<std::size_t>(p[0] & 0x7F) << 8) | p[1];
    // A counted link record is both RDNs plus 20 bytes, and the normalized length stands for both
    // here. With a length of 10, a record under 40 bytes is taken as the old form.
    if (data.mv_size < 2 * nrdnlen + 20) {
      char msg[CONFIG_REPLY_SIZE];
      std::snprintf(msg, sizeof msg,
                    "database \"%s\": DN index needs upgrade, run \"vdsindex entryDN\".",
                    first_suffix(be));
      if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", msg);
      vds_log(VDS_LOG_ANY, "kvt_db_open: %s\n", msg);
      ki->ki_flags |= KVT_INFO_DN_INDEX_OLD;
      // The flag is set in either case, but with the entry store read-only the open goes on, while
      // otherwise it is refused.
      if ((vdsMode & KVT_MODE_STORE_READ_ONLY) == 0) result = LDAP_OTHER;
    }
  }
  // The cursor is closed before returning because the caller aborts the transaction on a non-zero
  // result.
  kvt_cursor_close(mc);
  return result;
}

}  // namespace

void backend_remove_task(RunQueueTask **slot) {
  // The slot is emptied once the task is taken from it, so a second call on the same slot does
  // nothing.
  RunQueueTask *task = *slot;
  if (task == nullptr) return;
  *slot = nullptr;
  MutexLock lock(&vdsd_rq.rq_mutex);
  // A running task is stopped first, so that it is not removed from the queue while still marked
  // as running.
  if (ldap_pvt_runqueue_isrunning(&vdsd_rq, task)) ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
  ldap_pvt_runqueue_remove(&vdsd_rq, task);
}

int kvt_version_check(int major, int minor, int patch, const char *built_text) {
  int lib_major = 0, lib_minor = 0, lib_patch = 0;
  const char *text = kvt_version(&lib_major, &lib_minor, &lib_patch);
  // Version 1.0.0 packs to 0x1000000. The parts are compared as well, since packed numbers can
  // coincide: 0.1.0 and 0.0.65536 both give 65536.
  const long built = (static_cast<long>(major) << 24) | (minor << 16) | patch;
  const long found = (static_cast<long>(lib_major) << 24) | (lib_minor << 16) | lib_patch;
  if (built != found || major != lib_major || minor != lib_minor || patch != lib_patch) {
    vds_log(VDS_LOG_ANY, "kvt_back_initialize: KVT library version mismatch: expected %s, got %s\n",
            built_text, text);
    return -1;
  }
  vds_log(VDS_LOG_TRACE, "kvt_back_initialize: %s\n", text);
  return 0;
}

int kvt_back_initialize(BackendType *bi) {
  vds_log(VDS_LOG_TRACE, "kvt_back_initialize: initialize KVT backend\n");
  bi->bi_flags |= VDS_BFLAG_INCREMENT | VDS_BFLAG_ALIASES | VDS_BFLAG_REFERRALS |
                  VDS_BFLAG_SUBENTRIES;
  bi->bi_controls = kvt_controls;
  // A mismatch ends the setup before a single handler is installed, so the type cannot serve
  // databases with the wrong library.
  if (kvt_version_check(KVT_BUILT_MAJOR, KVT_BUILT_MINOR, KVT_BUILT_PATCH,
                        KVT_BUILT_VERSION_TEXT) != 0)
    return -1;

  // These type-wide steps stay empty because the work is done per database by the bi_db_ handlers
  // below.
  bi->bi_open = nullptr;
  bi->bi_close = nullptr;
  bi->bi_config = nullptr;
  bi->bi_destroy = nullptr;
  bi->bi_db_init = kvt_db_init;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = kvt_db_open;
  bi->bi_db_close = kvt_db_close;
  bi->bi_db_destroy = kvt_db_destroy;
  bi->bi_op_search = kvt_search;
  bi->bi_op_add = kvt_add;
  bi->bi_op_bind = kvt_bind;
  bi->bi_op_compare = kvt_compare;
  bi->bi_op_delete = kvt_delete;
  bi->bi_op_modify = kvt_modify;
  bi->bi_op_modrdn = kvt_modrdn;
  bi->bi_op_extended = kvt_extended;
  bi->bi_operational = kvt_operational;
  bi->bi_has_subordinates = kvt_hasSubordinates;
  bi->bi_entry_get_rw = kvt_entry_get;
  bi->bi_entry_release_rw = kvt_entry_release;
  bi->bi_connection_init = nullptr;
  bi->bi_connection_destroy = nullptr;
  kvt_tool_install(bi);
  return kvt_back_init_cf(bi);
}

int kvt_db_init(BackendDB *be, SetupReply *) {
  vds_log(VDS_LOG_TRACE, "kvt_db_init: Initializing kvt database\n");
  // The zeroed memory matters: kvt_db_close relies on a null ki_env, zero handles and zero counts
  // to tell what was never opened. The record is also large, with two tables of 65536 slots, so it
  // belongs on the heap.
  auto *ki = static_cast<kvt_info *>(ch_calloc(1, sizeof(kvt_info)));
  // A copy is stored even for the default, because kvt_db_destroy frees ki_dir.
  ki->ki_dir = ch_strdup(KVT_DEFAULT_DIRECTORY);
  ki->ki_mode = 0600;
  ki->ki_mapsize = KVT_DEFAULT_MAPSIZE_BYTES;
  ki->ki_search_depth = KVT_DEFAULT_SEARCH_DEPTH;
  ldap_pvt_thread_mutex_init(&ki->ki_ad_mutex);
  be->be_private = ki;
  be->be_config_ocs = be->be_info->bi_config_ocs;
  be->be_flags |= VDS_DBFLAG_ONE_SUFFIX;
  return kvt_monitor_db_init(be);
}

int kvt_db_open(BackendDB *be, SetupReply *cr) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  // This check and the directory check return directly, as no environment exists yet that would
  // need closing.
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: need suffix.\n");
    return -1;
  }
  const char *suffix = first_suffix(be);
  vds_log(VDS_LOG_ARGS, "kvt_db_open: \"%s\"\n", suffix);

  struct stat st;
  if (ki->ki_dir == nullptr || stat(ki->ki_dir, &st) < 0) {
    // errno is saved before logging, which could change it.
    const int err = errno;
    vds_log(VDS_LOG_ANY,
            "kvt_db_open: database \"%s\": cannot access database directory \"%s\" (%d).\n",
            suffix, ki->ki_dir != nullptr ? ki->ki_dir : "", err);
    return -1;
  }
  be->be_flags |= VDS_DBFLAG_CLEAN;

  int rc = kvt_env_create(&ki->ki_env);
  // Later failures leave through here: kvt_db_close undoes whatever part of the open was done, and
  // the original code is returned. An open transaction must be aborted first, since the close also
  // closes its environment.
  auto fail = [&](int code) {
    kvt_db_close(be, cr);
    return code;
  };
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database \"%s\": kvt_env_create failed: %s (%d).\n",
            suffix, kvt_strerror(rc), rc);
    return fail(rc);
  }
  // Zero means not configured and leaves the library's own limit in place.
  if (ki->ki_readers != 0) {
    rc = kvt_env_set_maxreaders(ki->ki_env, static_cast<unsigned>(ki->ki_readers));
    if (rc != 0) {
      vds_log(VDS_LOG_ANY,
              "kvt_db_open: database \"%s\": kvt_env_set_maxreaders failed: %s (%d).\n", suffix,
              kvt_strerror(rc), rc);
      return fail(rc);
    }
  }
  rc = kvt_env_set_mapsize(ki->ki_env, ki->ki_mapsize);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database \"%s\": kvt_env_set_mapsize failed: %s (%d).\n",
            suffix, kvt_strerror(rc), rc);
    return fail(rc);
  }
  // The limit covers the three fixed sub-databases and those of the attribute indices, which
  // leaves at most 125 for the latter.
  rc = kvt_env_set_maxdbs(ki->ki_env, 128);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database \"%s\": kvt_env_set_maxdbs failed: %s (%d).\n",
            suffix, kvt_strerror(rc), rc);
    return fail(rc);
  }

  vds_log(VDS_LOG_TRACE, "kvt_db_open: database \"%s\": dbenv_open(%s).\n", suffix, ki->ki_dir);
  // The mode bits go into a local copy, so ki_env_flags keeps the configured value for a later
  // open.
  unsigned flags = ki->ki_env_flags;
  // Quick tool mode runs without syncs; the map stays read-only, since each stored entry's
  // writes run in a child transaction of the batch, which a writable map does not allow.
  if ((vdsMode & KVT_MODE_QUICK) != 0) flags |= KVT_ENV_NO_SYNC;
  const bool read_only = (vdsMode & KVT_MODE_READ_ONLY_TOOL) != 0;
  if (read_only) flags |= KVT_READ_ONLY;
  rc = kvt_env_open(ki->ki_env, ki->ki_dir, flags, static_cast<mode_t>(ki->ki_mode));
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database \"%s\" cannot be opened, err %d. Restore from backup!\n",
            suffix, rc);
    return fail(rc);
  }

  KvtTxnHandle *txn = nullptr;
  // The transaction follows the environment: a read-only one cannot take a write transaction. The
  // steps up to the commit share it, so a failure drops the sub-databases created so far.
  rc = kvt_txn_begin(ki->ki_env, nullptr, read_only ? KVT_READ_ONLY : 0, &txn);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database \"%s\" cannot be opened, err %d. Restore from backup!\n",
            suffix, rc);
    return fail(rc);
  }

  for (int i = 0; i < KVT_NDB; ++i) {
    unsigned dbflags = kFixedDbs[i].flags;
    // In a read-only tool run nothing is created, and with the entry store read-only "id2e" is not
    // either; a missing sub-database then makes the open fail.
    const bool may_create = !read_only && !(i == KVT_ID2E && (vdsMode & KVT_MODE_STORE_READ_ONLY));
    if (may_create) dbflags |= KVT_DB_CREATE;
    rc = kvt_dbi_open(txn, kFixedDbs[i].name, dbflags, &ki->ki_dbis[i]);
    if (rc != 0) {
      char msg[CONFIG_REPLY_SIZE];
      std::snprintf(msg, sizeof msg, "database \"%s\": kvt_dbi_open(%s/%s) failed: %s (%d).",
                    suffix, ki->ki_dir, kFixedDbs[i].name, kvt_strerror(rc), rc);
      if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", msg);
      vds_log(VDS_LOG_ANY, "kvt_db_open: %s\n", msg);
      kvt_txn_abort(txn);
      return fail(rc);
    }
    // The order functions are set right after opening, before a record is read, since a lookup
    // under another order could miss records that are there.
    if (i == KVT_ID2E) kvt_set_compare(txn, ki->ki_dbis[i], kvt_id_compare);
    if (i == KVT_DN2I) {
      kvt_set_dupsort(txn, ki->ki_dbis[i], kvt_dup_compare);
      // This comes after kvt_set_dupsort because the check already reads records of the index.
      rc = check_dn_index_form(be, ki, txn, cr);
      if (rc != 0) {
        kvt_txn_abort(txn);
        return fail(rc);
      }
    }
  }

  rc = kvt_ad_read(ki, txn);
  if (rc != 0) {
    kvt_txn_abort(txn);
    return fail(rc);
  }
  // The numbers just loaded are already in the store, so a later abort must take back only those
  // above this mark.
  ki->ki_ad_committed = ki->ki_numads;
  rc = kvt_attr_dbs_open(be, txn, cr);
  if (rc != 0) {
    kvt_txn_abort(txn);
    return fail(rc);
  }
  rc = kvt_txn_commit(txn);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_db_open: database %s: txn_commit failed: %s (%d)\n", suffix,
            kvt_strerror(rc), rc);
    return fail(rc);
  }
  // The generation starts after the commit and before the database counts as open, so what threads
  // remembered from an earlier open does not match it.
  kvt_dn_gen_open(ki);
  rc = kvt_monitor_db_open(be);
  if (rc != 0) return fail(rc);
  // Set last, so the database is not marked open before the steps that can fail are over.
  ki->ki_flags |= KVT_INFO_OPEN;
  return 0;
}

int kvt_db_close(BackendDB *be, SetupReply *) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  kvt_monitor_db_close(be);
  // This function also cleans up after a failed open, so it has to cope with each stage that open
  // may have reached.
  ki->ki_flags &= ~KVT_INFO_OPEN;
  if (ki->ki_env != nullptr) {
    // Every worker may keep a reader of this environment: all of them end before it closes
    // (the pool is paused or gone here), or a later end of one, or a renewal when another
    // environment takes this one's address, would reach the closed environment.
    kvt_reader_flush(ki->ki_env);
    ldap_pvt_thread_pool_purgekey(ki->ki_env);
    // "ad2i" is opened first, so a zero handle here means the others were not opened either and
    // there is nothing to sync.
    if (ki->ki_dbis[KVT_AD2I] != 0) {
      kvt_attr_dbs_close(ki);
      for (KvtDbi &dbi : ki->ki_dbis) {
        if (dbi != 0) kvt_dbi_close(ki->ki_env, dbi);
        // The loop variable is a reference, so this clears the stored handle and a repeated close
        // does not use it again.
        dbi = 0;
      }
      // Quick tool mode syncs too: its environment runs without syncs, so the close is the
      // only flush its data gets.
      if ((vdsMode & KVT_MODE_READ_ONLY_TOOL) == 0) {
        const int rc = kvt_env_sync(ki->ki_env, 1);
        // A failed sync is only logged; the environment is closed all the same and the function
        // still returns 0.
        if (rc != 0)
          vds_log(VDS_LOG_ANY, "kvt_db_close: database \"%s\": kvt_env_sync failed: %s (%d).\n",
                  first_suffix(be), kvt_strerror(rc), rc);
      }
    }
    kvt_env_close(ki->ki_env);
    ki->ki_env = nullptr;
  }
  // What a later open loads again.
  for (int n = 1; n <= ki->ki_numads; ++n) {
    AttributeDescription *ad = ki->ki_ads[n];
    ki->ki_ads[n] = nullptr;
    // Both directions are cleared. If number 5 belongs to the description with index 12, ki_ads[5]
    // becomes null and ki_adxs[12] becomes 0, meaning no number; that is why numbers start at 1.
    if (ad != nullptr && ad->ad_index < KVT_MAX_ADS) ki->ki_adxs[ad->ad_index] = 0;
  }
  // kvt_ad_read loads only records numbered above ki_numads, so without this reset a reopened
  // database would skip the ones just cleared.
  ki->ki_numads = ki->ki_ad_committed = 0;
  ki->ki_next_id = 0;
  return 0;
}

int kvt_db_destroy(BackendDB *be, SetupReply *) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  if (ki == nullptr) return 0;
  // The tasks go first, because they work on the record that is freed below.
  backend_remove_task(&ki->ki_checkpoint_task);
  backend_remove_task(&ki->ki_index_task);
  ch_free(ki->ki_dir);
  ch_free(ki->ki_search_stack);
  kvt_attr_index_destroy(ki);
  ldap_pvt_thread_mutex_destroy(&ki->ki_ad_mutex);
  kvt_monitor_db_destroy(be);
  ch_free(ki);
  // With the pointer cleared, a second destroy returns at the null check above.
  be->be_private = nullptr;
  return 0;
}

int kvt_id_compare(const KvtValue *a, const KvtValue *b) {
  ID x = 0, y = 0;
  // Copying the bytes avoids reading an ID through a pointer that may not be aligned for it.
  std::memcpy(&x, a->mv_data, sizeof x);
  std::memcpy(&y, b->mv_data, sizeof y);
  // Comparing is safer than subtracting: IDs are 64 bits wide, and the difference between 1 and
  // 4294967297 would shrink to 0 in a 32-bit int, making two keys look equal.
  return x < y ? -1 : x > y ? 1 : 0;
}
