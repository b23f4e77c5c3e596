// Attribute selection lists: parsing, selection tests and expansion.
#include "model/attribute_name.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

// The class lookup of these lists is known to find nothing, so the selection test never
// writes them, whichever threads share them.
AttributeName vds_anlist_no_attrs[] = {{BER_BVC("1.1"), nullptr, VDS_AN_OCINITED, nullptr},
                                       {{0, nullptr}, nullptr, 0, nullptr}};
AttributeName vds_anlist_all_user_attributes[] = {{BER_BVC("*"), nullptr, VDS_AN_OCINITED, nullptr},
                                                  {{0, nullptr}, nullptr, 0, nullptr}};
AttributeName vds_anlist_all_operational_attributes[] = {
    {BER_BVC("+"), nullptr, VDS_AN_OCINITED, nullptr}, {{0, nullptr}, nullptr, 0, nullptr}};
// Between them the two elements match any type: "*" takes those whose usage is user applications
// and "+" takes the rest. The null name after them ends the list.
AttributeName vds_anlist_all_attributes[] = {{BER_BVC("*"), nullptr, VDS_AN_OCINITED, nullptr},
                                             {BER_BVC("+"), nullptr, VDS_AN_OCINITED, nullptr},
                                             {{0, nullptr}, nullptr, 0, nullptr}};

namespace {

bool class_prefix(char c) { return c == '@' || c == '+' || c == '!'; }

// Whether the type or one of its superiors is among the class's required or allowed types.
bool class_lists_type(ObjectClass *oc, AttributeType *at) {
  // Climbs the supertype chain, so a class that lists only a supertype still counts as listing its
  // subtypes. The list search gives a position, so 0 is a hit too, hence ">= 0".
  for (; at != nullptr; at = at->sat_sup) {
    if (at_find_in_list(at, oc->soc_required) >= 0) return true;
    if (at_find_in_list(at, oc->soc_allowed) >= 0) return true;
  }
  return false;
}

// The test of an element that carries a description: the same record, or (unless the name
// begins with "-", which selects its exact description only) a supertype of desc.
bool selected_by_description(AttributeDescription *desc, const AttributeName *an) {
  // Descriptions are shared records, so comparing pointers settles the exact match without looking
  // at names or options.
  if (an->an_desc == desc) return true;
  // A type without a supertype is a subtype of itself alone.
  if (desc->ad_type != an->an_desc->ad_type && desc->ad_type->sat_sup == nullptr) return false;
  // Must come after the pointer test: a "-" element still matches its own description but stops
  // here before subtypes are considered.
  if (an->an_name.bv_val[0] == '-') return false;
  return is_ad_subtype(desc, an->an_desc) != 0;
}

// A null list counts as empty, since a class may have no required or no allowed types.
int count_types(AttributeType **list) {
  int n = 0;
  if (list != nullptr) {
    while (list[n] != nullptr) ++n;
  }
  return n;
}

}  // namespace

// Walks the elements in order and returns at the first one that decides. An element is tried as a
// description, then as "*" or "+", then as a class, and last as an undefined name. The list is not
// const because lookup results are stored in its elements for later calls.
int ad_inlist(AttributeDescription *desc, AttributeName *attrs) {
  if (attrs == nullptr || attrs->an_name.bv_val == nullptr) return 0;
  for (; attrs->an_name.bv_val != nullptr; ++attrs) {
    if (attrs->an_desc != nullptr) {
      if (selected_by_description(desc, attrs)) return 1;
      continue;
    }
    if (attrs->an_name.bv_len == 1 && attrs->an_name.bv_val[0] == '*') {
      if (desc->ad_type->at_usage == LDAP_SCHEMA_USER_APPLICATIONS) return 1;
      continue;
    }
    // The length test keeps a lone "+" apart from "+class", which goes on to the class lookup
    // below.
    if (attrs->an_name.bv_len == 1 && attrs->an_name.bv_val[0] == '+') {
      if (desc->ad_type->at_usage != LDAP_SCHEMA_USER_APPLICATIONS) return 1;
      continue;
    }
    // Looks the class up once per element. The flag is set even when nothing is found, so a failed
    // lookup is not repeated on later calls.
    if ((attrs->an_flags & VDS_AN_OCINITED) == 0) {
      ObjectClass *oc;
      if (class_prefix(attrs->an_name.bv_val[0])) {
        // Views the name past its prefix character without copying it, so it must not be freed.
        berval rest{attrs->an_name.bv_len - 1, attrs->an_name.bv_val + 1};
        oc = oc_bvfind(&rest);
        if (oc != nullptr && attrs->an_name.bv_val[0] == '!') {
          attrs->an_flags |= VDS_AN_OCEXCLUDE;
        } else {
          attrs->an_flags &= ~VDS_AN_OCEXCLUDE;
        }
      } else {
        oc = oc_bvfind(&attrs->an_name);
      }
      attrs->an_oc = oc;
      attrs->an_flags |= VDS_AN_OCINITED;
    }
    if (ObjectClass *oc = attrs->an_oc; oc != nullptr) {
      // An excluding element decides the whole test, and later elements are not consulted. With
      // "!c" first, a type that c lists gives 0 and any other gives 1. The extensibleObject class
      // is treated as listing every type, so excluding it gives 0 for all.
      if ((attrs->an_flags & VDS_AN_OCEXCLUDE) != 0) {
        if (oc == vds_schema.si_oc_extensibleObject) return 0;
        return class_lists_type(oc, desc->ad_type) ? 0 : 1;
      }
      if (oc == vds_schema.si_oc_extensibleObject) return 1;
      if (class_lists_type(oc, desc->ad_type)) return 1;
      continue;
    }
    AttributeDescription *proxied = nullptr;
    const char *text = nullptr;
    // Reached only when the name is neither a known description nor a class. If this fails, the
    // element selects nothing and the walk moves on.
    if (vds_bv2undef_ad(&attrs->an_name, &proxied, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT) == 0) {
      // Kept for later rounds, and it selects in this round already.
      attrs->an_desc = proxied;
      if (selected_by_description(desc, attrs)) return 1;
    }
  }
  return 0;
}

// Compares name text only, ignoring case. "*", "+" and class names are not expanded, so they match
// just their own spelling.
int an_find(AttributeName *a, const struct berval *s) {
  if (a == nullptr) return 0;
  for (; a->an_name.bv_val != nullptr; ++a) {
    if (a->an_name.bv_len == s->bv_len &&
        strncasecmp(a->an_name.bv_val, s->bv_val, s->bv_len) == 0) {
      return 1;
    }
  }
  return 0;
}

// Appends the words of in to an, which may be null, and returns the possibly moved array; the old
// pointer must not be used again. On an unknown word it returns null, having freed the entire
// list, including elements the caller passed in. The buffer in must be writable, as it receives
// the offending word.
AttributeName *str2anlist(AttributeName *an, char *in, const char *brkstr) {
  int existing = 0;
  if (an != nullptr) {
    while (an[existing].an_name.bv_val != nullptr) ++existing;
  }
  char *str = ch_strdup(in);
  int words = 1;
  for (const char *s = str; *s != '\0'; ++s) {
    if (std::strchr(brkstr, *s) != nullptr) ++words;
  }
  // One slot per possible word plus the terminator. With 2 existing elements and "cn,sn,@c" split
  // at ",", words is 3 and 6 slots are allocated: 0-1 old, 2-4 new, 5 the end mark.
  an = static_cast<AttributeName *>(ch_realloc(an, (existing + words + 1) * sizeof(AttributeName)));
  AttributeName *anew = an + existing;
  // Ends the list even if in holds no words, as with a blank line.
  anew->an_name = {0, nullptr};

  char *lasts = nullptr;
  for (char *s = ldap_pvt_strtok(str, brkstr, &lasts); s != nullptr;
       s = ldap_pvt_strtok(nullptr, brkstr, &lasts)) {
    // The end mark is moved on before this element is filled, so the list is terminated at every
    // step and the failure path below can walk it.
    anew[1].an_name = {0, nullptr};
    anew->an_desc = nullptr;
    anew->an_oc = nullptr;
    anew->an_flags = 0;
    anew->an_name = {std::strlen(s), ch_strdup(s)};
    const char *text = nullptr;
    bool ok = vds_bv2ad(&anew->an_name, &anew->an_desc, &text) == 0;
    // The length check keeps bv_len - 1 from wrapping round on an empty name.
    if (!ok && anew->an_name.bv_len > 0) {
      berval rest{anew->an_name.bv_len - 1, anew->an_name.bv_val + 1};
      const char first = anew->an_name.bv_val[0];
      if (first == '-') {
        // The resolver requires an empty description pointer on entry, so it is cleared before the
        // second try.
        anew->an_desc = nullptr;
        ok = vds_bv2ad(&rest, &anew->an_desc, &text) == 0;
      } else if (class_prefix(first)) {
        anew->an_oc = oc_bvfind(&rest);
        ok = anew->an_oc != nullptr;
        if (ok && first == '!') anew->an_flags |= VDS_AN_OCEXCLUDE;
      } else {
        anew->an_oc = oc_bvfind(&anew->an_name);
        ok = anew->an_oc != nullptr;
      }
    }
    if (!ok) {
      // Always fits, because s is a piece of a copy of in. It must run before str is freed, since
      // s points into str.
      std::strcpy(in, s);
      anlist_free(an, 1, nullptr);
      ch_free(str);
      return nullptr;
    }
    // The class lookup is settled here, so ad_inlist does not repeat it for parsed lists.
    anew->an_flags |= VDS_AN_OCINITED;
    ++anew;
  }
  ch_free(str);
  return an;
}

AttributeName *file2anlist(AttributeName *an, const char *fname, const char *brkstr) {
  FILE *fp = std::fopen(fname, "r");
  if (fp == nullptr) {
    // Saved at once, before a later call can change errno.
    const int err = errno;
    vds_log(VDS_LOG_ANY, "get_attrs_from_file: failed to open attribute list file \"%s\": %s\n",
            fname, std::strerror(err));
    return nullptr;
  }
  constexpr std::size_t kStep = 80;
  std::size_t size = kStep;
  auto *line = static_cast<char *>(ch_malloc(size));
  bool failed = false;
  for (;;) {
    std::size_t len = 0;
    bool got = false;
    // Read a whole line, growing the buffer until its newline fits.
    while (std::fgets(line + len, static_cast<int>(size - len), fp) != nullptr) {
      got = true;
      len += std::strlen(line + len);
      if (len > 0 && line[len - 1] == '\n') break;
      if (len + 1 < size) break;  // the last line, without a newline
      size += kStep;
      line = static_cast<char *>(ch_realloc(line, size));
    }
    if (!got) break;
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    // Done after the newline is removed, so that lines ending in CR LF lose both characters.
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    an = str2anlist(an, line, brkstr);
    if (an == nullptr) {
      // The list was already freed by str2anlist, so only the line buffer and the file are left to
      // release.
      failed = true;
      break;
    }
  }
  ch_free(line);
  std::fclose(fp);
  return failed ? nullptr : an;
}

// Pass freename as 0 when the names belong to someone else. Descriptions and classes are left
// alone, because the elements only point to shared records.
void anlist_free(AttributeName *an, int freename, void *ctx) {
  if (an == nullptr) return;
  if (freename) {
    for (AttributeName *a = an; a->an_name.bv_val != nullptr; ++a)
      vds_sl_free(a->an_name.bv_val, ctx);
  }
  vds_sl_free(an, ctx);
}

// With dup set, each name is a separate allocation from ctx. Without it the result borrows the
// list's strings and is valid only as long as they are.
char **anlist2charray_x(AttributeName *an, int dup, void *ctx) {
  if (an == nullptr) return nullptr;
  int n = 0;
  while (an[n].an_name.bv_val != nullptr) ++n;
  auto **attrs = static_cast<char **>(vds_sl_malloc((n + 1) * sizeof(char *), ctx));
  for (int i = 0; i < n; ++i) {
    if (dup) {
      const berval &name = an[i].an_name;
      attrs[i] = static_cast<char *>(vds_sl_malloc(name.bv_len + 1, ctx));
      // The extra byte copies the terminating null, so the names must be null-terminated.
      std::memcpy(attrs[i], name.bv_val, name.bv_len + 1);
    } else {
      attrs[i] = an[i].an_name.bv_val;
    }
  }
  attrs[n] = nullptr;
  return attrs;
}

char **anlist2charray(AttributeName *an, int dup) { return anlist2charray_x(an, dup, nullptr); }

// Returns a null-terminated array of separately allocated names, or null for an empty list. The
// first pass sizes the array for the worst case, the next ones fill it, and the last removes
// entries in place.
char **anlist2attrs(AttributeName *anlist) {
  if (anlist == nullptr || anlist[0].an_name.bv_val == nullptr) return nullptr;
  int n = 0;
  int types = 0;
  for (; anlist[n].an_name.bv_val != nullptr; ++n) {
    if (ObjectClass *oc = anlist[n].an_oc; oc != nullptr) {
      types += count_types(oc->soc_required) + count_types(oc->soc_allowed);
    }
  }
  auto **attrs = static_cast<char **>(ch_malloc((n + types + 1) * sizeof(char *)));
  int k = 0;
  for (int i = 0; i < n; ++i) attrs[k++] = ch_strdup(anlist[i].an_name.bv_val);
  for (int i = 0; i < n; ++i) {
    ObjectClass *oc = anlist[i].an_oc;
    if (oc == nullptr) continue;
    for (AttributeType **list : {oc->soc_required, oc->soc_allowed}) {
      for (int t = 0; list != nullptr && list[t] != nullptr; ++t) {
        attrs[k++] = ch_strdup(list[t]->sat_cname.bv_val);
      }
    }
  }
  attrs[k] = nullptr;

  // Drop "@class" names, then every name equal to an earlier one, keeping the order.
  int kept = 0;
  // Take "cn" and "@c", where c requires sn and cn: 2 names and 2 types need 5 slots, filled as
  // cn, @c, sn, cn. The loop keeps cn and sn and frees the others. Since kept never exceeds i, no
  // unread entry is overwritten.
  for (int i = 0; i < k; ++i) {
    bool drop = attrs[i][0] == '@';
    for (int j = 0; j < kept && !drop; ++j) drop = std::strcmp(attrs[j], attrs[i]) == 0;
    if (drop) {
      ch_free(attrs[i]);
    } else {
      attrs[kept++] = attrs[i];
    }
  }
  attrs[kept] = nullptr;
  if (kept < k) attrs = static_cast<char **>(ch_realloc(attrs, (kept + 1) * sizeof(char *)));
  return attrs;
}
