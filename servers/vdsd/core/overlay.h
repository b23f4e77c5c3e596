// Overlays: an OverlayInstance is one overlay on one database, an OverlayStack the record that
// takes the place of a database's type and walks the instances before the type below it. This
// header holds both records, the overlay flags, the walks' entry points, the list of registered
// overlay types, the built-in overlay table and the configuration of overlays on databases.
//
// Part of core/. Includes core's backend and reply headers; overlays reach the rest of the
// server through them and this one.
#pragma once

#include <cstdint>

#include "core/backend.h"
#include "core/reply.h"

struct OpCallback;
struct OverlayStack;

// Overlay flags in an overlay type's bi_flags.
inline constexpr std::uint64_t VDS_OVFLAG_SINGLE = 0x1000000;      // one instance per database
inline constexpr std::uint64_t VDS_OVFLAG_DBONLY = 0x2000000;      // never on the frontend
inline constexpr std::uint64_t VDS_OVFLAG_GLOBALONLY = 0x4000000;  // only on the frontend

// One overlay on one database; registered overlay types are records of the same shape, used as
// templates. The BackendType part names the overlay (bi_type) and holds its hooks (an empty
// slot does not intercept); bi_private is the instance's data, set by its bi_db_init.
struct OverlayInstance : BackendType {
  OperationSlot *ov_response;  // sees every reply of an operation that went through the stack
  OverlayStack *ov_stack;      // the stack the instance belongs to
  OverlayInstance *ov_next;    // next in calling order; among registered types, the next type
};

// The type record of a database with overlays: a copy of the underlying type named "over",
// whose bi_private is the stack itself and whose slots walk the instances.
struct OverlayStack : BackendType {
  BackendType *os_orig_type;  // the type below the stack
  BackendDB *os_orig_db;      // the database
  OverlayInstance *os_first;  // the instance called first
};

// Slot indexes of the operation walk, in the order of the BackendType slots from bi_op_bind on.
inline constexpr int VDS_OP_WALK_BIND = 0;
inline constexpr int VDS_OP_WALK_UNBIND = 1;
inline constexpr int VDS_OP_WALK_SEARCH = 2;
inline constexpr int VDS_OP_WALK_COMPARE = 3;
inline constexpr int VDS_OP_WALK_MODIFY = 4;
inline constexpr int VDS_OP_WALK_MODRDN = 5;
inline constexpr int VDS_OP_WALK_ADD = 6;
inline constexpr int VDS_OP_WALK_DELETE = 7;
inline constexpr int VDS_OP_WALK_ABANDON = 8;
inline constexpr int VDS_OP_WALK_EXTENDED = 9;
inline constexpr int VDS_OP_WALK_CANCEL = 10;
inline constexpr int VDS_OP_WALK_OPERATIONAL = 11;
inline constexpr int VDS_OP_WALK_REFERRALS = 12;
inline constexpr int VDS_OP_WALK_CONTROLS = 13;
inline constexpr int VDS_OP_WALK_LAST = 14;

// ---- Walks -------------------------------------------------------------------------------------

// Calls the slot of each instance from first on, then the underlying type's, with the walk copy
// of the operation's database naming the layer called; RESULT_BYPASS skips to the underlying
// type, and the slot's default result replaces a final RESULT_CONTINUE.
int overlay_op_walk(Operation *op, Reply *rs, int which, OverlayStack *os, OverlayInstance *on);
// Entry fetch and release through the stack from the given instance on.
int overlay_entry_get_ov(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at,
                         int rw, Entry **e, OverlayInstance *on);
int overlay_entry_release_ov(Operation *op, Entry *e, int rw, OverlayInstance *on);
// Places the callback right after the framework's record in the operation's chain: 0; without
// such a record, appends it when asked (0) or returns 1.
int overlay_callback_after_backover(Operation *op, OpCallback *sc, int append);

// ---- Registration and configuration --------------------------------------------------------

// The built-in overlays: rows {name, initialise function}, ended by an empty name.
struct OverlayTableRow {
  const char *ov_type;
  int (*ov_init)(void);
};
// The table of the built-in overlays, filled at start-up by the floor that holds the table (the
// program's life cycle); an empty table until then.
extern const OverlayTableRow *vds_oinfo;

// Initialises every row of vds_oinfo: 0 or the first failure.
int overlay_init(void);
// Adds an overlay type at the head of the registered list: 0, or -1 when its name or a former
// name clashes with a registered type's.
int overlay_register(OverlayInstance *on);
// The registered type of that name or of that former name (logged as obsolete), or none.
OverlayInstance *overlay_find(const char *name);
// The registered type after the given one, or the first for none.
OverlayInstance *overlay_next(OverlayInstance *on);
// 1 when the database's type is an overlay stack.
int overlay_is_over(BackendDB *be);
// 1 when the database has an instance of the named overlay.
int overlay_is_inst(BackendDB *be, const char *name);
// Puts an instance of the named overlay type on the database (a global one on the frontend) at
// the index (-1: called first), creating the stack with the first one: 0, or 1 after logging.
int overlay_config(BackendDB *be, const char *name, int idx, OverlayInstance **res, SetupReply *cr);
// Links, moves or removes (and destroys) an instance in the database's stack.
void overlay_insert(BackendDB *be, OverlayInstance *on, int idx);
void overlay_move(BackendDB *be, OverlayInstance *on, int idx);
void overlay_destroy_one(BackendDB *be, OverlayInstance *on);
// Allows the control on the database (on every database for the frontend): 0, or -1 for an
// unregistered OID.
int overlay_register_control(BackendDB *be, const char *oid);
