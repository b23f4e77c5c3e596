// Attributes of an entry: finding and deleting them, value arrays, looking values up, adding
// values with their normalized twins, merging and normalising.
#include <cstring>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/ordered_value.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "vds/util.h"

namespace {

// These four are LDAP result codes. Callers compare returned numbers with them: attr_valadd reads
// 16 from attr_valfind as "not present", which is its good case.
constexpr int kNoSuchAttribute = 16;
constexpr int kInappropriateMatching = 18;
constexpr int kTypeOrValueExists = 20;
constexpr int kInvalidSyntax = 21;
constexpr int kNoMemory = 2;  // a failed allocation of the BER allocator

// Appends copies of the values of add to *vals; 0 or 2 (then *vals is freed and emptied).
int grow_and_copy(BervalArray *vals, BervalArray add, const char *failure) {
  const int added = value_count(add);
  const int present = value_count(*vals);
  BervalArray grown;
  if (*vals == nullptr) {
    grown = static_cast<BervalArray>(ber_memalloc((added + 1) * sizeof(berval)));
  } else {
    // One slot beyond the values is reserved for the terminator: 2 present and 3 added ask for 6
    // slots.
    grown = static_cast<BervalArray>(ber_memrealloc(*vals, (present + added + 1) * sizeof(berval)));
  }
  if (grown == nullptr) {
    vds_log(VDS_LOG_TRACE, "%s", failure);
    ber_bvarray_free(*vals);
    *vals = nullptr;
    return kNoMemory;
  }
  int n = present;
  for (int i = 0; i < added; ++i, ++n) {
    if (ber_dupbv(&grown[n], &add[i]) == nullptr) break;
  }
  grown[n] = {0, nullptr};
  *vals = grown;
  return 0;
}

// A copy of the values as their own normalized twins, for an attribute that kept none apart.
BervalArray copy_values(BervalArray vals, int n) {
  auto *copy = static_cast<BervalArray>(ber_memalloc((n + 1) * sizeof(berval)));
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) ber_dupbv(&copy[i], &vals[i]);
  copy[n] = {0, nullptr};
  return copy;
}

}  // namespace

// The end of an array is the first null bv_val, not a zero length, so an empty value with a
// non-null pointer still counts. A null array counts as 0.
int value_count(BervalArray vals) {
  int n = 0;
  if (vals != nullptr) {
    while (vals[n].bv_val != nullptr) ++n;
  }
  return n;
}

// Descriptions are compared by address. That works because vds_bv2ad hands out one shared record
// per type and option set; a temporary record with the same name does not match.
Attribute *attr_find(Attribute *a, AttributeDescription *desc) {
  for (; a != nullptr; a = a->a_link) {
    if (a->a_desc == desc) return a;
  }
  return nullptr;
}

// Also accepts subtypes and descriptions with more options. Only the first hit is returned; a
// search for further ones continues from its a_link.
Attribute *attrs_find(Attribute *a, AttributeDescription *desc) {
  for (; a != nullptr; a = a->a_link) {
    if (is_ad_subtype(a->a_desc, desc)) return a;
  }
  return nullptr;
}

// Walks the links rather than the attributes, so removing the first attribute needs no special
// case.
int attr_delete(Attribute **attrs, AttributeDescription *desc) {
  for (Attribute **a = attrs; *a != nullptr; a = &(*a)->a_link) {
    if ((*a)->a_desc != desc) continue;
    Attribute *save = *a;
    *a = save->a_link;
    attr_free(save);
    return 0;
  }
  return kNoSuchAttribute;
}

int value_add(BervalArray *vals, BervalArray addvals) {
  if (addvals == nullptr) return 0;
  return grow_and_copy(vals, addvals, "value_add: VDS_MALLOC failed.\n");
}

// Wraps the value in a terminated array of two because grow_and_copy counts by the terminator. A
// value with a null pointer therefore counts as no value and adds nothing.
int value_add_one(BervalArray *vals, struct berval *addval) {
  berval one[2] = {*addval, {0, nullptr}};
  return grow_and_copy(vals, one, "value_add_one: VDS_MALLOC failed.\n");
}

// The return value says whether the comparison ran, *match how it came out. With no match function
// the result is 18 and *match is left untouched.
int value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                struct berval *v1, void *v2, const char **) {
  BER_ASSERT(mr != NULL);
  if (mr->smr_match == nullptr) return kInappropriateMatching;
  Syntax *syntax = ad != nullptr ? ad->ad_type->sat_syntax : nullptr;
  return mr->smr_match(match, flags, syntax, mr, v1, v2);
}

// Looks a value up in the normalized array. The result is 0 with its index in *slot, or 16. For
// 16, *slot is the insertion point in a sorted attribute and a_numvals in an unsorted one. If the
// asserted value does not normalize, the result is 21 and *slot is not written.
int attr_valfind(Attribute *a, unsigned flags, struct berval *val, unsigned *slot, void *ctx) {
  AttributeType *at = a->a_desc->ad_type;
  MatchingRule *mr = (flags & VDS_MR_ORDERING) != 0 ? at->sat_ordering : at->sat_equality;
  BER_ASSERT(mr != NULL);

  berval nval{0, nullptr};
  berval *asserted = val;
  // The stored side is a_nvals, so the asserted value has to be in normalized form too, unless the
  // caller's flag says it already is.
  if ((flags & VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH) == 0 && mr->smr_normalize != nullptr) {
    const vds_mask_t usage = vds_lookup_usage(flags);
    if (mr->smr_normalize(usage, at->sat_syntax, mr, val, &nval, ctx) != 0) return kInvalidSyntax;
    asserted = &nval;
  }

  const char *text = nullptr;
  int rc = 0;
  // Starts as "no match", so an attribute without values ends in 16.
  int match = 1;
  unsigned found = 0;
  if ((a->a_bits & ATTR_SORTED) != 0 && a->a_numvals > 0) {
    unsigned base = 0;
    unsigned n = a->a_numvals;
    unsigned i = 0;
    while (n > 0) {
      const unsigned pivot = n / 2;
      i = base + pivot;
      rc = value_match(&match, a->a_desc, mr, flags, &a->a_nvals[i], asserted, &text);
      if (rc != 0) break;
      if (match == 0) break;
      // A negative match means the stored value sorts before the asserted one, so the search goes
      // on above the pivot.
      if (match < 0) {
        base = i + 1;
        n -= pivot + 1;
      } else {
        n = pivot;
      }
    }
    found = i;
    // The last probe may lie just below the gap. Looking for 45 in 10, 20, 30, 40, 50 probes slots
    // 2, 4 and 3; 40 is smaller, so the insertion point becomes 4.
    if (rc == 0 && match < 0) ++found;
  } else {
    unsigned i = 0;
    for (; i < a->a_numvals; ++i) {
      match = 1;
      rc = ordered_value_match(&match, a->a_desc, mr, flags, &a->a_nvals[i], asserted, &text);
      if (rc == 0 && match == 0) break;
    }
    found = i;
  }
  if (match != 0) rc = kNoSuchAttribute;
  if (slot != nullptr) *slot = found;
  if (nval.bv_val != nullptr) vds_sl_free(nval.bv_val, ctx);
  return rc;
}

// Adds copies of n values, so the caller keeps its own arrays. When a_nvals equals a_vals the
// values are their own normalized form and one array serves both; the steps below preserve either
// that sharing or two parallel arrays.
int attr_valadd(Attribute *a, BervalArray vals, BervalArray nvals, int n) {
  // The static empty array is never grown or freed.
  if (a->a_vals == &vds_dummy_bv) {
    if (a->a_nvals == a->a_vals) a->a_nvals = nullptr;
    a->a_vals = nullptr;
  }
  // Both arrays stay parallel whatever twins come: values without twins serve as their own
  // twins in an attribute that keeps its normalized values apart, and an attribute without
  // them gets its own copy before twins are added.
  if (nvals == nullptr && a->a_nvals != nullptr && a->a_nvals != a->a_vals) nvals = vals;
  if (nvals != nullptr && a->a_vals != nullptr && a->a_nvals == a->a_vals) {
    BervalArray own = copy_values(a->a_vals, static_cast<int>(a->a_numvals));
    if (own == nullptr) {
      vds_log(VDS_LOG_TRACE, "attr_valadd: VDS_REALLOC failed.\n");
      return kNoMemory;
    }
    a->a_nvals = own;
  }

  const std::size_t slots = a->a_numvals + n + 1;
  auto *v = static_cast<BervalArray>(ber_memrealloc(a->a_vals, slots * sizeof(berval)));
  if (v == nullptr) {
    vds_log(VDS_LOG_TRACE, "attr_valadd: VDS_REALLOC failed.\n");
    return kNoMemory;
  }
  // Has to be taken while both fields hold the old address; once a_vals is the resized array the
  // equality is lost.
  const bool shared = a->a_nvals == a->a_vals;
  v[a->a_numvals] = {0, nullptr};
  a->a_vals = v;
  if (nvals != nullptr) {
    auto *nv = static_cast<BervalArray>(ber_memrealloc(a->a_nvals, slots * sizeof(berval)));
    if (nv == nullptr) {
      vds_log(VDS_LOG_TRACE, "attr_valadd: VDS_REALLOC failed.\n");
      // A new attribute must not be left with values but a null a_nvals, so it falls back to
      // sharing.
      if (a->a_nvals == nullptr) a->a_nvals = a->a_vals;
      return kNoMemory;
    }
    nv[a->a_numvals] = {0, nullptr};
    a->a_nvals = nv;
  } else if (shared || a->a_nvals == nullptr) {
    a->a_nvals = a->a_vals;
  }

  // An empty sorted attribute takes the append path below, which keeps the caller's order; later
  // binary searches rely on that order.
  if ((a->a_bits & ATTR_SORTED) != 0 && a->a_numvals > 0) {
    for (int i = 0; i < n; ++i) {
      unsigned slot = 0;
      berval *key = nvals != nullptr ? &nvals[i] : &vals[i];
      // The flags declare the key normalized, so attr_valfind allocates nothing and the null
      // context is not used.
      const int rc = attr_valfind(a,
                                  VDS_MR_EQUALITY | VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH |
                                      VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH |
                                      VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                  key, &slot, nullptr);
      if (rc == 0) return kTypeOrValueExists;
      if (rc != kNoSuchAttribute) return rc;
      // With 5 values and slot 4, one value moves up. The terminator is overwritten and written
      // again after the insert.
      const std::size_t tail = a->a_numvals - slot;
      std::memmove(&a->a_vals[slot + 1], &a->a_vals[slot], tail * sizeof(berval));
      if (nvals != nullptr) {
        std::memmove(&a->a_nvals[slot + 1], &a->a_nvals[slot], tail * sizeof(berval));
      }
      // When the arrays are shared, this single copy fills a_vals as well.
      ber_dupbv(&a->a_nvals[slot], key);
      if (nvals != nullptr) ber_dupbv(&a->a_vals[slot], &vals[i]);
      // Counting each value at once lets the next one be checked against it, so duplicates within
      // vals are found too.
      ++a->a_numvals;
      a->a_vals[a->a_numvals] = {0, nullptr};
      if (nvals != nullptr) a->a_nvals[a->a_numvals] = {0, nullptr};
    }
    return 0;
  }

  for (int i = 0; i < n; ++i) ber_dupbv(&a->a_vals[a->a_numvals + i], &vals[i]);
  a->a_vals[a->a_numvals + n] = {0, nullptr};
  if (nvals != nullptr) {
    for (int i = 0; i < n; ++i) ber_dupbv(&a->a_nvals[a->a_numvals + i], &nvals[i]);
    a->a_nvals[a->a_numvals + n] = {0, nullptr};
  }
  a->a_numvals += n;
  return 0;
}

// The search stops at the link that is null or leads to the attribute, so a new attribute goes to
// the end of the list. The assertion requires nvals to be given or left out consistently with how
// the attribute already keeps its values.
int attr_merge(Entry *e, AttributeDescription *desc, BervalArray vals, BervalArray nvals) {
  Attribute **a = &e->e_attrs;
  while (*a != nullptr && (*a)->a_desc != desc) a = &(*a)->a_link;
  if (*a == nullptr) *a = attr_alloc(desc);
  // The assertion's text is printed as written.
  // clang-format off
  BER_ASSERT(( nvals == NULL && (*a)->a_nvals == (*a)->a_vals ) ||
               ( nvals != NULL && ( ( (*a)->a_vals == NULL && (*a)->a_nvals == NULL ) ||
                                    ( (*a)->a_nvals != (*a)->a_vals ) ) ));
  // clang-format on
  return attr_valadd(*a, vals, nvals, value_count(vals));
}

// Passing the count 1 explicitly lets a single berval stand for an array without a terminator.
int attr_merge_one(Entry *e, AttributeDescription *desc, struct berval *val, struct berval *nval) {
  Attribute **a = &e->e_attrs;
  while (*a != nullptr && (*a)->a_desc != desc) a = &(*a)->a_link;
  if (*a == nullptr) *a = attr_alloc(desc);
  return attr_valadd(*a, val, nval, 1);
}

// Success with *nvalsp still null means the type has no equality normalizer and the values are
// their own normalized form.
int attr_normalize(AttributeDescription *desc, BervalArray vals, BervalArray *nvalsp, void *ctx) {
  *nvalsp = nullptr;
  AttributeType *at = desc->ad_type;
  MatchingRule *mr = at->sat_equality;
  if (mr == nullptr || mr->smr_normalize == nullptr) return 0;
  const int n = value_count(vals);
  // Zeroed slots keep the array terminated after every step, so a failure halfway can free just
  // what was filled.
  auto *nvals = static_cast<BervalArray>(vds_sl_calloc(n + 1, sizeof(berval), ctx));
  for (int i = 0; i < n; ++i) {
    const int rc = mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, at->sat_syntax, mr, &vals[i],
                                     &nvals[i], ctx);
    if (rc != 0) {
      ber_bvarray_free_x(nvals, ctx);
      return rc;
    }
  }
  *nvalsp = nvals;
  return 0;
}

int attr_normalize_one(AttributeDescription *desc, struct berval *val, struct berval *nval,
                       void *ctx) {
  *nval = {0, nullptr};
  AttributeType *at = desc->ad_type;
  MatchingRule *mr = at->sat_equality;
  if (mr == nullptr || mr->smr_normalize == nullptr) return 0;
  return mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, at->sat_syntax, mr, val, nval, ctx);
}

int attr_merge_normalize(Entry *e, AttributeDescription *desc, BervalArray vals, void *ctx) {
  BervalArray nvals = nullptr;
  int rc = attr_normalize(desc, vals, &nvals, ctx);
  if (rc != 0) return rc;
  rc = attr_merge(e, desc, vals, nvals);
  // attr_valadd made its own copies, so the normalized values in operation memory can go, whether
  // or not the merge succeeded.
  if (nvals != nullptr) ber_bvarray_free_x(nvals, ctx);
  return rc;
}

// A value that does not normalize is still merged, but without a twin.
int attr_merge_normalize_one(Entry *e, AttributeDescription *desc, struct berval *val, void *ctx) {
  berval nval{0, nullptr};
  const int rc = attr_normalize_one(desc, val, &nval, ctx);
  const bool twin = rc == 0 && nval.bv_val != nullptr;
  const int merged = attr_merge_one(e, desc, val, twin ? &nval : nullptr);
  if (nval.bv_val != nullptr) vds_sl_free(nval.bv_val, ctx);
  return merged;
}
