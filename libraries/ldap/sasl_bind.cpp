// Binds: the synchronous bind, BindResponses, the server's SASL mechanisms from the root DSE,
// and the step-by-step interactive SASL bind on the SASL client.
#include "ldap-int.h"

namespace {

constexpr char kMechanismsAttribute[] = "supportedSASLMechanisms";

}  // namespace

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, LDAPControl **cctrls,
                     struct berval **servercredp) {
  LDAP_TRACE(nullptr, "ldap_sasl_bind_s\n");
  if (servercredp != nullptr) {
    if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
      ld->ld_errno = LDAP_NOT_SUPPORTED;
      return ld->ld_errno;
    }
    *servercredp = nullptr;
  }

  int msgid;
  int rc = ldap_sasl_bind(ld, dn, mechanism, cred, sctrls, cctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;

  LDAPMessage *result = nullptr;
  if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &result) == -1 || result == nullptr) {
    return ld->ld_errno;
  }

  struct berval *scredp = nullptr;
  if (servercredp != nullptr) {
    rc = ldap_parse_sasl_bind_result(ld, result, &scredp, 0);
    if (rc != LDAP_SUCCESS) {
      ldap_msgfree(result);
      return rc;
    }
  }
  rc = ldap_result2error(ld, result, 1);
  if ((rc == LDAP_SUCCESS || rc == LDAP_SASL_BIND_IN_PROGRESS) && servercredp != nullptr) {
    *servercredp = scredp;
  } else if (scredp != nullptr) {
    ber_bvfree(scredp);
  }
  return rc;
}

int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit) {
  LDAP_TRACE(nullptr, "ldap_parse_sasl_bind_result\n");
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( res != NULL );

  int version = LDAP_OPTS(ld).lopt_version;
  if (servercredp != nullptr) {
    if (version < LDAP_VERSION2) return LDAP_NOT_SUPPORTED;
    *servercredp = nullptr;
  }
  if (res->lm_msgtype != LDAP_RES_BIND) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return ld->ld_errno;
  }

  ldap_int_clear_diagnostics(ld);

  BerElement *ber = ber_dup(res->lm_ber);
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }

  ber_int_t errcode = 0;
  struct berval *scred = nullptr;
  bool failed;
  if (version < LDAP_VERSION2) {
    failed = ber_scanf(ber, "{iA}", &errcode, &ld->ld_error) == LBER_ERROR;
  } else {
    failed = ber_scanf(ber, "{eAA", &errcode, &ld->ld_matched, &ld->ld_error) == LBER_ERROR;
    if (!failed) {
      // Optional elements: a referral (skipped), then the server's credentials.
      ber_len_t len;
      ber_tag_t tag = ber_peek_tag(ber, &len);
      if (tag == LDAP_TAG_REFERRAL) {
        failed = ber_scanf(ber, "x") == LBER_ERROR;
        tag = failed ? LBER_ERROR : ber_peek_tag(ber, &len);
      }
      if (!failed && tag == LDAP_TAG_SASL_RES_CREDS) {
        failed = ber_scanf(ber, "O", &scred) == LBER_ERROR;
      }
    }
  }
  ber_free(ber, 0);
  if (failed) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return ld->ld_errno;
  }

  if (servercredp != nullptr) {
    *servercredp = scred;
  } else if (scred != nullptr) {
    ber_bvfree(scred);
  }
  ld->ld_errno = errcode;
  if (freeit) ldap_msgfree(res);
  return LDAP_SUCCESS;
}

int ldap_pvt_sasl_getmechs(LDAP *ld, char **pmechlist) {
  LDAP_TRACE(nullptr, "ldap_pvt_sasl_getmech\n");
  char *attrs[] = {const_cast<char *>(kMechanismsAttribute), nullptr};
  LDAPMessage *res = nullptr;
  int rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, nullptr, attrs, 0, &res);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return ld->ld_errno;
  }
  LDAPMessage *e = ldap_first_entry(ld, res);
  if (e == nullptr) {
    ldap_msgfree(res);
    if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_NO_SUCH_OBJECT;
    return ld->ld_errno;
  }
  char **values = ldap_get_values(ld, e, kMechanismsAttribute);
  if (values == nullptr) {
    ldap_msgfree(res);
    ld->ld_errno = LDAP_NO_SUCH_ATTRIBUTE;
    return ld->ld_errno;
  }
  char *mechlist = ldap_charray2str(values, " ");
  ldap_value_free(values);
  ldap_msgfree(res);
  if (mechlist == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return ld->ld_errno;
  }
  *pmechlist = mechlist;
  return LDAP_SUCCESS;
}

int ldap_sasl_interactive_bind(LDAP *ld, const char *dn, const char *mechs,
                               LDAPControl **sctrls, LDAPControl **cctrls, unsigned flags,
                               LDAP_SASL_INTERACT_PROC *interact, void *defaults,
                               LDAPMessage *result, const char **rmech, int *msgid) {
  // One exchange step at a time in the whole process.
  LDAP_MUTEX_LOCK(&ldap_int_sasl_mutex);
  char *smechs = nullptr;
  int rc = LDAP_SUCCESS;
  if (result == nullptr) {
    if (mechs == nullptr || *mechs == '\0') mechs = LDAP_OPTS(ld).lopt_sasl_mech;
    if (mechs == nullptr || *mechs == '\0') {
      rc = ldap_pvt_sasl_getmechs(ld, &smechs);
      if (rc == LDAP_SUCCESS) {
        LDAP_TRACE(nullptr, 
                   "ldap_sasl_interactive_bind: server supports: %s\n", smechs);
        mechs = smechs;
      }
    } else {
      LDAP_TRACE(nullptr, 
                 "ldap_sasl_interactive_bind: user selected: %s\n", mechs);
    }
  }
  if (rc == LDAP_SUCCESS) {
    rc = ldap_int_sasl_bind(ld, dn, mechs, sctrls, cctrls, flags, interact, defaults, result,
                            rmech, msgid);
  }
  LDAP_MUTEX_UNLOCK(&ldap_int_sasl_mutex);
  LDAP_FREE(smechs);
  return rc;
}

int ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechs,
                                 LDAPControl **sctrls, LDAPControl **cctrls, unsigned flags,
                                 LDAP_SASL_INTERACT_PROC *interact, void *defaults) {
  const char *rmech = nullptr;
  LDAPMessage *result = nullptr;
  int rc;
  for (;;) {
    int msgid = 0;
    rc = ldap_sasl_interactive_bind(ld, dn, mechs, sctrls, cctrls, flags, interact, defaults,
                                    result, &rmech, &msgid);
    ldap_msgfree(result);
    result = nullptr;
    if (rc != LDAP_SASL_BIND_IN_PROGRESS) break;
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &result) == -1 || result == nullptr) {
      return ld->ld_errno;
    }
  }
  return rc;
}
