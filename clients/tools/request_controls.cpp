// The request controls of the -e extensions, installed as the session's server controls so that
// every request carries them, and the session-tracking value.
#include "common.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kNoMemory[] = "No memory\n";
constexpr char kAssertionFailed[] = "Unable to create assertion value \"%s\" (%d)\n";
constexpr char kEncodeFailed[] = "%s attrs encode failed.\n";
constexpr char kFlattenFailed[] = "%s flatten failed (%d)\n";
constexpr char kChainingFailed[] = "Chaining behavior control encoding error!\n";
constexpr char kSessionTrackingFailed[] = "Session tracking control encoding error!\n";
constexpr char kInstallFailed[] = "Could not set %scontrols\n";

constexpr const char *kAssertionOid = "1.3.6.1.1.12";
constexpr const char *kProxyAuthzOid = "2.16.840.1.113730.3.4.18";
constexpr const char *kOldProxyAuthzOid = "2.16.840.1.113730.3.4.12";
constexpr const char *kRelaxOid = "1.3.6.1.4.1.4203.666.5.12";
constexpr const char *kManageDsaItOid = "2.16.840.1.113730.3.4.2";
constexpr const char *kNoopOid = "1.3.6.1.4.1.4203.666.5.2";
constexpr const char *kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";
constexpr const char *kPreReadOid = "1.3.6.1.1.13.1";
constexpr const char *kPostReadOid = "1.3.6.1.1.13.2";
constexpr const char *kChainingOid = "1.3.6.1.4.1.4203.666.11.3";
constexpr const char *kSessionTrackingOid = "1.3.6.1.4.1.21008.108.63.1";
constexpr const char *kSessionTrackingFormatOid = "1.3.6.1.4.1.21008.108.63.1.3";

// The controls of one call: the records, their pointer list, and the values encoded for them
// (at most one each for the old proxied authorisation, pre-read, post-read and chaining), which
// are released once the library has copied the list. Held at file level so that an exit path
// leaves nothing unreachable.
LDAPControl *records = nullptr;
LDAPControl **record_list = nullptr;
int record_count = 0;
char *encoded_values[4] = {nullptr, nullptr, nullptr, nullptr};
int encoded_count = 0;

void ReleaseBuilding() {
  for (int i = 0; i < encoded_count; i++) ber_memfree(encoded_values[i]);
  encoded_count = 0;
  ber_memfree(records);
  ber_memfree(record_list);
  records = nullptr;
  record_list = nullptr;
  record_count = 0;
}

[[noreturn]] void FailBuilding(LDAP *ld) {
  ReleaseBuilding();
  tool_exit(ld, EXIT_FAILURE);
}

void Append(const char *oid, struct berval value, bool critical) {
  records[record_count++] = {const_cast<char *>(oid), value, static_cast<char>(critical ? 1 : 0)};
}

// The encoding of a DER element as a control value that this call releases.
bool TakeValue(BerElement *ber, struct berval *value) {
  struct berval flat = {0, nullptr};
  int rc = ber_flatten2(ber, &flat, 1);
  ber_free(ber, 1);
  if (rc != 0) return false;
  encoded_values[encoded_count++] = flat.bv_val;
  *value = flat;
  return true;
}

// The pre-read or post-read value: the attributes of the comma-separated list (none: an empty
// sequence) as a SEQUENCE OF OCTET STRING.
void AppendReadControl(LDAP *ld, const char *oid, const char *name, const char *list,
                       int level) {
  char **attrs = list != nullptr ? ldap_str2charray(list, ",") : nullptr;
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr || ber_printf(ber, "{v}", attrs) == -1) {
    fprintf(stderr, kEncodeFailed, name);
    ldap_charray_free(attrs);
    if (ber != nullptr) ber_free(ber, 1);
    FailBuilding(ld);
  }
  ldap_charray_free(attrs);
  struct berval value;
  if (!TakeValue(ber, &value)) {
    fprintf(stderr, kFlattenFailed, name, -1);
    FailBuilding(ld);
  }
  Append(oid, value, level > 1);
}

void AppendChaining(LDAP *ld) {
  struct berval value = {0, nullptr};
  if (chaining_resolve_behavior != -1) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    bool ok = ber != nullptr && ber_printf(ber, "{e", chaining_resolve_behavior) != -1 &&
              (chaining_continuation_behavior < 0 ||
               ber_printf(ber, "e", chaining_continuation_behavior) != -1) &&
              ber_printf(ber, "N}") != -1;
    if (!ok || !TakeValue(ber, &value)) {
      if (!ok && ber != nullptr) ber_free(ber, 1);
      fputs(kChainingFailed, stderr);
      FailBuilding(ld);
    }
  }
  Append(kChainingOid, value, chaining > 1);
}

bool AnyControlOption() {
  return assertctl != 0 || authzid != nullptr || proxydn != nullptr || manageDIT != 0 ||
         manageDSAit != 0 || noop != 0 || ppolicy != 0 || preread != 0 || postread != 0 ||
         chaining != 0 || session_tracking_wanted != 0;
}

}  // namespace

int st_value(LDAP *ld, struct berval *value) {
  char name[256];
  const char *source_name = nullptr;
  const char *source_ip = nullptr;
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    source_name = name;
    struct hostent *host = gethostbyname(name);
    if (host != nullptr && host->h_addrtype == AF_INET && host->h_addr_list[0] != nullptr) {
      struct in_addr addr;
      memcpy(&addr, host->h_addr_list[0], sizeof addr);
      source_ip = inet_ntoa(addr);
    }
  }
  const char *identity = sasl_authz_id != nullptr   ? sasl_authz_id
                         : sasl_authc_id != nullptr ? sasl_authc_id
                         : binddn != nullptr        ? binddn
                                                    : "";
  struct berval id = {strlen(identity), const_cast<char *>(identity)};
  if (ldap_create_session_tracking_value(ld, source_ip, source_name, kSessionTrackingFormatOid,
                                         &id, value) != LDAP_SUCCESS) {
    fputs(kSessionTrackingFailed, stderr);
    return -1;
  }
  return 0;
}

void tool_server_controls(LDAP *ld, LDAPControl *extra_c, int count) {
  if (!AnyControlOption() && count == 0 && unknown_ctrls_num == 0) return;
  ReleaseBuilding();
  size_t capacity = static_cast<size_t>(11 + count + unknown_ctrls_num);
  records = static_cast<LDAPControl *>(ber_memcalloc(capacity, sizeof(LDAPControl)));
  record_list = static_cast<LDAPControl **>(ber_memcalloc(capacity + 1, sizeof(LDAPControl *)));
  if (records == nullptr || record_list == nullptr) {
    fputs(kNoMemory, stderr);
    FailBuilding(ld);
  }

  if (assertctl != 0) {
    if (assertionvalue.bv_val == nullptr) {
      int rc = ldap_create_assertion_control_value(ld, assertion, &assertionvalue);
      if (rc != LDAP_SUCCESS) fprintf(stderr, kAssertionFailed, assertion, rc);
    }
    Append(kAssertionOid, assertionvalue, assertctl > 1);
  }
  if (authzid != nullptr) Append(kProxyAuthzOid, {strlen(authzid), authzid}, true);
  if (proxydn != nullptr) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    struct berval value;
    if (ber == nullptr || ber_printf(ber, "s", proxydn) == -1) {
      if (ber != nullptr) ber_free(ber, 1);
      FailBuilding(ld);
    }
    if (!TakeValue(ber, &value)) FailBuilding(ld);
    Append(kOldProxyAuthzOid, value, true);
  }
  if (manageDIT != 0) Append(kRelaxOid, {0, nullptr}, manageDIT > 1);
  if (manageDSAit != 0) Append(kManageDsaItOid, {0, nullptr}, manageDSAit > 1);
  if (noop != 0) Append(kNoopOid, {0, nullptr}, noop > 1);
  if (ppolicy != 0) Append(kPasswordPolicyOid, {0, nullptr}, false);
  if (preread != 0) AppendReadControl(ld, kPreReadOid, "preread", preread_attr_list, preread);
  if (postread != 0)
    AppendReadControl(ld, kPostReadOid, "postread", postread_attr_list, postread);
  if (chaining != 0) AppendChaining(ld);
  if (session_tracking_wanted != 0) {
    if (stValue.bv_val == nullptr && st_value(ld, &stValue) != 0) FailBuilding(ld);
    Append(kSessionTrackingOid, stValue, false);
  }
  for (int i = 0; i < count; i++) records[record_count++] = extra_c[i];
  for (int i = 0; i < unknown_ctrls_num; i++) records[record_count++] = unknown_ctrls[i];

  bool critical = false;
  for (int i = 0; i < record_count; i++) {
    record_list[i] = &records[i];
    critical = critical || records[i].ldctl_critical != 0;
  }
  int rc = ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, record_list);
  ReleaseBuilding();
  if (rc != LDAP_OPT_SUCCESS) {
    fprintf(stderr, kInstallFailed, critical ? "critical " : "");
    if (critical) tool_exit(ld, EXIT_FAILURE);
  }
}
