// The data model's functions that the built-in schema names: the value functions of the DN, RDN
// and Name And Optional UID syntaxes and of their rules, the DN of a DER-encoded X.509 Name,
// entries and attributes, and filters parsed from text. The model defines them; they are
// declared here until the model's own headers declare them.
#pragma once

#include "schema/matching_rule.h"
#include "schema/syntax.h"
#include "vds/ber.h"

struct AttributeDescription;
struct Entry;
struct Filter;

// ---- DNs and RDNs ----------------------------------------------------------------------------

SyntaxValidateFunc dnValidate;
SyntaxPrettyFunc dnPretty;
SyntaxValidateFunc rdnValidate;
SyntaxPrettyFunc rdnPretty;
MatchingRuleNormalizeFunc dnNormalize;
MatchingRuleNormalizeFunc rdnNormalize;
MatchingRuleMatchFunc dnMatch;
MatchingRuleMatchFunc dnRelativeMatch;
MatchingRuleMatchFunc rdnMatch;
// The normalized DN of a DER-encoded X.509 Name (a berval) into out (heap): 0 or an LDAP
// result code.
int dnX509normalize(void *x509_name, struct berval *out);

// ---- Name And Optional UID -------------------------------------------------------------------

SyntaxValidateFunc nameUIDValidate;
SyntaxPrettyFunc nameUIDPretty;
MatchingRuleNormalizeFunc uniqueMemberNormalize;
MatchingRuleMatchFunc uniqueMemberMatch;
MatchingRuleIndexerFunc uniqueMemberIndexer;
MatchingRuleFilterFunc uniqueMemberFilter;

// ---- The catch-all types of undefined names ("UNDEFINED", "PROXIED") ------------------------

struct AttributeType;
extern AttributeType vds_at_undefined;
extern AttributeType vds_at_proxied;

// ---- Entries and attributes ------------------------------------------------------------------

// A clear entry from the pool; never fails.
Entry *entry_alloc(void);
// Releases what the entry owns and gives the record back to the pool.
void entry_free(Entry *e);
// Adds copies of the values (NULL-terminated) and of their normalized twins, when given, to the
// entry's attribute of that description: 0 or an LDAP result code. (attr_merge_one:
// model/entry.h.)
int attr_merge(Entry *e, AttributeDescription *desc, BervalArray vals, BervalArray nvals);

// ---- Filters ---------------------------------------------------------------------------------

// The filter of a text, on the heap (filter_free); NULL when the text is no filter.
Filter *str2filter(const char *text);
// The filter's normalized text into out (heap).
void filter2bv(Filter *f, struct berval *out);
void filter_free(Filter *f);
