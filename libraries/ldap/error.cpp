// Result codes and their texts, decoding a response's LDAPResult into the handle, and printing
// a handle's last error.
#include "ldap-int.h"

#include <cstdio>

namespace {

struct CodeText {
  int code;
  const char *text;
};

constexpr CodeText kTexts[] = {
    {-17, "Referral Limit Exceeded"},
    {-16, "Client Loop"},
    {-15, "More results to return"},
    {-14, "No results returned"},
    {-13, "Control not found"},
    {-12, "Not Supported"},
    {-11, "Connect error"},
    {-10, "Out of memory"},
    {-9, "Bad parameter to an ldap routine"},
    {-8, "User cancelled operation"},
    {-7, "Bad search filter"},
    {-6, "Unknown authentication method"},
    {-5, "Timed out"},
    {-4, "Decoding error"},
    {-3, "Encoding error"},
    {-2, "Local error"},
    {-1, "Can't contact LDAP server"},
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Time limit exceeded"},
    {4, "Size limit exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Authentication method not supported"},
    {8, "Strong(er) authentication required"},
    {9, "Partial results and referral received"},
    {10, "Referral"},
    {11, "Administrative limit exceeded"},
    {12, "Critical extension is unavailable"},
    {13, "Confidentiality required"},
    {14, "SASL bind in progress"},
    {16, "No such attribute"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Entry is a leaf"},
    {36, "Alias dereferencing problem"},
    {47, "Proxy Authorization Failure (X)"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "Server is busy"},
    {52, "Server is unavailable"},
    {53, "Server is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on non-leaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Operation affects multiple DSAs"},
    {76, "Virtual List View error"},
    {80, "Other (e.g., implementation specific) error"},
    {113, "LCUP Resources Exhausted"},
    {114, "LCUP Security Violation"},
    {115, "LCUP Invalid Data"},
    {116, "LCUP Unsupported Scheme"},
    {117, "LCUP Reload Required"},
    {118, "Cancelled"},
    {119, "No Operation to Cancel"},
    {120, "Too Late to Cancel"},
    {121, "Cannot Cancel"},
    {122, "Assertion Failed"},
    {123, "Proxied Authorization Denied"},
    {0x1000, "Content Sync Refresh Required"},
    {0x4100, "Content Sync Refresh Required (X)"},
    {0x410e, "No Operation (X)"},
    {0x410f, "Assertion Failed (X)"},
};

// Decodes the LDAPResult of one message into the handle: 0 or LDAP_DECODING_ERROR.
int decode_result(LDAP *ld, LDAPMessage *lm, LDAPControl ***serverctrls) {
  BerElement *ber = ber_dup(lm->lm_ber);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  int rc = LDAP_SUCCESS;
  ber_int_t code = 0;
  ber_len_t len;
  if (LDAP_OPTS(ld).lopt_version >= LDAP_VERSION2) {
    ber_tag_t tag = ber_scanf(ber, "{iAA", &code, &ld->ld_matched, &ld->ld_error);
    if (tag != LBER_ERROR && ber_peek_tag(ber, &len) == LDAP_TAG_REFERRAL)
      tag = ber_scanf(ber, "v", &ld->ld_referrals);
    if (tag != LBER_ERROR && lm->lm_msgtype == LDAP_RES_BIND &&
        ber_peek_tag(ber, &len) == LDAP_TAG_SASL_RES_CREDS)
      tag = ber_scanf(ber, "x");
    if (tag != LBER_ERROR && lm->lm_msgtype == LDAP_RES_EXTENDED) {
      if (ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_RES_OID) tag = ber_scanf(ber, "x");
      if (tag != LBER_ERROR && ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_RES_VALUE)
        tag = ber_scanf(ber, "x");
    }
    if (tag != LBER_ERROR && serverctrls != nullptr &&
        ldap_pvt_get_controls(ber, serverctrls) != LDAP_SUCCESS)
      tag = LBER_ERROR;
    if (tag != LBER_ERROR) tag = ber_scanf(ber, "}");
    if (tag == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  } else if (ber_scanf(ber, "{iA}", &code, &ld->ld_error) == LBER_ERROR) {
    rc = LDAP_DECODING_ERROR;
  }
  ld->ld_errno = rc == LDAP_SUCCESS ? code : rc;
  ber_free(ber, 0);
  return rc;
}

}  // namespace

void ldap_int_error_init(void) {}

void ldap_int_clear_diagnostics(LDAP *ld) {
  LDAP_FREE(ld->ld_error);
  ld->ld_error = nullptr;
  LDAP_FREE(ld->ld_matched);
  ld->ld_matched = nullptr;
}

const char *ldap_err2string(int err) {
  LDAP_TRACE(nullptr, "ldap_err2string\n");
  for (const CodeText &t : kTexts)
    if (t.code == err) return t.text;
  if (err < 0) return "Unknown API error";
  if (err >= 0x1000 && err <= 0x3fff) return "Unknown (extension) error";
  if (err >= 0x4000 && err <= 0xffff) return "Unknown (private extension) error";
  return "Unknown error";
}

int ldap_parse_result(LDAP *ld, LDAPMessage *r, int *errcodep, char **matcheddnp,
                      char **errmsgp, char ***referralsp, LDAPControl ***serverctrls,
                      int freeit) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( r != NULL );
  LDAP_TRACE(ld, "ldap_parse_result\n");
  if (errcodep != nullptr) *errcodep = LDAP_SUCCESS;
  if (matcheddnp != nullptr) *matcheddnp = nullptr;
  if (errmsgp != nullptr) *errmsgp = nullptr;
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrls != nullptr) *serverctrls = nullptr;

  LDAP_MUTEX_LOCK(&ld->ld_session->ld_res_mutex);
  LDAPMessage *lm = r->lm_chain_tail;
  int rc;
  if (lm == nullptr || !ldap_int_is_final(lm->lm_msgtype)) {
    ld->ld_errno = LDAP_NO_RESULTS_RETURNED;
    rc = LDAP_NO_RESULTS_RETURNED;
  } else {
    ldap_int_clear_diagnostics(ld);
    ldap_charray_free(ld->ld_referrals);
    ld->ld_referrals = nullptr;
    rc = decode_result(ld, lm, serverctrls);
    if (errcodep != nullptr) *errcodep = ld->ld_errno;
    if (rc == LDAP_SUCCESS) {
      if (matcheddnp != nullptr && ld->ld_matched != nullptr && *ld->ld_matched != '\0')
        *matcheddnp = LDAP_STRDUP(ld->ld_matched);
      if (errmsgp != nullptr && ld->ld_error != nullptr && *ld->ld_error != '\0')
        *errmsgp = LDAP_STRDUP(ld->ld_error);
      if (referralsp != nullptr) *referralsp = ldap_value_dup(ld->ld_referrals);
    }
  }
  LDAP_MUTEX_UNLOCK(&ld->ld_session->ld_res_mutex);
  if (freeit) ldap_msgfree(r);
  return rc;
}

int ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit) {
  int code = LDAP_SUCCESS;
  int rc = ldap_parse_result(ld, r, &code, nullptr, nullptr, nullptr, nullptr, freeit);
  return code != LDAP_SUCCESS ? code : rc;
}

void ldap_perror(LDAP *ld, const char *str) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( str != NULL );
  fprintf(stderr, "%s: %s (%d)\n", str, ldap_err2string(ld->ld_errno), ld->ld_errno);
  if (ld->ld_matched != nullptr && *ld->ld_matched != '\0')
    fprintf(stderr, "\tmatched DN: %s\n", ld->ld_matched);
  if (ld->ld_error != nullptr && *ld->ld_error != '\0')
    fprintf(stderr, "\tadditional info: %s\n", ld->ld_error);
  if (ld->ld_referrals != nullptr && ld->ld_referrals[0] != nullptr) {
    fprintf(stderr, "\treferrals:\n");
    for (char **ref = ld->ld_referrals; *ref != nullptr; ref++) fprintf(stderr, "\t\t%s\n", *ref);
  }
  fflush(stderr);
}
