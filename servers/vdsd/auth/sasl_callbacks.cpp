// The SASL library's callbacks into the server: options, logging, user canonicalisation (which
// maps each identity of an exchange to a DN into the exchange's private properties), the proxy
// policy, and the check of the "{SASL}" password scheme.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "auth/authz.h"
#include "auth/sasl.h"
#include "auth/sasl_internal.h"
#include "base/log.h"
#include "base/sasl_settings.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/threads.h"

// Turns the names of a SASL exchange into DNs and decides whether one may act for the other.
// Canonicalisation stores the connection pointer and the mapped DNs as properties under these
// names, the property plug-in reads them to find the entry, and the proxy policy later reads them
// to fill the connection's DNs. The order is fixed: the VDS_PROP_ indexes address this array,
// canonicalisation writes a DN at its length's index plus one, and the plug-in's walk must meet a
// length before its DN. The option, log and password scheme functions keep no state here.
const char *vds_private_propnames[VDS_PROP_COUNT + 1] = {
    "*vdsConn", "*vdsAuthcDNlen", "*vdsAuthcDN", "*vdsAuthzDNlen", "*vdsAuthzDN", nullptr};

namespace {

constexpr char kInvalidAuthcid[] = "invalid authcid";
constexpr char kNotAuthorized[] = "not authorized";
constexpr char kTooLong[] = "identity too long";

long conn_number(const Connection *c) {
  return c != nullptr ? static_cast<long>(c->c_conn_id) : -1L;
}

// True just while a SASL bind is in progress on the connection. A library call made without one,
// such as a password check, has no exchange to attach DNs to.
bool is_sasl_bind(const Connection *c) {
  return c != nullptr && c->c_sasl_bindop != nullptr &&
         c->c_sasl_bindop->orb_method == static_cast<int>(LDAP_AUTH_SASL);
}

// A DN length stored as a property value (the 8 bytes of a 64-bit length).
ber_len_t stored_len(const propval &v) {
  // An absent or short value reads as length 0. The bytes are copied out because the property text
  // need not be aligned for a 64-bit integer.
  std::uint64_t n = 0;
  if (v.values != nullptr && v.values[0] != nullptr && v.valsize >= sizeof n)
    std::memcpy(&n, v.values[0], sizeof n);
  return static_cast<ber_len_t>(n);
}

// The name is null until the property has been requested from the context, and the values are null
// until it has been set.
bool has_value(const propval &v) { return v.name != nullptr && v.values != nullptr; }

}  // namespace

int vds_sasl_getopt(void *, const char *, const char *option, const char **result,
                    unsigned *len) {
  // SASL_FAIL tells the library that the option is not set here, so its own default applies.
  if (option == nullptr || std::strcmp(option, "auxprop_plugin") != 0) return SASL_FAIL;
  *result = vds_sasl_auxprops != nullptr ? vds_sasl_auxprops : VDS_SASL_APPNAME;
  if (len != nullptr) *len = static_cast<unsigned>(std::strlen(*result));
  return SASL_OK;
}

int vds_sasl_log(void *context, int priority, const char *message) {
  if (message == nullptr) return SASL_BADPARAM;
  const char *label;
  int level;
  switch (priority) {
    case SASL_LOG_NONE: label = "None"; level = VDS_LOG_NONE; break;
    case SASL_LOG_ERR: label = "Error"; level = VDS_LOG_ANY; break;
    case SASL_LOG_FAIL: label = "Failure"; level = VDS_LOG_ANY; break;
    case SASL_LOG_WARN: label = "Warning"; level = VDS_LOG_TRACE; break;
    case SASL_LOG_NOTE: label = "Notice"; level = VDS_LOG_TRACE; break;
    case SASL_LOG_DEBUG: label = "Debug"; level = VDS_LOG_TRACE; break;
    case SASL_LOG_TRACE: label = "Trace"; level = VDS_LOG_TRACE; break;
    case SASL_LOG_PASS: return SASL_OK;  // password traces are never written
    default: return SASL_BADPARAM;
  }
  vds_log(level, "SASL [conn=%ld] %s: %s\n", conn_number(static_cast<Connection *>(context)),
          label, message);
  return SASL_OK;
}

// Copies the name unchanged to the library and, during a SASL bind, also stores its DN in the
// exchange's properties. A failed mapping ends the exchange with SASL_NOAUTHZ.
int vds_sasl_canonicalize(sasl_conn_t *sconn, void *context, const char *in, unsigned inlen,
                          unsigned flags, const char *user_realm, char *out, unsigned out_max,
                          unsigned *out_len) {
  auto *c = static_cast<Connection *>(context);
  *out_len = 0;
  const bool authcid = (flags & SASL_CU_AUTHID) != 0;
  const std::string name(in != nullptr ? in : "", in != nullptr ? inlen : 0);
  vds_log(VDS_LOG_ARGS, "SASL Canonicalize [conn=%ld]: %s=\"%s\"\n", conn_number(c),
          authcid ? "authcid" : "authzid", name.empty() ? "<empty>" : name.c_str());
  // A name that does not fit is refused: cut short it would name somebody else.
  if (name.size() >= out_max) {
    sasl_seterror(sconn, 0, "%s", kTooLong);
    return SASL_BADAUTH;
  }

  if (is_sasl_bind(c)) {
    propctx *props = sasl_auxprop_getctx(sconn);
    propval vals[VDS_PROP_COUNT + 1] = {};
    prop_getnames(props, vds_private_propnames, vals);
    // A null name means the properties were not requested yet in this exchange. They must be
    // requested before prop_set can store them, and vals is read again to match.
    if (vals[VDS_PROP_CONN].name == nullptr) {
      prop_request(props, vds_private_propnames);
      prop_getnames(props, vds_private_propnames, vals);
    }
    if (!has_value(vals[VDS_PROP_CONN]))
      prop_set(props, vds_private_propnames[VDS_PROP_CONN], reinterpret_cast<const char *>(&c),
               sizeof c);

    // A call that carries both flags counts as the authentication identity, so it leaves the
    // authorisation properties unset.
    const int which = authcid ? VDS_PROP_AUTHCLEN : VDS_PROP_AUTHZLEN;
    auto *extra = static_cast<SaslConnExtra *>(c->c_sasl_extra);
    const unsigned kind = flags & (SASL_CU_AUTHID | SASL_CU_AUTHZID);
    // An identity whose length is already stored keeps its first DN. The length is tested, not the
    // DN, because it is stored even for an empty DN.
    bool map = !has_value(vals[which]);
    if (map && kind == SASL_CU_AUTHID && !has_value(vals[VDS_PROP_AUTHZLEN]) &&
        extra != nullptr) {
      extra->authcid_marker = name;
      extra->has_marker = true;
    } else if (map && kind == SASL_CU_AUTHZID && extra != nullptr && extra->has_marker) {
      // The marker serves one comparison. If "alice" authenticates and then asks to act as
      // "alice", map becomes false, no authorisation DN is stored, and the proxy policy has no
      // second identity to check.
      extra->has_marker = false;
      if (extra->authcid_marker == name) map = false;
    }
    if (map) {
      berval id{name.size(), const_cast<char *>(name.c_str())};
      berval dn{0, nullptr};
      const int rc = vds_sasl_getdn(c, nullptr, &id, const_cast<char *>(user_realm), &dn,
                                    authcid ? VDS_GETDN_AUTHCID : VDS_GETDN_AUTHZID);
      if (rc != LDAP_SUCCESS) {
        sasl_seterror(sconn, 0, "%s", ldap_err2string(rc));
        return SASL_NOAUTHZ;
      }
      const std::uint64_t len = dn.bv_len;
      prop_set(props, vds_private_propnames[which], reinterpret_cast<const char *>(&len),
               sizeof len);
      prop_set(props, vds_private_propnames[which + 1], dn.bv_val != nullptr ? dn.bv_val : "",
               static_cast<unsigned>(dn.bv_len));
      vds_log(VDS_LOG_ARGS, "SASL Canonicalize [conn=%ld]: %s=\"%s\"\n", conn_number(c),
              vds_private_propnames[which + 1] + 1, dn.bv_len != 0 ? dn.bv_val : "<EMPTY>");
      // prop_set has copied the bytes, so the mapped DN goes back to the bind operation's memory,
      // where the mapping allocated it.
      if (dn.bv_val != nullptr) ber_memfree_x(dn.bv_val, c->c_sasl_bindop->o_hdr->oh_tmp_memctx);
    }
  }

  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *out_len = static_cast<unsigned>(name.size());
  return SASL_OK;
}

// Runs after canonicalisation and depends on the properties it left. Success leaves the
// authentication DN in c_sasl_dn, and the authorisation DN in c_sasl_authz_dn if one was mapped.
int vds_sasl_authorize(sasl_conn_t *sconn, void *context, const char *requested_user,
                       unsigned rlen, const char *auth_identity, unsigned alen, const char *,
                       unsigned, propctx *props) {
  auto *c = static_cast<Connection *>(context);
  if (!is_sasl_bind(c)) return SASL_OK;
  const std::string authcid(auth_identity != nullptr ? auth_identity : "",
                            auth_identity != nullptr ? alen : 0);
  const std::string authzid(requested_user != nullptr ? requested_user : "",
                            requested_user != nullptr ? rlen : 0);
  vds_log(VDS_LOG_ARGS, "SASL proxy authorize [conn=%ld]: authcid=\"%s\" authzid=\"%s\"\n",
          conn_number(c), authcid.c_str(), authzid.c_str());
  BER_BVZERO(&c->c_sasl_dn);

  propval vals[VDS_PROP_COUNT + 1] = {};
  prop_getnames(props, vds_private_propnames, vals);
  // Without a stored length no authentication name was mapped, so there is no DN to authorise.
  if (!has_value(vals[VDS_PROP_AUTHCLEN])) {
    sasl_seterror(sconn, 0, "%s", kInvalidAuthcid);
    return SASL_NOAUTHZ;
  }
  // Borrowed from the property context, which outlives the exchange's last step.
  c->c_sasl_dn.bv_len = stored_len(vals[VDS_PROP_AUTHCLEN]);
  c->c_sasl_dn.bv_val = has_value(vals[VDS_PROP_AUTHC])
                            ? const_cast<char *>(vals[VDS_PROP_AUTHC].values[0])
                            : const_cast<char *>("");
  // Absent when no separate authorisation identity was mapped; the proxy rules are then not
  // consulted and c_sasl_authz_dn stays as it was.
  if (has_value(vals[VDS_PROP_AUTHZLEN])) {
    berval authz{stored_len(vals[VDS_PROP_AUTHZLEN]),
                 has_value(vals[VDS_PROP_AUTHZ])
                     ? const_cast<char *>(vals[VDS_PROP_AUTHZ].values[0])
                     : const_cast<char *>("")};
    const int rc = vds_sasl_authorized(c->c_sasl_bindop, &c->c_sasl_dn, &authz);
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE,
              "SASL Proxy Authorize [conn=%ld]: proxy authorization disallowed (%d)\n",
              conn_number(c), rc);
      sasl_seterror(sconn, 0, "%s", kNotAuthorized);
      // A refused exchange must not leave the authentication DN set on the connection.
      BER_BVZERO(&c->c_sasl_dn);
      return SASL_NOAUTHZ;
    }
    // Unlike c_sasl_dn this is a heap copy owned by the connection, so the previous one is freed
    // first.
    ch_free(c->c_sasl_authz_dn.bv_val);
    ber_dupbv(&c->c_sasl_authz_dn, &authz);
  }
  vds_log(VDS_LOG_STATS, "%s BIND authcid=\"%s\" authzid=\"%s\"\n",
          c->c_sasl_bindop->o_hdr->oh_log_prefix, authcid.c_str(), authzid.c_str());
  vds_log(VDS_LOG_TRACE,
          "SASL Authorize [conn=%ld]:  proxy authorization allowed authzDN=\"%s\"\n",
          conn_number(c), c->c_sasl_authz_dn.bv_val != nullptr ? c->c_sasl_authz_dn.bv_val : "");
  return SASL_OK;
}

// The stored value after the scheme is the SASL user name, and cred is the password offered for
// it. Returns 0 on a match and -1 for everything else, including a missing context.
int chk_sasl(const berval *, const berval *passwd, const berval *cred, const char **) {
  // Accepts a value without inner NULs and with one right behind its last byte, so that its length
  // and its C string agree. It reads the byte at bv_len, which the caller's buffer must therefore
  // hold.
  auto is_text = [](const berval *bv) {
    return bv != nullptr && bv->bv_val != nullptr &&
           std::memchr(bv->bv_val, '\0', bv->bv_len) == nullptr && bv->bv_val[bv->bv_len] == '\0';
  };
  if (!is_text(cred) || !is_text(passwd)) return -1;
  void *ctx = nullptr;
  // The signature has no room for a connection, so the SASL context comes from the thread's own
  // keys, filed under the address of vds_sasl_bind. A caller must have stored it there on the same
  // thread.
  ThreadContext *tctx = ldap_pvt_thread_pool_context();
  if (ldap_pvt_thread_pool_getkey(tctx, reinterpret_cast<void *>(&vds_sasl_bind), &ctx,
                                  nullptr) != 0 ||
      ctx == nullptr)
    return -1;
  const int rc = sasl_checkpass(static_cast<sasl_conn_t *>(ctx), passwd->bv_val,
                                static_cast<unsigned>(passwd->bv_len), cred->bv_val,
                                static_cast<unsigned>(cred->bv_len));
  return rc == SASL_OK ? 0 : -1;
}
