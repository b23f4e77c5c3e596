// The global directive table: every directive that is not private to a backend type, each row
// a file keyword, a cn=config attribute and the way the running value is read back. Most rows
// that need code share config_generic, told by the row's handler code what to do; the others
// have handlers of their own, declared here with the Part of the configuration they belong to.
#pragma once

#include "base/config.h"

extern ConfigTable config_global_table[];

// Handler codes of config_generic.
inline constexpr int CFG_ACL = 1;
inline constexpr int CFG_BACKEND = 2;
inline constexpr int CFG_DATABASE = 3;
inline constexpr int CFG_TLS_RAND = 4;
inline constexpr int CFG_TLS_CIPHER = 5;
inline constexpr int CFG_TLS_PROTOCOL_MIN = 6;
inline constexpr int CFG_TLS_CERT_FILE = 7;
inline constexpr int CFG_TLS_CERT_KEY = 8;
inline constexpr int CFG_TLS_CA_PATH = 9;
inline constexpr int CFG_TLS_CA_FILE = 10;
inline constexpr int CFG_TLS_DH_FILE = 11;
inline constexpr int CFG_TLS_VERIFY = 12;
inline constexpr int CFG_TLS_CRLCHECK = 13;
inline constexpr int CFG_CONCUR = 15;
inline constexpr int CFG_THREADS = 16;
inline constexpr int CFG_SALT = 17;
inline constexpr int CFG_LIMITS = 18;
inline constexpr int CFG_RO = 19;
inline constexpr int CFG_REWRITE = 20;
inline constexpr int CFG_DEPTH = 21;
inline constexpr int CFG_OID = 22;
inline constexpr int CFG_OC = 23;
inline constexpr int CFG_DIT = 24;
inline constexpr int CFG_ATTR = 25;
inline constexpr int CFG_ATOPT = 26;
inline constexpr int CFG_ROOTDSE = 27;
inline constexpr int CFG_LOGFILE = 28;
inline constexpr int CFG_MODLOAD = 30;
inline constexpr int CFG_MODPATH = 31;
inline constexpr int CFG_LASTMOD = 32;
inline constexpr int CFG_AZPOLICY = 33;
inline constexpr int CFG_AZREGEXP = 34;
inline constexpr int CFG_SASLSECP = 35;
inline constexpr int CFG_SSTR_IF_MAX = 36;
inline constexpr int CFG_SSTR_IF_MIN = 37;
inline constexpr int CFG_TTHREADS = 38;
inline constexpr int CFG_MIRRORMODE = 39;
inline constexpr int CFG_HIDDEN = 40;
inline constexpr int CFG_MONITORING = 41;
inline constexpr int CFG_SERVERID = 42;
inline constexpr int CFG_SORTVALS = 43;
inline constexpr int CFG_IX_INTLEN = 44;
inline constexpr int CFG_SYNTAX = 45;
inline constexpr int CFG_ACL_ADD = 46;
inline constexpr int CFG_SYNC_SUBENTRY = 47;
inline constexpr int CFG_LTHREADS = 48;

// The shared handler: dispatches on op and handler_code (config_generic.cpp).
int config_generic(ConfigContext *c);
// Run-time settings of config_generic (runtime_settings.cpp): 0 or 1, -1 for a code it does
// not hold.
int config_runtime_setting(ConfigContext *c);
// Section directives and per-database switches of config_generic (section_directives.cpp).
int config_section_setting(ConfigContext *c);

// Database directives (database_directives.cpp).
int config_fname(ConfigContext *c);
int config_cfdir(ConfigContext *c);
int config_search_base(ConfigContext *c);
int config_passwd_hash(ConfigContext *c);
int config_schema_dn(ConfigContext *c);
int config_sizelimit(ConfigContext *c);
int config_timelimit(ConfigContext *c);
int config_subordinate(ConfigContext *c);
int config_suffix(ConfigContext *c);
int config_rootdn(ConfigContext *c);
int config_rootpw(ConfigContext *c);
int config_restrict(ConfigContext *c);
int config_allows(ConfigContext *c);
int config_disallows(ConfigContext *c);
int config_requires(ConfigContext *c);
int config_security(ConfigContext *c);
int config_referral(ConfigContext *c);
int config_updatedn(ConfigContext *c);
int config_updateref(ConfigContext *c);
int config_obsolete(ConfigContext *c);
// Marks the context's database a shadow with one more flag: 0 or 1.
int config_shadow(ConfigContext *c, std::uint64_t flag);

// Section directives (section_directives.cpp).
int config_overlay(ConfigContext *c);
int config_extra_attrs(ConfigContext *c);

// The syncrepl directive: handed to the replication consumer's handler, which its floor puts
// into the slot at start-up (refused as not built while the slot is empty).
extern ConfigHandler *vds_syncrepl_config;
int config_syncrepl(ConfigContext *c);
// Directives of parts that are not built yet (placeholders.cpp): each refuses with a message
// naming the directive.
int config_tls_option(ConfigContext *c);
int config_tls_config(ConfigContext *c);
// The refusal those placeholders give: 1 with "<%s> is not supported by this server yet".
int config_not_built(ConfigContext *c);
