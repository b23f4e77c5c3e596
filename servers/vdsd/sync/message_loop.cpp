// One pass of a consumer over the responses of its sync search: entries with their state
// controls, sync info messages and the final result with its done control, each applied and
// its cookie stored (the cookies of a refresh's entries when the refresh ends); changes whose
// CSN the database's consumers hold already are skipped.
#include <chrono>
#include <cstring>

#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "core/listener.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "sync/syncrepl.h"

namespace {

bool has_csns(const SyncCookie &c) { return c.sc_ctxcsn != nullptr && c.sc_numcsns > 0; }

// Older-or-equal test of the message loop: a shorter CSN is older, a longer one newer.
int order(const berval &a, const berval &b) {
  if (a.bv_len != b.bv_len) return a.bv_len < b.bv_len ? -1 : 1;
  return std::memcmp(a.bv_val, b.bv_val, a.bv_len);
}

// The state of one pass.
struct Pass {
  SyncInfo *si;
  Operation *op;
  SyncCookie held{};
  SyncCookie received{};
  bool pending_held = false;  // cs_pending_mutex is held for the change being applied
  int pending_index = -1;
  int rc = LDAP_SUCCESS;
  int error = LDAP_SUCCESS;  // the code to report at the end

  ~Pass() {
    vds_sync_cookie_free(&held, 0);
    vds_sync_cookie_free(&received, 0);
  }
  // Takes a cookie text into the received cookie.
  void take_cookie(const berval &text) {
    vds_sync_cookie_free(&received, 0);
    if (text.bv_val == nullptr || text.bv_len == 0) return;
    ber_dupbv(&received.sc_octet_str, &text);
    vds_parse_sync_cookie(&received, nullptr);
    store_in_op();
  }
  void store_in_op() {
    if (vds_cids.sc_sync != 0 && op->o_controls != nullptr) op->o_controls[vds_cids.sc_sync] = &received;
  }
  void clear_op_slot() {
    if (vds_cids.sc_sync != 0 && op->o_controls != nullptr) op->o_controls[vds_cids.sc_sync] = nullptr;
  }
  // The received cookie becomes the held one.
  void advance() {
    if (received.sc_octet_str.bv_val == nullptr) return;
    vds_sync_cookie_free(&held, 0);
    held = received;
    received = SyncCookie{};
    received.sc_rid = -1;
    received.sc_sid = -1;
  }
  // Newness of the received cookie against the held one.
  int newness(int *which) {
    *which = 0;
    if (!has_csns(received)) return 1;
    if (!has_csns(held)) return -1;
    return compare_csns(&held, &received, which);
  }
};

// Whether the consumer replays change records of the provider's change log now.
bool reading_log(const SyncInfo *si) { return si->si_sync_data != 0 && si->si_log_state == 0; }

// The change log cannot be followed: the next search refreshes the data, with the server closed
// to clients until it ends when strictrefresh asks for it.
void start_fallback(SyncInfo *si) {
  si->si_log_state = 1;
  if (si->si_strict_refresh) {
    vds_suspend_listeners();
    connections_drop();
  }
}

// Whether an entry's cookie waits for the end of the refresh before it is committed. Replayed
// change records come in CSN order and are committed one by one as before.
bool in_refresh(const SyncInfo *si) { return !si->si_refresh_done && !reading_log(si); }

// The refresh has ended: the newest CSNs its entries brought become the committed set.
void commit_refresh(Pass &p) {
  SyncInfo *si = p.si;
  if (has_csns(si->si_refresh_seen)) {
    if (vds_cids.sc_sync != 0 && p.op->o_controls != nullptr)
      p.op->o_controls[vds_cids.sc_sync] = &si->si_refresh_seen;
    syncrepl_updateCookie(si, p.op, &si->si_refresh_seen);
    p.clear_op_slot();
  }
  vds_sync_cookie_free(&si->si_refresh_seen, 0);
}

// Tries the mutex with a pause check between tries: false at shutdown.
bool take_trying(ldap_pvt_thread_mutex_t *m) {
  while (ldap_pvt_thread_mutex_trylock(m) != 0) {
    if (vdsd_shutdown) return false;
    if (!ldap_pvt_thread_pool_pausecheck(&connection_pool)) ldap_pvt_thread_yield();
  }
  return true;
}

// The committed and pending checks of a cookie-carrying entry: false when it is not applied
// (the pass then ends with p.rc).
bool admit(Pass &p, const char *dn) {
  SyncInfo *si = p.si;
  SharedCookieState *cs = si->si_cookie_state;
  if (!has_csns(p.received)) {
    if (si->si_too_old) {
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s CSN too old, ignoring (%s)\n", si->si_rid_text, dn);
      p.rc = LDAP_SUCCESS;
      return false;
    }
    return true;
  }
  const berval &csn = p.received.sc_ctxcsn[0];
  const int sid = vds_parse_csn_sid(const_cast<berval *>(&csn));
  check_syncprov(p.op, si);
  {
    MutexLock lock(&cs->cs_mutex);
    for (int i = 0; i < cs->cs_count && cs->cs_sids[i] <= sid; ++i) {
      if (cs->cs_sids[i] != sid) continue;
      if (order(csn, cs->cs_csns[i]) <= 0) {
        vds_log(VDS_LOG_SYNC, "do_syncrep2: %s CSN too old, ignoring %s (%s)\n", si->si_rid_text,
                csn.bv_val, dn);
        si->si_too_old = 1;
        p.rc = LDAP_SUCCESS;
        return false;
      }
    }
    si->si_too_old = 0;
  }
  if (!take_trying(&cs->cs_pending_mutex)) {
    p.rc = PASS_FINISHED;
    return false;
  }
  int i = 0;
  for (; i < cs->cs_pending_count && cs->cs_pending_sids[i] < sid; ++i) {
  }
  if (i < cs->cs_pending_count && cs->cs_pending_sids[i] == sid) {
    if (order(csn, cs->cs_pending_csns[i]) <= 0) {
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s CSN pending, ignoring %s (%s)\n", si->si_rid_text,
              csn.bv_val, dn);
      ldap_pvt_thread_mutex_unlock(&cs->cs_pending_mutex);
      p.rc = LDAP_SUCCESS;
      return false;
    }
    ber_bvreplace(&cs->cs_pending_csns[i], &csn);
  } else {
    SyncCookie pending{};
    pending.sc_ctxcsn = cs->cs_pending_csns;
    pending.sc_sids = cs->cs_pending_sids;
    pending.sc_numcsns = cs->cs_pending_count;
    vds_insert_csn_sids(&pending, i, sid, const_cast<berval *>(&csn));
    cs->cs_pending_csns = pending.sc_ctxcsn;
    cs->cs_pending_sids = pending.sc_sids;
    cs->cs_pending_count = pending.sc_numcsns;
  }
  p.pending_held = true;
  p.pending_index = i;
  return true;
}

// After the change: a failed one gives its pending CSN back to the committed one, and so does
// one whose cookie waits for the end of the refresh, so that older entries of the same refresh
// still pass the pending check.
void release_pending(Pass &p, bool give_back) {
  if (!p.pending_held) return;
  SharedCookieState *cs = p.si->si_cookie_state;
  if (give_back) {
    MutexLock lock(&cs->cs_mutex);
    const int sid = cs->cs_pending_sids[p.pending_index];
    bool restored = false;
    for (int i = 0; i < cs->cs_count; ++i) {
      if (cs->cs_sids[i] != sid) continue;
      ber_bvreplace(&cs->cs_pending_csns[p.pending_index], &cs->cs_csns[i]);
      restored = true;
    }
    if (!restored && cs->cs_pending_csns[p.pending_index].bv_len > 0)
      cs->cs_pending_csns[p.pending_index].bv_val[0] = '\0';
  }
  ldap_pvt_thread_mutex_unlock(&cs->cs_pending_mutex);
  p.pending_held = false;
}

// A search entry: false ends the pass.
bool on_entry(Pass &p, LDAPMessage *msg) {
  SyncInfo *si = p.si;
  LDAPControl **ctrls = nullptr;
  ldap_get_entry_controls(si->si_ld, msg, &ctrls);
  char *dn_text = ldap_get_dn(si->si_ld, msg);
  const char *dn = dn_text != nullptr && dn_text[0] != '\0' ? dn_text : "empty";
  bool go_on = false;
  do {
    LDAPControl **next = nullptr;
    LDAPControl *state_ctrl = ldap_control_find(VDS_SYNC_STATE_OID, ctrls, &next);
    if (state_ctrl != nullptr && ldap_control_find(VDS_SYNC_STATE_OID, next, nullptr) != nullptr) {
      vds_log(VDS_LOG_ANY,
              "do_syncrep2: %s got search entry with multiple Sync State control (%s)\n",
              si->si_rid_text, dn);
      p.rc = PASS_STOPPED;
      break;
    }
    if (state_ctrl == nullptr) {
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s got search entry without Sync State control (%s)\n",
              si->si_rid_text, dn);
      p.rc = PASS_STOPPED;
      break;
    }
    BerElement ber;
    berval value = state_ctrl->ldctl_value;
    ber_init2(&ber, &value, 0);
    ber_int_t state = -1;
    berval uuid{};
    if (ber_scanf(&ber, "{em", &state, &uuid) == LBER_ERROR) {
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s malformed message (%s)\n", si->si_rid_text, dn);
      p.rc = PASS_STOPPED;
      break;
    }
    if (uuid.bv_len != 16) {
      // Anything but 16 bytes cannot name an entry; an empty one is the usual fault.
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s got empty syncUUID with LDAP_SYNC_%s (%s)\n",
              si->si_rid_text, syncrepl_state2str(state), dn);
      p.rc = PASS_STOPPED;
      break;
    }
    ber_len_t len = 0;
    if (ber_peek_tag(&ber, &len) == LBER_OCTETSTRING) {
      berval cookie{};
      if (ber_scanf(&ber, "m", &cookie) != LBER_ERROR && cookie.bv_len > 0) {
        std::string text(cookie.bv_val, cookie.bv_len);
        vds_log(VDS_LOG_SYNC, "do_syncrep2: %s cookie=%s\n", si->si_rid_text, text.c_str());
        p.take_cookie(cookie);
      }
    }
    if (!admit(p, dn)) {
      // Skipped as held already: during a refresh out of step it still counts as present, or
      // the refresh's end would delete it.
      if (si->si_out_of_step && p.rc == LDAP_SUCCESS &&
          (state == VDS_SYNC_PRESENT || state == VDS_SYNC_ADD) &&
          !si->si_refresh_present && !si->si_refresh_done)
        avl_presentlist_insert(si, &uuid);
      break;
    }
    p.store_in_op();
    // The UUID is a view into the control: a copy for the pair.
    char uuid_bytes[16];
    std::memcpy(uuid_bytes, uuid.bv_val, 16);
    berval pair[2] = {{16, uuid_bytes}, {0, nullptr}};
    Modification *mods = nullptr;
    Entry *entry = nullptr;
    bool deferred = false;  // the entry's cookie waits for the end of the refresh
    if (reading_log(si)) {
      p.rc = syncrepl_message_to_op(si, p.op, msg);
      if (p.rc == LDAP_SUCCESS && has_csns(p.received)) {
        syncrepl_updateCookie(si, p.op, &p.received);
      } else if (p.rc != LDAP_SUCCESS) {
        // A record that cannot be replayed is never retried: the data is refreshed instead.
        ldap_abandon_ext(si->si_ld, si->si_msgid, nullptr, nullptr);
        vds_log(VDS_LOG_SYNC, "do_syncrep2: %s delta-sync lost sync on (%s), switching to REFRESH\n",
                si->si_rid_text, dn);
        start_fallback(si);
        p.rc = VDS_SYNC_REFRESH_REQUIRED;
      }
    } else if ((p.rc = syncrepl_message_to_entry(si, p.op, msg, &mods, &entry, state, pair)) ==
               LDAP_SUCCESS) {
      berval *csn = has_csns(p.received) ? &p.received.sc_ctxcsn[0] : nullptr;
      p.rc = syncrepl_entry(si, p.op, entry, &mods, state, pair, csn);
      if (p.rc == LDAP_SUCCESS && has_csns(p.received)) {
        deferred = in_refresh(si);
        if (deferred)
          syncrepl_merge_newer_csns(&si->si_refresh_seen, &p.received);
        else
          syncrepl_updateCookie(si, p.op, &p.received);
      }
    } else if (pair[1].bv_val != nullptr) {
      vds_sl_free(pair[1].bv_val, p.op->o_hdr->oh_tmp_memctx);
    }
    vds_mods_free(mods, 1);
    // Free what the op's request DN copies the conversion made, when it made them.
    release_pending(p, p.rc != LDAP_SUCCESS || deferred);
    go_on = p.rc == LDAP_SUCCESS;
  } while (false);
  p.clear_op_slot();
  ldap_controls_free(ctrls);
  ldap_memfree(dn_text);
  return go_on;
}

// The done control of the final result: false after a protocol error.
bool read_done(Pass &p, LDAPControl **ctrls, bool *refresh_deletes) {
  LDAPControl **next = nullptr;
  LDAPControl *done = ldap_control_find(VDS_SYNC_DONE_OID, ctrls, &next);
  if (done == nullptr) return true;
  if (ldap_control_find(VDS_SYNC_DONE_OID, next, nullptr) != nullptr) {
    vds_log(VDS_LOG_ANY, "do_syncrep2: %s got search result with multiple Sync State control\n",
            p.si->si_rid_text);
    return false;
  }
  BerElement ber;
  berval value = done->ldctl_value;
  ber_init2(&ber, &value, 0);
  ber_len_t len = 0;
  if (ber_scanf(&ber, "{") == LBER_ERROR) return true;
  if (ber_peek_tag(&ber, &len) == LBER_OCTETSTRING) {
    berval cookie{};
    if (ber_scanf(&ber, "m", &cookie) != LBER_ERROR && cookie.bv_len > 0) {
      std::string text(cookie.bv_val, cookie.bv_len);
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s cookie=%s\n", p.si->si_rid_text, text.c_str());
      p.take_cookie(cookie);
    }
  }
  if (ber_peek_tag(&ber, &len) == LBER_BOOLEAN) {
    ber_int_t flag = 0;
    if (ber_scanf(&ber, "b", &flag) != LBER_ERROR) *refresh_deletes = flag != 0;
  }
  return true;
}

void refresh_held_for_mirror(Pass &p) {
  if ((p.op->o_bd->be_flags & VDS_DBFLAG_MULTI_SHADOW) != 0 && check_syncprov(p.op, p.si)) {
    vds_sync_cookie_free(&p.held, 0);
    vds_dup_sync_cookie(&p.held, &p.si->si_cookie);
  }
}

// The successful end of a refresh after an add met the local data out of step: sent without
// CSNs, the provider named every entry it holds, so every local entry of the consumer's scope
// that it did not name is deleted. False when the consumer was not out of step.
bool end_recovery_refresh(Pass &p, int which) {
  SyncInfo *si = p.si;
  if (!si->si_out_of_step) return false;
  p.store_in_op();
  syncrepl_del_nonpresent(p.op, si, nullptr, &p.received, which);
  p.clear_op_slot();
  si->si_out_of_step = 0;
  return true;
}

// The final result: always ends the pass.
void on_result(Pass &p, LDAPMessage *msg) {
  SyncInfo *si = p.si;
  vds_log(VDS_LOG_SYNC, "do_syncrep2: %s LDAP_RES_SEARCH_RESULT\n", si->si_rid_text);
  int err = LDAP_OTHER;
  LDAPControl **ctrls = nullptr;
  ldap_parse_result(si->si_ld, msg, &err, nullptr, nullptr, nullptr, &ctrls, 0);
  if (err == 0x4100) err = VDS_SYNC_REFRESH_REQUIRED;
  if (err != LDAP_SUCCESS) {
    // A refresh that did not complete commits nothing of it: the next search starts again from
    // the cookie before it.
    vds_sync_cookie_free(&si->si_refresh_seen, 0);
  }
  if (err == VDS_SYNC_REFRESH_REQUIRED) {
    if (reading_log(si)) {
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s delta-sync lost sync, switching to REFRESH\n",
              si->si_rid_text);
      start_fallback(si);
    }
    ldap_controls_free(ctrls);
    p.rc = VDS_SYNC_REFRESH_REQUIRED;
    return;
  }
  if (err != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "do_syncrep2: %s LDAP_RES_SEARCH_RESULT (%d) %s\n", si->si_rid_text, err,
            ldap_err2string(err));
    p.error = err;
  }
  bool refresh_deletes = false;
  if (!read_done(p, ctrls, &refresh_deletes)) {
    ldap_controls_free(ctrls);
    p.rc = PASS_STOPPED;
    return;
  }
  ldap_controls_free(ctrls);
  if (err == LDAP_SUCCESS) commit_refresh(p);
  refresh_held_for_mirror(p);
  int which = 0;
  const int match = p.newness(&which);
  const int mode = si->si_type < 0 ? -si->si_type : si->si_type;
  if (err == LDAP_SUCCESS && end_recovery_refresh(p, which)) {
    // The present list went with the deletion scan.
  } else if (mode != VDS_SYNC_REFRESH_AND_PERSIST) {
    if (!refresh_deletes && match < 0 && err == LDAP_SUCCESS &&
        p.held.sc_numcsns == p.received.sc_numcsns) {
      p.store_in_op();
      syncrepl_del_nonpresent(p.op, si, nullptr, &p.received, which);
      p.clear_op_slot();
    } else {
      presentlist_free(si);
    }
  }
  if (has_csns(p.received) && match < 0 && err == LDAP_SUCCESS) {
    p.store_in_op();
    syncrepl_updateCookie(si, p.op, &p.received);
    p.clear_op_slot();
  }
  if (err == LDAP_SUCCESS && si->si_log_state == 1 && si->si_sync_data != 0) {
    si->si_log_state = 0;
    vds_resume_listeners();
    p.rc = VDS_SYNC_REFRESH_REQUIRED;
  } else {
    p.rc = PASS_FINISHED;
  }
}

// A sync info message: false ends the pass.
bool on_intermediate(Pass &p, LDAPMessage *msg) {
  SyncInfo *si = p.si;
  char *oid = nullptr;
  berval *data = nullptr;
  const int prc = ldap_parse_intermediate(si->si_ld, msg, &oid, &data, nullptr, 0);
  if (prc != LDAP_SUCCESS || oid == nullptr || std::strcmp(oid, VDS_SYNC_INFO_OID) != 0 ||
      data == nullptr) {
    vds_log(VDS_LOG_ANY, "do_syncrep2: %s unknown intermediate response (%d)\n", si->si_rid_text,
            prc);
    ldap_memfree(oid);
    if (data != nullptr) ber_bvfree(data);
    return true;
  }
  BerElement ber;
  ber_init2(&ber, data, 0);
  ber_len_t len = 0;
  const ber_tag_t tag = ber_peek_tag(&ber, &len);
  berval cookie{};
  bool known = true;
  BervalArray uuids = nullptr;
  bool deletes = false;
  switch (tag) {
    case VDS_SYNC_INFO_NEW_COOKIE: {
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s %s - %s\n", si->si_rid_text, "LDAP_RES_INTERMEDIATE",
              "NEW_COOKIE");
      ber_tag_t t = 0;
      if (ber_scanf(&ber, "tm", &t, &cookie) != LBER_ERROR) {
        std::string text(cookie.bv_val, cookie.bv_len);
        vds_log(VDS_LOG_SYNC, "do_syncrep2: %s NEW_COOKIE: %s\n", si->si_rid_text, text.c_str());
        p.take_cookie(cookie);
      }
      break;
    }
    case VDS_SYNC_INFO_REFRESH_DELETE:
    case VDS_SYNC_INFO_REFRESH_PRESENT: {
      const bool del = tag == VDS_SYNC_INFO_REFRESH_DELETE;
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s %s - %s\n", si->si_rid_text, "LDAP_RES_INTERMEDIATE",
              del ? "REFRESH_DELETE" : "REFRESH_PRESENT");
      if (del)
        si->si_refresh_delete = 1;
      else
        si->si_refresh_present = 1;
      ber_tag_t t = 0;
      if (ber_scanf(&ber, "t{", &t) == LBER_ERROR) break;
      if (ber_peek_tag(&ber, &len) == LBER_OCTETSTRING && ber_scanf(&ber, "m", &cookie) != LBER_ERROR) {
        std::string text(cookie.bv_val, cookie.bv_len);
        vds_log(VDS_LOG_SYNC, "do_syncrep2: %s cookie=%s\n", si->si_rid_text, text.c_str());
        p.take_cookie(cookie);
      }
      si->si_refresh_done = 1;
      if (ber_peek_tag(&ber, &len) == LBER_BOOLEAN) {
        ber_int_t done = 1;
        if (ber_scanf(&ber, "b", &done) != LBER_ERROR) si->si_refresh_done = done != 0;
      }
      break;
    }
    case VDS_SYNC_INFO_ID_SET: {
      vds_log(VDS_LOG_SYNC, "do_syncrep2: %s %s - %s\n", si->si_rid_text, "LDAP_RES_INTERMEDIATE",
              "SYNC_ID_SET");
      ber_tag_t t = 0;
      if (ber_scanf(&ber, "t{", &t) == LBER_ERROR) break;
      if (ber_peek_tag(&ber, &len) == LBER_OCTETSTRING && ber_scanf(&ber, "m", &cookie) != LBER_ERROR)
        p.take_cookie(cookie);
      if (ber_peek_tag(&ber, &len) == LBER_BOOLEAN) {
        ber_int_t flag = 0;
        if (ber_scanf(&ber, "b", &flag) != LBER_ERROR) deletes = flag != 0;
      }
      if (ber_scanf(&ber, "[W]", &uuids) == LBER_ERROR) uuids = nullptr;
      int which = 0;
      (void)p.newness(&which);
      if (uuids != nullptr) {
        if (deletes) {
          p.store_in_op();
          syncrepl_del_nonpresent(p.op, si, uuids, &p.received, which);
          p.clear_op_slot();
        } else {
          for (berval *u = uuids; u->bv_val != nullptr; ++u) avl_presentlist_insert(si, u);
        }
        ber_bvarray_free(uuids);
      }
      vds_sync_cookie_free(&p.received, 0);
      break;
    }
    default:
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s unknown syncinfo tag (%ld)\n", si->si_rid_text,
              static_cast<long>(tag));
      known = false;
      break;
  }
  if (known) {
    const bool refresh_ended =
        (tag == VDS_SYNC_INFO_REFRESH_DELETE || tag == VDS_SYNC_INFO_REFRESH_PRESENT) &&
        si->si_refresh_done;
    if (refresh_ended) commit_refresh(p);
    refresh_held_for_mirror(p);
    int which = 0;
    const int match = p.newness(&which);
    const bool recovered = refresh_ended && end_recovery_refresh(p, which);
    if (match < 0) {
      if (!recovered && si->si_refresh_present == 1 && tag != VDS_SYNC_INFO_NEW_COOKIE &&
          p.held.sc_numcsns == p.received.sc_numcsns) {
        p.store_in_op();
        syncrepl_del_nonpresent(p.op, si, nullptr, &p.received, which);
        p.clear_op_slot();
      }
      if (has_csns(p.received)) {
        p.store_in_op();
        p.rc = syncrepl_updateCookie(si, p.op, &p.received);
        p.clear_op_slot();
      }
    }
  }
  ldap_memfree(oid);
  ber_bvfree(data);
  return p.rc == LDAP_SUCCESS;
}

// A waiting read asks the session for the next message in slices this long, so that a pool
// pause and shutdown are seen while the provider says nothing.
constexpr long kWaitSliceMicroseconds = 100000;

// Why a waiting read ended without a message.
enum class WaitEnd { pausing, shutdown, timed_out };

// Waits for the next message of the search: what ldap_result gives (the message's type, or -1
// when reading failed), or 0 with *end set when the pool began to pause, the server to shut
// down, or the consumer's time-out (timeout=, when set) ran out with no message.
int wait_for_message(SyncInfo *si, LDAPMessage **msg, WaitEnd *end) {
  using Clock = std::chrono::steady_clock;
  const int bound = si->si_bind.bc_timeout;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bound);
  for (;;) {
    long slice = kWaitSliceMicroseconds;
    if (bound > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *end = WaitEnd::timed_out;
        return 0;
      }
      if (left < slice) slice = static_cast<long>(left);
    }
    timeval tv{0, slice};
    const int got = ldap_result(si->si_ld, si->si_msgid, LDAP_MSG_ONE, &tv, msg);
    if (got != 0) return got;
    if (vdsd_shutdown) {
      *end = WaitEnd::shutdown;
      return 0;
    }
    if (ldap_pvt_thread_pool_pausing(&connection_pool)) {
      *end = WaitEnd::pausing;
      return 0;
    }
  }
}

}  // namespace

int do_syncrep2(Operation *op, SyncInfo *si) {
  if (vdsd_shutdown) return PASS_FINISHED;
  vds_log(VDS_LOG_TRACE, "=>do_syncrep2 %s\n", si->si_rid_text);
  Pass p{si, op};
  p.received.sc_rid = -1;
  p.received.sc_sid = -1;
  vds_dup_sync_cookie(&p.held, &si->si_cookie);
  const int mode = si->si_type < 0 ? -si->si_type : si->si_type;
  timeval zero{0, 0};
  bool ended = false;
  while (!ended) {
    const bool polling = mode == VDS_SYNC_REFRESH_AND_PERSIST && si->si_refresh_done;
    LDAPMessage *msg = nullptr;
    WaitEnd end = WaitEnd::timed_out;
    const int got = polling ? ldap_result(si->si_ld, si->si_msgid, LDAP_MSG_ONE, &zero, &msg)
                            : wait_for_message(si, &msg, &end);
    if (got == 0) {
      if (polling) {
        p.rc = LDAP_SUCCESS;
        break;
      }
      if (end == WaitEnd::pausing) return PASS_PAUSED;
      if (end == WaitEnd::shutdown) {
        p.rc = PASS_FINISHED;
        break;
      }
      // A refreshOnly pass whose provider stopped answering is a broken session: it is closed
      // and the retry schedule applies, the refresh's cookies uncommitted. A refresh of
      // refreshAndPersist ends the pass with its session open, watched by the event loop.
      p.rc = mode == VDS_SYNC_REFRESH_AND_PERSIST ? LDAP_SUCCESS : LDAP_TIMEOUT;
      p.error = p.rc;
      break;
    }
    if (got < 0) {
      int code = LDAP_OTHER;
      if (ldap_get_option(si->si_ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS)
        code = LDAP_OTHER;
      p.rc = code != 0 ? code : LDAP_OTHER;
      p.error = p.rc;
      break;
    }
    if (vdsd_shutdown) {
      ldap_msgfree(msg);
      p.rc = PASS_FINISHED;
      break;
    }
    const int type = ldap_msgtype(msg);
    if (type == static_cast<int>(LDAP_RES_SEARCH_ENTRY)) {
      ended = !on_entry(p, msg);
    } else if (type == static_cast<int>(LDAP_RES_SEARCH_REFERENCE)) {
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s reference received error\n", si->si_rid_text);
    } else if (type == static_cast<int>(LDAP_RES_SEARCH_RESULT)) {
      on_result(p, msg);
      ended = true;
    } else if (type == static_cast<int>(LDAP_RES_INTERMEDIATE)) {
      ended = !on_intermediate(p, msg);
    } else {
      vds_log(VDS_LOG_ANY, "do_syncrep2: %s unknown message (0x%02lx)\n", si->si_rid_text,
              static_cast<unsigned long>(type));
    }
    ldap_msgfree(msg);
    if (ended) break;
    p.advance();
    if (ldap_pvt_thread_pool_pausing(&connection_pool)) return PASS_PAUSED;
  }
  if (p.error != LDAP_SUCCESS)
    vds_log(VDS_LOG_ANY, "do_syncrep2: %s (%d) %s\n", si->si_rid_text, p.error,
            ldap_err2string(p.error));
  if (p.rc != LDAP_SUCCESS && p.rc != VDS_SYNC_REFRESH_REQUIRED && si->si_ld != nullptr) {
    if (si->si_conn != nullptr) {
      connection_client_stop(si->si_conn);
      si->si_conn = nullptr;
    }
    ldap_unbind_ext(si->si_ld, nullptr, nullptr);
    si->si_ld = nullptr;
  }
  return p.rc;
}
