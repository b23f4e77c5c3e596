// The session log: the entryUUID, CSN and kind of the database's last writes in CSN order, with
// per server id the CSN up to which it can no longer show changes, so that a consumer only a
// little behind learns its deletions from one syncIdSet instead of a present phase.
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "core/controls.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/assertion.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr std::size_t kUuidLen = 16;

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

int own_cookie_sid() { return vds_serverID != 0 ? vds_serverID : -1; }

// Each ch_free also releases the record's UUID and CSN text, which lie in the same heap block. The
// caller holds log_mutex or is the log's last user.
void free_records(SessionLog *log) {
  while (SessionLogRecord *r = log->log_head) {
    log->log_head = r->slr_next;
    ch_free(r);
  }
  log->log_tail = nullptr;
  log->log_count = 0;
}

// The coverage moves up to the CSN of a record that leaves the log.
void raise_mincsn(SessionLog *log, SessionLogRecord *r) {
  // Stops at the slot where the server id is or belongs, since log_sids is ascending. With ids {1,
  // 3}, a record of id 2 gives i = 1 and is inserted there, making {1, 2, 3}; a record of id 3
  // also gives i = 1 but replaces that CSN.
  int i = 0;
  while (i < log->log_numcsns && log->log_sids[i] < r->slr_sid) ++i;
  if (i >= log->log_numcsns || log->log_sids[i] != r->slr_sid) {
    // The cookie here merely lends the log's arrays to the insertion helper. Its three fields are
    // copied back afterwards, because the helper works on the cookie's pointers and count and not
    // on the log's.
    SyncCookie set{};
    set.sc_ctxcsn = log->log_mincsn;
    set.sc_sids = log->log_sids;
    set.sc_numcsns = log->log_numcsns;
    vds_insert_csn_sids(&set, i, r->slr_sid, &r->slr_csn);
    log->log_mincsn = set.sc_ctxcsn;
    log->log_sids = set.sc_sids;
    log->log_numcsns = set.sc_numcsns;
  } else {
    ber_bvreplace(&log->log_mincsn[i], &r->slr_csn);
  }
}

// The CSN of the server id in a set, or none.
const berval *csn_of_sid(BervalArray csns, const int *sids, int count, int sid) {
  for (int i = 0; i < count; ++i)
    if (sids[i] == sid) return &csns[i];
  return nullptr;
}

// Raises the int behind cb_private once an entry arrives; the final result of the search leaves it
// alone, so an empty search keeps it at 0.
int playlog_cb(Operation *op, Reply *rs) {
  if (rs->sr_type == REPLY_ENTRY) *static_cast<int *>(op->o_callback->cb_private) = 1;
  return rs->sr_err;
}

// Whether an entry of the UUID still matches the search.
bool still_matches(Operation *op, const berval &uuid) {
  // Joins two stack filters in front of the client's own tree, giving (&(entryUUID=uuid)F). The
  // tree is borrowed, so the search has to finish before this function returns.
  OverlayInstance *on = instance_of(op);
  Filter eq{};
  AttributeAssertion ava{};
  ava.ava_desc = vds_schema.si_ad_entryUUID;
  ava.ava_value = uuid;
  eq.f_kind = VDS_FILTER_EQUALITY;
  eq.f_ava = &ava;
  Filter conj{};
  conj.f_kind = VDS_FILTER_AND;
  conj.f_list = &eq;
  eq.f_link = op->ors_filter_tree;

  Operation fop{};
  internal_search_copy(&fop, op);
  if (vds_cids.sc_sync != 0) fop.o_ctrl_flags[vds_cids.sc_sync] = VDS_CONTROL_ABSENT;
  // One entry settles the question, so the search need not go on after the first hit.
  fop.ors_size_limit = 1;
  fop.ors_attr_list = nullptr;
  fop.ors_filter_tree = &conj;
  filter2bv_x(op, &conj, &fop.ors_filter_text);
  int found = 0;
  OpCallback cb{nullptr, playlog_cb, nullptr, &found};
  fop.o_callback = &cb;
  run_internal_search(&fop, on);
  vds_sl_free(fop.ors_filter_text.bv_val, memctx_of(op));
  return found != 0;
}

bool same_uuid(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

}  // namespace

void syncprov_add_slog(Operation *op, WriteState *ws) {
  SessionLog *log = provider_of(ws->ws_instance)->pi_log;
  if (op->o_csn.bv_val == nullptr || op->o_csn.bv_len == 0) {
    // A write without a CSN cannot be placed: the log starts over, its coverage kept.
    MutexLock lock(&log->log_mutex);
    free_records(log);
    return;
  }
  // One block holds the record, the UUID, the CSN and a NUL: a 16-byte UUID with a 40-byte CSN
  // takes 57 bytes behind the struct. The zeroed allocation also gives slr_next its null, which
  // the append at the tail relies on.
  const std::size_t size = sizeof(SessionLogRecord) + ws->ws_uuid.bv_len + op->o_csn.bv_len + 1;
  auto *r = static_cast<SessionLogRecord *>(ch_calloc(1, size));
  char *at = reinterpret_cast<char *>(r + 1);
  r->slr_tag = op->o_tag;
  r->slr_uuid = berval{ws->ws_uuid.bv_len, at};
  if (ws->ws_uuid.bv_len != 0) std::memcpy(at, ws->ws_uuid.bv_val, ws->ws_uuid.bv_len);
  at += ws->ws_uuid.bv_len;
  r->slr_csn = berval{op->o_csn.bv_len, at};
  std::memcpy(at, op->o_csn.bv_val, op->o_csn.bv_len);
  at[op->o_csn.bv_len] = '\0';
  r->slr_sid = vds_parse_csn_sid(&r->slr_csn);

  MutexLock lock(&log->log_mutex);
  if (log->log_head == nullptr) {
    log->log_head = log->log_tail = r;
    // The first record fixes where the coverage begins, as nothing is known of earlier writes. A
    // consumer that already holds exactly this CSN counts as covered, since session_log_covers
    // accepts equality.
    if (log->log_numcsns == 0) {
      SyncCookie set{};
      vds_insert_csn_sids(&set, 0, r->slr_sid, &r->slr_csn);
      log->log_mincsn = set.sc_ctxcsn;
      log->log_sids = set.sc_sids;
      log->log_numcsns = set.sc_numcsns;
    }
  } else if (vds_csn_cmp(&log->log_tail->slr_csn, &r->slr_csn) <= 0) {
    log->log_tail->slr_next = r;
    log->log_tail = r;
  } else {
    // A CSN older than the tail's is linked in further forward, behind records with an equal CSN.
    // The loop needs no null test because the tail is known to be newer and stops it, and for the
    // same reason log_tail stays as it is.
    SessionLogRecord **link = &log->log_head;
    while (vds_csn_cmp(&(*link)->slr_csn, &r->slr_csn) <= 0) link = &(*link)->slr_next;
    r->slr_next = *link;
    *link = r;
  }
  ++log->log_count;
  // With log_size 2, a third record pushes out the one with the oldest CSN. That can be the record
  // just added, when it came out of order or log_size is 0, so r must not be used from here on.
  // The coverage is raised before the free because it reads the CSN inside the block.
  while (log->log_count > log->log_size && log->log_head != nullptr) {
    SessionLogRecord *old = log->log_head;
    log->log_head = old->slr_next;
    if (log->log_head == nullptr) log->log_tail = nullptr;
    raise_mincsn(log, old);
    ch_free(old);
    --log->log_count;
  }
}

// Finds the coverage of the server id in mincsn. An id without coverage has lost no record to
// eviction, so the answer is yes; otherwise mincsn must be at least the covered CSN. An empty log
// has nothing to replay and gives no.
bool session_log_covers(SessionLog *log, const berval *mincsn) {
  if (log->log_head == nullptr) return false;
  berval csn = *mincsn;
  const int minsid = vds_parse_csn_sid(&csn);
  for (int i = 0; i < log->log_numcsns; ++i) {
    if (minsid < log->log_sids[i]) return true;
    if (minsid == log->log_sids[i]) return vds_csn_cmp(mincsn, &log->log_mincsn[i]) >= 0;
  }
  return true;
}

void syncprov_playlog(Operation *op, Reply *rs, SessionLog *log, SyncRequestState *srs,
                      BervalArray ctxcsn, int numcsns, int *sids) {
  if (log->log_head == nullptr) {
    ldap_pvt_thread_mutex_unlock(&log->log_mutex);
    return;
  }
  void *ctx = memctx_of(op);
  const int count = log->log_count;
  // The UUID slots, then their storage: deletes fill from the front, other writes from the back.
  const std::size_t slots = (count + 1) * sizeof(berval);
  // The berval slots come first so that they are aligned; the raw bytes behind them need no
  // alignment. Three records give four slots, the last for the terminator, and 48 bytes of UUIDs.
  char *block = static_cast<char *>(vds_sl_calloc(1, slots + count * kUuidLen, ctx));
  auto *uuids = reinterpret_cast<berval *>(block);
  char *storage = block + slots;
  int ndel = 0;
  int nmod = 0;
  const SyncCookie &cookie = srs->srq_cookie;
  vds_log(VDS_LOG_SYNC, "srs csn %s\n",
          cookie.sc_numcsns > 0 ? cookie.sc_ctxcsn[0].bv_val : "");
  char delcsn[LDAP_PVT_CSNSTR_BUFSIZE] = {};
  bool have_delcsn = false;

  auto put = [&](int slot, const berval &uuid) {
    char *to = storage + slot * kUuidLen;
    std::memcpy(to, uuid.bv_val, kUuidLen);
    uuids[slot] = berval{kUuidLen, to};
  };
  for (SessionLogRecord *r = log->log_head; r != nullptr; r = r->slr_next) {
    vds_log(VDS_LOG_SYNC, "log csn %s\n", r->slr_csn.bv_val);
    // A record from a server id that the cookie lacks is kept, because the consumer has shown no
    // knowledge of that server's writes. An equal CSN counts as already seen.
    if (const berval *have =
            csn_of_sid(cookie.sc_ctxcsn, cookie.sc_sids, cookie.sc_numcsns, r->slr_sid)) {
      const int cmp = vds_csn_cmp(&r->slr_csn, have);
      if (cmp <= 0) {
        vds_log(VDS_LOG_SYNC, "cmp %d, too old\n", cmp);
        continue;
      }
    }
    if (const berval *snap = csn_of_sid(ctxcsn, sids, numcsns, r->slr_sid)) {
      const int cmp = vds_csn_cmp(&r->slr_csn, snap);
      if (cmp > 0) {
        vds_log(VDS_LOG_SYNC, "cmp %d, too new\n", cmp);
        break;
      }
    }
    // The slots have a fixed width, so a record whose UUID has another length is left out of the
    // replay.
    if (r->slr_uuid.bv_len != kUuidLen) continue;
    if (r->slr_tag == LDAP_REQ_DELETE) {
      put(ndel++, r->slr_uuid);
      if (r->slr_csn.bv_len < sizeof delcsn) {
        // Copied, NUL included, because the record may be evicted once log_mutex is released.
        // Later deletes overwrite it, so the last one replayed supplies the cookie's CSN.
        std::memcpy(delcsn, r->slr_csn.bv_val, r->slr_csn.bv_len + 1);
        have_delcsn = true;
      }
    } else if (r->slr_tag != LDAP_REQ_ADD) {
      // With five records, two of them deletes and two modifies, the deletes take slots 0 and 1
      // and the modifies 4 and 3. Each record fills at most one slot, so the groups cannot meet.
      put(count - 1 - nmod++, r->slr_uuid);
    }
  }
  // The searches below run without the log's mutex, so writers can go on logging meanwhile. From
  // here the code must use the copied UUIDs and not the records.
  ldap_pvt_thread_mutex_unlock(&log->log_mutex);

  // The back group, deduplicated: a UUID seen again, or deleted, goes out once.
  berval *back = uuids + (count - nmod);
  auto *kept = static_cast<berval *>(vds_sl_malloc((nmod + 1) * sizeof(berval), ctx));
  int nkept = 0;
  for (int i = 0; i < nmod; ++i) {
    const berval u = back[i];
    bool dup = false;
    for (int k = 0; k < ndel && !dup; ++k) dup = same_uuid(u, uuids[k]);
    for (int k = 0; k < nkept && !dup; ++k) dup = same_uuid(u, kept[k]);
    if (!dup) kept[nkept++] = u;
  }
  // An entry gone, or no longer matching the search, joins the deletes.
  for (int i = 0; i < nkept; ++i)
    if (!still_matches(op, kept[i])) uuids[ndel++] = kept[i];
  vds_sl_free(kept, ctx);
  if (ndel > 0) {
    berval csn{0, nullptr};
    berval cookie_text{0, nullptr};
    if (have_delcsn) {
      csn = berval{std::strlen(delcsn), delcsn};
      berval one[2] = {csn, {0, nullptr}};
      vds_compose_sync_cookie(op, &cookie_text, one, cookie.sc_rid, own_cookie_sid());
      vds_log(VDS_LOG_SYNC, "syncprov_playlog: cookie=%s\n", cookie_text.bv_val);
    }
    // The terminator has to be written although the block was zeroed: with one delete and two
    // modified entries that still match, slot 1 holds a modified entry's UUID, which would
    // otherwise go out as a deletion.
    uuids[ndel] = berval{0, nullptr};
    syncprov_sendinfo(op, rs, VDS_SYNC_INFO_ID_SET,
                      cookie_text.bv_val != nullptr ? &cookie_text : nullptr, 0, uuids, 1);
    if (cookie_text.bv_val != nullptr) vds_sl_free(cookie_text.bv_val, ctx);
  }
  vds_sl_free(block, ctx);
}

// Takes no lock and destroys the mutex, so no other thread may still use the log.
void session_log_free(SessionLog *log) {
  free_records(log);
  if (log->log_mincsn != nullptr) ber_bvarray_free(log->log_mincsn);
  ch_free(log->log_sids);
  ldap_pvt_thread_mutex_destroy(&log->log_mutex);
  ch_free(log);
}
