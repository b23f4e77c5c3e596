// The operations of the kvt backend: bind, compare, the computed hasSubordinates attribute,
// extended operations, add, delete, modify with its modification engine, and modify DN; with
// the helpers they share (control states, the answers for a missing entry or a referral, the
// read controls).
//
// Part of backends/kvt/. Private to the backend's operation files.
#pragma once

#include "backends/kvt/kvt_backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"

struct LDAPControl;
struct ObjectClass;

// ---- The operation slots ---------------------------------------------------------------------

// Simple bind against the entry's userPassword after the root DN: 0 without sending on
// success, else the code sent.
int kvt_bind(Operation *op, Reply *rs);
// Sends every result; 0 when the assertion was evaluated (5 or 6 sent), else the code sent.
int kvt_compare(Operation *op, Reply *rs);
// *hasSubordinates receives 5 (no children) or 6; 0, or 80 when the DN index fails.
int kvt_hasSubordinates(Operation *op, Entry *e, int *hasSubordinates);
// Appends hasSubordinates to sr_operational_attrs when asked for and missing: 0.
int kvt_operational(Operation *op, Reply *rs);
// No extended operation is served by the database: 53 with a text, nothing sent.
int kvt_extended(Operation *op, Reply *rs);
// The updates send their own result, success included, and return it.
int kvt_add(Operation *op, Reply *rs);
int kvt_delete(Operation *op, Reply *rs);
int kvt_modify(Operation *op, Reply *rs);
int kvt_modrdn(Operation *op, Reply *rs);

// ---- The modification engine -------------------------------------------------------------------

// Index marks of a_bits while the engine runs.
inline constexpr std::uint32_t A_INDEX_ADD = 0x1;
inline constexpr std::uint32_t A_INDEX_DELETE = 0x2;

// ---- Shared by the operations ------------------------------------------------------------------

namespace kvt_ops {

inline constexpr std::size_t kTextBufferSize = 256;
// The result of a false assertion control, and of an update under the no-op control that
// would have succeeded.
inline constexpr int kAssertionFailed = 122;
inline constexpr int kNoOperation = 0x410E;

// Whether the assertion control was sent and the entry fails its filter.
bool assertion_fails(Operation *op, Entry *e);

// Sets the reply's code and text: the code.
int answer(Reply *rs, int code, const char *text);

// The state of the control with that id (0 when it was not sent), masked with 3.
int control_state(Operation *op, int cid);
// Whether the entry belongs to the class, from its class bits once they are computed.
bool entry_is(Entry *e, ObjectClass *oc);
// Ends the operation's own use of its record: a thread reader's transaction is reset (the
// thread keeps it), any other transaction still open is aborted (a writer's through the
// database, which takes back the attribute numbers it gave out), and the record leaves
// o_extra.
void opinfo_done(Operation *op, kvt_op_info *moi, bool writer);
// The operation's read transaction (the thread's, or a caller's): 0, or the failure; with a
// reply the failure is also answered, 80 "internal error".
int begin_read(Operation *op, kvt_op_info *own, kvt_op_info **moi, Reply *rs);
// The operation's write transaction in *moi, own unless a caller up the stack keeps one: 0, or
// the failure logged as "<name>: txn_begin failed" with 80 "internal error" set in the reply.
int begin_write(Operation *op, kvt_op_info *own, kvt_op_info **moi, Reply *rs, const char *name);
// Ends an own write transaction (a caller's is left to it, 0): the record leaves o_extra and
// *moi is cleared; under the no-op control the transaction is aborted and the result is the
// no-op's, else the commit's (0 or a library code).
int end_write(Operation *op, kvt_op_info *own, kvt_op_info **moi, KvtTxnHandle *txn, bool noop);
// The result sender of the operation's connection.
void send_result(Operation *op, Reply *rs);
// A copy of the text in operation memory.
char *op_strdup(Operation *op, const char *text);
// The referrals of a referral object x, rewritten for the request DN (none for other entries);
// a new heap list.
BervalArray rewritten_referrals(Operation *op, Entry *x);
// The configured default referral rewritten for the request DN; a new heap list or none.
BervalArray default_referrals(Operation *op);

// An access rule of an update for the entry it names (access/update_access.h).
using EntryAccessCheck = int (*)(Operation *op, Entry *e, const char **text);
// The checks a delete and a modify DN apply to the entry they found, in this order: the
// assertion control (122), the operation's access rule for the entry (50, with the rule's
// text), and, without the manageDSAit control, a referral object, answered with its referrals
// and DN (10; the sender frees both). LDAP_SUCCESS, or the code set in the reply; `name`
// prefixes the debug lines.
int check_named_entry(Operation *op, Reply *rs, Entry *e, EntryAccessCheck access,
                      const char *name);

// The response controls an update builds (pre-read, post-read), in order, ended by none; the
// records and values are freed with free_all after the result was sent.
struct ReadControls {
  LDAPControl *ctrls[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  // Builds the control of the oid from the entry into the next element: 0, else 80 with the
  // reply's text set to the failure's (which names the control); nothing is attached then.
  int build(Operation *op, Reply *rs, Entry *e, const berval *oid);
  void free_all(Operation *op);
  // Sets the reply of an update that succeeded, with the controls built (if any): LDAP_SUCCESS.
  int succeed(Reply *rs) {
    rs->sr_text = nullptr;
    if (count != 0) rs->sr_ctrls = ctrls;
    rs->sr_err = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }
};

// The texts of a read control that cannot be built.
inline constexpr char kPreReadFailed[] = "pre-read control failed";
inline constexpr char kPostReadFailed[] = "post-read control failed";

}  // namespace kvt_ops
