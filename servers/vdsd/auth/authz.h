// Authorisation identities: whether an authenticated DN may act as another one (the authz
// policy and the authzTo/authzFrom rules kept in the directory), the parser that turns one rule
// into search terms, and the mapping of SASL names to DNs by the authz-regexp rules, with the
// rewrite map type "vdsd" that looks values up by an internal directory search.
//
// Part of auth/. Includes core's records; the SASL server, the proxied-authorisation control,
// the configuration's directives and the offline authentication tool call it.
#pragma once

#include <cstdint>

#include "core/operation.h"
#include "vds/ber.h"

struct Filter;
struct RewriteMapType;

// ---- Policy -------------------------------------------------------------------------------------

inline constexpr std::uint32_t VDS_AUTHZ_NONE = 0;
inline constexpr std::uint32_t VDS_AUTHZ_FROM = 1;   // the target's authzFrom rules decide
inline constexpr std::uint32_t VDS_AUTHZ_TO = 2;     // the source's authzTo rules decide
inline constexpr std::uint32_t VDS_AUTHZ_ANY = 3;    // either set of rules suffices
inline constexpr std::uint32_t VDS_AUTHZ_ALL = 0x13; // both must allow (0x10: both required)

// Sets the policy from its keyword (none, from, to, any, both, all; any case): 0, or 80 for any
// other keyword (the policy is unchanged).
int vds_sasl_setpolicy(const char *keyword);
// The keyword of the current policy: "none", "from", "to", "any" or "all".
const char *vds_sasl_getpolicy(void);

// ---- Rules --------------------------------------------------------------------------------------

// Kinds of a parsed rule (AuthzScope): the search scopes of a URL rule (0 to 3), the DN forms,
// and -1 for no usable rule.
inline constexpr int VDS_AUTHZ_SCOPE_NONE = -1;
inline constexpr int VDS_AUTHZ_SCOPE_EXACT = 0x10;
inline constexpr int VDS_AUTHZ_SCOPE_REGEX = 0x20;
inline constexpr int VDS_AUTHZ_SCOPE_CHILDREN = 0x30;
inline constexpr int VDS_AUTHZ_SCOPE_SUBTREE = 0x40;
inline constexpr int VDS_AUTHZ_SCOPE_ONELEVEL = 0x50;
inline constexpr int VDS_AUTHZ_SCOPE_GROUP = 0x60;
inline constexpr int VDS_AUTHZ_SCOPE_USERS = 0x70;

// Parses one rule into its search terms: the base (operation memory), the normalized base (the
// pattern of a regex rule; operation memory), the kind, the filter (operation memory) and its
// text (heap; for a group rule the filter's start, which the matcher completes), normalizing
// the DNs when normalize is set. 0, or an LDAP result code with every output empty.
int vds_parseURI(Operation *op, berval *uri, berval *base, berval *nbase, int *scope,
                 Filter **filter, berval *fstr, int normalize);
// Whether the asserted DN matches one rule, the internal searches running as the
// authentication DN: 0 match, 48 no match, or another code.
int vds_sasl_match(Operation *op, berval *rule, berval *assertDN, berval *authc);
// The rules in turn until one matches: 0, else the last rule's result (48 without rules).
int vds_sasl_matches(Operation *op, BervalArray rules, berval *assertDN, berval *authc);
// Whether the rules of attribute ad (authzTo or authzFrom) of the entry searchDN let the
// asserted DN through, read with auth access of the operation's identity: 0 or a code.
int vds_sasl_check_authz(Operation *op, berval *searchDN, berval *assertDN,
                         struct AttributeDescription *ad, berval *authc);
// Whether the authentication DN may act as the authorisation DN: 0 allowed, 48 refused.
int vds_sasl_authorized(Operation *op, berval *authcDN, berval *authzDN);

// ---- SASL names to DNs ---------------------------------------------------------------------------

// Adds an authz-regexp rule (match pattern, replacement): 0 or the rewrite parser's code.
int vds_sasl_regexp_config(const char *match, const char *replace);
// Feeds an authz-regexp rule to the rewrite instance (created on first use) in the context.
int vds_sasl_regexp_rewrite_config(const char *fname, int lineno, const char *match,
                                   const char *replace, const char *context);
// The rules as configuration values '{i}"match" "replacement"' in *out; nothing without rules.
void vds_sasl_regexp_unparse(BervalArray *out);
// Frees the rules and the rewrite instance.
void vds_sasl_regexp_destroy(void);
// An authid-rewrite directive (argv[0] begins "authid-"): the rewrite parser's result.
int vds_sasl_rewrite_config(const char *fname, int lineno, int argc, char **argv);
int vds_sasl_rewrite_destroy(void);
// Applies the rules to a SASL name: 1 with the result in *out (memory context ctx), 0 when no
// result was produced.
int vds_authz_regexp(berval *in, berval *out, int flags, void *ctx);
// Maps a SASL name to a DN (operation memory; empty when none): the rules give an exact DN, or
// an LDAP URL whose search finds exactly one entry.
void vds_sasl2dn(Operation *op, berval *saslname, berval *dn, int flags);

// The rewrite map type "vdsd": its lookups are internal searches of the server's databases.
extern const RewriteMapType vdsd_rw_mapper;
void *vdsd_rw_config(const char *fname, int lineno, int argc, char **argv);
int vdsd_rw_apply(void *private_data, const char *filter, berval *val);
int vdsd_rw_destroy(void *private_data);
