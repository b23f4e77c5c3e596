// Values with index prefixes: validating, prettying, normalising and comparing them, and
// keeping an attribute's values in index order.
#include "model/ordered_value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/value_functions.h"
#include "vds/util.h"

namespace {

// Treats a leading "{n}" as a value's position, apart from its content. Validating, prettying and
// normalising split the prefix off, pass the rest to the type's own functions and join the prefix
// on again. Comparison can use the index, the content or both. For whole attributes, sorting
// brings values into index order and adding inserts new ones at the place their prefix asks for;
// renumbering then rewrites the prefixes to match the slots. Plain and normalized arrays are moved
// together throughout.
constexpr int kInvalidSyntax = 21;

// A value's brace prefix: the index text between "{" and the first "}" when the value begins
// with "{" and holds a "}"; numeric when that text is a numeric string, and only then is the
// prefix split off (prefix: "{...}" as written, rest: what follows).
struct Prefix {
  bool has_index = false;
  bool numeric = false;
  berval index{0, nullptr};
  berval prefix{0, nullptr};
};

// All parts point into the value. For {2}abc the "}" is at offset 2, so index is "2", prefix is
// the first three bytes and rest is abc. For {x}abc has_index is set but numeric is not, and rest
// remains the whole value.
Prefix split_prefix(const berval *value, berval *rest) {
  Prefix p;
  *rest = *value;
  if (value->bv_len == 0 || value->bv_val[0] != '{') return p;
  const char *close = static_cast<const char *>(std::memchr(value->bv_val, '}', value->bv_len));
  if (close == nullptr) return p;
  p.has_index = true;
  p.index = {static_cast<ber_len_t>(close - value->bv_val - 1), value->bv_val + 1};
  if (numericStringValidate(nullptr, &p.index) == 0) {
    const ber_len_t used = static_cast<ber_len_t>(close - value->bv_val + 1);
    p.numeric = true;
    p.prefix = {used, value->bv_val};
    *rest = {value->bv_len - used, value->bv_val + used};
  }
  return p;
}

bool is_ordered(const AttributeDescription *ad) {
  return ad != nullptr && (ad->ad_type->sat_flags & VDS_AT_ORDERED) != 0;
}

// The numeric prefix of a value of an ordered type, split off into *rest; without one (or for
// other types) *rest is the whole value.
Prefix ordered_prefix(const AttributeDescription *ad, const berval *value, berval *rest) {
  // Types without the ordered flag keep their braces as ordinary content.
  if (!is_ordered(ad)) {
    *rest = *value;
    return Prefix{};
  }
  Prefix p = split_prefix(value, rest);
  if (!p.numeric) *rest = *value;
  return p;
}

// prefix followed by rest in a new block of ctx.
void join_in(const berval &prefix, const berval &rest, berval *out, void *ctx) {
  out->bv_len = prefix.bv_len + rest.bv_len;
  out->bv_val = static_cast<char *>(vds_sl_malloc(out->bv_len + 1, ctx));
  std::memcpy(out->bv_val, prefix.bv_val, prefix.bv_len);
  if (rest.bv_len > 0) std::memcpy(out->bv_val + prefix.bv_len, rest.bv_val, rest.bv_len);
  out->bv_val[out->bv_len] = '\0';
}

// The index of a value that begins with "{", read as C reads an integer (decimal, "0x"
// hexadecimal, a leading 0 octal): true when the conversion found digits and stopped at a "}"
// inside the value. The text is copied first, since a value need not end in a NUL.
bool read_index(const berval &value, long *index) {
  // At most 63 bytes are copied, so an index whose "}" lies beyond them is refused. The value must
  // have at least one byte, or the length minus one would wrap.
  char text[64];
  const ber_len_t n = value.bv_len - 1 < sizeof text - 1 ? value.bv_len - 1 : sizeof text - 1;
  std::memcpy(text, value.bv_val + 1, n);
  text[n] = '\0';
  char *end = nullptr;
  *index = std::strtol(text, &end, 0);
  // For {} no digits are found and end stays at text, so it fails; {12x} fails because the
  // conversion stops at x; {010}a passes and yields 8.
  return end != text && *end == '}';
}

// "{i}" followed by the value after its brace prefix (or the whole value), replacing it.
void renumber_value(berval *value, unsigned i) {
  // The widest prefix, {4294967295}, takes 12 characters and a NUL, so it is not cut.
  char prefix[16];
  const int plen = std::snprintf(prefix, sizeof prefix, "{%u}", i);
  berval rest = *value;
  if (value->bv_len > 0 && value->bv_val[0] == '{') {
    const char *ptr = static_cast<const char *>(std::memchr(value->bv_val, '}', value->bv_len));
    // A value that begins with "{" must also hold a "}"; callers have to rule out anything else
    // before renumbering.
    BER_ASSERT(ptr != NULL);
    ++ptr;
    rest = {value->bv_len - static_cast<ber_len_t>(ptr - value->bv_val), const_cast<char *>(ptr)};
  }
  // For {7}abc and i = 2, plen and the rest are 3 each, giving the six bytes {2}abc.
  const ber_len_t len = static_cast<ber_len_t>(plen) + rest.bv_len;
  auto *text = static_cast<char *>(ch_malloc(len + 1));
  std::memcpy(text, prefix, plen);
  if (rest.bv_len > 0) std::memcpy(text + plen, rest.bv_val, rest.bv_len);
  text[len] = '\0';
  // Freed only now, because rest points into the old string until it has been copied.
  ch_free(value->bv_val);
  *value = {len, text};
}

// A heap copy of the value, NUL-terminated.
berval copy_value(const berval &v) {
  berval out{v.bv_len, static_cast<char *>(ch_malloc(v.bv_len + 1))};
  if (v.bv_len > 0) std::memcpy(out.bv_val, v.bv_val, v.bv_len);
  out.bv_val[v.bv_len] = '\0';
  return out;
}

}  // namespace

int ordered_value_validate(AttributeDescription *ad, struct berval *in, int kind) {
  BER_ASSERT(ad->ad_type->sat_syntax != NULL);
  BER_ASSERT(ad->ad_type->sat_syntax->ssyn_validate != NULL);
  Syntax *syntax = ad->ad_type->sat_syntax;
  berval rest;
  const Prefix p = ordered_prefix(ad, in, &rest);
  // Under kind 1 a bare index such as {3} is a complete value; the syntax would otherwise be asked
  // to accept an empty string.
  if (p.numeric && kind == 1 && rest.bv_len == 0) return 0;
  return syntax->ssyn_validate(syntax, &rest);
}

int ordered_value_pretty(AttributeDescription *ad, struct berval *val, struct berval *out,
                         void *ctx) {
  BER_ASSERT(ad->ad_type->sat_syntax != NULL);
  BER_ASSERT(ad->ad_type->sat_syntax->ssyn_pretty != NULL);
  BER_ASSERT(val != NULL);
  BER_ASSERT(out != NULL);
  Syntax *syntax = ad->ad_type->sat_syntax;
  berval rest;
  const Prefix p = ordered_prefix(ad, val, &rest);
  berval pretty{0, nullptr};
  const int rc = syntax->ssyn_pretty(syntax, &rest, &pretty, ctx);
  // Without a numeric prefix the pretty form is handed over as it is, with no second copy.
  if (rc != 0 || !p.numeric) {
    *out = pretty;
    return rc;
  }
  join_in(p.prefix, pretty, out, ctx);
  vds_sl_free(pretty.bv_val, ctx);
  return 0;
}

int ordered_value_normalize(vds_mask_t usage, AttributeDescription *ad, MatchingRule *mr,
                            struct berval *val, struct berval *normalized, void *ctx) {
  BER_ASSERT(ad->ad_type->sat_equality != NULL);
  BER_ASSERT(ad->ad_type->sat_equality->smr_normalize != NULL);
  BER_ASSERT(val != NULL);
  BER_ASSERT(normalized != NULL);
  berval rest;
  const Prefix p = ordered_prefix(ad, val, &rest);
  // A bare index has no content to normalise, so the rule's normaliser is not called with an empty
  // value.
  if (p.numeric && rest.bv_len == 0) {
    join_in(p.prefix, rest, normalized, ctx);
    return 0;
  }
  berval out{0, nullptr};
  const int rc =
      ad->ad_type->sat_equality->smr_normalize(usage, ad->ad_type->sat_syntax, mr, &rest, &out, ctx);
  if (rc != 0 || !p.numeric) {
    *normalized = out;
    return rc;
  }
  join_in(p.prefix, out, normalized, ctx);
  vds_sl_free(out.bv_val, ctx);
  return 0;
}

int ordered_value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                        struct berval *v1, struct berval *v2, const char **text) {
  berval value = *v1;
  berval asserted = *v2;
  if (is_ordered(ad)) {
    const Prefix asserted_prefix = split_prefix(v2, &asserted);
    const Prefix value_prefix = split_prefix(v1, &value);
    // Indexes count only when an assertion is compared and both sides have one; otherwise they are
    // ignored and the contents decide.
    if ((flags & VDS_MR_VALUE_OF_ASSERTION_SYNTAX) != 0 && asserted_prefix.has_index &&
        value_prefix.has_index) {
      berval vi = value_prefix.index;
      berval ai = asserted_prefix.index;
      octetStringOrderingMatch(match, 0, nullptr, nullptr, &vi, &ai);
      // Different indexes settle the comparison. With equal ones, an assertion without content
      // matches by position alone: {1} finds {1}abc, whereas {1}abd goes on to the content.
      if (*match != 0 || asserted.bv_len == 0) return 0;
    }
  }
  if (mr != nullptr && mr->smr_match != nullptr) {
    return value_match(match, ad, mr, flags, &value, &asserted, text);
  }
  // Without a usable rule, contents are ordered by length and then by bytes.
  if (value.bv_len != asserted.bv_len) {
    *match = value.bv_len < asserted.bv_len ? -1 : 1;
  } else {
    *match = value.bv_len == 0 ? 0 : std::memcmp(value.bv_val, asserted.bv_val, value.bv_len);
  }
  return 0;
}

int ordered_value_sort(Attribute *a, int renumber) {
  const unsigned n = a->a_numvals;
  bool prefixed = false;
  bool bare = false;
  for (unsigned i = 0; i < n; ++i) {
    const berval &v = a->a_vals[i];
    if (v.bv_len > 0 && v.bv_val[0] == '{') {
      // Rejects an unclosed brace before anything moves, which also keeps the assertion in
      // renumber_value from failing.
      if (std::memchr(v.bv_val, '}', v.bv_len) == nullptr) return kInvalidSyntax;
      prefixed = true;
    } else {
      bare = true;
    }
  }
  // Values with and without prefixes cannot be ordered against each other, so a mixture is refused
  // with the attribute unchanged.
  if (prefixed && bare) return kInvalidSyntax;

  bool needs_renumber = true;
  if (prefixed) {
    auto *index = static_cast<long *>(ch_malloc(n * sizeof(long)));
    // All indexes are read before the first move, so a malformed one also leaves the order as it
    // was.
    for (unsigned i = 0; i < n; ++i) {
      if (!read_index(a->a_vals[i], &index[i])) {
        ch_free(index);
        return kInvalidSyntax;
      }
    }
    const bool apart = a->a_nvals != nullptr && a->a_nvals != a->a_vals;
    // Insertion sort that moves index, value and normalized value together: indexes 2, 0, 1 become
    // 0, 2, 1 and then 0, 1, 2. The strict comparison keeps values with equal indexes in their
    // former order.
    for (unsigned i = 1; i < n; ++i) {
      const long moving = index[i];
      const berval value = a->a_vals[i];
      const berval nvalue = apart ? a->a_nvals[i] : value;
      unsigned j = i;
      for (; j > 0 && index[j - 1] > moving; --j) {
        index[j] = index[j - 1];
        a->a_vals[j] = a->a_vals[j - 1];
        if (apart) a->a_nvals[j] = a->a_nvals[j - 1];
      }
      index[j] = moving;
      a->a_vals[j] = value;
      if (apart) a->a_nvals[j] = nvalue;
    }
    // Already sorted, so the ends are compared with 0 and n - 1: indexes 0 and 2 for two values
    // need renumbering, 0 and 1 do not. Bare values skip this block and keep needs_renumber true,
    // so they gain prefixes when the caller asks for them.
    needs_renumber = n > 0 && (index[0] != 0 || index[n - 1] != static_cast<long>(n) - 1);
    ch_free(index);
  }
  if (renumber && needs_renumber) ordered_value_renumber(a);
  return 0;
}

void ordered_value_renumber(Attribute *a) {
  const bool apart = a->a_nvals != nullptr && a->a_nvals != a->a_vals;
  for (unsigned i = 0; i < a->a_numvals; ++i) {
    renumber_value(&a->a_vals[i], i);
    // Both forms get the same number, so normalized values can still be compared by index.
    if (apart) renumber_value(&a->a_nvals[i], i);
  }
}

int ordered_value_add(Entry *e, AttributeDescription *ad, Attribute *a, BervalArray vals,
                      BervalArray nvals) {
  const int added = value_count(vals);
  if (a != nullptr) {
    // Sorted so that slots follow the indexes before new values are placed; renumbering waits
    // until the end.
    ordered_value_sort(a, 0);
  } else {
    Attribute **tail = &e->e_attrs;
    while (*tail != nullptr) tail = &(*tail)->a_link;
    a = *tail = attr_alloc(ad);
  }
  // The attribute must already store its normalized values the way the change supplies them: in
  // their own array when nvals is given, shared otherwise.
  if (nvals != nullptr) {
    BER_ASSERT(nvals != vals);
    BER_ASSERT(a->a_nvals == NULL || a->a_nvals != a->a_vals);
  } else {
    BER_ASSERT(a->a_nvals == NULL || a->a_nvals == a->a_vals);
  }

  // Every prefix is read before anything is copied, so that a malformed one leaves nothing
  // behind.
  long *index = added > 0 ? static_cast<long *>(ch_malloc(added * sizeof(long))) : nullptr;
  for (int i = 0; i < added; ++i) {
    // Marks a value without a prefix, which is why a negative index in the text is refused below.
    index[i] = -1;
    const berval &v = vals[i];
    if (v.bv_len > 0 && v.bv_val[0] == '{' && (!read_index(v, &index[i]) || index[i] < 0)) {
      ch_free(index);
      return -1;
    }
  }

  const unsigned present = a->a_numvals;
  // Room for the old values, the new ones and the terminator: two present and one added need 4
  // slots.
  const std::size_t slots = present + added + 1;
  const bool apart = nvals != nullptr || (a->a_nvals != nullptr && a->a_nvals != a->a_vals);
  auto *new_vals = static_cast<BervalArray>(ch_malloc(slots * sizeof(berval)));
  BervalArray new_nvals = apart ? static_cast<BervalArray>(ch_malloc(slots * sizeof(berval)))
                                : nullptr;
  if (present > 0) {
    // Moves the bervals but not their strings, which pass to the new arrays; that is why only the
    // old arrays are freed later.
    std::memcpy(new_vals, a->a_vals, present * sizeof(berval));
    if (apart) std::memcpy(new_nvals, a->a_nvals, present * sizeof(berval));
  }

  unsigned count = present;
  for (int i = 0; i < added; ++i) {
    const berval &v = vals[i];
    // No prefix, or an index beyond the values: at the end.
    unsigned at = count;
    // The bound is the count so far, including values added earlier in this loop. Adding {1}c to
    // {0}a, {1}b gives at = 1 and the order a, c, b; adding {9}c puts it last.
    if (index[i] >= 0 && static_cast<unsigned long>(index[i]) < count) {
      at = static_cast<unsigned>(index[i]);
    }
    std::memmove(&new_vals[at + 1], &new_vals[at], (count - at) * sizeof(berval));
    // The attribute gets its own string, so the change's arrays can be freed independently.
    new_vals[at] = copy_value(v);
    if (apart) {
      std::memmove(&new_nvals[at + 1], &new_nvals[at], (count - at) * sizeof(berval));
      new_nvals[at] = copy_value(nvals != nullptr ? nvals[i] : v);
    }
    ++count;
  }
  ch_free(index);
  new_vals[count] = {0, nullptr};
  if (apart) new_nvals[count] = {0, nullptr};

  // The normalized array is freed only when separate, as a shared one goes with a_vals. The shared
  // placeholder vds_dummy_bv is no heap block and must not be freed.
  if (a->a_nvals != a->a_vals) ch_free(a->a_nvals);
  if (a->a_vals != &vds_dummy_bv) ch_free(a->a_vals);
  a->a_vals = new_vals;
  a->a_nvals = apart ? new_nvals : new_vals;
  a->a_numvals = count;
  // Comes last, because it works on the arrays and count just installed: {0}a, {1}c, {1}b becomes
  // {0}a, {1}c, {2}b, and values added without a prefix receive one.
  ordered_value_renumber(a);
  return 0;
}
