// Stand-ins for functions of neighbouring parts (see search_standins.h); they go when those
// parts land.
#include "frontend/search_standins.h"

#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ldap.h"

// Gives each call one constant outcome without examining the request; the SASL bind alone sends a
// reply, and the others leave that to their caller.
int get_ctrls(Operation *, Reply *rs, int) {
  rs->sr_err = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}

// Nulls *e before failing, so no caller is left with an unset entry pointer.
int root_dse_info(Connection *, Entry **e, const char **) {
  *e = nullptr;
  return LDAP_OTHER;
}

int backend_group(Operation *, Entry *, berval *, berval *, ObjectClass *, AttributeDescription *) {
  return LDAP_COMPARE_FALSE;
}

int vds_sasl_bind(Operation *op, Reply *rs) {
  rs->sr_err = LDAP_AUTH_METHOD_NOT_SUPPORTED;
  rs->sr_text = "SASL not available";
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

int vds_sasl_reset(Connection *) { return 0; }
