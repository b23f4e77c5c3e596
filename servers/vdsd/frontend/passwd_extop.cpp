// The password modify extended operation: changes a userPassword through the target
// database's modify (hashed with the configured schemes), or, for the requester's own SASL
// identity without an entry, through the SASL library; generates a password when none is
// given.
#include <cstring>

#include "auth/password.h"
#include "auth/sasl.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/backend_checks.h"
#include "frontend/extended.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/modification.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

constexpr char kDefaultScheme[] = "{SSHA}";

// The extended request fields, which the modify's request fields overlap.
struct SavedRequest {
  berval reqoid;
  int flags;
  berval *reqdata;
};

bool same_dn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// The requester's own SASL identity, with the connection still bound by SASL: only then may a
// password be changed through the SASL library (its context names the SASL user).
bool own_sasl_identity(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  bool sasl_bound = false;
  {
    MutexLock lock(&c->c_mutex);
    sasl_bound = c->c_authz.sai_method == LDAP_AUTH_SASL &&
                 op->o_authz.sai_method == LDAP_AUTH_SASL && same_dn(c->c_ndn, op->o_authz.sai_ndn);
  }
  return sasl_bound && same_dn(op->o_req_ndn, op->o_authz.sai_ndn);
}

// The target DN and database: 0, or the result code with the text set.
int select_target(Operation *op, Reply *rs, const berval &id) {
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (!BER_BVISEMPTY(&id)) {
    berval given = id;
    const int rc = dnPrettyNormal(nullptr, &given, &op->o_req_dn, &op->o_req_ndn, memctx);
    if (rc != LDAP_SUCCESS) {
      rs->sr_text = "Invalid DN";
      return rc;
    }
    op->o_bd = select_backend(&op->o_req_ndn, 1);
    return LDAP_SUCCESS;
  }
  ber_dupbv_x(&op->o_req_dn, &op->o_authz.sai_dn, memctx);
  ber_dupbv_x(&op->o_req_ndn, &op->o_authz.sai_ndn, memctx);
  Connection *c = op->o_hdr->oh_conn;
  {
    MutexLock lock(&c->c_mutex);
    op->o_bd = c->c_authz_backend;
  }
  return LDAP_SUCCESS;
}

// The replica rule of the database in o_bd: 0 to go on, or 10 with the referrals in the reply,
// or 53.
int replica_rule(Operation *op, Reply *rs) {
  BackendDB *be = op->o_bd;
  if ((be->be_flags & VDS_DBFLAG_SINGLE_SHADOW) == 0 || be_gulp_update(op)) return LDAP_SUCCESS;
  if (be->be_update_refs == nullptr && default_referral == nullptr) {
    rs->sr_text = "shadow context; no update referral";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  if (be->be_update_refs != nullptr) {
    rs->sr_ref = referral_rewrite(be->be_update_refs, nullptr, nullptr, LDAP_SCOPE_DEFAULT);
  } else {
    rs->sr_ref = default_referral;
  }
  return LDAP_REFERRAL;
}

// 0 when the old password verifies against the target entry's userPassword.
bool old_password_verifies(Operation *op) {
  AttributeDescription *ad = vds_schema.si_ad_userPassword;
  Entry *e = nullptr;
  if (be_entry_get_rw(op, &op->o_req_ndn, nullptr, ad, 0, &e) != LDAP_SUCCESS || e == nullptr)
    return false;
  const char *text = nullptr;
  Attribute *a = attr_find(e->e_attrs, ad);
  const bool ok = a != nullptr && vds_passwd_check(op, e, a, &op->opw_old, &text) == 0;
  be_entry_release_rw(op, e, 0);
  return ok;
}

// The replacement of userPassword, one value per configured scheme, at the head of opw_mods:
// 0, or 80 with the text set.
int build_modification(Operation *op, Reply *rs) {
  static const char *const kDefaultSchemes[] = {kDefaultScheme, nullptr};
  const char *const *schemes = kDefaultSchemes;
  if (default_passwd_hash != nullptr && default_passwd_hash[0] != nullptr)
    schemes = default_passwd_hash;
  std::size_t n = 0;
  while (schemes[n] != nullptr) ++n;

  auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
  mod->sml_desc = vds_schema.si_ad_userPassword;
  mod->sml_typetext = mod->sml_desc->ad_name;
  mod->sml_op = LDAP_MOD_REPLACE;
  mod->sml_values = static_cast<BervalArray>(ch_calloc(n + 1, sizeof(berval)));
  mod->sml_link = op->opw_mods;
  op->opw_mods = mod;
  for (std::size_t i = 0; i < n; ++i) {
    const char *text = nullptr;
    vds_passwd_hash_type(&op->opw_new, &mod->sml_values[i], schemes[i], &text);
    if (BER_BVISEMPTY(&mod->sml_values[i])) {
      rs->sr_text = text != nullptr ? text : "password hash failed";
      return LDAP_OTHER;
    }
    ++mod->sm_numvals;
  }
  return LDAP_SUCCESS;
}

// The modify of the target entry on the database in o_bd, answered into nothing: its result.
int run_modify(Operation *op, Reply *rs) {
  OpCallback cb{};
  cb.cb_response = vds_null_cb;
  cb.cb_private = op;
  OpCallback *callbacks = op->o_callback;
  const ber_tag_t tag = op->o_tag;
  Modification *mods = op->opw_mods;

  op->o_tag = LDAP_REQ_MODIFY;
  op->o_callback = &cb;
  op->orr_modlist = mods;
  op->orr_skip_opattrs = 0;
  op->orm_increment_count = 0;
  const int rc = op->o_bd->be_info->bi_op_modify(op, rs);
  mods = op->orr_modlist;
  op->o_tag = tag;
  op->o_callback = callbacks;
  op->opw_mods = mods;
  return rc;
}

// Steps from the target's selection to the change: the result code.
int change_password(Operation *op, Reply *rs, const berval &id, berval *generated,
                    berval **response) {
  if (int rc = select_target(op, rs, id); rc != LDAP_SUCCESS) return rc;

  if (op->o_bd == nullptr) {
    if (!BER_BVISNULL(&op->opw_old)) {
      rs->sr_text = "unwilling to verify old password";
      return LDAP_UNWILLING_TO_PERFORM;
    }
    if (!own_sasl_identity(op)) {
      rs->sr_text = "operation not supported for current user";
      return LDAP_UNWILLING_TO_PERFORM;
    }
    return vds_sasl_setpass(op, rs);
  }
  if (BER_BVISEMPTY(&op->o_req_ndn)) {
    rs->sr_text = "no password is associated with the Root DSE";
    return LDAP_UNWILLING_TO_PERFORM;
  }

  BackendDB *target = op->o_bd;
  // Below a glue superior the database that holds the DN has the rules.
  if ((target->be_flags & VDS_DBFLAG_GLUE_INSTANCE) != 0) {
    if (BackendDB *holder = select_backend(&op->o_req_ndn, 0); holder != nullptr)
      op->o_bd = holder;
  }
  berval oid;
  ber_str2bv(vds_EXOP_MODIFY_PASSWD, 0, 0, &oid);
  if (int rc = backend_check_restrictions(op, rs, &oid); rc != LDAP_SUCCESS) return rc;
  // The referral check has sent its own answer.
  if (backend_check_referrals(op, rs) != LDAP_SUCCESS) return RESULT_NO_REPLY;
  if (int rc = replica_rule(op, rs); rc != LDAP_SUCCESS) return rc;

  if (BER_BVISNULL(&op->opw_new)) {
    vds_passwd_generate(generated);
    if (!BER_BVISEMPTY(generated)) {
      op->opw_new = *generated;
      *response = vds_passwd_return(generated);
    }
  }
  if (BER_BVISEMPTY(&op->opw_new)) {
    rs->sr_text = "password generation failed";
    return LDAP_OTHER;
  }

  op->o_bd = target;
  if (OperationSlot *extended = target->be_info->bi_op_extended; extended != nullptr) {
    const int rc = extended(op, rs);
    if (rc != LDAP_UNWILLING_TO_PERFORM && rc != RESULT_CONTINUE) {
      if (rc == LDAP_SUCCESS) {
        rs->sr_rspdata = *response;
        *response = nullptr;
      }
      return rc;
    }
  }
  if (target->be_info->bi_op_modify == nullptr) {
    rs->sr_text = "operation not supported for current user";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  if (!BER_BVISNULL(&op->opw_old) && !old_password_verifies(op)) {
    rs->sr_text = "unwilling to verify old password";
    return LDAP_UNWILLING_TO_PERFORM;
  }
  if (int rc = build_modification(op, rs); rc != LDAP_SUCCESS) return rc;

  const int rc = run_modify(op, rs);
  // The response fields share the reply's storage with fields the modify may have used.
  rs->sr_rspoid = nullptr;
  rs->sr_rspdata = nullptr;
  if (rc == LDAP_SUCCESS) {
    rs->sr_rspdata = *response;
    *response = nullptr;
  }
  return rc;
}

}  // namespace

int passwd_extop(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  if (BER_BVISEMPTY(&op->o_authz.sai_dn)) {
    vds_log(VDS_LOG_STATS, "%s PASSMOD\n", prefix);
    rs->sr_text = "only authenticated users may change passwords";
    return LDAP_STRONG_AUTH_REQUIRED;
  }

  const SavedRequest saved{op->ore_reqoid, op->ore_flags, op->ore_reqdata};
  BER_BVZERO(&op->opw_old);
  BER_BVZERO(&op->opw_new);
  op->opw_mods = nullptr;
  op->opw_modtail = &op->opw_mods;
  berval id{};
  int rc = vds_passwd_parse(op->ore_reqdata, &id, &op->opw_old, &op->opw_new, &rs->sr_text);
  const char *old_word = !BER_BVISNULL(&op->opw_old) ? " old" : "";
  const char *new_word = !BER_BVISNULL(&op->opw_new) ? " new" : "";
  if (rc == LDAP_SUCCESS && !BER_BVISEMPTY(&id)) {
    vds_log(VDS_LOG_STATS, "%s PASSMOD id=\"%.*s\"%s%s\n", prefix, static_cast<int>(id.bv_len),
            id.bv_val, old_word, new_word);
  } else {
    vds_log(VDS_LOG_STATS, "%s PASSMOD%s%s\n", prefix, old_word, new_word);
  }
  if (rc != LDAP_SUCCESS) return rc;

  berval generated{};
  berval *response = nullptr;
  rc = change_password(op, rs, id, &generated, &response);

  vds_mods_free(op->opw_mods, 1);
  op->opw_mods = nullptr;
  if (response != nullptr) ber_bvfree(response);
  if (generated.bv_val != nullptr) {
    explicit_bzero(generated.bv_val, generated.bv_len);
    ber_memfree(generated.bv_val);
  }
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (!BER_BVISNULL(&op->o_req_dn)) ber_memfree_x(op->o_req_dn.bv_val, memctx);
  if (!BER_BVISNULL(&op->o_req_ndn)) ber_memfree_x(op->o_req_ndn.bv_val, memctx);
  BER_BVZERO(&op->o_req_dn);
  BER_BVZERO(&op->o_req_ndn);
  op->ore_reqoid = saved.reqoid;
  op->ore_flags = saved.flags;
  op->ore_reqdata = saved.reqdata;
  return rc;
}
