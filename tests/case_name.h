// Names for the cases of parameterised tests, so that a failing case is named by what it tests
// rather than by its index or a dump of its bytes. GoogleTest accepts letters, digits and
// underscores only: CaseName turns the texts and numbers of a case into such a name.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vds_test {

namespace case_name_detail {

// Builds a name: letters and digits kept, every run of other characters one underscore.
class Builder {
 public:
  void text(std::string_view text) {
    for (unsigned char c : text) {
      bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!keep) {
        gap_ = true;
        continue;
      }
      if (gap_ && !name_.empty()) name_ += '_';
      gap_ = false;
      name_ += static_cast<char>(c);
    }
    gap_ = true;
  }
  std::string done() { return name_.empty() ? "empty" : name_; }

 private:
  std::string name_;
  bool gap_ = false;
};

inline void add(Builder &b, std::string_view text) { b.text(text); }
inline void add(Builder &b, const char *text) { b.text(text == nullptr ? "null" : text); }
inline void add(Builder &b, const std::string &text) { b.text(text); }
inline void add(Builder &b, bool flag) { b.text(flag ? "true" : "false"); }
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
void add(Builder &b, T value) {
  long long n = static_cast<long long>(value);
  // A sign would be dropped with the other punctuation: -1 and 1 stay apart.
  b.text(n < 0 ? "minus" + std::to_string(-static_cast<unsigned long long>(n))
               : std::to_string(static_cast<unsigned long long>(n)));
}

template <typename T>
void add(Builder &b, const std::vector<T> &items) {
  for (const T &item : items) add(b, item);
}

}  // namespace case_name_detail

// A case name from its parts (texts, numbers, flags), joined by underscores: CaseName("cn=a,
// dc=b", -1) gives "cn_a_dc_b_minus1"; parts with no letter or digit give "empty".
template <typename... Parts>
std::string CaseName(const Parts &...parts) {
  case_name_detail::Builder b;
  (case_name_detail::add(b, parts), ...);
  return b.done();
}

// Text whose punctuation tells cases apart ("1..2" beside "1.2"), with every character that is
// not a letter or digit spelled as a word: Spelled("1..2") gives "1_dot_dot_2". Without
// spell_spaces, spaces only separate words, for texts where spacing tells no case apart.
inline std::string Spelled(std::string_view text, bool spell_spaces = true) {
  static constexpr struct {
    char c;
    const char *word;
  } kWords[] = {{'.', "dot"},    {' ', "space"}, {',', "comma"}, {'=', "eq"},   {'+', "plus"},
                {'-', "minus"},  {'\\', "bs"},   {'#', "hash"},  {'"', "quote"}, {';', "semi"},
                {'<', "lt"},     {'>', "gt"},    {'(', "lp"},    {')', "rp"},   {'*', "star"},
                {':', "colon"},  {'/', "slash"}, {'_', "us"},    {'!', "bang"}, {'&', "amp"},
                {'|', "bar"},    {'~', "tilde"}, {'\'', "apos"}, {'?', "qm"},   {'%', "pct"},
                {'{', "lbrace"}, {'}', "rbrace"}, {'[', "lbrack"}, {']', "rbrack"},
                {'$', "dollar"}, {'@', "at"},     {'^', "caret"},  {'`', "bq"},
                {'\n', "nl"},    {'\r', "cr"},   {'\t', "tab"},  {'\0', "nul"}};
  std::string out;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == ' ' && !spell_spaces) {
      out += '_';
      continue;
    }
    const char *word = nullptr;
    for (const auto &w : kWords) {
      if (static_cast<unsigned char>(w.c) == c) word = w.word;
    }
    char hex[8];
    if (word == nullptr) {
      std::snprintf(hex, sizeof hex, "x%02x", c);
      word = hex;
    }
    out += '_';
    out += word;
    out += '_';
  }
  return CaseName(out);
}

// A number in hexadecimal, for flags and codes that read better so: Hex(0x8002) gives "0x8002".
inline std::string Hex(unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

// Bytes in hexadecimal, for binary inputs: HexBytes("\xc3\xa9") gives "c3a9", no bytes "none".
inline std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0xf];
  }
  return text.empty() ? "none" : text;
}

// The name generator that names each case by one of its fields: ByField(&DnCase::text).
template <typename Case, typename Field>
auto ByField(Field Case::*field) {
  return [field](const ::testing::TestParamInfo<Case> &info) {
    return CaseName(info.param.*field);
  };
}

// The name generator of a table whose cases carry their own `name`.
struct ByName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace vds_test
