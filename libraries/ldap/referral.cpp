// Chasing referrals: LDAPv3 referral URLs and search continuation references, LDAPv2 referral
// text in the diagnostic message, the hop limit and loop detection, and the root request
// re-encoded for the new target.
#include "ldap-int.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr const char *kReferralText = "Referral:\n";
constexpr size_t kReferralTextLen = 10;

bool debug_on(LDAP *ld) { return ldap_log_check(ld, -1) != 0; }

LDAPRequest *root_of(LDAPRequest *lr) {
  while (lr->lr_parent != nullptr) lr = lr->lr_parent;
  return lr;
}

// A request sent on lc whose target DN is dn.
bool same_target(const LDAPRequest *lr, const LDAPConn *lc, const char *dn) {
  if (lr->lr_conn != lc) return false;
  size_t len = dn != nullptr ? strlen(dn) : 0;
  if (lr->lr_dn.bv_len != len) return false;
  return len == 0 || memcmp(lr->lr_dn.bv_val, dn, len) == 0;
}

// The root request and its direct children: a request among them that went to the same
// server and DN makes the referral a loop.
bool v3_loop(LDAPRequest *root, LDAPConn *lc, const char *dn) {
  if (dn == nullptr || *dn == '\0') return false;
  if (same_target(root, lc, dn)) return true;
  for (LDAPRequest *c = root->lr_child; c != nullptr; c = c->lr_refnext)
    if (same_target(c, lc, dn)) return true;
  return false;
}

// The request and its ancestors.
bool v2_loop(LDAPRequest *lr, LDAPConn *lc, const char *dn) {
  for (; lr != nullptr; lr = lr->lr_parent)
    if (same_target(lr, lc, dn)) return true;
  return false;
}

// Appends the remaining URL array to the connection's queue of referrals that wait for its
// bind: 0, or -1 when memory runs out.
int queue_referrals(LDAPConn *lc, char **refs) {
  size_t n = 0;
  if (lc->lconn_rebind_queue != nullptr)
    while (lc->lconn_rebind_queue[n] != nullptr) n++;
  auto *q = static_cast<char ***>(LDAP_REALLOC(lc->lconn_rebind_queue, (n + 2) * sizeof(char **)));
  if (q == nullptr) return -1;
  q[n] = refs;
  q[n + 1] = nullptr;
  lc->lconn_rebind_queue = q;
  return 0;
}

// Takes the last array queued on the connection, or empty.
char **take_queued(LDAPConn *lc) {
  if (lc->lconn_rebind_queue == nullptr || lc->lconn_rebind_queue[0] == nullptr) return nullptr;
  size_t n = 0;
  while (lc->lconn_rebind_queue[n + 1] != nullptr) n++;
  char **refs = lc->lconn_rebind_queue[n];
  lc->lconn_rebind_queue[n] = nullptr;
  if (n == 0) {
    LDAP_FREE(lc->lconn_rebind_queue);
    lc->lconn_rebind_queue = nullptr;
  }
  return refs;
}

// The text of the referrals that were not followed, "Referral:" and one URL per line, grown
// by doubling so that a long list is built in linear time.
class UnfollowedText {
 public:
  UnfollowedText() = default;
  UnfollowedText(const UnfollowedText &) = delete;
  UnfollowedText &operator=(const UnfollowedText &) = delete;
  ~UnfollowedText() { LDAP_FREE(text_); }

  // 0, or -1 with ld_errno -10 when memory runs out (the text so far is kept).
  int Append(LDAP *ld, const char *url) {
    const size_t add = strlen(url);
    const size_t lead = len_ == 0 ? kReferralTextLen : 1;
    const size_t need = len_ + lead + add + 1;
    if (need > cap_) {
      size_t cap = cap_ == 0 ? 64 : cap_;
      while (cap < need) cap *= 2;
      auto *grown = static_cast<char *>(LDAP_REALLOC(text_, cap));
      if (grown == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
      }
      text_ = grown;
      cap_ = cap;
    }
    if (len_ == 0) {
      memcpy(text_, kReferralText, kReferralTextLen);
    } else {
      text_[len_] = '\n';
    }
    memcpy(text_ + len_ + lead, url, add + 1);
    len_ += lead + add;
    return 0;
  }

  // The text, or empty when nothing was added; the caller owns it.
  char *Take() {
    char *text = text_;
    text_ = nullptr;
    len_ = cap_ = 0;
    return text;
  }

 private:
  char *text_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Behind the new request's leading fields: the rest of the root request's operation from
// read_pos, copied as it stands (a delete has none: its DN is the whole operation), the end of
// the operation, then the root request's controls, where a message carries them, and the end
// of the message. 0, or the code of the failure.
int copy_rest_and_controls(BerElement *ber, BerElement *origber, char *read_pos, ber_tag_t tag) {
  ber_len_t len;
  BerElement rest = *origber;
  ber_tag_t envelope = ber_skip_tag(&rest, &len);
  char *msg_end = rest.ber_ptr + len;
  ber_int_t id;
  ber_tag_t optag =
      ber_get_int(&rest, &id) != LBER_ERROR ? ber_skip_tag(&rest, &len) : LBER_ERROR;
  char *op_end = rest.ber_ptr + len;
  if (envelope == LBER_ERROR || optag == LBER_ERROR || op_end > msg_end || read_pos > op_end)
    return LDAP_DECODING_ERROR;
  ber_len_t op_rest = static_cast<ber_len_t>(op_end - read_pos);
  ber_len_t ctrls = static_cast<ber_len_t>(msg_end - op_end);
  if ((op_rest > 0 && ber_write(ber, read_pos, op_rest, 0) != static_cast<int>(op_rest)) ||
      (tag != LDAP_REQ_DELETE && ber_printf(ber, "N}") == -1) ||
      (ctrls > 0 && ber_write(ber, op_end, ctrls, 0) != static_cast<int>(ctrls)) ||
      ber_printf(ber, "N}") == -1)
    return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

}  // namespace

int ldap_int_nextref(LDAP *, char ***refsp, int *cntp, void *) {
  BER_ASSERT( refsp != NULL );
  BER_ASSERT( *refsp != NULL );
  BER_ASSERT( cntp != NULL );
  if (*cntp < -1) {
    *cntp = -1;
    return -1;
  }
  (*cntp)++;
  if ((*refsp)[*cntp] == nullptr) *cntp = -1;
  return 0;
}

int ldap_append_referral(LDAP *ld, char **referralsp, const char *s) {
  size_t add = strlen(s);
  if (*referralsp == nullptr) {
    auto *text = static_cast<char *>(LDAP_MALLOC(add + kReferralTextLen + 1));
    if (text == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return -1;
    }
    memcpy(text, kReferralText, kReferralTextLen);
    memcpy(text + kReferralTextLen, s, add + 1);
    *referralsp = text;
    return 0;
  }
  size_t have = strlen(*referralsp);
  auto *text = static_cast<char *>(LDAP_REALLOC(*referralsp, have + add + 2));
  if (text == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  text[have] = '\n';
  memcpy(text + have + 1, s, add + 1);
  *referralsp = text;
  return 0;
}

BerElement *ldap_int_re_encode_request(LDAP *ld, BerElement *origber, ber_int_t msgid,
                                       int sref, URLDesc *srv, ber_tag_t *type) {
  LDAP_TRACE(ld, "re_encode_request: new msgid %ld, new dn <%s>\n", static_cast<long>(msgid),
             srv->lud_dn != nullptr ? srv->lud_dn : "NONE");
  BerElement tmpber = *origber;
  ber_int_t along;
  ber_tag_t tag;
  if (ber_scanf(&tmpber, "{it", &along, &tag) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }
  BER_ASSERT( tag != 0 );

  // The DN is read without terminating it, which would write into the root request. An
  // extended request names no DN: its request name [0] is copied with the rest as it stands,
  // never replaced by the URL's DN.
  ber_int_t ver = 0, scope = 0;
  struct berval dn = BER_BVNULL;
  ber_tag_t rtag;
  if (tag == LDAP_REQ_BIND) {
    rtag = ber_scanf(&tmpber, "{i", &ver);
  } else if (tag == LDAP_REQ_DELETE) {
    rtag = 0;
  } else {
    rtag = ber_scanf(&tmpber, "{");
  }
  if (rtag != LBER_ERROR && tag != LDAP_REQ_EXTENDED)
    rtag = ber_get_stringbv(&tmpber, &dn, LBER_BV_NOTERM);
  if (rtag != LBER_ERROR && tag == LDAP_REQ_SEARCH) rtag = ber_scanf(&tmpber, "e", &scope);
  if (rtag == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }

  if (srv->lud_scope != LDAP_SCOPE_DEFAULT) {
    scope = srv->lud_scope;
  } else if (sref) {
    scope = scope == LDAP_SCOPE_SUBTREE || scope == LDAP_SCOPE_SUBORDINATE ? LDAP_SCOPE_SUBTREE
                                                                           : LDAP_SCOPE_BASE;
  }
  if (srv->lud_dn != nullptr) ber_str2bv(srv->lud_dn, 0, 0, &dn);

  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return nullptr;
  int rc;
  if (tag == LDAP_REQ_BIND) {
    rc = ber_printf(ber, "{it{iO", msgid, tag, ver, &dn);
  } else if (tag == LDAP_REQ_DELETE) {
    rc = ber_printf(ber, "{itO", msgid, tag, &dn);
  } else if (tag == LDAP_REQ_SEARCH) {
    rc = ber_printf(ber, "{it{Oe", msgid, tag, &dn, scope);
  } else if (tag == LDAP_REQ_EXTENDED) {
    rc = ber_printf(ber, "{it{", msgid, tag);
  } else {
    rc = ber_printf(ber, "{it{O", msgid, tag, &dn);
  }
  if (rc == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ldap_int_free_request_ber(ber);
    return nullptr;
  }

  int copied = copy_rest_and_controls(ber, origber, tmpber.ber_ptr, tag);
  if (copied != LDAP_SUCCESS) {
    ld->ld_errno = copied;
    ldap_int_free_request_ber(ber);
    return nullptr;
  }

  if (ldap_log_check(ld, LDAP_DEBUG_PACKETS)) {
    ldap_log_printf(ld, -1, "re_encode_request new request is:\n");
    ber_log_dump(LBER_DEBUG_BER, -1, ber, 0);
  }
  *type = tag;
  return ber;
}

int ldap_chase_v3referrals(LDAP *ld, LDAPRequest *lr, char **refs, int sref, char **errstrp,
                           int *hadrefp) {
  LDAP_TRACE(ld, "ldap_chase_v3referrals\n");
  ld->ld_errno = LDAP_SUCCESS;
  *hadrefp = 0;
  int count = 0, rc = 0;
  UnfollowedText unfollowed;
  URLDesc *srv = nullptr;

  if (refs != nullptr && refs[0] != nullptr) {
    if (lr->lr_parentcnt >= LDAP_OPTS(ld).lopt_refhoplimit) {
      if (debug_on(ld))
        ldap_log_printf(ld, -1, "more than %d referral hops (dropping)\n",
                        LDAP_OPTS(ld).lopt_refhoplimit);
      ld->ld_errno = LDAP_REFERRAL_LIMIT_EXCEEDED;
      rc = -1;
    } else {
      LDAPRequest *origreq = root_of(lr);
      LDAP_NEXTREF_PROC *nextref =
          LDAP_OPTS(ld).lopt_nextref_fn != nullptr ? LDAP_OPTS(ld).lopt_nextref_fn
                                                   : ldap_int_nextref;
      int pos = -1;
      for (;;) {
        (*nextref)(ld, &refs, &pos, LDAP_OPTS(ld).lopt_nextref_arg);
        if (pos == -1) break;
        const char *url = refs[pos];
        ldap_free_urldesc(srv);
        srv = nullptr;
        if (ldap_url_parse_ext(url, &srv, LDAP_URLP_NULL_DN) != LDAP_URL_SUCCESS) {
          ld->ld_errno = LDAP_PARAM_ERROR;
          rc = -1;
          break;
        }
        if (srv->lud_crit_exts != 0 &&
            (srv->lud_crit_exts != 1 || ldap_int_find_tls_ext(srv) != 2)) {
          ld->ld_errno = LDAP_NOT_SUPPORTED;
          rc = -1;
          break;
        }
        LDAPConn *lc = ldap_int_find_connection(ld, srv, 1);
        if (lc != nullptr) {
          if (v3_loop(origreq, lc, srv->lud_dn)) {
            ld->ld_errno = LDAP_CLIENT_LOOP;
            rc = -1;
            continue;
          }
          if (lc->lconn_rebind_inprogress) {
            LDAP_TRACE(ld, "ldap_chase_v3referrals: queue referral \"%s\"\n", url);
            if (queue_referrals(lc, refs) != 0) {
              ld->ld_errno = LDAP_NO_MEMORY;
              rc = -1;
              break;
            }
            refs = nullptr;  // the queue holds them now
            rc = 0;
            *hadrefp = 1;
            count = 1;
            break;
          }
        }
        if (sref && srv->lud_dn == nullptr) srv->lud_dn = LDAP_STRDUP("");

        ber_int_t id = ldap_int_next_msgid(ld);
        ber_tag_t rinfo_request;
        BerElement *ber =
            ldap_int_re_encode_request(ld, origreq->lr_ber, id, sref, srv, &rinfo_request);
        if (ber == nullptr) {
          ld->ld_errno = LDAP_ENCODING_ERROR;
          rc = -1;
          break;
        }
        LDAP_TRACE(ld, "ldap_chase_v3referral: msgid %d, url \"%s\"\n", lr->lr_msgid, url);
        LDAPRequestInfo rinfo = {origreq->lr_origid, rinfo_request, url};
        URLDesc *one = srv;
        int sent = ldap_send_server_request(ld, ber, id, origreq, &one, nullptr, &rinfo, 0, 1);
        if (sent < 0) {
          if (debug_on(ld))
            ldap_log_printf(ld, -1, "Unable to chase referral \"%s\" (%d: %s)\n", url,
                            ld->ld_errno, ldap_err2string(ld->ld_errno));
          unfollowed.Append(ld, url);
          ldap_free_urldesc(srv);
          srv = nullptr;
          ld->ld_errno = LDAP_REFERRAL;
          rc = -1;
          continue;
        }
        rc = 0;
        count++;
        *hadrefp = 1;
        if (lc == nullptr) lc = ldap_int_find_connection(ld, srv, 1);
        if (lc == nullptr) {
          ld->ld_errno = LDAP_OPERATIONS_ERROR;
          rc = -1;
          break;
        }
        if (lc->lconn_rebind_queue == nullptr) break;
        // Referrals queued while the new connection's bind ran are chased now.
        LDAP_VFREE(refs);
        refs = take_queued(lc);
        pos = -1;
        if (refs == nullptr) break;
      }
    }
  }

  LDAP_VFREE(refs);
  ldap_free_urldesc(srv);
  LDAP_FREE(*errstrp);
  if (rc == 0) {
    *errstrp = nullptr;
    return count;
  }
  *errstrp = unfollowed.Take();
  return rc;
}

int ldap_chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int sref, int *hadrefp) {
  LDAP_TRACE(ld, "ldap_chase_referrals\n");
  ld->ld_errno = LDAP_SUCCESS;
  *hadrefp = 0;
  if (*errstrp == nullptr) return 0;

  char *p = nullptr;
  size_t len = strlen(*errstrp);
  for (size_t i = 0; len - i >= kReferralTextLen; i++) {
    if (strncasecmp(*errstrp + i, kReferralText, kReferralTextLen) == 0) {
      p = *errstrp + i;
      break;
    }
  }
  if (p == nullptr) return 0;
  *p = '\0';
  p += kReferralTextLen;

  if (lr->lr_parentcnt >= LDAP_OPTS(ld).lopt_refhoplimit) {
    if (debug_on(ld))
      ldap_log_printf(ld, -1, "more than %d referral hops (dropping)\n",
                      LDAP_OPTS(ld).lopt_refhoplimit);
    return 0;
  }

  // The lines are read from the text taken off the request, so that nothing the sending of a
  // referral request does to the request's diagnostic text can move them.
  char *text = *errstrp;
  *errstrp = nullptr;
  LDAPRequest *origreq = root_of(lr);
  UnfollowedText unfollowed;
  int count = 0, rc = 0;
  // Lines are found within the known end of the text, so that a long text is read once.
  char *const end = p + strlen(p);
  for (char *ref = p, *next; ref != nullptr && rc == 0; ref = next) {
    next = static_cast<char *>(memchr(ref, '\n', static_cast<size_t>(end - ref)));
    if (next != nullptr) *next++ = '\0';

    URLDesc *srv = nullptr;
    int parse = ldap_url_parse_ext(ref, &srv, LDAP_URLP_NULL_DN);
    if (parse != LDAP_URL_SUCCESS) {
      LDAP_TRACE(ld, "ignoring %s referral <%s>\n", ref,
                 parse == LDAP_URLE_SCHEME ? "unknown" : "incorrect");
      rc = unfollowed.Append(ld, ref);
      *hadrefp = 1;
      continue;
    }
    LDAP_TRACE(ld, "chasing LDAP referral: <%s>\n", ref);
    *hadrefp = 1;

    LDAPConn *lc = ldap_int_find_connection(ld, srv, 1);
    if (lc != nullptr && v2_loop(lr, lc, srv->lud_dn)) {
      ldap_free_urldesc(srv);
      ld->ld_errno = LDAP_CLIENT_LOOP;
      rc = -1;
      continue;
    }

    ber_int_t id = ldap_int_next_msgid(ld);
    ber_tag_t rinfo_request;
    BerElement *ber =
        ldap_int_re_encode_request(ld, origreq->lr_ber, id, sref, srv, &rinfo_request);
    if (ber == nullptr) {
      ldap_free_urldesc(srv);
      LDAP_FREE(*errstrp);
      *errstrp = text;
      return -1;
    }
    LDAPRequestInfo rinfo = {origreq->lr_origid, rinfo_request, ref};
    URLDesc *one = srv;
    int sent = ldap_send_server_request(ld, ber, id, lr, &one, nullptr, &rinfo, 0, 1);
    if (sent >= 0) {
      count++;
      ldap_free_urldesc(srv);
      break;
    }
    if (debug_on(ld))
      ldap_log_printf(ld, -1, "Unable to chase referral \"%s\" (%d: %s)\n", ref, ld->ld_errno,
                      ldap_err2string(ld->ld_errno));
    rc = unfollowed.Append(ld, ref);
    ldap_free_urldesc(srv);
  }

  LDAP_FREE(text);
  LDAP_FREE(*errstrp);
  *errstrp = unfollowed.Take();
  return count > 0 ? count : rc;
}
