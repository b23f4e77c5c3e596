// The walks behind the slots of an overlay stack: operations, replies, the database life
// cycle, entry fetch and release, access checks and connection events. The walks that serve
// requests work on a copy of the operation's database record (marked VDS_DBFLAG_OVERLAY) whose
// be_info names the layer being called, so that worker threads never change the shared record;
// only closing and destroying, which no request runs beside, name the layers in the record.
#include "core/access_check.h"
#include "core/operation.h"
#include "core/overlay_stack.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

const char overlay_stack_type[] = "over";

namespace {

// The operation slots in walk order, and what a walk answers when no layer handles the slot.
OperationSlot *BackendType::*const kOpSlots[VDS_OP_WALK_LAST] = {
    &BackendType::bi_op_bind,       &BackendType::bi_op_unbind,    &BackendType::bi_op_search,
    &BackendType::bi_op_compare,    &BackendType::bi_op_modify,    &BackendType::bi_op_modrdn,
    &BackendType::bi_op_add,        &BackendType::bi_op_delete,    &BackendType::bi_op_abandon,
    &BackendType::bi_op_extended,   &BackendType::bi_op_cancel,    &BackendType::bi_operational,
    &BackendType::bi_chk_referrals, &BackendType::bi_chk_controls,
};
constexpr int kDefaultResults[VDS_OP_WALK_LAST] = {
    LDAP_UNWILLING_TO_PERFORM,  // bind
    LDAP_UNWILLING_TO_PERFORM,  // unbind
    LDAP_UNWILLING_TO_PERFORM,  // search
    RESULT_CONTINUE,            // compare: left to the caller
    LDAP_UNWILLING_TO_PERFORM,  // modify
    LDAP_UNWILLING_TO_PERFORM,  // modify DN
    LDAP_UNWILLING_TO_PERFORM,  // add
    LDAP_UNWILLING_TO_PERFORM,  // delete
    LDAP_UNWILLING_TO_PERFORM,  // abandon
    LDAP_UNWILLING_TO_PERFORM,  // extended
    LDAP_UNWILLING_TO_PERFORM,  // cancel
    LDAP_SUCCESS,               // operational attributes
    LDAP_SUCCESS,               // referral check
    RESULT_CONTINUE,            // control check: the caller runs the generic one
};

bool is_walk_copy(const BackendDB *be) { return (be->be_flags & VDS_DBFLAG_OVERLAY) != 0; }

// Makes the operation's database a walk copy in *copy, unless it is one already; restores the
// caller's record (and the copy's type when it was reused) when it goes out of scope.
class WalkCopy {
 public:
  WalkCopy(Operation *op, bool always_fresh = false)
      : op_(op), caller_(op->o_bd), caller_info_(op->o_bd->be_info) {
    if (always_fresh || !is_walk_copy(caller_)) make_copy();
  }
  // Copies only when asked (the entry and access walks copy at their first instance).
  struct Lazy {};
  WalkCopy(Operation *op, Lazy) : op_(op), caller_(op->o_bd), caller_info_(op->o_bd->be_info) {}
  ~WalkCopy() {
    op_->o_bd = caller_;
    if (is_walk_copy(caller_)) caller_->be_info = caller_info_;
  }
  WalkCopy(const WalkCopy &) = delete;
  WalkCopy &operator=(const WalkCopy &) = delete;

  void ensure() {
    if (!is_walk_copy(op_->o_bd)) make_copy();
  }
  bool exists() const { return is_walk_copy(op_->o_bd); }
  BackendDB *db() const { return op_->o_bd; }

 private:
  void make_copy() {
    copy_ = *caller_;
    copy_.be_flags |= VDS_DBFLAG_OVERLAY;
    op_->o_bd = &copy_;
  }

  Operation *op_;
  BackendDB *caller_;
  BackendType *caller_info_;
  BackendDB copy_;
};

int over_back_response(Operation *op, Reply *rs);

// The operation slots of the stack.
template <int Which>
int over_op(Operation *op, Reply *rs) {
  BER_ASSERT(op->o_bd != NULL);
  OverlayStack *os = overlay_stack_of(op->o_bd);
  WalkCopy walk(op);
  OpCallback cb = {op->o_callback, over_back_response, nullptr, os};
  op->o_callback = &cb;
  const int rc = overlay_op_walk(op, rs, Which, os, os->os_first);
  for (OpCallback **link = &op->o_callback; *link != nullptr; link = &(*link)->cb_next) {
    if (*link == &cb) {
      *link = cb.cb_next;
      break;
    }
  }
  return rc;
}

// The framework's response callback: the reply passes the stack's response hooks in order.
int over_back_response(Operation *op, Reply *rs) {
  BER_ASSERT(op->o_bd != NULL);
  auto *os = static_cast<OverlayStack *>(op->o_callback->cb_private);
  WalkCopy walk(op, true);
  int rc = RESULT_CONTINUE;
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) {
    if (on->ov_response == nullptr) continue;
    walk.db()->be_info = on;
    rc = on->ov_response(op, rs);
    if (rc != RESULT_CONTINUE) break;
  }
  return rc == RESULT_BYPASS ? RESULT_CONTINUE : rc;
}

int over_db_open(BackendDB *be, SetupReply *cr) {
  OverlayStack *os = overlay_stack_of(be);
  // Changes the slots make to the record stay on the copy.
  BackendDB db = *be;
  db.be_flags |= VDS_DBFLAG_OVERLAY;
  int rc = 0;
  if (os->os_orig_type->bi_db_open != nullptr) {
    db.be_info = os->os_orig_type;
    rc = os->os_orig_type->bi_db_open(&db, cr);
  }
  for (OverlayInstance *on = os->os_first; on != nullptr && rc == 0; on = on->ov_next) {
    if (on->bi_db_open == nullptr) continue;
    db.be_info = on;
    rc = on->bi_db_open(&db, cr);
  }
  return rc;
}

int over_db_close(BackendDB *be, SetupReply *cr) {
  OverlayStack *os = overlay_stack_of(be);
  int rc = 0;
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) {
    if (on->bi_db_close == nullptr) continue;
    be->be_info = on;
    rc = on->bi_db_close(be, cr);
    if (rc != 0) break;
  }
  if (os->os_orig_type->bi_db_close != nullptr) {
    be->be_info = os->os_orig_type;
    rc = os->os_orig_type->bi_db_close(be, cr);
  }
  be->be_info = os;
  return rc;
}

int over_db_destroy(BackendDB *be, SetupReply *cr) {
  OverlayStack *os = overlay_stack_of(be);
  BackendType *orig = os->os_orig_type;
  be->be_info = orig;
  int rc = orig->bi_db_destroy != nullptr ? orig->bi_db_destroy(be, cr) : 0;
  for (OverlayInstance *on = os->os_first; on != nullptr && rc == 0; on = on->ov_next) {
    if (on->bi_db_destroy == nullptr) continue;
    be->be_info = on;
    rc = on->bi_db_destroy(be, cr);
  }
  be->be_info = orig;
  for (OverlayInstance *on = os->os_first; on != nullptr;) {
    OverlayInstance *next = on->ov_next;
    ch_free(on);
    on = next;
  }
  ch_free(os);
  return rc;
}

// Entry fetch from the given instance on, then the type below the stack.
int entry_get_walk(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                   Entry **e, OverlayStack *os, OverlayInstance *on) {
  WalkCopy walk(op, WalkCopy::Lazy{});
  int rc = RESULT_CONTINUE;
  for (; on != nullptr; on = on->ov_next) {
    if (on->bi_entry_get_rw == nullptr) continue;
    walk.ensure();
    walk.db()->be_info = on;
    rc = on->bi_entry_get_rw(op, ndn, oc, at, rw, e);
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_CONTINUE) {
    if (walk.exists()) walk.db()->be_info = os->os_orig_type;
    if (os->os_orig_type->bi_entry_get_rw != nullptr)
      rc = os->os_orig_type->bi_entry_get_rw(op, ndn, oc, at, rw, e);
  }
  return rc == RESULT_CONTINUE ? LDAP_UNWILLING_TO_PERFORM : rc;
}

int entry_release_walk(Operation *op, Entry *e, int rw, OverlayStack *os, OverlayInstance *on) {
  WalkCopy walk(op, WalkCopy::Lazy{});
  int rc = RESULT_CONTINUE;
  for (; on != nullptr; on = on->ov_next) {
    if (on->bi_entry_release_rw == nullptr) continue;
    walk.ensure();
    walk.db()->be_info = on;
    rc = on->bi_entry_release_rw(op, e, rw);
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_CONTINUE) {
    if (walk.exists()) walk.db()->be_info = os->os_orig_type;
    if (os->os_orig_type->bi_entry_release_rw != nullptr)
      rc = os->os_orig_type->bi_entry_release_rw(op, e, rw);
  }
  if (rc == RESULT_CONTINUE) {
    // Nobody holds the entry: it goes back to the pool.
    entry_free(e);
    rc = LDAP_SUCCESS;
  }
  return rc;
}

int over_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                      Entry **e) {
  BER_ASSERT(op->o_bd != NULL);
  OverlayStack *os = overlay_stack_of(op->o_bd);
  return entry_get_walk(op, ndn, oc, at, rw, e, os, os->os_first);
}

int over_entry_release_rw(Operation *op, Entry *e, int rw) {
  BER_ASSERT(op->o_bd != NULL);
  OverlayStack *os = overlay_stack_of(op->o_bd);
  return entry_release_walk(op, e, rw, os, os->os_first);
}

// Access decisions. Reached through a global overlay for a database whose type decides
// nothing, the walk goes over the frontend's stack.
int over_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  BER_ASSERT(op->o_bd != NULL);
  BackendDB *be = op->o_bd;
  OverlayStack *os;
  if (overlay_is_over(be) && be->be_info->bi_access_allowed != nullptr) {
    os = overlay_stack_of(be);
  } else {
    BER_ASSERT(overlay_is_over(frontendDB));
    os = overlay_stack_of(frontendDB);
  }
  WalkCopy walk(op, WalkCopy::Lazy{});
  int rc = RESULT_CONTINUE;
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) {
    if (on->bi_access_allowed == nullptr) continue;
    walk.ensure();
    walk.db()->be_info = on;
    rc = on->bi_access_allowed(op, e, desc, val, access, state, maskp);
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_CONTINUE) {
    // The type below decides, or else the database's own rules do, as they would for the
    // database without overlays.
    AccessAllowedFunc *below = os->os_orig_type->bi_access_allowed != nullptr
                                   ? os->os_orig_type->bi_access_allowed
                                   : vds_access_default;
    if (walk.exists()) walk.db()->be_info = os->os_orig_type;
    if (below != nullptr) rc = below(op, e, desc, val, access, state, maskp);
  }
  // Nothing decided: refused.
  return rc == RESULT_CONTINUE ? 0 : rc;
}

// Connection events pass every instance, then the type below.
template <ConnectionEventFunc *BackendType::*Slot>
int over_connection_event(BackendDB *bd, Connection *c) {
  BER_ASSERT(bd != NULL);
  OverlayStack *os = overlay_stack_of(bd);
  BackendDB db = *bd;
  db.be_flags |= VDS_DBFLAG_OVERLAY;
  int rc = RESULT_CONTINUE;
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) {
    if (on->*Slot == nullptr) continue;
    db.be_info = on;
    rc = (on->*Slot)(&db, c);
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_CONTINUE && os->os_orig_type->*Slot != nullptr) {
    db.be_info = os->os_orig_type;
    rc = (os->os_orig_type->*Slot)(&db, c);
  }
  return rc == RESULT_CONTINUE ? LDAP_UNWILLING_TO_PERFORM : rc;
}

}  // namespace

int overlay_op_walk(Operation *op, Reply *rs, int which, OverlayStack *os, OverlayInstance *on) {
  OperationSlot *BackendType::*slot = kOpSlots[which];
  int rc = RESULT_CONTINUE;
  for (; on != nullptr; on = on->ov_next) {
    if (on->*slot == nullptr) continue;
    op->o_bd->be_info = on;
    rc = (on->*slot)(op, rs);
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_BYPASS) rc = RESULT_CONTINUE;
  if (rc == RESULT_CONTINUE && os->os_orig_type->*slot != nullptr) {
    op->o_bd->be_info = os->os_orig_type;
    rc = (os->os_orig_type->*slot)(op, rs);
  }
  if (rc == RESULT_CONTINUE) rc = kDefaultResults[which];
  if (rc == LDAP_UNWILLING_TO_PERFORM) {
    // No reply will come: clean up the callbacks overlays pushed in expectation of one.
    while (op->o_callback != nullptr && op->o_callback->cb_response != over_back_response) {
      OpCallback *next = op->o_callback->cb_next;
      if (op->o_callback->cb_cleanup != nullptr) op->o_callback->cb_cleanup(op, rs);
      op->o_callback = next;
    }
  }
  return rc;
}

int overlay_entry_get_ov(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at,
                         int rw, Entry **e, OverlayInstance *on) {
  return entry_get_walk(op, ndn, oc, at, rw, e, on->ov_stack, on);
}

int overlay_entry_release_ov(Operation *op, Entry *e, int rw, OverlayInstance *on) {
  return entry_release_walk(op, e, rw, on->ov_stack, on);
}

int overlay_callback_after_backover(Operation *op, OpCallback *sc, int append) {
  OpCallback **link = &op->o_callback;
  for (; *link != nullptr; link = &(*link)->cb_next) {
    if ((*link)->cb_response == over_back_response) {
      sc->cb_next = (*link)->cb_next;
      (*link)->cb_next = sc;
      return 0;
    }
  }
  if (!append) return 1;
  *link = sc;
  return 0;
}

int overlay_is_over(BackendDB *be) { return be->be_info->bi_type == overlay_stack_type ? 1 : 0; }

void overlay_stack_install(OverlayStack *os) {
  os->bi_type = overlay_stack_type;
  os->bi_private = os;
  os->bi_db_config = over_db_config;
  os->bi_db_open = over_db_open;
  os->bi_db_close = over_db_close;
  os->bi_db_destroy = over_db_destroy;
  os->bi_op_bind = over_op<VDS_OP_WALK_BIND>;
  os->bi_op_unbind = over_op<VDS_OP_WALK_UNBIND>;
  os->bi_op_search = over_op<VDS_OP_WALK_SEARCH>;
  os->bi_op_compare = over_op<VDS_OP_WALK_COMPARE>;
  os->bi_op_modify = over_op<VDS_OP_WALK_MODIFY>;
  os->bi_op_modrdn = over_op<VDS_OP_WALK_MODRDN>;
  os->bi_op_add = over_op<VDS_OP_WALK_ADD>;
  os->bi_op_delete = over_op<VDS_OP_WALK_DELETE>;
  os->bi_op_abandon = over_op<VDS_OP_WALK_ABANDON>;
  os->bi_op_extended = over_op<VDS_OP_WALK_EXTENDED>;
  os->bi_op_cancel = over_op<VDS_OP_WALK_CANCEL>;
  os->bi_operational = over_op<VDS_OP_WALK_OPERATIONAL>;
  os->bi_chk_referrals = over_op<VDS_OP_WALK_REFERRALS>;
  os->bi_chk_controls = over_op<VDS_OP_WALK_CONTROLS>;
  os->bi_entry_get_rw = over_entry_get_rw;
  os->bi_entry_release_rw = over_entry_release_rw;
  os->bi_access_allowed = over_access_allowed;
  os->bi_connection_init = over_connection_event<&BackendType::bi_connection_init>;
  os->bi_connection_destroy = over_connection_event<&BackendType::bi_connection_destroy>;
}
