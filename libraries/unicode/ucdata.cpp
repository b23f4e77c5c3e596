// Look-ups on the constant character tables: properties, case mappings, decompositions with
// canonical ordering, compositions, combining classes and numeric values. Every look-up is a
// bisection over a sorted table.
#include <vds/unicode.h>

#include "uctables.h"

#include <cstring>

namespace {

using std::uint32_t;

constexpr uint32_t kHangulSBase = 0xAC00;
constexpr uint32_t kHangulLBase = 0x1100;
constexpr uint32_t kHangulVBase = 0x1161;
// One below the first trailing consonant, so that index 0 can stand for "no trailing consonant";
// that is also why the count of 28 is one more than the 27 real ones.
constexpr uint32_t kHangulTBase = 0x11A7;
constexpr uint32_t kHangulLCount = 19;
constexpr uint32_t kHangulVCount = 21;
constexpr uint32_t kHangulTCount = 28;
constexpr uint32_t kHangulNCount = kHangulVCount * kHangulTCount;  // 588
constexpr uint32_t kHangulSCount = kHangulLCount * kHangulNCount;  // 11172

// Lies outside 0 to 9, so a failed digit look-up cannot be mistaken for a digit.
constexpr int kNoValue = -111;

// 1 when code lies in one of property p's ranges.
int ucprop_lookup(uint32_t code, uint32_t p) {
  using uctables::prop_offsets;
  // 0xFFFF marks a property without ranges. Such entries are also skipped when looking for the
  // end, and the entry at kPropCount closes the last property's ranges.
  if (prop_offsets[p] == 0xFFFF) return 0;
  // The ranges end where the next property with ranges begins.
  uint32_t end = p + 1;
  while (end < uctables::kPropCount && prop_offsets[end] == 0xFFFF) end++;
  long l = prop_offsets[p];
  long r = static_cast<long>(prop_offsets[end]) - 1;
  while (l <= r) {
    long m = (l + r) >> 1;
    // Ranges are pairs of first and last code point, so the middle is rounded down to an even
    // index. With l = 4 and r = 9, m stays 6 and the pair at 6 and 7 is tested.
    m -= m & 1;
    if (code > uctables::prop_ranges[m + 1]) {
      l = m + 2;
    } else if (code < uctables::prop_ranges[m]) {
      r = m - 2;
    } else {
      return 1;
    }
  }
  return 0;
}

// Column field of the case-table entry of code among entries l to r, or code itself.
uint32_t uccase_lookup(uint32_t code, long l, long r, int field) {
  // An empty block gives r below l, so the loop is skipped and the code point maps to itself.
  while (l <= r) {
    long m = (l + r) >> 1;
    const uint32_t *entry = &uctables::case_map[m * 3];
    if (code > entry[0]) {
      l = m + 1;
    } else if (code < entry[0]) {
      r = m - 1;
    } else {
      return entry[field];
    }
  }
  return code;
}

// The three blocks of the case table, by entry index.
constexpr long kLowerOnlyFirst = 0;
// Entries are three words with the code point first. Going by the look-ups below, block one is
// searched for upper-case letters (lower, title), block two for lower-case letters (upper, title)
// and block three for the rest (upper, lower). Each block must be sorted by itself.
constexpr long kUpperOnlyFirst = uctables::kCaseBlock1;
constexpr long kBothFirst = uctables::kCaseBlock1 + uctables::kCaseBlock2;
constexpr long kCaseLast = uctables::kCaseEntries - 1;

// Mapping of code in a decomposition table (nodes of size words and a closing word).
int decomp_lookup(uint32_t code, const uint32_t *nodes, uint32_t size, const uint32_t *map,
                  uint32_t *num, const uint32_t **decomp) {
  // Nodes are pairs of a code point and the start of its mapping in `map`. On a hit *decomp points
  // into the constant table, so callers must neither free nor change it.
  if (code < nodes[0]) return 0;
  long l = 0;
  long r = static_cast<long>(size) - 1;
  while (l <= r) {
    long m = (l + r) >> 1;
    m -= m & 1;
    if (code > nodes[m]) {
      l = m + 2;
    } else if (code < nodes[m]) {
      r = m - 2;
    } else {
      uint32_t start = nodes[m + 1];
      // A mapping ends where the next one starts; the last node has no successor and uses the
      // closing word. With size 6, the node at 2 ends at nodes[5] and the node at 4 at nodes[6].
      uint32_t end = static_cast<uint32_t>(m) + 2 < size ? nodes[m + 3] : nodes[size];
      *num = end - start;
      *decomp = &map[start];
      return 1;
    }
  }
  return 0;
}

// Grows *buf to hold size code points; frees it and empties it on failure.
bool grow(uint32_t **buf, long size, void *ctx) {
  void *p = ber_memrealloc_x(*buf, static_cast<ber_len_t>(size) * sizeof(uint32_t), ctx);
  if (p == nullptr) {
    // The old block is still allocated when the reallocation fails, so it is released here and
    // callers can simply return.
    ber_memfree_x(*buf, ctx);
    *buf = nullptr;
    return false;
  }
  *buf = static_cast<uint32_t *>(p);
  return true;
}

// Appends code to out[0..*used) in canonical order: a non-starter moves back past every code
// point of a higher class; starters and equal classes stop it, so equal classes keep their
// input order.
void place_ordered(uint32_t *out, long *used, uint32_t code) {
  // The caller must have made room for one more code point. With a base, a mark of class 230 and
  // then one of class 220, the new mark goes in at index 1 and the 230 mark shifts to index 2.
  unsigned int cl = uccombining_class(code);
  long k = *used;
  if (cl != 0) {
    while (k > 0 && uccombining_class(out[k - 1]) > cl) k--;
    std::memmove(&out[k + 1], &out[k], static_cast<std::size_t>(*used - k) * sizeof(uint32_t));
  }
  out[k] = code;
  (*used)++;
}

// Returns the length, or -1 when memory runs out or the input is empty, so callers handle empty
// values first. On success the caller owns *out and frees it with the same ctx.
int uccanoncompatdecomp(const uint32_t *in, int inlen, uint32_t **out, int *outlen,
                        bool compat, void *ctx) {
  *out = nullptr;
  *outlen = -1;
  if (inlen <= 0) return -1;
  long size = static_cast<long>(inlen) * 2;
  uint32_t *buf = static_cast<uint32_t *>(
      ber_memalloc_x(static_cast<ber_len_t>(size) * sizeof(uint32_t), ctx));
  if (buf == nullptr) return -1;
  long used = 0;
  for (long j = 0; j < inlen; j++) {
    uint32_t num;
    const uint32_t *mapping;
    uint32_t hangul[3];
    // Each form consults one table, with no fall-back from compatibility to canonical. Mappings
    // are stored as found and not looked up again, so the tables must hold full decompositions.
    int found = compat ? uckdecomp(in[j], &num, &mapping) : ucdecomp(in[j], &num, &mapping);
    bool is_hangul = false;
    if (!found && ucdecomp_hangul(in[j], &num, hangul)) {
      found = 1;
      is_hangul = true;
      mapping = hangul;
    }
    if (found) {
      if (size - used < static_cast<long>(num)) {
        // Leaves room for this mapping and one code point for each input still to come. With inlen
        // 4, j 1, used 6 and num 5, the size becomes 6 + 5 + 2 = 13.
        size = used + num + inlen - j - 1;
        if (!grow(&buf, size, ctx)) return -1;
      }
      for (uint32_t k = 0; k < num; k++) {
        if (is_hangul) {
          // Jamo are starters of class 0, so they can be appended without the ordering step.
          buf[used++] = mapping[k];
        } else {
          place_ordered(buf, &used, mapping[k]);
        }
      }
    } else {
      if (used == size) {
        size = used + inlen - j;
        if (!grow(&buf, size, ctx)) return -1;
      }
      place_ordered(buf, &used, in[j]);
    }
  }
  *out = buf;
  *outlen = static_cast<int>(used);
  return *outlen;
}

}  // namespace

int ucisprop(uint32_t code, uint32_t mask1, uint32_t mask2) {
  if (mask1 == 0 && mask2 == 0) return 0;
  for (uint32_t p = 0; p < 32; p++)
    if ((mask1 & (1u << p)) != 0 && ucprop_lookup(code, p)) return 1;
  // Bit 0 of mask2 is property 32, so bit 2 selects property 34. One matching property from either
  // mask is enough.
  for (uint32_t p = 32; p < uctables::kPropCount; p++)
    if ((mask2 & (1u << (p - 32))) != 0 && ucprop_lookup(code, p)) return 1;
  return 0;
}

uint32_t uctolower(uint32_t code) {
  // Letters already in lower case return early. The remaining two look-ups go to different blocks,
  // whose columns differ: the lower-case form is column 1 in the first and column 2 in the third.
  if (ucisprop(code, UC_LL, 0)) return code;
  if (ucisprop(code, UC_LU, 0)) return uccase_lookup(code, kLowerOnlyFirst, kUpperOnlyFirst - 1, 1);
  return uccase_lookup(code, kBothFirst, kCaseLast, 2);
}

uint32_t uctoupper(uint32_t code) {
  if (ucisprop(code, UC_LU, 0)) return code;
  if (ucisprop(code, UC_LL, 0)) return uccase_lookup(code, kUpperOnlyFirst, kBothFirst - 1, 1);
  return uccase_lookup(code, kBothFirst, kCaseLast, 1);
}

uint32_t uctotitle(uint32_t code) {
  if (ucisprop(code, UC_LT, 0)) return code;
  if (ucisprop(code, UC_LU, 0)) return uccase_lookup(code, kLowerOnlyFirst, kUpperOnlyFirst - 1, 2);
  return uccase_lookup(code, kUpperOnlyFirst, kBothFirst - 1, 2);
}

int ucdecomp(uint32_t code, uint32_t *num, const uint32_t **decomp) {
  return decomp_lookup(code, uctables::dcmp_nodes, uctables::kDcmpNodeWords, uctables::dcmp_map,
                       num, decomp);
}

int uckdecomp(uint32_t code, uint32_t *num, const uint32_t **decomp) {
  return decomp_lookup(code, uctables::kdcmp_nodes, uctables::kKdcmpNodeWords,
                       uctables::kdcmp_map, num, decomp);
}

int ucdecomp_hangul(uint32_t code, uint32_t *num, uint32_t decomp[3]) {
  if (code < kHangulSBase || code >= kHangulSBase + kHangulSCount) return 0;
  // U+D55C gives s = 10588: 10588 / 588 = 18, the remainder 4 / 28 = 0, and 10588 % 28 = 4, hence
  // U+1112, U+1161, U+11AB. When the last index is 0, decomp[2] is still written but *num is 2.
  uint32_t s = code - kHangulSBase;
  decomp[0] = kHangulLBase + s / kHangulNCount;
  decomp[1] = kHangulVBase + (s % kHangulNCount) / kHangulTCount;
  decomp[2] = kHangulTBase + s % kHangulTCount;
  *num = s % kHangulTCount != 0 ? 3 : 2;
  return 1;
}

int uccanondecomp(const uint32_t *in, int inlen, uint32_t **out, int *outlen, void *ctx) {
  return uccanoncompatdecomp(in, inlen, out, outlen, false, ctx);
}

int uccompatdecomp(const uint32_t *in, int inlen, uint32_t **out, int *outlen, void *ctx) {
  return uccanoncompatdecomp(in, inlen, out, outlen, true, ctx);
}

int uccomp(uint32_t node1, uint32_t node2, uint32_t *comp) {
  long l = 0;
  long r = static_cast<long>(uctables::kCompWords) - 1;
  while (l <= r) {
    long m = ((l + r) >> 1);
    m -= m & 3;
    const uint32_t *entry = &uctables::comp[m];
    // Entries are four words, sorted by the pair in words 2 and 3, with the composite in word 0.
    // The next test may compare node2 alone, because by then node1 is either smaller or equal.
    if (node1 > entry[2] || (node1 == entry[2] && node2 > entry[3])) {
      l = m + 4;
    } else if (node1 < entry[2] || node2 < entry[3]) {
      r = m - 4;
    } else {
      *comp = entry[0];
      return 1;
    }
  }
  return 0;
}

int uccomp_hangul(uint32_t *str, int len) {
  if (len <= 0) return 0;
  uint32_t last = str[0];
  int rlen = 1;
  for (int i = 1; i < len; i++) {
    uint32_t ch = str[i];
    // The subtractions are unsigned, so a code point below its base wraps to a huge index and
    // fails the range check.
    uint32_t lindex = last - kHangulLBase;
    uint32_t vindex = ch - kHangulVBase;
    if (lindex < kHangulLCount && vindex < kHangulVCount) {
      // U+1112 and U+1161 give indices 18 and 0, hence U+D558. It stays in `last`, so a following
      // U+11AB (index 4) makes it U+D55C.
      last = kHangulSBase + (lindex * kHangulVCount + vindex) * kHangulTCount;
      str[rlen - 1] = last;
      continue;
    }
    uint32_t sindex = last - kHangulSBase;
    uint32_t tindex = ch - kHangulTBase;
    // Only a syllable without a trailing consonant, whose index is a multiple of 28, can take one,
    // and index 0 is no consonant.
    if (sindex < kHangulSCount && sindex % kHangulTCount == 0 && tindex >= 1 &&
        tindex < kHangulTCount) {
      last += tindex;
      str[rlen - 1] = last;
      continue;
    }
    last = ch;
    str[rlen++] = ch;
  }
  return rlen;
}

// Composes in place and returns the new length. The input must be decomposed and in canonical
// order; copos never passes i, so no unread code point is overwritten.
int uccanoncomp(uint32_t *str, int len) {
  if (len <= 0) return 0;
  int stpos = 0;
  int copos = 1;
  uint32_t starter = str[0];
  // A first code point that is no starter can never be composed with what follows it.
  unsigned int lastclass = uccombining_class(starter) != 0 ? 256 : 0;
  for (int i = 1; i < len; i++) {
    uint32_t ch = str[i];
    unsigned int chclass = uccombining_class(ch);
    uint32_t composite;
    // `lastclass` is the class of the last code point kept after the starter. A mark of equal or
    // higher class in between blocks composition: after a kept 220, another 220 is blocked but a
    // 230 may compose. A composed mark vanishes, so it leaves `lastclass` alone.
    if (uccomp(starter, ch, &composite) && (lastclass < chclass || lastclass == 0)) {
      str[stpos] = composite;
      starter = composite;
    } else {
      if (chclass == 0) {
        stpos = copos;
        starter = ch;
      }
      lastclass = chclass;
      str[copos++] = ch;
    }
  }
  // Hangul syllables are composed by arithmetic in a second pass over the shortened array.
  return uccomp_hangul(str, copos);
}

unsigned int uccombining_class(uint32_t code) {
  long l = 0;
  long r = static_cast<long>(uctables::kCmclWords) - 1;
  while (l <= r) {
    long m = (l + r) >> 1;
    // Entries are triples of first, last and class, so the middle is rounded down to a multiple of
    // 3. Code points in no range get class 0, which makes them starters.
    m -= m % 3;
    const uint32_t *range = &uctables::cmcl[m];
    if (code > range[1]) {
      l = m + 3;
    } else if (code < range[0]) {
      r = m - 3;
    } else {
      return range[2];
    }
  }
  return 0;
}

int ucnumber_lookup(uint32_t code, UcNumber *num) {
  long l = 0;
  long r = static_cast<long>(uctables::kNumWords) - 1;
  while (l <= r) {
    long m = (l + r) >> 1;
    m -= m & 1;
    if (code > uctables::num_nodes[m]) {
      l = m + 2;
    } else if (code < uctables::num_nodes[m]) {
      r = m - 2;
    } else {
      // The second word of a node is an index into num_vals, where numerator and denominator stand
      // side by side.
      const std::int16_t *value = &uctables::num_vals[uctables::num_nodes[m + 1]];
      num->numerator = value[0];
      num->denominator = value[1];
      return 1;
    }
  }
  return 0;
}

int ucdigit_lookup(uint32_t code, int *digit) {
  UcNumber num;
  // Fractions and numbers above 9 are not digits: 1/2 fails on its denominator and 10 on its
  // numerator. *digit is then left untouched.
  if (!ucnumber_lookup(code, &num) || num.denominator != 1 || num.numerator < 0 ||
      num.numerator > 9)
    return 0;
  *digit = num.numerator;
  return 1;
}

UcNumber ucgetnumber(uint32_t code) {
  UcNumber num = {kNoValue, kNoValue};
  // The result can be ignored because a miss leaves `num` as preset, with kNoValue in both fields.
  ucnumber_lookup(code, &num);
  return num;
}

int ucgetdigit(uint32_t code) {
  int digit = kNoValue;
  ucdigit_lookup(code, &digit);
  return digit;
}

// The tables are constants built into the program, so loading, unloading and reloading have
// nothing to do and the arguments are ignored.
int ucdata_load(const char *, int) { return 0; }

void ucdata_unload(int) {}

int ucdata_reload(const char *, int) { return 0; }
