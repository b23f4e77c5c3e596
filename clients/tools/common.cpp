// The shared module's state and its small services: the usage lines of the shared options, the
// error line, the interrupt handler and check, the LDIF line writer, releasing the state and
// the orderly exit.
#include "common.h"

#include <sasl/sasl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <vds/util.h>

int tool_type = 0;
const char *prog = nullptr;

int debug = 0;
// The string options that tool_destroy releases, such as this one, must be null or come from the
// liblber allocator, because they end in ber_memfree. A literal or a pointer into argv must not be
// stored in them.
char *binddn = nullptr;
char *ldaphost = nullptr;
int ldapport = 0;
char *ldapuri = nullptr;
char *infile = nullptr;
int referrals = 0;
int contoper = 0;
int dont = 0;
int nocanon = 0;
int verbose = 0;
int version = 0;
int use_tls = 0;
int protocol = -1;
int authmethod = -1;

unsigned sasl_flags = LDAP_SASL_AUTOMATIC;
char *sasl_mech = nullptr;
char *sasl_realm = nullptr;
char *sasl_authc_id = nullptr;
char *sasl_authz_id = nullptr;
char *sasl_secprops = nullptr;

// bv_len must cover the whole secret, since tool_destroy wipes exactly that many bytes.
struct berval passwd = {0, nullptr};
char *pw_file = nullptr;
int want_bindpw = 0;
struct timeval nettimeout = {-1, 0};
ber_len_t ldif_wrap = LDIF_LINE_WIDTH;
int ldif = 0;

int manageDSAit = 0;
int manageDIT = 0;
int noop = 0;
int assertctl = 0;
char *assertion = nullptr;
struct berval assertionvalue = {0, nullptr};
char *authzid = nullptr;
char *proxydn = nullptr;
int ppolicy = 0;
int preread = 0;
int postread = 0;
char *preread_attr_list = nullptr;
char *postread_attr_list = nullptr;
int chaining = 0;
int chaining_resolve_behavior = -1;
int chaining_continuation_behavior = -1;
int session_tracking_wanted = 0;
struct berval stValue = {0, nullptr};

// What an interrupt does to a running operation: 1 abandons it, 2 cancels it, 3 just stops
// waiting. With 0, do_sig leaves interrupt_due at 0 and the client carries on.
int interrupt_mode = 0;
// Written by the signal handler and read by normal code, hence the type and volatile.
volatile sig_atomic_t interrupt_due = 0;

// An array of unknown_ctrls_num controls. Each owns its OID and its value, and the array is a
// separate allocation.
LDAPControl *unknown_ctrls = nullptr;
int unknown_ctrls_num = 0;

struct berval pr_cookie = {0, nullptr};
int pr_morePagedResults = 1;
ber_int_t vlvPos = 0;
ber_int_t vlvCount = 0;
struct berval *vlvContext = nullptr;

namespace {

// A line is printed when its fourth character, the option letter, is one of the client's
// letters, or is a blank.
constexpr const char *common_usage_lines[] = {
    "  -d level   set LDAP debugging level to `level'\n",
    "  -D binddn  bind DN\n",
    "  -e [!]<ext>[=<extparam>] general extensions (! indicates criticality)\n"
    "             [!]assert=<filter>     (RFC 4528; a RFC 4515 Filter string)\n"
    "             [!]authzid=<authzid>   (RFC 4370; \"dn:<dn>\" or \"u:<user>\")\n"
    "             [!]chaining[=<resolveBehavior>[/<continuationBehavior>]]\n"
    "                     one of \"chainingPreferred\", \"chainingRequired\",\n"
    "                     \"referralsPreferred\", \"referralsRequired\"\n"
    "             [!]manageDSAit         (RFC 3296)\n"
    "             [!]noop\n"
    "             ppolicy\n"
    "             [!]postread[=<attrs>]  (RFC 4527; comma-separated attr list)\n"
    "             [!]preread[=<attrs>]   (RFC 4527; comma-separated attr list)\n"
    "             [!]relax\n"
    "             [!]sessiontracking\n"
    "             abandon, cancel, ignore (SIGINT sends abandon/cancel,\n"
    "             or ignores response; if critical, doesn't wait for SIGINT.\n"
    "             not really controls)\n"
    "  -h host    LDAP server\n",
    "  -H URI     LDAP Uniform Resource Identifier(s)\n",
    "  -I         use SASL Interactive mode\n",
    "  -n         show what would be done but don't actually do it\n",
    "  -N         do not use reverse DNS to canonicalize SASL host name\n",
    "  -O props   SASL security properties\n",
    "  -o <opt>[=<optparam>] general options\n",
    "             nettimeout=<timeout> (in seconds, or \"none\" or \"max\")\n",
    "             ldif-wrap=<width> (in columns, or \"no\" for no wrapping)\n",
    "  -p port    port on LDAP server\n",
    "  -Q         use SASL Quiet mode\n",
    "  -R realm   SASL realm\n",
    "  -U authcid SASL authentication identity\n",
    "  -v         run in verbose mode (diagnostics to standard output)\n",
    "  -V         print version info (-VV only)\n",
    "  -w passwd  bind password (for simple authentication)\n",
    "  -W         prompt for bind password\n",
    "  -x         Simple authentication\n",
    "  -X authzid SASL authorization identity (\"dn:<dn>\" or \"u:<user>\")\n",
    "  -y file    Read password from file\n",
    "  -Y mech    SASL mechanism\n",
    "  -Z         Start TLS request (-ZZ to require successful response)\n",
    nullptr,
};

constexpr char kAbandonReport[] = "got interrupt, abandon got %d: %s\n";
constexpr char kCancelReport[] = "got interrupt, cancel got %d: %s\n";
constexpr char kUnsetControlsFailed[] = "Could not unset controls\n";

// Takes the address of the variable so that it can be nulled, which keeps a later release from
// freeing the same block twice.
void FreeString(char **s) {
  ber_memfree(*s);
  *s = nullptr;
}

void FreeValue(struct berval *bv) {
  ber_memfree(bv->bv_val);
  *bv = {0, nullptr};
}

}  // namespace

void tool_init(int kind) { tool_type = kind; }

// Releases the shared state at the end, so the client should have nothing left to do but exit.
void tool_common_usage() {
  fputs("Common options:\n", stderr);
  for (const char *const *line = common_usage_lines; *line != nullptr; line++) {
    // The -e text is a single array element, so its continuation lines are printed or left out
    // with it. The lines under -o are elements of their own that begin with blanks, so they are
    // printed for every client.
    char letter = (*line)[3];
    if (letter == ' ' || strchr(options, letter) != nullptr) fputs(*line, stderr);
  }
  tool_destroy();
}

// The first line reads like "ldap_bind: Invalid credentials (49)". extra follows the parenthesis
// directly and so must bring its own separator. matched, info and refs are left out when null or
// empty, and refs must end with a null pointer.
void tool_perror(const char *func, int err, const char *extra, const char *matched,
                 const char *info, char **refs) {
  fprintf(stderr, "%s: %s (%d)%s\n", func, ldap_err2string(err), err,
          extra != nullptr ? extra : "");
  if (matched != nullptr && *matched != '\0') fprintf(stderr, "\tmatched DN: %s\n", matched);
  if (info != nullptr && *info != '\0') fprintf(stderr, "\tadditional info: %s\n", info);
  if (refs != nullptr && refs[0] != nullptr) {
    fputs("\treferrals:\n", stderr);
    for (char **ref = refs; *ref != nullptr; ref++) fprintf(stderr, "\t\t%s\n", *ref);
  }
}

// Only sets the flag, since the LDAP and stdio calls are not allowed in a signal handler;
// tool_check_abandon does that work later from normal code.
void do_sig(int) { interrupt_due = interrupt_mode; }

// Returns -1 when the caller should stop waiting for msgid and 0 when it should go on. The flag is
// not cleared, so after an interrupt each further call acts again on the id it is given.
int tool_check_abandon(LDAP *ld, int msgid) {
  int rc;
  switch (interrupt_due) {
    case 1:
      rc = ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      fprintf(stderr, kAbandonReport, rc, ldap_err2string(rc));
      return -1;
    case 2:
      // Unlike an abandon, which has no response, a cancel waits for the server's answer. In both
      // cases a failure is only reported, and the caller is still told to stop.
      rc = ldap_cancel_s(ld, msgid, nullptr, nullptr);
      fprintf(stderr, kCancelReport, rc, ldap_err2string(rc));
      return -1;
    case 3:
      return -1;
    default:
      return 0;
  }
}

// Wraps at ldif_wrap columns and writes to standard output. Returns -1, with nothing written, when
// the line cannot be built.
int tool_write_ldif(int type, const char *name, const char *value, ber_len_t vallen) {
  char *line = ldif_put_wrap(type, name, value, vallen, ldif_wrap);
  if (line == nullptr) return -1;
  fputs(line, stdout);
  ber_memfree(line);
  return 0;
}

int tool_is_oid(const char *s) {
  if (s[0] < '0' || s[0] > '9') return 0;
  // True while the next digit would be the first of its component, the only place where a 0 is
  // restricted: the 0 in 10 passes, the one in 05 does not.
  bool component_start = true;
  for (const char *p = s; *p != '\0'; p++) {
    if (*p == '.') {
      if (p[1] == '\0') return 0;
      component_start = true;
      continue;
    }
    if (*p < '0' || *p > '9') return 0;
    // A component that starts with 0 is that digit alone.
    if (component_start && *p == '0' && p[1] != '.' && p[1] != '\0') return 0;
    component_start = false;
  }
  return 1;
}

void tool_destroy() {
  static int calls = 0;
  // Only the first call does the work. tool_common_usage and tool_exit both call this function,
  // and a client may go through both, but the SASL and TLS libraries are to be shut down once.
  if (calls++ != 0) return;
  sasl_done();
  ldap_pvt_tls_destroy();

  FreeString(&ldapuri);
  FreeValue(&pr_cookie);
  // ber_bvfree releases the structure as well as its value, because vlvContext is itself a
  // pointer; FreeValue serves the bervals that are plain variables.
  if (vlvContext != nullptr) ber_bvfree(vlvContext);
  vlvContext = nullptr;
  FreeString(&binddn);
  // The password is overwritten before its memory returns to the heap. This has to come before
  // FreeValue, which frees the buffer and zeroes the length.
  if (passwd.bv_val != nullptr) memset(passwd.bv_val, 0, passwd.bv_len);
  FreeValue(&passwd);
  FreeString(&infile);
  FreeString(&ldaphost);
  FreeString(&assertion);
  FreeValue(&assertionvalue);
  FreeString(&authzid);
  FreeString(&proxydn);
  FreeString(&preread_attr_list);
  FreeString(&postread_attr_list);
  FreeValue(&stValue);
  // The list holds the addresses of the variables, so that FreeString nulls the globals and not
  // copies of them.
  for (char **s : {&sasl_mech, &sasl_realm, &sasl_authc_id, &sasl_authz_id, &sasl_secprops})
    FreeString(s);
  // The members go first, as they can be reached only through the array freed after the loop.
  for (int i = 0; i < unknown_ctrls_num; i++) {
    ber_memfree(unknown_ctrls[i].ldctl_oid);
    ber_memfree(unknown_ctrls[i].ldctl_value.bv_val);
  }
  ber_memfree(unknown_ctrls);
  unknown_ctrls = nullptr;
  unknown_ctrls_num = 0;
}

void tool_unbind(LDAP *ld) {
  // Drops the controls set on the handle so that the unbind does not carry them. A failure is
  // reported but does not stop the unbind, after which ld must not be used.
  if (ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, nullptr) != LDAP_OPT_SUCCESS)
    fputs(kUnsetControlsFailed, stderr);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

// ld may be null when no connection was made. The unbind comes before tool_destroy because the
// connection may still need the SASL and TLS libraries that tool_destroy shuts down. Does not
// return.
void tool_exit(LDAP *ld, int status) {
  if (ld != nullptr) tool_unbind(ld);
  tool_destroy();
  exit(status);
}
