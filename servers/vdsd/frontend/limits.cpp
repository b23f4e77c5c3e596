// The limits directive: parsing a rule and its limit words, adding it to a database, writing it
// back as text, and releasing rules.
#include "frontend/limits.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "core/backend.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/object_class.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

constexpr const char *kDnSyntax =
    "%s : line %d: %s in \"dn[.{this|self}][.{exact|base|onelevel|subtree|children|regex|"
    "anonymous}]=<pattern>\" in \"limits <pattern> <limits>\" line.\n";
constexpr const char *kGroupSyntax =
    "%s : line %d: missing '=' in \"group[/objectClass[/attributeType]]=<pattern>\" in "
    "\"limits <pattern> <limits>\" line.\n";
constexpr const char *kMissingArgs =
    "%s : line %d: missing arg(s) in \"limits <pattern> <limits>\" line.\n%s";
constexpr const char *kUnknownValues =
    "%s : line %d: unknown limit values \"%s\" in \"limits <pattern> <limits>\" line.\n";
constexpr const char *kUnableToAdd =
    "%s : line %d: unable to add limit in \"limits <pattern> <limits>\" line.\n";
constexpr const char *kDeprecatedOne =
    "%s : line %d: deprecated \"one\" style \"limits <pattern> <limits>\" line; use "
    "\"onelevel\" instead.\n";
constexpr const char *kDeprecatedSub =
    "%s : line %d: deprecated \"sub\" style \"limits <pattern> <limits>\" line; use "
    "\"subtree\" instead.\n";
constexpr const char *kUnknownClass =
    "%s : line %d: unknown objectClass \"%s\" in \"limits <pattern> <limits>\" line.\n";
constexpr const char *kUnknownAttribute =
    "%s : line %d: unknown attributeType \"%s\" in \"limits <pattern> <limits>\" line.\n";

constexpr int kDefaultSizeSoft = 500;
constexpr int kDefaultTimeSoft = 3600;

// The words written back for each style value.
constexpr const char *kStyleWords[] = {"base",  "base",      "onelevel", "subtree", "children",
                                       "regex", "anonymous", "users",    "*"};

bool starts_with(const char *s, const char *prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// A limit value: a decimal of at least -1, or "unlimited" / "none" for -1.
bool read_number(const char *s, int *v) {
  if (strcasecmp(s, "unlimited") == 0 || strcasecmp(s, "none") == 0) {
    *v = -1;
    return true;
  }
  int n = 0;
  if (*s == '\0' || lutil_atoix(&n, s, 10) != 0 || n < -1) return false;
  *v = n;
  return true;
}

// A value that may also be one keyword standing for a fixed number.
bool read_value(const char *s, int *v, const char *word, int word_value) {
  if (word != nullptr && strcasecmp(s, word) == 0) {
    *v = word_value;
    return true;
  }
  return read_number(s, v);
}

// The style word after "dn.": its value and length, 0 when none is there.
struct StyleWord {
  const char *word;
  std::uint32_t style;
  const char *deprecated;  // the full word this abbreviation stands for, or none
};
constexpr StyleWord kStyles[] = {
    {"exact", VDS_LIMITS_EXACT, nullptr},       {"base", VDS_LIMITS_EXACT, nullptr},
    {"onelevel", VDS_LIMITS_ONE, nullptr},      {"one", VDS_LIMITS_ONE, "onelevel"},
    {"subtree", VDS_LIMITS_SUBTREE, nullptr},   {"sub", VDS_LIMITS_SUBTREE, "subtree"},
    {"children", VDS_LIMITS_CHILDREN, nullptr}, {"regex", VDS_LIMITS_REGEX, nullptr},
    {"anonymous", VDS_LIMITS_ANONYMOUS, nullptr},
};

// The who-part of a rule.
struct Who {
  std::uint32_t flags = VDS_LIMITS_UNDEFINED;
  const char *pattern = nullptr;
  ObjectClass *oc = nullptr;
  AttributeDescription *ad = nullptr;
};

int parse_dn_who(const char *fname, int lineno, const char *arg, Who *who) {
  const char *p = arg + 2;
  std::uint32_t type = VDS_LIMITS_TYPE_DN;
  std::uint32_t style = VDS_LIMITS_UNDEFINED;
  bool typed = false;
  if (*p == '.') {
    ++p;
    if (starts_with(p, "this")) {
      type = VDS_LIMITS_TYPE_THIS;
      typed = true;
      p += 4;
    } else if (starts_with(p, "self")) {
      typed = true;
      p += 4;
    }
    const bool style_follows = !typed || *p == '.';
    if (typed && *p == '.') ++p;
    if (style_follows) {
      for (const StyleWord &s : kStyles) {
        if (!starts_with(p, s.word)) continue;
        if (s.style == VDS_LIMITS_ANONYMOUS && typed) break;
        style = s.style;
        p += std::strlen(s.word);
        if (s.deprecated != nullptr)
          vds_log(VDS_LOG_ANY, s.style == VDS_LIMITS_ONE ? kDeprecatedOne : kDeprecatedSub, fname,
                  lineno);
        break;
      }
    }
  }
  if (style == VDS_LIMITS_ANONYMOUS) {
    who->flags = VDS_LIMITS_ANONYMOUS;
    return 0;
  }
  if (*p != '=') {
    vds_log(VDS_LOG_ANY, kDnSyntax, fname, lineno,
            std::isalnum(static_cast<unsigned char>(*p)) ? "unknown DN modifier" : "missing '='");
    return -1;
  }
  who->pattern = p + 1;
  if (std::strcmp(who->pattern, "*") == 0 ||
      (style == VDS_LIMITS_REGEX && std::strcmp(who->pattern, ".*") == 0)) {
    who->flags = VDS_LIMITS_ANY;
    who->pattern = nullptr;
    return 0;
  }
  who->flags = style | type;
  return 0;
}

int parse_group_who(const char *fname, int lineno, const char *arg, Who *who) {
  const char *p = arg + 5;
  berval oc_name = {std::strlen("groupOfNames"), const_cast<char *>("groupOfNames")};
  berval ad_name = {std::strlen("member"), const_cast<char *>("member")};
  if (*p == '/') {
    ++p;
    const char *eq = std::strchr(p, '=');
    if (eq == nullptr) {
      vds_log(VDS_LOG_ANY, kGroupSyntax, fname, lineno);
      return -1;
    }
    const char *slash = std::strchr(p, '/');
    const char *oc_end = slash != nullptr && slash < eq ? slash : eq;
    oc_name = berval{static_cast<ber_len_t>(oc_end - p), const_cast<char *>(p)};
    p = oc_end;
    if (*p == '/') {
      ++p;
      ad_name = berval{static_cast<ber_len_t>(eq - p), const_cast<char *>(p)};
      p = eq;
    }
  }
  char name[256];
  who->oc = oc_bvfind(&oc_name);
  if (who->oc == nullptr) {
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(oc_name.bv_len), oc_name.bv_val);
    vds_log(VDS_LOG_ANY, kUnknownClass, fname, lineno, name);
    return -1;
  }
  const char *text = nullptr;
  if (vds_bv2ad(&ad_name, &who->ad, &text) != LDAP_SUCCESS) {
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(ad_name.bv_len), ad_name.bv_val);
    vds_log(VDS_LOG_ANY, kUnknownAttribute, fname, lineno, name);
    return -1;
  }
  if (*p != '=') {
    vds_log(VDS_LOG_ANY, kGroupSyntax, fname, lineno);
    return -1;
  }
  who->flags = VDS_LIMITS_TYPE_GROUP | VDS_LIMITS_EXACT;
  who->pattern = p + 1;
  return 0;
}

// A hard limit that a positive value below the soft one (or any positive value under an
// unlimited soft one) would contradict is raised to the soft limit.
void adjust_hard(int soft, int *hard) {
  if (*hard > 0 && (soft == -1 || *hard < soft)) *hard = soft;
}

// Appends text at *pos when it fits with its NUL in the room left.
bool put(char **pos, ber_len_t *room, const char *text) {
  const std::size_t len = std::strlen(text);
  if (len + 1 > *room) return false;
  std::memcpy(*pos, text, len + 1);
  *pos += len;
  *room -= len;
  return true;
}

bool put_value(char **pos, ber_len_t *room, int v, const char *zero_word = nullptr,
               int special = 0, const char *special_word = nullptr) {
  char text[32];
  if (special_word != nullptr && v == special) return put(pos, room, special_word);
  if (zero_word != nullptr && v == 0) return put(pos, room, zero_word);
  if (v == -1) return put(pos, room, "unlimited ");
  std::snprintf(text, sizeof text, "%d ", v);
  return put(pos, room, text);
}

bool is_frontend_set(const LimitSet *limit) {
  return frontendDB != nullptr && limit == &frontendDB->be_def_limits;
}

// Whether a soft value is left out: the built-in default on the frontend's own set, the
// frontend's value on any other set (which inherits it when the text is read back; the built-in
// default is written there when the frontend has another, so that it is not lost).
bool soft_is_default(const LimitSet *limit, int soft, int builtin, int frontend_soft) {
  if (is_frontend_set(limit)) return soft == builtin;
  return soft == frontend_soft;
}

}  // namespace

int limits_parse_one(const char *arg, LimitSet *limit) {
  int v = 0;
  if (starts_with(arg, "time")) {
    const char *p = arg + 4;
    if (*p == '=') {
      if (!read_number(p + 1, &v)) return 1;
      limit->ls_time_soft = v;
      limit->ls_time_hard = 0;
    } else if (starts_with(p, ".soft=")) {
      if (!read_number(p + 6, &v)) return 1;
      limit->ls_time_soft = v;
    } else if (starts_with(p, ".hard=")) {
      if (!read_value(p + 6, &v, "soft", 0)) return 1;
      limit->ls_time_hard = v;
    } else {
      return 1;
    }
    return 0;
  }
  if (!starts_with(arg, "size")) return 0;
  const char *p = arg + 4;
  if (*p == '=') {
    if (!read_number(p + 1, &v)) return 1;
    limit->ls_size_soft = v;
    limit->ls_size_hard = 0;
  } else if (starts_with(p, ".soft=")) {
    if (!read_number(p + 6, &v)) return 1;
    limit->ls_size_soft = v;
  } else if (starts_with(p, ".hard=")) {
    if (!read_value(p + 6, &v, "soft", 0)) return 1;
    limit->ls_size_hard = v;
  } else if (starts_with(p, ".unchecked=")) {
    if (!read_value(p + 11, &v, "disabled", 0)) return 1;
    limit->ls_size_unchecked = v;
  } else if (starts_with(p, ".pr=")) {
    if (strcasecmp(p + 4, "noEstimate") == 0) {
      limit->ls_paged_noestimate = 1;
    } else {
      if (!read_number(p + 4, &v)) return 1;
      limit->ls_paged_size = v;
    }
  } else if (starts_with(p, ".prtotal=")) {
    const char *value = p + 9;
    if (strcasecmp(value, "hard") == 0) {
      v = 0;
    } else if (!read_value(value, &v, "disabled", -2)) {
      return 1;
    }
    limit->ls_paged_total = v;
  } else {
    return 1;
  }
  return 0;
}

int limits_parse(BackendDB *be, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 3) {
    vds_log(VDS_LOG_ANY, kMissingArgs, fname, lineno, "");
    return -1;
  }
  const char *arg = argv[1];
  Who who;
  if (std::strcmp(arg, "*") == 0) {
    who.flags = VDS_LIMITS_ANY;
  } else if (strcasecmp(arg, "anonymous") == 0) {
    who.flags = VDS_LIMITS_ANONYMOUS;
  } else if (strcasecmp(arg, "users") == 0) {
    who.flags = VDS_LIMITS_USERS;
  } else if (starts_with(arg, "dn")) {
    if (parse_dn_who(fname, lineno, arg, &who) != 0) return -1;
  } else if (starts_with(arg, "group")) {
    if (parse_group_who(fname, lineno, arg, &who) != 0) return -1;
  } else {
    who.pattern = arg;
  }

  LimitSet limit = be->be_def_limits;
  for (int i = 2; i < argc; ++i) {
    if (limits_parse_one(argv[i], &limit) != 0) {
      vds_log(VDS_LOG_ANY, kUnknownValues, fname, lineno, argv[i]);
      return 1;
    }
  }
  adjust_hard(limit.ls_time_soft, &limit.ls_time_hard);
  adjust_hard(limit.ls_size_soft, &limit.ls_size_hard);
  if (limit.ls_paged_total > 0 && limit.ls_paged_total < limit.ls_paged_size)
    limit.ls_paged_size = limit.ls_paged_total;

  if (limits_add(be, who.flags, who.pattern, who.oc, who.ad, &limit) != 0) {
    vds_log(VDS_LOG_ANY, kUnableToAdd, fname, lineno);
    return -1;
  }
  return 0;
}

int limits_add(BackendDB *be, std::uint32_t flags, const char *pattern, ObjectClass *group_oc,
               AttributeDescription *group_ad, LimitSet *limit) {
  std::uint32_t style = flags & VDS_LIMITS_MASK;
  int count = 0;
  for (LimitsRule **r = be->be_limits; r != nullptr && *r != nullptr; ++r, ++count) {
    const std::uint32_t other = (*r)->lr_flags & VDS_LIMITS_MASK;
    if (other == style && (style == VDS_LIMITS_ANONYMOUS || style == VDS_LIMITS_USERS ||
                           style == VDS_LIMITS_ANY))
      return -1;
  }

  auto *lr = static_cast<LimitsRule *>(ch_calloc(1, sizeof(LimitsRule)));
  if (style == VDS_LIMITS_UNDEFINED) style = VDS_LIMITS_EXACT;
  lr->lr_flags = style | (flags & VDS_LIMITS_TYPE_MASK);
  switch (style) {
    case VDS_LIMITS_EXACT:
    case VDS_LIMITS_ONE:
    case VDS_LIMITS_SUBTREE:
    case VDS_LIMITS_CHILDREN: {
      berval in{pattern != nullptr ? std::strlen(pattern) : 0, const_cast<char *>(pattern ? pattern : "")};
      if (dnNormalize(0, nullptr, nullptr, &in, &lr->lr_pattern, nullptr) != LDAP_SUCCESS) {
        ch_free(lr);
        return -1;
      }
      break;
    }
    case VDS_LIMITS_REGEX:
      if (pattern == nullptr ||
          regcomp(&lr->lr_regex, pattern, REG_EXTENDED | REG_ICASE) != 0) {
        ch_free(lr);
        return -1;
      }
      ber_str2bv(pattern, 0, 1, &lr->lr_pattern);
      break;
    default:
      break;
  }
  if ((flags & VDS_LIMITS_TYPE_MASK) == VDS_LIMITS_TYPE_GROUP) {
    lr->lr_group_oc = group_oc;
    lr->lr_group_ad = group_ad;
  }
  lr->lr_limits = *limit;

  be->be_limits = static_cast<LimitsRule **>(
      ch_realloc(be->be_limits, sizeof(LimitsRule *) * static_cast<ber_len_t>(count + 2)));
  be->be_limits[count] = lr;
  be->be_limits[count + 1] = nullptr;
  return 0;
}

int limits_unparse_one(LimitSet *limit, int which, berval *bv, ber_len_t size) {
  if (bv == nullptr || bv->bv_val == nullptr) return -1;
  char *start = bv->bv_val;
  char *pos = start;
  ber_len_t room = size;
  const LimitSet *fe = frontendDB != nullptr ? &frontendDB->be_def_limits : nullptr;
  const bool both = (which & (VDS_LIMIT_SIZE | VDS_LIMIT_TIME)) == (VDS_LIMIT_SIZE | VDS_LIMIT_TIME);

  if (which & VDS_LIMIT_SIZE) {
    const LimitSet &l = *limit;
    if (!soft_is_default(limit, l.ls_size_soft, kDefaultSizeSoft,
                         fe != nullptr ? fe->ls_size_soft : kDefaultSizeSoft)) {
      if (l.ls_size_hard != 0) {
        if (!put(&pos, &room, " size.soft=")) return -1;
      } else if (both) {
        if (!put(&pos, &room, " size=")) return -1;
      }
      if (!put_value(&pos, &room, l.ls_size_soft)) return -1;
    }
    if (l.ls_size_hard != 0 &&
        (!put(&pos, &room, " size.hard=") || !put_value(&pos, &room, l.ls_size_hard)))
      return -1;
    if (l.ls_size_unchecked != -1 &&
        (!put(&pos, &room, " size.unchecked=") ||
         !put_value(&pos, &room, l.ls_size_unchecked, "disabled ")))
      return -1;
    if (l.ls_paged_noestimate && !put(&pos, &room, " size.pr=noEstimate ")) return -1;
    if (l.ls_paged_size != 0 &&
        (!put(&pos, &room, " size.pr=") || !put_value(&pos, &room, l.ls_paged_size)))
      return -1;
    if (l.ls_paged_total != 0 &&
        (!put(&pos, &room, " size.prtotal=") ||
         !put_value(&pos, &room, l.ls_paged_total, nullptr, -2, "disabled ")))
      return -1;
  }

  if (which & VDS_LIMIT_TIME) {
    const LimitSet &l = *limit;
    if (!soft_is_default(limit, l.ls_time_soft, kDefaultTimeSoft,
                         fe != nullptr ? fe->ls_time_soft : kDefaultTimeSoft)) {
      if (l.ls_time_hard != 0) {
        if (!put(&pos, &room, " time.soft=")) return -1;
      } else if (both) {
        if (!put(&pos, &room, " time=")) return -1;
      }
      if (!put_value(&pos, &room, l.ls_time_soft)) return -1;
    }
    if (l.ls_time_hard != 0 &&
        (!put(&pos, &room, " time.hard=") || !put_value(&pos, &room, l.ls_time_hard)))
      return -1;
  }

  if (pos != start) {
    // The last piece's blank is not part of the text.
    --pos;
    *pos = '\0';
    bv->bv_len = static_cast<ber_len_t>(pos - start);
  }
  return 0;
}

int limits_unparse(LimitsRule *lr, berval *bv, ber_len_t size) {
  if (bv == nullptr || bv->bv_val == nullptr) return -1;
  const std::uint32_t style = lr->lr_flags & VDS_LIMITS_MASK;
  const std::uint32_t type = lr->lr_flags & VDS_LIMITS_TYPE_MASK;
  int n = 0;
  if (type == VDS_LIMITS_TYPE_GROUP) {
    n = std::snprintf(bv->bv_val, size, "group/%s/%s=\"%s\"", lr->lr_group_oc->soc_cname.bv_val,
                      lr->lr_group_ad->ad_name.bv_val, lr->lr_pattern.bv_val);
  } else if (style == VDS_LIMITS_ANONYMOUS || style == VDS_LIMITS_USERS ||
             style == VDS_LIMITS_ANY) {
    n = std::snprintf(bv->bv_val, size, "%s", kStyleWords[style]);
  } else {
    n = std::snprintf(bv->bv_val, size, "dn.%s%s=\"%s\"",
                      type == VDS_LIMITS_TYPE_THIS ? "this." : "",
                      style < sizeof kStyleWords / sizeof kStyleWords[0] ? kStyleWords[style] : "",
                      lr->lr_pattern.bv_val != nullptr ? lr->lr_pattern.bv_val : "");
  }
  if (n < 0 || static_cast<ber_len_t>(n) >= size) return -1;
  berval rest{0, bv->bv_val + n};
  if (limits_unparse_one(&lr->lr_limits, VDS_LIMIT_SIZE | VDS_LIMIT_TIME, &rest,
                         size - static_cast<ber_len_t>(n)) != 0)
    return -1;
  bv->bv_len = static_cast<ber_len_t>(n) + rest.bv_len;
  return 0;
}

void limits_free_one(LimitsRule *lr) {
  if (lr == nullptr) return;
  if ((lr->lr_flags & VDS_LIMITS_MASK) == VDS_LIMITS_REGEX) regfree(&lr->lr_regex);
  ber_memfree(lr->lr_pattern.bv_val);
  ch_free(lr);
}

void limits_destroy(LimitsRule **lr) {
  if (lr == nullptr) return;
  for (LimitsRule **r = lr; *r != nullptr; ++r) limits_free_one(*r);
  ch_free(lr);
}
