// The server's TLS directives: the handlers of the TLS rows of the global table set, show and
// reset options of the server's TLS handle (vds_tls_ld), and after a change through the
// configuration backend the server's TLS context is made anew and StartTLS registered.
//
// Part of config/. Includes the directive engine's records and the client library.
#pragma once

#include "base/config.h"
#include "vds/ldap.h"

// The handlers of TLSRandFile, TLSCipherSuite, TLSCertificateFile, TLSCertificateKeyFile,
// TLSCACertificatePath, TLSCACertificateFile and TLSDHParamFile (config_tls_option), and of
// TLSProtocolMin, TLSVerifyClient and TLSCRLCheck (config_tls_config), told apart by the
// handler code; both are declared with the global table.
// The server's own client-library handle that carries its TLS settings (NULL until created).
extern LDAP *vds_tls_ld;

int config_tls_option(ConfigContext *c);
int config_tls_config(ConfigContext *c);
// Rebuilds the server's TLS context from the handle's settings and registers StartTLS once it
// exists: 0, or the TLS layer's error, in which case the context in force stays.
int config_tls_cleanup(ConfigContext *c);
// Reads a TLS option of the handle back as text (a new heap text in *text): the require-
// certificate level, the CRL check or the minimum protocol "%d.%d". 0, or -1 for any other
// option or a value without a word.
int vds_tls_get_config(LDAP *ld, int option, char **text);
