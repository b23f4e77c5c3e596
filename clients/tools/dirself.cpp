// dirself: asks the server who the bound client is (the who-am-I extended operation) and prints
// the authorization identity, or "anonymous" for an empty one.
#include <cstdio>
#include <cstdlib>

#include <vds/util.h>

#include "common.h"
#include "dirxreq_response.h"

const char options[] = "d:D:e:h:H:InNO:o:p:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirself 1.0";

void usage() {
  fputs("Issue LDAP Who am I? operation to request user's authzid\n\n", stderr);
  fprintf(stderr, "usage: %s [options]\n", prog);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int) { return 0; }

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_WHOAMI);
  prog = lutil_progname("dirself", argc, argv);
  protocol = LDAP_VERSION3;
  tool_args(argc, argv);
  if (optind < argc) usage();

  LDAP *ld = tool_conn_setup(0, nullptr);
  tool_bind(ld);
  if (dont) tool_exit(ld, EXIT_SUCCESS);

  tool_server_controls(ld, nullptr, 0);
  int msgid = -1;
  int rc = ldap_whoami(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_whoami", rc, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, EXIT_FAILURE);
  }
  LDAPMessage *res = nullptr;
  rc = wait_response(ld, msgid, &res);
  if (rc < 0) tool_exit(ld, rc);

  bool failed = false;
  ParsedResult result;
  rc = result.parse(ld, res, 0);
  bool parsed = rc == LDAP_SUCCESS;
  if (!parsed) {
    tool_perror("ldap_parse_result", rc, nullptr, nullptr, nullptr, nullptr);
    failed = true;
  } else if (result.code != LDAP_SUCCESS) {
    result.report("ldap_parse_result");
    failed = true;
  } else {
    struct berval *authzid = nullptr;
    rc = ldap_parse_whoami(ld, res, &authzid);
    if (rc != LDAP_SUCCESS) {
      tool_perror("ldap_parse_whoami", rc, nullptr, nullptr, nullptr, nullptr);
      failed = true;
    } else if (authzid != nullptr) {
      if (authzid->bv_len == 0) {
        fputs("anonymous\n", stdout);
      } else {
        printf("%.*s\n", static_cast<int>(authzid->bv_len), authzid->bv_val);
      }
      ber_bvfree(authzid);
    }
  }
  ldap_msgfree(res);

  if (parsed && (verbose || result.code != LDAP_SUCCESS || result.has_details() ||
                 result.ctrls != nullptr)) {
    result.print("Result");
    if (result.ctrls != nullptr) tool_print_ctrls(ld, result.ctrls);
  }
  tool_exit(ld, failed || result.code != LDAP_SUCCESS ? EXIT_FAILURE : EXIT_SUCCESS);
}
