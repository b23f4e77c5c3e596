// vdsschema: checks every entry of one database (optionally those below a subtree that match a
// filter) against the current schema and reports the ones that do not conform.
#include <cstdio>

#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/schema_check.h"
#include "daemon/internal_operation.h"
#include "tools/tool_walk.h"
#include "tools/tools.h"
#include "vds/threads.h"

namespace {

constexpr char kProgname[] = "vdsschema";

}  // namespace

int vdsschema(int argc, char **argv) {
  vds_tool_init(kProgname, VDSSCHEMA, argc, argv);
  tool_walk_signals();
  BackendDB *be = tg->tg_be;
  BackendType *bi = be->be_info;
  tool_walk_open(kProgname, bi);

  Connection conn{};
  OperationBuffer opbuf{};
  ThreadContext *ctx = ldap_pvt_thread_pool_context();
  connection_fake_init2(&conn, &opbuf, ctx, 0);
  Operation *op = &opbuf.ob_op;
  op->o_hdr->oh_tmp_memctx = nullptr;
  op->o_bd = be;

  FILE *out = vds_tool_output();
  ToolWalk walk{};
  // Any failing entry fails the run, not only the last one: the status is the code of the
  // last failing entry, or 1 when that was a missing entry.
  int status = 0;
  for (ID id = tool_walk_first(bi, &walk); id != NOID && tool_walk_stop == 0;
       id = bi->bi_tool_entry_next(be)) {
    Entry *e = bi->bi_tool_entry_get(be, id);
    if (e == nullptr) {
      std::printf("# no data for entry id=%08lx\n\n", static_cast<unsigned long>(id));
      status = 1;
      if (tg->tg_continue == 0) break;
      continue;
    }
    if (!tool_walk_wanted(walk, e)) {
      be_entry_release_rw(op, e, 0);
      continue;
    }
    if (tg->tg_verbose != 0) std::printf("# id=%08lx\n", static_cast<unsigned long>(id));
    const char *text = nullptr;
    char textbuf[256] = {};
    const int rc = entry_schema_check(op, e, nullptr, 0, 0, nullptr, &text, textbuf, sizeof textbuf);
    if (rc != LDAP_SUCCESS) {
      status = rc;
      const bool has_text = text != nullptr && text[0] != '\0';
      std::fflush(stdout);
      std::fprintf(out, "# (%d) %s%s%s\n", rc, ldap_err2string(rc), has_text ? ": " : "",
                   has_text ? text : "");
      std::fprintf(out, "dn: %s\n\n", e->e_name.bv_val);
    }
    be_entry_release_rw(op, e, 0);
  }
  std::fflush(out);
  bi->bi_tool_entry_close(be);
  if (vds_tool_destroy() != 0) return 1;
  return status;
}
