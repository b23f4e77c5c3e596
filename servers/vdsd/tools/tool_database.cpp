#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "core/backend.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "tools/tool_database.h"

namespace {

[[noreturn]] void fail_exit() { std::exit(EXIT_FAILURE); }

BackendDB *nth_database(int n) {
  BackendDB *be = backendDB.bdl_first;
  for (int i = 0; be != nullptr && i < n; ++i) be = be->be_next;
  return be;
}

// Without -b and -n: the first database past the configuration database that is neither a
// monitor database nor a glued subordinate.
BackendDB *default_database(const char *progname) {
  if (nBackendDB == 0) {
    std::fprintf(stderr, "No available databases\n");
    fail_exit();
  }
  int position = 0;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next, ++position) {
    if (position == 0) continue;
    if ((be->be_info->bi_flags & VDS_BFLAG_MONITOR) != 0) continue;
    if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0) {
      tg->tg_glued_context = 1;
      continue;
    }
    if (tg->tg_glued_context == 0 && position > 1)
      vds_log(VDS_LOG_ANY, "The first database does not allow %s; using the first available one (%d)\n",
              progname, position);
    return be;
  }
  std::fprintf(stderr, "Available database(s) do not allow %s\n", progname);
  fail_exit();
}

}  // namespace

void tool_choose_database(const char *progname, int tool, const ToolDatabaseChoice &choice) {
  switch (tool) {
    case VDSDN:
    case VDSAUTH:
      return;
    case VDSTEST:
      if (choice.dbnum_given) tg->tg_be = nth_database(tg->tg_dbnum);
      return;
    default:
      break;
  }

  if (choice.filter != nullptr) {
    tg->tg_filter = str2filter(choice.filter);
    if (tg->tg_filter == nullptr) {
      std::fprintf(stderr, "Invalid filter '%s'\n", choice.filter);
      fail_exit();
    }
  }
  const char *base = choice.base;
  if (choice.subtree != nullptr) {
    berval val{};
    ber_str2bv(choice.subtree, 0, 0, &val);
    if (dnNormalize(0, nullptr, nullptr, &val, &tg->tg_sub_ndn, nullptr) != LDAP_SUCCESS) {
      std::fprintf(stderr, "Invalid subtree DN '%s'\n", choice.subtree);
      fail_exit();
    }
    if (base == nullptr && !choice.dbnum_given) base = choice.subtree;
  }

  if (base != nullptr) {
    berval val{}, nbase{};
    ber_str2bv(base, 0, 0, &val);
    if (dnNormalize(0, nullptr, nullptr, &val, &nbase, nullptr) != LDAP_SUCCESS) {
      std::fprintf(stderr, "%s: vds_init invalid suffix (\"%s\")\n", progname, base);
      fail_exit();
    }
    tg->tg_be = select_backend(&nbase, 0);
    ch_free(nbase.bv_val);
    if (tool == VDSACL) return;
    if (tg->tg_be == nullptr) {
      std::fprintf(stderr, "%s: vds_init no backend for \"%s\"\n", progname, base);
      fail_exit();
    }
    if ((tg->tg_be->be_flags & VDS_DBFLAG_GLUE_INSTANCE) != 0) tg->tg_glued_context = 1;
  } else if (!choice.dbnum_given) {
    tg->tg_be = default_database(progname);
  } else {
    if (tg->tg_dbnum >= nBackendDB) {
      std::fprintf(stderr,
                   "Database number selected via -n is out of range\n"
                   "Must be in the range 0 to %d (the number of configured databases)\n",
                   nBackendDB - 1);
      fail_exit();
    }
    tg->tg_be = nth_database(tg->tg_dbnum);
  }

  if (tg->tg_scope != -1 && tg->tg_sub_ndn.bv_len == 0) {
    if (tg->tg_be == nullptr || tg->tg_be->be_nsuffix == nullptr ||
        tg->tg_be->be_nsuffix[0].bv_val == nullptr) {
      std::fprintf(stderr, "<scope> needs a DN or a valid database\n");
      fail_exit();
    }
    ber_dupbv(&tg->tg_sub_ndn, &tg->tg_be->be_nsuffix[0]);
  }
}
