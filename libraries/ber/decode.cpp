// The decoder: tags and lengths, the typed readers, the array reader, the member walk, OID
// contents to text, and ber_scanf with its clean-up after a failure.
//
// Reading a value in place writes a NUL behind it, over the first byte of the next element, so
// every move of the read pointer to an element start keeps that byte in the cached tag, and the
// tag reader takes it from there whenever the read pointer is not at the buffer start.
#include <cstring>

#include "internal.h"

namespace {

constexpr int kMaxTagBytes = 8;
constexpr int kMaxLengthBytes = 8;

const unsigned char *uptr(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

// Reads the identifier at the read pointer; rest gets the position behind it and the bytes
// left. Nothing moves.
ber_tag_t tag_and_rest(const BerElement *ber, berval *rest) {
  const char *p = ber->ber_ptr;
  const char *end = ber->ber_end;
  rest->bv_val = const_cast<char *>(p);
  rest->bv_len = 0;
  if (p == nullptr || p >= end) return LBER_DEFAULT;
  ber_tag_t tag = p == ber->ber_buf ? *uptr(p) : (ber->ber_tag & 0xff);
  ++p;
  if ((tag & 0x1f) == 0x1f) {
    for (int i = 1;; ++i) {
      if (p >= end) {
        rest->bv_val = const_cast<char *>(p);
        return LBER_DEFAULT;
      }
      unsigned char byte = *uptr(p++);
      tag = tag << 8 | byte;
      if ((byte & 0x80) == 0) break;
      if (i == kMaxTagBytes - 1) {
        rest->bv_val = const_cast<char *>(p);
        return LBER_DEFAULT;
      }
    }
  }
  rest->bv_val = const_cast<char *>(p);
  rest->bv_len = static_cast<ber_len_t>(end - p);
  return tag;
}

// Kinds of the array reader.
enum class ArrayKind { kStrings, kBervalArray, kBervalVector, kRecords };

struct ArrayRequest {
  ArrayKind kind;
  int option;          // string options of each member
  ber_len_t size;      // record size in (kRecords), member count out
  ber_len_t offset;    // offset of the berval inside a record
  void **result;
};

ber_len_t slot_size(const ArrayRequest &req) {
  switch (req.kind) {
    case ArrayKind::kStrings: return sizeof(char *);
    case ArrayKind::kBervalArray: return sizeof(berval);
    case ArrayKind::kBervalVector: return sizeof(berval *);
    case ArrayKind::kRecords: return req.size;
  }
  return 0;
}

berval *record_berval(char *block, const ArrayRequest &req, ber_len_t size, ber_len_t i) {
  return reinterpret_cast<berval *>(block + i * size + req.offset);
}

// Releases members i-1 down to 0 and the block.
void release_members(char *block, const ArrayRequest &req, ber_len_t i, void *ctx) {
  while (i > 0) {
    --i;
    switch (req.kind) {
      case ArrayKind::kStrings:
        ber_memfree_x(reinterpret_cast<char **>(block)[i], ctx);
        break;
      case ArrayKind::kBervalArray:
        ber_memfree_x(reinterpret_cast<berval *>(block)[i].bv_val, ctx);
        break;
      case ArrayKind::kBervalVector:
        ber_bvfree_x(reinterpret_cast<berval **>(block)[i], ctx);
        break;
      case ArrayKind::kRecords:  // values point into the element's buffer
        break;
    }
  }
  ber_memfree_x(block, ctx);
}

// Reads a SEQUENCE or SET of OCTET STRINGs into one allocated block of the requested kind.
ber_tag_t get_string_list(BerElement *ber, ArrayRequest &req) {
  ber_len_t size = slot_size(req);
  req.size = 0;
  *req.result = nullptr;
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_DEFAULT) return LBER_DEFAULT;

  // Count the members first, so that the result is allocated once.
  char *first = ber->ber_ptr;
  ber_tag_t first_byte = ber->ber_tag;
  char *end = first + len;
  ber_len_t count = 0;
  while (ber->ber_ptr < end) {
    berval member;
    if (ber_skip_element(ber, &member) == LBER_DEFAULT) break;
    ++count;
  }
  ber_tag_t walk = ber->ber_ptr == end ? 0 : LBER_DEFAULT;
  if (walk == LBER_DEFAULT) count = 0;
  ber->ber_ptr = first;
  ber->ber_tag = first_byte;
  req.size = count;
  if (count == 0) return walk;

  void *ctx = ber->ber_memctx;
  char *block = static_cast<char *>(ber_memcalloc_x(count + 1, size, ctx));
  if (block == nullptr) return LBER_DEFAULT;
  if (req.kind == ArrayKind::kRecords) BER_BVZERO(record_berval(block, req, size, count));

  ber_tag_t tag = LBER_DEFAULT;
  for (ber_len_t i = 0; i < count; ++i) {
    berval bv;
    tag = ber_get_stringbv(ber, &bv, req.option);
    if (tag == LBER_DEFAULT) {
      release_members(block, req, i, ctx);
      return LBER_DEFAULT;
    }
    switch (req.kind) {
      case ArrayKind::kStrings:
        reinterpret_cast<char **>(block)[i] = bv.bv_val;
        break;
      case ArrayKind::kBervalArray:
        reinterpret_cast<berval *>(block)[i] = bv;
        break;
      case ArrayKind::kBervalVector: {
        auto *record = static_cast<berval *>(ber_memalloc_x(sizeof(berval), ctx));
        if (record == nullptr) {
          ber_memfree_x(bv.bv_val, ctx);
          release_members(block, req, i, ctx);
          return LBER_DEFAULT;
        }
        *record = bv;
        reinterpret_cast<berval **>(block)[i] = record;
        break;
      }
      case ArrayKind::kRecords:
        *record_berval(block, req, size, i) = bv;
        break;
    }
  }
  *req.result = block;
  return tag;
}

// OCTET STRING reader behind ber_get_stringbv and ber_get_stringbv_null.
ber_tag_t get_string(BerElement *ber, berval *bv, int option, bool empty_is_null) {
  ber_tag_t tag = ber_skip_element(ber, bv);
  if (tag == LBER_DEFAULT) {
    BER_BVZERO(bv);
    return LBER_DEFAULT;
  }
  if ((option & LBER_BV_STRING) && bv->bv_len > 1 &&
      std::memchr(bv->bv_val, '\0', bv->bv_len - 1) != nullptr) {
    BER_BVZERO(bv);
    return LBER_DEFAULT;
  }
  if (empty_is_null && bv->bv_len == 0) {
    bv->bv_val = nullptr;
    return tag;
  }
  if (option & LBER_BV_ALLOC) {
    char *copy = static_cast<char *>(ber_memalloc_x(bv->bv_len + 1, ber->ber_memctx));
    if (copy == nullptr) {
      BER_BVZERO(bv);
      return LBER_DEFAULT;
    }
    std::memcpy(copy, bv->bv_val, bv->bv_len);
    bv->bv_val = copy;
  }
  if (!(option & LBER_BV_NOTERM)) bv->bv_val[bv->bv_len] = '\0';
  return tag;
}

// Appends one formatted arc to the OID text; false when it does not fit.
bool append_arc(char *&out, char *out_end, const char *fmt, unsigned long value) {
  std::size_t room = static_cast<std::size_t>(out_end - out);
  int n = std::snprintf(out, room, fmt, value);
  if (n < 0 || static_cast<std::size_t>(n) >= room) return false;
  out += n;
  return true;
}

}  // namespace

// ---- Tags and lengths ----------------------------------------------------------------------

ber_tag_t ber_get_tag(BerElement *ber) {
  berval rest;
  ber_tag_t tag = tag_and_rest(ber, &rest);
  if (tag != LBER_DEFAULT) ber->ber_ptr = rest.bv_val;
  return tag;
}

ber_tag_t ber_peek_element(const BerElement *ber, berval *bv) {
  berval rest;
  ber_tag_t tag = tag_and_rest(ber, &rest);
  *bv = {0, rest.bv_val};
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  const unsigned char *p = uptr(rest.bv_val);
  const unsigned char *end = uptr(ber->ber_end);
  if (p >= end) return LBER_DEFAULT;
  ber_len_t len = *p++;
  if (len & 0x80) {
    int n = static_cast<int>(len & 0x7f);
    len = 0;
    if (n < 1 || n > kMaxLengthBytes || end - p < n) {
      bv->bv_val = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
      return LBER_DEFAULT;
    }
    while (n-- > 0) len = len << 8 | *p++;
  }
  bv->bv_len = len;
  bv->bv_val = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
  if (len > static_cast<ber_len_t>(end - p)) return LBER_DEFAULT;
  return tag;
}

ber_tag_t ber_skip_element(BerElement *ber, berval *bv) {
  ber_tag_t tag = ber_peek_element(ber, bv);
  if (tag == LBER_DEFAULT) return LBER_DEFAULT;
  ber->ber_ptr = bv->bv_val + bv->bv_len;
  ber_int_cache_next_byte(ber);
  return tag;
}

ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) {
  berval bv;
  ber_tag_t tag = ber_peek_element(ber, &bv);
  *len = bv.bv_len;
  return tag;
}

ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) {
  berval bv;
  ber_tag_t tag = ber_peek_element(ber, &bv);
  *len = bv.bv_len;
  if (bv.bv_val != nullptr) {
    ber->ber_ptr = bv.bv_val;
    ber_int_cache_next_byte(ber);
  }
  return tag;
}

// ---- Typed readers -------------------------------------------------------------------------

ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) {
  berval bv;
  ber_tag_t tag = ber_skip_element(ber, &bv);
  if (tag == LBER_DEFAULT || bv.bv_len > 4) return LBER_DEFAULT;
  std::uint32_t value = 0;
  if (bv.bv_len > 0) {
    const unsigned char *p = uptr(bv.bv_val);
    value = static_cast<std::uint32_t>(static_cast<ber_int_t>(static_cast<signed char>(p[0])));
    for (ber_len_t i = 1; i < bv.bv_len; ++i) value = value << 8 | p[i];
  }
  *num = static_cast<ber_int_t>(value);
  return tag;
}

ber_tag_t ber_get_enum(BerElement *ber, ber_int_t *num) { return ber_get_int(ber, num); }
ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *value) { return ber_get_int(ber, value); }

ber_tag_t ber_get_null(BerElement *ber) {
  berval bv;
  ber_tag_t tag = ber_skip_element(ber, &bv);
  if (tag == LBER_DEFAULT || bv.bv_len != 0) return LBER_DEFAULT;
  return tag;
}

ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) {
  berval bv;
  ber_tag_t tag = ber_skip_element(ber, &bv);
  if (tag == LBER_DEFAULT || bv.bv_len >= *len) return LBER_DEFAULT;
  std::memcpy(buf, bv.bv_val, bv.bv_len);
  buf[bv.bv_len] = '\0';
  *len = bv.bv_len;
  return tag;
}

ber_tag_t ber_get_stringbv(BerElement *ber, berval *bv, int options) {
  return get_string(ber, bv, options, false);
}

ber_tag_t ber_get_stringbv_null(BerElement *ber, berval *bv, int options) {
  return get_string(ber, bv, options, true);
}

ber_tag_t ber_get_stringa(BerElement *ber, char **str) {
  berval bv;
  ber_tag_t tag = ber_get_stringbv(ber, &bv, LBER_BV_ALLOC | LBER_BV_STRING);
  *str = bv.bv_val;
  return tag;
}

ber_tag_t ber_get_stringa_null(BerElement *ber, char **str) {
  berval bv;
  ber_tag_t tag = ber_get_stringbv_null(ber, &bv, LBER_BV_ALLOC | LBER_BV_STRING);
  *str = bv.bv_val;
  return tag;
}

ber_tag_t ber_get_stringal(BerElement *ber, berval **bv) {
  *bv = static_cast<berval *>(ber_memalloc_x(sizeof(berval), ber->ber_memctx));
  if (*bv == nullptr) return LBER_DEFAULT;
  ber_tag_t tag = ber_get_stringbv(ber, *bv, LBER_BV_ALLOC);
  if (tag == LBER_DEFAULT) {
    ber_memfree_x(*bv, ber->ber_memctx);
    *bv = nullptr;
  }
  return tag;
}

// The data bytes may hold any value, zero included. A BIT STRING without data bytes must have
// no padding bits, otherwise its bit length would be negative.
ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bitlen) {
  *buf = nullptr;
  berval bv;
  ber_tag_t tag = ber_skip_element(ber, &bv);
  if (tag == LBER_DEFAULT || bv.bv_len < 1) return LBER_DEFAULT;
  unsigned padding = *uptr(bv.bv_val);
  ber_len_t bytes = bv.bv_len - 1;
  if (padding > 7 || (bytes == 0 && padding != 0)) return LBER_DEFAULT;
  char *data = static_cast<char *>(ber_memalloc_x(bytes + 1, ber->ber_memctx));
  if (data == nullptr) return LBER_DEFAULT;
  std::memcpy(data, bv.bv_val + 1, bytes);
  data[bytes] = '\0';
  *buf = data;
  *bitlen = bytes * 8 - padding;
  return tag;
}

// ---- Member walk and OIDs ------------------------------------------------------------------

ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) {
  BER_ASSERT( last != NULL );
  if (ber_skip_tag(ber, len) == LBER_DEFAULT) {
    *last = nullptr;
    return LBER_DEFAULT;
  }
  *last = ber->ber_ptr + *len;
  if (*len == 0) return LBER_DEFAULT;
  return ber_peek_tag(ber, len);
}

ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, const char *last) {
  if (last == nullptr || ber->ber_ptr >= last) return LBER_DEFAULT;
  return ber_peek_tag(ber, len);
}

int ber_decode_oid(berval *in, berval *out) {
  if (out->bv_val == nullptr || (out->bv_len + 3) / 4 <= in->bv_len || in->bv_len == 0) {
    return -1;
  }
  constexpr std::uint64_t kMaxBeforeShift = (std::uint64_t{1} << 57) - 2;
  char *o = out->bv_val;
  char *o_end = o + out->bv_len;
  const unsigned char *p = uptr(in->bv_val);
  const unsigned char *end = p + in->bv_len;
  std::uint64_t value = 0;
  bool first = true;
  while (p < end) {
    unsigned char byte = *p++;
    value = value << 7 | (byte & 0x7f);
    if (byte & 0x80) {
      if (value < 1 || value > kMaxBeforeShift) return -1;
      if (p == end) return -1;  // the contents end inside a subidentifier
      continue;
    }
    if (first) {
      unsigned long arc = value >= 80 ? 2 : static_cast<unsigned long>(value / 40);
      if (!append_arc(o, o_end, "%lu", arc)) return -1;
      value -= 40 * arc;
      first = false;
    }
    if (!append_arc(o, o_end, ".%lu", static_cast<unsigned long>(value))) return -1;
    value = 0;
  }
  out->bv_len = static_cast<ber_len_t>(o - out->bv_val);
  return 0;
}

// ---- ber_scanf -----------------------------------------------------------------------------

namespace {

// Releases what the letters from fmt up to and including last handed out.
void scanf_cleanup(BerElement *ber, const char *fmt, const char *last, va_list ap) {
  void *ctx = ber->ber_memctx;
  for (const char *letter = fmt; letter <= last; ++letter) {
    switch (*letter) {
      case '!': {
        BERDecodeCallback *callback = va_arg(ap, BERDecodeCallback *);
        void *arg = va_arg(ap, void *);
        (void)callback(ber, arg, 1);
        break;
      }
      case 'a':
      case 'A': {
        char **s = va_arg(ap, char **);
        ber_memfree_x(*s, ctx);
        *s = nullptr;
        break;
      }
      case 'B': {
        char **buf = va_arg(ap, char **);
        ber_len_t *bits = va_arg(ap, ber_len_t *);
        ber_memfree_x(*buf, ctx);
        *buf = nullptr;
        *bits = 0;
        break;
      }
      case 'l':
        *va_arg(ap, ber_len_t *) = 0;
        break;
      case 'm': {
        berval *bv = va_arg(ap, berval *);
        BER_BVZERO(bv);
        break;
      }
      case 'M': {
        void **records = va_arg(ap, void **);
        ber_len_t *count = va_arg(ap, ber_len_t *);
        (void)va_arg(ap, ber_len_t);
        ber_memfree_x(*records, ctx);
        *records = nullptr;
        *count = 0;
        break;
      }
      case 'o': {
        berval *bv = va_arg(ap, berval *);
        ber_memfree_x(bv->bv_val, ctx);
        BER_BVZERO(bv);
        break;
      }
      case 'O': {
        berval **bv = va_arg(ap, berval **);
        ber_bvfree_x(*bv, ctx);
        *bv = nullptr;
        break;
      }
      case 's': {
        (void)va_arg(ap, char *);
        *va_arg(ap, ber_len_t *) = 0;
        break;
      }
      case 'v': {
        char ***strings = va_arg(ap, char ***);
        ber_memvfree_x(reinterpret_cast<void **>(*strings), ctx);
        *strings = nullptr;
        break;
      }
      case 'V': {
        BervalVector *vector = va_arg(ap, BervalVector *);
        ber_bvecfree_x(*vector, ctx);
        *vector = nullptr;
        break;
      }
      case 'W': {
        BervalArray *array = va_arg(ap, BervalArray *);
        ber_bvarray_free_x(*array, ctx);
        *array = nullptr;
        break;
      }
      case 'b':
      case 'e':
      case 'i':
      case 't':
      case 'T':
        (void)va_arg(ap, void *);
        break;
      case 'n':
      case 'x':
      case '{':
      case '}':
      case '[':
      case ']':
        break;
      default:
        BER_ASSERT( 0 );
    }
  }
}

ber_tag_t scan_list(BerElement *ber, ArrayKind kind, int option, void **result) {
  ArrayRequest req = {kind, option, 0, 0, result};
  return get_string_list(ber, req);
}

}  // namespace

ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( fmt != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  va_list ap;
  va_list again;
  va_start(ap, fmt);
  va_copy(again, ap);
  if (ber->ber_debug & (LBER_DEBUG_TRACE | LBER_DEBUG_BER)) {
    ber_pvt_log_printf(LBER_DEBUG_TRACE, ber->ber_debug, "ber_scanf fmt (%s) ber:\n", fmt);
    ber_log_dump(LBER_DEBUG_BER, ber->ber_debug, ber, 1);
  }

  ber_tag_t rc = 0;
  const char *letter = fmt;
  for (; *letter != '\0'; ++letter) {
    ber_len_t len = 0;
    switch (*letter) {
      case '!': {
        BERDecodeCallback *callback = va_arg(ap, BERDecodeCallback *);
        void *arg = va_arg(ap, void *);
        rc = static_cast<ber_tag_t>(static_cast<ber_slen_t>(callback(ber, arg, 0)));
        break;
      }
      case 'a':
        rc = ber_get_stringa(ber, va_arg(ap, char **));
        break;
      case 'A':
        rc = ber_get_stringa_null(ber, va_arg(ap, char **));
        break;
      case 'b':
        rc = ber_get_boolean(ber, va_arg(ap, ber_int_t *));
        break;
      case 'B': {
        char **buf = va_arg(ap, char **);
        ber_len_t *bits = va_arg(ap, ber_len_t *);
        rc = ber_get_bitstringa(ber, buf, bits);
        break;
      }
      case 'e':
        rc = ber_get_enum(ber, va_arg(ap, ber_int_t *));
        break;
      case 'i':
        rc = ber_get_int(ber, va_arg(ap, ber_int_t *));
        break;
      case 'l':
        rc = ber_peek_tag(ber, va_arg(ap, ber_len_t *));
        break;
      case 'm':
        rc = ber_get_stringbv(ber, va_arg(ap, berval *), 0);
        break;
      case 'M': {
        void **records = va_arg(ap, void **);
        ber_len_t *count = va_arg(ap, ber_len_t *);
        ber_len_t offset = va_arg(ap, ber_len_t);
        ArrayRequest req = {ArrayKind::kRecords, 0, *count, offset, records};
        rc = get_string_list(ber, req);
        *count = req.size;
        break;
      }
      case 'n':
        rc = ber_get_null(ber);
        break;
      case 'o':
        rc = ber_get_stringbv(ber, va_arg(ap, berval *), LBER_BV_ALLOC);
        break;
      case 'O':
        rc = ber_get_stringal(ber, va_arg(ap, berval **));
        break;
      case 's': {
        char *buf = va_arg(ap, char *);
        ber_len_t *size = va_arg(ap, ber_len_t *);
        rc = ber_get_stringb(ber, buf, size);
        break;
      }
      case 't': {
        ber_tag_t *tag = va_arg(ap, ber_tag_t *);
        *tag = rc = ber_peek_tag(ber, &len);
        break;
      }
      case 'T': {
        ber_tag_t *tag = va_arg(ap, ber_tag_t *);
        *tag = rc = ber_skip_tag(ber, &len);
        break;
      }
      case 'v':
        rc = scan_list(ber, ArrayKind::kStrings, LBER_BV_ALLOC | LBER_BV_STRING,
                       reinterpret_cast<void **>(va_arg(ap, char ***)));
        break;
      case 'V':
        rc = scan_list(ber, ArrayKind::kBervalVector, LBER_BV_ALLOC,
                       reinterpret_cast<void **>(va_arg(ap, BervalVector *)));
        break;
      case 'W':
        rc = scan_list(ber, ArrayKind::kBervalArray, LBER_BV_ALLOC,
                       reinterpret_cast<void **>(va_arg(ap, BervalArray *)));
        break;
      case 'x': {
        berval skipped;
        rc = ber_skip_element(ber, &skipped);
        break;
      }
      case '{':
      case '[':
        // The array letters read the constructed element themselves.
        if (letter[1] != 'v' && letter[1] != 'V' && letter[1] != 'W' && letter[1] != 'M') {
          rc = ber_skip_tag(ber, &len);
        }
        break;
      case '}':
      case ']':
        break;
      default:
        if (ber->ber_debug != 0) {
          ber_pvt_log_printf(LBER_DEBUG_ANY, ber->ber_debug, "ber_scanf: unknown fmt %c\n",
                             *letter);
        }
        rc = LBER_DEFAULT;
        break;
    }
    if (rc == LBER_DEFAULT) break;
  }
  va_end(ap);
  if (rc == LBER_DEFAULT) scanf_cleanup(ber, fmt, letter, again);
  va_end(again);
  return rc;
}
