// The internal searches of authorisation and SASL: on a caller's database, as a given identity,
// with one callback that takes the replies.
#include "access/access.h"
#include "auth/authz_internal.h"
#include "core/backend.h"
#include "vds/ldap.h"

namespace vds_authz {

// The operation and reply live on this stack frame, so nothing may keep a pointer to them after
// the return. Sharing the caller's header gives the search the same connection and memory context.
int run_internal_search(Operation *op, const InternalSearch &s) {
  Operation search{};
  search.o_hdr = op->o_hdr;
  search.o_controls = op->o_controls;
  search.o_tag = LDAP_REQ_SEARCH;
  search.o_bd = s.be;
  // The base must arrive normalised, since it serves as both forms of the request DN.
  search.o_req_dn = *s.nbase;
  search.o_req_ndn = *s.nbase;
  search.ors_search_scope = s.scope;
  search.ors_deref_aliases = LDAP_DEREF_NEVER;
  search.ors_size_limit = s.size_limit;
  search.ors_time_limit = -1;
  search.ors_attrs_only = s.attrs_only;
  search.ors_attr_list = s.attrs;
  search.ors_filter_tree = s.filter;
  if (s.filter_text != nullptr) search.ors_filter_text = *s.filter_text;
  search.o_authz = *s.identity;
  search.o_no_entry_cache = 1;
  search.o_no_group_cache = 1;
  search.o_auth_check = 1;
  search.o_acl_level = VDS_ACL_AUTH;
  vds_op_time(&search.o_time, &search.o_tincr);
  search.o_callback = s.callback;
  Reply rs{};
  const int rc = s.be->be_info->bi_op_search(&search, &rs);
  return rc;
}

bool escape_filter_value(const berval &in, berval *out, void *ctx) {
  // The copy gives the library a non-const berval. The escaped value is allocated in ctx: a*b
  // becomes a\2ab and no longer acts as a wildcard.
  berval value = in;
  return ldap_bv2escaped_filter_value_x(&value, out, 0, ctx) == 0;
}

}  // namespace vds_authz
