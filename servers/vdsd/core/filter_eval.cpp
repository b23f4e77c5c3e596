// Testing an entry against a filter: three-valued evaluation of and, or and not, the testers of
// each assertion kind with their search-access checks, the attributes the server computes
// (hasSubordinates, entryDN, subschemaSubentry), and the fast paths on sorted values.
#include <cstring>

#include "base/log.h"
#include "core/access_check.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/filter_internal.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/ordered_value.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/value_functions.h"
#include "vds/util.h"

using vds_filters::FilterMemory;
using vds_filters::kCompareFalse;
using vds_filters::kCompareTrue;
using vds_filters::kInappropriateMatching;
using vds_filters::kInvalidSyntax;
using vds_filters::kOther;

namespace {

constexpr int kInsufficientAccess = 50;
constexpr int kNoSuchAttribute = 16;
// Equality on both sides normalized: the lookup of the sorted-values fast path.
constexpr unsigned kSortedLookup = VDS_MR_EQUALITY | VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH |
                                   VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;

// Callers pass a null value where there is no single asserted value to name, as for presence and
// substrings. The testers treat a refusal as insufficientAccess rather than as compareFalse, so
// that a not above it cannot turn it into a match.
bool can_search(Operation *op, Entry *e, AttributeDescription *ad, berval *value) {
  return vds_access_check(op, e, ad, value, VDS_ACL_SEARCH, nullptr, nullptr) != 0;
}

// The operation's database's has-subordinates slot, or none.
HasSubordinatesFunc *has_subordinates_slot(Operation *op) {
  // An operation without a database, or a database without its type record, counts as having no
  // slot; the heap operation used for text conversion is such a one.
  if (op == nullptr || op->o_bd == nullptr || op->o_bd->be_info == nullptr) return nullptr;
  return op->o_bd->be_info->bi_has_subordinates;
}

// The next attribute of the description or a subtype after a.
Attribute *next_of(Attribute *a, AttributeDescription *desc) { return attrs_find(a->a_link, desc); }

// Declared ahead because the and and or testers call back into it for their members.
int eval(Operation *op, Entry *e, Filter *f, int depth);

// Three-valued and: one false member decides at once, even after an undefined or failed one;
// otherwise the last result that was not true is kept. Members true, undefined, true give
// undefined, while undefined, false give false. An empty list gives compareTrue.
int test_filter_and(Operation *op, Entry *e, Filter *first, int depth) {
  vds_log(VDS_LOG_FILTER, "=> test_filter_and\n");
  int rc = kCompareTrue;
  for (Filter *m = first; m != nullptr; m = m->f_link) {
    const int r = eval(op, e, m, depth + 1);
    if (r == kCompareFalse) {
      rc = kCompareFalse;
      break;
    }
    // No break here, since a later false member must still be able to override this result.
    if (r != kCompareTrue) rc = r;
  }
  vds_log(VDS_LOG_FILTER, "<= test_filter_and %d\n", rc);
  return rc;
}

// The mirror of the and: one true member decides at once, otherwise the last result that was not
// false is kept. Members insufficientAccess, false give insufficientAccess, while
// insufficientAccess, true give true. An empty list gives compareFalse.
int test_filter_or(Operation *op, Entry *e, Filter *first, int depth) {
  vds_log(VDS_LOG_FILTER, "=> test_filter_or\n");
  int rc = kCompareFalse;
  for (Filter *m = first; m != nullptr; m = m->f_link) {
    const int r = eval(op, e, m, depth + 1);
    if (r == kCompareTrue) {
      rc = kCompareTrue;
      break;
    }
    if (r != kCompareFalse) rc = r;
  }
  vds_log(VDS_LOG_FILTER, "<= test_filter_or %d\n", rc);
  return rc;
}

// The computed attributes are answered before the stored ones are searched, since the answer does
// not depend on the entry holding them. The presence of hasSubordinates depends only on whether
// the database has the slot, not on whether the entry has children.
int test_presence_filter(Operation *op, Entry *e, AttributeDescription *desc) {
  if (!can_search(op, e, desc, nullptr)) return kInsufficientAccess;
  if (desc == vds_schema.si_ad_hasSubordinates) {
    return has_subordinates_slot(op) != nullptr ? kCompareTrue : kCompareFalse;
  }
  if (desc == vds_schema.si_ad_entryDN || desc == vds_schema.si_ad_subschemaSubentry) {
    return kCompareTrue;
  }
  int rc = kCompareFalse;
  for (Attribute *a = attrs_find(e->e_attrs, desc); a != nullptr; a = next_of(a, desc)) {
    // Access to the asked description was settled on entry, so only a subtype needs its own check.
    // A refused subtype is remembered and the walk goes on, because a later one that may be
    // searched still proves presence.
    if (a->a_desc == desc || can_search(op, e, a->a_desc, nullptr)) return kCompareTrue;
    rc = kInsufficientAccess;
  }
  return rc;
}

// The match flags of a value assertion kind.
vds_mask_t usage_for(std::uint64_t kind) {
  switch (kind) {
    case VDS_FILTER_EQUALITY:
      return VDS_MR_EQUALITY;
    case VDS_FILTER_APPROX:
      return VDS_MR_EQUALITY_APPROX;
    default:
      return VDS_MR_ORDERING;
  }
}

// Handles equality, approximate and both ordering kinds. The first matching value returns
// compareTrue at once; without a match, rc holds the last obstacle met. A subtype refused with 50,
// followed by an attribute that merely does not match, therefore ends as 50 and not as
// compareFalse.
int test_ava_filter(Operation *op, Entry *e, AttributeAssertion *ava, std::uint64_t kind) {
  AttributeDescription *desc = ava->ava_desc;
  berval *asserted = &ava->ava_value;
  if (!can_search(op, e, desc, asserted)) return kInsufficientAccess;
  const bool equality_kind = kind == VDS_FILTER_EQUALITY || kind == VDS_FILTER_APPROX;
  const char *text = nullptr;

  if (desc == vds_schema.si_ad_hasSubordinates) {
    // Without a slot the test falls through to the walk over the entry's stored attributes.
    if (HasSubordinatesFunc *slot = has_subordinates_slot(op)) {
      if (!equality_kind) return kInappropriateMatching;
      int has = 0;
      if (slot(op, e, &has) != 0) return kOther;
      // The slot reports through has with the compare codes, 6 for true and 5 for false. Since has
      // starts at 0, a slot that succeeds without setting it ends in the other error below instead
      // of being read as an answer.
      const berval *value = has == kCompareTrue    ? &vds_true_bv
                            : has == kCompareFalse ? &vds_false_bv
                                                   : nullptr;
      if (value == nullptr) return kOther;
      // The lengths are compared first, so memcmp never reads past the shorter value.
      const bool same = value->bv_len == asserted->bv_len &&
                        std::memcmp(value->bv_val, asserted->bv_val, value->bv_len) == 0;
      return same ? kCompareTrue : kCompareFalse;
    }
  }

  if (desc == vds_schema.si_ad_entryDN) {
    if (!equality_kind) return kInappropriateMatching;
    MatchingRule *mr = desc->ad_type->sat_equality;
    BER_ASSERT(mr != NULL);
    int match = 1;
    // The DN is not among the attributes walked below, so the normalized name of the entry itself
    // is compared. match starts at 1, so only a comparison that sets it to 0 counts as equal.
    const int rc = value_match(&match, desc, mr, VDS_MR_EXT, &e->e_nname, asserted, &text);
    if (rc != 0) return rc;
    return match == 0 ? kCompareTrue : kCompareFalse;
  }

  int rc = kCompareFalse;
  const vds_mask_t usage = usage_for(kind);
  for (Attribute *a = attrs_find(e->e_attrs, desc); a != nullptr; a = next_of(a, desc)) {
    if (a->a_desc != desc && !can_search(op, e, a->a_desc, asserted)) {
      rc = kInsufficientAccess;
      continue;
    }
    // The rule is taken from the attribute found, not from the one asked for, as a subtype may
    // have its own. A type without a suitable rule leaves inappropriateMatching behind but does
    // not keep other subtypes from matching.
    MatchingRule *mr = vds_filters::rule_for_kind(a->a_desc->ad_type, kind);
    if (mr == nullptr) {
      rc = kInappropriateMatching;
      continue;
    }
    // Approximate matching stays out of the fast paths and compares value by value below.
    if ((a->a_bits & ATTR_SORTED) != 0 && kind != VDS_FILTER_APPROX) {
      if (kind == VDS_FILTER_EQUALITY) {
        // The lookup takes the asserted value as already normalized. noSuchAttribute only means
        // that the value is absent here, so the walk goes on to the next subtype; another failure
        // ends the whole test, unlike in the value loop below.
        const int found =
            attr_valfind(a, kSortedLookup, asserted, nullptr, FilterMemory::of(op).ctx);
        if (found == 0) return kCompareTrue;
        if (found != kNoSuchAttribute) return found;
        continue;
      }
      // Ordering on sorted values: only the extreme value can decide.
      if (a->a_numvals == 0) continue;
      // For >= the last and largest value decides, for <= the first and smallest. With values 3,
      // 7, 12, the test >= 10 looks only at 12 and succeeds, while <= 2 looks only at 3 and fails,
      // as 7 and 12 would too. The check for zero values must come first, or the last index would
      // lie outside the array.
      berval *extreme = &a->a_nvals[kind == VDS_FILTER_GE ? a->a_numvals - 1 : 0];
      int match = 0;
      const int mrc = value_match(&match, a->a_desc, mr, VDS_MR_ORDERING, extreme, asserted, &text);
      if (mrc != 0) return mrc;
      if (vds_filters::satisfies_kind(kind, match)) return kCompareTrue;
      continue;
    }
    // The array ends at the first value with a null pointer, and a missing array counts as empty.
    for (berval *v = a->a_nvals; v != nullptr && v->bv_val != nullptr; ++v) {
      int match = 0;
      const int mrc = ordered_value_match(&match, a->a_desc, mr, static_cast<unsigned>(usage), v,
                                          asserted, &text);
      // A matching error gives up this attribute only; a later subtype can still return
      // compareTrue.
      if (mrc != 0) {
        rc = mrc;
        break;
      }
      if (vds_filters::satisfies_kind(kind, match)) return kCompareTrue;
    }
  }
  return rc;
}

// Follows the same subtype walk as the value assertions, but keeps a match in rc, which the loop
// condition checks, so that the closing log line shows the result.
int test_substrings_filter(Operation *op, Entry *e, SubstringsAssertion *ssa) {
  vds_log(VDS_LOG_FILTER, "begin test_substrings_filter\n");
  AttributeDescription *desc = ssa->ssa_desc;
  if (!can_search(op, e, desc, nullptr)) return kInsufficientAccess;
  int rc = kCompareFalse;
  const char *text = nullptr;
  for (Attribute *a = attrs_find(e->e_attrs, desc); a != nullptr && rc != kCompareTrue;
       a = next_of(a, desc)) {
    if (a->a_desc != desc && !can_search(op, e, a->a_desc, nullptr)) {
      rc = kInsufficientAccess;
      continue;
    }
    MatchingRule *mr = a->a_desc->ad_type->sat_substr;
    if (mr == nullptr) {
      rc = kInappropriateMatching;
      continue;
    }
    for (berval *v = a->a_nvals; v != nullptr && v->bv_val != nullptr; ++v) {
      int match = 1;
      // The whole assertion record is handed over as the asserted value, since the substring rule
      // needs the initial, any and final parts together.
      const int mrc = value_match(&match, a->a_desc, mr, VDS_MR_SUBSTR, v, ssa, &text);
      if (mrc != 0) {
        rc = mrc;
        break;
      }
      if (match == 0) {
        rc = kCompareTrue;
        break;
      }
    }
  }
  vds_log(VDS_LOG_FILTER, "end test_substrings_filter %d\n", rc);
  return rc;
}

// The extensible match over the AVAs of the entry's DN (dnAttributes): compareTrue, a matching
// error, or compareFalse; *denied is set when an AVA was skipped for want of search access.
int match_dn_attributes(Operation *op, const FilterMemory &mem, Entry *e,
                        MatchingRuleAssertion *mra, bool *denied) {
  // The DN is parsed into the operation's memory, so after this point every way out must pass the
  // ldap_dnfree_x at the end; that is why the loops use break and not return.
  LDAPDN dn = nullptr;
  if (dnPrettyNormalDN(nullptr, &e->e_name, &dn, VDS_LDAPDN_PRETTY, mem.ctx) != 0) {
    return kInvalidSyntax;
  }
  MatchingRule *mr = mra->mra_rule;
  int rc = kCompareFalse;
  const char *text = nullptr;
  // The outer loop walks the RDNs and the inner one the AVAs within each. A break leaves only the
  // inner loop, and the check of rc then stops the outer one.
  for (int i = 0; dn != nullptr && dn[i] != nullptr && rc == kCompareFalse; ++i) {
    for (int j = 0; dn[i][j] != nullptr; ++j) {
      LDAPAVA *ava = dn[i][j];
      auto *ad = static_cast<AttributeDescription *>(ava->ava_private);
      BER_ASSERT(ad != NULL);
      berval asserted_copy{0, nullptr};
      berval *asserted = &mra->mra_value;
      if (mra->mra_desc != nullptr) {
        // With a named description the asserted value is used as it stands and asserted_copy stays
        // null, so freeing it later does nothing.
        if (!is_ad_subtype(ad, mra->mra_desc)) continue;
        // A subtype is tested only with search access to it, as an attribute would be.
        if (ad != mra->mra_desc && !can_search(op, e, ad, asserted)) {
          *denied = true;
          continue;
        }
      } else {
        if (!mr_usable_with_at(mr, ad->ad_type)) continue;
        // Without a named description the value has to be prepared anew for each attribute type.
        // One that is not valid for this type cannot match it, so the AVA is skipped and no error
        // is raised.
        if (asserted_value_validate_normalize(ad, mr, VDS_MR_EXT | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                              &mra->mra_value, &asserted_copy, &text,
                                              mem.ctx) != 0) {
          continue;
        }
        if (!can_search(op, e, ad, &asserted_copy)) {
          mem.free(asserted_copy.bv_val);
          continue;
        }
        asserted = &asserted_copy;
      }
      berval normalized{0, nullptr};
      berval *value = &ava->ava_value;
      bool usable = true;
      // The DN's values are in pretty form, so they are put through the rule's normalizer before
      // the comparison. A value that cannot be normalized is treated as not matching.
      if (mr->smr_normalize != nullptr) {
        usable = mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, mr->smr_syntax, mr,
                                   &ava->ava_value, &normalized, mem.ctx) == 0;
        value = &normalized;
      }
      int match = 1;
      int mrc = 0;
      if (usable) mrc = value_match(&match, ad, mr, VDS_MR_EXT, value, asserted, &text);
      // Both temporaries are freed before the result is looked at, so that neither break leaks
      // them. Each is null when it was not made.
      mem.free(normalized.bv_val);
      mem.free(asserted_copy.bv_val);
      if (mrc != 0) {
        rc = mrc;
        break;
      }
      if (usable && match == 0) {
        rc = kCompareTrue;
        break;
      }
    }
  }
  ldap_dnfree_x(dn, mem.ctx);
  return rc;
}

// Tries the entry's attributes first and then, when asked, those of its DN. A match or a matching
// error returns at once; a refusal is only noted in denied and reported if nothing else decides.
int test_mra_filter(Operation *op, Entry *e, MatchingRuleAssertion *mra) {
  const FilterMemory mem = FilterMemory::of(op);
  MatchingRule *mr = mra->mra_rule;
  AttributeDescription *desc = mra->mra_desc;
  const char *text = nullptr;
  bool denied = false;
  if (desc != nullptr) {
    if (!can_search(op, e, desc, &mra->mra_value)) return kInsufficientAccess;
    if (desc == vds_schema.si_ad_entryDN) {
      int match = 1;
      const int rc = value_match(&match, desc, mr, VDS_MR_EXT, &e->e_nname, &mra->mra_value, &text);
      if (rc != 0) return rc;
      return match == 0 ? kCompareTrue : kCompareFalse;
    }
    for (Attribute *a = attrs_find(e->e_attrs, desc); a != nullptr; a = next_of(a, desc)) {
      // A subtype is tested only with search access to it, as the other testers do.
      if (a->a_desc != desc && !can_search(op, e, a->a_desc, &mra->mra_value)) {
        denied = true;
        continue;
      }
      bool matched = false;
      // The callback sets matched and returns true, which ends the value walk at the first match.
      // The function returns 0 with or without a match, so matched has to be read separately.
      const int rc =
          vds_filters::for_each_rule_match(mem, a, mr, VDS_MR_EXT, &mra->mra_value,
                                           [&matched](std::uint32_t) { return matched = true; });
      if (rc != 0) return rc;
      if (matched) return kCompareTrue;
    }
  } else {
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      if (!mr_usable_with_at(mr, a->a_desc->ad_type)) continue;
      berval asserted{0, nullptr};
      // The normalized copy belongs to this round of the loop and is freed on both the refused and
      // the compared path.
      if (asserted_value_validate_normalize(a->a_desc, mr,
                                            VDS_MR_EXT | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                            &mra->mra_value, &asserted, &text, mem.ctx) != 0) {
        continue;
      }
      if (!can_search(op, e, a->a_desc, &asserted)) {
        mem.free(asserted.bv_val);
        continue;
      }
      bool matched = false;
      const int rc = vds_filters::for_each_rule_match(
          mem, a, mr, VDS_MR_EXT, &asserted, [&matched](std::uint32_t) { return matched = true; });
      mem.free(asserted.bv_val);
      if (rc != 0) return rc;
      if (matched) return kCompareTrue;
    }
  }
  // An entry with an empty DN has no AVAs to test.
  if (mra->mra_dnattrs != 0 && e->e_nname.bv_len != 0) {
    const int rc = match_dn_attributes(op, mem, e, mra, &denied);
    // compareFalse is the one result that leaves the question open, so that an earlier refusal can
    // still be reported.
    if (rc != kCompareFalse) return rc;
  }
  return denied ? kInsufficientAccess : kCompareFalse;
}

// Dispatches one node and is the single place where recursion is bounded. f must not be null. The
// undefined bit is tested before the switch because a kind carrying it would equal none of the
// cases.
int eval(Operation *op, Entry *e, Filter *f, int depth) {
  vds_log(VDS_LOG_FILTER, "=> test_filter\n");
  int rc = 0;
  // The root has depth 0, and a node exactly at the limit is still evaluated. One level further
  // the node counts as undefined, which a false member of an and, or a true one of an or, can
  // still override above it.
  if (depth > VDS_FILTER_WALK_DEPTH) {
    vds_log(VDS_LOG_ANY, "test_filter: filter nested deeper than %d levels\n",
            VDS_FILTER_WALK_DEPTH);
    rc = FILTER_OUTCOME_UNDEFINED;
  } else if ((f->f_kind & FILTER_UNDEFINED_BIT) != 0) {
    vds_log(VDS_LOG_FILTER, "    UNDEFINED\n");
    rc = FILTER_OUTCOME_UNDEFINED;
  } else {
    switch (f->f_kind) {
      case FILTER_KIND_COMPUTED:
        vds_log(VDS_LOG_FILTER, "    COMPUTED %s (%d)\n", vds_filters::outcome_word(f->f_outcome),
                f->f_outcome);
        rc = f->f_outcome;
        break;
      case VDS_FILTER_PRESENT:
        vds_log(VDS_LOG_FILTER, "    PRESENT\n");
        rc = test_presence_filter(op, e, f->f_desc);
        break;
      case VDS_FILTER_AND:
        vds_log(VDS_LOG_FILTER, "    AND\n");
        rc = test_filter_and(op, e, f->f_list, depth);
        break;
      case VDS_FILTER_OR:
        vds_log(VDS_LOG_FILTER, "    OR\n");
        rc = test_filter_or(op, e, f->f_list, depth);
        break;
      case VDS_FILTER_NOT:
        vds_log(VDS_LOG_FILTER, "    NOT\n");
        rc = eval(op, e, f->f_not, depth + 1);
        // Only the two definite results are swapped. Undefined, insufficientAccess and errors pass
        // through unchanged, so negating a test that could not be made does not select the entry.
        if (rc == kCompareTrue) {
          rc = kCompareFalse;
        } else if (rc == kCompareFalse) {
          rc = kCompareTrue;
        }
        break;
      case VDS_FILTER_EQUALITY:
        vds_log(VDS_LOG_FILTER, "    EQUALITY\n");
        rc = test_ava_filter(op, e, f->f_ava, f->f_kind);
        break;
      case VDS_FILTER_SUBSTRINGS:
        vds_log(VDS_LOG_FILTER, "    SUBSTRINGS\n");
        rc = test_substrings_filter(op, e, f->f_sub);
        break;
      case VDS_FILTER_GE:
        vds_log(VDS_LOG_FILTER, "    GE\n");
        rc = test_ava_filter(op, e, f->f_ava, f->f_kind);
        break;
      case VDS_FILTER_LE:
        vds_log(VDS_LOG_FILTER, "    LE\n");
        rc = test_ava_filter(op, e, f->f_ava, f->f_kind);
        break;
      case VDS_FILTER_APPROX:
        vds_log(VDS_LOG_FILTER, "    APPROX\n");
        rc = test_ava_filter(op, e, f->f_ava, f->f_kind);
        break;
      case VDS_FILTER_EXT:
        vds_log(VDS_LOG_FILTER, "    EXT\n");
        rc = test_mra_filter(op, e, f->f_mra);
        break;
      default:
        vds_log(VDS_LOG_ANY, "    unknown filter type %lu\n",
                static_cast<unsigned long>(f->f_kind));
        rc = vds_filters::kProtocolError;
        break;
    }
  }
  vds_log(VDS_LOG_FILTER, "<= test_filter %d\n", rc);
  return rc;
}

}  // namespace

// The result has to be compared with compareTrue: compareFalse is 5 and compareTrue is 6, so both
// are non-zero.
int test_filter(Operation *op, Entry *e, Filter *f) { return eval(op, e, f, 0); }

// May return null when the type lacks the rule; callers must check. Both ordering kinds reach the
// default case.
MatchingRule *vds_filters::rule_for_kind(AttributeType *at, std::uint64_t kind) {
  switch (kind) {
    case VDS_FILTER_EQUALITY:
      return at->sat_equality;
    case VDS_FILTER_APPROX:
      return at->sat_approx != nullptr ? at->sat_approx : at->sat_equality;
    default:
      return at->sat_ordering;
  }
}

// match has the sign of the value relative to the assertion: value 12 against 10 is positive and
// satisfies >= but not <=, and 0 satisfies every kind.
bool vds_filters::satisfies_kind(std::uint64_t kind, int match) {
  if (kind == VDS_FILTER_GE) return match >= 0;
  if (kind == VDS_FILTER_LE) return match <= 0;
  return match == 0;
}
