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

// The session log: sized by syncprov-sessionlog. Its records come with persistent searches.
struct SessionLog {
  BervalArray sl_mincsn;  // the oldest CSN the log covers, per server id
  int *sl_sids;
  int sl_num;
  int sl_size;
  int sl_count;
  ldap_pvt_thread_mutex_t sl_mutex;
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
  berval ws_csn;         // the CSN this write added to the context CSN set, if it changed it
  short ws_origin_sid;   // server id of the operation's own CSN, -1 none
  short ws_relay_sid;    // server id of the cookie of a sync control the write carries, -1 none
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

// ---- Life cycle ------------------------------------------------------------------------------

int syncprov_db_init(BackendDB *be, SetupReply *cr);
int syncprov_db_open(BackendDB *be, SetupReply *cr);
int syncprov_db_close(BackendDB *be, SetupReply *cr);
int syncprov_db_destroy(BackendDB *be, SetupReply *cr);

// The attribute lists of the internal searches, filled when the first instance is made.
extern AttributeName csn_attrs[3];
extern AttributeName uuid_attrs[2];
