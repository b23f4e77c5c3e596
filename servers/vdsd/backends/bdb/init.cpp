// The bdb and hdb backend types and the life cycle of their databases: the type records, the
// version gate, the private record with its defaults, opening (environment lock file, recovery
// decisions, environment settings, the two main files, the last ID, the in-memory root entry),
// closing with its checkpoint, and destroying.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/bdb/bdb_backend.h"
#include "backends/bdb/bdb_cache.h"
#include "backends/bdb/bdb_store.h"
#include "backends/bdb/bdb_tools.h"
#include "base/config.h"
#include "core/backend_checks.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

// The type initialisers ask for the library version through this pointer, so a replacement version
// function has to be in place before bdb_back_initialize or hdb_back_initialize runs.
BdbVersionFunc *bdb_library_version = db_version;

namespace {

// The two main files in slot order.
struct MainDb {
  const char *file;
  // Serves both as the key for the page-size lookup and as ds_name of the opened slot; it is
  // distinct from the file name, which carries the extension.
  const char *name;
  DBTYPE type;
  std::uint32_t flags;
};
// The row number is the slot number in bi_db_table, and open_main_db chooses its settings by
// comparing it with BDB_ID2ENTRY, so the rows must stay in the order of those constants.
constexpr MainDb kMainDbs[BDB_NDB] = {
    {"id2entry.bdb", "id2entry", DB_BTREE, 0},
    {"dn2id.bdb", "dn2id", DB_BTREE, 0},
};

// Reads the global mode afresh at each call: when bdb_db_open clears the quick bit and then fails,
// the bdb_db_close it calls already sees the cleared bit.
bool quick_mode() { return (vdsMode & BDB_MODE_QUICK) != 0; }

// Fills the slots common to both types.
void fill_type(BackendType *bi) {
  bi->bi_flags |= VDS_BFLAG_INCREMENT | VDS_BFLAG_ALIASES | VDS_BFLAG_REFERRALS |
                  VDS_BFLAG_SUBENTRIES;
  bi->bi_controls = kvt_controls;  // the same controls as the kvt type
}

// Sets the handlers that bdb and hdb share. bi_db_init is left out because it differs: the two
// initialisers set it themselves after init_type returns.
void fill_slots(BackendType *bi) {
  bi->bi_open = nullptr;
  bi->bi_close = nullptr;
  bi->bi_config = nullptr;
  bi->bi_destroy = nullptr;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = bdb_db_open;
  bi->bi_db_close = bdb_db_close;
  bi->bi_db_destroy = bdb_db_destroy;
  bi->bi_op_bind = bdb_bind;
  bi->bi_op_compare = bdb_compare;
  bi->bi_op_add = bdb_add;
  bi->bi_op_delete = bdb_delete;
  bi->bi_op_modify = bdb_modify;
  bi->bi_op_modrdn = bdb_modrdn;
  bi->bi_op_search = bdb_search;
  bi->bi_op_extended = bdb_extended;
  bi->bi_operational = bdb_operational;
  bi->bi_has_subordinates = bdb_hasSubordinates;
  bi->bi_chk_referrals = bdb_referrals;
  bi->bi_op_unbind = nullptr;
  bi->bi_op_abandon = nullptr;
  bi->bi_op_cancel = nullptr;
  bi->bi_connection_init = nullptr;
  bi->bi_connection_destroy = nullptr;
  bi->bi_entry_get_rw = bdb_entry_get;
  bi->bi_entry_release_rw = bdb_entry_release;
}

// Berkeley DB allocates what it hands back through the BER allocator, process-wide, so that
// such memory is freed with ch_free.
void install_allocator() {
  // The three functions belong together, since memory obtained from one allocator must be resized
  // and freed by the same one. The second backend type to initialise merely sets the same
  // functions again.
  db_env_set_func_malloc(ber_memalloc);
  db_env_set_func_realloc(ber_memrealloc);
  db_env_set_func_free(ber_memfree);
}

// The version check comes before the allocator and the handler slots, so after a mismatch the
// process-wide allocator is untouched by this call and the type has no handlers from here.
int init_type(BackendType *bi, const char *name, const char *banner) {
  vds_log(VDS_LOG_TRACE, "%s_back_initialize: initialize %s backend\n", name, banner);
  fill_type(bi);
  const std::string who = std::string(name) + "_back_initialize";
  if (bdb_version_check(who.c_str(), bdb_library_version) != 0) return -1;
  install_allocator();
  fill_slots(bi);
  return 0;
}

void init_record(BackendDB *be, int hdb) {
  // The record starts zeroed, and bdb_db_close depends on that: a null bi_env, bi_db_table or
  // ec_purge_txn tells it that opening never got that far.
  auto *bi = static_cast<bdb_info *>(ch_calloc(1, sizeof(bdb_info)));
  bi->bi_hdb = hdb;
  bi->bi_home = ch_strdup(BDB_DEFAULT_DIRECTORY);
  // With this flag a lock wait that times out returns DB_LOCK_NOTGRANTED instead of
  // DB_LOCK_DEADLOCK; lock_conflict in the index code accepts both as a reason to retry.
  bi->bi_env_flags = DB_TIME_NOTGRANTED;
  bi->bi_file_mode = 0600;
  bi->bi_search_depth = BDB_DEFAULT_SEARCH_DEPTH;
  bi->bi_deadlock_policy = DB_LOCK_DEFAULT;
  bi->bi_cache.ec_max_entries = BDB_DEFAULT_CACHE_SIZE;
  bi->bi_cache.ec_min_free = 1;
  bi->bi_cache.ec_max_infos = 0;
  ldap_pvt_thread_rdwr_init(&bi->bi_cache.ec_tree_lock);
  ldap_pvt_thread_mutex_init(&bi->bi_cache.ec_lru_mutex);
  ldap_pvt_thread_mutex_init(&bi->bi_cache.ec_count_mutex);
  ldap_pvt_thread_mutex_init(&bi->bi_cache.ec_root.ei_mutex);
  ldap_pvt_thread_mutex_init(&bi->bi_db_table_mutex);
  ldap_pvt_thread_mutex_init(&bi->bi_last_id_mutex);
  ldap_pvt_thread_rdwr_init(&bi->bi_idlcache_tree_lock);
  ldap_pvt_thread_mutex_init(&bi->bi_idlcache_lru_mutex);
  // The mutex exists for hdb alone, and bdb_db_destroy tests the same bi_hdb, so the flag must not
  // change during the life of the record.
  if (hdb) ldap_pvt_thread_mutex_init(&bi->bi_rename_mutex);
  be->be_private = bi;
  be->be_config_ocs = be->be_info->bi_config_ocs;
  be->be_flags |= VDS_DBFLAG_ONE_SUFFIX;
}

// The reply text (cut at its size) and the log line "<type>_db_open: <text>".
void open_failure(SetupReply *cr, bdb_info *bi, const char *msg) {
  if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", msg);
  vds_log(VDS_LOG_ANY, "%s_db_open: %s\n", bdb_type_name(bi), msg);
}

// Configures a new environment handle before its open: 0 or the failing call's code.
int configure_env(bdb_info *bi, DB_ENV *env, const char *suffix) {
  const char *type = bdb_type_name(bi);
  // Berkeley DB keeps this pointer rather than a copy, so the suffix text must outlive the
  // environment handle.
  env->set_errpfx(env, suffix);
  env->set_errcall(env, bdb_errcall);
  env->set_lk_detect(env, bi->bi_deadlock_policy);
  int rc = 0;
  // The key length only decides whether to encrypt; the library reads the key itself as a
  // null-terminated string. The call must come before the environment is opened, and open_main_db
  // tests the same length to set DB_ENCRYPT on the files.
  if (bi->bi_key.bv_len != 0) {
    rc = env->set_encrypt(env, bi->bi_key.bv_val, DB_ENCRYPT_AES);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": dbenv set_encrypt failed: %s (%d).\n",
              type, suffix, db_strerror(rc), rc);
      return rc;
    }
  }
  // Sizes the transaction region, which has to be done before the open: a connection_pool_max of
  // 16 gives room for 48 active transactions. One of them is ec_purge_txn, held as long as the
  // database is open.
  env->set_tx_max(env, static_cast<std::uint32_t>(connection_pool_max) * 3);
  if (bi->bi_env_flags != 0) {
    rc = env->set_flags(env, bi->bi_env_flags, 1);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": dbenv_set_flags failed: %s (%d).\n",
              type, suffix, db_strerror(rc), rc);
      return rc;
    }
  }
  return 0;
}

int create_env(bdb_info *bi, bdb::Env *env, const char *suffix) {
  const int rc = db_env_create(env->out(), 0);
  if (rc != 0)
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": db_env_create failed: %s (%d).\n",
            bdb_type_name(bi), suffix, db_strerror(rc), rc);
  return rc;
}

// Opens one of the two main files into slot i: 0 or the failing call's code (reply set).
int open_main_db(BackendDB *be, bdb_info *bi, int i, std::uint32_t flags, SetupReply *cr) {
  const char *suffix = bdb_suffix(be);
  const MainDb &row = kMainDbs[i];
  char msg[CONFIG_REPLY_SIZE];
  // The slot is plain memory and is entered in bi_db_table only after a successful open. Each
  // failure return before that must free it by hand, and so must a newly added one.
  auto *slot = static_cast<DatabaseSlot *>(ch_calloc(1, sizeof(DatabaseSlot)));
  bdb::Db db;
  int rc = db_create(db.out(), bi->bi_env, 0);
  if (rc != 0) {
    std::snprintf(msg, sizeof msg, "database \"%s\": db_create(%s) failed: %s (%d).", suffix,
                  bi->bi_home, db_strerror(rc), rc);
    open_failure(cr, bi, msg);
    ch_free(slot);
    return rc;
  }
  // DB_ENCRYPT and DB_CHKSUM are properties of the file and must be set before db->open.
  // Encryption uses the password that configure_env gave the environment.
  if (bi->bi_key.bv_len != 0 && (rc = db->set_flags(db.get(), DB_ENCRYPT)) != 0) {
    std::snprintf(msg, sizeof msg, "database \"%s\": db set_flags(DB_ENCRYPT)(%s) failed: %s (%d).",
                  suffix, bi->bi_home, db_strerror(rc), rc);
    open_failure(cr, bi, msg);
    ch_free(slot);
    return rc;
  }
  if ((bi->bi_flags & BDB_INFO_CHECKSUM) != 0 && (rc = db->set_flags(db.get(), DB_CHKSUM)) != 0) {
    std::snprintf(msg, sizeof msg, "database \"%s\": db set_flags(DB_CHKSUM)(%s) failed: %s (%d).",
                  suffix, bi->bi_home, db_strerror(rc), rc);
    open_failure(cr, bi, msg);
    ch_free(slot);
    return rc;
  }
  // The name points at the string literal in kMainDbs and is not copied, which is why bdb_db_close
  // frees ds_name only for slots from BDB_NDB upwards.
  berval name{std::strlen(row.name), const_cast<char *>(row.name)};
  const std::uint32_t pagesize = bdb_db_findsize(bi, &name);
  if (i == BDB_ID2ENTRY) {
    // A size of 0 means that none was configured: id2entry then takes BDB_ID2ENTRY_PAGESIZE, while
    // dn2id below leaves the choice to the library. The size matters only when the file is
    // created; an existing file keeps its own.
    db->set_pagesize(db.get(), pagesize != 0 ? pagesize : BDB_ID2ENTRY_PAGESIZE);
    if ((vdsMode & VDS_TOOL_MODE) != 0) {
      DB_MPOOLFILE *mpf = db->get_mpf(db.get());
      // In tool mode the pages of id2entry become the first candidates for eviction, which leaves
      // more of the shared cache to the other files.
      if (mpf != nullptr) mpf->set_priority(mpf, DB_PRIORITY_VERY_LOW);
    }
    flags |= (vdsMode & BDB_MODE_STORE_READ_ONLY) != 0 ? DB_RDONLY : DB_CREATE;
  } else {
    if (pagesize != 0) db->set_pagesize(db.get(), pagesize);
    // One key may hold several data items, kept sorted. Both this and the comparison function for
    // hdb must be set before the open, and the function must stay the same for the life of the
    // file, because the stored order follows it.
    db->set_flags(db.get(), DB_DUP | DB_DUPSORT);
    if (bi->bi_hdb) db->set_dup_compare(db.get(), hdb_dup_compare);
    bool read_only = (vdsMode & BDB_MODE_READ_ONLY_TOOL) != 0;
    // The two types differ here: when vdsMode matches BDB_MODE_STORE_READ_ONLY but not
    // BDB_MODE_READ_ONLY_TOOL, hdb opens dn2id with DB_RDONLY and bdb opens it with DB_CREATE.
    if (bi->bi_hdb) read_only = read_only || (vdsMode & BDB_MODE_STORE_READ_ONLY) != 0;
    flags |= read_only ? DB_RDONLY : DB_CREATE;
  }
  // No transaction is passed; outside quick mode the DB_AUTO_COMMIT in flags makes the open a
  // transaction of its own. The null database name means that the file holds a single database.
  rc = db->open(db.get(), nullptr, row.file, nullptr, row.type, flags | row.flags,
                bi->bi_file_mode);
  if (rc != 0) {
    std::snprintf(msg, sizeof msg, "database \"%s\": db_open(%s/%s) failed: %s (%d).", suffix,
                  bi->bi_home, row.file, db_strerror(rc), rc);
    open_failure(cr, bi, msg);
    ch_free(slot);
    return rc;
  }
  slot->ds_name = name;
  // Ownership of the handle passes to the table here, and bdb_db_close closes it from there.
  slot->ds_db = db.release();
  bi->bi_db_table[i] = slot;
  return 0;
}

// The in-memory root above the suffix: entry 0 of an empty-suffix database when it is stored,
// else a "glue" entry with the operational attributes of an add, never written.
void make_root(BackendDB *be, bdb_info *bi) {
  Entry *e = nullptr;
  // Needs id2entry to be open already. A failed read resets e to null, so an empty-suffix database
  // without a stored entry 0 falls through to the glue entry.
  if (be->be_nsuffix[0].bv_len == 0 && bdb_id2entry(be, nullptr, 0, &e) != 0) e = nullptr;
  if (e == nullptr) {
    e = entry_alloc();
    e->e_id = 0;
    // The third argument 1 makes heap copies, so the entry has names of its own; the "glue" value
    // below is passed with 0 and merely points at the literal.
    ber_str2bv("", 0, 1, &e->e_name);
    ber_str2bv("", 0, 1, &e->e_nname);
    berval glue;
    ber_str2bv("glue", 0, 0, &glue);
    attr_merge_one(e, vds_schema.si_ad_objectClass, &glue, &glue);
    attr_merge_one(e, vds_schema.si_ad_structuralObjectClass, &glue, &glue);
    // vds_add_opattrs expects an operation, and none is running while a database opens. A zeroed
    // one on the stack stands in, linked to its own header and acting under the root DN.
    OperationBuffer ob{};
    Operation *op = &ob.ob_op;
    op->o_hdr = &ob.ob_hdr;
    op->o_bd = be;
    op->ora_entry = e;
    op->o_authz.sai_dn = be->be_rootdn;
    op->o_authz.sai_ndn = be->be_rootndn;
    const char *text = nullptr;
    char textbuf[256];
    vds_add_opattrs(op, &text, textbuf, sizeof textbuf, 0);
  }
  // Applies to both kinds of root, stored or made up. The two pointers set next tie the entry and
  // ec_root to each other, and bdb_db_close clears both before it gives the entry back.
  e->e_class_bits.store(VDS_OC_GLUE | VDS_OC_BITS_KNOWN, std::memory_order_relaxed);
  e->e_private = &bi->bi_cache.ec_root;
  bi->bi_cache.ec_root.ei_entry = e;
}

}  // namespace

// Returns an empty string rather than null when no suffix is configured, so the result can go
// straight into a "%s" of a message.
const char *bdb_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

int bdb_version_check(const char *who, BdbVersionFunc *version) {
  int major = 0, minor = 0, patch = 0;
  const char *text = version(&major, &minor, &patch);
  const long built =
      (static_cast<long>(DB_VERSION_MAJOR) << 24) | (DB_VERSION_MINOR << 16) | DB_VERSION_PATCH;
  const long found = (static_cast<long>(major) << 24) | (minor << 16) | patch;
  // The match must be exact, down to the patch number. The parts are compared separately as well
  // because packed values can coincide: major 1 with minor 0 and major 0 with minor 256 both pack
  // to 0x01000000.
  if (built != found || major != DB_VERSION_MAJOR || minor != DB_VERSION_MINOR ||
      patch != DB_VERSION_PATCH) {
    vds_log(VDS_LOG_ANY, "%s: BDB library version mismatch: expected %s, got %s\n", who,
            DB_VERSION_STRING, text != nullptr ? text : "");
    return -1;
  }
  vds_log(VDS_LOG_TRACE, "%s: %s\n", who, text);
  return 0;
}

int bdb_back_initialize(BackendType *bi) {
  if (init_type(bi, "bdb", "BDB") != 0) return -1;
  bi->bi_db_init = bdb_db_init;
  bdb_tool_install(bi, false);
  return bdb_back_init_cf(bi);
}

int hdb_back_initialize(BackendType *bi) {
  if (init_type(bi, "hdb", "HDB") != 0) return -1;
  bi->bi_db_init = hdb_db_init;
  bdb_tool_install(bi, true);
  return hdb_back_init_cf(bi);
}

int bdb_db_init(BackendDB *be, SetupReply *) {
  vds_log(VDS_LOG_TRACE, "bdb_db_init: Initializing BDB database\n");
  // The record is attached to be_private before the monitor part runs, so if that fails,
  // bdb_db_destroy can still free it.
  init_record(be, 0);
  return bdb_monitor_db_init(be);
}

int hdb_db_init(BackendDB *be, SetupReply *) {
  vds_log(VDS_LOG_TRACE, "hdb_db_init: Initializing HDB database\n");
  init_record(be, 1);
  return bdb_monitor_db_init(be);
}

// Opens in dependency order: lock file, recovery decision, environment, ID-list cache, main files,
// last ID, purge transaction, root entry, monitor. Failures up to the lock file return directly;
// later ones go through fail, which undoes whatever was reached.
int bdb_db_open(BackendDB *be, SetupReply *cr) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  const char *type = bdb_type_name(bi);
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    vds_log(VDS_LOG_ANY, "%s_db_open: need suffix.\n", type);
    return -1;
  }
  const char *suffix = bdb_suffix(be);
  vds_log(VDS_LOG_ARGS, "%s_db_open: \"%s\"\n", type, suffix);

  struct stat st;
  if (bi->bi_home == nullptr || stat(bi->bi_home, &st) < 0) {
    vds_log(VDS_LOG_ANY,
            "%s_db_open: database \"%s\": cannot access database directory \"%s\" (%d).\n", type,
            suffix, bi->bi_home != nullptr ? bi->bi_home : "", errno);
    return -1;
  }

  bool quick = quick_mode();
  const bool read_only = (vdsMode & BDB_MODE_READ_ONLY_TOOL) != 0;
  // Holds either 0 or DB_RECOVER, so it works both as a condition and as a flag added to the
  // environment open.
  std::uint32_t do_recover = 0;
  bool recover_lock_file = false;
  bool first_try = true;

  int lock_type = read_only ? ALOCK_SHARED : ALOCK_EXCLUSIVE;
  if (quick) lock_type |= ALOCK_UNSAVED;
  int rc = alock_open(&bi->bi_env_lock, "vdsd", bi->bi_home, lock_type);
  // The ALOCK_UNSAVED bit comes back combined with the state code and says that the environment
  // was last used in quick mode. It must be masked off before the comparisons:
  // ALOCK_NEEDS_RECOVERY with the bit set would otherwise match none of them and end as
  // "unstable".
  const bool env_was_quick = (rc & ALOCK_UNSAVED) != 0;
  rc &= ~ALOCK_UNSAVED;
  if (rc == ALOCK_NEEDS_RECOVERY) {
    vds_log(VDS_LOG_ANY,
            "%s_db_open: database \"%s\": unclean shutdown detected; attempting recovery.\n",
            type, suffix);
    recover_lock_file = true;
    do_recover = DB_RECOVER;
  } else if (rc == ALOCK_IN_USE) {
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": database already in use.\n", type, suffix);
    return -1;
  } else if (rc != ALOCK_OK) {
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": alock package is unstable.\n", type,
            suffix);
    return -1;
  } else {
    be->be_flags |= VDS_DBFLAG_CLEAN;
  }

  // bdb_db_close checks which parts exist, so it can clean up after a failure at any later step.
  // Its own result is dropped and the caller gets the original code.
  auto fail = [&](int code) {
    bdb_db_close(be, nullptr);
    return code;
  };

  struct stat cst;
  if (bi->bi_config_path == nullptr || stat(bi->bi_config_path, &cst) < 0) {
    vds_log(VDS_LOG_ANY,
            "%s_db_open: warning - no DB_CONFIG file found in directory %s: (%d).\n"
            "Expect poor performance for suffix \"%s\".\n",
            type, bi->bi_home, errno, suffix);
  } else if (do_recover == 0) {
    // The first region file dates the existing environment. If DB_CONFIG is newer, its region
    // settings are not in effect yet, and recovery applies them by building the regions anew.
    // Without a region file there is nothing to rebuild.
    const std::string region = std::string(bi->bi_home) + "/__db.001";
    struct stat rst;
    // Seconds are compared first, then nanoseconds: a region at 100 s 500 ns and a DB_CONFIG at
    // 100 s 900 ns count as changed, equal times do not.
    if (stat(region.c_str(), &rst) == 0 &&
        (rst.st_mtim.tv_sec < cst.st_mtim.tv_sec ||
         (rst.st_mtim.tv_sec == cst.st_mtim.tv_sec && rst.st_mtim.tv_nsec < cst.st_mtim.tv_nsec))) {
      vds_log(VDS_LOG_ANY, "%s_db_open: DB_CONFIG for suffix \"%s\" has changed.\n", type,
              suffix);
      if (quick) {
        vds_log(VDS_LOG_ANY, "Cannot use Quick mode; perform manual recovery first.\n");
        vdsMode &= ~BDB_MODE_QUICK;
        return fail(-1);
      }
      vds_log(VDS_LOG_ANY, "Performing database recovery to activate new settings.\n");
      do_recover = DB_RECOVER;
    }
  }

  // A read-only tool must not recover, so it joins the environment as it is. Taking over
  // env_was_quick makes the open flags fit the existing regions and also keeps remove_regions
  // false below.
  if (do_recover != 0 && read_only) {
    vds_log(VDS_LOG_ANY,
            "%s_db_open: database \"%s\": recovery skipped in read-only mode. Run manual "
            "recovery if errors are encountered.\n",
            type, suffix);
    do_recover = 0;
    recover_lock_file = false;
    quick = env_was_quick;
  }
  // Quick mode writes no log, so there is nothing to recover from. The check must follow the
  // read-only case, which has cleared do_recover and may still go on.
  if (env_was_quick && do_recover != 0) {
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": cannot recover, database must be "
            "reinitialized.\n", type, suffix);
    return fail(-1);
  }

  bdb::Env env;
  if ((rc = create_env(bi, &env, suffix)) != 0) return fail(rc);
  // Example: a load in quick mode left regions without locks, log or transactions, and a normal
  // start needs them, so the regions are removed. With recovery this is not needed, as DB_RECOVER
  // recreates them itself.
  bool remove_regions = do_recover == 0 && env_was_quick != quick;
  // Runs at most twice: the second pass happens only after a failed open with shared memory, and
  // first_try prevents a third.
  for (;;) {
    if (remove_regions) {
      // The regions were made in the other transaction mode: throw them away.
      DB_ENV *old = env.release();
      // The library gives up the handle in remove whatever the result, so it was released from env
      // beforehand and a new one is created afterwards.
      rc = old->remove(old, bi->bi_home, DB_FORCE);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": dbenv remove failed: %s (%d).\n",
                type, suffix, db_strerror(rc), rc);
        return fail(rc);
      }
      if ((rc = create_env(bi, &env, suffix)) != 0) return fail(rc);
    }
    // Must be inside the loop, because a handle created for a retry or after a remove has none of
    // these settings.
    if ((rc = configure_env(bi, env.get(), suffix)) != 0) return fail(rc);

    vds_log(VDS_LOG_TRACE, "%s_db_open: database \"%s\": dbenv_open(%s).\n", type, suffix,
            bi->bi_home);
    std::uint32_t flags = DB_CREATE | DB_THREAD | DB_INIT_MPOOL;
    if (!quick) flags |= DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_TXN;
    if (bi->bi_shm_key != 0) {
      env->set_shm_key(env.get(), static_cast<long>(bi->bi_shm_key));
      flags |= DB_SYSTEM_MEM;
    }
    rc = env->open(env.get(), bi->bi_home, flags | do_recover, bi->bi_file_mode);
    if (rc == 0) break;
    // Segments left by an earlier process can make the open fail. The second pass, with
    // remove_regions set, discards them first. If no new handle can be made, rc still holds the
    // error of the open and is reported below.
    if (do_recover == 0 && bi->bi_shm_key != 0 && first_try) {
      env.reset();
      if (db_env_create(env.out(), 0) == 0) {
        vds_log(VDS_LOG_ANY,
                "%s_db_open: database \"%s\": shared memory env open failed, assuming stale "
                "env.\n", type, suffix);
        first_try = false;
        remove_regions = true;
        continue;
      }
    }
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\" cannot be %s, err %d. Restore from backup!\n",
            type, suffix, do_recover != 0 ? "recovered" : "opened", rc);
    return fail(rc);
  }
  // From here on bdb_db_close is responsible for closing the environment.
  bi->bi_env = env.release();

  // Done only after the environment has opened with DB_RECOVER, and only when the lock file itself
  // asked for recovery; a changed DB_CONFIG alone does not lead here.
  if (recover_lock_file && alock_recover(&bi->bi_env_lock) != 0) {
    vds_log(VDS_LOG_ANY, "%s_db_open: database \"%s\": alock_recover failed\n", type, suffix);
    return fail(-1);
  }

  EntryCache &ec = bi->bi_cache;
  // A limit of 500 with ec_max_entries at 1000 is raised to 1000, while 0 stays 0.
  if (ec.ec_max_infos != 0 && ec.ec_max_infos < ec.ec_max_entries)
    ec.ec_max_infos = ec.ec_max_entries;
  bdb_idl_cache_open(bi);

  std::uint32_t db_flags = static_cast<std::uint32_t>(bi->bi_open_flags) | DB_THREAD;
  // Auto-commit needs the transaction subsystem, which the environment lacks in quick mode.
  if (!quick) db_flags |= DB_AUTO_COMMIT;
  bi->bi_db_table =
      static_cast<DatabaseSlot **>(ch_calloc(BDB_MAX_DBS + 1, sizeof(DatabaseSlot *)));
  for (int i = 0; i < BDB_NDB; ++i) {
    rc = open_main_db(be, bi, i, db_flags, cr);
    if (rc != 0) return fail(rc);
    // Counted only once the slot is filled, and stored with release order, so a thread that loads
    // the count with acquire order also sees the slots below it. If the second file fails, the
    // count stays 1 and closing handles just the first.
    bi->bi_db_count.store(i + 1, std::memory_order_release);
  }

  rc = bdb_last_id(be, nullptr);
  if (rc != 0) {
    char msg[CONFIG_REPLY_SIZE];
    std::snprintf(msg, sizeof msg, "database \"%s\": last_id(%s) failed: %s (%d).", suffix,
                  bi->bi_home, db_strerror(rc), rc);
    open_failure(cr, bi, msg);
    return fail(rc);
  }

  // This transaction stays open until bdb_db_close aborts it. DB_TXN_NOWAIT makes its lock
  // requests fail at once instead of waiting for another holder.
  if (!quick)
    bi->bi_env->txn_begin(bi->bi_env, nullptr, &ec.ec_purge_txn,
                          DB_READ_COMMITTED | DB_TXN_NOWAIT);

  entry_prealloc(static_cast<int>(ec.ec_max_entries));
  // Allows 20 attributes per cached entry: 1000 entries reserve 20000.
  attr_prealloc(static_cast<int>(ec.ec_max_entries) * 20);

  make_root(be, bi);

  if ((rc = bdb_monitor_db_open(be)) != 0) return fail(rc);
  // Set last, so the flag means that all steps above succeeded; bdb_db_close clears it again.
  bi->bi_flags |= BDB_INFO_OPEN;
  return 0;
}

// Also cleans up after a partial open. The order matters: transactions end and file handles close
// before the environment does, and the lock file is closed last, when the environment is no longer
// in use.
int bdb_db_close(BackendDB *be, SetupReply *) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  const char *suffix = bdb_suffix(be);
  bdb_monitor_db_close(be);

  EntryInfo &root = bi->bi_cache.ec_root;
  if (root.ei_entry != nullptr) {
    Entry *e = root.ei_entry;
    root.ei_entry = nullptr;
    e->e_private = nullptr;
    bdb_entry_return(e);
  }
  bi->bi_flags &= ~BDB_INFO_OPEN;
  ber_bvarray_free(bi->bi_config_lines);
  // bdb_db_destroy frees this array too, so the pointer must be cleared to avoid a double free.
  bi->bi_config_lines = nullptr;

  if (bi->bi_env != nullptr) {
    if (!quick_mode() && bi->bi_cache.ec_purge_txn != nullptr)
      bi->bi_cache.ec_purge_txn->abort(bi->bi_cache.ec_purge_txn);
    bi->bi_cache.ec_purge_txn = nullptr;
    // Every worker may hold a reader transaction of this environment: all of them end before
    // it closes (the pool is paused or gone here), or the close fails and a later end of one
    // would reach the closed environment.
    bdb_reader_flush(bi->bi_env);
    ldap_pvt_thread_pool_purgekey(bi->bi_env);
  }

  if (bi->bi_db_table != nullptr) {
    for (int i = bi->bi_db_count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
      DatabaseSlot *slot = bi->bi_db_table[i];
      if (slot == nullptr) continue;
      if (slot->ds_db != nullptr) slot->ds_db->close(slot->ds_db, 0);
      // Names below BDB_NDB are the literals from kMainDbs; those of the slots above are heap
      // memory.
      if (i >= BDB_NDB) ch_free(slot->ds_name.bv_val);
      ch_free(slot);
      bi->bi_db_table[i] = nullptr;
    }
    ch_free(bi->bi_db_table);
    bi->bi_db_table = nullptr;
  }
  bi->bi_db_count.store(0, std::memory_order_release);
  bdb_cache_release_all(bi->bi_cache);
  // After an early failure this runs without bdb_idl_cache_open having been called; the cache
  // pointers are then still null from the zeroed record.
  bdb_idl_cache_close(bi);

  if (bi->bi_env != nullptr) {
    if ((vdsMode & BDB_MODE_READ_ONLY_TOOL) == 0 && !quick_mode()) {
      // DB_FORCE writes a checkpoint even if nothing was logged since the last one, which shortens
      // a later recovery. Quick mode has no log, and a read-only tool must not write, so both skip
      // it.
      const int rc = bi->bi_env->txn_checkpoint(bi->bi_env, 0, 0, DB_FORCE);
      if (rc != 0)
        vds_log(VDS_LOG_ANY, "bdb_db_close: database \"%s\": txn_checkpoint failed: %s (%d).\n",
                suffix, db_strerror(rc), rc);
    }
    DB_ENV *env = bi->bi_env;
    // The handle is invalid after close even if that returns an error, so the pointer is cleared
    // first. On an error the function returns before alock_close, and the lock file is not told of
    // a clean end.
    bi->bi_env = nullptr;
    const int rc = env->close(env, 0);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "bdb_db_close: database \"%s\": close failed: %s (%d)\n", suffix,
              db_strerror(rc), rc);
      return rc;
    }
  }
  if (alock_close(&bi->bi_env_lock, quick_mode() ? 1 : 0) != 0) {
    vds_log(VDS_LOG_ANY, "bdb_db_close: database \"%s\": alock_close failed\n", suffix);
    return -1;
  }
  return 0;
}

// Expects bdb_db_close to have run, since it frees the record without closing files or the
// environment. A second call finds be_private null and does nothing.
int bdb_db_destroy(BackendDB *be, SetupReply *) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  if (bi == nullptr) return 0;
  // The checkpoint task goes first, before the record it belongs to is taken apart.
  backend_remove_task(&bi->bi_ckpt_task);
  bdb_monitor_db_destroy(be);
  ch_free(bi->bi_home);
  ch_free(bi->bi_config_path);
  bdb_attr_index_destroy(bi);
  for (PageSizeRule *r = bi->bi_page_sizes; r != nullptr;) {
    PageSizeRule *next = r->psr_next;
    ch_free(r);
    r = next;
  }
  ber_bvarray_free(bi->bi_config_lines);
  ch_free(bi->bi_key_file);
  if (bi->bi_key.bv_val != nullptr) {
    // Wipes the key before its memory goes back to the allocator; unlike a plain memset,
    // explicit_bzero is not optimised away before a free.
    explicit_bzero(bi->bi_key.bv_val, bi->bi_key.bv_len);
    ch_free(bi->bi_key.bv_val);
  }
  ch_free(bi->bi_search_stack);
  // Mirrors the initialisations in init_record: a lock added there needs its counterpart here,
  // under the same condition.
  ldap_pvt_thread_rdwr_destroy(&bi->bi_cache.ec_tree_lock);
  ldap_pvt_thread_mutex_destroy(&bi->bi_cache.ec_lru_mutex);
  ldap_pvt_thread_mutex_destroy(&bi->bi_cache.ec_count_mutex);
  ldap_pvt_thread_mutex_destroy(&bi->bi_cache.ec_root.ei_mutex);
  ldap_pvt_thread_mutex_destroy(&bi->bi_db_table_mutex);
  ldap_pvt_thread_mutex_destroy(&bi->bi_last_id_mutex);
  ldap_pvt_thread_rdwr_destroy(&bi->bi_idlcache_tree_lock);
  ldap_pvt_thread_mutex_destroy(&bi->bi_idlcache_lru_mutex);
  if (bi->bi_hdb) ldap_pvt_thread_mutex_destroy(&bi->bi_rename_mutex);
  ch_free(bi);
  be->be_private = nullptr;
  return 0;
}
