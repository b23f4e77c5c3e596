// Forwarding: the choice of the target database, the loop guard, the swap of the operation's
// database around the target's slot, the answers of the fixed table when there is no target,
// and the response hooks that make replies leave as coming from the relay database.
#include <cstdint>

#include "backends/relay/relay.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "base/request_settings.h"
#include "base/log.h"
#include "frontend/referral.h"
#include "model/entry.h"
#include "vds/ldap.h"

// Column A, then column B, by slot index.
const RelayFailMode relay_fail_modes[RELAY_OP_LAST] = {
    {0xd0000031, 0xd0000031},  // bind: 49, sent
    {0, 0},                    // unbind
    {0xb0000020, 0xd0000035},  // search: 32 or the default referral, sent; 53, sent
    {0xb0000020, 0x80008000},  // compare: ...; the frontend compares itself
    {0xb0000020, 0xd0000035},  // modify
    {0xb0000020, 0xd0000035},  // modrdn
    {0xb0000020, 0xd0000035},  // add
    {0xb0000020, 0xd0000035},  // delete
    {0, 0},                    // abandon
    {0xa0000020, 0xc0000035},  // extended: the same answers, not sent
    {0, 0x8000},               // cancel
    {0, 0},                    // operational attributes
    {0xa0000000, 0x80000000},  // referral check
    {0, 0x8000},               // control check
    {0, 0},                    // entry get
    {0, 0},                    // entry release
    {0, 0},                    // has-subordinates
};

namespace {

// The operation slots of a type record by index; the entry hooks (14 to 16) have signatures
// of their own and are called by name.
constexpr OperationSlot *BackendType::*kOperationSlots[RELAY_OP_CHK_CONTROLS + 1] = {
    &BackendType::bi_op_bind,      &BackendType::bi_op_unbind,    &BackendType::bi_op_search,
    &BackendType::bi_op_compare,   &BackendType::bi_op_modify,    &BackendType::bi_op_modrdn,
    &BackendType::bi_op_add,       &BackendType::bi_op_delete,    &BackendType::bi_op_abandon,
    &BackendType::bi_op_extended,  &BackendType::bi_op_cancel,    &BackendType::bi_operational,
    &BackendType::bi_chk_referrals, &BackendType::bi_chk_controls,
};

constexpr char kLogWouldCallSelf[] = "%s: back-relay for DN=\"%s\" would call self.\n";

// The guard's key: a distinct address per relay database and slot index (the record is wider
// than the index range).
void *guard_key(RelayInfo *ri, int which) {
  static_assert(sizeof(RelayInfo) > RELAY_OP_LAST);
  return static_cast<char *>(static_cast<void *>(ri)) + which;
}

bool guard_present(const Operation *op, RelayInfo *ri, int which) {
  void *key = guard_key(ri, which);
  for (const OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == key) return true;
  return false;
}

// One forwarded call: the guard on o_extra, the relay's callback on o_callback when given,
// and o_bd the target until the call returns; each is unlinked wherever it now is.
class Forwarding {
 public:
  Forwarding(Operation *op, BackendDB *target, int which, RelayCallback *cb)
      : op_(op), relay_(op->o_bd), cb_(cb) {
    if (cb_ != nullptr) {
      cb_->rc_cb.cb_next = op->o_callback;
      op->o_callback = &cb_->rc_cb;
    }
    guard_.oe_key = guard_key(relay_info(relay_), which);
    guard_.oe_next = op->o_extra;
    op->o_extra = &guard_;
    op->o_bd = target;
  }
  ~Forwarding() {
    op_->o_bd = relay_;
    for (OperationExtra **link = &op_->o_extra; *link != nullptr; link = &(*link)->oe_next) {
      if (*link == &guard_) {
        *link = guard_.oe_next;
        break;
      }
    }
    if (cb_ == nullptr) return;
    for (OpCallback **link = &op_->o_callback; *link != nullptr; link = &(*link)->cb_next) {
      if (*link == &cb_->rc_cb) {
        *link = cb_->rc_cb.cb_next;
        break;
      }
    }
  }
  Forwarding(const Forwarding &) = delete;
  Forwarding &operator=(const Forwarding &) = delete;

 private:
  Operation *op_;
  BackendDB *relay_;
  RelayCallback *cb_;
  OperationExtra guard_{};
};

// The default referral, rewritten for the request DN when it can be, as the reply's referrals.
void refer_to_default(Operation *op, Reply *rs) {
  const int scope = op->o_tag == LDAP_REQ_SEARCH ? op->ors_search_scope : LDAP_SCOPE_DEFAULT;
  BervalArray rewritten = referral_rewrite(default_referral, nullptr, &op->o_req_dn, scope);
  if (rewritten == nullptr) {
    rs->sr_ref = default_referral;
  } else {
    rs->sr_ref = rewritten;
    rs->sr_flags |= REPLY_REF_FREE;
  }
}

void send_result_now(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

}  // namespace

BackendDB *relay_back_select_backend(Operation *op, Reply *rs, int which) {
  RelayInfo *ri = relay_info(op->o_bd);
  const std::uint64_t fail = relay_fail_modes[which].rf_no_target;
  int code = static_cast<int>(fail & RELAY_FAIL_CODE_MASK);

  BackendDB *target = ri->ri_target;
  bool by_dn = false;
  if (target == nullptr && !BER_BVISNULL(&op->o_req_ndn)) {
    target = select_backend(&op->o_req_ndn, 1);
    by_dn = true;
  }

  if (target != nullptr) {
    if (!guard_present(op, ri, which)) return target;
    vds_log(VDS_LOG_ANY, kLogWouldCallSelf, op->o_hdr->oh_log_prefix,
            op->o_req_dn.bv_val != nullptr ? op->o_req_dn.bv_val : "");
  } else if (by_dn && (fail & RELAY_FAIL_REFERRAL) != 0 && default_referral != nullptr &&
             rs != nullptr) {
    refer_to_default(op, rs);
    code = LDAP_REFERRAL;
  }

  if (rs != nullptr && (fail & RELAY_FAIL_SET_RC) != 0) {
    rs->sr_err = code;
    if ((fail & RELAY_FAIL_SEND) != 0) send_result_now(op, rs);
  }
  return nullptr;
}

int relay_back_op(Operation *op, Reply *rs, int which) {
  const std::uint64_t fail = relay_fail_modes[which].rf_no_slot;
  int rc = static_cast<int>(fail & RELAY_FAIL_CODE_MASK);

  BackendDB *target = relay_back_select_backend(op, rs, which);
  if (target == nullptr) return (fail & RELAY_FAIL_RETURN_REPLY) != 0 ? rs->sr_err : rc;

  if (OperationSlot *slot = target->be_info->*kOperationSlots[which]; slot != nullptr) {
    RelayCallback cb{{nullptr, relay_back_response_cb, nullptr, op->o_bd}, nullptr};
    Forwarding call(op, target, which, &cb);
    rc = slot(op, rs);
  } else if ((fail & RELAY_FAIL_SET_RC_B) != 0) {
    rs->sr_err = rc;
    if (rc == LDAP_UNWILLING_TO_PERFORM) rs->sr_text = RELAY_TEXT_NOT_SUPPORTED;
    if ((fail & RELAY_FAIL_SEND) != 0) send_result_now(op, rs);
  }
  return rc;
}

int relay_back_response_cb(Operation *op, Reply *) {
  auto *cb = reinterpret_cast<RelayCallback *>(op->o_callback);
  cb->rc_cb.cb_cleanup = relay_back_cleanup_cb;
  cb->rc_target = op->o_bd;
  op->o_bd = static_cast<BackendDB *>(cb->rc_cb.cb_private);
  return RESULT_CONTINUE;
}

int relay_back_cleanup_cb(Operation *op, Reply *) {
  auto *cb = reinterpret_cast<RelayCallback *>(op->o_callback);
  op->o_bd = cb->rc_target;
  return RESULT_CONTINUE;
}

// ---- The type's slots --------------------------------------------------------------------------

int relay_back_op_bind(Operation *op, Reply *rs) {
  // The relay database's own root DN binds here, without the target.
  if (be_rootdn_bind(op, rs) != RESULT_CONTINUE) return rs->sr_err;
  return relay_back_op(op, rs, RELAY_OP_BIND);
}

int relay_back_op_search(Operation *op, Reply *rs) { return relay_back_op(op, rs, RELAY_OP_SEARCH); }
int relay_back_op_compare(Operation *op, Reply *rs) {
  return relay_back_op(op, rs, RELAY_OP_COMPARE);
}
int relay_back_op_modify(Operation *op, Reply *rs) { return relay_back_op(op, rs, RELAY_OP_MODIFY); }
int relay_back_op_modrdn(Operation *op, Reply *rs) { return relay_back_op(op, rs, RELAY_OP_MODRDN); }
int relay_back_op_add(Operation *op, Reply *rs) { return relay_back_op(op, rs, RELAY_OP_ADD); }
int relay_back_op_delete(Operation *op, Reply *rs) { return relay_back_op(op, rs, RELAY_OP_DELETE); }
int relay_back_op_extended(Operation *op, Reply *rs) {
  return relay_back_op(op, rs, RELAY_OP_EXTENDED);
}
int relay_back_operational(Operation *op, Reply *rs) {
  return relay_back_op(op, rs, RELAY_OP_OPERATIONAL);
}

int relay_back_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at,
                            int rw, Entry **e) {
  BackendDB *target = relay_back_select_backend(op, nullptr, RELAY_OP_ENTRY_GET);
  if (target == nullptr || target->be_info->bi_entry_get_rw == nullptr)
    return LDAP_NO_SUCH_OBJECT;
  EntryGetFunc *get = target->be_info->bi_entry_get_rw;
  Forwarding call(op, target, RELAY_OP_ENTRY_GET, nullptr);
  return get(op, ndn, oc, at, rw, e);
}

int relay_back_entry_release_rw(Operation *op, Entry *e, int rw) {
  BackendDB *target = relay_back_select_backend(op, nullptr, RELAY_OP_ENTRY_RELEASE);
  if (target != nullptr && target->be_info->bi_entry_release_rw != nullptr) {
    EntryReleaseFunc *release = target->be_info->bi_entry_release_rw;
    Forwarding call(op, target, RELAY_OP_ENTRY_RELEASE, nullptr);
    return release(op, e, rw);
  }
  // An entry no backend made is the caller's to free.
  if (e->e_private == nullptr) {
    entry_free(e);
    return LDAP_SUCCESS;
  }
  return LDAP_UNWILLING_TO_PERFORM;
}

int relay_back_has_subordinates(Operation *op, Entry *e, int *has_subordinates) {
  BackendDB *target = relay_back_select_backend(op, nullptr, RELAY_OP_HAS_SUBORDINATES);
  if (target == nullptr || target->be_info->bi_has_subordinates == nullptr) return LDAP_OTHER;
  HasSubordinatesFunc *has = target->be_info->bi_has_subordinates;
  Forwarding call(op, target, RELAY_OP_HAS_SUBORDINATES, nullptr);
  return has(op, e, has_subordinates);
}
