// The compare request: its decoder, the frontend's compare (the root DSE and the subschema
// entry built on the spot, hasSubordinates asked of the database, values read through it
// otherwise) and the compare against an entry in memory.
#include <cstring>

#include "access/access.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "builtin_schema/subschema_entry.h"
#include "core/backend_checks.h"
#include "core/backend_queries.h"
#include "core/controls.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/pending_csn.h"
#include "frontend/frontend_db.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "frontend/update_handlers.h"
#include "frontend/update_target.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/value.h"
#include "schema/assertion.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

constexpr int kAssertionFailed = 122;
// do_compare has already normalized the asserted value, so it is matched directly against the
// normalized stored values.
constexpr unsigned kBothNormalized =
    VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH | VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;

// Exactly the four upper-case bytes count as true. Every other value is treated as false.
bool is_true(const berval &v) { return v.bv_len == 4 && std::memcmp(v.bv_val, "TRUE", 4) == 0; }

// A failure stands when the requester may learn that the entry exists; else noSuchObject.
int unless_undisclosed(Operation *op, int rc) {
  // Disclosure is checked on the entry pseudo-attribute. For example, insufficientAccessRights
  // stays as it is if disclosure is granted and becomes noSuchObject if not.
  if (backend_access(op, nullptr, &op->o_req_ndn, vds_schema.si_ad_entry, nullptr,
                     VDS_ACL_DISCLOSE, nullptr) != LDAP_SUCCESS)
    return LDAP_NO_SUCH_OBJECT;
  return rc;
}

// The compare of hasSubordinates, answered by the database.
int compare_has_subordinates(Operation *op, AttributeAssertion *ava) {
  Entry *e = nullptr;
  int has = LDAP_COMPARE_FALSE;
  int rc = be_entry_get_rw(op, &op->o_req_ndn, nullptr, nullptr, 0, &e);
  if (rc == LDAP_SUCCESS && e != nullptr) {
    // Access is checked while the entry is held. Denied or not, control reaches the release below,
    // so the entry goes back to its database exactly once.
    if (!access_allowed_mask(op, e, ava->ava_desc, &ava->ava_value, VDS_ACL_COMPARE, nullptr,
                             nullptr))
      rc = LDAP_INSUFFICIENT_ACCESS;
    else
      rc = op->o_bd->be_info->bi_has_subordinates(op, e, &has);
    be_entry_release_rw(op, e, 0);
  }
  if (rc != LDAP_SUCCESS) return unless_undisclosed(op, rc);
  // Compares two truth values, so asserting FALSE on an entry without children gives compareTrue:
  // both sides are false and therefore equal. Asserting TRUE on the same entry gives compareFalse.
  return is_true(ava->ava_value) == (has == LDAP_COMPARE_TRUE) ? LDAP_COMPARE_TRUE
                                                                : LDAP_COMPARE_FALSE;
}

// The compare against the values the database reports.
int compare_values(Operation *op, AttributeAssertion *ava) {
  BervalArray vals = nullptr;
  // The database applies the compare access check as it reads, so a denial arrives here as an
  // error code and goes through the disclosure rule.
  int rc = backend_attribute(op, nullptr, &op->o_req_ndn, ava->ava_desc, &vals, VDS_ACL_COMPARE);
  if (rc != LDAP_SUCCESS) return unless_undisclosed(op, rc);
  // A value that is not found is a normal compareFalse, not an error. The value array belongs to
  // the operation's temporary memory and is freed there.
  rc = value_find_ex(ava->ava_desc, kBothNormalized, vals, &ava->ava_value,
                     op->o_hdr->oh_tmp_memctx) == LDAP_SUCCESS
           ? LDAP_COMPARE_TRUE
           : LDAP_COMPARE_FALSE;
  ber_bvarray_free_x(vals, op->o_hdr->oh_tmp_memctx);
  return rc;
}

// The root DSE or the subschema entry, built for this compare: 0 when the DN names neither.
int compare_builtin(Operation *op, Reply *rs, bool *answered) {
  *answered = false;
  // The empty DN names the root DSE. The answered flag, not the return code, tells the caller
  // whether to stop, since a 0 is also returned when the DN is neither entry.
  const bool root = BER_BVISEMPTY(&op->o_req_ndn);
  if (!root && !fe_is_schema_dn(op->o_req_ndn)) return LDAP_SUCCESS;
  *answered = true;
  if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    return rs->sr_err;
  }
  Entry *e = nullptr;
  const char *text = nullptr;
  const int rc = root ? root_dse_info(op->o_hdr->oh_conn, &e, &text) : schema_info(&e, &text);
  if (rc != LDAP_SUCCESS) {
    fe_send_result(op, rs, rc, text);
    return rc;
  }
  // The entry exists only for this compare and can be freed before sending, because the response
  // needs only the code.
  rs->sr_err = vds_compare_entry(op, e, op->orc_assertion);
  entry_free(e);
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

}  // namespace

// Decides in order: access to the attribute, the assertion control, then the values. It sends
// nothing; the code is returned for the caller to send.
int vds_compare_entry(Operation *op, Entry *e, AttributeAssertion *ava) {
  // Stands if the loop finds no matching attribute at all.
  int rc = LDAP_NO_SUCH_ATTRIBUTE;
  const int assert_cid = vds_cids.sc_assert;
  if (!access_allowed_mask(op, e, ava->ava_desc, &ava->ava_value, VDS_ACL_COMPARE, nullptr,
                           nullptr)) {
    rc = LDAP_INSUFFICIENT_ACCESS;
  } else if (assert_cid != 0 &&
             (op->o_ctrl_flags[assert_cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT &&
             test_filter(op, e, static_cast<Filter *>(op->o_controls[assert_cid])) !=
                 LDAP_COMPARE_TRUE) {
    rc = kAssertionFailed;
  } else {
    // The search also returns subtypes of the asserted description. Comparing name with Lee on an
    // entry with cn Ann and sn Lee gives compareFalse at cn, then compareTrue at sn, which ends
    // the loop.
    for (Attribute *a = attrs_find(e->e_attrs, ava->ava_desc); a != nullptr;
         a = attrs_find(a->a_link, ava->ava_desc)) {
      // The access check above covered only the asserted description, so each subtype needs its
      // own. A denial ends the loop, even if an earlier attribute had already given compareFalse.
      if (a->a_desc != ava->ava_desc &&
          !access_allowed_mask(op, e, a->a_desc, &ava->ava_value, VDS_ACL_COMPARE, nullptr,
                               nullptr)) {
        rc = LDAP_INSUFFICIENT_ACCESS;
        break;
      }
      rc = LDAP_COMPARE_FALSE;
      if (attr_valfind(a, kBothNormalized, &ava->ava_value, nullptr,
                       op->o_hdr->oh_tmp_memctx) == LDAP_SUCCESS) {
        rc = LDAP_COMPARE_TRUE;
        break;
      }
    }
  }
  // Compare results are left alone. Any other code, such as noSuchAttribute or a failed assertion,
  // would reveal that the entry exists, so without disclosure access it becomes noSuchObject.
  if (rc != LDAP_COMPARE_TRUE && rc != LDAP_COMPARE_FALSE &&
      !access_allowed_mask(op, e, vds_schema.si_ad_entry, nullptr, VDS_ACL_DISCLOSE, nullptr,
                           nullptr))
    rc = LDAP_NO_SUCH_OBJECT;
  return rc;
}

// Decodes the request, resolves the attribute, normalizes the value and calls the frontend slot.
// Decoding failures return at once because nothing has been allocated yet; later outcomes all
// reach the cleanup at the end.
int do_compare(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  vds_log(VDS_LOG_TRACE, "%s do_compare\n", prefix);

  berval dn{}, desc{}, value{};
  if (ber_scanf(op->o_ber, "{m", &dn) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_compare: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  if (ber_scanf(op->o_ber, "{mm}", &desc, &value) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_compare: get ava failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  if (ber_scanf(op->o_ber, "}") == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_compare: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }

  AttributeAssertion ava{};
  const char *text = nullptr;
  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_compare: get_ctrls failed\n", prefix);
  } else if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, memctx) !=
             LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_compare: invalid dn (%s)\n", prefix, dn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
  } else {
    vds_log(VDS_LOG_STATS, "%s CMP dn=\"%s\" attr=\"%s\"\n", prefix, op->o_req_dn.bv_val,
            desc.bv_val);
    // Tries the schema first, then descriptions already known as proxied. If both fail, the answer
    // is undefinedAttributeType without a text.
    int rc = vds_bv2ad(&desc, &ava.ava_desc, &text);
    if (rc != LDAP_SUCCESS) {
      // Only a name already known as a proxied one stands; client text never adds one.
      ava.ava_desc = nullptr;
      rc = vds_bv2undef_ad(&desc, &ava.ava_desc, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT);
      text = nullptr;
    }
    if (rc != LDAP_SUCCESS) {
      fe_send_result(op, rs, LDAP_UNDEFINED_TYPE, nullptr);
    } else if ((rc = asserted_value_validate_normalize(
                    ava.ava_desc, ava.ava_desc->ad_type->sat_equality,
                    VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ASSERTION_SYNTAX, &value, &ava.ava_value,
                    &text, memctx)) != LDAP_SUCCESS) {
      fe_send_result(op, rs, rc, text);
    } else {
      // The assertion lives on this function's stack, so the pointer is cleared as soon as the
      // slot returns.
      op->orc_assertion = &ava;
      vds_log(VDS_LOG_ARGS, "do_compare: dn (%s) attr (%s) value (%s)\n", op->o_req_dn.bv_val,
              ava.ava_desc->ad_name.bv_val, ava.ava_value.bv_val);
      op->o_bd = frontendDB;
      rs->sr_err = frontendDB->be_info->bi_op_compare(op, rs);
      op->orc_assertion = nullptr;
    }
  }

  fe_free_request_dn(op);
  if (!BER_BVISNULL(&ava.ava_value)) ber_memfree_x(ava.ava_value.bv_val, memctx);
  return rs->sr_err;
}

// Built-in entries are answered first, then a database is selected, and the chain refuses or
// redirects before any value is read. Each branch answers the client once, and o_bd is restored
// after the chain.
int fe_op_compare(Operation *op, Reply *rs) {
  BackendDB *caller = op->o_bd;
  AttributeAssertion *ava = op->orc_assertion;
  const InternalSchema &s = vds_schema;
  bool answered = false;
  int rc = compare_builtin(op, rs, &answered);
  if (answered) return rc;

  op->o_bd = select_backend(&op->o_req_ndn, 0);
  if (op->o_bd == nullptr) {
    BervalArray rewritten = referral_rewrite(default_referral, nullptr, &op->o_req_dn, -1);
    // If the rewrite yields nothing, the configured referral is sent unchanged. The reply only
    // borrows the list: sr_ref is cleared first, then only a rewritten list is freed, because
    // default_referral is shared.
    rs->sr_ref = rewritten != nullptr ? rewritten : default_referral;
    fe_send_result(op, rs, LDAP_REFERRAL, nullptr);
    rs->sr_ref = nullptr;
    if (rewritten != nullptr) ber_bvarray_free(rewritten);
  } else if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  } else if (backend_check_referrals(op, rs) != LDAP_SUCCESS) {
    // Answered by the referral check.
  } else if ((op->o_bd->be_flags & VDS_DBFLAG_SHADOW) != 0 && vds_cids.sc_dontUseCopy != 0 &&
             op->o_ctrl_flags[vds_cids.sc_dontUseCopy] != VDS_CONTROL_ABSENT) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "copy not used");
  } else if (ava->ava_desc == s.si_ad_entryDN) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "entryDN compare not supported");
  } else if (ava->ava_desc == s.si_ad_subschemaSubentry) {
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM, "subschemaSubentry compare not supported");
  } else if (ava->ava_desc == s.si_ad_hasSubordinates &&
             op->o_bd->be_info->bi_has_subordinates != nullptr) {
    fe_send_result(op, rs, compare_has_subordinates(op, ava), nullptr);
  } else {
    // RESULT_CONTINUE is the starting value so that a database without a compare slot takes the
    // same route as one whose slot declines: the values are read through backend_attribute. Any
    // other code means the slot has handled the request, and only the code is kept.
    rc = RESULT_CONTINUE;
    if (op->o_bd->be_info->bi_op_compare != nullptr) {
      rc = op->o_bd->be_info->bi_op_compare(op, rs);
      if (rc != RESULT_CONTINUE) rs->sr_err = rc;
    }
    if (rc == RESULT_CONTINUE) fe_send_result(op, rs, compare_values(op, ava), nullptr);
  }
  op->o_bd = caller;
  return rs->sr_err;
}
