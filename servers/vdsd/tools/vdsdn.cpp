// vdsdn: checks the DNs given as operands and prints their normalized and pretty forms.
#include <cstdio>

#include "memory/memory.h"
#include "model/dn.h"
#include "tools/tool_globals.h"
#include "tools/tools.h"

namespace {

constexpr char kProgname[] = "vdsdn";
constexpr std::uint32_t kPretty = 1;
constexpr std::uint32_t kNormal = 2;

}  // namespace

// Operands are handled in order and the first refused DN ends the run, so later ones go unchecked.
// The status is -1 after a refusal, and 1 when vds_tool_destroy fails, whatever it was before.
int vdsdn(int argc, char **argv) {
  vds_tool_init(kProgname, VDSDN, argc, argv);
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    berval dn{};
    ber_str2bv(argv[i], 0, 0, &dn);
    // The single-form modes fill just one of these; the other stays null through to the ch_free
    // calls.
    berval pretty{0, nullptr}, normal{0, nullptr};
    int rc = 0;
    switch (tg->tg_dn_mode) {
      case kPretty:
        rc = dnPretty(nullptr, &dn, &pretty, nullptr);
        break;
      case kNormal:
        rc = dnNormalize(0, nullptr, nullptr, &dn, &normal, nullptr);
        break;
      // A mode other than 1 or 2 gives both forms. The print switch below has to split the modes
      // in the same way, since it prints the pointers filled here.
      default:
        rc = dnPrettyNormal(nullptr, &dn, &pretty, &normal, nullptr);
        break;
    }
    if (rc != LDAP_SUCCESS) {
      std::fprintf(stderr, "DN: <%s> check failed %d (%s)\n", dn.bv_val, rc, ldap_err2string(rc));
      status = -1;
      break;
    }
    switch (tg->tg_dn_mode) {
      case kPretty:
        std::printf("%s\n", pretty.bv_val);
        break;
      case kNormal:
        std::printf("%s\n", normal.bv_val);
        break;
      default:
        std::printf("DN: <%s> check succeeded\nnormalized: <%s>\npretty:     <%s>\n", dn.bv_val,
                    normal.bv_val, pretty.bv_val);
        break;
    }
    ch_free(pretty.bv_val);
    ch_free(normal.bv_val);
  }
  std::fflush(stdout);
  if (vds_tool_destroy() != 0) status = 1;
  return status;
}
