// What the offline tools share: the process-wide record tool_globals, the common set-up
// (options, configuration, the database to work on, its start) and tear-down, and the -o
// keywords. vdspasswd has its own option handling and uses none of this.
//
// Part of tools/. Includes the floors below it.
#pragma once

#include <cstdint>

#include "core/backend.h"
#include "core/filter.h"
#include "vds/ldap.h"

// Tool codes (the `tool` argument).
inline constexpr int VDSADD = 1;
inline constexpr int VDSCAT = 2;
inline constexpr int VDSDN = 3;
inline constexpr int VDSINDEX = 4;
inline constexpr int VDSSCHEMA = 6;
inline constexpr int VDSTEST = 7;
inline constexpr int VDSAUTH = 8;
inline constexpr int VDSACL = 9;

// Mode bits handed to vds_init (vdsMode) beside the tool-mode bit.
inline constexpr int VDS_TOOL_TRUNCATE = 0x100;
inline constexpr int VDS_TOOL_MAIN_DB_ONLY = 0x200;
inline constexpr int VDS_TOOL_READ_ONLY = 0x400;
inline constexpr int VDS_TOOL_QUICK = 0x800;
inline constexpr int VDS_TOOL_NO_SCHEMA_CHECK = 0x1000;
inline constexpr int VDS_TOOL_VALUE_CHECK = 0x2000;

// Server IDs of CSNs run from 0 to 4095; this one stands for "no entry was tracked".
inline constexpr unsigned VDS_SID_MAX = 0xfff;
inline constexpr unsigned long VDS_TOOL_NO_SID = 4096;
inline constexpr std::size_t VDS_TOOL_CSN_BUF = 64;

struct tool_globals {
  BackendDB *tg_be;
  int tg_dbnum;
  int tg_verbose;
  int tg_quiet;
  int tg_update_ctxcsn;
  int tg_continue;
  int tg_glued_context;
  int tg_dryrun;
  std::uint64_t tg_jumpline;
  berval tg_sub_ndn;
  int tg_scope;
  Filter *tg_filter;
  LdifInput *tg_ldiffp;
  berval tg_base_dn;
  berval tg_authc_dn;
  berval tg_authz_dn;
  berval tg_authc_id;
  berval tg_authz_id;
  berval tg_mech;
  char *tg_realm;
  berval tg_listener_url;
  berval tg_peer_domain;
  berval tg_peer_name;
  berval tg_sock_name;
  std::uint32_t tg_ssf;
  std::uint32_t tg_transport_ssf;
  std::uint32_t tg_tls_ssf;
  std::uint32_t tg_sasl_ssf;
  std::uint32_t tg_dn_mode;
  std::uint32_t tg_csn_sid;
  std::uint64_t tg_ldif_wrap;
  char tg_max_csn_buf[VDS_SID_MAX + 1][VDS_TOOL_CSN_BUF];
  berval tg_max_csn[VDS_SID_MAX + 1];
};

// The one record; filled by vds_tool_init, read by the tool, released in part by
// vds_tool_destroy.
extern tool_globals tool_globals_rec;
inline tool_globals *const tg = &tool_globals_rec;

// Parses the command line with the tool's option string, reads the configuration as the
// server does, initialises the server in tool mode, chooses the database and (unless -u, or
// for vdsdn) starts it. Returns only on success; every error prints its message (or the
// usage) on standard error and ends the process with status 1.
void vds_tool_init(const char *progname, int tool, int argc, char **argv);
// Stops the started database and frees the server state: 0, or 1 when a step failed.
int vds_tool_destroy(void);
// One -o argument (optarg): 0 accepted (also when ignored), -1 refused.
int parse_vdsopt(int tool, int *mode);
// Prints the tool's usage on standard error and ends the process with status 1.
[[noreturn]] void usage(int tool, const char *progname);

// The output a tool writes LDIF to (cat, schema): the -l file or standard output.
FILE *vds_tool_output(void);
