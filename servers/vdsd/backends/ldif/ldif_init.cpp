// The LDIF backend type: its registration, the configuration directive "directory", the life
// cycle of a database's record, and the offline tools' slots, which read the whole database
// into memory at the first scan and hand the entries out by position.
#include <cstddef>
#include <cstdio>

#include "backends/ldif/ldif.h"
#include "base/config.h"
#include "base/log.h"
#include "config/config_load.h"
#include "core/backend_checks.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

ConfigTable ldif_config_table[] = {
    {"directory", "dir", 2, 2, 0, CT_OFFSET | CT_BERVAL, cfg_offset(offsetof(LdifDb, ldb_base_path)),
     "( VDcfgDbAt:0.1 NAME 'vdcDbDirectory' DESC 'Directory for database content' "
     "EQUALITY caseIgnoreMatch SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, cfg_var(nullptr), nullptr},
};

ConfigOc ldif_config_ocs[] = {
    {"( VDcfgDbOc:2.1 NAME 'vdcLdifConfig' DESC 'LDIF backend configuration' "
     "SUP vdcDatabaseConfig MUST ( vdcDbDirectory ) )",
     CFT_DATABASE, ldif_config_table, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char *const ldif_controls[] = {"2.16.840.1.113730.3.4.2", nullptr};

// A zero-filled operation on the database for the tool slots, which run without a connection.
struct ToolOperation {
  OperationBuffer buf{};
  explicit ToolOperation(BackendDB *be) {
    buf.ob_op.o_hdr = &buf.ob_hdr;
    buf.ob_op.o_controls = buf.ob_controls;
    buf.ob_op.o_bd = be;
  }
  Operation *op() { return &buf.ob_op; }
};

}  // namespace

int ldif_back_initialize(BackendType *bi) {
  bi->bi_db_init = ldif_back_db_init;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = ldif_back_db_open;
  bi->bi_db_destroy = ldif_back_db_destroy;

  bi->bi_op_bind = ldif_back_bind;
  bi->bi_op_search = ldif_back_search;
  bi->bi_op_modify = ldif_back_modify;
  bi->bi_op_modrdn = ldif_back_modrdn;
  bi->bi_op_add = ldif_back_add;
  bi->bi_op_delete = ldif_back_delete;
  bi->bi_chk_referrals = ldif_back_referrals;
  bi->bi_entry_get_rw = ldif_back_entry_get;

  bi->bi_tool_entry_open = ldif_tool_entry_open;
  bi->bi_tool_entry_close = ldif_tool_entry_close;
  bi->bi_tool_entry_first = backend_tool_entry_first;
  bi->bi_tool_entry_first_x = ldif_tool_entry_first_x;
  bi->bi_tool_entry_next = ldif_tool_entry_next;
  bi->bi_tool_entry_get = ldif_tool_entry_get;
  bi->bi_tool_entry_put = ldif_tool_entry_put;

  bi->bi_flags |= VDS_BFLAG_INCREMENT | VDS_BFLAG_REFERRALS;
  bi->bi_controls = ldif_controls;
  bi->bi_config_ocs = ldif_config_ocs;
  return config_register_schema(ldif_config_table, ldif_config_ocs);
}

int ldif_back_db_init(BackendDB *be, SetupReply *) {
  auto *li = static_cast<LdifDb *>(ch_calloc(1, sizeof(LdifDb)));
  be->be_private = li;
  be->be_config_ocs = ldif_config_ocs;
  ldap_pvt_thread_mutex_init(&li->ldb_modify_mutex);
  ldap_pvt_thread_rdwr_init(&li->ldb_tree_lock);
  be->be_flags |= VDS_DBFLAG_ONE_SUFFIX;
  return 0;
}

int ldif_back_db_open(BackendDB *be, SetupReply *) {
  if (ldif_db(be)->ldb_base_path.bv_len == 0) {
    vds_log(VDS_LOG_ANY, "missing base path for back-ldif\n");
    return 1;
  }
  return 0;
}

int ldif_back_db_destroy(BackendDB *be, SetupReply *) {
  LdifDb *li = ldif_db(be);
  if (li == nullptr) return 0;
  ch_free(li->ldb_base_path.bv_val);
  ldap_pvt_thread_rdwr_destroy(&li->ldb_tree_lock);
  ldap_pvt_thread_mutex_destroy(&li->ldb_modify_mutex);
  ch_free(li);
  be->be_private = nullptr;
  return 0;
}

int ldif_tool_entry_open(BackendDB *be, int) {
  ldif_db(be)->ldb_tool.lts_cursor = 0;
  return 0;
}

int ldif_tool_entry_close(BackendDB *be) {
  LdifToolState *tl = &ldif_db(be)->ldb_tool;
  for (std::uint64_t i = tl->lts_count; i > 0; --i)
    if (tl->lts_entries[i - 1] != nullptr) entry_free(tl->lts_entries[i - 1]);
  ber_memfree(tl->lts_entries);
  tl->lts_entries = nullptr;
  tl->lts_capacity = 0;
  tl->lts_count = 0;
  return 0;
}

ID ldif_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f) {
  LdifToolState *tl = &ldif_db(be)->ldb_tool;
  tl->lts_base = base;
  tl->lts_scope = scope;
  tl->lts_filter = f;
  if (tl->lts_entries == nullptr) {
    ToolOperation top(be);
    Operation *op = top.op();
    op->o_req_dn = be->be_suffix[0];
    op->o_req_ndn = be->be_nsuffix[0];
    op->ors_search_scope = LDAP_SCOPE_SUBTREE;
    if (search_tree(op, nullptr) != LDAP_SUCCESS) {
      tl->lts_cursor = tl->lts_count;
      return NOID;
    }
  }
  return ldif_tool_entry_next(be);
}

ID ldif_tool_entry_next(BackendDB *be) {
  LdifToolState *tl = &ldif_db(be)->ldb_tool;
  while (tl->lts_cursor < tl->lts_count) {
    Entry *e = tl->lts_entries[tl->lts_cursor++];
    if (e == nullptr) continue;  // handed out already
    if (tl->lts_base != nullptr && !dnIsSuffixScope(&e->e_nname, tl->lts_base, tl->lts_scope))
      continue;
    if (tl->lts_filter != nullptr && test_filter(nullptr, e, tl->lts_filter) != LDAP_COMPARE_TRUE)
      continue;
    return tl->lts_cursor;
  }
  return NOID;
}

Entry *ldif_tool_entry_get(BackendDB *be, ID id) {
  LdifToolState *tl = &ldif_db(be)->ldb_tool;
  if (id < 1 || id > tl->lts_count) return nullptr;
  Entry *e = tl->lts_entries[id - 1];
  tl->lts_entries[id - 1] = nullptr;
  return e;
}

ID ldif_tool_entry_put(BackendDB *be, Entry *e, berval *text) {
  ToolOperation top(be);
  Operation *op = top.op();
  berval path;
  char *parentdir = nullptr;
  const char *errmsg = nullptr;
  int rc = ldif_prepare_create(op, e, &path, &parentdir, &errmsg);
  if (rc == LDAP_SUCCESS) {
    rc = ldif_write_entry(op, e, &path, parentdir, &errmsg);
    ch_free(path.bv_val);
    ber_memfree(parentdir);
  }
  if (rc == LDAP_SUCCESS) return 1;
  if (errmsg == nullptr && rc != LDAP_OTHER) errmsg = ldap_err2string(rc);
  if (errmsg != nullptr && text != nullptr && text->bv_len != 0)
    std::snprintf(text->bv_val, text->bv_len, "%s", errmsg);
  return NOID;
}
