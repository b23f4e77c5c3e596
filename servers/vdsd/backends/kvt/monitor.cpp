// The kvt database's additions to its entry under cn=Databases,cn=Monitor: an auxiliary class
// and the absolute path of the environment directory, registered through the monitor's
// interface at open and taken away at close.
#include <atomic>
#include <iterator>

#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/monitor_support.h"
#include "backends/monitor/monitor.h"
#include "base/config.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/modification.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "vds/ldap.h"

namespace {

constexpr const char *const kOidMacros[][2] = {
    {"vdmKVTAttributes", "vdmDatabaseAttributes:1"},
    {"vdmKVTObjectClasses", "vdmDatabaseObjectClasses:1"},
};
constexpr char kDirectoryType[] =
    "( vdmDatabaseAttributes:1 NAME ( 'vdmDbDirectory' ) DESC 'Path name of the directory where "
    "the database environment resides' SUP monitoredInfo NO-USER-MODIFICATION USAGE "
    "dSAOperation )";
constexpr char kDatabaseClass[] =
    "( vdmKVTObjectClasses:2 NAME ( 'vdmKVTDatabase' ) SUP top AUXILIARY MAY ( vdmDbDirectory ) )";

// The first call's result, kept for every later call (1 until it succeeds); the first call
// runs at start-up, on the configuration path.
int initialize_calls = 0;
int initialize_result = 1;
AttributeDescription *ad_directory = nullptr;
ObjectClass *oc_database = nullptr;
std::atomic<bool> disabled_logged{false};

int kvt_monitor_update(Operation *, Reply *, Entry *, void *) { return RESULT_CONTINUE; }

int kvt_monitor_free(Entry *e, void **priv) {
  *priv = nullptr;
  monitor_remove_additions(e, oc_database, &ad_directory, 1);
  return RESULT_CONTINUE;
}

}  // namespace

int kvt_monitor_initialize(void) {
  if (initialize_calls++ > 0) return initialize_result;
  if (backend_info("monitor") == nullptr) return -1;
  if (int rc = monitor_define_oid_macros(kOidMacros, std::size(kOidMacros), "back-kvt monitor",
                                         "kvt_monitor_initialize");
      rc != 0)
    return rc;
  if (register_at(kDirectoryType, &ad_directory, 1) != 0) {
    vds_log(VDS_LOG_ANY, "kvt_monitor_initialize: register_at failed for attributeType (%s)\n",
            kDirectoryType);
    return 3;
  }
  ad_directory->ad_type->sat_flags |= VDS_AT_HIDE;
  if (register_oc(kDatabaseClass, &oc_database, 1) != 0) {
    vds_log(VDS_LOG_ANY, "kvt_monitor_initialize: register_oc failed for objectClass (%s)\n",
            kDatabaseClass);
    return 4;
  }
  oc_database->soc_flags |= VDS_OC_HIDE;
  initialize_result = 0;
  return 0;
}

int kvt_monitor_db_init(BackendDB *be) {
  if (kvt_monitor_initialize() == 0) be->be_flags |= VDS_DBFLAG_MONITORING;
  return 0;
}

int kvt_monitor_db_open(BackendDB *be) {
  MonitorAPI *api = monitor_api_at_open(
      be, disabled_logged,
      "kvt_monitor_db_open: monitoring disabled; configure monitor database to enable\n");
  if (api == nullptr) return 0;
  auto *ki = static_cast<kvt_info *>(be->be_private);
  Attribute *a = attrs_alloc(2);
  a->a_desc = vds_schema.si_ad_objectClass;
  berval oc = oc_database->soc_cname;
  attr_valadd(a, &oc, nullptr, 1);
  monitor_attr_set(a->a_link, ad_directory, monitor_absolute_directory(ki->ki_dir));

  const int rc = monitor_register_additions(api, be, a, kvt_monitor_update, kvt_monitor_free,
                                            ki, -1, &ki->ki_monitor_ndn, &ki->ki_monitor_cb);
  attrs_free(a);
  return rc;
}

int kvt_monitor_db_close(BackendDB *be) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  monitor_unregister_additions(&ki->ki_monitor_ndn, &ki->ki_monitor_cb);
  return 0;
}

int kvt_monitor_db_destroy(BackendDB *) { return 0; }
