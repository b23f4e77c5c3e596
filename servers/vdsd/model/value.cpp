// Asserted values, lookups in bare value arrays and the value sort.
#include "model/value.h"

#include <cstring>
#include <utility>

#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/ordered_value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/util.h"

namespace {

constexpr int kNoSuchAttribute = 16;
constexpr int kInappropriateMatching = 18;
constexpr int kTypeOrValueExists = 20;
constexpr int kInvalidSyntax = 21;

constexpr char kInappropriate[] = "inappropriate matching request";
constexpr char kNotSupported[] = "requested matching rule not supported";
constexpr char kNotConforming[] = "value does not conform to assertion syntax";
constexpr char kNoNormalize[] = "unable to normalize value for matching";

// The lookups of the data model itself: equality, asserted value of the assertion syntax,
// both sides normalized.
constexpr unsigned kNormalizedEquality = 0x10D;

// Ranges shorter than this are sorted by straight insertion.
constexpr int kInsertionRange = 8;

// The comparisons of one sort over the index array: every one goes through compare(), which
// remembers its result and notices a duplicate.
class ValueSorter {
 public:
  ValueSorter(AttributeDescription *ad, MatchingRule *mr, BervalArray keys, int *ix,
              const char **text)
      : ad_(ad), mr_(mr), keys_(keys), ix_(ix), text_(text) {}

  // Sorts ix[0..n-1]; false when two values are equal (dup_pos() tells which).
  bool sort(int n);
  int last_rc() const { return rc_; }
  int dup_pos() const { return dup_; }

 private:
  // The comparison of the values at index entries a and b: <0, 0 or >0.
  int compare(int a, int b) {
    int match = 1;
    rc_ = ordered_value_match(&match, ad_, mr_, kNormalizedEquality, &keys_[a], &keys_[b], text_);
    return match;
  }
  bool duplicate(int pos) {
    dup_ = pos;
    return false;
  }
  bool insertion(int l, int r);

  AttributeDescription *ad_;
  MatchingRule *mr_;
  BervalArray keys_;
  int *ix_;
  const char **text_;
  int rc_ = 0;
  int dup_ = -1;
};

bool ValueSorter::insertion(int l, int r) {
  for (int j = l + 1; j <= r; ++j) {
    const int moving = ix_[j];
    int i = j - 1;
    for (; i >= 0; --i) {
      const int c = compare(ix_[i], moving);
      if (c == 0) return duplicate(i);
      if (c < 0) break;
      ix_[i + 1] = ix_[i];
    }
    ix_[i + 1] = moving;
  }
  return true;
}

bool ValueSorter::sort(int n) {
  struct Range {
    int l, r;
  };
  Range stack[2 * 8 * sizeof(int)];
  int depth = 0;
  int l = 0;
  int r = n - 1;
  for (;;) {
    if (r - l < kInsertionRange) {
      if (!insertion(l, r)) return false;
      if (depth == 0) return true;
      --depth;
      l = stack[depth].l;
      r = stack[depth].r;
      continue;
    }
    // Median of three: the values at l, l + 1 and r in order, the median at l + 1.
    std::swap(ix_[(l + r) >> 1], ix_[l + 1]);
    int c = compare(ix_[l], ix_[r]);
    if (c == 0) return duplicate(r);
    if (c > 0) std::swap(ix_[l], ix_[r]);
    c = compare(ix_[l + 1], ix_[r]);
    if (c == 0) return duplicate(r);
    if (c > 0) std::swap(ix_[l + 1], ix_[r]);
    c = compare(ix_[l], ix_[l + 1]);
    if (c == 0) return duplicate(l);
    if (c > 0) std::swap(ix_[l], ix_[l + 1]);

    const int pivot = ix_[l + 1];
    int i = l + 1;
    int j = r;
    for (;;) {
      do {
        ++i;
        c = compare(ix_[i], pivot);
        if (c == 0) return duplicate(l + 1);
      } while (c < 0);
      // The downward scan stops at the pivot's own place without comparing the pivot with
      // itself, which would look like a duplicate.
      do {
        if (--j == l + 1) break;
        c = compare(ix_[j], pivot);
        if (c == 0) return duplicate(l + 1);
      } while (c > 0);
      if (j < i) break;
      std::swap(ix_[i], ix_[j]);
    }
    std::swap(ix_[l + 1], ix_[j]);
    // The larger part waits on the stack, so its depth stays logarithmic.
    if (r - i + 1 > j - l) {
      stack[depth++] = {i, r};
      r = j;
    } else {
      stack[depth++] = {l, j};
      l = i;
    }
  }
}

}  // namespace

int asserted_value_validate_normalize(AttributeDescription *ad, MatchingRule *mr, vds_mask_t usage,
                                      struct berval *in, struct berval *out, const char **text,
                                      void *ctx) {
  BER_ASSERT(!VDS_MR_IS_VALUE_OF_ATTRIBUTE_SYNTAX(usage));
  if (mr == nullptr) {
    *text = kInappropriate;
    return kInappropriateMatching;
  }
  if (mr->smr_match == nullptr) {
    *text = kNotSupported;
    return kInappropriateMatching;
  }
  Syntax *syntax = mr->smr_syntax;
  berval pretty{0, nullptr};
  berval *value = in;
  if (syntax != nullptr && syntax->ssyn_pretty != nullptr) {
    if (syntax->ssyn_pretty(syntax, in, &pretty, ctx) != 0) {
      *text = kNotConforming;
      return kInvalidSyntax;
    }
    value = &pretty;
  } else if (syntax != nullptr && syntax->ssyn_validate != nullptr) {
    if (syntax->ssyn_validate(syntax, in) != 0) {
      *text = kNotConforming;
      return kInvalidSyntax;
    }
  } else {
    *text = kInappropriate;
    return kInappropriateMatching;
  }

  if (mr->smr_normalize != nullptr) {
    Syntax *type_syntax = ad != nullptr ? ad->ad_type->sat_syntax : nullptr;
    const int rc = mr->smr_normalize(usage | VDS_MR_VALUE_OF_ASSERTION_SYNTAX, type_syntax, mr,
                                     value, out, ctx);
    if (pretty.bv_val != nullptr) vds_sl_free(pretty.bv_val, ctx);
    if (rc != 0) {
      *text = kNoNormalize;
      return kInvalidSyntax;
    }
    return 0;
  }
  if (pretty.bv_val != nullptr) {
    *out = pretty;
    return 0;
  }
  out->bv_len = in->bv_len;
  out->bv_val = static_cast<char *>(vds_sl_malloc(in->bv_len + 1, ctx));
  if (in->bv_len > 0) std::memcpy(out->bv_val, in->bv_val, in->bv_len);
  out->bv_val[in->bv_len] = '\0';
  return 0;
}

int value_find_ex(AttributeDescription *ad, unsigned flags, BervalArray vals, struct berval *val,
                  void *ctx) {
  MatchingRule *mr = ad->ad_type->sat_equality;
  if (mr == nullptr || mr->smr_match == nullptr) return kInappropriateMatching;
  // The assertion's text is printed as written.
  // clang-format off
  BER_ASSERT(VDS_IS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH( flags ) != 0);
  // clang-format on

  berval nval{0, nullptr};
  berval *asserted = val;
  if (!VDS_IS_MR_ASSERTED_VALUE_NORMALIZED_MATCH(flags) && mr->smr_normalize != nullptr) {
    const vds_mask_t usage = vds_lookup_usage(flags);
    if (mr->smr_normalize(usage, ad->ad_type->sat_syntax, mr, val, &nval, ctx) != 0) {
      return kInvalidSyntax;
    }
    asserted = &nval;
  }
  int rc = kNoSuchAttribute;
  const char *text = nullptr;
  for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v) {
    int match = 1;
    const int r = value_match(&match, ad, mr, flags, v, asserted, &text);
    if (r == 0 && match == 0) {
      rc = 0;
      break;
    }
  }
  if (nval.bv_val != nullptr) vds_sl_free(nval.bv_val, ctx);
  return rc;
}

int vds_sort_value_arrays(AttributeDescription *ad, BervalArray values, BervalArray normalized,
                          std::uint32_t numvals, const char **text, int *dup, void *ctx) {
  if (numvals < 2) return 0;
  const int nvals = static_cast<int>(numvals);
  BervalArray keys = normalized != nullptr && normalized != values ? normalized : values;
  MatchingRule *mr = ad == vds_schema.si_ad_objectClass ? nullptr : ad->ad_type->sat_equality;

  auto *ix = static_cast<int *>(vds_sl_malloc(nvals * sizeof(int), ctx));
  for (int i = 0; i < nvals; ++i) ix[i] = i;
  ValueSorter sorter(ad, mr, keys, ix, text);
  const bool sorted = sorter.sort(nvals);
  int rc = sorter.last_rc();
  if (!sorted) {
    const int i = ix[sorter.dup_pos()];
    BER_ASSERT(i >= 0);
    BER_ASSERT(i < nvals);
    *dup = i;
    rc = kTypeOrValueExists;
  } else if (rc == 0 && (ad->ad_type->sat_flags & VDS_AT_SORTED_VAL) != 0) {
    // The keys in sorted order, and the values alongside when the keys are their twins.
    auto *tmp = static_cast<BervalArray>(vds_sl_malloc(nvals * sizeof(berval), ctx));
    for (int i = 0; i < nvals; ++i) tmp[i] = keys[ix[i]];
    std::memcpy(keys, tmp, nvals * sizeof(berval));
    if (keys != values) {
      for (int i = 0; i < nvals; ++i) tmp[i] = values[ix[i]];
      std::memcpy(values, tmp, nvals * sizeof(berval));
    }
    vds_sl_free(tmp, ctx);
  }
  vds_sl_free(ix, ctx);
  return rc;
}

int vds_sort_vals(Attribute *a, const char **text, int *dup, void *ctx) {
  return vds_sort_value_arrays(a->a_desc, a->a_vals, a->a_nvals, a->a_numvals, text, dup, ctx);
}

int vds_sort_vals(Modification *ml, const char **text, int *dup, void *ctx) {
  return vds_sort_value_arrays(ml->sml_desc, ml->sml_values, ml->sml_nvalues, ml->sm_numvals, text,
                               dup, ctx);
}
