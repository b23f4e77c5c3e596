// Abandoning requests: the AbandonRequest, forgetting the request and its referral children,
// dropping queued responses, and the sorted list of abandoned message IDs.
#include "ldap-int.h"

#include <cstring>

namespace {

LDAPRequest *lookup(LDAP *ld, ber_int_t msgid) {
  for (LDAPRequest *lr = ld->ld_session->ld_requests; lr != nullptr; lr = lr->lr_next)
    if (lr->lr_msgid == msgid) return lr;
  return nullptr;
}

// Writes an AbandonRequest for msgid on sb: 0, or -1 with ld_errno set.
int send_abandon(LDAP *ld, Sockbuf *sb, ber_int_t msgid, LDAPControl **sctrls) {
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  ber_int_t id = ldap_int_next_msgid(ld);
  if (ber_printf(ber, "{iti", id, LDAP_REQ_ABANDON, msgid) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return -1;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return -1;
  // LBER_FLUSH_FREE_ALWAYS frees ber on failure too, so the error path must not free it again.
  if (ber_flush2(sb, ber, LBER_FLUSH_FREE_ALWAYS) != 0) {
    ld->ld_errno = LDAP_SERVER_DOWN;
    return -1;
  }
  return 0;
}

// Abandons one request and, first, the referral requests under it. The caller holds
// ld_conn_mutex and then ld_req_mutex, the order in which requests are sent; both are
// released while queued responses are deleted, which takes the responses mutex.
int do_abandon(LDAP *ld, ber_int_t origid, ber_int_t msgid, LDAPControl **sctrls,
               int sendabandon) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "do_abandon origid %d, msgid %d\n", origid, msgid);

  LDAPRequest *lr;
restart:
  for (lr = s->ld_requests; lr != nullptr; lr = lr->lr_next) {
    if (lr->lr_msgid == msgid) break;
    // lr_abandoned keeps the rescan from picking a child that is already marked.
    if (lr->lr_origid == msgid && !lr->lr_abandoned) {
      do_abandon(ld, lr->lr_origid, lr->lr_msgid, sctrls, sendabandon);
      // The recursive call drops both mutexes, so the list may have changed and lr may be gone;
      // the scan starts over from the head.
      goto restart;
    }
  }
  const bool had_target = lr != nullptr;
  if (had_target) {
    if (origid == msgid && lr->lr_parent != nullptr) {
      // A referral request is abandoned through its root request only.
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    // Only a request in progress is worth an AbandonRequest; in other states it is just forgotten
    // locally.
    if (lr->lr_status != LDAP_REQST_INPROGRESS) sendabandon = 0;
  }

  LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  int deleted = ldap_msgdelete(ld, msgid);
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  if (deleted == 0) {
    // The complete response was still queued: nothing is sent or recorded.
    ld->ld_errno = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }
  // Another thread may have freed the request while the mutexes were released, so the old pointer
  // is not reused.
  if (had_target) lr = lookup(ld, msgid);

  int err = 0;
  if (sendabandon) {
    int sd = -1;
    if (ber_sockbuf_ctrl(s->ld_sb, LBER_SB_OPT_GET_FD, &sd) == -1) {
      ld->ld_errno = LDAP_SERVER_DOWN;
      err = -1;
    } else {
      if (lr != nullptr) BER_ASSERT( lr->lr_conn != NULL );
      err = send_abandon(ld, lr != nullptr ? lr->lr_conn->lconn_sb : s->ld_sb, msgid, sctrls);
    }
  }

  if (lr != nullptr) {
    // The status check above clears sendabandon for a request still being written, hence the
    // separate test.
    if (sendabandon || lr->lr_status == LDAP_REQST_WRITING)
      ldap_free_connection(ld, lr->lr_conn, 0, 1);
    // A root request is freed, while a referral child, reached by recursion with a different
    // origid, stays listed and is only marked.
    if (origid == msgid) {
      ldap_free_request(ld, lr);
    } else {
      lr->lr_abandoned = 1;
    }
  }

  // The ID is recorded even if sending failed. Inserting only when the search finds nothing keeps
  // the list sorted and without duplicates.
  LDAP_MUTEX_LOCK(&s->ld_abandon_mutex);
  int idx;
  if (ldap_int_bisect_find(s->ld_abandoned, s->ld_nabandoned, msgid, &idx) == 0)
    ldap_int_bisect_insert(&s->ld_abandoned, &s->ld_nabandoned, msgid, idx);
  LDAP_MUTEX_UNLOCK(&s->ld_abandon_mutex);

  if (err == 0) ld->ld_errno = LDAP_SUCCESS;
  return ld->ld_errno;
}

}  // namespace

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **sctrls, LDAPControl **cctrls) {
  [[maybe_unused]] LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_abandon_ext %d\n", msgid);
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  int rc = ldap_int_client_controls(ld, cctrls);
  // Passing msgid as origid too marks it as the root, so the ID of a referral child is refused.
  if (rc == LDAP_SUCCESS) rc = do_abandon(ld, msgid, msgid, sctrls, 1);
  LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  return rc;
}

int ldap_abandon(LDAP *ld, int msgid) {
  LDAP_TRACE(ld, "ldap_abandon %d\n", msgid);
  return ldap_abandon_ext(ld, msgid, nullptr, nullptr) == LDAP_SUCCESS ? 0 : -1;
}

// Works like ldap_abandon_ext but sends nothing to the server.
int ldap_pvt_discard(LDAP *ld, ber_int_t msgid) {
  [[maybe_unused]] LDAPSession *s = ld->ld_session;
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  int rc = do_abandon(ld, msgid, msgid, nullptr, 0);
  LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  return rc;
}

// Returns 1 with the position of id, or 0 with the index where it must be inserted. For {3, 7, 12}
// and id 9, pos 1 gives begin 2, then 9 < 12 ends the loop with index 2.
int ldap_int_bisect_find(ber_int_t *v, ber_len_t n, ber_int_t id, int *idxp) {
  BER_ASSERT( id >= 0 );
  // The empty test comes first because v[0] and v[n - 1] need at least one entry.
  if (n == 0 || id < v[0]) {
    *idxp = 0;
    return 0;
  }
  if (id > v[n - 1]) {
    *idxp = static_cast<int>(n);
    return 0;
  }
  int begin = 0, end = static_cast<int>(n) - 1, pos = 0;
  while (begin <= end) {
    pos = (begin + end) / 2;
    if (id < v[pos]) {
      end = pos - 1;
    } else if (id > v[pos]) {
      // pos advances with begin, so it is already the insertion point if the loop ends here.
      begin = ++pos;
    } else {
      *idxp = pos;
      return 1;
    }
  }
  *idxp = pos;
  return 0;
}

// idx must come from ldap_int_bisect_find, or the order breaks. If the reallocation fails, the old
// array and count stay as they were.
int ldap_int_bisect_insert(ber_int_t **vp, ber_len_t *np, ber_int_t id, int idx) {
  BER_ASSERT( vp != NULL );
  BER_ASSERT( np != NULL );
  BER_ASSERT( idx >= 0 );
  BER_ASSERT( (unsigned) idx <= *np );
  auto *v = static_cast<ber_int_t *>(LDAP_REALLOC(*vp, sizeof(ber_int_t) * (*np + 1)));
  if (v == nullptr) return -1;
  memmove(&v[idx + 1], &v[idx], sizeof(ber_int_t) * (*np - idx));
  v[idx] = id;
  ++*np;
  *vp = v;
  return 0;
}

int ldap_int_bisect_delete(ber_int_t **vp, ber_len_t *np, ber_int_t id, int idx) {
  BER_ASSERT( vp != NULL );
  BER_ASSERT( np != NULL );
  BER_ASSERT( idx >= 0 );
  BER_ASSERT( (unsigned) idx < *np );
  BER_ASSERT( (*vp)[ idx ] == id );
  // Decrementing first makes *np - idx the number of entries behind the removed one: with 4
  // entries and idx 1, two move down. The array is not shrunk.
  --*np;
  memmove(&(*vp)[idx], &(*vp)[idx + 1], sizeof(ber_int_t) * (*np - idx));
  return 0;
}
