// Matching of normalized values as byte strings, and the hashed equality and substrings index
// keys built from them.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/index_settings.h"
#include "schema/assertion.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::view;

namespace {

// Compares normalized values byte for byte and turns values or assertions into short hashed index
// keys. An indexer and its filter both start from hashPreset, which yields a hash state for
// prefix, key kind, syntax OID and rule OID, and finish each key with hashIter, so equal bytes of
// one kind give equal keys on both sides. Substrings keys come from a slice walk that
// collect_substring_keys runs twice, first to count and then to fill. Preset states are kept per
// thread and copied out, so callers own what they receive.
constexpr ber_len_t kKeyLength = 4;

// Index mask bits that ask for each kind of substrings key; any shared bit asks.
constexpr vds_mask_t kIndexSubstrInitial = 0x110;
// The three masks have bit 0x10 in common: flags of 0x10 pass all three tests, while 0x200 alone
// passes only this one.
constexpr vds_mask_t kIndexSubstrAny = 0x210;
constexpr vds_mask_t kIndexSubstrFinal = 0x410;

// The kind character is hashed ahead of the slice, so "abc" as an initial part and "abc" as an
// any-slice feed different input to the hash.
constexpr char kPrefixInitial = '^';
constexpr char kPrefixAny = '*';
constexpr char kPrefixFinal = '$';

// The zero test keeps memcmp from being handed the null pointer an empty view may carry. Callers
// must pass an n no larger than either size.
int compare_bytes(std::string_view a, std::string_view b, std::size_t n) {
  return n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
}

// One key of the hash state over the bytes, in its own block of the memory context.
void make_key(berval *key, const StringHashContext *preset, const char *bytes, ber_len_t len,
              void *ctx) {
  // The digest is written straight into this block, so kKeyLength must cover all the bytes
  // lutil_HASHFinal stores.
  key->bv_val = static_cast<char *>(vds_sl_malloc(kKeyLength, ctx));
  key->bv_len = kKeyLength;
  hashIter(preset, reinterpret_cast<unsigned char *>(key->bv_val), bytes, len);
}

// The three hash states of the substring key kinds.
struct SubstringPresets {
  StringHashContext initial, any, final;

  SubstringPresets(berval *prefix, Syntax *syntax, MatchingRule *mr) {
    hashPreset(&any, prefix, kPrefixAny, syntax, mr);
    hashPreset(&initial, prefix, kPrefixInitial, syntax, mr);
    hashPreset(&final, prefix, kPrefixFinal, syntax, mr);
  }

  const StringHashContext *of(char kind) const {
    return kind == kPrefixInitial ? &initial : kind == kPrefixAny ? &any : &final;
  }
};

// Calls emit(kind, bytes, length) for every substrings key of the values, in key order:
// any-slices at every position, then initial and final slices by growing length.
template <class Emit>
void each_value_slice(vds_mask_t flags, BervalArray values, Emit &&emit) {
  const ber_len_t minlen = index_substr_if_minlen, maxlen = index_substr_if_maxlen;
  const ber_len_t anylen = index_substr_any_len;
  for (ber_len_t i = 0; values[i].bv_val != nullptr; i++) {
    const char *v = values[i].bv_val;
    ber_len_t len = values[i].bv_len;
    if ((flags & kIndexSubstrAny) && len >= anylen) {
      // With anylen 4, "abcdef" gives "abcd", "bcde" and "cdef". Every start position is indexed,
      // which is what lets a filter advance by a larger step and still find its slices.
      for (ber_len_t j = 0; j + anylen <= len; j++) emit(kPrefixAny, v + j, anylen);
    }
    // This test comes after the any-slices because they depend on anylen alone; a value shorter
    // than minlen may still have produced some.
    if (len < minlen) continue;
    ber_len_t top = std::min(len, maxlen);
    // With minlen 2 and maxlen 4, "abcde" gives initial slices "ab", "abc", "abcd" and final
    // slices "de", "cde", "bcde", the two kinds alternating at each length.
    for (ber_len_t k = minlen; k <= top; k++) {
      if (flags & kIndexSubstrInitial) emit(kPrefixInitial, v, k);
      if (flags & kIndexSubstrFinal) emit(kPrefixFinal, v + len - k, k);
    }
  }
}

// Calls emit(kind, bytes, length) for every substrings key of an assertion, in key order.
template <class Emit>
void each_assertion_slice(vds_mask_t flags, const SubstringsAssertion *sa, Emit &&emit) {
  const ber_len_t minlen = index_substr_if_minlen, maxlen = index_substr_if_maxlen;
  const ber_len_t anylen = index_substr_any_len, step = index_substr_any_step;
  const bool any_asked = (flags & kIndexSubstrAny) != 0;

  const berval &initial = sa->ssa_initial;
  if ((flags & kIndexSubstrInitial) && initial.bv_val != nullptr && initial.bv_len >= minlen) {
    // One key of the greatest usable length is enough, since the value side stores a key for each
    // length from minlen to maxlen.
    emit(kPrefixInitial, initial.bv_val, std::min(initial.bv_len, maxlen));
    // The rest of a long initial part is looked up as any-slices.
    if (initial.bv_len > maxlen && any_asked && maxlen > 0) {
      // The walk starts on the last byte the initial key covered. For 8 bytes with maxlen 4,
      // anylen 4 and step 2, j = 3 gives bytes 3 to 6 and j = 5 would run past the end. The maxlen
      // > 0 test above keeps the unsigned subtraction from wrapping.
      for (ber_len_t j = maxlen - 1; j + anylen <= initial.bv_len; j += step)
        emit(kPrefixAny, initial.bv_val + j, anylen);
    }
  }
  if (any_asked && sa->ssa_any != nullptr) {
    for (berval *part = sa->ssa_any; part->bv_val != nullptr; part++) {
      // A part shorter than anylen has no counterpart among the value keys, so it adds no key and
      // narrows nothing.
      if (part->bv_len < anylen) continue;
      for (ber_len_t j = 0; j + anylen <= part->bv_len; j += step)
        emit(kPrefixAny, part->bv_val + j, anylen);
    }
  }
  const berval &final = sa->ssa_final;
  if ((flags & kIndexSubstrFinal) && final.bv_val != nullptr && final.bv_len >= minlen) {
    ber_len_t k = std::min(final.bv_len, maxlen);
    emit(kPrefixFinal, final.bv_val + final.bv_len - k, k);
    // The part before the final key's slice, as any-slices that stay inside the part.
    if (final.bv_len > maxlen && any_asked) {
      // Starts go no further than the first byte of the final key's slice: 8 bytes with maxlen 4,
      // anylen 4 and step 2 give j = 0, 2 and 4. The second condition matters when anylen exceeds
      // maxlen.
      for (ber_len_t j = 0; j + maxlen <= final.bv_len && j + anylen <= final.bv_len; j += step)
        emit(kPrefixAny, final.bv_val + j, anylen);
    }
  }
}

// Builds the key array of a slice walk: NULL when the walk makes no key.
template <class Walk>
BervalArray collect_substring_keys(const SubstringPresets &presets, Walk &&walk, void *ctx) {
  // Both passes must visit the same slices, because the first one sizes the array that the second
  // fills without a bounds test. A walk must therefore not depend on anything that changes between
  // them.
  std::size_t count = 0;
  walk([&](char, const char *, ber_len_t) { count++; });
  if (count == 0) return nullptr;
  BervalArray keys = vds_values::new_key_array(count, ctx);
  std::size_t n = 0;
  walk([&](char kind, const char *bytes, ber_len_t len) {
    make_key(&keys[n++], presets.of(kind), bytes, len, ctx);
  });
  return keys;
}

}  // namespace

// Length decides before content, so this is not dictionary order: "b" against "ab" gives -1
// because it is shorter. Use octetStringOrderingMatch where byte order counts.
int octetStringMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                     void *assertion) {
  std::string_view v = view(value), a = view(static_cast<berval *>(assertion));
  if (v.size() != a.size())
    *match = v.size() < a.size() ? -1 : 1;
  else
    *match = compare_bytes(v, a, v.size());
  return LDAP_SUCCESS;
}

int octetStringOrderingMatch(int *match, vds_mask_t flags, Syntax *, MatchingRule *,
                             struct berval *value, void *assertion) {
  std::string_view v = view(value), a = view(static_cast<berval *>(assertion));
  int cmp = compare_bytes(v, a, std::min(v.size(), a.size()));
  // On a common prefix the shorter value sorts first: "ab" against "abc" ties over two bytes, then
  // becomes -1.
  if (cmp == 0 && v.size() != a.size()) cmp = v.size() < a.size() ? -1 : 1;
  // Here the result turns into a yes or no, with 0 for yes: -1 becomes 0, while 0 and 1 become 1.
  // Only a value strictly before the assertion matches.
  if (flags & VDS_MR_EXT) cmp = cmp >= 0 ? 1 : 0;
  *match = cmp;
  return LDAP_SUCCESS;
}

int octetStringSubstringsMatch(int *match, vds_mask_t, Syntax *, MatchingRule *,
                               struct berval *value, void *assertion) {
  const auto *sa = static_cast<const SubstringsAssertion *>(assertion);
  std::string_view left = view(value);
  std::string_view initial = view(&sa->ssa_initial), final = view(&sa->ssa_final);

  // Holds the total length of the parts still to be matched and shrinks along with left. It stops
  // parts from sharing bytes: "aba" against initial "ab" and final "ba" needs 4 bytes but has 3,
  // so it fails at once.
  std::size_t need = initial.size() + final.size();
  if (sa->ssa_any != nullptr)
    for (berval *part = sa->ssa_any; part->bv_val != nullptr; part++) need += part->bv_len;

  if (sa->ssa_initial.bv_val != nullptr) {
    if (left.size() < need) return *match = 1, LDAP_SUCCESS;
    if (int cmp = compare_bytes(left, initial, initial.size()); cmp != 0)
      return *match = cmp, LDAP_SUCCESS;
    left.remove_prefix(initial.size());
    need -= initial.size();
  }
  if (sa->ssa_final.bv_val != nullptr) {
    if (left.size() < need) return *match = 1, LDAP_SUCCESS;
    // The size test above guarantees left.size() >= final.size(), so this subtraction cannot wrap.
    if (int cmp = compare_bytes(left.substr(left.size() - final.size()), final, final.size());
        cmp != 0)
      return *match = cmp, LDAP_SUCCESS;
    left.remove_suffix(final.size());
    need -= final.size();
  }
  if (sa->ssa_any != nullptr) {
    // Taking the leftmost occurrence leaves the longest remainder for later parts, so no
    // backtracking is needed. In "xabyab", the part "ab" is found at 1 and leaves "yab", where a
    // following "y" still matches.
    for (berval *p = sa->ssa_any; p->bv_val != nullptr; p++) {
      std::string_view part = view(p);
      if (left.size() < need) return *match = 1, LDAP_SUCCESS;
      if (part.empty()) continue;
      std::size_t at = left.find(part);
      if (at == std::string_view::npos) return *match = 1, LDAP_SUCCESS;
      left.remove_prefix(at + part.size());
      need -= part.size();
    }
  }
  *match = 0;
  return LDAP_SUCCESS;
}

namespace {

// The hash state of every key of one index and kind follows from the bytes of the index's
// prefix, the kind, and the syntax's and the rule's OIDs alone, and a search or an update asks
// for the same few again and again: a thread keeps the last ones it worked out, by those bytes.
struct KeptPreset {
  // Lengths are stored in unsigned char, so this must stay at 255 or below.
  static constexpr std::size_t kRoom = 64;
  bool used;
  unsigned char pre;
  unsigned char prefix_len, syntax_len, rule_len;
  char prefix[kRoom], syntax[kRoom], rule[kRoom];
  StringHashContext state;
};
// The equality state and the three substrings states of a single prefix, syntax and rule already
// fill the slots; a fifth combination displaces the oldest.
constexpr std::size_t kKeptPresets = 4;
struct KeptPresets {
  KeptPreset presets[kKeptPresets];
  std::size_t next;  // the one a new preset takes
};
// Being per thread, the slots need no lock, and zero initialization leaves each one marked unused.
thread_local KeptPresets kept_presets;

bool same_bytes(const char *kept, std::size_t kept_len, const berval &bv) {
  return kept_len == bv.bv_len && (kept_len == 0 || std::memcmp(kept, bv.bv_val, kept_len) == 0);
}

// The order prefix, kind, syntax OID, rule OID is part of what a key means; changing it changes
// every key. A kind of '\0', used for equality, adds no byte.
void compute_preset(StringHashContext *state, const berval &prefix, char pre, Syntax *syntax,
                    MatchingRule *mr) {
  lutil_HASHInit(state);
  if (prefix.bv_len > 0)
    lutil_HASHUpdate(state, reinterpret_cast<const unsigned char *>(prefix.bv_val),
                     prefix.bv_len);
  if (pre != '\0') {
    unsigned char c = static_cast<unsigned char>(pre);
    lutil_HASHUpdate(state, &c, 1);
  }
  lutil_HASHUpdate(state, reinterpret_cast<const unsigned char *>(syntax->ssyn_oid_bv.bv_val),
                   syntax->ssyn_oid_bv.bv_len);
  lutil_HASHUpdate(state, reinterpret_cast<const unsigned char *>(mr->smr_oid_bv.bv_val),
                   mr->smr_oid_bv.bv_len);
}

}  // namespace

void hashPreset(StringHashContext *state, struct berval *prefix, char pre, Syntax *syntax,
                MatchingRule *mr) {
  const berval none{0, nullptr};
  const berval &p = prefix != nullptr ? *prefix : none;
  const berval &so = syntax->ssyn_oid_bv;
  const berval &mo = mr->smr_oid_bv;
  const auto kind = static_cast<unsigned char>(pre);
  KeptPresets &kept = kept_presets;
  for (const KeptPreset &k : kept.presets) {
    if (k.used && k.pre == kind && same_bytes(k.prefix, k.prefix_len, p) &&
        same_bytes(k.syntax, k.syntax_len, so) && same_bytes(k.rule, k.rule_len, mo)) {
      *state = k.state;
      return;
    }
  }
  compute_preset(state, p, pre, syntax, mr);
  constexpr std::size_t room = KeptPreset::kRoom;
  // Text too long for a slot is not kept, but the caller already has its computed state; such
  // presets are simply worked out on each call.
  if (p.bv_len > room || so.bv_len > room || mo.bv_len > room) return;
  KeptPreset &k = kept.presets[kept.next];
  // Replacement goes round by insertion order, and a hit does not refresh a slot.
  kept.next = (kept.next + 1) % kKeptPresets;
  k.used = true;
  k.pre = kind;
  k.prefix_len = static_cast<unsigned char>(p.bv_len);
  k.syntax_len = static_cast<unsigned char>(so.bv_len);
  k.rule_len = static_cast<unsigned char>(mo.bv_len);
  if (p.bv_len != 0) std::memcpy(k.prefix, p.bv_val, p.bv_len);
  if (so.bv_len != 0) std::memcpy(k.syntax, so.bv_val, so.bv_len);
  if (mo.bv_len != 0) std::memcpy(k.rule, mo.bv_val, mo.bv_len);
  k.state = *state;
}

void hashIter(const StringHashContext *preset, unsigned char *digest, const void *bytes,
              ber_len_t len) {
  // Working on a copy leaves the preset ready for the next key, since updating and finishing both
  // alter the state.
  StringHashContext state = *preset;
  lutil_HASHUpdate(&state, static_cast<const unsigned char *>(bytes), len);
  lutil_HASHFinal(digest, &state);
}

// Makes one key per value, in the same order and with duplicates kept. The array must hold at
// least one value and end with a null bv_val.
int octetStringIndexer(vds_mask_t, vds_mask_t, Syntax *syntax, MatchingRule *mr,
                       struct berval *prefix, BervalArray values, BervalArray *keys, void *ctx) {
  std::size_t count = 0;
  while (values[count].bv_val != nullptr) count++;
  BER_ASSERT(count > 0);

  StringHashContext preset;
  hashPreset(&preset, prefix, '\0', syntax, mr);
  BervalArray out = vds_values::new_key_array(count, ctx);
  for (std::size_t i = 0; i < count; i++)
    make_key(&out[i], &preset, values[i].bv_val, values[i].bv_len, ctx);
  *keys = out;
  return LDAP_SUCCESS;
}

// Uses the same '\0' kind as octetStringIndexer, so the key equals the one stored for an equal
// value. Different values can share a 4-byte key, so a hit marks a candidate and not a proven
// match.
int octetStringFilter(vds_mask_t, vds_mask_t, Syntax *syntax, MatchingRule *mr,
                      struct berval *prefix, void *assertion, BervalArray *keys, void *ctx) {
  const auto *value = static_cast<const berval *>(assertion);
  StringHashContext preset;
  hashPreset(&preset, prefix, '\0', syntax, mr);
  BervalArray out = vds_values::new_key_array(1, ctx);
  make_key(&out[0], &preset, value->bv_val, value->bv_len, ctx);
  *keys = out;
  return LDAP_SUCCESS;
}

// Repeated slices are not merged: with anylen 2, "aaaa" yields three identical any-keys. *keys
// becomes NULL when no slice qualifies.
int octetStringSubstringsIndexer(vds_mask_t, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                                 struct berval *prefix, BervalArray values, BervalArray *keys,
                                 void *ctx) {
  SubstringPresets presets(prefix, syntax, mr);
  *keys = collect_substring_keys(
      presets, [&](auto &&emit) { each_value_slice(flags, values, emit); }, ctx);
  return LDAP_SUCCESS;
}

// A NULL *keys means that the assertion's parts were too short, or their kinds not asked for, and
// so says nothing about which values match.
int octetStringSubstringsFilter(vds_mask_t, vds_mask_t flags, Syntax *syntax, MatchingRule *mr,
                                struct berval *prefix, void *assertion, BervalArray *keys,
                                void *ctx) {
  const auto *sa = static_cast<const SubstringsAssertion *>(assertion);
  SubstringPresets presets(prefix, syntax, mr);
  *keys = collect_substring_keys(
      presets, [&](auto &&emit) { each_assertion_slice(flags, sa, emit); }, ctx);
  return LDAP_SUCCESS;
}
