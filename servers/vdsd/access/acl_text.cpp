// The text forms of privilege masks, access levels and pattern styles.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "access/acl.h"

// Turns the text of access directives into numeric privilege masks and levels, and back. A mask
// has two text forms: a level name, or a sign followed by privilege letters, and the first
// character decides which one is read. The readers and the level writer share one name table,
// while the mask writer has its own table and letter order, so a new privilege or level has to be
// entered on both sides. The style words are indexed directly with a PatternStyle value, so their
// order must follow that enum.
const char *const style_strings[] = {
    "regex", "expand", "exact",     "one",       "subtree", "children", "level", "attrof",
    "anonymous", "users", "self", "ip", "ipv6", "path", nullptr};

namespace {

struct LevelName {
  const char *name;
  AccessLevel level;
};

constexpr LevelName kLevels[] = {
    {"none", VDS_ACL_NONE},       {"disclose", VDS_ACL_DISCLOSE}, {"auth", VDS_ACL_AUTH},
    {"compare", VDS_ACL_COMPARE}, {"search", VDS_ACL_SEARCH},     {"read", VDS_ACL_READ},
    {"write", VDS_ACL_WRITE},     {"add", VDS_ACL_WADD},          {"delete", VDS_ACL_WDEL},
    {"manage", VDS_ACL_MANAGE},
};

struct MaskLetter {
  char letter;
  PrivilegeMask bits;
};

// Each row needs a nonzero mask, because str2accessmask takes 0 for an unknown letter. "w" is "a"
// and "z" together, so "+az" and "+w" give the same mask.
constexpr MaskLetter kLetters[] = {
    {'0', VDS_ACL_PRIV_NONE},
    {'d', VDS_ACL_PRIV_DISCLOSE},
    {'x', VDS_ACL_PRIV_AUTH},
    {'c', VDS_ACL_PRIV_COMPARE},
    {'s', VDS_ACL_PRIV_SEARCH},
    {'r', VDS_ACL_PRIV_READ},
    {'a', VDS_ACL_PRIV_WADD | VDS_ACL_PRIV_WBASE},
    {'z', VDS_ACL_PRIV_WDEL | VDS_ACL_PRIV_WBASE},
    {'w', VDS_ACL_PRIV_WADD | VDS_ACL_PRIV_WDEL | VDS_ACL_PRIV_WBASE},
    {'m', VDS_ACL_PRIV_MANAGE},
};

// Level names of the level form, by the low twelve bits.
struct LevelMaskName {
  PrivilegeMask bits;
  const char *name;
};

// Compared for equality, so row order does not matter. "write" is the union of "add" and "delete":
// 0x17f | 0x27f = 0x37f.
constexpr LevelMaskName kLevelMasks[] = {
    {0x1, "none"},   {0x3, "disclose"}, {0x7, "auth"},    {0xf, "compare"}, {0x1f, "search"},
    {0x3f, "read"},  {0x37f, "write"},  {0x17f, "add"},   {0x27f, "delete"}, {0x3ff, "manage"},
};

}  // namespace

PrivilegeMask str2accessmask(const char *text) {
  if (text == nullptr || text[0] == '\0') return VDS_ACL_INVALID_MASK;
  if (std::isalpha(static_cast<unsigned char>(text[0]))) {
    for (const LevelName &l : kLevels)
      if (strcasecmp(text, l.name) == 0) return acl_level_mask(l.level);
    return VDS_ACL_INVALID_MASK;
  }
  PrivilegeMask mask;
  switch (text[0]) {
    case '=':
      mask = VDS_ACL_PRIV_NONE;
      break;
    case '+':
      mask = VDS_ACL_PRIV_ADDITIVE;
      break;
    case '-':
      mask = VDS_ACL_PRIV_SUBSTRACTIVE;
      break;
    default:
      return VDS_ACL_INVALID_MASK;
  }
  // Letters are ORed together, so order and repeats do not matter; one unknown letter rejects the
  // whole text.
  for (const char *p = text + 1; *p != '\0'; ++p) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    PrivilegeMask bits = 0;
    for (const MaskLetter &l : kLetters)
      if (l.letter == c) bits = l.bits;
    if (bits == 0) return VDS_ACL_INVALID_MASK;
    mask |= bits;
  }
  return mask;
}

char *accessmask2str(PrivilegeMask mask, char *buf, int debug) {
  // A literal is returned here and buf stays unwritten, so callers must use the returned pointer
  // and not write through it.
  if (mask == VDS_ACL_INVALID_MASK) return const_cast<char *>("invalid");
  char *p = buf;
  const bool level_form = (mask & VDS_ACL_PRIV_LEVEL) != 0;
  if (level_form) {
    const char *name = "unknown";
    for (const LevelMaskName &l : kLevelMasks)
      if ((mask & VDS_ACL_PRIV_MASK) == l.bits) name = l.name;
    const std::size_t n = std::strlen(name);
    std::memcpy(p, name, n);
    p += n;
    if (!debug) {
      *p = '\0';
      return buf;
    }
    *p++ = '(';
  }
  if ((mask & VDS_ACL_PRIV_ADDITIVE) != 0)
    *p++ = '+';
  else if ((mask & VDS_ACL_PRIV_SUBSTRACTIVE) != 0)
    *p++ = '-';
  else
    *p++ = '=';
  bool none = true;
  auto put = [&](PrivilegeMask bits, char letter) {
    // All bits of the set must be present: a mask with WADD but without WBASE gets no "a".
    if ((mask & bits) == bits) {
      *p++ = letter;
      none = false;
      return true;
    }
    return false;
  };
  put(VDS_ACL_PRIV_MANAGE, 'm');
  // The widest set goes first; testing "a" earlier would shorten a full write mask to "a".
  if (!put(VDS_ACL_PRIV_WADD | VDS_ACL_PRIV_WDEL | VDS_ACL_PRIV_WBASE, 'w') &&
      !put(VDS_ACL_PRIV_WADD | VDS_ACL_PRIV_WBASE, 'a'))
    put(VDS_ACL_PRIV_WDEL | VDS_ACL_PRIV_WBASE, 'z');
  put(VDS_ACL_PRIV_READ, 'r');
  put(VDS_ACL_PRIV_SEARCH, 's');
  put(VDS_ACL_PRIV_COMPARE, 'c');
  put(VDS_ACL_PRIV_AUTH, 'x');
  put(VDS_ACL_PRIV_DISCLOSE, 'd');
  // An "=" mask carries the NONE bit even beside other privileges, so "0" is written only when no
  // letter was: "=" comes back as "=0", "=rs" as "=rs".
  if (none && (mask & VDS_ACL_PRIV_NONE) != 0) {
    *p++ = '0';
    none = false;
  }
  if (none) p = buf;
  if (level_form) *p++ = ')';
  *p = '\0';
  return buf;
}

AccessLevel str2access(const char *text) {
  // -1 marks failure, since "none" is itself a level of the table.
  if (text == nullptr) return -1;
  for (const LevelName &l : kLevels)
    if (strcasecmp(text, l.name) == 0) return l.level;
  return -1;
}

const char *access2str(AccessLevel level) {
  for (const LevelName &l : kLevels)
    if (l.level == level) return l.name;
  return "unknown";
}
