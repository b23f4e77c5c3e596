// What the search filters and the values-return filters share: the memory a tree is made in,
// the decoders of the three assertion records and their release, the look-up of the names a
// client sends, and the text of single assertions.
#pragma once

#include <cstdint>
#include <string>

#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "schema/assertion.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"
#include "schema/registry.h"
#include "vds/ber.h"

namespace vds_filters {

// Result codes of the decoders and testers.
inline constexpr int kProtocolError = 2;
inline constexpr int kCompareFalse = 5;
inline constexpr int kCompareTrue = 6;
inline constexpr int kInappropriateMatching = 18;
inline constexpr int kInvalidSyntax = 21;
inline constexpr int kOther = 80;
inline constexpr int kDisconnect = -1025;  // RESULT_DISCONNECT

// Substring component tags.
inline constexpr ber_tag_t kSubstringInitial = 0x80;
inline constexpr ber_tag_t kSubstringAny = 0x81;
inline constexpr ber_tag_t kSubstringFinal = 0x82;

inline constexpr char kErrorDecodingFilter[] = "error decoding filter";

// The allocation functions and context a tree is made in and freed from.
struct FilterMemory {
  const BerMemoryFunctions *mf;
  void *ctx;

  // The operation's memory; with no operation the operation-memory functions without a context,
  // that is the heap.
  static FilterMemory of(Operation *op);

  void *alloc(ber_len_t size) const { return mf->bmf_malloc(size, ctx); }
  void *zalloc(ber_len_t size) const { return mf->bmf_calloc(1, size, ctx); }
  void free(void *block) const {
    if (block != nullptr) mf->bmf_free(block, ctx);
  }
  // A NUL-terminated copy of the bytes.
  berval dup(const berval &v) const;
  // Frees the description when it is a temporary one.
  void free_desc(AttributeDescription *ad) const;
  // A temporary description of the same name when ad is one, else ad itself.
  AttributeDescription *copy_desc(AttributeDescription *ad) const;
};

// The element one node or item is decoded from: where it starts and ends, so that its content
// can be checked to fill it exactly, and the element skipped whole when its content turns out
// unusable.
class ElementBounds {
 public:
  // Takes the bounds of the next element: its tag, or LBER_ERROR when no complete element is
  // there.
  ber_tag_t open(BerElement *ber);
  // Whether decoding ended exactly at the element's end.
  bool filled(const BerElement *ber) const { return ber->ber_ptr == end_; }
  // Puts the read position after the element.
  void skip(BerElement *ber) const;

 private:
  BerElement start_{};
  const char *end_ = nullptr;
};

// The word a choice is logged with while it is decoded ("EQUALITY", "SUBSTRINGS", "GE", "LE",
// "PRESENT", "APPROX", "AND", "OR", "NOT", "EXTENSIBLE"), or none for another tag.
const char *choice_word(ber_tag_t tag);

// Resolves an attribute name a client sent. On failure sets FILTER_UNDEFINED_BIT in *kind and
// takes an existing description of the name on the proxied catch-all type; none is created.
// Returns 0 with *ad set, or the failure of vds_bv2ad with *ad empty when no proxied
// description exists either (the caller makes a temporary one). *text is set only by vds_bv2ad.
int find_description(const berval *name, std::uint64_t *kind, AttributeDescription **ad,
                     const char **text);

// The decoders of the three assertion records, filling the kind (its undefined bit) and the
// record of either a Filter or a ValuesReturnFilter. The results are those of get_ava, get_ssa
// (0, -1025, or 2 and 21 for malformed components) and get_mra.
int decode_ava(Operation *op, BerElement *ber, std::uint64_t *kind, AttributeAssertion **out,
               vds_mask_t usage, const char **text);
int decode_ssa(Operation *op, BerElement *ber, std::uint64_t *kind, SubstringsAssertion **out,
               const char **text);
int decode_mra(Operation *op, BerElement *ber, std::uint64_t *kind, MatchingRuleAssertion **out,
               const char **text);

// Free the value (components) and a temporary description, and the record when freeit is
// non-zero.
void ssa_free(const FilterMemory &mem, SubstringsAssertion *ssa, int freeit);
void ava_release(const FilterMemory &mem, AttributeAssertion *ava, int freeit);
void mra_release(const FilterMemory &mem, MatchingRuleAssertion *mra, int freeit);

// The word of a computed outcome in texts and log lines: "false", "true", "undefined" or
// "error".
const char *outcome_word(int outcome);

// Appends the value escaped for filter text; an empty value appends nothing.
void append_escaped(std::string &out, const berval &value);
// The texts of single assertions: "(" mark name op value ")" for the value assertion kinds
// (op "=", ">=", "<=" or "~=" by kind), with the value first turned back from its normalized
// form when denormalize is set and the type's equality rule asks for that; "(" mark name "=*)";
// the substrings form; the extensible form. The name is the description's canonical one (for a
// temporary description, the name as sent).
void append_ava(std::string &out, Operation *op, std::uint64_t kind, AttributeAssertion *ava,
                const char *mark, bool denormalize);
void append_presence(std::string &out, AttributeDescription *ad, const char *mark);
void append_substrings(std::string &out, SubstringsAssertion *ssa, const char *mark);
void append_mra(std::string &out, MatchingRuleAssertion *mra, const char *mark);

// The rule of an attribute type for a value assertion kind (approximate falls back to the
// equality rule), or none; and whether a comparison satisfies the kind: equal, or the value on
// the asked side of the assertion.
MatchingRule *rule_for_kind(AttributeType *at, std::uint64_t kind);
bool satisfies_kind(std::uint64_t kind, int match);

// Compares the values of an attribute with an extensible match's asserted value under its
// rule, with the match flags: the normalized values when the rule is the type's equality rule,
// otherwise the values as stored, each normalized by the rule first when it has a normalizer (a
// value it cannot normalize is skipped). on_match(i) is called for each matching value i and
// ends the walk by returning true. 0, or a matching error at once.
template <class OnMatch>
int for_each_rule_match(const FilterMemory &mem, Attribute *a, MatchingRule *mr, unsigned flags,
                        berval *asserted, OnMatch on_match) {
  const bool use_normalized = mr == a->a_desc->ad_type->sat_equality;
  BervalArray values = use_normalized ? a->a_nvals : a->a_vals;
  const char *text = nullptr;
  for (std::uint32_t i = 0; values != nullptr && values[i].bv_val != nullptr; ++i) {
    berval normalized{0, nullptr};
    berval *value = &values[i];
    if (!use_normalized && mr->smr_normalize != nullptr) {
      if (mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, mr->smr_syntax, mr, &values[i],
                            &normalized, mem.ctx) != 0) {
        continue;
      }
      value = &normalized;
    }
    int match = 1;
    const int rc = value_match(&match, a->a_desc, mr, flags, value, asserted, &text);
    mem.free(normalized.bv_val);
    if (rc != 0) return rc;
    if (match == 0 && on_match(i)) return 0;
  }
  return 0;
}

// The text as a berval in the operation's memory.
void text_to_bv(Operation *op, const std::string &text, struct berval *out);

}  // namespace vds_filters
