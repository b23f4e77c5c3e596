// Result texts and code tables: the diagnostic text that carries referrals to an LDAPv2
// client, results written as text, and the mapping of the client library's codes to LDAP
// result codes.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "memory/memory.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

constexpr char kReferralHeading[] = "Referral:";

// One row of the client-library code table: the LDAP result and the text it sets, if any.
struct ApiMapping {
  int api;
  int result;
  // Null leaves the reply's sr_text as it was; otherwise sr_text is pointed at this literal, not
  // at a copy.
  const char *text;
};

constexpr ApiMapping kApiMappings[] = {
    {LDAP_SERVER_DOWN, LDAP_UNAVAILABLE, nullptr},
    {LDAP_TIMEOUT, LDAP_UNAVAILABLE, nullptr},
    {LDAP_CONNECT_ERROR, LDAP_UNAVAILABLE, nullptr},
    {LDAP_LOCAL_ERROR, LDAP_OTHER, nullptr},
    {LDAP_NO_MEMORY, LDAP_OTHER, nullptr},
    {LDAP_ENCODING_ERROR, LDAP_PROTOCOL_ERROR, nullptr},
    {LDAP_DECODING_ERROR, LDAP_PROTOCOL_ERROR, nullptr},
    {LDAP_PARAM_ERROR, LDAP_PROTOCOL_ERROR, nullptr},
    {LDAP_CONTROL_NOT_FOUND, LDAP_PROTOCOL_ERROR, nullptr},
    {LDAP_AUTH_UNKNOWN, LDAP_AUTH_METHOD_NOT_SUPPORTED, nullptr},
    {LDAP_FILTER_ERROR, LDAP_OTHER, "Filter error"},
    {LDAP_USER_CANCELLED, LDAP_OTHER, "User cancelled"},
    {LDAP_NOT_SUPPORTED, LDAP_UNWILLING_TO_PERFORM, nullptr},
    {LDAP_NO_RESULTS_RETURNED, LDAP_NO_SUCH_OBJECT, nullptr},
    {LDAP_MORE_RESULTS_TO_RETURN, LDAP_OTHER, "More results to return"},
    {LDAP_CLIENT_LOOP, LDAP_LOOP_DETECT, nullptr},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, LDAP_LOOP_DETECT, nullptr},
};

// The keywords of a result line, recognised by their first letters.
enum class ResultKey { kCode, kMatched, kInfo, kUnknown };

// Only the prefix is compared, in any letter case, so "Code: 0" and "codes: 0" both give kCode.
// The colon plays no part here; the caller looks for it separately.
ResultKey result_key(const char *line) {
  if (strncasecmp(line, "code", 4) == 0) return ResultKey::kCode;
  if (strncasecmp(line, "matched", 7) == 0) return ResultKey::kMatched;
  if (strncasecmp(line, "info", 4) == 0) return ResultKey::kInfo;
  return ResultKey::kUnknown;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// The code after the colon: blanks, a decimal number, then only blanks. -1 after logging.
int parse_code(char *value, const char *line, int *code) {
  while (is_blank(*value)) ++value;
  if (*value == '\0') {
    vds_log(VDS_LOG_ANY, "str2result (%s) missing or empty value\n", line);
    return -1;
  }
  char *end = nullptr;
  // strtol sets errno only on failure, so an old value has to be cleared for the check below to
  // mean a number out of range.
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (end == value || errno != 0) {
    vds_log(VDS_LOG_ANY, "str2result (%s) unable to parse value\n", line);
    return -1;
  }
  while (is_blank(*end)) ++end;
  // For "32 x" strtol stops after 32, the blank is skipped and the x is refused here, before *code
  // is written.
  if (*end != '\0') {
    vds_log(VDS_LOG_ANY, "str2result (%s) extra cruft after value\n", line);
    return -1;
  }
  *code = static_cast<int>(n);
  return 0;
}

}  // namespace

char *v2ref(BervalArray ref, const char *text) {
  if (ref == nullptr) return text != nullptr ? ch_strdup(text) : nullptr;
  std::string out = text != nullptr ? text : "";
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += kReferralHeading;
  for (BervalArray url = ref; url->bv_val != nullptr; ++url) {
    ber_len_t len = url->bv_len;
    // Shortens the local length by one slash at most; the caller's value is left as it is.
    if (len > 0 && url->bv_val[len - 1] == '/') --len;
    out += '\n';
    out.append(url->bv_val, len);
  }
  return ch_strdup(out.c_str());
}

// The outputs are reset before the first check, so they are set even on failure. A bad line makes
// the result -1 but parsing goes on, so later lines are still read and logged. When a keyword
// repeats, its last usable value wins.
int str2result(char *s, int *code, char **matched, char **info) {
  *code = 0;
  *matched = nullptr;
  *info = nullptr;
  if (strncasecmp(s, "RESULT", 6) != 0) {
    vds_log(VDS_LOG_ANY, "str2result (%s) expecting \"RESULT\"\n", s);
    return -1;
  }
  int rc = 0;
  char *next = std::strchr(s, '\n');
  while (next != nullptr) {
    char *line = next + 1;
    next = std::strchr(line, '\n');
    // Ending the line here keeps the search for the colon from running into the next line, and
    // ends the strings that *matched and *info point to. The text must therefore be writable and
    // outlive both pointers.
    if (next != nullptr) *next = '\0';
    if (*line == '\0') continue;
    char *colon = std::strchr(line, ':');
    const ResultKey key = result_key(line);
    switch (key) {
      case ResultKey::kCode:
        if (colon == nullptr) {
          vds_log(VDS_LOG_ANY, "str2result (%s) missing value\n", line);
          rc = -1;
        } else if (parse_code(colon + 1, line, code) != 0) {
          rc = -1;
        }
        break;
      case ResultKey::kMatched:
        // The value starts right after the colon, so "matched: dc=x" yields " dc=x" with its
        // blank.
        if (colon != nullptr) *matched = colon + 1;
        break;
      case ResultKey::kInfo:
        if (colon != nullptr) *info = colon + 1;
        break;
      case ResultKey::kUnknown:
        vds_log(VDS_LOG_ANY, "str2result (%s) unknown\n", line);
        rc = -1;
        break;
    }
  }
  return rc;
}

int vds_map_api2result(Reply *rs) {
  // The client library's own codes are negative, so zero and above is already an LDAP result.
  if (rs->sr_err >= 0) return rs->sr_err;
  for (const ApiMapping &m : kApiMappings) {
    if (m.api != rs->sr_err) continue;
    if (m.text != nullptr) rs->sr_text = m.text;
    // The mapped code is only returned; sr_err keeps the client library's code. For example,
    // LDAP_TIMEOUT gives LDAP_UNAVAILABLE.
    return m.result;
  }
  // A negative code without a row in the table ends up here, with sr_text unchanged.
  return LDAP_OTHER;
}
