// The stored entry encoding: measuring, encoding, reading the counts and decoding with almost
// no allocation; and the single-block copy of an entry.
#include "model/entry_encoding.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The bytes of the length code of a value.
ber_len_t lencode_size(ber_len_t len) {
  if (len < 0x80) return 1;
  if (len < 0x100) return 2;
  if (len < 0x10000) return 3;
  if (len < 0x1000000) return 4;
  return 5;
}

// A string's share of the record: its length code, its bytes and its 0 byte.
ber_len_t string_size(const berval &s) { return lencode_size(s.bv_len) + s.bv_len + 1; }

bool keeps_normalized(const Attribute *a) { return a->a_nvals != a->a_vals; }

void put_string(unsigned char **p, const berval &s) {
  entry_putlen(p, s.bv_len);
  if (s.bv_len > 0) std::memcpy(*p, s.bv_val, s.bv_len);
  *p += s.bv_len;
  *(*p)++ = 0;
}

const char *dn_text(const Entry *e) { return e->e_name.bv_val != nullptr ? e->e_name.bv_val : ""; }

// A reader of length codes and strings that never passes the end of the stored bytes.
class Reader {
 public:
  Reader(const char *pos, const char *end)
      : p_(reinterpret_cast<const unsigned char *>(pos)),
        end_(reinterpret_cast<const unsigned char *>(end)) {}

  // One length code: false when it runs past the end, announces no bytes, or gives a value of
  // 2^32 or more, which the format cannot hold.
  bool length(ber_len_t *out) {
    if (p_ >= end_) return false;
    const unsigned first = *p_++;
    if (first < 0x80) {
      *out = first;
      return true;
    }
    const std::size_t n = first & 0x7f;
    if (n == 0 || n > remaining()) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if ((value >> 24) != 0) return false;
      value = value << 8 | *p_++;
    }
    *out = static_cast<ber_len_t>(value);
    return true;
  }

  // len bytes and their 0 byte; *out points at the bytes.
  bool bytes(ber_len_t len, berval *out) {
    if (len >= remaining() || p_[len] != 0) return false;
    *out = {len, reinterpret_cast<char *>(const_cast<unsigned char *>(p_))};
    p_ += len + 1;
    return true;
  }

  // A length code, then its bytes and their 0 byte.
  bool string(berval *out) {
    ber_len_t len = 0;
    return length(&len) && bytes(len, out);
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  char *pos() const { return reinterpret_cast<char *>(const_cast<unsigned char *>(p_)); }

 private:
  const unsigned char *p_;
  const unsigned char *end_;
};

// The stored bytes of a prepared buffer, behind its value slots: false when the header does not
// fit the buffer.
bool stored_bytes(const EncodedEntryHeader *eh, const char **start, const char **end) {
  if (eh->eh_nvals < 0 || eh->eh_nattrs < 0 || eh->eh_buf.bv_val == nullptr) return false;
  const std::size_t slots = static_cast<std::size_t>(eh->eh_nvals) * sizeof(berval);
  if (slots > eh->eh_buf.bv_len) return false;
  *start = eh->eh_buf.bv_val + slots;
  *end = eh->eh_buf.bv_val + eh->eh_buf.bv_len;
  const auto pos = reinterpret_cast<std::uintptr_t>(eh->eh_pos);
  return pos >= reinterpret_cast<std::uintptr_t>(*start) &&
         pos <= reinterpret_cast<std::uintptr_t>(*end);
}

// The DN and the normalized DN at the reader.
bool read_dns(Reader *r, berval *dn, berval *ndn) { return r->string(dn) && r->string(ndn); }

constexpr char kInconsistent[] = "entry_decode: inconsistent record at byte %ld\n";

// Fills count value slots from the reader, then a terminator: false when the record or the
// slots run out.
bool read_values(Reader *r, berval **slot, berval *slot_end, ber_len_t count) {
  if (count + 1 > static_cast<std::size_t>(slot_end - *slot)) return false;
  for (ber_len_t i = 0; i < count; ++i) {
    if (!r->string((*slot)++)) return false;
  }
  *(*slot)++ = {0, nullptr};
  return true;
}

// Frees an entry being decoded: every string lies in the caller's buffer, which stays the
// caller's.
struct BorrowingEntryFree {
  void operator()(Entry *e) const {
    for (Attribute *b = e->e_attrs; b != nullptr; b = b->a_link) b->a_bits = ATTR_BORROWED_ALL;
    e->e_name = {0, nullptr};
    e->e_nname = {0, nullptr};
    e->e_buffer = {0, nullptr};
    entry_free(e);
  }
};
using BorrowingEntryHolder = std::unique_ptr<Entry, BorrowingEntryFree>;

// How reading one attribute record ended.
enum class AttributeStep { kRead, kListEnded, kInconsistent, kFailed };

// Reads the attribute record at the reader into a, its values into the slots: kRead, kListEnded
// at the list's end marker, kInconsistent for a record that breaks the format, or kFailed with
// *rc the failure (logged) of its description or of its sorted values.
AttributeStep read_attribute(Reader *r, berval **slot, berval *slot_end, Attribute *a, int *rc) {
  ber_len_t len = 0;
  if (!r->length(&len)) return AttributeStep::kInconsistent;
  if (len == 0) return AttributeStep::kListEnded;
  berval name;
  if (!r->bytes(len, &name)) return AttributeStep::kInconsistent;

  const char *text = nullptr;
  AttributeDescription *ad = nullptr;
  if (vds_bv2ad(&name, &ad, &text) != 0) {
    vds_log(VDS_LOG_TRACE, "<= entry_decode: str2ad(%s): %s\n", name.bv_val, text);
    ad = nullptr;
    *rc = vds_bv2undef_ad(&name, &ad, &text, 0);
    if (*rc != 0) {
      vds_log(VDS_LOG_ANY, "<= entry_decode: vds_str2undef_ad(%s): %s\n", name.bv_val, text);
      return AttributeStep::kFailed;
    }
  }
  a->a_desc = ad;
  a->a_bits = ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL;

  ber_len_t count = 0;
  if (!r->length(&count) || count == 0) return AttributeStep::kInconsistent;
  a->a_numvals = static_cast<std::uint32_t>(count);
  a->a_vals = *slot;
  if (!read_values(r, slot, slot_end, count)) return AttributeStep::kInconsistent;
  ber_len_t marker = 0;
  if (!r->length(&marker)) return AttributeStep::kInconsistent;
  if (marker == 0) {
    a->a_nvals = a->a_vals;
  } else {
    if (marker != count) return AttributeStep::kInconsistent;
    a->a_nvals = *slot;
    if (!read_values(r, slot, slot_end, count)) return AttributeStep::kInconsistent;
  }

  if ((ad->ad_type->sat_flags & VDS_AT_SORTED_VAL) != 0) {
    int dup = -1;
    const int sorted = vds_sort_vals(a, &text, &dup, nullptr);
    if (sorted == 0) {
      a->a_bits |= ATTR_SORTED;
    } else if (sorted == LDAP_TYPE_OR_VALUE_EXISTS) {
      vds_log(VDS_LOG_ANY, "entry_decode: attributeType %s value #%d provided more than once\n",
              ad->ad_name.bv_val, dup);
      *rc = LDAP_TYPE_OR_VALUE_EXISTS;
      return AttributeStep::kFailed;
    }
  }
  return AttributeStep::kRead;
}

}  // namespace

void entry_putlen(unsigned char **buf, ber_len_t len) {
  unsigned char *p = *buf;
  if (len < 0x80) {
    *p++ = static_cast<unsigned char>(len);
  } else {
    const int n = static_cast<int>(lencode_size(len)) - 1;
    *p++ = static_cast<unsigned char>(0x80 | n);
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<unsigned char>(len >> (8 * i));
  }
  *buf = p;
}

ber_len_t entry_getlen(unsigned char **buf) {
  unsigned char *p = *buf;
  ber_len_t len = *p++;
  if (len & 0x80) {
    int n = static_cast<int>(len & 0x7f);
    len = 0;
    while (n-- > 0) len = len << 8 | *p++;
  }
  *buf = p;
  return len;
}

void entry_partsize(Entry *e, ber_len_t *plen, int *pnattrs, int *pnvals, int norm) {
  ber_len_t len = string_size(e->e_name);
  if (norm) len += string_size(e->e_nname);
  ber_len_t nattrs = 0;
  ber_len_t nvals = 0;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    ++nattrs;
    len += string_size(a->a_desc->ad_name);
    const ber_len_t count = static_cast<ber_len_t>(value_count(a->a_vals));
    len += lencode_size(count);
    for (ber_len_t i = 0; i < count; ++i) len += string_size(a->a_vals[i]);
    nvals += count + 1;
    if (norm && keeps_normalized(a)) {
      len += lencode_size(count);
      for (ber_len_t i = 0; i < count; ++i) len += string_size(a->a_nvals[i]);
      nvals += count + 1;
    } else {
      len += 1;  // the marker 0
    }
  }
  len += lencode_size(nattrs) + lencode_size(nvals);
  *plen = len;
  *pnattrs = static_cast<int>(nattrs);
  *pnvals = static_cast<int>(nvals);
}

ber_len_t entry_flatsize(Entry *e, int norm) {
  ber_len_t len = 0;
  int nattrs = 0;
  int nvals = 0;
  entry_partsize(e, &len, &nattrs, &nvals, norm);
  return len + sizeof(Entry) + nattrs * sizeof(Attribute) + nvals * sizeof(berval);
}

int entry_encode(Entry *e, struct berval *bv) {
  vds_log(VDS_LOG_TRACE, "=> entry_encode(0x%08lx): %s\n", static_cast<unsigned long>(e->e_id),
          dn_text(e));
  ber_len_t len = 0;
  int nattrs = 0;
  int nvals = 0;
  entry_partsize(e, &len, &nattrs, &nvals, 1);
  auto *start = static_cast<unsigned char *>(ch_malloc(len));
  unsigned char *p = start;
  entry_putlen(&p, static_cast<ber_len_t>(nattrs));
  entry_putlen(&p, static_cast<ber_len_t>(nvals));
  put_string(&p, e->e_name);
  put_string(&p, e->e_nname);
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    put_string(&p, a->a_desc->ad_name);
    const ber_len_t i = static_cast<ber_len_t>(value_count(a->a_vals));
    BER_ASSERT(i == a->a_numvals);
    entry_putlen(&p, i);
    for (ber_len_t k = 0; k < i; ++k) put_string(&p, a->a_vals[k]);
    if (keeps_normalized(a)) {
      entry_putlen(&p, i);
      for (ber_len_t k = 0; k < i; ++k) put_string(&p, a->a_nvals[k]);
    } else {
      entry_putlen(&p, 0);
    }
  }
  // The measure and the bytes written are one and the same.
  BER_ASSERT(static_cast<ber_len_t>(p - start) == len);
  bv->bv_val = reinterpret_cast<char *>(start);
  bv->bv_len = len;
  vds_log(VDS_LOG_TRACE, "<= entry_encode(0x%08lx): %s\n", static_cast<unsigned long>(e->e_id),
          dn_text(e));
  return 0;
}

int entry_header(EncodedEntryHeader *eh) {
  if (eh->eh_buf.bv_val == nullptr) return LDAP_OTHER;
  Reader r(eh->eh_buf.bv_val, eh->eh_buf.bv_val + eh->eh_buf.bv_len);
  ber_len_t nattrs = 0;
  ber_len_t nvals = 0;
  if (!r.length(&nattrs) || !r.length(&nvals) || nattrs > INT_MAX || nvals > INT_MAX) {
    return LDAP_OTHER;
  }
  eh->eh_nattrs = static_cast<int>(nattrs);
  eh->eh_nvals = static_cast<int>(nvals);
  eh->eh_pos = r.pos();
  return 0;
}

int entry_decode_dn(EncodedEntryHeader *eh, struct berval *dn, struct berval *ndn) {
  BER_ASSERT(dn != NULL || ndn != NULL);
  if (eh->eh_buf.bv_val == nullptr) return LDAP_OTHER;
  const char *end = eh->eh_buf.bv_val + eh->eh_buf.bv_len;
  const auto pos = reinterpret_cast<std::uintptr_t>(eh->eh_pos);
  if (pos < reinterpret_cast<std::uintptr_t>(eh->eh_buf.bv_val) ||
      pos > reinterpret_cast<std::uintptr_t>(end)) {
    return LDAP_OTHER;
  }
  Reader r(eh->eh_pos, end);
  berval name, nname;
  if (!read_dns(&r, &name, &nname)) return LDAP_OTHER;
  if (dn != nullptr) *dn = name;
  if (ndn != nullptr) *ndn = nname;
  return 0;
}

int entry_decode(EncodedEntryHeader *eh, Entry **out) {
  const char *start = nullptr;
  const char *end = nullptr;
  if (!stored_bytes(eh, &start, &end)) {
    vds_log(VDS_LOG_ANY, "entry_decode: header does not fit its buffer\n");
    return LDAP_OTHER;
  }
  Reader r(eh->eh_pos, end);
  // Every attribute record takes at least one byte: a larger count cannot be true, and the
  // attribute chain is never sized by it alone.
  if (static_cast<std::size_t>(eh->eh_nattrs) > r.remaining()) {
    vds_log(VDS_LOG_ANY, kInconsistent, static_cast<long>(eh->eh_pos - start));
    return LDAP_OTHER;
  }

  BorrowingEntryHolder e(entry_alloc());
  e->e_attrs = attrs_alloc(eh->eh_nattrs);
  berval *slot = reinterpret_cast<berval *>(eh->eh_buf.bv_val);
  berval *const slot_end = slot + eh->eh_nvals;
  Attribute *a = e->e_attrs;
  Attribute *last = nullptr;  // the last attribute decoded
  auto inconsistent = [&] {
    vds_log(VDS_LOG_ANY, kInconsistent, static_cast<long>(r.pos() - start));
    return LDAP_OTHER;
  };

  if (!read_dns(&r, &e->e_name, &e->e_nname)) return inconsistent();
  vds_log(VDS_LOG_TRACE, "entry_decode: \"%s\"\n", e->e_name.bv_val);
  e->e_buffer = eh->eh_buf;

  for (; a != nullptr; last = a, a = a->a_link) {
    int rc = LDAP_SUCCESS;
    const AttributeStep step = read_attribute(&r, &slot, slot_end, a, &rc);
    if (step == AttributeStep::kListEnded) break;
    if (step == AttributeStep::kInconsistent) return inconsistent();
    if (step == AttributeStep::kFailed) return rc;
  }

  // A record that ended early keeps the attributes decoded; the rest go back to the pool.
  if (a != nullptr) {
    if (last == nullptr) {
      e->e_attrs = nullptr;
    } else {
      last->a_link = nullptr;
    }
    attrs_free(a);
  }
  vds_log(VDS_LOG_TRACE, "<= entry_decode(%s)\n", e->e_name.bv_val);
  *out = e.release();
  return 0;
}

Entry *entry_dup_bv(Entry *e) {
  Entry *copy = entry_alloc();
  ber_len_t len = 0;
  int nattrs = 0;
  int nvals = 0;
  entry_partsize(e, &len, &nattrs, &nvals, 1);
  copy->e_id = e->e_id;
  copy->e_class_bits.store(e->e_class_bits.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  copy->e_attrs = attrs_alloc(nattrs);

  const ber_len_t size = len + nvals * sizeof(berval);
  auto *buf = static_cast<char *>(ch_malloc(size));
  copy->e_buffer = {size, buf};
  auto *slot = reinterpret_cast<berval *>(buf);
  char *p = buf + nvals * sizeof(berval);
  // Each string and its 0 byte at p.
  auto place = [&p](const berval &src, berval *dst) {
    if (src.bv_len > 0) std::memcpy(p, src.bv_val, src.bv_len);
    p[src.bv_len] = '\0';
    *dst = {src.bv_len, p};
    p += src.bv_len + 1;
  };
  place(e->e_name, &copy->e_name);
  place(e->e_nname, &copy->e_nname);

  Attribute *dst = copy->e_attrs;
  for (Attribute *src = e->e_attrs; src != nullptr; src = src->a_link, dst = dst->a_link) {
    const ber_len_t count = static_cast<ber_len_t>(value_count(src->a_vals));
    dst->a_desc = src->a_desc;
    dst->a_numvals = src->a_numvals;
    dst->a_bits = ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL;
    dst->a_vals = slot;
    for (ber_len_t i = 0; i < count; ++i) place(src->a_vals[i], slot++);
    *slot++ = {0, nullptr};
    if (keeps_normalized(src)) {
      dst->a_nvals = slot;
      for (ber_len_t i = 0; i < count; ++i) place(src->a_nvals[i], slot++);
      *slot++ = {0, nullptr};
    } else {
      dst->a_nvals = dst->a_vals;
    }
  }
  return copy;
}
