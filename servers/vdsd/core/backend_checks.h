// The questions the request handlers and the backends ask of a database: suffix, root DN and
// update DN tests, the root-DN simple bind, the control check, the restrictions, requirements
// and security minimums, the referral check, entry fetch and release through a database, and
// the events passed to every database.
//
// Part of core/. Includes core's backend, operation, reply and connection headers.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/backend.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"

// A database's restrictions as they stand. A modify of its monitor entry stores new ones while
// request threads check them, so both go through an atomic view of be_restrictions.
inline std::uint64_t be_restrictions_load(BackendDB *be) {
  return std::atomic_ref<std::uint64_t>(be->be_restrictions).load(std::memory_order_relaxed);
}
inline void be_restrictions_store(BackendDB *be, std::uint64_t mask) {
  std::atomic_ref<std::uint64_t>(be->be_restrictions).store(mask, std::memory_order_relaxed);
}
inline void be_restrictions_add(BackendDB *be, std::uint64_t bits) {
  std::atomic_ref<std::uint64_t>(be->be_restrictions).fetch_or(bits, std::memory_order_relaxed);
}

// 1 when the normalized DN equals one of the database's normalized suffixes, else 0.
int be_issuffix(BackendDB *be, const berval *ndn);
// 1 when the normalized DN lies at or below one of the database's normalized suffixes.
int be_issubordinate(BackendDB *be, const berval *ndn);
// 1 when both the DN and the database's normalized root DN are non-empty and equal.
int be_isroot_dn(BackendDB *be, const berval *ndn);
// The same against the normalized update DN.
int be_isupdate_dn(BackendDB *be, const berval *ndn);
// The database's root DN as given.
berval *be_root_dn(BackendDB *be);
// 1 when the requester is the operation's database's root DN.
int be_isroot(Operation *op);
// 1 when the simple bind names the root DN with the root password.
int be_isroot_pw(Operation *op);
// 1 when the database is updated through its update DN and the requester is that DN.
int be_gulp_update(Operation *op);
// 1 when the update comes from replication: a consumer's internal connection, or the update
// DN of a replica.
int be_shadow_update(Operation *op);

// The root-DN simple bind: RESULT_CONTINUE when the request DN is not the root DN or there is
// no root password; else 0 or 49. With a reply the result is stored in it and logged, a
// failure is sent and a success sets orb_bound_dn to a heap copy of the root DN.
int be_rootdn_bind(Operation *op, Reply *rs);

// Checks every request control against the registry and the database: 0, or 12 with the
// reply's text set. Nothing is sent.
int backend_check_controls(Operation *op, Reply *rs);
// Checks the operation against the frontend's and the database's restrictions, requirements
// and security minimums (the database's control check first). opdata is the mechanism of a
// SASL bind or the OID of an extended request. 0, or the code with the reply's code and text
// set; nothing is sent.
int backend_check_restrictions(Operation *op, Reply *rs, berval *opdata);
// The database type's referral check: 0 or 10 (the hook sends referrals itself); any other
// code is sent here.
int backend_check_referrals(Operation *op, Reply *rs);

// Fetches an entry through the operation's database: 32 without a database, 53 when its type
// cannot fetch, else the slot's result; *e is empty unless the fetch succeeded.
int be_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                    Entry **e);
// Gives such an entry back through the database's type, or frees it when the type has no
// release slot.
int be_entry_release_rw(Operation *op, Entry *e, int rw);

// Calls the unbind slot of every database that has one, with it as the operation's database.
int backend_unbind(Operation *op, Reply *rs);
// Passes a new or a closing connection to every database that takes connection events.
int backend_connection_init(Connection *c);
int backend_connection_destroy(Connection *c);
// The first entry of the whole database through the filtered tool slot.
ID backend_tool_entry_first(BackendDB *be);
