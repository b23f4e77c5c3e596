#include <cstdio>

#include "base/run_mode.h"
#include "core/schema_check.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "model/entry.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "tools/tool_checks.h"

namespace {

constexpr char kRefused[] = "%s: dn=\"%s\" (line=%d): (%d) %s\n";

}  // namespace

int vds_tool_entry_check(const char *progname, Operation *op, Entry *e, int lineno,
                         const char **text, char *textbuf, std::size_t textlen) {
  if (attr_find(e->e_attrs, vds_schema.si_ad_objectClass) == nullptr) {
    std::fprintf(stderr, "%s: dn=\"%s\" (line=%d): %s\n", progname, e->e_name.bv_val, lineno,
                 "no objectClass attribute");
    return LDAP_NO_SUCH_ATTRIBUTE;
  }
  op->o_bd = tg->tg_be;
  if ((vdsMode & VDS_TOOL_NO_SCHEMA_CHECK) == 0) {
    const int rc =
        entry_schema_check(op, e, nullptr, 0, 1, nullptr, text, textbuf, textlen);
    if (rc != LDAP_SUCCESS) {
      std::fprintf(stderr, kRefused, progname, e->e_name.bv_val, lineno, rc,
                   *text != nullptr ? *text : "");
      return rc;
    }
    textbuf[0] = '\0';
  }
  if ((vdsMode & VDS_TOOL_VALUE_CHECK) != 0) {
    Modification *mods = nullptr;
    int rc = vds_entry2mods(e, &mods, text, textbuf, textlen);
    if (rc == LDAP_SUCCESS) rc = vds_mods_check(op, mods, text, textbuf, textlen, nullptr);
    vds_mods_free(mods, 1);
    if (rc != LDAP_SUCCESS) {
      std::fprintf(stderr, kRefused, progname, e->e_name.bv_val, lineno, rc,
                   *text != nullptr ? *text : "");
      return rc;
    }
    textbuf[0] = '\0';
  }
  return LDAP_SUCCESS;
}
