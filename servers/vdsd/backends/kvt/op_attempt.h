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
