// Sync cookies: composing, parsing, copying and freeing them, and the server ids of CSNs.
#include "core/sync_cookie.h"

#include <cstdio>
#include <cstring>

#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/syntax.h"
#include "vds/ldap.h"
#include "vds/ldap_server.h"

// Turns replication cookie text into a record and back, keeping the CSN list and its server id
// array in step. Parsing scans for keyed parts, normalizes each CSN, derives the ids from the CSNs
// and then sorts both arrays together by id. The CSN array ends in an element with a null bv_val,
// which composing and freeing rely on, while the id array has no end mark and depends on
// sc_numcsns. Copying, initializing and inserting allocate on the heap; composing, parsing and
// sorting use the memory context they are given.
SyncCookie *vds_sync_cookie = nullptr;

namespace {

constexpr char kRid[] = "rid=";
constexpr char kSid[] = "sid=";
constexpr char kCsn[] = "csn=";
constexpr size_t kKeyLength = 4;

// The length test runs first, so memcmp never reads beyond end; a tail such as "ri" simply is not
// a key.
bool at_key(const char *pos, const char *end, const char *key) {
  return static_cast<size_t>(end - pos) >= kKeyLength && std::memcmp(pos, key, kKeyLength) == 0;
}

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the number of a "rid=" or "sid=" part at *pos: at least one digit, followed by ","
// (stepped over) or the end of the text, and at most max. -1 when malformed.
int read_id(const char **pos, const char *end, int base, int max) {
  const char *p = *pos;
  long value = 0;
  int digits = 0;
  for (; p < end; ++p, ++digits) {
    const int d = digit_value(*p, base);
    if (d < 0) break;
    value = value * base + d;
    // Testing after each digit keeps value from overflowing however long the number is: with max
    // 999 it never exceeds 9999 before the return.
    if (value > max) return -1;
  }
  if (digits == 0) return -1;
  if (p < end) {
    if (*p != ',') return -1;
    ++p;
  }
  *pos = p;
  return static_cast<int>(value);
}

// Reads the CSNs of a "csn=" part from *pos (after the key) into the cookie.
void read_csns(SyncCookie *cookie, const char **pos, const char *end, void *ctx) {
  AttributeDescription *ad = vds_schema.si_ad_entryCSN;
  const char *p = *pos;
  while (p < end) {
    const char *hash = static_cast<const char *>(std::memchr(p, '#', end - p));
    if (hash == nullptr) break;
    // The separator is searched from the first "#", not from p, so a comma inside the time part
    // does not cut the CSN short.
    const char *stop = static_cast<const char *>(std::memchr(hash, ';', end - hash));
    if (stop == nullptr) stop = static_cast<const char *>(std::memchr(hash, ',', end - hash));
    if (stop == nullptr) stop = end;

    if (ad != nullptr) {
      // This berval borrows the cookie text and is not NUL-terminated, so only bv_len marks its
      // end.
      berval csn = {static_cast<ber_len_t>(stop - p), const_cast<char *>(p)};
      AttributeType *at = ad->ad_type;
      MatchingRule *mr = at->sat_equality;
      berval normalized = {0, nullptr};
      // A CSN that fails here ends the list but not the parse: those before it stay in the cookie,
      // and p still points at the rejected one, from where the caller goes on looking for keys.
      if (at->sat_syntax->ssyn_validate(at->sat_syntax, &csn) != LDAP_SUCCESS) break;
      if (mr == nullptr || mr->smr_normalize == nullptr ||
          mr->smr_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, at->sat_syntax, mr, &csn,
                            &normalized, ctx) != LDAP_SUCCESS)
        break;
      // The array takes over the normalized buffer, which is why nothing frees it here; it goes
      // with the list.
      ber_bvarray_add_x(&cookie->sc_ctxcsn, &normalized, ctx);
      ++cookie->sc_numcsns;
    }
    p = stop;
    // Only a ";" with text after it leads to another CSN. A comma, a final ";" or the end of the
    // text finishes the part.
    if (stop == end || *stop != ';' || stop + 1 >= end) break;
    ++p;
  }
  *pos = p;
}

// The private type and equality rule by which the CSNs of a cookie are sorted: each normalized
// value carries a server id in its length.
int sid_difference(int *match, vds_mask_t, Syntax *, MatchingRule *, berval *value,
                   void *assertion) {
  *match = static_cast<int>(value->bv_len) - static_cast<int>(static_cast<berval *>(assertion)->bv_len);
  return LDAP_SUCCESS;
}

// The three members point at each other inside one object, so a copy would still refer to the
// original's rule and type. Use it only through the single static instance below.
struct SidSortType {
  MatchingRule rule{};
  AttributeType type{};
  AttributeDescription desc{};
  SidSortType() {
    rule.smr_match = sid_difference;
    type.sat_equality = &rule;
    type.sat_flags = VDS_AT_SORTED_VAL;
    desc.ad_type = &type;
  }
};

AttributeDescription *sid_sort_desc() {
  static SidSortType sort_type;
  return &sort_type.desc;
}

// Leaves sc_numcsns as it was, so each caller must set the count afterwards. The list and ids must
// be heap memory, since ch_free releases them.
void free_csns(SyncCookie *cookie) {
  if (cookie->sc_ctxcsn != nullptr) {
    for (berval *bv = cookie->sc_ctxcsn; bv->bv_val != nullptr; ++bv) ch_free(bv->bv_val);
    ch_free(cookie->sc_ctxcsn);
    cookie->sc_ctxcsn = nullptr;
  }
  ch_free(cookie->sc_sids);
  cookie->sc_sids = nullptr;
}

}  // namespace

void vds_compose_sync_cookie(Operation *op, berval *cookie, BervalArray csn, int rid, int sid) {
  void *ctx = op != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
  int count = 0;
  for (; csn != nullptr && csn[count].bv_val != nullptr; ++count) {
  }

  // The ids are printed with at least three digits; one out of range takes more, which the
  // measured prefix leaves room for.
  char prefix[LDAP_PVT_CSNSTR_BUFSIZE + 20];
  if (rid == -1) {
    prefix[0] = '\0';
  } else if (count == 0) {
    // A negative sid means none and its part is left out. Otherwise it is printed in hexadecimal:
    // rid 1 with sid 26 gives "rid=001,sid=01a".
    if (sid >= 0)
      std::snprintf(prefix, sizeof prefix, "rid=%03d,sid=%03x", rid, sid);
    else
      std::snprintf(prefix, sizeof prefix, "rid=%03d", rid);
  } else if (sid >= 0) {
    std::snprintf(prefix, sizeof prefix, "rid=%03d,sid=%03x,csn=", rid, sid);
  } else {
    std::snprintf(prefix, sizeof prefix, "rid=%03d,csn=", rid);
  }
  const size_t prefix_len = std::strlen(prefix);

  if (rid == -1 || count == 0) {
    ber_str2bv_x(prefix, prefix_len, 1, cookie, ctx);
    return;
  }

  // Each CSN counts one byte more for its ";", and the last of these becomes the terminating NUL.
  // With the 12-character prefix "rid=001,csn=" and two CSNs of 40 bytes, len is 12 + 41 + 41 = 94
  // and bv_len is 93.
  size_t len = prefix_len;
  for (int i = 0; i < count; ++i) len += csn[i].bv_len + 1;
  char *text = static_cast<char *>(vds_sl_malloc(len, ctx));
  char *p = text;
  std::memcpy(p, prefix, prefix_len);
  p += prefix_len;
  for (int i = 0; i < count; ++i) {
    std::memcpy(p, csn[i].bv_val, csn[i].bv_len);
    p += csn[i].bv_len;
    *p++ = ';';
  }
  p[-1] = '\0';
  cookie->bv_val = text;
  cookie->bv_len = len - 1;
}

// Overwrites the parsed fields without freeing them, so a record that already holds a list must be
// emptied first. When an id is malformed, CSNs read before it remain in the record for the caller
// to free.
int vds_parse_sync_cookie(SyncCookie *cookie, void *ctx) {
  if (cookie == nullptr || cookie->sc_octet_str.bv_len <= kKeyLength) return -1;
  cookie->sc_rid = -1;
  cookie->sc_sid = -1;
  cookie->sc_ctxcsn = nullptr;
  cookie->sc_sids = nullptr;
  cookie->sc_numcsns = 0;

  const char *pos = cookie->sc_octet_str.bv_val;
  const char *end = pos + cookie->sc_octet_str.bv_len;
  while (pos < end) {
    if (at_key(pos, end, kRid)) {
      pos += kKeyLength;
      cookie->sc_rid = read_id(&pos, end, 10, VDS_SYNC_RID_MAX);
      if (cookie->sc_rid < 0) return -1;
      if (vds_schema.si_ad_entryCSN == nullptr) break;
    } else if (at_key(pos, end, kSid)) {
      pos += kKeyLength;
      cookie->sc_sid = read_id(&pos, end, 16, VDS_SYNC_SID_MAX);
      if (cookie->sc_sid < 0) return -1;
      if (vds_schema.si_ad_entryCSN == nullptr) break;
    } else if (at_key(pos, end, kCsn)) {
      pos += kKeyLength;
      read_csns(cookie, &pos, end, ctx);
    } else {
      // Anything that is not a key is passed one character at a time, including what a rejected
      // CSN left behind.
      ++pos;
    }
  }

  if (cookie->sc_numcsns > 0) {
    cookie->sc_sids = vds_parse_csn_sids(cookie->sc_ctxcsn, cookie->sc_numcsns, ctx);
    if (cookie->sc_numcsns > 1)
      vds_sort_csn_sids(cookie->sc_ctxcsn, cookie->sc_sids, cookie->sc_numcsns, ctx);
  }
  return 0;
}

// Frees one record only: sc_next is not followed, so the caller must unlink it or walk the list
// itself.
void vds_sync_cookie_free(SyncCookie *cookie, int free_record) {
  if (cookie == nullptr) return;
  free_csns(cookie);
  ch_free(cookie->sc_octet_str.bv_val);
  BER_BVZERO(&cookie->sc_octet_str);
  cookie->sc_numcsns = 0;
  if (free_record) ch_free(cookie);
}

SyncCookie *vds_dup_sync_cookie(SyncCookie *dst, SyncCookie *src) {
  if (src == nullptr) return nullptr;
  const bool made_here = dst == nullptr;
  if (made_here) {
    dst = static_cast<SyncCookie *>(ch_calloc(1, sizeof(SyncCookie)));
  } else {
    // The old contents go before src is read, so dst and src must be different records.
    free_csns(dst);
    ch_free(dst->sc_octet_str.bv_val);
    BER_BVZERO(&dst->sc_octet_str);
  }
  dst->sc_rid = src->sc_rid;
  dst->sc_sid = src->sc_sid;
  dst->sc_numcsns = src->sc_numcsns;
  if (src->sc_numcsns > 0) {
    if (ber_bvarray_dup_x(&dst->sc_ctxcsn, src->sc_ctxcsn, nullptr) != 0) {
      // A caller's dst survives this failure with no CSNs, ids or text, but with the new replica
      // and server ids.
      dst->sc_numcsns = 0;
      if (made_here) ch_free(dst);
      return nullptr;
    }
    dst->sc_sids = static_cast<int *>(ch_malloc(src->sc_numcsns * sizeof(int)));
    std::memcpy(dst->sc_sids, src->sc_sids, src->sc_numcsns * sizeof(int));
  }
  if (src->sc_octet_str.bv_val != nullptr) ber_dupbv_x(&dst->sc_octet_str, &src->sc_octet_str, nullptr);
  return dst;
}

int vds_init_sync_cookie_ctxcsn(SyncCookie *cookie) {
  if (cookie == nullptr) return -1;
  char text[68];
  std::snprintf(text, sizeof text, "csn=%4d%02d%02d%02d%02d%02dZ#%06x#%02x#%06x", 1900, 1, 1, 0,
                0, 0, 0, 0, 0);
  free_csns(cookie);
  ch_free(cookie->sc_octet_str.bv_val);
  ber_str2bv_x(text, 0, 1, &cookie->sc_octet_str, nullptr);
  berval csn;
  // The list gets its own copy of the text after "csn=", so text and list can be freed separately.
  ber_str2bv_x(cookie->sc_octet_str.bv_val + kKeyLength,
               cookie->sc_octet_str.bv_len - kKeyLength, 1, &csn, nullptr);
  ber_bvarray_add_x(&cookie->sc_ctxcsn, &csn, nullptr);
  // The zeroed element is the id 0 that the "00" field of this CSN stands for.
  cookie->sc_sids = static_cast<int *>(ch_calloc(1, sizeof(int)));
  cookie->sc_numcsns = 1;
  cookie->sc_sid = -1;
  return 0;
}

// Takes the text between the second and third "#". For a CSN ending in "#000000#01a#000000" the
// digits give 0, 1 and then 1 * 16 + 10 = 26. Fewer than three "#" or an empty field gives -1.
int vds_parse_csn_sid(berval *csn) {
  const char *p = csn->bv_val;
  const char *end = p + csn->bv_len;
  const char *hash[3];
  for (int i = 0; i < 3; ++i) {
    hash[i] = static_cast<const char *>(std::memchr(p, '#', end - p));
    if (hash[i] == nullptr) return -1;
    p = hash[i] + 1;
  }
  const char *field = hash[1] + 1;
  if (field == hash[2]) return -1;
  int sid = 0;
  for (const char *q = field; q < hash[2]; ++q) {
    const int d = digit_value(*q, 16);
    if (d < 0) return -1;
    sid = sid * 16 + d;
    if (sid > VDS_SYNC_SID_MAX) return -1;
  }
  return sid;
}

int *vds_parse_csn_sids(BervalArray csns, int count, void *ctx) {
  auto *sids = static_cast<int *>(vds_sl_malloc(count * sizeof(int), ctx));
  for (int i = 0; i < count; ++i) sids[i] = vds_parse_csn_sid(&csns[i]);
  return sids;
}

// Each id travels as the bv_len of a key with no text, so the value sorter moves ids along with
// their CSNs. An id of -1 becomes a huge length and turns back into -1 when read. The extra zeroed
// key ends the array.
int vds_sort_csn_sids(BervalArray csns, int *sids, int count, void *ctx) {
  auto *keys = static_cast<BervalArray>(vds_sl_calloc(count + 1, sizeof(berval), ctx));
  for (int i = 0; i < count; ++i) keys[i].bv_len = static_cast<ber_len_t>(sids[i]);
  const char *text = nullptr;
  int dup = -1;
  const int rc = vds_sort_value_arrays(sid_sort_desc(), csns, keys, count, &text, &dup, ctx);
  for (int i = 0; i < count; ++i) sids[i] = static_cast<int>(keys[i].bv_len);
  vds_sl_free(keys, ctx);
  return rc;
}

// Needs pos between 0 and sc_numcsns, the latter appending. Nothing here compares ids, so the
// caller must choose the position that keeps the list sorted.
void vds_insert_csn_sids(SyncCookie *cookie, int pos, int sid, berval *csn) {
  const int n = cookie->sc_numcsns;
  cookie->sc_ctxcsn =
      static_cast<BervalArray>(ch_realloc(cookie->sc_ctxcsn, (n + 2) * sizeof(berval)));
  BER_BVZERO(&cookie->sc_ctxcsn[n + 1]);
  cookie->sc_sids = static_cast<int *>(ch_realloc(cookie->sc_sids, (n + 1) * sizeof(int)));
  // Runs from the top down so that no element is overwritten before it has moved. With two CSNs
  // and pos 1, element 1 moves to 2, the new one takes 1 and the end mark sits at 3.
  for (int i = n; i > pos; --i) {
    cookie->sc_ctxcsn[i] = cookie->sc_ctxcsn[i - 1];
    cookie->sc_sids[i] = cookie->sc_sids[i - 1];
  }
  cookie->sc_sids[pos] = sid;
  ber_dupbv_x(&cookie->sc_ctxcsn[pos], csn, nullptr);
  ++cookie->sc_numcsns;
}

int vds_csn_cmp(const berval *a, const berval *b) {
  if (a->bv_len != b->bv_len) return a->bv_len < b->bv_len ? -1 : 1;
  // Two empty texts are equal, and memcmp is not handed pointers that may be null.
  if (a->bv_len == 0) return 0;
  return std::memcmp(a->bv_val, b->bv_val, a->bv_len);
}
