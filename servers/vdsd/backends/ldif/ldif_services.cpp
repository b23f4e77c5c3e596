// The password check of a simple bind, for as long as the password part is not in the server:
// the credentials are compared with the stored values through the password schemes.
#include "backends/ldif/ldif_services.h"

#include "vds/ldap.h"
#include "vds/util.h"

int vds_passwd_check(Operation *, Entry *, Attribute *a, berval *cred, const char **) {
  for (berval *v = a->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
    const char *text = nullptr;
    if (lutil_passwd(v, cred, nullptr, &text) == 0) return 0;
  }
  return LDAP_INVALID_CREDENTIALS;
}
