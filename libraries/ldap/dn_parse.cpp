// Parsing DN and RDN text into LDAPDN / LDAPRDN / LDAPAVA, in the tolerant LDAP form, the
// LDAPv3 form, the LDAPv2 form and the DCE form. The RDN parser is a character state machine;
// each attribute value is read by one of five value readers chosen by its first character and
// the form. In skip mode the same checks run and nothing is allocated.
#include <cstring>

#include "text_chars.h"
#include "ldap-int.h"

namespace {

using namespace textchars;

constexpr int kDnWorkSlots = 32;   // RDNs held in the parser's own storage
constexpr int kRdnWorkSlots = 8;   // AVAs held in the parser's own storage

// A value reader failed because a copy could not be allocated; the RDN parser still reports a
// decoding error.
constexpr int kReaderNoMemory = -10;

enum class AttrKind { Descriptor, Oid };

enum RdnState {
  ST_AVA_START,
  ST_TYPE_OID,
  ST_TYPE_DESCR,
  ST_EQUALS,
  ST_VALUE_STRING,
  ST_VALUE_QUOTED,
  ST_VALUE_V2,
  ST_VALUE_HEX,
  ST_AVA_DONE,
};

unsigned Form(unsigned flags) { return flags & LDAP_DN_SYNTAX_MASK; }
bool IsStrict(unsigned flags) { return (flags & LDAP_DN_STRICT) != 0; }
bool IsSkip(unsigned flags) { return (flags & LDAP_DN_SKIP) != 0; }
bool IsParseForm(unsigned form) {
  return form == LDAP_DN_SYNTAX_LDAP || form == LDAP_DN_SYNTAX_V3 || form == LDAP_DN_SYNTAX_V2 ||
         form == LDAP_DN_SYNTAX_DCE;
}

// Spaces at the start of an AVA and around '=' that the strict-space flags refuse.
bool RefusesSpaces(unsigned flags, unsigned strict_bits) {
  return Form(flags) != LDAP_DN_SYNTAX_V2 && (flags & strict_bits) != 0;
}

bool IsRdnSeparator(unsigned form, char c) {
  switch (form) {
    case LDAP_DN_SYNTAX_V3: return c == ',';
    case LDAP_DN_SYNTAX_DCE: return c == '/';
    default: return c == ',' || c == ';';
  }
}

bool IsAvaSeparator(unsigned form, char c) {
  return form == LDAP_DN_SYNTAX_DCE ? c == ',' : c == '+';
}

// Bytes that str2strval accepts after a backslash as themselves.
bool IsStringEscapable(char c) { return std::strchr("\\,;+<>=# \t\n\r\"", c) != nullptr && c; }
// Bytes that the LDAPv2 reader accepts after a backslash in strict mode.
bool IsIA5Escapable(char c) { return c && std::strchr("\\,;+<>\"", c) != nullptr; }
// Bytes that the quoted-value reader accepts after a backslash in strict mode.
bool IsQuotedEscapable(char c) { return c && std::strchr(",;=+<>#\\\"", c) != nullptr; }
bool IsDceEscapable(char c) { return c == '/' || c == ',' || c == '='; }

// Strips the run of unescaped trailing spaces from [start, end): escaped_end is where the last
// escape sequence ended, so nothing before it is ever dropped. Returns the new end, or null when
// strict mode refuses the trailing space.
const char *TrimTrailingSpaces(const char *start, const char *end, const char *escaped_end,
                               bool strict) {
  if (end - start < 2 || !IsDnSpace(end[-1]) || end <= escaped_end) return end;
  if (strict) return nullptr;
  while (end > escaped_end && end > start && IsDnSpace(end[-1])) end--;
  return end;
}

// Copies [start, end) into a new NUL-terminated block of len bytes, taking the byte after each
// backslash literally and, with hex_pairs, replacing a backslash and two hexadecimal digits by
// their byte. 0, or kReaderNoMemory.
int CopyUnescaped(const char *start, const char *end, ber_len_t len, bool hex_pairs, berval *val,
                  void *ctx) {
  char *out = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (out == nullptr) return kReaderNoMemory;
  ber_len_t o = 0;
  for (const char *p = start; p < end;) {
    if (*p != '\\') {
      out[o++] = *p++;
    } else if (hex_pairs && !IsStringEscapable(p[1])) {
      out[o++] = static_cast<char>(HexPair(p + 1));
      p += 3;
    } else {
      out[o++] = p[1];
      p += 2;
    }
  }
  BER_ASSERT(o == len);
  out[o] = '\0';
  val->bv_val = out;
  val->bv_len = len;
  return 0;
}

// Unquoted value of the LDAP and LDAPv3 forms.
int str2strval(const char *str, ber_len_t stoplen, berval *val, const char **next, unsigned flags,
               unsigned *kind, void *ctx) {
  const bool v3 = Form(flags) == LDAP_DN_SYNTAX_V3;
  const char *p = str, *const stop = str + stoplen, *escaped_end = str;
  ber_len_t removed = 0;
  while (p < stop) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (p + 1 >= stop) return 1;
      if (IsStringEscapable(p[1])) {
        removed += 1;
        p += 2;
      } else if (p + 2 < stop && IsHexDigit(p[1]) && IsHexDigit(p[2])) {
        if (!IsPrintableByte(HexPair(p + 1))) *kind = AVA_KIND_NONPRINTABLE;
        removed += 2;
        p += 3;
      } else {
        return 1;
      }
      escaped_end = p;
      continue;
    }
    if (c == ',' || c == '+' || (!v3 && c == ';')) break;
    if (c == '"' || c == '<' || c == '>' || (v3 && c == ';') || c == '\0') return 1;
    if (!IsPrintableByte(c)) *kind = AVA_KIND_NONPRINTABLE;
    p++;
  }
  *next = p;
  const char *end = TrimTrailingSpaces(str, p, escaped_end, IsStrict(flags));
  if (end == nullptr) return 1;
  if (IsSkip(flags)) return 0;
  return CopyUnescaped(str, end, static_cast<ber_len_t>(end - str) - removed, true, val, ctx);
}

// Unquoted value of the DCE form.
int DCE2strval(const char *str, ber_len_t stoplen, berval *val, const char **next, unsigned flags,
               void *ctx) {
  const char *p = str, *const stop = str + stoplen, *escaped_end = str;
  ber_len_t removed = 0;
  while (p < stop) {
    if (*p == '\\') {
      if (p + 1 >= stop || !IsDceEscapable(p[1])) return 1;
      removed++;
      p += 2;
      escaped_end = p;
      continue;
    }
    if (*p == '/' || *p == ',') break;
    p++;
  }
  *next = p;
  const char *end = TrimTrailingSpaces(str, p, escaped_end, IsStrict(flags));
  if (end == nullptr) return 1;
  if (IsSkip(flags)) return 0;
  return CopyUnescaped(str, end, static_cast<ber_len_t>(end - str) - removed, false, val, ctx);
}

// Unquoted value of the LDAPv2 form.
int IA52strval(const char *str, ber_len_t stoplen, berval *val, const char **next, unsigned flags,
               void *ctx) {
  const char *p = str, *const stop = str + stoplen, *escaped_end = str;
  ber_len_t removed = 0;
  while (p < stop) {
    if (*p == '\\') {
      if (p + 1 >= stop) return 1;
      if (IsStrict(flags) && !IsIA5Escapable(p[1])) return 1;
      removed++;
      p += 2;
      escaped_end = p;
      continue;
    }
    if (*p == ',' || *p == ';' || *p == '+') break;
    p++;
  }
  *next = p;
  // Trailing spaces are dropped here even in strict mode.
  const char *end = TrimTrailingSpaces(str, p, escaped_end, false);
  if (IsSkip(flags)) return 0;
  return CopyUnescaped(str, end, static_cast<ber_len_t>(end - str) - removed, false, val, ctx);
}

// Value between double quotes (LDAP and LDAPv2 forms); str is just after the opening quote.
int quotedIA52strval(const char *str, ber_len_t stoplen, berval *val, const char **next,
                     unsigned flags, void *ctx) {
  const char *p = str, *const stop = str + stoplen;
  ber_len_t removed = 0;
  while (p < stop && *p != '"') {
    if (*p == '\\') {
      if (p + 1 >= stop) return 1;
      if (IsStrict(flags) && !IsQuotedEscapable(p[1])) return 1;
      removed++;
      p += 2;
      continue;
    }
    p++;
  }
  if (p >= stop) return 1;
  const char *end = p++;
  while (p < stop && IsDnSpace(*p)) p++;
  *next = p;
  if (IsSkip(flags)) return 0;
  return CopyUnescaped(str, end, static_cast<ber_len_t>(end - str) - removed, false, val, ctx);
}

// '#' followed by hexadecimal pairs; str is just after the '#'.
int hexstr2binval(const char *str, ber_len_t stoplen, berval *val, const char **next,
                  unsigned flags, void *ctx) {
  const unsigned form = Form(flags);
  const char *p = str, *const stop = str + stoplen, *digits_end = nullptr;
  while (p < stop) {
    if (IsRdnSeparator(form, *p) || IsAvaSeparator(form, *p)) break;
    if (IsDnSpace(*p)) {
      if (IsStrict(flags)) return 1;
      digits_end = p;
      while (p < stop && !IsRdnSeparator(form, *p) && !IsAvaSeparator(form, *p)) p++;
      break;
    }
    if (p + 1 >= stop || !IsHexDigit(p[0]) || !IsHexDigit(p[1])) return 1;
    p += 2;
  }
  if (digits_end == nullptr) digits_end = p;
  *next = p;
  if (IsSkip(flags)) return 0;
  const ber_len_t len = static_cast<ber_len_t>(digits_end - str) / 2;
  char *out = static_cast<char *>(ber_memalloc_x(len + 1, ctx));
  if (out == nullptr) return kReaderNoMemory;
  for (ber_len_t i = 0; i < len; i++) out[i] = static_cast<char>(HexPair(str + 2 * i));
  out[len] = '\0';
  val->bv_val = out;
  val->bv_len = len;
  return 0;
}

// A working array of pointers that starts in the caller's storage and moves to the heap (in
// the memory context) when it fills up, doubling each time.
template <typename T, int N>
class WorkArray {
 public:
  explicit WorkArray(void *ctx) : ctx_(ctx) {}
  WorkArray(const WorkArray &) = delete;
  WorkArray &operator=(const WorkArray &) = delete;
  ~WorkArray() {
    if (items_ != local_) ber_memfree_x(items_, ctx_);
  }
  bool Append(T item) {
    if (count_ == capacity_) {
      const int grown = capacity_ * 2;
      T *bigger;
      if (items_ == local_) {
        bigger = static_cast<T *>(ber_memalloc_x(sizeof(T) * grown, ctx_));
        if (bigger != nullptr) std::memcpy(bigger, local_, sizeof(T) * count_);
      } else {
        bigger = static_cast<T *>(ber_memrealloc_x(items_, sizeof(T) * grown, ctx_));
      }
      if (bigger == nullptr) return false;
      items_ = bigger;
      capacity_ = grown;
    }
    items_[count_++] = item;
    return true;
  }
  int size() const { return count_; }
  T operator[](int i) const { return items_[i]; }

 private:
  void *ctx_;
  T local_[N];
  T *items_ = local_;
  int count_ = 0;
  int capacity_ = N;
};

}  // namespace

LDAPAVA *ldapava_new(const berval *attr, const berval *val, unsigned flags, void *ctx) {
  BER_ASSERT(attr != nullptr);
  BER_ASSERT(val != nullptr);
  auto *ava = static_cast<LDAPAVA *>(ber_memalloc_x(sizeof(LDAPAVA) + attr->bv_len + 1, ctx));
  if (ava == nullptr) return nullptr;
  char *type = reinterpret_cast<char *>(ava + 1);
  std::memcpy(type, attr->bv_val, attr->bv_len);
  type[attr->bv_len] = '\0';
  ava->ava_attr.bv_len = attr->bv_len;
  ava->ava_attr.bv_val = type;
  ava->ava_value = *val;
  ava->ava_flags = flags | AVA_VALUE_OWNED;
  ava->ava_private = nullptr;
  return ava;
}

void ldapava_free(LDAPAVA *ava, void *ctx) {
  BER_ASSERT(ava != nullptr);
  if (ava->ava_flags & AVA_VALUE_OWNED) ber_memfree_x(ava->ava_value.bv_val, ctx);
  ber_memfree_x(ava, ctx);
}

void ldap_rdnfree_x(LDAPRDN rdn, void *ctx) {
  if (rdn == nullptr) return;
  for (int i = 0; rdn[i] != nullptr; i++) ldapava_free(rdn[i], ctx);
  ber_memfree_x(rdn, ctx);
}

void ldap_rdnfree(LDAPRDN rdn) { ldap_rdnfree_x(rdn, nullptr); }

void ldap_dnfree_x(LDAPDN dn, void *ctx) {
  if (dn == nullptr) return;
  for (int i = 0; dn[i] != nullptr; i++) ldap_rdnfree_x(dn[i], ctx);
  ber_memfree_x(dn, ctx);
}

void ldap_dnfree(LDAPDN dn) { ldap_dnfree_x(dn, nullptr); }

namespace {

// The RDN parser. The DN parser has checked the whole text for NUL bytes already, so that each
// DN is scanned once however many RDNs it holds.
int ParseRdn(const berval *bv, LDAPRDN *rdn, char **end, unsigned flags, void *ctx,
             bool nul_checked) {
  if (rdn != nullptr) *rdn = nullptr;
  *end = nullptr;

  const unsigned form = Form(flags);
  if (!IsParseForm(form)) return LDAP_PARAM_ERROR;
  // An empty RDN is malformed input, not a caller error: it may come from a peer.
  if (bv->bv_len == 0) return LDAP_DECODING_ERROR;
  if (!nul_checked && std::memchr(bv->bv_val, '\0', bv->bv_len) != nullptr)
    return LDAP_DECODING_ERROR;

  const char *p = bv->bv_val, *const stop = bv->bv_val + bv->bv_len;
  int rc = LDAP_DECODING_ERROR;
  WorkArray<LDAPAVA *, kRdnWorkSlots> avas(ctx);
  berval attr = BER_BVNULL, value = BER_BVNULL;
  AttrKind attr_kind = AttrKind::Descriptor;
  unsigned value_kind = AVA_KIND_STRING;
  RdnState state = ST_AVA_START;

  // A '#' at the very end of the text is an empty binary value, as it is before a separator:
  // the printers write such a value as '#', and what they write must parse again.
  while (p < stop || state == ST_AVA_DONE || state == ST_VALUE_HEX) {
    switch (state) {
      case ST_AVA_START:
        attr = BER_BVNULL;
        value = BER_BVNULL;
        attr_kind = AttrKind::Descriptor;
        value_kind = AVA_KIND_STRING;
        if (IsDnSpace(*p)) {
          if (RefusesSpaces(flags, LDAP_DN_STRICT_SEPSPACE)) goto failed;
          p++;
          if (p < stop && IsDnSpace(*p)) {
            if (RefusesSpaces(flags, LDAP_DN_STRICT_SPACES | LDAP_DN_STRICT_SEPSPACE)) goto failed;
            while (p < stop && IsDnSpace(*p)) p++;
            if (p >= stop) goto failed;
          }
          if (p >= stop) continue;
        }
        if (IsDigit(*p)) {
          state = ST_TYPE_OID;
        } else if (IsAlpha(*p)) {
          state = ST_TYPE_DESCR;
          if (form == LDAP_DN_SYNTAX_V2 && stop - p >= 4) {
            const bool prefix = IsStrict(flags)
                                    ? (std::strncmp(p, "OID.", 4) == 0 || std::strncmp(p, "oid.", 4) == 0)
                                    : strncasecmp(p, "oid.", 4) == 0;
            if (prefix) {
              p += 4;
              state = ST_TYPE_OID;
            }
          }
        } else {
          goto failed;
        }
        break;

      case ST_TYPE_OID: {
        // The OID reader scans up to the first byte that is neither a digit nor a dot; make
        // sure such a byte lies inside the text before handing it the position.
        const char *q = p;
        while (q < stop && (IsDigit(*q) || *q == '.')) q++;
        if (q == stop) {
          p = stop;  // the text ends inside the type
          continue;
        }
        int code = 0;
        const char *cursor = p;
        char *oid = ldap_int_parse_numericoid(&cursor, &code, LDAP_SCHEMA_IN_PLACE);
        if (oid == nullptr) goto failed;
        attr.bv_val = oid;
        attr.bv_len = static_cast<ber_len_t>(cursor - oid);
        attr_kind = AttrKind::Oid;
        p = cursor;
        state = ST_EQUALS;
        break;
      }

      case ST_TYPE_DESCR: {
        const char *start = p++;
        while (p < stop && (IsAlnum(*p) || *p == '-')) p++;
        attr.bv_val = const_cast<char *>(start);
        attr.bv_len = static_cast<ber_len_t>(p - start);
        if (p < stop && *p == ';') {  // attribute options are not part of the type
          if (IsStrict(flags)) goto failed;
          while (p < stop && (IsAlnum(*p) || *p == '-' || *p == ';')) p++;
        }
        attr_kind = AttrKind::Descriptor;
        state = ST_EQUALS;
        break;
      }

      case ST_EQUALS: {
        const unsigned around_equals = LDAP_DN_STRICT_SPACES | LDAP_DN_STRICT_SEPSPACE;
        if (IsDnSpace(*p)) {
          if (RefusesSpaces(flags, around_equals)) goto failed;
          while (p < stop && IsDnSpace(*p)) p++;
        }
        if (p >= stop || *p != '=') goto failed;
        p++;
        if (p < stop && IsDnSpace(*p)) {
          if (RefusesSpaces(flags, around_equals)) goto failed;
          while (p < stop && IsDnSpace(*p)) p++;
        }
        if (p < stop && *p == '#') {
          p++;
          value_kind = AVA_KIND_BINARY;
          state = ST_VALUE_HEX;
          break;
        }
        if (IsStrict(flags) && attr_kind == AttrKind::Oid) goto failed;  // needs a '#' value
        value_kind = AVA_KIND_STRING;
        if (p >= stop) {
          state = ST_AVA_DONE;  // empty value at the end of the text
        } else if ((form == LDAP_DN_SYNTAX_LDAP || form == LDAP_DN_SYNTAX_V2) && *p == '"') {
          p++;
          state = ST_VALUE_QUOTED;
        } else if (form == LDAP_DN_SYNTAX_V2) {
          state = ST_VALUE_V2;
        } else {
          state = ST_VALUE_STRING;
        }
        break;
      }

      case ST_VALUE_STRING:
      case ST_VALUE_QUOTED:
      case ST_VALUE_V2:
      case ST_VALUE_HEX: {
        const ber_len_t left = static_cast<ber_len_t>(stop - p);
        const char *after = nullptr;
        int read;
        if (state == ST_VALUE_HEX)
          read = hexstr2binval(p, left, &value, &after, flags, ctx);
        else if (state == ST_VALUE_QUOTED)
          read = quotedIA52strval(p, left, &value, &after, flags, ctx);
        else if (state == ST_VALUE_V2)
          read = IA52strval(p, left, &value, &after, flags, ctx);
        else if (form == LDAP_DN_SYNTAX_DCE)
          read = DCE2strval(p, left, &value, &after, flags, ctx);
        else
          read = str2strval(p, left, &value, &after, flags, &value_kind, ctx);
        if (read != 0) goto failed;
        p = after;
        state = ST_AVA_DONE;
        break;
      }

      case ST_AVA_DONE:
        if (!IsSkip(flags)) {
          LDAPAVA *ava = ldapava_new(&attr, &value, value_kind, ctx);
          if (ava == nullptr) {
            rc = LDAP_NO_MEMORY;
            goto failed;
          }
          value = BER_BVNULL;  // the AVA owns it now
          if (!avas.Append(ava)) {
            ldapava_free(ava, ctx);
            rc = LDAP_NO_MEMORY;
            goto failed;
          }
        }
        if (p < stop && IsAvaSeparator(form, *p)) {
          p++;
          state = ST_AVA_START;
          break;
        }
        *end = const_cast<char *>(p);
        if (!IsSkip(flags)) {
          auto *result =
              static_cast<LDAPRDN>(ber_memalloc_x(sizeof(LDAPAVA *) * (avas.size() + 1), ctx));
          if (result == nullptr) {
            *end = nullptr;
            rc = LDAP_NO_MEMORY;
            goto failed;
          }
          for (int i = 0; i < avas.size(); i++) result[i] = avas[i];
          result[avas.size()] = nullptr;
          *rdn = result;
        }
        return LDAP_SUCCESS;
    }
  }
  // The text ended before the RDN was complete.
  *end = const_cast<char *>(stop);

failed:
  ber_memfree_x(value.bv_val, ctx);
  for (int i = avas.size() - 1; i >= 0; i--) ldapava_free(avas[i], ctx);
  return rc;
}

}  // namespace

int ldap_bv2rdn_x(const berval *bv, LDAPRDN *rdn, char **end, unsigned flags, void *ctx) {
  BER_ASSERT(bv != nullptr);
  BER_ASSERT(bv->bv_val != nullptr);
  BER_ASSERT(end != nullptr);
  BER_ASSERT(rdn != nullptr || IsSkip(flags));
  return ParseRdn(bv, rdn, end, flags, ctx, false);
}

int ldap_bv2rdn(const berval *bv, LDAPRDN *rdn, char **end, unsigned flags) {
  return ldap_bv2rdn_x(bv, rdn, end, flags, nullptr);
}

int ldap_str2rdn(const char *str, LDAPRDN *rdn, char **end, unsigned flags) {
  BER_ASSERT(str != nullptr);
  berval bv = {std::strlen(str), const_cast<char *>(str)};
  return ldap_bv2rdn(&bv, rdn, end, flags);
}

int ldap_bv2dn_x(const berval *in, LDAPDN *dn, unsigned flags, void *ctx) {
  BER_ASSERT(in != nullptr);
  BER_ASSERT(in->bv_val != nullptr);
  BER_ASSERT(dn != nullptr);
  ldap_log_printf(nullptr, LDAP_DEBUG_ARGS, "=> ldap_bv2dn(%.*s,%u)\n", LogLength(in->bv_len),
                  in->bv_val, flags);
  *dn = nullptr;

  berval bv = *in;
  const unsigned form = Form(flags);
  int rc = LDAP_SUCCESS;
  switch (form) {
    case LDAP_DN_SYNTAX_LDAP:
    case LDAP_DN_SYNTAX_V3:
    case LDAP_DN_SYNTAX_DCE:
      break;
    case LDAP_DN_SYNTAX_V2:
      if (bv.bv_len > 0 && bv.bv_val[0] == '<') {
        if (bv.bv_len < 2 || bv.bv_val[bv.bv_len - 1] != '>') {
          rc = LDAP_DECODING_ERROR;
          goto done;
        }
        bv.bv_val++;
        bv.bv_len -= 2;
      }
      break;
    default:
      return LDAP_PARAM_ERROR;
  }
  if (bv.bv_len == 0) return LDAP_SUCCESS;
  if (std::memchr(bv.bv_val, '\0', bv.bv_len) != nullptr) return LDAP_DECODING_ERROR;

  {
    const char *p = bv.bv_val, *const stop = bv.bv_val + bv.bv_len;
    WorkArray<LDAPRDN, kDnWorkSlots> rdns(ctx);
    if (form == LDAP_DN_SYNTAX_DCE) {
      if (*p != '/' || ++p == stop) {
        rc = LDAP_DECODING_ERROR;
        goto done;
      }
    }
    for (;;) {
      berval rest = {static_cast<ber_len_t>(stop - p), const_cast<char *>(p)};
      LDAPRDN rdn = nullptr;
      char *next = nullptr;
      if (ParseRdn(&rest, IsSkip(flags) ? nullptr : &rdn, &next, flags, ctx, true) != 0) {
        rc = LDAP_DECODING_ERROR;
        break;
      }
      p = next;
      if (p < stop && !IsRdnSeparator(form, *p)) {
        ldap_rdnfree_x(rdn, ctx);
        rc = LDAP_DECODING_ERROR;
        break;
      }
      if (!rdns.Append(rdn)) {
        ldap_rdnfree_x(rdn, ctx);
        rc = LDAP_NO_MEMORY;
        break;
      }
      if (p == stop) {
        const int n = rdns.size();
        auto *result = static_cast<LDAPDN>(ber_memalloc_x(sizeof(LDAPRDN) * (n + 1), ctx));
        if (result == nullptr) {
          rc = LDAP_NO_MEMORY;
          break;
        }
        for (int i = 0; i < n; i++) result[i] = rdns[form == LDAP_DN_SYNTAX_DCE ? n - 1 - i : i];
        result[n] = nullptr;
        *dn = result;
        goto done;
      }
      if (++p == stop) {  // a separator must be followed by an RDN
        rc = LDAP_DECODING_ERROR;
        break;
      }
    }
    for (int i = rdns.size() - 1; i >= 0; i--) ldap_rdnfree_x(rdns[i], ctx);
  }

done:
  ldap_log_printf(nullptr, LDAP_DEBUG_ARGS, "<= ldap_bv2dn(%.*s)=%d %s\n", LogLength(bv.bv_len),
                  bv.bv_val, rc, rc != LDAP_SUCCESS ? ldap_err2string(rc) : "");
  return rc;
}

int ldap_bv2dn(const berval *bv, LDAPDN *dn, unsigned flags) {
  return ldap_bv2dn_x(bv, dn, flags, nullptr);
}

int ldap_str2dn(const char *str, LDAPDN *dn, unsigned flags) {
  BER_ASSERT(str != nullptr);
  berval bv = {std::strlen(str), const_cast<char *>(str)};
  return ldap_bv2dn(&bv, dn, flags);
}
