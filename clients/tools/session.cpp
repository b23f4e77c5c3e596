// Connection set-up and bind of the connecting clients: the server addresses from -H, -h/-p or
// DNS SRV, the library options, StartTLS, and the simple or SASL bind with the
// password-policy and session-tracking controls.
#include "common.h"

#include <sasl/sasl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

namespace {

constexpr char kBerDebugFailed[] = "Could not set LBER_OPT_DEBUG_LEVEL %d\n";
constexpr char kLdapDebugFailed[] = "Could not set LDAP_OPT_DEBUG_LEVEL %d\n";
constexpr char kBadUris[] = "Could not parse LDAP URI(s)=%s (%d)\n";
constexpr char kSrvNoDomain[] = "DNS SRV: Could not turn DN=\"%s\" into a domain\n";
constexpr char kSrvNoHostlist[] = "DNS SRV: Could not turn domain=%s into a hostlist\n";
constexpr char kSrvBadHostlist[] = "DNS SRV: Could not parse hostlist=\"%s\"\n";
constexpr char kSrvNoMemory[] = "DNS SRV: out of memory?\n";
constexpr char kInitializeTrace[] = "ldap_initialize( %s )\n";
constexpr char kNoSession[] = "Could not create LDAP session handle for URI=%s (%d): %s\n";
constexpr char kReferralsFailed[] = "Could not set LDAP_OPT_REFERRALS %s\n";
constexpr char kNocanonFailed[] = "Could not set LDAP_OPT_X_SASL_NOCANON on\n";
constexpr char kRestartFailed[] = "Could not set LDAP_OPT_RESTART on\n";
constexpr char kProtocolFailed[] = "Could not set LDAP_OPT_PROTOCOL_VERSION %d\n";
constexpr char kNetworkTimeoutFailed[] = "Could not set LDAP_OPT_NETWORK_TIMEOUT %ld\n";
constexpr char kSecpropsFailed[] = "Could not set LDAP_OPT_X_SASL_SECPROPS: %s\n";
constexpr char kPasswordPrompt[] = "Enter LDAP Password: ";
constexpr char kPasswordWithoutTls[] =
    "%s: StartTLS failed: the bind password is not sent over a connection without TLS\n";
constexpr char kSimpleBindHint[] =
    "%s: no -x was given, so a SASL bind was tried; -x asks for a simple bind\n";
constexpr char kPasswordExpires[] = " (Password expires in %d seconds)";
constexpr char kGraceLogins[] = " (Password expired, %d grace logins remain)";

constexpr const char *kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";
constexpr const char *kSessionTrackingOid = "1.3.6.1.4.1.21008.108.63.1";

// Set when -Z asked for StartTLS and it failed: the connection goes on in clear text.
bool start_tls_failed = false;

// The URL list being turned into the new address list; held here so that it is released on
// every exit path.
URLDesc *pending_urls = nullptr;
char **new_uris = nullptr;

void ReleasePendingUrls() {
  ldap_free_urllist(pending_urls);
  pending_urls = nullptr;
  ldap_charray_free(new_uris);
  new_uris = nullptr;
}

[[noreturn]] void FailSetUp(LDAP *ld, int status) {
  ReleasePendingUrls();
  tool_exit(ld, status);
}

// The servers of a URL that gives a DN and no host, from the DNS SRV records of the DN's
// domain, as "scheme://host:port" texts appended to new_uris. False only when the list cannot
// grow; a failed look-up is reported and contributes nothing.
bool AddSrvServers(const URLDesc *url) {
  char *domain = nullptr;
  if (ldap_dn2domain(url->lud_dn, &domain) != LDAP_SUCCESS || domain == nullptr ||
      *domain == '\0') {
    fprintf(stderr, kSrvNoDomain, url->lud_dn);
    ber_memfree(domain);
    return true;
  }
  char *hostlist = nullptr;
  if (ldap_domain2hostlist(domain, &hostlist) != LDAP_SUCCESS) {
    fprintf(stderr, kSrvNoHostlist, domain);
    ber_memfree(domain);
    return true;
  }
  ber_memfree(domain);
  char **hosts = ldap_str2charray(hostlist, " ");
  if (hosts == nullptr) {
    fprintf(stderr, kSrvBadHostlist, hostlist);
    ber_memfree(hostlist);
    return true;
  }
  ber_memfree(hostlist);
  bool grown = true;
  for (char **host = hosts; *host != nullptr && grown; host++) {
    std::string uri = std::string(url->lud_scheme) + "://" + *host;
    grown = ldap_charray_add(&new_uris, uri.c_str()) == 0;
  }
  ldap_charray_free(hosts);
  return grown;
}

// ldapuri from -h/-p, or the -H list with its DNS SRV URLs replaced by the servers found.
void ChooseAddresses() {
  if (ldapuri == nullptr && (ldaphost != nullptr || ldapport != 0)) {
    URLDesc url{};
    url.lud_scheme = const_cast<char *>("ldap");
    url.lud_host = ldaphost;
    url.lud_port = ldapport;
    url.lud_scope = LDAP_SCOPE_DEFAULT;
    ldapuri = ldap_url_desc2str(&url);
    if (ldapuri == nullptr) {
      fprintf(stderr, kNoSession, ldaphost, LDAP_NO_MEMORY, ldap_err2string(LDAP_NO_MEMORY));
      FailSetUp(nullptr, EXIT_FAILURE);
    }
    return;
  }
  if (ldapuri == nullptr) return;

  int rc = ldap_url_parselist(&pending_urls, ldapuri);
  if (rc != LDAP_URL_SUCCESS) {
    fprintf(stderr, kBadUris, ldapuri, rc);
    FailSetUp(nullptr, EXIT_FAILURE);
  }
  bool out_of_memory = false;
  while (pending_urls != nullptr && !out_of_memory) {
    URLDesc *url = pending_urls;
    pending_urls = url->lud_next;
    url->lud_next = nullptr;
    if (url->lud_dn == nullptr || url->lud_dn[0] == '\0' ||
        (url->lud_host != nullptr && url->lud_host[0] != '\0')) {
      char *text = ldap_url_desc2str(url);
      out_of_memory = text == nullptr || ldap_charray_add(&new_uris, text) != 0;
      ber_memfree(text);
    } else {
      out_of_memory = !AddSrvServers(url);
    }
    ldap_free_urldesc(url);
  }
  if (out_of_memory) {
    fputs(kSrvNoMemory, stderr);
    FailSetUp(nullptr, EXIT_FAILURE);
  }
  // The look-ups have reported why no server was found.
  if (new_uris == nullptr) FailSetUp(nullptr, EXIT_FAILURE);
  char *joined = ldap_charray2str(new_uris, " ");
  if (joined == nullptr) {
    fputs(kSrvNoMemory, stderr);
    FailSetUp(nullptr, EXIT_FAILURE);
  }
  ReleasePendingUrls();
  ber_memfree(ldapuri);
  ldapuri = joined;
}

// The session's diagnostic message, reported with the failed call's code.
void ReportWithDiagnostic(LDAP *ld, const char *func, int code) {
  char *message = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message);
  tool_perror(func, code, nullptr, nullptr, message, nullptr);
  ldap_memfree(message);
}

// The password of a -y file or the -W prompt.
void ReadPassword(LDAP *ld) {
  if (pw_file != nullptr) {
    if (lutil_get_filed_password(pw_file, &passwd) != 0) tool_exit(ld, EXIT_FAILURE);
    return;
  }
  char *typed = getpassphrase(kPasswordPrompt);
  if (typed == nullptr) return;
  size_t len = strlen(typed);
  passwd.bv_val = ber_strdup(typed);
  passwd.bv_len = passwd.bv_val != nullptr ? len : 0;
  memset(typed, 0, len);
  if (passwd.bv_val == nullptr) tool_exit(ld, EXIT_FAILURE);
}

// Whether the bind is SASL only because neither -x nor -D was given: every SASL option leaves
// its mark in one of these settings.
bool SaslByDefault() {
  return sasl_flags == 0 && sasl_mech == nullptr && sasl_realm == nullptr &&
         sasl_authc_id == nullptr && sasl_authz_id == nullptr && sasl_secprops == nullptr;
}

void SaslBind(LDAP *ld, LDAPControl **sctrls) {
  if (sasl_secprops != nullptr &&
      ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, sasl_secprops) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, kSecpropsFailed, sasl_secprops);
    tool_exit(ld, LDAP_LOCAL_ERROR);
  }
  SaslDefaults *defaults = lutil_sasl_defaults(ld, sasl_mech, sasl_realm, sasl_authc_id,
                                               passwd.bv_val, sasl_authz_id);
  int rc = ldap_sasl_interactive_bind_s(ld, binddn, sasl_mech, sctrls, nullptr, sasl_flags,
                                        lutil_sasl_interact, defaults);
  if (defaults != nullptr) lutil_sasl_freedefs(defaults);
  if (rc != LDAP_SUCCESS) {
    ReportWithDiagnostic(ld, "ldap_sasl_interactive_bind_s", rc);
    if (SaslByDefault()) fprintf(stderr, kSimpleBindHint, prog);
    tool_exit(ld, rc);
  }
}

// The password-policy text of a simple bind's response: the error, then the expiry or the
// grace logins left.
void DescribePasswordPolicy(LDAP *ld, LDAPControl **ctrls, char *text, size_t size) {
  LDAPControl *ctrl = ldap_control_find(kPasswordPolicyOid, ctrls, nullptr);
  if (ctrl == nullptr) return;
  ber_int_t expire = -1, grace = -1;
  LDAPPasswordPolicyError error = PP_noError;
  if (ldap_parse_passwordpolicy_control(ld, ctrl, &expire, &grace, &error) != LDAP_SUCCESS)
    return;
  size_t used = 0;
  if (error != PP_noError)
    used = static_cast<size_t>(snprintf(text, size, "; %s", ldap_passwordpolicy_err2txt(error)));
  if (used >= size) return;
  if (expire >= 0) {
    snprintf(text + used, size - used, kPasswordExpires, expire);
  } else if (grace >= 0) {
    snprintf(text + used, size - used, kGraceLogins, grace);
  }
}

void SimpleBind(LDAP *ld, LDAPControl **sctrls) {
  int msgid = -1;
  int rc = ldap_sasl_bind(ld, binddn, LDAP_SASL_SIMPLE, &passwd, sctrls, nullptr, &msgid);
  if (msgid == -1) {
    ReportWithDiagnostic(ld, "ldap_sasl_bind(SIMPLE)", rc);
    tool_exit(ld, rc);
  }
  struct timeval forever = {-1, 0};
  LDAPMessage *result = nullptr;
  rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &forever, &result);
  if (rc == -1) {
    tool_perror("ldap_result", -1, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, LDAP_LOCAL_ERROR);
  }
  if (rc == 0) {
    tool_perror("ldap_result", LDAP_TIMEOUT, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, LDAP_LOCAL_ERROR);
  }

  int code = LDAP_SUCCESS;
  char *matched = nullptr, *info = nullptr;
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;
  rc = ldap_parse_result(ld, result, &code, &matched, &info, &refs, &ctrls, 1);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_bind parse result", rc, nullptr, matched, info, refs);
    ber_memfree(matched);
    ber_memfree(info);
    ldap_charray_free(refs);
    ldap_controls_free(ctrls);
    tool_exit(ld, LDAP_LOCAL_ERROR);
  }

  char message[256] = "";
  if (ctrls != nullptr && ppolicy != 0) DescribePasswordPolicy(ld, ctrls, message, sizeof message);
  ldap_controls_free(ctrls);

  if (code != LDAP_SUCCESS || message[0] != '\0' || (matched != nullptr && *matched != '\0') ||
      (info != nullptr && *info != '\0') || refs != nullptr) {
    tool_perror("ldap_bind", code, message, matched, info, refs);
  }
  ber_memfree(matched);
  ber_memfree(info);
  ldap_charray_free(refs);
  if (code != LDAP_SUCCESS) tool_exit(ld, code);
}

}  // namespace

LDAP *tool_conn_setup(int dry_run, void (*private_setup)(LDAP *)) {
  if (debug != 0) {
    if (ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &debug) != 0)
      fprintf(stderr, kBerDebugFailed, debug);
    if (ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &debug) != LDAP_OPT_SUCCESS)
      fprintf(stderr, kLdapDebugFailed, debug);
  }
  lutil_sigaction(SIGPIPE, SIG_IGN);
  if (interrupt_mode != 0) lutil_sigaction(SIGINT, do_sig);
  if (dry_run != 0) return nullptr;

  ChooseAddresses();
  if (verbose != 0) fprintf(stderr, kInitializeTrace, ldapuri != nullptr ? ldapuri : "<DEFAULT>");
  LDAP *ld = nullptr;
  int rc = ldap_initialize(&ld, ldapuri);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, kNoSession, ldapuri != nullptr ? ldapuri : "<DEFAULT>", rc,
            ldap_err2string(rc));
    tool_exit(nullptr, EXIT_FAILURE);
  }
  if (private_setup != nullptr) private_setup(ld);

  if (ldap_set_option(ld, LDAP_OPT_REFERRALS, referrals > 0 ? LDAP_OPT_ON : LDAP_OPT_OFF) !=
      LDAP_OPT_SUCCESS) {
    fprintf(stderr, kReferralsFailed, referrals > 0 ? "on" : "off");
    tool_exit(ld, EXIT_FAILURE);
  }
  // An interrupt must not end a wait as a failure: the wait goes on to the end of its step, and
  // the client's check between steps acts on the interrupt.
  if (interrupt_mode != 0 &&
      ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
    fputs(kRestartFailed, stderr);
    tool_exit(ld, EXIT_FAILURE);
  }
  if (nocanon != 0 &&
      ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
    fputs(kNocanonFailed, stderr);
    tool_exit(ld, EXIT_FAILURE);
  }
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &protocol) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, kProtocolFailed, protocol);
    tool_exit(ld, EXIT_FAILURE);
  }
  if (use_tls != 0) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      ReportWithDiagnostic(ld, "ldap_start_tls", rc);
      if (use_tls > 1) tool_exit(ld, EXIT_FAILURE);
      start_tls_failed = true;
    }
  }
  if (nettimeout.tv_sec > 0 &&
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &nettimeout) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, kNetworkTimeoutFailed, static_cast<long>(nettimeout.tv_sec));
    tool_exit(ld, EXIT_FAILURE);
  }
  return ld;
}

void tool_bind(LDAP *ld) {
  LDAPControl ppolicy_ctrl = {const_cast<char *>(kPasswordPolicyOid), {0, nullptr}, 0};
  LDAPControl tracking_ctrl = {const_cast<char *>(kSessionTrackingOid), {0, nullptr}, 0};
  LDAPControl *sctrls[3] = {nullptr, nullptr, nullptr};
  int nctrls = 0;
  if (ppolicy != 0) sctrls[nctrls++] = &ppolicy_ctrl;
  if (session_tracking_wanted != 0) {
    if (stValue.bv_val == nullptr && st_value(ld, &stValue) != 0) tool_exit(ld, EXIT_FAILURE);
    // The library encodes the control from the record; the value stays stValue's.
    tracking_ctrl.ldctl_value = stValue;
    sctrls[nctrls++] = &tracking_ctrl;
  }
  LDAPControl **bind_ctrls = nctrls > 0 ? sctrls : nullptr;

  bool simple = authmethod != TOOL_AUTH_SASL;
  // After a failed StartTLS the connection is clear text: a password stays unsent.
  if (simple && start_tls_failed && !ldap_tls_inplace(ld) &&
      ((passwd.bv_val != nullptr && passwd.bv_len > 0) || pw_file != nullptr ||
       want_bindpw != 0)) {
    fprintf(stderr, kPasswordWithoutTls, prog);
    tool_exit(ld, EXIT_FAILURE);
  }

  if (pw_file != nullptr || want_bindpw != 0) ReadPassword(ld);

  if (simple) {
    SimpleBind(ld, bind_ctrls);
  } else {
    SaslBind(ld, bind_ctrls);
  }
}
