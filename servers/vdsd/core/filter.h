// Search filters: the tree a filter is held in once its attribute names, matching rules and
// values are resolved against the schema; decoding it from BER, freeing and copying it; its
// RFC 4515 text form both ways; and testing an entry against it.
//
// A filter decoded from a request lives in the operation's memory (oh_tmp_memctx with
// oh_tmp_mfuncs); one that must outlive the operation is made on the heap (str2filter) or copied
// (filter_dup) and freed with filter_free. Descriptions, rules and the static presence filter
// are shared and never freed with a tree; temporary descriptions belong to the tree.
#pragma once

#include <cstdint>

#include "schema/assertion.h"
#include "schema/registry.h"
#include "vds/ber.h"

struct AttributeDescription;
struct Entry;
struct Operation;

// Filter kinds: the BER tag of the filter choice in the low 15 bits of f_kind.
inline constexpr std::uint64_t FILTER_KIND_COMPUTED = 0;  // the result is already known
inline constexpr std::uint64_t VDS_FILTER_AND = 0xa0;
inline constexpr std::uint64_t VDS_FILTER_OR = 0xa1;
inline constexpr std::uint64_t VDS_FILTER_NOT = 0xa2;
inline constexpr std::uint64_t VDS_FILTER_EQUALITY = 0xa3;
inline constexpr std::uint64_t VDS_FILTER_SUBSTRINGS = 0xa4;
inline constexpr std::uint64_t VDS_FILTER_GE = 0xa5;
inline constexpr std::uint64_t VDS_FILTER_LE = 0xa6;
inline constexpr std::uint64_t VDS_FILTER_PRESENT = 0x87;
inline constexpr std::uint64_t VDS_FILTER_APPROX = 0xa8;
inline constexpr std::uint64_t VDS_FILTER_EXT = 0xa9;
// Set on a node whose attribute type or value cannot be resolved: it evaluates to undefined.
inline constexpr std::uint64_t FILTER_UNDEFINED_BIT = 0x8000;
inline constexpr std::uint64_t FILTER_KIND_MASK = 0x7fff;

// Outcomes of computed nodes and results of evaluation besides LDAP codes: compareTrue (6),
// compareFalse (5) and this.
inline constexpr int FILTER_OUTCOME_UNDEFINED = -1;

// The deepest nesting of and, or and not that decoding accepts, counting the top node as
// depth 0 (as the client library's filter encoder does); deeper input is a protocol error, so a
// client cannot exhaust a worker's stack. Copying, printing and evaluation walk trees four times
// as deep, room for the filters the server builds around decoded ones; below that a subtree
// counts as a computed undefined node in each of them. Freeing walks any depth without
// recursion.
inline constexpr int VDS_FILTER_MAX_DEPTH = 256;
inline constexpr int VDS_FILTER_WALK_DEPTH = 4 * VDS_FILTER_MAX_DEPTH;

// One node.
struct Filter {
  std::uint64_t f_kind;
  union {
    AttributeAssertion *f_ava;     // equality, greaterOrEqual, lessOrEqual, approx
    SubstringsAssertion *f_sub;    // substrings
    AttributeDescription *f_desc;  // present
    MatchingRuleAssertion *f_mra;  // extensible
    Filter *f_not;                 // not: the negated filter
    Filter *f_list;                // and, or: the first member
    std::int32_t f_outcome;        // computed: 6, 5 or FILTER_OUTCOME_UNDEFINED
  };
  Filter *f_link;  // next member of the enclosing and / or
};

// (objectClass=*) as a static node on the internal schema's objectClass description, and its
// text; set by filter_init and never freed.
extern Filter *vds_filter_objectClass_pres;
extern struct berval *vds_filterstr_objectClass_pres;

// ---- Decoding, freeing, copying ----------------------------------------------------------------

// Decodes the next element as a filter into a new tree in the operation's memory: 0, or
// RESULT_DISCONNECT (-1025) when the BER encoding is broken or nests deeper than
// VDS_FILTER_MAX_DEPTH (then *filt is not written and *text may hold a message). Whatever the
// schema cannot use becomes an undefined or computed node instead of an error.
int get_filter(Operation *op, BerElement *ber, Filter **filt, const char **text);
// Decodes an AttributeValueAssertion into f->f_ava for the usage (VDS_MR_EQUALITY,
// VDS_MR_EQUALITY_APPROX or VDS_MR_ORDERING); may set FILTER_UNDEFINED_BIT. 0 or -1025.
int get_ava(Operation *op, BerElement *ber, Filter *f, vds_mask_t usage, const char **text);
// Frees the value and a temporary description, and the record when freeit is non-zero.
void ava_free(Operation *op, AttributeAssertion *ava, int freeit);
// Decodes a MatchingRuleAssertion into f->f_mra; may set FILTER_UNDEFINED_BIT. 0, -1025, 18
// (no usable rule) or the value's normalization failure (18 or 21) with *text set.
int get_mra(Operation *op, BerElement *ber, Filter *f, const char **text);
void mra_free(Operation *op, MatchingRuleAssertion *mra, int freeit);

// Frees a tree with the operation's memory functions; the top node itself only when freeme
// is non-zero. NULL is ignored.
void filter_free_x(Operation *op, Filter *f, int freeme);
// Frees a tree wherever it was made: in the calling thread's operation memory or on the heap.
void filter_free(Filter *f);
// A copy of the tree in the memory context (the heap when it is empty); NULL for NULL.
Filter *filter_dup(Filter *f, void *memctx);

// Sets up the static presence filter once the built-in schema is loaded: 0.
int filter_init(void);
void filter_destroy(void);

// ---- Text form ---------------------------------------------------------------------------------

// The tree as RFC 4515 text in the operation's memory. With noundef 0, nodes carrying
// FILTER_UNDEFINED_BIT show "?" before their attribute and computed nodes their outcome as
// "(?=true)", "(?=false)", "(?=undefined)" or "(?=error)"; with noundef non-zero the mark is left
// out and computed true and false print as "(&)" and "(|)".
void filter2bv_undef_x(Operation *op, Filter *f, int noundef, struct berval *fstr);
void filter2bv_x(Operation *op, Filter *f, struct berval *fstr);
// The same on the heap (ch_free).
void filter2bv_undef(Filter *f, int noundef, struct berval *fstr);
void filter2bv(Filter *f, struct berval *fstr);

// Parses filter text into a tree in the operation's memory, through the client library's
// encoder and get_filter; NULL for an empty text or one that is not a filter.
Filter *str2filter_x(Operation *op, const char *str);
// The same on the heap, freed with filter_free.
Filter *str2filter(const char *str);

// ---- Evaluation --------------------------------------------------------------------------------

// Tests the entry against the filter: compareTrue (6), compareFalse (5),
// FILTER_OUTCOME_UNDEFINED, or an LDAP error: 50 without search access to an attribute that had
// to be tested, 18 without a rule for the test, 21, 80, or 2 for an unknown node kind. The
// operation may be NULL (offline tools): access is granted and temporary values live on the heap.
int test_filter(Operation *op, Entry *e, Filter *f);
