// Printing LDAPDN and LDAPRDN structures as text in the LDAPv3, LDAPv2, DCE, user-friendly
// (UFN) and Active Directory canonical forms. Every printer makes two passes: a length pass
// that also checks that each value can be written in the form, then one exact allocation and
// the output pass, which cannot fail once the length pass succeeded.
#include <cstring>

#include "dn_escape.h"
#include "text_chars.h"
#include "vds/ldap.h"
#include "vds/unicode.h"

namespace ldap_dn_escape {
namespace {

using textchars::kUpperHex;

bool EscapedAnywhere(unsigned char c) { return c != 0 && std::strchr("\\,;+<>=\"", c) != nullptr; }
bool EscapedFirst(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#';
}
bool EscapedLast(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The special bytes of the LDAPv3 and LDAPv2 forms, by position in the value.
bool NeedsEscape(const unsigned char *s, ber_len_t i, ber_len_t n) {
  const unsigned char c = s[i];
  return EscapedAnywhere(c) || (i == 0 && EscapedFirst(c)) || (i + 1 == n && EscapedLast(c));
}

// The length of the valid UTF-8 sequence that starts at s[i] (lead byte 0x80 or above), or 0
// for an invalid lead byte, an overlong form, a wrong following byte or a cut-off sequence.
ber_len_t Utf8SequenceLength(const unsigned char *s, ber_len_t i, ber_len_t n) {
  const int cl = ldap_utf8_lentab[s[i] ^ 0x80];
  if (cl == 0 || i + cl > n) return 0;
  if (cl >= 3 && (s[i + 1] & ldap_utf8_mintab[s[i] & 0x1f]) == 0) return 0;
  for (int k = 1; k < cl; k++)
    if ((s[i + k] & 0xc0) != 0x80) return 0;
  return static_cast<ber_len_t>(cl);
}

// The output of one value: counts every byte and writes it when there is somewhere to write.
// The length pass and the output pass of each escaper are one walk over the value, run once
// without and once with an output, so they cannot disagree.
class Sink {
 public:
  explicit Sink(char *out) : out_(out) {}
  void Put(unsigned char c) {
    if (out_ != nullptr) out_[n_] = static_cast<char>(c);
    n_++;
  }
  void PutHexEscape(unsigned char c) {
    Put('\\');
    Put(static_cast<unsigned char>(kUpperHex[c >> 4]));
    Put(static_cast<unsigned char>(kUpperHex[c & 0x0f]));
  }
  ber_len_t size() const { return n_; }

 private:
  char *out_;
  ber_len_t n_ = 0;
};

// LDAPv3: '\' and two hexadecimal digits for the special bytes, a NUL, and (unless raw UTF-8 is
// asked for) every byte of a multi-byte character; a value that is not valid UTF-8 is refused.
int WalkLdapV3(const berval *val, unsigned flags, Sink &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(val->bv_val);
  const ber_len_t n = val->bv_len;
  for (ber_len_t i = 0; i < n;) {
    if (s[i] >= 0x80) {
      const ber_len_t cl = Utf8SequenceLength(s, i, n);
      if (cl == 0) return -1;
      for (ber_len_t k = 0; k < cl; k++) {
        if (flags & LDAP_DN_RAW_UTF8)
          out.Put(s[i + k]);
        else
          out.PutHexEscape(s[i + k]);
      }
      i += cl;
    } else {
      if (s[i] == 0 || NeedsEscape(s, i, n))
        out.PutHexEscape(s[i]);
      else
        out.Put(s[i]);
      i++;
    }
  }
  return 0;
}

}  // namespace

int strval2strlen(const berval *val, unsigned flags, ber_len_t *len) {
  Sink count(nullptr);
  if (WalkLdapV3(val, flags, count) != 0) return -1;
  *len = count.size();
  return 0;
}

void strval2str(const berval *val, char *str, unsigned flags, ber_len_t *len) {
  Sink out(str);
  WalkLdapV3(val, flags, out);
  *len = out.size();
}

ber_len_t binval2hexstr(const berval *val, char *str) {
  ber_len_t o = 0;
  str[o++] = '#';
  for (ber_len_t i = 0; i < val->bv_len; i++) {
    const auto c = static_cast<unsigned char>(val->bv_val[i]);
    str[o++] = kUpperHex[c >> 4];
    str[o++] = kUpperHex[c & 0x0f];
  }
  return o;
}

}  // namespace ldap_dn_escape

namespace {

using namespace ldap_dn_escape;

// LDAPv2: a backslash before the byte itself, for the bytes the LDAPv3 form also escapes.
int WalkLdapV2(const berval *val, unsigned flags, Sink &out) {
  if (flags & AVA_KIND_NONPRINTABLE) return -1;
  const auto *s = reinterpret_cast<const unsigned char *>(val->bv_val);
  for (ber_len_t i = 0; i < val->bv_len; i++) {
    if (NeedsEscape(s, i, val->bv_len)) out.Put('\\');
    out.Put(s[i]);
  }
  return 0;
}

bool IsDceSpecial(unsigned char c) { return c == '/' || c == ',' || c == '='; }

// DCE: a backslash before '/', ',' and '='.
int WalkDce(const berval *val, unsigned flags, Sink &out) {
  if (flags & AVA_KIND_NONPRINTABLE) return -1;
  const auto *s = reinterpret_cast<const unsigned char *>(val->bv_val);
  for (ber_len_t i = 0; i < val->bv_len; i++) {
    if (IsDceSpecial(s[i])) out.Put('\\');
    out.Put(s[i]);
  }
  return 0;
}

// Active Directory: the DCE escapes for single-byte characters; multi-byte characters are
// copied whole, and only invalid lead bytes and overlong forms are refused.
int WalkAd(const berval *val, unsigned, Sink &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(val->bv_val);
  const ber_len_t n = val->bv_len;
  for (ber_len_t i = 0; i < n;) {
    if (s[i] >= 0x80) {
      const ber_len_t cl = static_cast<ber_len_t>(ldap_utf8_lentab[s[i] ^ 0x80]);
      if (cl == 0) return -1;
      if (cl >= 3 && i + 1 < n && (s[i + 1] & ldap_utf8_mintab[s[i] & 0x1f]) == 0) return -1;
      const ber_len_t take = cl < n - i ? cl : n - i;
      for (ber_len_t k = 0; k < take; k++) out.Put(s[i + k]);
      i += take;
    } else {
      if (IsDceSpecial(s[i])) out.Put('\\');
      out.Put(s[i]);
      i++;
    }
  }
  return 0;
}

// The escaping walk of a form over one value (flags are the call's and the AVA's combined).
using ValueWalk = int (*)(const berval *val, unsigned flags, Sink &out);

// What distinguishes the forms when one RDN is written.
struct RdnLayout {
  ValueWalk walk;
  bool typed;           // "type=value" rather than the value alone
  bool ufn_separators;  // " + " between AVAs and ", " after the RDN, instead of one byte
};

bool LayoutOf(unsigned form, RdnLayout *layout) {
  switch (form) {
    case LDAP_DN_SYNTAX_V3: *layout = {WalkLdapV3, true, false}; return true;
    case LDAP_DN_SYNTAX_V2: *layout = {WalkLdapV2, true, false}; return true;
    case LDAP_DN_SYNTAX_DCE: *layout = {WalkDce, true, false}; return true;
    case LDAP_DN_SYNTAX_UFN: *layout = {WalkLdapV3, false, true}; return true;
    case LDAP_DN_SYNTAX_ADC: *layout = {WalkAd, false, false}; return true;
    default: return false;
  }
}

bool IsBinary(const LDAPAVA *ava) { return (ava->ava_flags & AVA_KIND_BINARY) != 0; }

// The length of one RDN with its separators: the length pass of every form. 0 or -1.
int RdnLength(LDAPRDN rdn, unsigned flags, const RdnLayout &layout, ber_len_t *len) {
  ber_len_t l = 0;
  for (int i = 0; rdn[i] != nullptr; i++) {
    const LDAPAVA *ava = rdn[i];
    if (layout.typed) l += ava->ava_attr.bv_len + 1;
    if (IsBinary(ava)) {
      l += 2 * ava->ava_value.bv_len + 1;
    } else {
      Sink count(nullptr);
      if (layout.walk(&ava->ava_value, flags | ava->ava_flags, count) != 0) return -1;
      l += count.size();
    }
    l += layout.ufn_separators ? (rdn[i + 1] != nullptr ? 3 : 2) : 1;
  }
  *len = l;
  return 0;
}

// Writes "[type=]value" of one AVA at out; returns the bytes written.
ber_len_t WriteAva(const LDAPAVA *ava, char *out, unsigned flags, const RdnLayout &layout) {
  ber_len_t o = 0;
  if (layout.typed) {
    std::memcpy(out, ava->ava_attr.bv_val, ava->ava_attr.bv_len);
    o = ava->ava_attr.bv_len;
    out[o++] = '=';
  }
  if (IsBinary(ava)) {
    o += binval2hexstr(&ava->ava_value, out + o);
  } else {
    Sink value(out + o);
    layout.walk(&ava->ava_value, flags | ava->ava_flags, value);
    o += value.size();
  }
  return o;
}

// Leaf-first forms (LDAPv3, LDAPv2, UFN): each AVA followed by its separator.
ber_len_t WriteRdnLeafFirst(LDAPRDN rdn, char *out, unsigned flags, const RdnLayout &layout) {
  ber_len_t o = 0;
  for (int i = 0; rdn[i] != nullptr; i++) {
    o += WriteAva(rdn[i], out + o, flags, layout);
    const bool more = rdn[i + 1] != nullptr;
    const char *sep = layout.ufn_separators ? (more ? " + " : ", ") : (more ? "+" : ",");
    const ber_len_t sl = std::strlen(sep);
    std::memcpy(out + o, sep, sl);
    o += sl;
  }
  return o;
}

// Root-first forms (DCE, Active Directory): each AVA preceded by '/' when it is the first of
// its RDN, else by ','; with no_first_separator the RDN's first AVA gets none.
ber_len_t WriteRdnRootFirst(LDAPRDN rdn, char *out, unsigned flags, const RdnLayout &layout,
                            bool no_first_separator) {
  ber_len_t o = 0;
  for (int i = 0; rdn[i] != nullptr; i++) {
    if (i > 0)
      out[o++] = ',';
    else if (!no_first_separator)
      out[o++] = '/';
    o += WriteAva(rdn[i], out + o, flags, layout);
  }
  return o;
}

// A domain component: an RDN of one printable-string AVA whose type is "dc" in any case.
bool IsDomainComponent(LDAPRDN rdn) {
  const LDAPAVA *ava = rdn[0];
  if (ava == nullptr || rdn[1] != nullptr || (ava->ava_flags & AVA_KIND_STRING) == 0) return false;
  const berval &t = ava->ava_attr;
  return t.bv_len == 2 && (t.bv_val[0] | 0x20) == 'd' && (t.bv_val[1] | 0x20) == 'c';
}

// The index of the first RDN of the run of domain components that ends the DN, or -1.
int TrailingDomainStart(LDAPDN dn, int n) {
  int k = n;
  while (k > 0 && IsDomainComponent(dn[k - 1])) k--;
  return k == n ? -1 : k;
}

// Writes the values of RDNs k to n-1 unescaped, joined with '.'; returns the bytes written.
ber_len_t WriteDomain(LDAPDN dn, int k, int n, char *out) {
  ber_len_t o = 0;
  for (int i = k; i < n; i++) {
    if (i > k) out[o++] = '.';
    const berval &v = dn[i][0]->ava_value;
    if (v.bv_len != 0) std::memcpy(out + o, v.bv_val, v.bv_len);  // an empty value may have no bytes
    o += v.bv_len;
  }
  return o;
}

// The string wrappers hand out only the text; form bits of 0xF0 are refused at once.
template <typename T>
int PrintToString(T structure, char **str, unsigned flags, int (*print)(T, berval *, unsigned)) {
  BER_ASSERT(str != nullptr);
  *str = nullptr;
  if ((flags & LDAP_DN_SYNTAX_MASK) == LDAP_DN_SYNTAX_MASK) return LDAP_PARAM_ERROR;
  berval bv;
  const int rc = print(structure, &bv, flags);
  *str = bv.bv_val;
  return rc;
}

char *NewEmptyString(void *ctx) {
  char *s = static_cast<char *>(ber_memalloc_x(1, ctx));
  if (s != nullptr) *s = '\0';
  return s;
}

}  // namespace

int ldap_dn2bv_x(LDAPDN dn, berval *bv, unsigned flags, void *ctx) {
  BER_ASSERT(bv != nullptr);
  int rc = LDAP_ENCODING_ERROR;
  BER_BVZERO(bv);
  ldap_log_printf(nullptr, LDAP_DEBUG_ARGS, "=> ldap_dn2bv(%u)\n", flags);

  if (dn == nullptr) {
    bv->bv_val = NewEmptyString(ctx);
    return bv->bv_val != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
  }
  const unsigned form = flags & LDAP_DN_SYNTAX_MASK;
  RdnLayout layout;
  if (!LayoutOf(form, &layout)) return LDAP_PARAM_ERROR;  // the LDAP form only parses
  // A DN checked in skip mode holds no RDN: it prints as the empty DN (the separator cuts
  // below need at least one RDN).
  if (dn[0] == nullptr) {
    bv->bv_val = NewEmptyString(ctx);
    return bv->bv_val != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
  }

  int n = 0;
  ber_len_t len = 0;
  for (; dn[n] != nullptr; n++) {
    ber_len_t rl = 0;
    if (RdnLength(dn[n], flags, layout, &rl) != 0) return LDAP_ENCODING_ERROR;
    len += rl;
  }
  char *out = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (out == nullptr) {
    rc = LDAP_NO_MEMORY;
    goto done;
  }

  {
    ber_len_t o = 0;
    switch (form) {
      case LDAP_DN_SYNTAX_V3:
      case LDAP_DN_SYNTAX_V2:
        for (int i = 0; i < n; i++) o += WriteRdnLeafFirst(dn[i], out + o, flags, layout);
        BER_ASSERT(o == len);
        o--;  // the separator after the last RDN
        break;
      case LDAP_DN_SYNTAX_DCE:
        for (int i = n - 1; i >= 0; i--) o += WriteRdnRootFirst(dn[i], out + o, flags, layout, false);
        BER_ASSERT(o == len);
        break;
      case LDAP_DN_SYNTAX_UFN: {
        const int k = TrailingDomainStart(dn, n);
        for (int i = 0; i < (k < 0 ? n : k); i++) o += WriteRdnLeafFirst(dn[i], out + o, flags, layout);
        if (k < 0)
          o -= 2;  // the ", " after the last RDN
        else
          o += WriteDomain(dn, k, n, out + o);
        break;
      }
      case LDAP_DN_SYNTAX_ADC: {
        if (n > 1 && IsDomainComponent(dn[n - 1])) {
          const int k = TrailingDomainStart(dn, n);
          o = WriteDomain(dn, k, n, out);
          for (int i = k - 1; i >= 0; i--) o += WriteRdnRootFirst(dn[i], out + o, flags, layout, false);
          if (k == 0) out[o++] = '/';
        } else {
          if (flags & LDAP_DN_STRICT) {
            ber_memfree_x(out, ctx);
            rc = LDAP_ENCODING_ERROR;
            goto done;
          }
          for (int i = n - 1; i >= 0; i--)
            o += WriteRdnRootFirst(dn[i], out + o, flags, layout, i == n - 1);
          out[o++] = '/';
        }
        break;
      }
    }
    BER_ASSERT(o <= len);
    out[o] = '\0';
    bv->bv_val = out;
    bv->bv_len = o;
    rc = LDAP_SUCCESS;
  }

done:
  ldap_log_printf(nullptr, LDAP_DEBUG_ARGS, "<= ldap_dn2bv(%s)=%d %s\n",
                  bv->bv_val != nullptr ? bv->bv_val : "", rc,
                  rc != LDAP_SUCCESS ? ldap_err2string(rc) : "");
  return rc;
}

int ldap_dn2bv(LDAPDN dn, berval *bv, unsigned flags) { return ldap_dn2bv_x(dn, bv, flags, nullptr); }

int ldap_dn2str(LDAPDN dn, char **str, unsigned flags) {
  return PrintToString(dn, str, flags, ldap_dn2bv);
}

int ldap_rdn2bv_x(LDAPRDN rdn, berval *bv, unsigned flags, void *ctx) {
  BER_ASSERT(bv != nullptr);
  BER_BVZERO(bv);
  if (rdn == nullptr) {
    bv->bv_val = NewEmptyString(ctx);
    return bv->bv_val != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
  }
  const unsigned form = flags & LDAP_DN_SYNTAX_MASK;
  RdnLayout layout;
  if (!LayoutOf(form, &layout)) return LDAP_PARAM_ERROR;  // the LDAP form only parses
  ber_len_t len = 0;
  if (RdnLength(rdn, flags, layout, &len) != 0) return LDAP_DECODING_ERROR;
  char *out = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (out == nullptr) return LDAP_NO_MEMORY;

  ber_len_t o;
  if (form == LDAP_DN_SYNTAX_DCE || form == LDAP_DN_SYNTAX_ADC) {
    o = WriteRdnRootFirst(rdn, out, flags, layout, true);
  } else {
    o = WriteRdnLeafFirst(rdn, out, flags, layout);
    o -= layout.ufn_separators ? 2 : 1;
  }
  BER_ASSERT(o <= len);
  out[o] = '\0';
  bv->bv_val = out;
  bv->bv_len = o;
  return LDAP_SUCCESS;
}

int ldap_rdn2bv(LDAPRDN rdn, berval *bv, unsigned flags) {
  return ldap_rdn2bv_x(rdn, bv, flags, nullptr);
}

int ldap_rdn2str(LDAPRDN rdn, char **str, unsigned flags) {
  return PrintToString(rdn, str, flags, ldap_rdn2bv);
}
