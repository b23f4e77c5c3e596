// The configuration directory: the configuration database's store (a database of the LDIF
// type kept inside its private record), and reading the stored entries back at start-up, each
// applied through the add path as the directives of a configuration file are, with the
// frontend and configuration-database entries made when the directory lacks them.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "config/config_add.h"
#include "config/config_backend.h"
#include "config/config_load.h"
#include "config/config_tree.h"
#include "core/backend.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "base/request_settings.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "core/operation.h"
#include "core/reply.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "core/filter.h"
#include "vds/ldap.h"

namespace {

// What the directory search carries from entry to entry.
struct ReadCookie {
  ConfigBackendInfo *cbi;
  ConfigContext *c;
  Entry *frontend;   // the generated frontend entry, when one had to be made
  Entry *config;     // the generated configuration-database entry
  bool got_frontend;
  bool got_config;
};

bool begins_with(const berval &bv, std::size_t at, const char *text) {
  const std::size_t n = std::strlen(text);
  return bv.bv_len >= at + n && std::memcmp(bv.bv_val + at, text, n) == 0;
}

constexpr char kDatabaseAttr[] = "vdcDatabase";
constexpr std::size_t kDatabaseAttrLen = sizeof kDatabaseAttr - 1;

// Builds the entry of a database the directory does not hold, from the running one, below
// the root; it is stored once the read has succeeded.
Entry *generate_database_entry(ConfigBackendInfo *cbi, BackendDB *be, int index) {
  ConfigContext c{};
  c.be = be;
  c.backend_type = be->be_info;
  c.value_index = -1;
  char rdn_text[CONFIG_LOG_PREFIX_SIZE];
  std::snprintf(rdn_text, sizeof rdn_text, "%s={%d}%s", config_ad_database->ad_name.bv_val,
                index, be->be_info->bi_type);
  berval rdn;
  ber_str2bv(rdn_text, 0, 0, &rdn);
  return config_build_entry(nullptr, nullptr, cbi->cbi_root, &c, &rdn, &config_oc_table[4],
                            be->be_config_ocs);
}

int config_ldif_resp(Operation *op, Reply *rs) {
  if (rs->sr_type != REPLY_ENTRY) return rs->sr_err;
  auto *cookie = static_cast<ReadCookie *>(op->o_callback->cb_private);
  ConfigBackendInfo *cbi = cookie->cbi;
  Entry *e = rs->sr_entry;
  cbi->cbi_read_from_dir = 1;

  const berval &ndn = e->e_nname;
  const bool is_database = begins_with(ndn, 0, kDatabaseAttr);
  bool is_frontend = false;
  if (!cookie->got_frontend && is_database) {
    is_frontend = begins_with(ndn, kDatabaseAttrLen, "={-1}frontend");
    if (!is_frontend) {
      frontendDB->be_config_ocs = &config_oc_table[7];
      cookie->frontend = generate_database_entry(cbi, frontendDB, -1);
    }
    cookie->got_frontend = true;
  }
  if (!is_frontend && cookie->got_frontend && !cookie->got_config && is_database) {
    berval pdn;
    dnParent(const_cast<berval *>(&ndn), &pdn);
    if (pdn.bv_len == 9 && std::memcmp(pdn.bv_val, "cn=config", 9) == 0) {
      if (!begins_with(ndn, kDatabaseAttrLen, "={0}config"))
        cookie->config = generate_database_entry(cbi, backendDB.bdl_first, 0);
      cookie->got_config = true;
    }
  }

  const int rc = config_add_internal(cbi, e, cookie->c, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS && rc != LDAP_COMPARE_TRUE) {
    vds_log(VDS_LOG_ANY, "config error processing %s: %s\n", e->e_name.bv_val,
            cookie->c->reply.msg);
    rs->sr_err = rc;
    return rc;
  }
  rs->sr_err = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}

// Stores a generated entry in the directory, so that the next start finds it there.
void store_generated(Operation *op, ConfigBackendInfo *cbi, Entry *e) {
  if (e == nullptr) return;
  BackendDB *store = &cbi->cbi_store;
  op->o_tag = LDAP_REQ_ADD;
  op->o_bd = store;
  op->o_req_dn = e->e_name;
  op->o_req_ndn = e->e_nname;
  op->ora_entry = e;
  op->orr_modlist = nullptr;
  char textbuf[CONFIG_REPLY_SIZE];
  const char *text = nullptr;
  vds_add_opattrs(op, &text, textbuf, sizeof textbuf, 0);
  Reply rs{};
  rs.sr_type = REPLY_RESULT;
  store->be_info->bi_op_add(op, &rs);
  op->ora_entry = nullptr;
}

// Reads every stored entry below the suffix and applies it: the search's result.
int read_directory(ConfigBackendInfo *cbi, ConfigContext *c) {
  BackendDB *store = &cbi->cbi_store;
  Connection conn{};
  OperationBuffer opbuf;
  connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
  Operation *op = &opbuf.ob_op;
  ReadCookie cookie{cbi, c, nullptr, nullptr, false, false};
  OpCallback cb{nullptr, config_ldif_resp, nullptr, &cookie};
  op->o_tag = LDAP_REQ_SEARCH;
  op->o_bd = store;
  op->o_req_dn = store->be_suffix[0];
  op->o_req_ndn = store->be_nsuffix[0];
  op->ors_search_scope = LDAP_SCOPE_SUBTREE;
  op->ors_deref_aliases = LDAP_DEREF_NEVER;
  op->ors_size_limit = -1;
  op->ors_time_limit = -1;
  op->ors_attr_list = nullptr;
  op->ors_filter_tree = str2filter_x(op, "(objectclass=*)");
  ber_str2bv("(objectclass=*)", 0, 0, &op->ors_filter_text);
  op->o_authz.sai_dn = store->be_rootdn;
  op->o_authz.sai_ndn = store->be_rootndn;
  op->o_callback = &cb;

  const int strict = vds_DN_strict;
  vds_DN_strict = 0;
  Reply rs{};
  rs.sr_type = REPLY_RESULT;
  int rc = store->be_info->bi_op_search(op, &rs);
  vds_DN_strict = strict;
  filter_free_x(op, op->ors_filter_tree, 1);
  op->ors_filter_tree = nullptr;
  op->o_callback = nullptr;

  if (rc == LDAP_SUCCESS) {
    store_generated(op, cbi, cookie.frontend);
    store_generated(op, cbi, cookie.config);
  }
  return rc;
}

// Applies the LDIF type's "directory" directive to the store.
int set_store_directory(BackendDB *store, const char *dir) {
  ConfigTable *table = config_ocs_table(store->be_info->bi_config_ocs);
  char keyword[] = "directory";
  char *words[] = {keyword, const_cast<char *>(dir), nullptr};
  ConfigContext c{};
  c.argc = 2;
  c.argv = words;
  c.file_name = "vdsd";
  c.be = store;
  c.table_kind = CFT_DATABASE;
  c.value_index = -1;
  c.op = CONFIG_OP_ADD;
  std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s: line %d", c.file_name, 0);
  ConfigTable *ct = table != nullptr ? config_find_keyword(table, &c) : nullptr;
  if (ct == nullptr) return 1;
  return config_add_vals(ct, &c) != 0 ? 1 : 0;
}

}  // namespace

int config_setup_ldif(BackendDB *be, const char *dir, int readit) {
  struct stat st;
  if (stat(dir, &st) != 0) return 0;
  if (backend_info("ldif") == nullptr) return 0;
  auto *cbi = static_cast<ConfigBackendInfo *>(be->be_private);
  BackendDB *store = &cbi->cbi_store;
  if (backend_db_init("ldif", store, -1, nullptr) == nullptr) return 1;
  // The store shares the configuration database's suffix and names it as its root.
  store->be_suffix = be->be_suffix;
  store->be_nsuffix = be->be_nsuffix;
  store->be_rootdn = be->be_suffix[0];
  store->be_rootndn = be->be_nsuffix[0];

  ch_free(config_dir_path.bv_val);
  ber_str2bv(dir, 0, 1, &config_dir_path);
  if (set_store_directory(store, dir) != 0) return 1;
  if (backend_startup_one(store, nullptr) != 0) return 1;

  int rc = LDAP_SUCCESS;
  if (readit) {
    ConfigContext c{};
    rc = read_directory(cbi, &c);
    ch_free(c.argv);
  }
  if (!readit || rc == LDAP_SUCCESS) cbi->cbi_use_dir = 1;
  return rc;
}

void config_store_destroy(ConfigBackendInfo *cbi) {
  BackendDB *store = &cbi->cbi_store;
  if (store->be_info == nullptr) return;
  // The suffixes and root DN are the configuration database's.
  store->be_suffix = nullptr;
  store->be_nsuffix = nullptr;
  BER_BVZERO(&store->be_rootdn);
  BER_BVZERO(&store->be_rootndn);
  backend_destroy_one(store, 0);
  *store = BackendDB{};
}
