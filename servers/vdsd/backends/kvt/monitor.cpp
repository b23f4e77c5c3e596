// The kvt database's additions to its entry under cn=Databases,cn=Monitor: an auxiliary class
// and the absolute path of the environment directory, registered through the monitor's
// interface at open and taken away at close.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/kvt/kvt_backend.h"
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

// Publishes a kvt database's environment directory on its monitor entry, under an auxiliary class
// made for it. One initialization per process registers the schema in dependency order: OID
// macros, then the attribute type, then the class that names that type. Database init sets the
// monitoring flag only if this succeeded, and open does nothing without the flag. Open keeps the
// entry's DN and the callback in kvt_info, and close needs both to unregister.
constexpr const char *kOidMacros[][2] = {
    {"vdmKVTAttributes", "vdmDatabaseAttributes:1"},
    {"vdmKVTObjectClasses", "vdmDatabaseObjectClasses:1"},
};
constexpr char kDirectoryType[] =
    "( vdmDatabaseAttributes:1 NAME ( 'vdmDbDirectory' ) DESC 'Path name of the directory where "
    "the database environment resides' SUP monitoredInfo NO-USER-MODIFICATION USAGE "
    "dSAOperation )";
// The macro prefix resolves through kOidMacros: vdmKVTObjectClasses:2 becomes arc 1.2 below
// vdmDatabaseObjectClasses, so define_macros must run before this text is parsed.
constexpr char kDatabaseClass[] =
    "( vdmKVTObjectClasses:2 NAME ( 'vdmKVTDatabase' ) SUP top AUXILIARY MAY ( vdmDbDirectory ) )";

// The first call's result, kept for every later call (1 until it succeeds); the first call
// runs at start-up, on the configuration path.
int initialize_calls = 0;
int initialize_result = 1;
// This and oc_database stay null until kvt_monitor_initialize registers them; open and the free
// callback use both without a check.
AttributeDescription *ad_directory = nullptr;
ObjectClass *oc_database = nullptr;
std::atomic<bool> disabled_logged{false};

// Null has two causes: no monitor backend type, or a type whose bi_extra is not set.
MonitorAPI *monitor_api_of() {
  BackendType *bi = backend_info("monitor");
  return bi != nullptr ? static_cast<MonitorAPI *>(bi->bi_extra) : nullptr;
}

int define_macros() {
  for (const auto &macro : kOidMacros) {
    // Only the macro's existence matters here; the returned string is the caller's to free.
    // Skipping known names keeps a repeated definition from being refused.
    if (char *known = oidm_find(const_cast<char *>(macro[0]))) {
      ber_memfree(known);
      continue;
    }
    // Laid out like a split configuration line, since parse_oidm reads its arguments from argv.
    // The closing null is not counted in argc.
    char *words[] = {const_cast<char *>("back-kvt monitor"), const_cast<char *>(macro[0]),
                     const_cast<char *>(macro[1]), nullptr};
    ConfigContext c{};
    c.argc = 3;
    c.argv = words;
    c.value_index = -1;
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s", "back-kvt monitor");
    if (parse_oidm(&c, 0, nullptr) != 0) {
      vds_log(VDS_LOG_ANY, "kvt_monitor_initialize: unable to add objectIdentifier \"%s=%s\"\n",
              macro[0], macro[1]);
      return 2;
    }
  }
  return 0;
}

// The current working directory, whatever its length.
std::string working_directory() {
  std::string buf(1024, '\0');
  for (;;) {
    // The buffer is longer than the path, so copying from c_str() cuts the result at the first
    // NUL.
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.c_str());
    // Only ERANGE means the buffer was too small, and it then grows from 1024 to 2048 and so on;
    // another error ends the loop with an empty string.
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// The environment directory as an absolute path with a final "/".
std::string absolute_directory(const char *dir) {
  std::string path;
  if (dir[0] != '/') {
    path = working_directory() + "/";
    // With /srv as working directory, "./db" and "db" both give "/srv/db/".
    if (std::strncmp(dir, "./", 2) == 0) dir += 2;
  }
  path += dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The directory is fixed when the database opens, so there is nothing to refresh when the entry is
// read.
int kvt_monitor_update(Operation *, Reply *, Entry *, void *) { return RESULT_CONTINUE; }

// Undoes on the entry what kvt_monitor_db_open added. The private pointer is the database's
// kvt_info, which the callback does not own, so it is cleared and not freed.
int kvt_monitor_free(Entry *e, void **priv) {
  *priv = nullptr;
  berval oc = oc_database->soc_cname;
  berval values[2] = {oc, BER_BVNULL};
  Modification mod{};
  mod.sml_desc = vds_schema.si_ad_objectClass;
  mod.sml_op = LDAP_MOD_DELETE;
  mod.sml_values = values;
  mod.sm_numvals = 1;
  const char *text = nullptr;
  char textbuf[256];
  modify_delete_values(e, &mod, 1, &text, textbuf, sizeof textbuf);
  // No values are given, which deletes the attribute whole, whatever path it holds.
  Modification dir{};
  dir.sml_desc = ad_directory;
  dir.sml_op = LDAP_MOD_DELETE;
  modify_delete_values(e, &dir, 1, &text, textbuf, sizeof textbuf);
  return RESULT_CONTINUE;
}

}  // namespace

int kvt_monitor_initialize(void) {
  // A failed first call is not repeated: it may return -1, 2, 3 or 4, while later calls return 1.
  if (initialize_calls++ > 0) return initialize_result;
  if (backend_info("monitor") == nullptr) return -1;
  if (int rc = define_macros(); rc != 0) return rc;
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
  // Reached only after every step succeeded, so a failure on the way leaves the stored result at
  // 1.
  initialize_result = 0;
  return 0;
}

int kvt_monitor_db_init(BackendDB *be) {
  // A failed initialization just leaves the flag unset; the database still comes up, unmonitored.
  if (kvt_monitor_initialize() == 0) be->be_flags |= VDS_DBFLAG_MONITORING;
  return 0;
}

int kvt_monitor_db_open(BackendDB *be) {
  if ((be->be_flags & VDS_DBFLAG_MONITORING) == 0) return 0;
  MonitorAPI *api = monitor_api_of();
  if (api == nullptr) {
    be->be_flags &= ~VDS_DBFLAG_MONITORING;
    return 0;
  }
  if (!api->monitor_back_is_configured()) {
    // Said once a process, however many databases open: by a server and an offline tool alike.
    if (!disabled_logged.exchange(true))
      vds_log(VDS_LOG_ANY,
              "kvt_monitor_db_open: monitoring disabled; configure monitor database to enable\n");
    // The flag stays set here, unlike the case above where the monitor's interface is absent.
    return 0;
  }
  auto *ki = static_cast<kvt_info *>(be->be_private);
  // Allocates two linked attributes: the first takes the objectClass value, the second the
  // directory.
  Attribute *a = attrs_alloc(2);
  a->a_desc = vds_schema.si_ad_objectClass;
  berval oc = oc_database->soc_cname;
  attr_valadd(a, &oc, nullptr, 1);
  Attribute *next = a->a_link;
  next->a_desc = ad_directory;
  const std::string path = absolute_directory(ki->ki_dir);
  // Borrows path's buffer, so path must outlive the attr_valadd calls below.
  berval value{path.size(), const_cast<char *>(path.data())};
  berval nvalue{0, nullptr};
  if (attr_normalize_one(ad_directory, &value, &nvalue, nullptr) == 0 && nvalue.bv_val != nullptr) {
    attr_valadd(next, &value, &nvalue, 1);
    ber_memfree(nvalue.bv_val);
  } else {
    attr_valadd(next, &value, nullptr, 1);
  }

  auto *cb = static_cast<MonitorCallback *>(ch_calloc(1, sizeof(MonitorCallback)));
  cb->mcb_update = kvt_monitor_update;
  cb->mcb_free = kvt_monitor_free;
  cb->mcb_private = ki;
  // Must come first: it fills in the DN under which the attributes and the callback are then
  // registered.
  int rc = api->monitor_back_register_database(be, &ki->ki_monitor_ndn);
  if (rc == 0)
    rc = api->monitor_back_register_entry_attrs(&ki->ki_monitor_ndn, a, cb, nullptr, -1, nullptr);
  // A refused callback is still owned here and is freed; after success it must stay allocated for
  // the monitor and for close.
  if (rc != 0) {
    ch_free(cb);
    cb = nullptr;
  }
  ki->ki_monitor_cb = cb;
  // Freed on success and failure alike, because registration does not take over the list.
  attrs_free(a);
  return rc;
}

int kvt_monitor_db_close(BackendDB *be) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  // A DN is present only after open reached registration, so an unmonitored database skips the
  // call. Clearing it below makes a second close harmless.
  if (ki->ki_monitor_ndn.bv_val != nullptr) {
    if (MonitorAPI *api = monitor_api_of())
      api->monitor_back_unregister_entry_callback(&ki->ki_monitor_ndn, ki->ki_monitor_cb, nullptr,
                                                  0, nullptr);
  }
  ki->ki_monitor_cb = nullptr;
  ki->ki_monitor_ndn = berval{0, nullptr};
  return 0;
}

int kvt_monitor_db_destroy(BackendDB *) { return 0; }
