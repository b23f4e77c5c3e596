// The unbind request: its decoder lets every database drop its state for the connection; the
// server core then closes the connection.
//
// Part of frontend/. Includes core's operation and reply records.
#pragma once

#include "core/operation.h"
#include "core/reply.h"

// The decoder of the unbind tag: 0; sends nothing.
int do_unbind(Operation *op, Reply *rs);
