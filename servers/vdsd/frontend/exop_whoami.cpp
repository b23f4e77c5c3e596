// The who-am-I extended operation: the requester's authorisation identity as "dn:" and its DN,
// or an empty value for an anonymous requester.
#include <cstring>

#include "base/log.h"
#include "core/backend_checks.h"
#include "frontend/extended.h"
#include "memory/memory.h"
#include "vds/ldap.h"

int whoami_extop(Operation *op, Reply *rs) {
  if (op->ore_reqdata != nullptr) {
    rs->sr_text = "no request data expected";
    return LDAP_PROTOCOL_ERROR;
  }
  vds_log(VDS_LOG_STATS, "%s WHOAMI\n", op->o_hdr->oh_log_prefix);

  Connection *c = op->o_hdr->oh_conn;
  {
    MutexLock lock(&c->c_mutex);
    op->o_bd = c->c_authz_backend;
  }
  berval oid;
  ber_str2bv(vds_EXOP_WHOAMI, 0, 0, &oid);
  if (const int rc = backend_check_restrictions(op, rs, &oid); rc != LDAP_SUCCESS) return rc;

  // The authorisation DN reflects a proxied identity.
  const berval &dn = op->o_authz.sai_dn;
  auto *value = static_cast<berval *>(ch_malloc(sizeof(berval)));
  if (BER_BVISEMPTY(&dn)) {
    value->bv_len = 0;
    value->bv_val = nullptr;
  } else {
    constexpr char kPrefix[] = "dn:";
    constexpr ber_len_t kPrefixLen = sizeof kPrefix - 1;
    value->bv_len = kPrefixLen + dn.bv_len;
    value->bv_val = static_cast<char *>(ch_malloc(value->bv_len + 1));
    std::memcpy(value->bv_val, kPrefix, kPrefixLen);
    std::memcpy(value->bv_val + kPrefixLen, dn.bv_val, dn.bv_len);
    value->bv_val[value->bv_len] = '\0';
  }
  rs->sr_rspdata = value;
  return LDAP_SUCCESS;
}
