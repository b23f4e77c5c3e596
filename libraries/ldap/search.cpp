// Search requests: encoding a SearchRequest, sending it, and the synchronous forms that wait
// for the whole result.
#include "ldap-int.h"

#include <cstring>

namespace {

constexpr const char *kDefaultFilter = "(objectclass=*)";

// " name1 name2 ..." (" *" without a list), cut to a 1024-byte buffer.
void trace_attrs(char **attrs) {
  if (!ldap_log_check(nullptr, LDAP_DEBUG_ARGS)) return;
  char buf[1024];
  size_t len = 0;
  bool truncated = false;
  if (attrs == nullptr) {
    strcpy(buf, " *");
    len = 2;
  } else {
    buf[0] = '\0';
    for (char **a = attrs; *a != nullptr && !truncated; a++) {
      size_t n = strlen(*a);
      if (len + 1 + n >= sizeof buf) {
        truncated = true;
        break;
      }
      buf[len++] = ' ';
      memcpy(buf + len, *a, n + 1);
      len += n;
    }
  }
  if (truncated) strcpy(buf + sizeof buf - 15, "...(truncated)");
  ldap_log_printf(nullptr, LDAP_DEBUG_ARGS, "ldap_build_search_req ATTRS:%s\n", buf);
}

// A time-out, or a result chain without a final response, gives the handle's code.
int wait_for_search(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res,
                    bool abandon_on_timeout) {
  int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, timeout, res);
  if (rc <= 0) {
    if (abandon_on_timeout && ld->ld_errno == LDAP_TIMEOUT) {
      ldap_abandon(ld, msgid);
      ld->ld_errno = LDAP_TIMEOUT;
    }
    return ld->ld_errno;
  }
  // The code is the final response's, wherever the chain begins: a chain that starts with a
  // search reference still ends with the server's result. Only a chain without one has none.
  if (!ldap_int_is_final((*res)->lm_chain_tail->lm_msgtype)) return ld->ld_errno;
  return ldap_result2error(ld, *res, 0);
}

}  // namespace

BerElement *ldap_build_search_req(LDAP *ld, const char *base, ber_int_t scope,
                                  const char *filter, char **attrs, ber_int_t attrsonly,
                                  LDAPControl **sctrls, LDAPControl **, ber_int_t timelimit,
                                  ber_int_t sizelimit, ber_int_t deref, ber_int_t *idp) {
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return nullptr;
  LDAPOptions &o = LDAP_OPTS(ld);
  if (base == nullptr) base = o.lopt_base != nullptr ? o.lopt_base : "";
  *idp = ldap_int_next_msgid(ld);
  if (deref < 0) deref = o.lopt_deref;
  if (sizelimit < 0) sizelimit = o.lopt_sizelimit;
  if (timelimit < 0) timelimit = o.lopt_timelimit;

  if (ber_printf(ber, "{it{seeiib", *idp, LDAP_REQ_SEARCH, base, scope, deref, sizelimit,
                 timelimit, attrsonly) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  if (filter == nullptr) filter = kDefaultFilter;
  if (ldap_pvt_put_filter(ber, filter) != 0) {
    ld->ld_errno = LDAP_FILTER_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  trace_attrs(attrs);
  if (ber_printf(ber, "{v}N}", attrs) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return nullptr;
  return ber;
}

int ldap_pvt_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int deref, int *msgidp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  LDAP_TRACE(ld, "ldap_search_ext\n");
  int rc = ldap_int_client_controls(ld, cctrls);
  if (rc != LDAP_SUCCESS) return rc;

  int timelimit;
  if (timeout != nullptr) {
    if (timeout->tv_sec == 0 && timeout->tv_usec == 0) return LDAP_PARAM_ERROR;
    // A sub-second time-out asks the server for one second.
    timelimit = timeout->tv_sec != 0 ? static_cast<int>(timeout->tv_sec) : 1;
  } else {
    timelimit = -1;
  }
  ber_int_t id;
  BerElement *ber = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly, sctrls,
                                          cctrls, timelimit, sizelimit, deref, &id);
  if (ber == nullptr) return ld->ld_errno;
  id = ldap_send_initial_request(ld, LDAP_REQ_SEARCH, base, ber, id);
  if (id < 0) return ld->ld_errno;
  *msgidp = id;
  return LDAP_SUCCESS;
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp) {
  return ldap_pvt_search(ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls, timeout,
                         sizelimit, -1, msgidp);
}

int ldap_pvt_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, int deref, LDAPMessage **res) {
  *res = nullptr;
  int msgid;
  int rc = ldap_pvt_search(ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls, timeout,
                           sizelimit, deref, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_search(ld, msgid, timeout, res, true);
}

int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res) {
  return ldap_pvt_search_s(ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls, timeout,
                           sizelimit, -1, res);
}

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  LDAP_TRACE(ld, "ldap_search\n");
  ber_int_t id;
  BerElement *ber = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly, nullptr,
                                          nullptr, -1, -1, -1, &id);
  if (ber == nullptr) return -1;
  return ldap_send_initial_request(ld, LDAP_REQ_SEARCH, base, ber, id);
}

int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res) {
  *res = nullptr;
  int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
  if (msgid == -1) return ld->ld_errno;
  return wait_for_search(ld, msgid, timeout, res, true);
}

int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res) {
  *res = nullptr;
  int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
  if (msgid == -1) return ld->ld_errno;
  return wait_for_search(ld, msgid, nullptr, res, false);
}
