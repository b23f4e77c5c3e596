// The search request: its decoder, entered from the dispatch table for the search tag, and the
// frontend database's search slot, which answers the root DSE and the subschema entry itself
// and otherwise hands the search to the database that holds its base.
//
// Part of frontend/. Includes core's operation and reply records.
#pragma once

#include "core/operation.h"
#include "core/reply.h"

// Decodes, checks and logs a SearchRequest, then calls the frontend database's search slot:
// the value left in sr_err (RESULT_DISCONNECT after a notice of disconnection). Everything it
// decoded is freed before it returns.
int do_search(Operation *op, Reply *rs);
// The frontend's bi_op_search: o_bd is the frontend database on entry and again on return;
// sends every result itself unless the database's search slot or referral hook does. sr_err.
int fe_op_search(Operation *op, Reply *rs);
