// Reading the cn=config tree: the search over its nodes with the search-access and disclose
// rule, and the entry access other modules use, with its release.
#include <cstring>

#include "access/access.h"
#include "config/config_backend.h"
#include "config/config_tree.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"
#include "core/filter.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

void send_result(Operation *op, Reply *rs, int err) {
  rs->sr_err = err;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

int send_entry(Operation *op, Reply *rs, Entry *e) {
  if (test_filter(op, e, op->ors_filter_tree) != LDAP_COMPARE_TRUE) return LDAP_SUCCESS;
  rs->sr_type = REPLY_ENTRY;
  rs->sr_entry = e;
  rs->sr_attrs = op->ors_attr_list;
  rs->sr_flags = 0;
  const int rc = op->o_hdr->oh_conn->c_send_search_entry(op, rs);
  rs->sr_entry = nullptr;
  rs->sr_attrs = nullptr;
  rs->sr_type = REPLY_RESULT;
  return rc;
}

}  // namespace

int config_send(Operation *op, Reply *rs, ConfigEntryInfo *ce, int siblings) {
  for (; ce != nullptr; ce = ce->cei_sibling) {
    if (int rc = send_entry(op, rs, ce->cei_entry); rc != LDAP_SUCCESS) return rc;
    if (op->ors_search_scope == LDAP_SCOPE_SUBTREE && ce->cei_children != nullptr) {
      if (int rc = config_send(op, rs, ce->cei_children, 1); rc != LDAP_SUCCESS) return rc;
    }
    if (!siblings) break;
  }
  return LDAP_SUCCESS;
}

int config_back_search(Operation *op, Reply *rs) {
  ConfigEntryInfo *deepest = nullptr;
  ConfigEntryInfo *base =
      config_find_base(config_backend_info.cbi_root, &op->o_req_ndn, &deepest);
  if (base == nullptr) {
    if (deepest != nullptr) rs->sr_matched = deepest->cei_entry->e_name.bv_val;
    send_result(op, rs, LDAP_NO_SUCH_OBJECT);
    rs->sr_matched = nullptr;
    return LDAP_NO_SUCH_OBJECT;
  }

  // A requester who may not search the base learns of its existence only with disclose.
  PrivilegeMask mask = 0;
  if (!access_allowed_mask(op, base->cei_entry, vds_schema.si_ad_entry, nullptr, VDS_ACL_SEARCH,
                           nullptr, &mask)) {
    const int rc = (mask & VDS_ACL_PRIV_DISCLOSE) != 0 ? LDAP_INSUFFICIENT_ACCESS
                                                        : LDAP_NO_SUCH_OBJECT;
    send_result(op, rs, rc);
    return rc;
  }

  int rc = LDAP_SUCCESS;
  switch (op->ors_search_scope) {
    case LDAP_SCOPE_BASE:
    case LDAP_SCOPE_SUBTREE:
      rc = config_send(op, rs, base, 0);
      break;
    case LDAP_SCOPE_ONELEVEL:
      for (ConfigEntryInfo *ce = base->cei_children; ce != nullptr && rc == LDAP_SUCCESS;
           ce = ce->cei_sibling)
        rc = config_send(op, rs, ce, 0);
      break;
    default:  // subordinate: nothing is sent
      break;
  }
  send_result(op, rs, rc);
  return rc;
}

int config_back_entry_get(Operation *, berval *ndn, ObjectClass *oc, AttributeDescription *,
                          int, Entry **ent) {
  *ent = nullptr;
  ConfigEntryInfo *ce = config_find_base(config_backend_info.cbi_root, ndn, nullptr);
  if (ce == nullptr) return LDAP_NO_SUCH_OBJECT;
  if (oc != nullptr && !is_entry_objectclass(ce->cei_entry, oc, VDS_OCF_CHECK_SUP))
    return LDAP_NO_SUCH_ATTRIBUTE;
  *ent = ce->cei_entry;
  return LDAP_SUCCESS;
}

int config_entry_release(Operation *, Entry *e, int) {
  // Tree entries belong to their nodes; only an entry outside the tree goes back to the pool.
  if (e != nullptr && e->e_private == nullptr) entry_free(e);
  return 0;
}
