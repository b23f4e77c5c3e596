// BerElement life cycle, buffer growth and the encoder: the typed writers, SEQUENCE and SET
// nesting, ber_printf, flattening and OID text to content bytes.
#include <climits>
#include <cstring>

#include "internal.h"

namespace {

// Largest content of a string or closed constructed element.
constexpr ber_len_t kMaxContent = 0x7FFFFFEE;
// Smallest growth of an element's buffer.
constexpr ber_len_t kMinGrowth = 4060;
// Tag-byte count and outer offset kept in the length area of an open SEQUENCE or SET.
constexpr int kLengthArea = 5;
// Room for the longest tag and length bytes of one element.
constexpr int kMaxHeader = 8 + 9;

// Tag bytes, most significant first, starting with the highest non-zero byte.
int put_tag_bytes(ber_tag_t tag, unsigned char *out) {
  if (tag <= 0xff) {
    out[0] = static_cast<unsigned char>(tag);
    return 1;
  }
  int n = 1;
  while (n < 8 && (tag >> (8 * n)) != 0) ++n;
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(tag >> (8 * (n - 1 - i)));
  return n;
}

// Shortest definite length form.
int put_length_bytes(ber_len_t len, unsigned char *out) {
  if (len <= 0x7f) {
    out[0] = static_cast<unsigned char>(len);
    return 1;
  }
  int n = 1;
  while (n < 8 && (len >> (8 * n)) != 0) ++n;
  out[0] = static_cast<unsigned char>(0x80 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<unsigned char>(len >> (8 * (n - 1 - i)));
  return n + 1;
}

int put_header(ber_tag_t tag, ber_len_t len, unsigned char *out) {
  int n = put_tag_bytes(tag, out);
  return n + put_length_bytes(len, out + n);
}

ber_tag_t or_default(ber_tag_t tag, ber_tag_t fallback) {
  return tag == LBER_DEFAULT ? fallback : tag;
}

int write_bytes(BerElement *ber, const unsigned char *bytes, int len);

// INTEGER and ENUMERATED: the shortest two's-complement form, written in one piece.
int put_integer(BerElement *ber, ber_int_t num, ber_tag_t tag) {
  std::uint32_t bits = static_cast<std::uint32_t>(num);
  std::uint32_t magnitude = num < 0 ? ~bits : bits;
  int n = 1;
  while (n < 4 && (magnitude >> (8 * n - 1)) != 0) ++n;
  unsigned char out[kMaxHeader + 4];
  int h = put_header(tag, static_cast<ber_len_t>(n), out);
  for (int i = 0; i < n; ++i) out[h + i] = static_cast<unsigned char>(bits >> (8 * (n - 1 - i)));
  return write_bytes(ber, out, h + n);
}

// Room for len more bytes at the write position (the open sequence's end when one is open):
// where they go, or nullptr when the buffer cannot grow.
char *room(BerElement *ber, ber_len_t len) {
  char **at = ber->ber_sos_ptr != nullptr ? &ber->ber_sos_ptr : &ber->ber_ptr;
  // The buffer grows before the data would reach its end, so a byte always stays free behind
  // the written data for the NUL of flattening in place and of in-place reads.
  if (len > 0 && static_cast<ber_len_t>(ber->ber_end - *at) <= len &&
      ber_realloc(ber, len) == -1) {
    return nullptr;
  }
  return *at;
}

// Moves the write position past len bytes copied into the room made.
void advance(BerElement *ber, ber_len_t len) {
  (ber->ber_sos_ptr != nullptr ? ber->ber_sos_ptr : ber->ber_ptr) += len;
}

// The few bytes of a header or a small element, copied in at the write position.
int write_bytes(BerElement *ber, const unsigned char *bytes, int len) {
  char *at = room(ber, static_cast<ber_len_t>(len));
  if (at == nullptr) return -1;
  std::memcpy(at, bytes, static_cast<std::size_t>(len));
  advance(ber, static_cast<ber_len_t>(len));
  return len;
}

// A primitive element: room for all of it is made at once, then the header (and a leading
// content byte, for BIT STRINGs) and the content are copied in.
int put_primitive(BerElement *ber, ber_tag_t tag, const unsigned char *lead, int lead_len,
                  const char *content, ber_len_t len) {
  ber_len_t total = len + static_cast<ber_len_t>(lead_len);
  if (total > kMaxContent) return -1;
  unsigned char out[kMaxHeader + 1];
  int h = put_header(tag, total, out);
  if (lead_len > 0) std::memcpy(out + h, lead, static_cast<std::size_t>(lead_len));
  const auto head = static_cast<ber_len_t>(h + lead_len);
  char *at = room(ber, head + len);
  if (at == nullptr) return -1;
  std::memcpy(at, out, head);
  if (len > 0) std::memcpy(at + head, content, len);
  advance(ber, head + len);
  return static_cast<int>(h + total);
}

std::uint32_t get_be32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_be32(std::uint32_t v, unsigned char *p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

int start_constructed(BerElement *ber, ber_tag_t tag) {
  std::uint32_t outer = 0;
  if (ber->ber_sos_ptr != nullptr) {
    if (ber->ber_len > UINT32_MAX) return -1;
    outer = static_cast<std::uint32_t>(ber->ber_len);
  }
  unsigned char out[8 + kLengthArea];
  int n = put_tag_bytes(tag, out);
  out[n] = static_cast<unsigned char>(n);
  put_be32(outer, out + n + 1);
  if (write_bytes(ber, out, n + kLengthArea) == -1) return -1;
  // The write moved the open-sequence pointer when one was open, else the write pointer.
  if (ber->ber_sos_ptr == nullptr) ber->ber_sos_ptr = ber->ber_ptr;
  ber->ber_len = static_cast<ber_len_t>(ber->ber_sos_ptr - kLengthArea - ber->ber_buf);
  return 0;
}

int put_constructed(BerElement *ber) {
  if (ber->ber_sos_ptr == nullptr) return -1;
  auto *area = reinterpret_cast<unsigned char *>(ber->ber_buf + ber->ber_len);
  ber_len_t content = static_cast<ber_len_t>(
      reinterpret_cast<unsigned char *>(ber->ber_sos_ptr) - area - kLengthArea);
  if (content > kMaxContent) return -1;
  int tag_bytes = area[0];
  std::uint32_t outer = get_be32(area + 1);

  int length_bytes = kLengthArea;
  if (ber->ber_options & LBER_USE_DER) {
    unsigned char len[kLengthArea];
    length_bytes = put_length_bytes(content, len);
    std::memcpy(area, len, static_cast<std::size_t>(length_bytes));
    int gap = kLengthArea - length_bytes;
    if (gap > 0) {
      std::memmove(area + length_bytes, area + kLengthArea, content);
      ber->ber_sos_ptr -= gap;
    }
  } else {
    area[0] = 0x84;
    put_be32(static_cast<std::uint32_t>(content), area + 1);
  }

  ber->ber_len = outer;
  if (outer == 0) {
    ber->ber_ptr = ber->ber_sos_ptr;
    ber->ber_sos_ptr = nullptr;
  }
  return static_cast<int>(static_cast<ber_len_t>(tag_bytes + length_bytes) + content);
}

// Logs a text meant for every level, when the element has any debugging on.
void log_any(const BerElement *ber, const char *fmt, int arg) {
  if (ber->ber_debug != 0) ber_pvt_log_printf(LBER_DEBUG_ANY, ber->ber_debug, fmt, arg);
}

// Decimal arc of an OID text, at most limit; advances p.
bool parse_arc(const char *&p, const char *end, std::uint64_t limit, std::uint64_t &value) {
  if (p == end || *p < '0' || *p > '9') return false;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++p;
  }
  return true;
}

// Base 128, most significant group first, continuation bit on every byte but the last.
bool put_subid(std::uint64_t v, unsigned char *&out, const unsigned char *out_end) {
  unsigned char groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  if (out_end - out < n) return false;
  while (n > 1) *out++ = groups[--n] | 0x80;
  *out++ = groups[0];
  return true;
}

}  // namespace

// ---- Life cycle ----------------------------------------------------------------------------

BerElement *ber_alloc_t(int options) {
  auto *ber = static_cast<BerElement *>(ber_memcalloc(1, sizeof(BerElement)));
  if (ber == nullptr) return nullptr;
  ber->ber_valid = LBER_VALID_BERELEMENT;
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_options = static_cast<unsigned short>(options);
  ber->ber_debug = ber_int_options.load(std::memory_order_relaxed);
  return ber;
}

BerElement *ber_alloc(void) { return ber_alloc_t(0); }
BerElement *der_alloc(void) { return ber_alloc_t(LBER_USE_DER); }

// Every field but the header area, which the unit reader fills before it reads any of it.
void ber_init2(BerElement *ber, berval *bv, int options) {
  char *buf = bv != nullptr ? bv->bv_val : nullptr;
  ber->ber_valid = LBER_VALID_BERELEMENT;
  ber->ber_options = static_cast<unsigned short>(static_cast<signed char>(options & 0xff));
  ber->ber_debug = ber_int_options.load(std::memory_order_relaxed);
  ber->ber_tag = LBER_DEFAULT;
  ber->ber_len = 0;
  ber->ber_usertag = 0;
  ber->ber_buf = buf;
  ber->ber_ptr = buf;
  ber->ber_end = bv != nullptr ? buf + bv->bv_len : nullptr;
  ber->ber_sos_ptr = nullptr;
  ber->ber_rwptr = nullptr;
  ber->ber_memctx = nullptr;
}

void ber_init_w_nullc(BerElement *ber, int options) { ber_init2(ber, nullptr, options); }

void ber_free_buf(BerElement *ber) {
  ber_memfree_x(ber->ber_buf, ber->ber_memctx);
  ber->ber_buf = nullptr;
  ber->ber_sos_ptr = nullptr;
  ber->ber_valid = 0;
}

void ber_free(BerElement *ber, int freebuf) {
  if (ber == nullptr) return;
  if (freebuf) ber_free_buf(ber);
  ber_memfree_x(ber, ber->ber_memctx);
}

int ber_realloc(BerElement *ber, ber_len_t len) {
  if (len == static_cast<ber_len_t>(-1)) return -1;
  ber_len_t request = len + 1;
  if (request < kMinGrowth) request = kMinGrowth;
  ber_len_t old_capacity = static_cast<ber_len_t>(ber->ber_end - ber->ber_buf);
  ber_len_t capacity = old_capacity + request;
  if (capacity < old_capacity || capacity > static_cast<ber_len_t>(INT64_MAX)) return -1;

  std::ptrdiff_t ptr_offset = ber->ber_ptr - ber->ber_buf;
  std::ptrdiff_t sos_offset = ber->ber_sos_ptr != nullptr ? ber->ber_sos_ptr - ber->ber_buf : 0;
  char *buf = static_cast<char *>(ber_memrealloc_x(ber->ber_buf, capacity, ber->ber_memctx));
  if (buf == nullptr) return -1;
  ber->ber_buf = buf;
  ber->ber_ptr = buf + ptr_offset;
  if (ber->ber_sos_ptr != nullptr) ber->ber_sos_ptr = buf + sos_offset;
  ber->ber_end = buf + capacity;
  return 0;
}

int ber_write(BerElement *ber, const char *buf, ber_len_t len, int zero) {
  if (zero != 0) {
    if (ber->ber_debug != 0) {
      ber_pvt_log_printf(LBER_DEBUG_ANY, ber->ber_debug, "%s",
                         "ber_write: nonzero 4th argument not supported\n");
    }
    return -1;
  }
  if (len > 0) {
    char *at = room(ber, len);
    if (at == nullptr) return -1;
    std::memcpy(at, buf, len);
    advance(ber, len);
  }
  return static_cast<int>(len);
}

// ---- Writers -------------------------------------------------------------------------------

int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag) {
  return put_integer(ber, num, or_default(tag, LBER_INTEGER));
}

int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag) {
  return put_integer(ber, num, or_default(tag, LBER_ENUMERATED));
}

int ber_put_boolean(BerElement *ber, ber_int_t value, ber_tag_t tag) {
  unsigned char out[kMaxHeader + 1];
  int h = put_header(or_default(tag, LBER_BOOLEAN), 1, out);
  out[h] = value != 0 ? 0xff : 0x00;
  return write_bytes(ber, out, h + 1);
}

int ber_put_null(BerElement *ber, ber_tag_t tag) {
  unsigned char out[kMaxHeader];
  return write_bytes(ber, out, put_header(or_default(tag, LBER_NULL), 0, out));
}

int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) {
  return put_primitive(ber, or_default(tag, LBER_OCTETSTRING), nullptr, 0, str, len);
}

int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag) {
  BER_ASSERT( str != NULL );
  return ber_put_ostring(ber, str, std::strlen(str), tag);
}

int ber_put_berval(BerElement *ber, const berval *bv, ber_tag_t tag) {
  if (bv == nullptr || bv->bv_len == 0) return ber_put_ostring(ber, "", 0, tag);
  return ber_put_ostring(ber, bv->bv_val, bv->bv_len, tag);
}

int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bitlen, ber_tag_t tag) {
  unsigned char padding = static_cast<unsigned char>((8 - bitlen % 8) % 8);
  ber_len_t bytes = bitlen / 8 + (bitlen % 8 != 0 ? 1 : 0);
  return put_primitive(ber, or_default(tag, LBER_BITSTRING), &padding, 1, str, bytes);
}

int ber_start_seq(BerElement *ber, ber_tag_t tag) {
  return start_constructed(ber, or_default(tag, LBER_SEQUENCE));
}

int ber_start_set(BerElement *ber, ber_tag_t tag) {
  return start_constructed(ber, or_default(tag, LBER_SET));
}

int ber_put_seq(BerElement *ber) { return put_constructed(ber); }
int ber_put_set(BerElement *ber) { return put_constructed(ber); }

// ---- ber_printf ----------------------------------------------------------------------------

int ber_printf(BerElement *ber, const char *fmt, ...) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( fmt != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  va_list ap;
  va_start(ap, fmt);
  int rc = 0;
  for (const char *letter = fmt; *letter != '\0'; ++letter) {
    bool keep_tag = false;
    ber_tag_t tag = ber->ber_tag;
    switch (*letter) {
      case '!': {
        BEREncodeCallback *callback = va_arg(ap, BEREncodeCallback *);
        void *arg = va_arg(ap, void *);
        ber->ber_usertag = 0;
        rc = callback(ber, arg);
        keep_tag = ber->ber_usertag != 0;
        break;
      }
      case 'b':
        rc = ber_put_boolean(ber, va_arg(ap, int), tag);
        break;
      case 'e':
        rc = ber_put_enum(ber, va_arg(ap, int), tag);
        break;
      case 'i':
        rc = ber_put_int(ber, va_arg(ap, int), tag);
        break;
      case 'n':
        rc = ber_put_null(ber, tag);
        break;
      case 'N':
        rc = 0;
        break;
      case 'o': {
        const char *bytes = va_arg(ap, const char *);
        ber_len_t len = va_arg(ap, ber_len_t);
        rc = ber_put_ostring(ber, bytes, len, tag);
        break;
      }
      case 'O': {
        const berval *bv = va_arg(ap, const berval *);
        if (bv != nullptr) rc = ber_put_berval(ber, bv, tag);
        break;
      }
      case 's':
        rc = ber_put_string(ber, va_arg(ap, const char *), tag);
        break;
      case 'B':
      case 'X': {
        const char *bytes = va_arg(ap, const char *);
        ber_len_t bits = va_arg(ap, ber_len_t);
        rc = ber_put_bitstring(ber, bytes, bits, tag);
        break;
      }
      case 't':
        ber->ber_tag = va_arg(ap, ber_tag_t);
        keep_tag = true;
        break;
      case 'v': {
        char **strings = va_arg(ap, char **);
        for (; strings != nullptr && *strings != nullptr; ++strings) {
          if ((rc = ber_put_string(ber, *strings, tag)) == -1) break;
        }
        break;
      }
      case 'V': {
        BervalVector vector = va_arg(ap, BervalVector);
        for (; vector != nullptr && *vector != nullptr; ++vector) {
          if ((rc = ber_put_berval(ber, *vector, tag)) == -1) break;
        }
        break;
      }
      case 'W': {
        BervalArray array = va_arg(ap, BervalArray);
        for (; array != nullptr && array->bv_val != nullptr; ++array) {
          if ((rc = ber_put_berval(ber, array, tag)) == -1) break;
        }
        break;
      }
      case '{':
        rc = ber_start_seq(ber, tag);
        break;
      case '[':
        rc = ber_start_set(ber, tag);
        break;
      case '}':
      case ']':
        rc = ber_put_seq(ber);
        break;
      default:
        log_any(ber, "ber_printf: unknown fmt %c\n", *letter);
        rc = -1;
        break;
    }
    if (!keep_tag) ber->ber_tag = LBER_DEFAULT;
    if (rc == -1) break;
  }
  va_end(ap);
  return rc;
}

// ---- Output and OIDs -----------------------------------------------------------------------

int ber_flatten2(BerElement *ber, berval *bv, int alloc) {
  BER_ASSERT( bv != NULL );
  if (ber == nullptr) {
    BER_BVZERO(bv);
    return 0;
  }
  if (ber->ber_sos_ptr != nullptr) return -1;
  ber_len_t len = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
  if (alloc) {
    char *copy = static_cast<char *>(ber_memalloc_x(len + 1, ber->ber_memctx));
    if (copy == nullptr) return -1;
    if (len > 0) std::memcpy(copy, ber->ber_buf, len);
    copy[len] = '\0';
    bv->bv_val = copy;
  } else if (ber->ber_buf != nullptr) {
    *ber->ber_ptr = '\0';
    bv->bv_val = ber->ber_buf;
  } else {
    static char empty[1] = "";
    bv->bv_val = empty;
  }
  bv->bv_len = len;
  return 0;
}

int ber_flatten(BerElement *ber, berval **bvp) {
  BER_ASSERT( bvp != NULL );
  BER_ASSERT( ber != NULL );
  auto *bv = static_cast<berval *>(ber_memalloc_x(sizeof(berval), ber->ber_memctx));
  if (bv == nullptr) return -1;
  if (ber_flatten2(ber, bv, 1) == -1) {
    ber_memfree_x(bv, ber->ber_memctx);
    return -1;
  }
  *bvp = bv;
  return 0;
}

int ber_encode_oid(berval *in, berval *out) {
  if (out->bv_val == nullptr || out->bv_len < in->bv_len / 2) return -1;
  const char *p = in->bv_val;
  const char *end = p + in->bv_len;
  auto *o = reinterpret_cast<unsigned char *>(out->bv_val);
  const unsigned char *o_end = o + out->bv_len;

  std::uint64_t first = 0;
  std::uint64_t second = 0;
  if (!parse_arc(p, end, UINT64_MAX, first) || first > 2) return -1;
  if (p == end || *p++ != '.') return -1;
  std::uint64_t second_limit = first < 2 ? 39 : UINT64_MAX - 208;
  if (!parse_arc(p, end, second_limit, second)) return -1;
  if (!put_subid(first * 40 + second, o, o_end)) return -1;

  while (p < end) {
    std::uint64_t arc = 0;
    if (*p++ != '.' || !parse_arc(p, end, UINT64_MAX - 128, arc)) return -1;
    if (!put_subid(arc, o, o_end)) return -1;
  }
  out->bv_len = static_cast<ber_len_t>(o - reinterpret_cast<unsigned char *>(out->bv_val));
  return 0;
}
