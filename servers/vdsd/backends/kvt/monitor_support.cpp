// Helpers of the databases' monitor additions (see monitor_support.h).
#include "backends/kvt/monitor_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backends/monitor/monitor.h"
#include "base/config.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/modification.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "vds/ldap.h"

namespace {

// The current working directory, whatever its length.
std::string working_directory() {
  std::string buf(1024, '\0');
  for (;;) {
    // The string is sized to the whole buffer; going through c_str() drops the unused tail after
    // the path.
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.c_str());
    // A path too long for 1024 bytes is retried with 2048, then 4096; errors other than ERANGE
    // cannot be cured by growing and give an empty string.
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

MonitorAPI *monitor_api_of() {
  BackendType *bi = backend_info("monitor");
  // bi_extra is an untyped pointer, so the cast relies on the monitor type storing its MonitorAPI
  // there.
  return bi != nullptr ? static_cast<MonitorAPI *>(bi->bi_extra) : nullptr;
}

int monitor_define_oid_macros(const char *const (*macros)[2], std::size_t count,
                              const char *file_name, const char *who) {
  for (std::size_t i = 0; i < count; ++i) {
    const char *name = macros[i][0];
    const char *value = macros[i][1];
    // A macro already known keeps its present value, even if it differs from the row's; the
    // returned copy is freed at once.
    if (char *known = oidm_find(const_cast<char *>(name))) {
      ber_memfree(known);
      continue;
    }
    char *words[] = {const_cast<char *>(file_name), const_cast<char *>(name),
                     const_cast<char *>(value), nullptr};
    ConfigContext c{};
    c.argc = 3;
    c.argv = words;
    c.value_index = -1;
    c.file_name = file_name;
    c.line_no = static_cast<int>(i);
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s", file_name);
    if (parse_oidm(&c, 0, nullptr) != 0) {
      vds_log(VDS_LOG_ANY, "%s: unable to add objectIdentifier \"%s=%s\"\n", who, name, value);
      // Stops at the first refusal; rows handled before it stay defined.
      return 2;
    }
  }
  return 0;
}

std::string monitor_absolute_directory(const char *dir) {
  std::string path;
  if (dir[0] != '/') {
    path = working_directory() + "/";
    // "./data" under /var/lib becomes "/var/lib/data/". Only one leading "./" is dropped, and an
    // absolute path skips this branch.
    if (std::strncmp(dir, "./", 2) == 0) dir += 2;
  }
  path += dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

void monitor_attr_set(Attribute *a, AttributeDescription *ad, const std::string &text) {
  a->a_desc = ad;
  // Points into text without copying, so text has to live until attr_valadd returns.
  berval value{text.size(), const_cast<char *>(text.data())};
  berval nvalue{0, nullptr};
  // Success alone is not enough: without a normalized copy the value is added with a null one, as
  // for types that have no normalizer.
  if (attr_normalize_one(ad, &value, &nvalue, nullptr) == 0 && nvalue.bv_val != nullptr) {
    attr_valadd(a, &value, &nvalue, 1);
    ber_memfree(nvalue.bv_val);
  } else {
    attr_valadd(a, &value, nullptr, 1);
  }
}

void monitor_remove_additions(Entry *e, ObjectClass *oc, AttributeDescription *const *ads,
                              std::size_t count) {
  // The null entry ends the array and is left out of sm_numvals.
  berval values[2] = {oc->soc_cname, BER_BVNULL};
  Modification mod{};
  mod.sml_desc = vds_schema.si_ad_objectClass;
  mod.sml_op = LDAP_MOD_DELETE;
  mod.sml_values = values;
  mod.sm_numvals = 1;
  const char *text = nullptr;
  char textbuf[256];
  // The result is ignored on purpose of the contract: a class value already gone must not keep the
  // attributes below from being removed.
  modify_delete_values(e, &mod, 1, &text, textbuf, sizeof textbuf);
  for (std::size_t i = 0; i < count; ++i) {
    // Zeroed for each attribute; leaving sml_values null asks for all values to go.
    Modification all{};
    all.sml_desc = ads[i];
    all.sml_op = LDAP_MOD_DELETE;
    modify_delete_values(e, &all, 1, &text, textbuf, sizeof textbuf);
  }
}

MonitorAPI *monitor_api_at_open(BackendDB *be, std::atomic<bool> &said, const char *disabled_line) {
  if ((be->be_flags & VDS_DBFLAG_MONITORING) == 0) return nullptr;
  MonitorAPI *api = monitor_api_of();
  if (api == nullptr) {
    // Without an interface monitoring cannot work for this database, so later tests of the flag
    // fail early. The unconfigured case below keeps the flag.
    be->be_flags &= ~VDS_DBFLAG_MONITORING;
    return nullptr;
  }
  if (!api->monitor_back_is_configured()) {
    // Said once a process, however many databases open: by a server and an offline tool alike.
    if (!said.exchange(true)) vds_log(VDS_LOG_ANY, "%s", disabled_line);
    return nullptr;
  }
  return api;
}

int monitor_register_additions(MonitorAPI *api, BackendDB *be, Attribute *list,
                               MonitorCallbackFunc *update, MonitorCallbackFreeFunc *free_cb,
                               void *priv, int scope, berval *ndn, MonitorCallback **cb) {
  auto *made = static_cast<MonitorCallback *>(ch_calloc(1, sizeof(MonitorCallback)));
  made->mcb_update = update;
  made->mcb_free = free_cb;
  made->mcb_private = priv;
  // The order matters: this call supplies ndn, which the next one uses to find the entry.
  int rc = api->monitor_back_register_database(be, ndn);
  if (rc == 0) rc = api->monitor_back_register_entry_attrs(ndn, list, made, nullptr, scope, nullptr);
  if (rc != 0) {
    // After a failure nothing else holds the callback, so it is freed and the caller receives
    // null.
    ch_free(made);
    made = nullptr;
  }
  *cb = made;
  return rc;
}

void monitor_unregister_additions(berval *ndn, MonitorCallback **cb) {
  // A null DN marks additions that were never registered or were already taken off, so repeated
  // calls do nothing more.
  if (ndn->bv_val != nullptr) {
    if (MonitorAPI *api = monitor_api_of())
      api->monitor_back_unregister_entry_callback(ndn, *cb, nullptr, 0, nullptr);
  }
  *cb = nullptr;
  *ndn = berval{0, nullptr};
}
