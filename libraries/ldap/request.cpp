// Outstanding requests: message IDs and the elements requests are encoded in, sending the
// first PDU of a request on the right connection, writes that would block, looking requests up
// by message ID and releasing them; the debug dump of a session's requests and responses.
#include "ldap-int.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Takes back the early count on the parent when sending fails before a request record exists. Once
// the record is linked, ldap_free_request does this instead.
void undo_parent_count(LDAPRequest *parent, bool counted) {
  if (counted) --parent->lr_outrefcnt;
}

// The target DN of an encoded request, found on a rewound copy of its read state: the
// operation element itself for a delete, none for an abandon, otherwise the first element of
// the operation (behind the version of a bind). It points into the element's buffer.
void find_request_dn(BerElement *ber, struct berval *dn) {
  BER_BVZERO(dn);
  BerElement tmp = *ber;
  // The element has just been written, so its write position becomes the end and reading starts at
  // the buffer. The copy keeps the original's position for the flush.
  ber_reset(&tmp, 1);
  ber_int_t id;
  ber_tag_t tag;
  if (ber_scanf(&tmp, "{it", &id, &tag) == LBER_ERROR) return;
  if (tag == LDAP_REQ_ABANDON) return;
  if (tag == LDAP_REQ_BIND) {
    ber_int_t version;
    if (ber_scanf(&tmp, "{i", &version) == LBER_ERROR) return;
  } else if (tag != LDAP_REQ_DELETE) {
    if (ber_scanf(&tmp, "{") == LBER_ERROR) return;
  }
  ber_len_t len;
  // Reads only tag and length, leaving ber_ptr on the first content byte. The DN is therefore not
  // null-terminated, and it is valid only as long as the request's element.
  if (ber_skip_tag(&tmp, &len) == LBER_ERROR) return;
  dn->bv_len = len;
  dn->bv_val = tmp.ber_ptr;
}

// lr_dn is not freed: it points into the buffer of lr_ber and goes with it.
void free_request_record(LDAPRequest *lr) {
  if (lr->lr_ber != nullptr) ldap_int_free_request_ber(lr->lr_ber);
  LDAP_FREE(lr->lr_res_error);
  LDAP_FREE(lr->lr_res_matched);
  LDAP_FREE(lr);
}

const char *request_status_name(int status) {
  switch (status) {
    case LDAP_REQST_COMPLETED:
      return "RequestCompleted";
    case LDAP_REQST_INPROGRESS:
      return "InProgress";
    case LDAP_REQST_CHASINGREFS:
      return "ChasingRefs";
    case LDAP_REQST_NOTCONNECTED:
      return "NotConnected";
    case LDAP_REQST_WRITING:
      return "Writing";
    default:
      return "InvalidStatus";
  }
}

}  // namespace

ber_int_t ldap_int_next_msgid(LDAP *ld) {
  LDAPSession *s = ld->ld_session;
  LDAP_MUTEX_LOCK(&s->ld_msgid_mutex);
  // IDs run from 1 to INT32_MAX and then start again: a counter at INT32_MAX is set to 0 and the
  // increment gives 1. 0 is never handed out, as LDAP keeps it for unsolicited notifications.
  if (s->ld_msgid >= INT32_MAX) s->ld_msgid = 0;
  ber_int_t id = static_cast<ber_int_t>(++s->ld_msgid);
  LDAP_MUTEX_UNLOCK(&s->ld_msgid_mutex);
  return id;
}

// On null, ld_errno is already LDAP_NO_MEMORY, so callers can return without setting it.
BerElement *ldap_alloc_ber_with_options(LDAP *ld) {
  BerElement *ber = ber_alloc_t(ld->ld_session->ld_lberoptions);
  if (ber == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
  return ber;
}

void ldap_set_ber_options(LDAP *ld, BerElement *ber) {
  ber->ber_options = ld->ld_session->ld_lberoptions;
}

// Opens the default connection if the session has no descriptor yet, then sends the request on it.
// The element belongs to this function from the call on, also when it fails. ld_conn_mutex is
// taken before ld_req_mutex, and both are held during the send.
int ldap_send_initial_request(LDAP *ld, ber_tag_t, const char *, BerElement *ber,
                              ber_int_t msgid) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_send_initial_request\n");
  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  int sd = -1;
  // 1 stands for a descriptor that was already open, 0 for a connection opened just now; a
  // negative value is a failure.
  int rc = 1;
  if (ber_sockbuf_ctrl(s->ld_sb, LBER_SB_OPT_GET_FD, &sd) == -1) {
    rc = ldap_open_defconn(ld);
    if (rc == 0) ber_sockbuf_ctrl(s->ld_sb, LBER_SB_OPT_GET_FD, &sd);
  }
  if (s->ld_defconn != nullptr && s->ld_defconn->lconn_status == LDAP_CONNST_CONNECTING)
    rc = ldap_int_check_async_open(ld, sd);
  if (rc < 0) {
    ldap_int_free_request_ber(ber);
    LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
    return -1;
  }
  if (rc == 0) LDAP_TRACE(ld, "ldap_open_defconn: successful\n");
  LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  // lock_conns is 0 because ld_conn_mutex is already held here.
  rc = ldap_send_server_request(ld, ber, msgid, nullptr, nullptr, nullptr, nullptr, 0, 0);
  LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  return rc;
}

// Picks the connection (lc, else one found or opened for srvlist, else the default one), links a
// new request record and writes it out. Returns msgid, also when the write would block and the
// request waits, or -1. The element is consumed either way: an early failure frees it directly, a
// later one through the record. With lock_conns set, the function takes ld_conn_mutex itself, so a
// caller that holds it passes 0.
int ldap_send_server_request(LDAP *ld, BerElement *ber, ber_int_t msgid, LDAPRequest *parentreq,
                             URLDesc **srvlist, LDAPConn *lc, LDAPRequestInfo *bind,
                             int lock_conns, int m_res) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_send_server_request\n");
  ld->ld_errno = LDAP_SUCCESS;
  if (lock_conns) LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  auto unlock = [&] {
    if (lock_conns) LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
  };

  bool counted = false;
  if (lc == nullptr) {
    if (srvlist == nullptr) {
      lc = s->ld_defconn;
    } else {
      lc = ldap_int_find_connection(ld, *srvlist, 1);
      if (lc == nullptr) {
        if (bind != nullptr && parentreq != nullptr) {
          // Counted at once: the new connection's bind may read responses for the parent.
          ++parentreq->lr_outrefcnt;
          counted = true;
        }
        lc = ldap_new_connection(ld, srvlist, 0, 1, bind, 1, m_res);
      }
    }
  }

  if (lc == nullptr || !ldap_int_use_connection(ld, lc)) {
    // Keeps a more exact code that the connection calls may have set.
    if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_SERVER_DOWN;
    ldap_int_free_request_ber(ber);
    undo_parent_count(parentreq, counted);
    unlock();
    return -1;
  }

  // One request of a session at most waits to be written: a new one is not sent behind it.
  if (s->ld_requests != nullptr && s->ld_requests->lr_status == LDAP_REQST_WRITING &&
      ldap_int_flush_request(ld, s->ld_requests) < 0) {
    // Also reached when the earlier request still blocks (-2): the new one is dropped, not queued,
    // and the caller sees -1 with LDAP_BUSY in ld_errno.
    ldap_int_free_request_ber(ber);
    ldap_free_connection(ld, lc, 0, 0);
    undo_parent_count(parentreq, counted);
    unlock();
    return -1;
  }

  auto *lr = static_cast<LDAPRequest *>(LDAP_CALLOC(1, sizeof(LDAPRequest)));
  if (lr == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    ldap_free_connection(ld, lc, 0, 0);
    ldap_int_free_request_ber(ber);
    undo_parent_count(parentreq, counted);
    unlock();
    return -1;
  }
  lr->lr_msgid = msgid;
  lr->lr_status = LDAP_REQST_INPROGRESS;
  lr->lr_res_errno = LDAP_SUCCESS;
  lr->lr_ber = ber;
  lr->lr_conn = lc;
  if (parentreq != nullptr) {
    // Skipped if the parent was counted before its new connection was opened, so each child counts
    // once.
    if (!counted) ++parentreq->lr_outrefcnt;
    lr->lr_origid = parentreq->lr_origid;
    // Raises the parent's counter as well as setting the child's. From 0, the first child gets 1
    // and a second child of the same parent gets 2; referral chasing compares this number with the
    // hop limit.
    lr->lr_parentcnt = ++parentreq->lr_parentcnt;
    lr->lr_parent = parentreq;
    lr->lr_refnext = parentreq->lr_child;
    parentreq->lr_child = lr;
  } else {
    lr->lr_origid = lr->lr_msgid;
  }
  // Must come before the flush. The flush rewinds a root request, and find_request_dn, which takes
  // the current position as the end, would then find no bytes.
  find_request_dn(ber, &lr->lr_dn);

  lr->lr_prev = nullptr;
  // New requests go to the head. None is added while the head still waits to be written, so
  // checking the head alone finds a waiting write.
  lr->lr_next = s->ld_requests;
  if (lr->lr_next != nullptr) lr->lr_next->lr_prev = lr;
  s->ld_requests = lr;

  ld->ld_errno = LDAP_SUCCESS;
  // On -1 the flush has already freed lr, its element and its count on the parent, so nothing is
  // undone here. A result of -2 keeps msgid.
  if (ldap_int_flush_request(ld, lr) == -1) msgid = -1;
  unlock();
  return msgid;
}

// Wipes the buffer before freeing it, since a bind request can carry a password. explicit_bzero is
// used because a plain memset just before a free may be optimised away.
void ldap_int_free_request_ber(BerElement *ber) {
  if (ber == nullptr) return;
  if (ber->ber_buf != nullptr && ber->ber_end > ber->ber_buf)
    explicit_bzero(ber->ber_buf, static_cast<size_t>(ber->ber_end - ber->ber_buf));
  ber_free(ber, 1);
}

// Returns 0 when everything is written, -2 when the socket would block and the request stays
// listed as LDAP_REQST_WRITING, and -1 on any other error. After -1 lr has been freed and must not
// be touched.
int ldap_int_flush_request(LDAP *ld, LDAPRequest *lr) {
  // Read now because the error path frees lr before it releases the connection.
  LDAPConn *lc = lr->lr_conn;
  if (ber_flush2(lc->lconn_sb, lr->lr_ber, 0) != 0) {
    if (errno == EWOULDBLOCK) {
      lr->lr_status = LDAP_REQST_WRITING;
      ldap_mark_select_write(ld, lc->lconn_sb);
      ld->ld_errno = LDAP_BUSY;
      return -2;
    }
    ld->ld_errno = LDAP_SERVER_DOWN;
    ldap_free_request(ld, lr);
    ldap_free_connection(ld, lc, 0, 0);
    return -1;
  }
  if (lr->lr_parent == nullptr) {
    // Rewound, so that referral chasing can read the request again from its start.
    lr->lr_ber->ber_end = lr->lr_ber->ber_ptr;
    // Must follow the line above: ber_ptr marks the end of the written bytes until it is
    // overwritten. With 50 bytes written, the end becomes 50 and reading starts at 0.
    lr->lr_ber->ber_ptr = lr->lr_ber->ber_buf;
  }
  lr->lr_status = LDAP_REQST_INPROGRESS;
  ldap_mark_select_read(ld, lc->lconn_sb);
  ldap_clear_select_write(ld, lc->lconn_sb);
  return 0;
}

// Takes a reference on the request it finds, which the caller gives back with ldap_return_request.
// Completed requests are passed over, even if their ID matches.
LDAPRequest *ldap_find_request_by_msgid(LDAP *ld, ber_int_t msgid) {
  for (LDAPRequest *lr = ld->ld_session->ld_requests; lr != nullptr; lr = lr->lr_next) {
    if (lr->lr_status == LDAP_REQST_COMPLETED) continue;
    if (lr->lr_msgid == msgid) {
      ++lr->lr_refcnt;
      return lr;
    }
  }
  return nullptr;
}

void ldap_free_request_int(LDAP *ld, LDAPRequest *lr) {
  LDAPSession *s = ld->ld_session;
  if (lr->lr_prev == nullptr) {
    if (lr->lr_refcnt == 0) BER_ASSERT( ld->ld_session->ld_requests == lr );
    // A null lr_prev alone does not prove that lr is the head, as a detached request has one too.
    if (s->ld_requests == lr) s->ld_requests = lr->lr_next;
  } else {
    lr->lr_prev->lr_next = lr->lr_next;
  }
  if (lr->lr_next != nullptr) lr->lr_next->lr_prev = lr->lr_prev;

  if (lr->lr_refcnt > 0) {
    // Held by a reader: it frees the request when it returns it.
    lr->lr_refcnt = -lr->lr_refcnt;
    // The neighbours may be freed before the holder returns this request, so no links to them are
    // kept.
    lr->lr_prev = nullptr;
    lr->lr_next = nullptr;
    return;
  }
  free_request_record(lr);
}

// Gives back a reference from ldap_find_request_by_msgid. The list is searched by address, so
// whether lrx is still listed is known before it is read.
void ldap_return_request(LDAP *ld, LDAPRequest *lrx, int freeit) {
  for (LDAPRequest *lr = ld->ld_session->ld_requests; lr != nullptr; lr = lr->lr_next) {
    if (lr == lrx) {
      // Dropped before the free: with the count still at 1, ldap_free_request_int would only
      // detach the request and leave it unfreed.
      if (lrx->lr_refcnt > 0) --lrx->lr_refcnt;
      if (freeit) ldap_free_request(ld, lrx);
      return;
    }
  }
  // Released while it was held: no longer listed, freed now.
  free_request_record(lrx);
}

// Frees the request with all its descendants. Each child unlinks itself from lr_child in its own
// call, which is what ends the loop over the children.
void ldap_free_request(LDAP *ld, LDAPRequest *lr) {
  LDAP_TRACE(ld, "ldap_free_request (origid %d, msgid %d)\n", lr->lr_origid, lr->lr_msgid);
  while (lr->lr_child != nullptr) ldap_free_request(ld, lr->lr_child);
  if (LDAPRequest *parent = lr->lr_parent; parent != nullptr) {
    --parent->lr_outrefcnt;
    // Walks the links rather than the requests, so the first child is unlinked in the same way as
    // a later one.
    for (LDAPRequest **p = &parent->lr_child; *p != nullptr; p = &(*p)->lr_refnext) {
      if (*p == lr) {
        *p = lr->lr_refnext;
        break;
      }
    }
    // A holder that frees it later must not reach the parent through it.
    lr->lr_parent = nullptr;
    lr->lr_refnext = nullptr;
  }
  ldap_free_request_int(ld, lr);
}

void ldap_dump_requests_and_responses(LDAP *ld) {
  // Returns early so that the lists are not walked when tracing is off.
  if (!ldap_log_check(ld, LDAP_DEBUG_TRACE)) return;
  LDAPSession *s = ld->ld_session;
  void *p = static_cast<void *>(ld);
  LDAP_TRACE(ld, "** ld %p Outstanding Requests:\n", p);
  if (s->ld_requests == nullptr) LDAP_TRACE(ld, "   Empty\n");
  int count = 0;
  for (LDAPRequest *lr = s->ld_requests; lr != nullptr; lr = lr->lr_next, count++) {
    LDAP_TRACE(ld, " * msgid %d,  origid %d, status %s\n", lr->lr_msgid, lr->lr_origid,
               request_status_name(lr->lr_status));
    LDAP_TRACE(ld, "   outstanding referrals %d, parent count %d\n", lr->lr_outrefcnt,
               lr->lr_parentcnt);
  }
  LDAP_TRACE(ld, "  ld %p request count %d (abandoned %lu)\n", p, count,
             static_cast<unsigned long>(s->ld_nabandoned));
  LDAP_TRACE(ld, "** ld %p Response Queue:\n", p);
  if (s->ld_responses == nullptr) LDAP_TRACE(ld, "   Empty\n");
  count = 0;
  for (LDAPMessage *lm = s->ld_responses; lm != nullptr; lm = lm->lm_next, count++) {
    LDAP_TRACE(ld, " * msgid %d,  type %lu\n", lm->lm_msgid,
               static_cast<unsigned long>(lm->lm_msgtype));
    // Messages behind lm_chain are printed under their head but not counted: a search with three
    // chained entries adds 1 to the response count.
    if (lm->lm_chain != nullptr) {
      LDAP_TRACE(ld, "   chained responses:\n");
      for (LDAPMessage *c = lm->lm_chain; c != nullptr; c = c->lm_chain)
        LDAP_TRACE(ld, "  * msgid %d,  type %lu\n", c->lm_msgid,
                   static_cast<unsigned long>(c->lm_msgtype));
    }
  }
  LDAP_TRACE(ld, "  ld %p response count %d\n", p, count);
}
