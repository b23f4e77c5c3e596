// The services of other parts that the update and compare handlers call: reading a request's
// controls, rewriting referral lists, building the root DSE, access and attribute queries
// through the database that holds a DN, the discarding response callback, and taking and
// queueing change sequence numbers. Each keeps the signature the rest of the server gives it;
// update_services.cpp holds the least of each that these handlers need (referral_rewrite is
// the LDIF backend's stand-in).
//
// Part of frontend/. Includes core's operation and reply records.
#pragma once

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

struct AttributeDescription;
struct Connection;
struct Entry;

// Reads the request's controls after the request proper: 0, or the failure code (also left in
// rs->sr_err; sent already when send is non-zero).
int get_ctrls(Operation *op, Reply *rs, int send);

// A heap copy of the URLs rewritten for the target DN (scope -1 for requests other than
// searches), or none when nothing is left; the caller frees it with ber_bvarray_free.
BervalArray referral_rewrite(BervalArray in, berval *base, berval *target, int scope);

// A new root DSE entry for the connection (freed with entry_free): 0, or 80.
int root_dse_info(Connection *conn, Entry **entry, const char **text);

// 0 when the operation may exercise the access level on the attribute (the value, when given)
// of the entry (fetched by its DN when none is given), else 50.
int backend_access(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                   berval *nval, AccessLevel access, PrivilegeMask *mask);
// 0 with the normalized values of the attribute of the entry with that DN that pass the access
// check (a NULL-terminated array in operation memory, freed with ber_bvarray_free_x), or an
// LDAP result code with *vals empty. With access level none no checks are made.
int backend_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                      BervalArray *vals, AccessLevel access);

// A response callback that sends nothing: 0.
int vds_null_cb(Operation *op, Reply *rs);

// Writes a new CSN of this server into csn (its bv_len the buffer's capacity on entry): 0, or
// 80 without a buffer. With manage set the CSN is also queued (vds_queue_csn).
int vds_get_csn(Operation *op, berval *csn, int manage);
// Queues the CSN as pending on the operation's database and makes a copy of it o_csn.
void vds_queue_csn(Operation *op, berval *csn);
