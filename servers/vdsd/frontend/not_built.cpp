// Stand-ins for parts that are not built yet (see not_built.h): they grant and list nothing.
#include "frontend/not_built.h"

#include "vds/ldap.h"

char **vds_sasl_mechs(Connection *) { return nullptr; }

int vds_sasl_getdn(Connection *, Operation *, berval *, char *, berval *dn, int) {
  BER_BVZERO(dn);
  return LDAP_INAPPROPRIATE_AUTH;
}

int vds_sasl_authorized(Operation *, berval *, berval *) { return LDAP_INAPPROPRIATE_AUTH; }

int exop_root_dse_info(Entry *) { return 0; }

int vds_sasl_bind(Operation *op, Reply *rs) {
  rs->sr_err = LDAP_AUTH_METHOD_NOT_SUPPORTED;
  rs->sr_text = "SASL not available";
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

int vds_sasl_reset(Connection *) { return 0; }
