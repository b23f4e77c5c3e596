// The rule-based rewrite engine of the server.
//
// An instance (RewriteInfo) holds named contexts of rules, declared maps, parameters and
// sessions. A rule is a POSIX regular expression and a substitution template; templates copy
// submatches, look them up in built-in lookups, and call maps: other contexts, variables,
// parameters and declared maps of registered types. Instances are configured from directives
// (rewrite_parse) by one thread, then read by any number of threads at once (rewrite_session).
//
// Every string the engine hands out comes from the BER allocator without a memory context and
// is the caller's to release with ber_memfree.
#pragma once

#include <regex.h>

#include <cstdint>
#include <cstdio>

#include "vds/ber.h"
#include "vds/threads.h"
#include "vds/util.h"

struct URLDesc;

// ---- Result codes --------------------------------------------------------------------------

// Results of a rewrite, passed through the whole engine.
#define REWRITE_REGEXEC_SUCCESS 0      // done; a result may or may not have been produced
#define REWRITE_REGEXEC_FAILED (-1)    // error; no result
#define REWRITE_REGEXEC_HALT (-2)      // a rule asked to stop; reported as success
#define REWRITE_REGEXEC_REFUSED (-3)   // a rule refused the input (unwilling to perform)
#define REWRITE_REGEXEC_USER 1         // this and above: a rule's own code

// What a rewrite does when the named context does not exist.
#define REWRITE_NOCONTEXT_ERROR 0x10    // fails with no result
#define REWRITE_NOCONTEXT_EMPTY 0x11    // succeeds with no result
#define REWRITE_NOCONTEXT_COPY 0x12     // succeeds with a copy of the input
#define REWRITE_NOCONTEXT_DEFAULT 0x13  // runs the context "default"

#define REWRITE_OFF 0
#define REWRITE_ON 1
#define REWRITE_DEFAULT_MAX_PASSES 100

#define REWRITE_DEFAULT_CONTEXT "default"

// ---- Records -------------------------------------------------------------------------------

struct RewriteContext;
struct RewriteMap;
struct RewriteMapType;
struct RewriteSubst;

// One engine instance.
struct RewriteInfo {
  AvlNode *li_context;        // RewriteContext by name, case-insensitive
  AvlNode *li_maps;           // RewriteBuiltinMap by name, case-insensitive
  AvlNode *li_params;         // RewriteVar by name, case-insensitive
  AvlNode *li_cookies;        // RewriteSession by cookie
  int li_num_cookies;
  ldap_pvt_thread_rdwr_t li_params_mutex;   // guards li_params
  ldap_pvt_thread_rdwr_t li_cookies_mutex;  // guards li_cookies and li_num_cookies
  int li_state;               // REWRITE_OFF or REWRITE_ON
  int li_max_passes;          // budget of one rewrite over every context it enters
  int li_max_passes_per_rule; // repeat limit given to rules compiled afterwards
  int li_rewrite_mode;        // REWRITE_NOCONTEXT_*
  // The context that rewriteRule directives add to; kept per instance so that instances
  // configured in turn never add to each other's contexts.
  RewriteContext *li_curr_context;
};

// Rule modes and action kinds.
#define REWRITE_RECURSE 0x0001    // repeat the rule while it matches (the default)
#define REWRITE_EXEC_ONCE 0x0002  // apply it once

#define REWRITE_ACTION_STOP 0x0001
#define REWRITE_ACTION_REFUSE 0x0002
#define REWRITE_ACTION_GOTO 0x0003
#define REWRITE_ACTION_IGNORE_ERR 0x0004
#define REWRITE_ACTION_USER 0x0005

struct RewriteAction {
  RewriteAction *la_next;
  int la_type;
  void *la_args;  // GOTO and USER: an owned int; else NULL
};

struct RewriteRule {
  RewriteRule *lr_next;
  RewriteRule *lr_prev;  // the first rule's previous is the head; the head's is NULL
  char *lr_pattern;
  char *lr_subststring;
  char *lr_flagstring;
  regex_t lr_regex;
  RewriteSubst *lr_subst;
  int lr_flags;       // regcomp flags
  int lr_mode;        // REWRITE_RECURSE or REWRITE_EXEC_ONCE
  int lr_max_passes;  // at least 1
  RewriteAction *lr_action;
};

struct RewriteContext {
  char *lc_name;
  RewriteContext *lc_alias;  // the context this one stands for, or NULL
  RewriteRule *lc_rule;      // head of the rule list; never applied
};

// The state of one rewrite, on the caller's stack.
struct RewriteOp {
  int lo_num_passes;
  int lo_depth;
  AvlNode *lo_vars;  // operation variables
  const void *lo_cookie;
};

// Kinds of template references.
#define REWRITE_SUBMATCH_ASIS 0x0000  // a submatch copied unchanged
#define REWRITE_SUBMATCH_XMAP 0x0001  // a submatch looked up in a built-in lookup
#define REWRITE_SUBMATCH_MAP 0x0002   // a map call

struct RewriteSubmatch {
  int ls_type;
  RewriteMap *ls_map;  // XMAP and MAP
  int ls_submatch;     // ASIS and XMAP: 0 to 9
};

// A compiled template: lt_num_submatch references and one more literal pieces around them.
struct RewriteSubst {
  uint64_t lt_subs_len;  // total length of the literal pieces
  berval *lt_subs;       // an empty piece has no text
  int lt_num_submatch;
  RewriteSubmatch *lt_submatch;
};

// Kinds of map references and built-in lookups.
#define REWRITE_MAP_XFILEMAP 0x0001
#define REWRITE_MAP_XPWDMAP 0x0002
#define REWRITE_MAP_XLDAPMAP 0x0003
#define REWRITE_MAP_SUBCONTEXT 0x0101     // >name(arg)
#define REWRITE_MAP_SET_OP_VAR 0x0102     // &name(value)
#define REWRITE_MAP_SETW_OP_VAR 0x0103    // &*name(value)
#define REWRITE_MAP_GET_OP_VAR 0x0104     // *name
#define REWRITE_MAP_SET_SESN_VAR 0x0105   // &&name(value)
#define REWRITE_MAP_SETW_SESN_VAR 0x0106  // &&*name(value)
#define REWRITE_MAP_GET_SESN_VAR 0x0107   // **name
#define REWRITE_MAP_GET_PARAM 0x0108      // $name
#define REWRITE_MAP_BUILTIN 0x0109        // name(key)

#define REWRITE_BUILTIN_MAP 0x0200

// One parsed map reference or built-in lookup.
struct RewriteMap {
  int lm_type;
  char *lm_name;
  void *lm_data;  // SUBCONTEXT: the RewriteContext; BUILTIN: the RewriteBuiltinMap
  union {
    RewriteSubst *lm_subst;  // the argument template of the kinds that take one
    FILE *lm_file;           // XFILEMAP: the open file
    URLDesc *lm_url;         // XLDAPMAP: the parsed URL
  };
  ldap_pvt_thread_mutex_t lm_mutex;
};

// A map type: parse (file, line, argument count, arguments) -> private data or NULL; apply
// (private data, key, value out) -> 0 on success; destroy (private data) -> 0.
typedef void *(RewriteMapParseFn)(const char *fname, int lineno, int argc, char **argv);
typedef int(RewriteMapApplyFn)(void *priv, const char *key, berval *value);
typedef int(RewriteMapDestroyFn)(void *priv);

struct RewriteMapType {
  const char *mt_name;
  RewriteMapParseFn *mt_config;
  RewriteMapApplyFn *mt_apply;
  RewriteMapDestroyFn *mt_destroy;
};

// One map declared by rewriteMap.
struct RewriteBuiltinMap {
  int lb_type;  // REWRITE_BUILTIN_MAP
  char *lb_name;
  void *lb_private;  // what the type's parse returned, owned by the type
  const RewriteMapType *lb_mapper;
  ldap_pvt_thread_mutex_t lb_mutex;
};

// Flags of the variable set and insert operations.
#define REWRITE_VAR_INSERT 0x0001
#define REWRITE_VAR_UPDATE 0x0002
#define REWRITE_VAR_COPY_NAME 0x0004   // also: the record owns its name
#define REWRITE_VAR_COPY_VALUE 0x0008  // also: the record owns its value

struct RewriteVar {
  char *lv_name;
  int lv_flags;
  berval lv_value;
};

struct RewriteSession {
  const void *ls_cookie;  // compared by identity
  AvlNode *ls_vars;
  ldap_pvt_thread_rdwr_t ls_vars_mutex;  // guards ls_vars
  ldap_pvt_thread_mutex_t ls_mutex;      // held between a find and its return
  int ls_count;                          // references
};

// ---- Instances, directives and rewrites ----------------------------------------------------

// A new instance with the engine off and the context "default"; a mode outside the
// REWRITE_NOCONTEXT_* values means REWRITE_NOCONTEXT_DEFAULT. NULL on failure.
RewriteInfo *rewrite_info_init(int mode);
// Frees the instance and everything it holds and sets *info to NULL; 0.
int rewrite_info_delete(RewriteInfo **info);
// Applies one directive (argv[0] is its name); 0, -1 for a usage error (with a message that
// starts "[fname:lineno]"), or 80 when memory runs out or a rule or map cannot be built.
int rewrite_parse(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv);
// Rewrites string in the named context. On success *result is NULL (nothing rewritten), the
// input pointer itself (no rule changed it), or a new string the caller owns; on
// REWRITE_REGEXEC_FAILED and REWRITE_REGEXEC_REFUSED it is NULL. A stop is reported as
// success; a rule's own code is returned with its result.
int rewrite_session(RewriteInfo *info, const char *rewriteContext, const char *string,
                    const void *cookie, char **result);
// rewrite_session without a cookie.
int rewrite(RewriteInfo *info, const char *rewriteContext, const char *string, char **result);

// Creates or replaces a parameter with copies of name and value; 0, or 80 without memory.
int rewrite_param_set(RewriteInfo *info, const char *name, const char *value);
// A copy of the parameter's value in *value, or an empty value when there is none; 0.
int rewrite_param_get(RewriteInfo *info, const char *name, berval *value);
// Frees every parameter; 0.
int rewrite_param_destroy(RewriteInfo *info);

// ---- Contexts, rules and templates ---------------------------------------------------------

// The context of that name (case-insensitive); one that is an alias yields its target.
RewriteContext *rewrite_context_find(RewriteInfo *info, const char *rewriteContext);
// A new context without rules; NULL when the name exists or memory runs out.
RewriteContext *rewrite_context_create(RewriteInfo *info, const char *rewriteContext);
// Applies the context's rules to string; *result as for rewrite_session.
int rewrite_context_apply(RewriteInfo *info, RewriteOp *op, RewriteContext *context,
                          const char *string, char **result);
void rewrite_context_free(void *context);
int rewrite_context_destroy(RewriteContext **context);

// Compiles a rule and appends it to the context; 0, or 80 (the context is unchanged).
int rewrite_rule_compile(RewriteInfo *info, RewriteContext *context, const char *pattern,
                         const char *result, const char *flagstring);
// Applies one rule with its repetitions; *result is NULL when it did not match.
int rewrite_rule_apply(RewriteInfo *info, RewriteOp *op, RewriteRule *rule, const char *string,
                       char **result);
int rewrite_rule_destroy(RewriteRule **rule);

// Parses a template; NULL when it is invalid or memory runs out.
RewriteSubst *rewrite_subst_compile(RewriteInfo *info, const char *result);
// Expands a template over string and its submatches (11 slots) into *val, which must be empty.
int rewrite_subst_apply(RewriteInfo *info, RewriteOp *op, RewriteSubst *subst,
                        const char *string, const regmatch_t *match, berval *val);
int rewrite_subst_destroy(RewriteSubst **subst);

// ---- Sessions and variables ----------------------------------------------------------------

// Variable trees: AVL trees of RewriteVar by name, case-insensitive.
RewriteVar *rewrite_var_find(AvlNode *tree, const char *name);
// Creates a variable for a name not yet in the tree; NULL on failure.
RewriteVar *rewrite_var_insert_f(AvlNode **tree, const char *name, const char *value,
                                 int flags);
// Replaces the value of an existing variable (with REWRITE_VAR_UPDATE) or inserts one (with
// REWRITE_VAR_INSERT); NULL when the name is absent without REWRITE_VAR_INSERT or memory runs
// out.
RewriteVar *rewrite_var_set_f(AvlNode **tree, const char *name, const char *value, int flags);
// 0, or -1 when memory runs out.
int rewrite_var_replace(RewriteVar *var, const char *value, int flags);
// Frees every variable of the tree; 0.
int rewrite_var_delete(AvlNode *tree);

// Finds or creates the session of the cookie (a found one gains a reference).
RewriteSession *rewrite_session_init(RewriteInfo *info, const void *cookie);
// Finds the session and returns it with its mutex held, to be given back with
// rewrite_session_return; NULL when there is none.
RewriteSession *rewrite_session_find(RewriteInfo *info, const void *cookie);
void rewrite_session_return(RewriteInfo *info, RewriteSession *session);
// 0, or 80.
int rewrite_session_var_set_f(RewriteInfo *info, const void *cookie, const char *name,
                              const char *value, int flags);
// A copy of the session variable in *value; 0, or 80 (value empty) without a cookie, session,
// variable or memory.
int rewrite_session_var_get(RewriteInfo *info, const void *cookie, const char *name,
                            berval *value);
// Drops one reference; the last one frees the session. 0.
int rewrite_session_delete(RewriteInfo *info, const void *cookie);
// Frees every session of the instance; 0.
int rewrite_session_destroy(RewriteInfo *info);

// ---- Map references, declared maps and map types -------------------------------------------

// Parses the reference that starts just after "{"; *end is set just past its closing brace.
RewriteMap *rewrite_map_parse(RewriteInfo *info, const char *s, const char **end);
// Evaluates a reference with the expanded key; *val gets the value (from the BER allocator).
int rewrite_map_apply(RewriteInfo *info, RewriteOp *op, RewriteMap *map, berval *key,
                      berval *val);
int rewrite_map_destroy(RewriteMap **map);

// The declared map of that name (case-insensitive), or NULL.
RewriteBuiltinMap *rewrite_builtin_map_find(RewriteInfo *info, const char *name);
void rewrite_builtin_map_free(void *map);

// The registry of map types, filled at start-up. Registering appends (0, or -1 without memory);
// unregistering removes by identity (0, or -1 when it is not registered).
int rewrite_mapper_register(const RewriteMapType *map);
int rewrite_mapper_unregister(const RewriteMapType *map);
// The built-in type "ldap" for that name (case-insensitive), else the first registered type
// of that name, case-insensitive.
const RewriteMapType *rewrite_mapper_find(const char *name);

// ---- The map type "ldap" -------------------------------------------------------------------

// A declared map of this type searches a directory with its key as the filter:
//   rewriteMap ldap NAME [uri=]URL [binddn=DN] [bindpw=SECRET | credentials=SECRET]
//                        [bindwhen=now|later|everytime] [version=2|3]
// The URL gives the server, the base DN, the scope and at most one attribute to answer with;
// without one (or with "dn" or "entryDN") the answer is the entry's DN. Text that a template
// takes from the rewritten string into such a key is escaped as a filter value.
extern const RewriteMapType rewrite_ldap_mapper;

// Parses the words after the map's name; the private record, or NULL (with a message).
void *map_ldap_parse(const char *fname, int lineno, int argc, char **argv);
// Searches with key as the filter; exactly one entry must answer. *value gets the attribute's
// first value or the entry's DN (from the BER allocator); 0, or 80.
int map_ldap_apply(void *priv, const char *key, berval *value);
// Frees the private record, wiping the credentials; 0.
int map_ldap_destroy(void *priv);

// ---- Built-in lookups ----------------------------------------------------------------------

// Parses xpasswd, xfile(/path) or xldap(URL) just after the "{"; *end is set just past the
// closing brace. The filter of an xldap URL holds "%s" where the escaped key goes.
RewriteMap *rewrite_xmap_parse(RewriteInfo *info, const char *s, const char **end);
// Looks the key up; 0, 32 (no such user) or 80.
int rewrite_xmap_apply(RewriteInfo *info, RewriteOp *op, RewriteMap *map, berval *key,
                       berval *val);
int rewrite_xmap_destroy(RewriteMap **map);
