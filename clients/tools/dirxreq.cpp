// dirxreq: sends one extended operation named on its command line (who-am-I, cancel, refresh
// of a dynamic entry, or any operation by its OID with an optional value) and prints what the
// response carries.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

#include "common.h"
#include "dirxreq_response.h"

const char options[] = "d:D:e:h:H:InNO:o:p:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirxreq 1.0";

namespace {

constexpr ber_int_t kDefaultTtl = 3600;

enum class Op { kWhoAmI, kCancel, kRefresh, kOid };

// The request the operands name, checked after the bind.
struct Request {
  Op op = Op::kOid;
  int cancel_id = 0;
  const char *dn = nullptr;
  ber_int_t ttl = kDefaultTtl;
  std::string oid;
  std::string line;  // the OID word parsed in place as an LDIF line
  struct berval value = {0, nullptr};
  bool has_value = false;
  int value_is_new = 0;  // the parser fetched the value into a block of its own
};

[[noreturn]] void Refuse(const char *message) {
  fputs(message, stderr);
  usage();
}

// The leading decimal number of the text, 0 when there is none.
ber_int_t LeadingNumber(const char *text) {
  return static_cast<ber_int_t>(strtol(text, nullptr, 10));
}

void ParseOperands(int count, char **words, Request *req) {
  const char *word = words[0];
  if (strcasecmp(word, "whoami") == 0) {
    if (count != 1) usage();
    req->op = Op::kWhoAmI;
  } else if (strcasecmp(word, "cancel") == 0) {
    if (count < 2) Refuse("need cancelid\n\n");
    if (count > 2) usage();
    int id = -1;
    if (lutil_atoix(&id, words[1], 10) != 0 || id < 0) {
      fprintf(stderr, "invalid cancelid=%s\n\n", words[1]);
      usage();
    }
    req->op = Op::kCancel;
    req->cancel_id = id;
  } else if (strcasecmp(word, "passwd") == 0) {
    Refuse("use dirrekey(1) instead.\n\n");
  } else if (strcasecmp(word, "refresh") == 0) {
    if (count != 2 && count != 3) Refuse("need DN [ttl]\n\n");
    req->op = Op::kRefresh;
    req->dn = words[1];
    if (count == 3) req->ttl = LeadingNumber(words[2]);
  } else {
    if (count != 1 || word[0] == ':') usage();
    const char *colon = strchr(word, ':');
    req->oid = colon != nullptr ? std::string(word, colon) : std::string(word);
    if (!tool_is_oid(req->oid.c_str())) {
      fprintf(stderr, "unknown exop \"%s\"\n\n", word);
      usage();
    }
    if (colon != nullptr) {
      req->line = word;
      struct berval type;
      if (ldif_parse_line2(req->line.data(), &type, &req->value, &req->value_is_new) != 0) {
        fprintf(stderr, "unreadable request value in \"%s\"\n\n", word);
        usage();
      }
      req->has_value = true;
    }
  }
}

// Sends the request: 0 with *msgid set, else the library's code after its error line.
int Send(LDAP *ld, Request *req, int *msgid) {
  int rc;
  const char *func = "ldap_extended_operation";
  switch (req->op) {
    case Op::kWhoAmI:
      tool_server_controls(ld, nullptr, 0);
      rc = ldap_whoami(ld, nullptr, nullptr, msgid);
      break;
    case Op::kCancel:
      func = "ldap_cancel";
      rc = ldap_cancel(ld, req->cancel_id, nullptr, nullptr, msgid);
      break;
    case Op::kRefresh: {
      tool_server_controls(ld, nullptr, 0);
      struct berval dn = {strlen(req->dn), const_cast<char *>(req->dn)};
      rc = ldap_refresh(ld, &dn, req->ttl, nullptr, nullptr, msgid);
      break;
    }
    default:
      tool_server_controls(ld, nullptr, 0);
      rc = ldap_extended_operation(ld, req->oid.c_str(), req->has_value ? &req->value : nullptr,
                                   nullptr, nullptr, msgid);
      break;
  }
  if (rc != LDAP_SUCCESS) tool_perror(func, rc, nullptr, nullptr, nullptr, nullptr);
  return rc;
}

// Prints what a successful response carries for the operation: true when it could be read.
bool PrintResponse(LDAP *ld, LDAPMessage *res, const Request &req) {
  switch (req.op) {
    case Op::kCancel:
      return true;
    case Op::kRefresh: {
      ber_int_t newttl = 0;
      int rc = ldap_parse_refresh(ld, res, &newttl);
      if (rc != LDAP_SUCCESS) {
        tool_perror("ldap_parse_refresh", rc, nullptr, nullptr, nullptr, nullptr);
        return false;
      }
      printf("newttl=%d\n", newttl);
      return true;
    }
    default:
      break;
  }
  if (req.op == Op::kOid) fputs("# extended operation response\n", stdout);
  char *oid = nullptr;
  struct berval *data = nullptr;
  int rc = ldap_parse_extended_result(ld, res, req.op == Op::kOid ? &oid : nullptr, &data, 0);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_parse_extended_result", rc, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  if (req.op == Op::kWhoAmI) {
    if (data != nullptr && data->bv_len == 0) {
      fputs("anonymous\n", stdout);
    } else if (data != nullptr) {
      printf("%.*s\n", static_cast<int>(data->bv_len), data->bv_val);
    }
  } else {
    if (oid != nullptr) tool_write_ldif(LDIF_PUT_DETECT, "oid", oid, strlen(oid));
    if (data != nullptr) tool_write_ldif(LDIF_PUT_BASE64, "data", data->bv_val, data->bv_len);
  }
  ber_memfree(oid);
  if (data != nullptr) ber_bvfree(data);
  return true;
}

// Waits for the response, reads it and prints it: the exit status.
int Exchange(LDAP *ld, const Request &req, int msgid) {
  LDAPMessage *res = nullptr;
  if (wait_response(ld, msgid, &res) < 0) return EXIT_FAILURE;
  ParsedResult result;
  int rc = result.parse(ld, res, 0);
  bool ok = rc == LDAP_SUCCESS && result.code == LDAP_SUCCESS;
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_parse_result", rc, nullptr, nullptr, nullptr, nullptr);
  } else if (!ok) {
    result.report("ldap_parse_result");
  } else if (PrintResponse(ld, res, req)) {
    if (verbose || result.has_details()) result.print("Result");
    if (result.ctrls != nullptr) tool_print_ctrls(ld, result.ctrls);
  } else {
    ok = false;
  }
  ldap_msgfree(res);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

void usage() {
  fputs("Issue LDAP extended operations\n\n", stderr);
  fprintf(stderr, "usage: %s [options] <oid|oid:data|oid::b64data>\n", prog);
  fprintf(stderr, "       %s [options] whoami\n", prog);
  fprintf(stderr, "       %s [options] cancel <id>\n", prog);
  fprintf(stderr, "       %s [options] refresh <DN> [<ttl>]\n", prog);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int) { return 0; }

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_EXTENDED);
  prog = lutil_progname("dirxreq", argc, argv);
  protocol = LDAP_VERSION3;
  tool_args(argc, argv);
  if (optind >= argc) usage();

  LDAP *ld = tool_conn_setup(0, nullptr);
  tool_bind(ld);
  Request req;
  ParseOperands(argc - optind, argv + optind, &req);

  int msgid = -1;
  int status = Send(ld, &req, &msgid) == LDAP_SUCCESS ? Exchange(ld, req, msgid) : EXIT_FAILURE;
  if (req.value_is_new) ber_memfree(req.value.bv_val);
  tool_exit(ld, status);
}
