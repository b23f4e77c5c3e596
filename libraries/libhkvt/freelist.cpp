// The free-page database on the writer's side: taking reusable records' pages for a write
// transaction, and saving the free-page state at commit (the records taken go, one record
// under the committing transaction's id lists every page it freed, and reclaimed pages that
// were not used are written back).
//
// Records come in two kinds. Small ones hold a few pages: a recent commit's own record, or the
// few pages a commit took and did not use. Large ones hold more (kSmallRecord and up, at most
// one overflow page's worth when the writer makes them): the unused pages of many commits
// gathered. Pages are taken from the small records first, so that while they serve, the large
// records and the pages holding them stay as they are, and a commit's changes to the
// free-page database stay within the leaf that holds the recent records. The pages a commit
// leaves over go back as a small record, until they outgrow one; then they join the newest
// large record while it has room, or start a new one.
//
// Every change to the free-page database can itself free pages (copy on write), allocate
// pages (taking reclaimed numbers or taking further records), or both. Records are therefore
// first reserved, repeatedly, until a pass changes nothing; only then are their contents
// written, into the reserved room, which allocates nothing.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "file.h"
#include "internal.h"

namespace kvt {

namespace {

// The most pages a small record holds.
constexpr uint64_t kSmallRecord = 32;

uint64_t key_id(const KvtValue &key) {
  uint64_t id;
  std::memcpy(&id, key.mv_data, sizeof(id));
  return id;
}

// The oldest snapshot a reader still uses; dead readers are looked for once per write
// transaction. Within a write transaction the oldest snapshot can only grow (new readers take
// the last committed one), so an earlier answer of the same transaction is still safe to use.
uint64_t oldest_reader(KvtTxnHandle *txn, bool again = true) {
  KvtEnvHandle *env = txn->mt_env;
  if (!again && env->me_dead_swept == txn->mt_txnid && env->me_pgoldest) return env->me_pgoldest;
  bool sweep = env->me_dead_swept != txn->mt_txnid;
  env->me_dead_swept = txn->mt_txnid;
  return env->me_pgoldest = kvt_find_oldest(env, txn->mt_txnid - 1, sweep);
}

// Reads a free-page record's list: word 0 is the count, then the page numbers, each of which
// must name a page of the transaction's view other than a meta page (a damaged record could
// otherwise have a commit write over a meta page or far past the file).
int record_list(const KvtTxnHandle *txn, const KvtValue &data, uint64_t *count) {
  if (data.mv_size < sizeof(uint64_t)) return KVT_CORRUPTED;
  std::memcpy(count, data.mv_data, sizeof(uint64_t));
  if (*count >= data.mv_size / sizeof(uint64_t)) return KVT_CORRUPTED;
  const char *p = static_cast<const char *>(data.mv_data) + sizeof(uint64_t);
  for (uint64_t i = 0; i < *count; i++) {
    uint64_t pgno;
    std::memcpy(&pgno, p + i * sizeof(uint64_t), sizeof(pgno));
    if (pgno < 2 || pgno >= txn->mt_next_pgno) return KVT_CORRUPTED;
  }
  return 0;
}

void set_reclaimed(KvtEnvHandle *env, uint64_t *list) {
  free(env->me_pgfree);
  env->me_pgfree = env->me_pghead = list;
}

bool is_taken(const KvtEnvHandle *env, uint64_t id) {
  for (uint64_t i = 0; i < env->me_pgused_n; i++)
    if (env->me_pgused[i] == id) return true;
  return false;
}

int add_taken(KvtEnvHandle *env, uint64_t id) {
  if (env->me_pgused_n == env->me_pgused_cap) {
    uint64_t cap = env->me_pgused_cap ? 2 * env->me_pgused_cap : 16;
    auto *grown = static_cast<uint64_t *>(kvt_realloc(env->me_pgused, cap * sizeof(uint64_t)));
    if (!grown) return ENOMEM;
    env->me_pgused = grown;
    env->me_pgused_cap = cap;
  }
  env->me_pgused[env->me_pgused_n++] = id;
  return 0;
}

// Whether a record is a large one: its list lies in an overflow run, or holds more than a small
// record's pages.
bool is_large(const KvtNode *node) {
  if (node_flags(node) & NODE_BIG_DATA) return true;
  uint64_t count = 0;
  if (node_dsize(node) >= sizeof(count)) std::memcpy(&count, node_data(node), sizeof(count));
  return count > kSmallRecord;
}

// Finds the next record to take pages from, reusable (below the oldest snapshot) and not
// taken yet: the first small record past those the transaction looked at (me_pglast), or,
// when no small one is left and large ones may be taken, the first large record.
// KVT_NOTFOUND when there is none.
int next_record(KvtTxnHandle *txn, uint64_t oldest, bool large, uint64_t *id, KvtValue *data) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t from = env->me_pglast + 1;
  // Keys are ids: none past the last one looked at is reusable.
  if (!large && env->me_pglast && from >= oldest) return KVT_NOTFOUND;
  KvtCursorHandle m2;
  kvt_cursor_init(&m2, txn, FREE_DBI, nullptr);
  KvtValue key;
  auto here = [&]() -> const KvtNode * {
    return node_at(m2.mc_pg[m2.mc_top], m2.mc_ki[m2.mc_top]);
  };
  int rc;
  if (from >= oldest && env->me_pglast) {
    rc = KVT_NOTFOUND;
  } else if (env->me_pglast == 0 && env->me_pgstart == 0) {
    rc = kvt_cursor_first(&m2, &key, nullptr);
  } else if (env->me_pglast == 0) {
    // Records below the newest large one this writer left are large (see kvt_freelist_save).
    key = KvtValue{sizeof(env->me_pgstart), &env->me_pgstart};
    rc = kvt_cursor_set(&m2, &key, nullptr, KVT_CUR_SEEK_RANGE, nullptr);
  } else {
    key = KvtValue{sizeof(from), &from};
    rc = kvt_cursor_set(&m2, &key, nullptr, KVT_CUR_SEEK_RANGE, nullptr);
  }
  // Keys must rise along a walk forward and fall along one backward: a damaged tree could
  // otherwise lead either round in circles.
  uint64_t before = 0;
  bool first = true;
  for (; rc == 0; rc = kvt_cursor_next(&m2, &key, nullptr, KVT_CUR_NEXT)) {
    if (key.mv_size != sizeof(uint64_t)) return KVT_CORRUPTED;
    *id = key_id(key);
    if (!first && *id <= before) return KVT_CORRUPTED;
    first = false;
    before = *id;
    if (*id >= oldest) break;
    env->me_pglast = *id;
    const KvtNode *node = here();
    if (is_taken(env, *id)) continue;
    if (!is_large(node)) return kvt_node_read(txn, node, data);
    env->me_pglarge = *id;
  }
  if (rc && rc != KVT_NOTFOUND) return rc;
  if (!large) return KVT_NOTFOUND;
  // The newest large record first: the one that is not full, which pages left over join.
  first = true;
  for (rc = kvt_cursor_last(&m2, &key, nullptr); rc == 0;
       rc = kvt_cursor_prev(&m2, &key, nullptr, KVT_CUR_PREV)) {
    if (key.mv_size != sizeof(uint64_t)) return KVT_CORRUPTED;
    *id = key_id(key);
    if (!first && *id >= before) return KVT_CORRUPTED;
    first = false;
    before = *id;
    if (*id < oldest && !is_taken(env, *id)) return kvt_node_read(txn, here(), data);
  }
  return rc;
}

// Adds count page numbers in descending order (read from src, which need not be aligned) to
// the reclaimed list, keeping descending order.
int merge_numbers(KvtEnvHandle *env, const char *src, uint64_t count) {
  if (count == 0) return 0;
  const uint64_t *held = env->me_pghead;
  uint64_t have = held ? held[0] : 0;
  auto *merged = static_cast<uint64_t *>(kvt_malloc((have + count + 1) * sizeof(uint64_t)));
  if (!merged) return ENOMEM;
  if (have == 0) {
    merged[0] = count;
    std::memcpy(merged + 1, src, count * sizeof(uint64_t));
    set_reclaimed(env, merged);
    return 0;
  }
  uint64_t i = 1, j = 1, k = 1;
  while (i <= have || j <= count) {
    uint64_t b = 0;
    if (j <= count) std::memcpy(&b, src + (j - 1) * sizeof(uint64_t), sizeof(b));
    if (j > count || (i <= have && held[i] > b)) {
      merged[k++] = held[i++];
    } else {
      merged[k++] = b;
      j++;
    }
  }
  merged[0] = have + count;
  set_reclaimed(env, merged);
  return 0;
}

// Adds a record's list (count numbers, read from its data) to the reclaimed list, keeping
// descending order, and takes the record.
int merge_list(KvtTxnHandle *txn, uint64_t id, const KvtValue &data, uint64_t count) {
  KvtEnvHandle *env = txn->mt_env;
  if (int rc = add_taken(env, id)) return rc;
  return merge_numbers(env, static_cast<const char *>(data.mv_data) + sizeof(uint64_t), count);
}

// Merges the next reusable record into the reclaimed list. KVT_NOTFOUND when there is none.
int merge_record(KvtTxnHandle *txn, uint64_t oldest, bool large) {
  uint64_t id, count;
  KvtValue data;
  if (int rc = next_record(txn, oldest, large, &id, &data)) return rc;
  if (int rc = record_list(txn, data, &count)) return rc;
  return merge_list(txn, id, data, count);
}

// The common case of consume_record: the search starts at the first record, and that record
// is small, not empty, reusable and not taken yet. Its list, in the reclaimed list's form
// already, is copied as it stands. Returns 1 when the case does not apply.
int take_first_small(KvtTxnHandle *txn, uint64_t oldest) {
  KvtEnvHandle *env = txn->mt_env;
  if (env->me_pglast || env->me_pgstart || env->me_pgused_n) return 1;
  KvtCursorHandle m2;
  kvt_cursor_init(&m2, txn, FREE_DBI, nullptr);
  KvtValue key;
  if (int rc = kvt_cursor_first(&m2, &key, nullptr)) return rc == KVT_NOTFOUND ? 1 : rc;
  if (key.mv_size != sizeof(uint64_t)) return KVT_CORRUPTED;
  uint64_t id = key_id(key);
  const KvtNode *node = node_at(m2.mc_pg[m2.mc_top], m2.mc_ki[m2.mc_top]);
  if (id >= oldest || is_large(node)) return 1;
  KvtValue data;
  uint64_t count;
  if (int rc = kvt_node_read(txn, node, &data)) return rc;
  if (int rc = record_list(txn, data, &count)) return rc;
  if (count == 0) return 1;
  auto *copy = static_cast<uint64_t *>(kvt_malloc((count + 1) * sizeof(uint64_t)));
  if (!copy) return ENOMEM;
  std::memcpy(copy, data.mv_data, (count + 1) * sizeof(uint64_t));
  if (int rc = add_taken(env, id)) {
    free(copy);
    return rc;
  }
  set_reclaimed(env, copy);
  env->me_pglast = id;
  env->me_pgfirst = id;
  return 0;
}

// Takes the next reusable record's pages as the reclaimed list (no list held yet).
// KVT_NOTFOUND when no record can be reused now.
int consume_record(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t oldest = oldest_reader(txn);
  if (int rc = take_first_small(txn, oldest); rc != 1) return rc;
  while (!env->me_pghead) {
    if (int rc = merge_record(txn, oldest, true)) return rc;
  }
  return 0;
}

// Takes the newest large record the transaction passed over, when the reclaimed pages fit
// beside its own in one overflow page (and a small record). KVT_NOTFOUND when there is none.
int take_newest_large(KvtTxnHandle *txn, uint64_t oldest) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t id = env->me_pglarge;
  if (!id || id >= oldest || is_taken(env, id)) return KVT_NOTFOUND;
  KvtCursorHandle m2;
  kvt_cursor_init(&m2, txn, FREE_DBI, nullptr);
  KvtValue key{sizeof(id), &id}, data;
  int exact = 0;
  if (int rc = kvt_cursor_set(&m2, &key, &data, KVT_CUR_SEEK, &exact)) return rc;
  uint64_t count;
  if (int rc = record_list(txn, data, &count)) return rc;
  if (count + env->me_pghead[0] > env->me_maxfree_1pg + kSmallRecord / 2) return KVT_NOTFOUND;
  return merge_list(txn, id, data, count);
}

// At commit, after records were taken: takes every further small record that is reusable now
// (up to a bound), so that the small records left while commits free more pages than they use
// are gathered instead of piling up; and when the pages held then outgrow a small record, the
// newest large record too, which they join.
// The records' numbers are gathered first and added to the reclaimed list at once: beside
// readers that hold back many records, merging each into the growing list cost the writer more
// than the rest of its commit.
int gather_small_records(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  uint64_t oldest = oldest_reader(txn, false);
  uint64_t bound = 16 * uint64_t(env->me_maxfree_1pg);
  uint64_t have = env->me_pghead ? env->me_pghead[0] : 0;
  std::vector<uint64_t> gathered;
  while (have + gathered.size() < bound) {
    uint64_t id, count;
    KvtValue data;
    int rc = next_record(txn, oldest, false, &id, &data);
    if (rc == KVT_NOTFOUND) break;
    if (rc || (rc = record_list(txn, data, &count)) || (rc = add_taken(env, id))) return rc;
    size_t at = gathered.size();
    gathered.resize(at + count);
    if (count)
      std::memcpy(gathered.data() + at, static_cast<const char *>(data.mv_data) + sizeof(uint64_t),
                  count * sizeof(uint64_t));
  }
  std::sort(gathered.begin(), gathered.end(), std::greater<uint64_t>());
  if (int rc = merge_numbers(env, reinterpret_cast<const char *>(gathered.data()), gathered.size()))
    return rc;
  if (env->me_pghead && env->me_pghead[0] > kSmallRecord) {
    int rc = take_newest_large(txn, oldest);
    if (rc && rc != KVT_NOTFOUND) return rc;
  }
  return 0;
}

int reserve(KvtCursorHandle *mc, uint64_t id, uint64_t numbers) {
  KvtValue key{sizeof(id), &id};
  KvtValue data{(numbers + 1) * sizeof(uint64_t), nullptr};
  return kvt_cursor_put0(mc, &key, &data, KVT_PUT_RESERVE, 0);
}

int remove(KvtCursorHandle *mc, uint64_t id) {
  KvtValue key{sizeof(id), &id};
  int rc;
  if (id == mc->mc_txn->mt_env->me_pgfirst) {
    // Taken as the first record, which it still is unless the free-page database changed
    // since: then it is deleted where the first record lies, without a search by key.
    rc = kvt_cursor_first(mc, &key, nullptr);
    if (rc == 0 && key.mv_size == sizeof(id) && key_id(key) == id) return kvt_cursor_del(mc, 0);
    if (rc && rc != KVT_NOTFOUND) return rc;
    key = KvtValue{sizeof(id), &id};
  }
  int exact = 0;
  rc = kvt_cursor_set(mc, &key, nullptr, KVT_CUR_SEEK, &exact);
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

// How the reclaimed numbers not used are written back: under the keys of the records taken
// (the first `keys` entries of the taken list, in ascending order), which are free once those
// records are gone. A few of the smallest numbers (all of them when they fit a small record)
// go under the highest key as a small record, which the next commits take first; the rest go
// in large records of up to `limit` numbers (one overflow page) under the keys below, the one
// that is not full under the highest of them, where the next pages left over join it.
struct WriteBack {
  uint64_t keys = 0;  // entries of the taken list the records are under
  uint64_t count = 0; // numbers written back; 0 when there are no such records

  bool operator==(const WriteBack &o) const { return keys == o.keys && count == o.count; }

  static uint64_t small_part(uint64_t count) {
    return count <= kSmallRecord ? count : kSmallRecord / 2;
  }
  // Records the numbers need when keys do not run short.
  static uint64_t records(uint64_t count, uint64_t limit) {
    uint64_t small = small_part(count), rest = count - small;
    return (small ? 1 : 0) + (rest % limit ? 1 : 0) + rest / limit;
  }
  // visit(key, first index into the list (1-based), numbers), from the highest key down: the
  // small record (the smallest numbers), the large record that is not full (the numbers
  // before them), then full ones. Each takes its numbers from the end of what is left, so
  // that the lowest key can take all that is left when keys run short.
  template <typename F> void each(const uint64_t *taken, uint64_t limit, F &&visit) const {
    if (!count || !keys) return;
    uint64_t small = small_part(count), partial = (count - small) % limit;
    uint64_t k = keys, rest = count;
    for (int piece = 0; rest; piece++) {
      uint64_t n = piece == 0 ? small : piece == 1 ? partial : limit;
      if (n == 0) continue;
      if (k == 1 || n > rest) n = rest;
      visit(taken[--k], rest - n + 1, n);
      rest -= n;
    }
  }
};

// Adds to the taken list free keys just below its lowest one, up to `more` of them, so that a
// write-back of many numbers has keys for its records: keys above the greatest record below
// the lowest key taken hold no record.
int add_free_keys(KvtTxnHandle *txn, uint64_t more) {
  KvtEnvHandle *env = txn->mt_env;
  // Records are taken in no fixed order of their keys (large ones newest first).
  std::sort(env->me_pgused, env->me_pgused + env->me_pgused_n);
  uint64_t lowest = env->me_pgused[0];
  KvtCursorHandle m2;
  kvt_cursor_init(&m2, txn, FREE_DBI, nullptr);
  KvtValue key{sizeof(lowest), &lowest};
  int rc = kvt_cursor_set(&m2, &key, nullptr, KVT_CUR_SEEK_RANGE, nullptr);
  if (rc == 0)
    rc = kvt_cursor_prev(&m2, &key, nullptr, KVT_CUR_PREV);
  else if (rc == KVT_NOTFOUND)
    rc = kvt_cursor_last(&m2, &key, nullptr);
  uint64_t floor = 0;
  if (rc == 0) {
    if (key.mv_size != sizeof(uint64_t)) return KVT_CORRUPTED;
    floor = key_id(key);
    if (floor >= lowest) floor = 0;
  } else if (rc != KVT_NOTFOUND) {
    return rc;
  }
  for (uint64_t id = lowest - 1; more && id > floor; id--, more--) {
    if ((rc = add_taken(env, id))) return rc;
  }
  std::sort(env->me_pgused, env->me_pgused + env->me_pgused_n);
  return 0;
}

} // namespace

int kvt_freelist_take(KvtCursorHandle *mc, unsigned num, uint64_t *pgno) {
  KvtTxnHandle *txn = mc->mc_txn;
  KvtEnvHandle *env = txn->mt_env;
  if (!env->me_pghead && txn->mt_dbs[FREE_DBI].md_root != P_INVALID) {
    int rc = consume_record(txn);
    if (rc && rc != KVT_NOTFOUND) return rc;
  }
  if (!env->me_pghead) return 0;
  uint64_t *list = env->me_pghead;
  if (num == 1) {
    *pgno = list[list[0]];
    list[0]--;
  } else {
    // Records of the free-page database are not read while that database is being changed
    // by the caller.
    bool can_read = mc->mc_dbi != FREE_DBI;
    bool read_now = can_read && list[0] < num;
    uint64_t oldest = 0;
    for (;;) {
      if (read_now) {
        if (!oldest) oldest = oldest_reader(txn);
        int rc = merge_record(txn, oldest, true);
        if (rc == KVT_NOTFOUND)
          can_read = false;
        else if (rc)
          return rc;
        list = env->me_pghead;
      }
      uint64_t n1 = num - 1;
      for (uint64_t i = list[0]; i >= num; i--) {
        if (list[i - n1] == list[i] + n1) {
          *pgno = list[i];
          std::memmove(list + i - n1, list + i + 1, (list[0] - i) * sizeof(uint64_t));
          list[0] -= num;
          break;
        }
      }
      if (*pgno || !can_read) break;
      read_now = true;
    }
  }
  if (list[0] == 0) set_reclaimed(env, nullptr);
  return 0;
}

int kvt_freelist_save(KvtTxnHandle *txn) {
  KvtEnvHandle *env = txn->mt_env;
  const uint64_t limit = env->me_maxfree_1pg;
  if (env->me_pgused_n) {
    if (int rc = gather_small_records(txn)) return rc;
  }
  KvtCursorHandle mc;
  kvt_cursor_init(&mc, txn, FREE_DBI, nullptr);

  uint64_t cleaned = 0; // entries of the taken list whose records are gone
  uint64_t own = 0;     // numbers the own record has room for
  WriteBack written;
  for (;;) {
    // Records taken go.
    while (cleaned < env->me_pgused_n) {
      if (int rc = remove(&mc, env->me_pgused[cleaned])) return rc;
      cleaned++;
    }

    uint64_t freed = txn->mt_free_pgs[0];
    if (freed && freed != own) {
      if (int rc = reserve(&mc, txn->mt_txnid, freed)) return rc;
      own = freed;
      continue;
    }

    WriteBack wanted;
    if (env->me_pghead) wanted = WriteBack{env->me_pgused_n, env->me_pghead[0]};
    if (wanted == written) break;
    // A new plan: keys of the previous plan that it does not use lose their records; the
    // others are reserved again with their new sizes (a large record's overflow page, already
    // this transaction's, then takes the new contents in place).
    std::vector<uint64_t> before;
    written.each(env->me_pgused, limit,
                 [&](uint64_t id, uint64_t, uint64_t) { before.push_back(id); });
    int rc = 0;
    if (wanted.count) {
      uint64_t need = WriteBack::records(wanted.count, limit);
      if (need > env->me_pgused_n)
        rc = add_free_keys(txn, need - env->me_pgused_n);
      else
        std::sort(env->me_pgused, env->me_pgused + env->me_pgused_n);
      if (rc) return rc;
      cleaned = wanted.keys = env->me_pgused_n;
    }
    wanted.each(env->me_pgused, limit, [&](uint64_t id, uint64_t, uint64_t) {
      before.erase(std::remove(before.begin(), before.end(), id), before.end());
    });
    for (uint64_t id : before) {
      if ((rc = remove(&mc, id))) return rc;
    }
    wanted.each(env->me_pgused, limit, [&](uint64_t id, uint64_t, uint64_t n) {
      if (!rc) rc = reserve(&mc, id, n);
    });
    if (rc) return rc;
    written = wanted;
  }

  if (own) {
    kvt_kidl_sort(txn->mt_free_pgs);
    if (int rc = fill(&mc, txn->mt_txnid, txn->mt_free_pgs + 1, own)) return rc;
  }
  // Where the next transaction's search for small records may start once this one is
  // committed: the newest large record. Below it lie only large records, as long as no other
  // writer commits (kvt_txn_renew0 forgets it then).
  uint64_t newest_large = env->me_pglarge && !is_taken(env, env->me_pglarge) ? env->me_pglarge : 0;
  if (written.count) {
    int rc = 0;
    const uint64_t *list = env->me_pghead;
    written.each(env->me_pgused, limit, [&](uint64_t id, uint64_t from, uint64_t n) {
      if (!rc) rc = fill(&mc, id, list + from, n);
      if (n > kSmallRecord) newest_large = std::max(newest_large, id);
    });
    if (rc) return rc;
  }
  env->me_pgstart_next = newest_large ? newest_large : env->me_pgstart;
  free(env->me_pgfree);
  env->me_pgfree = env->me_pghead = nullptr;
  return 0;
}

} // namespace kvt
