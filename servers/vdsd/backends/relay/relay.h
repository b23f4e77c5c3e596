// The relay backend: a database type that holds no entries and hands every operation to a
// target database, either the one fixed by its "relay" directive or the one that holds the
// request's DN. Around each forwarded call the operation's database is the target; a guard
// on the operation stops a chain of relays that leads back to one already on the way; where
// there is no target, or the target's type lacks the operation, a fixed table answers.
//
// Part of backends/. Reaches the rest of the server through core's records, the directive
// engine and the frontend's referral rewriting.
#pragma once

#include <cstdint>

#include "base/config.h"
#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

// A relay database's private record (be_private), created zeroed.
struct RelayInfo {
  BackendDB *ri_target;   // the fixed target; none without a directive or after its delete
  berval ri_realsuffix;   // the directive's normalized DN (owned); empty when not configured
  bool ri_open;           // the database has opened: a directive set now resolves at once
};

// The callback a forwarded call pushes on o_callback: cb_private is the relay database, and
// the response hook keeps the target in rc_target while a reply leaves as the relay's.
struct RelayCallback {
  OpCallback rc_cb;
  BackendDB *rc_target;
};

// Slot indexes, counted from the bind slot in the type record's order.
inline constexpr int RELAY_OP_BIND = 0;
inline constexpr int RELAY_OP_UNBIND = 1;
inline constexpr int RELAY_OP_SEARCH = 2;
inline constexpr int RELAY_OP_COMPARE = 3;
inline constexpr int RELAY_OP_MODIFY = 4;
inline constexpr int RELAY_OP_MODRDN = 5;
inline constexpr int RELAY_OP_ADD = 6;
inline constexpr int RELAY_OP_DELETE = 7;
inline constexpr int RELAY_OP_ABANDON = 8;
inline constexpr int RELAY_OP_EXTENDED = 9;
inline constexpr int RELAY_OP_CANCEL = 10;
inline constexpr int RELAY_OP_OPERATIONAL = 11;
inline constexpr int RELAY_OP_CHK_REFERRALS = 12;
inline constexpr int RELAY_OP_CHK_CONTROLS = 13;
inline constexpr int RELAY_OP_ENTRY_GET = 14;
inline constexpr int RELAY_OP_ENTRY_RELEASE = 15;
inline constexpr int RELAY_OP_HAS_SUBORDINATES = 16;
inline constexpr int RELAY_OP_LAST = 17;

// The answers without a target: column A when no target is found or the target would be
// reached a second time by the same relay and slot, column B when the target's type has no
// function in the slot. The low 16 bits are a result code in both.
inline constexpr std::uint64_t RELAY_FAIL_CODE_MASK = 0xffff;
inline constexpr std::uint64_t RELAY_FAIL_SET_RC = 0x80000000;  // A: put the code in the reply
inline constexpr std::uint64_t RELAY_FAIL_SET_RC_B = 0x40000000;  // B: put the code in the reply
inline constexpr std::uint64_t RELAY_FAIL_REFERRAL = 0x20000000;  // A: the default referral
inline constexpr std::uint64_t RELAY_FAIL_SEND = 0x10000000;      // send the result now
// In column B: when no target was found, return the reply's code rather than B's own.
inline constexpr std::uint64_t RELAY_FAIL_RETURN_REPLY = 0x80000000;

struct RelayFailMode {
  std::uint64_t rf_no_target;  // column A
  std::uint64_t rf_no_slot;    // column B
};
extern const RelayFailMode relay_fail_modes[RELAY_OP_LAST];

// The text of a target that lacks the operation.
inline constexpr char RELAY_TEXT_NOT_SUPPORTED[] = "operation not supported within naming context";

// The database's record.
inline RelayInfo *relay_info(BackendDB *be) { return static_cast<RelayInfo *>(be->be_private); }

// ---- Type and database life cycle --------------------------------------------------------------

// Fills the type record and registers the configuration schema: config_register_schema's result.
BackendTypeFunc relay_back_initialize;
// 0, or -1 when the private record cannot be allocated.
BackendDBFunc relay_back_db_init;
// Resolves the fixed target: 0, or 1 with the text in the reply when the relay DN names no
// database.
BackendDBFunc relay_back_db_open;
BackendDBFunc relay_back_db_destroy;
// The "relay" directive's handler for set, delete and emit: 0 or 1.
ConfigHandler relay_back_cf;

// ---- Forwarding --------------------------------------------------------------------------------

// The target for slot index i, or none after answering from column A of the table (rs may be
// none: then nothing is put into a reply).
BackendDB *relay_back_select_backend(Operation *op, Reply *rs, int which);
// Hands the operation to the target's slot i, with o_bd the target for the call: the slot's
// result, or the table's answer.
int relay_back_op(Operation *op, Reply *rs, int which);

OperationSlot relay_back_op_bind;
OperationSlot relay_back_op_search;
OperationSlot relay_back_op_compare;
OperationSlot relay_back_op_modify;
OperationSlot relay_back_op_modrdn;
OperationSlot relay_back_op_add;
OperationSlot relay_back_op_delete;
OperationSlot relay_back_op_extended;
OperationSlot relay_back_operational;
EntryGetFunc relay_back_entry_get_rw;
EntryReleaseFunc relay_back_entry_release_rw;
HasSubordinatesFunc relay_back_has_subordinates;

// The hooks of RelayCallback: RESULT_CONTINUE.
OpCallbackFunc relay_back_response_cb;
OpCallbackFunc relay_back_cleanup_cb;
