// The unbind request.
#include "frontend/unbind.h"

#include "base/log.h"
#include "core/backend.h"
#include "core/backend_checks.h"

// Logs the unbind, offers it to the frontend type's slot if one is set, then passes it to the
// databases through backend_unbind.
int do_unbind(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "%s do_unbind\n", op->o_hdr->oh_log_prefix);
  vds_log(VDS_LOG_STATS, "%s UNBIND\n", op->o_hdr->oh_log_prefix);
  if (frontendDB->be_info->bi_op_unbind != nullptr) {
    // The frontend's slot finds its own database in o_bd.
    op->o_bd = frontendDB;
    frontendDB->be_info->bi_op_unbind(op, rs);
    op->o_bd = nullptr;
  }
  backend_unbind(op, rs);
  return 0;
}
