// The Certificate, Certificate List, Attribute Certificate and Certificate Pair syntaxes: their
// DER encodings are walked element by element, contents skipped, up to the end of the value.
#include "base/log.h"
#include "builtin_schema/certificate_der.h"
#include "model/dn.h"
#include "schema/value_functions.h"

using namespace certificate_der;

namespace {

bool is_time_tag(ber_tag_t tag) { return tag == kUtcTime || tag == kGeneralizedTime; }

}  // namespace

int certificateValidate(Syntax *, struct berval *in) {
  Reader der(in);
  ber_len_t len;
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // Certificate
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // tbsCertificate
  ber_int_t version = 0;
  if (der.peek(&len) == kContext0) {
    der.header(&len);
    if (der.integer(&version) != kInteger) return LDAP_INVALID_SYNTAX;
  }
  if (!der.skip_element(kInteger)) return LDAP_INVALID_SYNTAX;  // serialNumber
  // signature, issuer, validity, subject, subjectPublicKeyInfo
  for (int i = 0; i < 5; ++i) {
    if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;
  }
  ber_tag_t tag = der.peek(&len);
  if (tag == kContext1Prim) {  // issuerUniqueID
    if (version < 1 || !der.skip_element(tag)) return LDAP_INVALID_SYNTAX;
    tag = der.peek(&len);
  }
  if (tag == kContext2Prim) {  // subjectUniqueID
    if (version < 1 || !der.skip_element(tag)) return LDAP_INVALID_SYNTAX;
    tag = der.peek(&len);
  }
  if (tag == kContext3) {  // extensions
    if (version < 2) return LDAP_INVALID_SYNTAX;
    der.header(&len);
    if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;
  }
  if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;  // signatureAlgorithm
  if (!der.skip_element(kBitString)) return LDAP_INVALID_SYNTAX;  // signatureValue
  return der.at_end() ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int certificateListValidate(Syntax *, struct berval *in) {
  Reader der(in);
  ber_len_t len;
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // CertificateList
  const ber_len_t list_end = der.offset() + len;
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // tbsCertList
  ber_int_t version = 0;
  if (der.peek(&len) == kInteger) {
    if (der.integer(&version) != kInteger || version != 1) return LDAP_INVALID_SYNTAX;
  }
  if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;  // signature
  if (der.peek(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // issuer
  const ber_len_t issuer_offset = der.offset();
  der.skip_element(kSequence);

  ber_tag_t tag = der.header(&len);  // thisUpdate
  if (!is_time_tag(tag)) return LDAP_INVALID_SYNTAX;
  berval this_update{len, der.position()};
  der.skip(len);
  if (is_time_tag(der.peek(&len)) && !der.skip_element(der.peek(&len))) {  // nextUpdate
    return LDAP_INVALID_SYNTAX;
  }

  // revokedCertificates: a SEQUENCE of SEQUENCEs, or empty; a SEQUENCE holding anything else
  // is the signature algorithm after a list without revocations.
  if (der.peek(&len) == kSequence) {
    ber_len_t outer = 0;
    const ber_tag_t first = der.peek_inside(&outer);
    if ((outer == 0 || first == kSequence) && !der.skip_element(kSequence)) {
      return LDAP_INVALID_SYNTAX;
    }
  }
  if (der.peek(&len) == kContext0) {  // crlExtensions
    if (version != 1) return LDAP_INVALID_SYNTAX;
    der.header(&len);
    if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;
  }
  if (!der.skip_element(kSequence)) return LDAP_INVALID_SYNTAX;  // signatureAlgorithm
  if (!der.skip_element(kBitString)) return LDAP_INVALID_SYNTAX;  // signatureValue
  if (der.at_end()) return LDAP_SUCCESS;

  // Data after the list itself: accepted when the list ended exactly here and its issuer and
  // update time can be read.
  if (der.offset() != list_end) return LDAP_INVALID_SYNTAX;
  berval issuer_der{in->bv_len - issuer_offset, in->bv_val + issuer_offset};
  berval issuer{0, nullptr};
  char time_buf[16];
  berval time{sizeof time_buf, time_buf};
  int rc = dnX509normalize(&issuer_der, &issuer);
  if (rc == LDAP_SUCCESS && checkTime(&this_update, &time) == 0) {
    vds_log(VDS_LOG_ANY,
            "certificateListValidate issuer=\"%s\", thisUpdate=%s: extra cruft past end of "
            "certificateList\n",
            issuer.bv_val, time.bv_val);
  } else {
    rc = LDAP_INVALID_SYNTAX;
  }
  ber_memfree(issuer.bv_val);
  return rc == LDAP_SUCCESS ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int attributeCertificateValidate(Syntax *, struct berval *in) {
  Reader der(in);
  ber_len_t len;
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // AttributeCertificate
  if (der.header(&len) != kSequence) return LDAP_INVALID_SYNTAX;  // acinfo
  ber_int_t version = 0;
  if (der.integer(&version) != kInteger || version != 1) return LDAP_INVALID_SYNTAX;  // v2
  // holder, issuer, signature, serialNumber, attrCertValidityPeriod, attributes
  for (ber_tag_t tag : {kSequence, kContext0, kSequence, kInteger, kSequence, kSequence}) {
    if (!der.skip_element(tag)) return LDAP_INVALID_SYNTAX;
  }
  if (der.peek(&len) == kBitString) der.skip_element(kBitString);  // issuerUniqueID

  // extensions and signatureAlgorithm, then signatureValue: at least two of the three.
  int present = 0;
  for (ber_tag_t tag : {kSequence, kSequence, kBitString}) {
    if (der.peek(&len) == tag && der.skip_element(tag)) ++present;
  }
  return der.at_end() && present >= 2 ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int sequenceValidate(Syntax *, struct berval *in) {
  if (in->bv_len < 2 || static_cast<unsigned char>(in->bv_val[0]) != kSequence) {
    return LDAP_INVALID_SYNTAX;
  }
  return LDAP_SUCCESS;
}
