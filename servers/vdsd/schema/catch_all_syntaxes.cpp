// The catch-all validators: values of opaque syntaxes are all accepted, those of the void
// syntax none.
#include "schema/value_functions.h"

int blobValidate(Syntax *, struct berval *) { return LDAP_SUCCESS; }

int inValidate(Syntax *, struct berval *) { return LDAP_INVALID_SYNTAX; }
