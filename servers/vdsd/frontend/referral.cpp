// Referral lists: rewriting them for a request, checking the global referral, reading them from
// referral entries; and the target DN of an alias entry.
#include "frontend/referral.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr int kAliasProblem = 33;

// A heap copy of the DN in its pretty form, or none when it is not a DN.
char *pretty_dn(const berval &dn) {
  // The copy is there because dnPretty takes a non-const pointer. With no memory context the
  // result comes from the heap, and callers release it with ber_memfree.
  berval in = dn;
  berval out{};
  if (dnPretty(nullptr, &in, &out, nullptr) != LDAP_SUCCESS) return nullptr;
  return out.bv_val;
}

// The length governs the copy, so the source needs no terminating null; the result always gets
// one.
char *copy_of(const berval &bv) {
  auto *copy = static_cast<char *>(ber_memalloc(bv.bv_len + 1));
  std::memcpy(copy, bv.bv_val, bv.bv_len);
  copy[bv.bv_len] = '\0';
  return copy;
}

// The DN a rewritten URL points at, from the URL's own DN (none when empty), the DN of the entry
// holding the referral and the request's target: a BER-allocated string or none.
char *rewritten_dn(const char *url_dn, const berval *base, const berval *target) {
  // With no referral entry the URL's own DN is ignored and the request's target is used as given,
  // without being brought to pretty form.
  if (base == nullptr) return target != nullptr ? copy_of(*target) : nullptr;

  char *pretty_url = nullptr;
  if (url_dn != nullptr) {
    berval u{std::strlen(url_dn), const_cast<char *>(url_dn)};
    pretty_url = pretty_dn(u);
    // A DN in the URL that does not parse gives no DN at all; referral_rewrite then keeps the URL
    // but prints it without one.
    if (pretty_url == nullptr) return nullptr;
  }
  if (target == nullptr) return pretty_url != nullptr ? pretty_url : copy_of(*base);

  char *pretty_target = pretty_dn(*target);
  // A URL without a DN sends the client to the same target name on the other server. If the target
  // itself is not a DN, the result is none.
  if (pretty_target == nullptr || pretty_url == nullptr) {
    ber_memfree(pretty_url);
    return pretty_target;
  }
  char *pretty_base = pretty_dn(*base);
  if (pretty_base == nullptr) {
    ber_memfree(pretty_url);
    ber_memfree(pretty_target);
    return nullptr;
  }

  const std::size_t ul = std::strlen(pretty_url);
  const std::size_t tl = std::strlen(pretty_target);
  const std::size_t bl = std::strlen(pretty_base);
  char *result = pretty_target;
  // When the URL names the same DN as the referral entry there is nothing to swap, and the target
  // is returned as it is. The same happens when the target does not end in the entry's DN.
  const bool same = bl == ul && std::memcmp(pretty_base, pretty_url, bl) == 0;
  if (!same && tl >= bl && strcasecmp(pretty_target + (tl - bl), pretty_base) == 0) {
    // The part of the target above the referral entry moves below the referred DN.
    const std::size_t keep = tl - bl;
    // With the entry ou=a,dc=x, the URL DN ou=b,dc=y and the target cn=c,ou=a,dc=x, keep is 14 - 9
    // = 5, so "cn=c," is joined to ou=b,dc=y. A target equal to the entry gives keep 0 and just
    // the URL's DN. The ul + 1 also copies the terminating null.
    result = static_cast<char *>(ber_memalloc(keep + ul + 1));
    std::memcpy(result, pretty_target, keep);
    std::memcpy(result + keep, pretty_url, ul + 1);
    ber_memfree(pretty_target);
  }
  ber_memfree(pretty_base);
  ber_memfree(pretty_url);
  return result;
}

// The list takes ownership of the string. It does no bounds check: callers allocate one slot per
// input value plus a zeroed one, and append at most once per value, which keeps the list
// terminated.
void append(BervalArray list, int *n, char *owned, ber_len_t len) {
  list[*n].bv_val = owned;
  list[*n].bv_len = len;
  ++*n;
}

}  // namespace

BervalArray referral_rewrite(BervalArray in, berval *base, berval *target, int scope) {
  if (in == nullptr || in[0].bv_val == nullptr) return nullptr;
  int count = 0;
  while (in[count].bv_val != nullptr) ++count;
  auto *out = static_cast<BervalArray>(ch_calloc(count + 1, sizeof(berval)));
  int n = 0;
  for (int i = 0; i < count; ++i) {
    URLDesc *url = nullptr;
    const int rc = ldap_url_parse_ext(in[i].bv_val, &url, 0);
    if (rc == LDAP_URLE_SCHEME) {
      append(out, &n, copy_of(in[i]), in[i].bv_len);
      continue;
    }
    if (rc != LDAP_URL_SUCCESS) continue;

    const char *own_dn = url->lud_dn != nullptr && url->lud_dn[0] != '\0' ? url->lud_dn : nullptr;
    char *dn = rewritten_dn(own_dn, base, target);
    // The old DN is freed and the new one put in its place, so ldap_free_urldesc releases it with
    // the rest. That is why rewritten_dn has to return BER-allocated memory.
    ber_memfree(url->lud_dn);
    url->lud_dn = dn;
    if (url->lud_scope == LDAP_SCOPE_DEFAULT) url->lud_scope = scope;
    char *text = ldap_url_desc2str(url);
    ldap_free_urldesc(url);
    if (text == nullptr) {
      append(out, &n, copy_of(in[i]), in[i].bv_len);
    } else {
      append(out, &n, text, std::strlen(text));
    }
  }
  // An empty result becomes a null pointer, so callers have one case to test. No strings were
  // added, so freeing the array is enough.
  if (n == 0) {
    ch_free(out);
    return nullptr;
  }
  return out;
}

int validate_global_referral(const char *url) {
  URLDesc *desc = nullptr;
  const int rc = ldap_url_parse_ext(url, &desc, 0);
  // A URL of another scheme is accepted without looking at its parts, since the LDAP parser cannot
  // split it.
  if (rc == LDAP_URLE_SCHEME) {
    vds_log(VDS_LOG_CONFIG, "referral \"%s\": not LDAP.\n", url);
    return 0;
  }
  if (rc != LDAP_URL_SUCCESS) {
    vds_log(VDS_LOG_ANY, "referral: invalid URL (%s): %s (%d)\n", url, "", rc);
    return 1;
  }
  int refused = 1;
  if (desc->lud_dn != nullptr && desc->lud_dn[0] != '\0') {
    vds_log(VDS_LOG_ANY, "referral: URL (%s): contains DN\n", url);
  } else if (desc->lud_attrs != nullptr) {
    vds_log(VDS_LOG_ANY, "referral: URL (%s): requests attributes\n", url);
  } else if (desc->lud_scope != LDAP_SCOPE_DEFAULT) {
    vds_log(VDS_LOG_ANY, "referral: URL (%s): contains explicit scope\n", url);
  } else if (desc->lud_filter != nullptr) {
    vds_log(VDS_LOG_ANY, "referral: URL (%s): contains explicit filter\n", url);
  } else {
    refused = 0;
  }
  ldap_free_urldesc(desc);
  return refused;
}

BervalArray get_entry_referrals(Operation *, Entry *e) {
  Attribute *attr = attr_find(e->e_attrs, vds_schema.si_ad_ref);
  if (attr == nullptr || attr->a_vals == nullptr || attr->a_vals[0].bv_val == nullptr)
    return nullptr;
  int count = 0;
  while (attr->a_vals[count].bv_val != nullptr) ++count;
  auto *out = static_cast<BervalArray>(ch_calloc(count + 1, sizeof(berval)));
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const berval &v = attr->a_vals[i];
    ber_len_t len = 0;
    while (len < v.bv_len && !std::isspace(static_cast<unsigned char>(v.bv_val[len]))) ++len;
    if (len == 0) continue;
    append(out, &n, copy_of(berval{len, v.bv_val}), len);
  }
  if (n == 0) {
    ch_free(out);
    return nullptr;
  }
  return out;
}

int get_alias_dn(Entry *e, berval *ndn, int *err, const char **text) {
  Attribute *attr = attr_find(e->e_attrs, vds_schema.si_ad_aliasedObjectName);
  if (attr == nullptr) {
    *err = kAliasProblem;
    *text = "alias missing aliasedObjectName attribute";
    return -1;
  }
  if (attr->a_nvals == nullptr || attr->a_nvals[0].bv_val == nullptr) {
    *err = kAliasProblem;
    *text = "alias missing aliasedObjectName value";
    return -1;
  }
  // The value array ends with a null berval, so reading the second slot is valid once the first is
  // known to be filled. In all three failure cases ndn is left untouched.
  if (attr->a_nvals[1].bv_val != nullptr) {
    *err = kAliasProblem;
    *text = "alias has multivalued aliasedObjectName";
    return -1;
  }
  *ndn = attr->a_nvals[0];
  return 0;
}
