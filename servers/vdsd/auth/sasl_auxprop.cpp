// The directory property plug-in "vdsd": the SASL library reads a user's secrets and other
// attributes from the user's entry through it, by an internal search of the database that holds
// the DN the canonicalisation mapped the identity to. Secrets in the root DN's password or in
// userPassword are handed over only in clear text ("{CLEARTEXT}" or no scheme).
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "access/access.h"
#include "auth/authz_internal.h"
#include "auth/sasl.h"
#include "auth/sasl_internal.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/filter.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

constexpr char kCleartext[] = "{CLEARTEXT}";
constexpr std::size_t kCleartextLen = sizeof kCleartext - 1;

// What one lookup hands its search callback.
struct LookupState {
  unsigned flags;
  const propval *list;
  sasl_server_params_t *sparams;
  BackendDB *be;
  berval dn;
};

bool is_private(const char *name) {
  for (int i = 0; i < VDS_PROP_COUNT; ++i)
    if (std::strcmp(name, vds_private_propnames[i]) == 0) return true;
  return false;
}

// Whether the lookup concerns the property, and the attribute name it stands for: names with a
// leading '*' (less it) for the authentication identity, the others for the authorisation one.
const char *considered(const char *name, unsigned flags) {
  if ((flags & SASL_AUXPROP_AUTHZID) != 0) return name[0] == '*' ? nullptr : name;
  if (name[0] != '*' || is_private(name)) return nullptr;
  return name + 1;
}

bool is_user_password(const char *attr) { return strcasecmp(attr, "userPassword") == 0; }

// The clear text of a secret: a "{CLEARTEXT}" value without its prefix, a value without a
// scheme whole; nothing for a value of any other registered scheme.
bool clear_secret(const berval &v, std::string *out) {
  if (v.bv_len == 0 || v.bv_val == nullptr) return false;
  if (v.bv_val[0] == '{' && lutil_passwd_scheme(v.bv_val)) {
    if (v.bv_len <= kCleartextLen || strncasecmp(v.bv_val, kCleartext, kCleartextLen) != 0)
      return false;
    out->assign(v.bv_val + kCleartextLen, v.bv_len - kCleartextLen);
    return true;
  }
  out->assign(v.bv_val, v.bv_len);
  return true;
}

int sasl_ap_lookup(Operation *op, Reply *rs) {
  auto *state = static_cast<LookupState *>(op->o_callback->cb_private);
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return 0;
  Entry *e = rs->sr_entry;
  const sasl_utils_t *utils = state->sparams->utils;
  propctx *props = state->sparams->propctx;
  const bool override = (state->flags & SASL_AUXPROP_OVERRIDE) != 0;
  const bool root = be_isroot_dn(state->be, &state->dn);
  for (const propval *p = state->list; p->name != nullptr; ++p) {
    const char *attr = considered(p->name, state->flags);
    if (attr == nullptr) continue;
    if (p->values != nullptr && !override) continue;
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    if (vds_str2ad(attr, &ad, &text) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "vds_ap_lookup: str2ad(%s): %s\n", attr, text != nullptr ? text : "");
      continue;
    }
    if (is_user_password(attr) && p->values != nullptr && root) continue;
    Attribute *a = attr_find(e->e_attrs, ad);
    if (a == nullptr || !access_allowed(op, e, ad, nullptr, VDS_ACL_AUTH, nullptr)) continue;
    if (p->values != nullptr && override) utils->prop_erase(props, p->name);
    for (unsigned i = 0; a->a_vals[i].bv_val != nullptr; ++i) {
      std::string value;
      if (is_user_password(attr)) {
        if (!clear_secret(a->a_vals[i], &value)) continue;
      } else {
        value.assign(a->a_vals[i].bv_val, a->a_vals[i].bv_len);
      }
      utils->prop_set(props, p->name, value.c_str(), static_cast<int>(value.size()));
      std::memset(value.data(), 0, value.size());
    }
  }
  return 0;
}

int vds_auxprop_lookup(void *, sasl_server_params_t *sparams, unsigned flags, const char *,
                       unsigned) {
  if (sparams == nullptr || sparams->utils == nullptr) return SASL_BADPARAM;
  const sasl_utils_t *utils = sparams->utils;
  const propval *list = utils->prop_get(sparams->propctx);
  if (list == nullptr) return SASL_OK;

  // The connection and the DN the canonicalisation left: the authorisation DN for an
  // authorisation lookup, else the authentication DN.
  Connection *conn = nullptr;
  berval dn{0, nullptr};
  std::uint64_t len = 0;
  const bool authz = (flags & SASL_AUXPROP_AUTHZID) != 0;
  for (const propval *p = list; p->name != nullptr; ++p) {
    if (p->values == nullptr || p->values[0] == nullptr) continue;
    const char *name = p->name;
    const char *value = p->values[0];
    if (std::strcmp(name, vds_private_propnames[VDS_PROP_CONN]) == 0 && p->valsize >= sizeof conn) {
      std::memcpy(&conn, value, sizeof conn);
    } else if (std::strcmp(name, vds_private_propnames[authz ? VDS_PROP_AUTHZLEN
                                                              : VDS_PROP_AUTHCLEN]) == 0 &&
               p->valsize >= sizeof len) {
      std::memcpy(&len, value, sizeof len);
    } else if (std::strcmp(name, vds_private_propnames[authz ? VDS_PROP_AUTHZ : VDS_PROP_AUTHC]) ==
               0) {
      dn.bv_val = const_cast<char *>(value);
      dn.bv_len = static_cast<ber_len_t>(len);
    }
  }
  if (conn == nullptr || dn.bv_val == nullptr || conn->c_sasl_bindop == nullptr) return SASL_OK;

  bool work = false;
  for (const propval *p = list; p->name != nullptr && !work; ++p)
    if (considered(p->name, flags) != nullptr &&
        (p->values == nullptr || (flags & SASL_AUXPROP_OVERRIDE) != 0))
      work = true;
  if (!work) return SASL_OK;

  BackendDB *be = select_backend(&dn, 1);
  if (be == nullptr) return SASL_OK;

  if (be_isroot_dn(be, &dn) && be->be_rootpw.bv_len != 0) {
    std::string secret;
    if (clear_secret(be->be_rootpw, &secret) && !secret.empty()) {
      for (const propval *p = list; p->name != nullptr; ++p) {
        const char *attr = considered(p->name, flags);
        if (attr != nullptr && is_user_password(attr)) {
          utils->prop_set(sparams->propctx, p->name, secret.c_str(),
                          static_cast<int>(secret.size()));
          break;
        }
      }
      std::memset(secret.data(), 0, secret.size());
    }
  }

  if (be->be_info->bi_op_search != nullptr) {
    // The list may have moved when values were set.
    LookupState state{flags, utils->prop_get(sparams->propctx), sparams, be, dn};
    OpCallback cb{nullptr, sasl_ap_lookup, nullptr, &state};
    vds_authz::InternalSearch s{be,
                                &dn,
                                LDAP_SCOPE_BASE,
                                vds_filter_objectClass_pres,
                                vds_filterstr_objectClass_pres,
                                nullptr,
                                0,
                                1,
                                &conn->c_authz,
                                &cb};
    vds_authz::run_internal_search(conn->c_sasl_bindop, s);
  }
  return SASL_OK;
}

sasl_auxprop_plug_t vds_auxprop_plugin = {
    0,                                     // features
    0,                                     // spare
    nullptr,                               // global context
    nullptr,                               // free
    vds_auxprop_lookup,                    // lookup
    const_cast<char *>(VDS_SASL_APPNAME),  // name
    nullptr,                               // store
};

}  // namespace

int vds_auxprop_init(const sasl_utils_t *, int max_version, int *out_version,
                     sasl_auxprop_plug_t **plug, const char *) {
  if (out_version == nullptr || plug == nullptr) return SASL_BADPARAM;
  // The library refuses plug-ins of an older interface than its own.
  if (max_version < SASL_AUXPROP_PLUG_VERSION) return SASL_BADVERS;
  *out_version = SASL_AUXPROP_PLUG_VERSION;
  *plug = &vds_auxprop_plugin;
  return SASL_OK;
}
