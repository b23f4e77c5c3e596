// Saving the free-page state at commit: the consumed free-page records go, one record under
// the committing transaction's id lists every page it freed, and reclaimed pages that were
// not used are written back.
//
// Every change to the free-page database can itself free pages (copy on write), allocate
// pages (taking reclaimed numbers or consuming further records), or both. Records are
// therefore first reserved, repeatedly, until a pass changes nothing; only then are their
// contents written, into the reserved room, which allocates nothing.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace kvt {

namespace {

uint64_t key_id(const KvtValue &key) {
  uint64_t id;
  std::memcpy(&id, key.mv_data, sizeof(id));
  return id;
}

// How the reclaimed list is written back: records under the keys top, top - 1, ..., each
// holding at most `limit` numbers (so that it fits one overflow page) while the key is above
// 4; the record under the last key takes the rest.
struct WriteBack {
  uint64_t top = 0;
  uint64_t count = 0; // numbers written back; 0 when there are no such records

  bool operator==(const WriteBack &o) const { return top == o.top && count == o.count; }

  template <typename F> void each(uint64_t limit, F &&visit) const {
    uint64_t rest = count, key = top, from = 1;
    while (rest) {
      uint64_t n = (key > 4 && rest > limit) ? limit : rest;
      visit(key, from, n);
      from += n;
      rest -= n;
      key--;
    }
  }
  uint64_t records(uint64_t limit) const {
    uint64_t r = 0;
    each(limit, [&](uint64_t, uint64_t, uint64_t) { r++; });
    return r;
  }
};

int reserve(KvtCursorHandle *mc, uint64_t id, uint64_t numbers) {
  KvtValue key{sizeof(id), &id};
  KvtValue data{(numbers + 1) * sizeof(uint64_t), nullptr};
  return kvt_cursor_put0(mc, &key, &data, KVT_PUT_RESERVE, 0);
}

int remove(KvtCursorHandle *mc, uint64_t id) {
  KvtValue key{sizeof(id), &id};
  int exact = 0;
  int rc = kvt_cursor_set(mc, &key, nullptr, KVT_CUR_SEEK, &exact);
  if (rc == KVT_NOTFOUND) return 0;
  if (rc) return rc;
  return kvt_cursor_del(mc, 0);
}

// Writes a record's contents (count, then numbers) into its reserved room.
int fill(KvtCursorHandle *mc, uint64_t id, const uint64_t *numbers, uint64_t n) {
  KvtValue key{sizeof(id), &id}, data;
  int exact = 0;
  if (int rc = kvt_cursor_set(mc, &key, &data, KVT_CUR_SEEK, &exact)) return rc;
  if (data.mv_size != (n + 1) * sizeof(uint64_t)) return KVT_CORRUPTED;
  char *out = static_cast<char *>(data.mv_data);
  std::memcpy(out, &n, sizeof(n));
  if (n) std::memcpy(out + sizeof(n), numbers, n * sizeof(uint64_t));
  return 0;
}

} // namespace

int kvt_freelist_save(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  const uint64_t limit = env->me_maxfree_1pg;
  KvtCursorHandle mc;
  kvt_cursor_init(&mc, txn, FREE_DBI, nullptr);

  if (env->me_pghead || env->me_pglast) {
    int rc = kvt_page_search(&mc, nullptr, SEARCH_MODIFY);
    if (rc && rc != KVT_NOTFOUND) return rc;
  }

  uint64_t cleaned = 0; // key of the last consumed record removed
  uint64_t own = 0;     // numbers the own record has room for
  WriteBack written;
  for (;;) {
    // Consumed records go. Records written back under keys at or below the last consumed
    // id go with them when further records were consumed since.
    while (cleaned < env->me_pglast) {
      KvtValue key;
      int rc = kvt_cursor_first(&mc, &key, nullptr);
      if (rc) return rc == KVT_NOTFOUND ? KVT_CORRUPTED : rc;
      if (key.mv_size != sizeof(uint64_t)) return KVT_CORRUPTED;
      uint64_t id = key_id(key);
      if (id > env->me_pglast) break;
      cleaned = id;
      if ((rc = kvt_cursor_del(&mc, 0))) return rc;
    }
    if (written.count && written.top != env->me_pglast) written = WriteBack{};

    uint64_t freed = txn->mt_free_pgs[0];
    if (freed && freed != own) {
      if (int rc = reserve(&mc, txn->mt_txnid, freed)) return rc;
      own = freed;
      continue;
    }

    WriteBack wanted;
    if (env->me_pghead) wanted = WriteBack{env->me_pglast, env->me_pghead[0]};
    if (!(wanted == written)) {
      // Records of the previous plan that the new one has no key for go; the others are
      // reserved again with their new sizes.
      uint64_t had = written.records(limit), now = wanted.records(limit);
      for (uint64_t i = now; i < had; i++) {
        if (int rc = remove(&mc, written.top - i)) return rc;
      }
      int rc = 0;
      wanted.each(limit, [&](uint64_t id, uint64_t, uint64_t n) {
        if (!rc) rc = reserve(&mc, id, n);
      });
      if (rc) return rc;
      written = wanted;
      continue;
    }
    break;
  }

  if (own) {
    kvt_kidl_sort(txn->mt_free_pgs);
    if (int rc = fill(&mc, txn->mt_txnid, txn->mt_free_pgs + 1, own)) return rc;
  }
  if (written.count) {
    int rc = 0;
    const uint64_t *list = env->me_pghead;
    written.each(limit, [&](uint64_t id, uint64_t from, uint64_t n) {
      if (!rc) rc = fill(&mc, id, list + from, n);
    });
    if (rc) return rc;
  }
  free(env->me_pgfree);
  env->me_pgfree = env->me_pghead = nullptr;
  return 0;
}

} // namespace kvt
