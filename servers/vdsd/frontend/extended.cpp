// The ExtendedRequest decoder, the frontend's extended slot and the registry of supported
// extended operations.
#include "frontend/extended.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/request_settings.h"
#include "core/controls.h"
#include "daemon/connections.h"
#include "frontend/frontend_db.h"
#include "frontend/referral.h"
#include "frontend/update_target.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "schema/oid_macro.h"
#include "send/send.h"
#include "vds/ldap.h"

ExtopRegistration *extop_registry = nullptr;

namespace {

constexpr ber_tag_t kTagRequestValue = 0x81;

struct BuiltinExtop {
  const char *oid;
  unsigned long flags;
  ExtopHandler *handler;
};

// Registered in this order, so the last is first in the registry.
constexpr BuiltinExtop kBuiltinExtops[] = {
    {vds_EXOP_CANCEL, 0, cancel_extop},
    {vds_EXOP_WHOAMI, 0, whoami_extop},
    {vds_EXOP_MODIFY_PASSWD, VDS_EXOP_WRITES, passwd_extop},
};

char *inline_oid(ExtopRegistration *reg) { return reinterpret_cast<char *>(reg + 1); }

bool numeric_oid(const berval &oid) {
  if (oid.bv_len == 0) return false;
  bool digit_seen = false;
  for (ber_len_t i = 0; i < oid.bv_len; ++i) {
    const char ch = oid.bv_val[i];
    if (ch >= '0' && ch <= '9') {
      digit_seen = true;
    } else if (ch == '.' && digit_seen && i + 1 < oid.bv_len) {
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen;
}

bool critical_manage_dsait(Operation *op) {
  const int cid = vds_cids.sc_manageDSAit;
  return cid != 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) == VDS_CONTROL_CRITICAL;
}

}  // namespace

int do_extended(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  vds_log(VDS_LOG_TRACE, "%s do_extended\n", prefix);
  if (op->o_hdr->oh_protocol < LDAP_VERSION3) {
    vds_log(VDS_LOG_ANY, "%s do_extended: protocol version (%d) too low\n", prefix,
            op->o_hdr->oh_protocol);
    return fe_send_disconnect(op, rs, "requires LDAPv3");
  }

  berval reqdata{};
  bool has_value = false;
  ber_len_t len = 0;
  if (ber_scanf(op->o_ber, "{m", &op->ore_reqoid) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_extended: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  if (ber_peek_tag(op->o_ber, &len) == kTagRequestValue) {
    if (ber_scanf(op->o_ber, "m", &reqdata) == LBER_ERROR) {
      vds_log(VDS_LOG_ANY, "%s do_extended: ber_scanf failed\n", prefix);
      return fe_send_disconnect(op, rs, "decoding error");
    }
    has_value = true;
  }

  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_extended: get_ctrls failed\n", prefix);
    return rs->sr_err;
  }
  vds_log(VDS_LOG_STATS, "%s EXT oid=%s\n", prefix, op->ore_reqoid.bv_val);

  if (critical_manage_dsait(op)) {
    fe_send_result(op, rs, LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
                   "manageDSAit control inappropriate");
  } else {
    // An empty value counts as present.
    op->ore_reqdata = has_value ? &reqdata : nullptr;
    op->o_bd = frontendDB;
    rs->sr_err = frontendDB->be_info->bi_op_extended(op, rs);
  }

  if (!BER_BVISNULL(&op->o_req_ndn)) {
    void *memctx = op->o_hdr->oh_tmp_memctx;
    if (op->o_req_dn.bv_val != op->o_req_ndn.bv_val && !BER_BVISNULL(&op->o_req_dn))
      vds_sl_free(op->o_req_dn.bv_val, memctx);
    vds_sl_free(op->o_req_ndn.bv_val, memctx);
    BER_BVZERO(&op->o_req_dn);
    BER_BVZERO(&op->o_req_ndn);
  }
  return rs->sr_err;
}

int fe_extended(Operation *op, Reply *rs) {
  const ExtopRegistration *reg = find_extop(extop_registry, &op->ore_reqoid);
  if (reg == nullptr) {
    vds_log(VDS_LOG_ANY, "%s do_extended: unsupported operation \"%s\"\n",
            op->o_hdr->oh_log_prefix, op->ore_reqoid.bv_val);
    fe_send_result(op, rs, LDAP_PROTOCOL_ERROR, "unsupported extended operation");
    return rs->sr_err;
  }
  op->ore_flags = static_cast<int>(reg->flags);
  vds_log(VDS_LOG_ARGS, "do_extended: oid=%s\n", op->ore_reqoid.bv_val);

  BackendDB *caller = op->o_bd;
  rs->sr_err = reg->handler(op, rs);

  if (rs->sr_err != RESULT_NO_REPLY) {
    if (rs->sr_err == LDAP_REFERRAL && rs->sr_ref == nullptr) {
      rs->sr_ref = referral_rewrite(default_referral, nullptr, nullptr, LDAP_SCOPE_DEFAULT);
      if (rs->sr_ref == nullptr) rs->sr_ref = default_referral;
      if (rs->sr_ref == nullptr) {
        rs->sr_err = LDAP_UNWILLING_TO_PERFORM;
        rs->sr_text = "referral missing";
      }
    }
    if (op->o_bd == nullptr) op->o_bd = caller;
    op->o_hdr->oh_conn->c_send_ldap_extended(op, rs);
    if (rs->sr_ref != nullptr && rs->sr_ref != default_referral) ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
  }

  if (rs->sr_rspoid != nullptr) {
    ch_free(const_cast<char *>(rs->sr_rspoid));
    rs->sr_rspoid = nullptr;
  }
  if (rs->sr_rspdata != nullptr) {
    ber_bvfree(rs->sr_rspdata);
    rs->sr_rspdata = nullptr;
  }
  return rs->sr_err;
}

void extended_handlers_init(BackendType *frontend_type) {
  frontend_type->bi_op_extended = fe_extended;
  vds_request_handlers[VDS_OP_EXTENDED] = do_extended;
}

int load_extop2(const berval *oid, unsigned long flags, ExtopHandler *handler, int replace) {
  if (handler == nullptr || oid == nullptr || BER_BVISEMPTY(oid)) return -1;

  berval numeric = *oid;
  char *expansion = nullptr;
  if (!numeric_oid(numeric)) {
    std::string name(oid->bv_val, oid->bv_len);
    expansion = oidm_find(name.data());
    if (expansion == nullptr) return -1;
    ber_str2bv(expansion, 0, 0, &numeric);
  }

  int rc = 0;
  if (ExtopRegistration *found = find_extop(extop_registry, &numeric); found != nullptr) {
    if (replace) {
      found->flags = flags;
      found->handler = handler;
    } else {
      rc = -1;
    }
  } else {
    auto *reg = static_cast<ExtopRegistration *>(
        ch_malloc(sizeof(ExtopRegistration) + numeric.bv_len + 1));
    reg->oid.bv_val = inline_oid(reg);
    reg->oid.bv_len = numeric.bv_len;
    std::memcpy(reg->oid.bv_val, numeric.bv_val, numeric.bv_len);
    reg->oid.bv_val[numeric.bv_len] = '\0';
    reg->flags = flags;
    reg->handler = handler;
    reg->next = extop_registry;
    extop_registry = reg;
  }
  if (expansion != nullptr && expansion != oid->bv_val) ber_memfree(expansion);
  return rc;
}

int extops_init(void) {
  for (const BuiltinExtop &row : kBuiltinExtops) {
    berval oid;
    ber_str2bv(row.oid, 0, 0, &oid);
    load_extop2(&oid, row.flags, row.handler, 0);
  }
  return 0;
}

int extops_kill(void) {
  while (extop_registry != nullptr) {
    ExtopRegistration *next = extop_registry->next;
    ch_free(extop_registry);
    extop_registry = next;
  }
  return 0;
}

ExtopRegistration *find_extop(ExtopRegistration *registry, const berval *oid) {
  for (ExtopRegistration *reg = registry; reg != nullptr; reg = reg->next) {
    if (reg->oid.bv_len == oid->bv_len &&
        std::memcmp(reg->oid.bv_val, oid->bv_val, oid->bv_len) == 0)
      return reg;
  }
  return nullptr;
}

int exop_root_dse_info(Entry *e) {
  AttributeDescription *ad = vds_schema.si_ad_supportedExtension;
  for (ExtopRegistration *reg = extop_registry; reg != nullptr; reg = reg->next) {
    if ((reg->flags & VDS_EXOP_UNLISTED) != 0) continue;
    berval vals[2] = {reg->oid, BER_BVNULL};
    if (attr_merge(e, ad, vals, nullptr) != 0) return LDAP_OTHER;
  }
  return LDAP_SUCCESS;
}

const berval *get_supported_extop(int index) {
  if (index < 0) return nullptr;
  ExtopRegistration *reg = extop_registry;
  for (; reg != nullptr && index > 0; --index) reg = reg->next;
  return reg != nullptr ? &reg->oid : nullptr;
}
