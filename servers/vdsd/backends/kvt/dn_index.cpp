// The hierarchical DN index "dn2i". Under its parent's ID every entry has a link record
// (length word with bit 15 set, nRDN, NUL, RDN, NUL, its ID, its subtree count); under its own
// ID its self record comes first (length word, nRDN, NUL, RDN, NUL, parent ID). DNs are found
// by walking down from the suffix, one duplicate search per RDN, and rebuilt by walking up.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backends/kvt/dn_records.h"
#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "model/dn.h"

namespace {

using kvt_dn::id_at;
using kvt_dn::info_of;
using kvt_dn::kLinkBit;
using kvt_dn::kLinkExtra;
using kvt_dn::kSelfExtra;
using kvt_dn::link_search_value;
using kvt_dn::nrdn_length;

void put_id(unsigned char *p, ID id) { std::memcpy(p, &id, sizeof id); }

// Room for len bytes and a NUL in the operation's memory.
char *op_alloc(Operation *op, std::size_t len) {
  void *ctx = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
  return static_cast<char *>(op->o_hdr != nullptr ? vds_sl_malloc(len + 1, ctx)
                                                  : ch_malloc(len + 1));
}

// A copy of the text in the operation's memory, NUL-terminated.
void op_copy(Operation *op, const char *text, std::size_t len, berval *out) {
  char *p = op_alloc(op, len);
  if (len != 0) std::memcpy(p, text, len);
  p[len] = '\0';
  out->bv_val = p;
  out->bv_len = len;
}

// Positions the cursor at exactly (key, search value) and gives the whole record found: the
// first duplicate at or after the search value, which is the record when it compares equal.
int seek_link(KvtCursorHandle *mc, ID key, const unsigned char *sv, std::size_t svlen,
              KvtValue *found) {
  KvtValue k{sizeof key, &key};
  KvtValue want{svlen, const_cast<unsigned char *>(sv)};
  KvtValue d = want;
  int rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_KEY_DATA_RANGE);
  if (rc != 0) return rc;
  // A key with one value only leaves the search value as it was: the record is read.
  if (d.mv_data == want.mv_data) rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_CURRENT);
  if (rc != 0) return rc;
  if (kvt_dup_compare(&want, &d) != 0) return KVT_NOTFOUND;
  *found = d;
  return 0;
}

int seek_link(KvtCursorHandle *mc, ID key, const std::vector<unsigned char> &sv,
              KvtValue *found) {
  return seek_link(mc, key, sv.data(), sv.size(), found);
}

// The search value of a link record in a buffer of the caller's, or in *spill when the nRDN
// is longer than any record holds; its length.
constexpr std::size_t kSearchValueRoom = KVT_MAX_DN_RECORD + 2;
std::size_t put_search_value(const char *nrdn, std::size_t len,
                             unsigned char (&buf)[kSearchValueRoom],
                             std::vector<unsigned char> *spill, const unsigned char **out) {
  if (len + 2 > kSearchValueRoom) {
    *spill = link_search_value(nrdn, len);
    *out = spill->data();
    return spill->size();
  }
  buf[0] = static_cast<unsigned char>(kLinkBit | ((len >> 8) & 0x7F));
  buf[1] = static_cast<unsigned char>(len & 0xFF);
  if (len != 0) std::memcpy(buf + 2, nrdn, len);
  *out = buf;
  return len + 2;
}

// Adds delta to the subtree count of every ancestor from key up to the top entry's link
// record under ID 0.
int update_counts(KvtCursorHandle *mc, ID key, ID delta) {
  int rc = 0;
  while (rc == 0 && key != 0) {
    KvtValue k{sizeof key, &key};
    KvtValue self{};
    rc = kvt_cursor_get(mc, &k, &self, KVT_CUR_SEEK);
    if (rc != 0) break;
    const auto *rec = static_cast<const unsigned char *>(self.mv_data);
    const ID parent = id_at(rec, self.mv_size - sizeof(ID));
    std::vector<unsigned char> sv =
        link_search_value(reinterpret_cast<const char *>(rec + 2), nrdn_length(rec));
    KvtValue link{};
    rc = seek_link(mc, parent, sv, &link);
    if (rc != 0) break;
    std::vector<unsigned char> copy(static_cast<const unsigned char *>(link.mv_data),
                                    static_cast<const unsigned char *>(link.mv_data) + link.mv_size);
    const ID count = id_at(copy.data(), copy.size() - sizeof(ID)) + delta;
    put_id(copy.data() + copy.size() - sizeof(ID), count);
    KvtValue pk{sizeof parent, const_cast<ID *>(&parent)};
    KvtValue nd{copy.size(), copy.data()};
    rc = kvt_cursor_put(mc, &pk, &nd, KVT_PUT_CURRENT);
    key = parent;
  }
  return rc;
}

// The first RDN of both forms of a DN as the DN index stores them: the whole DN for a suffix.
void index_rdns(BackendDB *be, berval *dn, berval *ndn, std::size_t *rdnlen,
                std::size_t *nrdnlen) {
  *nrdnlen = static_cast<std::size_t>(dn_rdnlen(be, ndn));
  if (*nrdnlen != 0) {
    *rdnlen = static_cast<std::size_t>(dn_rdnlen(be, dn));
  } else {
    *nrdnlen = ndn->bv_len;
    *rdnlen = dn->bv_len;
  }
}

constexpr char kRdnTooLong[] = "RDN too long for the DN index";

bool rdns_fit(std::size_t rdnlen, std::size_t nrdnlen) {
  return rdnlen <= KVT_MAX_RDN_LEN && nrdnlen <= KVT_MAX_RDN_LEN &&
         rdnlen + nrdnlen + kLinkExtra <= KVT_MAX_DN_RECORD;
}

}  // namespace

int kvt_dup_compare(const KvtValue *a, const KvtValue *b) {
  const auto *x = static_cast<const unsigned char *>(a->mv_data);
  const auto *y = static_cast<const unsigned char *>(b->mv_data);
  int diff = x[0] - y[0];
  if (diff != 0) return diff;
  diff = x[1] - y[1];
  if (diff != 0) return diff;
  return std::strncmp(reinterpret_cast<const char *>(x + 2), reinterpret_cast<const char *>(y + 2),
                      nrdn_length(x));
}

int kvt_dn_rdn_check(BackendDB *be, berval *dn, berval *ndn, const char **text) {
  std::size_t rdnlen = 0, nrdnlen = 0;
  index_rdns(be, dn, ndn, &rdnlen, &nrdnlen);
  if (!rdns_fit(rdnlen, nrdnlen)) {
    if (text != nullptr) *text = kRdnTooLong;
    return LDAP_OTHER;
  }
  return 0;
}

int kvt_dn2id_add(Operation *op, KvtCursorHandle *mcp, KvtCursorHandle *mcd, ID pid, ID nsubs,
                  Entry *e) {
  kvt_info *ki = info_of(op);
  vds_log(VDS_LOG_TRACE, "=> kvt_dn2id_add 0x%lx: \"%s\"\n", static_cast<unsigned long>(e->e_id),
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "");
  std::size_t rdnlen = 0, nrdnlen = 0;
  index_rdns(op->o_bd, &e->e_name, &e->e_nname, &rdnlen, &nrdnlen);
  // A record the index cannot hold is refused here, where the add or rename can still answer
  // for it.
  if (!rdns_fit(rdnlen, nrdnlen)) {
    vds_log(VDS_LOG_TRACE, "<= kvt_dn2id_add 0x%lx: %d\n", static_cast<unsigned long>(e->e_id),
            EINVAL);
    return EINVAL;
  }

  std::vector<unsigned char> rec(nrdnlen + rdnlen + kLinkExtra);
  rec[0] = static_cast<unsigned char>(kLinkBit | ((nrdnlen >> 8) & 0x7F));
  rec[1] = static_cast<unsigned char>(nrdnlen & 0xFF);
  std::memcpy(rec.data() + 2, e->e_nname.bv_val, nrdnlen);
  rec[2 + nrdnlen] = '\0';
  std::memcpy(rec.data() + 3 + nrdnlen, e->e_name.bv_val, rdnlen);
  rec[3 + nrdnlen + rdnlen] = '\0';
  put_id(rec.data() + 4 + nrdnlen + rdnlen, e->e_id);
  put_id(rec.data() + 12 + nrdnlen + rdnlen, nsubs);

  kvt_dn_gen_changing(ki, kvt_cursor_txn(mcp));
  ID key = pid;
  KvtValue k{sizeof key, &key};
  if (pid == 0) {
    // The virtual root's self record, stored with the first top entry.
    unsigned char root[kSelfExtra] = {};
    KvtValue rd{sizeof root, root};
    kvt_cursor_put(mcp, &k, &rd, KVT_PUT_NO_DUP_DATA);
  }
  KvtValue d{rec.size(), rec.data()};
  int rc = kvt_cursor_put(mcp, &k, &d, KVT_PUT_NO_DUP_DATA);
  if (rc == 0) {
    // The self record: the link record without the count, the parent in place of the ID.
    rec.resize(rec.size() - sizeof(ID));
    put_id(rec.data() + 4 + nrdnlen + rdnlen, pid);
    rec[0] &= 0x7F;
    ID self = e->e_id;
    KvtValue sk{sizeof self, &self};
    KvtValue sd{rec.size(), rec.data()};
    unsigned flags = KVT_PUT_NO_DUP_DATA;
    if ((vdsMode & VDS_TOOL_MODE) != 0 || e->e_id == ki->ki_next_id) flags |= KVT_PUT_APPEND;
    rc = kvt_cursor_put(mcd, &sk, &sd, flags);
  }
  if (rc == 0 && nsubs != 0 && pid != 0) rc = update_counts(mcp, pid, nsubs);
  vds_log(VDS_LOG_TRACE, "<= kvt_dn2id_add 0x%lx: %d\n", static_cast<unsigned long>(e->e_id), rc);
  return rc;
}

int kvt_dn2id_delete(Operation *op, KvtCursorHandle *mc, ID id, ID nsubs) {
  vds_log(VDS_LOG_TRACE, "=> kvt_dn2id_delete 0x%lx\n", static_cast<unsigned long>(id));
  kvt_dn_gen_changing(info_of(op), kvt_cursor_txn(mc));
  // The parent is the key of the link record the cursor stands on.
  KvtValue k{}, d{};
  int rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_CURRENT);
  ID parent = 0;
  if (rc == 0) {
    parent = id_at(k.mv_data, 0);
    rc = kvt_cursor_del(mc, 0);
  }
  if (rc == 0) {
    ID self = id;
    KvtValue sk{sizeof self, &self};
    KvtValue sd{};
    rc = kvt_cursor_get(mc, &sk, &sd, KVT_CUR_SEEK);
    if (rc == 0) rc = kvt_cursor_del(mc, 0);
  }
  if (rc == 0 && nsubs != 0 && parent != 0) rc = update_counts(mc, parent, 0 - nsubs);
  vds_log(VDS_LOG_TRACE, "<= kvt_dn2id_delete 0x%lx: %d\n", static_cast<unsigned long>(id), rc);
  return rc;
}

namespace {

// The component of the DN that ends just before the one at offset at (not 0): the text
// between the previous ',' and the ',' before at.
void component_before(const berval *ndn, std::size_t at, std::size_t *comp_start,
                      std::size_t *comp_len) {
  const std::size_t end = at - 1;
  std::size_t begin = end;
  while (begin > 0 && ndn->bv_val[begin - 1] != ',') --begin;
  *comp_start = begin;
  *comp_len = end - begin;
}

// Where a walk down to a DN begins: at the top (known_len 0), or below the tail of known_len
// bytes of the DN, a DN of ID known_id found earlier (shorter than the DN).
struct WalkFrom {
  std::size_t known_len;
  ID known_id;
};

// The walk down from the suffix shared by the DN lookups (the first component is the suffix,
// or the last RDN below an empty suffix): calls step(key, record, component length, component
// offset) after each successful step. Returns 0 when every component was found, else the
// failing step's code; *id is the ID reached and *start the offset of the deepest component
// matched (-1: none).
template <class Step>
int walk_down(Operation *op, KvtCursorHandle *mc, berval *ndn, ID *id, long *start, Step step,
              WalkFrom from = {0, 0}) {
  BackendDB *be = op->o_bd;
  const berval *suffix = be->be_nsuffix != nullptr ? &be->be_nsuffix[0] : nullptr;
  std::size_t comp_start = 0, comp_len = 0;
  ID cur = 0;
  *start = -1;
  if (from.known_len != 0) {
    cur = from.known_id;
    *start = static_cast<long>(ndn->bv_len - from.known_len);
    component_before(ndn, ndn->bv_len - from.known_len, &comp_start, &comp_len);
  } else {
    if (suffix != nullptr && suffix->bv_len != 0) {
      if (ndn->bv_len < suffix->bv_len) return KVT_NOTFOUND;
      comp_start = ndn->bv_len - suffix->bv_len;
    } else {
      const char *comma = static_cast<const char *>(memrchr(ndn->bv_val, ',', ndn->bv_len));
      comp_start = comma != nullptr ? static_cast<std::size_t>(comma - ndn->bv_val) + 1 : 0;
    }
    comp_len = ndn->bv_len - comp_start;
  }
  int rc = 0;
  unsigned char buf[kSearchValueRoom];
  std::vector<unsigned char> spill;
  for (;;) {
    const unsigned char *sv = nullptr;
    const std::size_t svlen =
        put_search_value(ndn->bv_val + comp_start, comp_len, buf, &spill, &sv);
    KvtValue rec{};
    rc = seek_link(mc, cur, sv, svlen, &rec);
    if (rc != 0) break;
    const ID key = cur;
    cur = id_at(rec.mv_data, rec.mv_size - 2 * sizeof(ID));
    step(key, rec, comp_len, comp_start);
    *start = static_cast<long>(comp_start);
    if (comp_start == 0) break;
    component_before(ndn, comp_start, &comp_start, &comp_len);
  }
  *id = cur;
  return rc;
}

}  // namespace

namespace {

// Pieces of a stored DN from the top down: one RDN each, or the stored form of a DN the thread
// remembered (the first piece, when the walk began below it).
class DnPieces {
 public:
  void add(const char *text, std::size_t len) {
    const Piece p{text, len};
    if (count_ < kNear)
      near_[count_] = p;
    else
      far_.push_back(p);
    ++count_;
    bytes_ += len;
  }
  std::size_t count() const { return count_; }
  // The bytes of the first n pieces joined deepest first with commas.
  std::size_t joined_len(std::size_t n) const {
    return (n == count_ ? bytes_ : sum(n)) + n - 1;
  }
  // Writes them to out (room for joined_len(n) bytes); their length.
  std::size_t join(std::size_t n, char *out) const {
    char *w = out;
    for (std::size_t i = n; i-- > 0;) {
      const Piece &r = at(i);
      if (r.len != 0) std::memcpy(w, r.text, r.len);
      w += r.len;
      if (i != 0) *w++ = ',';
    }
    return static_cast<std::size_t>(w - out);
  }

 private:
  struct Piece {
    const char *text;
    std::size_t len;
  };
  static constexpr std::size_t kNear = 16;
  const Piece &at(std::size_t i) const { return i < kNear ? near_[i] : far_[i - kNear]; }
  std::size_t sum(std::size_t n) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += at(i).len;
    return total;
  }
  Piece near_[kNear];
  std::vector<Piece> far_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// A level a lookup read from the DN index: its depth from the top (0: the top), its subtree
// count, where its tail starts in the DN and the number of pieces up to and including it.
struct ReadLevel {
  int depth;
  ID count;
  std::size_t at;
  std::size_t pieces;
};

}  // namespace

int kvt_dn2id(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, berval *ndn, ID *id,
              ID *nsubs, berval *matched, berval *nmatched, KvtAncestors *ancestors) {
  kvt_info *ki = info_of(op);
  if (ancestors != nullptr) {
    ancestors->ka_count = 0;
    ancestors->ka_of = NOID;
  }
  vds_log(VDS_LOG_TRACE, "=> kvt_dn2id(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  if (nmatched != nullptr) *nmatched = berval{0, nullptr};
  if (matched != nullptr) *matched = berval{0, nullptr};
  if (ndn->bv_len == 0) {
    *id = 0;
    if (matched != nullptr) op_copy(op, "", 0, matched);
    if (nmatched != nullptr) *nmatched = *ndn;
    return 0;
  }
  // The DN itself or its parent as this thread last read them in the transaction's
  // generation: the walk then reads only what lies below.
  const std::uint64_t gen = kvt_dn_gen_of(op, ki, txn);
  const KvtDnLevels *known = kvt_dn_levels_find(ki, gen, ndn->bv_val, ndn->bv_len);
  if (known == nullptr && gen != KVT_DN_GEN_NONE) {
    const char *comma = static_cast<const char *>(std::memchr(ndn->bv_val, ',', ndn->bv_len));
    if (comma != nullptr) {
      const std::size_t skip = static_cast<std::size_t>(comma - ndn->bv_val) + 1;
      known = kvt_dn_levels_find(ki, gen, comma + 1, ndn->bv_len - skip);
    }
  }
  const bool keep_pieces = matched != nullptr || gen != KVT_DN_GEN_NONE;
  DnPieces pieces;
  ID ids[KvtAncestors::kMax];
  int depth = 0;
  ReadLevel read[KvtAncestors::kMax];
  int nread = 0;
  bool any = false;
  ID count = 0;
  long start = -1;
  int rc = 0;
  char known_dn[KvtDnLevels::kRoom];
  WalkFrom from{0, 0};
  if (known != nullptr) {
    // Copied: remembering a level below may reuse the record.
    std::memcpy(known_dn, known->dl_dn, known->dl_len);
    pieces.add(known_dn, known->dl_len);
    depth = known->dl_levels;
    std::memcpy(ids, known->dl_ids, sizeof(ID) * static_cast<std::size_t>(depth));
    if (ancestors != nullptr)
      for (int i = 0; i + 1 < depth; ++i) ancestors->ka_ids[ancestors->ka_count++] = ids[i];
    any = true;
    count = known->dl_count;
    *id = ids[depth - 1];
    start = static_cast<long>(ndn->bv_len - known->dl_nlen);
    from = WalkFrom{known->dl_nlen, *id};
  }
  if (from.known_len != ndn->bv_len) {
    KvtCursorHandle *own = nullptr;
    if (mc == nullptr) {
      rc = kvt_cursor_take(op, txn, ki->ki_dbis[KVT_DN2I], &own);
      if (rc != 0) return rc;
      mc = own;
    }
    rc = walk_down(
        op, mc, ndn, id, &start,
        [&](ID key, const KvtValue &rec, std::size_t comp_len, std::size_t comp_start) {
          const auto *p = static_cast<const char *>(rec.mv_data);
          if (keep_pieces) pieces.add(p + comp_len + 3, rec.mv_size - comp_len - kLinkExtra);
          any = true;
          count = id_at(rec.mv_data, rec.mv_size - sizeof(ID));
          if (ancestors != nullptr && key != 0 && ancestors->ka_count < KvtAncestors::kMax)
            ancestors->ka_ids[ancestors->ka_count++] = key;
          if (depth < KvtAncestors::kMax) {
            ids[depth] = id_at(rec.mv_data, rec.mv_size - 2 * sizeof(ID));
            read[nread++] = ReadLevel{depth, count, comp_start, pieces.count()};
            ++depth;
          } else {
            depth = KvtAncestors::kMax + 1;
          }
        },
        from);
    kvt_cursor_give(op, own);
  }
  if (rc == 0 && nsubs != nullptr) *nsubs = count;
  if (rc == 0 && ancestors != nullptr) ancestors->ka_of = *id;

  if (matched != nullptr) {
    const berval *suffix = op->o_bd->be_nsuffix != nullptr ? &op->o_bd->be_nsuffix[0] : nullptr;
    if (any) {
      char *out = op_alloc(op, pieces.joined_len(pieces.count()));
      const std::size_t len = pieces.join(pieces.count(), out);
      out[len] = '\0';
      *matched = berval{len, out};
    }
    else if (suffix != nullptr && suffix->bv_len == 0 && *id == 0)
      op_copy(op, "", 0, matched);
  }
  if (nmatched != nullptr) {
    if (start >= 0)
      *nmatched = berval{ndn->bv_len - static_cast<std::size_t>(start),
                         ndn->bv_val + start};
    else
      *nmatched = berval{0, ndn->bv_val + ndn->bv_len};
  }
  // Every level read that has entries below it is remembered for the next lookups.
  if (gen != KVT_DN_GEN_NONE && (rc == 0 || rc == KVT_NOTFOUND)) {
    char dn[KvtDnLevels::kRoom];
    for (int i = 0; i < nread; ++i) {
      const ReadLevel &l = read[i];
      if (l.count < 2 || pieces.joined_len(l.pieces) > sizeof dn) continue;
      const std::size_t len = pieces.join(l.pieces, dn);
      kvt_dn_levels_put(ki, gen, ndn->bv_val + l.at, ndn->bv_len - l.at, dn, len, ids,
                        l.depth + 1, l.count);
    }
  }
  if (rc != 0)
    vds_log(VDS_LOG_TRACE, "<= kvt_dn2id: get failed: %s (%d)\n", kvt_strerror(rc), rc);
  else
    vds_log(VDS_LOG_TRACE, "<= kvt_dn2id: got id=0x%lx\n", static_cast<unsigned long>(*id));
  return rc;
}

int kvt_dn2entry(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, berval *ndn, Entry **e,
                 ID *nsubs, int matched, KvtAncestors *ancestors, KvtCursorHandle *ec) {
  kvt_info *ki = info_of(op);
  vds_log(VDS_LOG_TRACE, "kvt_dn2entry(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  *e = nullptr;
  ID id = 0, count = 0;
  berval mdn{0, nullptr}, nmdn{0, nullptr};
  int rc = kvt_dn2id(op, txn, mc, ndn, &id, &count, &mdn, &nmdn, ancestors);
  if (rc == 0 && nsubs != nullptr) *nsubs = count;
  if (rc == 0 || (rc == KVT_NOTFOUND && matched)) {
    // An entry with entries below it is looked up again and again (the base of every search
    // of a department): its record is kept for the generation.
    const std::uint64_t gen = rc == 0 && count > 1 ? kvt_dn_gen_of(op, ki, txn) : KVT_DN_GEN_NONE;
    const int rc2 = kvt_id2entry_kept(op, txn, ec, id, gen, e);
    if (rc2 != 0 && rc == 0) rc = rc2;
  }
  if (*e != nullptr) {
    if (mdn.bv_val != nullptr) {
      (*e)->e_name = mdn;
      mdn = berval{0, nullptr};
    } else {
      op_copy(op, "", 0, &(*e)->e_name);
    }
    const berval &src = rc == 0 ? *ndn : nmdn;
    op_copy(op, src.bv_val, src.bv_len, &(*e)->e_nname);
  }
  if (mdn.bv_val != nullptr) {
    if (op->o_hdr != nullptr)
      vds_sl_free(mdn.bv_val, op->o_hdr->oh_tmp_memctx);
    else
      ch_free(mdn.bv_val);
  }
  return rc;
}

int kvt_dn2sups(Operation *op, KvtTxnHandle *txn, berval *ndn, ID *ids) {
  kvt_info *ki = info_of(op);
  vds_log(VDS_LOG_TRACE, "=> kvt_dn2sups(\"%s\")\n", ndn->bv_val != nullptr ? ndn->bv_val : "");
  KvtCursorHandle *mc = nullptr;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &mc);
  if (rc != 0) return rc;
  ID id = 0;
  long start = -1;
  rc = walk_down(op, mc, ndn, &id, &start, [&](ID key, const KvtValue &, std::size_t,
                                               std::size_t) {
    if (key != 0) kvt_idl_insert(ids, key);
  });
  kvt_cursor_close(mc);
  if (rc != 0)
    vds_log(VDS_LOG_TRACE, "<= kvt_dn2sups: get failed: %s (%d)\n", kvt_strerror(rc), rc);
  return rc;
}

int kvt_dn2id_children(Operation *op, KvtTxnHandle *txn, Entry *e) {
  kvt_info *ki = info_of(op);
  KvtCursorHandle *mc = nullptr;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &mc);
  if (rc != 0) return rc;
  ID id = e->e_id;
  KvtValue k{sizeof id, &id};
  KvtValue d{};
  rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_SEEK);
  if (rc == 0) {
    std::size_t count = 0;
    rc = kvt_cursor_count(mc, &count);
    if (rc == 0 && count < 2) rc = KVT_NOTFOUND;
  }
  kvt_cursor_close(mc);
  return rc;
}

int kvt_id2name(Operation *op, KvtTxnHandle *txn, KvtCursorHandle **cursp, ID id, berval *name,
                berval *nname) {
  kvt_info *ki = info_of(op);
  if (*cursp == nullptr) {
    const int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], cursp);
    if (rc != 0) return rc;
  }
  std::string dn, ndn;
  while (id != 0) {
    KvtValue k{sizeof id, &id};
    KvtValue d{};
    const int rc = kvt_cursor_get(*cursp, &k, &d, KVT_CUR_SEEK);
    if (rc != 0) return rc;
    const auto *rec = static_cast<const unsigned char *>(d.mv_data);
    if (d.mv_size < kSelfExtra) return KVT_CORRUPTED;
    const std::size_t nrlen = nrdn_length(rec);
    if (nrlen + kSelfExtra > d.mv_size) return KVT_CORRUPTED;
    const std::size_t rlen = d.mv_size - nrlen - kSelfExtra;
    // Stored RDNs are below this length; a record that claims more is damaged.
    if (nrlen > KVT_MAX_RDN_LEN || rlen > KVT_MAX_RDN_LEN) return KVT_CORRUPTED;
    if (!dn.empty()) dn += ',';
    if (!ndn.empty()) ndn += ',';
    dn.append(reinterpret_cast<const char *>(rec + nrlen + 3), rlen);
    ndn.append(reinterpret_cast<const char *>(rec + 2), nrlen);
    id = id_at(rec, d.mv_size - sizeof(ID));
  }
  op_copy(op, dn.data(), dn.size(), name);
  op_copy(op, ndn.data(), ndn.size(), nname);
  return 0;
}
