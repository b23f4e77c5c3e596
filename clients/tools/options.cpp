// The clients' one option pass: the shared letters, the -e general extensions and -o general
// options, the check of the client library's version, the defaults and the consistency rules.
#include "common.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

namespace {

constexpr char kUnrecognized[] = "%s: unrecognized option -%c\n";
constexpr char kPreviouslySpecified[] = "%s: -%c previously specified\n";
constexpr char kBadDebug[] = "%s: unable to parse debug value \"%s\"\n";
constexpr char kBadPort[] = "%s: unable to parse port number \"%s\"\n";
constexpr char kBadProtocol[] = "%s: unable to parse protocol version \"%s\"\n";
constexpr char kProtocolConflict[] = "%s: -P 2 incompatible with version %d\n";
constexpr char kProtocolRange[] = "%s: protocol version should be 2 or 3\n";
constexpr char kIncompatiblePrevious[] = "%s: incompatible previous authentication choice\n";
constexpr char kIncompatibleWithPrevious[] =
    "%s: incompatible with previous authentication choice\n";
constexpr char kXIncompatible[] = "%s: -X incompatible with authentication choice\n";
constexpr char kYIncompatible[] = "%s: incompatible with authentication choice\n";
constexpr char kNoMemory[] = "%s: no memory?\n";

constexpr char kControlRepeated[] = "%s control previously specified\n";
constexpr char kControlValueExpected[] = "%s: control value expected\n";
constexpr char kNoControlValueExpected[] = "%s: no control value expected\n";
constexpr char kMustBeCritical[] = "%s: must be marked critical\n";
constexpr char kCriticalNotAllowed[] = "%s: critical flag not allowed\n";
constexpr char kAuthzidWithProxydn[] = "authzid control incompatible with proxydn\n";
constexpr char kProxydnWithAuthzid[] = "proxydn control incompatible with authzid\n";
constexpr char kSessionTrackingRepeated[] = "%s: session tracking can be only specified once\n";
constexpr char kChainingContinuation[] =
    "chaining behavior control continuation value \"%s\" invalid\n";
constexpr char kChainingResolve[] = "chaining behavior control resolve value \"%s\" invalid\n";
constexpr char kBadControlValue[] = "Unable to parse value of general control %s\n";
constexpr char kBadControlName[] = "Invalid general control name: %s\n";

constexpr char kNettimeoutRepeated[] = "nettimeout option previously specified\n";
constexpr char kNettimeoutValueExpected[] = "nettimeout: option value expected\n";
constexpr char kBadNettimeout[] = "Unable to parse network timeout \"%s\"\n";
constexpr char kNettimeoutRange[] = "%s: invalid network timeout (%ld) specified\n";
constexpr char kBadLdifWrap[] = "Unable to parse ldif-wrap=\"%s\"\n";
constexpr char kBadOptionName[] = "Invalid general option name: %s\n";

constexpr char kApiInfoFailed[] = "%s: ldap_get_option(API_INFO) failed\n";
constexpr char kApiInfoMismatch[] = "LDAP APIInfo version mismatch: library %d, header %d\n";
constexpr char kApiMismatch[] = "LDAP API version mismatch: library %d, header %d\n";
constexpr char kVendorNameMismatch[] = "LDAP vendor name mismatch: library %s, header %s\n";
constexpr char kVendorVersionMismatch[] = "LDAP vendor version mismatch: library %d, header %d\n";
constexpr char kVersionLine[] = "%s: %s\t(LDAP library: %s %d)\n";

constexpr char kHWithH[] = "%s: -H incompatible with -h\n";
constexpr char kHWithP[] = "%s: -H incompatible with -p\n";
constexpr char kPWithoutH[] = "%s: -p without -h is invalid.\n";
constexpr char kExtensionsV2[] = "%s: -e/-M incompatible with LDAPv2\n";
constexpr char kTlsV2[] = "%s: -Z incompatible with LDAPv2\n";
constexpr char kSaslV2[] = "%s: -[IOQRUXY] incompatible with LDAPv2\n";
constexpr char kPasswordSources[] = "%s: -%c incompatible with -w\n";

constexpr long kMaxNetworkTimeout = 2147483647;
constexpr int kMaxPort = 65535;

// Chaining behaviours of -e chaining=resolve[/continuation].
constexpr struct {
  const char *name;
  int value;
} kChainingBehaviors[] = {
    {"chainingPreferred", 0},
    {"chainingRequired", 1},
    {"referralsPreferred", 2},
    {"referralsRequired", 3},
};

// The -e or -o argument being taken apart: a copy of the text after "!", its "=" replaced by
// a NUL. Held here rather than on the stack so that it is released on every exit path.
char *pending_keyword = nullptr;

void ReleasePending() {
  ber_memfree(pending_keyword);
  pending_keyword = nullptr;
}

// The message on standard error, then the process ends with status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  ReleasePending();
  tool_exit(nullptr, EXIT_FAILURE);
}

// The message on standard error, then the client's usage (status 1).
[[noreturn]] __attribute__((format(printf, 1, 2))) void Usage(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  ReleasePending();
  usage();
}

char *Copy(const char *text) {
  char *copy = ber_strdup(text);
  if (copy == nullptr) Fail(kNoMemory, prog);
  return copy;
}

// A string option that may be given once.
void SetOnce(char **field, int letter, const char *value) {
  if (*field != nullptr) Fail(kPreviouslySpecified, prog, letter);
  *field = Copy(value);
}

// A SASL letter is accepted while no method or SASL was chosen.
void ChooseSasl(const char *message) {
  if (authmethod != -1 && authmethod != TOOL_AUTH_SASL) Fail(message, prog);
  authmethod = TOOL_AUTH_SASL;
}

int ChainingBehavior(const char *name) {
  for (const auto &b : kChainingBehaviors) {
    if (strcasecmp(name, b.name) == 0) return b.value;
  }
  return -1;
}

// A control given by its OID, with its value as base64 text. The keyword's copy becomes the
// control's OID.
void AddGenericControl(char *oid, const char *value, bool critical) {
  berval decoded = {0, nullptr};
  if (value != nullptr) {
    size_t room = strlen(value) / 4 * 3;
    decoded.bv_val = static_cast<char *>(ber_memalloc(room + 1));
    if (decoded.bv_val == nullptr) Fail(kNoMemory, prog);
    int n = lutil_b64_pton(value, reinterpret_cast<unsigned char *>(decoded.bv_val), room);
    if (n < 0) {
      ber_memfree(decoded.bv_val);
      Usage(kBadControlValue, oid);
    }
    decoded.bv_len = static_cast<ber_len_t>(n);
  }
  auto *grown = static_cast<LDAPControl *>(
      ber_memrealloc(unknown_ctrls, (unknown_ctrls_num + 1) * sizeof(LDAPControl)));
  if (grown == nullptr) {
    ber_memfree(decoded.bv_val);
    Fail(kNoMemory, prog);
  }
  unknown_ctrls = grown;
  unknown_ctrls[unknown_ctrls_num++] = {oid, decoded, static_cast<char>(critical ? 1 : 0)};
  pending_keyword = nullptr;
}

// The level of an extension: 2 when critical.
int Level(bool critical) { return critical ? 2 : 1; }

// A flag extension without a value (relax, manageDSAit, noop).
void SetFlagExtension(int *level, const char *name, const char *value, bool critical) {
  if (*level != 0) Fail(kControlRepeated, name);
  if (value != nullptr) Usage(kNoControlValueExpected, name);
  *level = Level(critical);
}

// -e [!]keyword[=value].
void ParseExtension(const char *arg) {
  bool critical = false;
  if (*arg == '!') {
    critical = true;
    arg++;
  }
  ReleasePending();
  pending_keyword = Copy(arg);
  char *keyword = pending_keyword;
  char *value = strchr(keyword, '=');
  if (value != nullptr) *value++ = '\0';

  if (strcasecmp(keyword, "assert") == 0) {
    if (assertctl != 0) Fail(kControlRepeated, "assert");
    if (value == nullptr) Usage(kControlValueExpected, "assert");
    assertctl = Level(critical);
    assertion = Copy(value);
  } else if (strcasecmp(keyword, "authzid") == 0) {
    if (authzid != nullptr) Fail(kControlRepeated, "authzid");
    if (proxydn != nullptr) Fail(kAuthzidWithProxydn);
    if (value == nullptr) Usage(kControlValueExpected, "authzid");
    if (!critical) Usage(kMustBeCritical, "authzid");
    authzid = Copy(value);
  } else if (strcasecmp(keyword, "proxydn") == 0) {
    if (proxydn != nullptr) Fail(kControlRepeated, "proxydn");
    if (authzid != nullptr) Fail(kProxydnWithAuthzid);
    if (value == nullptr) Usage(kControlValueExpected, "proxydn");
    if (!critical) Usage(kMustBeCritical, "proxydn");
    proxydn = Copy(value);
  } else if (strcasecmp(keyword, "relax") == 0 || strcasecmp(keyword, "manageDIT") == 0) {
    SetFlagExtension(&manageDIT, "relax", value, critical);
  } else if (strcasecmp(keyword, "manageDSAit") == 0) {
    SetFlagExtension(&manageDSAit, "manageDSAit", value, critical);
  } else if (strcasecmp(keyword, "noop") == 0) {
    SetFlagExtension(&noop, "noop", value, critical);
  } else if (strcasecmp(keyword, "ppolicy") == 0) {
    if (ppolicy != 0) Fail(kControlRepeated, "ppolicy");
    if (value != nullptr) Usage(kNoControlValueExpected, "ppolicy");
    if (critical) Usage(kCriticalNotAllowed, "ppolicy");
    ppolicy = 1;
  } else if (strcasecmp(keyword, "preread") == 0 || strcasecmp(keyword, "postread") == 0) {
    bool pre = strcasecmp(keyword, "preread") == 0;
    int *level = pre ? &preread : &postread;
    char **attrs = pre ? &preread_attr_list : &postread_attr_list;
    if (*level != 0) Fail(kControlRepeated, pre ? "preread" : "postread");
    *level = Level(critical);
    if (value != nullptr) *attrs = Copy(value);
  } else if (strcasecmp(keyword, "chaining") == 0) {
    chaining = Level(critical);
    chaining_resolve_behavior = -1;
    chaining_continuation_behavior = -1;
    if (value != nullptr) {
      char *continuation = strchr(value, '/');
      if (continuation != nullptr) {
        *continuation++ = '\0';
        chaining_continuation_behavior = ChainingBehavior(continuation);
        if (chaining_continuation_behavior < 0) Fail(kChainingContinuation, continuation);
      }
      chaining_resolve_behavior = ChainingBehavior(value);
      if (chaining_resolve_behavior < 0) Fail(kChainingResolve, value);
    }
  } else if (strcasecmp(keyword, "sessiontracking") == 0) {
    if (session_tracking_wanted != 0) Fail(kSessionTrackingRepeated, prog);
    if (critical) Usage(kCriticalNotAllowed, "sessiontracking");
    session_tracking_wanted = 1;
  } else if (strcasecmp(keyword, "abandon") == 0 || strcasecmp(keyword, "cancel") == 0 ||
             strcasecmp(keyword, "ignore") == 0) {
    interrupt_mode = strcasecmp(keyword, "abandon") == 0  ? 1
                     : strcasecmp(keyword, "cancel") == 0 ? 2
                                                          : 3;
    if (critical) interrupt_due = interrupt_mode;
  } else if (tool_is_oid(keyword)) {
    AddGenericControl(keyword, value, critical);
  } else {
    Usage(kBadControlName, keyword);
  }
  ReleasePending();
}

// -o keyword[=value].
void ParseGeneralOption(const char *arg) {
  ReleasePending();
  pending_keyword = Copy(arg);
  char *keyword = pending_keyword;
  char *value = strchr(keyword, '=');
  if (value != nullptr) *value++ = '\0';

  if (strcasecmp(keyword, "nettimeout") == 0) {
    if (nettimeout.tv_sec != -1) Fail(kNettimeoutRepeated);
    if (value == nullptr || *value == '\0') Usage(kNettimeoutValueExpected);
    long seconds;
    if (strcasecmp(value, "none") == 0) {
      seconds = 0;
    } else if (strcasecmp(value, "max") == 0) {
      seconds = kMaxNetworkTimeout;
    } else {
      if (lutil_atolx(&seconds, value, 10) != 0) Fail(kBadNettimeout, value);
      if (seconds < 0 || seconds > kMaxNetworkTimeout) Fail(kNettimeoutRange, prog, seconds);
    }
    nettimeout = {seconds, 0};
  } else if (strcasecmp(keyword, "ldif-wrap") == 0) {
    if (value == nullptr) {
      ldif_wrap = LDIF_LINE_WIDTH;
    } else if (strcasecmp(value, "no") == 0) {
      ldif_wrap = LDIF_LINE_WIDTH_MAX;
    } else {
      unsigned long width;
      if (lutil_atoulx(&width, value, 10) != 0) Fail(kBadLdifWrap, value);
      ldif_wrap = width;
    }
  } else {
    Usage(kBadOptionName, keyword);
  }
  ReleasePending();
}

void ParseProtocol(const char *arg) {
  int requested;
  if (lutil_atoix(&requested, arg, 10) != 0) Fail(kBadProtocol, prog, arg);
  if (requested != LDAP_VERSION2 && requested != LDAP_VERSION3) Usage(kProtocolRange, prog);
  if (protocol != -1 && protocol != requested) Fail(kProtocolConflict, prog, protocol);
  protocol = requested;
}

// The letters this module handles; true when the letter was one of them.
bool HandleSharedOption(int letter, char *arg) {
  int number;
  switch (letter) {
    case 'c':
      contoper++;
      return true;
    case 'C':
      referrals++;
      return true;
    case 'd':
      if (lutil_atoix(&number, arg, 10) != 0) Fail(kBadDebug, prog, arg);
      debug |= number;
      return true;
    case 'D':
      SetOnce(&binddn, letter, arg);
      return true;
    case 'e':
      ParseExtension(arg);
      return true;
    case 'f':
      SetOnce(&infile, letter, arg);
      return true;
    case 'h':
      SetOnce(&ldaphost, letter, arg);
      return true;
    case 'H':
      SetOnce(&ldapuri, letter, arg);
      return true;
    case 'I':
      ChooseSasl(kIncompatiblePrevious);
      sasl_flags = LDAP_SASL_INTERACTIVE;
      return true;
    case 'M':
      manageDSAit++;
      return true;
    case 'n':
      dont++;
      return true;
    case 'N':
      nocanon++;
      return true;
    case 'o':
      ParseGeneralOption(arg);
      return true;
    case 'O':
      if (sasl_secprops != nullptr) Fail(kPreviouslySpecified, prog, letter);
      ChooseSasl(kIncompatiblePrevious);
      sasl_secprops = Copy(arg);
      return true;
    case 'p':
      if (ldapport != 0) Fail(kPreviouslySpecified, prog, letter);
      // A port the URL cannot carry is refused here: it would leave the session on the
      // library's default server.
      if (lutil_atoix(&number, arg, 10) != 0 || number < 0 || number > kMaxPort)
        Fail(kBadPort, prog, arg);
      ldapport = number;
      return true;
    case 'P':
      ParseProtocol(arg);
      return true;
    case 'Q':
      ChooseSasl(kIncompatiblePrevious);
      sasl_flags = LDAP_SASL_QUIET;
      return true;
    case 'R':
      if (sasl_realm != nullptr) Fail(kPreviouslySpecified, prog, letter);
      ChooseSasl(kIncompatiblePrevious);
      sasl_realm = Copy(arg);
      return true;
    case 'U':
      if (sasl_authc_id != nullptr) Fail(kPreviouslySpecified, prog, letter);
      ChooseSasl(kIncompatiblePrevious);
      sasl_authc_id = Copy(arg);
      return true;
    case 'v':
      verbose++;
      return true;
    case 'V':
      version++;
      return true;
    case 'w': {
      if (passwd.bv_val != nullptr) memset(passwd.bv_val, 0, passwd.bv_len);
      ber_memfree(passwd.bv_val);
      passwd = {0, nullptr};
      size_t len = strlen(arg);
      passwd.bv_val = Copy(arg);
      passwd.bv_len = len;
      // Blanked at once, so that process listings never show it.
      memset(arg, '\0', len);
      return true;
    }
    case 'W':
      want_bindpw++;
      return true;
    case 'x':
      if (authmethod != -1 && authmethod != TOOL_AUTH_SIMPLE)
        Fail(kIncompatibleWithPrevious, prog);
      authmethod = TOOL_AUTH_SIMPLE;
      return true;
    case 'X':
      if (sasl_authz_id != nullptr) Fail(kPreviouslySpecified, prog, letter);
      ChooseSasl(kXIncompatible);
      sasl_authz_id = Copy(arg);
      return true;
    case 'y':
      pw_file = arg;
      return true;
    case 'Y':
      if (sasl_mech != nullptr) Fail(kPreviouslySpecified, prog, letter);
      ChooseSasl(kYIncompatible);
      sasl_mech = Copy(arg);
      return true;
    case 'Z':
      use_tls++;
      return true;
    default:
      return false;
  }
}

void ReleaseApiInfo(LDAPAPIInfo *api) {
  if (api->ldapai_extensions != nullptr) {
    for (char **e = api->ldapai_extensions; *e != nullptr; e++) ber_memfree(*e);
    ber_memfree(api->ldapai_extensions);
  }
  ber_memfree(api->ldapai_vendor_name);
  *api = {};
}

// The library must be the one the clients were built with; -V prints its version.
void CheckLibrary() {
  LDAPAPIInfo api{};
  api.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &api) != LDAP_OPT_SUCCESS)
    Fail(kApiInfoFailed, prog);
  // The texts are released before any message that ends the process.
  char message[512] = "";
  if (api.ldapai_info_version != LDAP_API_INFO_VERSION) {
    snprintf(message, sizeof message, kApiInfoMismatch, api.ldapai_info_version,
             LDAP_API_INFO_VERSION);
  } else if (api.ldapai_api_version != LDAP_API_VERSION) {
    snprintf(message, sizeof message, kApiMismatch, api.ldapai_api_version, LDAP_API_VERSION);
  } else if (api.ldapai_vendor_name == nullptr ||
             strcmp(api.ldapai_vendor_name, LDAP_VENDOR_NAME) != 0) {
    snprintf(message, sizeof message, kVendorNameMismatch,
             api.ldapai_vendor_name != nullptr ? api.ldapai_vendor_name : "(none)",
             LDAP_VENDOR_NAME);
  } else if (api.ldapai_vendor_version != LDAP_VENDOR_VERSION) {
    snprintf(message, sizeof message, kVendorVersionMismatch, api.ldapai_vendor_version,
             LDAP_VENDOR_VERSION);
  }
  if (message[0] != '\0') {
    ReleaseApiInfo(&api);
    Fail("%s", message);
  }
  if (version != 0) {
    fprintf(stderr, kVersionLine, prog, __Version, api.ldapai_vendor_name,
            api.ldapai_vendor_version);
  }
  ReleaseApiInfo(&api);
  if (version > 1) tool_exit(nullptr, EXIT_SUCCESS);
}

void CheckConsistency() {
  if (ldapuri != nullptr) {
    if (ldaphost != nullptr) Fail(kHWithH, prog);
    if (ldapport != 0) Fail(kHWithP, prog);
  } else if (ldapport != 0 && ldaphost == nullptr) {
    Fail(kPWithoutH, prog);
  }
  if (protocol == LDAP_VERSION2) {
    if (assertctl != 0 || authzid != nullptr || manageDIT != 0 || manageDSAit != 0 ||
        proxydn != nullptr || chaining != 0 || session_tracking_wanted != 0 || noop != 0 ||
        ppolicy != 0 || preread != 0 || postread != 0) {
      Fail(kExtensionsV2, prog);
    }
    if (use_tls != 0) Fail(kTlsV2, prog);
    if (authmethod == TOOL_AUTH_SASL) Fail(kSaslV2, prog);
  }
  if ((pw_file != nullptr || want_bindpw != 0) && passwd.bv_val != nullptr)
    Fail(kPasswordSources, prog, pw_file != nullptr ? 'y' : 'W');
}

}  // namespace

void tool_args(int argc, char **argv) {
  // Operands end the scan: the scanner is told never to permute.
  std::string scan = options[0] == '+' ? options : std::string("+") + options;
  int letter;
  while ((letter = getopt(argc, argv, scan.c_str())) != -1) {
    if (letter != '?' && HandleSharedOption(letter, optarg)) continue;
    if (handle_private_option(letter) != 0) continue;
    fprintf(stderr, kUnrecognized, prog, letter == '?' ? optopt : letter);
    usage();
  }

  CheckLibrary();

  if (protocol == -1) protocol = LDAP_VERSION3;
  if (authmethod == -1 && protocol > LDAP_VERSION2)
    authmethod = binddn != nullptr ? TOOL_AUTH_SIMPLE : TOOL_AUTH_SASL;

  CheckConsistency();
}
