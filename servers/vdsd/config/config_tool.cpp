// The offline tools' access to the configuration database: reads go to the directory store's
// own tool slots; a put replays the entry through the add path before storing it, and makes
// the frontend and configuration-database entries first when the tool's input lacks them.
#include <cstring>
#include <string>

#include "config/config_add.h"
#include "config/config_backend.h"
#include "config/config_tree.h"
#include "core/backend.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "daemon/internal_operation.h"
#include "core/operation.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "vds/ldap.h"

namespace {

// Set once the frontend's and the configuration database's entries have been stored.
int tool_got_frontend = 0;
int tool_got_config = 0;

constexpr char kDatabaseAttr[] = "vdcDatabase";
constexpr std::size_t kDatabaseAttrLen = sizeof kDatabaseAttr - 1;

BackendType *store_type() { return config_backend_info.cbi_store.be_info; }

bool starts(const berval &dn, std::size_t at, const char *text) {
  const std::size_t n = std::strlen(text);
  return dn.bv_len >= at + n && std::memcmp(dn.bv_val + at, text, n) == 0;
}

bool names_frontend(const berval &dn) {
  return starts(dn, 0, kDatabaseAttr) && (starts(dn, kDatabaseAttrLen, "={-1}frontend") ||
                                          starts(dn, kDatabaseAttrLen, "=frontend"));
}

// Builds the entry of a database from the running one, gives it its operational attributes
// and stores it with the store's tool put: true when it was stored.
bool autocreate(BackendDB *be, int index, ConfigOc *ocs) {
  BackendType *put_type = store_type();
  if (put_type == nullptr || put_type->bi_tool_entry_put == nullptr) return false;
  ConfigContext c{};
  c.be = be;
  c.backend_type = be->be_info;
  c.value_index = -1;
  const std::string rdn_text = std::string(kDatabaseAttr) + "={" + std::to_string(index) + "}" +
                               be->be_info->bi_type;
  berval rdn{rdn_text.size(), const_cast<char *>(rdn_text.data())};
  be->be_config_ocs = ocs;
  Entry *e = config_build_entry(nullptr, nullptr, config_backend_info.cbi_root, &c, &rdn,
                                &config_oc_table[4], ocs);
  if (e == nullptr) return false;
  Connection conn{};
  OperationBuffer opbuf;
  connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
  Operation *op = &opbuf.ob_op;
  BackendDB *store = &config_backend_info.cbi_store;
  op->o_tag = LDAP_REQ_ADD;
  op->o_bd = store;
  op->o_authz.sai_dn = backendDB.bdl_first->be_rootdn;
  op->o_authz.sai_ndn = backendDB.bdl_first->be_rootndn;
  op->ora_entry = e;
  char textbuf[CONFIG_REPLY_SIZE];
  const char *text = nullptr;
  if (vds_add_opattrs(op, &text, textbuf, sizeof textbuf, 0) != LDAP_SUCCESS) return false;
  berval out{0, nullptr};
  return put_type->bi_tool_entry_put(store, e, &out) != NOID;
}

void set_text(berval *text, const char *msg) {
  if (text == nullptr) return;
  ber_memfree(text->bv_val);
  ber_str2bv(msg, 0, 1, text);
}

// "vdcDatabase=frontend,..." becomes "vdcDatabase={-1}frontend,...".
void give_frontend_index(Entry *e) {
  berval parent;
  dnParent(&e->e_nname, &parent);
  std::string dn = std::string(kDatabaseAttr) + "={-1}" + frontendDB->be_info->bi_type;
  if (parent.bv_len != 0) dn += "," + std::string(parent.bv_val, parent.bv_len);
  ber_memfree(e->e_name.bv_val);
  ber_memfree(e->e_nname.bv_val);
  ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_name);
  ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_nname);
}

// Whether one of the entry's ancestors is the frontend database's entry.
bool below_frontend(const berval &ndn) {
  berval dn = ndn;
  while (dn.bv_len != 0) {
    berval parent;
    dnParent(&dn, &parent);
    if (names_frontend(parent)) return true;
    dn = parent;
  }
  return false;
}

}  // namespace

int config_tool_entry_open(BackendDB *, int mode) {
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_open == nullptr) return -1;
  return bi->bi_tool_entry_open(&config_backend_info.cbi_store, mode);
}

int config_tool_entry_close(BackendDB *) {
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_close == nullptr) return -1;
  return bi->bi_tool_entry_close(&config_backend_info.cbi_store);
}

ID config_tool_entry_first(BackendDB *) {
  BackendType *bi = store_type();
  if (bi == nullptr) return NOID;
  BackendDB *store = &config_backend_info.cbi_store;
  if (bi->bi_tool_entry_first != nullptr) return bi->bi_tool_entry_first(store);
  if (bi->bi_tool_entry_first_x != nullptr)
    return bi->bi_tool_entry_first_x(store, nullptr, -1, nullptr);
  return NOID;
}

ID config_tool_entry_first_x(BackendDB *, berval *base, int scope, Filter *f) {
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_first_x == nullptr) return NOID;
  return bi->bi_tool_entry_first_x(&config_backend_info.cbi_store, base, scope, f);
}

ID config_tool_entry_next(BackendDB *) {
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_next == nullptr) return NOID;
  return bi->bi_tool_entry_next(&config_backend_info.cbi_store);
}

Entry *config_tool_entry_get(BackendDB *, ID id) {
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_get == nullptr) return nullptr;
  return bi->bi_tool_entry_get(&config_backend_info.cbi_store, id);
}

ID config_tool_entry_put(BackendDB *, Entry *e, berval *text) {
  bool is_frontend = false;
  if (!tool_got_frontend && starts(e->e_nname, 0, kDatabaseAttr)) {
    if (!names_frontend(e->e_nname)) {
      if (!autocreate(frontendDB, -1, &config_oc_table[7])) {
        set_text(text, "autocreation of \"vdcDatabase={-1}frontend\" failed");
        return NOID;
      }
    } else {
      if (starts(e->e_nname, kDatabaseAttrLen, "=frontend")) give_frontend_index(e);
      is_frontend = true;
    }
    tool_got_frontend = 1;
  }
  if (!tool_got_config && !is_frontend && starts(e->e_nname, 0, kDatabaseAttr) &&
      !below_frontend(e->e_nname)) {
    const bool is_config = starts(e->e_nname, kDatabaseAttrLen, "={0}config") ||
                           starts(e->e_nname, kDatabaseAttrLen, "=config");
    if (!is_config && !autocreate(backendDB.bdl_first, 0, backendDB.bdl_first->be_config_ocs)) {
      set_text(text, "autocreation of \"vdcDatabase={0}config\" failed");
      return NOID;
    }
    tool_got_config = 1;
  }
  BackendType *bi = store_type();
  if (bi == nullptr || bi->bi_tool_entry_put == nullptr) return NOID;
  ConfigContext c{};
  const int rc = config_add_internal(&config_backend_info, e, &c, nullptr, nullptr, nullptr);
  ch_free(c.argv);
  if (rc != LDAP_SUCCESS) return NOID;
  return bi->bi_tool_entry_put(&config_backend_info.cbi_store, e, text);
}

void config_tool_reset(void) {
  tool_got_frontend = 0;
  tool_got_config = 0;
}
