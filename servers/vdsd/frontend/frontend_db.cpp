// The frontend database: its static records, their defaults, and entry fetch and release
// through the database that holds a DN.
#include "frontend/frontend_db.h"

#include "access/access.h"
#include "core/backend_queries.h"
#include "core/controls.h"
#include "core/operation.h"
#include "daemon/connections.h"
#include "frontend/abandon.h"
#include "frontend/bind.h"
#include "frontend/extended.h"
#include "frontend/search.h"
#include "frontend/unbind.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

BackendDB frontend_db;
BackendType frontend_type;

constexpr AccessLevel kDefaultAccessRead = 5;
constexpr LimitSet kDefaultLimits = {3600, 0, 500, 0, -1, 0, 0, 0};

// An array of one empty DN and the end mark.
BervalArray empty_suffix() {
  auto *suffix = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
  suffix[0].bv_val = ch_strdup("");
  return suffix;
}

}  // namespace

int frontend_init(void) {
  frontend_db = BackendDB{};
  frontend_type = BackendType{};
  frontendDB = &frontend_db;
  frontend_db.be_self = &frontend_db;
  frontend_db.be_default_access = kDefaultAccessRead;
  frontend_db.be_def_limits = kDefaultLimits;
  ldap_pvt_thread_mutex_init(&frontend_db.be_pending_csn_mutex);
  frontend_db.be_suffix = empty_suffix();
  frontend_db.be_nsuffix = empty_suffix();

  frontend_db.be_info = &frontend_type;
  frontend_type.bi_flags |= VDS_BFLAG_FRONTEND;
  frontend_type.bi_type = "frontend";
  frontend_type.bi_controls = vds_known_controls;
  for (const char *const *oid = frontend_type.bi_controls; *oid != nullptr; ++oid) {
    int cid = 0;
    const int rc = vds_find_control_id(*oid, &cid);
    BER_ASSERT(rc == LDAP_SUCCESS);
    frontend_type.bi_ctrl_flags[cid] = 1;
    frontend_db.be_ctrl_flags[cid] = 1;
  }

  // The request handlers, access and query hooks take their slots as they are built.
  frontend_type.bi_entry_get_rw = fe_entry_get_rw;
  frontend_type.bi_entry_release_rw = fe_entry_release_rw;
  frontend_type.bi_access_allowed = fe_access_allowed;
  frontend_type.bi_acl_group = fe_acl_group;
  frontend_type.bi_acl_attribute = fe_acl_attribute;
  frontend_type.bi_operational = fe_aux_operational;

  // Search, bind, unbind and abandon.
  vds_request_handlers[VDS_OP_SEARCH] = do_search;
  vds_request_handlers[VDS_OP_BIND] = do_bind;
  vds_request_handlers[VDS_OP_UNBIND] = do_unbind;
  vds_request_handlers[VDS_OP_ABANDON] = do_abandon;
  frontend_type.bi_op_search = fe_op_search;
  frontend_type.bi_op_bind = fe_op_bind;
  frontend_type.bi_op_abandon = fe_op_abandon;
  // Add, modify, delete, modify DN and compare.
  update_handlers_init(&frontend_type);
  // Extended operations.
  extended_handlers_init(&frontend_type);
  return 0;
}

int fe_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                    Entry **e) {
  BackendDB *caller = op->o_bd;
  int rc = LDAP_NO_SUCH_OBJECT;
  *e = nullptr;
  op->o_bd = select_backend(ndn, 0);
  if (op->o_bd != nullptr && op->o_bd->be_info->bi_entry_get_rw != nullptr)
    rc = op->o_bd->be_info->bi_entry_get_rw(op, ndn, oc, at, rw, e);
  op->o_bd = caller;
  return rc;
}

int fe_entry_release_rw(Operation *op, Entry *e, int rw) {
  BackendDB *caller = op->o_bd;
  int rc = LDAP_NO_SUCH_OBJECT;
  op->o_bd = select_backend(&e->e_nname, 0);
  if (op->o_bd != nullptr && op->o_bd->be_info->bi_entry_release_rw != nullptr)
    rc = op->o_bd->be_info->bi_entry_release_rw(op, e, rw);
  op->o_bd = caller;
  return rc;
}
