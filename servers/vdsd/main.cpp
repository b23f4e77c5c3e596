// The program entry of vdsd: runs an offline tool when started under a tool's name or with -T,
// otherwise parses the server's options, starts the server in a fixed order, serves until a
// signal stops it and tears everything down again.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "auth/authz.h"
#include "base/connection_settings.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/sasl_settings.h"
#include "base/startup_report.h"
#include "builtin_schema/builtin_schema.h"
#include "config/config_load.h"
#include "config/log_levels.h"
#include "config/tls_directives.h"
#include "core/backend.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/glue.h"
#include "core/modules.h"
#include "core/overlay.h"
#include "core/sync_cookie.h"
#include "base/system_log.h"
#include "core/user_change.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "frontend/extended.h"
#include "frontend/root_dse.h"
#include "lifecycle/life_cycle.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "tools/tools.h"
#include "vds/ber.h"
#include "vds/ldap.h"
#include "vds/ldap_server.h"
#include "vds/threads.h"
#include "vds/util.h"

namespace {

// One EntryState travels from the option loop in main through Serve to one of two exits, which
// release whatever is held by then. StopPath frees the option texts, the TLS handle and the run
// files; DestroyPath first takes down the shared state and the modules, then continues into
// StopPath. Serve depends on its order: listeners come before the chroot and the change of user,
// deferred log names are resolved after the configuration is read, and the pid file is written
// after the detach. A tool run leaves main with the tool's own status and passes through neither
// exit.
constexpr char kVersion[] = "vdsd 0.1 (Valdrine directory server)";
// The leading + makes getopt stop at the first word that is not an option, which main then rejects
// by comparing optind with argc. A colon marks a letter that takes an argument.
constexpr char kOptionString[] = "+c:d:f:F:h:n:o:s:tT:V46r:S:l:u:g:";

// ---- Offline tools -------------------------------------------------------------------------

struct ToolRow {
  const char *name;
  int (*entry)(int argc, char **argv);
};

// Row order decides between names sharing a beginning: -T a picks vdsadd, while -T au reaches
// vdsauth. Each name must start with kToolPrefix, because the search drops that many characters
// unseen.
constexpr ToolRow kTools[] = {
    {"vdsadd", vdsadd},       {"vdscat", vdscat},       {"vdsdn", vdsdn},
    {"vdsindex", vdsindex},   {"vdspasswd", vdspasswd}, {"vdsschema", vdsschema},
    {"vdstest", vdstest},     {"vdsauth", vdsauth},     {"vdsacl", vdsacl},
};
constexpr std::string_view kToolPrefix = "vds";

// The tool -T names: an exact match of the name without its prefix over the whole table, else
// the first whose shortened name begins with the text; NULL when none does.
const ToolRow *FindToolByShortName(std::string_view text) {
  // The exact pass runs over the whole table first, so a full short name wins even if an earlier
  // row begins with the same text.
  for (const ToolRow &row : kTools)
    if (std::string_view(row.name).substr(kToolPrefix.size()) == text) return &row;
  for (const ToolRow &row : kTools)
    if (std::string_view(row.name).substr(kToolPrefix.size()).starts_with(text)) return &row;
  return nullptr;
}

// ---- -o options ----------------------------------------------------------------------------

struct OptionHelper {
  std::string_view oh_name;
  // Gets the text after the equals sign, or NULL when there was none, and the row's oh_arg. Only a
  // result of -1 stops the program.
  int (*oh_fnc)(const char *value, void *arg);
  void *oh_arg;
  const char *oh_usage;
};

// Returns 0, so a command line that still carries -o slp=on prints the message and starts
// normally.
int vdsd_opt_slp(const char *, void *) {
  std::fprintf(stderr, "vdsd: SLP support is not available\n");
  return 0;
}

// The row with the empty name ends the table for both loops that walk it; new rows go before it.
constexpr OptionHelper option_helpers[] = {
    {"slp", vdsd_opt_slp, nullptr, "slp[={on|off|(attrs)}] enable/disable SLP using (attrs)"},
    {"", nullptr, nullptr, nullptr},
};

// Only prints; the caller chooses the exit and its status.
void usage(const char *name) {
  std::fprintf(stderr, "usage: %s options\n", name);
  std::fputs(
      "\t-4\t\tIPv4 only\n"
      "\t-6\t\tIPv6 only\n"
      "\t-T {acl|add|auth|cat|dn|index|passwd|test}\n"
      "\t\t\tRun in Tool mode\n"
      "\t-c cookie\tSync cookie of consumer\n"
      "\t-d level\tDebug level\n"
      "\t-f filename\tConfiguration file\n"
      "\t-F dir\tConfiguration directory\n"
      "\t-g group\tGroup (id or name) to run as\n"
      "\t-h URLs\t\tList of URLs to serve\n"
      "\t-l facility\tSyslog facility (default: LOCAL4)\n"
      "\t-n serverName\tService name\n"
      "\t-o <opt>[=val] generic means to specify options",
      stderr);
  // The text above ends without a newline, so each branch has to finish that line.
  if (!option_helpers[0].oh_name.empty()) {
    std::fputs("; supported options:\n", stderr);
    for (int i = 0; !option_helpers[i].oh_name.empty(); ++i)
      std::fprintf(stderr, "\t\t%s\n", option_helpers[i].oh_usage);
  } else {
    std::fputs("\n", stderr);
  }
  std::fputs(
      "\t-r directory\tSandbox directory to chroot to\n"
      "\t-s level\tSyslog level\n"
      "\t-u user\t\tUser (id or name) to run as\n"
      "\t-V\t\tprint version info (-VV exit afterwards, -VVV print\n"
      "\t\t\tinfo about static overlays and backends)\n",
      stderr);
}

// ---- The entry's state ---------------------------------------------------------------------

constexpr int kCheckConfig = 1;      // -t
// A bit beside kCheckConfig, so both can be set (1 | 2 = 3). Serve tests this one first: with both
// set, the level names are listed and no "config check succeeded" is printed.
constexpr int kCheckLogLevels = 2;   // -d ? or -s ?

// The char * texts are heap copies made by Keep and freed in StopPath. serverName is borrowed from
// the program name or from argv and must not be freed.
struct EntryState {
  char *config_file = nullptr;
  char *config_dir = nullptr;
  char *urls = nullptr;
  char *username = nullptr;
  char *groupname = nullptr;
  char *sandbox = nullptr;
  const char *serverName = nullptr;
  // Facility 20 shifted past the three priority bits: 20 << 3 = 0xa0.
  int syslogUser = 0xa0;  // LOCAL4
  // Set by -d with a level, which keeps the server in the foreground.
  int no_detach = 0;
  int check = 0;
  int version = 0;
  // Names that parse_debug_level did not know, kept until the configuration has been read.
  char **debug_unknowns = nullptr;
  char **syslog_unknowns = nullptr;
  // Set only once this process has written the file, so an earlier exit does not delete one left
  // by another running server.
  bool wrote_pid_file = false;
  bool wrote_args_file = false;
};

// Replaces a kept text with a copy of the argument.
void Keep(char *&slot, const char *arg) {
  // A repeated option replaces the earlier text, so the last one counts. The argument must not
  // point into the old text, which is gone before the copy is made.
  ch_free(slot);
  slot = ch_strdup(arg);
}

// Stop path: the report of a failed start-up, the last log line, then everything still held,
// and the status.
int StopPath(EntryState &e, int status) {
  vds_startup_report_end(status);
  vds_log(VDS_LOG_ANY, "vdsd stopped.\n");
  closelog();

  vdsd_daemon_destroy();
  controls_destroy();
  entry_info_destroy();
  supported_feature_destroy();
  filter_destroy();
  schema_destroy();
  lutil_passwd_destroy();

  // NULL when the exit comes before Serve created the handle. The context is freed while the
  // handle still exists, and both pointers are cleared.
  if (vds_tls_ld != nullptr) {
    if (vds_tls_ctx != nullptr) ldap_pvt_tls_ctx_free(vds_tls_ctx);
    vds_tls_ctx = nullptr;
    ldap_unbind_ext(vds_tls_ld, nullptr, nullptr);
    vds_tls_ld = nullptr;
  }
  ldap_pvt_tls_destroy();
  vds_sasl_regexp_destroy();

  // The path can be NULL after a failed write. Writing and removal both happen after any chroot,
  // so the path means the same file both times.
  if (e.wrote_pid_file && vdsd_pid_file != nullptr) unlink(vdsd_pid_file);
  if (e.wrote_args_file && vdsd_args_file != nullptr) unlink(vdsd_args_file);

  config_destroy();
  ch_free(e.config_file);
  ch_free(e.config_dir);
  ch_free(e.urls);
  ch_free(e.username);
  ch_free(e.groupname);
  ch_free(e.sandbox);
  ldap_charray_free(e.debug_unknowns);
  ldap_charray_free(e.syslog_unknowns);
  // global_host_bv points at these same bytes, so both are reset together.
  ch_free(global_host);
  global_host = nullptr;
  global_host_bv = {0, nullptr};
  return status;
}

// Destroy path: the report of a failed start-up, the level names when asked for, the shared
// state, the modules; then the stop path.
int DestroyPath(EntryState &e, int status) {
  vds_startup_report_end(status);
  // Also reached when an error ends the start-up after -d ?, so the names are printed then too.
  if (e.check & kCheckLogLevels) loglevel_print(stdout);
  // ORed in, so a clean teardown cannot hide an earlier failure: 1 | 0 stays 1.
  status |= vds_destroy();
  // The head is moved on before its cookie is freed, so the global list never points at freed
  // memory.
  while (SyncCookie *sc = vds_sync_cookie) {
    vds_sync_cookie = sc->sc_next;
    vds_sync_cookie_free(sc, 1);
  }
  module_kill();
  return StopPath(e, status);
}

// -c: the cookie parsed and appended to vds_sync_cookie. 1 after logging a cookie that does
// not parse or names no replica, or a replica id that an earlier cookie already named.
int AddSyncCookie(const char *text) {
  // Zeroed memory leaves sc_next NULL, which makes the new cookie a proper end of the list.
  auto *sc = static_cast<SyncCookie *>(ch_calloc(1, sizeof(SyncCookie)));
  ber_str2bv(text, 0, 1, &sc->sc_octet_str);
  if (vds_parse_sync_cookie(sc, nullptr) != 0 || sc->sc_rid == -1) {
    vds_log(VDS_LOG_ANY, "main: invalid cookie \"%s\"\n", text);
    vds_sync_cookie_free(sc, 1);
    return 1;
  }
  // Walks the links rather than the cookies, so an empty list needs no special case: tail then
  // still points at the head and the final store fills it. With ids 1 and 2 listed, a new 2 is
  // refused at the second step.
  SyncCookie **tail = &vds_sync_cookie;
  for (; *tail != nullptr; tail = &(*tail)->sc_next) {
    if ((*tail)->sc_rid == sc->sc_rid) {
      vds_log(VDS_LOG_ANY, "main: duplicated replica id in cookies\n");
      vds_sync_cookie_free(sc, 1);
      return 1;
    }
  }
  *tail = sc;
  return 0;
}

// Writes a file that this process creates for others to read, never through a symbolic link:
// 0, or -1 with errno set.
int WriteRunFile(const char *path, const std::string &text) {
  // O_NOFOLLOW refuses a link only in the last path component; directories on the way may still be
  // links. O_TRUNC drops the rest of a longer old file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // write may take only part of the text: after 5 of 12 bytes the next call starts at offset 5
  // with 7 left.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, which the caller logs as the reason.
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // An error that shows up only at close also counts as a failed write.
  return close(fd);
}

// The pid file or the args file: 0, or 1 after logging the failure and forgetting the path.
int WriteConfiguredFile(char *&path, const std::string &text, const char *what) {
  if (WriteRunFile(path, text) == 0) return 0;
  // Copied before logging, which may change errno.
  const int err = errno;
  vds_log(VDS_LOG_ANY, "unable to open %s file \"%s\": %d (%s)\n", what, path, err,
          std::strerror(err));
  ch_free(path);
  path = nullptr;
  return 1;
}

// The count is the number of -V flags: one or two print the banner alone, three or more add the
// lists. Both tables end at a NULL or empty type.
void PrintVersion(int count) {
  std::fprintf(stderr, "%s\n", kVersion);
  if (count <= 2) return;
  if (vds_oinfo[0].ov_type != nullptr && vds_oinfo[0].ov_type[0] != '\0') {
    std::fprintf(stderr, "Included static overlays:\n");
    for (int i = 0; vds_oinfo[i].ov_type != nullptr && vds_oinfo[i].ov_type[0] != '\0'; ++i)
      std::fprintf(stderr, "    %s\n", vds_oinfo[i].ov_type);
  }
  std::fprintf(stderr, "Included static backends:\n");
  for (int i = 0; vds_binfo[i].bi_type != nullptr && vds_binfo[i].bi_type[0] != '\0'; ++i)
    std::fprintf(stderr, "    %s\n", vds_binfo[i].bi_type);
}

// Calls the -o option's handler: 0 to go on, 1 to end with status 1.
int RunOptionHelper(const char *arg, const char *program) {
  // "slp=on" splits into name "slp" and value "on"; "slp=" gives an empty value and "slp" a NULL
  // one.
  const char *eq = std::strchr(arg, '=');
  const std::string_view name(arg, eq != nullptr ? static_cast<std::size_t>(eq - arg)
                                                 : std::strlen(arg));
  const char *value = eq != nullptr ? eq + 1 : nullptr;
  for (int i = 0; !option_helpers[i].oh_name.empty(); ++i) {
    const OptionHelper &row = option_helpers[i];
    // Lengths are compared first, since the name is a view into the argument without its own
    // terminator and "sl" would otherwise match "slp". Case is ignored.
    if (row.oh_name.size() != name.size() ||
        strncasecmp(row.oh_name.data(), name.data(), name.size()) != 0)
      continue;
    BER_ASSERT(option_helpers[i].oh_fnc != NULL);
    return row.oh_fnc(value, row.oh_arg) == -1 ? 1 : 0;
  }
  usage(program);
  return 1;
}

// The start-up after the options: the status the program ends with.
int Serve(EntryState &e, int argc, char **argv) {
  // Waits until the options are parsed, because -n and -l set the name and the facility.
  vds_openlog(e.serverName, LOG_PID | LOG_NDELAY | LOG_NOWAIT, e.syslogUser);
  vds_log(VDS_LOG_ANY, "%s\n", kVersion);
  vds_startup_report_begin();  // afresh: the banner is no part of a failure's report

  global_host = ldap_pvt_get_fqdn(nullptr);
  // Copied to the heap even for the fixed text, because StopPath frees global_host.
  if (global_host == nullptr) global_host = ch_strdup("localhost");
  global_host_bv = {std::strlen(global_host), global_host};

  // A check run opens no listeners, so it does not compete for the ports of a running server.
  if (e.check == 0 && vdsd_daemon_init(e.urls) != 0) return StopPath(e, 1);

  // Both vectors must live as long as Serve, since config_listener_urls points into them. The
  // c_str pointers are collected only when listener_urls is complete: growing it would move the
  // strings and leave earlier pointers dangling.
  std::vector<std::string> listener_urls;
  std::vector<const char *> listener_url_list;
  if (Listener **ls = vdsd_get_listeners(); ls != nullptr) {
    for (; *ls != nullptr; ++ls) listener_urls.emplace_back((*ls)->ls_url.bv_val);
    for (const std::string &url : listener_urls) listener_url_list.push_back(url.c_str());
    listener_url_list.push_back(nullptr);
    config_listener_urls = listener_url_list.data();
  }

  // chroot does not move the working directory, hence the chdir. Both come before the change of
  // user, as chroot needs privileges that the new user may lack.
  if (e.sandbox != nullptr) {
    if (chdir(e.sandbox) != 0) {
      std::perror("chdir");
      return StopPath(e, 1);
    }
    if (chroot(e.sandbox) != 0) {
      std::perror("chroot");
      return StopPath(e, 1);
    }
  }

  if (e.username != nullptr || e.groupname != nullptr) {
    vds_init_user(e.username, e.groupname);
    // Dropped without freeing, so that StopPath does not release texts already handed to
    // vds_init_user.
    e.username = nullptr;
    e.groupname = nullptr;
  }

  lutil_passwd_init();

  if (const int rc = ldap_create(&vds_tls_ld); rc != LDAP_SUCCESS) {
    vds_tls_ld = nullptr;
    return DestroyPath(e, rc);
  }
  const int never = LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(vds_tls_ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);

  if (const int rc = vds_init(VDS_SERVER_MODE, e.serverName); rc != 0) return DestroyPath(e, rc);

  if (read_config(e.config_file, e.config_dir) != 0) {
    vds_startup_report_end(1);  // the reason before the verdict
    if (e.check & kCheckConfig) std::fprintf(stderr, "config check failed\n");
    return DestroyPath(e, 1);
  }

  // Names unknown at option time get their second look here, once the configuration has had its
  // chance to define them. If this list fails the second is not resolved, but both are freed and
  // cleared because StopPath frees them again.
  int unknown = parse_debug_unknowns(e.debug_unknowns, &vds_debug);
  ldap_charray_free(e.debug_unknowns);
  e.debug_unknowns = nullptr;
  if (unknown == 0) unknown = parse_debug_unknowns(e.syslog_unknowns, &ldap_syslog);
  ldap_charray_free(e.syslog_unknowns);
  e.syslog_unknowns = nullptr;
  if (unknown != 0) return DestroyPath(e, 1);

  if (e.check & kCheckLogLevels) return DestroyPath(e, 0);
  if (e.check & kCheckConfig) {
    std::fprintf(stderr, "config check succeeded\n");
    return DestroyPath(e, 0);
  }

  if (glue_sub_attach(0) != 0) {
    vds_log(VDS_LOG_ANY, "subordinate config error\n");
    return DestroyPath(e, 1);
  }

  if (vds_schema_check() != 0) {
    vds_log(VDS_LOG_ANY, "schema prep error\n");
    return DestroyPath(e, 1);
  }

  if (const int rc = ldap_pvt_tls_init(); rc != 0) {
    vds_log(VDS_LOG_ANY, "main: TLS init failed: %d\n", rc);
    return DestroyPath(e, 1);
  }
  int is_server = 1;
  // Three outcomes: 0 keeps the new context for later use, LDAP_NOT_SUPPORTED lets the server run
  // without TLS, and anything else ends the start-up.
  const int ctx_rc = ldap_pvt_tls_set_option(vds_tls_ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
  if (ctx_rc == 0) {
    ldap_pvt_tls_get_option(vds_tls_ld, LDAP_OPT_X_TLS_CTX, &vds_tls_ctx);
    starttls_load();
  } else if (ctx_rc != LDAP_NOT_SUPPORTED) {
    vds_log(VDS_LOG_ANY, "main: TLS init def ctx failed: %d\n", ctx_rc);
    return DestroyPath(e, 1);
  }

  // A configured host stays. The default is a separate copy, so it outlives the freeing of
  // global_host.
  if (sasl_host == nullptr) sasl_host = ch_strdup(global_host);

  // Installed before the detach, so the child inherits the handlers. With SIGPIPE ignored, writing
  // to a closed connection returns an error instead of killing the server.
  lutil_sigaction(SIGUSR1, vds_sig_wake);
  for (int sig : {SIGUSR2, SIGHUP, SIGINT, SIGTERM, SIGTRAP}) lutil_sigaction(sig, vds_sig_shutdown);
  lutil_sigaction(SIGPIPE, SIG_IGN);
  lutil_sigaction(SIGCHLD, wait4child);

  if (!e.no_detach) {
    // Created before the detach so that parent and child share it: the child reports through the
    // second end, the parent waits on the first.
    int waitfds[2];
    if (lutil_pair(waitfds) < 0) {
      vds_log(VDS_LOG_ANY, "main: lutil_pair failed: %d\n", 0);
      return DestroyPath(e, 1);
    }
    if (lutil_detach(0, 0) > 0) {
      // The parent reports whether the child got as far as serving, and why not.
      close(waitfds[1]);
      // _exit skips the exit handlers and the stdio buffers that the child also inherited. The
      // write end is closed beforehand because, while the parent held it, a dying child would not
      // produce end-of-file.
      _exit(vds_startup_report_wait(waitfds[0]));
    }
    close(waitfds[0]);
    vds_startup_report_detached(waitfds[1]);
  }
  // The process keeps its pid from here on: the system log's writer may have a thread.
  vds_system_log_start();

  int status = 0;
  if (vdsd_pid_file != nullptr) {
    // Written after the detach, when getpid gives the pid of the process that serves.
    if (WriteConfiguredFile(vdsd_pid_file, std::to_string(getpid()) + "\n", "pid") != 0)
      return DestroyPath(e, 1);
    e.wrote_pid_file = true;
  }
  if (vdsd_args_file != nullptr) {
    std::string args;
    // Every argument is followed by a space, the last one included.
    for (int i = 0; i < argc; ++i) args.append(argv[i]).append(" ");
    args.append("\n");
    if (WriteConfiguredFile(vdsd_args_file, args, "args") != 0) return DestroyPath(e, 1);
    e.wrote_args_file = true;
  }

  starttime = std::time(nullptr);
  connections_init();

  if (vds_startup(nullptr) != 0) {
    status = 1;
  } else {
    vds_log(VDS_LOG_ANY, "vdsd starting\n");
    vds_startup_report_end(0);  // releases a waiting parent
    status = vdsd_daemon();
  }
  // Runs after a failed start too, so databases that did open are closed again.
  status |= vds_shutdown(nullptr);
  return DestroyPath(e, status);
}

}  // namespace

int main(int argc, char **argv) {
  // Installs the allocator hooks, so it has to come before any thread starts.
  vds_sl_mem_init();
  ldap_pvt_thread_initialize();

  EntryState e;
  const char *progname = lutil_progname("vdsd", argc, argv);
  e.serverName = progname;
  // A program name that is neither vdsd nor in the table falls through and runs as the server.
  if (std::strcmp(progname, "vdsd") != 0) {
    for (const ToolRow &row : kTools)
      if (std::strcmp(progname, row.name) == 0) return row.entry(argc, argv);
  }
  vds_startup_report_begin();

  // Cleared by the loop's step, so it is true only during the first pass; vdsd -d 1 -T cat gets
  // the warning and still runs the tool.
  bool first_option = true;
  int level = 0;
  for (int opt; (opt = getopt(argc, argv, kOptionString)) != -1; first_option = false) {
    switch (opt) {
      case '4':
        vds_inet4or6 = AF_INET;
        break;
      case '6':
        vds_inet4or6 = AF_INET6;
        break;
      case 'c':
        if (AddSyncCookie(optarg) != 0) return DestroyPath(e, 1);
        break;
      case 'd':
        // Only the first character is looked at. The process is not kept in the foreground for
        // this, since Serve ends before detaching.
        if (optarg[0] == '?') {
          e.check |= kCheckLogLevels;
          break;
        }
        e.no_detach = 1;
        // Each -d is parsed into an empty mask and ORed in: -d 1 -d 4 gives 5, and -d 0 adds
        // nothing. -s parses straight into ldap_syslog, so a 0 there clears earlier levels.
        level = 0;
        if (parse_debug_level(optarg, &level, &e.debug_unknowns) != 0) return DestroyPath(e, 1);
        vds_debug |= level;
        break;
      case 'f':
        Keep(e.config_file, optarg);
        break;
      case 'F':
        Keep(e.config_dir, optarg);
        break;
      case 'g':
        Keep(e.groupname, optarg);
        break;
      case 'h':
        Keep(e.urls, optarg);
        break;
      case 'l':
        if (parse_syslog_user(optarg, &e.syslogUser) != 0) return DestroyPath(e, 1);
        break;
      case 'n':
        e.serverName = optarg;
        break;
      case 'o':
        if (RunOptionHelper(optarg, argv[0]) != 0) return StopPath(e, 1);
        break;
      case 'r':
        Keep(e.sandbox, optarg);
        break;
      case 's':
        if (optarg[0] == '?') {
          e.check |= kCheckLogLevels;
          break;
        }
        if (parse_debug_level(optarg, &ldap_syslog, &e.syslog_unknowns) != 0)
          return DestroyPath(e, 1);
        break;
      case 'S':
        if (parse_syslog_level(optarg, &ldap_syslog_level) != 0) return DestroyPath(e, 1);
        break;
      case 't':
        std::fprintf(stderr, "option -t deprecated; use vdstest command instead\n");
        e.check |= kCheckConfig;
        break;
      case 'T': {
        if (!first_option)
          std::fprintf(stderr, "warning: \"-T %s\" should be the first option.\n", optarg);
        if (const ToolRow *row = FindToolByShortName(optarg); row != nullptr) {
          vds_startup_report_end(0);  // the tool reports for itself
          return row->entry(argc, argv);
        }
        std::fprintf(stderr, "program name \"%s%s\" unrecognized; aborting...\n", "vds", optarg);
        usage(argv[0]);
        return StopPath(e, 1);
      }
      case 'u':
        Keep(e.username, optarg);
        break;
      case 'V':
        ++e.version;
        break;
      default:
        // Unknown letters and missing arguments both arrive here, after getopt's own message.
        usage(argv[0]);
        return StopPath(e, 1);
    }
  }

  if (optind != argc) {
    usage(argv[0]);
    return StopPath(e, 1);
  }

  // Done once after the loop, so the libraries receive the sum of all -d options.
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &vds_debug);
  ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &vds_debug);
  ldif_debug = vds_debug;

  if (e.version > 0) {
    PrintVersion(e.version);
    // One -V prints the banner and goes on to serve; two or more end here with status 1.
    if (e.version > 1) return StopPath(e, 1);
  }

  return Serve(e, argc, argv);
}
