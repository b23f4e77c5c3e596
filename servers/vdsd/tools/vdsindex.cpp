// vdsindex: rebuilds the attribute indices of one database, all of them or those of the
// attributes named; "vdsindex entryDN" upgrades the DN index where the backend has one of an
// older form.
#include <cstdio>
#include <cstdlib>

#include "core/backend.h"
#include "schema/attribute_description.h"
#include "tools/tool_globals.h"
#include "tools/tools.h"

namespace {

constexpr char kProgname[] = "vdsindex";

bool supports(BackendType *bi) {
  return bi->bi_tool_entry_open != nullptr && bi->bi_tool_entry_close != nullptr &&
         bi->bi_tool_entry_next != nullptr && bi->bi_tool_entry_reindex != nullptr &&
         (bi->bi_tool_entry_first != nullptr || bi->bi_tool_entry_first_x != nullptr);
}

}  // namespace

int vdsindex(int argc, char **argv) {
  vds_tool_init(kProgname, VDSINDEX, argc, argv);
  BackendDB *be = tg->tg_be;
  BackendType *bi = be->be_info;
  if (!supports(bi)) {
    std::fprintf(stderr, "%s: database doesn't support necessary operations.\n", kProgname);
    std::exit(EXIT_FAILURE);
  }

  // The descriptions are stored over the operand slots; the vector's NULL ends the list.
  AttributeDescription **adv = nullptr;
  if (optind < argc) {
    adv = reinterpret_cast<AttributeDescription **>(&argv[optind]);
    for (int i = optind; i < argc; ++i) {
      AttributeDescription *ad = nullptr;
      const char *text = nullptr;
      const int rc = vds_str2ad(argv[i], &ad, &text);
      if (rc != LDAP_SUCCESS) {
        std::fprintf(stderr, "vds_str2ad(%s) failed %d (%s)\n", argv[i], rc, ldap_err2string(rc));
        std::exit(EXIT_FAILURE);
      }
      adv[i - optind] = ad;
    }
  }

  if (bi->bi_tool_entry_open(be, 0) != 0) {
    std::fprintf(stderr, "%s: could not open database.\n", kProgname);
    std::exit(EXIT_FAILURE);
  }
  int status = 0;
  ID id = bi->bi_tool_entry_first != nullptr ? bi->bi_tool_entry_first(be)
                                             : bi->bi_tool_entry_first_x(be, nullptr, -1, nullptr);
  for (; id != NOID; id = bi->bi_tool_entry_next(be)) {
    if (tg->tg_verbose != 0) std::printf("indexing id=%08lx\n", static_cast<unsigned long>(id));
    if (bi->bi_tool_entry_reindex(be, id, adv) != 0) {
      status = 1;
      if (tg->tg_continue == 0) break;
    }
  }
  std::fflush(stdout);
  if (bi->bi_tool_entry_close(be) != 0) status = 1;
  if (vds_tool_destroy() != 0) status = 1;
  return status;
}
