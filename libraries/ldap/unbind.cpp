// Releasing handles and tearing a session down with its last handle, with an UnbindRequest
// on each connection.
#include "ldap-int.h"

namespace {

void free_handle(LDAP *ld) {
  LDAP_FREE(ld->ld_error);
  LDAP_FREE(ld->ld_matched);
  ldap_charray_free(ld->ld_referrals);
  LDAP_FREE(ld);
}

}  // namespace

int ldap_ld_free(LDAP *ld, int close, LDAPControl **, LDAPControl **) {
  LDAPSession *s = ld->ld_session;
  LDAP_MUTEX_LOCK(&s->ld_mutex);
  if (s->ld_refcnt > 1) {
    s->ld_refcnt--;
    LDAP_MUTEX_UNLOCK(&s->ld_mutex);
    free_handle(ld);
    return 0;
  }

  LDAP_MUTEX_LOCK(&s->ld_req_mutex);
  while (s->ld_requests != nullptr) ldap_free_request(ld, s->ld_requests);
  LDAP_MUTEX_UNLOCK(&s->ld_req_mutex);

  LDAP_MUTEX_LOCK(&s->ld_conn_mutex);
  while (s->ld_conns != nullptr) ldap_free_connection(ld, s->ld_conns, 1, close);
  LDAP_MUTEX_UNLOCK(&s->ld_conn_mutex);

  LDAP_MUTEX_LOCK(&s->ld_res_mutex);
  for (LDAPMessage *lm = s->ld_responses, *next; lm != nullptr; lm = next) {
    next = lm->lm_next;
    ldap_msgfree(lm);
  }
  s->ld_responses = nullptr;
  LDAP_FREE(s->ld_abandoned);
  s->ld_abandoned = nullptr;
  s->ld_nabandoned = 0;
  LDAP_MUTEX_UNLOCK(&s->ld_res_mutex);

  ber_sockbuf_free(s->ld_sb);
  s->ld_sb = nullptr;

  LDAPOptions *lo = &s->ld_options;
  LDAP_MUTEX_LOCK(&lo->lopt_mutex);
  for (ConnectCallbackList *c = lo->lopt_connect_callbacks, *next; c != nullptr; c = next) {
    next = c->ccl_next;
    c->ccl_cb->lc_del(ld, nullptr, c->ccl_cb);
    LDAP_FREE(c);
  }
  lo->lopt_connect_callbacks = nullptr;
  ldap_free_select_info(s->ld_selectinfo);
  ldap_int_free_session_copy(lo);
  ldap_int_tls_destroy(lo);
  ldap_controls_free(lo->lopt_server_controls);
  ldap_controls_free(lo->lopt_client_controls);
  LDAP_MUTEX_UNLOCK(&lo->lopt_mutex);

  LDAP_MUTEX_DESTROY(&s->ld_msgid_mutex);
  LDAP_MUTEX_DESTROY(&s->ld_conn_mutex);
  LDAP_MUTEX_DESTROY(&s->ld_req_mutex);
  LDAP_MUTEX_DESTROY(&s->ld_res_mutex);
  LDAP_MUTEX_DESTROY(&s->ld_abandon_mutex);
  LDAP_MUTEX_DESTROY(&lo->lopt_mutex);
  LDAP_MUTEX_UNLOCK(&s->ld_mutex);
  LDAP_MUTEX_DESTROY(&s->ld_mutex);

  lo->lopt_valid = LDAP_TRASHED_SESSION;
  LDAP_FREE(s);
  free_handle(ld);
  return 0;
}

int ldap_send_unbind(LDAP *ld, Sockbuf *sb, LDAPControl **sctrls, LDAPControl **) {
  LDAP_TRACE(ld, "ldap_send_unbind\n");
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return ld->ld_errno;
  ber_int_t id = ldap_int_next_msgid(ld);
  if (ber_printf(ber, "{itn", id, LDAP_REQ_UNBIND) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return ld->ld_errno;
  }
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return ld->ld_errno;
  ld->ld_errno = LDAP_SUCCESS;
  if (ber_flush2(sb, ber, LBER_FLUSH_FREE_ALWAYS) != 0) ld->ld_errno = LDAP_SERVER_DOWN;
  return ld->ld_errno;
}

int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  int rc = ldap_int_client_controls(ld, clientctrls);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_ld_free(ld, 1, serverctrls, clientctrls);
}

int ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls) {
  return ldap_unbind_ext(ld, serverctrls, clientctrls);
}

int ldap_unbind(LDAP *ld) {
  LDAP_TRACE(ld, "ldap_unbind\n");
  return ldap_unbind_ext(ld, nullptr, nullptr);
}

int ldap_unbind_s(LDAP *ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }

int ldap_destroy(LDAP *ld) { return ldap_ld_free(ld, 1, nullptr, nullptr); }
