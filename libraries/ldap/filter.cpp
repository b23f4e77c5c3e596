// Search filter text (RFC 4515, with a few tolerant forms) encoded straight into BER as the
// Filter choice of RFC 4511, and values-return filter text (RFC 3876) as a SEQUENCE of simple
// items. The encoder is a recursive descent over a private copy of the text: the outer
// functions cut the text at matching parentheses (writing a NUL over a ')' for a while) and
// the leaf function splits one item at its '='.
#include <cstring>
#include <strings.h>

#include "text_chars.h"
#include "ldap-int.h"

namespace {

using namespace textchars;

// Filter choice tags.
constexpr ber_tag_t kFilterAnd = 0xa0;
constexpr ber_tag_t kFilterOr = 0xa1;
constexpr ber_tag_t kFilterNot = 0xa2;
constexpr ber_tag_t kFilterEquality = 0xa3;
constexpr ber_tag_t kFilterSubstrings = 0xa4;
constexpr ber_tag_t kFilterGreaterOrEqual = 0xa5;
constexpr ber_tag_t kFilterLessOrEqual = 0xa6;
constexpr ber_tag_t kFilterPresent = 0x87;
constexpr ber_tag_t kFilterApprox = 0xa8;
constexpr ber_tag_t kFilterExtensible = 0xa9;

constexpr ber_tag_t kSubInitial = 0x80;
constexpr ber_tag_t kSubAny = 0x81;
constexpr ber_tag_t kSubFinal = 0x82;

constexpr ber_tag_t kMatchingRule = 0x81;
constexpr ber_tag_t kMatchType = 0x82;
constexpr ber_tag_t kMatchValue = 0x83;
constexpr ber_tag_t kMatchDnAttributes = 0x84;

// How deeply and, or, not and values-return groups may nest; deeper text is malformed. This
// bounds the recursion of the encoder whatever text it is handed.
constexpr int kMaxFilterDepth = 256;

bool IsFilterSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

char *SkipFilterSpaces(char *p) {
  while (IsFilterSpace(*p)) p++;
  return p;
}

// A private, NUL-terminated copy of the text, released on every path.
class TextCopy {
 public:
  explicit TextCopy(const char *text) : text_(ber_strdup(text)) {}
  TextCopy(const TextCopy &) = delete;
  TextCopy &operator=(const TextCopy &) = delete;
  ~TextCopy() { ber_memfree(text_); }
  char *get() const { return text_; }

 private:
  char *text_;
};

// Letters, digits and '-' after a leading letter.
const char *SkipDescriptor(const char *p) {
  if (!IsAlpha(*p)) return nullptr;
  for (p++; IsAlnum(*p) || *p == '-'; p++) {
  }
  return p;
}

// Digits in groups separated by single dots.
const char *SkipNumericOid(const char *p) {
  for (;;) {
    if (!IsDigit(*p)) return nullptr;
    while (IsDigit(*p)) p++;
    if (*p != '.') return p;
    p++;
  }
}

const char *SkipOid(const char *p) {
  const char *end = SkipDescriptor(p);
  return end != nullptr ? end : SkipNumericOid(p);
}

// An attribute description: a descriptor or numeric OID, then options of one or more letters,
// digits or '-' each after a ';'.
int ldap_is_desc(const char *text) {
  const char *p = SkipOid(text);
  if (p == nullptr) return 0;
  while (*p == ';') {
    const char *option = ++p;
    while (IsAlnum(*p) || *p == '-') p++;
    if (p == option) return 0;
  }
  return *p == '\0';
}

// A matching rule: a descriptor or numeric OID without options.
int ldap_is_oid(const char *text) {
  const char *p = SkipOid(text);
  return p != nullptr && *p == '\0';
}

// The position of the ')' that closes a parenthesis already open before s, skipping escaped
// characters, or null.
char *find_right_paren(char *s) {
  int balance = 1;
  bool escape = false;
  while (*s != '\0' && balance != 0) {
    if (!escape) {
      if (*s == '(')
        balance++;
      else if (*s == ')')
        balance--;
    }
    escape = *s == '\\' && !escape;
    if (balance != 0) s++;
  }
  return *s != '\0' ? s : nullptr;
}

// Temporarily ends the text at a ')' and puts the byte back when it goes out of scope.
class CutAt {
 public:
  explicit CutAt(char *at) : at_(at), saved_(*at) { *at_ = '\0'; }
  CutAt(const CutAt &) = delete;
  CutAt &operator=(const CutAt &) = delete;
  ~CutAt() { *at_ = saved_; }

 private:
  char *at_;
  char saved_;
};

int PutFilter(BerElement *ber, const char *text, int depth);
int PutVrFilter(BerElement *ber, const char *text, int depth);

// Splits the part before ":=" of an extensible item into type, rule and the dn flag. With
// allow_dn the forms are attr, attr:dn, attr:rule, attr:dn:rule (and the same without attr);
// without it only attr, attr:rule and :rule. false for a malformed part.
bool SplitExtensible(char *part, bool allow_dn, const char **type, const char **rule, bool *dn) {
  *type = part;
  *rule = "";
  *dn = false;
  char *colon = std::strchr(part, ':');
  if (colon != nullptr) {
    *colon++ = '\0';
    if (!allow_dn) {
      *rule = colon;
    } else {
      char *second = std::strchr(colon, ':');
      if (second == nullptr) {
        if (strcasecmp(colon, "dn") == 0)
          *dn = true;
        else
          *rule = colon;
      } else {
        *second++ = '\0';
        if (strcasecmp(colon, "dn") != 0) return false;
        *dn = true;
        *rule = second;
      }
    }
  }
  if (**type == '\0' && **rule == '\0') return false;
  if (**type != '\0' && !ldap_is_desc(*type)) return false;
  if (**rule != '\0' && !ldap_is_oid(*rule)) return false;
  return true;
}

int PutExtensible(BerElement *ber, char *part, char *value, bool allow_dn) {
  const char *type, *rule;
  bool dn;
  if (!SplitExtensible(part, allow_dn, &type, &rule, &dn)) return -1;
  const ber_slen_t len = ldap_pvt_filter_value_unescape(value);
  if (len < 0) return -1;
  if (ber_printf(ber, "t{", kFilterExtensible) == -1) return -1;
  if (*rule != '\0' && ber_printf(ber, "ts", kMatchingRule, rule) == -1) return -1;
  if (*type != '\0' && ber_printf(ber, "ts", kMatchType, type) == -1) return -1;
  if (ber_printf(ber, "to", kMatchValue, value, static_cast<ber_len_t>(len)) == -1) return -1;
  if (dn && ber_printf(ber, "tb", kMatchDnAttributes, 1) == -1) return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

int put_substring_filter(BerElement *ber, const char *type, char *value) {
  LDAP_TRACE(nullptr, "put_substring_filter \"%s=%s\"\n", type, value);
  if (ber_printf(ber, "t{s{", kFilterSubstrings, type) == -1) return -1;
  for (bool first = true;; first = false) {
    char *star = ldap_pvt_find_wildcard(value);
    if (star == nullptr) return -1;
    const bool last = *star == '\0';
    if (!last) *star = '\0';
    const ber_tag_t tag = first ? kSubInitial : last ? kSubFinal : kSubAny;
    if (*value == '\0') {
      if (tag == kSubAny) return -1;  // two '*' in a row
    } else {
      const ber_slen_t len = ldap_pvt_filter_value_unescape(value);
      if (len <= 0) return -1;
      if (ber_printf(ber, "to", tag, value, static_cast<ber_len_t>(len)) == -1) return -1;
    }
    if (last) break;
    value = star + 1;
  }
  return ber_printf(ber, "N}N}") == -1 ? -1 : 0;
}

// One item without its parentheses. values_return selects the extensible form of the
// values-return filter (no dn flag).
int PutSimple(BerElement *ber, const char *text, bool values_return) {
  TextCopy copy(text);
  char *attr = copy.get();
  if (attr == nullptr) return -1;
  char *eq = std::strchr(attr, '=');
  if (eq == nullptr || eq == attr) return -1;
  char *value = eq + 1;
  *eq = '\0';
  char *before = eq - 1;

  ber_tag_t tag;
  switch (*before) {
    case '<': tag = kFilterLessOrEqual; *before = '\0'; break;
    case '>': tag = kFilterGreaterOrEqual; *before = '\0'; break;
    case '~': tag = kFilterApprox; *before = '\0'; break;
    case ':':
      *before = '\0';
      return PutExtensible(ber, attr, value, !values_return);
    default: {
      if (!ldap_is_desc(attr)) return -1;
      const char *star = ldap_pvt_find_wildcard(value);
      if (star == nullptr) return -1;
      if (*star == '\0') {
        tag = kFilterEquality;
      } else if (std::strcmp(value, "*") == 0) {
        return ber_printf(ber, "ts", kFilterPresent, attr) == -1 ? -1 : 0;
      } else {
        return put_substring_filter(ber, attr, value);
      }
      break;
    }
  }
  if (!ldap_is_desc(attr)) return -1;
  const ber_slen_t len = ldap_pvt_filter_value_unescape(value);
  if (len < 0) return -1;
  return ber_printf(ber, "t{soN}", tag, attr, value, static_cast<ber_len_t>(len)) == -1 ? -1 : 0;
}

int put_simple_filter(BerElement *ber, const char *text) {
  LDAP_TRACE(nullptr, "put_simple_filter: \"%s\"\n", text);
  return PutSimple(ber, text, false);
}

int put_simple_vrFilter(BerElement *ber, const char *text) {
  LDAP_TRACE(nullptr, "put_simple_vrFilter: \"%s\"\n", text);
  return PutSimple(ber, text, true);
}

// Encodes the parenthesised items of text one after the other, each with encode at the next
// depth, stopping after the first when only one is wanted. Returns the number of items, or -1.
int PutItems(BerElement *ber, char *&text, int depth, int (*encode)(BerElement *, const char *, int),
             bool only_one) {
  int items = 0;
  while (*text != '\0') {
    text = SkipFilterSpaces(text);
    if (*text == '\0') break;
    char *close = find_right_paren(text + 1);
    if (close == nullptr) return -1;
    char *next = close + 1;
    {
      CutAt cut(next);
      if (encode(ber, text, depth + 1) != 0) return -1;
    }
    text = next;
    items++;
    if (only_one) break;
  }
  return items;
}

// The items of an and, or or not; text runs from after the operator to the closing ')'. A not
// takes exactly one item with nothing after it.
int put_filter_list(BerElement *ber, char *text, ber_tag_t tag, int depth) {
  LDAP_TRACE(nullptr, "put_filter_list \"%s\"\n", text);
  const bool is_not = tag == kFilterNot;
  const int items = PutItems(ber, text, depth, PutFilter, is_not);
  if (items < 0 || (is_not && (items != 1 || *text != '\0'))) return -1;
  return 0;
}

// An and, or or not whose operator is at text; returns the position after its ')', or null.
char *put_complex_filter(BerElement *ber, char *text, ber_tag_t tag, int depth) {
  if (ber_printf(ber, "t{", tag) == -1) return nullptr;
  char *close = find_right_paren(text + 1);
  if (close == nullptr) return nullptr;
  {
    CutAt cut(close);
    if (put_filter_list(ber, text + 1, tag, depth) == -1) return nullptr;
  }
  if (ber_printf(ber, "N}") == -1) return nullptr;
  return close + 1;
}

int PutFilter(BerElement *ber, const char *text, int depth) {
  LDAP_TRACE(nullptr, "put_filter: \"%s\"\n", text);
  if (depth > kMaxFilterDepth) return -1;
  TextCopy copy(text);
  char *p = copy.get();
  if (p == nullptr) return LDAP_NO_MEMORY;
  if (*p == '\0') return 0;

  int parens = 0;
  do {
    switch (*p) {
      case '(': {
        p++;
        parens++;
        p = SkipFilterSpaces(p);
        ber_tag_t tag;
        switch (*p) {
          case '&': LDAP_TRACE(nullptr, "put_filter: AND\n"); tag = kFilterAnd; break;
          case '|': LDAP_TRACE(nullptr, "put_filter: OR\n"); tag = kFilterOr; break;
          case '!': LDAP_TRACE(nullptr, "put_filter: NOT\n"); tag = kFilterNot; break;
          case '(': return -1;  // a parenthesis cannot open directly inside another
          default: {
            LDAP_TRACE(nullptr, "put_filter: simple\n");
            char *close = find_right_paren(p);
            if (close == nullptr) return -1;
            {
              CutAt cut(close);
              if (put_simple_filter(ber, p) == -1) return -1;
            }
            p = close + 1;
            parens--;
            continue;
          }
        }
        p = put_complex_filter(ber, p, tag, depth);
        if (p == nullptr) return -1;
        parens--;
        break;
      }
      case ')':
        LDAP_TRACE(nullptr, "put_filter: end\n");
        if (ber_printf(ber, "]") == -1) return -1;
        p++;
        parens--;
        break;
      case ' ':
        p++;
        break;
      default:
        LDAP_TRACE(nullptr, "put_filter: default\n");
        if (put_simple_filter(ber, p) == -1) return -1;
        p += std::strlen(p);
        break;
    }
  } while (parens != 0 && *p != '\0');
  return parens == 0 && *p == '\0' ? 0 : -1;
}

int put_vrFilter_list(BerElement *ber, char *text, int depth) {
  LDAP_TRACE(nullptr, "put_vrFilter_list \"%s\"\n", text);
  return PutItems(ber, text, depth, PutVrFilter, false) < 0 ? -1 : 0;
}

int PutVrFilter(BerElement *ber, const char *text, int depth) {
  LDAP_TRACE(nullptr, "put_vrFilter: \"%s\"\n", text);
  if (depth > kMaxFilterDepth) return -1;
  TextCopy copy(text);
  char *p = copy.get();
  if (p == nullptr) return LDAP_NO_MEMORY;

  int parens = 0;
  while (*p != '\0') {
    switch (*p) {
      case ' ':
        p++;
        break;
      case '(': {
        p++;
        parens++;
        p = SkipFilterSpaces(p);
        char *close = find_right_paren(p);
        if (close == nullptr) return -1;
        {
          CutAt cut(close);
          if (*p == '(') {
            if (put_vrFilter_list(ber, p, depth) == -1) return -1;
          } else {
            LDAP_TRACE(nullptr, "put_vrFilter: simple\n");
            if (put_simple_vrFilter(ber, p) == -1) return -1;
          }
        }
        p = close + 1;
        parens--;
        break;
      }
      case ')':
        LDAP_TRACE(nullptr, "put_vrFilter: end\n");
        if (ber_printf(ber, "]") == -1) return -1;
        p++;
        parens--;
        break;
      default:
        LDAP_TRACE(nullptr, "put_vrFilter: default\n");
        if (put_simple_vrFilter(ber, p) == -1) return -1;
        p += std::strlen(p);
        break;
    }
  }
  return parens == 0 ? 0 : -1;
}

}  // namespace

char *ldap_pvt_find_wildcard(const char *value) {
  for (const char *s = value; *s != '\0'; s++) {
    switch (*s) {
      case '*':
        return const_cast<char *>(s);
      case '(':
      case ')':
        return nullptr;
      case '\\':
        if (s[1] == '\0') return nullptr;
        if (std::strchr("()*\\", s[1]) != nullptr) {
          s++;
        } else if (IsHexDigit(s[1]) && IsHexDigit(s[2])) {
          s += 2;
        } else {
          return nullptr;
        }
        break;
      default:
        break;
    }
  }
  return const_cast<char *>(value + std::strlen(value));
}

ber_slen_t ldap_pvt_filter_value_unescape(char *value) {
  ber_slen_t o = 0;
  for (ber_slen_t i = 0; value[i] != '\0'; i++) {
    switch (value[i]) {
      case '(':
      case ')':
      case '*':
        return -1;
      case '\\':
        if (value[i + 1] == '\0') return -1;
        if (std::strchr("()*\\", value[i + 1]) != nullptr) {
          value[o++] = value[++i];
        } else if (IsHexDigit(value[i + 1]) && IsHexDigit(value[i + 2])) {
          value[o++] = static_cast<char>(HexPair(value + i + 1));
          i += 2;
        } else {
          return -1;
        }
        break;
      default:
        value[o++] = value[i];
        break;
    }
  }
  value[o] = '\0';
  return o;
}

int ldap_pvt_put_filter(BerElement *ber, const char *text) { return PutFilter(ber, text, 0); }

int ldap_put_vrFilter(BerElement *ber, const char *text) {
  if (ber_printf(ber, "{") == -1) return -1;
  const int rc = PutVrFilter(ber, text, 0);
  if (ber_printf(ber, "N}") == -1) return -1;
  return rc;
}
