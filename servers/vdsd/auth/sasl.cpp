// The server side of SASL on the Cyrus SASL library: set-up and shut-down, a server context per
// connection, one bind step with the security-layer swap, the mechanism list, the security
// properties, SASL password changes and the mapping of identities to DNs.
#include "auth/sasl.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "auth/authz.h"
#include "auth/password.h"
#include "auth/sasl_internal.h"
#include "base/log.h"
#include "base/sasl_settings.h"
#include "core/listener.h"
#include "daemon/connections.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "send/send.h"
#include "vds/ldap.h"
#include "vds/ldap_server.h"
#include "vds/rewrite.h"
#include "vds/util.h"

namespace {

constexpr char kService[] = "ldap";
constexpr char kRequiredVersion[] = "2.1.15";
constexpr char kUnavailable[] = "SASL unavailable on this session";
constexpr char kNoUsername[] = "unable to retrieve SASL username";
constexpr char kGenerationFailed[] = "password generation failed.";
constexpr char kPasswdModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
// Not const because a berval's bv_val is a plain char pointer. vds_sasl_init registers it without
// the terminator, six characters.
char kSaslScheme[] = "{SASL}";

// The properties every new context gets; replaced by the sasl-secprops directive (at start-up
// or with the pool paused).
sasl_security_properties_t vds_sasl_security_properties;

// Accepts any strength from none up to the largest signed 32-bit value, but keeps plaintext and
// anonymous mechanisms out until sasl-secprops says otherwise.
void default_secprops(sasl_security_properties_t *p) {
  std::memset(p, 0, sizeof *p);
  p->min_ssf = 0;
  p->max_ssf = 2147483647;
  p->maxbufsize = 65536;
  p->security_flags = SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS;
}

// These entries carry a null context, unlike the per-connection list in vds_sasl_open, which
// passes the connection. The array is static because the library goes on using it after
// sasl_server_init.
sasl_callback_t global_callbacks[] = {
    {SASL_CB_LOG, sasl_proc(&vds_sasl_log), nullptr},
    {SASL_CB_GETOPT, sasl_proc(&vds_sasl_getopt), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// Tells vds_sasl_destroy whether there is a library start for sasl_done to undo.
bool sasl_started = false;
// Stays set through vds_sasl_destroy, so that a second vds_sasl_init does not register the mapper
// again.
bool mapper_registered = false;

// Reads the flag without taking c_mutex. Relaxed order yields this value alone and says nothing
// about the connection's other fields.
bool exchange_running(Connection *c) {
  return std::atomic_ref<unsigned char>(c->c_sasl_bind_in_progress)
             .load(std::memory_order_relaxed) != 0;
}

void send_code(Operation *op, Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

// The text belongs to the SASL context, so it has to be sent before that context is disposed of or
// used for another call.
const char *conn_text(const void *ctx) {
  const char *detail = ctx != nullptr ? sasl_errdetail(static_cast<sasl_conn_t *>(
                                            const_cast<void *>(ctx)))
                                      : nullptr;
  return detail;
}

// Appends one RDN attr=value to the DN being built, the value escaped as a DN string value.
bool add_rdn(LDAPRDN **rdns, int *n, const char *attr, std::string_view value, void *ctx) {
  berval type;
  ber_str2bv(attr, 0, 0, &type);
  berval val{0, nullptr};
  val.bv_val = static_cast<char *>(ber_memalloc_x(value.size() + 1, ctx));
  if (val.bv_val == nullptr) return false;
  std::memcpy(val.bv_val, value.data(), value.size());
  val.bv_val[value.size()] = '\0';
  val.bv_len = value.size();
  // AVA_VALUE_OWNED hands the copied value to the AVA, so freeing the DN releases it too. Only
  // when no AVA was made must it be freed here.
  LDAPAVA *ava = ldapava_new(&type, &val, AVA_KIND_STRING | AVA_VALUE_OWNED, ctx);
  if (ava == nullptr) {
    ber_memfree_x(val.bv_val, ctx);
    return false;
  }
  // Two slots: the single AVA and the null that ends the RDN.
  auto *rdn = static_cast<LDAPRDN>(ber_memcalloc_x(2, sizeof(LDAPAVA *), ctx));
  rdn[0] = ava;
  (*rdns)[(*n)++] = rdn;
  return true;
}

// uid=USER[,cn=REALM][,cn=MECH],cn=auth in the memory context: 0 or the DN writer's code.
int user_dn(std::string_view user, const char *realm, std::string_view mech, berval *out,
            void *ctx) {
  // Five slots hold at most four RDNs and the closing null. As the array starts zeroed, it is
  // properly ended after each add_rdn, so ldap_dnfree_x can also free a half-built DN. User bob
  // with no realm and mechanism PLAIN gives uid=bob,cn=PLAIN,cn=auth.
  auto *dn = static_cast<LDAPDN>(ber_memcalloc_x(5, sizeof(LDAPRDN), ctx));
  int n = 0;
  bool ok = add_rdn(&dn, &n, "uid", user, ctx);
  if (ok && realm != nullptr && realm[0] != '\0') ok = add_rdn(&dn, &n, "cn", realm, ctx);
  if (ok && !mech.empty()) ok = add_rdn(&dn, &n, "cn", mech, ctx);
  if (ok) ok = add_rdn(&dn, &n, "cn", "auth", ctx);
  int rc = LDAP_NO_MEMORY;
  if (ok) rc = ldap_dn2bv_x(dn, out, LDAP_DN_SYNTAX_V3, ctx);
  ldap_dnfree_x(dn, ctx);
  if (rc != LDAP_SUCCESS) BER_BVZERO(out);
  return rc;
}

}  // namespace

// "IP=a.b.c.d:port" or "IP=[v6]:port" as the library's "address;port"; empty for other names.
std::string vds_sasl_peer2ipport(const berval &name) {
  std::string_view n(name.bv_val != nullptr ? name.bv_val : "", name.bv_len);
  if (n.substr(0, 3) != "IP=") return {};
  n.remove_prefix(3);
  // The last colon separates the port, because an IPv6 address has colons of its own: IP=[v6]:389
  // splits after the bracket and ends up as v6;389.
  const std::size_t colon = n.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view addr = n.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  std::string out(addr);
  out += ';';
  out.append(n.substr(colon + 1));
  return out;
}

// ---- The library ----------------------------------------------------------------------------------

int vds_sasl_check_version(int major, int minor, int step) {
  // Only the 2.1 series from step 15 on is accepted: 2.1.27 passes, while 2.1.14 and 2.2.0 are
  // logged and refused.
  if (major == 2 && minor == 1 && step >= 15) return 0;
  char found[32];
  std::snprintf(found, sizeof found, "%u.%d.%d", static_cast<unsigned>(major), minor, step);
  vds_log(VDS_LOG_ANY, "vds_sasl_init: SASL library version mismatch: expected %s, got %s\n",
          kRequiredVersion, found);
  return -1;
}

int vds_sasl_init(void) {
  if (!mapper_registered) {
    rewrite_mapper_register(&vdsd_rw_mapper);
    mapper_registered = true;
  }
  int version = 0;
  sasl_version(nullptr, &version);
  // The library packs its version into one integer: major in the top byte, minor in the next, step
  // in the low 16 bits. 0x0201001B is therefore 2.1.27.
  if (vds_sasl_check_version((version >> 24) & 0xff, (version >> 16) & 0xff, version & 0xffff) !=
      0)
    return -1;

  // The mutex functions have to be set before the library is initialised, as it creates its locks
  // with them.
  sasl_set_mutex(ldap_pvt_sasl_mutex_new, ldap_pvt_sasl_mutex_lock, ldap_pvt_sasl_mutex_unlock,
                 ldap_pvt_sasl_mutex_dispose);
  if (sasl_auxprop_add_plugin(VDS_SASL_APPNAME, vds_auxprop_init) != SASL_OK) {
    vds_log(VDS_LOG_ANY, "vds_sasl_init: auxprop add plugin failed\n");
    return -1;
  }
  if (sasl_server_init(global_callbacks, VDS_SASL_APPNAME) != SASL_OK) {
    vds_log(VDS_LOG_ANY, "vds_sasl_init: server init failed\n");
    return -1;
  }
  sasl_started = true;
  berval scheme{sizeof kSaslScheme - 1, kSaslScheme};
  // Registers the scheme, so that lutil_passwd, as called from vds_passwd_check, passes stored
  // {SASL} values to chk_sasl.
  lutil_passwd_add(&scheme, chk_sasl, nullptr);

  // Set once nothing more can fail, so a failed start does not direct connections to these
  // functions.
  connection_sasl_hooks = {vds_sasl_open, vds_sasl_external, vds_sasl_close};
  vds_log(VDS_LOG_TRACE, "vds_sasl_init: initialized!\n");
  // Overwrites whatever was there, so the sasl-secprops directive has to be applied after this
  // call or its values are lost.
  default_secprops(&vds_sasl_security_properties);
  return 0;
}

int vds_sasl_destroy(void) {
  // The hooks go before the library does, so that connections are no longer directed to functions
  // that depend on it.
  connection_sasl_hooks = {nullptr, nullptr, nullptr};
  if (sasl_started) sasl_done();
  sasl_started = false;
  ch_free(sasl_host);
  // vds_sasl_open reads this pointer for each new context, so it must not be left pointing at
  // freed memory.
  sasl_host = nullptr;
  return 0;
}

// ---- Connections ------------------------------------------------------------------------------------

int vds_sasl_open(Connection *c, int reopen) {
  // An existing context is not replaced here: a caller wanting a fresh one first detaches the old
  // one, as vds_sasl_bind does. With reopen set, the callback block from the first open must still
  // be present, because it is used again.
  if (c->c_sasl_authctx != nullptr) return -1;
  auto *extra = static_cast<SaslConnExtra *>(c->c_sasl_extra);
  if (!reopen) {
    if (extra != nullptr) return -1;
    extra = new (std::nothrow) SaslConnExtra{};
    if (extra == nullptr) {
      vds_log(VDS_LOG_ANY, "vds_sasl_open: VDS_MALLOC failed");
      return -1;
    }
    // The library keeps a pointer to this array, not a copy, so the block lives on the heap and
    // must outlast the contexts made with it.
    extra->callbacks[0] = {SASL_CB_LOG, sasl_proc(&vds_sasl_log), c};
    extra->callbacks[1] = {SASL_CB_PROXY_POLICY,
                           sasl_proc(&vds_sasl_authorize), c};
    extra->callbacks[2] = {SASL_CB_CANON_USER,
                           sasl_proc(&vds_sasl_canonicalize), c};
    extra->callbacks[3] = {SASL_CB_LIST_END, nullptr, nullptr};
    c->c_sasl_extra = extra;
  }
  c->c_sasl_layers = 0;

  const std::string local =
      c->c_listener != nullptr ? vds_sasl_peer2ipport(c->c_listener->ls_name) : std::string();
  const std::string remote = vds_sasl_peer2ipport(c->c_peer_name);
  sasl_conn_t *ctx = nullptr;
  // An endpoint that is not an IP name is passed as null. SASL_SUCCESS_DATA says the protocol can
  // carry final server data along with success, which vds_sasl_bind does through sr_sasldata.
  const int rc = sasl_server_new(kService, sasl_host, global_realm,
                                 local.empty() ? nullptr : local.c_str(),
                                 remote.empty() ? nullptr : remote.c_str(), extra->callbacks,
                                 SASL_SUCCESS_DATA, &ctx);
  if (rc != SASL_OK) {
    vds_log(VDS_LOG_ANY, "sasl_server_new failed: %d\n", rc);
    return -1;
  }
  // Stored before the properties are set, so that vds_sasl_close finds the context and disposes of
  // it if that step fails.
  c->c_sasl_authctx = ctx;
  if (const int prc = sasl_setprop(ctx, SASL_SEC_PROPS, &vds_sasl_security_properties);
      prc != SASL_OK) {
    vds_log(VDS_LOG_ANY, "sasl_setprop failed: %d\n", prc);
    vds_sasl_close(c);
    return -1;
  }
  return vds_sasl_err2ldap(SASL_OK);
}

// Tells the context what the transport has already established: its strength, and the identity for
// the EXTERNAL mechanism, null when there is none.
int vds_sasl_external(Connection *c, unsigned ssf, berval *authid) {
  auto *ctx = static_cast<sasl_conn_t *>(c->c_sasl_authctx);
  if (ctx == nullptr) return LDAP_UNAVAILABLE;
  sasl_ssf_t sasl_ssf = ssf;
  if (sasl_setprop(ctx, SASL_SSF_EXTERNAL, &sasl_ssf) != SASL_OK) return LDAP_OTHER;
  const char *id = authid != nullptr && authid->bv_val != nullptr ? authid->bv_val : nullptr;
  if (sasl_setprop(ctx, SASL_AUTH_EXTERNAL, id) != SASL_OK) return LDAP_OTHER;
  return LDAP_SUCCESS;
}

int vds_sasl_reset(Connection *) { return 0; }

char **vds_sasl_mechs(Connection *c) {
  auto *ctx = static_cast<sasl_conn_t *>(c->c_sasl_authctx != nullptr ? c->c_sasl_authctx
                                                                       : c->c_sasl_sockctx);
  if (ctx == nullptr) return nullptr;
  const char *list = nullptr;
  const int rc = sasl_listmech(ctx, nullptr, "", ",", "", &list, nullptr, nullptr);
  if (rc != SASL_OK) {
    vds_log(VDS_LOG_ANY, "vds_sasl_listmech failed: %d\n", rc);
    return nullptr;
  }
  // The list belongs to the context, so the caller gets an array of its own: GSSAPI,EXTERNAL
  // becomes two strings and a closing null.
  return ldap_str2charray(list, ",");
}

int vds_sasl_close(Connection *c) {
  auto *auth = static_cast<sasl_conn_t *>(c->c_sasl_authctx);
  auto *sock = static_cast<sasl_conn_t *>(c->c_sasl_sockctx);
  // Once a layer is in force both fields can hold the same context, which must be disposed of only
  // once. The callback block is deleted after the contexts because they point into it.
  if (sock != nullptr && sock != auth) sasl_dispose(&sock);
  if (auth != nullptr) sasl_dispose(&auth);
  c->c_sasl_authctx = nullptr;
  c->c_sasl_sockctx = nullptr;
  c->c_sasl_done = 0;
  delete static_cast<SaslConnExtra *>(c->c_sasl_extra);
  c->c_sasl_extra = nullptr;
  return 0;
}

// ---- Bind -----------------------------------------------------------------------------------------

int vds_sasl_bind(Operation *op, Reply *rs) {
  Connection *c = op->o_hdr->oh_conn;
  const bool running = exchange_running(c);
  vds_log(VDS_LOG_ARGS, "==> sasl_bind: dn=\"%s\" mech=%s datalen=%ld\n",
          op->o_req_dn.bv_val != nullptr ? op->o_req_dn.bv_val : "",
          running ? "<continuing>"
                  : (c->c_sasl_bind_mech.bv_val != nullptr ? c->c_sasl_bind_mech.bv_val : ""),
          static_cast<long>(op->orb_credentials.bv_len));

  if (c->c_sasl_authctx == nullptr) {
    send_code(op, rs, LDAP_UNAVAILABLE, kUnavailable);
    return LDAP_UNAVAILABLE;
  }

  const char *out = nullptr;
  unsigned outlen = 0;
  int sc;
  if (!running) {
    if (c->c_sasl_done) {
      // A completed exchange leaves its context spent: a fresh one, with the transport's
      // strength and identity carried over.
      auto *old = static_cast<sasl_conn_t *>(c->c_sasl_authctx);
      const void *p = nullptr;
      sasl_ssf_t ext_ssf = 0;
      if (sasl_getprop(old, SASL_SSF_EXTERNAL, &p) == SASL_OK && p != nullptr)
        ext_ssf = *static_cast<const sasl_ssf_t *>(p);
      // Copied into a string because the pointer from sasl_getprop leads into the old context,
      // which may be disposed of below.
      std::string ext_id;
      bool has_id = false;
      p = nullptr;
      if (sasl_getprop(old, SASL_AUTH_EXTERNAL, &p) == SASL_OK && p != nullptr) {
        ext_id = static_cast<const char *>(p);
        has_id = true;
      }
      // The old context may still carry the connection's security layer. It then stays alive as
      // c_sasl_sockctx, and only the handshake field lets go of it.
      if (old != c->c_sasl_sockctx) sasl_dispose(&old);
      c->c_sasl_authctx = nullptr;
      // Refuses to work unless c_sasl_authctx is null, hence the line before. Its outcome is
      // judged by that field further down, which is still null if no context could be made.
      vds_sasl_open(c, 1);
      if (has_id) {
        berval id{ext_id.size(), ext_id.data()};
        vds_sasl_external(c, ext_ssf, &id);
      }
      if (c->c_sasl_authctx == nullptr) {
        send_code(op, rs, LDAP_UNAVAILABLE, kUnavailable);
        return LDAP_UNAVAILABLE;
      }
    }
    sc = sasl_server_start(static_cast<sasl_conn_t *>(c->c_sasl_authctx),
                           c->c_sasl_bind_mech.bv_val, op->orb_credentials.bv_val,
                           static_cast<unsigned>(op->orb_credentials.bv_len), &out, &outlen);
  } else {
    // A continuing step names no mechanism, as the context remembers the one it was started with.
    sc = sasl_server_step(static_cast<sasl_conn_t *>(c->c_sasl_authctx),
                          op->orb_credentials.bv_val,
                          static_cast<unsigned>(op->orb_credentials.bv_len), &out, &outlen);
  }
  auto *ctx = static_cast<sasl_conn_t *>(c->c_sasl_authctx);
  berval response{outlen, const_cast<char *>(out)};

  if (sc == SASL_OK) {
    // The bound DN goes to the connection, which keeps it past this operation.
    ber_dupbv(&op->orb_bound_dn, &c->c_sasl_dn);
    BER_BVZERO(&c->c_sasl_dn);
    // Marks the context as spent, so that the next bind replaces it before starting.
    c->c_sasl_done = 1;
    rs->sr_err = LDAP_SUCCESS;
    const void *p = nullptr;
    // Strength 0 means that no layer was negotiated: the swap is skipped, and a layer from an
    // earlier bind stays in force.
    op->orb_sasl_ssf = 0;
    if (sasl_getprop(ctx, SASL_SSF, &p) == SASL_OK && p != nullptr)
      op->orb_sasl_ssf = *static_cast<const sasl_ssf_t *>(p);

    sasl_conn_t *old_layer = nullptr;
    if (op->orb_sasl_ssf != 0) {
      MutexLock lock(&c->c_mutex);
      ++c->c_sasl_layers;
      if (c->c_sasl_sockctx != nullptr) {
        // The older layer stays in force until the response has gone out through it.
        old_layer = static_cast<sasl_conn_t *>(c->c_sasl_sockctx);
        c->c_sasl_sockctx = nullptr;
      } else {
        c->c_sasl_sockctx = ctx;
      }
    }
    rs->sr_sasldata = outlen != 0 ? &response : nullptr;
    send_ldap_sasl(op, rs);
    if (old_layer != nullptr) {
      {
        // With the response sent, the old layer comes off the socket buffer and the new context
        // takes its place, both under c_mutex. Disposal follows, when the buffer no longer uses
        // the old context.
        MutexLock lock(&c->c_mutex);
        ldap_pvt_sasl_remove(c->c_sockbuf);
        c->c_sasl_sockctx = ctx;
      }
      sasl_dispose(&old_layer);
    }
  } else if (sc == SASL_CONTINUE) {
    rs->sr_err = LDAP_SASL_BIND_IN_PROGRESS;
    rs->sr_text = conn_text(ctx);
    // Passed even at zero length, unlike on success, because an empty challenge still asks the
    // client for its next step.
    rs->sr_sasldata = &response;
    send_ldap_sasl(op, rs);
  } else {
    // Clears any DN noted during the failed exchange, so that a later bind cannot pick it up.
    BER_BVZERO(&c->c_sasl_dn);
    send_code(op, rs, vds_sasl_err2ldap(sc), conn_text(ctx));
  }
  vds_log(VDS_LOG_TRACE, "<== vds_sasl_bind: rc=%d\n", rs->sr_err);
  return rs->sr_err;
}

// An unknown user and a wrong password share one result code, so the code does not tell them
// apart. Anything not listed becomes LDAP_OTHER.
int vds_sasl_err2ldap(int saslerr) {
  switch (saslerr) {
    case SASL_OK: return LDAP_SUCCESS;
    case SASL_CONTINUE: return LDAP_SASL_BIND_IN_PROGRESS;
    case SASL_NOMECH: return LDAP_AUTH_METHOD_NOT_SUPPORTED;
    case SASL_TRYAGAIN:
    case SASL_UNAVAIL: return LDAP_UNAVAILABLE;
    case SASL_BADAUTH:
    case SASL_TRANS:
    case SASL_EXPIRED:
    case SASL_NOUSER: return LDAP_INVALID_CREDENTIALS;
    case SASL_NOAUTHZ: return LDAP_INSUFFICIENT_ACCESS;
    case SASL_TOOWEAK:
    case SASL_ENCRYPT: return LDAP_INAPPROPRIATE_AUTH;
    case SASL_DISABLED: return LDAP_UNWILLING_TO_PERFORM;
    default: return LDAP_OTHER;
  }
}

// ---- Settings and secrets -----------------------------------------------------------------------------

const char *vds_sasl_secprops(const char *in) {
  // Parsing works on a copy, so a bad string leaves the current properties untouched. A good one
  // affects contexts opened from then on.
  sasl_security_properties_t parsed = vds_sasl_security_properties;
  if (ldap_pvt_sasl_secprops(in, &parsed) != 0) return "Invalid security properties";
  vds_sasl_security_properties = parsed;
  return nullptr;
}

void vds_sasl_secprops_unparse(berval *out) {
  ldap_pvt_sasl_secprops_unparse(&vds_sasl_security_properties, out);
}

int vds_sasl_setpass(Operation *op, Reply *rs) {
  Connection *c = op->o_hdr->oh_conn;
  // Precondition: only a password modify request may come here, since ore_reqdata is decoded as
  // one.
  BER_ASSERT(op->ore_reqoid.bv_len == sizeof kPasswdModifyOid - 1 &&
             std::memcmp(op->ore_reqoid.bv_val, kPasswdModifyOid, op->ore_reqoid.bv_len) == 0);
  auto *ctx = static_cast<sasl_conn_t *>(c->c_sasl_authctx);
  const void *p = nullptr;
  if (ctx == nullptr || sasl_getprop(ctx, SASL_USERNAME, &p) != SASL_OK || p == nullptr) {
    rs->sr_text = kNoUsername;
    return LDAP_OTHER;
  }
  const char *user = static_cast<const char *>(p);
  vds_log(VDS_LOG_ARGS, "==> vds_sasl_setpass: \"%s\"\n", user);
  berval oldpw{0, nullptr}, newpw{0, nullptr};
  // The null id argument makes a request that names an identity fail, so the change applies to the
  // user authenticated on this context.
  if (const int rc = vds_passwd_parse(op->ore_reqdata, nullptr, &oldpw, &newpw, &rs->sr_text);
      rc != LDAP_SUCCESS)
    return rc;
  berval generated{0, nullptr};
  // vds_passwd_parse has already refused an element that is present but empty, so zero length
  // means that none was given. A password of eight characters is then generated and returned in
  // the response.
  if (newpw.bv_len == 0) {
    vds_passwd_generate(&generated);
    if (generated.bv_len == 0) {
      rs->sr_text = kGenerationFailed;
      return LDAP_OTHER;
    }
    // newpw only borrows this buffer, which is released once, through generated, after
    // sasl_setpass.
    newpw = generated;
    rs->sr_rspdata = vds_passwd_return(&generated);
  }
  // The parsed values point into the request and have no terminator, hence the copies. An absent
  // old password becomes an empty string.
  const std::string newtext(newpw.bv_val, newpw.bv_len);
  const std::string oldtext(oldpw.bv_val != nullptr ? oldpw.bv_val : "", oldpw.bv_len);
  const int sc = sasl_setpass(ctx, user, newtext.c_str(), static_cast<unsigned>(newtext.size()),
                              oldtext.c_str(), static_cast<unsigned>(oldtext.size()), 0);
  if (generated.bv_val != nullptr) {
    std::memset(generated.bv_val, 0, generated.bv_len);
    ber_memfree(generated.bv_val);
  }
  if (sc != SASL_OK) {
    rs->sr_text = sasl_errdetail(ctx);
    return LDAP_OTHER;
  }
  return LDAP_SUCCESS;
}

// ---- Identities ---------------------------------------------------------------------------------

int vds_sasl_getdn(Connection *c, Operation *op, berval *id, char *user_realm, berval *dn,
                   int flags) {
  vds_log(VDS_LOG_ARGS, "vds_sasl_getdn: conn %lu id=%s [len=%lu]\n",
          c != nullptr ? c->c_conn_id : 0UL,
          id == nullptr ? "NULL" : (id->bv_len == 0 ? "<empty>" : id->bv_val),
          id != nullptr ? static_cast<unsigned long>(id->bv_len) : 0UL);
  // A caller may have only the connection; the operation then comes from its c_sasl_bindop. One is
  // required, as its memory context serves the allocations below.
  if (op == nullptr && c != nullptr) op = c->c_sasl_bindop;
  BER_ASSERT(op != nullptr);
  BER_BVZERO(dn);
  void *ctx = op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
  const std::string_view ident =
      id != nullptr && id->bv_val != nullptr ? std::string_view(id->bv_val, id->bv_len) : "";
  // An anonymous identity, in any letter case, is reported as success with an empty DN.
  if (ident.size() == 9 && strncasecmp(ident.data(), "anonymous", 9) == 0) return LDAP_SUCCESS;

  // c_sasl_bind_mech takes precedence over c_authmech. With neither set, the DN gets no mechanism
  // RDN.
  std::string_view mech;
  if (c != nullptr && c->c_sasl_bind_mech.bv_len != 0)
    mech = {c->c_sasl_bind_mech.bv_val, c->c_sasl_bind_mech.bv_len};
  else if (c != nullptr && c->c_authmech.bv_len != 0)
    mech = {c->c_authmech.bv_val, c->c_authmech.bv_len};

  bool is_user = false;
  bool external = false;
  std::string_view text = ident;
  // An authentication id is taken whole, so u:bob would give uid=u:bob here. Without the flag a u:
  // or dn: prefix is required and stripped, and anything else is refused.
  if (flags & VDS_GETDN_AUTHCID) {
    if (mech == "EXTERNAL") {
      external = true;
    } else {
      is_user = true;
    }
  } else if (ident.size() >= 2 && strncasecmp(ident.data(), "u:", 2) == 0) {
    is_user = true;
    text.remove_prefix(2);
  } else if (ident.size() >= 3 && strncasecmp(ident.data(), "dn:", 3) == 0) {
    text.remove_prefix(3);
  } else {
    return LDAP_INAPPROPRIATE_AUTH;
  }

  berval raw{0, nullptr};
  if (is_user) {
    if (const int rc = user_dn(text, user_realm, mech, &raw, ctx); rc != LDAP_SUCCESS) return rc;
    vds_log(VDS_LOG_TRACE, "vds_sasl_getdn: u:id converted to %s\n", raw.bv_val);
  } else {
    berval in{text.size(), const_cast<char *>(text.data())};
    ber_dupbv_x(&raw, &in, ctx);
  }
  // An EXTERNAL id is used as a DN exactly as given, so it must arrive normalised. raw itself
  // becomes the result and is not freed.
  if (external) {
    *dn = raw;
  } else {
    // Normalising makes a new value, so raw is freed whether or not it succeeds.
    const int rc = dnNormalize(0, nullptr, nullptr, &raw, dn, ctx);
    ber_memfree_x(raw.bv_val, ctx);
    if (rc != LDAP_SUCCESS) {
      BER_BVZERO(dn);
      return rc;
    }
  }

  berval mapped{0, nullptr};
  // An empty result leaves the normalised DN in place; otherwise the mapped one replaces it and
  // the former value is freed. Either way the result lies in the operation's memory context.
  vds_sasl2dn(op, dn, &mapped, flags);
  if (mapped.bv_len != 0) {
    ber_memfree_x(dn->bv_val, ctx);
    *dn = mapped;
    vds_log(VDS_LOG_TRACE, "vds_sasl_getdn: dn:id converted to %s\n", dn->bv_val);
  }
  return LDAP_SUCCESS;
}
