// The monitor backend: the cn=Monitor tree of the server's run-time state. Its records (the
// database's private data, subsystems, the private part of every entry, callbacks and the
// queue of registrations made before the database opened), the registration interface other
// components reach through the type's bi_extra slot, the entry cache and the request slots.
//
// Part of backends/. Other components include this header only for the records and the
// MonitorAPI table; they find the table through backend_info("monitor")->bi_extra.
#pragma once

#include <cstdint>

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"
#include "vds/ber.h"
#include "vds/threads.h"
#include "vds/util.h"

struct AttributeDescription;
struct ObjectClass;
struct OverlayInstance;

// ---- Flags of entries (mep_flags) and subsystems (ms_flags) ------------------------------------

inline constexpr std::uint64_t MONITOR_FLAG_SUB = 0x1;                   // below a subsystem entry
inline constexpr std::uint64_t MONITOR_FLAG_PERSISTENT = 0x10;           // built once, cached
inline constexpr std::uint64_t MONITOR_FLAG_PERSISTENT_CHILDREN = 0x20;  // has cached children
inline constexpr std::uint64_t MONITOR_FLAG_VOLATILE = 0x40;             // made per request
inline constexpr std::uint64_t MONITOR_FLAG_VOLATILE_CHILDREN = 0x80;    // makes them on demand
inline constexpr std::uint64_t MONITOR_FLAG_OPENED = 0x10000000;         // ms_open has run

// ---- Records -----------------------------------------------------------------------------------

struct MonitorSubsystem;

// The private data of the one monitor database (the static monitor_db_info).
struct MonitorInfo {
  AvlNode *mon_cache;  // MonitorCacheRecord tree, ordered by normalized DN
  ldap_pvt_thread_mutex_t mon_cache_mutex;
  berval mon_start_time;     // GeneralizedTime of the server start (static buffer)
  berval mon_creators_name;  // the database's root DN, or empty (not owned)
  berval mon_creators_ndn;

  ObjectClass *mon_oc_monitor;
  ObjectClass *mon_oc_monitorServer;
  ObjectClass *mon_oc_monitorContainer;
  ObjectClass *mon_oc_monitorCounterObject;
  ObjectClass *mon_oc_monitorOperation;
  ObjectClass *mon_oc_monitorConnection;
  ObjectClass *mon_oc_managedObject;
  ObjectClass *mon_oc_monitoredObject;

  AttributeDescription *mon_ad_monitoredInfo;
  AttributeDescription *mon_ad_managedInfo;
  AttributeDescription *mon_ad_monitorCounter;
  AttributeDescription *mon_ad_monitorOpCompleted;
  AttributeDescription *mon_ad_monitorOpInitiated;
  AttributeDescription *mon_ad_monitorConnectionNumber;
  AttributeDescription *mon_ad_monitorConnectionAuthzDN;
  AttributeDescription *mon_ad_monitorConnectionLocalAddress;
  AttributeDescription *mon_ad_monitorConnectionPeerAddress;
  AttributeDescription *mon_ad_monitorTimestamp;
  AttributeDescription *mon_ad_monitorOverlay;
  AttributeDescription *mon_ad_monitorConnectionProtocol;
  AttributeDescription *mon_ad_monitorConnectionOpsReceived;
  AttributeDescription *mon_ad_monitorConnectionOpsExecuting;
  AttributeDescription *mon_ad_monitorConnectionOpsPending;
  AttributeDescription *mon_ad_monitorConnectionOpsCompleted;
  AttributeDescription *mon_ad_monitorConnectionGet;
  AttributeDescription *mon_ad_monitorConnectionRead;
  AttributeDescription *mon_ad_monitorConnectionWrite;
  AttributeDescription *mon_ad_monitorConnectionMask;
  AttributeDescription *mon_ad_monitorConnectionListener;
  AttributeDescription *mon_ad_monitorConnectionPeerDomain;
  AttributeDescription *mon_ad_monitorConnectionStartTime;
  AttributeDescription *mon_ad_monitorConnectionActivityTime;
  AttributeDescription *mon_ad_monitorIsShadow;
  AttributeDescription *mon_ad_monitorUpdateRef;
  AttributeDescription *mon_ad_monitorRuntimeConfig;
  AttributeDescription *mon_ad_monitorSuperiorDN;
  AttributeDescription *mon_ad_readOnly;
  AttributeDescription *mon_ad_restrictedOperation;

  struct MonitorLimbo *mon_limbo;  // registrations waiting for the open; NULL once open
};

typedef int MonitorSubsystemFunc(BackendDB *be, MonitorSubsystem *ms);
typedef int MonitorUpdateFunc(Operation *op, Reply *rs, Entry *e);
typedef int MonitorCreateFunc(Operation *op, Reply *rs, berval *ndn, Entry *e_parent,
                              Entry **ep);

// One subsystem: the entry cn=<ms_name>,cn=Monitor and whatever its open function hangs below.
struct MonitorSubsystem {
  const char *ms_name;
  berval ms_rdn;     // pretty RDN, owned by the database from its open
  berval ms_dn;      // the subsystem entry's e_name (shared)
  berval ms_ndn;     // the subsystem entry's e_nname (shared)
  berval ms_desc[3];  // description values, ended by the first NULL one
  std::uint32_t ms_flags;
  MonitorSubsystemFunc *ms_open;
  MonitorSubsystemFunc *ms_destroy;
  MonitorUpdateFunc *ms_update;
  MonitorCreateFunc *ms_create;
  MonitorUpdateFunc *ms_modify;
  void *ms_private;
};

struct MonitorCallback;

// The e_private of every monitor entry; its mutex is held by whoever holds the entry.
struct MonitorEntryPrivate {
  ldap_pvt_thread_mutex_t mep_mutex;
  Entry *mep_next;      // next sibling, or next volatile entry of a list made on demand
  Entry *mep_children;  // first persistent child
  MonitorSubsystem *mep_subsys;
  std::uint64_t mep_flags;
  MonitorCallback *mep_callbacks;
};

typedef int MonitorCallbackFunc(Operation *op, Reply *rs, Entry *e, void *priv);
typedef int MonitorCallbackFreeFunc(Entry *e, void **priv);
typedef int MonitorCallbackDisposeFunc(void **priv);

// A callback on an entry, allocated zero-filled by its owner and handed over by a successful
// registration (the monitor frees it then); RESULT_CONTINUE lets the next one run.
struct MonitorCallback {
  MonitorCallbackFunc *mcb_update;
  MonitorCallbackFunc *mcb_modify;
  MonitorCallbackFreeFunc *mcb_free;        // when taken off an entry
  MonitorCallbackDisposeFunc *mcb_dispose;  // when dropped before reaching an entry
  void *mcb_private;
  MonitorCallback *mcb_next;
};

// One cached entry.
struct MonitorCacheRecord {
  berval mc_nname;  // the entry's e_nname (shared)
  Entry *mc_e;
};

// Kinds of queued registrations.
inline constexpr int MON_LIMBO_ENTRY = 0;
inline constexpr int MON_LIMBO_ENTRY_PARENT = 1;
inline constexpr int MON_LIMBO_ATTRS = 2;
inline constexpr int MON_LIMBO_CALLBACK = 3;
inline constexpr int MON_LIMBO_BACKEND = 4;
inline constexpr int MON_LIMBO_DATABASE = 5;
inline constexpr int MON_LIMBO_OVERLAY_INFO = 6;
inline constexpr int MON_LIMBO_OVERLAY = 7;
inline constexpr int MON_LIMBO_SUBSYS = 8;

// One registration made after the database was created and before it opened.
struct MonitorLimbo {
  int el_kind;
  BackendType *el_backend_type;
  BackendDB *el_db;
  OverlayInstance *el_overlay;
  Entry *el_e;             // private copy, e_private NULL
  Attribute *el_attrs;     // private copy
  berval *el_ndn_out;      // the caller's pointer, valid until the replay
  berval el_base;          // private copy, empty when not given
  int el_scope;
  berval el_filter;        // private copy, empty when not given
  MonitorCallback *el_callbacks;
  MonitorSubsystem *el_subsys;
  std::uint64_t el_flags;
  MonitorLimbo *el_next;
};

// ---- The registration interface ----------------------------------------------------------------

// The table in the monitor type's bi_extra; slots in fixed order.
struct MonitorAPI {
  int (*monitor_back_is_configured)(void);
  MonitorSubsystem *(*monitor_back_get_subsys)(const char *name);
  MonitorSubsystem *(*monitor_back_get_subsys_by_dn)(berval *ndn, int sub);
  int (*monitor_back_register_subsys)(MonitorSubsystem *ms);
  int (*monitor_back_register_backend)(BackendType *bi);
  int (*monitor_back_register_database)(BackendDB *be, berval *ndn_out);
  int (*monitor_back_register_overlay_info)(OverlayInstance *on);
  int (*monitor_back_register_overlay)(BackendDB *be, OverlayInstance *on, berval *ndn_out);
  int (*monitor_back_register_entry)(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                     std::uint64_t flags);
  int (*monitor_back_register_entry_parent)(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                            std::uint64_t flags, berval *base, int scope,
                                            berval *filter);
  int (*monitor_back_register_entry_attrs)(berval *ndn, Attribute *a, MonitorCallback *cb,
                                           berval *base, int scope, berval *filter);
  int (*monitor_back_register_entry_callback)(berval *ndn, MonitorCallback *cb, berval *base,
                                              int scope, berval *filter);
  int (*monitor_back_unregister_entry)(berval *ndn);
  int (*monitor_back_unregister_entry_parent)(berval *nrdn, MonitorCallback *cb, berval *base,
                                              int scope, berval *filter);
  int (*monitor_back_unregister_entry_attrs)(berval *ndn, Attribute *a, MonitorCallback *cb,
                                             berval *base, int scope, berval *filter);
  int (*monitor_back_unregister_entry_callback)(berval *ndn, MonitorCallback *cb, berval *base,
                                                int scope, berval *filter);
  Entry *(*monitor_back_entry_stub)(berval *pdn, berval *pndn, berval *rdn, ObjectClass *oc,
                                    berval *create, berval *modify);
  MonitorEntryPrivate *(*monitor_back_entrypriv_create)(void);
  int (*monitor_back_register_subsys_late)(MonitorSubsystem *ms);
};

// ---- Globals -----------------------------------------------------------------------------------

// The private data every monitor database points at; never allocated or freed.
extern MonitorInfo monitor_db_info;
// The monitor database, or NULL; at most one exists. Changed on the configuration path only.
extern BackendDB *be_monitor;
// The registered subsystems in registration order, NULL-terminated; NULL before the first.
extern MonitorSubsystem **monitor_subsys_list;
// 1 once the database has opened its subsystems.
extern int monitor_opened;
// The table of bi_extra.
extern MonitorAPI monitor_api;

// ---- Type and database life cycle --------------------------------------------------------------

int monitor_back_initialize(BackendType *bi);
int monitor_back_config(BackendType *bi, const char *fname, int lineno, int argc, char **argv);
// 0, or -1 with the reason in cr (a second monitor database, a suffix hidden by an earlier
// database); a failed creation leaves no monitor database behind.
int monitor_back_db_init(BackendDB *be, SetupReply *cr);
// Builds the tree, opens the subsystems and replays the queue: 0, -1 on a build failure, 1
// when a replayed registration failed.
int monitor_back_db_open(BackendDB *be, SetupReply *cr);
int monitor_back_db_destroy(BackendDB *be, SetupReply *cr);

// ---- Entry cache ----------------------------------------------------------------------------

int monitor_cache_cmp(const void *a, const void *b);
int monitor_cache_dup(void *a, void *b);
// 0, or non-zero when the DN is cached already (the entry is then not inserted).
int monitor_cache_add(MonitorInfo *mi, Entry *e);
int monitor_cache_lock(Entry *e);
int monitor_cache_trylock(Entry *e);
// 0 with *ep the locked entry, -1 with *ep NULL.
int monitor_cache_get(MonitorInfo *mi, berval *ndn, Entry **ep);
// 0 with *ep taken out of the cache and its parent's list (unlocked; the caller frees it), -1.
int monitor_cache_remove(MonitorInfo *mi, berval *ndn, Entry **ep);
// 0 with *ep locked (made on demand below a parent with volatile children); otherwise -1 or
// the creation's result, with *matched the nearest ancestor (locked) or NULL.
int monitor_cache_dn2entry(Operation *op, Reply *rs, berval *ndn, Entry **ep, Entry **matched);
// Unlocks the entry; frees it when it is volatile: 0.
int monitor_cache_release(MonitorInfo *mi, Entry *e);
int monitor_back_release(Operation *op, Entry *e, int rw);
// Frees every cached entry with its private part and callbacks (mcb_free first): 0.
int monitor_cache_destroy(MonitorInfo *mi);

int monitor_entry_update(Operation *op, Reply *rs, Entry *e);
int monitor_entry_modify(Operation *op, Reply *rs, Entry *e);
int monitor_entry_create(Operation *op, Reply *rs, berval *ndn, Entry *e_parent, Entry **ep);
int monitor_entry_test_flags(MonitorEntryPrivate *mp, std::uint64_t cond);
MonitorEntryPrivate *monitor_back_entrypriv_create(void);
// A new entry rdn,pdn of the class with objectClass, structuralObjectClass, the naming value,
// creatorsName, modifiersName, createTimestamp and modifyTimestamp (the start time unless given);
// NULL for an RDN without "=" or with an unknown attribute. No private part, not cached.
Entry *monitor_back_entry_stub(berval *pdn, berval *pndn, berval *rdn, ObjectClass *oc,
                               berval *create, berval *modify);

// ---- Request slots ---------------------------------------------------------------------------

int monitor_back_bind(Operation *op, Reply *rs);
int monitor_back_search(Operation *op, Reply *rs);
int monitor_back_compare(Operation *op, Reply *rs);
int monitor_back_modify(Operation *op, Reply *rs);
int monitor_back_operational(Operation *op, Reply *rs);
void monitor_find_children(Operation *op, Reply *rs, Entry *e_parent, Entry **nonv, Entry **vol);
int monitor_send_children(Operation *op, Reply *rs, Entry *e_nonvolatile, Entry *e_ch, int sub);

// ---- Registrations -------------------------------------------------------------------------

int monitor_back_is_configured(void);
int monitor_subsys_is_opened(void);
MonitorSubsystem *monitor_back_get_subsys(const char *name);
MonitorSubsystem *monitor_back_get_subsys_by_dn(berval *ndn, int sub);
int monitor_back_register_subsys(MonitorSubsystem *ms);
int monitor_back_register_subsys_late(MonitorSubsystem *ms);
int monitor_back_register_backend(BackendType *bi);
int monitor_back_register_backend_limbo(BackendType *bi);
int monitor_back_register_database(BackendDB *be, berval *ndn_out);
int monitor_back_register_database_limbo(BackendDB *be, berval *ndn_out);
int monitor_back_register_overlay_info(OverlayInstance *on);
int monitor_back_register_overlay_info_limbo(OverlayInstance *on);
int monitor_back_register_overlay(BackendDB *be, OverlayInstance *on, berval *ndn_out);
int monitor_back_register_overlay_limbo(BackendDB *be, OverlayInstance *on, berval *ndn_out);
int monitor_back_register_entry(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                std::uint64_t flags);
int monitor_back_register_entry_parent(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                       std::uint64_t flags, berval *base, int scope,
                                       berval *filter);
int monitor_back_register_entry_attrs(berval *ndn, Attribute *a, MonitorCallback *cb,
                                      berval *base, int scope, berval *filter);
int monitor_back_register_entry_callback(berval *ndn, MonitorCallback *cb, berval *base,
                                         int scope, berval *filter);
int monitor_back_unregister_entry(berval *ndn);
int monitor_back_unregister_entry_parent(berval *nrdn, MonitorCallback *cb, berval *base,
                                         int scope, berval *filter);
int monitor_back_unregister_entry_attrs(berval *ndn, Attribute *a, MonitorCallback *cb,
                                        berval *base, int scope, berval *filter);
int monitor_back_unregister_entry_callback(berval *ndn, MonitorCallback *cb, berval *base,
                                           int scope, berval *filter);
// The normalized DN of the one monitor entry that base, scope and filter find: 0 with
// *ndn_out on the heap (the caller's), -1 for none or more than one, or the search's error.
int monitor_search2ndn(berval *base, int scope, berval *filter, berval *ndn_out);
// Frees a queued record; with dispose set its callbacks are disposed and freed too.
void monitor_back_destroy_limbo_entry(MonitorLimbo *el, int dispose);

// ---- Built-in subsystems' open functions ----------------------------------------------------

MonitorSubsystemFunc monitor_subsys_backend_init;
MonitorSubsystemFunc monitor_subsys_conn_init;
MonitorSubsystemFunc monitor_subsys_database_init;
MonitorSubsystemFunc monitor_subsys_listener_init;
MonitorSubsystemFunc monitor_subsys_log_init;
MonitorSubsystemFunc monitor_subsys_ops_init;
MonitorSubsystemFunc monitor_subsys_overlay_init;
MonitorSubsystemFunc monitor_subsys_sent_init;
MonitorSubsystemFunc monitor_subsys_thread_init;
MonitorSubsystemFunc monitor_subsys_time_init;
MonitorSubsystemFunc monitor_subsys_rww_init;

// ---- Helpers of the subsystems -----------------------------------------------------------------

// The subsystems' children: each is cached and chained below the subsystem's container in the
// order made, with the subsystem's flags and MONITOR_FLAG_PERSISTENT | MONITOR_FLAG_SUB.
class MonitorChildren {
 public:
  // Fetches and locks the container of the subsystem; ok() is false when it is not cached.
  // The children's flags leave out the bits of drop.
  explicit MonitorChildren(MonitorSubsystem *ms, std::uint64_t drop = 0);
  ~MonitorChildren();  // releases the container
  MonitorChildren(const MonitorChildren &) = delete;
  MonitorChildren &operator=(const MonitorChildren &) = delete;

  bool ok() const { return container_ != nullptr; }
  Entry *container() const { return container_; }
  // A stub rdn,<container> of the class with default times, or NULL.
  Entry *stub(const char *rdn, ObjectClass *oc) const;
  // Gives e its private part and caches it as the next child: 0, or -1 when the cache
  // refuses it (e is then freed).
  int add(Entry *e);

 private:
  MonitorSubsystem *ms_;
  std::uint64_t drop_;
  Entry *container_ = nullptr;
  Entry **tail_ = nullptr;
};

// Replaces the first value (and the first normalized value, when kept apart) of the entry's
// attribute with the text: 0, or 80 with the reply's error set when the entry lacks it.
int monitor_replace_first(Reply *rs, Entry *e, AttributeDescription *ad, const char *text);
// Keeps a copy of the RDN of the entry's normalized DN in *nrdn (freeing the one there).
void monitor_keep_rdn(const Entry *e, berval *nrdn);
// The RDN of the normalized DN equals the text (its length and bytes).
bool monitor_rdn_is(const Entry *e, const berval &nrdn);
