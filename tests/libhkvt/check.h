// A full consistency walk of an environment's current state, for the tests: every tree is
// walked page by page (page kinds, own numbers, key order inside pages and against the
// separators above them, record counts), and every page of the file is found exactly once,
// either in use by a tree or listed in the free-page database.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

namespace kvttest {

class Checker {
 public:
  explicit Checker(KvtTxnHandle *txn) : txn_(txn) {}

  // Empty when the state is consistent, else a description of the first fault found.
  std::string run() {
    uint64_t last = txn_->mt_next_pgno - 1;
    seen_.assign(last + 1, 0);
    walk_db(txn_->mt_dbs[kvt::FREE_DBI], kvt_cmp_cint, nullptr, "free");
    walk_db(txn_->mt_dbs[kvt::MAIN_DBI], txn_->mt_dbxs[kvt::MAIN_DBI].md_cmp,
            txn_->mt_dbxs[kvt::MAIN_DBI].md_dcmp, "main");
    if (!error_.empty()) return error_;
    check_free_records();
    if (!error_.empty()) return error_;
    for (uint64_t p = 2; p <= last; p++) {
      if (seen_[p] != 1) return fail("page " + std::to_string(p) + " seen " + std::to_string(seen_[p]) + " times");
    }
    return error_;
  }

 private:
  struct Counts {
    uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
  };

  std::string fail(const std::string &what) {
    if (error_.empty()) error_ = what;
    return error_;
  }

  void mark(uint64_t pgno, uint64_t n, const std::string &where) {
    for (uint64_t i = 0; i < n; i++) {
      uint64_t p = pgno + i;
      if (p < 2 || p >= seen_.size()) {
        fail(where + ": page " + std::to_string(p) + " outside the file");
        return;
      }
      seen_[p]++;
    }
  }

  kvt::Page *page(uint64_t pgno) {
    kvt::Page *mp = nullptr;
    if (kvt::kvt_page_get(txn_, pgno, &mp) != 0) fail("cannot fetch page " + std::to_string(pgno));
    return mp;
  }

  // The comparisons of a named database: its open handle's, else its flags' defaults.
  void named_cmps(const KvtValue &name, uint16_t flags, KvtCmpFunc **cmp, KvtCmpFunc **dcmp) {
    KvtEnvHandle *env = txn_->mt_env;
    for (KvtDbi i = 2; i < env->me_numdbs; i++) {
      const KvtValue &have = txn_->mt_dbxs[i].md_name;
      if (have.mv_size == name.mv_size && !std::memcmp(have.mv_data, name.mv_data, name.mv_size)) {
        *cmp = txn_->mt_dbxs[i].md_cmp;
        *dcmp = txn_->mt_dbxs[i].md_dcmp;
        return;
      }
    }
    *cmp = (flags & KVT_DB_REVERSE_KEY) ? kvt_cmp_memnr : (flags & KVT_DB_INTEGER_KEY) ? kvt_cmp_cint : kvt_cmp_memn;
    *dcmp = (flags & KVT_DB_INTEGER_DUP) ? kvt_cmp_cint : (flags & KVT_DB_REVERSE_DUP) ? kvt_cmp_memnr : kvt_cmp_memn;
  }

  void walk_db(const kvt::KvtDbRecord &db, KvtCmpFunc *cmp, KvtCmpFunc *dcmp, const std::string &name) {
    if (db.md_root == kvt::P_INVALID) {
      if (db.md_depth || db.md_entries || db.md_leaf_pages || db.md_branch_pages)
        fail(name + ": empty tree with counts");
      return;
    }
    Counts c;
    walk(db.md_root, db, cmp, dcmp, 1, nullptr, nullptr, c, name);
    if (c.branch != db.md_branch_pages || c.leaf != db.md_leaf_pages ||
        c.overflow != db.md_overflow_pages || c.entries != db.md_entries) {
      std::ostringstream os;
      os << name << ": counts " << c.branch << "/" << c.leaf << "/" << c.overflow << "/"
         << c.entries << " recorded " << db.md_branch_pages << "/" << db.md_leaf_pages << "/"
         << db.md_overflow_pages << "/" << db.md_entries;
      fail(os.str());
    }
  }

  // Walks the subtree at pgno; keys must lie in [low, high).
  void walk(uint64_t pgno, const kvt::KvtDbRecord &db, KvtCmpFunc *cmp, KvtCmpFunc *dcmp, unsigned level,
            const KvtValue *low, const KvtValue *high, Counts &c, const std::string &name) {
    if (!error_.empty()) return;
    std::string where = name + " page " + std::to_string(pgno);
    kvt::Page *mp = page(pgno);
    if (!mp) return;
    mark(pgno, 1, where);
    if (kvt::hdr(mp)->mp_pgno != pgno) return void(fail(where + ": wrong own number"));
    if (kvt::is_dirty(mp)) return void(fail(where + ": dirty flag on disk"));
    unsigned n = kvt::num_keys(mp);
    if (kvt::hdr(mp)->mp_lower > kvt::hdr(mp)->mp_upper) return void(fail(where + ": lower > upper"));
    bool fixed = kvt::is_leaf_fixed(mp);
    auto key_at = [&](unsigned i) {
      if (fixed) return KvtValue{db.md_pad, kvt::fixed_key(mp, i, db.md_pad)};
      return kvt::node_key_value(kvt::node_at(mp, i));
    };
    KvtCmpFunc *order = kvt::is_branch(mp) ? kvt::kvt_branch_cmp(cmp, mp) : cmp;
    for (unsigned i = 0; i < n; i++) {
      if (kvt::is_branch(mp) && i == 0) {
        if (key_at(0).mv_size != 0) return void(fail(where + ": branch node 0 has a key"));
        continue;
      }
      KvtValue k = key_at(i);
      if (i > (kvt::is_branch(mp) ? 1u : 0u)) {
        KvtValue prev = key_at(i - 1);
        if (order(&prev, &k) >= 0) return void(fail(where + ": keys out of order"));
      }
      if (low && order(&k, low) < 0) return void(fail(where + ": key below its separator"));
      if (high && order(&k, high) >= 0) return void(fail(where + ": key above the next separator"));
    }
    if (kvt::is_branch(mp)) {
      if (level >= db.md_depth) return void(fail(where + ": branch at leaf depth"));
      if (n < 2) return void(fail(where + ": branch with fewer than two nodes"));
      c.branch++;
      for (unsigned i = 0; i < n; i++) {
        KvtValue lo = key_at(i), hi = i + 1 < n ? key_at(i + 1) : KvtValue{};
        walk(kvt::node_pgno(kvt::node_at(mp, i)), db, cmp, dcmp, level + 1, i ? &lo : low,
             i + 1 < n ? &hi : high, c, name);
      }
      return;
    }
    if (!kvt::is_leaf(mp)) return void(fail(where + ": neither branch nor leaf"));
    if (level != db.md_depth) return void(fail(where + ": leaf above the leaf depth"));
    if (n == 0) return void(fail(where + ": empty leaf"));
    c.leaf++;
    if (fixed) {
      c.entries += n;
      return;
    }
    for (unsigned i = 0; i < n; i++) {
      const kvt::KvtNode *node = kvt::node_at(mp, i);
      uint16_t f = kvt::node_flags(node);
      if (f & kvt::NODE_BIG_DATA) {
        uint64_t first = kvt::node_big_pgno(node);
        kvt::Page *omp = page(first);
        if (!omp) return;
        uint32_t run = kvt::ov_pages(omp);
        if (!kvt::is_overflow(omp) || run < kvt::ov_run_pages(kvt::node_dsize(node), txn_->mt_env->me_psize))
          return void(fail(where + ": bad overflow run"));
        mark(first, run, where);
        c.overflow += run;
      }
      if (f & kvt::NODE_SUB_DB) {
        kvt::KvtDbRecord sub;
        std::memcpy(&sub, kvt::node_data(node), sizeof(sub));
        if (f & kvt::NODE_DUP_DATA) {
          // 8-byte integer duplicates compare as integers of their size.
          KvtCmpFunc *order = dcmp == kvt_cmp_int && sub.md_pad == 8 ? kvt_cmp_cint : dcmp;
          walk_db(sub, order, nullptr, where + " sub");
        } else {
          KvtCmpFunc *ncmp, *ndcmp;
          named_cmps(kvt::node_key_value(node), sub.md_flags, &ncmp, &ndcmp);
          walk_db(sub, ncmp, ndcmp, where + " named");
        }
        c.entries += (f & kvt::NODE_DUP_DATA) ? sub.md_entries : 0;
        if (!(f & kvt::NODE_DUP_DATA)) c.entries++;
      } else if (f & kvt::NODE_DUP_DATA) {
        c.entries += kvt::num_keys(kvt::node_data(node));
      } else {
        c.entries++;
      }
    }
  }

  void check_free_records() {
    KvtCursorHandle mc;
    kvt::kvt_cursor_init(&mc, txn_, kvt::FREE_DBI, nullptr);
    KvtValue key, data;
    int rc = kvt::kvt_cursor_first(&mc, &key, &data);
    while (rc == 0) {
      uint64_t id, count;
      std::memcpy(&id, key.mv_data, 8);
      std::memcpy(&count, data.mv_data, 8);
      std::string where = "free record " + std::to_string(id);
      if (id > txn_->mt_txnid) return void(fail(where + ": from the future"));
      if ((count + 1) * 8 != data.mv_size) return void(fail(where + ": size and count differ"));
      uint64_t prev = ~uint64_t{0};
      for (uint64_t i = 0; i < count; i++) {
        uint64_t p;
        std::memcpy(&p, static_cast<char *>(data.mv_data) + 8 * (i + 1), 8);
        if (p >= prev) return void(fail(where + ": not descending"));
        prev = p;
        mark(p, 1, where);
      }
      rc = kvt::kvt_cursor_next(&mc, &key, &data, KVT_CUR_NEXT);
    }
    if (rc != KVT_NOTFOUND) fail("free records: walk failed with " + std::to_string(rc));
  }

  KvtTxnHandle *txn_;
  std::vector<unsigned> seen_;
  std::string error_;
};

// Walks the latest committed state of the environment.
inline std::string check_env(KvtEnvHandle *env) {
  KvtTxnHandle *txn;
  if (int rc = kvt_txn_begin(env, nullptr, KVT_READ_ONLY, &txn)) return "begin failed " + std::to_string(rc);
  std::string out = Checker(txn).run();
  kvt_txn_abort(txn);
  return out;
}

} // namespace kvttest
