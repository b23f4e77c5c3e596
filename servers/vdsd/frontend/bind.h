// The bind request: its decoder, entered from the dispatch table for the bind tag; the frontend
// database's bind slot, which applies the bind policy and hands simple binds to the database
// that holds the DN and SASL binds to the SASL exchange; and the installation of the identity
// once a database accepted a simple bind.
//
// Part of frontend/. Includes core's operation and reply records.
#pragma once

#include "core/operation.h"
#include "core/reply.h"

// Decodes and runs one BindRequest; every outcome has been sent when it returns. The result
// code, or RESULT_DISCONNECT after a notice of disconnection.
int do_bind(Operation *op, Reply *rs);
// The frontend's bi_op_bind: o_bd is the frontend database on entry and again on return. The
// result code (14 while a SASL exchange goes on, RESULT_DISCONNECT after a notice of
// disconnection); the response has been sent.
int fe_op_bind(Operation *op, Reply *rs);
// Makes the connection the bound identity of a successful non-SASL bind and sends the success
// result: 0.
int fe_op_bind_success(Operation *op, Reply *rs);
