// The operation slots of the bdb and hdb types: the shared operation logic on the Berkeley DB
// store, and the referral check, which the kvt type does not have.
#include "backends/bdb/bdb_store.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap server busy";
constexpr char kBadReferral[] = "bad referral object";
constexpr ber_tag_t kSearchRequest = 0x63;
}  // namespace

// The store lives on the stack for one call. However the shared logic returns, its destructor
// unlinks the store's record from the operation, aborts a parent transaction still open and puts
// back its reader; the slots below rely on the same.
int bdb_bind(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_bind(op, rs, store);
}

int bdb_compare(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_compare(op, rs, store);
}

int bdb_add(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_add(op, rs, store);
}

int bdb_delete(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_delete(op, rs, store);
}

int bdb_modify(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_modify(op, rs, store);
}

int bdb_modrdn(Operation *op, Reply *rs) {
  BdbStore store(op);
  return store_modrdn(op, rs, store);
}

int bdb_hasSubordinates(Operation *op, Entry *e, int *hasSubordinates) {
  if (e == nullptr) return LDAP_OTHER;
  // An entry not attached to this database's cache (a copy) is fetched again by its DN.
  Entry *fetched = nullptr;
  // Only an entry fetched here is released at the end; the caller's own entry stays the caller's.
  if (e->e_private == nullptr) {
    if (be_entry_get_rw(op, &e->e_nname, nullptr, nullptr, 0, &fetched) != LDAP_SUCCESS ||
        fetched == nullptr)
      return LDAP_OTHER;
    // The store takes e_private as the entry's cache node, so a fetched entry still without one is
    // released and refused.
    if (fetched->e_private == nullptr) {
      be_entry_release_rw(op, fetched, 0);
      return LDAP_OTHER;
    }
    e = fetched;
  }
  int rc = 0;
  {
    // The inner block destroys the store, and so drops its reader, before the fetched entry is
    // released.
    BdbStore store(op);
    rc = store_has_subordinates(op, e, hasSubordinates, store);
  }
  if (fetched != nullptr) be_entry_release_rw(op, fetched, 0);
  return rc;
}

int bdb_operational(Operation *op, Reply *rs) {
  return store_operational(op, rs, bdb_hasSubordinates);
}

int bdb_extended(Operation *op, Reply *rs) { return kvt_extended(op, rs); }

// LDAP_SUCCESS lets the operation go on. LDAP_REFERRAL means the result was already sent here; for
// other codes nothing was sent, and the code is only returned.
int bdb_referrals(Operation *op, Reply *rs) {
  if (op->o_tag == kSearchRequest ||
      kvt_ops::control_state(op, vds_cids.sc_manageDSAit) != 0)
    return LDAP_SUCCESS;
  BdbStore store(op);
  if (store.begin_read(op) != 0) return LDAP_OTHER;

  Entry *e = nullptr;
  // With matched set to 1, a failed look-up can still yield the nearest existing ancestor in e,
  // held like a found entry.
  const int rc = repeat_read(op, store, [&] { return store.find(op, &op->o_req_ndn, &e, 1); });
  // Busy arises when this check reads inside a write in progress on the operation: renew_read
  // leaves the conflict for that write to retry.
  if (rc == LDAP_BUSY) {
    rs->sr_text = kBusy;
    return LDAP_BUSY;
  }
  // On these failures find leaves e null, so there is no entry to give back.
  if (rc != 0 && !store.not_found(rc)) {
    vds_log(VDS_LOG_TRACE, "%s_referrals: dn2entry failed: %s (%d)\n", store.name(),
            store.error_text(rc), rc);
    rs->sr_text = kInternalError;
    return LDAP_OTHER;
  }

  int result = LDAP_SUCCESS;
  if (store.not_found(rc)) {
    char *matched = nullptr;
    if (e != nullptr) {
      vds_log(VDS_LOG_TRACE, "%s_referrals: tag=%lu target=\"%s\" matched=\"%s\"\n",
              store.name(), static_cast<unsigned long>(op->o_tag), op->o_req_dn.bv_val,
              e->e_name.bv_val);
      // If ou=x is a referral entry and cn=a,ou=x is asked for but absent, e is ou=x and the
      // client is referred onward.
      if (kvt_ops::entry_is(e, vds_schema.si_oc_referral)) {
        result = LDAP_OTHER;
        rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
        // The name is copied because the entry is given back before the result is sent.
        if (rs->sr_ref != nullptr) matched = kvt_ops::op_strdup(op, e->e_name.bv_val);
      }
      store.give_back(op, e);
    }
    if (rs->sr_ref != nullptr) {
      rs->sr_matched = matched;
      rs->sr_err = result = LDAP_REFERRAL;
      kvt_ops::send_result(op, rs);
      ber_bvarray_free(rs->sr_ref);
      rs->sr_ref = nullptr;
    }
    rs->sr_matched = nullptr;
    if (matched != nullptr) vds_sl_free(matched, op->o_hdr->oh_tmp_memctx);
    return result;
  }

  if (kvt_ops::entry_is(e, vds_schema.si_oc_referral)) {
    BervalArray refs = get_entry_referrals(op, e);
    rs->sr_ref = referral_rewrite(refs, &e->e_name, &op->o_req_dn, -1);
    vds_log(VDS_LOG_TRACE, "%s_referrals: tag=%lu target=\"%s\" matched=\"%s\"\n", store.name(),
            static_cast<unsigned long>(op->o_tag), op->o_req_dn.bv_val,
            e->e_name.bv_val);
    // No copy is needed here: the entry is held until after the send, and the pointer is cleared
    // before it is given back.
    rs->sr_matched = e->e_name.bv_val;
    if (rs->sr_ref != nullptr) {
      rs->sr_err = result = LDAP_REFERRAL;
      kvt_ops::send_result(op, rs);
      ber_bvarray_free(rs->sr_ref);
      rs->sr_ref = nullptr;
    } else {
      result = LDAP_OTHER;
      rs->sr_text = kBadReferral;
    }
    rs->sr_matched = nullptr;
    ber_bvarray_free(refs);
  }
  store.give_back(op, e);
  return result;
}
