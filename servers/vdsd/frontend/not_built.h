// Functions of parts that are not built yet, which the controls and the root DSE call: the
// SASL server's mechanism list and identity mapping, the proxy-authorisation decision, and the
// extended operations' root DSE listing. Each stand-in refuses or lists nothing, so nothing is
// granted before the real part exists; the real parts replace this file.
//
// Part of frontend/. Includes core's operation and connection records.
#pragma once

#include "core/connection.h"
#include "core/operation.h"
#include "vds/ber.h"

struct Entry;
struct Reply;

// Identity kinds of vds_sasl_getdn.
inline constexpr int VDS_GETDN_AUTHCID = 2;
inline constexpr int VDS_GETDN_AUTHZID = 4;

// The SASL mechanisms offered on the connection, a NULL-terminated heap array
// (ldap_charray_free), or none. The stand-in offers none.
char **vds_sasl_mechs(Connection *c);
// Maps an identity to a normalized DN (heap, in *dn): an LDAP result code. The stand-in maps
// nothing and answers inappropriateAuthentication (48).
int vds_sasl_getdn(Connection *c, Operation *op, berval *id, char *user_realm, berval *dn,
                   int flags);
// 0 when the authentication DN may act as the authorisation DN, 48 when not. The stand-in
// always refuses.
int vds_sasl_authorized(Operation *op, berval *authcDN, berval *authzDN);
// Adds the listed extended operations to the entry's supportedExtension: 0 or 80. The stand-in
// lists none.
int exop_root_dse_info(Entry *e);
// One step of a SASL bind; sends the response itself. The stand-in answers
// authMethodNotSupported (7) "SASL not available".
int vds_sasl_bind(Operation *op, Reply *rs);
// Ends the connection's SASL exchange (the caller holds c_mutex). The stand-in has none to end.
int vds_sasl_reset(Connection *c);
