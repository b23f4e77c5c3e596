// The kvt database's directives: the configuration table and its schema, the one handler that
// sets, emits and deletes every row, the clean-up run at the end of a configuration change,
// and the periodic checkpoint task.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/kvt/kvt_backend.h"
#include "base/config.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "config/config_load.h"
#include "config/verb_mask.h"
#include "daemon/daemon.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "vds/util.h"

namespace {

// These codes share a table row's flags word with the CT_ bits and come back as c->handler_code,
// which picks the case in emit_value, delete_value and set_value. A new row needs a code of its
// own and a case in them.
enum KvtConfigCode {
  KVT_CHKPT = 1,
  KVT_DIRECTORY = 2,
  KVT_DBNOSYNC = 3,
  KVT_ENVFLAGS = 4,
  KVT_INDEX = 5,
  KVT_MAXREADERS = 6,
  KVT_MAXSIZE = 7,
  KVT_MODE = 8,
  KVT_SSTACK = 9,
};

constexpr std::uint32_t kHandler = CT_HANDLER;

// The two numbers after the argument text bound the word count, the directive's own word included:
// checkpoint takes exactly 3, index 2 or 3, and envflags at least 2 with no upper limit, written
// as 0. The row with the null name ends the table.
ConfigTable kvt_cfg[] = {
    {"directory", "dir", 2, 2, 0, CT_STRING | kHandler | KVT_DIRECTORY, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:0.1 NAME 'vdcDbDirectory' DESC 'Directory for database content' "
     "EQUALITY caseIgnoreMatch SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"checkpoint", "kbyte> <min", 3, 3, 0, kHandler | KVT_CHKPT, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:1.2 NAME 'vdcDbCheckpoint' DESC 'Database checkpoint interval in kbytes "
     "and minutes' SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"dbnosync", nullptr, 1, 2, 0, CT_ON_OFF | kHandler | KVT_DBNOSYNC, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:1.4 NAME 'vdcDbNoSync' DESC 'Disable synchronous database writes' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {"envflags", "flags", 2, 0, 0, kHandler | KVT_ENVFLAGS, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:12.3 NAME 'vdcDbEnvFlags' DESC 'Database environment flags' "
     "SYNTAX VXsDirectoryString )"},
    {"index", "attr> <[pres,eq,approx,sub]", 2, 3, 0, kHandler | KVT_INDEX,
     cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:0.2 NAME 'vdcDbIndex' DESC 'Attribute index parameters' "
     "EQUALITY caseIgnoreMatch SYNTAX VXsDirectoryString )"},
    {"maxreaders", "num", 2, 2, 0, CT_UINT | kHandler | KVT_MAXREADERS, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:12.1 NAME 'vdcDbMaxReaders' DESC 'Maximum number of threads that may "
     "access the DB concurrently' SYNTAX VXsInteger SINGLE-VALUE )"},
    {"maxsize", "size", 2, 2, 0, CT_ULONG | kHandler | KVT_MAXSIZE, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:12.2 NAME 'vdcDbMaxSize' DESC 'Maximum size of DB in bytes' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {"mode", "mode", 2, 2, 0, kHandler | KVT_MODE, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:0.3 NAME 'vdcDbMode' DESC 'Unix permissions of database files' "
     "SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"searchstack", "depth", 2, 2, 0, CT_INT | kHandler | KVT_SSTACK, cfg_handler(kvt_cf_gen),
     "( VDcfgDbAt:1.9 NAME 'vdcDbSearchStack' DESC 'Depth of search stack in IDLs' "
     "SYNTAX VXsInteger SINGLE-VALUE )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

// An attribute added to kvt_cfg must also be named here, under MUST or MAY, before an entry of
// this class may carry it.
ConfigOc kvt_ocs[] = {
    {"( VDcfgDbOc:12.1 NAME 'vdcKvtConfig' DESC 'KVT backend configuration' "
     "SUP vdcDatabaseConfig MUST vdcDbDirectory MAY ( vdcDbCheckpoint $ vdcDbEnvFlags $ "
     "vdcDbNoSync $ vdcDbIndex $ vdcDbMaxReaders $ vdcDbMaxsize $ vdcDbMode $ "
     "vdcDbSearchStack ) )",
     CFT_DATABASE, kvt_cfg, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The end row has a null word and mask 0. Looking up an unknown word yields that row, so the
// callers recognise it by the zero mask.
const VerbMask kvt_envflags[] = {
    VDS_VERB("nosync", KVT_ENV_NO_SYNC),
    VDS_VERB("nometasync", KVT_ENV_NO_META_SYNC),
    VDS_VERB("writemap", KVT_ENV_WRITE_MAP),
    VDS_VERB("mapasync", KVT_ENV_MAP_ASYNC),
    VDS_VERB_END,
};

constexpr char kMsgInvalidKbyte[] = "%s: invalid kbyte \"%s\" in \"checkpoint\".\n";
constexpr char kMsgInvalidMinutes[] = "%s: invalid minutes \"%s\" in \"checkpoint\".\n";
constexpr char kMsgCheckpointSuffix[] = "%s: \"checkpoint\" must occur after \"suffix\".\n";
constexpr char kMsgInvalidPath[] = "%s: invalid path: %s";
constexpr char kMsgBadMode[] = "%s: unable to parse mode=\"%s\".\n";
constexpr char kMsgDepthTooSmall[] = "%s: depth %d too small, using %d\n";
constexpr char kMsgIndexSuffix[] = "%s: \"index\" must occur after \"suffix\".\n";
constexpr char kMsgReopenFailed[] = "failed to reopen database, rc=%d";

bool is_open(const kvt_info *ki) { return (ki->ki_flags & KVT_INFO_OPEN) != 0; }

// Only notes the need: however many settings of one change ask for it, kvt_cf_cleanup closes and
// opens the database once.
void schedule_reopen(ConfigContext *c, kvt_info *ki) {
  ki->ki_flags |= KVT_INFO_REOPEN_PENDING;
  c->cleanup = kvt_cf_cleanup;
}

// Stops and removes a run-queue task under the queue's mutex.
void remove_task(RunQueueTask *task) {
  MutexLock lock(&vdsd_rq.rq_mutex);
  if (ldap_pvt_runqueue_isrunning(&vdsd_rq, task)) ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
  ldap_pvt_runqueue_remove(&vdsd_rq, task);
}

void emit_text(ConfigContext *c, const char *text) {
  berval bv;
  ber_str2bv(text, 0, 0, &bv);
  value_add_one(&c->emit_vals, &bv);
}

// The symbolic mode "-rwxr-x---": each group of three gives one octal digit; -1 when the text
// is not of that form.
int parse_symbolic_mode(const char *s) {
  // Takes exactly 10 characters, the first being the dash of a plain file. For "-rwxr-x---" the
  // groups give 7, 5 and 0, and the shift by three bits joins them to 0750.
  if (std::strlen(s) != 10 || s[0] != '-') return -1;
  static constexpr char kLetters[] = "rwx";
  int mode = 0;
  for (int group = 0; group < 3; ++group) {
    int digit = 0;
    for (int k = 0; k < 3; ++k) {
      const char ch = s[1 + group * 3 + k];
      // A letter counts only in its own place, r as 4, w as 2 and x as 1; other letters, such as s
      // or t, are refused.
      if (ch == kLetters[k])
        digit |= 4 >> k;
      else if (ch != '-')
        return -1;
    }
    mode = (mode << 3) | digit;
  }
  return mode;
}

// Deletes index definitions: all (value index -1) or those of one emitted value. Records are
// only marked; the clean-up removes them once the whole change is applied.
int delete_index(ConfigContext *c, kvt_info *ki) {
  bool marked = false;
  const int rc = attr_table_config_delete(kvt_attr_table(ki), c, &marked);
  // Deleting the default value marks no record, so then no clean-up is asked for. A result of 1
  // can still come with marked records, which have to be flushed all the same.
  if (marked) {
    ki->ki_flags |= KVT_INFO_INDEX_DELETE_PENDING;
    c->cleanup = kvt_cf_cleanup;
  }
  return rc;
}

int set_index(ConfigContext *c, kvt_info *ki) {
  if (kvt_attr_index_config(ki, c->file_name, c->line_no, c->argc - 1, &c->argv[1], &c->reply) !=
      0)
    return 1;
  c->cleanup = kvt_cf_cleanup;
  ki->ki_flags |= KVT_INFO_INDEX_PENDING;
  // On a closed database the types are in force at once and need no online build. A task already
  // queued is kept, so several index directives share one.
  if (!is_open(ki) || ki->ki_index_task != nullptr) return 0;
  BackendDB *be = c->be;
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    std::fprintf(stderr, kMsgIndexSuffix, c->log_prefix);
    return 1;
  }
  {
    MutexLock lock(&vdsd_rq.rq_mutex);
    ki->ki_index_task = ldap_pvt_runqueue_insert(&vdsd_rq, 36000, kvt_online_index, be,
                                                 "kvt_online_index", be->be_suffix[0].bv_val);
  }
  return 0;
}

int emit_value(ConfigContext *c, kvt_info *ki) {
  char buf[64];
  switch (c->handler_code) {
    case KVT_CHKPT: {
      // ki_checkpoint tells a setting of "0 0" from none at all; the two numbers alone could not.
      if (ki->ki_checkpoint == 0) return 1;
      const int n = std::snprintf(buf, sizeof buf, "%ld %ld",
                                  static_cast<long>(ki->ki_checkpoint_kbyte),
                                  static_cast<long>(ki->ki_checkpoint_min));
      if (n < 1 || n >= static_cast<int>(sizeof buf)) return 1;
      emit_text(c, buf);
      return 0;
    }
    case KVT_DIRECTORY:
      if (ki->ki_dir == nullptr) return 1;
      // The emitter gets a copy, because ki goes on using ki_dir and later frees it itself.
      c->value_string = ch_strdup(ki->ki_dir);
      return 0;
    case KVT_DBNOSYNC:
      // nosync is one bit reached by two directives: dbnosync shows it here and envflags lists it
      // as a word.
      c->value_int = (ki->ki_env_flags & KVT_ENV_NO_SYNC) != 0 ? 1 : 0;
      return 0;
    case KVT_ENVFLAGS:
      if (ki->ki_env_flags == 0) return 1;
      return mask_to_verbs(kvt_envflags, ki->ki_env_flags, &c->emit_vals) != 0 ? 1 : 0;
    case KVT_INDEX:
      kvt_attr_index_unparse(ki, &c->emit_vals);
      return c->emit_vals == nullptr ? 1 : 0;
    case KVT_MAXREADERS:
      c->value_uint = static_cast<unsigned>(ki->ki_readers);
      return 0;
    case KVT_MAXSIZE:
      c->value_ulong = ki->ki_mapsize;
      return 0;
    case KVT_MODE: {
      // The leading 0 makes the text octal for backend_parse_mode: mode 0600 is emitted as "0600"
      // and read back as the same number, while "600" would be read as decimal.
      const int n = std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(ki->ki_mode));
      if (n < 1 || n >= static_cast<int>(sizeof buf)) return 1;
      emit_text(c, buf);
      return 0;
    }
    case KVT_SSTACK:
      c->value_int = ki->ki_search_depth;
      return 0;
    default:
      return 1;
  }
}

int delete_value(ConfigContext *c, kvt_info *ki) {
  switch (c->handler_code) {
    case KVT_CHKPT:
      if (ki->ki_checkpoint_task != nullptr) {
        RunQueueTask *task = ki->ki_checkpoint_task;
        ki->ki_checkpoint_task = nullptr;
        remove_task(task);
      }
      ki->ki_checkpoint = 0;
      return 0;
    case KVT_DIRECTORY:
      // The reopen waits for the clean-up, so a new directory given later in the same change is in
      // ki_dir by then. set_directory itself asks for no reopen.
      schedule_reopen(c, ki);
      ch_free(ki->ki_dir);
      ki->ki_dir = nullptr;
      // Drops what the pool's threads have stored under this environment as key, since the
      // clean-up is about to close it.
      if (ki->ki_env != nullptr) ldap_pvt_thread_pool_purgekey(ki->ki_env);
      return 0;
    case KVT_DBNOSYNC:
      if (ki->ki_env != nullptr) kvt_env_set_flags(ki->ki_env, KVT_ENV_NO_SYNC, 0);
      ki->ki_env_flags &= ~KVT_ENV_NO_SYNC;
      return 0;
    case KVT_ENVFLAGS: {
      // Clears the bits in the live environment if there is one; a refusal there schedules a
      // reopen. ki_env_flags is updated either way, so the record already holds the new setting
      // when the reopen comes.
      auto clear_bits = [&](std::uint64_t bits) {
        if (ki->ki_env != nullptr &&
            kvt_env_set_flags(ki->ki_env, static_cast<unsigned>(bits), 0) != 0)
          schedule_reopen(c, ki);
        ki->ki_env_flags &= ~static_cast<std::uint32_t>(bits);
      };
      if (c->value_index < 0) {
        for (const VerbMask *row = kvt_envflags; row->word.bv_val != nullptr; ++row)
          if ((ki->ki_env_flags & row->mask) != 0) clear_bits(row->mask);
        return 0;
      }
      const char *word = c->line != nullptr ? c->line : (c->argc > 1 ? c->argv[1] : "");
      const int row = verb_to_mask(word, kvt_envflags);
      const std::uint64_t bits = kvt_envflags[row].mask;
      // A word outside the table or a flag that is not set is an error, not a silent success.
      if (bits == 0 || (ki->ki_env_flags & bits) == 0) return 1;
      clear_bits(bits);
      return 0;
    }
    case KVT_INDEX:
      return delete_index(c, ki);
    default:
      return 0;  // the field keeps its value
  }
}

int set_checkpoint(ConfigContext *c, kvt_info *ki) {
  ki->ki_checkpoint = 1;
  unsigned long value = 0;
  // The limit is that of the 32-bit field: 4294967296 would otherwise be stored as 0.
  if (lutil_atoulx(&value, c->argv[1], 0) != 0 || value > 0xFFFFFFFFul) {
    std::fprintf(stderr, kMsgInvalidKbyte, c->log_prefix, c->argv[1]);
    return 1;
  }
  ki->ki_checkpoint_kbyte = static_cast<std::uint32_t>(value);
  if (lutil_atoulx(&value, c->argv[2], 0) != 0 || value > 0xFFFFFFFFul) {
    std::fprintf(stderr, kMsgInvalidMinutes, c->log_prefix, c->argv[2]);
    return 1;
  }
  ki->ki_checkpoint_min = static_cast<std::uint32_t>(value);
  // Tools and a zero interval record the numbers without a periodic task.
  if ((vdsMode & VDS_SERVER_MODE) == 0 || ki->ki_checkpoint_min == 0) return 0;
  // Minutes become seconds, 5 giving 300; the cast comes before the multiplication so that it is
  // not done in the field's 32-bit type.
  const time_t interval = static_cast<time_t>(ki->ki_checkpoint_min) * 60;
  if (ki->ki_checkpoint_task != nullptr) {
    {
      MutexLock lock(&vdsd_rq.rq_mutex);
      // An existing task only gets the new interval; a second one would checkpoint the same
      // database twice.
      ki->ki_checkpoint_task->rt_interval.tv_sec = interval;
    }
    return 0;
  }
  BackendDB *be = c->be;
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    std::fprintf(stderr, kMsgCheckpointSuffix, c->log_prefix);
    return 1;
  }
  {
    MutexLock lock(&vdsd_rq.rq_mutex);
    ki->ki_checkpoint_task = ldap_pvt_runqueue_insert(&vdsd_rq, interval, kvt_checkpoint, ki,
                                                      "kvt_checkpoint", be->be_suffix[0].bv_val);
  }
  return 0;
}

int set_directory(ConfigContext *c, kvt_info *ki) {
  // On failure the check has already freed value_string, and ki_dir stays as it was. On success
  // the string changes owner, and the field is nulled so that it is not freed twice.
  if (backend_check_directory(c) != 0) return -1;
  ch_free(ki->ki_dir);
  ki->ki_dir = c->value_string;
  c->value_string = nullptr;
  return 0;
}

int set_mode(ConfigContext *c, kvt_info *ki) {
  int mode = 0;
  if (backend_parse_mode(c, c->argv[1], &mode) != 0) return 1;
  ki->ki_mode = mode;
  return 0;
}

int set_value(ConfigContext *c, kvt_info *ki) {
  switch (c->handler_code) {
    case KVT_CHKPT:
      return set_checkpoint(c, ki);
    case KVT_DIRECTORY:
      return set_directory(c, ki);
    case KVT_DBNOSYNC:
      if (c->value_int != 0)
        ki->ki_env_flags |= KVT_ENV_NO_SYNC;
      else
        ki->ki_env_flags &= ~KVT_ENV_NO_SYNC;
      if (is_open(ki)) kvt_env_set_flags(ki->ki_env, KVT_ENV_NO_SYNC, c->value_int);
      return 0;
    case KVT_ENVFLAGS:
      // Words add to the flags already set, and each is applied at once to an open environment;
      // one that it refuses to change live is met by a reopen.
      for (int i = 1; i < c->argc; ++i) {
        const int row = verb_to_mask(c->argv[i], kvt_envflags);
        const std::uint64_t bits = kvt_envflags[row].mask;
        if (bits == 0) continue;  // not a flag word of this table
        if (is_open(ki) && kvt_env_set_flags(ki->ki_env, static_cast<unsigned>(bits), 1) != 0)
          schedule_reopen(c, ki);
        ki->ki_env_flags |= static_cast<std::uint32_t>(bits);
      }
      return 0;
    case KVT_INDEX:
      return set_index(c, ki);
    case KVT_MAXREADERS:
      ki->ki_readers = static_cast<int>(c->value_uint);
      if (is_open(ki)) schedule_reopen(c, ki);
      return 0;
    case KVT_MAXSIZE:
      ki->ki_mapsize = c->value_ulong;
      if (is_open(ki)) schedule_reopen(c, ki);
      return 0;
    case KVT_MODE:
      return set_mode(c, ki);
    case KVT_SSTACK:
      if (c->value_int < KVT_MIN_SEARCH_DEPTH) {
        std::fprintf(stderr, kMsgDepthTooSmall, c->log_prefix, c->value_int,
                     KVT_MIN_SEARCH_DEPTH);
        c->value_int = KVT_MIN_SEARCH_DEPTH;
      }
      ki->ki_search_depth = c->value_int;
      return 0;
    default:
      return 1;
  }
}

}  // namespace

// The directory must take new files. It is checked by its permissions, so that nothing of the
// owner's is created or removed in it.
int backend_check_directory(ConfigContext *c) {
  // err is kept from the first test that fails, so the message names the real cause: a missing
  // path, not a directory, or no permission. Creating files needs both write and search permission
  // on the directory.
  struct stat st;
  int err = 0;
  if (stat(c->value_string, &st) != 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (access(c->value_string, W_OK | X_OK) != 0)
    err = errno;
  if (err == 0) return 0;
  config_reply(c, kMsgInvalidPath, c->log_prefix, std::strerror(err));
  vds_log(VDS_LOG_ANY, "%s\n", c->reply.msg);
  ch_free(c->value_string);
  c->value_string = nullptr;
  return -1;
}

int backend_parse_mode(ConfigContext *c, const char *text, int *mode) {
  // A leading digit selects the numeric form, whose base follows C notation: "0600", "384" and
  // "0x180" all give 384. The largest value accepted is 07777, and text after the number is
  // refused. *mode is written only on success.
  if (text[0] >= '0' && text[0] <= '9') {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 07777) {
      std::fprintf(stderr, kMsgBadMode, c->log_prefix, text);
      return 1;
    }
    *mode = static_cast<int>(value);
    return 0;
  }
  const int symbolic = parse_symbolic_mode(text);
  if (symbolic < 0) return 1;
  *mode = symbolic;
  return 0;
}

int kvt_back_init_cf(BackendType *bi) {
  bi->bi_config_ocs = kvt_ocs;
  return config_register_schema(kvt_cfg, kvt_ocs);
}

int kvt_cf_gen(ConfigContext *c) {
  auto *ki = static_cast<kvt_info *>(c->be->be_private);
  if (c->op == CONFIG_OP_EMIT) return emit_value(c, ki);
  if (c->op == CONFIG_OP_DELETE) return delete_value(c, ki);
  return set_value(c, ki);
}

int kvt_cf_cleanup(ConfigContext *c) {
  BackendDB *be = c->be;
  auto *ki = static_cast<kvt_info *>(be->be_private);
  int rc = 0;
  // Marked definitions go first, so that neither the reopen nor the opening of index sub-databases
  // below deals with them.
  if ((ki->ki_flags & KVT_INFO_INDEX_DELETE_PENDING) != 0) {
    kvt_attr_flush(ki);
    ki->ki_flags &= ~KVT_INFO_INDEX_DELETE_PENDING;
  }
  if ((ki->ki_flags & KVT_INFO_REOPEN_PENDING) != 0) {
    ki->ki_flags &= ~KVT_INFO_REOPEN_PENDING;
    be->be_info->bi_db_close(be, &c->reply);
    rc = be->be_info->bi_db_open(be, &c->reply);
    if (rc != 0) {
      vdsd_shutdown = 2;
      config_reply(c, kMsgReopenFailed, rc);
      vds_log(VDS_LOG_ANY, "kvt_cf_cleanup: %s\n", c->reply.msg);
      // Replaced only after the library's code has gone into the reply and the log.
      rc = LDAP_OTHER;
    }
  }
  // With a null transaction kvt_attr_dbs_open uses its own, and it skips the records whose
  // sub-database is already open.
  if ((ki->ki_flags & KVT_INFO_INDEX_PENDING) != 0 &&
      kvt_attr_dbs_open(be, nullptr, &c->reply) != 0)
    rc = LDAP_OTHER;
  return rc;
}

void *kvt_checkpoint(ThreadContext *, void *arg) {
  // The run queue hands the task itself; its argument is the database's record.
  auto *task = static_cast<RunQueueTask *>(arg);
  auto *ki = static_cast<kvt_info *>(task->rt_arg);
  // The sync runs outside the queue's mutex, so a slow flush does not hold up other tasks.
  if (ki->ki_env != nullptr) kvt_env_sync(ki->ki_env, 0);
  {
    MutexLock lock(&vdsd_rq.rq_mutex);
    // Marks this run as finished, so that the queue can start the task again at its next interval.
    ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
  }
  return nullptr;
}
