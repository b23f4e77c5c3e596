#include <cstdio>
#include <cstdlib>

#include "core/filter.h"
#include "model/dn.h"
#include "tools/tool_walk.h"
#include "vds/util.h"

volatile std::sig_atomic_t tool_walk_stop = 0;

namespace {

void vdscat_sig(int) { tool_walk_stop = 1; }

}  // namespace

void tool_walk_signals(void) {
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) lutil_sigaction(sig, vdscat_sig);
}

void tool_walk_open(const char *progname, BackendType *bi) {
  if (bi->bi_tool_entry_open == nullptr || bi->bi_tool_entry_close == nullptr ||
      bi->bi_tool_entry_next == nullptr || bi->bi_tool_entry_get == nullptr ||
      (bi->bi_tool_entry_first == nullptr && bi->bi_tool_entry_first_x == nullptr)) {
    std::fprintf(stderr, "%s: database doesn't support necessary operations.\n", progname);
    std::exit(EXIT_FAILURE);
  }
  if (bi->bi_tool_entry_open(tg->tg_be, 0) != 0) {
    std::fprintf(stderr, "%s: could not open database.\n", progname);
    std::exit(EXIT_FAILURE);
  }
}

ID tool_walk_first(BackendType *bi, ToolWalk *walk) {
  walk->filtered = tg->tg_sub_ndn.bv_len != 0 || tg->tg_filter != nullptr;
  walk->local_filter = false;
  if (!walk->filtered && bi->bi_tool_entry_first != nullptr)
    return bi->bi_tool_entry_first(tg->tg_be);
  if (bi->bi_tool_entry_first_x != nullptr)
    return bi->bi_tool_entry_first_x(tg->tg_be,
                                     tg->tg_sub_ndn.bv_len != 0 ? &tg->tg_sub_ndn : nullptr,
                                     tg->tg_scope, tg->tg_filter);
  walk->local_filter = true;
  return bi->bi_tool_entry_first(tg->tg_be);
}

bool tool_walk_wanted(const ToolWalk &walk, Entry *e) {
  if (!walk.local_filter) return true;
  if (tg->tg_sub_ndn.bv_len != 0 && !dnIsSuffixScope(&e->e_nname, &tg->tg_sub_ndn, tg->tg_scope))
    return false;
  return tg->tg_filter == nullptr || test_filter(nullptr, e, tg->tg_filter) == LDAP_COMPARE_TRUE;
}
