// The entry store "id2e": one record per entry under its ID. A record is a header of four
// words (attribute count, value slot count, class flags, length word count), a word area (per
// attribute its number, its value count with bit 31 when it has normalized values of its own,
// and one length word per value and normalized value) and a byte area (each value followed by
// a NUL). Decoded entries are one block of operation memory whose values point into the record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

namespace {

constexpr std::uint32_t kHasNormalized = 0x80000000u;
constexpr std::size_t kHeaderBytes = 16;

kvt_info *info_of(Operation *op) { return static_cast<kvt_info *>(op->o_bd->be_private); }

void *op_memctx(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

void op_free(Operation *op, void *block) {
  if (block == nullptr) return;
  if (op != nullptr && op->o_hdr != nullptr)
    vds_sl_free(block, op->o_hdr->oh_tmp_memctx);
  else
    ch_free(block);
}

bool separate_nvals(const Attribute *a) { return a->a_nvals != nullptr && a->a_nvals != a->a_vals; }

const char *dn_text(const Entry *e) { return e->e_name.bv_val != nullptr ? e->e_name.bv_val : ""; }

// How much of an entry record the decoder asks for before it reads it.
constexpr std::size_t kPrefetchBytes = 2048;

// Reads the 32-bit word at a byte offset of the record.
std::uint32_t word_at(const unsigned char *rec, std::size_t off) {
  std::uint32_t w;
  std::memcpy(&w, rec + off, sizeof w);
  return w;
}

// The description of a stored number; reloads the table once from txn for a number this
// process has not met yet (stored by another writer of the environment).
AttributeDescription *stored_ad(kvt_info *ki, KvtTxnHandle *txn, std::uint32_t n) {
  if (n == 0 || n >= static_cast<std::uint32_t>(KVT_MAX_ADS)) return nullptr;
  AttributeDescription *ad = ki->ki_ads[n];
  if (ad == nullptr && txn != nullptr && kvt_ad_read(ki, txn) == 0) ad = ki->ki_ads[n];
  return ad;
}

// An entry block (see kvt_entry_alloc) with extra bytes of room after its value slots. Only
// a zeroed block has its value slots and room cleared: the decoder writes every slot it hands
// out and copies the record over the room, so it takes the block with just the entry and its
// attribute records cleared.
Entry *alloc_block(Operation *op, int nattrs, int nvals, std::size_t extra, bool zeroed = true) {
  const std::size_t head = sizeof(Entry) + static_cast<std::size_t>(nattrs) * sizeof(Attribute);
  const std::size_t size = head + static_cast<std::size_t>(nvals) * sizeof(berval) + extra;
  void *block = nullptr;
  if (op != nullptr && op->o_hdr != nullptr) {
    void *ctx = op->o_hdr->oh_tmp_memctx;
    block = zeroed ? vds_sl_calloc(1, size, ctx) : vds_sl_malloc(size, ctx);
  } else {
    block = zeroed ? ch_calloc(1, size) : ch_malloc(size);
  }
  if (!zeroed) std::memset(block, 0, head);
  Entry *e = new (block) Entry{};
  e->e_private = e;
  if (nattrs > 0) {
    auto *attrs = reinterpret_cast<Attribute *>(e + 1);
    e->e_attrs = attrs;
    attrs[0].a_vals = reinterpret_cast<berval *>(attrs + nattrs);
  }
  return e;
}

// The bytes after the value slots of a block of alloc_block.
unsigned char *block_room(Entry *e, int nattrs, int nvals) {
  return reinterpret_cast<unsigned char *>(e + 1) +
         static_cast<std::size_t>(nattrs) * sizeof(Attribute) +
         static_cast<std::size_t>(nvals) * sizeof(berval);
}

// kvt_entry_decode; with copy, the record's bytes are first copied into the entry's block and
// its values point there.
int decode(Operation *op, KvtTxnHandle *txn, const KvtValue *data, bool copy, Entry **ep);

// The entry of the ID from its record, as kvt_id2entry hands it out.
int decode_entry(Operation *op, KvtTxnHandle *txn, const KvtValue *data, bool copy, ID id,
                 Entry **ep) {
  const int rc = decode(op, txn, data, copy, ep);
  if (rc == 0) {
    (*ep)->e_id = id;
    (*ep)->e_name = berval{0, nullptr};
    (*ep)->e_nname = berval{0, nullptr};
  }
  return rc;
}

}  // namespace

int kvt_entry_partsize(kvt_info *ki, KvtTxnHandle *txn, Entry *e, KvtEntrySize *es) {
  ber_len_t len = kHeaderBytes;
  int nattrs = 0, nvals = 0, nsep = 0;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    AttributeDescription *ad = a->a_desc;
    if (ad->ad_index > 0xFFFF) {
      vds_log(VDS_LOG_ANY, "kvt_entry_partsize: too many AttributeDescriptions used\n");
      return LDAP_OTHER;
    }
    // A description without an index (an undefined name) is refused by the encoder.
    if (ad->ad_index != 0 && ki->ki_adxs[ad->ad_index] == 0) {
      const int rc = kvt_ad_get(ki, txn, ad);
      if (rc != 0) return rc;
    }
    ++nattrs;
    len += 8;
    for (std::uint32_t i = 0; i < a->a_numvals; ++i) len += 5 + a->a_vals[i].bv_len;
    if (separate_nvals(a)) {
      ++nsep;
      for (std::uint32_t i = 0; i < a->a_numvals; ++i) len += 5 + a->a_nvals[i].bv_len;
      nvals += 2 * static_cast<int>(a->a_numvals) + 2;
    } else {
      nvals += static_cast<int>(a->a_numvals) + 1;
    }
  }
  es->es_size = (len + 7) & ~static_cast<ber_len_t>(7);
  es->es_nattrs = nattrs;
  es->es_nvals = nvals;
  es->es_nwords = nvals + nattrs - nsep;
  return 0;
}

int kvt_entry_encode(Operation *op, Entry *e, KvtValue *data, KvtEntrySize *es) {
  kvt_info *ki = info_of(op);
  vds_log(VDS_LOG_TRACE, "=> kvt_entry_encode(0x%08lx): %s\n", static_cast<unsigned long>(e->e_id),
          dn_text(e));
  if ((e->e_class_bits.load(std::memory_order_relaxed) & VDS_OC_BITS_KNOWN) == 0 &&
      vds_schema.si_oc_top != nullptr)
    is_entry_objectclass(e, vds_schema.si_oc_top, VDS_OCF_SET_FLAGS);

  auto *rec = static_cast<unsigned char *>(data->mv_data);
  const std::uint32_t header[4] = {
      static_cast<std::uint32_t>(es->es_nattrs), static_cast<std::uint32_t>(es->es_nvals),
      static_cast<std::uint32_t>(e->e_class_bits.load(std::memory_order_relaxed)),
      static_cast<std::uint32_t>(es->es_nwords)};
  std::memcpy(rec, header, sizeof header);
  unsigned char *words = rec + kHeaderBytes;
  unsigned char *bytes = words + 4 * static_cast<std::size_t>(es->es_nwords);
  auto put_word = [&](std::uint32_t w) {
    std::memcpy(words, &w, sizeof w);
    words += sizeof w;
  };
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if (a->a_desc->ad_index == 0) return LDAP_UNDEFINED_TYPE;
    BER_ASSERT(static_cast<std::uint32_t>(value_count(a->a_vals)) == a->a_numvals);
    put_word(static_cast<std::uint32_t>(ki->ki_adxs[a->a_desc->ad_index]));
    const bool sep = separate_nvals(a);
    put_word(a->a_numvals | (sep ? kHasNormalized : 0));
    // The value lengths, then the normalized lengths; the bytes in the same order.
    for (std::uint32_t i = 0; i < a->a_numvals; ++i)
      put_word(static_cast<std::uint32_t>(a->a_vals[i].bv_len));
    if (sep)
      for (std::uint32_t i = 0; i < a->a_numvals; ++i)
        put_word(static_cast<std::uint32_t>(a->a_nvals[i].bv_len));
    for (std::uint32_t i = 0; i < a->a_numvals; ++i) {
      std::memcpy(bytes, a->a_vals[i].bv_val, a->a_vals[i].bv_len);
      bytes += a->a_vals[i].bv_len;
      *bytes++ = '\0';
    }
    if (sep)
      for (std::uint32_t i = 0; i < a->a_numvals; ++i) {
        std::memcpy(bytes, a->a_nvals[i].bv_val, a->a_nvals[i].bv_len);
        bytes += a->a_nvals[i].bv_len;
        *bytes++ = '\0';
      }
  }
  vds_log(VDS_LOG_TRACE, "<= kvt_entry_encode(0x%08lx): %s\n", static_cast<unsigned long>(e->e_id),
          dn_text(e));
  return 0;
}

int kvt_entry_decode(Operation *op, KvtTxnHandle *txn, KvtValue *data, Entry **ep) {
  return decode(op, txn, data, false, ep);
}

namespace {

int decode(Operation *op, KvtTxnHandle *txn, const KvtValue *data, bool copy, Entry **ep) {
  kvt_info *ki = info_of(op);
  vds_log(VDS_LOG_TRACE, "=> kvt_entry_decode:\n");
  *ep = nullptr;
  const auto *rec = static_cast<const unsigned char *>(data->mv_data);
  const std::size_t size = data->mv_size;
  auto damaged = [&](Entry *e) {
    vds_log(VDS_LOG_ANY, "kvt_entry_decode: damaged entry record\n");
    if (e != nullptr) kvt_entry_return(op, e);
    return LDAP_OTHER;
  };
  if (size < kHeaderBytes) return damaged(nullptr);
  // The lines of a record read from the map are asked for at once: the decoder reads its
  // lengths and its values as two streams through it, and would otherwise wait for each line
  // as it comes to it. Only the first kPrefetchBytes: beyond them lie the bytes of large values,
  // which only a sender of them reads. A kept record (copy) is in the cache already.
  if (!copy) {
    const std::size_t ahead = std::min(size, kPrefetchBytes);
    for (std::size_t at = 64 - (reinterpret_cast<std::uintptr_t>(rec) & 63); at < ahead; at += 64)
      __builtin_prefetch(rec + at);
  }
  const std::uint32_t nattrs = word_at(rec, 0);
  const std::uint32_t nvals = word_at(rec, 4);
  const std::uint32_t class_bits = word_at(rec, 8);
  const std::uint32_t nwords = word_at(rec, 12);
  // Every attribute takes two words and at least one slot; bound the counts by the record
  // before anything is allocated by them.
  if (nwords > (size - kHeaderBytes) / 4 || nattrs > nwords / 2 || nvals > nwords + nattrs)
    return damaged(nullptr);
  Entry *e =
      alloc_block(op, static_cast<int>(nattrs), static_cast<int>(nvals), copy ? size : 0, false);
  if (copy) {
    unsigned char *room = block_room(e, static_cast<int>(nattrs), static_cast<int>(nvals));
    std::memcpy(room, rec, size);
    rec = room;
  }
  e->e_class_bits.store(class_bits, std::memory_order_relaxed);
  if (nvals == 0 || nattrs == 0) {
    e->e_attrs = nullptr;
    vds_log(VDS_LOG_TRACE, "<= kvt_entry_decode\n");
    *ep = e;
    return 0;
  }
  std::size_t wpos = kHeaderBytes;
  const std::size_t wend = kHeaderBytes + 4 * static_cast<std::size_t>(nwords);
  std::size_t bpos = wend;
  berval *slot = e->e_attrs->a_vals;
  berval *slot_end = slot + nvals;
  Attribute *a = e->e_attrs;
  // The values of one array: lengths from the word area, bytes from the byte area.
  auto read_values = [&](std::uint32_t n, berval **out) {
    if (slot + n + 1 > slot_end || wpos + 4 * static_cast<std::size_t>(n) > wend) return false;
    *out = slot;
    for (std::uint32_t i = 0; i < n; ++i, wpos += 4) {
      const std::uint32_t len = word_at(rec, wpos);
      if (len >= size || bpos + len + 1 > size || rec[bpos + len] != '\0') return false;
      slot->bv_len = len;
      slot->bv_val = reinterpret_cast<char *>(const_cast<unsigned char *>(rec + bpos));
      ++slot;
      bpos += len + 1;
    }
    slot->bv_len = 0;
    slot->bv_val = nullptr;
    ++slot;
    return true;
  };
  for (std::uint32_t i = 0; i < nattrs; ++i, ++a) {
    if (wpos + 8 > wend) return damaged(e);
    const std::uint32_t number = word_at(rec, wpos);
    const std::uint32_t count = word_at(rec, wpos + 4);
    wpos += 8;
    a->a_desc = stored_ad(ki, txn, number);
    if (a->a_desc == nullptr) {
      vds_log(VDS_LOG_ANY, "kvt_entry_decode: unknown attribute description number %u\n", number);
      kvt_entry_return(op, e);
      return LDAP_OTHER;
    }
    a->a_bits = ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL;
    a->a_numvals = count & ~kHasNormalized;
    if (!read_values(a->a_numvals, &a->a_vals)) return damaged(e);
    if ((count & kHasNormalized) != 0) {
      if (!read_values(a->a_numvals, &a->a_nvals)) return damaged(e);
    } else {
      a->a_nvals = a->a_vals;
    }
    a->a_link = i + 1 < nattrs ? a + 1 : nullptr;
    if (a->a_desc->ad_type != nullptr && (a->a_desc->ad_type->sat_flags & VDS_AT_SORTED_VAL) != 0) {
      const char *text = nullptr;
      int dup = -1;
      const int rc = vds_sort_vals(a, &text, &dup, op_memctx(op));
      if (rc == 0) {
        a->a_bits |= ATTR_SORTED;
      } else if (rc == LDAP_TYPE_OR_VALUE_EXISTS) {
        vds_log(VDS_LOG_ANY,
                "kvt_entry_decode: attributeType %s value #%d provided more than once\n",
                a->a_desc->ad_name.bv_val, dup);
        kvt_entry_return(op, e);
        return rc;
      }
    }
  }
  vds_log(VDS_LOG_TRACE, "<= kvt_entry_decode\n");
  *ep = e;
  return 0;
}

}  // namespace

Entry *kvt_entry_alloc(Operation *op, int nattrs, int nvals) {
  return alloc_block(op, nattrs, nvals, 0);
}

int kvt_entry_return(Operation *op, Entry *e) {
  if (e == nullptr) return 0;
  if (e->e_private == nullptr) {
    entry_free(e);
    return 0;
  }
  op_free(op, e->e_nname.bv_val);
  op_free(op, e->e_name.bv_val);
  op_free(op, e);
  return 0;
}

int kvt_next_id(BackendDB *be, KvtCursorHandle *mc, ID *out) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  KvtValue key{}, data{};
  const int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_LAST);
  ID id = 1;
  if (rc == 0) {
    std::memcpy(&id, key.mv_data, sizeof id);
    ++id;
  } else if (rc != KVT_NOTFOUND) {
    vds_log(VDS_LOG_ANY, "=> kvt_next_id: get failed: %s (%d)\n", kvt_strerror(rc), rc);
    return rc;
  }
  *out = id;
  ki->ki_next_id = id;
  return 0;
}

int kvt_id2entry_put(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e,
                     unsigned flags) {
  kvt_info *ki = info_of(op);
  KvtEntrySize es{};
  if (kvt_entry_partsize(ki, txn, e, &es) != 0) return LDAP_OTHER;
  flags |= KVT_PUT_RESERVE;
  if (e->e_id < ki->ki_next_id) flags &= ~KVT_PUT_APPEND;
  // Readers of the generation must not take the record this transaction changes.
  kvt_dn_gen_changing(ki, txn);
  ID id = e->e_id;
  for (;;) {
    KvtValue key{sizeof id, &id};
    KvtValue data{es.es_size, nullptr};
    const int rc = mc != nullptr ? kvt_cursor_put(mc, &key, &data, flags)
                                 : kvt_put(txn, ki->ki_dbis[KVT_ID2E], &key, &data, flags);
    if (rc == 0) return kvt_entry_encode(op, e, &data, &es);
    // A placeholder that the offline tools stored for a missing parent is replaced.
    if (rc == KVT_KEYEXIST && (flags & KVT_PUT_NO_OVERWRITE) != 0 && data.mv_size == 0) {
      flags &= ~(KVT_PUT_NO_OVERWRITE | KVT_PUT_APPEND);
      continue;
    }
    vds_log(VDS_LOG_ANY, "kvt_id2entry_put: kvt_put failed: %s(%d) \"%s\"\n", kvt_strerror(rc), rc,
            dn_text(e));
    return rc == KVT_KEYEXIST ? rc : LDAP_OTHER;
  }
}

int kvt_id2entry_add(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e) {
  return kvt_id2entry_put(op, txn, mc, e, KVT_PUT_NO_OVERWRITE | KVT_PUT_APPEND);
}

int kvt_id2entry_update(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e) {
  return kvt_id2entry_put(op, txn, mc, e, 0);
}

int kvt_id2entry_delete(BackendDB *be, KvtTxnHandle *txn, Entry *e) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  kvt_dn_gen_changing(ki, txn);
  ID id = e->e_id;
  KvtValue key{sizeof id, &id};
  return kvt_del(txn, ki->ki_dbis[KVT_ID2E], &key, nullptr);
}

int kvt_id2edata(Operation *, KvtCursorHandle *mc, ID id, KvtValue *data) {
  KvtValue key{sizeof id, &id};
  const int rc = kvt_cursor_get(mc, &key, data, KVT_CUR_SEEK);
  if (rc == 0 && data->mv_size == 0) return KVT_NOTFOUND;
  return rc;
}

int kvt_id2entry(Operation *op, KvtCursorHandle *mc, ID id, Entry **ep) {
  *ep = nullptr;
  KvtValue data{};
  KvtValue key{sizeof id, &id};
  int rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK);
  if (rc == KVT_NOTFOUND && id == 0 && op->o_bd->be_suffix != nullptr &&
      op->o_bd->be_suffix[0].bv_len == 0) {
    // The virtual root above an empty suffix: a glue entry.
    Entry *e = kvt_entry_alloc(op, 2, 4);
    e->e_id = 0;
    e->e_class_bits.store(VDS_OC_BITS_KNOWN | VDS_OC_GLUE, std::memory_order_relaxed);
    static char glue[] = "glue";
    Attribute *a = e->e_attrs;
    berval *slots = a->a_vals;
    AttributeDescription *descs[2] = {vds_schema.si_ad_objectClass,
                                      vds_schema.si_ad_structuralObjectClass};
    for (int i = 0; i < 2; ++i) {
      a[i].a_desc = descs[i];
      a[i].a_vals = a[i].a_nvals = slots + 2 * i;
      slots[2 * i] = berval{4, glue};
      slots[2 * i + 1] = berval{0, nullptr};
      a[i].a_numvals = 1;
      a[i].a_bits = ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL;
      a[i].a_link = i == 0 ? &a[1] : nullptr;
    }
    *ep = e;
    return 0;
  }
  if (rc == 0 && data.mv_size == 0) return KVT_NOTFOUND;
  if (rc != 0) return rc;
  return decode_entry(op, kvt_cursor_txn(mc), &data, false, id, ep);
}

int kvt_id2entry_kept(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, ID id,
                      std::uint64_t gen, Entry **ep) {
  *ep = nullptr;
  kvt_info *ki = info_of(op);
  if (gen != KVT_DN_GEN_NONE && id != 0) {
    if (const KvtValue *kept = kvt_record_kept_find(ki, gen, id))
      return decode_entry(op, txn, kept, true, id, ep);
  }
  KvtCursorHandle *own = nullptr;
  if (mc == nullptr) {
    const int rc = kvt_cursor_take(op, txn, ki->ki_dbis[KVT_ID2E], &own);
    if (rc != 0) return rc;
    mc = own;
  }
  int rc = 0;
  if (gen != KVT_DN_GEN_NONE && id != 0) {
    KvtValue data{};
    rc = kvt_id2edata(op, mc, id, &data);
    if (rc == 0) {
      kvt_record_kept_put(ki, gen, id, data);
      rc = decode_entry(op, txn, &data, false, id, ep);
    }
  } else {
    rc = kvt_id2entry(op, mc, id, ep);
  }
  kvt_cursor_give(op, own);
  return rc;
}
