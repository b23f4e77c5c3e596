// The access check's entry point. Until the access rules exist, a database whose type decides
// access itself is asked, and every other request is granted.
#include "access/access.h"

#include "core/operation.h"

int access_allowed_mask(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  PrivilegeMask mask = VDS_ACL_PRIV_ALL;
  int granted = 1;
  if (op != nullptr && op->o_bd != nullptr && op->o_bd->be_info != nullptr &&
      op->o_bd->be_info->bi_access_allowed != nullptr) {
    mask = 0x1;
    granted = op->o_bd->be_info->bi_access_allowed(op, e, desc, val, access, state, &mask);
  } else if (op == nullptr) {
    mask = 0x1;
  }
  if (maskp != nullptr) *maskp = mask;
  return granted;
}
