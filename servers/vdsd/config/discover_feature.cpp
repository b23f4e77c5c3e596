// Probing another server's root DSE for a feature, over an outgoing connection.
#include <cstring>

#include "config/bind_settings.h"
#include "frontend/root_dse.h"
#include "vds/ldap.h"

int vds_discover_feature(BindConf *bc, const char *attr, const char *val) {
  LDAP *ld = nullptr;
  int rc = vds_client_connect(&ld, bc);
  if (rc != LDAP_SUCCESS) return rc;

  char *attrs[] = {const_cast<char *>(attr), nullptr};
  LDAPMessage *res = nullptr;
  rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                         nullptr, 0, &res);
  if (rc == LDAP_SUCCESS) {
    if (LDAPMessage *entry = ldap_first_entry(ld, res); entry != nullptr) {
      berval **values = ldap_get_values_len(ld, entry, attr);
      if (values == nullptr) {
        rc = LDAP_NO_SUCH_ATTRIBUTE;
      } else {
        const std::size_t len = std::strlen(val);
        rc = LDAP_COMPARE_FALSE;
        for (berval **v = values; *v != nullptr; ++v) {
          if ((*v)->bv_len == len && std::memcmp((*v)->bv_val, val, len) == 0) {
            rc = LDAP_COMPARE_TRUE;
            break;
          }
        }
        ldap_value_free_len(values);
      }
    }
  }
  ldap_msgfree(res);
  ldap_unbind_ext(ld, nullptr, nullptr);
  return rc;
}
