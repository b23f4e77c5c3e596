// Outgoing bind settings: how the server itself connects to another LDAP server (the URI,
// protocol version, time-outs, StartTLS, bind method and identity, SASL, keepalive and TLS
// files), their text form as key=value words, the filling of unset TLS settings from the
// server's own, and the opening, securing and binding of such a connection.
//
// Part of config/. Includes the key=value records and the client library.
#pragma once

#include "config/aux_table.h"
#include "vds/ber.h"
#include "vds/ldap.h"

// TCP keepalive of a connection; 0 leaves the system's default.
struct KeepaliveSettings {
  int idle;      // seconds before the first probe
  int probes;    // probes before the connection is given up
  int interval;  // seconds between probes
};

// StartTLS modes of bc_starttls.
inline constexpr int VDS_STARTTLS_NO = 0;
inline constexpr int VDS_STARTTLS_YES = 1;       // asked for; the connection goes on without
inline constexpr int VDS_STARTTLS_CRITICAL = 2;  // the connection fails without

// The settings of one outgoing connection. Texts and bervals are owned (bindconf_free).
struct BindConf {
  berval bc_uri;
  int bc_version;          // 0: the library's default
  int bc_starttls;         // VDS_STARTTLS_*
  int bc_bindmethod;       // 0 none, LDAP_AUTH_SIMPLE, LDAP_AUTH_SASL
  int bc_timeout;          // seconds for each synchronous operation; 0 none
  int bc_network_timeout;  // seconds for connecting; 0 none
  berval bc_binddn;        // normalized
  berval bc_credentials;
  berval bc_saslmech;
  char *bc_secprops;
  berval bc_realm;
  berval bc_authcID;
  berval bc_authzID;  // normalized
  KeepaliveSettings bc_keepalive;
  void *bc_tls_ctx;  // the connection's own TLS context, or one handed in
  char *bc_tls_cert;
  char *bc_tls_key;
  char *bc_tls_cacert;
  char *bc_tls_cacertdir;
  char *bc_tls_reqcert;
  char *bc_tls_cipher_suite;
  char *bc_tls_protocol_min;
  char *bc_tls_crlcheck;
  int bc_tls_do_init;  // a TLS key or an ldaps URL was given: a context of its own is needed
};

// Reads one key=value word: first as a TLS key ("tls config"), which also marks the settings as
// needing their own TLS context, then as any key ("bind config"). 0, CONFIG_UNKNOWN for a word
// whose key is in neither table, or the failure after logging "invalid %s value %s" (a bad
// TLS value is so reported twice).
int bindconf_parse(const char *word, BindConf *bc);
// The TLS keys only: 0, or -1 on any failure.
int bindconf_tls_parse(const char *word, BindConf *bc);
// Every set field as " key=value" words, in key order, into a new text in *out: 0.
int bindconf_unparse(BindConf *bc, berval *out);
// The TLS keys only: 0.
int bindconf_tls_unparse(BindConf *bc, berval *out);
// Frees every text and berval (leaving them empty) and the TLS context.
void bindconf_free(BindConf *bc);
// When the settings need their own TLS context, fills each unset TLS setting but the minimum
// protocol from the server's own (its CA file and directory, certificate, key and ciphers; a
// peer certificate demanded; its CRL check).
void bindconf_tls_defaults(BindConf *bc);
// Hands the TLS settings to the handle and makes it a TLS context of its own, kept in
// bc_tls_ctx; clears bc_tls_do_init. 0, the context's failure, or -1 when a value was refused
// (each refusal logged).
int bindconf_tls_set(BindConf *bc, LDAP *ld);

// The custom fields of the key table: the URI (an ldaps URL marks the need for a TLS context)
// and the keepalive "idle:probes:interval".
int vds_sb_uri(berval *value, void *field, const CfAuxTable *row, const char *verb,
               int direction);
int vds_keepalive_parse(berval *value, void *field, const CfAuxTable *row, const char *verb,
                        int direction);
// Sets the handle's keepalive options for each non-zero field (none given: nothing).
void vds_client_keepalive(LDAP *ld, const KeepaliveSettings *sk);

// Opens a connection from the settings, secures it (its TLS context, StartTLS) and binds: the
// LDAP result code, with the bound handle in *ldp (the caller unbinds it); on failure, logged,
// *ldp is empty and nothing is left open.
int vds_client_connect(LDAP **ldp, BindConf *bc);
