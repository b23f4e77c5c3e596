// SASL security properties: the keyword text of the client configuration and the server's
// setting, parsed into and printed from the SASL library's security-properties record.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "ldap-int.h"

namespace {

// Turns a comma-separated list of security keywords into a SASL properties record, and a record
// back into such a list, both driven by one table. The parser looks up each token, gathers flags
// and numbers in local variables, and writes to the record only after the whole text was accepted.
// The printer walks the same rows in order and hands out a newly allocated string. A new numeric
// property needs a row and a Kind handled in both the parser's switch and value_of.
enum class Kind { Flag, MinSsf, MaxSsf, MaxBufSize };

// A Flag row with sp_flag 0 stands for the empty flag set, not for a bit. A numeric row's keyword
// includes the equals sign, so what follows the prefix is the number.
struct SecpropRow {
  std::string_view sp_keyword;
  unsigned sp_flag;
  Kind sp_kind;
  unsigned sp_default;  // what the printer leaves out
};

constexpr SecpropRow kSecprops[] = {
    {"none", 0, Kind::Flag, 0},
    {"nodict", SASL_SEC_NODICTIONARY, Kind::Flag, 0},
    {"noplain", SASL_SEC_NOPLAINTEXT, Kind::Flag, 0},
    {"noactive", SASL_SEC_NOACTIVE, Kind::Flag, 0},
    {"passcred", SASL_SEC_PASS_CREDENTIALS, Kind::Flag, 0},
    {"forwardsec", SASL_SEC_FORWARD_SECRECY, Kind::Flag, 0},
    {"noanonymous", SASL_SEC_NOANONYMOUS, Kind::Flag, 0},
    {"minssf=", 0, Kind::MinSsf, 0},
    {"maxssf=", 0, Kind::MaxSsf, INT_MAX},
    {"maxbufsize=", 0, Kind::MaxBufSize, 65536},
};

// The whole text is one unsigned decimal number that fits in 32 bits.
bool parse_unsigned(std::string_view text, unsigned *value) {
  if (text.empty()) return false;
  // v is at most UINT_MAX before each multiplication, so the 64-bit product cannot wrap:
  // 4294967295 passes and 4294967296 is refused.
  unsigned long long v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT_MAX) return false;
  }
  *value = static_cast<unsigned>(v);
  return true;
}

unsigned value_of(const sasl_security_properties_t *sp, Kind kind) {
  switch (kind) {
    case Kind::MinSsf: return sp->min_ssf;
    case Kind::MaxSsf: return sp->max_ssf;
    case Kind::MaxBufSize: return sp->maxbufsize;
    case Kind::Flag: break;
  }
  return 0;
}

}  // namespace

int ldap_pvt_sasl_secprops(const char *in, sasl_security_properties_t *secprops) {
  if (secprops == nullptr || in == nullptr) return LDAP_PARAM_ERROR;
  char **props = ldap_str2charray(in, ",");
  if (props == nullptr) return LDAP_PARAM_ERROR;

  bool got_flags = false, got_min = false, got_max = false, got_maxbuf = false;
  unsigned flags = 0, min_ssf = 0, max_ssf = 0, maxbuf = 0;
  for (char **p = props; *p != nullptr; p++) {
    std::string_view token(*p);
    bool taken = false;
    for (const SecpropRow &row : kSecprops) {
      if (row.sp_keyword.size() > token.size() ||
          strncasecmp(token.data(), row.sp_keyword.data(), row.sp_keyword.size()) != 0) {
        continue;
      }
      std::string_view rest = token.substr(row.sp_keyword.size());
      if (row.sp_kind == Kind::Flag) {
        // A flag keyword must match the whole token; `nodictx` leaves an x behind, so the search
        // goes on and finds no row.
        if (!rest.empty()) continue;
        // `none` drops the flags gathered so far but not later ones: `noplain,none,noactive` ends
        // with SASL_SEC_NOACTIVE alone.
        flags = row.sp_flag == 0 ? 0 : flags | row.sp_flag;
        got_flags = true;
      } else {
        unsigned v;
        if (!parse_unsigned(rest, &v)) continue;
        switch (row.sp_kind) {
          case Kind::MinSsf: min_ssf = v; got_min = true; break;
          case Kind::MaxSsf: max_ssf = v; got_max = true; break;
          case Kind::MaxBufSize: maxbuf = v; got_maxbuf = true; break;
          case Kind::Flag: break;
        }
      }
      taken = true;
      break;
    }
    if (!taken) {
      ldap_charray_free(props);
      return LDAP_NOT_SUPPORTED;
    }
  }
  ldap_charray_free(props);

  // Only the properties named in the text are replaced, so `minssf=1` leaves the flags and the
  // other limits as they were.
  if (got_flags) secprops->security_flags = flags;
  if (got_min) secprops->min_ssf = min_ssf;
  if (got_max) secprops->max_ssf = max_ssf;
  if (got_maxbuf) secprops->maxbufsize = maxbuf;
  return LDAP_SUCCESS;
}

void ldap_pvt_sasl_secprops_unparse(sasl_security_properties_t *secprops, struct berval *out) {
  if (secprops == nullptr || out == nullptr) return;
  std::string text;
  auto add = [&text](std::string_view word) {
    if (!text.empty()) text += ',';
    text += word;
  };
  for (const SecpropRow &row : kSecprops) {
    if (row.sp_kind == Kind::Flag) {
      if (row.sp_flag == 0 ? secprops->security_flags == 0
                           : (secprops->security_flags & row.sp_flag) != 0) {
        add(row.sp_keyword);
      }
      continue;
    }
    unsigned v = value_of(secprops, row.sp_kind);
    // With no flags, min_ssf 56 and defaults elsewhere, the text is `none,minssf=56`.
    if (v != row.sp_default) add(std::string(row.sp_keyword) + std::to_string(v));
  }
  // The extra byte is the terminating NUL, which bv_len does not count. The block passes to the
  // caller.
  out->bv_val = static_cast<char *>(LDAP_MALLOC(text.size() + 1));
  if (out->bv_val == nullptr) {
    out->bv_len = 0;
    return;
  }
  memcpy(out->bv_val, text.c_str(), text.size() + 1);
  out->bv_len = text.size();
}
