// The exact assertions of certificates, certificate lists and attribute certificates: their
// GSER texts are checked, prettified and normalized, and stored DER values are read into the
// same canonical texts, so that the exact-match rules compare and index byte strings.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "builtin_schema/certificate_der.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"
#include "vds/util.h"

using namespace certificate_der;
using vds_values::bv_of;
using vds_values::is_ascii_digit;
using vds_values::is_hex_digit;
using vds_values::starts_with_ci;
using vds_values::view;

namespace {

constexpr std::string_view kErr = "(err)";

// A value in the memory context (or on the heap) that is freed when it goes out of scope unless
// it was handed on.
class OwnedValue {
 public:
  // ctx decides where the destructor frees, so it must be the context the value was allocated
  // from. Copying is deleted since two owners would free one block twice.
  explicit OwnedValue(void *ctx) : ctx_(ctx) {}
  OwnedValue(const OwnedValue &) = delete;
  OwnedValue &operator=(const OwnedValue &) = delete;
  ~OwnedValue() { vds_sl_free(bv.bv_val, ctx_); }

  // Leaves an empty value behind, so the destructor no longer has the block to free. Whoever takes
  // the result must free it.
  berval release() {
    berval out = bv;
    bv = berval{0, nullptr};
    return out;
  }

  berval bv{0, nullptr};

 private:
  void *ctx_;
};

// The GSER text of one assertion, read token by token; spaces may surround every token.
class GserReader {
 public:
  // Keeps a view and no copy. The texts handed out by the methods below point into the value being
  // parsed, so that value must outlive them.
  explicit GserReader(std::string_view text) : s_(text) {}

  void spaces() {
    while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
  }
  bool empty() const { return s_.empty(); }
  // Consumes a word compared without regard to case.
  bool word(std::string_view w) {
    // Nothing is consumed on a mismatch, so a caller can try one component name after another at
    // the same place. This is a prefix test: "issuer" is also found in "issuerX", and the
    // separator() call that follows is what rejects the X.
    if (!starts_with_ci(s_, w)) return false;
    s_.remove_prefix(w.size());
    return true;
  }
  bool character(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // One space, then any further spaces: what follows a component name.
  bool separator() {
    if (!character(' ')) return false;
    spaces();
    return true;
  }
  // A quoted DN: up to the next quote that is not doubled. *raw keeps the doubled quotes.
  bool quoted_dn(std::string_view *raw) {
    if (!character('"')) return false;
    std::size_t i = 0;
    while (i < s_.size()) {
      // A quote followed by another is part of the DN, and both are stepped over together. With
      // cn=a""b" left to read, the loop passes the pair, stops at the last quote, hands out
      // cn=a""b and leaves the reader just behind the closing quote.
      if (s_[i] == '"') {
        if (i + 1 < s_.size() && s_[i + 1] == '"') {
          i += 2;
          continue;
        }
        *raw = s_.substr(0, i);
        s_.remove_prefix(i + 1);
        return true;
      }
      ++i;
    }
    return false;
  }
  // A quoted text up to the next quote.
  bool quoted_text(std::string_view *text) {
    if (!character('"')) return false;
    std::size_t end = s_.find('"');
    if (end == std::string_view::npos) return false;
    *text = s_.substr(0, end);
    s_.remove_prefix(end + 1);
    return true;
  }
  // A serial number (checkNum).
  bool number(std::string_view *num) {
    // checkNum measures the number at the front and ignores what follows. From 12x it takes 12,
    // and the x then fails in the caller, which expects a comma, a brace or the end.
    berval in = bv_of(s_), out{0, nullptr};
    if (checkNum(&in, &out) != 0) return false;
    *num = s_.substr(0, out.bv_len);
    s_.remove_prefix(out.bv_len);
    return true;
  }

 private:
  std::string_view s_;
};

// Reads the components of a GSER text between its braces: component() reads one and returns
// false when it is malformed, unknown or repeated; done() tells whether every component was
// read. After the last one only spaces may remain.
template <class Component, class Done>
bool read_components(GserReader &g, Component component, Done done) {
  // done() is asked before a comma is looked for, so a comma after the last component leaves text
  // behind and g.empty() turns the value down. The loop ends because component() must fail on a
  // repeated name: where two components are needed, the second round settles the matter.
  while (true) {
    g.spaces();
    if (!component(g)) return false;
    g.spaces();
    if (done()) return g.empty();
    if (!g.character(',')) return false;
  }
}

// The text between the braces of a GSER value; false when the value lacks either brace.
bool gser_body(const berval *in, std::string_view *body) {
  std::string_view s = view(in);
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  *body = s.substr(1, s.size() - 2);
  return true;
}

// A copy of a quoted DN with every doubled quote made single, in the memory context.
berval unquote_dn(std::string_view raw, void *ctx) {
  berval out;
  // raw.size() is an upper bound, because dropping quotes can only shorten the text. The true
  // length goes into bv_len at the end: the 7 characters of cn=a""b become the 6 of cn=a"b.
  char *p = vds_values::new_value(&out, raw.size(), ctx);
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    p[n++] = raw[i];
    // The first quote of a pair has just been copied, and this skips the second. quoted_dn lets
    // only paired quotes through, so no single one turns up here.
    if (raw[i] == '"' && i + 1 < raw.size() && raw[i + 1] == '"') ++i;
  }
  p[n] = '\0';
  out.bv_len = n;
  return out;
}

// The issuer of a check: a copy to free when the value was in GSER form.
struct Issuer {
  explicit Issuer(void *ctx) : copy(ctx) {}
  // What the checks work with. In GSER form it is the same block as copy.bv; in the old form it
  // points into the asserted value and copy stays empty, so nothing may be freed through this
  // field.
  berval bv{0, nullptr};
  OwnedValue copy;
};

// The canonical and pretty texts, built in the memory context (on the heap without one).
berval build(std::initializer_list<std::string_view> parts, void *ctx) {
  std::size_t len = 0;
  for (std::string_view p : parts) len += p.size();
  berval out;
  char *block = vds_values::new_value(&out, len, ctx);
  for (std::string_view p : parts) {
    std::memcpy(block, p.data(), p.size());
    block += p.size();
  }
  return out;
}

// Stored certificates and assertions both get their canonical text here, and the rule compares it
// byte by byte, so spacing and order stay equal on both sides. Serial 'A'H with issuer cn=a gives
// { serialNumber 'A'H, issuer rdnSequence:"cn=a" }. The pretty text uses the same frame with the
// serial as it was written.
berval certificate_form(std::string_view serial, std::string_view issuer, void *ctx) {
  return build({"{ serialNumber ", serial, ", issuer rdnSequence:\"", issuer, "\" }"}, ctx);
}

// The issuer comes first here, unlike in the certificate form, whatever order the assertion used.
// Fixing the order is part of making equal assertions equal in bytes.
berval certificate_list_form(std::string_view issuer, std::string_view time, void *ctx) {
  return build({"{ issuer rdnSequence:\"", issuer, "\", thisUpdate \"", time, "\" }"}, ctx);
}

// The two numbers are easy to swap: serial is the attribute certificate's own, issuer_serial
// belongs to the baseCertificateID of its issuer. The issuer DN stands between them in the
// parameters as in the text.
berval attribute_certificate_form(std::string_view serial, std::string_view issuer,
                                  std::string_view issuer_serial, void *ctx) {
  return build({"{ serialNumber ", serial,
                ", issuer { baseCertificateID { issuer { directoryName:rdnSequence:\"", issuer,
                "\" }, serial ", issuer_serial, " } } }"},
               ctx);
}

// The hexadecimal form of a number's bytes; false for a number that is not minimal.
class HexSerial {
 public:
  // Numbers of up to 30 bytes fit in buf_, as 60 digits, two quotes, the H and the null byte make
  // 64; a longer one makes vds_bin2hex allocate from ctx_. Copying is deleted because bv_ may
  // point into the object itself.
  explicit HexSerial(void *ctx) : ctx_(ctx) {}
  HexSerial(const HexSerial &) = delete;
  HexSerial &operator=(const HexSerial &) = delete;
  ~HexSerial() {
    if (bv_.bv_val != buf_) vds_sl_free(bv_.bv_val, ctx_);
  }

  bool from_bytes(berval *bytes) {
    if (bv_.bv_val != buf_) vds_sl_free(bv_.bv_val, ctx_);
    // On entry bv_len tells vds_bin2hex the room in the buffer, on return it is the length of the
    // text. It is therefore set back to the full size for another use, after an allocated earlier
    // result has been freed.
    bv_ = berval{sizeof buf_, buf_};
    return vds_bin2hex(bytes, &bv_, ctx_) == 0;
  }
  // A serial number text (decimal, "0x" or "'...'H") through its bytes.
  bool from_text(std::string_view text) {
    // The binary form needs no more room than the text: 255 has three characters and takes two
    // bytes, 00 FF, with its sign byte. Going through the bytes makes 10, 0xA and 'A'H end as the
    // same 'A'H.
    std::vector<char> bytes(text.size() + 1);
    berval in = bv_of(text), bin{bytes.size(), bytes.data()};
    if (lutil_str2bin(&in, &bin, ctx_) != 0) return false;
    return from_bytes(&bin);
  }
  std::string_view text() const { return view(&bv_); }

 private:
  void *ctx_;
  char buf_[64];
  berval bv_{0, nullptr};
};

// The parts of the three assertions.
struct CertificateParts;
int check_certificate(berval *in, CertificateParts *parts, void *ctx);

// One of three types that plug into validate_assertion, pretty_assertion and normalize_assertion,
// which ask for the same members by name: issuer, check, extra_valid, pretty and canonical.
// check() must succeed before the others are used. serial points into the checked value, which
// must outlive this object.
struct CertificateParts {
  explicit CertificateParts(void *memctx) : ctx(memctx), issuer(memctx) {}
  int check(berval *in) { return check_certificate(in, this, ctx); }
  bool extra_valid() const { return true; }
  berval pretty(std::string_view dn) const { return certificate_form(view(&serial), dn, ctx); }
  bool canonical(std::string_view dn, berval *out) const {
    HexSerial hex(ctx);
    if (!hex.from_text(view(&serial))) return false;
    *out = certificate_form(hex.text(), dn, ctx);
    return true;
  }

  void *ctx;
  berval serial{0, nullptr};
  Issuer issuer;
};

int check_certificate(berval *in, CertificateParts *parts, void *ctx) {
  if (in->bv_len < 3) return LDAP_INVALID_SYNTAX;
  std::string_view body;
  if (gser_body(in, &body)) {
    GserReader g(body);
    bool have_issuer = false, have_serial = false;
    std::string_view raw_issuer, serial;
    auto component = [&](GserReader &r) {
      if (r.word("issuer")) {
        if (have_issuer || !r.separator()) return false;
        // The prefix may be left out here, and word() then consumes nothing. The certificate list
        // form insists on it.
        r.word("rdnSequence:");
        have_issuer = true;
        return r.quoted_dn(&raw_issuer);
      }
      if (r.word("serialNumber")) {
        if (have_serial || !r.separator()) return false;
        have_serial = true;
        return r.number(&serial);
      }
      return false;
    };
    if (!read_components(g, component, [&] { return have_issuer && have_serial; })) {
      return LDAP_INVALID_SYNTAX;
    }
    parts->serial = bv_of(serial);
    parts->issuer.copy.bv = unquote_dn(raw_issuer, ctx);
    parts->issuer.bv = parts->issuer.copy.bv;
    return LDAP_SUCCESS;
  }

  // The old form: serial "$" issuer, the serial in decimal.
  std::string_view s = view(in);
  // The first dollar sign splits the value, so further ones stay in the DN.
  std::size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return LDAP_INVALID_SYNTAX;
  std::string_view serial = s.substr(0, dollar);
  while (serial.size() > 1 && serial.front() == '0') serial.remove_prefix(1);
  // Leading zeros are gone by now, down to a last digit: 007$cn=a leaves 7 and 000$cn=a leaves 0.
  // Hexadecimal and signed numbers fail here.
  for (char c : serial) {
    if (!is_ascii_digit(c)) return LDAP_INVALID_SYNTAX;
  }
  parts->serial = bv_of(serial);
  // No copy is made. The empty issuer.copy is how serialNumberAndIssuerCheck later recognises this
  // form.
  parts->issuer.bv = bv_of(s.substr(dollar + 1));
  return LDAP_SUCCESS;
}

struct CertificateListParts;
int check_certificate_list(berval *in, CertificateListParts *parts, void *ctx);

struct CertificateListParts {
  explicit CertificateListParts(void *memctx) : ctx(memctx), issuer(memctx) {}
  int check(berval *in) { return check_certificate_list(in, this, ctx); }
  bool extra_valid() { return checkTime(&this_update, nullptr) == 0; }
  berval pretty(std::string_view dn) const {
    return certificate_list_form(dn, view(&this_update), ctx);
  }
  bool canonical(std::string_view dn, berval *out) {
    // Room for 15 characters of time and the null byte, the capacity checkTime asserts. A
    // two-digit year is widened on the way, so 240131120000Z and 20240131120000Z give one
    // canonical text.
    char buf[16];
    berval time{sizeof buf, buf};
    if (checkTime(&this_update, &time) != 0) return false;
    *out = certificate_list_form(dn, view(&time), ctx);
    return true;
  }

  void *ctx;
  Issuer issuer;
  berval this_update{0, nullptr};
};

int check_certificate_list(berval *in, CertificateListParts *parts, void *ctx) {
  std::string_view body;
  if (in->bv_len < 38 || !gser_body(in, &body)) return LDAP_INVALID_SYNTAX;
  GserReader g(body);
  bool have_issuer = false, have_time = false;
  std::string_view raw_issuer, time;
  auto component = [&](GserReader &r) {
    if (r.word("issuer")) {
      if (have_issuer || !r.separator() || !r.word("rdnSequence:")) return false;
      have_issuer = true;
      return r.quoted_dn(&raw_issuer);
    }
    if (r.word("thisUpdate")) {
      if (have_time || !r.separator()) return false;
      have_time = true;
      return r.quoted_text(&time);
    }
    return false;
  };
  if (!read_components(g, component, [&] { return have_issuer && have_time; })) {
    return LDAP_INVALID_SYNTAX;
  }
  // A certificate list assertion is accepted in GSER form alone, so the issuer is a copy whenever
  // this check succeeds.
  parts->issuer.copy.bv = unquote_dn(raw_issuer, ctx);
  parts->issuer.bv = parts->issuer.copy.bv;
  parts->this_update = bv_of(time);
  return LDAP_SUCCESS;
}

struct AttributeCertificateParts;
int check_attribute_certificate(berval *in, AttributeCertificateParts *parts, void *ctx);

struct AttributeCertificateParts {
  explicit AttributeCertificateParts(void *memctx) : ctx(memctx), issuer(memctx) {}
  int check(berval *in) { return check_attribute_certificate(in, this, ctx); }
  bool extra_valid() const { return true; }
  berval pretty(std::string_view dn) const {
    return attribute_certificate_form(view(&serial), dn, view(&issuer_serial), ctx);
  }
  bool canonical(std::string_view dn, berval *out) const {
    // Both numbers are converted before anything is built, so a failure leaves *out untouched.
    HexSerial hex(ctx), issuer_hex(ctx);
    if (!hex.from_text(view(&serial)) || !issuer_hex.from_text(view(&issuer_serial))) {
      return false;
    }
    *out = attribute_certificate_form(hex.text(), dn, issuer_hex.text(), ctx);
    return true;
  }

  void *ctx;
  berval serial{0, nullptr};
  Issuer issuer;
  berval issuer_serial{0, nullptr};
};

// The issuer component's value: { baseCertificateID { issuer { directoryName:rdnSequence:"DN" },
// serial N } } with the two inner components in either order.
bool read_base_certificate_id(GserReader &g, std::string_view *raw_issuer,
                              std::string_view *serial) {
  if (!g.character('{')) return false;
  g.spaces();
  if (!g.word("baseCertificateID ")) return false;
  g.spaces();
  if (!g.character('{')) return false;
  bool have_issuer = false, have_serial = false;
  auto component = [&](GserReader &r) {
    if (r.word("issuer ")) {
      if (have_issuer) return false;
      r.spaces();
      if (!r.character('{')) return false;
      r.spaces();
      if (!r.word("directoryName:rdnSequence:") || !r.quoted_dn(raw_issuer)) return false;
      r.spaces();
      have_issuer = true;
      return r.character('}');
    }
    if (r.word("serial ")) {
      if (have_serial) return false;
      r.spaces();
      have_serial = true;
      return r.number(serial);
    }
    return false;
  };
  // read_components cannot serve here, because it wants the text to end after the last component,
  // and two closing braces are still to come.
  while (true) {
    g.spaces();
    if (!component(g)) return false;
    g.spaces();
    if (have_issuer && have_serial) break;
    if (!g.character(',')) return false;
  }
  // The first brace closes baseCertificateID, the second the issuer component itself. What follows
  // is left to the caller's read_components, which accepts a comma or the end.
  if (!g.character('}')) return false;
  g.spaces();
  return g.character('}');
}

int check_attribute_certificate(berval *in, AttributeCertificateParts *parts, void *ctx) {
  std::string_view body;
  if (!gser_body(in, &body)) return LDAP_INVALID_SYNTAX;
  GserReader g(body);
  bool have_issuer = false, have_serial = false;
  std::string_view raw_issuer, serial, issuer_serial;
  auto component = [&](GserReader &r) {
    if (r.word("serialNumber")) {
      if (have_serial || !r.separator()) return false;
      have_serial = true;
      return r.number(&serial);
    }
    if (r.word("issuer")) {
      if (have_issuer || !r.separator()) return false;
      have_issuer = true;
      return read_base_certificate_id(r, &raw_issuer, &issuer_serial);
    }
    return false;
  };
  if (!read_components(g, component, [&] { return have_issuer && have_serial; })) {
    return LDAP_INVALID_SYNTAX;
  }
  parts->serial = bv_of(serial);
  parts->issuer.copy.bv = unquote_dn(raw_issuer, ctx);
  parts->issuer.bv = parts->issuer.copy.bv;
  parts->issuer_serial = bv_of(issuer_serial);
  return LDAP_SUCCESS;
}

// The text a result line shows: the value, or "(err)".
const char *shown(int rc, const berval &out) {
  // out is not read on failure, since normalize_assertion may not have written it.
  return rc == LDAP_SUCCESS ? out.bv_val : kErr.data();
}

// The frame the three assertion syntaxes share. Parts splits a value (check), tells what its
// validator checks beyond the issuer DN (extra_valid), and builds the pretty text from the
// pretty DN (pretty) and the canonical text from the normalized DN (canonical).
template <class Parts>
int validate_assertion(const char *name, berval *in) {
  vds_log(VDS_LOG_TRACE, ">>> %s: <%s>\n", name, in->bv_val);
  // A validator gets no memory context, so the unquoted issuer goes on the heap and is freed with
  // parts.
  Parts parts(nullptr);
  int rc = parts.check(in);
  if (rc == LDAP_SUCCESS &&
      (dnValidate(nullptr, &parts.issuer.bv) != LDAP_SUCCESS || !parts.extra_valid())) {
    rc = LDAP_INVALID_SYNTAX;
  }
  vds_log(VDS_LOG_TRACE, "<<< %s: <%s> err=%d\n", name, in->bv_val, rc);
  return rc;
}

template <class Parts>
int pretty_assertion(const char *name, berval *in, berval *out, void *ctx) {
  *out = berval{0, nullptr};
  vds_log(VDS_LOG_TRACE, ">>> %s: <%s>\n", name, in->bv_val);
  Parts parts(ctx);
  OwnedValue dn(ctx);
  int rc = parts.check(in);
  if (rc == LDAP_SUCCESS && dnPretty(nullptr, &parts.issuer.bv, &dn.bv, ctx) != LDAP_SUCCESS) {
    rc = LDAP_INVALID_SYNTAX;
  }
  // The pretty text is a new block into which the DN is copied, so dn can be freed when the
  // function returns.
  if (rc == LDAP_SUCCESS) *out = parts.pretty(view(&dn.bv));
  vds_log(VDS_LOG_TRACE, "<<< %s: <%s> => <%s>\n", name, in->bv_val, shown(rc, *out));
  return rc;
}

template <class Parts>
int normalize_assertion(const char *name, berval *in, berval *out, void *ctx) {
  vds_log(VDS_LOG_TRACE, ">>> %s: <%s>\n", name, in->bv_val);
  Parts parts(ctx);
  OwnedValue dn(ctx);
  int rc = parts.check(in);
  if (rc == LDAP_SUCCESS &&
      dnNormalize(0, nullptr, nullptr, &parts.issuer.bv, &dn.bv, ctx) != LDAP_SUCCESS) {
    rc = LDAP_INVALID_SYNTAX;
  }
  if (rc == LDAP_SUCCESS && !parts.canonical(view(&dn.bv), out)) rc = LDAP_INVALID_SYNTAX;
  vds_log(VDS_LOG_TRACE, "<<< %s: <%s> => <%s>\n", name, in->bv_val, shown(rc, *out));
  return rc;
}

// Copies the bytes of a stored value's DER issuer Name, normalized, into a heap value.
class X509Issuer {
 public:
  X509Issuer() = default;
  X509Issuer(const X509Issuer &) = delete;
  X509Issuer &operator=(const X509Issuer &) = delete;
  // dnX509normalize is given no memory context, so its result is freed with ber_memfree and not
  // with vds_sl_free.
  ~X509Issuer() { ber_memfree(dn.bv_val); }
  // der is a copy of the pointer and length, so the reader it came from does not move. A caller
  // that reads on has to skip the Name itself.
  bool normalize(berval der) { return dnX509normalize(&der, &dn) == LDAP_SUCCESS; }
  berval dn{0, nullptr};
};

// The frame of the exact-match normalizers: an asserted value is the assertion syntax's, a
// stored DER value is read by read(der, out), which builds the canonical text on the heap.
// traced: the entry and result lines are written.
template <class Read>
int normalize_exact(const char *name, bool traced, MatchingRuleNormalizeFunc *assertion,
                    vds_mask_t usage, Syntax *syntax, MatchingRule *mr, berval *val,
                    berval *normalized, void *ctx, Read read) {
  if (traced) {
    vds_log(VDS_LOG_TRACE, ">>> %s: <%p, %lu>\n", name, static_cast<void *>(val->bv_val),
            static_cast<unsigned long>(val->bv_len));
  }
  if (val->bv_len == 0) return LDAP_INVALID_SYNTAX;
  // An asserted value is handed on whole, and its result is built in ctx. A stored one is read
  // below, and the caller finds that text on the heap.
  if ((usage & VDS_MR_VALUE_OF_ASSERTION_SYNTAX) != 0) {
    return assertion(usage, syntax, mr, val, normalized, ctx);
  }
  BER_ASSERT(VDS_MR_IS_VALUE_OF_ATTRIBUTE_SYNTAX(usage) != 0);
  Reader der(val);
  const int rc = read(der, normalized) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
  if (traced) {
    vds_log(VDS_LOG_TRACE, "<<< %s: <%p, %lu> => <%s>\n", name, static_cast<void *>(val->bv_val),
            static_cast<unsigned long>(val->bv_len), shown(rc, *normalized));
  }
  return rc;
}

}  // namespace

// ---- Numbers and times -----------------------------------------------------------------------

int checkNum(struct berval *in, struct berval *number) {
  std::string_view s = view(in);
  std::size_t len = 0, sign = 0, digits_at = 0;
  if (!s.empty() && s[0] == '-') {
    // A signed number is always read as decimal.
    sign = len = digits_at = 1;
    while (len < s.size() && is_ascii_digit(s[len])) ++len;
  } else if (starts_with_ci(s, "0x")) {
    len = digits_at = 2;
    while (len < s.size() && is_hex_digit(s[len])) ++len;
  } else if (!s.empty() && s[0] == '\'') {
    len = digits_at = 1;
    while (len < s.size() && is_hex_digit(s[len])) ++len;
    // Here len stands on the first character that is not a digit, which must begin the closing 'H.
    // At the very end of the text substr yields an empty view, which fails the comparison too.
    if (s.substr(len, 2) != "'H") return -1;
    len += 2;
  } else {
    while (len < s.size() && is_ascii_digit(s[len])) ++len;
  }
  // Refuses an empty text, a text that starts with something else than a number, and a lone minus
  // sign, where len equals its sign of 1.
  if (len <= sign) return -1;
  // The 3 covers both quotes and the H. '0A'H has 5 characters and so 2 digits, and its leading
  // zero fails the next test, while 'A'H passes with 1 digit. A plain 0 passes too, but 00 and 012
  // do not.
  const std::size_t digits = s[0] == '\'' ? len - 3 : len - digits_at;
  if (digits > 1 && s[digits_at] == '0') return -1;
  number->bv_val = in->bv_val;
  number->bv_len = len;
  return 0;
}

int vds_bin2hex(struct berval *in, struct berval *out, void *ctx) {
  static const unsigned char kZero = 0;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(in->bv_val);
  ber_len_t len = in->bv_len;
  if (len >= 2) {
    // A leading FF or 00 that merely repeats the sign bit of the next byte makes the number longer
    // than DER allows: 00 7F and FF 80 are refused, 00 80 and FF 7F are not.
    if ((p[0] == 0xff && (p[1] & 0x80) != 0) || (p[0] == 0x00 && (p[1] & 0x80) == 0)) return -1;
    // This 00 is a sign byte in front of a set high bit and adds no digits, so 00 80 prints as
    // '80'H.
    if (p[0] == 0x00) {
      ++p;
      --len;
    }
  }
  // No bytes at all count as zero and give '0'H, so that p[0] can be read from here on.
  if (len == 0) {
    p = &kZero;
    len = 1;
  }
  // Counts one or two digits for the first byte, two for each further one and 3 for the quotes and
  // the H. The bytes 01 23 need 1 + 2 + 3 = 6, the length of '123'H.
  const ber_len_t need = (p[0] < 0x10 ? 1 : 2) + 2 * (len - 1) + 3;
  // The caller's buffer is used when it also has room for the null byte; otherwise the pointer is
  // replaced by an allocation from ctx. The caller finds out by comparing pointers, as HexSerial
  // does.
  if (out->bv_val == nullptr || out->bv_len < need + 1) {
    out->bv_val = static_cast<char *>(vds_sl_malloc(need + 1, ctx));
  }
  char *q = out->bv_val;
  *q++ = '\'';
  // A leading zero digit is left out, so 0A gives 'A'H, in keeping with checkNum, which refuses
  // '0A'H.
  if (p[0] >= 0x10) *q++ = kDigits[p[0] >> 4];
  *q++ = kDigits[p[0] & 0xf];
  for (ber_len_t i = 1; i < len; ++i) {
    *q++ = kDigits[p[i] >> 4];
    *q++ = kDigits[p[i] & 0xf];
  }
  *q++ = '\'';
  *q++ = 'H';
  *q = '\0';
  out->bv_len = need;
  return 0;
}

// Returns -1 for a text of the wrong shape, 1 when generalizedTimeValidate refuses it and 0 for a
// good one. With a null out the text is only judged.
int checkTime(struct berval *in, struct berval *out) {
  char buf[16];
  std::string_view s = view(in);
  if (s.size() <= 12) return -1;
  std::size_t digits = 0;
  while (digits < s.size() && is_ascii_digit(s[digits])) ++digits;
  // The order counts: s[digits] is read once the length test has shown that exactly one character
  // is left.
  if ((digits != 12 && digits != 14) || digits + 1 != s.size() || s[digits] != 'Z') return -1;
  if (digits == 14) {
    std::memcpy(buf, s.data(), 14);
  } else {
    // A UTCTime's year 70 to 99 lies in the 1900s, 00 to 69 in the 2000s.
    std::memcpy(buf, s[0] < '7' ? "20" : "19", 2);
    std::memcpy(buf + 2, s.data(), 12);
  }
  buf[14] = 'Z';
  buf[15] = '\0';
  berval widened{15, buf};
  if (generalizedTimeValidate(nullptr, &widened) != LDAP_SUCCESS) return 1;
  if (out != nullptr) {
    // The capacity counts the null byte, which is copied too, whereas the length set afterwards is
    // 15 without it.
    BER_ASSERT(out->bv_len >= sizeof(buf));
    std::memcpy(out->bv_val, buf, sizeof buf);
    out->bv_len = 15;
  }
  return 0;
}

// ---- Certificate Exact Assertion -------------------------------------------------------------

int serialNumberAndIssuerCheck(struct berval *in, struct berval *sn, struct berval *is, void *ctx) {
  // On success *sn points into the asserted value. *is is a block from ctx when the value was in
  // GSER form; in the old form it points into the value as well. release() keeps the destructor of
  // parts from freeing the issuer that is handed out.
  CertificateParts parts(ctx);
  const int rc = check_certificate(in, &parts, ctx);
  if (rc != LDAP_SUCCESS) return rc;
  *sn = parts.serial;
  *is = parts.issuer.copy.bv.bv_val != nullptr ? parts.issuer.copy.release() : parts.issuer.bv;
  return LDAP_SUCCESS;
}

int serialNumberAndIssuerValidate(Syntax *, struct berval *in) {
  return validate_assertion<CertificateParts>("serialNumberAndIssuerValidate", in);
}

int serialNumberAndIssuerPretty(Syntax *, struct berval *in, struct berval *out, void *ctx) {
  return pretty_assertion<CertificateParts>("serialNumberAndIssuerPretty", in, out, ctx);
}

int serialNumberAndIssuerNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *in,
                                   struct berval *out, void *ctx) {
  return normalize_assertion<CertificateParts>("serialNumberAndIssuerNormalize", in, out, ctx);
}

int certificateExactNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr,
                              struct berval *val, struct berval *normalized, void *ctx) {
  auto read = [](Reader &der, berval *out) {
    ber_len_t len;
    if (der.header(&len) != kSequence || der.header(&len) != kSequence) return false;
    // The version is wrapped in a context tag and is absent in version 1 certificates, so peeking
    // decides whether there is anything to read. Its value is not used.
    if (der.peek(&len) == kContext0) {
      ber_int_t version = 0;
      der.header(&len);
      der.integer(&version);
    }
    if (der.header(&len) != kInteger) return false;
    berval bytes{len, der.position()};
    der.skip(len);
    HexSerial serial(nullptr);
    X509Issuer issuer;
    // The order follows the encoding: the signature algorithm is stepped over, and what is left
    // then begins with the issuer Name.
    if (!serial.from_bytes(&bytes) || !der.skip_element(kSequence) ||
        !issuer.normalize(der.rest())) {
      return false;
    }
    *out = certificate_form(serial.text(), view(&issuer.dn), nullptr);
    return true;
  };
  return normalize_exact("certificateExactNormalize", true, serialNumberAndIssuerNormalize, usage,
                         syntax, mr, val, normalized, ctx, read);
}

// ---- Certificate List Exact Assertion --------------------------------------------------------

int issuerAndThisUpdateCheck(struct berval *in, struct berval *is, struct berval *tu, void *ctx) {
  // *is is a block from ctx on success, while *tu points into the asserted value and is the time
  // as written, not yet passed through checkTime.
  CertificateListParts parts(ctx);
  const int rc = check_certificate_list(in, &parts, ctx);
  if (rc != LDAP_SUCCESS) return rc;
  *is = parts.issuer.copy.release();
  *tu = parts.this_update;
  return LDAP_SUCCESS;
}

int issuerAndThisUpdateValidate(Syntax *, struct berval *in) {
  return validate_assertion<CertificateListParts>("issuerAndThisUpdateValidate", in);
}

int issuerAndThisUpdatePretty(Syntax *, struct berval *in, struct berval *out, void *ctx) {
  return pretty_assertion<CertificateListParts>("issuerAndThisUpdatePretty", in, out, ctx);
}

int issuerAndThisUpdateNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *in,
                                 struct berval *out, void *ctx) {
  return normalize_assertion<CertificateListParts>("issuerAndThisUpdateNormalize", in, out, ctx);
}

int certificateListExactNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr,
                                  struct berval *val, struct berval *normalized, void *ctx) {
  auto read = [](Reader &der, berval *out) {
    ber_len_t len;
    if (der.header(&len) != kSequence || der.header(&len) != kSequence) return false;
    // In a certificate list the version is a plain optional INTEGER, and the one value accepted is
    // 1, which stands for version 2.
    if (der.peek(&len) == kInteger) {
      ber_int_t version = 0;
      if (der.integer(&version) != kInteger || version != 1) return false;
    }
    X509Issuer issuer;
    if (!der.skip_element(kSequence) || der.peek(&len) != kSequence) return false;
    // Normalizing leaves the reader where it was, so the Name has to be skipped before the time
    // can be read.
    if (!issuer.normalize(der.rest()) || !der.skip_element(kSequence)) return false;
    const ber_tag_t tag = der.header(&len);
    if (tag != kUtcTime && tag != kGeneralizedTime) return false;
    berval this_update{len, der.position()};
    char buf[16];
    berval time{sizeof buf, buf};
    if (checkTime(&this_update, &time) != 0) return false;
    *out = certificate_list_form(view(&issuer.dn), view(&time), nullptr);
    return true;
  };
  return normalize_exact("certificateListExactNormalize", true, issuerAndThisUpdateNormalize, usage,
                         syntax, mr, val, normalized, ctx, read);
}

// ---- Attribute Certificate Exact Assertion ---------------------------------------------------

int serialNumberAndIssuerSerialCheck(struct berval *in, struct berval *sn, struct berval *is,
                                     struct berval *i_sn, void *ctx) {
  // *sn and *i_sn point into the asserted value, and *is is a block from ctx. The numbers stay as
  // written; turning them into hexadecimal is left to the normalizer.
  AttributeCertificateParts parts(ctx);
  const int rc = check_attribute_certificate(in, &parts, ctx);
  if (rc != LDAP_SUCCESS) return rc;
  *sn = parts.serial;
  *is = parts.issuer.copy.release();
  *i_sn = parts.issuer_serial;
  return LDAP_SUCCESS;
}

int serialNumberAndIssuerSerialValidate(Syntax *, struct berval *in) {
  return validate_assertion<AttributeCertificateParts>("serialNumberAndIssuerSerialValidate", in);
}

int serialNumberAndIssuerSerialPretty(Syntax *, struct berval *in, struct berval *out, void *ctx) {
  return pretty_assertion<AttributeCertificateParts>("serialNumberAndIssuerSerialPretty", in, out,
                                                     ctx);
}

int serialNumberAndIssuerSerialNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *in,
                                         struct berval *out, void *ctx) {
  return normalize_assertion<AttributeCertificateParts>("serialNumberAndIssuerSerialNormalize", in,
                                                        out, ctx);
}

int attributeCertificateExactNormalize(vds_mask_t usage, Syntax *syntax, MatchingRule *mr,
                                       struct berval *val, struct berval *normalized, void *ctx) {
  auto read = [](Reader &der, berval *out) {
    ber_len_t len;
    auto hex_integer = [&](HexSerial *hex) {
      if (der.header(&len) != kInteger) return false;
      berval bytes{len, der.position()};
      der.skip(len);
      return hex->from_bytes(&bytes);
    };
    // AttributeCertificate, acinfo; the version and the holder are passed over.
    if (der.header(&len) != kSequence || der.header(&len) != kSequence) return false;
    if (!der.skip_element(kInteger) || !der.skip_element(kSequence)) return false;
    // The issuer's v2Form, its baseCertificateID and that one's GeneralNames; then the only
    // GeneralName accepted, a directoryName.
    for (int i = 0; i < 3; ++i) {
      // Reading a header enters an element, so three rounds lead down to the GeneralName.
      // LBER_DEFAULT reports that no header could be read.
      if (der.header(&len) == LBER_DEFAULT) return false;
    }
    if (der.header(&len) != kContext4) return false;
    X509Issuer issuer;
    HexSerial serial(nullptr), issuer_serial(nullptr);
    if (!issuer.normalize(der.rest()) || !der.skip_element(kSequence)) return false;
    // An INTEGER is demanded right after the Name, so a second GeneralName is refused.
    if (!hex_integer(&issuer_serial)) return false;
    // The signature algorithm after the issuer, then the serial number.
    if (der.header(&len) == LBER_DEFAULT) return false;
    der.skip(len);
    // The issuer's serial came first in the encoding and the certificate's own comes now; the
    // canonical text puts them the other way round.
    if (!hex_integer(&serial)) return false;
    *out =
        attribute_certificate_form(serial.text(), view(&issuer.dn), issuer_serial.text(), nullptr);
    vds_log(VDS_LOG_TRACE, "attributeCertificateExactNormalize: %s\n", out->bv_val);
    return true;
  };
  // The false turns off the frame's trace lines; the reader above writes its own line once a
  // stored value has been read.
  return normalize_exact("attributeCertificateExactNormalize", false,
                         serialNumberAndIssuerSerialNormalize, usage, syntax, mr, val, normalized,
                         ctx, read);
}
