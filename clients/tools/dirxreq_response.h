// What the clients of one request (dirmatch, dirrekey, dirself, dirxreq) share beyond the
// shared module: the wait for the response and the lines that report its result.
#pragma once

#include "common.h"

// Waits for the whole response to msgid in steps of 0.1 seconds, checking for an interrupt
// before each step (after one the process ends with TOOL_EXIT_INTERRUPTED). Returns the message
// type (positive) with the response in *res, or a negative library code after the shared error
// line "ldap_result".
int wait_response(LDAP *ld, int msgid, LDAPMessage **res);

// "<label>: <text of code> (<code>)", then "Additional info", "Matched DN" and one "Referral"
// line each, when present and not empty, on standard output.
void print_result_lines(const char *label, int code, const char *matched, const char *info,
                        char **refs);

// True when matched or info holds text, or there is a referral.
bool result_has_details(const char *matched, const char *info, char **refs);
