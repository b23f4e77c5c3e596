// Sending to a client: the writer that flushes one encoded response to a connection with the
// writers of the connection serialised (waiting for the event loop when the socket is full),
// and the senders of results, extended results and the notice of disconnection, which walk the
// operation's callback chain, encode the response in the operation's memory and write it.
//
// Not yet sent by these senders: referrals, SASL server credentials and response controls.
//
// Part of daemon/. Includes core's operation and reply records; any part of the server may
// include it.
#pragma once

#include <cstdint>

#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

// The message the notice of disconnection carries.
inline constexpr const char *VDS_NOTICE_OF_DISCONNECTION = "1.3.6.1.4.1.1466.20036";

// Writes the element to the operation's connection: the bytes written, 0 when the operation is
// abandoned or the connection is not valid or closes, -1 when the connection was lost (it is then
// closing).
std::int64_t send_ldap_ber(Operation *op, BerElement *ber);
// Encodes and writes the reply: RESULT_CONTINUE when it was encoded and handed to the writer,
// RESULT_NO_REPLY when nothing was to be sent, or the result of the callback that stopped the
// chain. Runs the clean-up callbacks and frees what the reply owns in every case.
int send_ldap_response(Operation *op, Reply *rs);
// The result of the operation, and its result line (the connection's result slot).
void vds_send_ldap_result(Operation *op, Reply *rs);
// An extended result (the connection's extended slot).
void vds_send_ldap_extended(Operation *op, Reply *rs);
// The notice of disconnection (code 2, 8 or 52); the caller closes the connection.
void send_ldap_disconnect(Operation *op, Reply *rs);
// Walk the callback chain: the response functions until one does not return RESULT_CONTINUE
// (its result is returned), and all clean-up functions (0).
int vds_response_play(Operation *op, Reply *rs);
int vds_cleanup_play(Operation *op, Reply *rs);
// The response tag of a request tag; 0x30 for requests without a response.
ber_tag_t vds_req2res(ber_tag_t tag);
