// vdsauth: maps SASL authentication identities to DNs with the server's own mapping rules and,
// with -X, checks whether the DN may act as the authorisation identity given.
#include <cstdio>

#include "auth/authz.h"
#include "auth/sasl.h"
#include "core/connection.h"
#include "daemon/internal_operation.h"
#include "memory/memory.h"
#include "tools/tool_globals.h"
#include "tools/tools.h"
#include "vds/threads.h"

namespace {

constexpr char kProgname[] = "vdsauth";

void op_free(Operation *op, berval *bv) {
  if (bv->bv_val != nullptr) vds_sl_free(bv->bv_val, op->o_hdr->oh_tmp_memctx);
  *bv = berval{0, nullptr};
}

// The authorisation identity, once -X or an operand is mapped: a DN in operation memory.
berval authz_dn{0, nullptr};

// Maps one authentication identity and reports it (with the authorisation check when an
// authorisation DN is set): 0, or 1 when the identity cannot be mapped.
int do_check(Connection *c, Operation *op, berval *id) {
  berval authcdn{0, nullptr};
  const int rc = vds_sasl_getdn(c, op, id, tg->tg_realm, &authcdn, VDS_GETDN_AUTHCID);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "ID: <%s> check failed %d (%s)\n", id->bv_val, rc, ldap_err2string(rc));
    return 1;
  }
  if (authz_dn.bv_val != nullptr) {
    const int allowed = vds_sasl_authorized(op, &authcdn, &authz_dn);
    std::fprintf(stderr, "ID:      <%s>\nauthcDN: <%s>\nauthzDN: <%s>\nauthorization %s\n",
                 id->bv_val, authcdn.bv_val, authz_dn.bv_val, allowed == 0 ? "OK" : "failed");
  } else {
    std::fprintf(stderr, "ID: <%s> check succeeded\nauthcID:     <%s>\n", id->bv_val,
                 authcdn.bv_val);
  }
  op_free(op, &authcdn);
  return 0;
}

}  // namespace

int vdsauth(int argc, char **argv) {
  vds_tool_init(kProgname, VDSAUTH, argc, argv);
  Connection conn{};
  OperationBuffer opbuf{};
  connection_fake_init(&conn, &opbuf, ldap_pvt_thread_pool_context());
  Operation *op = &opbuf.ob_op;
  conn.c_authmech = tg->tg_mech;

  // An authorisation identity that cannot be mapped is a status of its own (-1).
  auto map_authz = [&](berval *id) {
    const int rc = vds_sasl_getdn(&conn, op, id, nullptr, &authz_dn, VDS_GETDN_AUTHZID);
    if (rc != LDAP_SUCCESS)
      std::fprintf(stderr, "authzID: <%s> check failed %d (%s)\n", id->bv_val, rc,
                   ldap_err2string(rc));
    return rc;
  };

  int status = 0;
  if (tg->tg_authz_id.bv_val != nullptr && map_authz(&tg->tg_authz_id) != LDAP_SUCCESS) {
    status = 1;
  } else if (tg->tg_authc_id.bv_val != nullptr) {
    if (tg->tg_authz_id.bv_val != nullptr || optind == argc) {
      status = do_check(&conn, op, &tg->tg_authc_id);
    } else {
      for (int i = optind; i < argc && status == 0; ++i) {
        berval id{};
        ber_str2bv(argv[i], 0, 0, &id);
        if (map_authz(&id) != LDAP_SUCCESS) {
          status = -1;
          break;
        }
        status = do_check(&conn, op, &tg->tg_authc_id);
        op_free(op, &authz_dn);
      }
    }
  } else {
    for (int i = optind; i < argc && status == 0; ++i) {
      berval id{};
      ber_str2bv(argv[i], 0, 0, &id);
      status = do_check(&conn, op, &id);
    }
  }
  op_free(op, &authz_dn);
  if (vds_tool_destroy() != 0) status = 1;
  return status;
}
