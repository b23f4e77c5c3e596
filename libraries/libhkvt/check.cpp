// The consistency walk of an environment's latest committed state (kvt_env_check): every
// tree is walked page by page (page kinds, own numbers, nodes inside their page and apart from
// each other, key order inside pages and against the separators above them, depths and record
// counts), the free-page records are read, and every page of the file must be found exactly
// once, either in use by a tree or listed as free.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

// What the leaves of a tree may hold besides plain items.
enum class Holds {
  Main,        // named databases, and duplicates when the database sorts them
  Named,       // duplicates when the database sorts them
  Duplicates,  // nothing: the keys of a duplicates sub-database are the values
  FreeRecords, // page-number lists under transaction ids
};

struct Tree {
  const KvtDbRecord *db;
  KvtCmpFunc *cmp;
  KvtCmpFunc *dcmp;
  Holds holds;
  const char *name; // for the fault text: "the main database", ...
};

struct Counts {
  uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
};

// Text of a named database's name for a fault: printable names as they are.
void describe_named(const KvtValue &name, char *out, size_t size) {
  const auto *p = static_cast<const unsigned char *>(name.mv_data);
  bool printable = name.mv_size <= 64;
  for (size_t i = 0; printable && i < name.mv_size; i++) printable = p[i] >= 0x20 && p[i] < 0x7f;
  if (printable)
    snprintf(out, size, "the named database \"%.*s\"", int(name.mv_size),
             name.mv_data ? static_cast<const char *>(name.mv_data) : "");
  else
    snprintf(out, size, "a named database");
}

class Walk {
 public:
  Walk(KvtTxnHandle *txn, char *fault, size_t size) : txn_(txn), fault_(fault), size_(size) {}
  ~Walk() { free(seen_); }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  int run() {
    last_ = txn_->mt_next_pgno - 1;
    seen_ = static_cast<uint64_t *>(kvt_calloc(last_ / 64 + 1, sizeof(uint64_t)));
    if (!seen_) return fail(ENOMEM, "%s", kvt_strerror(ENOMEM));
    KvtDbAux *dbxs = txn_->mt_dbxs;
    walk_db(Tree{&txn_->mt_dbs[FREE_DBI], kvt_cmp_cint, nullptr, Holds::FreeRecords,
                 "the free-page database"});
    KvtCmpFunc *cmp = dbxs[MAIN_DBI].md_cmp, *dcmp = dbxs[MAIN_DBI].md_dcmp;
    if (!cmp) kvt_flag_cmps(txn_->mt_dbs[MAIN_DBI].md_flags, &cmp, &dcmp);
    walk_db(Tree{&txn_->mt_dbs[MAIN_DBI], cmp, dcmp, Holds::Main, "the main database"});
    for (uint64_t p = 2; !rc_ && p <= last_; p++) {
      if (!seen(p)) fail(KVT_CORRUPTED, "page %" PRIu64 " is neither in use nor free", p);
    }
    if (!rc_ && size_) fault_[0] = '\0';
    return rc_;
  }

 private:
  // Records the first fault only; returns its code.
  __attribute__((format(printf, 3, 4))) int fail(int rc, const char *format, ...) {
    if (rc_) return rc_;
    rc_ = rc;
    if (size_) {
      va_list ap;
      va_start(ap, format);
      vsnprintf(fault_, size_, format, ap);
      va_end(ap);
    }
    return rc_;
  }
  int fail_page(uint64_t pgno, const Tree &t, const char *what) {
    return fail(KVT_CORRUPTED, "page %" PRIu64 " of %s: %s", pgno, t.name, what);
  }
  int fail_record(uint64_t id, const char *what) {
    return fail(KVT_CORRUPTED, "the free-page record of transaction %" PRIu64 ": %s", id, what);
  }

  bool seen(uint64_t p) const { return seen_[p / 64] >> (p % 64) & 1; }
  // A page of the snapshot, which a read transaction finds in the map.
  Page *page(uint64_t pgno) const { return txn_->mt_env->me_map + pgno * txn_->mt_env->me_psize; }

  // Marks n pages from pgno, named by page `from` of the tree (0: by the tree's record), as
  // found; a page outside the file or found before is a fault.
  bool mark(uint64_t pgno, uint64_t n, const Tree &t, uint64_t from) {
    for (uint64_t i = 0; i < n; i++) {
      uint64_t p = pgno + i;
      const char *what = p < 2 || p > last_ ? "outside the file"
                         : seen(p)          ? "reached before"
                                            : nullptr;
      if (what) {
        if (from)
          fail(KVT_CORRUPTED, "page %" PRIu64 " of %s: names page %" PRIu64 ", %s", from, t.name, p,
               what);
        else
          fail(KVT_CORRUPTED, "%s: its root, page %" PRIu64 ", %s", t.name, p, what);
        return false;
      }
      seen_[p / 64] |= uint64_t{1} << (p % 64);
    }
    return true;
  }

  void walk_db(const Tree &t) {
    const KvtDbRecord &db = *t.db;
    if (db.md_root == P_INVALID) {
      if (db.md_depth || db.md_entries || db.md_leaf_pages || db.md_branch_pages ||
          db.md_overflow_pages)
        fail(KVT_CORRUPTED, "%s: an empty tree with counts", t.name);
      return;
    }
    if (db.md_depth == 0 || db.md_depth > CURSOR_STACK) {
      fail(KVT_CORRUPTED, "%s: depth %u", t.name, unsigned(db.md_depth));
      return;
    }
    Counts c;
    if (!mark(db.md_root, 1, t, 0)) return;
    walk(db.md_root, t, 1, nullptr, nullptr, c);
    if (rc_) return;
    if (c.branch != db.md_branch_pages || c.leaf != db.md_leaf_pages ||
        c.overflow != db.md_overflow_pages || c.entries != db.md_entries)
      fail(KVT_CORRUPTED,
           "%s: %" PRIu64 " branch, %" PRIu64 " leaf and %" PRIu64 " overflow pages and %" PRIu64
           " items found, %" PRIu64 ", %" PRIu64 ", %" PRIu64 " and %" PRIu64 " recorded",
           t.name, c.branch, c.leaf, c.overflow, c.entries, db.md_branch_pages, db.md_leaf_pages,
           db.md_overflow_pages, db.md_entries);
  }

  // Walks the subtree at pgno (already marked); its keys must lie in [low, high).
  void walk(uint64_t pgno, const Tree &t, unsigned level, const KvtValue *low, const KvtValue *high,
            Counts &c) {
    if (rc_) return;
    Page *mp = page(pgno);
    if (const char *why = kvt_page_fault(txn_->mt_env, mp, pgno))
      return void(fail_page(pgno, t, why));
    if (!is_branch(mp) && !is_leaf(mp))
      return void(fail_page(pgno, t, "neither a branch nor a leaf page"));
    if (const char *why = kvt_overlap_fault(txn_->mt_env, mp)) return void(fail_page(pgno, t, why));
    const KvtDbRecord &db = *t.db;
    unsigned n = num_keys(mp);
    bool fixed = is_leaf_fixed(mp);
    if (fixed) {
      if ((db.md_flags & (KVT_DB_DUP_FIXED | KVT_DB_DUP_SORT)) != KVT_DB_DUP_FIXED)
        return void(fail_page(pgno, t, "fixed-size keys in a database without them"));
      if (db.md_pad == 0 || db.md_pad > KVT_MAXKEYSIZE ||
          PAGEHDRSZ + size_t(n) * db.md_pad > txn_->mt_env->me_psize)
        return void(fail_page(pgno, t, "fixed-size keys that do not fit the page"));
    }
    auto key_at = [&](unsigned i) {
      if (fixed) return KvtValue{db.md_pad, fixed_key(mp, i, db.md_pad)};
      return node_key_value(node_at(mp, i));
    };
    KvtCmpFunc *order = is_branch(mp) ? kvt_branch_cmp(t.cmp, mp) : t.cmp;
    unsigned first = is_branch(mp) ? 1 : 0;
    if (is_branch(mp) && n && key_at(0).mv_size != 0)
      return void(fail_page(pgno, t, "the first node of a branch page has a key"));
    for (unsigned i = first; i < n; i++) {
      KvtValue k = key_at(i);
      if (i > first) {
        KvtValue prev = key_at(i - 1);
        if (order(&prev, &k) >= 0) return void(fail_page(pgno, t, "keys out of order"));
      }
      if (low && order(&k, low) < 0) return void(fail_page(pgno, t, "a key below its separator"));
      if (high && order(&k, high) >= 0)
        return void(fail_page(pgno, t, "a key not below the next separator"));
    }

    if (is_branch(mp)) {
      if (level >= db.md_depth) return void(fail_page(pgno, t, "a branch page at leaf depth"));
      if (n < 2) return void(fail_page(pgno, t, "a branch page with fewer than two nodes"));
      c.branch++;
      for (unsigned i = 0; i < n && !rc_; i++) {
        KvtValue lo = key_at(i), hi = i + 1 < n ? key_at(i + 1) : KvtValue{};
        uint64_t child = node_pgno(node_at(mp, i));
        if (!mark(child, 1, t, pgno)) return;
        walk(child, t, level + 1, i ? &lo : low, i + 1 < n ? &hi : high, c);
      }
      return;
    }
    if (level != db.md_depth) return void(fail_page(pgno, t, "a leaf page above the leaf depth"));
    if (n == 0) return void(fail_page(pgno, t, "an empty leaf page"));
    c.leaf++;
    if (fixed) {
      c.entries += n;
      return;
    }
    for (unsigned i = 0; i < n && !rc_; i++) leaf_node(pgno, node_at(mp, i), t, c);
  }

  void leaf_node(uint64_t pgno, const KvtNode *node, const Tree &t, Counts &c) {
    uint16_t flags = node_flags(node);
    bool dup_sort = t.db->md_flags & KVT_DB_DUP_SORT;
    if (t.holds == Holds::Duplicates && (flags || node_dsize(node)))
      return void(fail_page(pgno, t, "a duplicate with data of its own"));
    if (flags & NODE_BIG_DATA) {
      uint64_t first = node_big_pgno(node);
      if (first < 2 || first > last_)
        return void(fail_page(pgno, t, "an overflow run outside the file"));
      const Page *omp = page(first);
      const char *why = kvt_page_fault(txn_->mt_env, omp, first);
      if (!why) why = kvt_run_fault(txn_, node, omp);
      if (why) {
        fail(KVT_CORRUPTED, "page %" PRIu64 " of %s: its overflow run at page %" PRIu64 ": %s",
             pgno, t.name, first, why);
        return;
      }
      uint32_t run = ov_pages(omp);
      if (!mark(first, run, t, pgno)) return;
      c.overflow += run;
    }
    if ((flags & NODE_SUB_DB) && !(flags & NODE_DUP_DATA)) {
      if (t.holds != Holds::Main) return void(fail_page(pgno, t, "a named database out of place"));
      KvtDbRecord sub;
      std::memcpy(&sub, node_data(node), sizeof(sub));
      char name[96];
      describe_named(node_key_value(node), name, sizeof(name));
      KvtCmpFunc *cmp, *dcmp;
      named_cmps(node_key_value(node), sub.md_flags, &cmp, &dcmp);
      walk_db(Tree{&sub, cmp, dcmp, Holds::Named, name});
      c.entries++;
      return;
    }
    if (flags & NODE_DUP_DATA) {
      if (!dup_sort || (t.holds != Holds::Main && t.holds != Holds::Named))
        return void(fail_page(pgno, t, "duplicates in a database without them"));
      char name[96];
      snprintf(name, sizeof(name), "the duplicates of a key in page %" PRIu64 " of %s", pgno,
               t.name);
      if (flags & NODE_SUB_DB) {
        KvtDbRecord sub;
        std::memcpy(&sub, node_data(node), sizeof(sub));
        walk_db(Tree{&sub, dup_order(t.dcmp, sub.md_pad), nullptr, Holds::Duplicates, name});
        c.entries += sub.md_entries;
      } else {
        sub_page(pgno, node, t, name, c);
      }
      return;
    }
    if (t.holds == Holds::FreeRecords) free_record(pgno, node, t);
    c.entries++;
  }

  // The duplicates of a key held inside its node: a page image whose keys are the values.
  void sub_page(uint64_t pgno, const KvtNode *node, const Tree &t, const char *name, Counts &c) {
    const Page *fp = node_data(node);
    unsigned n = num_keys(fp);
    if (n == 0) return void(fail_page(pgno, t, "a key without duplicates"));
    bool fixed = is_leaf_fixed(fp);
    size_t pad = hdr(fp)->mp_pad;
    if (fixed != bool(t.db->md_flags & KVT_DB_DUP_FIXED) || (fixed && pad == 0))
      return void(fail_page(pgno, t, "duplicates of the wrong kind"));
    KvtCmpFunc *order = dup_order(t.dcmp, unsigned(pad));
    auto value_at = [&](unsigned i) {
      if (fixed) return KvtValue{pad, const_cast<char *>(fixed_key(fp, i, pad))};
      return node_key_value(node_at(fp, i));
    };
    for (unsigned i = 1; i < n; i++) {
      KvtValue a = value_at(i - 1), b = value_at(i);
      if (order(&a, &b) >= 0) {
        fail(KVT_CORRUPTED, "%s: values out of order", name);
        return;
      }
    }
    c.entries += n;
  }

  // A free-page record: a transaction id no later than the snapshot's, and its count of page
  // numbers in descending order, each a page found nowhere else.
  void free_record(uint64_t pgno, const KvtNode *node, const Tree &t) {
    KvtValue key = node_key_value(node), data;
    if (key.mv_size != sizeof(uint64_t))
      return void(fail_page(pgno, t, "a key that is no transaction id"));
    uint64_t id, count;
    std::memcpy(&id, key.mv_data, sizeof(id));
    if (id > txn_->mt_txnid) return void(fail_record(id, "later than the state"));
    if (int rc = kvt_node_read(txn_, node, &data)) return void(fail_record(id, kvt_strerror(rc)));
    if (data.mv_size < sizeof(count)) return void(fail_record(id, "no count"));
    std::memcpy(&count, data.mv_data, sizeof(count));
    if (count >= data.mv_size / sizeof(uint64_t) || (count + 1) * sizeof(uint64_t) != data.mv_size)
      return void(fail_record(id, "its size and count differ"));
    const char *numbers = static_cast<const char *>(data.mv_data) + sizeof(uint64_t);
    uint64_t prev = ~uint64_t{0};
    for (uint64_t i = 0; i < count; i++) {
      uint64_t p;
      std::memcpy(&p, numbers + i * sizeof(uint64_t), sizeof(p));
      if (p >= prev) return void(fail_record(id, "not in descending order"));
      prev = p;
      if (!mark(p, 1, t, pgno)) return;
    }
  }

  // The comparisons of a named database: its open handle's, else its flags' defaults.
  void named_cmps(const KvtValue &name, uint16_t flags, KvtCmpFunc **cmp, KvtCmpFunc **dcmp) {
    KvtEnvHandle *env = txn_->mt_env;
    for (KvtDbi i = 2; i < env->me_numdbs; i++) {
      const KvtDbAux &dbx = txn_->mt_dbxs[i];
      if (dbx.md_cmp && dbx.md_name.mv_size == name.mv_size &&
          !std::memcmp(dbx.md_name.mv_data, name.mv_data, name.mv_size)) {
        *cmp = dbx.md_cmp;
        *dcmp = dbx.md_dcmp;
        return;
      }
    }
    kvt_flag_cmps(flags, cmp, dcmp);
  }

  // Fixed-size integer duplicates of 8 bytes compare as 64-bit integers.
  static KvtCmpFunc *dup_order(KvtCmpFunc *dcmp, unsigned pad) {
    if (!dcmp) return kvt_cmp_memn;
    return dcmp == kvt_cmp_int && pad == sizeof(uint64_t) ? kvt_cmp_cint : dcmp;
  }

  KvtTxnHandle *txn_;
  char *fault_;
  size_t size_;
  int rc_ = 0;
  uint64_t last_ = 0;
  uint64_t *seen_ = nullptr;
};

} // namespace

} // namespace kvt

int kvt_env_check(KvtEnvHandle *env, char *fault, size_t size) {
  if (!env || (size && !fault)) return EINVAL;
  KvtTxnHandle *txn;
  int rc = kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn);
  if (rc) {
    if (size) snprintf(fault, size, "%s", kvt_strerror(rc));
    return rc;
  }
  rc = kvt::Walk(txn, fault, size).run();
  kvt_txn_abort(txn);
  return rc;
}
