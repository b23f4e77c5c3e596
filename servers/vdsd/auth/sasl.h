// SASL on the server, on the Cyrus SASL library: the library's set-up, a SASL server context
// per connection with its external strength and identity, one step of a SASL bind, the
// mechanisms a connection offers, the security-properties setting, SASL password changes, and
// the mapping of a SASL identity to a DN. The library's callbacks into the server (options,
// logging, user canonicalisation, proxy policy), the directory property plug-in "vdsd" and the
// "{SASL}" password scheme live beside it.
//
// Part of auth/. Includes core's connection, operation and reply records; the server core,
// the bind and root DSE handlers, the proxied-authorisation control, password modify and the
// configuration call it.
#pragma once

#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

// Identity kinds of vds_sasl_getdn.
inline constexpr int VDS_GETDN_AUTHCID = 2;  // an authentication identity
inline constexpr int VDS_GETDN_AUTHZID = 4;  // an authorisation identity

// ---- The library and connections ------------------------------------------------------------

// Sets the library up once per process (version check, locking, the property plug-in, the
// server side, the "{SASL}" scheme, the "vdsd" rewrite map) and hands the connection code its
// per-connection functions: 0, or -1 after a logged failure.
int vds_sasl_init(void);
// Ends the library: 0.
int vds_sasl_destroy(void);
// Creates the connection's context (reopen 0: with new callbacks; 1: reusing them): an LDAP
// result code, or -1 after a logged failure.
int vds_sasl_open(Connection *c, int reopen);
// Gives the context the transport's strength and identity (none: no identity): 0, 52 without a
// context, 80 when the library refuses.
int vds_sasl_external(Connection *c, unsigned ssf, berval *authid);
// Has no effect: 0.
int vds_sasl_reset(Connection *c);
// The mechanisms the connection offers: a NULL-terminated heap array (ldap_charray_free), or
// none.
char **vds_sasl_mechs(Connection *c);
// Disposes of the connection's contexts and callbacks: 0.
int vds_sasl_close(Connection *c);
// One step of a SASL bind; always sends the response: the LDAP result code.
int vds_sasl_bind(Operation *op, Reply *rs);
// The LDAP result code of a SASL result code.
int vds_sasl_err2ldap(int saslerr);

// ---- Settings and secrets ---------------------------------------------------------------------

// Sets the security properties new contexts get from their text: none, or the error text.
const char *vds_sasl_secprops(const char *in);
// The text form of the security properties in *out (heap).
void vds_sasl_secprops_unparse(berval *out);
// Changes the SASL secret of the bound SASL user for a password modify request: an LDAP result
// code, with the text and the response value in the reply; sends nothing.
int vds_sasl_setpass(Operation *op, Reply *rs);

// ---- Identities -----------------------------------------------------------------------------------

// Maps an identity (a SASL user name, "u:name" or "dn:DN") to a normalized DN in the
// operation's memory (op, or else the connection's SASL bind), then through the authz-regexp
// rules: an LDAP result code, *dn empty on failure.
int vds_sasl_getdn(Connection *c, Operation *op, berval *id, char *user_realm, berval *dn,
                   int flags);
