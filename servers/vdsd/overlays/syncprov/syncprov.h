// The syncprov overlay: a database that carries it serves the content-synchronisation protocol
// to replication consumers. This header holds the per-database record, the decoded request
// control, the state of a refresh, and the functions the overlay's files share: the control and
// message codecs, the directives, the refresh, the context-CSN upkeep of the write hooks with
// its checkpoint, and the life cycle.
//
// Private to overlays/syncprov/, but for syncprov_initialize, which the built-in overlay table
// calls.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>

#include "core/operation.h"
#include "core/overlay.h"
#include "core/reply.h"
#include "core/sync_cookie.h"
#include "core/sync_protocol.h"
#include "model/attribute_name.h"
#include "vds/ber.h"
#include "vds/ldap_server.h"
#include "vds/threads.h"

struct ConfigContext;
struct ConfigOc;
struct ConfigTable;
struct Entry;
struct Filter;
struct LDAPControl;
struct Operation;
struct PersistentSearch;
struct SessionLog;

// Registers the sync request control, the directives and the overlay type: 0 or the failure.
int syncprov_initialize(void);

// ---- Records ---------------------------------------------------------------------------------

// One database's provider state, the overlay instance's bi_private.
struct ProviderInfo {
  PersistentSearch *pi_searches;  // persistent searches, the newest first
  berval pi_context_dn;           // where contextCSN is stored: the suffix or its subentry
  BervalArray pi_ctxcsn;          // the context CSN set, one value per server id, by sid
  int *pi_sids;                   // the server id of each value, ascending
  int pi_numcsns;
  int pi_chk_ops;             // checkpoint after this many writes; 0: never by count
  int pi_chk_secs;            // checkpoint after this many seconds; 0: never by time
  int pi_num_ops;             // writes since the last count checkpoint
  int pi_nopresent;           // syncprov-nopresent
  int pi_use_hint;            // syncprov-reloadhint
  int pi_active_writes;       // writes between their before-hook and their clean-up
  int pi_dirty;               // a write committed without advancing the set
  std::time_t pi_chk_last;    // the last time checkpoint; 0 until the first write arms it
  void *pi_targets;           // per-DN write queues while persistent searches exist
  SessionLog *pi_log;         // the session log, when configured
  bool pi_context_dn_owned;   // pi_context_dn was built (the subentry), not borrowed
  ldap_pvt_thread_rdwr_t pi_csn_lock;  // the set, pi_num_ops, pi_dirty, pi_chk_last
  ldap_pvt_thread_mutex_t pi_searches_mutex;  // pi_searches and pi_active_writes
  ldap_pvt_thread_mutex_t pi_targets_mutex;   // pi_targets
  ldap_pvt_thread_mutex_t pi_response_mutex;  // serialises the after-write processing
};

// The decoded sync request control, in the operation's memory (the sync control's slot).
struct SyncRequestState {
  SyncCookie srq_cookie;  // the parsed cookie; no CSNs when there was none or it did not parse
  int srq_reload_hint;
};

// One write kept by the session log: a heap block with the UUID bytes and the CSN text behind
// the record.
struct SessionLogRecord {
  SessionLogRecord *slr_next;
  berval slr_uuid;  // 16 raw bytes
  berval slr_csn;   // NUL-terminated
  int slr_sid;
  std::uint64_t slr_tag;  // request tag of the write
};

// The session log: the entryUUID, CSN and kind of the last log_size writes, oldest CSN first,
// and per server id the newest CSN up to which it can no longer show changes. The first three
// fields have the layout of a SyncCookie's CSN list, id list and count.
struct SessionLog {
  BervalArray log_mincsn;
  int *log_sids;  // ascending
  int log_numcsns;
  int log_count;
  int log_size;
  SessionLogRecord *log_head;
  SessionLogRecord *log_tail;
  ldap_pvt_thread_mutex_t log_mutex;  // every field
};

// ---- Persistent searches ------------------------------------------------------------------------

// Flags of a persistent search.
inline constexpr int PS_REFRESHING = 0x01;    // changes queue up until the refresh ends
inline constexpr int PS_DETACHED = 0x02;      // ps_op is the overlay's heap copy
inline constexpr int PS_BASE_WRITTEN = 0x04;  // a write touched the base: check it again
inline constexpr int PS_CHECK_BASE = 0x08;    // the next match checks the base first
inline constexpr int PS_CSN_CLAUSE = 0x10;    // the filter is (&(entryCSN>=...)F)
inline constexpr int PS_QUEUED = 0x20;        // a queue task is scheduled

// Modes of a queued change, the sync states but for the new cookie.
inline constexpr unsigned char QC_ADD = 1;
inline constexpr unsigned char QC_MODIFY = 2;
inline constexpr unsigned char QC_DELETE = 3;
inline constexpr unsigned char QC_NEW_COOKIE = 4;

// One change waiting to be sent to one search: a heap block with its strings behind it.
struct QueuedChange {
  QueuedChange *qc_next;
  Entry *qc_entry;  // shared copy (counted by its MutexInt), may be none
  berval qc_dn;
  berval qc_ndn;
  berval qc_uuid;  // 16 raw bytes
  berval qc_csn;   // one CSN, or for QC_NEW_COOKIE a whole cookie; may be empty
  unsigned char qc_mode;
  unsigned char qc_is_ref;
};

// A refreshAndPersist search, from its registration until its last reference goes.
struct PersistentSearch {
  PersistentSearch *ps_next;  // in pi_searches
  berval ps_base;             // normalized DN of the base (heap), from the first base check
  ID ps_base_id;              // NOID until then
  Operation *ps_op;           // the client's operation, after detaching the heap copy
  int ps_rid;                 // replica id of the consumer's cookie, -1 none
  int ps_sid;                 // server id of the consumer's cookie, -1 none
  berval ps_filter_text;      // the client's filter text (heap)
  int ps_flags;
  int ps_refs;
  QueuedChange *ps_queue_head;
  QueuedChange *ps_queue_tail;
  ldap_pvt_thread_mutex_t ps_mutex;  // ps_flags, ps_refs, the queue, ps_op's filter
};

// A count under its own mutex: the references to an entry copy that several queues share.
struct MutexInt {
  ldap_pvt_thread_mutex_t mi_mutex;
  int mi_count;
};
MutexInt *get_mutexint(void);
void inc_mutexint(MutexInt *m);
// The new count; at 0 the record is destroyed.
int dec_mutexint(MutexInt *m);

// A write waiting for its turn on one DN.
struct PendingWrite {
  PendingWrite *pw_next;
  Operation *pw_op;
};
// The writes of one DN in arrival order, while persistent searches exist; the head runs.
struct ModTarget {
  PendingWrite *mt_head;
  PendingWrite *mt_tail;
  berval mt_ndn;  // heap
  ldap_pvt_thread_mutex_t mt_mutex;
};
// The order of pi_targets: DN length first, then bytes.
int sp_avl_cmp(const void *a, const void *b);

// A persistent search whose filter matched an entry before its write (operation memory).
struct SearchMatch {
  SearchMatch *sm_next;
  PersistentSearch *sm_search;
};

// The base check of a persistent search.
struct BaseCheck {
  berval *bc_dn;  // the normalized DN to place in the search's scope, or none
  PersistentSearch *bc_search;
  int bc_found;   // 0 gone, 1 found and unchanged, 2 found for the first time
  int bc_in_scope;
};

// What a sync search's response callback knows (operation memory).
inline constexpr int RF_PRESENT = 0x1;  // a present phase runs: the consumer deletes the rest
inline constexpr int RF_CHANGED = 0x2;  // something changed since the cookie: send a new one
struct RefreshState {
  OverlayInstance *rf_instance;
  PersistentSearch *rf_search;
  BervalArray rf_ctxcsn;  // the context CSN set as the search began
  int *rf_sids;
  int rf_numcsns;
  int rf_flags;
};

// What a write's callback knows (operation memory, with its OpCallback).
struct WriteState {
  OverlayInstance *ws_instance;
  SearchMatch *ws_matches;  // searches that matched the entry before the write
  ModTarget *ws_target;     // the per-DN queue this write joined
  Entry *ws_entry;          // shared copy of the entry after the write
  berval ws_dn;             // the entry's DN and normalized DN
  berval ws_ndn;
  berval ws_uuid;        // the entry's normalized entryUUID
  berval ws_csn;         // the CSN this write added to the context CSN set, if it changed it
  short ws_origin_sid;   // server id of the operation's own CSN, -1 none
  short ws_relay_sid;    // server id of the cookie of a sync control the write carries, -1 none
  short ws_is_ref;       // the entry is a referral
  bool ws_has_pending;   // persistent searches existed as the write began
  PendingWrite ws_pending;
};

// Modes of the internal searches on entryCSN.
inline constexpr int CSN_SCAN_MAX = 1;
inline constexpr int CSN_SCAN_PROBE = 2;
inline constexpr int CSN_SCAN_PRESENT = 3;

// The most UUIDs one syncIdSet message carries.
inline constexpr int SYNC_ID_SET_BATCH = 256;

inline ProviderInfo *provider_of(OverlayInstance *on) {
  return static_cast<ProviderInfo *>(on->bi_private);
}
// The instance an overlay slot is called for: the walk names it in the database's be_info.
inline OverlayInstance *instance_of(Operation *op) {
  return static_cast<OverlayInstance *>(op->o_bd->be_info);
}

// The operation's decoded request control, or none.
SyncRequestState *sync_request_of(Operation *op);
// The sync control's state byte of the operation.
char &sync_state_byte(Operation *op);

// ---- Controls and messages -------------------------------------------------------------------

// The parse function of the sync request control: 0, or 2 with the reply's text set.
int syncprov_parseCtrl(Operation *op, Reply *rs, LDAPControl *ctrl);
// Builds a state control for the entry into ctrls[num]: 0, or 80 after sending "internal error".
int syncprov_state_ctrl(Operation *op, Reply *rs, Entry *e, int entry_sync_state,
                        LDAPControl **ctrls, int num, int send_cookie, berval *cookie);
// The same for a change whose entry is not at hand: the UUID given (none: no UUID).
int syncprov_uuid_state_ctrl(Operation *op, Reply *rs, const berval *uuid, int entry_sync_state,
                             LDAPControl **ctrls, int num, int send_cookie, berval *cookie);
// Builds a done control into ctrls[num]: 0 or 80.
int syncprov_done_ctrl(Operation *op, Reply *rs, LDAPControl **ctrls, int num, int send_cookie,
                       berval *cookie, int refresh_deletes);
// Encodes one sync info message and sends it as an intermediate response: 0 or 80.
int syncprov_sendinfo(Operation *op, Reply *rs, unsigned type, berval *cookie, int refresh_done,
                      BervalArray sync_uuids, int refresh_deletes);

// The DER encodings of the values, into the element (prepared by the caller): 0 or -1. The
// cookie and the UUID entry may be none.
int sync_state_value(BerElement *ber, int state, const berval *uuid, const berval *cookie);
int sync_done_value(BerElement *ber, const berval *cookie, int refresh_deletes);
int sync_info_value(BerElement *ber, unsigned type, const berval *cookie, int refresh_done,
                    BervalArray uuids, int refresh_deletes);

// The request control's value as the provider reads it.
struct SyncRequestValue {
  int mode_bits;       // VDS_SYNC_MODE_REFRESH, with VDS_SYNC_MODE_PERSIST for persist
  berval cookie;       // points into the value; empty bv_val: none
  int reload_hint;
};
// Decodes the value: 0, or 2 with *text set to the refusal.
int sync_request_decode(const berval *value, SyncRequestValue *out, const char **text);

// ---- Directives ------------------------------------------------------------------------------

int sp_cf_gen(ConfigContext *c);
// The directive rows.
ConfigTable *syncprov_config_table(void);
// The overlay's class rows (one, then the end row).
extern ConfigOc spocs[];

// ---- Refresh ---------------------------------------------------------------------------------

int syncprov_op_search(Operation *op, Reply *rs);
int syncprov_search_response(Operation *op, Reply *rs);
// The request of an internal search made from the operation: the overlay lets it pass (the
// sync mode cleared), entries rather than references, no limits.
void internal_search_copy(Operation *dst, Operation *src);
// Runs the internal search through the database's whole overlay stack.
void run_internal_search(Operation *fop, OverlayInstance *on);
// One internal search on entryCSN: 0, 32 (nothing found) or 80.
int syncprov_findcsn(Operation *op, int mode, berval *csn);

// ---- Context CSN -----------------------------------------------------------------------------

int syncprov_op_mod(Operation *op, Reply *rs);
int syncprov_op_extended(Operation *op, Reply *rs);
int syncprov_op_compare(Operation *op, Reply *rs);
int syncprov_operational(Operation *op, Reply *rs);
// Writes the set into the context entry below every overlay. The caller holds pi_csn_lock for
// reading, or runs alone.
void syncprov_checkpoint(Operation *op, OverlayInstance *on);
// Merges the CSN into the set by its server id: true when the set changed. Caller holds
// pi_csn_lock for writing (or runs alone).
bool merge_context_csn(ProviderInfo *pi, berval *csn);
// The checkpoint test of a successful write, pi_num_ops already raised: true when one is due.
// Caller holds pi_csn_lock for writing.
bool checkpoint_due(ProviderInfo *pi, Operation *op);

// ---- Persistent searches and change propagation ----------------------------------------------

// Matches the written entry against the persistent searches, before (1) or after (0) the write.
void syncprov_matchops(Operation *op, WriteState *ws, int before);
// 0 when the search's base exists (and is the entry first found), else 32.
int syncprov_findbase(Operation *op, BaseCheck *bc);
// Queues a change of the write for the search: 0.
int syncprov_qresp(WriteState *ws, PersistentSearch *ps, unsigned char mode);
// Schedules the queue task; the caller holds ps_mutex.
void syncprov_qstart(PersistentSearch *ps);
// Hands the search operation to the overlay at the end of its refresh; the caller holds the
// connection's mutex and ps_mutex.
void syncprov_detach_op(Operation *op, PersistentSearch *ps, OverlayInstance *on);
int syncprov_op_abandon(Operation *op, Reply *rs);
// Lets go of a search that left pi_searches: 0.
int syncprov_drop_psearch(PersistentSearch *ps, int lock_connection);
// Drops one reference; the last frees the search.
void syncprov_free_syncop(PersistentSearch *ps);
// A shared entry copy's reference, dropped; the last frees it.
void release_shared_entry(Entry *e);
// Queues a new cookie of the write for every search whose operation is not abandoned.
void queue_new_cookie_all(ProviderInfo *pi, WriteState *ws);
// Whether the search's operation was abandoned; takes ps_mutex.
bool search_abandoned(PersistentSearch *ps);
// Whether the search was detached; takes ps_mutex.
bool search_detached(PersistentSearch *ps);
// The search's filter as the client sent it (without the CSN clause); caller holds ps_mutex.
Filter *client_filter(PersistentSearch *ps);
// Copies the request part of a search operation (its strings, filter and attributes are
// borrowed): only what stays fixed while the operation runs, so that another thread may copy
// it; the database and the extensions are the caller's to set. The copy caches no group
// answers.
void copy_search_request(Operation *dst, const Operation *src);
// Ends a search whose base is gone or replaced (4096 "search base has changed"); the search
// has left pi_searches, whose mutex the caller does not hold.
void end_changed_base(PersistentSearch *ps, OverlayInstance *on);
// The write queues of one database, ordered by sp_avl_cmp.
struct TargetOrder {
  bool operator()(const ModTarget *a, const ModTarget *b) const { return sp_avl_cmp(a, b) < 0; }
};
using TargetSet = std::set<ModTarget *, TargetOrder>;

// ---- Session log -----------------------------------------------------------------------------

// Records a successful write; the caller holds pi_response_mutex.
void syncprov_add_slog(Operation *op, WriteState *ws);
// Whether the log covers a consumer whose oldest outdated CSN is mincsn; the caller holds
// log_mutex.
bool session_log_covers(SessionLog *log, const berval *mincsn);
// Replays the log as one syncIdSet; the caller holds log_mutex, which this releases.
void syncprov_playlog(Operation *op, Reply *rs, SessionLog *log, SyncRequestState *srs,
                      BervalArray ctxcsn, int numcsns, int *sids);
// Frees every record and the coverage (database destroy).
void session_log_free(SessionLog *log);

// ---- Life cycle ------------------------------------------------------------------------------

int syncprov_db_init(BackendDB *be, SetupReply *cr);
int syncprov_db_open(BackendDB *be, SetupReply *cr);
int syncprov_db_close(BackendDB *be, SetupReply *cr);
int syncprov_db_destroy(BackendDB *be, SetupReply *cr);

// The attribute lists of the internal searches, filled when the first instance is made.
extern AttributeName csn_attrs[3];
extern AttributeName uuid_attrs[2];
