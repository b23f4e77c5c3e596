#include "dirxreq_response.h"

#include <cstdio>

int wait_response(LDAP *ld, int msgid, LDAPMessage **res) {
  *res = nullptr;
  for (;;) {
    if (tool_check_abandon(ld, msgid) != 0) tool_exit(ld, TOOL_EXIT_INTERRUPTED);
    struct timeval step = {0, 100000};
    int rc = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &step, res);
    if (rc > 0) return rc;
    if (rc < 0) {
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      if (err >= 0) err = rc;
      tool_perror("ldap_result", err, nullptr, nullptr, nullptr, nullptr);
      return err;
    }
  }
}

ParsedResult::~ParsedResult() {
  ber_memfree(matched);
  ber_memfree(info);
  ber_memvfree(reinterpret_cast<void **>(refs));
  ldap_controls_free(ctrls);
}

int ParsedResult::parse(LDAP *ld, LDAPMessage *res, int freeit) {
  return ldap_parse_result(ld, res, &code, &matched, &info, &refs, &ctrls, freeit);
}

bool ParsedResult::has_details() const {
  return (matched != nullptr && *matched != '\0') || (info != nullptr && *info != '\0') ||
         (refs != nullptr && refs[0] != nullptr);
}

void ParsedResult::print(const char *label) const {
  printf("%s: %s (%d)\n", label, ldap_err2string(code), code);
  if (info != nullptr && *info != '\0') printf("Additional info: %s\n", info);
  if (matched != nullptr && *matched != '\0') printf("Matched DN: %s\n", matched);
  for (char **ref = refs; ref != nullptr && *ref != nullptr; ref++) printf("Referral: %s\n", *ref);
}

void ParsedResult::report(const char *func) const {
  tool_perror(func, code, nullptr, matched, info, refs);
}
