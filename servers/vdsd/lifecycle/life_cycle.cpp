// Bringing the server's shared state up and down, for the program and the offline tools, and
// the helpers for the log and syslog options.
#include "lifecycle/life_cycle.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>
#include <string_view>

#include "access/access.h"
#include "auth/password.h"
#include "auth/sasl.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "builtin_schema/builtin_schema.h"
#include "config/log_levels.h"
#include "core/backend.h"
#include "core/controls.h"
#include "core/counters.h"
#include "core/filter.h"
#include "core/glue.h"
#include "core/modules.h"
#include "core/operation.h"
#include "core/overlay.h"
#include "frontend/extended.h"
#include "frontend/frontend_db.h"
#include "frontend/root_dse.h"
#include "model/entry.h"
#include "vds/threads.h"

// Brings the server's shared state up and down and parses its logging options. vds_init records
// the run mode in vdsMode and sets up the subsystems in a fixed order, giving up at the first one
// that fails; vds_destroy later reads that mode while taking them down. vds_startup and
// vds_shutdown come between the two and pass their argument on to the backends. Log level names
// that parse_debug_level does not know are collected, so that parse_debug_unknowns can try them
// again later.
char *global_host = nullptr;
berval global_host_bv = {0, nullptr};

namespace {

// The name vds_init was given, for the life-cycle lines.
const char *life_cycle_name = "vdsd";

struct SyslogKeyword {
  const char *name;
  int value;
};

// Values are syslog facility codes shifted left by three bits, which leaves room for the priority:
// LOCAL4 is facility 20, and 20 * 8 = 160 = 0xa0.
constexpr SyslogKeyword kSyslogFacilities[] = {
    {"LOCAL0", 0x80}, {"LOCAL1", 0x88}, {"LOCAL2", 0x90}, {"LOCAL3", 0x98},
    {"LOCAL4", 0xa0}, {"LOCAL5", 0xa8}, {"LOCAL6", 0xb0}, {"LOCAL7", 0xb8},
    {"USER", 0x08},   {"DAEMON", 0x18},
};

// Lower numbers are more urgent, as syslog defines them.
constexpr SyslogKeyword kSyslogPriorities[] = {
    {"EMERG", 0}, {"ALERT", 1},  {"CRIT", 2}, {"ERR", 3},
    {"WARNING", 4}, {"NOTICE", 5}, {"INFO", 6}, {"DEBUG", 7},
};

// The table's length comes from its array type, so the tables need no end marker. Case is ignored
// but the whole name must match: "local4" finds LOCAL4, "local" finds nothing.
template <std::size_t N>
const SyslogKeyword *FindKeyword(const SyslogKeyword (&table)[N], const char *name) {
  for (const SyslogKeyword &row : table)
    if (strcasecmp(row.name, name) == 0) return &row;
  return nullptr;
}

// Logs a failure so that its line always reaches standard error.
void LogInitFailure(const char *fmt, const char *name) {
  // The bit stays set in vds_debug after the message.
  vds_debug |= VDS_LOG_NONE;
  vds_log(VDS_LOG_ANY, fmt, name);
}

}  // namespace

int vds_init(int mode, const char *name) {
  // Mode 0 is ruled out because a zero vdsMode means that vds_init has not run.
  BER_ASSERT(mode);
  if (vdsMode != 0) {
    vds_debug |= VDS_LOG_NONE;
    vds_log(VDS_LOG_ANY, "%s init: init called twice (old=%d, new=%d)\n", name, vdsMode, mode);
    return 1;
  }
  // Set before any step can fail, and not reset by vds_destroy, so a further vds_init is refused
  // even after a failed first one.
  vdsMode = mode;

  // The built-in extended operations and the password helpers come first.
  if ((mode & 0x3) == VDS_SERVER_MODE) {
    extops_init();
    vds_passwd_init();
  }
  vds_op_init();
  if (module_init() != 0) {
    LogInitFailure("%s: module_init failed\n", name);
    return 1;
  }
  if (vds_schema_init() != 0) {
    LogInitFailure("%s: vds_schema_init failed\n", name);
    return 1;
  }
  if (filter_init() != 0) {
    LogInitFailure("%s: filter_init failed\n", name);
    return 1;
  }
  if (entry_init() != 0) {
    LogInitFailure("%s: entry_init failed\n", name);
    return 1;
  }
  if ((mode & 0x3) == VDS_SERVER_MODE && root_dse_init() != 0) {
    LogInitFailure("%s: root_dse_init failed\n", name);
    return 1;
  }

  int rc = 0;
  // Only the low two bits choose the mode, since tools add flags above them: 0x0012 & 0x3 is 2,
  // the tool mode. A value of 3 or 0 here is undefined.
  switch (mode & 0x3) {
    case VDS_SERVER_MODE:
    case VDS_TOOL_MODE: {
      vds_log(VDS_LOG_TRACE, "%s init: initiated %s.\n", name,
              (mode & 0x3) == VDS_TOOL_MODE ? "tool" : "server");
      // Keeps the pointer, not a copy, so the caller's string must last until vds_destroy has
      // logged with it.
      life_cycle_name = name;
      ldap_pvt_thread_pool_init(&connection_pool, connection_pool_max, 0);
      vds_counters_init(&vds_counters);
      ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
      vdsd_rq.rq_tasks = {nullptr, nullptr};
      vdsd_rq.rq_running = {nullptr, nullptr};
      // A failure here or in backend_init returns that function's own code, without a line from
      // LogInitFailure.
      rc = vds_sasl_init();
      if (rc != 0) return rc;
      rc = backend_init();
      if (rc != 0) return rc;
      break;
    }
    default:
      vds_debug |= VDS_LOG_NONE;
      vds_log(VDS_LOG_ANY, "%s init: undefined mode (%d).\n", name, mode);
      // Does not return at once: the remaining steps still run, and the 1 is reported at the end.
      rc = 1;
      break;
  }

  if (vds_controls_init() != 0) {
    LogInitFailure("%s: vds_controls_init failed\n", name);
    return 1;
  }
  if (frontend_init() != 0) {
    LogInitFailure("%s: frontend_init failed\n", name);
    return 1;
  }
  if (overlay_init() != 0) {
    LogInitFailure("%s: overlay_init failed\n", name);
    return 1;
  }
  if (glue_sub_init() != 0) {
    LogInitFailure("%s: glue/subordinate init failed\n", name);
    return 1;
  }
  if (acl_init() != 0) {
    LogInitFailure("%s: acl_init failed\n", name);
    return 1;
  }
  return rc;
}

int vds_startup(BackendDB *be) {
  vds_log(VDS_LOG_TRACE, "%s startup: initiated.\n", life_cycle_name);
  return backend_startup(be);
}

int vds_shutdown(BackendDB *be) {
  vds_log(VDS_LOG_TRACE, "%s shutdown: initiated\n", life_cycle_name);
  return backend_shutdown(be);
}

int vds_destroy(void) {
  vds_log(VDS_LOG_TRACE, "%s destroy: freeing system resources.\n", life_cycle_name);
  if (default_referral != nullptr) {
    ber_bvarray_free(default_referral);
    default_referral = nullptr;
  }
  // Releases the calling thread's cached data before backend_destroy, while what it may refer to
  // still exists.
  if (ThreadContext *ctx = ldap_pvt_thread_pool_context(); ctx != nullptr)
    ldap_pvt_thread_pool_context_reset(ctx);

  // This code becomes the result of vds_destroy, unless the mode turns out to be undefined.
  int rc = backend_destroy();
  vds_sasl_destroy();
  root_dse_destroy();
  extops_kill();
  entry_destroy();

  switch (vdsMode & 0x3) {
    case VDS_SERVER_MODE:
    case VDS_TOOL_MODE:
      vds_counters_destroy(&vds_counters);
      break;
    default:
      vds_log(VDS_LOG_ANY, "vds_destroy(): undefined mode (%d).\n", vdsMode);
      rc = 1;
      break;
  }
  // The event loop destroys the pool when it ends; a run that never served (a configuration
  // check, a failed start) leaves it to be destroyed here.
  if (connection_pool != nullptr) ldap_pvt_thread_pool_destroy(&connection_pool, 1);
  // Comes after the pool's end, when no pool thread can still be using an operation.
  vds_op_destroy();
  ldap_pvt_thread_destroy();
  return rc;
}

void vds_counters_init(StatCounters *counters) {
  // Must precede the mutex initialisation, because it wipes the whole record, st_mutex included.
  std::memset(counters, 0, sizeof *counters);
  ldap_pvt_thread_mutex_init(&counters->st_mutex);
  counters->st_next = nullptr;
}

void vds_counters_destroy(StatCounters *counters) {
  ldap_pvt_thread_mutex_destroy(&counters->st_mutex);
  counters->st_next = nullptr;
}

int parse_debug_level(const char *arg, int *levelp, char ***unknowns) {
  // A leading digit or '-' means a number; anything else is a comma-separated list of names. An
  // empty argument counts as an empty list and succeeds without changing the level.
  if (arg[0] != '-' && !(arg[0] >= '0' && arg[0] <= '9')) {
    std::string_view rest(arg);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string name(rest.substr(0, comma));
      // Without a comma the rest becomes empty and the loop ends. "a,,b" yields "a", an empty name
      // that is skipped, and "b".
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty()) continue;
      int level = 0;
      if (str2loglevel(name.c_str(), &level) == 0) {
        *levelp |= level;
      } else {
        // An unknown name is no failure at this point; parse_debug_unknowns gives the final
        // verdict.
        ldap_charray_add(unknowns, name.c_str());
        std::fprintf(stderr, "unrecognized log level \"%s\" (deferred)\n", name.c_str());
      }
    }
    return 0;
  }

  // strtol and strtoul set errno on overflow but do not clear it, so an old ERANGE would look like
  // a failure.
  errno = 0;
  char *end = nullptr;
  long level;
  if (arg[0] == '-') {
    level = std::strtol(arg, &end, 0);
  } else {
    // Base 0 accepts prefixes: "0x100" is 256 and "010" is 8. The unsigned conversion admits masks
    // with the top bit set even where long has 32 bits.
    level = static_cast<long>(std::strtoul(arg, &end, 0));
  }
  // Rejects text without digits, trailing characters and out-of-range numbers, leaving *levelp as
  // it was.
  if (end == arg || *end != '\0' || errno == ERANGE) {
    std::fprintf(stderr, "unrecognized log level \"%s\"\n", arg);
    return 1;
  }
  // Levels accumulate over repeated options, 0x100 and then 0x200 giving 0x300, while an explicit
  // 0 clears what was collected so far.
  if (level == 0) {
    *levelp = 0;
  } else {
    *levelp |= static_cast<int>(level);
  }
  return 0;
}

int parse_debug_unknowns(char **unknowns, int *levelp) {
  int rc = 0;
  for (int i = 0; unknowns != nullptr && unknowns[i] != nullptr; ++i) {
    int level = 0;
    if (str2loglevel(unknowns[i], &level) == 0) {
      *levelp |= level;
    } else {
      std::fprintf(stderr, "unrecognized log level \"%s\"\n", unknowns[i]);
      // Carries on after a failure, so every bad name is reported and the good ones still take
      // effect.
      rc = 1;
    }
  }
  return rc;
}

int parse_syslog_user(const char *arg, int *syslogUser) {
  const SyslogKeyword *row = FindKeyword(kSyslogFacilities, arg);
  // On an unknown name *syslogUser keeps its earlier value.
  if (row == nullptr) {
    vds_log(VDS_LOG_ANY, "unrecognized syslog user \"%s\".\n", arg);
    return 1;
  }
  *syslogUser = row->value;
  return 0;
}

int parse_syslog_level(const char *arg, int *levelp) {
  const SyslogKeyword *row = FindKeyword(kSyslogPriorities, arg);
  if (row == nullptr) {
    vds_log(VDS_LOG_ANY, "unknown syslog level \"%s\".\n", arg);
    return 1;
  }
  *levelp = row->value;
  return 0;
}

// Suited to a child-exit signal: several exits may arrive as one signal, so it reaps until waitpid
// finds no more finished children. WNOHANG keeps it from blocking on children still running.
void wait4child(int) {
  const int saved = errno;
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    break;
  }
  // The interrupted code may be about to read errno, which waitpid can change, for instance to
  // ECHILD when no children are left.
  errno = saved;
}
