// The bdb and hdb databases' additions to their entries under cn=Databases,cn=Monitor: an
// auxiliary class, the entry-cache, DN-cache and ID-list-cache counters (refreshed each time the
// entry is read) and the absolute path of the environment directory, registered through the
// monitor's interface at open and taken away at close.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>

#include "backends/bdb/bdb_backend.h"
#include "backends/kvt/monitor_support.h"
#include "backends/monitor/monitor.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

constexpr const char *const kOidMacros[][2] = {
    {"vdmBDBAttributes", "vdmDatabaseAttributes:1"},
    {"vdmBDBObjectClasses", "vdmDatabaseObjectClasses:1"},
};
constexpr const char *kAttributeTypes[] = {
    "( vdmBDBAttributes:1 NAME ( 'vdmBDBEntryCache' ) DESC 'Number of items in Entry Cache' SUP "
    "monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
    "( vdmBDBAttributes:2 NAME ( 'vdmBDBDNCache' ) DESC 'Number of items in DN Cache' SUP "
    "monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
    "( vdmBDBAttributes:3 NAME ( 'vdmBDBIDLCache' ) DESC 'Number of items in IDL Cache' SUP "
    "monitorCounter NO-USER-MODIFICATION USAGE dSAOperation )",
    "( vdmDatabaseAttributes:1 NAME ( 'vdmDbDirectory' ) DESC 'Path name of the directory where "
    "the database environment resides' SUP monitoredInfo NO-USER-MODIFICATION USAGE "
    "dSAOperation )",
};
constexpr char kDatabaseClass[] =
    "( vdmBDBObjectClasses:1 NAME ( 'vdmBDBDatabase' ) SUP top AUXILIARY MAY ( vdmBDBEntryCache "
    "$ vdmBDBDNCache $ vdmBDBIDLCache $ vdmDbDirectory ) )";
constexpr std::size_t kCounters = 3;  // the first three types; the directory follows

// The schema's descriptions, shared by bdb and hdb (the second type finds the first's
// definitions and accepts them).
AttributeDescription *ads[std::size(kAttributeTypes)] = {};
ObjectClass *oc_database = nullptr;

// Each type's schema registration: its first call's result, kept for every later call (1 until
// it succeeds); the calls run at start-up, on the configuration path. Index 1 is hdb's.
struct SchemaRegistration {
  int calls = 0;
  int result = 1;
};
SchemaRegistration registrations[2];
std::atomic<bool> disabled_logged{false};

const char *initialize_name(int hdb) {
  return hdb ? "hdb_monitor_initialize" : "bdb_monitor_initialize";
}

int monitor_initialize(int hdb) {
  SchemaRegistration &reg = registrations[hdb ? 1 : 0];
  if (reg.calls++ > 0) return reg.result;
  if (backend_info("monitor") == nullptr) return -1;
  const char *who = initialize_name(hdb);
  if (int rc = monitor_define_oid_macros(kOidMacros, std::size(kOidMacros),
                                         "back-bdb/back-hdb monitor", who);
      rc != 0)
    return rc;
  for (std::size_t i = 0; i < std::size(kAttributeTypes); ++i) {
    if (register_at(kAttributeTypes[i], &ads[i], 1) != 0) {
      vds_log(VDS_LOG_ANY, "%s: register_at failed for attributeType (%s)\n", who,
              kAttributeTypes[i]);
      return 3;
    }
    ads[i]->ad_type->sat_flags |= VDS_AT_HIDE;
  }
  if (register_oc(kDatabaseClass, &oc_database, 1) != 0) {
    vds_log(VDS_LOG_ANY, "%s: register_oc failed for objectClass (%s)\n", who, kDatabaseClass);
    return 4;
  }
  oc_database->soc_flags |= VDS_OC_HIDE;
  reg.result = 0;
  return 0;
}

// The counters as they stand: atomic loads without the caches' locks, so each is a snapshot
// that may already be stale when shown.
int bdb_monitor_update(Operation *, Reply *, Entry *e, void *priv) {
  const auto *bi = static_cast<const bdb_info *>(priv);
  const unsigned long counters[kCounters] = {
      bi->bi_cache.ec_cur_entries.load(std::memory_order_relaxed),
      bi->bi_cache.ec_infos_used.load(std::memory_order_relaxed),
      bi->bi_idlcache_size.load(std::memory_order_relaxed),
  };
  for (std::size_t i = 0; i < kCounters; ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "%lu", counters[i]);
    monitor_replace_first(nullptr, e, ads[i], text);
  }
  return RESULT_CONTINUE;
}

int bdb_monitor_free(Entry *e, void **priv) {
  *priv = nullptr;
  monitor_remove_additions(e, oc_database, ads, std::size(ads));
  return RESULT_CONTINUE;
}

}  // namespace

int bdb_monitor_db_init(BackendDB *be) {
  const auto *bi = static_cast<const bdb_info *>(be->be_private);
  if (monitor_initialize(bi->bi_hdb) == 0) be->be_flags |= VDS_DBFLAG_MONITORING;
  return 0;
}

int bdb_monitor_db_open(BackendDB *be) {
  MonitorAPI *api = monitor_api_at_open(
      be, disabled_logged,
      "bdb_monitor_db_open: monitoring disabled; configure monitor database to enable\n");
  if (api == nullptr) return 0;
  auto *bi = static_cast<bdb_info *>(be->be_private);
  Attribute *list = attrs_alloc(1 + static_cast<int>(std::size(ads)));
  if (list == nullptr) return 1;
  list->a_desc = vds_schema.si_ad_objectClass;
  berval oc = oc_database->soc_cname;
  attr_valadd(list, &oc, nullptr, 1);
  Attribute *a = list->a_link;
  for (std::size_t i = 0; i < kCounters; ++i, a = a->a_link) monitor_attr_set(a, ads[i], "0");
  monitor_attr_set(a, ads[kCounters], monitor_absolute_directory(bi->bi_home));

  const int rc = monitor_register_additions(api, be, list, bdb_monitor_update, bdb_monitor_free,
                                            bi, 0, &bi->bi_monitor_ndn, &bi->bi_monitor_cb);
  attrs_free(list);
  return rc;
}

int bdb_monitor_db_close(BackendDB *be) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  monitor_unregister_additions(&bi->bi_monitor_ndn, &bi->bi_monitor_cb);
  return 0;
}

int bdb_monitor_db_destroy(BackendDB *) { return 0; }
