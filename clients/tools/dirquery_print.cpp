// The search client's printers: entries (with their values written to files on request),
// search references, extended and intermediate responses and results, each in the form of the
// LDIF level (the count of -L).
#include "dirquery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace dirquery {

namespace {

constexpr char kSearchReference[] = "# search reference\n";
constexpr char kExtendedResponse[] = "# extended result response\n";
constexpr char kPartialResponse[] = "# extended partial response\n";
constexpr char kSearchResult[] = "# search result\n";
constexpr char kSearchLine[] = "%s: %d\n";
constexpr char kResultLine[] = "result: %d %s\n";
constexpr char kResultOnError[] = "%s (%d)\n";
constexpr char kMatchedOnError[] = "Matched DN: %s\n";
constexpr char kTextOnError[] = "Additional information: %s\n";
constexpr char kReferralOnError[] = "Referral: %s\n";
constexpr char kEntryControlsFailed[] = "print_entry: %d\n";

// A response that does not decode ends the client.
[[noreturn]] void FailParse(LDAP *ld, const char *func, int rc) {
  tool_perror(func, rc, nullptr, nullptr, nullptr, nullptr);
  tool_exit(ld, EXIT_FAILURE);
}

void WriteValue(const char *name, std::string_view value) {
  tool_write_ldif(LDIF_PUT_DETECT, name, value.data(), value.size());
}

// A comment holding "<name>: <value>".
void WriteNamedComment(const char *name, std::string_view value) {
  std::string comment_name = std::string(name) + ": ";
  tool_write_ldif(LDIF_PUT_COMMENT, comment_name.c_str(), value.data(), value.size());
}

// The part of a value file's name that names the attribute. The type comes from the server:
// only the characters of an attribute description stay (letters, digits, "-", ";" and single
// dots), so that the name can neither leave the directory nor climb out of it.
std::string FileNameOfType(std::string_view type) {
  std::string out(type);
  for (size_t i = 0; i < out.size(); i++) {
    unsigned char c = static_cast<unsigned char>(type[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == ';';
    if (c == '.') {
      keep = (i == 0 || type[i - 1] != '.') && (i + 1 == type.size() || type[i + 1] != '.');
    }
    if (!keep) out[i] = '_';
  }
  return out;
}

// Writes one value to a new file of its own in the value directory and prints the URL line
// that names it; a file that cannot be made or written is reported and the value left out.
// The file is created exclusively, readable by its owner only.
void WriteValueFile(const std::string &type, const struct berval &value) {
  const std::string &dir = *settings.tmpdir;
  const std::string pattern = dir + "/dirquery-" + FileNameOfType(type) + "-XXXXXX";
  std::string name = pattern;
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    perror(pattern.c_str());
    return;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    perror(name.c_str());
    close(fd);
    return;
  }
  bool written = value.bv_len == 0 || fwrite(value.bv_val, value.bv_len, 1, fp) == 1;
  if (fclose(fp) != 0) written = false;
  if (!written) {
    perror(name.c_str());
    return;
  }
  std::string url = *settings.urlpre + name.substr(dir.size() + 1);
  tool_write_ldif(LDIF_PUT_URLREF, type.c_str(), url.data(), url.size());
}

// At level 0 a value line; at level 1 and above a comment holding "<name>: <value>".
void WriteValueOrComment(const char *name, std::string_view value) {
  if (ldif == 0) {
    WriteValue(name, value);
  } else {
    WriteNamedComment(name, value);
  }
}

// The OID and data of an extended or intermediate response, at levels 0 and 1.
void WriteResponseName(const char *oid_name, const char *oid, const struct berval *data) {
  if (ldif > 1) return;
  if (oid != nullptr) WriteValueOrComment(oid_name, oid);
  if (data != nullptr && data->bv_val != nullptr) {
    if (ldif == 0) {
      tool_write_ldif(LDIF_PUT_BASE64, "data", data->bv_val, data->bv_len);
    } else {
      WriteNamedComment("data", std::string_view(data->bv_val, data->bv_len));
    }
  }
}

}  // namespace

void print_entry(LDAP *ld, LDAPMessage *entry, int attrsonly) {
  BerElement *ber = nullptr;
  struct berval dn_bv;
  int rc = ldap_get_dn_ber(ld, entry, &ber, &dn_bv);
  if (rc != LDAP_SUCCESS) FailParse(ld, "ldap_get_dn_ber", rc);
  std::string dn(dn_bv.bv_val != nullptr ? dn_bv.bv_val : "", dn_bv.bv_len);
  char *ufn = nullptr;
  if (ldif < 2 || settings.includeufn != 0) ufn = ldap_dn2ufn(dn.c_str());
  if (ldif < 2) tool_write_ldif(LDIF_PUT_COMMENT, nullptr, ufn, ufn != nullptr ? strlen(ufn) : 0);
  WriteValue("dn", dn);

  LDAPControl **ctrls = nullptr;
  rc = ldap_get_entry_controls(ld, entry, &ctrls);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, kEntryControlsFailed, rc);
    ber_free(ber, 0);
    ber_memfree(ufn);
    FailParse(ld, "ldap_get_entry_controls", rc);
  }
  if (ctrls != nullptr) {
    tool_print_ctrls(ld, ctrls);
    ldap_controls_free(ctrls);
  }
  if (settings.includeufn != 0) {
    tool_write_ldif(LDIF_PUT_DETECT, "ufn", ufn, ufn != nullptr ? strlen(ufn) : 0);
  }
  ber_memfree(ufn);

  struct berval attr;
  BervalArray vals = nullptr;
  while (ldap_get_attribute_ber(ld, entry, ber, &attr, attrsonly != 0 ? nullptr : &vals) ==
             LDAP_SUCCESS &&
         attr.bv_val != nullptr) {
    std::string type(attr.bv_val, attr.bv_len);
    if (attrsonly != 0) {
      tool_write_ldif(LDIF_PUT_EMPTY, type.c_str(), nullptr, 0);
      continue;
    }
    for (BervalArray v = vals; v != nullptr && v->bv_val != nullptr; v++) {
      if (settings.vals2tmp > 1 ||
          (settings.vals2tmp != 0 && ldif_is_not_printable(v->bv_val, v->bv_len) != 0)) {
        WriteValueFile(type, *v);
      } else {
        tool_write_ldif(LDIF_PUT_DETECT, type.c_str(), v->bv_val, v->bv_len);
      }
    }
    ber_memfree(vals);
    vals = nullptr;
  }
  ber_free(ber, 0);
}

void print_reference(LDAP *ld, LDAPMessage *reference) {
  if (ldif < 2) fputs(kSearchReference, stdout);
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;
  int rc = ldap_parse_reference(ld, reference, &refs, &ctrls, 0);
  if (rc != LDAP_SUCCESS) FailParse(ld, "ldap_parse_reference", rc);
  for (char **ref = refs; ref != nullptr && *ref != nullptr; ref++)
    WriteValueOrComment("ref", *ref);
  ldap_charray_free(refs);
  if (ctrls != nullptr) {
    tool_print_ctrls(ld, ctrls);
    ldap_controls_free(ctrls);
  }
}

void print_extended(LDAP *ld, LDAPMessage *extended) {
  if (ldif < 2) fputs(kExtendedResponse, stdout);
  char *oid = nullptr;
  struct berval *data = nullptr;
  int rc = ldap_parse_extended_result(ld, extended, &oid, &data, 0);
  if (rc != LDAP_SUCCESS) FailParse(ld, "ldap_parse_extended_result", rc);
  WriteResponseName("extended", oid, data);
  ber_memfree(oid);
  if (data != nullptr) ber_bvfree(data);
  print_result(ld, extended, false);
}

void print_partial(LDAP *ld, LDAPMessage *partial) {
  if (ldif < 2) fputs(kPartialResponse, stdout);
  char *oid = nullptr;
  struct berval *data = nullptr;
  LDAPControl **ctrls = nullptr;
  int rc = ldap_parse_intermediate(ld, partial, &oid, &data, &ctrls, 0);
  if (rc != LDAP_SUCCESS) FailParse(ld, "ldap_parse_intermediate", rc);
  WriteResponseName("partial", oid, data);
  ber_memfree(oid);
  if (data != nullptr) ber_bvfree(data);
  if (ctrls != nullptr) {
    tool_print_ctrls(ld, ctrls);
    ldap_controls_free(ctrls);
  }
}

int print_result(LDAP *ld, LDAPMessage *result, bool search) {
  if (search) {
    if (ldif < 2) fputs(kSearchResult, stdout);
    if (ldif == 0) printf(kSearchLine, "search", ldap_msgid(result));
  }
  int err = LDAP_OTHER;
  char *matched = nullptr;
  char *text = nullptr;
  char **refs = nullptr;
  LDAPControl **ctrls = nullptr;
  int rc = ldap_parse_result(ld, result, &err, &matched, &text, &refs, &ctrls, 0);
  if (rc != LDAP_SUCCESS) FailParse(ld, "ldap_parse_result", rc);

  if (ldif == 0) {
    printf(kResultLine, err, ldap_err2string(err));
  } else if (err != LDAP_SUCCESS) {
    fprintf(stderr, kResultOnError, ldap_err2string(err), err);
  }
  if (matched != nullptr && *matched != '\0') {
    if (ldif == 0) {
      WriteValue("matchedDN", matched);
    } else {
      fprintf(stderr, kMatchedOnError, matched);
    }
  }
  if (text != nullptr && *text != '\0') {
    if (ldif != 0) {
      fprintf(stderr, kTextOnError, text);
    } else if (err == LDAP_PARTIAL_RESULTS) {
      // The referrals of a version 2 server come as lines of the text.
      std::string_view rest = text;
      for (;;) {
        size_t nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        tool_write_ldif(LDIF_PUT_PLAIN, "text", piece.data(), piece.size());
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else {
      tool_write_ldif(LDIF_PUT_PLAIN, "text", text, strlen(text));
    }
  }
  for (char **ref = refs; ref != nullptr && *ref != nullptr; ref++) {
    if (ldif == 0) {
      WriteValue("ref", *ref);
    } else {
      fprintf(stderr, kReferralOnError, *ref);
    }
  }
  pr_morePagedResults = 0;
  if (ctrls != nullptr) {
    tool_print_ctrls(ld, ctrls);
    ldap_controls_free(ctrls);
  }
  ber_memfree(matched);
  ber_memfree(text);
  ldap_charray_free(refs);
  return err;
}

}  // namespace dirquery
