// Helpers shared by the value functions of the built-in syntaxes and matching rules.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "memory/memory.h"
#include "schema/matching_rule.h"
#include "vds/ber.h"

namespace vds_values {

// The bytes of a value; an absent value is empty.
inline std::string_view view(const berval *bv) {
  return bv->bv_val == nullptr ? std::string_view() : std::string_view(bv->bv_val, bv->bv_len);
}

// A value over the bytes of a text; nothing is copied.
inline berval bv_of(std::string_view s) { return berval{s.size(), const_cast<char *>(s.data())}; }

// Whether the rule is the target rule or a private copy of it (a type with its own functions
// for a rule keeps the rule's OID). False while the target is not known.
inline bool is_rule(const MatchingRule *mr, const MatchingRule *target) {
  if (target == nullptr || mr == nullptr) return false;
  return mr == target || view(&mr->smr_oid_bv) == view(&target->smr_oid_bv);
}

// Whether the rule is the target rule or one whose associated rule it is (the ordering and
// substrings rules of an equality rule). False while the target is not known.
inline bool rule_is_or_follows(const MatchingRule *mr, const MatchingRule *target) {
  return target != nullptr && mr != nullptr && (mr == target || mr->smr_associated == target);
}

// Gives out a new NUL-terminated block of len bytes (not filled) in the memory context.
inline char *new_value(berval *out, ber_len_t len, void *ctx) {
  char *block = static_cast<char *>(vds_sl_malloc(len + 1, ctx));
  block[len] = '\0';
  out->bv_val = block;
  out->bv_len = len;
  return block;
}

// A copy of the bytes as a new value in the memory context.
inline void copy_value(berval *out, std::string_view bytes, void *ctx) {
  char *block = new_value(out, bytes.size(), ctx);
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
}

// A key array of count keys and its terminator, all empty, in the memory context.
inline BervalArray new_key_array(std::size_t count, void *ctx) {
  return static_cast<BervalArray>(vds_sl_calloc(count + 1, sizeof(berval), ctx));
}

// Character classes of the C locale, on single bytes.
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
inline bool is_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }
// Whether s begins with word, ASCII letters compared without regard to case.
inline bool starts_with_ci(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(s[i]) != ascii_lower(word[i])) return false;
  }
  return true;
}
// PrintableString: letters, digits and space ' ( ) + , - . / : = ?
bool is_printable_char(unsigned char c);

// Phonetic keys: up to 4 characters and a NUL.
inline constexpr std::size_t kPhoneticKeySize = 5;
// Writes the phonetic key of the word at the start of the text into key; returns its length.
std::size_t phonetic_key(std::string_view word, char key[kPhoneticKeySize]);

}  // namespace vds_values
