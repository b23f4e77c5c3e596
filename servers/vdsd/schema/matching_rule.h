// The matching-rule registry, the match flags of every value function, and the matching-rule
// uses built from the registries after configuration.
#pragma once

#include "schema/registry.h"
#include "schema/syntax.h"
#include "vds/ber.h"
#include "vds/ldap.h"

struct AttributeType;
struct Entry;
struct MatchingRule;
struct MatchingRuleUse;

// Value functions of a matching rule; each returns an LDAP result code. Results are allocated
// in the memory context (the heap without one).
// convert: turns a value into the rule's assertion syntax (only private rule copies have one).
typedef int MatchingRuleConvertFunc(struct berval *in, struct berval *out, void *memctx);
// normalize: the canonical form of a value; usage carries the match flags below.
typedef int MatchingRuleNormalizeFunc(vds_mask_t usage, Syntax *syntax, MatchingRule *mr,
                                      struct berval *in, struct berval *out, void *memctx);
// match: compares a value with an assertion (a berval, or a SubstringsAssertion for substrings
// rules) and stores 0 in *match when they match, for ordering rules a negative or positive
// number when the value sorts before or after the assertion.
typedef int MatchingRuleMatchFunc(int *match, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                                  struct berval *value, void *assertion);
// indexer: index keys of values (NULL-terminated, or none); flags is the index mask.
typedef int MatchingRuleIndexerFunc(vds_mask_t usage, vds_mask_t flags, Syntax *syntax,
                                    MatchingRule *mr, struct berval *prefix, BervalArray values,
                                    BervalArray *keys, void *memctx);
// filter: index keys of one assertion.
typedef int MatchingRuleFilterFunc(vds_mask_t usage, vds_mask_t flags, Syntax *syntax,
                                   MatchingRule *mr, struct berval *prefix, void *assertion,
                                   BervalArray *keys, void *memctx);

// Usage bits of a rule, which are also the match flags of normalize and match calls and of
// value lookups.
inline constexpr vds_mask_t VDS_MR_VALUE_OF_ASSERTION_SYNTAX = 0x1;  // an asserted value
inline constexpr vds_mask_t VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX = 0x2;  // a stored value
inline constexpr vds_mask_t VDS_MR_VALUE_OF_SYNTAX = 0x3;
inline constexpr vds_mask_t VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH = 0x4;
inline constexpr vds_mask_t VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH = 0x8;
inline constexpr vds_mask_t VDS_MR_SUBTYPE_MASK = 0xf0;  // 0x10: approximate (with EQUALITY)
inline constexpr vds_mask_t VDS_MR_EQUALITY = 0x100;
inline constexpr vds_mask_t VDS_MR_EQUALITY_APPROX = 0x110;
inline constexpr vds_mask_t VDS_MR_ORDERING = 0x200;
inline constexpr vds_mask_t VDS_MR_SUBSTR = 0x400;
inline constexpr vds_mask_t VDS_MR_SUBSTR_INITIAL = 0x410;
inline constexpr vds_mask_t VDS_MR_SUBSTR_ANY = 0x420;
inline constexpr vds_mask_t VDS_MR_SUBSTR_FINAL = 0x440;
inline constexpr vds_mask_t VDS_MR_EXT = 0x800;            // usable in extensible matching
inline constexpr vds_mask_t VDS_MR_KEYS_ORDERED = 0x1000;  // index keys sort like the values
inline constexpr vds_mask_t VDS_MR_DENORMALIZE = 0x4000;   // normalized form is binary
inline constexpr vds_mask_t VDS_MR_HIDE = 0x8000;          // left out of the subschema entry

// Tests of the flags word, as the value functions' assertions name them.
#define VDS_MR_IS_VALUE_OF_ASSERTION_SYNTAX(usage) (((usage) & VDS_MR_VALUE_OF_ASSERTION_SYNTAX) != 0)
#define VDS_MR_IS_VALUE_OF_ATTRIBUTE_SYNTAX(usage) (((usage) & VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX) != 0)
#define VDS_MR_IS_VALUE_OF_SYNTAX(usage) ((usage) & VDS_MR_VALUE_OF_SYNTAX)
#define VDS_IS_MR_ASSERTED_VALUE_NORMALIZED_MATCH(flags) \
  (((flags) & VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH) != 0)
#define VDS_IS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH(flags) \
  (((flags) & VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH) != 0)

// A registered matching rule. It begins with its parsed description (mr_oid, mr_names,
// mr_desc, mr_obsolete, mr_syntax_oid, mr_extensions). The record is one heap block:
// ldap_matchingrule_free releases it with the description's strings.
struct MatchingRule : LDAPMatchingRule {
  MatchingRuleUse *smr_mru;         // the rule's use record, or none
  berval smr_text;                  // its subschema text, printed when first needed
  berval smr_oid_bv;                // the OID
  vds_mask_t smr_usage;
  Syntax *smr_syntax;               // the assertion syntax
  MatchingRuleConvertFunc *smr_convert;
  MatchingRuleNormalizeFunc *smr_normalize;
  MatchingRuleMatchFunc *smr_match;
  MatchingRuleIndexerFunc *smr_indexer;
  MatchingRuleFilterFunc *smr_filter;
  Syntax **smr_compat_syntaxes;     // further comparable syntaxes, NULL-terminated, or none
  MatchingRule *smr_associated;     // equality: its approximate rule; others: their equality
  MatchingRule *smr_next;           // list link (newest first)
};

// One row of the built-in rule table and the argument of register_matching_rule.
struct MatchingRuleDefinition {
  const char *mrd_desc;                      // RFC 4512 matching rule description
  vds_mask_t mrd_usage;
  const char *const *mrd_compat_syntaxes;    // syntax OIDs, NULL-terminated, or none
  MatchingRuleConvertFunc *mrd_convert;      // not taken by the registry
  MatchingRuleNormalizeFunc *mrd_normalize;
  MatchingRuleMatchFunc *mrd_match;
  MatchingRuleIndexerFunc *mrd_indexer;
  MatchingRuleFilterFunc *mrd_filter;
  const char *mrd_associated;                // name or OID of the associated rule, or none
};

// The use record of a rule that applies to at least one attribute type. Its description
// borrows the rule's OID, names and description text (not owned); mru_applies_oids (owned)
// lists the canonical names of the types. Its usage is that of smru_rule.
struct MatchingRuleUse : LDAPMatchingRuleUse {
  MatchingRule *smru_rule;
  berval smru_text;                 // its subschema text, printed when first needed
  MatchingRuleUse *smru_next;
};

// Registers a built-in rule from its definition: 0, or -1 after logging the failure.
int register_matching_rule(const MatchingRuleDefinition *def);
// Registers a parsed rule description with the definition's functions and the given
// associated rule. On success the description's strings belong to the rule; on failure
// nothing is registered and *err names the offending text where there is one.
int mr_add(LDAPMatchingRule *mr, const MatchingRuleDefinition *def, MatchingRule *associated,
           const char **err);
// The rule of a name (any case) or OID; NULL when unknown.
MatchingRule *mr_find(const char *name);
MatchingRule *mr_bvfind(const struct berval *name);
// Adds syn to the rule's compatible syntaxes: 1 when it was already there, else 0.
int mr_make_syntax_compat_with_mr(Syntax *syn, MatchingRule *mr);
// The same for every named rule that exists: -1 when the syntax is unknown, else the number
// of rules that already had it.
int mr_make_syntax_compat_with_mrs(const char *syntax, const char *const *mrs);
// Rebuilds the matching-rule uses from the registries; 0.
int matching_rule_use_init(void);
// Whether the rule can be applied to values of the type.
bool mr_usable_with_at(MatchingRule *mr, AttributeType *at);
// Add the matchingRules and matchingRuleUse values to the subschema entry: 0 or -1.
int mr_schema_info(Entry *e);
int mru_schema_info(Entry *e);
// Free the rules and the use records.
void mr_destroy(void);
void mru_destroy(void);
