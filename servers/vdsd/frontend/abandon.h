// The abandon request: its decoder, which marks a running operation of the connection
// abandoned or discards a deferred one, and the frontend database's abandon slot, which passes
// the abandon on to every database.
//
// Part of frontend/. Includes core's operation and reply records.
#pragma once

#include "core/operation.h"
#include "core/reply.h"

// The decoder of the abandon tag: 0, the frontend abandon slot's result, a failed control
// parse's code, or RESULT_DISCONNECT; sends nothing but a notice of disconnection.
int do_abandon(Operation *op, Reply *rs);
// The frontend's bi_op_abandon: calls every database's abandon slot (oab_msgid names the
// target); 0. Runs under the connection mutex.
int fe_op_abandon(Operation *op, Reply *rs);
