// The directives of a bdb or hdb database: the configuration table of each type and its schema,
// the one handler that sets, emits and deletes the rows that are not stored straight into the
// record, and the clean-up run at the end of a change that needs the database reopened.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/bdb/bdb_backend.h"
#include "base/config.h"
#include "config/config_load.h"
#include "config/verb_mask.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "vds/util.h"

namespace {

// Moves configuration values between a ConfigContext and the database's bdb_info record. Rows with
// kStored name a record field by its offset, while kHandler rows go through bdb_cf_gen, which
// picks emit_value, delete_value or set_value by the operation, and these switch on the codes
// below. A change that needs the database closed and opened again only sets flags in bi_flags and
// names bdb_cf_cleanup in the context; that function later flushes deleted indexes, closes the
// database, rewrites DB_CONFIG and opens it again. Checkpoints and online indexing run as run
// queue tasks, inserted under the queue's mutex.
enum BdbConfigCode {
  BDB_CHKPT = 1,
  BDB_CONFIG = 2,
  BDB_CRYPTFILE = 3,
  BDB_CRYPTKEY = 4,
  BDB_DIRECTORY = 5,
  BDB_NOSYNC = 6,
  BDB_DIRTYR = 7,
  BDB_INDEX = 8,
  BDB_LOCKD = 9,
  BDB_SSTACK = 10,
  BDB_MODE = 11,
  BDB_PGSIZE = 12,
  BDB_CHECKSUM = 13,
};

// These flags share one word with the value type and, in handler rows, with the BdbConfigCode. A
// handler row without a known code would end in the default case of set_value and be refused.
constexpr std::uint32_t kHandler = CT_HANDLER;
constexpr std::uint32_t kStored = CT_OFFSET;

// One table serves both types: the rows and their attribute types are the same.
ConfigTable bdb_cfg[] = {
    {"directory", "dir", 2, 2, 0, CT_STRING | kHandler | BDB_DIRECTORY, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:0.1 NAME 'vdcDbDirectory' DESC 'Directory for database content' "
     "EQUALITY caseIgnoreMatch SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"cachefree", "size", 2, 2, 0, CT_ULONG | kStored,
     cfg_offset(offsetof(bdb_info, bi_cache.ec_min_free)),
     "( VDcfgDbAt:1.11 NAME 'vdcDbCacheFree' DESC 'Number of extra entries to free when max "
     "is reached' SYNTAX VXsInteger SINGLE-VALUE )"},
    {"cachesize", "size", 2, 2, 0, CT_ULONG | kStored,
     cfg_offset(offsetof(bdb_info, bi_cache.ec_max_entries)),
     "( VDcfgDbAt:1.1 NAME 'vdcDbCacheSize' DESC 'Entry cache size in entries' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {"checkpoint", "kbyte> <min", 3, 3, 0, kHandler | BDB_CHKPT, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.2 NAME 'vdcDbCheckpoint' DESC 'Database checkpoint interval in kbytes "
     "and minutes' SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"checksum", nullptr, 1, 2, 0, CT_ON_OFF | kHandler | BDB_CHECKSUM, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.16 NAME 'vdcDbChecksum' DESC 'Enable database checksum validation' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {"cryptfile", "file", 2, 2, 0, CT_STRING | kHandler | BDB_CRYPTFILE, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.13 NAME 'vdcDbCryptFile' DESC 'Pathname of file containing the DB "
     "encryption key' SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"cryptkey", "key", 2, 2, 0, CT_BERVAL | kHandler | BDB_CRYPTKEY, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.14 NAME 'vdcDbCryptKey' DESC 'DB encryption key' "
     "SYNTAX VXsOctetString SINGLE-VALUE )"},
    {"dbconfig", "DB_CONFIG setting", 1, 0, 0, kHandler | BDB_CONFIG, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.3 NAME 'vdcDbConfig' DESC 'BerkeleyDB DB_CONFIG configuration directives' "
     "SYNTAX VXsIA5String X-ORDERED 'VALUES' )"},
    {"dbnosync", nullptr, 1, 2, 0, CT_ON_OFF | kHandler | BDB_NOSYNC, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.4 NAME 'vdcDbNoSync' DESC 'Disable synchronous database writes' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {"dbpagesize", "db> <size", 3, 3, 0, kHandler | BDB_PGSIZE, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.15 NAME 'vdcDbPageSize' DESC 'Page size of specified DB, in Kbytes' "
     "EQUALITY caseExactMatch SYNTAX VXsDirectoryString )"},
    {"dirtyread", nullptr, 1, 2, 0, CT_ON_OFF | kHandler | BDB_DIRTYR, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.5 NAME 'vdcDbDirtyRead' DESC 'Allow reads of uncommitted data' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {"dncachesize", "size", 2, 2, 0, CT_ULONG | kStored,
     cfg_offset(offsetof(bdb_info, bi_cache.ec_max_infos)),
     "( VDcfgDbAt:1.12 NAME 'vdcDbDNcacheSize' DESC 'DN cache size' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {"idlcachesize", "size", 2, 2, 0, CT_ULONG | kStored,
     cfg_offset(offsetof(bdb_info, bi_idlcache_max)),
     "( VDcfgDbAt:1.6 NAME 'vdcDbIDLcacheSize' DESC 'IDL cache size in IDLs' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {"index", "attr> <[pres,eq,approx,sub]", 2, 3, 0, kHandler | BDB_INDEX,
     cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:0.2 NAME 'vdcDbIndex' DESC 'Attribute index parameters' "
     "EQUALITY caseIgnoreMatch SYNTAX VXsDirectoryString )"},
    {"linearindex", nullptr, 1, 2, 0, CT_ON_OFF | kStored,
     cfg_offset(offsetof(bdb_info, bi_linear_index)),
     "( VDcfgDbAt:1.7 NAME 'vdcDbLinearIndex' DESC 'Index attributes one at a time' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {"lockdetect", "policy", 2, 2, 0, kHandler | BDB_LOCKD, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.8 NAME 'vdcDbLockDetect' DESC 'Deadlock detection algorithm' "
     "SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"mode", "mode", 2, 2, 0, kHandler | BDB_MODE, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:0.3 NAME 'vdcDbMode' DESC 'Unix permissions of database files' "
     "SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"searchstack", "depth", 2, 2, 0, CT_INT | kHandler | BDB_SSTACK, cfg_handler(bdb_cf_gen),
     "( VDcfgDbAt:1.9 NAME 'vdcDbSearchStack' DESC 'Depth of search stack in IDLs' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {"shm_key", "key", 2, 2, 0, CT_LONG | kStored, cfg_offset(offsetof(bdb_info, bi_shm_key)),
     "( VDcfgDbAt:1.10 NAME 'vdcDbShmKey' DESC 'Key for shared memory region' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

// vdcDbChecksum is in both MAY lists, so that a database with checksum set can be written to
// the configuration directory and read back from it.
ConfigOc bdb_ocs[] = {
    {"( VDcfgDbOc:1.1 NAME 'vdcBdbConfig' DESC 'BDB backend configuration' "
     "SUP vdcDatabaseConfig MUST vdcDbDirectory MAY ( vdcDbCacheSize $ vdcDbCheckpoint $ "
     "vdcDbConfig $ vdcDbCryptFile $ vdcDbCryptKey $ vdcDbNoSync $ vdcDbDirtyRead $ "
     "vdcDbIDLcacheSize $ vdcDbIndex $ vdcDbLinearIndex $ vdcDbLockDetect $ vdcDbMode $ "
     "vdcDbSearchStack $ vdcDbShmKey $ vdcDbCacheFree $ vdcDbDNcacheSize $ vdcDbPageSize $ "
     "vdcDbChecksum ) )",
     CFT_DATABASE, bdb_cfg, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both classes point at the same bdb_cfg rows, so a new attribute in the table has to be added to
// the MAY list here and in bdb_ocs.
ConfigOc hdb_ocs[] = {
    {"( VDcfgDbOc:1.2 NAME 'vdcHdbConfig' DESC 'HDB backend configuration' "
     "SUP vdcDatabaseConfig MUST vdcDbDirectory MAY ( vdcDbCacheSize $ vdcDbCheckpoint $ "
     "vdcDbConfig $ vdcDbCryptFile $ vdcDbCryptKey $ vdcDbNoSync $ vdcDbDirtyRead $ "
     "vdcDbIDLcacheSize $ vdcDbIndex $ vdcDbLinearIndex $ vdcDbLockDetect $ vdcDbMode $ "
     "vdcDbSearchStack $ vdcDbShmKey $ vdcDbCacheFree $ vdcDbDNcacheSize $ vdcDbPageSize $ "
     "vdcDbChecksum ) )",
     CFT_DATABASE, bdb_cfg, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Read in both directions: set_value looks a policy up by its word, emit_value by its mask. The
// closing row has a null word, which ends the walk and also marks an unknown word.
const VerbMask bdb_lockd[] = {
    VDS_VERB("default", DB_LOCK_DEFAULT),   VDS_VERB("oldest", DB_LOCK_OLDEST),
    VDS_VERB("random", DB_LOCK_RANDOM),     VDS_VERB("youngest", DB_LOCK_YOUNGEST),
    VDS_VERB("fewest", DB_LOCK_MINLOCKS),   VDS_VERB_END,
};

constexpr char kMsgInvalidKbyte[] = "%s: invalid kbyte \"%s\" in \"checkpoint\".\n";
constexpr char kMsgInvalidMinutes[] = "%s: invalid minutes \"%s\" in \"checkpoint\".\n";
constexpr char kMsgCheckpointSuffix[] = "%s: \"checkpoint\" must occur after \"suffix\".\n";
constexpr char kMsgIndexSuffix[] = "%s: \"index\" must occur after \"suffix\".\n";
constexpr char kMsgBadPolicy[] = "%s: bad policy (%s) in \"lockDetect <policy>\" line\n";
constexpr char kMsgDepthTooSmall[] = "%s: depth %d too small, using %d\n";
// This format and the next have no newline because they fill the reply through config_reply, and
// the log call adds one. The formats above go straight to stderr and carry their own.
constexpr char kMsgPageSize[] = "%s: size must be > 0 and <= 64: %d";
constexpr char kMsgReopenFailed[] = "failed to reopen database, rc=%d";

bool is_open(const bdb_info *bi) { return (bi->bi_flags & BDB_INFO_OPEN) != 0; }

// The berval only borrows the text. Callers pass stack buffers and temporary strings, so the list
// must end up with its own copy.
void emit_text(ConfigContext *c, const char *text) {
  berval bv;
  ber_str2bv(text, 0, 0, &bv);
  value_add_one(&c->emit_vals, &bv);
}

// Uses explicit_bzero because a plain memset just before a free may be optimised away. The reset
// to a null key makes a second call, or a call on a record without a key, harmless.
void wipe_key(bdb_info *bi) {
  if (bi->bi_key.bv_val != nullptr) {
    explicit_bzero(bi->bi_key.bv_val, bi->bi_key.bv_len);
    ch_free(bi->bi_key.bv_val);
  }
  bi->bi_key = {0, nullptr};
}

// The DB_CONFIG lines as the file holds them, each without its "\n" and then without a "\r".
void read_config_lines(bdb_info *bi) {
  if (bi->bi_config_path == nullptr) return;
  std::FILE *f = std::fopen(bi->bi_config_path, "r");
  if (f == nullptr) return;
  // Once this flag is set, set_dbconfig ignores further dbconfig lines while the database is
  // closed: the file on disk takes precedence.
  bi->bi_flags |= BDB_INFO_HAS_DB_CONFIG;
  char piece[256];
  while (std::fgets(piece, sizeof piece, f) != nullptr) {
    std::size_t len = std::strlen(piece);
    // For "abc\r\n" the length goes from 5 to 4 and then to 3. The newline has to go first, since
    // the "\r" is tested only as the last character.
    if (len > 0 && piece[len - 1] == '\n') --len;
    if (len > 0 && piece[len - 1] == '\r') --len;
    berval bv{len, piece};
    value_add_one(&bi->bi_config_lines, &bv);
  }
  std::fclose(f);
}

// Writes DB_CONFIG from the kept lines, or removes it when there are none.
void rewrite_db_config(bdb_info *bi) {
  // The path is null after the directory has been deleted, and then there is no file to write or
  // remove.
  if (bi->bi_config_path == nullptr) return;
  if (bi->bi_config_lines == nullptr || bi->bi_config_lines[0].bv_val == nullptr) {
    unlink(bi->bi_config_path);
    return;
  }
  // Mode "w" empties the file first, so lines deleted from the kept list also disappear from disk.
  std::FILE *f = std::fopen(bi->bi_config_path, "w");
  if (f == nullptr) return;
  for (int i = 0; bi->bi_config_lines[i].bv_val != nullptr; ++i)
    std::fprintf(f, "%s\n", bi->bi_config_lines[i].bv_val);
  std::fclose(f);
}

// The value of a dbconfig line: in a configuration file, the line's text after the keyword and
// the blanks behind it; in the configuration directory, the value itself.
const char *dbconfig_value(ConfigContext *c) {
  // Three steps skip leading blanks, the keyword and the blanks after it. "dbconfig  set_cachesize
  // 0 1048576 0" yields "set_cachesize 0 1048576 0", with the spacing inside the value untouched.
  // The result points into c->line and is not to be freed.
  if (c->op == CONFIG_OP_ADD && c->line != nullptr) {
    const char *p = c->line;
    p += std::strspn(p, " \t");
    p += std::strcspn(p, " \t");
    p += std::strspn(p, " \t");
    return p;
  }
  // The empty string as the last resort means that callers never get a null pointer from a missing
  // argument.
  return c->line != nullptr ? c->line : (c->argc > 1 ? c->argv[1] : "");
}

int set_dbconfig(ConfigContext *c, bdb_info *bi) {
  const char *value = dbconfig_value(c);
  if (is_open(bi)) {
    // With the database open the file is not touched here. The line joins the kept list below, and
    // bdb_cf_cleanup writes the whole list out between close and open.
    bi->bi_flags |= BDB_INFO_REWRITE_DB_CONFIG | BDB_INFO_REOPEN;
    c->cleanup = bdb_cf_cleanup;
  } else if ((bi->bi_flags & BDB_INFO_HAS_DB_CONFIG) != 0 || bi->bi_config_path == nullptr) {
    // A DB_CONFIG that was there when the directory was set wins: the line is neither written nor
    // kept, and the directive still succeeds.
    return 0;
  } else if (std::FILE *f = std::fopen(bi->bi_config_path, "a"); f != nullptr) {
    // Creating the file this way does not set BDB_INFO_HAS_DB_CONFIG, so the dbconfig lines that
    // follow are appended as well instead of being ignored.
    std::fprintf(f, "%s\n", value);
    std::fclose(f);
  }
  berval bv;
  ber_str2bv(value, 0, 0, &bv);
  value_add_one(&bi->bi_config_lines, &bv);
  return 0;
}

int set_checkpoint(ConfigContext *c, bdb_info *bi) {
  bi->bi_ckpt_enabled = 1;
  long value = 0;
  // The range is checked on the long before the cast, because the field has 32 bits: 4294967296
  // would otherwise be stored as 0.
  if (lutil_atolx(&value, c->argv[1], 0) != 0 || value < 0 || value > 0xFFFFFFFFL) {
    std::fprintf(stderr, kMsgInvalidKbyte, c->log_prefix, c->argv[1]);
    return 1;
  }
  bi->bi_ckpt_kbytes = static_cast<std::uint32_t>(value);
  if (lutil_atolx(&value, c->argv[2], 0) != 0 || value < 0 || value > 0xFFFFFFFFL) {
    std::fprintf(stderr, kMsgInvalidMinutes, c->log_prefix, c->argv[2]);
    return 1;
  }
  bi->bi_ckpt_minutes = static_cast<std::uint32_t>(value);
  // The periodic task exists only in a running server, and with 0 minutes there is no interval to
  // insert it with; the sizes are kept in the record either way.
  if ((vdsMode & VDS_SERVER_MODE) == 0 || bi->bi_ckpt_minutes == 0) return 0;
  // The cast comes before the multiplication so that it is done in time_t: 5 minutes give 300
  // seconds, while 71582789 minutes would wrap to 44 seconds in 32 bits.
  const time_t interval = static_cast<time_t>(bi->bi_ckpt_minutes) * 60;
  // An existing task is given the new interval instead of a second task being queued. The queue's
  // mutex guards the change, as other threads work on the same queue.
  if (bi->bi_ckpt_task != nullptr) {
    ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
    bi->bi_ckpt_task->rt_interval.tv_sec = interval;
    ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
    return 0;
  }
  BackendDB *be = c->be;
  // The first suffix is passed to the run queue to identify the task, so it must be known before
  // the task can be inserted.
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    std::fprintf(stderr, kMsgCheckpointSuffix, c->log_prefix);
    return 1;
  }
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  bi->bi_ckpt_task = ldap_pvt_runqueue_insert(&vdsd_rq, interval, bdb_checkpoint, bi,
                                              bi->bi_hdb ? "hdb_checkpoint" : "bdb_checkpoint",
                                              be->be_suffix[0].bv_val);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return 0;
}

int set_index(ConfigContext *c, bdb_info *bi) {
  // Passing argc - 1 and the address of argv[1] leaves the keyword out, so the parser sees the
  // attribute list first and then the optional index types.
  if (bdb_attr_index_config(bi, c->file_name, c->line_no, c->argc - 1, &c->argv[1], &c->reply) !=
      0)
    return 1;
  // One task serves the database: the first index line on an open database inserts it, and later
  // lines find bi_index_task set and only add their definitions.
  if (!is_open(bi) || bi->bi_index_task != nullptr) return 0;
  BackendDB *be = c->be;
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    std::fprintf(stderr, kMsgIndexSuffix, c->log_prefix);
    return 1;
  }
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  // The interval is in seconds, as for the checkpoint task, so 36000 is ten hours. The argument is
  // the BackendDB here, while the checkpoint task gets the bdb_info.
  bi->bi_index_task = ldap_pvt_runqueue_insert(
      &vdsd_rq, 36000, bdb_online_index, be,
      bi->bi_hdb ? "hdb_online_index" : "bdb_online_index", be->be_suffix[0].bv_val);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return 0;
}

int set_pagesize(ConfigContext *c, bdb_info *bi) {
  char *end = nullptr;
  const long kb = std::strtol(c->argv[2], &end, 10);
  // Text without digits, with trailing characters or outside the int range becomes 0, which the
  // next test refuses. So "16k" is reported as size 0, while "70" is reported as 70.
  const int size = end != c->argv[2] && *end == '\0' && kb >= 0 && kb <= 0x7FFFFFFF
                       ? static_cast<int>(kb)
                       : 0;
  if (size < 1 || size > 64) {
    config_reply(c, kMsgPageSize, c->log_prefix, size);
    vds_log(VDS_LOG_ANY, "%s\n", c->reply.msg);
    return -1;
  }
  const std::size_t len = std::strlen(c->argv[1]);
  // The rule and its name share one block, with the name right behind the struct, so a single
  // ch_free of the rule releases both. The zeroed memory leaves psr_next null, which ends the
  // list.
  auto *rule = static_cast<PageSizeRule *>(ch_calloc(1, sizeof(PageSizeRule) + len + 1));
  rule->psr_name.bv_val = reinterpret_cast<char *>(rule + 1);
  rule->psr_name.bv_len = len;
  std::memcpy(rule->psr_name.bv_val, c->argv[1], len + 1);
  // The directive counts in kbytes and the rule in bytes: 8 is stored as 8192, and emit_value
  // divides by 1024 again.
  rule->psr_size = static_cast<std::uint32_t>(size) * 1024;
  // New rules go to the end because the position in the list is the value index by which
  // delete_value removes one.
  PageSizeRule **tail = &bi->bi_page_sizes;
  while (*tail != nullptr) tail = &(*tail)->psr_next;
  *tail = rule;
  return 0;
}

void set_nosync(bdb_info *bi, int on) {
  if (on != 0)
    bi->bi_env_flags |= DB_TXN_NOSYNC;
  else
    bi->bi_env_flags &= ~static_cast<std::uint32_t>(DB_TXN_NOSYNC);
  // The bit in bi_env_flags is what emit_value reports; an environment that already exists is told
  // too, so the change takes effect without a reopen.
  if (bi->bi_env != nullptr) bi->bi_env->set_flags(bi->bi_env, DB_TXN_NOSYNC, on);
}

// Where a case keeps a buffer from the context, it frees the old one and clears the context's
// pointer, so that each buffer has one owner. A result other than 0 means the value was refused.
int set_value(ConfigContext *c, bdb_info *bi) {
  switch (c->handler_code) {
    case BDB_CHKPT:
      return set_checkpoint(c, bi);
    case BDB_CONFIG:
      return set_dbconfig(c, bi);
    case BDB_CRYPTFILE: {
      berval key{};
      // The key is read into a local first, so a file that cannot be read leaves the present key
      // and file name as they were.
      if (lutil_get_filed_password(c->value_string, &key) != 0) return 1;
      wipe_key(bi);
      bi->bi_key = key;
      ch_free(bi->bi_key_file);
      bi->bi_key_file = c->value_string;
      c->value_string = nullptr;
      return 0;
    }
    case BDB_CRYPTKEY:
      // A key file takes precedence over a literal key: cryptkey is refused while one is set,
      // whereas cryptfile replaces an earlier cryptkey.
      if (bi->bi_key_file != nullptr) return 1;
      wipe_key(bi);
      bi->bi_key = c->value_bv;
      c->value_bv = {0, nullptr};
      return 0;
    case BDB_DIRECTORY: {
      if (backend_check_directory(c) != 0) return -1;
      ch_free(bi->bi_home);
      bi->bi_home = c->value_string;
      c->value_string = nullptr;
      ch_free(bi->bi_config_path);
      const std::string path = std::string(bi->bi_home) + "/DB_CONFIG";
      bi->bi_config_path = ch_strdup(path.c_str());
      // The test is made now, before any dbconfig line is handled, so that a file already present
      // can be told from one that set_dbconfig creates itself.
      if (std::FILE *f = std::fopen(bi->bi_config_path, "r"); f != nullptr) {
        bi->bi_flags |= BDB_INFO_HAS_DB_CONFIG;
        std::fclose(f);
      }
      return 0;
    }
    case BDB_NOSYNC:
      set_nosync(bi, c->value_int);
      return 0;
    case BDB_DIRTYR:
      return 0;
    case BDB_INDEX:
      return set_index(c, bi);
    case BDB_LOCKD: {
      // The result is a row index, not a mask. An unknown word gives the closing row, whose null
      // word is tested next.
      const int row = verb_to_mask(c->argv[1], bdb_lockd);
      if (bdb_lockd[row].word.bv_val == nullptr) {
        std::fprintf(stderr, kMsgBadPolicy, c->log_prefix, c->argv[1]);
        return 1;
      }
      bi->bi_deadlock_policy = static_cast<std::uint32_t>(bdb_lockd[row].mask);
      return 0;
    }
    case BDB_SSTACK:
      // A depth that is too small is raised to the minimum with a message, not refused.
      if (c->value_int < BDB_MIN_SEARCH_DEPTH) {
        std::fprintf(stderr, kMsgDepthTooSmall, c->log_prefix, c->value_int,
                     BDB_MIN_SEARCH_DEPTH);
        c->value_int = BDB_MIN_SEARCH_DEPTH;
      }
      bi->bi_search_depth = c->value_int;
      return 0;
    case BDB_MODE: {
      int mode = 0;
      if (backend_parse_mode(c, c->argv[1], &mode) != 0) return 1;
      bi->bi_file_mode = mode;
      return 0;
    }
    case BDB_PGSIZE:
      return set_pagesize(c, bi);
    case BDB_CHECKSUM:
      if (c->value_int != 0)
        bi->bi_flags |= BDB_INFO_CHECKSUM;
      else
        bi->bi_flags &= ~BDB_INFO_CHECKSUM;
      return 0;
    default:
      return 1;
  }
}

// Returns 0 with the value placed in the context field that fits the row's type, or in emit_vals
// for rows emitted as text. Returns 1 when there is nothing to emit.
int emit_value(ConfigContext *c, bdb_info *bi) {
  char buf[64];
  switch (c->handler_code) {
    case BDB_DIRECTORY:
      if (bi->bi_home == nullptr) return 1;
      c->value_string = ch_strdup(bi->bi_home);
      return 0;
    case BDB_CRYPTFILE:
      if (bi->bi_key_file == nullptr) return 1;
      c->value_string = ch_strdup(bi->bi_key_file);
      return 0;
    case BDB_CRYPTKEY:
      // A key that came from a file is represented by cryptfile alone. Emitting it here too would
      // give a configuration in which set_value refuses the cryptkey after the cryptfile.
      if (bi->bi_key.bv_val == nullptr || bi->bi_key_file != nullptr) return 1;
      c->value_bv = bi->bi_key;  // the framework emits a copy
      return 0;
    case BDB_CHKPT:
      if (!bi->bi_ckpt_enabled) return 1;
      std::snprintf(buf, sizeof buf, "%ld %ld", static_cast<long>(bi->bi_ckpt_kbytes),
                    static_cast<long>(bi->bi_ckpt_minutes));
      emit_text(c, buf);
      return 0;
    case BDB_CHECKSUM:
      c->value_int = (bi->bi_flags & BDB_INFO_CHECKSUM) != 0 ? 1 : 0;
      return 0;
    case BDB_NOSYNC:
      c->value_int = (bi->bi_env_flags & DB_TXN_NOSYNC) != 0 ? 1 : 0;
      return 0;
    case BDB_DIRTYR:
      c->value_int = 0;
      return 0;
    case BDB_CONFIG: {
      // A closed database may have a DB_CONFIG whose lines were never kept, as set_dbconfig skips
      // them when the file exists, so they are read from the file on first emission.
      if (!is_open(bi) && (bi->bi_config_lines == nullptr || bi->bi_config_lines[0].bv_val == nullptr))
        read_config_lines(bi);
      if (bi->bi_config_lines == nullptr) return 1;
      for (int i = 0; bi->bi_config_lines[i].bv_val != nullptr; ++i) {
        // The "{0}", "{1}" prefixes give each line its place, as the attribute's X-ORDERED
        // 'VALUES' asks. The same number comes back as c->value_index when one line is deleted.
        const std::string line = "{" + std::to_string(i) + "}" + bi->bi_config_lines[i].bv_val;
        emit_text(c, line.c_str());
      }
      return c->emit_vals == nullptr ? 1 : 0;
    }
    case BDB_PGSIZE:
      for (const PageSizeRule *r = bi->bi_page_sizes; r != nullptr; r = r->psr_next) {
        const std::string line =
            std::string(r->psr_name.bv_val) + " " + std::to_string(r->psr_size / 1024);
        emit_text(c, line.c_str());
      }
      return c->emit_vals == nullptr ? 1 : 0;
    case BDB_INDEX:
      bdb_attr_index_unparse(bi, &c->emit_vals);
      return c->emit_vals == nullptr ? 1 : 0;
    case BDB_LOCKD: {
      // The default policy counts as unset and is not emitted, even if it was configured by name.
      if (bi->bi_deadlock_policy == DB_LOCK_DEFAULT) return 1;
      for (const VerbMask *row = bdb_lockd; row->word.bv_val != nullptr; ++row)
        if (row->mask == bi->bi_deadlock_policy) {
          emit_text(c, row->word.bv_val);
          return 0;
        }
      return 1;
    }
    case BDB_MODE:
      // The mode is written in octal with a leading 0, so the stored value 384 appears as "0600".
      std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(bi->bi_file_mode));
      emit_text(c, buf);
      return 0;
    case BDB_SSTACK:
      c->value_int = bi->bi_search_depth;
      return 0;
    default:
      return 1;
  }
}

// Marks index definitions deleted; the clean-up removes them once the whole change is applied.
int delete_index(ConfigContext *c, bdb_info *bi) {
  bool marked = false;
  const int rc = attr_table_config_delete(bdb_attr_table(bi), c, &marked);
  // Looked at whatever rc says, so that definitions marked before a failure are still flushed by
  // the clean-up.
  if (marked) {
    bi->bi_flags |= BDB_INFO_INDEX_DELETED;
    c->cleanup = bdb_cf_cleanup;
  }
  return rc;
}

int delete_value(ConfigContext *c, bdb_info *bi) {
  switch (c->handler_code) {
    case BDB_CHKPT:
      backend_remove_task(&bi->bi_ckpt_task);
      bi->bi_ckpt_enabled = 0;
      return 0;
    case BDB_CONFIG:
      // A negative index stands for the whole attribute, otherwise it is the position of the one
      // value to remove; the page size case follows the same rule.
      if (c->value_index < 0) {
        ber_bvarray_free(bi->bi_config_lines);
        bi->bi_config_lines = nullptr;
      } else if (bi->bi_config_lines != nullptr) {
        int n = 0;
        while (bi->bi_config_lines[n].bv_val != nullptr) ++n;
        if (c->value_index >= n) return 1;
        ch_free(bi->bi_config_lines[c->value_index].bv_val);
        // The shift includes the closing null element: with a, b, c and index 1, slot 1 gets c and
        // slot 2 the terminator, so the list stays properly ended.
        for (int i = c->value_index; i < n; ++i)
          bi->bi_config_lines[i] = bi->bi_config_lines[i + 1];
      }
      // Berkeley DB reads DB_CONFIG only when the environment is opened, so a changed list takes
      // effect through a rewrite and a reopen.
      bi->bi_flags |= BDB_INFO_REWRITE_DB_CONFIG | BDB_INFO_REOPEN;
      c->cleanup = bdb_cf_cleanup;
      return 0;
    case BDB_CRYPTFILE:
      ch_free(bi->bi_key_file);
      bi->bi_key_file = nullptr;
      wipe_key(bi);
      return 0;
    case BDB_CRYPTKEY:
      wipe_key(bi);
      return 0;
    case BDB_DIRECTORY:
      bi->bi_flags |= BDB_INFO_REOPEN;
      bi->bi_flags &= ~BDB_INFO_HAS_DB_CONFIG;
      ch_free(bi->bi_home);
      bi->bi_home = nullptr;
      ch_free(bi->bi_config_path);
      bi->bi_config_path = nullptr;
      c->cleanup = bdb_cf_cleanup;
      // Pool threads keep reader transactions under the environment's address (see
      // bdb_reader_get). They are dropped here, before the clean-up closes the environment they
      // belong to.
      if (bi->bi_env != nullptr) ldap_pvt_thread_pool_purgekey(bi->bi_env);
      return 0;
    case BDB_NOSYNC:
      set_nosync(bi, 0);
      return 0;
    case BDB_CHECKSUM:
      bi->bi_flags &= ~BDB_INFO_CHECKSUM;
      return 0;
    case BDB_INDEX:
      return delete_index(c, bi);
    case BDB_PGSIZE: {
      // Holding the address of the link lets the first rule be removed like any other. With an
      // index the loop stops after that rule; with a negative one it empties the list.
      PageSizeRule **link = &bi->bi_page_sizes;
      for (int i = 0; *link != nullptr;) {
        PageSizeRule *r = *link;
        if (c->value_index < 0 || i == c->value_index) {
          *link = r->psr_next;
          ch_free(r);
          if (c->value_index >= 0) break;
        } else {
          link = &r->psr_next;
        }
        ++i;
      }
      return 0;
    }
    default:
      return 0;  // dirtyread, lockdetect, searchstack, mode: the field keeps its value
  }
}

}  // namespace

// Here bi is the backend type's record, not a database's bdb_info. It receives the class list, and
// the result is that of the schema registration.
int bdb_back_init_cf(BackendType *bi) {
  bi->bi_config_ocs = bdb_ocs;
  return config_register_schema(bdb_cfg, bdb_ocs);
}

int hdb_back_init_cf(BackendType *bi) {
  bi->bi_config_ocs = hdb_ocs;
  return config_register_schema(bdb_cfg, hdb_ocs);
}

// Needs be_private to hold the database's bdb_info already. Any operation other than emit or
// delete is treated as setting a value.
int bdb_cf_gen(ConfigContext *c) {
  auto *bi = static_cast<bdb_info *>(c->be->be_private);
  if (c->op == CONFIG_OP_EMIT) return emit_value(c, bi);
  if (c->op == CONFIG_OP_DELETE) return delete_value(c, bi);
  return set_value(c, bi);
}

int bdb_cf_cleanup(ConfigContext *c) {
  BackendDB *be = c->be;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  // Deleted indexes are flushed even when no reopen is due, and before the database is closed.
  // Clearing the flag keeps a later clean-up from repeating the work.
  if ((bi->bi_flags & BDB_INFO_INDEX_DELETED) != 0) {
    bdb_attr_flush(bi);
    bi->bi_flags &= ~BDB_INFO_INDEX_DELETED;
  }
  if ((bi->bi_flags & BDB_INFO_REOPEN) == 0) return 0;
  bi->bi_flags &= ~BDB_INFO_REOPEN;
  // Close frees the kept lines; the rewrite needs them.
  BervalArray lines = bi->bi_config_lines;
  // With the field null, close finds no lines to free; they are put back whether or not close
  // succeeds, so the record owns them again.
  bi->bi_config_lines = nullptr;
  int rc = be->be_info->bi_db_close(be, &c->reply);
  bi->bi_config_lines = lines;
  if (rc == 0) {
    // The rewrite sits between close and open because the new environment has to find the finished
    // file when it starts.
    if ((bi->bi_flags & BDB_INFO_REWRITE_DB_CONFIG) != 0) {
      rewrite_db_config(bi);
      bi->bi_flags &= ~BDB_INFO_REWRITE_DB_CONFIG;
    }
    rc = be->be_info->bi_db_open(be, &c->reply);
  }
  // Reached when either close or open failed. The database cannot be used then, so the shutdown
  // flag is set and the caller gets LDAP_OTHER with the code in the reply.
  if (rc != 0) {
    vdsd_shutdown = 2;
    config_reply(c, kMsgReopenFailed, rc);
    vds_log(VDS_LOG_ANY, "bdb_cf_cleanup: %s\n", c->reply.msg);
    return LDAP_OTHER;
  }
  return 0;
}

void *bdb_checkpoint(ThreadContext *, void *arg) {
  // The run queue hands the task itself; its argument is the database's record.
  auto *task = static_cast<RunQueueTask *>(arg);
  auto *bi = static_cast<bdb_info *>(task->rt_arg);
  // The environment is tested because the record may have none when the task runs. With flags of
  // 0, Berkeley DB writes a checkpoint only if that much log or time has passed since the last
  // one; if both limits are 0, it does so whenever there was any activity.
  if (bi->bi_env != nullptr)
    bi->bi_env->txn_checkpoint(bi->bi_env, bi->bi_ckpt_kbytes, bi->bi_ckpt_minutes, 0);
  // The mutex is taken only for ending the task's run, not during the checkpoint, so a slow write
  // does not hold up the whole run queue.
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  return nullptr;
}
