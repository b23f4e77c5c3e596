// The frontend's slots and the server's request decoders of the updates and compare.
#include "frontend/update_handlers.h"

#include "daemon/connections.h"

void update_handlers_init(BackendType *frontend_type) {
  frontend_type->bi_op_add = fe_op_add;
  frontend_type->bi_op_modify = fe_op_modify;
  frontend_type->bi_op_delete = fe_op_delete;
  frontend_type->bi_op_modrdn = fe_op_modrdn;
  frontend_type->bi_op_compare = fe_op_compare;
  vds_request_handlers[VDS_OP_ADD] = do_add;
  vds_request_handlers[VDS_OP_MODIFY] = do_modify;
  vds_request_handlers[VDS_OP_DELETE] = do_delete;
  vds_request_handlers[VDS_OP_MODRDN] = do_modrdn;
  vds_request_handlers[VDS_OP_COMPARE] = do_compare;
}
