// Distinguished names made schema-aware: validation, the pretty form (each value in its
// syntax's pretty form) and the normalized form (each value normalized by its type's equality
// rule, the AVAs of an RDN sorted), matching, byte helpers on canonical DN texts, the DN of a
// TLS peer certificate; and the value functions of the DN, RDN and Name-and-Optional-UID
// syntaxes and of their matching rules, which the built-in tables name.
//
// Two DNs name the same entry exactly when their normalized forms are byte-equal. Parsing and
// printing the text forms is the client library's; this sits between parse and print.
#pragma once

#include "schema/matching_rule.h"
#include "schema/syntax.h"
#include "vds/ber.h"
#include "vds/ldap.h"

struct BackendDB;

// Rewrite flag: pretty values; 0 gives normalized values.
inline constexpr unsigned VDS_LDAPDN_PRETTY = 0x1;
// The longest DN text validation and prettying accept, in bytes.
inline constexpr ber_len_t VDS_LDAPDN_MAXLEN = 8192;

// ---- Syntax and matching-rule functions (built-in tables) --------------------------------------
// DN syntax 1.3.6.1.4.1.1466.115.121.1.12: dnValidate, dnPretty. RDN syntax
// 1.2.36.79672281.1.5.0: rdnValidate, rdnPretty. distinguishedNameMatch: dnNormalize, dnMatch.
// dnSubtreeMatch, dnOneLevelMatch, dnSubordinateMatch, dnSuperiorMatch: dnNormalize,
// dnRelativeMatch. rdnMatch: rdnNormalize, rdnMatch. Every failure is 21.

SyntaxValidateFunc dnValidate;
SyntaxValidateFunc rdnValidate;
SyntaxPrettyFunc dnPretty;
SyntaxPrettyFunc rdnPretty;
MatchingRuleNormalizeFunc dnNormalize;
MatchingRuleNormalizeFunc rdnNormalize;
// Length difference, then bytes, of two normalized forms.
MatchingRuleMatchFunc dnMatch;
MatchingRuleMatchFunc rdnMatch;
// The subtree, one-level, subordinate and superior tests of a normalized DN (the value)
// against an asserted one; 80 for a rule it does not serve.
MatchingRuleMatchFunc dnRelativeMatch;

// Name And Optional UID 1.3.6.1.4.1.1466.115.121.1.34 (a DN, optionally "#" and a bit
// string): nameUIDValidate, nameUIDPretty; uniqueMemberMatch: uniqueMemberNormalize,
// uniqueMemberMatch, uniqueMemberIndexer, uniqueMemberFilter (keys of the DN part only).
SyntaxValidateFunc nameUIDValidate;
SyntaxPrettyFunc nameUIDPretty;
MatchingRuleNormalizeFunc uniqueMemberNormalize;
MatchingRuleMatchFunc uniqueMemberMatch;
MatchingRuleIndexerFunc uniqueMemberIndexer;
MatchingRuleFilterFunc uniqueMemberFilter;

// ---- Entry points for the rest of the server ---------------------------------------------------

// Both forms of a DN from one parse, in the memory context: 0 or 21.
int dnPrettyNormal(Syntax *syntax, struct berval *val, struct berval *pretty, struct berval *normal,
                   void *ctx);
// dnPrettyNormal by the general parse, rewrite and print alone, without the short road it
// takes for plain DNs (for tests that hold the two against each other).
int dnPrettyNormalGeneral(struct berval *val, struct berval *pretty, struct berval *normal,
                          void *ctx);
// Parse and rewrite (flags VDS_LDAPDN_PRETTY or 0) into a structure the caller frees with
// ldap_dnfree_x in the same context; each AVA's ava_private holds its description. 0 (the
// output untouched for an empty value) or 21.
int dnPrettyNormalDN(Syntax *syntax, struct berval *val, LDAPDN *dn, int flags, void *ctx);
// The first RDN of a DN text, parsed and printed again without the schema: 0, 80 for an empty
// DN, or the parser's code.
int dnExtractRdn(struct berval *dn, struct berval *rdn, void *ctx);

// Byte helpers on pretty or normalized DN texts (no parsing; the text is taken as canonical).
// The part after the first ",", pointing into dn; empty (at the end of dn) without one.
void dnParent(struct berval *dn, struct berval *pdn);
// The part before the first ",", pointing into dn; all of dn without one.
void dnRdn(struct berval *dn, struct berval *rdn);
// The length of the DN's first RDN: 0 for an empty DN or, when a database is given, a DN that
// is one of its suffixes; else the bytes before the first ",", or the whole length.
int dn_rdnlen(BackendDB *be, struct berval *dn_in);
// Whether the DN is one of the database's suffixes: be_issuffix, which the databases' floor
// (core/) puts here at start-up.
extern int (*dn_be_issuffix)(BackendDB *be, const berval *ndn);
// 0 or 21: 21 for none, an empty RDN, one longer than 8192 bytes or one holding ",".
int rdn_validate(struct berval *rdn);
// rdn "," parent in the memory context; a copy of the RDN without a parent.
void build_new_dn(struct berval *new_dn, struct berval *parent_dn, struct berval *newrdn,
                  void *memctx);
// Whether the normalized DN equals the normalized suffix or lies below it: 1 or 0.
int dnIsSuffix(const struct berval *dn, const struct berval *suffix);
// The scope test (0 base, 1 one level, 2 subtree, 3 subordinate, -1 default) of a DN already
// known to be at or below the base: 1 or 0, -1 for an unknown scope.
int dnIsWithinScope(struct berval *ndn, struct berval *nbase, int scope);
// dnIsSuffix, then dnIsWithinScope; 0 when the DN is not at or below the base.
int dnIsSuffixScope(struct berval *ndn, struct berval *nbase, int scope);
// 1 when the text holds no ",", else 0.
int dnIsOneLevelRDN(struct berval *rdn);

// ---- Certificates ------------------------------------------------------------------------------

// A module's mapping of a TLS connection to a DN: a result code and *dn.
typedef int CertificateMapFunc(void *ssl, struct berval *dn);
// Registers the one map function dnX509peerNormalize consults first: 0, or -1 when one is
// registered already. For start-up.
int register_certificate_map_function(CertificateMapFunc *fn);
// The normalized DN of a DER X.509 Name (ldap_X509dn2bv with LDAPDN_rewrite): its result.
int dnX509normalize(void *x509_name, struct berval *out);
// The map function's DN when it gives 0, else the normalized subject of the peer's
// certificate.
int dnX509peerNormalize(void *ssl, struct berval *dn);

// ---- Steps with names of their own -------------------------------------------------------------

// Validate every AVA against the schema: 0 or 21.
int LDAPDN_validate(LDAPDN dn);
int LDAPRDN_validate(LDAPRDN rdn);
// Rewrite every value (VDS_LDAPDN_PRETTY or 0): 0, 21, or 34 for an RDN that names a type
// twice. Matches the client library's rewrite hook.
int LDAPDN_rewrite(LDAPDN dn, unsigned flags, void *ctx);
int LDAPRDN_rewrite(LDAPRDN rdn, unsigned flags, void *ctx);
// Sorts the first count AVAs by canonical type name: 0, or 34 for a type named twice.
int AVA_Sort(LDAPRDN rdn, int count);
