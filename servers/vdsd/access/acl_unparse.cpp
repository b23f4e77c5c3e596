// The access directive unparser: a rule written back as directive text into one shared,
// growing buffer.
#include <cstdio>
#include <cstring>

#include "access/acl.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

namespace {

// Must not be 0: safe_strncopy grows the buffer by doubling this size.
constexpr ber_len_t kInitialSize = 8192;

// The shared text buffer; only one text is produced at a time (configuration is
// single-threaded), and the caller copies it before the next.
char *acl_buffer = nullptr;
// Changes together with acl_buffer; acl_destroy resets both, and the next acl_unparse allocates
// afresh.
ber_len_t acl_buffer_size = 0;

// Appends n bytes at pos, growing the buffer (doubling) when the text and its NUL would not
// fit; returns the position after them.
char *safe_strncopy(char *pos, const char *text, ber_len_t n) {
  // The offset is taken before growing, because the reallocation may move the block and leave pos
  // dangling. For the same reason every caller goes on with the returned position, and text must
  // not point into the buffer itself.
  ber_len_t used = static_cast<ber_len_t>(pos - acl_buffer);
  // The extra 1 is the NUL: with 8190 bytes used and 3 to add, 8194 exceeds 8192 and the size
  // becomes 16384.
  while (used + n + 1 > acl_buffer_size) {
    acl_buffer_size *= 2;
    acl_buffer = static_cast<char *>(ch_realloc(acl_buffer, acl_buffer_size));
  }
  pos = acl_buffer + used;
  std::memcpy(pos, text, n);
  pos[n] = '\0';
  return pos + n;
}

char *safe_strcopy(char *pos, const char *text) {
  return safe_strncopy(pos, text, std::strlen(text));
}

char *safe_strbvcopy(char *pos, const berval &bv) {
  // A null value is written as empty text, which keeps a null pointer away from memcpy.
  return safe_strncopy(pos, bv.bv_val != nullptr ? bv.bv_val : "", bv.bv_len);
}

char *quoted(char *pos, const berval &bv) {
  pos = safe_strcopy(pos, "\"");
  pos = safe_strbvcopy(pos, bv);
  return safe_strcopy(pos, "\"");
}

const char *style_name(PatternStyle style) {
  // The range test keeps ACL_STYLE_NONE and anything beyond it from indexing past the style words;
  // such a style prints as nothing.
  return style >= 0 && style < ACL_STYLE_NONE ? style_strings[style] : "";
}

// "base" stands for exact in DN contexts.
const char *dn_style_name(PatternStyle style) {
  return style == ACL_STYLE_BASE ? "base" : style_name(style);
}

// Writes one DN selector of a "by" clause. The word "real" is joined to what follows, so the same
// code yields "dn." and "realdn.", or "users" and "realusers" when the pattern is "users".
char *dnaccess2text(DnSelector *sel, char *pos, bool real) {
  pos = safe_strcopy(pos, " ");
  if (real) pos = safe_strcopy(pos, "real");
  // The length is tested first, so the bytes of an empty pattern are not read.
  const bool star = sel->a_pat.bv_len == 1 && sel->a_pat.bv_val[0] == '*';
  // These selectors are keywords: the pattern text itself is written, with no "dn." style and no
  // quotes.
  if (star || sel->a_style == ACL_STYLE_ANONYMOUS || sel->a_style == ACL_STYLE_USERS ||
      sel->a_style == ACL_STYLE_SELF) {
    pos = safe_strbvcopy(pos, sel->a_pat);
    // Level 0 adds nothing; a level of 2 gives ".level{2}" after the keyword.
    if (sel->a_style == ACL_STYLE_SELF && sel->a_self_level != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ".level{%d}", sel->a_self_level);
      pos = safe_strcopy(pos, buf);
    }
    return pos;
  }
  pos = safe_strcopy(pos, "dn.");
  pos = safe_strcopy(pos, dn_style_name(sel->a_style));
  // The depth belongs to the style word and so comes before the "=", as in dn.level{2}="...".
  if (sel->a_style == ACL_STYLE_LEVEL) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "{%d}", sel->a_level);
    pos = safe_strcopy(pos, buf);
  }
  if (sel->a_expand) pos = safe_strcopy(pos, ",expand");
  pos = safe_strcopy(pos, "=");
  return quoted(pos, sel->a_pat);
}

// The name brings its own leading space, so " peername" with the ip style gives peername.ip="..."
// set off from the selector before it.
char *styled(char *pos, const char *name, PatternStyle style, const berval &pat) {
  pos = safe_strcopy(pos, name);
  pos = safe_strcopy(pos, ".");
  pos = safe_strcopy(pos, style_name(style));
  pos = safe_strcopy(pos, "=");
  return quoted(pos, pat);
}

// Writes one clause as a single line: the selectors in a fixed order, then the strengths, the
// privileges and the control word. Selectors are independent of each other, and each one present
// is written.
char *access2text(AccessClause *b, char *pos) {
  pos = safe_strcopy(pos, "\tby");
  if (b->a_dn_pat.bv_len != 0) pos = dnaccess2text(&b->a_dn, pos, false);
  if (b->a_dn_at != nullptr) {
    pos = safe_strcopy(pos, " dnattr=");
    pos = safe_strbvcopy(pos, b->a_dn_at->ad_name);
  }
  if (b->a_realdn_pat.bv_len != 0) pos = dnaccess2text(&b->a_realdn, pos, true);
  if (b->a_realdn_at != nullptr) {
    pos = safe_strcopy(pos, " realdnattr=");
    pos = safe_strbvcopy(pos, b->a_realdn_at->ad_name);
  }
  // Class and attribute are written out even when the rule leaves them unset, so a bare group
  // selector becomes group/groupOfNames/member.exact="..." for the exact style.
  if (b->a_group_pat.bv_len != 0) {
    pos = safe_strcopy(pos, " group/");
    pos = b->a_group_oc != nullptr ? safe_strbvcopy(pos, b->a_group_oc->soc_cname)
                                   : safe_strcopy(pos, "groupOfNames");
    pos = safe_strcopy(pos, "/");
    pos = b->a_group_at != nullptr ? safe_strbvcopy(pos, b->a_group_at->ad_name)
                                   : safe_strcopy(pos, "member");
    pos = safe_strcopy(pos, ".");
    pos = safe_strcopy(pos, style_name(b->a_group_style));
    pos = safe_strcopy(pos, "=");
    pos = quoted(pos, b->a_group_pat);
  }
  if (b->a_peername_pat.bv_len != 0)
    pos = styled(pos, " peername", b->a_peername_style, b->a_peername_pat);
  if (b->a_sockname_pat.bv_len != 0)
    pos = styled(pos, " sockname", b->a_sockname_style, b->a_sockname_pat);
  // Not done through styled, because a domain may carry ",expand" between style and "=", and its
  // pattern is written without quotes.
  if (b->a_domain_pat.bv_len != 0) {
    pos = safe_strcopy(pos, " domain.");
    pos = safe_strcopy(pos, style_name(b->a_domain_style));
    if (b->a_domain_expand) pos = safe_strcopy(pos, ",expand");
    pos = safe_strcopy(pos, "=");
    pos = safe_strbvcopy(pos, b->a_domain_pat);
  }
  if (b->a_sockurl_pat.bv_len != 0)
    pos = styled(pos, " sockurl", b->a_sockurl_style, b->a_sockurl_pat);
  if (b->a_set_pat.bv_len != 0) pos = styled(pos, " set", b->a_set_style, b->a_set_pat);
  const struct {
    const char *format;
    std::uint32_t value;
  } strengths[] = {
      {" ssf=%u", b->a_dn.a_authz.sai_ssf},
      {" transport_ssf=%u", b->a_dn.a_authz.sai_transport_ssf},
      {" tls_ssf=%u", b->a_dn.a_authz.sai_tls_ssf},
      {" sasl_ssf=%u", b->a_dn.a_authz.sai_sasl_ssf},
  };
  for (const auto &s : strengths) {
    // A strength of 0 puts no demand on the clause and is left out.
    if (s.value == 0) continue;
    char buf[40];
    std::snprintf(buf, sizeof buf, s.format, s.value);
    pos = safe_strcopy(pos, buf);
  }

  char privs[ACL_MASK_TEXT_SIZE];
  // With debug 0 a level mask gives its bare name, such as "read". The result may be a literal
  // instead of privs, so only the returned pointer is used.
  const char *text = accessmask2str(b->a_mask, privs, 0);
  // When both flags are set, "self" wins over "realself".
  const char *prefix = b->a_dn.a_self ? "self" : b->a_realdn.a_self ? "realself" : "";
  // Remembered past the privilege text, because the "stop" case below depends on it.
  bool empty = text[0] == '\0';
  // A prefix with a sign and no privilege would read back as a selector: the sign stays.
  if (empty && prefix[0] != '\0') {
    text = (b->a_mask & VDS_ACL_PRIV_ADDITIVE) != 0      ? "+"
           : (b->a_mask & VDS_ACL_PRIV_SUBSTRACTIVE) != 0 ? "-"
                                                          : "=";
    empty = false;
  }
  if (!empty || prefix[0] != '\0') {
    // Prefix and privileges form one word: "self" and "=w" give "self=w".
    pos = safe_strcopy(pos, " ");
    pos = safe_strcopy(pos, prefix);
    pos = safe_strcopy(pos, text);
  }
  switch (b->a_control) {
    case ACL_BREAK:
      pos = safe_strcopy(pos, " break");
      break;
    case ACL_CONTINUE:
      pos = safe_strcopy(pos, " continue");
      break;
    // Stop is the control a clause has without a control word, so it is spelled out only when no
    // privilege text was written.
    case ACL_STOP:
      if (empty) pos = safe_strcopy(pos, " stop");
      break;
    default:
      pos = safe_strcopy(pos, " unknown-control");
      break;
  }
  return safe_strcopy(pos, "\n");
}

}  // namespace

// The text handed out lies in the shared buffer. The caller does not own it and must not free it,
// and it is gone after the next acl_unparse or acl_destroy.
void acl_unparse(AccessRule *a, berval *out) {
  out->bv_len = 0;
  if (acl_buffer == nullptr) {
    acl_buffer_size = kInitialSize;
    acl_buffer = static_cast<char *>(ch_malloc(acl_buffer_size));
  }
  char *pos = acl_buffer;
  *pos = '\0';
  bool target = false;
  pos = safe_strcopy(pos, "to");
  // The pointer is tested, not the length: an empty DN pattern is still a target and is written as
  // "".
  if (a->ar_dn_pat.bv_val != nullptr) {
    pos = safe_strcopy(pos, " dn.");
    pos = safe_strcopy(pos, dn_style_name(a->ar_dn_style));
    pos = safe_strcopy(pos, "=");
    pos = quoted(pos, a->ar_dn_pat);
    // Each target part ends its own line, and the next begins with a space or, for a clause, a
    // tab.
    pos = safe_strcopy(pos, "\n");
    target = true;
  }
  if (a->ar_filter != nullptr) {
    berval f{0, nullptr};
    filter2bv(a->ar_filter, &f);
    pos = safe_strcopy(pos, " filter=");
    pos = quoted(pos, f);
    pos = safe_strcopy(pos, "\n");
    // filter2bv allocated the text; quoted has copied it by now.
    ber_memfree(f.bv_val);
    target = true;
  }
  if (a->ar_attrs != nullptr) {
    pos = safe_strcopy(pos, " attrs=");
    // The list ends at the element whose name is null. Object classes are marked "@", or "!" when
    // excluded, as in attrs=cn,@person,!device.
    for (AttributeName *an = a->ar_attrs; an->an_name.bv_val != nullptr; ++an) {
      if (an != a->ar_attrs) pos = safe_strcopy(pos, ",");
      if (an->an_oc != nullptr) {
        pos = safe_strcopy(pos, (an->an_flags & VDS_AN_OCEXCLUDE) != 0 ? "!" : "@");
        pos = safe_strbvcopy(pos, an->an_oc->soc_cname);
      } else {
        pos = safe_strbvcopy(pos, an->an_name);
      }
    }
    pos = safe_strcopy(pos, "\n");
    target = true;
  }
  if (a->ar_val_style != ACL_STYLE_NONE) {
    AttributeDescription *ad = a->ar_attrs != nullptr ? a->ar_attrs[0].an_desc : nullptr;
    // Only the first attribute decides whether the value is a DN, and with it whether the style
    // reads "base" or "exact". The schema pointer is tested because an unset one would compare
    // equal to a type without a syntax.
    const bool dn = ad != nullptr && vds_schema.si_syn_distinguishedName != nullptr &&
                    ad->ad_type->sat_syntax == vds_schema.si_syn_distinguishedName;
    pos = safe_strcopy(pos, " val.");
    pos = safe_strcopy(pos, dn ? dn_style_name(a->ar_val_style) : style_name(a->ar_val_style));
    pos = safe_strcopy(pos, "=");
    pos = quoted(pos, a->ar_val);
    pos = safe_strcopy(pos, "\n");
    target = true;
  }
  // A rule without any target applies to everything, written "*".
  if (!target) pos = safe_strcopy(pos, " *\n");
  for (AccessClause *b = a->ar_clauses; b != nullptr; b = b->a_next) pos = access2text(b, pos);
  // Read only now, since any append above may have moved the buffer.
  out->bv_val = acl_buffer;
  out->bv_len = static_cast<ber_len_t>(pos - acl_buffer);
}

void print_acl(BackendDB *be, AccessRule *a) {
  berval text;
  acl_unparse(a, &text);
  std::fprintf(stderr, "%s ACL: access %s\n", be == nullptr ? "Global" : "Backend", text.bv_val);
}

void acl_destroy(AccessRule *list) {
  while (list != nullptr) {
    // Read before acl_free releases the rule that holds the link.
    AccessRule *next = list->ar_next;
    acl_free(list);
    list = next;
  }
  // The text buffer goes with the rules, so a text from acl_unparse must not be used past this
  // call.
  ch_free(acl_buffer);
  acl_buffer = nullptr;
  acl_buffer_size = 0;
}
