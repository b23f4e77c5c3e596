// The replication consumer: the record of one consumer (SyncInfo) and the cookie state the
// consumers of one database share, the results of one pass, and the functions of the apply
// path: received entries turned into local entries and their difference from the local copy,
// the writes that bring the local copy in step, the present list with the deletion of absent
// entries, and the glue entries of missing ancestors.
//
// Part of sync/. Includes core's records, the data model's and the client library.
#pragma once

#include <cstdint>
#include <functional>

#include "config/bind_settings.h"
#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "core/sync_cookie.h"
#include "core/sync_protocol.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "core/filter.h"
#include "model/modification.h"
#include "vds/ber.h"
#include "vds/ldap.h"
#include "vds/rewrite.h"
#include "vds/threads.h"
#include "vds/util.h"

struct ConfigContext;
struct Connection;
struct RunQueueTask;

// Results of one pass besides LDAP and client-library codes.
inline constexpr int PASS_STOPPED = -1;   // protocol error, or the consumer was deleted/disabled
inline constexpr int PASS_FINISHED = -2;  // the provider ended the search, or shutdown
inline constexpr int PASS_PAUSED = -3;    // the pool is pausing: run again at once

// What the consumers of one database share: the committed context CSN set and the CSNs of the
// changes being applied now.
struct SharedCookieState {
  ldap_pvt_thread_mutex_t cs_mutex;  // the committed set and cs_age
  BervalArray cs_csns;
  int *cs_sids;
  int cs_count;
  int cs_age;   // raised whenever the committed set is replaced
  int cs_refs;  // consumers sharing the record
  ldap_pvt_thread_mutex_t cs_pending_mutex;  // the pending set
  BervalArray cs_pending_csns;
  int *cs_pending_sids;
  int cs_pending_count;
};

// One element of the queue of entries the non-present scan found (heap).
struct NonpresentEntry {
  berval *npe_name;
  berval *npe_nname;
  NonpresentEntry *npe_next;
  NonpresentEntry **npe_prev;
};

// One consumer of one database.
struct SyncInfo {
  SyncInfo *si_next;
  BackendDB *si_db;
  BackendDB *si_ctx_db;
  RunQueueTask *si_task;
  int si_rid;
  char si_rid_text[12];
  BindConf si_bind;
  berval si_base;
  berval si_log_base;
  berval si_filter_text;
  Filter *si_filter;
  berval si_log_filter_text;
  berval si_context_dn;
  bool si_context_dn_owned;  // built (the subentry case), not the suffix's own storage
  int si_scope;
  int si_attrs_only;
  char *si_attrs_file;
  AttributeName *si_attr_list;
  AttributeName *si_exattr_list;
  char **si_attrs;
  char **si_exattrs;
  int si_all_user_attrs;
  int si_all_op_attrs;
  int si_schema_checking;
  int si_type;
  int si_config_type;
  std::int64_t si_interval;
  std::int64_t *si_retry_intervals;
  int *si_retry_counts;
  int *si_retry_left;
  SyncCookie si_cookie;
  SharedCookieState *si_cookie_state;
  int si_cookie_age;
  int si_manage_dsait;
  int si_size_limit;
  int si_time_limit;
  int si_refresh_delete;
  int si_refresh_present;
  int si_refresh_done;
  int si_sync_data;
  int si_log_state;
  std::uint32_t si_keys_given;
  int si_strict_refresh;
  int si_too_old;
  // The newest CSNs of the entries applied so far in the running refresh, by server id. The
  // provider may send them in any CSN order, so they are committed only when the refresh ends:
  // an entry with an older CSN later in the same refresh still passes the committed check, and
  // a refresh cut short starts again from the cookie before it.
  SyncCookie si_refresh_seen;
  // An add met referral or noSuchObject after the refresh: until a refresh has completed, the
  // sync search goes out without CSNs and its end deletes the local entries it did not name.
  int si_out_of_step;
  int si_msgid;
  AvlNode *si_present_list;
  LDAP *si_ld;
  Connection *si_conn;
  NonpresentEntry *si_nonpresent_list;
  RewriteInfo *si_rewrite;
  berval si_massage_dn;
  ldap_pvt_thread_mutex_t si_mutex;
};

// ---- Shared helpers ----------------------------------------------------------------------------

// "PRESENT", "ADD", "MODIFY", "DELETE", or "UNKNOWN".
const char *syncrepl_state2str(int state);
// The response callback of the consumer's internal writes (private data: the SyncInfo):
// logs any result but 0, 10, 32, 66 and 68, and answers 0.
int null_callback(Operation *op, Reply *rs);

// ---- Present list and absent entries -----------------------------------------------------------

// The order of the present list: length, then bytes.
int syncuuid_cmp(const void *a, const void *b);
// 1 when the UUID was added to the present list, 0 when it was there.
int avl_presentlist_insert(SyncInfo *si, berval *uuid);
// Frees the present list.
void presentlist_free(SyncInfo *si);
// The 36-character text of a 16-byte UUID in ctx (the berval too when out is none), or none.
berval *vds_uuidstr_from_normalized(berval *out, const berval *uuid, void *ctx);
// Deletes the local entries of the consumer's scope that the refresh did not report present,
// or, with a list, the entries of the listed UUIDs; stamps the deletions with the received
// cookie's CSN at idx (or the consumer cookie's first).
void syncrepl_del_nonpresent(Operation *op, SyncInfo *si, BervalArray uuids, SyncCookie *sc,
                             int idx);

// ---- Received entries ------------------------------------------------------------------------

// An entry as the provider sent it: its DN and attributes (type and values), read from the
// message.
struct ReceivedAttribute {
  berval ra_type;
  BervalArray ra_vals;  // ended by an empty element
};
// Turns a received entry into a local entry and one replace per attribute (in *mods, owned by
// the caller): 0; -1 (no attributes, or no entry asked for); or an LDAP code. The present and
// delete states make no entry. uuid[0] holds the 16 bytes; uuid[1] receives their text.
int syncrepl_received_to_entry(SyncInfo *si, Operation *op, const berval *dn,
                               const ReceivedAttribute *attrs, int nattrs, Modification **mods,
                               Entry **entry, int state, berval *uuid);
// The same for a search entry message on the consumer's session.
int syncrepl_message_to_entry(SyncInfo *si, Operation *op, LDAPMessage *msg, Modification **mods,
                              Entry **entry, int state, berval *uuid);
// The changes that turn the local attributes into the received ones (into *diff), taking the
// received replaces it uses from the list at *cursor; local attributes the consumer asks for
// and the received entry lacks are deleted. Always 0.
int syncrepl_diff_entry(SyncInfo *si, Operation *op, Attribute *old_attrs, Attribute *new_attrs,
                        Modification **diff, Modification **cursor, int is_ctx);
// Reads a search entry of the consumer's session (DN and attributes) and hands it to use: use's
// result, -1 for another message type (logged under who), or the reader's code.
int syncrepl_read_message(SyncInfo *si, LDAPMessage *msg, const char *who,
                          const std::function<int(const berval *, const ReceivedAttribute *, int)> &use);
// Whether the name is in the list (ignoring case).
bool syncrepl_in_names(char **names, const berval &name);
// Rewrites a DN by the suffix-massage rules: a new text (ber_memfree), or none.
char *syncrepl_rewrite_dn(SyncInfo *si, const berval *dn);

// ---- Applying ------------------------------------------------------------------------------

// Brings the local copy of the entry in step with the received one (takes the entry): an LDAP
// code, 0 on success. csn: the first CSN of the cookie that came with the message, or none.
int syncrepl_entry(SyncInfo *si, Operation *op, Entry *entry, Modification **mods, int state,
                   berval *uuid, berval *csn);

// Gives a fresh operation record the header, time, identity and control states of the
// consumer's operation, for an internal request made on its behalf.
void syncrepl_op_copy(Operation *copy, Operation *op);

// ---- Sync search, message loop, cookie ------------------------------------------------------

// Connects, binds, settles the start cookie and sends the sync search: 0, or the failure with
// the session closed.
int do_syncrep1(Operation *op, SyncInfo *si);
// Sends the sync search on the open session: ldap_search_ext's result, or -1.
int ldap_sync_search(SyncInfo *si, void *ctx);
// Brings the consumer's cookie up to the database's own provider overlay: 1 when it changed.
int check_syncprov(Operation *op, SyncInfo *si);
// Negative when the received cookie is newer for a server id; *which names that CSN.
int compare_csns(SyncCookie *held, SyncCookie *received, int *which);
// One pass over the search's responses: 0, 4096, a PASS_ result or a failure.
int do_syncrep2(Operation *op, SyncInfo *si);
// Merges the received CSNs into the context entry's contextCSN and the shared set: 0 when
// nothing was newer, else the write's result.
int syncrepl_updateCookie(SyncInfo *si, Operation *op, SyncCookie *received);
// Merges into the cookie each received CSN that is newer than the one of its server id (or has
// none there): the newest CSN taken, or none when nothing was newer.
berval *syncrepl_merge_newer_csns(SyncCookie *into, SyncCookie *received);

// ---- Delta-sync: change records -------------------------------------------------------------

// The record that marks a replayed modify for the conflict hook of the internal overlay, on the
// replaying call's stack: its key is the address of syncrepl_message_to_op.
struct DeltaSyncMark {
  OperationExtra dm_extra;
  SyncInfo *dm_consumer;
};

// Replays one change record of the provider's change log as an add, modify, modify DN or
// delete on the context database: 0 (also for a record skipped), -1, or an LDAP code.
int syncrepl_message_to_op(SyncInfo *si, Operation *op, LDAPMessage *msg);
// The same for a record already read: its DN and attributes.
int syncrepl_record_to_op(SyncInfo *si, Operation *op, const berval *dn,
                          const ReceivedAttribute *attrs, int nattrs);
// Parses the change details of the accesslog format into a change list (heap, freed with
// vds_mods_free with values): 0, or -1 with an empty list for an undefined attribute.
int syncrepl_accesslog_mods(SyncInfo *si, BervalArray vals, Modification **modres);
// The changelog format's details cannot be replayed: always -1, the list untouched.
int syncrepl_changelog_mods(SyncInfo *si, BervalArray vals, Modification **modres);

// ---- Conflict resolution in mirror mode --------------------------------------------------------

// The modify hook of the internal overlay "syncrepl": RESULT_CONTINUE, or 0 when the replayed
// change is as old as the entry (dropped).
int syncrepl_op_modify(Operation *op, Reply *rs);
// Registers the internal overlay type once: 0, or overlay_register's failure.
int syncrepl_overlay_register(void);
// The descriptions of reqMod and reqDN, looked up on the first delta-sync consumer (none when
// the schema does not define them).
extern AttributeDescription *vds_ad_reqMod;
extern AttributeDescription *vds_ad_reqDN;

// ---- Task and configuration ------------------------------------------------------------------

// The consumer's run-queue task and the read callback of its persistent session.
void *do_syncrepl(ThreadContext *ctx, void *arg);
// Prepares a consumer before its first run.
void init_syncrepl(SyncInfo *si);
// Frees the consumer (and, with chain, those after it).
void syncinfo_free(SyncInfo *si, int chain);
// The handler of the syncrepl directive.
int syncrepl_config(ConfigContext *c);

// ---- Glue ----------------------------------------------------------------------------------

// Adds the missing ancestors of the entry as glue entries: the last add's result, 0 when none
// was needed.
int syncrepl_add_glue_ancestors(Operation *op, Entry *e);
// Adds the ancestors and then the entry (taken): the entry's add result, or the failing
// ancestor's.
int syncrepl_add_glue(Operation *op, Entry *e);
