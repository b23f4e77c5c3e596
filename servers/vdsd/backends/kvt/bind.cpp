// Simple bind against a database: the root DN with its configured password first, then the
// userPassword values of the entry the request names.
#include "access/access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/kvt_update.h"
#include "backends/ldif/ldif_services.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

using kvt_ops::entry_is;

namespace {
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap_server_busy";
constexpr char kMethodNotSupported[] = "authentication method not supported";
}  // namespace

// Returns the result code that is also left in rs. Failures are sent from here; success returns
// without a reply sent, on both the root DN path and the entry path.
int store_bind(Operation *op, Reply *rs, OpStore &store) {
  vds_log(VDS_LOG_ARGS, "==> %s_bind: dn: %s\n", store.name(), op->o_req_dn.bv_val);

  // A wrong root password still lets an entry stored under the root DN authenticate itself.
  if (be_rootdn_bind(op, nullptr) == LDAP_SUCCESS) {
    rs->sr_err = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }

  if (store.begin_read(op) != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
    kvt_ops::send_result(op, rs);
    return rs->sr_err;
  }

  // A lock conflict of the look-up is answered by looking again.
  Entry *e = nullptr;
  const int rc = repeat_read(op, store, [&] { return store.find(op, &op->o_req_ndn, &e, 0); });
  if (store.not_found(rc)) {
    // An unknown DN gets the same code as a wrong password, so the reply does not tell whether the
    // entry exists.
    rs->sr_err = LDAP_INVALID_CREDENTIALS;
  } else if (rc == LDAP_BUSY) {
    rs->sr_err = LDAP_BUSY;
    rs->sr_text = kBusy;
  } else if (rc != 0) {
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kInternalError;
  } else {
    // The bound DN is a copy because the entry is given back before the caller reads it. It is set
    // before the checks below, so a failed bind leaves it set too; the result code decides.
    ber_dupbv(&op->orb_bound_dn, &e->e_name);
    if (entry_is(e, vds_schema.si_oc_subentry)) {
      vds_log(VDS_LOG_TRACE, "entry is subentry\n");
      rs->sr_err = LDAP_INVALID_CREDENTIALS;
    } else if (entry_is(e, vds_schema.si_oc_alias)) {
      vds_log(VDS_LOG_TRACE, "entry is alias\n");
      rs->sr_err = LDAP_INVALID_CREDENTIALS;
    } else if (entry_is(e, vds_schema.si_oc_referral)) {
      vds_log(VDS_LOG_TRACE, "entry is referral\n");
      rs->sr_err = LDAP_INVALID_CREDENTIALS;
    } else if (op->orb_method == LDAP_AUTH_SIMPLE) {
      Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_userPassword);
      // The order matters: the password check needs the attribute found. A missing userPassword
      // and a mismatch end in the same code.
      if (a == nullptr ||
          vds_passwd_check(op, e, a, &op->orb_credentials, &rs->sr_text) != 0)
        rs->sr_err = LDAP_INVALID_CREDENTIALS;
      else
        rs->sr_err = LDAP_SUCCESS;
    } else {
      rs->sr_err = LDAP_AUTH_METHOD_NOT_SUPPORTED;
      rs->sr_text = kMethodNotSupported;
    }
  }

  // The entry goes back before the read that produced it ends; the reply is sent after both, so
  // the read is not held open while sending.
  if (e != nullptr) store.give_back(op, e);
  store.end_read(op);
  if (rs->sr_err != LDAP_SUCCESS) {
    kvt_ops::send_result(op, rs);
    if (rs->sr_ref != nullptr) {
      ber_bvarray_free(rs->sr_ref);
      rs->sr_ref = nullptr;
    }
  }
  return rs->sr_err;
}

int kvt_bind(Operation *op, Reply *rs) {
  KvtStore store(op);
  return store_bind(op, rs, store);
}
