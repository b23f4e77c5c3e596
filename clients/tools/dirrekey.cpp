// dirrekey: changes a user's password with the password-modify extended operation. It encodes
// the request value itself (user identity, old and new password, each optional) and prints a
// password that the server generated.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vds/util.h>

#include "common.h"
#include "dirxreq_response.h"

const char options[] = "a:As:St:T:d:D:e:h:H:InNO:o:p:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirrekey 1.0";

namespace {

constexpr char kPasswdModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr ber_tag_t kUserIdentityTag = 0x80;
constexpr ber_tag_t kOldPasswordTag = 0x81;
constexpr ber_tag_t kNewPasswordTag = 0x82;
constexpr char kMismatch[] = "passwords do not match\n";
constexpr char kUndecodableReply[] = "ber_scanf: the response value does not decode\n";

// One password: where it comes from and, once known, its value (wiped when released).
struct PasswordSource {
  struct berval value = {0, nullptr};
  int prompt = 0;
  const char *file = nullptr;
};

PasswordSource oldpw, newpw;

void Release(struct berval *bv) {
  if (bv->bv_val != nullptr) memset(bv->bv_val, 0, bv->bv_len);
  ber_memfree(bv->bv_val);
  bv->bv_val = nullptr;
  bv->bv_len = 0;
}

// Takes a secret from the command line and overwrites it there, so that other users cannot
// read it from the process list.
void TakeSecret(struct berval *to) {
  Release(to);
  to->bv_len = strlen(optarg);
  to->bv_val = ber_strdup(optarg);
  memset(optarg, 0, to->bv_len);
}

// A copy of one no-echo answer, or nullptr; the reader's buffer is wiped.
char *Ask(const char *prompt) {
  char *answer = getpassphrase(prompt);
  if (answer == nullptr) return nullptr;
  char *copy = ber_strdup(answer);
  memset(answer, 0, strlen(answer));
  return copy;
}

void WipeAndFree(char *s) {
  if (s == nullptr) return;
  memset(s, 0, strlen(s));
  ber_memfree(s);
}

// Fills the password from its file, else from two matching prompts; ends the process on any
// failure.
void Obtain(PasswordSource *pw, const char *prompt, const char *again) {
  if (pw->file != nullptr) {
    Release(&pw->value);
    if (lutil_get_filed_password(pw->file, &pw->value) != 0) tool_exit(nullptr, EXIT_FAILURE);
  }
  if (pw->prompt == 0 || pw->value.bv_val != nullptr) return;
  char *first = Ask(prompt);
  char *second = first != nullptr ? Ask(again) : nullptr;
  bool match = second != nullptr && strcmp(first, second) == 0;
  WipeAndFree(second);
  if (!match) {
    WipeAndFree(first);
    fputs(kMismatch, stderr);
    tool_exit(nullptr, EXIT_FAILURE);
  }
  pw->value.bv_val = first;
  pw->value.bv_len = strlen(first);
}

}  // namespace

void usage() {
  fputs("Change password of an LDAP user\n\n", stderr);
  fprintf(stderr, "usage: %s [options] [user]\n", prog);
  fputs("  user: the authentication identity, commonly a DN\n"
        "Password change options:\n"
        "  -a secret  old password\n"
        "  -A         prompt for old password\n"
        "  -t file    read file for old password\n"
        "  -s secret  new password\n"
        "  -S         prompt for new password\n"
        "  -T file    read file for new password\n",
        stderr);
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int i) {
  switch (i) {
    case 'a':
      TakeSecret(&oldpw.value);
      return 1;
    case 'A':
      oldpw.prompt++;
      return 1;
    case 't':
      oldpw.file = optarg;
      return 1;
    case 's':
      TakeSecret(&newpw.value);
      return 1;
    case 'S':
      newpw.prompt++;
      return 1;
    case 'T':
      newpw.file = optarg;
      return 1;
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_PASSWD);
  prog = lutil_progname("dirrekey", argc, argv);
  protocol = LDAP_VERSION3;
  tool_args(argc, argv);
  if (argc - optind > 1) usage();
  char *user = argc - optind == 1 ? ber_strdup(argv[optind]) : nullptr;

  Obtain(&oldpw, "Old password: ", "Re-enter old password: ");
  Obtain(&newpw, "New password: ", "Re-enter new password: ");
  bool new_sent = newpw.value.bv_val != nullptr;

  LDAP *ld = tool_conn_setup(0, nullptr);
  tool_bind(ld);

  BerElement *ber = nullptr;
  struct berval reqdata = {0, nullptr};
  if (user != nullptr || oldpw.value.bv_val != nullptr || new_sent) {
    ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) {
      perror("ber_alloc_t");
      tool_exit(ld, EXIT_FAILURE);
    }
    ber_printf(ber, "{");
    if (user != nullptr) ber_printf(ber, "ts", kUserIdentityTag, user);
    if (oldpw.value.bv_val != nullptr) ber_printf(ber, "tO", kOldPasswordTag, &oldpw.value);
    if (new_sent) ber_printf(ber, "tO", kNewPasswordTag, &newpw.value);
    ber_printf(ber, "N}");
    ber_memfree(user);
    Release(&oldpw.value);
    Release(&newpw.value);
    if (ber_flatten2(ber, &reqdata, 0) < 0) {
      perror("ber_flatten2");
      tool_exit(ld, EXIT_FAILURE);
    }
  }
  // The request value holds the passwords: wiped before its memory goes back.
  auto release_request = [&] {
    if (reqdata.bv_val != nullptr) memset(reqdata.bv_val, 0, reqdata.bv_len);
    if (ber != nullptr) ber_free(ber, 1);
    ber = nullptr;
  };

  if (dont) {
    release_request();
    tool_exit(ld, EXIT_SUCCESS);
  }

  tool_server_controls(ld, nullptr, 0);
  int msgid = -1;
  int rc = ldap_extended_operation(ld, kPasswdModifyOid, ber != nullptr ? &reqdata : nullptr,
                                   nullptr, nullptr, &msgid);
  release_request();
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_extended_operation", rc, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, EXIT_FAILURE);
  }
  LDAPMessage *res = nullptr;
  rc = wait_response(ld, msgid, &res);
  if (rc < 0) tool_exit(ld, rc);

  ParsedResult result;
  rc = result.parse(ld, res, 0);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_parse_result", rc, nullptr, nullptr, nullptr, nullptr);
    ldap_msgfree(res);
    tool_exit(ld, EXIT_FAILURE);
  }
  struct berval *retdata = nullptr;
  rc = ldap_parse_extended_result(ld, res, nullptr, &retdata, 1);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_parse_extended_result", rc, nullptr, nullptr, nullptr, nullptr);
    tool_exit(ld, EXIT_FAILURE);
  }

  if (retdata != nullptr) {
    BerElement *reply = ber_init(retdata);
    if (reply == nullptr) {
      perror("ber_init");
      tool_exit(ld, EXIT_FAILURE);
    }
    char *generated = nullptr;
    if (ber_scanf(reply, "{a}", &generated) == LBER_ERROR) {
      fputs(kUndecodableReply, stderr);
    } else {
      printf("New password: %s\n", generated);
      WipeAndFree(generated);
    }
    ber_free(reply, 1);
    memset(retdata->bv_val, 0, retdata->bv_len);
    ber_bvfree(retdata);
  } else if (result.code == LDAP_SUCCESS && !new_sent) {
    tool_perror("ldap_parse_extended_result", LDAP_DECODING_ERROR, " new password expected",
                nullptr, nullptr, nullptr);
  }

  if (verbose || result.code != LDAP_SUCCESS || result.has_details() ||
      result.ctrls != nullptr) {
    result.print("Result");
    if (result.ctrls != nullptr) tool_print_ctrls(ld, result.ctrls);
  }
  tool_exit(ld, result.code == LDAP_SUCCESS ? EXIT_SUCCESS : EXIT_FAILURE);
}
