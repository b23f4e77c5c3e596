// The common set-up and tear-down of the offline tools: the options, the LDIF handle, the
// server's state in tool mode, the configuration, the database to work on and its start.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/authz.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "config/config_load.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/glue.h"
#include "core/modules.h"
#include "frontend/root_dse.h"
#include "lifecycle/life_cycle.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "tools/tool_database.h"
#include "tools/tool_options.h"
#include "vds/util.h"

namespace {

[[noreturn]] void fail_exit() { std::exit(EXIT_FAILURE); }

// The handle of standard input or output, used when -l is not given; never closed.
LdifInput std_stream{};
bool started = false;

// Set-up state that lives only while vds_tool_init runs.
struct SetupState {
  const char *conffile = nullptr;
  const char *confdir = nullptr;
  const char *base = nullptr;
  const char *subtree = nullptr;
  const char *filter = nullptr;
  const char *ldiffile = nullptr;
  char **debug_unknowns = nullptr;
  bool use_glue = true;
  bool output = false;
  bool base_given = false;
  bool dbnum_given = false;
};

int mode_bits(int tool) {
  switch (tool) {
    case VDSADD:
      return 0;
    case VDSINDEX:
      return VDS_TOOL_MAIN_DB_ONLY;
    case VDSCAT:
    case VDSDN:
    case VDSSCHEMA:
    case VDSTEST:
    case VDSAUTH:
    case VDSACL:
      return VDS_TOOL_READ_ONLY | VDS_TOOL_MAIN_DB_ONLY;
    default:
      return -1;
  }
}

bool parse_unsigned(const char *text, unsigned long *out) {
  return text != nullptr && text[0] != '-' && lutil_atoulx(out, text, 10) == 0;
}

// -H: an LDAP URL of the ldap or ldaps scheme with at most a DN, a scope and a filter.
void parse_url(int tool, const char *progname, const char *url, SetupState &s) {
  URLDesc *lud = nullptr;
  if (ldap_url_parse_ext(url, &lud, LDAP_URLP_NULL_HOST | LDAP_URLP_NULL_DN) != LDAP_URL_SUCCESS)
    usage(tool, progname);
  const bool bad = ldap_pvt_url_scheme2proto(lud->lud_scheme) != LDAP_PROTO_TCP ||
                   lud->lud_host != nullptr || lud->lud_port != 0 || lud->lud_attrs != nullptr ||
                   lud->lud_exts != nullptr;
  if (bad) {
    ldap_free_urldesc(lud);
    usage(tool, progname);
  }
  if (lud->lud_dn != nullptr && lud->lud_dn[0] != '\0') s.subtree = ch_strdup(lud->lud_dn);
  if (lud->lud_filter != nullptr && lud->lud_filter[0] != '\0')
    s.filter = ch_strdup(lud->lud_filter);
  tg->tg_scope = lud->lud_scope;
  ldap_free_urldesc(lud);
}

// The -l file written by vdscat and vdsschema holds directory data: it is created for the
// owner only.
LdifInput *open_output(const char *file) {
  const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    return nullptr;
  }
  auto *handle = static_cast<LdifInput *>(ber_memcalloc(1, sizeof(LdifInput)));
  handle->li_file = fp;
  return handle;
}

void parse_options(const char *progname, int tool, int argc, char **argv, int *mode,
                   SetupState &s) {
  const char *options = tool_option_string(tool);
  for (int opt; (opt = getopt(argc, argv, options)) != -1;) {
    switch (opt) {
      case 'a':
        s.filter = ch_strdup(optarg);
        break;
      case 'b':
        s.base = ch_strdup(optarg);
        s.base_given = true;
        break;
      case 'c':
        ++tg->tg_continue;
        break;
      case 'd':
        if (parse_debug_level(optarg, &vds_debug, &s.debug_unknowns) != 0) usage(tool, progname);
        break;
      case 'D':
        ch_free(tg->tg_authc_dn.bv_val);
        ber_str2bv(optarg, 0, 1, &tg->tg_authc_dn);
        break;
      case 'f':
        s.conffile = ch_strdup(optarg);
        break;
      case 'F':
        s.confdir = ch_strdup(optarg);
        break;
      case 'g':
        s.use_glue = false;
        break;
      case 'H':
        parse_url(tool, progname, optarg, s);
        break;
      case 'j': {
        unsigned long n = 0;
        if (!parse_unsigned(optarg, &n)) usage(tool, progname);
        tg->tg_jumpline = n;
        break;
      }
      case 'l':
        s.ldiffile = ch_strdup(optarg);
        break;
      case 'M':
        ber_str2bv(optarg, 0, 0, &tg->tg_mech);
        break;
      case 'n': {
        int n = 0;
        if (lutil_atoix(&n, optarg, 10) != 0 || n < 0) usage(tool, progname);
        tg->tg_dbnum = n;
        s.dbnum_given = true;
        break;
      }
      case 'N':
        if (tg->tg_dn_mode == 1) usage(tool, progname);
        tg->tg_dn_mode = 2;
        break;
      case 'o':
        if (parse_vdsopt(tool, mode) != 0) usage(tool, progname);
        break;
      case 'P':
        if (tg->tg_dn_mode == 2) usage(tool, progname);
        tg->tg_dn_mode = 1;
        break;
      case 'q':
        *mode |= VDS_TOOL_QUICK;
        break;
      case 'Q':
        ++tg->tg_quiet;
        vds_debug = 0;
        break;
      case 'R':
        tg->tg_realm = optarg;
        break;
      case 's':
        if (tool == VDSADD) {
          *mode |= VDS_TOOL_NO_SCHEMA_CHECK;
        } else {
          s.subtree = ch_strdup(optarg);
        }
        break;
      case 'S': {
        unsigned long sid = 0;
        if (!parse_unsigned(optarg, &sid) || sid > VDS_SID_MAX) usage(tool, progname);
        tg->tg_csn_sid = static_cast<std::uint32_t>(sid);
        break;
      }
      case 't':
        *mode |= VDS_TOOL_TRUNCATE;
        break;
      case 'u':
        ++tg->tg_dryrun;
        break;
      case 'U':
        ber_str2bv(optarg, 0, 0, &tg->tg_authc_id);
        break;
      case 'v':
        ++tg->tg_verbose;
        break;
      case 'w':
        ++tg->tg_update_ctxcsn;
        break;
      case 'X':
        ber_str2bv(optarg, 0, 0, &tg->tg_authz_id);
        break;
      default:
        usage(tool, progname);
    }
  }
}

void check_operands(const char *progname, int tool, int argc, SetupState &s) {
  const bool operands = optind < argc;
  switch (tool) {
    case VDSADD:
    case VDSCAT:
    case VDSSCHEMA:
      if (operands) usage(tool, progname);
      [[fallthrough]];
    case VDSINDEX:
      if (s.dbnum_given && s.base_given) usage(tool, progname);
      break;
    case VDSDN:
      if (!operands) usage(tool, progname);
      break;
    case VDSAUTH:
      if (!operands && tg->tg_authc_id.bv_len == 0) usage(tool, progname);
      break;
    case VDSTEST:
      if (operands) usage(tool, progname);
      break;
    case VDSACL:
      if (tg->tg_authc_dn.bv_len != 0 && tg->tg_authc_id.bv_len != 0) usage(tool, progname);
      if (s.base == nullptr) usage(tool, progname);
      ber_str2bv(s.base, 0, 1, &tg->tg_base_dn);
      break;
    default:
      break;
  }
}

void open_ldif(int tool, SetupState &s) {
  if (s.ldiffile != nullptr) {
    tg->tg_ldiffp = s.output ? open_output(s.ldiffile) : ldif_open(s.ldiffile, "r");
    if (tg->tg_ldiffp == nullptr) {
      std::perror(s.ldiffile);
      fail_exit();
    }
    return;
  }
  std_stream.li_file = s.output ? stdout : stdin;
  tg->tg_ldiffp = &std_stream;
  (void)tool;
}

}  // namespace

FILE *vds_tool_output(void) { return tg->tg_ldiffp != nullptr ? tg->tg_ldiffp->li_file : stdout; }

void vds_tool_init(const char *progname, int tool, int argc, char **argv) {
  vds_debug = VDS_LOG_NONE;
  ldif_debug = vds_debug;
  ldap_syslog = 0;
  tg->tg_ldif_wrap = LDIF_LINE_WIDTH;
  tg->tg_scope = -1;
  const int bits = mode_bits(tool);
  if (bits < 0) {
    std::fprintf(stderr, "%s: unknown tool mode (%d)\n", progname, tool);
    fail_exit();
  }
  int mode = VDS_TOOL_MODE | bits;
  tg->tg_dbnum = -1;

  SetupState s;
  s.output = tool == VDSCAT || tool == VDSSCHEMA;
  parse_options(progname, tool, argc, argv, &mode, s);
  ldif_debug = vds_debug;

  if (tool_open_syslog)
    openlog(progname, LOG_PID | LOG_NDELAY | LOG_NOWAIT, tool_syslog_facility);

  check_operands(progname, tool, argc, s);
  open_ldif(tool, s);

  if (vds_init(mode, progname) != 0) {
    std::fprintf(stderr, "%s: vds_init failed!\n", progname);
    fail_exit();
  }
  if (read_config(s.conffile, s.confdir) != 0) {
    std::fprintf(stderr, "%s: bad configuration %s!\n", progname,
                 s.confdir != nullptr ? "directory" : "file");
    fail_exit();
  }
  int unknown = parse_debug_unknowns(s.debug_unknowns, &vds_debug);
  ldap_charray_free(s.debug_unknowns);
  if (unknown == 0) unknown = parse_debug_unknowns(tool_syslog_unknowns, &ldap_syslog);
  ldap_charray_free(tool_syslog_unknowns);
  tool_syslog_unknowns = nullptr;
  if (unknown != 0) fail_exit();

  at_oc_cache = 1;

  switch (tool) {
    case VDSADD:
    case VDSCAT:
    case VDSINDEX:
    case VDSSCHEMA:
      if (nBackendDB == 0) {
        std::fprintf(stderr, "No databases found in config file\n");
        fail_exit();
      }
      break;
    default:
      break;
  }

  if (s.use_glue && glue_sub_attach(0) != 0) {
    std::fprintf(stderr, "%s: subordinate configuration error\n", progname);
    fail_exit();
  }
  if (vds_schema_check() != 0) {
    std::fprintf(stderr, "%s: vds_schema_prep failed!\n", progname);
    fail_exit();
  }

  ToolDatabaseChoice choice{s.base, s.subtree, s.filter, s.dbnum_given};
  tool_choose_database(progname, tool, choice);

  if (tg->tg_be != nullptr) tg->tg_dbnum = backend_num(tg->tg_be);
  ch_free(const_cast<char *>(s.conffile));
  ch_free(const_cast<char *>(s.confdir));
  ch_free(const_cast<char *>(s.base));
  ch_free(const_cast<char *>(s.subtree));
  ch_free(const_cast<char *>(s.filter));
  ch_free(const_cast<char *>(s.ldiffile));

  if (tg->tg_dryrun == 0 && tool != VDSDN) {
    started = true;
    if (vds_startup(tg->tg_be) != 0) {
      if (tool == VDSTEST)
        std::fprintf(stderr, "vds_startup failed (test would succeed using the -u switch)\n");
      else
        std::fprintf(stderr, "vds_startup failed\n");
      fail_exit();
    }
  }
}

int vds_tool_destroy(void) {
  int rc = 0;
  if (tg->tg_dryrun == 0 && started && vds_shutdown(tg->tg_be) != 0) rc = 1;
  // The filter refers to the schema's descriptions: it goes before the schema does.
  if (tg->tg_filter != nullptr) filter_free(tg->tg_filter);
  tg->tg_filter = nullptr;
  started = false;
  // The shared state is freed in a dry run too, so that nothing is left behind.
  if (vds_destroy() != 0) rc = 1;
  module_kill();
  controls_destroy();
  entry_info_destroy();
  filter_destroy();
  schema_destroy();
  lutil_passwd_destroy();
  vds_sasl_regexp_destroy();
  ldap_pvt_tls_destroy();
  config_destroy();

  ch_free(tg->tg_authc_dn.bv_val);
  tg->tg_authc_dn = berval{0, nullptr};
  for (berval *bv : {&tg->tg_authz_dn, &tg->tg_base_dn, &tg->tg_listener_url,
                     &tg->tg_peer_domain, &tg->tg_peer_name, &tg->tg_sock_name,
                     &tg->tg_sub_ndn}) {
    ch_free(bv->bv_val);
    *bv = berval{0, nullptr};
  }
  if (tg->tg_ldiffp != nullptr && tg->tg_ldiffp != &std_stream) ldif_close(tg->tg_ldiffp);
  tg->tg_ldiffp = nullptr;
  return rc;
}
