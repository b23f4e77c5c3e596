// Internals shared by the sources of the rewrite engine.
#pragma once

#include "vds/ldap.h"
#include "vds/rdwr_lock.h"
#include "vds/rewrite.h"

// The server's syslog mask and priority, defined by the program that links the engine.
extern int ldap_syslog;
extern int ldap_syslog_level;

namespace rewrite_detail {

// Diagnostic levels.
inline constexpr int kLogAny = LBER_DEBUG_ANY;
inline constexpr int kLogTrace = LDAP_DEBUG_TRACE;
inline constexpr int kLogArgs = LDAP_DEBUG_ARGS;

// Writes one diagnostic through the server's debug output when the client library's debug
// level shares a bit with level, and to syslog when the syslog mask does.
void log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Case-insensitive ordering of the named records of the trees.
int context_cmp(const void *a, const void *b);
int builtin_map_cmp(const void *a, const void *b);
int var_cmp(const void *a, const void *b);

// Frees one variable with what it owns.
void var_free(void *var);

// The answer of a directory lookup whose search must have found exactly one entry: a copy of
// the first value of attr, or the entry's DN when attr is NULL. 0, or 80 (value empty).
int single_entry_answer(LDAP *ld, LDAPMessage *res, const char *attr, berval *value);

}  // namespace rewrite_detail
