// The authorisation-identity syntax of authzTo and authzFrom: one rule of proxy authorisation
// per value, as a DN form (exact, regex, children, subtree, onelevel, or "*" for every user), a
// SASL user form, a group form, an LDAP URL, or a bare DN. The validator checks a rule; the
// pretty and normal forms rewrite its DNs and names canonically.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "schema/value_functions.h"
#include "schema/value_internal.h"
#include "vds/ldap.h"

using vds_values::bv_of;
using vds_values::starts_with_ci;
using vds_values::view;

namespace {

// The longest "u" identity that is split.
constexpr std::size_t kMaxUserIdentity = 8192;


enum class DnKind { kExact, kRegex, kChildren, kSubtree, kOneLevel };

struct DnForm {
  DnKind kind;
  std::string_view text;  // the DN, the pattern, or "*"
};

// The kinds after "dn.", and the prefix each is written with in the pretty and normal forms.
struct DnKindName {
  std::string_view keyword;
  DnKind kind;
  std::string_view prefix;
};
constexpr DnKindName kDnKinds[] = {
    {"exact:", DnKind::kExact, "dn:"},
    {"regex:", DnKind::kRegex, "dn.regex:"},
    {"children:", DnKind::kChildren, "dn.children:"},
    {"subtree:", DnKind::kSubtree, "dn.subtree:"},
    {"onelevel:", DnKind::kOneLevel, "dn.onelevel:"},
};

std::string_view prefix_of(DnKind kind) {
  for (const DnKindName &k : kDnKinds) {
    if (k.kind == kind) return k.prefix;
  }
  return "dn:";
}

// "dn:" or "dn." kind ":" and the text after the blanks that follow; false when malformed.
bool parse_dn_form(std::string_view v, DnForm *form) {
  v.remove_prefix(2);  // "dn"
  if (!v.empty() && v.front() == ':') {
    form->kind = DnKind::kExact;
    v.remove_prefix(1);
  } else if (!v.empty() && v.front() == '.') {
    v.remove_prefix(1);
    const DnKindName *found = nullptr;
    for (const DnKindName &k : kDnKinds) {
      if (starts_with_ci(v, k.keyword)) found = &k;
    }
    if (found == nullptr) return false;
    form->kind = found->kind;
    v.remove_prefix(found->keyword.size());
  } else {
    return false;
  }
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  form->text = v;
  return true;
}

bool is_dn_form(std::string_view v) { return starts_with_ci(v, "dn"); }

bool is_user_form(std::string_view v) {
  return v.size() >= 2 && (v[0] == 'u' || v[0] == 'U') &&
         (v[1] == '.' || v[1] == '/' || v[1] == ':');
}

bool is_group_form(std::string_view v) { return starts_with_ci(v, "group"); }

// Whether the identity splits as a "u" form (on a copy, since the split rewrites it).
bool user_form_splits(std::string_view v) {
  if (v.size() >= kMaxUserIdentity) return false;
  std::string copy(v);
  berval id{copy.size(), copy.data()}, user, realm, mech;
  return vds_parse_user(&id, &user, &realm, &mech) == LDAP_SUCCESS;
}

// The parts of a group form with a colon: the class and attribute names as written (empty when
// not named) and the DN after the colon.
struct GroupForm {
  bool has_class = false;
  std::string_view class_name;
  bool has_attribute = false;
  std::string_view attribute;
  std::string_view dn;
};

// False when there is no colon after "group" (the value is then an exact DN).
bool split_group_form(std::string_view v, GroupForm *form) {
  std::string_view rest = v.substr(5);  // "group"
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view between = rest.substr(0, colon);
  form->dn = rest.substr(colon + 1);
  // Text between "group" and the colon counts only when it begins with "/".
  if (!between.empty() && between.front() == '/') {
    between.remove_prefix(1);
    std::size_t slash = between.find('/');
    form->has_class = true;
    form->class_name = between.substr(0, slash);
    if (slash != std::string_view::npos) {
      form->has_attribute = true;
      form->attribute = between.substr(slash + 1);
    }
  }
  return true;
}

// The class and the attribute description a group form names; 0, 21 for an unknown class, or
// the code of the attribute lookup.
int resolve_group_names(const GroupForm &form, ObjectClass **oc, AttributeDescription **ad) {
  *oc = nullptr;
  *ad = nullptr;
  if (form.has_class) {
    berval name = bv_of(form.class_name);
    *oc = oc_bvfind(&name);
    if (*oc == nullptr) return LDAP_INVALID_SYNTAX;
  }
  if (form.has_attribute) {
    berval name = bv_of(form.attribute);
    const char *text = nullptr;
    return vds_bv2ad(&name, ad, &text);
  }
  return LDAP_SUCCESS;
}

int validate_dn(std::string_view dn) {
  berval bv = bv_of(dn);
  return dnValidate(vds_schema.si_syn_distinguishedName, &bv) == LDAP_SUCCESS ? LDAP_SUCCESS
                                                                              : LDAP_INVALID_SYNTAX;
}

// An exact DN given without a prefix; "*" stands for every user.
int validate_exact_dn(std::string_view dn) { return dn == "*" ? LDAP_SUCCESS : validate_dn(dn); }

// A parsed URL, freed with the scope.
struct Url {
  Url() = default;
  Url(const Url &) = delete;
  Url &operator=(const Url &) = delete;
  ~Url() { ldap_free_urldesc(desc); }
  URLDesc *desc = nullptr;
};

// A parsed filter, freed with the scope.
struct ParsedFilter {
  explicit ParsedFilter(const char *text) : f(str2filter(text)) {}
  ParsedFilter(const ParsedFilter &) = delete;
  ParsedFilter &operator=(const ParsedFilter &) = delete;
  ~ParsedFilter() {
    if (f != nullptr) filter_free(f);
  }
  Filter *f;
};

// A URL rule must be ldap:/// with a DN, scope and filter only.
bool acceptable_url(const URLDesc *u) {
  return u->lud_scheme != nullptr && strcasecmp(u->lud_scheme, "ldap") == 0 &&
         (u->lud_host == nullptr || u->lud_host[0] == '\0') && u->lud_attrs == nullptr &&
         u->lud_exts == nullptr;
}

// ---- Pretty and normal forms -----------------------------------------------------------------

// Rewrites the DNs of a rule pretty or normalized.
class Rewriter {
 public:
  explicit Rewriter(bool pretty) : pretty_(pretty) {}

  int rule(std::string_view v, std::string *out) {
    if (is_dn_form(v)) {
      DnForm form;
      if (!parse_dn_form(v, &form)) return LDAP_INVALID_SYNTAX;
      if (form.text == "*") {
        *out = "dn:*";
        return LDAP_SUCCESS;
      }
      if (form.kind == DnKind::kRegex) {
        *out = std::string(prefix_of(form.kind)) + std::string(form.text);
        return LDAP_SUCCESS;
      }
      return dn_with_prefix(prefix_of(form.kind), form.text, out);
    }
    if (is_user_form(v)) {
      if (!user_form_splits(v)) return LDAP_INVALID_SYNTAX;
      *out = std::string(v);
      return LDAP_SUCCESS;
    }
    GroupForm group;
    if (is_group_form(v)) {
      if (!split_group_form(v, &group)) return exact_dn(v, out);
      return group_rule(group, out);
    }
    return url_rule(v, out);
  }

 private:
  // The DN pretty or normalized, on the heap.
  int dn(std::string_view text, std::string *out) {
    berval in = bv_of(text), result{0, nullptr};
    const int rc =
        pretty_ ? dnPretty(vds_schema.si_syn_distinguishedName, &in, &result, nullptr)
                : dnNormalize(0, vds_schema.si_syn_distinguishedName,
                              vds_schema.si_mr_distinguishedNameMatch, &in, &result, nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    out->assign(result.bv_val, result.bv_len);
    ch_free(result.bv_val);
    return LDAP_SUCCESS;
  }

  int dn_with_prefix(std::string_view prefix, std::string_view text, std::string *out) {
    std::string rewritten;
    if (dn(text, &rewritten) != LDAP_SUCCESS) return LDAP_INVALID_SYNTAX;
    *out = std::string(prefix) + rewritten;
    return LDAP_SUCCESS;
  }

  int exact_dn(std::string_view text, std::string *out) {
    if (text == "*") {
      *out = "dn:*";
      return LDAP_SUCCESS;
    }
    return dn_with_prefix("dn:", text, out);
  }

  int group_rule(const GroupForm &group, std::string *out) {
    ObjectClass *oc;
    AttributeDescription *ad;
    if (const int rc = resolve_group_names(group, &oc, &ad); rc != LDAP_SUCCESS) return rc;
    std::string rewritten;
    if (const int rc = dn(group.dn, &rewritten); rc != LDAP_SUCCESS) return rc;
    *out = "group";
    if (oc != nullptr) *out += "/" + std::string(view(&oc->soc_cname));
    if (ad != nullptr) *out += "/" + std::string(view(&ad->ad_name));
    *out += ":" + rewritten;
    return LDAP_SUCCESS;
  }

  int url_rule(std::string_view v, std::string *out) {
    const std::string text(v);
    Url url;
    const int parsed = ldap_url_parse(text.c_str(), &url.desc);
    if (parsed == LDAP_URLE_SCHEME) return exact_dn(v, out);
    if (parsed != LDAP_URL_SUCCESS || !acceptable_url(url.desc)) return LDAP_INVALID_SYNTAX;

    std::string filter_text;
    if (url.desc->lud_filter != nullptr) {
      ParsedFilter filter(url.desc->lud_filter);
      if (filter.f == nullptr) return LDAP_INVALID_SYNTAX;
      berval bv{0, nullptr};
      filter2bv(filter.f, &bv);
      if (bv.bv_val == nullptr) return LDAP_INVALID_SYNTAX;
      filter_text.assign(bv.bv_val, bv.bv_len);
      ch_free(bv.bv_val);
    }
    std::string dn_text;
    if (const int rc = dn(url.desc->lud_dn != nullptr ? url.desc->lud_dn : "", &dn_text);
        rc != LDAP_SUCCESS) {
      return rc;
    }

    // Print the record with the rewritten parts, then give it back its own.
    URLDesc *u = url.desc;
    char *own_scheme = u->lud_scheme, *own_dn = u->lud_dn, *own_filter = u->lud_filter;
    const int own_port = u->lud_port;
    char scheme[] = "ldap";
    u->lud_scheme = scheme;
    u->lud_dn = dn_text.data();
    if (own_filter != nullptr) u->lud_filter = filter_text.data();
    u->lud_port = 0;
    char *printed = ldap_url_desc2str(u);
    u->lud_scheme = own_scheme;
    u->lud_dn = own_dn;
    u->lud_filter = own_filter;
    u->lud_port = own_port;
    if (printed == nullptr) return LDAP_INVALID_SYNTAX;
    out->assign(printed);
    ber_memfree(printed);
    return LDAP_SUCCESS;
  }

  bool pretty_;
};

int rewrite(const char *name, bool pretty, struct berval *in, struct berval *out, void *ctx) {
  vds_log(VDS_LOG_TRACE, ">>> %s: <%s>\n", name, in->bv_val);
  std::string result;
  const int rc = Rewriter(pretty).rule(view(in), &result);
  if (rc == LDAP_SUCCESS) vds_values::copy_value(out, result, ctx);
  vds_log(VDS_LOG_TRACE, "<<< %s: <%s> (%d)\n", name, rc == LDAP_SUCCESS ? out->bv_val : "", rc);
  return rc;
}

}  // namespace

int vds_parse_user(struct berval *id, struct berval *user, struct berval *realm,
                   struct berval *mech) {
  static char kEmpty[] = "";
  char *s = id->bv_val;
  if (id->bv_len == 0 || (s[0] != 'u' && s[0] != 'U')) return LDAP_PROTOCOL_ERROR;
  char *colon = static_cast<char *>(std::memchr(s, ':', id->bv_len));
  if (colon == nullptr) return LDAP_PROTOCOL_ERROR;
  if (s[1] != ':' && s[1] != '.') return LDAP_PROTOCOL_ERROR;
  *colon = '\0';
  char *name = colon + 1;
  const ber_len_t name_len = id->bv_len - (name - s);

  char *mech_at = nullptr, *realm_at = nullptr;
  if (s[1] == '.') {
    s[1] = '\0';
    mech_at = s + 2;
    char *slash = std::strchr(mech_at, '/');
    if (slash != nullptr) {
      *slash = '\0';
      realm_at = slash + 1;
    }
  }

  // The mechanism and the realm move two bytes down, which frees the two bytes before the
  // name for its "u:" prefix.
  const char leading = s[0];
  *mech = berval{0, kEmpty};
  *realm = berval{0, kEmpty};
  if (mech_at != nullptr) {
    const std::size_t len = std::strlen(mech_at);
    std::memmove(mech_at - 2, mech_at, len + 1);
    *mech = berval{len, mech_at - 2};
  }
  if (realm_at != nullptr) {
    const std::size_t len = std::strlen(realm_at);
    std::memmove(realm_at - 2, realm_at, len + 1);
    *realm = berval{len, realm_at - 2};
  }
  name[-2] = leading;
  name[-1] = ':';
  *user = berval{name_len + 2, name - 2};
  return LDAP_SUCCESS;
}

int authzValidate(Syntax *, struct berval *in) {
  vds_log(VDS_LOG_TRACE, "authzValidate: parsing %s\n", in->bv_val);
  std::string_view v = view(in);

  if (is_dn_form(v)) {
    DnForm form;
    if (!parse_dn_form(v, &form)) return LDAP_INVALID_SYNTAX;
    if (form.text == "*" || form.kind == DnKind::kRegex) return LDAP_SUCCESS;
    return validate_dn(form.text);
  }
  if (is_user_form(v)) return user_form_splits(v) ? LDAP_SUCCESS : LDAP_INVALID_SYNTAX;
  if (is_group_form(v)) {
    GroupForm group;
    if (!split_group_form(v, &group)) return validate_dn(v);
    ObjectClass *oc;
    AttributeDescription *ad;
    if (const int rc = resolve_group_names(group, &oc, &ad); rc != LDAP_SUCCESS) return rc;
    return validate_dn(group.dn);
  }

  const std::string text(v);
  Url url;
  const int parsed = ldap_url_parse(text.c_str(), &url.desc);
  if (parsed == LDAP_URLE_SCHEME) return validate_exact_dn(v);
  if (parsed != LDAP_URL_SUCCESS || !acceptable_url(url.desc)) return LDAP_INVALID_SYNTAX;
  if (url.desc->lud_filter != nullptr && ParsedFilter(url.desc->lud_filter).f == nullptr) {
    return LDAP_INVALID_SYNTAX;
  }
  return validate_dn(url.desc->lud_dn != nullptr ? url.desc->lud_dn : "");
}

int authzPretty(Syntax *, struct berval *in, struct berval *out, void *ctx) {
  return rewrite("authzPretty", true, in, out, ctx);
}

int authzNormalize(vds_mask_t, Syntax *, MatchingRule *, struct berval *in, struct berval *out,
                   void *ctx) {
  return rewrite("authzNormalize", false, in, out, ctx);
}
