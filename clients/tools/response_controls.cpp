// Printing the controls of responses: a "control" line for each, and the printers of the known
// ones, which also keep the paging and windowing state the search client reads.
#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <vds/util.h>

namespace {

using Printer = int (*)(LDAP *ld, LDAPControl *ctrl);

// The known response controls, with the tool kinds that expect them (not consulted).
constexpr struct {
  const char *oid;
  int mask;
  Printer printer;
} response_control_printers[] = {
    {"1.3.6.1.1.13.1", TOOL_KIND_ALL, print_preread},
    {"1.3.6.1.1.13.2", TOOL_KIND_ALL, print_postread},
    {"1.2.840.113556.1.4.319", TOOL_KIND_SEARCH, print_paged_results},
    {"1.3.6.1.4.1.42.2.27.8.5.1", TOOL_KIND_ALL, print_ppolicy},
    {"1.2.840.113556.1.4.474", TOOL_KIND_SEARCH, print_sss},
    {"2.16.840.1.113730.3.4.10", TOOL_KIND_SEARCH, print_vlv},
    {"1.3.6.1.4.1.4203.666.5.16", TOOL_KIND_SEARCH, print_deref},
    {"1.3.6.1.4.1.4203.666.5.17", TOOL_KIND_ALL, print_whatfailed},
};

// The base64 text of bytes; empty for none.
std::string Base64(const char *bytes, ber_len_t len) {
  // No bytes and a NULL pointer both give an empty text, which callers read as nothing to show.
  if (bytes == nullptr || len == 0) return "";
  // Every three bytes, or the shorter rest at the end, become four characters, and one more place
  // is kept for a closing NUL: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the unused tail,
  // or the whole text when the encoder reports no length.
  std::string text(4 * ((len + 2) / 3) + 1, '\0');
  int n = lutil_b64_ntop(reinterpret_cast<const unsigned char *>(bytes), len, text.data(),
                         text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// A NULL record counts as no bytes; print_vlv passes one when the response carried no context.
std::string Base64(const struct berval *bv) {
  return bv != nullptr ? Base64(bv->bv_val, bv->bv_len) : "";
}

// A printer's result line: in LDIF mode the comment "<name>: <text>", else the value line.
void WriteResult(const char *name, const std::string &text) {
  if (ldif != 0) {
    std::string comment_name = std::string(name) + ": ";
    tool_write_ldif(LDIF_PUT_COMMENT, comment_name.c_str(), text.data(), text.size());
  } else {
    tool_write_ldif(LDIF_PUT_DETECT, name, text.data(), text.size());
  }
}

// A blank between parts of a text once something precedes.
const char *Separator(const std::string &text) { return text.empty() ? "" : " "; }

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Output stops at 1023 characters plus the NUL, so a longer text is cut. The return copies buf
  // into a string, so nothing refers to the stack afterwards.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// Writes the generic line, then hands the control to the printer whose OID matches exactly. A
// paged-results control that is not critical and holds the bytes 30 05 02 01 00 04 00 gives
// "1.2.840.113556.1.4.319 false MAUCAQAEAA==", with ": " in front in LDIF mode.
void tool_print_ctrls(LDAP *ld, LDAPControl **ctrls) {
  for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
    LDAPControl *ctrl = *c;
    if (ctrl->ldctl_oid == nullptr) continue;
    std::string text = ldif != 0 ? ": " : "";
    text += ctrl->ldctl_oid;
    text += ctrl->ldctl_critical != 0 ? " true" : " false";
    if (ctrl->ldctl_value.bv_val != nullptr) {
      std::string value = Base64(&ctrl->ldctl_value);
      if (!value.empty()) text += " " + value;
    }
    // From ldif 2 upwards the generic line is left out, but the lookup below still runs: the
    // printers must see the control to update the paging and windowing state.
    if (ldif < 2) {
      tool_write_ldif(ldif != 0 ? LDIF_PUT_COMMENT : LDIF_PUT_DETECT, "control", text.data(),
                      text.size());
    }
    for (const auto &row : response_control_printers) {
      if (strcmp(row.oid, ctrl->ldctl_oid) == 0) {
        // The result is ignored, so a control that fails to decode does not keep the following
        // ones from being printed.
        row.printer(ld, ctrl);
        break;
      }
    }
  }
}

// Decodes a SEQUENCE of an entry's DN and its attributes, each a type with a SET of values. The
// parameter what is only the label of the "==>" and "<==" lines; the closing one appears only
// after the whole entry was decoded.
int print_prepostread(LDAP *, LDAPControl *ctrl, struct berval *what) {
  std::string name(what->bv_val, what->bv_len);
  tool_write_ldif(LDIF_PUT_COMMENT, "==> ", name.data(), name.size());
  BerElement *ber = ber_init(&ctrl->ldctl_value);
  if (ber == nullptr) return 1;
  struct berval dn;
  // "m" yields a pointer into the element's own buffer, so dn, like type below, is valid only
  // until ber_free and is not freed by itself.
  if (ber_scanf(ber, "{m", &dn) == LBER_ERROR) {
    ber_free(ber, 1);
    return 1;
  }
  tool_write_ldif(LDIF_PUT_DETECT, "dn", dn.bv_val, dn.bv_len);
  ber_len_t len;
  char *end;
  for (ber_tag_t tag = ber_first_element(ber, &len, &end); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, end)) {
    struct berval type;
    BervalArray values = nullptr;
    // Unlike "m", "W" allocates the array and its values, hence the ber_bvarray_free at the end of
    // each round. If the scan fails, ber_scanf has already released them.
    if (ber_scanf(ber, "{m[W]}", &type, &values) == LBER_ERROR) {
      ber_free(ber, 1);
      return 1;
    }
    std::string attr(type.bv_val, type.bv_len);
    std::string comment_name = attr + ": ";
    for (BervalArray v = values; v != nullptr && v->bv_val != nullptr; v++) {
      if (ldif != 0) {
        tool_write_ldif(LDIF_PUT_COMMENT, comment_name.c_str(), v->bv_val, v->bv_len);
      } else {
        tool_write_ldif(LDIF_PUT_DETECT, attr.c_str(), v->bv_val, v->bv_len);
      }
    }
    ber_bvarray_free(values);
  }
  ber_free(ber, 1);
  tool_write_ldif(LDIF_PUT_COMMENT, "<== ", name.data(), name.size());
  return 0;
}

int print_preread(LDAP *ld, LDAPControl *ctrl) {
  struct berval name = BER_BVC("preread");
  return print_prepostread(ld, ctrl, &name);
}

int print_postread(LDAP *ld, LDAPControl *ctrl) {
  struct berval name = BER_BVC("postread");
  return print_prepostread(ld, ctrl, &name);
}

int print_paged_results(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t estimate = 0;
  // The cookie of the previous page is released and cleared before parsing, so a failed parse
  // cannot leave pr_cookie pointing at freed memory.
  ber_memfree(pr_cookie.bv_val);
  pr_cookie = {0, nullptr};
  if (ldap_parse_pageresponse_control(ld, ctrl, &estimate, &pr_cookie) != LDAP_SUCCESS)
    return 1;
  std::string text;
  if (estimate > 0) text = Format("estimate=%d", estimate);
  std::string cookie = Base64(&pr_cookie);
  // A non-empty cookie means the server has further pages. The flag is only ever raised here, not
  // lowered on the last page.
  if (!cookie.empty()) pr_morePagedResults = 1;
  // An estimate of 5 and the cookie bytes "ab" give "estimate=5 cookie=YWI="; without an estimate
  // the text starts at "cookie=". Only this text is encoded; pr_cookie keeps the raw bytes.
  text += Format("%scookie=%s", Separator(text), cookie.c_str());
  WriteResult("pagedresults", text);
  return 0;
}

int print_sss(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t code = 0;
  char *attribute = nullptr;
  if (ldap_parse_sortresponse_control(ld, ctrl, &code, &attribute) != LDAP_SUCCESS) return 1;
  std::string text = Format("(%d) %s%s%s", code, ldap_err2string(code),
                            attribute != nullptr ? " " : "",
                            attribute != nullptr ? attribute : "");
  // Format has already copied the attribute name into text, so it can go now.
  ber_memfree(attribute);
  WriteResult("sortResult", text);
  return 0;
}

int print_vlv(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t code = 0;
  // The old context is freed and the pointer cleared first, since the parse may fail without
  // storing a new one.
  if (vlvContext != nullptr) ber_bvfree(vlvContext);
  vlvContext = nullptr;
  if (ldap_parse_vlvresponse_control(ld, ctrl, &vlvPos, &vlvCount, &vlvContext, &code) !=
      LDAP_SUCCESS)
    return 1;
  std::string context = Base64(vlvContext);
  WriteResult("vlvResult", Format("pos=%d count=%d context=%s (%d) %s", vlvPos, vlvCount,
                                  context.c_str(), code, ldap_err2string(code)));
  return 0;
}

int print_ppolicy(LDAP *ld, LDAPControl *ctrl) {
  // -1 stands for a field the response did not carry, so a zero is still printed: expire -1 with
  // grace 0 gives "grace=0".
  ber_int_t expire = -1, grace = -1;
  LDAPPasswordPolicyError error = PP_noError;
  int rc = ldap_parse_passwordpolicy_control(ld, ctrl, &expire, &grace, &error);
  if (rc != LDAP_SUCCESS) return rc;
  std::string text;
  if (expire != -1) text = Format("expire=%d", expire);
  if (grace != -1) text += Format("%sgrace=%d", Separator(text), grace);
  if (error != PP_noError) {
    text += Format("%serror=%d (%s)", Separator(text), static_cast<int>(error),
                   ldap_passwordpolicy_err2txt(error));
  }
  WriteResult("ppolicy", text);
  return 0;
}

// Builds one comment per result in two passes, measuring and then writing. Both must make the same
// choice of encoding and count the same punctuation, or the block would be too small. Attribute
// "member" with value "cn=a" and one pair uid, "joe" measures 13 + 10 = 23 and reads "member:
// <uid=joe>;cn=a" plus a newline.
int print_deref(LDAP *ld, LDAPControl *ctrl) {
  DerefResult *results = nullptr;
  int rc = ldap_parse_derefresponse_control(ld, ctrl, &results);
  if (rc != LDAP_SUCCESS) return rc;
  for (DerefResult *dr = results; dr != nullptr; dr = dr->dr_next) {
    // The text is sized for its contents first, then written into one block.
    ber_len_t size = strlen(dr->dr_derefattr) + 2 + dr->dr_derefval.bv_len + 1;
    for (DerefValue *dv = dr->dr_attrvals; dv != nullptr; dv = dv->dv_next) {
      for (BervalArray v = dv->dv_vals; v != nullptr && v->bv_val != nullptr; v++) {
        bool encode = ldif_is_not_printable(v->bv_val, v->bv_len) != 0;
        ber_len_t value_len = encode ? 4 * ((v->bv_len + 2) / 3) : v->bv_len;
        size += 1 + strlen(dv->dv_type) + (encode ? 1 : 0) + 1 + value_len + 2;
      }
    }
    // The extra byte is for the NUL that the last lutil_strcopy writes; it is not part of the
    // length passed on.
    char *text = static_cast<char *>(ber_memalloc(size + 1));
    if (text == nullptr) {
      ldap_derefresponse_free(results);
      return LDAP_NO_MEMORY;
    }
    char *p = lutil_strcopy(text, dr->dr_derefattr);
    p = lutil_strcopy(p, ": ");
    for (DerefValue *dv = dr->dr_attrvals; dv != nullptr; dv = dv->dv_next) {
      for (BervalArray v = dv->dv_vals; v != nullptr && v->bv_val != nullptr; v++) {
        bool encode = ldif_is_not_printable(v->bv_val, v->bv_len) != 0;
        p = lutil_strcopy(p, "<");
        p = lutil_strcopy(p, dv->dv_type);
        // As in LDIF, a second mark before the value tells that it is base64: "<type:=...>"
        // against "<type=...>".
        if (encode) p = lutil_strcopy(p, ":");
        p = lutil_strcopy(p, "=");
        if (encode) {
          p = lutil_strcopy(p, Base64(v).c_str());
        } else {
          // Values are counted bytes, so they are copied by length and p is moved by hand.
          memcpy(p, v->bv_val, v->bv_len);
          p += v->bv_len;
        }
        p = lutil_strcopy(p, ">;");
      }
    }
    memcpy(p, dr->dr_derefval.bv_val, dr->dr_derefval.bv_len);
    p += dr->dr_derefval.bv_len;
    p = lutil_strcopy(p, "\n");
    tool_write_ldif(LDIF_PUT_COMMENT, nullptr, text, static_cast<ber_len_t>(p - text));
    ber_memfree(text);
  }
  ldap_derefresponse_free(results);
  return 0;
}

int print_whatfailed(LDAP *, LDAPControl *ctrl) {
  BerElement *ber = ber_init(&ctrl->ldctl_value);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  char **oids = nullptr;
  // "v" allocates a NULL-terminated vector of strings, freed below along with them. A value that
  // does not decode prints nothing and still returns 0.
  if (ber_scanf(ber, "v", &oids) != LBER_ERROR) {
    tool_write_ldif(LDIF_PUT_COMMENT, " what failed:", nullptr, 0);
    for (char **oid = oids; oid != nullptr && *oid != nullptr; oid++)
      tool_write_ldif(LDIF_PUT_COMMENT, nullptr, *oid, strlen(*oid));
    ber_memvfree(reinterpret_cast<void **>(oids));
  }
  ber_free(ber, 1);
  return 0;
}
