// DNs of certificates: X.509 Names and the subject of a TLS peer, normalized.
#include <atomic>

#include "base/log.h"
#include "model/dn.h"

namespace {

// Set once at start-up by a module, read by every TLS handshake.
std::atomic<CertificateMapFunc *> certificate_map{nullptr};

}  // namespace

int register_certificate_map_function(CertificateMapFunc *fn) {
  CertificateMapFunc *none = nullptr;
  return certificate_map.compare_exchange_strong(none, fn, std::memory_order_acq_rel) ? 0 : -1;
}

int dnX509normalize(void *x509_name, struct berval *out) {
  *out = {0, nullptr};
  const int rc = ldap_X509dn2bv(static_cast<berval *>(x509_name), out, LDAPDN_rewrite, 0);
  vds_log(VDS_LOG_TRACE, "dnX509Normalize: <%s> (%d)\n",
          out->bv_val != nullptr ? out->bv_val : "(null)", rc);
  return rc;
}

int dnX509peerNormalize(void *ssl, struct berval *dn) {
  if (CertificateMapFunc *map = certificate_map.load(std::memory_order_acquire)) {
    if (map(ssl, dn) == 0) return 0;
  }
  return ldap_pvt_tls_get_peer_dn(ssl, dn, LDAPDN_rewrite, 0);
}
