// A dynamic module that gives the real program the backend type "tooldb": the LDIF type's
// databases without the first-with-conditions tool slot, so that the walking tools filter by
// themselves; and, when the environment names one with TOOLDB_MISSING_ID, an ID whose entry
// cannot be fetched.
#include <cstdlib>

#include "core/backend.h"

namespace {

BackendType tooldb{};
BackendType *ldif = nullptr;

ID tooldb_first(BackendDB *be) { return ldif->bi_tool_entry_first_x(be, nullptr, -1, nullptr); }

Entry *tooldb_get(BackendDB *be, ID id) {
  const char *missing = std::getenv("TOOLDB_MISSING_ID");
  if (missing != nullptr && std::strtoul(missing, nullptr, 10) == id) return nullptr;
  return ldif->bi_tool_entry_get(be, id);
}

int tooldb_init(BackendType *bi) {
  ldif = backend_info("ldif");
  if (ldif == nullptr) return -1;
  bi->bi_db_init = ldif->bi_db_init;
  bi->bi_db_config = ldif->bi_db_config;
  bi->bi_db_open = ldif->bi_db_open;
  bi->bi_db_close = ldif->bi_db_close;
  bi->bi_db_destroy = ldif->bi_db_destroy;
  bi->bi_op_bind = ldif->bi_op_bind;
  bi->bi_op_search = ldif->bi_op_search;
  bi->bi_op_add = ldif->bi_op_add;
  bi->bi_chk_referrals = ldif->bi_chk_referrals;
  bi->bi_entry_get_rw = ldif->bi_entry_get_rw;
  bi->bi_tool_entry_open = ldif->bi_tool_entry_open;
  bi->bi_tool_entry_close = ldif->bi_tool_entry_close;
  bi->bi_tool_entry_first = tooldb_first;
  bi->bi_tool_entry_first_x = nullptr;
  bi->bi_tool_entry_next = ldif->bi_tool_entry_next;
  bi->bi_tool_entry_get = tooldb_get;
  bi->bi_tool_entry_put = ldif->bi_tool_entry_put;
  bi->bi_controls = ldif->bi_controls;
  bi->bi_config_ocs = ldif->bi_config_ocs;
  bi->bi_flags = ldif->bi_flags;
  return 0;
}

}  // namespace

extern "C" int init_module(int, char *[]) {
  tooldb.bi_type = "tooldb";
  tooldb.bi_init = tooldb_init;
  return backend_add(&tooldb);
}
