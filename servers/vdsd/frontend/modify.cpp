// The modify request: decoding the change list, the decoder with its request log lines, and
// the frontend's modify.
#include <cstring>
#include <string>

#include "core/backend_checks.h"
#include "frontend/frontend_db.h"
#include "base/log.h"
#include "base/system_log.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "core/backend_queries.h"
#include "core/pending_csn.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "frontend/update_target.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

constexpr std::size_t kTextBuffer = 256;
// The most characters of attribute names one "MOD attr=" line holds.
constexpr std::size_t kModAttrLine = 512;

const char *const kModOpNames[] = {"add", "delete", "replace", "increment"};

void fail(Reply *rs, const char *text) {
  rs->sr_err = LDAP_PROTOCOL_ERROR;
  rs->sr_text = text;
}

// The changes, one block of lines each, at the Args level.
void log_changes(Operation *op) {
  vds_log(VDS_LOG_ARGS, "%s modifications:\n", op->o_hdr->oh_log_prefix);
  for (Modification *ml = op->orr_modlist; ml != nullptr; ml = ml->sml_link) {
    const bool known = ml->sml_op >= 0 && ml->sml_op <= LDAP_MOD_INCREMENT;
    vds_log(VDS_LOG_ARGS, "\t%s: %s\n", known ? kModOpNames[ml->sml_op] : "unknown",
            ml->sml_typetext.bv_val);
    if (ml->sml_values == nullptr) {
      vds_log(VDS_LOG_ARGS, "%s\n", "\t\tno values");
    } else if (BER_BVISNULL(&ml->sml_values[0])) {
      vds_log(VDS_LOG_ARGS, "%s\n", "\t\tzero values");
    } else if (BER_BVISNULL(&ml->sml_values[1])) {
      vds_log(VDS_LOG_ARGS, "%s, length %ld\n", "\t\tone value",
              static_cast<long>(ml->sml_values[0].bv_len));
    } else {
      vds_log(VDS_LOG_ARGS, "%s\n", "\t\tmultiple values");
    }
  }
}

// The request line and the names of the attributes changed, in lines of at most 512
// characters of names; a longer name has a line of its own.
void log_request(Operation *op) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  vds_log(VDS_LOG_STATS, "%s MOD dn=\"%s\"\n", prefix, op->o_req_dn.bv_val);
  std::string line;
  for (Modification *ml = op->orr_modlist; ml != nullptr; ml = ml->sml_link) {
    const std::string name(ml->sml_typetext.bv_val, ml->sml_typetext.bv_len);
    const std::size_t need = line.empty() ? name.size() : line.size() + 1 + name.size();
    if (need > kModAttrLine) {
      if (!line.empty()) vds_log(VDS_LOG_STATS, "%s MOD attr=%s\n", prefix, line.c_str());
      line.clear();
      if (name.size() >= kModAttrLine) {
        vds_log(VDS_LOG_STATS, "%s MOD attr=%s\n", prefix, name.c_str());
        continue;
      }
    }
    if (!line.empty()) line += ' ';
    line += name;
  }
  if (!line.empty()) vds_log(VDS_LOG_STATS, "%s MOD attr=%s\n", prefix, line.c_str());
}

// Decodes the changes and the controls of a modify of dn, answers what is wrong with them, and
// passes the rest to the frontend database; the request's DNs and changes stay in op for
// do_modify to free.
void run_modify_request(Operation *op, Reply *rs, berval dn) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  char textbuf[kTextBuffer];
  const char *text = nullptr;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (vds_parse_modlist(op, rs, op->o_ber) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modify: vds_parse_modlist failed err=%d msg=%s\n", prefix,
            rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : "");
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    return;
  }
  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modify: get_ctrls failed\n", prefix);
    return;
  }
  if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modify: invalid dn (%s)\n", prefix, dn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
    return;
  }
  op->orr_skip_opattrs = 0;
  if (vds_log_reaches(VDS_LOG_ARGS)) log_changes(op);
  if (vds_log_reaches(VDS_LOG_STATS)) log_request(op);

  rs->sr_err = vds_mods_check(op, op->orr_modlist, &text, textbuf, sizeof textbuf, nullptr);
  if (rs->sr_err != LDAP_SUCCESS) {
    fe_send_result(op, rs, rs->sr_err, text);
    return;
  }
  op->o_bd = frontendDB;
  rs->sr_err = frontendDB->be_info->bi_op_modify(op, rs);
}

// Refuses a modify of the root DSE or the subschema entry, selects the database, runs the
// checks of the change list it needs and passes the modify to it.
void modify_selected(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  char textbuf[kTextBuffer];
  const char *text = nullptr;
  UpdateTarget t{};
  bool replication = false;

  if (BER_BVISEMPTY(&op->o_req_ndn)) {
    vds_log(VDS_LOG_ANY, "%s do_modify: root dse!\n", prefix);
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "modify upon the root DSE not supported");
    return;
  }
  if (fe_is_schema_dn(op->o_req_ndn)) {
    vds_log(VDS_LOG_ANY, "%s do_modify: subschema subentry!\n", prefix);
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "modification of subschema subentry not supported");
    return;
  }
  if (!fe_update_select(op, rs, &op->o_req_ndn, &op->o_req_dn, &t)) return;
  rs->sr_err = vds_mods_obsolete_check(op, op->orr_modlist, &text, textbuf, sizeof textbuf);
  if (rs->sr_err != LDAP_SUCCESS) {
    fe_send_result(op, rs, rs->sr_err, text);
    return;
  }
  if (op->orm_increment_count != 0 &&
      (t.ut_rules->be_info->bi_flags & VDS_BFLAG_INCREMENT) == 0) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "modify/increment not supported in context");
    return;
  }
  if (t.ut_rules->be_info->bi_op_modify == nullptr) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "operation not supported within namingContext");
    return;
  }
  if (!fe_update_replica_rule(op, rs, &op->o_req_dn, &replication)) return;

  op->o_bd = t.ut_target;
  // Only replication may set the operational attributes that record an entry's history.
  if (!replication) {
    rs->sr_err = vds_mods_no_user_mod_check(op, op->orr_modlist, &text, textbuf, sizeof textbuf);
    if (rs->sr_err != LDAP_SUCCESS) {
      fe_send_result(op, rs, rs->sr_err, text);
      return;
    }
  }
  t.ut_target->be_info->bi_op_modify(op, rs);
}

}  // namespace

int vds_parse_modlist(Operation *op, Reply *rs, BerElement *ber) {
  op->orr_modlist = nullptr;
  op->orm_increment_count = 0;
  rs->sr_err = LDAP_SUCCESS;
  Modification **tail = &op->orr_modlist;
  ber_len_t len = 0;
  char *last = nullptr;
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    ber_int_t mop = 0;
    berval type{};
    BervalArray vals = nullptr;
    if (ber_scanf(ber, "{e{m[W]}}", &mop, &type, &vals) == LBER_ERROR) {
      fail(rs, "decoding modlist error");
      break;
    }
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_op = static_cast<short>(mop);
    mod->sml_typetext = type;
    mod->sml_values = vals;
    *tail = mod;
    tail = &mod->sml_link;

    if (mop == LDAP_MOD_ADD) {
      if (vals == nullptr) fail(rs, "modify/add operation requires values");
    } else if (mop == LDAP_MOD_DELETE || mop == LDAP_MOD_REPLACE) {
      // Values may be absent.
    } else if (mop == LDAP_MOD_INCREMENT && op->o_hdr->oh_protocol >= LDAP_VERSION3) {
      ++op->orm_increment_count;
      if (vals == nullptr)
        fail(rs, "modify/increment operation requires value");
      else if (!BER_BVISNULL(&vals[1]))
        fail(rs, "modify/increment operation requires single value");
    } else {
      // A value outside the enumeration (a negative one too) or an increment below LDAPv3.
      fail(rs, "unrecognized modify operation");
    }
    if (rs->sr_err != LDAP_SUCCESS) break;
  }
  if (rs->sr_err != LDAP_SUCCESS) {
    vds_mods_free(op->orr_modlist, 1);
    op->orr_modlist = nullptr;
    op->orm_increment_count = 0;
  }
  return rs->sr_err;
}

int do_modify(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  vds_log(VDS_LOG_TRACE, "%s do_modify\n", prefix);
  berval dn{};
  if (ber_scanf(op->o_ber, "{m", &dn) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_modify: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  vds_log(VDS_LOG_ARGS, "%s do_modify: dn (%s)\n", prefix, dn.bv_val);

  run_modify_request(op, rs, dn);
  fe_free_request_dn(op);
  vds_mods_free(op->orr_modlist, 1);
  op->orr_modlist = nullptr;
  return rs->sr_err;
}

int fe_op_modify(Operation *op, Reply *rs) {
  BackendDB *caller = op->o_bd;
  modify_selected(op, rs);
  op->o_bd = caller;
  return rs->sr_err;
}
