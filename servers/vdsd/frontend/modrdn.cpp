// The modify DN request: its decoder, the change list an RDN change implies, and the
// frontend's modify DN with its checks against moves below or above the entry itself and
// across databases.
#include "core/backend_checks.h"
#include "frontend/frontend_db.h"
#include "base/log.h"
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
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "vds/ldap.h"

namespace {

// The context-specific tag of the request's optional new superior.
constexpr ber_tag_t kNewSuperiorTag = 0x80;

// Resetting the berval after the free makes a second call on the same DN do nothing, so cleanup
// paths need not track which names were ever built.
void free_dn(berval *dn, void *memctx) {
  if (!BER_BVISNULL(dn)) ber_memfree_x(dn->bv_val, memctx);
  BER_BVZERO(dn);
}

// Puts one change per AVA of the RDN at the head of the list: 0, or the failing code with the
// reply's text set (the changes already made stay on the list).
int rdn_changes(Operation *op, Reply *rs, LDAPRDN rdn, short kind, const char *which) {
  // Each change is linked in front of the earlier ones, so a multi-valued RDN ends up in reverse
  // order of its AVAs.
  for (int i = 0; rdn[i] != nullptr; ++i) {
    LDAPAVA *ava = rdn[i];
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    int rc = vds_bv2ad(&ava->ava_attr, &ad, &text);
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "%s vds_modrdn2mods: %s: %s (%s)\n", op->o_hdr->oh_log_prefix,
              text != nullptr ? text : "", ava->ava_attr.bv_val, which);
      rs->sr_text = text;
      return rc;
    }
    berval nvalue{};
    MatchingRule *mr = ad->ad_type->sat_equality;
    // A type without an equality rule, or whose rule has no normalizer, leaves nvalue null and the
    // change then carries no normalized values.
    if (mr != nullptr && mr->smr_normalize != nullptr) {
      // The null memory context puts the normalized value on the heap instead of in operation
      // memory. That matters because its pointer is handed to the change below and freed with the
      // list.
      rc = mr->smr_normalize(VDS_MR_VALUE_OF_ASSERTION_SYNTAX | VDS_MR_EQUALITY,
                             ad->ad_type->sat_syntax, mr, &ava->ava_value, &nvalue, nullptr);
      if (rc != LDAP_SUCCESS) return rc;
    }
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_desc = ad;
    mod->sml_op = kind;
    mod->sm_numvals = 1;
    // Two zeroed slots hold the one value and the null berval that ends the array.
    mod->sml_values = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
    ber_dupbv(&mod->sml_values[0], &ava->ava_value);
    if (!BER_BVISNULL(&nvalue)) {
      mod->sml_nvalues = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
      mod->sml_nvalues[0] = nvalue;
    }
    // The change is linked only once it is complete, so a failure on a later AVA leaves nothing
    // half-filled on the list for the caller to free.
    mod->sml_link = op->orr_modlist;
    op->orr_modlist = mod;
  }
  return LDAP_SUCCESS;
}

// Refuses a modify DN of the root DSE or the subschema entry, or one that would place the
// entry below or above itself (its new name built into new_ndn, in operation memory), selects
// the database, refuses a move to another one, and passes the modify DN to it.
void modrdn_selected(Operation *op, Reply *rs, berval &new_ndn) {
  void *memctx = op->o_hdr->oh_tmp_memctx;
  ModrdnRequest &rq = op->oq_modrdn;
  const berval &schema = frontendDB->be_schema_ndn;
  UpdateTarget t{};
  bool replication = false;
  const char *prefix = op->o_hdr->oh_log_prefix;

  if (BER_BVISEMPTY(&op->o_req_ndn)) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: root dse!\n", prefix);
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "cannot rename the root DSE");
    return;
  }
  if (fe_is_schema_dn(op->o_req_ndn)) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: subschema subentry: %s (%ld)\n", prefix, schema.bv_val,
            static_cast<long>(schema.bv_len));
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "cannot rename subschema subentry");
    return;
  }
  {
    // Without a new superior the entry stays under its present parent, so a plain rename passes
    // through the same checks as a move.
    berval parent{};
    if (rq.rs_nnewsup != nullptr)
      parent = *rq.rs_nnewsup;
    else
      dnParent(&op->o_req_ndn, &parent);
    build_new_dn(&new_ndn, &parent, &rq.rs_nnewrdn, memctx);
    // The sign of the length difference decides which test can apply. Moving ou=a,dc=x below
    // itself gives ou=a,ou=a,dc=x, 14 against 9 bytes, so the first test refuses it. Renaming
    // ou=a,ou=b,dc=x to ou=b,dc=x gives 9 against 14, and the second refuses it. At equal length
    // neither runs, which lets a rename to the very same name go on.
    const long diff = static_cast<long>(new_ndn.bv_len) - static_cast<long>(op->o_req_ndn.bv_len);
    if (diff > 0 && dnIsSuffix(&new_ndn, &op->o_req_ndn)) {
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "cannot place an entry below itself");
      return;
    }
    if (diff < 0 && dnIsSuffix(&op->o_req_ndn, &new_ndn)) {
      fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "cannot place an entry above itself");
      return;
    }
  }
  if (!fe_update_select(op, rs, &op->o_req_ndn, &op->o_req_dn, &t)) return;
  // The new name must select the same database that the old name's rules came from. A new superior
  // held by another database, or by none, ends here.
  if (select_backend(&new_ndn, 0) != t.ut_rules) {
    fe_send_result(op, rs, LDAP_AFFECTS_MULTIPLE_DSAS, "cannot rename between DSAs");
    return;
  }
  if (t.ut_rules->be_info->bi_op_modrdn == nullptr) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "operation not supported within namingContext");
    return;
  }
  if (!fe_update_replica_rule(op, rs, &op->o_req_dn, &replication)) return;

  // The database's own handler runs with o_bd pointing at it; fe_op_modrdn puts the caller's value
  // back afterwards.
  op->o_bd = t.ut_target;
  t.ut_target->be_info->bi_op_modrdn(op, rs);
  // Clearing glue entries that the move left empty means deleting them, so it is tried only on a
  // database that has a delete operation.
  if (t.ut_target->be_info->bi_op_delete != nullptr) fe_remove_empty_glue(op, rs, t.ut_target);
}

}  // namespace

int vds_modrdn2mods(Operation *op, Reply *rs) {
  ModrdnRequest &rq = op->oq_modrdn;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  BER_ASSERT(!BER_BVISEMPTY(&rq.rs_newrdn));
  // An empty DN has no RDN to remove, so the flag is cleared before the old RDN would be parsed.
  // The refusal to rename the root DSE comes later, in modrdn_selected.
  if (BER_BVISEMPTY(&op->o_req_dn)) rq.rs_deleteoldrdn = 0;

  LDAPRDN new_rdn = nullptr;
  LDAPRDN old_rdn = nullptr;
  char *end = nullptr;
  int rc = LDAP_SUCCESS;
  if (ldap_bv2rdn_x(&rq.rs_newrdn, &new_rdn, &end, 0, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "%s vds_modrdn2mods: can't figure out type(s)/value(s) of newrdn\n",
            op->o_hdr->oh_log_prefix);
    rs->sr_err = LDAP_INVALID_DN_SYNTAX;
    rs->sr_text = "unknown type(s)/value(s) used in RDN";
    return rs->sr_err;
  }
  // Only the first RDN of the full DN is parsed: cn=a,dc=x yields cn=a. The old RDN stays null
  // when it is not to be deleted, which the cleanup below tests for.
  if (rq.rs_deleteoldrdn && ldap_bv2rdn_x(&op->o_req_dn, &old_rdn, &end, 0, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "%s vds_modrdn2mods: can't figure out type(s)/value(s) of oldrdn\n",
            op->o_hdr->oh_log_prefix);
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = "cannot parse RDN from old DN";
    ldap_rdnfree_x(new_rdn, memctx);
    return rs->sr_err;
  }

  rs->sr_text = nullptr;
  // New values are put on the list first and old ones in front of them. Renaming cn=a to cn=b with
  // the old RDN deleted therefore gives delete cn=a, then add cn=b, when read from the head.
  rc = rdn_changes(op, rs, new_rdn, VDS_MOD_SOFTADD, "new");
  if (rc == LDAP_SUCCESS && rq.rs_deleteoldrdn)
    rc = rdn_changes(op, rs, old_rdn, LDAP_MOD_DELETE, "old");
  // A failure in either step drops the whole list, including changes already made for the new RDN.
  // The pointer must be cleared because do_modrdn frees the same list again at its end.
  if (rc != LDAP_SUCCESS) {
    vds_mods_free(op->orr_modlist, 1);
    op->orr_modlist = nullptr;
  }
  // The changes hold their own copies of the values, so the parsed RDNs can go back to operation
  // memory here.
  ldap_rdnfree_x(new_rdn, memctx);
  if (old_rdn != nullptr) ldap_rdnfree_x(old_rdn, memctx);
  rs->sr_err = rc;
  return rc;
}

int do_modrdn(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  ModrdnRequest &rq = op->oq_modrdn;
  vds_log(VDS_LOG_TRACE, "%s do_modrdn\n", prefix);

  // These three are views into the request buffer, filled by the "m" conversions, and are not
  // freed. The pretty and normalized forms made from them further down are allocated and are.
  berval dn{}, newrdn{}, newsup{};
  berval pnewsup{}, nnewsup{};
  ber_int_t deleteoldrdn = 0;
  bool has_newsup = false;
  if (ber_scanf(op->o_ber, "{mmb", &dn, &newrdn, &deleteoldrdn) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  ber_len_t len = 0;
  // Peeking leaves the element unread, so a request without a new superior goes straight on to the
  // closing brace.
  if (ber_peek_tag(op->o_ber, &len) == kNewSuperiorTag) {
    if (op->o_hdr->oh_protocol < LDAP_VERSION3) {
      vds_log(VDS_LOG_ANY, "%s do_modrdn: newSuperior requires LDAPv3\n", prefix);
      return fe_send_disconnect(op, rs, "newSuperior requires LDAPv3");
    }
    if (ber_scanf(op->o_ber, "m", &newsup) == LBER_ERROR) {
      vds_log(VDS_LOG_ANY, "%s do_modrdn: ber_scanf(\"m\") failed\n", prefix);
      return fe_send_disconnect(op, rs, "decoding error");
    }
    has_newsup = true;
  }
  vds_log(VDS_LOG_ARGS, "do_modrdn: dn (%s) newrdn (%s) newsuperior (%s)\n", dn.bv_val,
          newrdn.bv_val, has_newsup ? newsup.bv_val : "");
  if (ber_scanf(op->o_ber, "}") == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }

  // From here on all paths run through the common cleanup at the end, so each field it frees has
  // to be null or valid before the first check can fail. The earlier returns skip that cleanup, as
  // nothing has been allocated by then.
  rq.rs_newsup = nullptr;
  rq.rs_nnewsup = nullptr;
  BER_BVZERO(&rq.rs_newrdn);
  BER_BVZERO(&rq.rs_nnewrdn);
  op->orr_modlist = nullptr;
  // The checks form one chain: the first that fails ends it, and no later name is parsed. The
  // change list is built and the frontend database called only in the last branch.
  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: get_ctrls failed\n", prefix);
  } else if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, memctx) !=
             LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: invalid dn (%s)\n", prefix, dn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
  } else if (dnPrettyNormal(nullptr, &newrdn, &rq.rs_newrdn, &rq.rs_nnewrdn, memctx) !=
             LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: invalid newrdn (%s)\n", prefix, newrdn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid new RDN");
  } else if (rdn_validate(&rq.rs_newrdn) != LDAP_SUCCESS || rdn_validate(&newrdn) != LDAP_SUCCESS) {
    // The text as sent counts too: its pretty form escapes a comma in a value as hex.
    vds_log(VDS_LOG_ANY, "%s do_modrdn: invalid rdn (%s)\n", prefix, newrdn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid new RDN");
  } else if (has_newsup &&
             dnPrettyNormal(nullptr, &newsup, &pnewsup, &nnewsup, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_modrdn: invalid newSuperior (%s)\n", prefix, newsup.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid newSuperior");
  } else {
    if (has_newsup) {
      // The request points at locals of this function, so both pointers have to be cleared again
      // before it returns. Left null, they tell modrdn_selected to keep the present parent.
      rq.rs_newsup = &pnewsup;
      rq.rs_nnewsup = &nnewsup;
    }
    vds_log(VDS_LOG_STATS, "%s MODRDN dn=\"%s\"\n", prefix, op->o_req_dn.bv_val);
    rq.rs_deleteoldrdn = deleteoldrdn != 0 ? 1 : 0;
    // The result code and text are already in the reply on failure, so it only has to be sent.
    if (vds_modrdn2mods(op, rs) != LDAP_SUCCESS) {
      op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    } else {
      op->o_bd = frontendDB;
      rs->sr_err = frontendDB->be_info->bi_op_modrdn(op, rs);
    }
  }

  fe_free_request_dn(op);
  free_dn(&rq.rs_newrdn, memctx);
  free_dn(&rq.rs_nnewrdn, memctx);
  free_dn(&pnewsup, memctx);
  free_dn(&nnewsup, memctx);
  rq.rs_newsup = nullptr;
  rq.rs_nnewsup = nullptr;
  // The list is taken from the request again, not from a saved pointer, so whatever head the
  // handlers left there is what gets freed.
  vds_mods_free(op->orr_modlist, 1);
  op->orr_modlist = nullptr;
  return rs->sr_err;
}

// The new name is owned here and not in modrdn_selected, so that function can return early at any
// check and the name is still freed once. The caller's database is restored on the same single
// path.
int fe_op_modrdn(Operation *op, Reply *rs) {
  BackendDB *caller = op->o_bd;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  berval new_ndn{};
  modrdn_selected(op, rs, new_ndn);
  free_dn(&new_ndn, memctx);
  op->o_bd = caller;
  return rs->sr_err;
}
