// What the SASL files of access/ share: the library's callbacks into the server, the property
// plug-in, the names of the private properties one exchange carries, and the settings the
// callbacks read.
//
// Part of auth/; private to it. Includes the SASL library's headers.
#pragma once

#include <sasl/sasl.h>
#include <sasl/saslplug.h>

#include <string>

#include "core/connection.h"
#include "vds/ber.h"

// Indexes of vds_private_propnames: the connection, the authentication DN's length and bytes,
// the authorisation DN's length and bytes.
inline constexpr int VDS_PROP_CONN = 0;
inline constexpr int VDS_PROP_AUTHCLEN = 1;
inline constexpr int VDS_PROP_AUTHC = 2;
inline constexpr int VDS_PROP_AUTHZLEN = 3;
inline constexpr int VDS_PROP_AUTHZ = 4;
inline constexpr int VDS_PROP_COUNT = 5;
// The five names, NULL-terminated; each begins with '*' (a property of the authentication
// identity).
extern const char *vds_private_propnames[VDS_PROP_COUNT + 1];

// A callback as the library's callback records hold it: the library calls it with the
// signature its id implies.
template <typename F>
sasl_callback_ft sasl_proc(F *f) {
  return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

// What c_sasl_extra holds: the connection's callbacks (four used, the fifth zero), and a copy
// of the name the authentication canonicalisation saw, which the authorisation one compares
// with (an authorisation identity equal to it is not mapped again).
struct SaslConnExtra {
  sasl_callback_t callbacks[5];
  std::string authcid_marker;
  bool has_marker = false;
};

// The application name given to the library, also the plug-in's name.
inline constexpr char VDS_SASL_APPNAME[] = "vdsd";

// 0 when the library's version is 2.1 with a step of at least 15; otherwise -1 after logging
// the mismatch.
int vds_sasl_check_version(int major, int minor, int step);

// A connection or listener name "IP=a.b.c.d:port" or "IP=[v6]:port" in the library's
// "address;port" form; empty for other names (local sockets).
std::string vds_sasl_peer2ipport(const berval &name);

// Options: "auxprop_plugin" answers the sasl-auxprops setting or "vdsd"; SASL_FAIL for the rest.
int vds_sasl_getopt(void *context, const char *plugin_name, const char *option,
                    const char **result, unsigned *len);
// The library's log lines, on the server's debug output and syslog (context: the Connection or
// none).
int vds_sasl_log(void *context, int priority, const char *message);
// Maps each canonicalised identity to a DN into the exchange's private properties; the name
// itself is the canonical name.
int vds_sasl_canonicalize(sasl_conn_t *sconn, void *context, const char *in, unsigned inlen,
                          unsigned flags, const char *user_realm, char *out, unsigned out_max,
                          unsigned *out_len);
// The proxy policy: the authentication DN, and whether it may act as the authorisation DN.
int vds_sasl_authorize(sasl_conn_t *sconn, void *context, const char *requested_user,
                       unsigned rlen, const char *auth_identity, unsigned alen,
                       const char *def_realm, unsigned urlen, struct propctx *props);
// The check of the "{SASL}" password scheme.
int chk_sasl(const berval *scheme, const berval *passwd, const berval *cred, const char **text);
// The initialisation function of the property plug-in "vdsd".
int vds_auxprop_init(const sasl_utils_t *utils, int max_version, int *out_version,
                     sasl_auxprop_plug_t **plug, const char *plugname);
