// Backend types and databases: the BackendType record (one per kind of storage, with its
// slots in fixed order), the BackendDB record (one per configured database), the list of
// registered types, the ordered list of databases, the static table of built-in types, the
// life cycle of types and databases, and the selection of a request's database by its DN.
//
// Part of core/. Includes the BER and thread libraries, the directive reply of config/, the
// data model's entry header (for the ID type) and core's limit and pending-CSN records; the
// records of operations, replies, connections, the data model and access control are named,
// not included. Backends and overlays reach the rest of the server through this header and
// the ones beside it.
#pragma once

#include <cstdint>

#include "base/config.h"
#include "core/limit_set.h"
#include "core/pending_csn.h"
#include "model/entry.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct AccessCheckCache;
struct AccessRule;
struct AttributeDescription;
struct AttributeName;
struct BackendDB;
struct BackendType;
struct ConfigOc;
struct Connection;
struct Filter;
struct LimitsRule;
struct ObjectClass;
struct Operation;
struct Reply;
struct SyncInfo;

// The access level asked for and the privileges held; their values are access control's.
typedef std::int32_t AccessLevel;
typedef std::uint64_t PrivilegeMask;

// The reply of the database life-cycle slots: a status and a 256-character message, zeroed by
// the caller. Callers may pass none. The same record answers a configuration directive.
using SetupReply = ConfigReply;

// ---- Slot signatures -------------------------------------------------------------------------

typedef int BackendTypeFunc(BackendType *bi);
typedef int BackendTypeConfigFunc(BackendType *bi, const char *fname, int lineno, int argc,
                                  char **argv);
typedef int BackendDBFunc(BackendDB *be, SetupReply *cr);
typedef int BackendDBConfigFunc(BackendDB *be, const char *fname, int lineno, int argc,
                                char **argv);
// An LDAP operation (or operational attributes, a referral or control check): an LDAP result
// code, or RESULT_CONTINUE from an overlay that passes the operation on.
typedef int OperationSlot(Operation *op, Reply *rs);
typedef int EntryGetFunc(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at,
                         int rw, Entry **e);
typedef int EntryReleaseFunc(Operation *op, Entry *e, int rw);
typedef int HasSubordinatesFunc(Operation *op, Entry *e, int *has_subordinates);
// Non-zero when the access is allowed.
typedef int AccessAllowedFunc(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                              AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp);
typedef int AclGroupFunc(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                         ObjectClass *group_oc, AttributeDescription *group_at);
typedef int AclAttributeFunc(Operation *op, Entry *target, berval *entry_ndn,
                             AttributeDescription *entry_at, BervalArray *vals, AccessLevel access);
typedef int ConnectionEventFunc(BackendDB *be, Connection *c);
// The offline tools' interface; NOID means none or failure.
typedef int ToolOpenFunc(BackendDB *be, int mode);
typedef int ToolDBFunc(BackendDB *be);
typedef ID ToolFirstFunc(BackendDB *be);
typedef ID ToolFirstXFunc(BackendDB *be, berval *base, int scope, Filter *f);
typedef Entry *ToolGetFunc(BackendDB *be, ID id);
typedef ID ToolPutFunc(BackendDB *be, Entry *e, berval *text);
typedef int ToolReindexFunc(BackendDB *be, ID id, AttributeDescription **adv);
typedef ID ToolDn2idFunc(BackendDB *be, berval *ndn);

// ---- Backend types -----------------------------------------------------------------------------

// Backend-type flags (bi_flags); overlay types carry the VDS_OVFLAG_ bits of core/overlay.h.
inline constexpr std::uint64_t VDS_BFLAG_MONITOR = 0x1;      // the monitor type
inline constexpr std::uint64_t VDS_BFLAG_CONFIG = 0x2;       // the configuration type
inline constexpr std::uint64_t VDS_BFLAG_FRONTEND = 0x4;     // the frontend
inline constexpr std::uint64_t VDS_BFLAG_NO_LASTMOD = 0x10;  // refuses the lastmod directive
inline constexpr std::uint64_t VDS_BFLAG_INCREMENT = 0x100;  // supports the increment change
inline constexpr std::uint64_t VDS_BFLAG_ALIASES = 0x1000;
inline constexpr std::uint64_t VDS_BFLAG_REFERRALS = 0x2000;
inline constexpr std::uint64_t VDS_BFLAG_SUBENTRIES = 0x4000;
inline constexpr std::uint64_t VDS_BFLAG_DYNAMIC = 0x8000;

// A kind of storage. An empty operation slot means the type does not do that thing.
struct BackendType {
  const char *bi_type;               // name
  BackendTypeFunc *bi_init;          // fills the rest of the record; 0 on success
  BackendTypeConfigFunc *bi_config;  // type-level directive
  BackendTypeFunc *bi_open;          // once, before the type's databases
  BackendTypeFunc *bi_close;
  BackendTypeFunc *bi_destroy;        // at process end
  BackendDBFunc *bi_db_init;          // creates a database's private part
  BackendDBConfigFunc *bi_db_config;  // database directive; CONFIG_UNKNOWN when not the type's
  BackendDBFunc *bi_db_open;
  BackendDBFunc *bi_db_close;
  BackendDBFunc *bi_db_destroy;  // frees the database's private part

  OperationSlot *bi_op_bind;
  OperationSlot *bi_op_unbind;
  OperationSlot *bi_op_search;
  OperationSlot *bi_op_compare;
  OperationSlot *bi_op_modify;
  OperationSlot *bi_op_modrdn;
  OperationSlot *bi_op_add;
  OperationSlot *bi_op_delete;
  OperationSlot *bi_op_abandon;
  OperationSlot *bi_op_extended;
  OperationSlot *bi_op_cancel;
  OperationSlot *bi_operational;    // appends computed operational attributes
  OperationSlot *bi_chk_referrals;  // does the target lie under a referral
  OperationSlot *bi_chk_controls;   // type-specific control check

  EntryGetFunc *bi_entry_get_rw;  // fetch an entry for internal use
  EntryReleaseFunc *bi_entry_release_rw;
  HasSubordinatesFunc *bi_has_subordinates;
  AccessAllowedFunc *bi_access_allowed;
  AclGroupFunc *bi_acl_group;
  AclAttributeFunc *bi_acl_attribute;
  ConnectionEventFunc *bi_connection_init;     // a connection was accepted
  ConnectionEventFunc *bi_connection_destroy;  // a connection is closed

  ToolOpenFunc *bi_tool_entry_open;
  ToolDBFunc *bi_tool_entry_close;
  ToolFirstFunc *bi_tool_entry_first;
  ToolFirstXFunc *bi_tool_entry_first_x;
  ToolFirstFunc *bi_tool_entry_next;
  ToolGetFunc *bi_tool_entry_get;
  ToolPutFunc *bi_tool_entry_put;
  ToolReindexFunc *bi_tool_entry_reindex;
  ToolDBFunc *bi_tool_sync;
  ToolDn2idFunc *bi_tool_dn2id_get;
  ToolPutFunc *bi_tool_entry_modify;

  std::uint64_t bi_flags;
  const char *const *bi_controls;        // OIDs of the controls supported, NULL-terminated
  char bi_ctrl_flags[33];                // byte i non-zero when control id i is supported
  std::uint32_t bi_db_count;             // databases created of this type; only grows
  ConfigOc *bi_config_ocs;               // the type's configuration schema
  const char *const *bi_obsolete_names;  // former names, NULL-terminated
  void *bi_extra;                        // type-specific interface
  void *bi_private;                      // type-private data
  BackendType *bi_next;                  // link of backendInfo
};

// ---- Databases ---------------------------------------------------------------------------------

// Database flags (be_flags).
inline constexpr std::uint64_t VDS_DBFLAG_NOLASTMOD = 0x1;  // no operational attributes
inline constexpr std::uint64_t VDS_DBFLAG_NO_SCHEMA_CHECK = 0x2;
inline constexpr std::uint64_t VDS_DBFLAG_HIDDEN = 0x4;          // never selected
inline constexpr std::uint64_t VDS_DBFLAG_ONE_SUFFIX = 0x8;      // one suffix only
inline constexpr std::uint64_t VDS_DBFLAG_GLUE_INSTANCE = 0x10;  // a glue superior
inline constexpr std::uint64_t VDS_DBFLAG_GLUE_SUBORDINATE = 0x20;
inline constexpr std::uint64_t VDS_DBFLAG_GLUE_LINKED = 0x40;
inline constexpr std::uint64_t VDS_DBFLAG_GLUE_ADVERTISE = 0x80;
inline constexpr std::uint64_t VDS_DBFLAG_OVERLAY = 0x100;         // a walk copy
inline constexpr std::uint64_t VDS_DBFLAG_GLOBAL_OVERLAY = 0x200;  // holds global overlays
inline constexpr std::uint64_t VDS_DBFLAG_DYNAMIC = 0x400;         // dynamic objects
inline constexpr std::uint64_t VDS_DBFLAG_MONITORING = 0x800;
inline constexpr std::uint64_t VDS_DBFLAG_SYNC_SHADOW = 0x1000;      // kept by a consumer
inline constexpr std::uint64_t VDS_DBFLAG_UPDATEDN_SHADOW = 0x2000;  // updated by its update DN
inline constexpr std::uint64_t VDS_DBFLAG_SINGLE_SHADOW = 0x4000;    // refers other updates
inline constexpr std::uint64_t VDS_DBFLAG_SHADOW = 0x8000;           // any replica
inline constexpr std::uint64_t VDS_DBFLAG_CLEAN = 0x10000;           // shut down cleanly
inline constexpr std::uint64_t VDS_DBFLAG_ACL_ADD = 0x20000;
inline constexpr std::uint64_t VDS_DBFLAG_SYNC_SUBENTRY = 0x40000;
inline constexpr std::uint64_t VDS_DBFLAG_MULTI_SHADOW = 0x80000;

// Restricted operations (be_restrictions), the words of the "restrict" directive.
inline constexpr std::uint64_t VDS_RESTRICT_OP_ADD = 0x1;
inline constexpr std::uint64_t VDS_RESTRICT_OP_BIND = 0x2;
inline constexpr std::uint64_t VDS_RESTRICT_OP_COMPARE = 0x4;
inline constexpr std::uint64_t VDS_RESTRICT_OP_DELETE = 0x8;
inline constexpr std::uint64_t VDS_RESTRICT_OP_EXTENDED = 0x10;
inline constexpr std::uint64_t VDS_RESTRICT_OP_MODIFY = 0x20;
inline constexpr std::uint64_t VDS_RESTRICT_OP_RENAME = 0x40;
inline constexpr std::uint64_t VDS_RESTRICT_OP_SEARCH = 0x80;
inline constexpr std::uint64_t VDS_RESTRICT_OP_READS = 0x84;
inline constexpr std::uint64_t VDS_RESTRICT_OP_WRITES = 0x69;
inline constexpr std::uint64_t VDS_RESTRICT_OP_ALL = 0xff;
inline constexpr std::uint64_t VDS_RESTRICT_EXOP_START_TLS = 0x100;
inline constexpr std::uint64_t VDS_RESTRICT_EXOP_MODIFY_PASSWD = 0x200;
inline constexpr std::uint64_t VDS_RESTRICT_EXOP_WHOAMI = 0x400;
inline constexpr std::uint64_t VDS_RESTRICT_EXOP_CANCEL = 0x800;
inline constexpr std::uint64_t VDS_RESTRICT_READONLY = 0x80000000;

// Required conditions (be_requires), the words of the "require" directive.
inline constexpr std::uint64_t VDS_REQUIRE_BIND = 0x1;
inline constexpr std::uint64_t VDS_REQUIRE_LDAP_V3 = 0x2;
inline constexpr std::uint64_t VDS_REQUIRE_AUTHC = 0x4;
inline constexpr std::uint64_t VDS_REQUIRE_SASL = 0x8;
inline constexpr std::uint64_t VDS_REQUIRE_STRONG = 0x10;

// Positions of the security-strength minimums (be_ssf), the words of the "security"
// directive; 0 means no minimum.
inline constexpr int VDS_SSF_OVERALL = 0;           // "ssf="
inline constexpr int VDS_SSF_TRANSPORT = 1;         // "transport="
inline constexpr int VDS_SSF_TLS = 2;               // "tls="
inline constexpr int VDS_SSF_SASL = 3;              // "sasl="
inline constexpr int VDS_SSF_UPDATE_OVERALL = 4;    // "update_ssf="
inline constexpr int VDS_SSF_UPDATE_TRANSPORT = 5;  // "update_transport="
inline constexpr int VDS_SSF_UPDATE_TLS = 6;        // "update_tls="
inline constexpr int VDS_SSF_UPDATE_SASL = 7;       // "update_sasl="
inline constexpr int VDS_SSF_SIMPLE_BIND = 8;       // "simple_bind="
inline constexpr int VDS_SSF_COUNT = 9;

// Byte 32 of be_ctrl_flags: the type's control bytes have been copied in.
inline constexpr int VDS_CTRL_FLAGS_COPIED = 32;

// One configured database, created zeroed. It owns its suffixes, root DN and password, update
// DN and referrals, access rules, limits rules, extra attributes, pending-CSN queue and
// consumers; be_private belongs to its type.
struct BackendDB {
  BackendType *be_info;    // its type; its OverlayStack when it has overlays
  BackendDB *be_self;      // the record itself, also from the overlay walks' copies
  char be_ctrl_flags[33];  // byte i non-zero when control id i is usable here
  std::uint64_t be_flags;
  std::uint64_t be_restrictions;
  std::uint64_t be_requires;
  std::uint32_t be_ssf[VDS_SSF_COUNT];
  BervalArray be_suffix;   // suffixes as given
  BervalArray be_nsuffix;  // the same normalized, in the same order
  berval be_schema_dn;     // subschema entry DN
  berval be_schema_ndn;
  berval be_rootdn;
  berval be_rootndn;
  berval be_rootpw;
  std::uint32_t be_max_deref;  // alias dereferencing depth
  LimitSet be_def_limits;
  LimitsRule **be_limits;         // NULL-terminated
  AccessRule *be_acl;             // first access rule
  AccessLevel be_default_access;  // when no rule matches
  AttributeName *be_extra_attrs;
  berval be_update_ndn;                  // the DN allowed to update a replica
  BervalArray be_update_refs;            // referrals for updates to a replica
  PendingCsnQueue *be_pending_csn_list;  // made at open
  ldap_pvt_thread_mutex_t be_pending_csn_mutex;
  SyncInfo *be_syncinfo;  // first replication consumer
  ConfigOc *be_config_ocs;
  void *be_private;    // the type's per-database data
  BackendDB *be_next;  // link of backendDB
};

// ---- Process-wide lists --------------------------------------------------------------------

// The registered types in registration order: the first and the address of the last link.
struct BackendTypeList {
  BackendType *bil_first;
  BackendType **bil_last;
};
// The databases in configuration order.
struct BackendDBList {
  BackendDB *bdl_first;
  BackendDB **bdl_last;
};

extern BackendTypeList backendInfo;
extern int nBackendInfo;
extern BackendDBList backendDB;
extern int nBackendDB;
// The frontend database (frontend/frontend_db.h, which sets it up); not in backendDB.
extern BackendDB *frontendDB;
// The built-in types: records with only bi_type and bi_init filled, ended by an empty name. The
// table stands above the backends (lifecycle/builtin_backends.cpp), which put it here at
// start-up.
extern BackendType *vds_binfo;
// The freeing of a database's access rules and limits: acl_destroy and limits_destroy, which
// their floors above (access/, frontend/) put here at start-up.
extern void (*vds_acl_destroy)(AccessRule *list);
extern void (*vds_limits_destroy)(LimitsRule **lr);

// ---- Types -------------------------------------------------------------------------------------

// Registers every row of vds_binfo: 0, -1 when types are registered already, or the first
// failing initialise function's result (the rows registered before it are destroyed).
int backend_init(void);
// Registers one type (a module's): 0, or -1 without an initialise function, or its failure.
int backend_add(BackendType *bi);
// Turns bi_controls into bi_ctrl_flags: 0; -1 in tool mode for an unregistered OID.
int backend_init_controls(BackendType *bi);
// The first registered type whose name equals name ignoring case, or none.
BackendType *backend_info(const char *name);

// ---- Databases -----------------------------------------------------------------------------

// Creates a database of the named type: a new record linked at index (appended when the index
// is -1 or not below the count), or the caller's record, which is neither listed nor counted.
// The frontend's defaults are copied in and the type's bi_db_init called. None on failure
// (reported on standard error; a new record is unlinked and freed).
BackendDB *backend_db_init(const char *type, BackendDB *be, int idx, SetupReply *cr);
// Places a database in backendDB: -1 appends, 0 makes it the head, n puts it at position n.
void backend_db_insert(BackendDB *be, int idx);
void backend_db_move(BackendDB *be, int idx);
// Its 0-based position in backendDB; -1 when absent or none.
int backend_num(BackendDB *be);

// Opens the frontend, the types with databases and every database in order (or, given one,
// that database and its type): 0 or the first failure; 1 without databases.
int backend_startup(BackendDB *be);
int backend_startup_one(BackendDB *be, SetupReply *cr);
// Closes every database, the types and the frontend, logging failures and going on (or, given
// one, closes that database and its type): 0, or the failure of the one given.
int backend_shutdown(BackendDB *be);
// Frees the pending CSNs left and calls the type's bi_db_destroy.
void backend_stopdown_one(BackendDB *be);
// Destroys every database and type and the frontend's own data: 0.
int backend_destroy(void);
// Frees a chain of replication consumers; filled at start-up by the consumer's floor (the
// databases that have consumers are destroyed through it).
extern void (*vds_syncinfo_free)(SyncInfo *si, int chain);
// Frees what the database owns; with dynamic set also unlinks and frees the record.
void backend_destroy_one(BackendDB *be, int dynamic);
// Calls bi_db_close of every database, then of the frontend.
void be_db_close(void);

// The first database in list order, not hidden, one of whose normalized suffixes matches the
// normalized DN at an RDN boundary (an empty suffix matches every DN); with no_subordinates
// set, glued subordinates are passed over. None when no database holds the DN.
BackendDB *select_backend(berval *dn, int no_subordinates);
