// Questions about entries that may live in any database, also one other than the operation's:
// whether a DN is a member of a group (static or dynamic), what values an attribute of an
// entry has, whether access to an attribute of an entry is granted, and which computed
// operational attributes an entry being sent gets. The wrappers note the calling database on
// the operation and ask the frontend's slots (so global overlays see the call first); the
// frontend's implementations choose the database that holds the entry.
//
// Part of core/. Includes core's backend, operation and reply headers.
#pragma once

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"

// The record a wrapper pushes on o_extra for the length of its call: its key is the wrapper's
// address, and it holds the database that was current when the wrapper was entered.
struct OperationExtraDb {
  OperationExtra oe;
  BackendDB *oe_database;
};

// 0 member; 5 not a member; 16 the group attribute is absent; 32 the group entry is absent; 80
// failure; RESULT_NO_REPLY when the operation was abandoned. The answer is cached on the
// operation (o_groups) unless it is a bind or o_no_group_cache is set.
int backend_group(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                  ObjectClass *group_oc, AttributeDescription *group_at);
// 0 with the normalized values the requester may exercise the level on (a NULL-terminated array
// in operation memory; level none: all values, unchecked); 16 the attribute is absent; 32 the
// entry is absent; 50 no value passes.
int backend_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                      BervalArray *vals, AccessLevel access);
// 0 granted, 50 refused, 32 the attribute is absent, or the fetch's failure. An empty
// description means the entry itself.
int backend_access(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                   berval *val, AccessLevel access, PrivilegeMask *mask);
// Appends the computed operational attributes of the reply's entry to sr_operational_attrs: 0,
// or the failure of the database's operational slot.
int backend_operational(Operation *op, Reply *rs);

// The frontend's slots behind the wrappers (bi_acl_group, bi_acl_attribute, bi_operational).
int fe_acl_group(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                 ObjectClass *group_oc, AttributeDescription *group_at);
int fe_acl_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                     BervalArray *vals, AccessLevel access);
int fe_aux_operational(Operation *op, Reply *rs);

