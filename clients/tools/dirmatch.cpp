// dirmatch: one compare request. Prints "TRUE", "FALSE" or "UNDEFINED" and ends with the
// compare's result code (6 true, 5 false), so that scripts can run it quietly with -z.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

#include "common.h"
#include "dirxreq_response.h"

// Sends a single compare and turns its result into a printed word and an exit status. main splits
// the second operand into attribute and value before it connects, so a malformed assertion costs
// no connection; then it binds, installs the controls and calls docompare, in that order.
// handle_private_option leaves its findings in quiet and dont_use_copy, which docompare and main
// read later.
const char options[] = "E:zCd:D:e:h:H:IMnNO:o:p:P:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirmatch 1.0";

namespace {

constexpr char kDontUseCopyOid[] = "1.3.6.1.4.1.4203.666.5.15";
constexpr int kBase64DecodeFailed = 255;

int quiet = 0;
int dont_use_copy = 0;  // 0 absent, 2 present and critical

// Returns the server's result code, or the code of the step that failed. The caller passes it on
// as the exit status, so a true compare ends with 6, not 0.
int docompare(LDAP *ld, const char *dn, const char *attr, struct berval *value) {
  // A dry run stops here, after the connection and the bind, and reports success without printing
  // a word.
  if (dont) return LDAP_SUCCESS;
  int msgid = -1;
  int rc = ldap_compare_ext(ld, dn, attr, value, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_compare_ext", rc, nullptr, nullptr, nullptr, nullptr);
    return rc;
  }
  LDAPMessage *res = nullptr;
  rc = wait_response(ld, msgid, &res);
  if (rc < 0) return rc;

  ParsedResult result;
  rc = result.parse(ld, res, 1);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "%s: ldap_parse_result: %s (%d)\n", prog, ldap_err2string(rc), rc);
    return rc;
  }
  int code = result.code;
  if (!quiet) {
    // True and false are normal outcomes, so the full result is printed only for other codes, for
    // extra details from the server, or with verbose set.
    if (verbose ||
        (code != LDAP_SUCCESS && code != LDAP_COMPARE_FALSE && code != LDAP_COMPARE_TRUE) ||
        result.has_details()) {
      result.print("Compare Result");
    }
    if (code == LDAP_COMPARE_TRUE) {
      fputs("TRUE\n", stdout);
    } else if (code == LDAP_COMPARE_FALSE) {
      fputs("FALSE\n", stdout);
    } else {
      fputs("UNDEFINED\n", stdout);
    }
    if (result.ctrls != nullptr) tool_print_ctrls(ld, result.ctrls);
  }
  return code;
}

}  // namespace

void usage() {
  fprintf(stderr, "usage: %s [options] DN <attr:value|attr::b64value>\n", prog);
  fputs("where:\n"
        "  DN\tDistinguished Name\n"
        "  attr\tassertion attribute\n"
        "  value\tassertion value\n"
        "  b64value\tbase64 encoding of assertion value\n"
        "Compare options:\n"
        "  -E [!]<ext>[=<extparam>] compare extensions (! indicates criticality)\n"
        "             !dontUseCopy                (Don't Use Copy)\n"
        "  -M         enable Manage DSA IT control (-MM to make critical)\n"
        "  -P version protocol version (default: 3)\n"
        "  -z         Quiet mode, don't print anything, use return values\n",
        stderr);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

// Returns 1 for an option it has taken and 0 for one it does not know.
int handle_private_option(int i) {
  switch (i) {
    case 'E': {
      if (protocol == LDAP_VERSION2) {
        fprintf(stderr, "%s: -E incompatible with LDAPv%d\n", prog, protocol);
        tool_exit(nullptr, EXIT_FAILURE);
      }
      const char *ext = optarg;
      // For "!dontUseCopy" the mark is stripped and critical is set; the name is then compared
      // without regard to case. "!dontUseCopy=x" passes the name check but is refused for its
      // value.
      bool critical = *ext == '!';
      if (critical) ext++;
      const char *eq = strchr(ext, '=');
      std::string name = eq != nullptr ? std::string(ext, eq) : std::string(ext);
      if (strcasecmp(name.c_str(), "dontUseCopy") != 0) {
        fprintf(stderr, "Invalid compare extension name: %s\n", name.c_str());
        usage();
      }
      if (dont_use_copy != 0) {
        fputs("dontUseCopy control previously specified\n", stderr);
        tool_exit(nullptr, EXIT_FAILURE);
      }
      if (eq != nullptr) {
        fputs("dontUseCopy: no control value expected\n", stderr);
        usage();
      }
      if (!critical) {
        fputs("dontUseCopy: critical flag required\n", stderr);
        usage();
      }
      dont_use_copy = 2;
      return 1;
    }
    case 'z':
      quiet++;
      return 1;
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_COMPARE);
  prog = lutil_progname("dirmatch", argc, argv);
  tool_args(argc, argv);
  if (argc - optind != 2) usage();
  const char *dn = argv[optind];
  const char *assertion_arg = argv[optind + 1];
  // The first colon ends the attribute, so "cn:a:b" asserts the value "a:b" and later colons need
  // no escaping.
  const char *colon = strchr(assertion_arg, ':');
  if (colon == nullptr) usage();
  std::string attr(assertion_arg, colon);

  std::string value;
  if (colon[1] == ':') {
    const char *b64 = colon + 2;
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough. "cn::Zm9v" reserves 4 bytes, decodes to "foo" and is then cut to 3.
    value.resize(strlen(b64));
    int len = lutil_b64_pton(b64, reinterpret_cast<unsigned char *>(value.data()), value.size());
    if (len < 0) {
      fputs("base64 decode error\n", stderr);
      tool_exit(nullptr, kBase64DecodeFailed);
    }
    value.resize(static_cast<size_t>(len));
  } else {
    value = colon + 1;
  }

  LDAP *ld = tool_conn_setup(0, nullptr);
  tool_bind(ld);
  LDAPControl dont_use_copy_ctrl = {const_cast<char *>(kDontUseCopyOid), {0, nullptr}, 1};
  if (dont_use_copy != 0) {
    tool_server_controls(ld, &dont_use_copy_ctrl, 1);
  } else {
    tool_server_controls(ld, nullptr, 0);
  }

  // Shows the value as typed, not decoded, so binary data does not reach the terminal.
  if (verbose) fprintf(stderr, "DN:%s, attr:%s, value:%s\n", dn, attr.c_str(), colon + 1);
  // Points into value, which must stay unchanged until docompare returns. The length is carried
  // separately, so decoded zero bytes are kept.
  struct berval bvalue = {value.size(), value.data()};
  int rc = docompare(ld, dn, attr.c_str(), &bvalue);
  tool_exit(ld, rc);
}
