// Helpers shared by the authorisation and SASL files of access/: the internal searches they
// run on a database, and the escaping of identities put into filters.
//
// Part of auth/; private to it.
#pragma once

#include "core/authz_info.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

struct AttributeName;
struct BackendDB;
struct Filter;

namespace vds_authz {

// The terms of one internal search.
struct InternalSearch {
  BackendDB *be;            // the database searched; its search slot must exist
  berval *nbase;            // normalized base
  int scope;
  Filter *filter;
  berval *filter_text;      // may be empty
  AttributeName *attrs;     // vds_anlist_no_attrs for none
  int attrs_only;
  int size_limit;
  const AuthzInfo *identity;  // whom access control sees
  OpCallback *callback;       // the only callback; sees every reply
};

// Runs the search on an operation that carries op's header (connection, thread, memory), marked
// not to be cached and as an authorisation check: the search slot's result.
int run_internal_search(Operation *op, const InternalSearch &s);

// The value escaped for a filter (RFC 4515) in the memory context; false when it cannot be.
bool escape_filter_value(const berval &in, berval *out, void *ctx);

// The operation's memory context, or none.
inline void *memctx_of(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

}  // namespace vds_authz
