// Applying the changes of a modify request to an entry, and freeing change lists.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "model/check_text.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/ordered_value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Applies one change of a change list to an entry in memory and reports the outcome as an LDAP
// result code with a message for the client. Add and delete look values up with the same flags, so
// both agree on what counts as present. Replace removes the attribute and then runs the add, and a
// permissive increment of a missing attribute goes through the add too. An attribute's normalized
// values either share the array of its plain values or have their own; code that edits values in
// place tests this first, because two separate arrays must keep matching slots.
constexpr char kIntegerSyntax[] = "1.3.6.1.4.1.1466.115.121.1.27";

// The conversions in these texts must fit the arguments given to set_check_text in number, order
// and type. The add texts take the operation's name first, because add and replace share them.
constexpr char kNoEqualityRule[] = "modify/%s: %s: no equality matching rule";
constexpr char kValueExists[] = "modify/%s: %s: value #%u already exists";
constexpr char kMergeError[] = "modify/%s: %s: merge error (%d)";
constexpr char kDeleteNoEqualityRule[] = "modify/delete: %s: no equality matching rule";
constexpr char kDeleteNoSuchAttribute[] = "modify/delete: %s: no such attribute";
constexpr char kDeleteNoSuchValue[] = "modify/delete: %s: no such value";
constexpr char kDeleteMatchFailed[] = "modify/delete: %s: matching rule failed";
constexpr char kIncrementNoSuchAttribute[] = "modify/increment: %s: no such attribute";
constexpr char kIncrementSyntax[] =
    "modify/increment: %s: increment not supported for value syntax %s";
// This text and the two others without conversions are assigned to *text directly, so textbuf
// stays untouched for them.
constexpr char kIncrementInvalid[] = "modify/increment: invalid syntax of increment";
constexpr char kOriginalInvalid[] = "modify/increment: invalid syntax of original value";
constexpr char kIncrementOverflow[] = "modify/increment: %s: value #%u out of range after increment";
constexpr char kReallocationError[] = "modify/increment: reallocation error";

// The sums are formed in the 64-bit range that "%ld" prints.
static_assert(sizeof(long) == 8, "increments are 64-bit");

const char *ad_text(const AttributeDescription *ad) { return ad->ad_name.bv_val; }

// The lookup flags of add and delete: objectClass values are compared as attribute values,
// others as assertion values; normalized values of the change are compared as such.
unsigned lookup_flags(const Modification *mod) {
  unsigned flags = mod->sml_desc == vds_schema.si_ad_objectClass
                       ? VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX
                       : VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ASSERTION_SYNTAX;
  // Must use the same test as lookup_value: flags that promise normalized input for a raw value,
  // or the reverse, would make the comparison wrong.
  if (mod->sml_nvalues != nullptr) {
    flags |= VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH | VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;
  }
  return flags;
}

// The value the lookups look for: its normalized form when the change has one.
berval *lookup_value(Modification *mod, unsigned i) {
  return mod->sml_nvalues != nullptr ? &mod->sml_nvalues[i] : &mod->sml_values[i];
}

// A rule without a match function counts as no rule, since the value lookups would have nothing to
// compare with.
bool has_equality_match(const AttributeDescription *ad) {
  const MatchingRule *mr = ad->ad_type->sat_equality;
  return mr != nullptr && mr->smr_match != nullptr;
}

// The removal marker of the delete: an address no value string can have.
char removed_marker;

// Finds the slot of each of the count values a delete names in a into positions (-1 for a
// value absent under the permissive control): LDAP_SUCCESS, or the failure with its text.
int find_deleted_values(Attribute *a, Modification *mod, unsigned count, int permissive,
                        int *positions, const char **text, char *textbuf, std::size_t textlen) {
  const unsigned flags = lookup_flags(mod);
  for (unsigned k = 0; k < count; ++k) {
    unsigned slot = 0;
    const int found = attr_valfind(a, flags, lookup_value(mod, k), &slot, nullptr);
    // Absence is the one outcome the permissive control forgives; a failing matching rule still
    // ends the search with its own code.
    if (found == LDAP_NO_SUCH_ATTRIBUTE && permissive) {
      positions[k] = -1;
      continue;
    }
    if (found == LDAP_NO_SUCH_ATTRIBUTE) {
      set_check_text(text, textbuf, textlen, kDeleteNoSuchValue, ad_text(mod->sml_desc));
      return LDAP_NO_SUCH_ATTRIBUTE;
    }
    if (found != LDAP_SUCCESS) {
      set_check_text(text, textbuf, textlen, kDeleteMatchFailed, ad_text(mod->sml_desc));
      return found;
    }
    // Slots refer to the untouched array, since nothing is removed during the search: deleting c
    // and a from a, b, c gives positions 2 and 0.
    positions[k] = static_cast<int>(slot);
  }
  return LDAP_SUCCESS;
}

// Frees the values at the count positions found (a value named twice goes once) and closes
// the gaps in both value lists.
void remove_found_values(Attribute *a, const int *positions, unsigned count) {
  // With a shared array the normalized value is the very same berval, and freeing it as well would
  // free the string twice.
  const bool apart = a->a_nvals != a->a_vals;
  for (unsigned k = 0; k < count; ++k) {
    if (positions[k] == -1) continue;
    berval &v = a->a_vals[positions[k]];
    if (v.bv_val == &removed_marker) continue;  // named twice
    ch_free(v.bv_val);
    // A null pointer could not serve as the marker: the compacting loop below stops at the first
    // null string and would lose the values behind the gap.
    v.bv_val = &removed_marker;
    if (apart) {
      berval &nv = a->a_nvals[positions[k]];
      ch_free(nv.bv_val);
      nv.bv_val = &removed_marker;
    }
    // Reached once for each slot freed: positions 1, 1, -1 lower the count by one.
    --a->a_numvals;
  }
  // Closes the gaps in place and keeps the order: from a, marker, c the loop moves c to slot 1 and
  // ends with j at 2. Since j never passes k, no slot is overwritten before it is read.
  unsigned j = 0;
  for (unsigned k = 0; a->a_vals[k].bv_val != nullptr; ++k) {
    if (a->a_vals[k].bv_val == &removed_marker) {
      if (apart) BER_ASSERT(a->a_nvals[k].bv_val == &removed_marker);
      continue;
    }
    a->a_vals[j] = a->a_vals[k];
    if (apart) a->a_nvals[j] = a->a_nvals[k];
    ++j;
  }
  // The old terminator still sits at its former slot, so without a new one readers would run on
  // into stale duplicates of moved values.
  a->a_vals[j] = {0, nullptr};
  if (apart) a->a_nvals[j] = {0, nullptr};
}

// A decimal integer filling the whole value (no NUL inside it): true with *out set.
bool parse_integer(const berval &value, long *out) {
  if (value.bv_val == nullptr) return false;
  // Copied because the parser needs a terminating NUL, which a berval need not have.
  const std::string text(value.bv_val, value.bv_len);
  // An embedded NUL ends the C string early: the bytes 1, NUL, 2 have size 3 but strlen 1, so the
  // value is refused instead of being read as 1.
  if (text.size() != std::strlen(text.c_str())) return false;
  return lutil_atolx(out, text.c_str(), 10) == 0;
}

// The syntax OID that the increment compares: the one the type's own description names, or,
// when it names none, the one it inherits from its nearest superior.
const char *increment_syntax(AttributeType *at) {
  if (at->at_syntax_oid != nullptr) return at->at_syntax_oid;
  const char *inherited = at_syntax(at);
  return inherited != nullptr ? inherited : at->sat_syntax->syn_oid;
}

}  // namespace

// Compares the new values with those present, then passes the remaining ones to ordered_value_add
// or attr_merge. When the attribute is missing there is nothing to compare, so no equality rule is
// needed; modify_replace_values relies on this after removing the attribute.
int modify_add_values(Entry *e, Modification *mod, int permissive, const char **text,
                      char *textbuf, std::size_t textlen) {
  const char *op = nullptr;
  switch (mod->sml_op) {
    case LDAP_MOD_ADD:
      op = "add";
      break;
    case LDAP_MOD_REPLACE:
      op = "replace";
      break;
    default:
      // Other kinds must be turned into one of these two first, as the permissive increment does
      // in its copy, because the messages need op.
      BER_ASSERT(0);
  }
  const unsigned i = static_cast<unsigned>(value_count(mod->sml_values));
  BER_ASSERT(mod->sm_numvals == i);

  BervalArray vals = mod->sml_values;
  BervalArray nvals = mod->sml_nvalues;
  BervalArray pvals = nullptr;
  BervalArray pnvals = nullptr;
  // Frees the two filtered arrays but not their strings, which still belong to the change.
  auto release = [&] {
    ch_free(pvals);
    ch_free(pnvals);
  };

  Attribute *a = attr_find(e->e_attrs, mod->sml_desc);
  if (a != nullptr) {
    if (!has_equality_match(mod->sml_desc)) {
      set_check_text(text, textbuf, textlen, kNoEqualityRule, op, ad_text(mod->sml_desc));
      return LDAP_INAPPROPRIATE_MATCHING;
    }
    if (permissive) {
      // One zeroed slot more than there are values, so the filtered list ends in a null string
      // however many values are skipped.
      pvals = static_cast<BervalArray>(ch_calloc(mod->sm_numvals + 1, sizeof(berval)));
      if (nvals != nullptr) {
        pnvals = static_cast<BervalArray>(ch_calloc(mod->sm_numvals + 1, sizeof(berval)));
      }
    }
    const unsigned flags = lookup_flags(mod);
    unsigned kept = 0;
    for (unsigned k = 0; k < mod->sm_numvals; ++k) {
      const int rc = attr_valfind(a, flags, lookup_value(mod, k), nullptr, nullptr);
      if (rc == LDAP_SUCCESS) {
        if (permissive) continue;
        set_check_text(text, textbuf, textlen, kValueExists, op, ad_text(mod->sml_desc), k);
        return LDAP_TYPE_OR_VALUE_EXISTS;
      }
      if (rc != LDAP_NO_SUCH_ATTRIBUTE) {
        release();
        return rc;
      }
      // Both lists fill in step, so a value and its normalized form keep the same index: of a, b,
      // c with b already present, a and c land in slots 0 and 1.
      if (permissive) {
        // The change's own bervals; the merge copies them.
        pvals[kept] = vals[k];
        if (pnvals != nullptr) pnvals[kept] = nvals[k];
        ++kept;
      }
    }
    if (permissive) {
      // With all values present already there is nothing to merge, and the permissive control
      // makes that a success.
      if (kept == 0) {
        release();
        return LDAP_SUCCESS;
      }
      vals = pvals;
      nvals = pnvals;
    }
  }

  int rc;
  if ((mod->sml_desc->ad_type->sat_flags & VDS_AT_ORDERED_VAL) != 0) {
    // The index prefixes decide where these values go, so they cannot simply be merged. The
    // attribute may be null here; the callee then creates it.
    rc = ordered_value_add(e, mod->sml_desc, a, vals, nvals);
  } else {
    rc = attr_merge(e, mod->sml_desc, vals, nvals);
  }
  release();
  if (rc != LDAP_SUCCESS) {
    // The merge's own code appears only in the text, while the client gets 80. A malformed index
    // prefix, for example, comes back from ordered_value_add as -1.
    set_check_text(text, textbuf, textlen, kMergeError, op, ad_text(mod->sml_desc), rc);
    return LDAP_OTHER;
  }
  return LDAP_SUCCESS;
}

int modify_delete_values(Entry *e, Modification *mod, int permissive, const char **text,
                         char *textbuf, std::size_t textlen) {
  return modify_delete_vindex(e, mod, permissive, text, textbuf, textlen, nullptr);
}

int modify_delete_vindex(Entry *e, Modification *mod, int permissive, const char **text,
                         char *textbuf, std::size_t textlen, int *idx) {
  AttributeDescription *ad = mod->sml_desc;
  // A null array means the whole attribute. This comes before the equality check because no value
  // is compared, so attributes without a rule can still be removed whole.
  if (mod->sml_values == nullptr) {
    if (attr_delete(&e->e_attrs, ad) != LDAP_SUCCESS && !permissive) {
      set_check_text(text, textbuf, textlen, kDeleteNoSuchAttribute, ad_text(ad));
      return LDAP_NO_SUCH_ATTRIBUTE;
    }
    return LDAP_SUCCESS;
  }
  const unsigned i = static_cast<unsigned>(value_count(mod->sml_values));
  BER_ASSERT(mod->sm_numvals == i);

  if (!has_equality_match(ad)) {
    set_check_text(text, textbuf, textlen, kDeleteNoEqualityRule, ad_text(ad));
    return LDAP_INAPPROPRIATE_MATCHING;
  }
  Attribute *a = attr_find(e->e_attrs, ad);
  if (a == nullptr) {
    // Returns without writing idx, as the whole-attribute path does, so a caller that reads the
    // positions must set them beforehand.
    if (permissive) return LDAP_SUCCESS;
    set_check_text(text, textbuf, textlen, kDeleteNoSuchAttribute, ad_text(ad));
    return LDAP_NO_SUCH_ATTRIBUTE;
  }

  // Every value is found before anything is removed.
  std::vector<int> own_positions(idx != nullptr ? 0 : i);
  int *positions = idx != nullptr ? idx : own_positions.data();
  if (int rc = find_deleted_values(a, mod, i, permissive, positions, text, textbuf, textlen);
      rc != LDAP_SUCCESS)
    return rc;
  remove_found_values(a, positions, i);

  // An attribute emptied by the delete is taken off the entry rather than kept with an empty list.
  if (a->a_numvals == 0) {
    if (attr_delete(&e->e_attrs, ad) != LDAP_SUCCESS) {
      set_check_text(text, textbuf, textlen, kDeleteNoSuchAttribute, ad_text(ad));
      return LDAP_NO_SUCH_ATTRIBUTE;
    }
  } else if ((ad->ad_type->sat_flags & VDS_AT_ORDERED_VAL) != 0) {
    // Renumbers after a gap: deleting {1}b from {0}a, {1}b, {2}c leaves a last index of 2 where
    // two values should end at 1, so {2}c becomes {1}c.
    ordered_value_sort(a, 1);
  }
  return LDAP_SUCCESS;
}

int modify_replace_values(Entry *e, Modification *mod, int permissive, const char **text,
                          char *textbuf, std::size_t textlen) {
  // The result is ignored because a missing attribute is fine here. Removing it first also means
  // the add finds no old values to clash with.
  attr_delete(&e->e_attrs, mod->sml_desc);
  if (mod->sml_values == nullptr) return LDAP_SUCCESS;
  return modify_add_values(e, mod, permissive, text, textbuf, textlen);
}

int modify_increment_values(Entry *e, Modification *mod, int permissive, const char **text,
                            char *textbuf, std::size_t textlen) {
  AttributeDescription *ad = mod->sml_desc;
  Attribute *a = attr_find(e->e_attrs, ad);
  if (a == nullptr) {
    if (permissive) {
      // A shallow copy, so the caller's change keeps its own kind. The value arrays are shared
      // with it and must not be freed through the copy.
      Modification replace = *mod;
      replace.sml_op = LDAP_MOD_REPLACE;
      return modify_add_values(e, &replace, permissive, text, textbuf, textlen);
    }
    set_check_text(text, textbuf, textlen, kIncrementNoSuchAttribute, ad_text(ad));
    return LDAP_NO_SUCH_ATTRIBUTE;
  }

  const char *syntax = increment_syntax(ad->ad_type);
  if (std::strcmp(syntax, kIntegerSyntax) != 0) {
    set_check_text(text, textbuf, textlen, kIncrementSyntax, ad_text(ad), syntax);
    return LDAP_CONSTRAINT_VIOLATION;
  }

  long increment = 0;
  if (mod->sml_values == nullptr || !parse_integer(mod->sml_values[0], &increment)) {
    *text = kIncrementInvalid;
    return LDAP_INVALID_SYNTAX;
  }
  // Stops before the stored values are parsed, so an increment of zero neither rewrites them nor
  // reports a malformed one.
  if (increment == 0) return LDAP_SUCCESS;

  const bool apart = a->a_nvals != a->a_vals;
  for (unsigned i = 0; a->a_nvals[i].bv_val != nullptr; ++i) {
    long value = 0;
    if (!parse_integer(a->a_nvals[i], &value)) {
      *text = kOriginalInvalid;
      return LDAP_INVALID_SYNTAX;
    }
    long sum = 0;
    // The builtin reports overflow instead of wrapping: 9223372036854775807 plus 1 ends here, with
    // the value's index, counted from 0, in the message.
    if (__builtin_add_overflow(value, increment, &sum)) {
      set_check_text(text, textbuf, textlen, kIncrementOverflow, ad_text(ad), i);
      return LDAP_CONSTRAINT_VIOLATION;
    }
    // The longest result, -9223372036854775808, has 20 characters, so it fits with its NUL and len
    // is never a truncated length.
    char number[26];
    const int len = std::snprintf(number, sizeof number, "%ld", sum);
    // The normalized values of an Integer type are its values; where a type keeps them apart,
    // both get the new number.
    for (berval *v : {&a->a_nvals[i], apart ? &a->a_vals[i] : nullptr}) {
      if (v == nullptr) continue;
      // The extra byte is for the NUL that the memcpy brings along: 99 plus 1 gives "100", len 3
      // and a block of 4. The berval is assigned only after the check, so a failed reallocation
      // leaves it pointing at its old block.
      auto *grown = static_cast<char *>(ber_memrealloc(v->bv_val, len + 1));
      if (grown == nullptr) {
        *text = kReallocationError;
        return LDAP_OTHER;
      }
      std::memcpy(grown, number, len + 1);
      *v = {static_cast<ber_len_t>(len), grown};
    }
  }
  return LDAP_SUCCESS;
}

void vds_mod_free(Modification *mod, int freeit) {
  // Pointers are cleared after freeing so that a record that is kept can be filled or passed here
  // again. The description and sml_typetext are left alone.
  if (mod->sml_values != nullptr) {
    ber_bvarray_free(mod->sml_values);
    mod->sml_values = nullptr;
  }
  if (mod->sml_nvalues != nullptr) {
    ber_bvarray_free(mod->sml_nvalues);
    mod->sml_nvalues = nullptr;
  }
  if (freeit) ch_free(mod);
}

void vds_mods_free(Modification *mods, int freevals) {
  while (mods != nullptr) {
    // Read first, because the link lies inside the record about to be freed.
    Modification *next = mods->sml_link;
    if (freevals) {
      vds_mod_free(mods, 1);
    } else {
      // Only the record goes; its value arrays must have another owner.
      ch_free(mods);
    }
    mods = next;
  }
}
