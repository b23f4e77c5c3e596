// Reading results: waiting for the responses of one message ID (or any) with a time-out,
// reading whole PDUs from the connections that have input, matching them to their requests,
// merging the results of referral requests into their root request, dropping responses of
// abandoned and unknown requests, the notice of disconnection, and the queue of responses
// nobody waits for yet. Also releasing and deleting messages.
#include "ldap-int.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";

// A result that keeps looking.
constexpr int kKeepLooking = -2;

bool debug_on(LDAP *ld) { return ldap_log_check(ld, -1) != 0; }

// The deadline of the result read that runs in this thread. Reads nest (a referral
// connection binds inside the read that chases the referral), and an inner read ends no
// later than the one around it. Each thread has its own, so it needs no lock.
thread_local struct timeval t_deadline;
thread_local bool t_has_deadline = false;

const char *nz(const char *s) { return s != nullptr ? s : ""; }

void unlink_chain(LDAPSession *s, LDAPMessage *prev, LDAPMessage *lm) {
  if (prev == nullptr) {
    s->ld_responses = lm->lm_next;
  } else {
    prev->lm_next = lm->lm_next;
  }
  lm->lm_next = nullptr;
}

// The first chain of this ID in the response list, and the chain before it (empty when it is
// the head); empty when none is queued.
LDAPMessage *find_chain(LDAPSession *s, ber_int_t msgid, LDAPMessage **prevp) {
  LDAPMessage *prev = nullptr, *lm = s->ld_responses;
  for (; lm != nullptr; prev = lm, lm = lm->lm_next)
    if (lm->lm_msgid == msgid) break;
  *prevp = prev;
  return lm;
}

// Hands a message (chain) to the caller of ldap_result: its tag.
int hand_out(LDAP *ld, LDAPMessage **result, LDAPMessage *lm, ber_tag_t tag) {
  *result = lm;
  ld->ld_errno = LDAP_SUCCESS;
  return static_cast<int>(tag);
}

// Takes the response (chain) the caller waits for off the list, or empty. Chains of abandoned
// IDs met on the way are dropped.
LDAPMessage *chk_response_list(LDAP *ld, ber_int_t msgid, int all) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_chkResponseList ld %p msgid %d all %d\n", static_cast<void *>(ld), msgid,
             all);
  LDAPMessage *prev = nullptr, *found = nullptr;
  for (LDAPMessage *lm = s->ld_responses, *next; lm != nullptr; lm = next) {
    next = lm->lm_next;
    if (ldap_abandoned(ld, lm->lm_msgid)) {
      if (debug_on(ld))
        ldap_log_printf(ld, -1, "response list msg abandoned, msgid %d message type %s\n",
                        lm->lm_msgid, ldap_int_msgtype2str(lm->lm_msgtype));
      if (ldap_int_is_final(lm->lm_msgtype)) ldap_mark_abandoned(ld, lm->lm_msgid);
      unlink_chain(s, prev, lm);
      ldap_msgfree(lm);
      continue;
    }
    if (msgid == LDAP_RES_ANY || lm->lm_msgid == msgid) {
      if (all == LDAP_MSG_ALL && msgid != LDAP_RES_UNSOLICITED &&
          !ldap_int_is_final(lm->lm_chain_tail->lm_msgtype))
        break;  // the whole response is not there yet
      found = lm;
      break;
    }
    prev = lm;
  }

  if (found != nullptr) {
    if (all == LDAP_MSG_ONE && found->lm_chain != nullptr) {
      LDAPMessage *rest = found->lm_chain;
      rest->lm_chain_tail = found->lm_chain_tail;
      rest->lm_next = found->lm_next;
      if (prev == nullptr) {
        s->ld_responses = rest;
      } else {
        prev->lm_next = rest;
      }
      found->lm_chain = nullptr;
      found->lm_chain_tail = found;
    } else {
      unlink_chain(s, prev, found);
    }
    found->lm_next = nullptr;
    LDAP_TRACE(ld, "ldap_chkResponseList returns ld %p msgid %d, type 0x%02lx\n",
               static_cast<void *>(ld), found->lm_msgid,
               static_cast<unsigned long>(found->lm_msgtype));
  } else {
    LDAP_TRACE(ld, "ldap_chkResponseList returns ld %p NULL\n", static_cast<void *>(ld));
  }
  return found;
}

// A new element holding the kept result of a request, positioned like a received one.
ber_tag_t build_result_ber(LDAP *ld, BerElement **bp, LDAPRequest *lr) {
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return LBER_ERROR;
  if (ber_printf(ber, "{it{ess}}", lr->lr_msgid, lr->lr_res_msgtype, lr->lr_res_errno,
                 nz(lr->lr_res_matched), nz(lr->lr_res_error)) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return LBER_ERROR;
  }
  ber_reset(ber, 1);
  ber_len_t len;
  ber_int_t id;
  ber_tag_t tag = LBER_ERROR;
  if (ber_skip_tag(ber, &len) != LBER_ERROR && ber_get_int(ber, &id) != LBER_ERROR)
    tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    ber_free(ber, 1);
    return LBER_ERROR;
  }
  *bp = ber;
  return tag;
}

// Merges the result of a referral request into its parent's.
void merge_error_info(LDAP *ld, LDAPRequest *parent, LDAPRequest *lr) {
  if (lr->lr_res_errno == LDAP_PARTIAL_RESULTS) {
    parent->lr_res_errno = lr->lr_res_errno;
    if (lr->lr_res_error != nullptr)
      ldap_append_referral(ld, &parent->lr_res_error, lr->lr_res_error);
  } else if (lr->lr_res_errno != LDAP_SUCCESS && parent->lr_res_errno == LDAP_SUCCESS) {
    parent->lr_res_errno = lr->lr_res_errno;
    LDAP_FREE(parent->lr_res_error);
    parent->lr_res_error = lr->lr_res_error;
    lr->lr_res_error = nullptr;
    if (lr->lr_res_errno >= LDAP_NO_SUCH_OBJECT && lr->lr_res_errno <= LDAP_ALIAS_DEREF_PROBLEM) {
      LDAP_FREE(parent->lr_res_matched);
      parent->lr_res_matched = lr->lr_res_matched;
      lr->lr_res_matched = nullptr;
    }
  }
  LDAP_TRACE(ld, "merged parent (id %d) error info:  ", parent->lr_msgid);
  LDAP_TRACE(ld, "result errno %d, error <%s>, matched <%s>\n", parent->lr_res_errno,
             nz(parent->lr_res_error), nz(parent->lr_res_matched));
}

// Merges a completed request's result into its parents, counting it off each, up to the
// first that still waits for other referral requests or the root: the request reached.
LDAPRequest *count_off(LDAP *ld, LDAPRequest *lr) {
  LDAPRequest *reached = lr;
  while (reached->lr_parent != nullptr) {
    merge_error_info(ld, reached->lr_parent, reached);
    reached = reached->lr_parent;
    if (--reached->lr_outrefcnt > 0) break;
  }
  return reached;
}

bool is_response_tag(ber_tag_t tag) {
  switch (tag) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_ENTRY:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case LDAP_RES_MODDN:
    case LDAP_RES_COMPARE:
    case LDAP_RES_SEARCH_REFERENCE:
    case LDAP_RES_EXTENDED:
    case LDAP_RES_INTERMEDIATE:
      return true;
    default:
      return false;
  }
}

bool all_children_completed(const LDAPRequest *lr) {
  for (const LDAPRequest *c = lr->lr_child; c != nullptr; c = c->lr_refnext)
    if (c->lr_status != LDAP_REQST_COMPLETED) return false;
  return true;
}

bool buffered_input(LDAPConn *lc) {
  return lc->lconn_sb->sb_iod != nullptr &&
         ber_sockbuf_ctrl(lc->lconn_sb, LBER_SB_OPT_DATA_READY, nullptr) > 0;
}

// Processes the LDAPResult of a response to a request: referrals are chased, the result is
// kept in the request and, when the whole request tree is done, the response the caller
// receives is the merged result. ber becomes empty when the PDU is not to be delivered.
struct Reading {
  LDAP *ld;
  LDAPConn *lc;
  LDAPRequest *held;       // the request found for the response, with a reference
  LDAPRequest scratch{};   // the record of an unsolicited response
  BerElement *ber = nullptr;
  ber_int_t id = 0;        // the ID the message is reported under
  ber_tag_t tag = 0;
  int rc = kKeepLooking;

  ~Reading() {
    LDAP_FREE(scratch.lr_res_error);
    LDAP_FREE(scratch.lr_res_matched);
  }
};

int chase_result_referrals(Reading &r, LDAPRequest *lr, ber_int_t lderr, BerElement *tmpber,
                           int *hadref) {
  LDAP *ld = r.ld;
  int refer_cnt = 0;
  ber_len_t len;
  if (ber_peek_tag(tmpber, &len) == LDAP_TAG_REFERRAL && LDAP_OPTS(ld).lopt_version > 2) {
    char **refs = nullptr;
    if (ber_scanf(tmpber, "{v}", &refs) == LBER_ERROR) {
      r.rc = LDAP_DECODING_ERROR;
      lr->lr_status = LDAP_REQST_COMPLETED;
      LDAP_TRACE(ld, "read1msg: referral decode error, mark request completed, ld %p msgid %d\n",
                 static_cast<void *>(ld), lr->lr_msgid);
    } else {
      refer_cnt = ldap_chase_v3referrals(ld, lr, refs, 0, &lr->lr_res_error, hadref);
      lr->lr_status = LDAP_REQST_COMPLETED;
      LDAP_TRACE(ld, "read1msg: referral %s chased, mark request completed, ld %p msgid %d\n",
                 refer_cnt > 0 ? "" : "not", static_cast<void *>(ld), lr->lr_msgid);
      if (refer_cnt < 0) refer_cnt = 0;
    }
  } else if (lderr != LDAP_SUCCESS && lderr != LDAP_COMPARE_FALSE &&
             lderr != LDAP_COMPARE_TRUE) {
    if (lr->lr_res_error == nullptr || *lr->lr_res_error == '\0') {
      LDAP_FREE(lr->lr_res_error);
      lr->lr_res_error = nullptr;
    } else {
      refer_cnt = ldap_chase_referrals(ld, lr, &lr->lr_res_error, -1, hadref);
      lr->lr_status = LDAP_REQST_COMPLETED;
      LDAP_TRACE(ld, "read1msg:  V2 referral chased, mark request completed, id = %d\n",
                 lr->lr_msgid);
    }
  }
  return refer_cnt;
}

// Returns false when the reading ends at once with -1.
bool process_result(Reading &r, LDAPRequest *lr) {
  LDAP *ld = r.ld;
  BerElement tmpber = *r.ber;
  ber_int_t lderr;
  char *matched = nullptr, *error = nullptr;
  if (ber_scanf(&tmpber, "{eAA", &lderr, &matched, &error) == LBER_ERROR) return true;

  LDAP_FREE(lr->lr_res_matched);
  lr->lr_res_matched = matched;
  if (error != nullptr) {
    if (lr->lr_res_error != nullptr) {
      ldap_append_referral(ld, &lr->lr_res_error, error);
      LDAP_FREE(error);
    } else {
      lr->lr_res_error = error;
    }
  }

  int refer_cnt = 0;
  int hadref = 0;
  bool simple_request = false;
  // An unsolicited response answers no request, so there is nothing to send again: its
  // referrals, in a referral element or as LDAPv2 text, are not chased.
  if (r.tag != LDAP_RES_BIND && lr != &r.scratch &&
      ((LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_REFERRALS) != 0 || lr->lr_parent != nullptr))
    refer_cnt = chase_result_referrals(r, lr, lderr, &tmpber, &hadref);

  if (!hadref || lr->lr_res_error == nullptr || *lr->lr_res_error == '\0') {
    lr->lr_res_errno = lderr == LDAP_PARTIAL_RESULTS ? LDAP_SUCCESS : lderr;
  } else {
    lr->lr_res_errno = ld->ld_errno != LDAP_SUCCESS ? ld->ld_errno : LDAP_PARTIAL_RESULTS;
  }
  LDAP_TRACE(ld, "read1msg: ld %p %d new referrals\n", static_cast<void *>(ld), refer_cnt);

  if (refer_cnt != 0) {
    ber_free(r.ber, 1);
    r.ber = nullptr;
    if (refer_cnt < 0) {
      if (r.held != nullptr) ldap_return_request(ld, r.held, 0);
      r.held = nullptr;
      return false;
    }
    // The referral requests will supply the result.
    lr->lr_res_errno = LDAP_SUCCESS;
    LDAP_FREE(lr->lr_res_matched);
    lr->lr_res_matched = nullptr;
    // A referral request answered with referrals of its own is done: those requests were
    // sent under the root request (LDAPv2 ones under this one, which then waits for them), so
    // this one is counted off its parents now.
    if (lr->lr_status == LDAP_REQST_COMPLETED && lr->lr_parent != nullptr &&
        lr->lr_outrefcnt <= 0)
      count_off(ld, lr);
    return true;
  }

  if (lr->lr_outrefcnt <= 0 && lr->lr_parent == nullptr && !hadref) {
    simple_request = true;
  } else {
    ber_free(r.ber, 1);
    r.ber = nullptr;
  }
  lr->lr_status = LDAP_REQST_COMPLETED;
  LDAP_TRACE(ld, "read1msg:  mark request completed, ld %p msgid %d\n", static_cast<void *>(ld),
             lr->lr_msgid);

  LDAPRequest *reached = count_off(ld, lr);
  if (lr->lr_parent != nullptr && r.held != nullptr) {
    ldap_return_request(ld, r.held, 0);
    r.held = nullptr;
  }

  if (reached->lr_status == LDAP_REQST_COMPLETED && reached->lr_outrefcnt <= 0 &&
      reached->lr_parent == nullptr && all_children_completed(reached)) {
    r.id = reached->lr_msgid;
    r.tag = reached->lr_res_msgtype;
    LDAP_TRACE(ld, "request done: ld %p msgid %d\n", static_cast<void *>(ld), r.id);
    LDAP_TRACE(ld, "res_errno: %d, res_error: <%s>, res_matched: <%s>\n", reached->lr_res_errno,
               nz(reached->lr_res_error), nz(reached->lr_res_matched));
    if (!simple_request) {
      ber_free(r.ber, 1);
      r.ber = nullptr;
      if (build_result_ber(ld, &r.ber, reached) == LBER_ERROR) r.rc = -1;
    }
    if (reached != &r.scratch) {
      ldap_return_request(ld, reached, 1);
      if (reached == r.held) r.held = nullptr;
    }
    if (r.id != 0) {
      // The reference the request took when it was sent.
      --r.lc->lconn_refcnt;
      r.lc = nullptr;
    }
  }
  return true;
}

// The notice of disconnection while the caller waits for a positive ID: true when it was one
// (or malformed), and the reading ends with -1.
bool is_notice_of_disconnection(Reading &r) {
  LDAP *ld = r.ld;
  BerElement tmpber = *r.ber;
  ber_int_t lderr;
  if (ber_scanf(&tmpber, "{exx", &lderr) == LBER_ERROR) return false;
  ber_len_t len;
  if (ber_peek_tag(&tmpber, &len) != LDAP_TAG_EXOP_RES_OID) return false;
  berval resoid;
  // Read in place without a terminator, which would overwrite the next element of the
  // message. A responseName is an OID: an empty one is malformed.
  if (ber_get_stringbv(&tmpber, &resoid, LBER_BV_NOTERM) == LBER_ERROR ||
      BER_BVISEMPTY(&resoid)) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return true;
  }
  if (resoid.bv_len != strlen(kNoticeOfDisconnection) ||
      memcmp(resoid.bv_val, kNoticeOfDisconnection, resoid.bv_len) != 0)
    return false;
  if (ber_peek_tag(&tmpber, &len) == LDAP_TAG_EXOP_RES_VALUE) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return true;
  }
  --r.lc->lconn_refcnt;
  ld->ld_errno = lderr;
  return true;
}

int try_read1msg(LDAP *ld, ber_int_t msgid, int all, LDAPConn *lc, LDAPMessage **result) {
  BER_ASSERT( lc != NULL );
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "read1msg: ld %p msgid %d all %d\n", static_cast<void *>(ld), msgid, all);

  for (;;) {
    Reading r{ld, lc, nullptr};
    if (lc->lconn_ber == nullptr && (lc->lconn_ber = ldap_alloc_ber_with_options(ld)) == nullptr)
      return -1;
    ber_len_t len;
    errno = 0;
    ber_tag_t tag = ber_get_next(lc->lconn_sb, &len, lc->lconn_ber);
    if (tag == LBER_ERROR) {
      ldap_log_printf(ld, LDAP_DEBUG_CONNS, "ber_get_next failed.\n");
      if (errno == EWOULDBLOCK) return kKeepLooking;
      ld->ld_errno = LDAP_SERVER_DOWN;
      --lc->lconn_refcnt;
      lc->lconn_status = 0;
      return -1;
    }
    if (tag != LDAP_TAG_MESSAGE) {
      // The whole element was read: it is dropped, so that the next read starts a new one.
      ber_free(lc->lconn_ber, 1);
      lc->lconn_ber = nullptr;
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return -1;
    }
    r.ber = lc->lconn_ber;
    lc->lconn_ber = nullptr;

    if (ber_get_int(r.ber, &r.id) == LBER_ERROR) {
      ber_free(r.ber, 1);
      ld->ld_errno = LDAP_DECODING_ERROR;
      return -1;
    }

    bool discard = false;
    if (r.id < 0) {
      discard = true;
    } else if (r.id > 0 && ldap_abandoned(ld, r.id)) {
      ber_tag_t t = ber_peek_tag(r.ber, &len);
      if (t == LBER_ERROR || ldap_int_is_final(t)) ldap_mark_abandoned(ld, r.id);
      if (debug_on(ld))
        ldap_log_printf(ld, -1, "abandoned/discarded ld %p msgid %d message type %s\n",
                        static_cast<void *>(ld), r.id, ldap_int_msgtype2str(t));
      discard = true;
    } else if (r.id > 0 && (r.held = ldap_find_request_by_msgid(ld, r.id)) == nullptr) {
      ber_tag_t t = ber_peek_tag(r.ber, &len);
      if (debug_on(ld))
        ldap_log_printf(ld, -1,
                        "no request for response on ld %p msgid %d message type %s (tossing)\n",
                        static_cast<void *>(ld), r.id,
                        t == LBER_ERROR ? "unknown" : ldap_int_msgtype2str(t));
      discard = true;
    }

    if (!discard) {
      r.tag = ber_peek_tag(r.ber, &len);
      // Only a response tag is handed on: the caller reads the tag as the result, where 0
      // means a time-out and a negative value a failure.
      if (!is_response_tag(r.tag)) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        ber_free(r.ber, 1);
        if (r.held != nullptr) ldap_return_request(ld, r.held, 0);
        return -1;
      }
      LDAP_TRACE(ld, "read1msg: ld %p msgid %d message type %s\n", static_cast<void *>(ld), r.id,
                 ldap_int_msgtype2str(r.tag));
      if (r.id == 0 && r.tag != LDAP_RES_EXTENDED) discard = true;
    }
    if (discard) {
      ber_free(r.ber, 1);
      if (buffered_input(lc)) continue;
      return kKeepLooking;
    }

    LDAPRequest *lr = r.id == 0 ? &r.scratch : r.held;
    r.id = lr->lr_origid;
    lr->lr_res_msgtype = r.tag;

    if (r.tag == LDAP_RES_SEARCH_REFERENCE) {
      if (LDAP_OPTS(ld).lopt_version > 2 &&
          ((LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_REFERRALS) != 0 || lr->lr_parent != nullptr)) {
        BerElement tmpber = *r.ber;
        char **refs = nullptr;
        int hadref = 0;
        if (ber_scanf(&tmpber, "{v}", &refs) != LBER_ERROR) {
          int refer_cnt = ldap_chase_v3referrals(ld, lr, refs, 1, &lr->lr_res_error, &hadref);
          if (refer_cnt > 0 && lr->lr_status != LDAP_REQST_COMPLETED) {
            lr->lr_status = LDAP_REQST_CHASINGREFS;
            LDAP_TRACE(ld, "read1msg:  search ref chased, mark request chasing refs, id = %d\n",
                       lr->lr_msgid);
          }
        }
      }
    } else if (r.tag != LDAP_RES_SEARCH_ENTRY && r.tag != LDAP_RES_INTERMEDIATE) {
      if (!process_result(r, lr)) return -1;
    }

    if (r.held != nullptr && r.held != &r.scratch) ldap_return_request(ld, r.held, 0);
    if (r.ber == nullptr) return r.rc;

    if (r.id == LDAP_RES_UNSOLICITED && msgid > 0 && is_notice_of_disconnection(r)) {
      ber_free(r.ber, 1);
      return -1;
    }

    auto *newmsg = static_cast<LDAPMessage *>(LDAP_CALLOC(1, sizeof(LDAPMessage)));
    if (newmsg == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      ber_free(r.ber, 1);
      return -1;
    }
    newmsg->lm_msgid = r.id;
    newmsg->lm_msgtype = r.tag;
    newmsg->lm_ber = r.ber;
    newmsg->lm_chain_tail = newmsg;

    bool whole_chain = false;
    if (msgid == LDAP_RES_ANY || msgid == r.id) {
      if (all == LDAP_MSG_ONE ||
          (ldap_int_is_final(r.tag) && r.tag != LDAP_RES_SEARCH_RESULT))
        return hand_out(ld, result, newmsg, r.tag);
      whole_chain = r.tag == LDAP_RES_SEARCH_RESULT;
    }

    LDAPMessage *prev;
    LDAPMessage *l = find_chain(s, r.id, &prev);
    if (l == nullptr) {
      if (whole_chain) return hand_out(ld, result, newmsg, r.tag);
      newmsg->lm_next = s->ld_responses;
      s->ld_responses = newmsg;
    } else {
      LDAP_TRACE(ld, "adding response ld %p msgid %d type %ld:\n", static_cast<void *>(ld), r.id,
                 static_cast<long>(r.tag));
      l->lm_chain_tail->lm_chain = newmsg;
      l->lm_chain_tail = newmsg;
      if (whole_chain) {
        unlink_chain(s, prev, l);
        return hand_out(ld, result, l, r.tag);
      }
    }
    if (r.lc == nullptr || !buffered_input(lc)) return kKeepLooking;
  }
}

int wait4msg(LDAP *ld, ber_int_t msgid, int all, struct timeval *timeout,
             LDAPMessage **result) {
  LDAPSession *s = ld->ld_session;
  struct timeval tv, tv0, start;
  struct timeval *tvp = nullptr;
  if (timeout == nullptr) {
    LDAP_MUTEX_LOCK(&LDAP_OPTS(ld).lopt_mutex);
    struct timeval session = LDAP_OPTS(ld).lopt_timeout;
    LDAP_MUTEX_UNLOCK(&LDAP_OPTS(ld).lopt_mutex);
    if (session.tv_sec >= 0) {
      tv0 = session;
      timeout = &tv0;
    }
  }
  gettimeofday(&start, nullptr);
  struct timeval own_deadline;
  if (timeout != nullptr && timeout->tv_sec != -1) timeradd(&start, timeout, &own_deadline);
  LdapDeadlineScope scope(timeout != nullptr && timeout->tv_sec != -1 ? &own_deadline : nullptr);
  if (t_has_deadline) {
    // A read inside another one (a referral bind) ends with it at the latest.
    if (timercmp(&t_deadline, &start, >)) {
      timersub(&t_deadline, &start, &tv0);
    } else {
      timerclear(&tv0);
    }
    tv = tv0;
    tvp = &tv;
    LDAP_TRACE(ld, "wait4msg ld %p msgid %d (timeout %ld usec)\n", static_cast<void *>(ld), msgid,
               static_cast<long>(tv0.tv_sec * 1000000 + tv0.tv_usec));
  } else {
    LDAP_TRACE(ld, "wait4msg ld %p msgid %d (infinite timeout)\n", static_cast<void *>(ld), msgid);
  }

  int rc = kKeepLooking;
  while (rc == kKeepLooking) {
    if (ldap_log_check(ld, LDAP_DEBUG_TRACE)) {
      LDAP_TRACE(ld, "wait4msg continue ld %p msgid %d all %d\n", static_cast<void *>(ld), msgid,
                 all);
      ldap_dump_connection(ld, s->ld_conns, 1);
      LDAP_MUTEX_LOCK(&s->ld_req_mutex);
      ldap_dump_requests_and_responses(ld);
      LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
    }

    LDAPMessage *lm = chk_response_list(ld, msgid, all);
    if (lm != nullptr) {
      *result = lm;
      rc = static_cast<int>(lm->lm_msgtype);
      break;
    }

    LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
    // While a referral connection binds, it alone is read.
    LDAPConn *only = s->ld_binding_conn;
    bool buffered = false;
    for (LDAPConn *lc = s->ld_conns; lc != nullptr && !buffered; lc = lc->lconn_next)
      buffered = (only == nullptr || lc == only) && buffered_input(lc);
    if (!buffered) {
      int ready = only != nullptr ? ldap_int_select_one(ld, only->lconn_sb, tvp)
                                  : ldap_int_select(ld, tvp);
      if (ready == -1) {
        int err = errno;
        LDAP_TRACE(ld, "ldap_int_select returned -1: errno %d\n", err);
        LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
        if ((LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_RESTART) != 0 && err == EINTR) continue;
        ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
      }
      if (ready == 0) {
        LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
        ld->ld_errno = LDAP_TIMEOUT;
        return 0;
      }
    }

    bool serviced = false;
    LDAP_MUTEX_LOCK(&s->ld_req_mutex);
    LDAPRequest *head = s->ld_requests;
    if (head != nullptr && head->lr_status == LDAP_REQST_WRITING &&
        (only == nullptr || head->lr_conn == only) &&
        ldap_is_write_ready(ld, head->lr_conn->lconn_sb)) {
      serviced = true;
      ldap_int_flush_request(ld, head);
    }
    for (LDAPConn *lc = s->ld_conns, *lnext; lc != nullptr && rc == kKeepLooking; lc = lnext) {
      lnext = lc->lconn_next;
      if ((only != nullptr && lc != only) || lc->lconn_status != LDAP_CONNST_CONNECTED ||
          !ldap_is_read_ready(ld, lc->lconn_sb))
        continue;
      serviced = true;
      ++lc->lconn_refcnt;
      rc = try_read1msg(ld, msgid, all, lc, result);
      lnext = lc->lconn_next;
      if (lc->lconn_refcnt <= 1) {
        ldap_free_connection(ld, lc, 0, 1);
      } else {
        --lc->lconn_refcnt;
      }
    }
    LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);
    LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);
    if (!serviced) rc = -1;

    if (tvp != nullptr && rc == kKeepLooking) {
      struct timeval now, elapsed;
      gettimeofday(&now, nullptr);
      timersub(&now, &start, &elapsed);
      if (timercmp(&tv0, &elapsed, <)) {
        ld->ld_errno = LDAP_TIMEOUT;
        rc = 0;
        break;
      }
      timersub(&tv0, &elapsed, &tv0);
      tv = tv0;
      LDAP_TRACE(ld, "wait4msg ld %p %ld s %ld us to go\n", static_cast<void *>(ld),
                 static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
      start = now;
    }
  }
  return rc;
}

}  // namespace

LdapDeadlineScope::LdapDeadlineScope(const struct timeval *deadline)
    : saved_(t_deadline), had_(t_has_deadline) {
  if (deadline != nullptr && (!had_ || timercmp(deadline, &saved_, <))) {
    t_deadline = *deadline;
    t_has_deadline = true;
  }
}

LdapDeadlineScope::~LdapDeadlineScope() {
  t_deadline = saved_;
  t_has_deadline = had_;
}

bool ldap_int_read_deadline(struct timeval *deadline) {
  if (!t_has_deadline) return false;
  *deadline = t_deadline;
  return true;
}

void ldap_int_time_left(const struct timeval *deadline, struct timeval *left) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  timerclear(left);
  if (timercmp(deadline, &now, >)) timersub(deadline, &now, left);
  if (left->tv_sec == 0 && left->tv_usec < 1000) left->tv_usec = 1000;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( result != NULL );
  LDAP_TRACE(ld, "ldap_result ld %p msgid %d\n", static_cast<void *>(ld), msgid);
  LDAP_MUTEX_LOCK(&ld->ld_session->ld_res_mutex);
  int rc = wait4msg(ld, msgid, all, timeout, result);
  LDAP_MUTEX_UNLOCK(&ld->ld_session->ld_res_mutex);
  return rc;
}

int ldap_msgfree(LDAPMessage *lm) {
  LDAP_TRACE(nullptr, "ldap_msgfree\n");
  int type = 0;
  for (LDAPMessage *next; lm != nullptr; lm = next) {
    next = lm->lm_chain;
    type = static_cast<int>(lm->lm_msgtype);
    ber_free(lm->lm_ber, 1);
    LDAP_FREE(lm);
  }
  return type;
}

int ldap_msgdelete(LDAP *ld, int msgid) {
  LDAPSession *s = ld->ld_session;
  LDAP_TRACE(ld, "ldap_msgdelete ld=%p msgid=%d\n", static_cast<void *>(ld), msgid);
  LDAP_MUTEX_LOCK(&s->ld_res_mutex);
  LDAPMessage *prev;
  LDAPMessage *lm = find_chain(s, msgid, &prev);
  if (lm != nullptr) unlink_chain(s, prev, lm);
  LDAP_MUTEX_UNLOCK(&s->ld_res_mutex);
  if (lm == nullptr) return -1;
  bool final = ldap_int_is_final(lm->lm_chain_tail->lm_msgtype);
  ldap_msgfree(lm);
  return final ? 0 : -1;
}

int ldap_msgtype(LDAPMessage *lm) {
  BER_ASSERT( lm != NULL );
  return static_cast<int>(lm->lm_msgtype);
}

int ldap_msgid(LDAPMessage *lm) {
  BER_ASSERT( lm != NULL );
  return lm->lm_msgid;
}

const char *ldap_int_msgtype2str(ber_tag_t tag) {
  switch (tag) {
    case LDAP_RES_ADD:
      return "add";
    case LDAP_RES_BIND:
      return "bind";
    case LDAP_RES_COMPARE:
      return "compare";
    case LDAP_RES_DELETE:
      return "delete";
    case LDAP_RES_EXTENDED:
      return "extended-result";
    case LDAP_RES_INTERMEDIATE:
      return "intermediate";
    case LDAP_RES_MODIFY:
      return "modify";
    case LDAP_RES_MODDN:
      return "rename";
    case LDAP_RES_SEARCH_ENTRY:
      return "search-entry";
    case LDAP_RES_SEARCH_REFERENCE:
      return "search-reference";
    case LDAP_RES_SEARCH_RESULT:
      return "search-result";
    default:
      return "unknown";
  }
}

int ldap_abandoned(LDAP *ld, ber_int_t msgid) {
  BER_ASSERT( msgid >= 0 );
  LDAPSession *s = ld->ld_session;
  int idx;
  LDAP_MUTEX_LOCK(&s->ld_abandon_mutex);
  int found = ldap_int_bisect_find(s->ld_abandoned, s->ld_nabandoned, msgid, &idx);
  LDAP_MUTEX_UNLOCK(&s->ld_abandon_mutex);
  return found;
}

int ldap_mark_abandoned(LDAP *ld, ber_int_t msgid) {
  BER_ASSERT( msgid >= 0 );
  LDAPSession *s = ld->ld_session;
  int idx;
  LDAP_MUTEX_LOCK(&s->ld_abandon_mutex);
  if (ldap_int_bisect_find(s->ld_abandoned, s->ld_nabandoned, msgid, &idx) == 1)
    ldap_int_bisect_delete(&s->ld_abandoned, &s->ld_nabandoned, msgid, idx);
  LDAP_MUTEX_UNLOCK(&s->ld_abandon_mutex);
  return 0;
}
