// What the frontend's update handlers share: choosing the database that serves an update and
// the one whose rules apply to it (they differ below a glue superior), the restrictions and
// referral checks, the answers for a DN that no database holds and for a replica's client, the
// question whether an update comes from replication, and the removal of glue entries an update
// left without children.
//
// Part of frontend/. Includes core's backend, operation and reply records.
#pragma once

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"

// The database whose slot is called and the one whose restrictions, referrals, replica marks
// and update DN apply: the same database unless the first carries the glue overlay.
struct UpdateTarget {
  BackendDB *ut_target;
  BackendDB *ut_rules;
};

// True when the normalized DN names the subschema entry.
bool fe_is_schema_dn(const berval &ndn);

// Frees the request DNs in operation memory and clears them.
void fe_free_request_dn(Operation *op);

// Sends the result with that code and text.
void fe_send_result(Operation *op, Reply *rs, int code, const char *text);
// Sends a notice of disconnection with protocolError and the text: RESULT_DISCONNECT.
int fe_send_disconnect(Operation *op, Reply *rs, const char *text);

// Selects the databases for the normalized DN (glued subordinates skipped for the target) and
// runs the restrictions and referral checks on the rules database, leaving it in o_bd: true to
// go on; false once the request has been answered (the default referral rewritten for dn, or
// unwillingToPerform "no global superior knowledge", or the checks' answer).
bool fe_update_select(Operation *op, Reply *rs, berval *ndn, berval *dn, UpdateTarget *t);

// The replica rule on the rules database (in o_bd): true when the update may go on. A single-
// shadow replica refers every requester but its update DN to its update referrals or the
// default referral (rewritten for dn), or refuses with "shadow context; no update referral".
// *replication tells whether the update comes from replication (the update DN of a replica
// that takes updates from it, or a replication consumer): only those bypass the rules on
// operational attributes.
bool fe_update_replica_rule(Operation *op, Reply *rs, berval *dn, bool *replication);

// After a successful removal or rename by the target database: removes each glue parent the
// database reported left without children (o_remove_empty_glue), nearest first and never a
// suffix, as the database's root DN with manageDSAit and without sending anything; the
// request's DNs, requester, controls and callbacks are restored afterwards.
void fe_remove_empty_glue(Operation *op, Reply *rs, BackendDB *target);
