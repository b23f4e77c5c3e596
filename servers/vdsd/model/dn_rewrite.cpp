// Schema-aware DNs: validating the AVAs of parsed DNs, rewriting their values into the pretty
// or the normalized form with the RDNs' AVAs sorted, and the text-to-text functions built on
// parse, rewrite and print.
#include <cstring>

#include "base/empty_value.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "vds/util.h"

namespace {

constexpr int kOther = 80;
constexpr int kInvalidSyntax = 21;
constexpr int kInvalidDnSyntax = 34;

// Every parse reads the general LDAP form; every print writes the LDAPv3 form, pretty.
constexpr unsigned kParseFlags = LDAP_DN_SYNTAX_LDAP;
constexpr unsigned kPrintFlags = LDAP_DN_SYNTAX_V3 | LDAP_DN_RAW_UTF8;

const char *text_or_empty(const berval *bv) { return bv->bv_val != nullptr ? bv->bv_val : ""; }

// The AVA's description: the one it carries, else the schema's, else a proxied one (created
// only while vds_DN_strict allows it). False when there is none. *looked_up tells whether a
// look-up was needed.
bool resolve_description(LDAPAVA *ava, AttributeDescription **out, bool *looked_up) {
  *looked_up = false;
  if (ava->ava_private != nullptr) {
    *out = static_cast<AttributeDescription *>(ava->ava_private);
    return true;
  }
  *looked_up = true;
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_bv2ad(&ava->ava_attr, &ad, &text) != 0) {
    ad = nullptr;
    if (vds_bv2undef_ad(&ava->ava_attr, &ad, &text, vds_DN_strict | VDS_AD_PROXIED) != 0) {
      return false;
    }
  }
  ava->ava_private = ad;
  *out = ad;
  return true;
}

// The AVA's type text becomes the description's canonical name.
void use_canonical_name(LDAPAVA *ava, AttributeDescription *ad, void *ctx) {
  if ((ava->ava_flags & AVA_ATTR_OWNED) != 0) {
    ber_memfree_x(ava->ava_attr.bv_val, ctx);
    ava->ava_flags &= ~AVA_ATTR_OWNED;
  }
  ava->ava_attr = ad->ad_name;
}

int compare_names(const berval &a, const berval &b) {
  const ber_len_t n = a.bv_len < b.bv_len ? a.bv_len : b.bv_len;
  const int c = n == 0 ? 0 : std::memcmp(a.bv_val, b.bv_val, n);
  if (c != 0) return c;
  return a.bv_len < b.bv_len ? -1 : a.bv_len > b.bv_len ? 1 : 0;
}

// Text to text: parse (the whole DN or its first RDN), rewrite, print; 0 or 21.
int rewrite_text(struct berval *val, struct berval *out, unsigned flags, bool rdn, void *ctx) {
  if (rdn) {
    LDAPRDN parsed = nullptr;
    char *end = nullptr;
    if (ldap_bv2rdn_x(val, &parsed, &end, kParseFlags, ctx) != 0) return kInvalidSyntax;
    int rc = LDAPRDN_rewrite(parsed, flags, ctx);
    if (rc == 0 && ldap_rdn2bv_x(parsed, out, kPrintFlags, ctx) != 0) rc = kInvalidSyntax;
    ldap_rdnfree_x(parsed, ctx);
    return rc == 0 ? 0 : kInvalidSyntax;
  }
  LDAPDN parsed = nullptr;
  if (ldap_bv2dn_x(val, &parsed, kParseFlags, ctx) != 0) return kInvalidSyntax;
  int rc = LDAPDN_rewrite(parsed, flags, ctx);
  if (rc == 0 && ldap_dn2bv_x(parsed, out, kPrintFlags, ctx) != 0) rc = kInvalidSyntax;
  ldap_dnfree_x(parsed, ctx);
  return rc == 0 ? 0 : kInvalidSyntax;
}

// One of the four text functions: its trace lines, whether it prettifies, whether it works on
// the first RDN only, and whether it refuses inputs above VDS_LDAPDN_MAXLEN.
struct TextForm {
  const char *enter;
  const char *leave;
  unsigned flags;
  bool rdn;
  bool limited;
};

constexpr TextForm kDnPretty{">>> dnPretty: <%s>\n", "<<< dnPretty: <%s>\n", VDS_LDAPDN_PRETTY,
                             false, true};
constexpr TextForm kRdnPretty{">>> rdnPretty: <%s>\n", "<<< dnPretty: <%s>\n", VDS_LDAPDN_PRETTY,
                              true, true};
constexpr TextForm kDnNormal{">>> dnNormalize: <%s>\n", "<<< dnNormalize: <%s>\n", 0, false, false};
constexpr TextForm kRdnNormal{">>> dnNormalize: <%s>\n", "<<< dnNormalize: <%s>\n", 0, true, false};

int to_text_form(const TextForm &form, struct berval *val, struct berval *out, void *ctx) {
  vds_log(VDS_LOG_TRACE, form.enter, text_or_empty(val));
  if (val->bv_len == 0) {
    ber_dupbv_x(out, val, ctx);
    return 0;
  }
  if (form.limited && val->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  if (int rc = rewrite_text(val, out, form.flags, form.rdn, ctx); rc != 0) return rc;
  vds_log(VDS_LOG_TRACE, form.leave, text_or_empty(out));
  return 0;
}

// Parse, rewrite to pretty, print, rewrite to normal, print: 0 or 21, both outputs null on
// failure.
int general_pretty_normal(struct berval *val, struct berval *pretty, struct berval *normal,
                          void *ctx);

int rewrite_ava(LDAPAVA *ava, unsigned flags, void *ctx, bool value_valid, bool *looked_up,
                bool *checked_as_is);

// ---- Plain DNs ---------------------------------------------------------------------------------
// Most DNs a server sees are plain: RDNs of one AVA, each a descriptor type, "=" and a value of
// printable ASCII that neither the parser nor the LDAPv3 printer treats specially. The parser
// reads such a text as it stands and the printer writes such a value unchanged, so the plain
// road splits the text itself, runs the same rewrite on AVAs of its own and joins the results;
// anything else, or a rewritten value that is not plain, takes the general road.

// The most RDNs, and the longest text, the plain road takes.
constexpr int kPlainRdns = 16;
constexpr ber_len_t kPlainLength = 512;

// The bytes the parser reads and the printer writes as themselves anywhere in a value.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c <= 0x7e; ++c) plain[c] = true;
    for (unsigned char c : {'\\', ',', ';', '+', '<', '>', '=', '"'}) plain[c] = false;
  }
};
constexpr PlainBytes kPlainBytes;

bool plain_value(const berval &v) {
  if (v.bv_len == 0 || v.bv_val[0] == ' ' || v.bv_val[0] == '#' || v.bv_val[v.bv_len - 1] == ' ')
    return false;
  const auto *s = reinterpret_cast<const unsigned char *>(v.bv_val);
  bool plain = true;
  for (ber_len_t i = 0; i < v.bv_len; ++i) plain &= kPlainBytes.plain[s[i]];
  return plain;
}

bool plain_type_byte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && ((c >= '0' && c <= '9') || c == '-'));
}

// "type=value,type=value": the DN as it would print, or false when a value is not plain. A
// value the rewrite left as it was is the plain one split from the text. The RDNs printed
// already of the superiors (tail_len bytes at tail) follow the AVAs' when given.
bool print_plain(LDAPAVA *const *avas, int count, const char *tail, std::size_t tail_len,
                 berval *out, void *ctx) {
  ber_len_t len = tail != nullptr ? tail_len + 1 : 0;
  for (int i = 0; i < count; ++i) {
    if ((avas[i]->ava_flags & AVA_VALUE_OWNED) != 0 && !plain_value(avas[i]->ava_value))
      return false;
    len += avas[i]->ava_attr.bv_len + 1 + avas[i]->ava_value.bv_len + 1;
  }
  char *text = static_cast<char *>(ber_memalloc_x(len, ctx));
  if (text == nullptr) return false;
  char *p = text;
  for (int i = 0; i < count; ++i) {
    const LDAPAVA *ava = avas[i];
    if (i > 0) *p++ = ',';
    std::memcpy(p, ava->ava_attr.bv_val, ava->ava_attr.bv_len);
    p += ava->ava_attr.bv_len;
    *p++ = '=';
    std::memcpy(p, ava->ava_value.bv_val, ava->ava_value.bv_len);
    p += ava->ava_value.bv_len;
  }
  if (tail != nullptr) {
    *p++ = ',';
    std::memcpy(p, tail, tail_len);
    p += tail_len;
  }
  *p = '\0';
  out->bv_val = text;
  out->bv_len = static_cast<ber_len_t>(p - text);
  return true;
}

// The RDNs after the first of plain DNs a thread rewrote, with both forms: the superiors an
// entry's DN names are named again by the DNs of its siblings. Each is valid while the
// attribute types' index has the generation it was worked out with, as a whole kept DN is.
constexpr unsigned kKeptRdnLength = 48;
struct KeptRdn {
  unsigned generation;
  unsigned char len;  // 0: empty
  unsigned char pretty_len, pretty_type_len, normal_len, normal_type_len;
  char text[kKeptRdnLength], pretty[kKeptRdnLength], normal[kKeptRdnLength];
};
constexpr unsigned kKeptRdns = 64;
thread_local KeptRdn kept_rdns[kKeptRdns];

// The slot of a text among a table's by the string hash of its length and of its first
// `hashed` bytes.
unsigned text_slot(const char *text, std::size_t len, std::size_t hashed, unsigned slots) {
  StringHashContext context;
  lutil_HASHInit(&context);
  lutil_HASHUpdate(&context, reinterpret_cast<const unsigned char *>(text), hashed);
  const std::uint32_t h = context.hc_value ^ static_cast<std::uint32_t>(len);
  return (h ^ (h >> 16)) % slots;
}

// The record a table keeps of the text under the generation, or null.
template <class Kept, unsigned N>
const Kept *kept_text(const Kept (&table)[N], const char *text, std::size_t len,
                      std::size_t hashed, unsigned generation) {
  const Kept &k = table[text_slot(text, len, hashed, N)];
  if (k.len == 0 || k.len != len || k.generation != generation ||
      std::memcmp(k.text, text, len) != 0)
    return nullptr;
  return &k;
}

unsigned kept_rdn_slot(const char *text, std::size_t len) {
  return text_slot(text, len, len, kKeptRdns);
}

const KeptRdn *kept_rdn(const char *text, std::size_t len, unsigned generation) {
  return kept_text(kept_rdns, text, len, len, generation);
}

// The AVA as the text "type=value" it prints, into buf of kKeptRdnLength bytes: its length,
// or 0 when it does not fit; *type_len receives the type's.
unsigned char ava_text(const LDAPAVA *ava, char *buf, unsigned char *type_len) {
  const std::size_t len = ava->ava_attr.bv_len + 1 + ava->ava_value.bv_len;
  if (len > kKeptRdnLength || ava->ava_attr.bv_len == 0) return 0;
  std::memcpy(buf, ava->ava_attr.bv_val, ava->ava_attr.bv_len);
  buf[ava->ava_attr.bv_len] = '=';
  std::memcpy(buf + ava->ava_attr.bv_len + 1, ava->ava_value.bv_val, ava->ava_value.bv_len);
  *type_len = static_cast<unsigned char>(ava->ava_attr.bv_len);
  return static_cast<unsigned char>(len);
}

// The superiors of plain DNs a thread rewrote, the text after the first RDN, with both forms:
// the DNs of siblings differ in their first RDN only, so a DN under kept superiors has no more
// than that RDN to split and rewrite. Valid as a kept RDN is.
constexpr std::size_t kKeptTailLength = 160;
struct KeptTail {
  unsigned generation;
  unsigned char len;  // 0: empty
  unsigned char pretty_len, normal_len;
  char text[kKeptTailLength], pretty[kKeptTailLength], normal[kKeptTailLength];
};
// Sets of two, the one worked out last in front: a directory's users sit under a handful of
// units, whose superiors would often share a slot of one.
constexpr unsigned kKeptTailSets = 32;
constexpr unsigned kKeptTailWays = 2;
thread_local KeptTail kept_tails[kKeptTailSets][kKeptTailWays];

// By the length and the first bytes, which set siblings' superiors apart from their cousins'.
constexpr std::size_t kTailHashed = 16;
KeptTail (&kept_tail_set(const char *text, std::size_t len))[kKeptTailWays] {
  return kept_tails[text_slot(text, len, len < kTailHashed ? len : kTailHashed, kKeptTailSets)];
}

bool holds_tail(const KeptTail &k, const char *text, std::size_t len, unsigned generation) {
  return k.len != 0 && k.len == len && k.generation == generation &&
         std::memcmp(k.text, text, len) == 0;
}

const KeptTail *kept_tail(const char *text, std::size_t len, unsigned generation) {
  for (const KeptTail &k : kept_tail_set(text, len))
    if (holds_tail(k, text, len, generation)) return &k;
  return nullptr;
}

// Keeps the superiors' text and forms, each the part of its whole after the first comma (a
// plain first RDN prints none), in front of its set: the one there moves behind it.
void keep_tail(const char *text, std::size_t len, const berval &pretty, const berval &normal,
               unsigned generation) {
  const char *pretty_comma = static_cast<const char *>(std::memchr(pretty.bv_val, ',', pretty.bv_len));
  const char *normal_comma = static_cast<const char *>(std::memchr(normal.bv_val, ',', normal.bv_len));
  if (pretty_comma == nullptr || normal_comma == nullptr) return;
  const std::size_t pretty_len = pretty.bv_len - static_cast<std::size_t>(pretty_comma + 1 - pretty.bv_val);
  const std::size_t normal_len = normal.bv_len - static_cast<std::size_t>(normal_comma + 1 - normal.bv_val);
  if (len > kKeptTailLength || pretty_len > kKeptTailLength || normal_len > kKeptTailLength)
    return;
  KeptTail (&set)[kKeptTailWays] = kept_tail_set(text, len);
  if (!holds_tail(set[0], text, len, generation)) {
    for (unsigned way = kKeptTailWays - 1; way > 0; --way) set[way] = set[way - 1];
  }
  KeptTail &k = set[0];
  k.generation = generation;
  k.len = static_cast<unsigned char>(len);
  k.pretty_len = static_cast<unsigned char>(pretty_len);
  k.normal_len = static_cast<unsigned char>(normal_len);
  std::memcpy(k.text, text, len);
  std::memcpy(k.pretty, pretty_comma + 1, pretty_len);
  std::memcpy(k.normal, normal_comma + 1, normal_len);
}

// Points the AVA at a kept form, a value the printer takes as it stands.
void use_kept_form(LDAPAVA *ava, const char *form, unsigned char len, unsigned char type_len) {
  ava->ava_attr = {type_len, const_cast<char *>(form)};
  ava->ava_value = {static_cast<ber_len_t>(len - type_len - 1),
                    const_cast<char *>(form) + type_len + 1};
  ava->ava_flags = AVA_KIND_STRING;
  ava->ava_private = nullptr;
}

// Both forms of a plain DN: true with *pretty and *normal set, or false with both null when the
// DN is not plain or its rewrite fails (the general road then gives the answer). The types'
// index has the generation given.
bool plain_pretty_normal(const berval *val, unsigned generation, berval *pretty, berval *normal,
                         void *ctx) {
  if (val->bv_len > kPlainLength) return false;
  // A copy with "=" and "," turned into NULs, so that types and values end as parsed ones do.
  char text[kPlainLength + 1];
  std::memcpy(text, val->bv_val, val->bv_len);
  text[val->bv_len] = '\0';
  LDAPAVA storage[kPlainRdns];
  LDAPAVA *avas[kPlainRdns];
  const KeptRdn *kept[kPlainRdns];
  KeptRdn fresh[kPlainRdns];  // the forms worked out here, of the RDNs after the first
  // Where each RDN's text starts in the copy, and its length.
  std::size_t rdn_at[kPlainRdns], rdn_len[kPlainRdns];
  // The superiors' forms, when kept: then the first RDN is all there is to split.
  const KeptTail *tail = nullptr;
  int count = 0;
  for (char *p = text, *const stop = text + val->bv_len;;) {
    if (count == kPlainRdns) return false;
    char *type = p;
    while (p < stop && plain_type_byte(*p, p == type)) ++p;
    if (p == type || p == stop || *p != '=') return false;
    *p++ = '\0';
    char *value = p;
    while (p < stop && *p != ',') ++p;
    LDAPAVA &ava = storage[count];
    ava.ava_attr = {static_cast<ber_len_t>(value - 1 - type), type};
    ava.ava_value = {static_cast<ber_len_t>(p - value), value};
    ava.ava_flags = AVA_KIND_STRING;
    ava.ava_private = nullptr;
    if (!plain_value(ava.ava_value)) return false;
    avas[count] = &ava;
    rdn_at[count] = static_cast<std::size_t>(type - text);
    rdn_len[count] = static_cast<std::size_t>(p - type);
    fresh[count].pretty_len = fresh[count].normal_len = 0;
    kept[count] = count == 0 ? nullptr
                             : kept_rdn(val->bv_val + rdn_at[count], rdn_len[count], generation);
    ++count;
    if (p == stop) break;
    *p++ = '\0';
    if (p == stop) return false;
    if (count == 1) {
      tail = kept_tail(val->bv_val + (p - text), static_cast<std::size_t>(stop - p), generation);
      if (tail != nullptr) break;
    }
  }
  // Each RDN holds one AVA, so the rewrites have nothing to sort. A value that the pretty
  // rewrite checked and left as it was is not checked again by the normal one. A kept RDN
  // takes its forms as they were worked out; the others' pretty forms are noted for keeping.
  bool ok = true;
  bool checked[kPlainRdns];
  for (int i = 0; ok && i < count; ++i) {
    if (kept[i] != nullptr) {
      use_kept_form(avas[i], kept[i]->pretty, kept[i]->pretty_len, kept[i]->pretty_type_len);
      continue;
    }
    bool looked_up = false;
    ok = rewrite_ava(avas[i], VDS_LDAPDN_PRETTY, ctx, false, &looked_up, &checked[i]) == 0;
    if (ok && i > 0)
      fresh[i].pretty_len = ava_text(avas[i], fresh[i].pretty, &fresh[i].pretty_type_len);
  }
  ok = ok && print_plain(avas, count, tail != nullptr ? tail->pretty : nullptr,
                         tail != nullptr ? tail->pretty_len : 0, pretty, ctx);
  for (int i = 0; ok && i < count; ++i) {
    if (kept[i] != nullptr) {
      use_kept_form(avas[i], kept[i]->normal, kept[i]->normal_len, kept[i]->normal_type_len);
      continue;
    }
    bool looked_up = false, as_is = false;
    ok = rewrite_ava(avas[i], 0, ctx, checked[i], &looked_up, &as_is) == 0;
    if (ok && i > 0)
      fresh[i].normal_len = ava_text(avas[i], fresh[i].normal, &fresh[i].normal_type_len);
  }
  ok = ok && print_plain(avas, count, tail != nullptr ? tail->normal : nullptr,
                         tail != nullptr ? tail->normal_len : 0, normal, ctx);
  for (int i = 0; i < count; ++i) {
    if ((storage[i].ava_flags & AVA_VALUE_OWNED) != 0) ber_memfree_x(storage[i].ava_value.bv_val, ctx);
  }
  if (!ok) {
    ber_memfree_x(pretty->bv_val, ctx);
    ber_memfree_x(normal->bv_val, ctx);
    *pretty = {0, nullptr};
    *normal = {0, nullptr};
    return false;
  }
  // Both forms printed, so each value was plain: the superiors' forms are kept, together and
  // one by one.
  if (tail == nullptr && count > 1)
    keep_tail(val->bv_val + rdn_at[1], val->bv_len - rdn_at[1], *pretty, *normal, generation);
  for (int i = 1; i < count; ++i) {
    if (kept[i] != nullptr || rdn_len[i] > kKeptRdnLength || fresh[i].pretty_len == 0 ||
        fresh[i].normal_len == 0)
      continue;
    KeptRdn &k = kept_rdns[kept_rdn_slot(val->bv_val + rdn_at[i], rdn_len[i])];
    k = fresh[i];
    k.generation = generation;
    k.len = static_cast<unsigned char>(rdn_len[i]);
    std::memcpy(k.text, val->bv_val + rdn_at[i], rdn_len[i]);
  }
  return true;
}

// The plain DNs a thread rewrote last, with both forms, each valid while the attribute types'
// index is unchanged (the forms follow from the text and the types its names find): servers
// name the same bases again and again.
struct KeptDn {
  unsigned generation;
  unsigned len, pretty_len, normal_len;  // len 0: empty
  char text[kPlainLength], pretty[kPlainLength], normal[kPlainLength];
};
constexpr unsigned kKeptDns = 4;
struct KeptDns {
  KeptDn dn[kKeptDns];
  unsigned next;  // the one a new DN takes
};
thread_local KeptDns kept_dns;

// Both forms of a DN the thread keeps, in new memory: true, or false when it keeps none.
bool kept_pretty_normal(const berval *val, unsigned generation, berval *pretty, berval *normal,
                        void *ctx) {
  for (const KeptDn &k : kept_dns.dn) {
    if (k.len != val->bv_len || k.generation != generation ||
        std::memcmp(k.text, val->bv_val, k.len) != 0)
      continue;
    if (ber_mem2bv_x(k.pretty, k.pretty_len, 1, pretty, ctx) != nullptr &&
        ber_mem2bv_x(k.normal, k.normal_len, 1, normal, ctx) != nullptr)
      return true;
    ber_memfree_x(pretty->bv_val, ctx);
    ber_memfree_x(normal->bv_val, ctx);
    *pretty = *normal = {0, nullptr};
    return false;
  }
  return false;
}

// Keeps the forms of a plain DN, worked out while the index had that generation.
void keep_pretty_normal(const berval *val, unsigned generation, const berval &pretty,
                        const berval &normal) {
  if (val->bv_len == 0 || val->bv_len > kPlainLength || pretty.bv_len > kPlainLength ||
      normal.bv_len > kPlainLength)
    return;
  KeptDn &k = kept_dns.dn[kept_dns.next];
  kept_dns.next = (kept_dns.next + 1) % kKeptDns;
  k.generation = generation;
  k.len = static_cast<unsigned>(val->bv_len);
  k.pretty_len = static_cast<unsigned>(pretty.bv_len);
  k.normal_len = static_cast<unsigned>(normal.bv_len);
  std::memcpy(k.text, val->bv_val, val->bv_len);
  std::memcpy(k.pretty, pretty.bv_val, pretty.bv_len);
  std::memcpy(k.normal, normal.bv_val, normal.bv_len);
}


}  // namespace

int LDAPRDN_validate(LDAPRDN rdn) {
  for (int i = 0; rdn[i] != nullptr; ++i) {
    LDAPAVA *ava = rdn[i];
    AttributeDescription *ad = nullptr;
    bool looked_up = false;
    if (!resolve_description(ava, &ad, &looked_up)) return kInvalidSyntax;
    AttributeType *at = ad->ad_type;
    if ((at->sat_flags & VDS_AT_ORDERED_VAL) != 0) return kInvalidSyntax;
    use_canonical_name(ava, ad, nullptr);
    Syntax *syntax = at->sat_syntax;
    if (syntax == nullptr || syntax->ssyn_validate == nullptr) return kInvalidSyntax;
    if (syntax->ssyn_validate(syntax, &ava->ava_value) != 0) return kInvalidSyntax;
  }
  return 0;
}

int LDAPDN_validate(LDAPDN dn) {
  if (dn == nullptr) return 0;
  for (int i = 0; dn[i] != nullptr; ++i) {
    if (int rc = LDAPRDN_validate(dn[i]); rc != 0) return rc;
  }
  return 0;
}

int AVA_Sort(LDAPRDN rdn, int count) {
  for (int i = 1; i < count; ++i) {
    LDAPAVA *moving = rdn[i];
    int j = i - 1;
    for (; j >= 0; --j) {
      const int c = compare_names(rdn[j]->ava_attr, moving->ava_attr);
      if (c == 0) return kInvalidDnSyntax;
      if (c < 0) break;
      rdn[j + 1] = rdn[j];
    }
    rdn[j + 1] = moving;
  }
  return 0;
}

namespace {

// Rewrites one AVA: its type becomes the description's canonical name, its value the pretty
// (VDS_LDAPDN_PRETTY) or the normalized form. A value_valid value passed its syntax's check
// in an earlier rewrite and is still the same, so the check is not repeated. *looked_up tells
// whether the type needed a look-up; *checked_as_is whether the value was checked and left as
// it was. 0 or 21.
int rewrite_ava(LDAPAVA *ava, unsigned flags, void *ctx, bool value_valid, bool *looked_up,
                bool *checked_as_is) {
  *checked_as_is = false;
  AttributeDescription *ad = nullptr;
  if (!resolve_description(ava, &ad, looked_up)) return kInvalidSyntax;
  use_canonical_name(ava, ad, ctx);
  if ((ava->ava_flags & AVA_KIND_BINARY) != 0) return kInvalidSyntax;
  AttributeType *at = ad->ad_type;
  if ((at->sat_flags & VDS_AT_ORDERED_VAL) != 0) return kInvalidSyntax;

  Syntax *syntax = at->sat_syntax;
  if (syntax == nullptr) return kInvalidSyntax;
  SyntaxValidateFunc *validate = nullptr;
  SyntaxPrettyFunc *pretty = nullptr;
  MatchingRuleNormalizeFunc *normalize = nullptr;
  MatchingRule *mr = at->sat_equality;
  if ((flags & VDS_LDAPDN_PRETTY) != 0) {
    pretty = syntax->ssyn_pretty;
    if (pretty == nullptr) validate = syntax->ssyn_validate;
  } else {
    validate = syntax->ssyn_validate;
    if (mr != nullptr && (mr->smr_usage & VDS_MR_DENORMALIZE) == 0) normalize = mr->smr_normalize;
  }
  if (value_valid) validate = nullptr;

  berval *value =
      ava->ava_value.bv_len == 0 ? const_cast<berval *>(&vds_empty_bv) : &ava->ava_value;
  berval fresh{0, nullptr};
  if (validate != nullptr && validate(syntax, value) != 0) return kInvalidSyntax;
  if (pretty != nullptr && pretty(syntax, value, &fresh, ctx) != 0) return kInvalidSyntax;
  if (normalize != nullptr &&
      normalize(VDS_MR_VALUE_OF_ASSERTION_SYNTAX, syntax, mr, value, &fresh, ctx) != 0) {
    return kInvalidSyntax;
  }
  if (fresh.bv_val != nullptr) {
    if ((ava->ava_flags & AVA_VALUE_OWNED) != 0) ber_memfree_x(ava->ava_value.bv_val, ctx);
    ava->ava_value = fresh;
    ava->ava_flags |= AVA_VALUE_OWNED;
  }
  if (ava->ava_value.bv_len == 0) return kInvalidSyntax;
  *checked_as_is = validate != nullptr && fresh.bv_val == nullptr;
  return 0;
}

}  // namespace

int LDAPRDN_rewrite(LDAPRDN rdn, unsigned flags, void *ctx) {
  bool must_sort = false;
  int count = 0;
  for (; rdn[count] != nullptr; ++count) {
    bool looked_up = false, checked_as_is = false;
    if (const int rc = rewrite_ava(rdn[count], flags, ctx, false, &looked_up, &checked_as_is);
        rc != 0)
      return rc;
    must_sort = must_sort || looked_up;
  }
  return must_sort ? AVA_Sort(rdn, count) : 0;
}

int LDAPDN_rewrite(LDAPDN dn, unsigned flags, void *ctx) {
  if (dn == nullptr) return 0;
  for (int i = 0; dn[i] != nullptr; ++i) {
    if (int rc = LDAPRDN_rewrite(dn[i], flags, ctx); rc != 0) return rc;
  }
  return 0;
}

int dnValidate(Syntax *, struct berval *in) {
  if (in->bv_len == 0) return 0;
  if (in->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  LDAPDN dn = nullptr;
  if (ldap_bv2dn(in, &dn, kParseFlags) != 0) return kInvalidSyntax;
  const int rc = LDAPDN_validate(dn);
  ldap_dnfree(dn);
  return rc == 0 ? 0 : kInvalidSyntax;
}

int rdnValidate(Syntax *, struct berval *in) {
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  if (ldap_bv2rdn_x(in, &rdn, &end, kParseFlags, nullptr) != 0) return kInvalidSyntax;
  const int rc = LDAPRDN_validate(rdn);
  ldap_rdnfree(rdn);
  return rc == 0 ? 0 : kInvalidSyntax;
}

int dnPretty(Syntax *, struct berval *val, struct berval *out, void *ctx) {
  return to_text_form(kDnPretty, val, out, ctx);
}

int rdnPretty(Syntax *, struct berval *val, struct berval *out, void *ctx) {
  return to_text_form(kRdnPretty, val, out, ctx);
}

int dnNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val, struct berval *out,
                void *ctx) {
  return to_text_form(kDnNormal, val, out, ctx);
}

int rdnNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *val, struct berval *out,
                 void *ctx) {
  return to_text_form(kRdnNormal, val, out, ctx);
}

int dnPrettyNormal(Syntax *, struct berval *val, struct berval *pretty, struct berval *normal,
                   void *ctx) {
  vds_log(VDS_LOG_TRACE, ">>> dnPrettyNormal: <%s>\n", text_or_empty(val));
  if (val->bv_len == 0) {
    ber_dupbv_x(pretty, val, ctx);
    ber_dupbv_x(normal, val, ctx);
    return 0;
  }
  if (val->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  *pretty = {0, nullptr};
  *normal = {0, nullptr};
  // Read before the rewrite, so that a change of the types during it keeps nothing.
  const unsigned generation = at_names_generation();
  if (!kept_pretty_normal(val, generation, pretty, normal, ctx)) {
    if (plain_pretty_normal(val, generation, pretty, normal, ctx))
      keep_pretty_normal(val, generation, *pretty, *normal);
    else if (int rc = general_pretty_normal(val, pretty, normal, ctx); rc != 0)
      return rc;
  }
  vds_log(VDS_LOG_TRACE, "<<< dnPrettyNormal: <%s>, <%s>\n", text_or_empty(pretty),
          text_or_empty(normal));
  return 0;
}

int dnPrettyNormalGeneral(struct berval *val, struct berval *pretty, struct berval *normal,
                          void *ctx) {
  *pretty = {0, nullptr};
  *normal = {0, nullptr};
  if (val->bv_len == 0) {
    ber_dupbv_x(pretty, val, ctx);
    ber_dupbv_x(normal, val, ctx);
    return 0;
  }
  if (val->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  return general_pretty_normal(val, pretty, normal, ctx);
}

namespace {

int general_pretty_normal(struct berval *val, struct berval *pretty, struct berval *normal,
                          void *ctx) {
  LDAPDN dn = nullptr;
  if (ldap_bv2dn_x(val, &dn, kParseFlags, ctx) != 0) return kInvalidSyntax;
  if (LDAPDN_rewrite(dn, VDS_LDAPDN_PRETTY, ctx) != 0 ||
      ldap_dn2bv_x(dn, pretty, kPrintFlags, ctx) != 0) {
    ldap_dnfree_x(dn, ctx);
    *pretty = {0, nullptr};
    return kInvalidSyntax;
  }
  // The values are now the pretty ones, which the normalizers take as their input.
  if (LDAPDN_rewrite(dn, 0, ctx) != 0 || ldap_dn2bv_x(dn, normal, kPrintFlags, ctx) != 0) {
    ldap_dnfree_x(dn, ctx);
    ber_memfree_x(pretty->bv_val, ctx);
    *pretty = {0, nullptr};
    *normal = {0, nullptr};
    return kInvalidSyntax;
  }
  ldap_dnfree_x(dn, ctx);
  return 0;
}

}  // namespace

int dnPrettyNormalDN(Syntax *, struct berval *val, LDAPDN *dn, int flags, void *ctx) {
  const char *kind = flags == static_cast<int>(VDS_LDAPDN_PRETTY) ? "Pretty" : "Normal";
  vds_log(VDS_LOG_TRACE, ">>> dn%sDN: <%s>\n", kind, text_or_empty(val));
  if (val->bv_len == 0) return 0;
  if (val->bv_len > VDS_LDAPDN_MAXLEN) return kInvalidSyntax;
  if (ldap_bv2dn_x(val, dn, kParseFlags, ctx) != 0) return kInvalidSyntax;
  if (LDAPDN_rewrite(*dn, static_cast<unsigned>(flags), ctx) != 0) {
    ldap_dnfree_x(*dn, ctx);
    *dn = nullptr;
    return kInvalidSyntax;
  }
  vds_log(VDS_LOG_TRACE, "<<< dn%sDN\n", kind);
  return 0;
}

int dnExtractRdn(struct berval *dn, struct berval *rdn, void *ctx) {
  if (dn->bv_len == 0) return kOther;
  LDAPRDN parsed = nullptr;
  char *end = nullptr;
  int rc = ldap_bv2rdn_x(dn, &parsed, &end, kParseFlags, ctx);
  if (rc != 0) return rc;
  rc = ldap_rdn2bv_x(parsed, rdn, kPrintFlags, ctx);
  ldap_rdnfree_x(parsed, ctx);
  return rc;
}
