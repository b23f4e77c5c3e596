// vdsacl: evaluates the configured access rules for one entry offline and reports, for every
// attribute and value of the entry or for the attributes named, the access an identity has.
#include <cstdio>
#include <cstring>
#include <string>

#include "access/access.h"
#include "access/acl.h"
#include "auth/sasl.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/listener.h"
#include "daemon/internal_operation.h"
#include "frontend/frontend_db.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "tools/tool_globals.h"
#include "tools/tools.h"
#include "vds/threads.h"

namespace {

constexpr char kProgname[] = "vdsacl";

// The report of one attribute or value: the access mask at level auth.
int print_access(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                 berval *nval) {
  PrivilegeMask mask = 0;
  const int rc = access_allowed_mask(op, e, desc, nval, VDS_ACL_AUTH, nullptr, &mask);
  char buf[ACL_MASK_TEXT_SIZE];
  const bool secret = desc == vds_schema.si_ad_userPassword;
  std::fprintf(stderr, "%s%s%s: %s\n", desc->ad_name.bv_val, val != nullptr ? "=" : "",
               val == nullptr ? "" : secret ? "****" : val->bv_val, accessmask2str(mask, buf, 1));
  return rc;
}

void free_bv(berval *bv) {
  ch_free(bv->bv_val);
  *bv = berval{0, nullptr};
}

// The databases other than the tool's own are started for the rules that reach them: 0, or 1
// after the report of the first that fails.
int start_others() {
  int position = 0;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next, ++position) {
    if (be == tg->tg_be) continue;
    if (backend_startup(be) != 0) {
      const bool suffix = be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr;
      std::fprintf(stderr, "backend_startup(#%d%s%s) failed\n", position, suffix ? ": " : "",
                   suffix ? be->be_suffix[0].bv_val : "");
      return 1;
    }
  }
  return 0;
}

void stop_others() {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
    if (be != tg->tg_be) backend_shutdown(be);
}

// Normalizes the DN in place (the given text is replaced by the normalized one): 0 or a code.
int normalize_in_place(berval *dn) {
  berval ndn{0, nullptr};
  const int rc = dnNormalize(0, nullptr, nullptr, dn, &ndn, nullptr);
  if (rc != LDAP_SUCCESS) return rc;
  free_bv(dn);
  *dn = ndn;
  return 0;
}

// The identities of -D, -U, -X and -o authzDN: 0, or 1 after the report of a failure.
int resolve_identities(Connection *conn, Operation *op) {
  if (tg->tg_authc_id.bv_val != nullptr) {
    berval dn{0, nullptr};
    const int rc = vds_sasl_getdn(conn, op, &tg->tg_authc_id, nullptr, &dn, VDS_GETDN_AUTHCID);
    if (rc != LDAP_SUCCESS) {
      std::fprintf(stderr, "authcID: <%s> check failed %d (%s)\n", tg->tg_authc_id.bv_val, rc,
                   ldap_err2string(rc));
      return 1;
    }
    free_bv(&tg->tg_authc_dn);
    ber_dupbv(&tg->tg_authc_dn, &dn);
    vds_sl_free(dn.bv_val, op->o_hdr->oh_tmp_memctx);
  } else if (tg->tg_authc_dn.bv_val != nullptr) {
    berval given = tg->tg_authc_dn;
    std::string text(given.bv_val, given.bv_len);
    if (const int rc = normalize_in_place(&tg->tg_authc_dn); rc != 0) {
      std::fprintf(stderr, "autchDN=\"%s\" normalization failed %d (%s)\n", text.c_str(), rc,
                   ldap_err2string(rc));
      return 1;
    }
  }
  if (tg->tg_authz_id.bv_val != nullptr && tg->tg_authz_dn.bv_val != nullptr) {
    std::fprintf(stderr, "both authzID=\"%s\" and authzDN=\"%s\" provided\n",
                 tg->tg_authz_id.bv_val, tg->tg_authz_dn.bv_val);
    return 1;
  }
  if (tg->tg_authz_id.bv_val != nullptr) {
    berval dn{0, nullptr};
    const int rc = vds_sasl_getdn(conn, op, &tg->tg_authz_id, nullptr, &dn, VDS_GETDN_AUTHZID);
    if (rc != LDAP_SUCCESS) {
      std::fprintf(stderr, "authzID: <%s> check failed %d (%s)\n", tg->tg_authz_id.bv_val, rc,
                   ldap_err2string(rc));
      return 1;
    }
    ber_dupbv(&tg->tg_authz_dn, &dn);
    vds_sl_free(dn.bv_val, op->o_hdr->oh_tmp_memctx);
  } else if (tg->tg_authz_dn.bv_val != nullptr) {
    std::string text(tg->tg_authz_dn.bv_val, tg->tg_authz_dn.bv_len);
    if (const int rc = normalize_in_place(&tg->tg_authz_dn); rc != 0) {
      std::fprintf(stderr, "authzDN=\"%s\" normalization failed %d (%s)\n", text.c_str(), rc,
                   ldap_err2string(rc));
      return 1;
    }
  }
  if (tg->tg_authc_dn.bv_val != nullptr)
    std::fprintf(stderr, "authcDN: \"%s\"\n", tg->tg_authc_dn.bv_val);
  if (tg->tg_authz_dn.bv_val != nullptr)
    std::fprintf(stderr, "authzDN: \"%s\"\n", tg->tg_authz_dn.bv_val);
  const berval *acting = tg->tg_authz_dn.bv_val != nullptr ? &tg->tg_authz_dn
                         : tg->tg_authc_dn.bv_val != nullptr ? &tg->tg_authc_dn
                                                               : nullptr;
  const berval *bound = tg->tg_authc_dn.bv_val != nullptr ? &tg->tg_authc_dn : acting;
  if (acting != nullptr) op->o_authz.sai_dn = op->o_authz.sai_ndn = *acting;
  if (bound != nullptr) conn->c_dn = conn->c_ndn = *bound;
  return 0;
}

// One operand "attr[/access][:value]": true after its line; false when the run ends, with the
// status to end with in *status (left as it was for a refused access level).
bool check_operand(Operation *op, Entry *e, char *operand, int *status) {
  char *value = std::strchr(operand, ':');
  if (value != nullptr) *value++ = '\0';
  char *level_text = std::strchr(operand, '/');
  if (level_text != nullptr) *level_text++ = '\0';
  AccessLevel level = VDS_ACL_AUTH;
  if (level_text != nullptr) {
    level = str2access(level_text);
    if (level < 0) {
      std::fprintf(stderr, "unknown access \"%s\" for attribute \"%s\"\n", level_text, operand);
      return false;
    }
    if (level == VDS_ACL_NONE) {
      std::fprintf(stderr, "\"none\" not allowed for attribute \"%s\"\n", operand);
      return false;
    }
  }
  AttributeDescription *desc = nullptr;
  const char *text = nullptr;
  const int rc = vds_str2ad(operand, &desc, &text);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "vds_str2ad(%s) failed %d (%s)\n", operand, rc, ldap_err2string(rc));
    *status = rc;
    return false;
  }
  berval val{};
  if (value != nullptr) ber_str2bv(value, 0, 0, &val);
  PrivilegeMask mask = 0;
  const int allowed = access_allowed_mask(op, e, desc, value != nullptr ? &val : nullptr, level,
                                          nullptr, &mask);
  if (level_text != nullptr) {
    std::fprintf(stderr, "%s access to %s%s%s: %s\n", level_text, desc->ad_name.bv_val,
                 value != nullptr ? "=" : "", value != nullptr ? value : "",
                 allowed ? "ALLOWED" : "DENIED");
  } else {
    char buf[ACL_MASK_TEXT_SIZE];
    std::fprintf(stderr, "%s%s%s: %s\n", desc->ad_name.bv_val, value != nullptr ? "=" : "",
                 value != nullptr ? value : "", accessmask2str(mask, buf, 1));
  }
  *status = 0;
  return true;
}

void report_entry(Operation *op, Entry *e) {
  print_access(op, e, vds_schema.si_ad_entry, nullptr, nullptr);
  print_access(op, e, vds_schema.si_ad_children, nullptr, nullptr);
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link)
    for (std::uint32_t i = 0; i < a->a_numvals; ++i)
      print_access(op, e, a->a_desc, &a->a_vals[i], &a->a_nvals[i]);
}

}  // namespace

int vdsacl(int argc, char **argv) {
  vds_tool_init(kProgname, VDSACL, argc, argv);
  BackendDB *be = tg->tg_be;
  const bool dry = tg->tg_dryrun != 0;
  int status = 0;
  if (!dry && be != nullptr && start_others() != 0) {
    stop_others();
    vds_tool_destroy();
    return 1;
  }

  Connection conn{};
  OperationBuffer opbuf{};
  connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
  Operation *op = &opbuf.ob_op;
  Listener listener{};
  listener.ls_url = tg->tg_listener_url;
  listener.ls_name = tg->tg_sock_name;
  conn.c_listener = &listener;
  const berval peer_domain = conn.c_peer_domain, peer_name = conn.c_peer_name;
  if (tg->tg_peer_domain.bv_val != nullptr) conn.c_peer_domain = tg->tg_peer_domain;
  if (tg->tg_peer_name.bv_val != nullptr) conn.c_peer_name = tg->tg_peer_name;
  op->o_authz.sai_ssf = tg->tg_ssf;
  op->o_authz.sai_transport_ssf = tg->tg_transport_ssf;
  op->o_authz.sai_tls_ssf = tg->tg_tls_ssf;
  op->o_authz.sai_sasl_ssf = tg->tg_sasl_ssf;

  berval base{0, nullptr}, nbase{0, nullptr};
  Entry *e = nullptr;
  bool opened = false;
  auto finish = [&]() {
    ch_free(base.bv_val);
    ch_free(nbase.bv_val);
    if (dry) {
      if (e != nullptr) entry_free(e);
    } else if (be != nullptr) {
      if (e != nullptr) be_entry_release_rw(op, e, 0);
      if (opened) be->be_info->bi_tool_entry_close(be);
      stop_others();
    }
    // The fake connection's identity and address belong to the tool's record.
    conn.c_dn = conn.c_ndn = berval{0, nullptr};
    op->o_authz.sai_dn = op->o_authz.sai_ndn = berval{0, nullptr};
    conn.c_peer_domain = peer_domain;
    conn.c_peer_name = peer_name;
    if (vds_tool_destroy() != 0) status = 1;
    return status;
  };

  if (resolve_identities(&conn, op) != 0) {
    status = 1;
    return finish();
  }
  if (const int rc = dnPrettyNormal(nullptr, &tg->tg_base_dn, &base, &nbase, nullptr);
      rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "base=\"%s\" normalization failed %d (%s)\n", tg->tg_base_dn.bv_val, rc,
                 ldap_err2string(rc));
    status = 1;
    return finish();
  }
  op->o_bd = be != nullptr ? be : frontendDB;

  if (dry) {
    e = entry_alloc();
    ber_dupbv(&e->e_name, &base);
    ber_dupbv(&e->e_nname, &nbase);
  } else {
    if (be == nullptr) {
      std::fprintf(stderr,
                   "%s: no target database has been found for baseDN=\"%s\"; you may try with "
                   "\"-u\" (dry run).\n",
                   kProgname, tg->tg_base_dn.bv_val);
      status = 1;
      return finish();
    }
    BackendType *bi = be->be_info;
    if (bi->bi_tool_entry_open == nullptr || bi->bi_tool_entry_close == nullptr ||
        bi->bi_tool_dn2id_get == nullptr || bi->bi_tool_entry_get == nullptr) {
      std::fprintf(stderr,
                   "%s: target database doesn't support necessary operations; you may try with "
                   "\"-u\" (dry run).\n",
                   kProgname);
      status = 1;
      return finish();
    }
    if (bi->bi_tool_entry_open(be, 0) != 0) {
      std::fprintf(stderr, "%s: could not open database.\n", kProgname);
      status = 1;
      return finish();
    }
    opened = true;
    const ID id = bi->bi_tool_dn2id_get(be, &nbase);
    if (id == NOID) {
      std::fprintf(stderr, "%s: unable to fetch ID of DN \"%s\"\n", kProgname,
                   tg->tg_base_dn.bv_val);
      status = 1;
      return finish();
    }
    e = bi->bi_tool_entry_get(be, id);
    if (e == nullptr) {
      std::fprintf(stderr, "%s: unable to fetch entry \"%s\" (%lu)\n", kProgname,
                   tg->tg_base_dn.bv_val, static_cast<unsigned long>(id));
      status = 1;
      return finish();
    }
    if (e->e_nname.bv_len == 0 && nbase.bv_len != 0) {
      ber_dupbv(&e->e_name, &base);
      ber_dupbv(&e->e_nname, &nbase);
    }
  }

  if (optind == argc && !dry) report_entry(op, e);
  for (int i = optind; i < argc; ++i)
    if (!check_operand(op, e, argv[i], &status)) break;
  return finish();
}
