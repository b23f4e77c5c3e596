// The least of the request handlers' functions that the LDIF backend calls, for as long as
// those parts are not in the server: updates get no operational attributes, and a simple bind
// compares the credentials with the stored values through the password schemes.
#include "backends/ldif/ldif_services.h"

#include <cstring>

#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

int vds_add_opattrs(Operation *, const char **, char *, std::size_t, int) { return LDAP_SUCCESS; }

void vds_mods_opattrs(Operation *, Modification **, int) {}

int vds_passwd_check(Operation *, Entry *, Attribute *a, berval *cred, const char **) {
  for (berval *v = a->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
    const char *text = nullptr;
    if (lutil_passwd(v, cred, nullptr, &text) == 0) return 0;
  }
  return LDAP_INVALID_CREDENTIALS;
}
