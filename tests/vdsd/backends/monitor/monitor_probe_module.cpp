// A dynamic module that registers in the monitor tree the way other components do, through
// the MonitorAPI table of the "monitor" type. Its backend type "monitorprobe" takes the
// directive
//   probe WHEN KIND ARGS...
// WHEN is "config" (the registration is made while the directive is read, before the monitor
// database opens, so it is queued) or "open" (made when the probe database opens). KINDS:
//   entry DN                      an entry of class monitoredObject named DN
//   volatile DN                   the same, cached with the volatile flag
//   attrs DN TYPE VALUE           an attribute added to the entry DN
//   parent RDN BASE SCOPE FILTER  an entry RDN below the one entry the search finds
// Each registration logs "monitorprobe: KIND ARGS: RESULT".
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "backends/monitor/monitor.h"
#include "base/config.h"
#include "base/log.h"
#include "config/config_load.h"
#include "core/backend.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

MonitorAPI *api() {
  BackendType *bi = backend_info("monitor");
  return bi != nullptr ? static_cast<MonitorAPI *>(bi->bi_extra) : nullptr;
}

using Words = std::vector<std::string>;

// The DNs handed to queued attribute registrations, freed when the module is unloaded.
std::deque<berval> &kept_dns() {
  static std::deque<berval> kept;
  return kept;
}

std::vector<Words> &at_open() {
  static std::vector<Words> pending;
  return pending;
}

berval bv(const std::string &s) { return berval{s.size(), const_cast<char *>(s.c_str())}; }

// An entry of class monitoredObject named by the DN (or RDN) text, without a private part.
Entry *make_entry(const std::string &dn) {
  Entry *e = entry_alloc();
  berval in = bv(dn);
  if (dnPrettyNormal(nullptr, &in, &e->e_name, &e->e_nname, nullptr) != LDAP_SUCCESS) {
    entry_free(e);
    return nullptr;
  }
  berval oc = BER_BVC("monitoredObject");
  attr_merge_normalize_one(e, vds_schema.si_ad_objectClass, &oc, nullptr);
  const std::string value = dn.substr(dn.find('=') + 1, dn.find(',') - dn.find('=') - 1);
  berval cn = bv(value);
  attr_merge_normalize_one(e, vds_schema.si_ad_cn, &cn, nullptr);
  return e;
}

int scope_of(const std::string &s) {
  if (s == "base") return LDAP_SCOPE_BASE;
  if (s == "one") return LDAP_SCOPE_ONELEVEL;
  if (s == "children") return LDAP_SCOPE_SUBORDINATE;
  return LDAP_SCOPE_SUBTREE;
}

int run(const Words &w) {
  MonitorAPI *m = api();
  if (m == nullptr) return -2;
  const std::string &kind = w[0];
  if ((kind == "entry" || kind == "volatile") && w.size() == 2) {
    Entry *e = make_entry(w[1]);
    if (e == nullptr) return -2;
    const int rc = kind == "entry"
                       ? m->monitor_back_register_entry(e, nullptr, nullptr, 0)
                       : m->monitor_back_register_entry(e, nullptr,
                                                        m->monitor_back_get_subsys("SASL"),
                                                        MONITOR_FLAG_VOLATILE);
    entry_free(e);
    return rc;
  }
  if (kind == "attrs" && w.size() == 4) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    if (vds_str2ad(w[2].c_str(), &ad, &text) != LDAP_SUCCESS) return -2;
    Entry *holder = entry_alloc();
    berval value = bv(w[3]);
    attr_merge_normalize_one(holder, ad, &value, nullptr);
    // The queue keeps the DN pointer itself until the replay: it lives as long as the process.
    berval *ndn = &kept_dns().emplace_back();
    berval in = bv(w[1]);
    if (dnNormalize(0, nullptr, nullptr, &in, ndn, nullptr) != LDAP_SUCCESS) return -2;
    const int rc =
        m->monitor_back_register_entry_attrs(ndn, holder->e_attrs, nullptr, nullptr, 0, nullptr);
    entry_free(holder);
    return rc;
  }
  if (kind == "parent" && w.size() == 5) {
    Entry *e = make_entry(w[1]);
    if (e == nullptr) return -2;
    berval base = bv(w[2]);
    berval filter = bv(w[4]);
    const int rc = m->monitor_back_register_entry_parent(e, nullptr, nullptr, 0, &base,
                                                         scope_of(w[3]), &filter);
    entry_free(e);
    return rc;
  }
  return -2;
}

void run_and_log(const Words &w) {
  std::string line;
  for (const auto &word : w) line += (line.empty() ? "" : " ") + word;
  const int rc = run(w);
  vds_log(VDS_LOG_ANY, "monitorprobe: %s: %d\n", line.c_str(), rc);
}

int probe_directive(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  Words w(c->argv + 2, c->argv + c->argc);
  if (std::strcmp(c->argv[1], "open") == 0)
    at_open().push_back(w);
  else
    run_and_log(w);
  return 0;
}

ConfigTable probe_table[] = {
    {"probe", "when kind args", 4, 7, 0, CT_HANDLER, cfg_handler(probe_directive), nullptr},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

ConfigOc probe_ocs[] = {
    {"( 1.3.6.1.4.1.99999.9.77 NAME 'vdcMonitorProbeConfig' SUP vdcDatabaseConfig STRUCTURAL )",
     CFT_DATABASE, probe_table, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int probe_db_init(BackendDB *be, SetupReply *) {
  be->be_config_ocs = probe_ocs;
  return 0;
}

int probe_db_open(BackendDB *, SetupReply *) {
  for (const Words &w : at_open()) run_and_log(w);
  at_open().clear();
  return 0;
}

int probe_initialize(BackendType *bi) {
  bi->bi_db_init = probe_db_init;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = probe_db_open;
  bi->bi_config_ocs = probe_ocs;
  return config_register_schema(probe_table, probe_ocs);
}

BackendType probe_type = [] {
  BackendType bi{};
  bi.bi_type = "monitorprobe";
  bi.bi_init = probe_initialize;
  return bi;
}();

}  // namespace

extern "C" int init_module(int, char *[]) { return backend_add(&probe_type) != 0 ? -1 : 0; }

extern "C" int term_module() {
  for (berval &dn : kept_dns()) ber_memfree(dn.bv_val);
  kept_dns().clear();
  return 0;
}
