// Server-wide run-time settings of config_generic: threads and concurrency, the log file, the
// password salt format, the index key sizes and the server identity.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/index_settings.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "config/config_load.h"
#include "config/global_table.h"
#include "config/runtime_settings.h"
#include "core/locked_file.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vds/util.h"

ServerIdEntry *server_id_list = nullptr;
ServerIdEntry *server_id_self = nullptr;

namespace {

constexpr int kDefaultThreads = 16;
constexpr int kMaxListenerThreads = 16;

char *passwd_salt_format = nullptr;
char *log_file_name = nullptr;
FILE *log_file = nullptr;

int emit_int(ConfigContext *c, int v) {
  c->value_int = v;
  return 0;
}

int threads(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) return emit_int(c, connection_pool_max);
  if (c->op == CONFIG_OP_DELETE) return 0;
  const int n = c->value_int;
  if (n < 2) {
    config_reply(c, "threads=%d smaller than minimum value 2", n);
    vds_log(VDS_LOG_ANY, "%s: %s.\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  if (n > 2 * kDefaultThreads) {
    config_reply(c, "warning, threads=%d larger than twice the default (2*%d=%d); YMMV", n,
                 kDefaultThreads, 2 * kDefaultThreads);
    vds_log(VDS_LOG_ANY, "%s: %s.\n", c->log_prefix, c->reply.msg);
  }
  if ((vdsMode & VDS_SERVER_MODE) != 0) ldap_pvt_thread_pool_maxthreads(&connection_pool, n);
  connection_pool_max = n;
  return 0;
}

int tool_threads(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) return emit_int(c, vds_tool_thread_max);
  if (c->op == CONFIG_OP_DELETE) return 0;
  if ((vdsMode & VDS_TOOL_MODE) != 0) ldap_pvt_thread_pool_maxthreads(&connection_pool, c->value_int);
  vds_tool_thread_max = c->value_int;
  return 0;
}

int listener_threads(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    c->value_uint = static_cast<unsigned>(vdsd_daemon_threads);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 0;
  // Rounded down to a power of two; the event loop runs at most 16 threads.
  unsigned v = c->value_uint;
  unsigned mask = 0;
  while (v > 1) {
    v /= 2;
    mask = mask * 2 + 1;
  }
  if (mask + 1 > kMaxListenerThreads) mask = kMaxListenerThreads - 1;
  vdsd_daemon_mask = static_cast<int>(mask);
  vdsd_daemon_threads = static_cast<int>(mask) + 1;
  return 0;
}

int salt_format(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    if (passwd_salt_format == nullptr) return 1;
    c->value_string = ch_strdup(passwd_salt_format);
    return 0;
  }
  ch_free(passwd_salt_format);
  passwd_salt_format = nullptr;
  if (c->op == CONFIG_OP_DELETE) return 0;
  passwd_salt_format = c->value_string;
  c->value_string = nullptr;
  lutil_salt_format(passwd_salt_format);
  return 0;
}

void close_log_file() {
  if (log_file == nullptr) return;
  lutil_debug_file(nullptr);
  std::fclose(log_file);
  log_file = nullptr;
}

// logfile: appended to, never through a symbolic link; a file that cannot be opened is refused.
int logfile(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    if (log_file_name == nullptr) return 1;
    c->value_string = ch_strdup(log_file_name);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    close_log_file();
    ch_free(log_file_name);
    log_file_name = nullptr;
    return 0;
  }
  FILE *fp = fopen_nofollow(c->value_string, "a");
  if (fp == nullptr) {
    const int err = errno;
    config_reply(c, "<%s> could not open \"%s\" for appending: %s", c->argv[0], c->value_string,
                 std::strerror(err));
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    ch_free(c->value_string);
    c->value_string = nullptr;
    return 1;
  }
  close_log_file();
  ch_free(log_file_name);
  log_file_name = c->value_string;
  c->value_string = nullptr;
  log_file = fp;
  lutil_debug_file(log_file);
  return 0;
}

int substr_if_len(ConfigContext *c, bool max) {
  unsigned *target = max ? &index_substr_if_maxlen : &index_substr_if_minlen;
  if (c->op == CONFIG_OP_EMIT) {
    c->value_uint = *target;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 0;
  const unsigned v = c->value_uint;
  if ((max && v < index_substr_if_minlen) || (!max && v > index_substr_if_maxlen)) {
    config_reply(c, "<%s> invalid value", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s (%d)\n", c->log_prefix, c->reply.msg, static_cast<int>(v));
    return 1;
  }
  *target = v;
  return 0;
}

void set_intlen(unsigned n) {
  if (n < 4) n = 4;
  if (n > 255) n = 255;
  index_intlen = n;
  index_intlen_strlen = ((8u * n - 1u) * 146u) / 485u + 3u;
}

int intlen(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    c->value_uint = index_intlen;
    return 0;
  }
  set_intlen(c->op == CONFIG_OP_DELETE ? 4 : c->value_uint);
  return 0;
}

// ---- serverID ----------------------------------------------------------------------------------

void free_server_id(ServerIdEntry *si) { ch_free(si); }

ServerIdEntry *new_server_id(int num, const char *url) {
  const std::size_t len = url != nullptr ? std::strlen(url) : 0;
  auto *si = static_cast<ServerIdEntry *>(ch_calloc(1, sizeof(ServerIdEntry) + len + 1));
  si->si_num = num;
  if (url != nullptr) {
    char *text = reinterpret_cast<char *>(si + 1);
    std::memcpy(text, url, len + 1);
    si->si_url.bv_val = text;
    si->si_url.bv_len = len;
  }
  return si;
}

int server_id(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    if (server_id_list == nullptr) return 1;
    for (ServerIdEntry *si = server_id_list; si != nullptr; si = si->si_next) {
      char text[CONFIG_LOG_PREFIX_SIZE];
      if (si->si_url.bv_len != 0)
        std::snprintf(text, sizeof text, "%d %s", si->si_num, si->si_url.bv_val);
      else
        std::snprintf(text, sizeof text, "%d", si->si_num);
      berval bv;
      ber_str2bv(text, 0, 1, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
    }
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    int i = 0;
    for (ServerIdEntry **link = &server_id_list; *link != nullptr; ++i) {
      ServerIdEntry *si = *link;
      if (c->value_index >= 0 && i != c->value_index) {
        link = &si->si_next;
        continue;
      }
      *link = si->si_next;
      if (si == server_id_self) server_id_self = nullptr;
      free_server_id(si);
      if (c->value_index >= 0) break;
    }
    return 0;
  }

  int num = 0;
  if (lutil_atoix(&num, c->argv[1], 10) != 0 && lutil_atoix(&num, c->argv[1], 16) != 0)
    num = -1;
  if (num < 0 || num > 4095) {
    config_reply(c, "<%s> illegal server ID", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }

  ServerIdEntry *si = nullptr;
  URLDesc *lud = nullptr;
  if (c->argc < 3) {
    if (server_id_list != nullptr) {
      config_reply(c, "<%s> unqualified server ID not allowed now", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[1]);
      return 1;
    }
    si = new_server_id(num, nullptr);
    vds_serverID = num;
    vds_log(VDS_LOG_CONFIG, "%s: SID=0x%03x\n", c->log_prefix, static_cast<unsigned>(num));
    server_id_self = si;
  } else {
    if (server_id_list != nullptr && server_id_list->si_url.bv_len == 0) {
      config_reply(c, "<%s> only one server ID allowed now", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[1]);
      return 1;
    }
    if (ldap_url_parse(c->argv[2], &lud) != LDAP_URL_SUCCESS) {
      config_reply(c, "<%s> invalid URL", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[2]);
      return 1;
    }
    si = new_server_id(num, c->argv[2]);
  }

  ServerIdEntry **last = &server_id_list;
  while (*last != nullptr) last = &(*last)->si_next;
  *last = si;

  int rc = 0;
  if (lud != nullptr && (vdsMode & VDS_SERVER_MODE) != 0) {
    const char *listener = config_check_my_url(c->argv[2], lud);
    if (listener != nullptr) {
      if (server_id_self != nullptr) {
        config_reply(c, "<%s> multiple server ID URLs matched, only one is allowed",
                     c->argv[0]);
        vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[1]);
        rc = 1;
      } else {
        vds_serverID = num;
        vds_log(VDS_LOG_CONFIG, "%s: SID=0x%03x (listener=%s)\n", c->log_prefix,
                static_cast<unsigned>(num), listener);
        server_id_self = si;
      }
    }
  }
  ldap_free_urldesc(lud);
  return rc;
}

}  // namespace

int config_runtime_setting(ConfigContext *c) {
  switch (c->handler_code) {
    case CFG_CONCUR:
      if (c->op == CONFIG_OP_EMIT) return emit_int(c, ldap_pvt_thread_get_concurrency());
      if (c->op != CONFIG_OP_DELETE) ldap_pvt_thread_set_concurrency(c->value_int);
      return 0;
    case CFG_THREADS:
      return threads(c);
    case CFG_TTHREADS:
      return tool_threads(c);
    case CFG_LTHREADS:
      return listener_threads(c);
    case CFG_SALT:
      return salt_format(c);
    case CFG_LOGFILE:
      return logfile(c);
    case CFG_SSTR_IF_MAX:
      return substr_if_len(c, true);
    case CFG_SSTR_IF_MIN:
      return substr_if_len(c, false);
    case CFG_IX_INTLEN:
      return intlen(c);
    case CFG_SERVERID:
      return server_id(c);
    default:
      return -1;
  }
}

void config_runtime_destroy(void) {
  close_log_file();
  ch_free(log_file_name);
  log_file_name = nullptr;
  ch_free(passwd_salt_format);
  passwd_salt_format = nullptr;
  while (server_id_list != nullptr) {
    ServerIdEntry *next = server_id_list->si_next;
    free_server_id(server_id_list);
    server_id_list = next;
  }
  server_id_self = nullptr;
}
