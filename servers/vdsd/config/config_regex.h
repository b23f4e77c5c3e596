// Regular expressions given in directives: compiled for the directive's handler, a bad one
// refused as a configuration error like any other bad value. The file road then ends start-up
// (the caller of the reader ends the program); the LDAP road only refuses the change.
#pragma once

#include <regex.h>

#include "base/config.h"

// Compiles the pattern (POSIX, with the flags) into *re: 0, or 1 with the refusal
// "regular expression \"%s\" bad because of %s" in the reply, logged with the prefix.
int config_regcomp(ConfigContext *c, regex_t *re, const char *pattern, int flags);
