// The monitor backend type and its one database: the type record with the monitor schema, the
// creation of the database under cn=Monitor, the tree built at open (the root entry and one
// entry per subsystem) with the replay of the registrations queued before, and the tear-down.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "backends/monitor/monitor.h"
#include "base/config.h"
#include "config/config_load.h"
#include "base/run_mode.h"
#include "base/log.h"
#include "core/overlay.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/attribute_type.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "vds/ldap.h"
#include "vds/util.h"

// The one record of the monitor database: schema pointers, cache mutex, start time and the queue
// of early registrations. monitor_back_db_init puts it in be_private, and allowing just one
// monitor database is what makes sharing it possible.
MonitorInfo monitor_db_info;
// Set while a monitor database exists. It is what refuses a second one, and it must be cleared
// before the core frees the record it points to.
BackendDB *be_monitor = nullptr;
// An array of pointers ending with a null one. The array is allocated and is released with
// ch_free, while the built-in records it points to are static and stay.
MonitorSubsystem **monitor_subsys_list = nullptr;
// Becomes 1 after every listed subsystem has opened and before the queued registrations are
// replayed; the tear-down sets it back to 0.
int monitor_opened = 0;

// The table is filled by position, so its order must follow the members of MonitorAPI. Other
// modules get at it through bi_extra, which monitor_back_initialize sets.
MonitorAPI monitor_api = {
    monitor_back_is_configured,
    monitor_back_get_subsys,
    monitor_back_get_subsys_by_dn,
    monitor_back_register_subsys,
    monitor_back_register_backend,
    monitor_back_register_database,
    monitor_back_register_overlay_info,
    monitor_back_register_overlay,
    monitor_back_register_entry,
    monitor_back_register_entry_parent,
    monitor_back_register_entry_attrs,
    monitor_back_register_entry_callback,
    monitor_back_unregister_entry,
    monitor_back_unregister_entry_parent,
    monitor_back_unregister_entry_attrs,
    monitor_back_unregister_entry_callback,
    monitor_back_entry_stub,
    monitor_back_entrypriv_create,
    monitor_back_register_subsys_late,
};

namespace {

// A value may refer to another macro by name, with the part after the colon appended, so a macro
// has to come after the one it builds on. vdmDatabaseAttributes goes through
// vdmSubSystemAttributes to vdmAttributes and ends as 1.3.6.1.4.1.4203.666.1.55.0.1.
constexpr const char *kOidMacros[][2] = {
    {"vdmAttributes", "1.3.6.1.4.1.4203.666.1.55"},
    {"vdmSubSystemAttributes", "vdmAttributes:0"},
    {"vdmGenericAttributes", "vdmSubSystemAttributes:0"},
    {"vdmDatabaseAttributes", "vdmSubSystemAttributes:1"},
    {"vdmObjectClasses", "1.3.6.1.4.1.4203.666.3.16"},
    {"vdmSubSystemObjectClasses", "vdmObjectClasses:0"},
    {"vdmGenericObjectClasses", "vdmSubSystemObjectClasses:0"},
    {"vdmDatabaseObjectClasses", "vdmSubSystemObjectClasses:1"},
};

// The pointer to member names the MonitorInfo slot that receives the registered description, so
// one loop can register all rows and the flags can be applied in a second pass.
struct AttributeRow {
  const char *def;
  vds_mask_t flags;
  AttributeDescription *MonitorInfo::*field;
};

// Hidden from the subschema entry; most may not be a superior either.
constexpr vds_mask_t kHide = VDS_AT_HIDE;
constexpr vds_mask_t kHideFinal = VDS_AT_HIDE | VDS_AT_FINAL;

// Order matters because a definition may name an earlier one as its superior: monitoredInfo,
// managedInfo, monitorCounter and monitorTimestamp come before the types derived from them.
// readOnly and restrictedOperation do not carry NO-USER-MODIFICATION, as clients change a
// database's restrictions through them.
const AttributeRow kAttributes[] = {
    {"( 1.3.6.1.4.1.4203.666.1.55.1 NAME 'monitoredInfo' DESC 'monitored info' EQUALITY "
     "caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX "
     "1.3.6.1.4.1.1466.115.121.1.15{32768} NO-USER-MODIFICATION USAGE dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitoredInfo},
    {"( 1.3.6.1.4.1.4203.666.1.55.2 NAME 'managedInfo' DESC 'monitor managed info' SUP name )",
     kHide, &MonitorInfo::mon_ad_managedInfo},
    {"( 1.3.6.1.4.1.4203.666.1.55.3 NAME 'monitorCounter' DESC 'monitor counter' EQUALITY "
     "integerMatch ORDERING integerOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 "
     "NO-USER-MODIFICATION USAGE dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitorCounter},
    {"( 1.3.6.1.4.1.4203.666.1.55.4 NAME 'monitorOpCompleted' DESC 'monitor completed "
     "operations' SUP monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorOpCompleted},
    {"( 1.3.6.1.4.1.4203.666.1.55.5 NAME 'monitorOpInitiated' DESC 'monitor initiated "
     "operations' SUP monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorOpInitiated},
    {"( 1.3.6.1.4.1.4203.666.1.55.6 NAME 'monitorConnectionNumber' DESC 'monitor connection "
     "number' SUP monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionNumber},
    {"( 1.3.6.1.4.1.4203.666.1.55.7 NAME 'monitorConnectionAuthzDN' DESC 'monitor connection "
     "authorization DN' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
     "NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionAuthzDN},
    {"( 1.3.6.1.4.1.4203.666.1.55.8 NAME 'monitorConnectionLocalAddress' DESC 'monitor "
     "connection local address' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionLocalAddress},
    {"( 1.3.6.1.4.1.4203.666.1.55.9 NAME 'monitorConnectionPeerAddress' DESC 'monitor "
     "connection peer address' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionPeerAddress},
    {"( 1.3.6.1.4.1.4203.666.1.55.10 NAME 'monitorTimestamp' DESC 'monitor timestamp' "
     "EQUALITY generalizedTimeMatch ORDERING generalizedTimeOrderingMatch SYNTAX "
     "1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorTimestamp},
    {"( 1.3.6.1.4.1.4203.666.1.55.11 NAME 'monitorOverlay' DESC 'name of overlays defined for "
     "a given database' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitorOverlay},
    {"( 1.3.6.1.4.1.4203.666.1.55.12 NAME 'readOnly' DESC 'read/write status of a given "
     "database' EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE USAGE "
     "dSAOperation )",
     kHide, &MonitorInfo::mon_ad_readOnly},
    {"( 1.3.6.1.4.1.4203.666.1.55.13 NAME 'restrictedOperation' DESC 'name of restricted "
     "operation for a given database' SUP managedInfo )",
     kHide, &MonitorInfo::mon_ad_restrictedOperation},
    {"( 1.3.6.1.4.1.4203.666.1.55.14 NAME 'monitorConnectionProtocol' DESC 'monitor "
     "connection protocol' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionProtocol},
    {"( 1.3.6.1.4.1.4203.666.1.55.15 NAME 'monitorConnectionOpsReceived' DESC 'monitor number "
     "of operations received by the connection' SUP monitorCounter NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionOpsReceived},
    {"( 1.3.6.1.4.1.4203.666.1.55.16 NAME 'monitorConnectionOpsExecuting' DESC 'monitor "
     "number of operations in execution within the connection' SUP monitorCounter "
     "NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionOpsExecuting},
    {"( 1.3.6.1.4.1.4203.666.1.55.17 NAME 'monitorConnectionOpsPending' DESC 'monitor number "
     "of pending operations within the connection' SUP monitorCounter NO-USER-MODIFICATION "
     "USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionOpsPending},
    {"( 1.3.6.1.4.1.4203.666.1.55.18 NAME 'monitorConnectionOpsCompleted' DESC 'monitor "
     "number of operations completed within the connection' SUP monitorCounter "
     "NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionOpsCompleted},
    {"( 1.3.6.1.4.1.4203.666.1.55.19 NAME 'monitorConnectionGet' DESC 'number of times "
     "connection_get() was called so far' SUP monitorCounter NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionGet},
    {"( 1.3.6.1.4.1.4203.666.1.55.20 NAME 'monitorConnectionRead' DESC 'number of times "
     "connection_read() was called so far' SUP monitorCounter NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionRead},
    {"( 1.3.6.1.4.1.4203.666.1.55.21 NAME 'monitorConnectionWrite' DESC 'number of times "
     "connection_write() was called so far' SUP monitorCounter NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionWrite},
    {"( 1.3.6.1.4.1.4203.666.1.55.22 NAME 'monitorConnectionMask' DESC 'monitor connection "
     "mask' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionMask},
    {"( 1.3.6.1.4.1.4203.666.1.55.23 NAME 'monitorConnectionListener' DESC 'monitor "
     "connection listener' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionListener},
    {"( 1.3.6.1.4.1.4203.666.1.55.24 NAME 'monitorConnectionPeerDomain' DESC 'monitor "
     "connection peer domain' SUP monitoredInfo NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionPeerDomain},
    {"( 1.3.6.1.4.1.4203.666.1.55.25 NAME 'monitorConnectionStartTime' DESC 'monitor "
     "connection start time' SUP monitorTimestamp SINGLE-VALUE NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionStartTime},
    {"( 1.3.6.1.4.1.4203.666.1.55.26 NAME 'monitorConnectionActivityTime' DESC 'monitor "
     "connection activity time' SUP monitorTimestamp SINGLE-VALUE NO-USER-MODIFICATION USAGE "
     "dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorConnectionActivityTime},
    {"( 1.3.6.1.4.1.4203.666.1.55.27 NAME 'monitorIsShadow' DESC 'TRUE if the database is "
     "shadow' EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE USAGE "
     "dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitorIsShadow},
    {"( 1.3.6.1.4.1.4203.666.1.55.28 NAME 'monitorUpdateRef' DESC 'update referral for shadow "
     "databases' SUP monitoredInfo SINGLE-VALUE USAGE dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitorUpdateRef},
    {"( 1.3.6.1.4.1.4203.666.1.55.29 NAME 'monitorRuntimeConfig' DESC 'TRUE if component "
     "allows runtime configuration' EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 "
     "SINGLE-VALUE USAGE dSAOperation )",
     kHide, &MonitorInfo::mon_ad_monitorRuntimeConfig},
    {"( 1.3.6.1.4.1.4203.666.1.55.30 NAME 'monitorSuperiorDN' DESC 'monitor superior DN' "
     "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
     "NO-USER-MODIFICATION USAGE dSAOperation )",
     kHideFinal, &MonitorInfo::mon_ad_monitorSuperiorDN},
};

// Needs no flags column, unlike AttributeRow, because the classes all get kClassFlags.
struct ClassRow {
  const char *def;
  ObjectClass *MonitorInfo::*field;
};

// Every monitor class is operational and hidden from the subschema entry.
constexpr vds_mask_t kClassFlags = VDS_OC_OPERATIONAL | VDS_OC_HIDE;

// The class monitor comes first since the others name it as their superior. Its MAY list mentions
// monitoredInfo, managedInfo and monitorOverlay, so register_schema has to register the attributes
// before the classes.
const ClassRow kClasses[] = {
    {"( 1.3.6.1.4.1.4203.666.3.16.1 NAME 'monitor' DESC 'Valdrine system monitoring' SUP top "
     "STRUCTURAL MUST cn MAY ( description $ seeAlso $ labeledURI $ monitoredInfo $ managedInfo "
     "$ monitorOverlay ) )",
     &MonitorInfo::mon_oc_monitor},
    {"( 1.3.6.1.4.1.4203.666.3.16.2 NAME 'monitorServer' DESC 'Server monitoring root entry' "
     "SUP monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitorServer},
    {"( 1.3.6.1.4.1.4203.666.3.16.3 NAME 'monitorContainer' DESC 'monitor container class' SUP "
     "monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitorContainer},
    {"( 1.3.6.1.4.1.4203.666.3.16.4 NAME 'monitorCounterObject' DESC 'monitor counter class' "
     "SUP monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitorCounterObject},
    {"( 1.3.6.1.4.1.4203.666.3.16.5 NAME 'monitorOperation' DESC 'monitor operation class' SUP "
     "monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitorOperation},
    {"( 1.3.6.1.4.1.4203.666.3.16.6 NAME 'monitorConnection' DESC 'monitor connection class' "
     "SUP monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitorConnection},
    {"( 1.3.6.1.4.1.4203.666.3.16.7 NAME 'managedObject' DESC 'monitor managed entity class' "
     "SUP monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_managedObject},
    {"( 1.3.6.1.4.1.4203.666.3.16.8 NAME 'monitoredObject' DESC 'monitor monitored entity "
     "class' SUP monitor STRUCTURAL )",
     &MonitorInfo::mon_oc_monitoredObject},
};

// Holds nothing but the row without a name that ends the table: the monitor database adds no
// settings of its own to those of its superior class.
ConfigTable monitor_config_table[] = {
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, cfg_var(nullptr), nullptr},
};

// The class ties the table above to database entries of the configuration. The second row, with a
// null definition, ends the list.
ConfigOc monitor_config_ocs[] = {
    {"( VDcfgDbOc:4.1 NAME 'vdcMonitorConfig' DESC 'Monitor backend configuration' "
     "SUP vdcDatabaseConfig )",
     CFT_DATABASE, monitor_config_table, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char *const monitor_controls[] = {"2.16.840.1.113730.3.4.2", nullptr};

// Wraps the string without copying it, so the text must outlive the berval. The subsystem
// descriptions passed in are literals, which last as long as the process.
berval bv_of(const char *s) { return berval{std::strlen(s), const_cast<char *>(s)}; }

// The built-in subsystems, in the order of their entries below cn=Monitor.
MonitorSubsystem builtin_subsystem(const char *name, std::uint32_t flags,
                                   MonitorSubsystemFunc *open, const char *desc0,
                                   const char *desc1 = nullptr) {
  // Value initialisation leaves the remaining members null or zero. The unused description slots
  // therefore end the list that build_subsystem_entries reads, and a missing ms_destroy is
  // recognisable by its null pointer.
  MonitorSubsystem ms{};
  ms.ms_name = name;
  ms.ms_flags = flags;
  ms.ms_open = open;
  ms.ms_desc[0] = bv_of(desc0);
  if (desc1 != nullptr) ms.ms_desc[1] = bv_of(desc1);
  return ms;
}

// monitor_back_db_init registers the records in this order. SASL and TLS have no open function, so
// they consist of their container entry. A new subsystem needs just a row here, provided its open
// function copes with those further down not being open yet.
MonitorSubsystem monitor_subsys[] = {
    builtin_subsystem("Backends", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_backend_init,
                      "This subsystem contains information about available backends."),
    builtin_subsystem("Connections", MONITOR_FLAG_VOLATILE_CHILDREN, monitor_subsys_conn_init,
                      "This subsystem contains information about connections."),
    builtin_subsystem("Databases", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_database_init,
                      "This subsystem contains information about configured databases."),
    builtin_subsystem("Listeners", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_listener_init,
                      "This subsystem contains information about active listeners."),
    builtin_subsystem("Log", 0, monitor_subsys_log_init,
                      "This subsystem contains information about logging.",
                      "Set the attribute \"managedInfo\" to the desired log levels."),
    builtin_subsystem("Operations", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_ops_init,
                      "This subsystem contains information about performed operations."),
    builtin_subsystem("Overlays", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_overlay_init,
                      "This subsystem contains information about available overlays."),
    builtin_subsystem("SASL", 0, nullptr, "This subsystem contains information about SASL."),
    builtin_subsystem("Statistics", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_sent_init,
                      "This subsystem contains statistics."),
    builtin_subsystem("Threads", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_thread_init,
                      "This subsystem contains information about threads."),
    builtin_subsystem("Time", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_time_init,
                      "This subsystem contains information about time."),
    builtin_subsystem("TLS", 0, nullptr, "This subsystem contains information about TLS."),
    builtin_subsystem("Waiters", MONITOR_FLAG_PERSISTENT_CHILDREN, monitor_subsys_rww_init,
                      "This subsystem contains information about read/write waiters."),
};

// The subsystem records start from the table at every creation, so that a process that
// creates the database again (the tests) begins from the same state.
const MonitorSubsystem *builtin_template() {
  // The initialiser runs once, on the first call, and copies the table as it stands then. That
  // call must therefore come before monitor_back_db_init writes to the table. The copy is kept for
  // the life of the process.
  static const auto *copy = [] {
    auto *rows = new MonitorSubsystem[std::size(monitor_subsys)];
    std::copy(std::begin(monitor_subsys), std::end(monitor_subsys), rows);
    return rows;
  }();
  return copy;
}

int define_oid_macros() {
  for (const auto &macro : kOidMacros) {
    // A macro left over from an earlier initialisation in the same process is the same one.
    if (char *known = oidm_find(const_cast<char *>(macro[0]))) {
      ber_memfree(known);
      continue;
    }
    // The words imitate a configuration line with a keyword, a name and a value, so that the
    // ordinary objectIdentifier parser can define the macro. argc counts three words; the null
    // pointer behind them is not counted.
    char *words[] = {const_cast<char *>("monitor"), const_cast<char *>(macro[0]),
                     const_cast<char *>(macro[1]), nullptr};
    ConfigContext c{};
    c.argc = 3;
    c.argv = words;
    c.file_name = "monitor";
    c.value_index = -1;
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s", "monitor");
    if (parse_oidm(&c, 0, nullptr) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_back_initialize: unable to add objectIdentifier \"%s=%s\"\n",
              macro[0], macro[1]);
      return 1;
    }
  }
  return 0;
}

// Stores each registered description or class in its MonitorInfo slot. The first failure is logged
// and returns -1, which makes monitor_back_initialize stop before it fills in the type's
// functions.
int register_schema(MonitorInfo *mi) {
  for (const AttributeRow &row : kAttributes) {
    mi->*row.field = nullptr;
    if (register_at(row.def, &(mi->*row.field), 0) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_back_db_init: register_at failed\n");
      return -1;
    }
  }
  // The flags go on once every type is in: monitorTimestamp may not be a superior, yet two
  // later types name it as theirs.
  for (const AttributeRow &row : kAttributes) (mi->*row.field)->ad_type->sat_flags |= row.flags;
  for (const ClassRow &row : kClasses) {
    mi->*row.field = nullptr;
    if (register_oc(row.def, &(mi->*row.field), 0) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_back_db_init: register_oc failed\n");
      return -1;
    }
    (mi->*row.field)->soc_flags |= kClassFlags;
  }
  return 0;
}

// The build named by the version banner: the text between its first two "$", blanks trimmed.
berval banner_info(const char *banner) {
  // From "x $ abc $ y" the result is "abc". Without any "$" it has a null pointer, and build_root
  // then leaves monitoredInfo out; with a single "$" the text runs to the end of the string. The
  // result points into the banner, so the banner has to stay in place.
  const char *start = std::strchr(banner, '$');
  if (start == nullptr) return berval{0, nullptr};
  ++start;
  while (*start == ' ' || *start == '\t') ++start;
  const char *end = std::strchr(start, '$');
  if (end == nullptr) end = start + std::strlen(start);
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return berval{static_cast<ber_len_t>(end - start), const_cast<char *>(start)};
}

// Static because mon_start_time points into it for as long as the database is open.
char start_time_text[22];

// The failure of a creation: the reason in the reply, and no monitor database left behind.
int refuse_creation(SetupReply *cr, const char *text) {
  // The message is cut to the size of the reply. A caller without a reply record still gets the
  // -1.
  if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", text);
  return -1;
}

// Takes the last value off a suffix list, freeing the list when it was the only one.
void drop_last_suffix(BervalArray *list) {
  // The list must hold at least one value, since n - 1 would wrap around for an empty one.
  // monitor_back_db_init meets this by adding a suffix first. From A and B, n is 2: B is freed and
  // its slot becomes the new terminator.
  std::size_t n = 0;
  while ((*list)[n].bv_val != nullptr) ++n;
  ber_memfree((*list)[n - 1].bv_val);
  (*list)[n - 1] = berval{0, nullptr};
  // With its only value gone the array is freed too and the pointer set to null, so the database
  // reads as having no suffix.
  if (n == 1) {
    ber_memfree(*list);
    *list = nullptr;
  }
}

// Creates cn=Monitor, the ancestor of all other monitor entries. It has no parent DN, so the RDN
// is its whole DN. rootp is written on success alone; on failure the entry has been freed.
int build_root(MonitorInfo *mi, Entry **rootp) {
  berval rdn = BER_BVC("cn=Monitor");
  Entry *root = monitor_back_entry_stub(nullptr, nullptr, &rdn, mi->mon_oc_monitorServer,
                                        nullptr, nullptr);
  if (root == nullptr) {
    vds_log(VDS_LOG_ANY, "unable to create \"%s\" entry\n", "cn=Monitor");
    return -1;
  }
  berval desc[] = {BER_BVC("This subtree contains monitoring/managing objects."),
                   BER_BVC("This object contains information about this server."),
                   BER_BVC("Most of the information is held in operational attributes, which "
                           "must be explicitly requested."),
                   BER_BVNULL};
  attr_merge_normalize(root, vds_schema.si_ad_description, desc, nullptr);
  berval info = banner_info(Versionstr);
  // A banner without a "$" is no error: the root simply lacks monitoredInfo. A value that cannot
  // be merged does fail the open.
  if (info.bv_val != nullptr &&
      attr_merge_normalize_one(root, mi->mon_ad_monitoredInfo, &info, nullptr) != 0) {
    vds_log(VDS_LOG_ANY, "unable to add monitoredInfo to \"%s\" entry\n", "cn=Monitor");
    entry_free(root);
    return -1;
  }
  root->e_private = monitor_back_entrypriv_create();
  // If the cache refuses the entry, the private record is released by hand and e_private cleared
  // before entry_free gets the entry.
  if (monitor_cache_add(mi, root) != 0) {
    vds_log(VDS_LOG_ANY, "unable to add entry \"%s\" to cache\n", "cn=Monitor");
    ldap_pvt_thread_mutex_destroy(&static_cast<MonitorEntryPrivate *>(root->e_private)->mep_mutex);
    ch_free(root->e_private);
    root->e_private = nullptr;
    entry_free(root);
    return -1;
  }
  *rootp = root;
  return 0;
}

int build_subsystem_entries(MonitorInfo *mi, Entry *root) {
  // Points at the place for the next entry: first the root's mep_children, afterwards the mep_next
  // of the last one linked. The children therefore appear in the order of monitor_subsys_list.
  Entry **link = &static_cast<MonitorEntryPrivate *>(root->e_private)->mep_children;
  for (MonitorSubsystem **msp = monitor_subsys_list; msp != nullptr && *msp != nullptr; ++msp) {
    MonitorSubsystem *ms = *msp;
    std::string text = std::string("cn=") + ms->ms_name;
    berval in{text.size(), text.data()};
    // The prettied RDN is allocated into the subsystem record and stays there after the entry is
    // built; monitor_back_db_destroy frees it.
    if (dnPretty(nullptr, &in, &ms->ms_rdn, nullptr) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_ANY, "monitor RDN \"%s\" is invalid\n", text.c_str());
      return -1;
    }
    Entry *e = monitor_back_entry_stub(&root->e_name, &root->e_nname, &ms->ms_rdn,
                                       mi->mon_oc_monitorContainer, nullptr, nullptr);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "unable to create \"%s\" entry\n", ms->ms_rdn.bv_val);
      return -1;
    }
    // These assignments share the entry's strings rather than copying them, so the subsystem's DNs
    // are good as long as the entry exists. The open functions build the DNs of their children and
    // their seeAlso links from them.
    ms->ms_dn = e->e_name;
    ms->ms_ndn = e->e_nname;
    if (ms->ms_desc[0].bv_val != nullptr) {
      // One slot larger than the three descriptions that may be copied, so that the last one stays
      // null and ends the array.
      berval desc[4] = {};
      for (int i = 0; i < 3 && ms->ms_desc[i].bv_val != nullptr; ++i) desc[i] = ms->ms_desc[i];
      attr_merge_normalize(e, vds_schema.si_ad_description, desc, nullptr);
    }
    auto *mp = monitor_back_entrypriv_create();
    mp->mep_subsys = ms;
    mp->mep_flags = ms->ms_flags;
    e->e_private = mp;
    if (monitor_cache_add(mi, e) != 0) {
      vds_log(VDS_LOG_ANY, "unable to add entry \"%s\" to cache\n", ms->ms_dn.bv_val);
      ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
      ch_free(mp);
      e->e_private = nullptr;
      entry_free(e);
      return -1;
    }
    *link = e;
    link = &mp->mep_next;
  }
  return 0;
}

// Runs after all subsystem entries exist, because an open function may refer to a subsystem
// further down the list, as Databases does to Overlays. The first failure ends the loop and leaves
// the later subsystems without MONITOR_FLAG_OPENED.
int open_subsystems(BackendDB *be) {
  for (MonitorSubsystem **msp = monitor_subsys_list; msp != nullptr && *msp != nullptr; ++msp) {
    MonitorSubsystem *ms = *msp;
    // A subsystem without an open function counts as opened at once.
    if (ms->ms_open != nullptr && ms->ms_open(be, ms) != 0) return -1;
    ms->ms_flags |= MONITOR_FLAG_OPENED;
  }
  return 0;
}

// Replays the queue in arrival order: 0, or 1 when some registration failed.
int replay_queue(MonitorInfo *mi) {
  int result = 0;
  // The head leaves the queue before it is handled, so the list stays valid once the element has
  // been destroyed.
  while (MonitorLimbo *el = mi->mon_limbo) {
    mi->mon_limbo = el->el_next;
    int rc = 0;
    switch (el->el_kind) {
      case MON_LIMBO_ENTRY:
        rc = monitor_back_register_entry(el->el_e, el->el_callbacks, el->el_subsys, el->el_flags);
        break;
      case MON_LIMBO_ENTRY_PARENT:
        rc = monitor_back_register_entry_parent(el->el_e, el->el_callbacks, el->el_subsys,
                                                el->el_flags, &el->el_base, el->el_scope,
                                                &el->el_filter);
        break;
      case MON_LIMBO_ATTRS:
        rc = monitor_back_register_entry_attrs(el->el_ndn_out, el->el_attrs, el->el_callbacks,
                                               &el->el_base, el->el_scope, &el->el_filter);
        break;
      case MON_LIMBO_CALLBACK:
        rc = monitor_back_register_entry_callback(el->el_ndn_out, el->el_callbacks, &el->el_base,
                                                  el->el_scope, &el->el_filter);
        break;
      case MON_LIMBO_BACKEND:
        rc = monitor_back_register_backend(el->el_backend_type);
        break;
      case MON_LIMBO_DATABASE:
        // Takes the path register_database_and_overlay could not take when the request was queued:
        // the tree now exists, so the entry is found or created and its DN written to el_ndn_out.
        rc = monitor_back_register_database(el->el_db, el->el_ndn_out);
        break;
      case MON_LIMBO_OVERLAY_INFO:
        rc = monitor_back_register_overlay_info(el->el_overlay);
        break;
      case MON_LIMBO_OVERLAY:
        rc = monitor_back_register_overlay(el->el_db, el->el_overlay, el->el_ndn_out);
        break;
      case MON_LIMBO_SUBSYS:
        rc = monitor_back_register_subsys(el->el_subsys);
        break;
      default:
        BER_ASSERT(false);
    }
    // Done for failed registrations too, and the loop goes on. If the second of three fails, all
    // three are tried and the result is 1.
    monitor_back_destroy_limbo_entry(el, rc);
    if (rc != 0) result = 1;
  }
  return result;
}

}  // namespace

// The macros are defined first, then the schema, and the functions are filled in once both have
// succeeded. The return value is 0 only if the configuration schema is accepted as well.
int monitor_back_initialize(BackendType *bi) {
  if (define_oid_macros() != 0) return 1;
  if (register_schema(&monitor_db_info) != 0) return -1;

  bi->bi_config = monitor_back_config;
  bi->bi_db_init = monitor_back_db_init;
  bi->bi_db_open = monitor_back_db_open;
  bi->bi_db_destroy = monitor_back_db_destroy;
  bi->bi_op_bind = monitor_back_bind;
  bi->bi_op_search = monitor_back_search;
  bi->bi_op_compare = monitor_back_compare;
  bi->bi_op_modify = monitor_back_modify;
  bi->bi_operational = monitor_back_operational;
  bi->bi_entry_release_rw = monitor_back_release;
  bi->bi_controls = monitor_controls;
  bi->bi_config_ocs = monitor_config_ocs;
  // This is how other modules reach the registration functions without linking to them directly.
  bi->bi_extra = &monitor_api;
  return config_register_schema(monitor_config_table, monitor_config_ocs);
}

// Answers every directive with CONFIG_UNKNOWN, since the monitor database has none of its own.
int monitor_back_config(BackendType *, const char *, int, int, char **) {
  return CONFIG_UNKNOWN;
}

int monitor_back_db_init(BackendDB *be, SetupReply *cr) {
  if (be_monitor != nullptr) return refuse_creation(cr, "only one monitor database allowed");

  // The core frees a database whose creation failed without destroying it, so every refusal
  // below clears be_monitor again: no registration may reach a freed record, and a later
  // monitor database can still be created.
  be_monitor = be;
  // Has to precede the loop, which overwrites the table: the first call takes the copy from which
  // each creation restores its records.
  const MonitorSubsystem *rows = builtin_template();
  for (std::size_t i = 0; i < std::size(monitor_subsys); ++i) {
    // Restoring the record drops what an earlier database left in it, such as MONITOR_FLAG_OPENED,
    // an ms_modify handler or DNs of entries that are gone.
    monitor_subsys[i] = rows[i];
    if (monitor_back_register_subsys(&monitor_subsys[i]) != 0) {
      be_monitor = nullptr;
      return -1;
    }
  }
  // The mark is set on the type and is what the Databases subsystem tests to show monitorContext
  // instead of namingContexts and to refuse changes to the monitor database's own entry.
  be->be_info->bi_flags |= VDS_BFLAG_MONITOR;

  berval dn = BER_BVC("cn=Monitor");
  berval pdn{0, nullptr}, ndn{0, nullptr};
  const int rc = dnPrettyNormal(nullptr, &dn, &pdn, &ndn, nullptr);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "unable to normalize/pretty monitor DN \"%s\" (%d)\n", dn.bv_val, rc);
    // Frees the array of pointers; the records it lists belong to the static table.
    ch_free(monitor_subsys_list);
    monitor_subsys_list = nullptr;
    be_monitor = nullptr;
    return -1;
  }
  // The suffix must be in place before select_backend is asked, or this database could not be the
  // answer. Both lists take over the strings allocated by dnPrettyNormal.
  ber_bvarray_add(&be->be_suffix, &pdn);
  ber_bvarray_add(&be->be_nsuffix, &ndn);

  ldap_pvt_thread_mutex_init(&monitor_db_info.mon_cache_mutex);
  be->be_private = &monitor_db_info;

  // Asks which database would serve cn=Monitor. Any answer other than this one means that requests
  // for the monitor tree would go elsewhere, so the creation is refused with a message naming both
  // databases.
  BackendDB *serving = select_backend(&be->be_nsuffix[0], 0);
  if (serving == be) return 0;

  char text[CONFIG_REPLY_SIZE];
  const BackendType *type = serving->be_info;
  // Under overlays the message should name the configured type, so the one beneath the stack is
  // used.
  if (overlay_is_over(serving)) type = static_cast<const OverlayStack *>(type)->os_orig_type;
  std::snprintf(text, sizeof text,
                "\"monitor\" database serving namingContext \"%s\" is hidden by \"%s\" database "
                "serving namingContext \"%s\".\n",
                be->be_suffix[0].bv_val, type->bi_type, serving->be_suffix[0].bv_val);
  // From here on the refusal undoes the setup above: mutex, private pointer, suffixes, subsystem
  // list and finally be_monitor. The text is in a local buffer, which is fine because
  // refuse_creation copies it.
  ldap_pvt_thread_mutex_destroy(&monitor_db_info.mon_cache_mutex);
  be->be_private = nullptr;
  // The core frees only the record: the suffix added above goes with the refusal.
  drop_last_suffix(&be->be_suffix);
  drop_last_suffix(&be->be_nsuffix);
  ch_free(monitor_subsys_list);
  monitor_subsys_list = nullptr;
  be_monitor = nullptr;
  return refuse_creation(cr, text);
}

// Builds the tree from the top down: the root, an entry per subsystem, the children made by the
// open functions, and last the queued registrations. A step depends on the ones before it, and a
// failure ends the open at that point.
int monitor_back_db_open(BackendDB *be, SetupReply *) {
  BER_ASSERT(be_monitor != nullptr && be != nullptr);
  // The record being opened may differ from the one seen at creation, and be_monitor then follows
  // it.
  if (be != be_monitor) be_monitor = be;
  MonitorInfo *mi = static_cast<MonitorInfo *>(be->be_private);

  std::tm tm{};
  gmtime_r(&starttime, &tm);
  // The zero offset goes with the UTC time from gmtime_r. The result refers to the static buffer,
  // so the text is not to be freed.
  const std::size_t len = lutil_localtime(start_time_text, sizeof start_time_text, &tm, 0);
  mi->mon_start_time = berval{len, start_time_text};

  if (!BER_BVISEMPTY(&be->be_rootdn)) {
    mi->mon_creators_name = be->be_rootdn;
    mi->mon_creators_ndn = be->be_rootndn;
  } else {
    // Without a root DN both names become empty strings rather than null pointers, so code that
    // reads them has valid text.
    mi->mon_creators_name = berval{0, const_cast<char *>("")};
    mi->mon_creators_ndn = berval{0, const_cast<char *>("")};
  }

  Entry *root = nullptr;
  if (build_root(mi, &root) != 0) return -1;
  if (build_subsystem_entries(mi, root) != 0) return -1;
  be->be_private = mi;
  if (open_subsystems(be) != 0) return -1;
  // Set before the replay, so that the registrations repeated there run with the backend marked as
  // open.
  monitor_opened = 1;
  // A failed registration makes the open return 1 although the tree is already built and the other
  // registrations have been carried out.
  return replay_queue(mi);
}

int monitor_back_db_destroy(BackendDB *be, SetupReply *) {
  auto *mi = static_cast<MonitorInfo *>(be->be_private);
  // be_private is null if the creation was refused or the database has been destroyed already;
  // there is nothing to release then.
  if (mi == nullptr) return -1;
  // The cache goes first, while its mutex still exists. The entries whose strings ms_dn and ms_ndn
  // share go with it, so a destroy function must not rely on those two.
  monitor_cache_destroy(mi);
  for (MonitorSubsystem **msp = monitor_subsys_list; msp != nullptr && *msp != nullptr; ++msp) {
    if ((*msp)->ms_destroy != nullptr) (*msp)->ms_destroy(be, *msp);
    // The RDN was allocated at open and belongs to the record, which outlives the database. For a
    // database that was not opened the pointer is null and there is nothing to free.
    ch_free((*msp)->ms_rdn.bv_val);
    (*msp)->ms_rdn = berval{0, nullptr};
  }
  ch_free(monitor_subsys_list);
  monitor_subsys_list = nullptr;
  // Registrations are still queued here if the database was never opened. They are released
  // without being carried out.
  while (MonitorLimbo *el = mi->mon_limbo) {
    mi->mon_limbo = el->el_next;
    monitor_back_destroy_limbo_entry(el, 1);
  }
  monitor_opened = 0;
  // Comes after the cache and the subsystems' destroy functions, which may still need the lock.
  ldap_pvt_thread_mutex_destroy(&mi->mon_cache_mutex);
  be->be_private = nullptr;
  // The core frees the record next: nothing may reach it through be_monitor any more.
  if (be_monitor == be) be_monitor = nullptr;
  return 0;
}
