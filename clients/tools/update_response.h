// The wait for the response of a delete or rename that dirremove and dirrename send, and the
// result lines they print for it.
#pragma once

#include <vds/ldap.h>

// The parts of a response, released with the record.
struct UpdateResponse {
  int code = LDAP_SUCCESS;
  char *matched = nullptr;
  char *text = nullptr;
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;

  UpdateResponse() = default;
  ~UpdateResponse();
  UpdateResponse(const UpdateResponse &) = delete;
  UpdateResponse &operator=(const UpdateResponse &) = delete;

  // True when the response carries a matched DN, a diagnostic text or referrals.
  bool SaysMore() const;
  // "<label> Result: <text> (<code>)", then the diagnostic text, the matched DN and each
  // referral when present, on standard output.
  void Print(const char *label) const;
};

// Waits for the whole response to msgid in steps of 0.1 seconds, checking for an interrupt
// before each step, and takes it apart into *response: 0; 118 after an interrupt; the negative
// value of a failed wait or the code of a response that did not parse, both reported on
// standard error.
int await_update_response(LDAP *ld, int msgid, UpdateResponse *response);
