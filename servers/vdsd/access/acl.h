// Access rules: the records one access directive becomes (a target and its clauses), the
// parser and the unparser of the directive language, the text forms of privilege masks and
// access levels, and the two steps of a rule walk (finding the next rule that applies, applying
// its clauses) with the selectors of a clause.
//
// Part of access/. Includes core's records, the data model's filter and attribute-list records
// and the platform's regular expressions.
#pragma once

#include <regex.h>

#include <cstdint>

#include "access/access.h"
#include "core/authz_info.h"
#include "vds/ber.h"

struct AttributeDescription;
struct AttributeName;
struct BackendDB;
struct Entry;
struct Filter;
struct MatchingRule;
struct ObjectClass;
struct Operation;

// How a pattern of a rule is matched.
typedef std::int32_t PatternStyle;
inline constexpr PatternStyle ACL_STYLE_REGEX = 0;
inline constexpr PatternStyle ACL_STYLE_EXPAND = 1;
inline constexpr PatternStyle ACL_STYLE_BASE = 2;  // exact
inline constexpr PatternStyle ACL_STYLE_ONE = 3;
inline constexpr PatternStyle ACL_STYLE_SUBTREE = 4;
inline constexpr PatternStyle ACL_STYLE_CHILDREN = 5;
inline constexpr PatternStyle ACL_STYLE_LEVEL = 6;
inline constexpr PatternStyle ACL_STYLE_ATTROF = 7;
inline constexpr PatternStyle ACL_STYLE_ANONYMOUS = 8;
inline constexpr PatternStyle ACL_STYLE_USERS = 9;
inline constexpr PatternStyle ACL_STYLE_SELF = 10;
inline constexpr PatternStyle ACL_STYLE_IP = 11;
inline constexpr PatternStyle ACL_STYLE_IPV6 = 12;
inline constexpr PatternStyle ACL_STYLE_PATH = 13;
inline constexpr PatternStyle ACL_STYLE_NONE = 14;

// The style names, by value, then an empty slot.
extern const char *const style_strings[];

// Controls of a clause: what the walk does after it applied.
inline constexpr int ACL_STOP = 1;
inline constexpr int ACL_CONTINUE = 2;
inline constexpr int ACL_BREAK = 3;

// A DN-based identity selector. The head's DN is the pattern; in a clause's a_dn its four
// strengths are the clause's minimum security strengths (0 = none).
struct DnSelector {
  AuthzInfo a_authz;
  PatternStyle a_style;
  std::int32_t a_level;       // levels of style level
  std::int32_t a_self_level;  // level of style self; negative allowed
  AttributeDescription *a_at;  // dnattr (realdnattr in a_realdn)
  std::int32_t a_self;         // access prefix "self" (a_dn) or "realself" (a_realdn)
  std::int32_t a_expand;       // the pattern holds $-substitutions
};
#define a_pat a_authz.sai_dn

// An IPv4 address (network order) or an IPv6 address.
union AclPeerAddress {
  std::uint64_t ipv4;
  unsigned char ipv6[16];
};

// One "by" clause. Every string is a heap copy the clause owns.
struct AccessClause {
  std::int32_t a_control;
  PrivilegeMask a_mask;
  DnSelector a_dn;
  DnSelector a_realdn;
  PatternStyle a_peername_style;
  berval a_peername_pat;
  AclPeerAddress a_peername_addr;
  AclPeerAddress a_peername_mask;
  std::int32_t a_peername_port;  // -1: any
  PatternStyle a_sockname_style;
  berval a_sockname_pat;
  PatternStyle a_domain_style;
  berval a_domain_pat;
  std::int32_t a_domain_expand;
  PatternStyle a_sockurl_style;
  berval a_sockurl_pat;
  PatternStyle a_set_style;
  berval a_set_pat;
  PatternStyle a_group_style;
  berval a_group_pat;
  ObjectClass *a_group_oc;
  AttributeDescription *a_group_at;
  AccessClause *a_next;
};
#define a_dn_pat a_dn.a_pat
#define a_dn_at a_dn.a_at
#define a_realdn_pat a_realdn.a_pat
#define a_realdn_at a_realdn.a_at

// One access directive: its target and its clauses. It owns everything it points to.
struct AccessRule {
  Filter *ar_filter;
  PatternStyle ar_dn_style;
  regex_t *ar_dn_regex;  // compiled for style regex with a non-empty pattern
  berval ar_dn_pat;
  AttributeName *ar_attrs;  // empty: every attribute
  MatchingRule *ar_val_rule;
  PatternStyle ar_val_style;
  regex_t *ar_val_regex;
  berval ar_val;
  AccessClause *ar_clauses;
  AccessRule *ar_next;
};

// The submatches a rule walk carries from a rule's target to its clauses. Entries from
// dn_set (val_set) on are read as {0, 0} whatever they hold, so a walk starts each rule by
// setting the two counts to 0 instead of clearing 1,600 bytes.
inline constexpr int ACL_MAXSUBMATCHES = 100;
struct AclMatchBuffers {
  int dn_count;
  regmatch_t dn_data[ACL_MAXSUBMATCHES];
  int val_count;
  regmatch_t val_data[ACL_MAXSUBMATCHES];
  int dn_set = ACL_MAXSUBMATCHES;
  int val_set = ACL_MAXSUBMATCHES;
};

// Entry n of one side of the buffers.
inline regmatch_t acl_submatch(const regmatch_t *data, int set, int n) {
  return n < set ? data[n] : regmatch_t{0, 0};
}

// Before the first n entries of a side are written: the entries from *set to n are cleared,
// so they read as before, and become set.
inline void acl_submatches_open(regmatch_t *data, int *set, int n) {
  for (; *set < n; ++*set) data[*set] = regmatch_t{0, 0};
}

// ---- Parser ------------------------------------------------------------------------------------

// Parses one access directive (argv[0], the keyword, is skipped; the words are cut in place)
// and inserts the rule into the database's list (the frontend's when be is NULL) at pos
// (negative: append): 0, or 1 after logging the fault and the usage text.
int parse_acl(BackendDB *be, const char *fname, int lineno, int argc, char **argv, int pos);
// Inserts the rule before the one at position pos (negative or beyond the end: appends).
void acl_append(AccessRule **list, AccessRule *rule, int pos);
void access_append(AccessClause **list, AccessClause *clause);
void acl_free(AccessRule *rule);
void access_free(AccessClause *clause);
// Frees every rule of the list, and the unparser's shared buffer.
void acl_destroy(AccessRule *list);

// ---- Text forms --------------------------------------------------------------------------------

// The mask a level name or privilege text gives; 0 when the text is no mask.
PrivilegeMask str2accessmask(const char *text);
// Writes the mask's text into buf (at least ACL_MASK_TEXT_SIZE bytes) and returns buf; the
// constant "invalid" for mask 0.
inline constexpr int ACL_MASK_TEXT_SIZE = 32;
char *accessmask2str(PrivilegeMask mask, char *buf, int debug);
// A level by name, or -1; the name of a level, or "unknown".
AccessLevel str2access(const char *text);
const char *access2str(AccessLevel level);

// ---- Unparser ----------------------------------------------------------------------------------

// Writes the rule as directive text into the shared buffer: out points at it until the next
// call or acl_destroy.
void acl_unparse(AccessRule *rule, berval *out);
// Writes "Backend ACL: access ..." (or "Global") to standard error.
void print_acl(BackendDB *be, AccessRule *rule);

// ---- Evaluation --------------------------------------------------------------------------------

// The next rule after rule (from the first when empty) that applies to the entry, attribute
// and value, or NULL; *count is the running rule number.
AccessRule *vds_acl_get(AccessRule *rule, int *count, Operation *op, Entry *e,
                        AttributeDescription *desc, struct berval *val, AclMatchBuffers *matches,
                        PrivilegeMask *mask, AccessCheckCache *state);
// Applies the rule's clauses to *mask: ACL_STOP or ACL_BREAK.
int vds_acl_mask(AccessRule *rule, AccessRule *prev, PrivilegeMask *mask, Operation *op, Entry *e,
                 AttributeDescription *desc, struct berval *val, AclMatchBuffers *matches,
                 int count, AccessCheckCache *state, AccessLevel access);
// Selector tests: 0 when the selector matches the normalized DN, non-zero otherwise.
int acl_mask_dn(Operation *op, Entry *e, struct berval *val, AccessRule *rule,
                AclMatchBuffers *matches, DnSelector *selector, struct berval *dn);
int acl_mask_dnattr(Operation *op, Entry *e, struct berval *val, AccessRule *rule, int count,
                    AccessCheckCache *state, PrivilegeMask *mask, DnSelector *selector,
                    struct berval *dn);

// How substituted submatch text is made safe for where the expansion goes.
enum class AclExpandContext {
  literal,  // compared as plain text: copied as it is
  regex,    // compiled as a regular expression: metacharacters escaped
  dn,       // normalized as a DN: text from a value is escaped as an attribute value
  set,      // read as a set expression: a "]" fails the expansion
};
// Expands the $-references of pattern into out (capacity: out->bv_len on entry; the length
// written on return). 0, or 1 on failure, also when the result does not fit.
int acl_string_expand(struct berval *out, struct berval *pattern, struct berval *dnmatch,
                      struct berval *valmatch, AclMatchBuffers *matches,
                      AclExpandContext context = AclExpandContext::literal);
// 1 when string matches the expanded pattern (extended, case-insensitive), else 0.
int regex_matches(struct berval *pattern, const char *string, struct berval *dnmatch,
                  struct berval *valmatch, AclMatchBuffers *matches);
