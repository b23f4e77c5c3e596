// The attempts of an update on a store: what one attempt knows of itself (a transaction open, a
// retry asked for), and the loop that runs attempts until one ends otherwise than by a lock
// conflict.
//
// Part of backends/kvt/. Private to the operation files.
#pragma once

#include "backends/kvt/op_store.h"
#include "base/log.h"
#include "vds/ldap.h"

struct WriteAttempt {
  Operation *op;
  Reply *rs;
  OpStore &store;
  bool retry = false;
  bool open = false;  // the attempt's transaction is open

  const char *name() const { return store.name(); }
  // A code of the store: a lock conflict marks the attempt for a retry.
  bool retried(int rc) {
    if (!store.lock_failure(rc)) return false;
    retry = true;
    return true;
  }
  // A denial by an access check is retried when the check's own reads met a lock conflict.
  bool denial_retried() {
    if (!store.access_lock_failure(op)) return false;
    retry = true;
    return true;
  }
  int fail(int code, const char *text) {
    rs->sr_err = code;
    rs->sr_text = text;
    return code;
  }
  // Begins the attempt's writes: 0, or the failure logged behind "<store>_<opname>" and set as
  // 80 "internal error".
  int open_writes(const char *opname) {
    const int rc = store.begin_writes(op);
    if (rc == 0) return 0;
    vds_log(VDS_LOG_TRACE, "%s_%s: txn_begin(2) failed: %s (%d)\n", name(), opname,
            store.error_text(rc), rc);
    return fail(LDAP_OTHER, "internal error");
  }
  // Ends the attempt's writes: 0, or 80 "txn_commit(2) failed" set (or a retry marked).
  int close_writes() {
    const int rc = store.end_writes(op);
    if (rc == 0 || retried(rc)) return rc;
    return fail(LDAP_OTHER, "txn_commit(2) failed");
  }
  // Whether the parent an entry left has children still: *empty set when it has none. 0, or
  // the failure logged behind "<store>_<opname>" and set as 80 "internal error" (or a retry
  // marked).
  int parent_children(Entry *parent, bool *empty, const char *opname) {
    const int rc = store.children(op, parent);
    if (store.not_found(rc)) {
      *empty = true;
      return 0;
    }
    if (rc == 0 || retried(rc)) return rc;
    vds_log(VDS_LOG_ARGS, "<=- %s_%s: has_children failed: %s (%d)\n", name(), opname,
            store.error_text(rc), rc);
    return fail(LDAP_OTHER, "internal error");
  }
};

// Runs attempt() until it ends without a retry asked for. Before each retry, forget() drops
// what the attempt held, the attempt's transaction is aborted, and the store's backoff waits; a
// failed abort ends the update with 80 "internal error", an abandoned operation with
// RESULT_NO_REPLY in sr_err.
template <class Attempt, class Forget>
void run_attempts(WriteAttempt &w, const char *opname, Attempt attempt, Forget forget) {
  for (int retries = 1;; ++retries) {
    w.retry = false;
    attempt();
    if (!w.retry) return;
    vds_log(VDS_LOG_TRACE, "==> %s_%s: retrying...\n", w.name(), opname);
    forget();
    const bool was_open = w.open;
    w.open = false;
    if (was_open && w.store.abort_write(w.op) != 0) {
      w.rs->sr_err = LDAP_OTHER;
      w.rs->sr_text = "internal error";
      return;
    }
    if (w.op->o_abandon.load() != 0) {
      w.rs->sr_err = RESULT_NO_REPLY;
      return;
    }
    w.store.backoff(retries);
  }
}
