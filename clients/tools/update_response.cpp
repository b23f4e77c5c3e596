// The wait for a delete's or rename's response and its result lines.
#include "update_response.h"

#include <cstdio>

#include "common.h"

namespace {

constexpr char kParseFailed[] = "%s: ldap_parse_result: %s (%d)\n";

// Treats NULL and "" alike, so an empty field gets no line.
bool Present(const char *text) { return text != nullptr && *text != '\0'; }

}  // namespace

// Copying is deleted in the header, so these pointers have one owner and are released once,
// including whatever a failed parse left in them.
UpdateResponse::~UpdateResponse() {
  ber_memfree(matched);
  ber_memfree(text);
  ber_memvfree(reinterpret_cast<void **>(refs));
  ldap_controls_free(ctrls);
}

// Neither the code nor the controls count: an error code with nothing else gives false.
bool UpdateResponse::SaysMore() const {
  return Present(matched) || Present(text) || (refs != nullptr && refs[0] != nullptr);
}

void UpdateResponse::Print(const char *label) const {
  printf("%s Result: %s (%d)\n", label, ldap_err2string(code), code);
  if (Present(text)) printf("Additional info: %s\n", text);
  if (Present(matched)) printf("Matched DN: %s\n", matched);
  for (char **ref = refs; ref != nullptr && *ref != nullptr; ref++) printf("Referral: %s\n", *ref);
}

int await_update_response(LDAP *ld, int msgid, UpdateResponse *response) {
  LDAPMessage *res = nullptr;
  for (;;) {
    if (tool_check_abandon(ld, msgid) != 0) return TOOL_EXIT_INTERRUPTED;
    struct timeval step = {0, 100000};
    int rc = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &step, &res);
    if (rc < 0) {
      tool_perror("ldap_result", rc, nullptr, nullptr, nullptr, nullptr);
      return rc;
    }
    if (rc > 0) break;
  }
  // The final 1 makes the library free res, so no path below does. The return value tells only
  // whether the response parsed; the server's verdict is in response->code, so a refused delete
  // still returns LDAP_SUCCESS.
  int rc = ldap_parse_result(ld, res, &response->code, &response->matched, &response->text,
                             &response->refs, &response->ctrls, 1);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, kParseFailed, prog, ldap_err2string(rc), rc);
    return rc;
  }
  return LDAP_SUCCESS;
}
