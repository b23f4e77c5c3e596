// The SASL and authorisation directives of the global table: authid-rewrite, authz-policy,
// authz-regexp and sasl-secprops, handed to access control's SASL and mapping functions.
//
// Part of config/.
#pragma once

struct ConfigContext;

// The handler of those codes, as config_generic dispatches it: 0 or 1, or -1 for another code.
int config_sasl_setting(ConfigContext *c);
// Releases the recorded authid-rewrite texts (at shutdown).
void config_sasl_destroy(void);
