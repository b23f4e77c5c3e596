// ID lists: sets of entry IDs, as a counted ascending list or, once too long, as a range
// [lo, hi] (element 0 NOID) that covers them; their search, insert, intersection, union and
// walk, the ID-pair list, and the stored form under an index key (a list of fixed-size
// duplicates, or the three duplicates 0, lo, hi of a range).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "base/log.h"

namespace {

constexpr int kGetGreaterOrEqual = 0xA5;
constexpr int kGetLessOrEqual = 0xA6;
constexpr ID kRangeSize = 3;

template <class Key>
unsigned binary_search(std::uint32_t count, ID id, Key key_at) {
  unsigned base = 0, cursor = 1;
  int val = 0;
  unsigned n = count;
  while (n > 0) {
    const unsigned pivot = n >> 1;
    cursor = base + pivot + 1;
    const ID at = key_at(cursor);
    val = id < at ? -1 : id > at ? 1 : 0;
    if (val < 0) {
      n = pivot;
    } else if (val > 0) {
      base = cursor;
      n -= pivot + 1;
    } else {
      return cursor;
    }
  }
  return val > 0 ? cursor + 1 : cursor;
}

void make_range(ID *ids, ID lo, ID hi) {
  ids[0] = NOID;
  ids[1] = lo;
  ids[2] = hi;
}

void copy_list(ID *dst, const ID *src) {
  const ID n = KVT_IDL_IS_RANGE(src) ? 2 : src[0];
  std::memmove(dst, src, (n + 1) * sizeof(ID));
}

// The stored form of an index key: multiples of 8 bytes as they are, anything else padded to
// exactly 8 bytes.
KvtValue stored_key(const berval &key, unsigned char *buf) {
  if (key.bv_len % 8 == 0) return KvtValue{key.bv_len, key.bv_val};
  std::memset(buf, 0, 8);
  std::memcpy(buf, key.bv_val, std::min<std::size_t>(key.bv_len, 8));
  return KvtValue{8, buf};
}

ID id_of(const KvtValue &v) {
  ID id;
  std::memcpy(&id, v.mv_data, sizeof id);
  return id;
}

}  // namespace

unsigned kvt_idl_search(ID *ids, ID id) {
  return binary_search(static_cast<std::uint32_t>(ids[0]), id, [&](unsigned i) { return ids[i]; });
}

unsigned kvt_id2l_search(ID2L ids, ID id) {
  return binary_search(static_cast<std::uint32_t>(ids[0].mid), id,
                       [&](unsigned i) { return ids[i].mid; });
}

int kvt_idl_insert(ID *ids, ID id) {
  if (KVT_IDL_IS_RANGE(ids)) {
    if (ids[1] <= id && id <= ids[2]) return -1;
    if (id < ids[1])
      ids[1] = id;
    else
      ids[2] = id;
    return 0;
  }
  const ID n = ids[0];
  const unsigned x = kvt_idl_search(ids, id);
  if (x <= n && ids[x] == id) return -1;
  if (n + 1 < IDL_STORED_MAX) {
    std::memmove(&ids[x + 1], &ids[x], (n - x + 1) * sizeof(ID));
    ids[x] = id;
    ids[0] = n + 1;
    return 0;
  }
  // Too long for a list: the range of everything it held and the new ID.
  if (n == 0 || id < ids[1])
    make_range(ids, id, n == 0 ? id : std::max(ids[n], id));
  else
    make_range(ids, ids[1], std::max(ids[n], id));
  return 0;
}

int kvt_idl_intersection(ID *a, ID *b) {
  if (KVT_IDL_IS_ZERO(a) || KVT_IDL_IS_ZERO(b)) {
    a[0] = 0;
    return 0;
  }
  const ID idmin = std::max(KVT_IDL_FIRST(a), KVT_IDL_FIRST(b));
  const ID idmax = std::min(KVT_IDL_LAST(a), KVT_IDL_LAST(b));
  if (idmin > idmax) {
    a[0] = 0;
    return 0;
  }
  if (idmin == idmax) {
    a[0] = 1;
    a[1] = idmin;
    return 0;
  }
  ID *work = a;
  ID *other = b;
  bool swapped = false;
  if (KVT_IDL_IS_RANGE(a)) {
    if (KVT_IDL_IS_RANGE(b)) {
      make_range(a, idmin, idmax);
      return 0;
    }
    work = b;
    other = a;
    swapped = true;
  }
  if (KVT_IDL_IS_RANGE(other) && other[1] <= KVT_IDL_FIRST(work) &&
      other[2] >= KVT_IDL_LAST(work)) {
    if (work[0] == idmax - idmin + 1) make_range(work, idmin, idmax);
  } else {
    ID cursor = idmin, cursor2 = idmin;
    ID ida = kvt_idl_first(work, &cursor);
    ID idb = kvt_idl_first(other, &cursor2);
    ID written = 0;
    while (ida <= idmax || idb <= idmax) {
      if (ida == NOID || idb == NOID) break;
      if (ida == idb) {
        work[++written] = ida;
        ida = kvt_idl_next(work, &cursor);
        idb = kvt_idl_next(other, &cursor2);
      } else if (ida < idb) {
        ida = kvt_idl_next(work, &cursor);
      } else {
        idb = kvt_idl_next(other, &cursor2);
      }
    }
    work[0] = written;
  }
  if (swapped) copy_list(a, work);
  return 0;
}

int kvt_idl_union(ID *a, ID *b) {
  if (KVT_IDL_IS_ZERO(b)) return 0;
  if (KVT_IDL_IS_ZERO(a)) {
    copy_list(a, b);
    return 0;
  }
  const ID lo = std::min(KVT_IDL_FIRST(a), KVT_IDL_FIRST(b));
  const ID hi = std::max(KVT_IDL_LAST(a), KVT_IDL_LAST(b));
  if (KVT_IDL_IS_RANGE(a) || KVT_IDL_IS_RANGE(b)) {
    make_range(a, lo, hi);
    return 0;
  }
  // The IDs of a that b lacks go after b's own IDs, in b's free tail.
  const ID nb = b[0];
  ID total = nb;
  ID ia = 1, ib = 1;
  while (ia <= a[0]) {
    if (ib > nb || a[ia] < b[ib]) {
      if (total + 1 > IDL_MEM_MAX) {
        make_range(a, lo, hi);
        return 0;
      }
      b[++total] = a[ia++];
    } else if (a[ia] == b[ib]) {
      ++ia;
      ++ib;
    } else {
      ++ib;
    }
  }
  // Merge b's own IDs with the appended ones into a.
  ID i = 1, j = nb + 1, out = 1;
  while (i <= nb || j <= total) {
    if (j > total || (i <= nb && b[i] < b[j]))
      a[out++] = b[i++];
    else
      a[out++] = b[j++];
  }
  a[0] = total;
  return 0;
}

ID kvt_idl_first(ID *ids, ID *cursor) {
  if (KVT_IDL_IS_ZERO(ids)) {
    *cursor = NOID;
    return NOID;
  }
  if (KVT_IDL_IS_RANGE(ids)) {
    if (*cursor < ids[1]) *cursor = ids[1];
    return *cursor;
  }
  const unsigned pos = *cursor == 0 ? 1 : kvt_idl_search(ids, *cursor);
  if (pos > ids[0]) return NOID;
  *cursor = pos;
  return ids[pos];
}

ID kvt_idl_next(ID *ids, ID *cursor) {
  if (KVT_IDL_IS_RANGE(ids)) {
    if (ids[2] < ++(*cursor)) return NOID;
    return *cursor;
  }
  if (++(*cursor) <= ids[0]) return ids[*cursor];
  return NOID;
}

int kvt_id2l_insert(ID2L ids, ID2 *id) {
  const unsigned x = kvt_id2l_search(ids, id->mid);
  const ID n = ids[0].mid;
  if (x <= n && ids[x].mid == id->mid) return -1;
  if (n >= IDL_MEM_MAX) return -2;
  std::memmove(&ids[x + 1], &ids[x], (n - x + 1) * sizeof(ID2));
  ids[x] = *id;
  ids[0].mid = n + 1;
  return 0;
}

char *kvt_show_key(char *buf, const void *key, std::size_t len) {
  if (len == 4) {
    const auto *c = static_cast<const unsigned char *>(key);
    std::snprintf(buf, 11, "[%02x%02x%02x%02x]", c[0], c[1], c[2], c[3]);
    return buf;
  }
  return static_cast<char *>(const_cast<void *>(key));
}

void kvt_idl_fetch_log(const KvtValue *key) {
  char shown[16];
  vds_log(VDS_LOG_ARGS, "kvt_idl_fetch_key: %.*s\n", static_cast<int>(key->mv_size),
          kvt_show_key(shown, key->mv_data, key->mv_size));
}

namespace {

// How a key read ended: with its code, or early (the key does not fit, or a damaged range),
// when the code is returned without the failure line.
struct FetchResult {
  int rc;
  bool early;
};

// The IDs of the key into ids, read through the cursor positioned with op. A cursor that is
// released afterwards (may_count) stops once it has read as many as the key holds.
FetchResult fetch_ids(KvtCursorHandle *cursor, KvtCursorOp op, const KvtValue *key, ID *ids,
                      bool may_count, int get_flag) {
  // The key in its stored form, in a buffer of its own, so that the caller's key stays as it
  // is when a range walk positions on it.
  unsigned char keybuf[16] = {};
  berval given{key->mv_size, static_cast<char *>(key->mv_data)};
  KvtValue want = stored_key(given, keybuf);
  const bool range = get_flag == kGetGreaterOrEqual || get_flag == kGetLessOrEqual;
  if (range && want.mv_data != keybuf) {
    if (want.mv_size > sizeof keybuf) return FetchResult{EINVAL, true};
    std::memcpy(keybuf, want.mv_data, want.mv_size);
    want.mv_data = keybuf;
  }
  KvtValue k = want;
  KvtValue data{};
  int rc = kvt_cursor_get(cursor, &k, &data, op);
  while (rc == 0 && k.mv_size != want.mv_size)
    rc = kvt_cursor_get(cursor, &k, &data, KVT_CUR_NEXT_KEY);
  if (rc == 0 && get_flag == kGetLessOrEqual &&
      std::memcmp(k.mv_data, want.mv_data, want.mv_size) > 0)
    rc = KVT_NOTFOUND;
  if (rc != 0) return FetchResult{rc, false};
  // The duplicates a page at a time, straight into the list. A cursor released afterwards
  // stops once it has read as many as the key holds, instead of stepping past the last page
  // only to find nothing there (a kept cursor steps, for the position it is left at).
  std::size_t held = 0;
  const bool counted = may_count && kvt_cursor_count(cursor, &held) == 0;
  ID count = 0;
  std::size_t read = 0;
  if (counted && held == 1 && op == KVT_CUR_SEEK && data.mv_size == sizeof(ID) &&
      id_of(data) != 0) {
    // A key of one ID (no range): the positioning read it already.
    ids[1] = id_of(data);
    count = 1;
  } else {
    rc = kvt_cursor_get(cursor, &k, &data, KVT_CUR_MULTIPLE);
    while (rc == 0) {
      const std::size_t n = data.mv_size / sizeof(ID);
      const std::size_t room = std::min<std::size_t>(n, IDL_STORED_MAX - count);
      std::memcpy(&ids[count + 1], data.mv_data, room * sizeof(ID));
      count += room;
      read += n;
      if (counted && read >= held) break;
      rc = kvt_cursor_get(cursor, &k, &data, KVT_CUR_NEXT_MULTIPLE);
    }
    if (rc == KVT_NOTFOUND) rc = 0;
  }
  ids[0] = count;
  if (rc == 0 && count > 0 && ids[1] == 0) {
    if (count != kRangeSize) {
      vds_log(VDS_LOG_ANY, "=> kvt_idl_fetch_key: range size mismatch: expected %d, got %ld\n",
              static_cast<int>(kRangeSize), static_cast<long>(count));
      return FetchResult{-1, true};
    }
    make_range(ids, ids[2], ids[3]);
  }
  return FetchResult{rc, false};
}

void fetch_cursor_failed(int rc) {
  vds_log(VDS_LOG_ANY, "=> kvt_idl_fetch_key: cursor failed: %s (%d)\n", kvt_strerror(rc), rc);
}

void fetch_failed(int rc) {
  if (rc != 0 && rc != KVT_NOTFOUND)
    vds_log(VDS_LOG_ANY, "=> kvt_idl_fetch_key: get failed: %s (%d)\n", kvt_strerror(rc), rc);
}

}  // namespace

int kvt_idl_fetch_key(BackendDB *, KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, ID *ids,
                      KvtCursorHandle **saved_cursor, int get_flag) {
  kvt_idl_fetch_log(key);
  BER_ASSERT(ids != nullptr);
  KvtCursorHandle *cursor = nullptr;
  KvtCursorOp op = KVT_CUR_SEEK;
  const bool keep_walk = saved_cursor != nullptr && *saved_cursor != nullptr;
  if (keep_walk) {
    cursor = *saved_cursor;
    op = KVT_CUR_NEXT;
  } else if (get_flag == kGetGreaterOrEqual) {
    op = KVT_CUR_SEEK_RANGE;
  } else if (get_flag == kGetLessOrEqual) {
    op = KVT_CUR_FIRST;
  }
  if (!keep_walk) {
    const int rc = kvt_cursor_open(txn, dbi, &cursor);
    if (rc != 0) {
      fetch_cursor_failed(rc);
      return rc;
    }
  }
  const FetchResult r = fetch_ids(cursor, op, key, ids, saved_cursor == nullptr, get_flag);
  if (r.early) {
    // A walk's cursor stays the caller's when the key does not fit.
    if (r.rc != EINVAL || !keep_walk) kvt_cursor_close(cursor);
    return r.rc;
  }
  if (saved_cursor != nullptr && r.rc == 0) {
    if (*saved_cursor == nullptr) *saved_cursor = cursor;
  } else {
    kvt_cursor_close(cursor);
  }
  fetch_failed(r.rc);
  return r.rc;
}

int kvt_idl_fetch_exact(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, ID *ids) {
  kvt_idl_fetch_log(key);
  BER_ASSERT(ids != nullptr);
  KvtCursorHandle *cursor = nullptr;
  const int rc = kvt_cursor_take(op, txn, dbi, &cursor);
  if (rc != 0) {
    fetch_cursor_failed(rc);
    return rc;
  }
  const FetchResult r = fetch_ids(cursor, KVT_CUR_SEEK, key, ids, true, 0);
  kvt_cursor_give(op, cursor);
  if (!r.early) fetch_failed(r.rc);
  return r.rc;
}

namespace {

void log_step_failure(const char *fmt, const char *step, int rc) {
  vds_log(VDS_LOG_ANY, fmt, step, kvt_strerror(rc), rc);
}

constexpr char kInsertFailed[] = "=> kvt_idl_insert_keys: %s failed: %s (%d)\n";
constexpr char kDeleteFailed[] = "=> kvt_idl_delete_key: %s failed: %s (%d)\n";

// Replaces the duplicate under the cursor by another value that sorts into the same place (a
// range bound): the old one is deleted and the new one stored.
int replace_dup(KvtCursorHandle *cursor, KvtValue key, ID value, const char **step) {
  *step = "c_put lo/hi";
  int rc = kvt_cursor_del(cursor, 0);
  if (rc != 0) return rc;
  KvtValue v{sizeof value, &value};
  return kvt_cursor_put(cursor, &key, &v, 0);
}

// Adds id under one stored key: 0 or the failing step's code (its name in *step).
int insert_one(KvtCursorHandle *cursor, KvtValue key, ID id, ID next_id, const char **step) {
  KvtValue data{};
  *step = "c_get";
  int rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_SEEK);
  if (rc == KVT_NOTFOUND) {
    KvtValue v{sizeof id, &id};
    *step = "c_put id";
    rc = kvt_cursor_put(cursor, &key, &v, KVT_PUT_NO_DUP_DATA);
    return rc == KVT_KEYEXIST ? 0 : rc;
  }
  if (rc != 0) return rc;
  const ID first = id_of(data);
  if (first != 0) {
    std::size_t count = 0;
    *step = "c_count";
    rc = kvt_cursor_count(cursor, &count);
    if (rc != 0) return rc;
    if (count >= IDL_STORED_MAX) {
      // The list is full: it becomes the range of its IDs and the new one.
      ID lo = first;
      *step = "c_get last_dup";
      rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_LAST_DUP);
      if (rc != 0 && rc != KVT_NOTFOUND) return rc;
      ID hi = id_of(data);
      if (id < lo)
        lo = id;
      else if (id > hi)
        hi = id;
      *step = "c_del dups";
      rc = kvt_cursor_del(cursor, KVT_PUT_NO_DUP_DATA);
      if (rc != 0) return rc;
      const struct {
        const char *name;
        ID value;
      } parts[] = {{"c_put range", 0}, {"c_put lo", lo}, {"c_put hi", hi}};
      for (const auto &part : parts) {
        ID v = part.value;
        KvtValue d{sizeof v, &v};
        *step = part.name;
        rc = kvt_cursor_put(cursor, &key, &d, 0);
        if (rc != 0) return rc;
      }
      return 0;
    }
    KvtValue v{sizeof id, &id};
    unsigned flags = KVT_PUT_NO_DUP_DATA;
    if (id == next_id) flags |= KVT_PUT_APPEND_DUP;
    *step = "c_put id";
    rc = kvt_cursor_put(cursor, &key, &v, flags);
    return rc == KVT_KEYEXIST ? 0 : rc;
  }
  // A range: 0, lo, hi.
  ID lo = 0, hi = 0;
  *step = "c_get lo";
  rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_NEXT_DUP);
  if (rc != 0) return rc;
  lo = id_of(data);
  KvtValue hk{};
  KvtValue hd{};
  *step = "c_get hi";
  rc = kvt_cursor_get(cursor, &hk, &hd, KVT_CUR_NEXT_DUP);
  if (rc != 0) return rc;
  hi = id_of(hd);
  if (lo <= id && id <= hi) return 0;
  if (id < lo) {
    *step = "c_get lo";
    rc = kvt_cursor_get(cursor, &hk, &hd, KVT_CUR_PREV_DUP);
    if (rc != 0) return rc;
  }
  return replace_dup(cursor, key, id, step);
}

// Removes id from one stored key: 0 (also when the key or the ID is absent) or the failing
// step's code.
int delete_one(KvtCursorHandle *cursor, KvtValue key, ID id, const char **step) {
  KvtValue data{};
  *step = "c_get";
  int rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_SEEK);
  if (rc != 0) return rc;
  if (id_of(data) != 0) {
    KvtValue v{sizeof id, &id};
    *step = "c_get id";
    rc = kvt_cursor_get(cursor, &key, &v, KVT_CUR_KEY_DATA);
    if (rc != 0) return rc;
    *step = "c_del id";
    return kvt_cursor_del(cursor, 0);
  }
  *step = "c_get lo";
  rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_NEXT_DUP);
  if (rc != 0) return rc;
  const ID lo = id_of(data);
  *step = "c_get hi";
  rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_NEXT_DUP);
  if (rc != 0) return rc;
  const ID hi = id_of(data);
  if (id != lo && id != hi) return 0;  // the range still covers it
  const ID nlo = id == lo ? lo + 1 : lo;
  const ID nhi = id == hi ? hi - 1 : hi;
  if (nlo < nhi) {
    if (id == lo) {
      rc = kvt_cursor_get(cursor, &key, &data, KVT_CUR_PREV_DUP);
      if (rc != 0) return rc;
    }
    return replace_dup(cursor, key, id == lo ? nlo : nhi, step);
  }
  *step = "c_del dup";
  rc = kvt_cursor_del(cursor, KVT_PUT_NO_DUP_DATA);
  if (rc != 0 || nlo != nhi) return rc;
  ID v = nlo;
  KvtValue d{sizeof v, &v};
  *step = "c_put lo/hi";
  return kvt_cursor_put(cursor, &key, &d, KVT_PUT_NO_DUP_DATA);
}

}  // namespace

namespace {

// Applies one key's change to every key of the array in order, stopping at the first failure
// (logged with the step's name): 0 or that failure. A not-found answer counts as success when
// absent_ok is set.
template <class Change>
int change_keys(BervalArray keys, ID id, const char *trace, const char *failed, bool absent_ok,
                Change change) {
  BER_ASSERT(id != NOID);
  if (keys == nullptr || keys[0].bv_val == nullptr) return 0;
  char shown[16];
  vds_log(VDS_LOG_ARGS, trace, static_cast<unsigned long>(id), static_cast<int>(keys[0].bv_len),
          kvt_show_key(shown, keys[0].bv_val, keys[0].bv_len));
  for (berval *k = keys; k->bv_val != nullptr; ++k) {
    unsigned char buf[8];
    const char *step = "";
    const int rc = change(stored_key(*k, buf), &step);
    if (rc != 0 && !(absent_ok && rc == KVT_NOTFOUND)) {
      log_step_failure(failed, step, rc);
      return rc;
    }
  }
  return 0;
}

}  // namespace

int kvt_idl_insert_keys(BackendDB *be, KvtCursorHandle *cursor, BervalArray keys, ID id) {
  const ID next_id = static_cast<kvt_info *>(be->be_private)->ki_next_id;
  return change_keys(keys, id, "kvt_idl_insert_keys: %lx %.*s\n", kInsertFailed, false,
                     [&](KvtValue key, const char **step) {
                       return insert_one(cursor, key, id, next_id, step);
                     });
}

int kvt_idl_delete_keys(BackendDB *, KvtCursorHandle *cursor, BervalArray keys, ID id) {
  return change_keys(keys, id, "kvt_idl_delete_keys: %lx %.*s\n", kDeleteFailed, true,
                     [&](KvtValue key, const char **step) {
                       return delete_one(cursor, key, id, step);
                     });
}
