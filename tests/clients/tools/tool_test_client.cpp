// A small client on the shared module, for the tests of the module: it takes every shared option
// letter (built with TOOL_TEST_FEW_LETTERS, only some of them), three of its own and at most one
// operand. Without an operand it
// sets up the session, binds and ends; "whoami" then installs the request controls, sends a
// who-am-I request, waits for it as the clients do and prints the response's controls and the
// identity it names.
//
//   -E oid     a control of the client's own (non-critical, no value), after the -e ones
//   -L         LDIF output of the response controls (twice: no "control" lines)
//   -T file    the CA certificates that verify the server in StartTLS
//
// With TOOLTEST_SRV set to a domain and "host:port" targets ("example.com a.example:389 ..."),
// DNS SRV look-ups answer with those targets for that domain and fail for any other.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_int.h"
#include "common.h"
#include "ldap/dns_reply.h"
#include "vds/util.h"

#ifdef TOOL_TEST_FEW_LETTERS
const char options[] = "d:D:h:H:nNo:p:vw:WxZE:LT:";
#else
const char options[] = "cCd:D:e:f:h:H:IMnNo:O:p:P:QR:U:vVw:WxX:y:Y:ZE:LT:";
#endif
const char __Version[] = "tooltest 1.0 (test client)";

// The DIGEST-MD5 plug-in keeps the ciphers it fetches from OpenSSL during its steps. The SASL
// library has unloaded the plug-in when the leak check runs at exit, so its frames carry no
// library name: the suppression names the SASL library's step instead. Full stacks of
// allocations let it see that frame behind OpenSSL's.
// The report of suppressed leaks would join the client's diagnostics.
extern "C" const char *__lsan_default_suppressions() { return "leak:sasl_client_step\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

constexpr int kMaxExtras = 4;
LDAPControl extras[kMaxExtras];
int extra_count = 0;
const char *ca_file = nullptr;

// The resolver of TOOLTEST_SRV.
int AnswerSrv(const char *dname, int, int, unsigned char *answer, int anslen) {
  std::string spec = getenv("TOOLTEST_SRV");
  char **words = ldap_str2charray(spec.c_str(), " ");
  int len = -1;
  if (words != nullptr && words[0] != nullptr && std::string("_ldap._tcp.") + words[0] == dname) {
    int targets = 0;
    while (words[1 + targets] != nullptr) targets++;
    ldap_test::Reply reply(dname, targets);
    for (char **w = words + 1; *w != nullptr; w++) {
      std::string target = *w;
      size_t colon = target.rfind(':');
      reply.Srv(dname, 0, 0, atoi(target.c_str() + colon + 1), target.substr(0, colon));
    }
    len = static_cast<int>(std::min(reply.size(), static_cast<size_t>(anslen)));
    memcpy(answer, reply.bytes().data(), static_cast<size_t>(len));
  }
  ldap_charray_free(words);
  return len;
}

[[noreturn]] void WhoAmI(LDAP *ld) {
  tool_server_controls(ld, extras, extra_count);
  int msgid = -1;
  int rc = ldap_whoami(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_whoami", rc, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, rc);
  }
  LDAPMessage *res = nullptr;
  for (;;) {
    if (tool_check_abandon(ld, msgid) != 0) tool_exit(ld, TOOL_EXIT_INTERRUPTED);
    struct timeval step = {0, 100000};
    rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &step, &res);
    if (rc < 0) {
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
      tool_perror("ldap_result", rc, nullptr, nullptr, nullptr, nullptr);
      tool_exit(ld, rc);
    }
    if (rc > 0) break;
  }
  int code = LDAP_OTHER;
  LDAPControl **ctrls = nullptr;
  rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &ctrls, 0);
  if (rc != LDAP_SUCCESS) code = rc;
  if (ctrls != nullptr) tool_print_ctrls(ld, ctrls);
  ldap_controls_free(ctrls);
  struct berval *id = nullptr;
  if (ldap_parse_extended_result(ld, res, nullptr, &id, 1) == LDAP_SUCCESS && id != nullptr) {
    printf("authzid: %.*s\n", static_cast<int>(id->bv_len), id->bv_val);
    ber_bvfree(id);
  }
  if (code != LDAP_SUCCESS) tool_perror("ldap_whoami", code, nullptr, nullptr, nullptr, nullptr);
  tool_exit(ld, code);
}

}  // namespace

void usage() {
  fprintf(stderr, "usage: %s [options] [whoami]\n", prog);
  fputs("  -E oid     add a control of the client's own\n"
        "  -L         print response controls as LDIF comments\n"
        "  -T file    CA certificates for StartTLS\n",
        stderr);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int i) {
  switch (i) {
    case 'E':
      if (extra_count == kMaxExtras) return 0;
      extras[extra_count++] = {optarg, {0, nullptr}, 0};
      return 1;
    case 'L':
      ldif++;
      return 1;
    case 'T':
      ca_file = optarg;
      return 1;
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  if (getenv("TOOLTEST_SRV") != nullptr) ldap_int_set_res_query(&AnswerSrv);
  tool_init(TOOL_KIND_WHOAMI);
  prog = lutil_progname("tooltest", argc, argv);
  tool_args(argc, argv);
  const char *operand = optind < argc ? argv[optind] : nullptr;
  if (argc - optind > 1 || (operand != nullptr && strcmp(operand, "whoami") != 0)) usage();

  if (ca_file != nullptr &&
      ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, "%s: bad CA file %s\n", prog, ca_file);
    tool_exit(nullptr, EXIT_FAILURE);
  }
  LDAP *ld = tool_conn_setup(dont, nullptr);
  if (ld == nullptr) tool_exit(nullptr, EXIT_SUCCESS);
  tool_bind(ld);
  if (operand != nullptr) WhoAmI(ld);
  tool_exit(ld, EXIT_SUCCESS);
}
