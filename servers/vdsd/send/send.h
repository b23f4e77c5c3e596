// Sending to a client: the writer that flushes one encoded response to a connection with the
// writers of the connection serialised (waiting for the event loop when the socket is full);
// the senders of results, bind responses with SASL credentials, extended and intermediate
// responses and the notice of disconnection, which walk the operation's callback chain, encode
// the response in the operation's memory and write it; the senders of search entries and
// references; the pre-read and post-read response controls; the callback-chain walks and the
// entry ownership of a reply; and the texts and code tables of results.
//
// Part of send/. Includes core's operation and reply records; any part of the server may
// include it.
#pragma once

#include <cstdint>

#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

struct OverlayInstance;

// The message the notice of disconnection carries.
inline constexpr const char *VDS_NOTICE_OF_DISCONNECTION = "1.3.6.1.4.1.1466.20036";

// ---- The writer ----------------------------------------------------------------------------

// The daemon's writer (and the connection table's closing), which stands above the senders and
// puts itself here at start-up: the senders reach the functions below only through it.
struct ConnectionWriter {
  std::int64_t (*send_ber)(Operation *op, BerElement *ber);           // send_ldap_ber
  std::int64_t (*send_ber_handover)(Operation *op, BerElement *ber);  // ..._handover
  std::int64_t (*send_ber_more)(Operation *op, BerElement *ber);      // ..._more
  std::int64_t (*send_ber_gathered)(Operation *op, BerElement *ber);  // ..._gathered
  void (*closing)(Connection *c, const char *why);                    // connection_closing
};
extern ConnectionWriter vds_connection_writer;

// Writes the element to the operation's connection: the bytes written, 0 when the operation is
// abandoned or the connection is not valid or closes, -1 when the connection was lost (it is then
// closing).
std::int64_t send_ldap_ber(Operation *op, BerElement *ber);
// The same for a response that cannot change how the connection's bytes are carried (no bind,
// StartTLS or notice of disconnection): while another writer is sending, the bytes are left
// to it (copied), which sends them right after its own, and the call returns at once.
std::int64_t send_ldap_ber_handover(Operation *op, BerElement *ber);
// The same for a response that the operation's next one follows at once (a search entry
// before its result): when the calling thread runs the operation's request handler, the bytes
// wait on the thread (tens of KiB at most) until its next response to the connection or the end
// of the handler; then they are left to the writer that is sending, or wait in the connection
// until the next response of any operation there, or the end of the handler, sends them in one
// write. Otherwise as the hand-over.
std::int64_t send_ldap_ber_more(Operation *op, BerElement *ber);
// The same for a search entry that more entries or the result follow: when the calling thread
// runs the operation's request handler, entries gather on the thread and leave in pieces of
// tens of KiB, or once a piece's first entry has waited a few milliseconds when the next one
// comes, or with the handler's next other response or its end. Otherwise as the hand-over.
std::int64_t send_ldap_ber_gathered(Operation *op, BerElement *ber);
// Around an operation's request handler on a worker: what the handler's responses left waiting
// in the connection is sent at its end.
void connection_handler_begin(Operation *op);
void connection_handler_end(Operation *op);
// Whether the calling thread keeps responses of its handler for the connection.
bool connection_handler_kept(const Connection *c);
// The end of the handler without the sending, taking the connection's write lock once at most
// (the caller holds c_mutex): what the handler kept joins the connection's output, and when
// responses wait there (its own, or those an operation that ended before left) the result
// tells the caller what to do. How long they may wait: not at all (the caller sends them now,
// connection_send_held, without c_mutex; so too when they could not join the output); for a
// pool thread to send them (unless the connection's next writer takes them along); or for the
// end of the connection's next operation, which the calling thread runs itself at once while
// a pool task of the connection is queued that sends them if they still wait when it runs
// (connection_send_held_if_idle).
enum class HeldWait {
  kNo,
  kTask,
  kNextOperation,
};
enum class HeldOutput {
  kNone,         // nothing waits
  kSendNow,      // connection_send_held
  kTaskQueued,   // a pool task that sends them is queued already
  kQueueTask,    // marked for a task: connection_queue_held_task, and connection_send_held
                 // when that fails
  kKeptForNext,  // left for the end of the next operation: connection_send_held when the
                 // caller does not run one after all
};
HeldOutput connection_handler_finish(Operation *op, HeldWait wait);
void connection_send_held(Connection *c);
// Sends what an operation kept waiting in the connection when no writer is sending and no
// pool task for it is queued.
void connection_send_held_if_idle(Connection *c);
// Submits the pool task that sends what waits: 0, or the pool's error (the mark is undone).
int connection_queue_held_task(Connection *c);

// ---- Results -------------------------------------------------------------------------------

// Encodes and writes the reply: RESULT_CONTINUE when it was encoded and handed to the writer
// (also when the write then failed), RESULT_NO_REPLY when nothing was to be sent, the result of
// the callback that stopped the chain, or LDAP_OTHER when the reply could not be encoded (the
// connection is then closing, so that its client does not wait for an answer that never
// comes). Runs the clean-up callbacks and frees what the reply owns in every case.
int send_ldap_response(Operation *op, Reply *rs);
// The result of the operation, and its result line (the connection's result slot).
void vds_send_ldap_result(Operation *op, Reply *rs);
// A bind response with the SASL server credentials in sr_sasldata (none: no credentials).
void send_ldap_sasl(Operation *op, Reply *rs);
// An extended result (the connection's extended slot).
void vds_send_ldap_extended(Operation *op, Reply *rs);
// An intermediate response (the connection's intermediate slot).
void vds_send_ldap_intermediate(Operation *op, Reply *rs);
// The notice of disconnection (code 2, 8 or 52); the caller closes the connection.
void send_ldap_disconnect(Operation *op, Reply *rs);
// Encodes the response controls ("t{...}" with the tag 0xa0; nothing for none): 0 or -1.
int send_ldap_control(BerElement *ber, LDAPControl *c);
int send_ldap_controls(Operation *op, BerElement *ber, LDAPControl **ctrls);

// ---- Search entries and references -----------------------------------------------------------

// Sends the reply's entry (the connection's search-entry slot): 0 sent; 4 the size limit is
// reached; 51 the pool is pausing; 50 the entry may not be read; 52 the write failed; 80 an
// encoding step failed (sr_err and sr_text set); or the result of the operational-attribute
// step or of the callback that stopped the chain.
int vds_send_search_entry(Operation *op, Reply *rs);
// Notes, for the entry sender of this thread, that the attribute list at `list` holds the names
// and descriptions (each name's bytes, length and description) of the request decoder's kept
// list numbered `content`, which the decoder gives a new number whenever what it keeps
// changes; 0 notes nothing. The sender then knows a list it met under that number without
// comparing its names. The decoder notes each list it makes and clears the note (null list)
// before the list is freed.
void vds_note_request_attrs(const AttributeName *list, std::uint64_t content);
// The number the list at `list` is noted with on this thread; 0 when it is not the noted list.
std::uint64_t vds_noted_request_content(const AttributeName *list);
// Sends the reply's references (the search-reference slot): 0 sent (or gathered for an LDAPv2
// client, or dropped under the domain-scope control); 1 refused; 52 the write failed; 80 the
// LDAPv2 gathering failed; -1 encoding failed; or the result of the callback that stopped the
// chain.
int vds_send_search_reference(Operation *op, Reply *rs);
// Builds the pre-read or post-read response control (oid: vds_pre_read_bv or
// vds_post_read_bv) from the entry with the attributes the request control named, into
// *ctrl: a new heap record when *ctrl is empty, else the old record with its value replaced.
// 0, or the entry sender's failure, or 80.
int vds_read_controls(Operation *op, Reply *rs, Entry *e, const berval *oid, LDAPControl **ctrl);

// ---- Callback chain and reply ownership --------------------------------------------------------

// Walk the callback chain: the response functions until one does not return RESULT_CONTINUE
// (its result is returned), and all clean-up functions (0).
int vds_response_play(Operation *op, Reply *rs);
int vds_cleanup_play(Operation *op, Reply *rs);
// A response callback that answers 0, so that nothing reaches the client.
int vds_null_cb(Operation *op, Reply *rs);
// A clean-up callback that frees its own record from operation memory and leaves the chain.
int vds_freeself_cb(Operation *op, Reply *rs);
// Zeroes the reply and gives it the type.
void rs_reinit(Reply *rs, int type);
// Gives up the reply's entry as its flags say (released through the overlay, when given, or
// the database; or freed) and clears the entry bits.
void rs_flush_entry(Operation *op, Reply *rs, OverlayInstance *on);
// rs_flush_entry, then the reply holds e (the caller sets the bits that describe it).
void rs_replace_entry(Operation *op, Reply *rs, OverlayInstance *on, Entry *e);
// Makes the reply's entry a private copy unless it is one: 1 when a copy was made, else 0.
int rs_entry2modifiable(Operation *op, Reply *rs, OverlayInstance *on);

// ---- Result texts and codes ----------------------------------------------------------------

// The response tag of a request tag; 0x30 for requests without a response.
ber_tag_t vds_req2res(ber_tag_t tag);
// The diagnostic text of an LDAPv2 referral: the text, "Referral:" and the URLs one per line
// (a final "/" dropped), on the heap (ch_free); a copy of the text (or none) without referrals.
char *v2ref(BervalArray ref, const char *text);
// Parses a result written as text ("RESULT", then "code:", "matched:" and "info:" lines) in
// place: 0, or -1 after logging what is wrong. *matched and *info point into the text.
int str2result(char *s, int *code, char **matched, char **info);
// Maps a client-library code in sr_err to an LDAP result code (setting sr_text for some); LDAP
// result codes are returned unchanged.
int vds_map_api2result(Reply *rs);
