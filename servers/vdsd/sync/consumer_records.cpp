// What every part of the consumer shares: the names of the sync states for log lines and the
// response callback of the consumer's own writes.
#include "base/log.h"
#include "sync/syncrepl.h"

const char *syncrepl_state2str(int state) {
  switch (state) {
    case VDS_SYNC_PRESENT:
      return "PRESENT";
    case VDS_SYNC_ADD:
      return "ADD";
    case VDS_SYNC_MODIFY:
      return "MODIFY";
    case VDS_SYNC_DELETE:
      return "DELETE";
    default:
      return "UNKNOWN";
  }
}

int null_callback(Operation *, Reply *rs) {
  switch (rs->sr_err) {
    case LDAP_SUCCESS:
    case LDAP_REFERRAL:
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_NOT_ALLOWED_ON_NONLEAF:
    case LDAP_ALREADY_EXISTS:
      break;
    default:
      vds_log(VDS_LOG_ANY, "null_callback : error code 0x%x\n", rs->sr_err);
      break;
  }
  return LDAP_SUCCESS;
}
