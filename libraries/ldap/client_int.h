// Private helpers of the client-only modules: the shared steps of the control codecs, bounded
// readers for the response-control decoders, the wait of the synchronous request forms and the
// resolver seam of the DNS SRV look-up.
#pragma once

#include "ldap-int.h"

// ---- Control value encoders ------------------------------------------------------------------

// Encodes a control value: fill writes into a new element with the session's BER options and
// returns 0 or a code; the encoding is then handed out in *value as a new NUL-terminated block.
// The element is released on every path. 0, LDAP_NO_MEMORY, LDAP_ENCODING_ERROR or fill's code,
// also stored in the session.
template <class Fill>
int ldap_int_encode_control_value(LDAP *ld, struct berval *value, Fill fill) {
  ld->ld_errno = LDAP_SUCCESS;
  BER_BVZERO(value);
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
  int rc = fill(ber);
  if (rc == LDAP_SUCCESS && ber_flatten2(ber, value, 1) == -1) rc = LDAP_NO_MEMORY;
  ber_free(ber, 1);
  return ld->ld_errno = rc;
}

// Wraps a value just encoded (value_rc: the encoder's code) into a new control of oid, which
// takes the value over; when the control cannot be made the value is released. The code is
// stored in the session and returned.
int ldap_int_wrap_control(LDAP *ld, const char *oid, int critical, int value_rc,
                          struct berval *value, LDAPControl **ctrlp);

// ---- Decoders of received values -------------------------------------------------------------
// A received value (of a response control or an extended response) is read from a private copy,
// so that nothing reads past the caller's bytes and the readers have the NUL they rely on behind
// the last element. Every constructed element is entered with a reader of its own that sees only
// its contents, so an element that claims more than its parent holds does not decode.

class LdapValueReader {
 public:
  LdapValueReader() = default;
  ~LdapValueReader() { LDAP_FREE(copy_.bv_val); }
  LdapValueReader(const LdapValueReader &) = delete;
  LdapValueReader &operator=(const LdapValueReader &) = delete;

  // 0, LDAP_DECODING_ERROR when there is no value, LDAP_NO_MEMORY.
  int Open(const struct berval *value);
  BerElement *ber() { return &ber_; }

 private:
  struct berval copy_ = BER_BVNULL;
  BerElement ber_{};
};

// The tag of the next element, LBER_DEFAULT when there is none or it does not decode.
ber_tag_t ldap_int_ber_next_tag(BerElement *ber);
// Before an optional element: its tag in *tag (LBER_DEFAULT at the end). False when bytes
// are left that do not form an element.
bool ldap_int_ber_peek(BerElement *ber, ber_tag_t *tag);
// When the next element of outer carries tag: inner reads its contents and outer moves behind
// it. False (outer unmoved) for another tag or an element that runs past outer's end.
bool ldap_int_ber_enter(BerElement *outer, ber_tag_t tag, BerElement *inner);
// The next element as an integer (at most four content bytes) when it carries tag.
bool ldap_int_ber_get_int(BerElement *ber, ber_tag_t tag, ber_int_t *out);
// The next element's bytes when it carries tag: a new NUL-terminated copy (the caller frees
// it), as a text without NUL bytes or as a berval.
bool ldap_int_ber_get_text(BerElement *ber, ber_tag_t tag, char **out);
bool ldap_int_ber_get_value(BerElement *ber, ber_tag_t tag, struct berval *out);

// ---- Synchronous requests --------------------------------------------------------------------

// Waits for the whole response to msgid with the session's default wait: 0 with the response in
// *res (the caller's), or the session's code when nothing arrived.
int ldap_int_wait_response(LDAP *ld, int msgid, LDAPMessage **res);

// ---- DNS SRV look-up -------------------------------------------------------------------------

// The resolver query of ldap_domain2hostlist: res_query, unless a test puts its own in front of
// it. Returns the function it replaces.
using ResQueryFn = int(const char *dname, int klass, int type, unsigned char *answer,
                       int anslen);
ResQueryFn *ldap_int_set_res_query(ResQueryFn *fn);
