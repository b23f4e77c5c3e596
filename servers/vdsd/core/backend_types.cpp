// Backend types: the list of registered types, their registration (the built-in table first)
// and the resolution of their control lists.
#include <strings.h>

#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend.h"
#include "core/controls.h"
#include "vds/util.h"

BackendType *vds_binfo = nullptr;
BackendTypeList backendInfo = {nullptr, &backendInfo.bil_first};
int nBackendInfo = 0;

namespace {

void append_type(BackendType *bi) {
  bi->bi_next = nullptr;
  *backendInfo.bil_last = bi;
  backendInfo.bil_last = &bi->bi_next;
  ++nBackendInfo;
}

}  // namespace

int backend_init(void) {
  if (nBackendInfo != 0 || backendInfo.bil_first != nullptr) {
    vds_log(VDS_LOG_ANY, "backend_init: already initialized\n");
    return -1;
  }
  for (int row = 0; vds_binfo[row].bi_type != nullptr; ++row) {
    BackendType *bi = &vds_binfo[row];
    BER_ASSERT(bi->bi_init != 0);
    const int rc = bi->bi_init(bi);
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "backend_init: initialized for type \"%s\"\n", bi->bi_type);
      // Undo the rows registered before this one, the last first.
      for (int done = row - 1; done >= 0; --done)
        if (vds_binfo[done].bi_destroy != nullptr) vds_binfo[done].bi_destroy(&vds_binfo[done]);
      return rc;
    }
    append_type(bi);
  }
  return 0;
}

int backend_add(BackendType *bi) {
  if (bi->bi_init == nullptr) {
    vds_log(VDS_LOG_ANY,
            "backend_add: backend type \"%s\" does not have the (mandatory)init function\n",
            bi->bi_type);
    return -1;
  }
  const int rc = bi->bi_init(bi);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "backend_add:  initialization for type \"%s\" failed\n", bi->bi_type);
    return rc;
  }
  backend_init_controls(bi);
  append_type(bi);
  return 0;
}

int backend_init_controls(BackendType *bi) {
  if (bi->bi_controls == nullptr) return 0;
  for (const char *const *oid = bi->bi_controls; *oid != nullptr; ++oid) {
    int cid = 0;
    const int rc = vds_find_control_id(*oid, &cid);
    if (rc != LDAP_SUCCESS) {
      // Types list only registered controls; offline tools may run without some of them.
      if ((vdsMode & VDS_TOOL_MODE) != 0) return -1;
      BER_ASSERT(rc == LDAP_SUCCESS);
    }
    bi->bi_ctrl_flags[cid] = 1;
  }
  return 0;
}

BackendType *backend_info(const char *name) {
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next)
    if (strcasecmp(bi->bi_type, name) == 0) return bi;
  return nullptr;
}
