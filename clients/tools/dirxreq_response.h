// What the clients of one request (dirmatch, dirrekey, dirself, dirxreq) share beyond the
// shared module: the wait for the response and the result it carries, with the lines that
// report it.
#pragma once

#include "common.h"

// Waits for the whole response to msgid in steps of 0.1 seconds, checking for an interrupt
// before each step (after one the process ends with TOOL_EXIT_INTERRUPTED). Returns the message
// type (positive) with the response in *res, or a negative library code after the shared error
// line "ldap_result".
int wait_response(LDAP *ld, int msgid, LDAPMessage **res);

// The LDAPResult of a response, owned until destruction.
struct ParsedResult {
  int code = LDAP_SUCCESS;
  char *matched = nullptr;
  char *info = nullptr;
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;

  ParsedResult() = default;
  ParsedResult(const ParsedResult &) = delete;
  ParsedResult &operator=(const ParsedResult &) = delete;
  ~ParsedResult();

  // ldap_parse_result into the members: 0 or the parse failure.
  int parse(LDAP *ld, LDAPMessage *res, int freeit);
  // True when the matched DN or the diagnostic text holds text, or there is a referral.
  bool has_details() const;
  // "<label>: <text of code> (<code>)", then "Additional info", "Matched DN" and one "Referral"
  // line each, when present and not empty, on standard output.
  void print(const char *label) const;
  // The shared error line for func with the code and the details.
  void report(const char *func) const;
};
