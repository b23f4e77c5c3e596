// One exchange step of an interactive SASL bind on the SASL library: the first step opens a
// context for the default connection and offers what the transport proves as external data,
// later steps answer the server's challenges; prompts go to the interaction callback, and the
// negotiated security layer is installed when the server reports success.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr char kStarted[] = "SASL/%s authentication started\n";
constexpr char kUsername[] = "SASL username: %s\n";
constexpr char kSsf[] = "SASL SSF: %lu\n";
constexpr char kLayerInstalled[] = "SASL data security layer installed.\n";
// The identity a local-socket client offers for EXTERNAL, and the strength it stands for.
constexpr char kPeercredIdentity[] = "gidNumber=%u+uidNumber=%u,cn=peercred,cn=external,cn=auth";
constexpr sasl_ssf_t kLocalSocketSsf = 71;

// The diagnostic of an exchange that stopped at prompts nobody answered: the library's own
// detail then describes its last error, not this stop.
constexpr char kUnanswered[] = "SASL/%s: the mechanism's prompts were not all answered";

void set_error_text(LDAP *ld, const char *text) {
  LDAP_FREE(ld->ld_error);
  ld->ld_error = text != nullptr ? LDAP_STRDUP(text) : nullptr;
}

// Runs the library's step until it stops asking for prompts (or nobody can answer them). The
// answered prompts are handed back to the library by the next call, so they outlive the loop.
template <typename Step>
int run_with_prompts(LDAP *ld, unsigned flags, LDAP_SASL_INTERACT_PROC *interact,
                     void *defaults, Step step) {
  int saslrc;
  sasl_interact_t *prompts = nullptr;
  for (;;) {
    saslrc = step(&prompts);
    if (saslrc != SASL_INTERACT) break;
    if (interact == nullptr) break;
    if (interact(ld, flags, defaults, prompts) != LDAP_SUCCESS) break;
  }
  return saslrc;
}

// The diagnostic of a failed exchange step, naming the mechanism when prompts stopped it.
void set_step_error(LDAP *ld, sasl_conn_t *ctx, int saslrc, const char *mech) {
  if (saslrc != SASL_INTERACT) {
    set_error_text(ld, sasl_errdetail(ctx));
    return;
  }
  const char *name = mech != nullptr ? mech : "";
  size_t size = sizeof kUnanswered + strlen(name);
  auto *text = static_cast<char *>(LDAP_MALLOC(size));
  if (text != nullptr) snprintf(text, size, kUnanswered, name);
  LDAP_FREE(ld->ld_error);
  ld->ld_error = text;
}

}  // namespace

int ldap_int_sasl_bind(LDAP *ld, const char *dn, const char *mechs, LDAPControl **sctrls,
                       LDAPControl **cctrls, unsigned flags, LDAP_SASL_INTERACT_PROC *interact,
                       void *defaults, LDAPMessage *result, const char **rmech, int *msgid) {
  LDAPSession *sess = ld->ld_session;
  LDAP_TRACE(nullptr, "ldap_int_sasl_bind: %s\n",
             mechs != nullptr ? mechs : "<null>");
  if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) {
    ld->ld_errno = LDAP_NOT_SUPPORTED;
    return ld->ld_errno;
  }

  int rc;
  int saslrc;
  sasl_conn_t *ctx;
  const char *sendmech = nullptr;
  struct berval ccred = {0, nullptr};
  if (result == nullptr) {
    // First step: a connected default connection and a new context for it.
    rc = LDAP_SUCCESS;
    LDAP_MUTEX_LOCK(&sess->ld_conn_mutex);
    int sd = -1;
    ber_sockbuf_ctrl(sess->ld_sb, LBER_SB_OPT_GET_FD, &sd);
    if (sd == -1 || sess->ld_defconn == nullptr) {
      rc = ldap_open_defconn(ld);
      if (rc == 0) {
        ber_sockbuf_ctrl(sess->ld_sb, LBER_SB_OPT_GET_FD, &sd);
        if (sd == -1) {
          ld->ld_errno = LDAP_LOCAL_ERROR;
          rc = ld->ld_errno;
        }
      }
    }
    if (rc == 0 && sess->ld_defconn != nullptr &&
        sess->ld_defconn->lconn_status == LDAP_CONNST_CONNECTING) {
      rc = ldap_int_check_async_open(ld, sd);
    }
    LDAP_MUTEX_UNLOCK(&sess->ld_conn_mutex);
    if (rc != 0) return ld->ld_errno;

    LDAPConn *lc = sess->ld_defconn;
    if (lc->lconn_sasl_authctx != nullptr) {
      if (lc->lconn_sasl_authctx != lc->lconn_sasl_sockctx) {
        ldap_int_sasl_dispose(lc->lconn_sasl_authctx);
      }
      lc->lconn_sasl_authctx = nullptr;
    }

    char *saslhost;
    if (LDAP_OPTS(ld).lopt_flags & LDAP_BOOL_SASL_NOCANON) {
      saslhost = LDAP_STRDUP(lc->lconn_server != nullptr ? lc->lconn_server->lud_host : nullptr);
    } else {
      saslhost = ldap_host_connected_to(lc->lconn_sb, LDAP_LOCALHOST);
    }
    rc = ldap_int_sasl_open(ld, lc, saslhost);
    LDAP_FREE(saslhost);
    if (rc != LDAP_SUCCESS) return rc;
    ctx = ldap_int_sasl_conn(lc->lconn_sasl_authctx);

    // What the transport already proves is offered to the library as external data.
    void *ssl = ldap_pvt_tls_sb_ctx(lc->lconn_sb);
    if (ssl != nullptr) {
      struct berval authid = {0, nullptr};
      if (ldap_pvt_tls_get_my_dn(ssl, &authid, nullptr, 0) != LDAP_SUCCESS) {
        authid = {0, nullptr};
      }
      ldap_int_sasl_external(ld, lc, authid.bv_val,
                             static_cast<ber_len_t>(ldap_pvt_tls_get_strength(ssl)));
      LDAP_FREE(authid.bv_val);
    }
    if (lc->lconn_server != nullptr &&
        ldap_pvt_url_scheme2proto(lc->lconn_server->lud_scheme) == LDAP_PROTO_IPC) {
      char authid[sizeof kPeercredIdentity + 2 * 10];
      snprintf(authid, sizeof authid, kPeercredIdentity, static_cast<unsigned>(getegid()),
               static_cast<unsigned>(geteuid()));
      ldap_int_sasl_external(ld, lc, authid, kLocalSocketSsf);
    }
    sasl_setprop(ctx, SASL_SEC_PROPS, &LDAP_OPTS(ld).lopt_sasl_secprops);

    const char *pmech = nullptr;
    saslrc = run_with_prompts(ld, flags, interact, defaults, [&](sasl_interact_t **prompts) {
      const char *mech = nullptr;
      unsigned credlen = 0;
      int r = sasl_client_start(ctx, mechs, prompts, const_cast<const char **>(&ccred.bv_val),
                                &credlen, &mech);
      ccred.bv_len = credlen;
      if (pmech == nullptr && mech != nullptr) {
        pmech = mech;
        *rmech = mech;
        if (flags != LDAP_SASL_QUIET) fprintf(stderr, kStarted, pmech);
      }
      return r;
    });
    sendmech = *rmech;
    rc = LDAP_SASL_BIND_IN_PROGRESS;
  } else {
    // Later step: the server's answer to the last BindRequest, on the context of the first
    // step (gone with the connection when the server hung up in between).
    if (sess->ld_defconn == nullptr || sess->ld_defconn->lconn_sasl_authctx == nullptr) {
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return ld->ld_errno;
    }
    ctx = ldap_int_sasl_conn(sess->ld_defconn->lconn_sasl_authctx);
    struct berval *scred = nullptr;
    rc = ldap_parse_sasl_bind_result(ld, result, &scred, 0);
    if (rc != LDAP_SUCCESS) return rc;
    rc = ldap_result2error(ld, result, 0);
    if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
      if (scred != nullptr) {
        LDAP_TRACE(nullptr, "ldap_int_sasl_bind: rc=%d len=%ld\n", rc,
                   static_cast<long>(scred->bv_len));
        ber_bvfree(scred);
      }
      return rc;
    }
    if (rc == LDAP_SUCCESS && *rmech == nullptr) {
      ber_bvfree(scred);
      goto complete;
    }
    saslrc = run_with_prompts(ld, flags, interact, defaults, [&](sasl_interact_t **prompts) {
      if (scred == nullptr) {
        LDAP_TRACE(nullptr, "ldap_int_sasl_bind: no data in step!\n");
      }
      unsigned credlen = 0;
      int r = sasl_client_step(ctx, scred != nullptr ? scred->bv_val : nullptr,
                               scred != nullptr ? static_cast<unsigned>(scred->bv_len) : 0,
                               prompts, const_cast<const char **>(&ccred.bv_val), &credlen);
      ccred.bv_len = credlen;
      LDAP_TRACE(nullptr, "sasl_client_step: %d\n", r);
      return r;
    });
    ber_bvfree(scred);
    sendmech = *rmech;
  }

  if (saslrc != SASL_OK && saslrc != SASL_CONTINUE) {
    rc = ld->ld_errno = ldap_int_sasl_err2ldap(saslrc);
    set_step_error(ld, ctx, saslrc, *rmech);
    return rc;
  }
  if (saslrc == SASL_OK) *rmech = nullptr;

  if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
    // The credentials stay the library's.
    rc = ldap_sasl_bind(ld, dn, sendmech, &ccred, sctrls, cctrls, msgid);
    return rc == LDAP_SUCCESS ? LDAP_SASL_BIND_IN_PROGRESS : rc;
  }

complete : {
  // The server reported success: note the identity and install the negotiated layer.
  LDAPConn *lc = sess->ld_defconn;
  if (flags != LDAP_SASL_QUIET) {
    const void *name = nullptr;
    if (sasl_getprop(ctx, SASL_USERNAME, &name) == SASL_OK && name != nullptr &&
        *static_cast<const char *>(name) != '\0') {
      fprintf(stderr, kUsername, static_cast<const char *>(name));
    }
  }
  const void *ssfp = nullptr;
  if (sasl_getprop(ctx, SASL_SSF, &ssfp) == SASL_OK && ssfp != nullptr) {
    sasl_ssf_t ssf = *static_cast<const sasl_ssf_t *>(ssfp);
    if (flags != LDAP_SASL_QUIET) fprintf(stderr, kSsf, static_cast<unsigned long>(ssf));
    if (ssf != 0) {
      // The old layer goes before the context its operations use.
      if (lc->lconn_sasl_sockctx != nullptr) {
        ldap_pvt_sasl_remove(lc->lconn_sb);
        ldap_int_sasl_dispose(lc->lconn_sasl_sockctx);
      }
      ldap_pvt_sasl_install(lc->lconn_sb, ctx);
      lc->lconn_sasl_sockctx = ctx;
      if (flags != LDAP_SASL_QUIET) fputs(kLayerInstalled, stderr);
    }
  }
  lc->lconn_sasl_authctx = ctx;
  return LDAP_SUCCESS;
}
}

