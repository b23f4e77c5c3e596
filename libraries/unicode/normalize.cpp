// Normalisation form KC of UTF-8 values, with optional case folding and the approximate form,
// and the comparison of two values as if both were normalised. Runs of ASCII are copied (and
// folded) byte by byte; only the runs of other characters, each with the ASCII character before
// it as a possible base, go through the Unicode tables.
#include <vds/unicode.h>

#include <climits>
#include <cstring>

namespace {

using std::uint32_t;

// Value bits a lead byte carries, by sequence length.
constexpr unsigned char kLeadMask[7] = {0, 0x7f, 0x1f, 0x0f, 0x07, 0x03, 0x01};

// Free room the exact form keeps in the output before it writes a code point: one encoded
// code point (at most six bytes) and the NUL.
constexpr long kOutputReserve = 7;

inline unsigned char byte_at(const char *s, long i) { return static_cast<unsigned char>(s[i]); }

inline char fold_ascii(char c, bool fold) {
  return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Releases on every path what one normalisation allocated, unless handed over.
struct NormalizeBuffers {
  void *ctx;
  char *out = nullptr;
  uint32_t *ucs = nullptr;
  uint32_t *decomposed = nullptr;
  berval *record = nullptr;  // allocated by this call

  ~NormalizeBuffers() {
    ber_memfree_x(decomposed, ctx);
    ber_memfree_x(ucs, ctx);
    ber_memfree_x(out, ctx);
    ber_memfree_x(record, ctx);
  }
};

// Decodes the character at s[i] of a value of len bytes with the strict length rule; 0 for an
// ASCII byte, -1 when the bytes are not valid UTF-8, else its length with the code point in
// *code.
int decode_strict(const char *s, long i, long len, uint32_t *code) {
  unsigned char lead = byte_at(s, i);
  if (lead < 0x80) return 0;
  int clen = ldap_utf8_lentab[lead ^ 0x80];
  if (clen == 0 || clen > len - i) return -1;
  if (clen >= 3 && (byte_at(s, i + 1) & static_cast<unsigned char>(ldap_utf8_mintab[lead & 0x1f])) == 0)
    return -1;
  uint32_t c = lead & kLeadMask[clen];
  for (int k = 1; k < clen; k++) {
    unsigned char b = byte_at(s, i + k);
    if ((b & 0xc0) != 0x80) return -1;
    c = (c << 6) | (b & 0x3f);
  }
  *code = c;
  return clen;
}

bool grow_output(NormalizeBuffers &b, long *outsize, long size) {
  void *p = ber_memrealloc_x(b.out, static_cast<ber_len_t>(size), b.ctx);
  if (p == nullptr) return false;
  b.out = static_cast<char *>(p);
  *outsize = size;
  return true;
}

// Decodes a value of len bytes into ucs with the lenient length rule; the count, or -1 for
// invalid UTF-8.
long decode_lenient(const char *s, long len, uint32_t *ucs) {
  long n = 0;
  for (long i = 0; i < len;) {
    int clen = ldap_utf8_charlen(s + i);
    if (clen == 0 || clen > len - i) return -1;
    ldap_ucs4_t c = ldap_x_utf8_to_ucs4(s + i);
    if (c == LDAP_UCS4_INVALID) return -1;
    ucs[n++] = static_cast<uint32_t>(c);
    i += clen;
  }
  return n;
}

// Compatibility decomposition and canonical composition of ucs[0..n) into a new array; the
// new count, or -1 when memory runs out.
long compose_new(const uint32_t *ucs, long n, uint32_t **out, void *ctx) {
  *out = nullptr;
  if (n == 0) return 0;
  int outlen;
  if (uccompatdecomp(ucs, static_cast<int>(n), out, &outlen, ctx) < 0) return -1;
  return uccanoncomp(*out, outlen);
}

int clamp_difference(long long d) {
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}

}  // namespace

berval *UTF8bvnormalize(berval *bv, berval *newbv, unsigned flags, void *ctx) {
  if (bv == nullptr) return nullptr;
  if (bv->bv_len == 0) return ber_dupbv_x(newbv, bv, ctx);
  // Counts below are signed 32-bit, as the decomposition functions take them.
  if (bv->bv_len > static_cast<ber_len_t>(INT_MAX)) return nullptr;

  const bool fold = (flags & UCNORM_CASEFOLD) != 0;
  const bool approx = (flags & UCNORM_APPROX) != 0;
  const char *s = bv->bv_val;
  const long len = static_cast<long>(bv->bv_len);

  NormalizeBuffers b{ctx};
  berval *result = newbv;
  if (result == nullptr) {
    b.record = static_cast<berval *>(ber_memalloc_x(sizeof(berval), ctx));
    if (b.record == nullptr) return nullptr;
    result = b.record;
  }

  // Leading ASCII. The byte before the first non-ASCII byte may be the base of a combining
  // sequence, so it joins the first run instead of being copied here.
  long i = 1;
  while (i < len && byte_at(s, i) < 0x80) i++;
  long outsize = len + kOutputReserve;
  long outpos = 0;
  if (byte_at(s, 0) >= 0x80) {
    i = 0;
  } else if (i == len && !fold) {
    if (ber_str2bv_x(s, static_cast<ber_len_t>(len), 1, result, ctx) == nullptr) return nullptr;
    b.record = nullptr;
    return result;
  }
  b.out = static_cast<char *>(ber_memalloc_x(static_cast<ber_len_t>(outsize), ctx));
  if (b.out == nullptr) return nullptr;
  if (i > 0) {
    long copied = i == len ? len : i - 1;
    for (; outpos < copied; outpos++) b.out[outpos] = fold_ascii(s[outpos], fold);
  }

  if (i < len) {
    b.ucs = static_cast<uint32_t *>(
        ber_memalloc_x(static_cast<ber_len_t>(len) * sizeof(uint32_t), ctx));
    if (b.ucs == nullptr) return nullptr;
    long ucslen = 0;
    if (i > 0) b.ucs[ucslen++] = static_cast<unsigned char>(fold_ascii(s[i - 1], fold));

    for (;;) {
      // One run: the characters up to the next ASCII byte.
      while (i < len) {
        uint32_t code;
        int clen = decode_strict(s, i, len, &code);
        if (clen < 0) return nullptr;
        if (clen == 0) break;
        i += clen;
        b.ucs[ucslen++] = fold ? uctolower(code) : code;
      }

      // Always the compatibility decomposition, whatever the flags.
      int count;
      if (uccompatdecomp(b.ucs, static_cast<int>(ucslen), &b.decomposed, &count, ctx) < 0)
        return nullptr;
      if (!approx) count = uccanoncomp(b.decomposed, count);
      for (int j = 0; j < count; j++) {
        uint32_t code = b.decomposed[j];
        if (approx && code >= 0x80) continue;
        if (outsize - outpos < kOutputReserve &&
            !grow_output(b, &outsize, (count - j) + outpos + kOutputReserve - 1))
          return nullptr;
        if (approx) {
          b.out[outpos++] = static_cast<char>(code);
        } else {
          outpos += ldap_x_ucs4_to_utf8(static_cast<ldap_ucs4_t>(code), b.out + outpos);
        }
      }
      ber_memfree_x(b.decomposed, ctx);
      b.decomposed = nullptr;
      if (i == len) break;

      // An ASCII byte is next: copy the ASCII run, keeping back its last byte when another
      // run follows.
      if (len - i >= outsize - outpos && !grow_output(b, &outsize, len - i + outpos + 1))
        return nullptr;
      for (; i + 1 < len && byte_at(s, i + 1) < 0x80; i++)
        b.out[outpos++] = fold_ascii(s[i], fold);
      if (i + 1 == len) {
        b.out[outpos++] = fold_ascii(s[i], fold);
        break;
      }
      ucslen = 0;
      b.ucs[ucslen++] = static_cast<unsigned char>(fold_ascii(s[i], fold));
      i++;
    }
  }

  BER_ASSERT(outpos < outsize);
  b.out[outpos] = '\0';
  result->bv_val = b.out;
  result->bv_len = static_cast<ber_len_t>(outpos);
  b.out = nullptr;
  b.record = nullptr;
  return result;
}

int UTF8bvnormcmp(berval *bv1, berval *bv2, unsigned flags, void *ctx) {
  if (bv1 == nullptr) return bv2 == nullptr ? 0 : -1;
  if (bv2 == nullptr) return 1;
  long long l1 = static_cast<long long>(bv1->bv_len);
  long long l2 = static_cast<long long>(bv2->bv_len);
  long long n = l1 < l2 ? l1 : l2;
  if (n == 0) return l1 > 0 ? 1 : (l2 > 0 ? -1 : 0);

  const bool fold = (flags & UCNORM_CASEFOLD) != 0;
  const char *s1 = bv1->bv_val;
  const char *s2 = bv2->bv_val;

  // ASCII fast loop. A difference is final unless a non-ASCII byte follows on either side: a
  // combining character there may still change the order.
  long long i = 0;
  bool differs = false;
  while (i < n && byte_at(s1, i) < 0x80 && byte_at(s2, i) < 0x80) {
    int res = static_cast<signed char>(fold_ascii(s1[i], fold)) -
              static_cast<signed char>(fold_ascii(s2[i], fold));
    i++;
    if (res != 0) {
      bool more1 = i < l1 && byte_at(s1, i) >= 0x80;
      bool more2 = i < l2 && byte_at(s2, i) >= 0x80;
      if (!more1 && !more2) return res;
      differs = true;
      break;
    }
  }
  if (i > 0) {
    if (!differs && i == n && (l1 == n || byte_at(s1, n) < 0x80) &&
        (l2 == n || byte_at(s2, n) < 0x80))
      return clamp_difference(l1 - l2);
    // The base character rejoins the comparison.
    s1 += i - 1;
    s2 += i - 1;
    l1 -= i - 1;
    l2 -= i - 1;
  }

  // Counts below are signed 32-bit, as the decomposition functions take them.
  if (l1 > INT_MAX || l2 > INT_MAX) return l1 > l2 ? 1 : -1;
  const bool first_composed = (flags & UCNORM_FIRST_COMPOSED) != 0;
  const bool second_composed = (flags & UCNORM_SECOND_COMPOSED) != 0;
  const int by_length = l1 > l2 ? 1 : -1;

  long long size = first_composed || l1 > l2 ? l1 : l2;
  uint32_t *ucs = static_cast<uint32_t *>(
      ber_memalloc_x(static_cast<ber_len_t>(size) * sizeof(uint32_t), ctx));
  if (ucs == nullptr) return by_length;

  long count1 = decode_lenient(s1, static_cast<long>(l1), ucs);
  if (count1 < 0) {
    ber_memfree_x(ucs, ctx);
    return -1;
  }
  uint32_t *ucs1;  // value 1's code points
  uint32_t *buf2;  // where value 2 is decoded
  if (first_composed) {
    ucs1 = ucs;
    buf2 = static_cast<uint32_t *>(
        ber_memalloc_x(static_cast<ber_len_t>(l2) * sizeof(uint32_t), ctx));
    if (buf2 == nullptr) {
      ber_memfree_x(ucs1, ctx);
      return by_length;
    }
  } else {
    count1 = compose_new(ucs, count1, &ucs1, ctx);
    if (count1 < 0) {
      ber_memfree_x(ucs, ctx);
      return by_length;
    }
    buf2 = ucs;
  }

  long count2 = decode_lenient(s2, static_cast<long>(l2), buf2);
  if (count2 < 0) {
    ber_memfree_x(buf2, ctx);
    ber_memfree_x(ucs1, ctx);
    return 1;
  }
  uint32_t *ucs2 = buf2;
  if (!second_composed) {
    count2 = compose_new(buf2, count2, &ucs2, ctx);
    ber_memfree_x(buf2, ctx);
    if (count2 < 0) {
      ber_memfree_x(ucs1, ctx);
      return by_length;
    }
  }

  long shorter = count1 < count2 ? count1 : count2;
  int res = fold ? ucstrncasecmp(ucs1, ucs2, static_cast<std::size_t>(shorter))
                 : ucstrncmp(ucs1, ucs2, static_cast<std::size_t>(shorter));
  ber_memfree_x(ucs1, ctx);
  ber_memfree_x(ucs2, ctx);
  if (res != 0) return res;
  if (count1 == count2) return 0;
  return count1 > count2 ? 1 : -1;
}
