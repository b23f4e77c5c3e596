// vdscat: writes the entries of one database (optionally those below a subtree that match a
// filter) as LDIF, the backup road that vdsadd loads back.
#include <cstdio>
#include <cstring>

#include "core/backend.h"
#include "core/backend_checks.h"
#include "model/entry_ldif.h"
#include "tools/tool_walk.h"
#include "tools/tools.h"

namespace {

constexpr char kProgname[] = "vdscat";

// With -c given twice: the highest ID the walk can reach, so that the scan past a missing
// entry ends there. A walk of its own, after which the database is opened afresh (a later
// first ID does not restart every type's walk).
ID highest_id(BackendType *bi, ToolWalk *walk) {
  ID last = NOID;
  for (ID id = tool_walk_first(bi, walk); id != NOID; id = bi->bi_tool_entry_next(tg->tg_be))
    last = id;
  bi->bi_tool_entry_close(tg->tg_be);
  tool_walk_open(kProgname, bi);
  return last;
}

}  // namespace

int vdscat(int argc, char **argv) {
  vds_tool_init(kProgname, VDSCAT, argc, argv);
  tool_walk_signals();
  BackendDB *be = tg->tg_be;
  BackendType *bi = be->be_info;
  tool_walk_open(kProgname, bi);

  Operation op{};
  op.o_bd = be;
  ToolWalk walk{};
  const ID highest = tg->tg_continue > 1 ? highest_id(bi, &walk) : NOID;
  FILE *out = vds_tool_output();
  bool failed = false;
  for (ID id = tool_walk_first(bi, &walk); id != NOID && tool_walk_stop == 0;
       id = bi->bi_tool_entry_next(be)) {
    Entry *e = bi->bi_tool_entry_get(be, id);
    while (e == nullptr) {
      std::printf("# no data for entry id=%08lx\n\n", static_cast<unsigned long>(id));
      failed = true;
      if (tg->tg_continue < 2 || id >= highest || highest == NOID) break;
      e = bi->bi_tool_entry_get(be, ++id);
    }
    if (e == nullptr) {
      if (tg->tg_continue == 0) break;
      continue;
    }
    if (!tool_walk_wanted(walk, e)) {
      be_entry_release_rw(&op, e, 0);
      continue;
    }
    if (tg->tg_verbose != 0) std::printf("# id=%08lx\n", static_cast<unsigned long>(id));
    int len = 0;
    char *data = entry2str_wrap(e, &len, tg->tg_ldif_wrap);
    be_entry_release_rw(&op, e, 0);
    if (data == nullptr) {
      std::printf("# bad data for entry id=%08lx\n\n", static_cast<unsigned long>(id));
      failed = true;
      if (tg->tg_continue == 0) break;
      continue;
    }
    std::fflush(stdout);
    if (std::fwrite(data, 1, static_cast<std::size_t>(len), out) != static_cast<std::size_t>(len) ||
        std::fputc('\n', out) == EOF) {
      std::fprintf(stderr, "%s: error writing output.\n", kProgname);
      failed = true;
      break;
    }
  }
  if (std::fflush(out) != 0 && !failed) {
    std::fprintf(stderr, "%s: error writing output.\n", kProgname);
    failed = true;
  }
  bi->bi_tool_entry_close(be);
  if (vds_tool_destroy() != 0) failed = true;
  return failed ? 1 : 0;
}
