// The ASCII string syntaxes (IA5, Printable, Country, Numeric, telephone numbers), postal
// addresses, booleans, bit strings and numeric OIDs: validators, normalizers and matchers.
#include <string_view>

#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"

using vds_values::view;

// These two spellings are the whole boolean syntax: booleanValidate compares with them byte by
// byte, and booleanMatch relies on their lengths being 4 and 5.
const struct berval vds_true_bv = BER_BVC("TRUE");
const struct berval vds_false_bv = BER_BVC("FALSE");

namespace {

// The separator of list syntaxes (postal address lines, facsimile and telex numbers).
constexpr char kListSeparator = '$';

// An empty text passes, so callers that need at least one character test for that themselves.
bool all_printable(std::string_view s) {
  for (unsigned char c : s)
    if (!vds_values::is_printable_char(c)) return false;
  return true;
}

// Whether the text is one or more elements between single separators, each accepted by ok.
template <class Accept>
bool each_element(std::string_view s, char separator, Accept &&ok) {
  // The loop ends only after the element behind the last separator has been tested. "a$$b" yields
  // "a", "" and "b", "a$" yields "a" and "", and an empty text yields one empty element; whether
  // empty elements pass is up to ok.
  for (std::size_t start = 0;;) {
    std::size_t end = s.find(separator, start);
    if (!ok(s.substr(start, end == std::string_view::npos ? end : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Copies the value without the bytes of drop into normalized; kept receives the copy. Empty
// values cannot be normalized.
int copy_without(std::string_view drop, struct berval *val, struct berval *normalized,
                 void *ctx, std::string_view *kept) {
  std::string_view s = view(val);
  // This returns before anything is allocated, so a caller has nothing to release after a failure.
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  char *const out = vds_values::new_value(normalized, s.size(), ctx);
  char *q = out;
  for (char c : s)
    if (drop.find(c) == std::string_view::npos) *q++ = c;
  *q = '\0';
  // The length shrinks to what was kept and may be 0 when every byte was dropped. That still
  // counts as success here, and each caller decides what an empty result means.
  normalized->bv_len = static_cast<ber_len_t>(q - out);
  *kept = std::string_view(out, normalized->bv_len);
  return LDAP_SUCCESS;
}

}  // namespace

// '$' is not in the set, so the list separator can never be part of a printable element. '@', '*'
// and '_' are refused as well.
bool vds_values::is_printable_char(unsigned char c) {
  if (is_ascii_alnum(c)) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/':
    case ':': case '=': case '?':
      return true;
    default:
      return false;
  }
}

int IA5StringValidate(Syntax *, struct berval *in) {
  // The bytes are read as unsigned because a signed char could never reach 0x80, and every
  // non-ASCII byte would pass. An empty value is accepted.
  for (unsigned char c : view(in))
    if (c >= 0x80) return LDAP_INVALID_SYNTAX;
  return LDAP_SUCCESS;
}

int printableStringValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  return !s.empty() && all_printable(s) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int printablesStringValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  // "ab$cd" passes, while "ab$$cd" and "ab$" fail on their empty element.
  bool ok = !s.empty() && each_element(s, kListSeparator, [](std::string_view element) {
    return !element.empty() && all_printable(element);
  });
  return ok ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int countryStringValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  // Only the length and the character set are tested; the code is not looked up in a list of
  // countries.
  return s.size() == 2 && all_printable(s) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}

int numericStringValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  if (s.empty()) return LDAP_INVALID_SYNTAX;
  for (unsigned char c : s)
    if (c != ' ' && !vds_values::is_ascii_digit(c)) return LDAP_INVALID_SYNTAX;
  return LDAP_SUCCESS;
}

int IA5StringNormalize(vds_mask_t use, Syntax *, MatchingRule *mr, struct berval *val,
                       struct berval *normalized, void *ctx) {
  BER_ASSERT(VDS_MR_IS_VALUE_OF_SYNTAX(use) != 0);
  // Letters are lowered for every rule except caseExactIA5Match and those that follow it. For the
  // others "  Foo   Bar " becomes "foo bar": leading spaces go first, each inner run shrinks to
  // one space, and the trailing one is dropped at the end.
  const bool lower = !vds_values::rule_is_or_follows(mr, vds_schema.si_mr_caseExactIA5Match);
  std::string_view s = view(val);
  std::size_t first = s.find_first_not_of(' ');
  // A value of nothing but spaces is removed entirely and normalizes to an empty value, with
  // success.
  s.remove_prefix(first == std::string_view::npos ? s.size() : first);

  char *const out = vds_values::new_value(normalized, s.size(), ctx);
  char *q = out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == ' ') {
      *q++ = ' ';
      while (i + 1 < s.size() && s[i + 1] == ' ') i++;
    } else {
      *q++ = lower ? vds_values::ascii_lower(s[i]) : s[i];
    }
  }
  // Runs are already collapsed, so at most one space can be left at the end. The first test keeps
  // an empty result from being read before its start.
  if (q > out && q[-1] == ' ') q--;
  *q = '\0';
  normalized->bv_len = static_cast<ber_len_t>(q - out);
  return LDAP_SUCCESS;
}

int numericStringNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                           struct berval *normalized, void *ctx) {
  std::string_view kept;
  if (int rc = copy_without(" ", val, normalized, ctx, &kept); rc != LDAP_SUCCESS) return rc;
  // All spaces: one space stands for them (the copy has room for it).
  if (kept.empty()) {
    // An empty value was refused by copy_without, so the original had at least one byte and its
    // copy can hold this space.
    normalized->bv_val[0] = ' ';
    normalized->bv_val[1] = '\0';
    normalized->bv_len = 1;
  }
  return LDAP_SUCCESS;
}

// "+1 555-0100" becomes "+15550100", so numbers that differ only in spaces and hyphens compare
// equal.
int telephoneNumberNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val,
                             struct berval *normalized, void *ctx) {
  std::string_view kept;
  if (int rc = copy_without(" -", val, normalized, ctx, &kept); rc != LDAP_SUCCESS) return rc;
  if (kept.empty()) {
    // The copy already exists when the value turns out to hold only spaces and hyphens. It is
    // freed and the result zeroed, so the caller is not left with a dangling pointer.
    vds_sl_free(normalized->bv_val, ctx);
    BER_BVZERO(normalized);
    return LDAP_INVALID_SYNTAX;
  }
  return LDAP_SUCCESS;
}

int postalAddressValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  std::size_t line_start = 0;
  // The index runs one past the last byte so that the final line, which has no separator after it,
  // is tested too.
  for (std::size_t i = 0; i <= s.size(); i++) {
    if (i < s.size() && s[i] == '\\') {
      // Only the escapes of "$" (\24) and "\" (\5C) may appear; they stay as written.
      std::string_view esc = s.substr(i + 1, 2);
      // An escape cut off by the end of the value gives a shorter piece here, which equals none of
      // the three and is refused.
      if (esc != "24" && esc != "5C" && esc != "5c") return LDAP_INVALID_SYNTAX;
      // Together with the loop's own step this passes the backslash and both digits.
      i += 2;
      continue;
    }
    if (i == s.size() || s[i] == kListSeparator) {
      berval line = {i - line_start, const_cast<char *>(s.data()) + line_start};
      if (UTF8StringValidate(nullptr, &line) != LDAP_SUCCESS) return LDAP_INVALID_SYNTAX;
      line_start = i + 1;
    }
  }
  return LDAP_SUCCESS;
}

int postalAddressNormalize(vds_mask_t use, Syntax *, MatchingRule *mr, struct berval *val,
                           struct berval *normalized, void *ctx) {
  MatchingRule *line_rule =
      vds_values::rule_is_or_follows(mr, vds_schema.si_mr_caseIgnoreListMatch)
          ? vds_schema.si_mr_caseIgnoreMatch
          : vds_schema.si_mr_caseExactMatch;
  std::string_view s = view(val);

  // Normalize each line into its own block, then join them.
  std::size_t lines = 1;
  for (char c : s) lines += c == kListSeparator;
  // The entries must start zeroed: when a line fails, those after it are never filled, yet the
  // cleanup loop below goes over all of them.
  auto *parts = static_cast<berval *>(vds_sl_calloc(lines, sizeof(berval), ctx));
  // The count starts with the separators to be written back: "a$b$c" has three lines and therefore
  // two separators.
  ber_len_t total = lines - 1;
  int rc = LDAP_SUCCESS;
  std::size_t start = 0;
  for (std::size_t n = 0; n < lines && rc == LDAP_SUCCESS; n++) {
    std::size_t end = s.find(kListSeparator, start);
    if (end == std::string_view::npos) end = s.size();
    berval line = {end - start, const_cast<char *>(s.data()) + start};
    // An empty line is kept as an empty part, so "a$$b" still has three lines after normalizing.
    if (line.bv_len == 0)
      vds_values::copy_value(&parts[n], std::string_view(), ctx);
    else if (UTF8StringNormalize(use, nullptr, line_rule, &line, &parts[n], ctx) != LDAP_SUCCESS)
      rc = LDAP_INVALID_SYNTAX;
    total += parts[n].bv_len;
    start = end + 1;
  }
  // The result is allocated only once every line has been normalized, so a failure leaves it
  // untouched; the parts are released either way.
  if (rc == LDAP_SUCCESS) {
    char *q = vds_values::new_value(normalized, total, ctx);
    for (std::size_t n = 0; n < lines; n++) {
      if (n > 0) *q++ = kListSeparator;
      q = static_cast<char *>(lutil_memcopy(q, parts[n].bv_val, parts[n].bv_len));
    }
  }
  for (std::size_t n = 0; n < lines; n++) vds_sl_free(parts[n].bv_val, ctx);
  vds_sl_free(parts, ctx);
  return rc;
}

int booleanValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  return s == view(&vds_true_bv) || s == view(&vds_false_bv) ? LDAP_SUCCESS
                                                               : LDAP_INVALID_SYNTAX;
}

// Asserting "TRUE" against a stored "FALSE" gives 4 - 5 = -1, and equal values give 0. The
// contents are never read, so both values must have passed booleanValidate.
int booleanMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                 void *assertion) {
  // "TRUE" and "FALSE" differ in length.
  *match = static_cast<int>(static_cast<berval *>(assertion)->bv_len) -
           static_cast<int>(value->bv_len);
  return LDAP_SUCCESS;
}

int bitStringValidate(Syntax *, struct berval *in) {
  std::string_view s = view(in);
  // The length is tested first because the substr below it needs two bytes, and because three are
  // needed for the opening and closing quotes to be different characters. The shortest value is
  // ''B, with no bits.
  if (s.size() < 3 || s.front() != '\'' || s.substr(s.size() - 2) != "'B")
    return LDAP_INVALID_SYNTAX;
  // Three characters are not bits, the two quotes and the B: '01'B has five, which leaves two
  // digits from index 1.
  for (char c : s.substr(1, s.size() - 3))
    if (c != '0' && c != '1') return LDAP_INVALID_SYNTAX;
  return LDAP_SUCCESS;
}

int numericoidValidate(Syntax *, struct berval *in) {
  // Each arc is "0" or digits without a leading zero.
  bool ok = each_element(view(in), '.', [](std::string_view arc) {
    // "1.0.2" passes, while "1.02" fails on its leading zero and "1..2" on its empty arc. A single
    // arc such as "2" is enough.
    if (arc.empty() || (arc.size() > 1 && arc.front() == '0')) return false;
    for (unsigned char c : arc)
      if (!vds_values::is_ascii_digit(c)) return false;
    return true;
  });
  return ok ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
}
