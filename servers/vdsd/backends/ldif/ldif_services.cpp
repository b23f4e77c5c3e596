// The least of the request handlers' functions that the LDIF backend calls, for as long as
// those parts are not in the server: updates get no operational attributes, referral URLs are
// passed on unchanged, and a simple bind compares the credentials with the stored values
// through the password schemes.
#include "backends/ldif/ldif_services.h"

#include <cstring>

#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

int vds_add_opattrs(Operation *, const char **, char *, std::size_t, int) { return LDAP_SUCCESS; }

void vds_mods_opattrs(Operation *, Modification **, int) {}

BervalArray get_entry_referrals(Operation *, Entry *e) {
  Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_ref);
  if (a == nullptr || a->a_numvals == 0) return nullptr;
  BervalArray refs = nullptr;
  for (berval *v = a->a_vals; v->bv_val != nullptr; ++v) {
    const char *space = static_cast<const char *>(std::memchr(v->bv_val, ' ', v->bv_len));
    berval url = {space != nullptr ? static_cast<ber_len_t>(space - v->bv_val) : v->bv_len,
                  v->bv_val};
    value_add_one(&refs, &url);
  }
  return refs;
}

BervalArray referral_rewrite(BervalArray in, berval *, berval *, int) {
  if (in == nullptr) return nullptr;
  BervalArray out = nullptr;
  value_add(&out, in);
  return out;
}

int vds_passwd_check(Operation *, Entry *, Attribute *a, berval *cred, const char **) {
  for (berval *v = a->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
    const char *text = nullptr;
    if (lutil_passwd(v, cred, nullptr, &text) == 0) return 0;
  }
  return LDAP_INVALID_CREDENTIALS;
}
