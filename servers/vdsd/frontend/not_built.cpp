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
