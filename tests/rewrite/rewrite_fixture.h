// Helpers of the rewrite engine tests: an instance fed with directive lines, and the outcome of
// one rewrite.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "vds/rewrite.h"

namespace rewrite_test {

// What one rewrite gave: its code, its text (none for an empty result), and whether the
// result was the input pointer itself.
struct Outcome {
  int rc;
  std::optional<std::string> text;
  bool is_input;
};

class Instance {
 public:
  explicit Instance(int mode = REWRITE_NOCONTEXT_DEFAULT) : info_(rewrite_info_init(mode)) {}
  ~Instance() { rewrite_info_delete(&info_); }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;

  RewriteInfo *get() const { return info_; }

  // Applies one directive; its words are separated by blanks.
  int Parse(const std::string &line, int lineno = 1, const char *file = "test.conf") {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return ParseWords(words, lineno, file);
  }

  int ParseWords(const std::vector<std::string> &words, int lineno = 1,
                 const char *file = "test.conf") {
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    return rewrite_parse(info_, file, lineno, static_cast<int>(words.size()), argv.data());
  }

  // Applies every line, expecting each to succeed.
  void Configure(const std::vector<std::string> &lines) {
    int lineno = 0;
    for (const std::string &line : lines) {
      ASSERT_EQ(Parse(line, ++lineno), 0) << line;
    }
  }

  Outcome Rewrite(const std::string &input, const char *context = "default",
                  const void *cookie = nullptr) {
    char *result = nullptr;
    int rc = rewrite_session(info_, context, input.c_str(), cookie, &result);
    Outcome out{rc, std::nullopt, result != nullptr && result == input.c_str()};
    if (result != nullptr) {
      out.text = std::string(result);
      if (result != input.c_str()) ber_memfree(result);
    }
    return out;
  }

 private:
  RewriteInfo *info_;
};

// Turns the client library's debug level on for the diagnostics of one scope and collects
// what they wrote to standard error.
class CapturedLog {
 public:
  CapturedLog() : saved_(ldap_int_global_options.lopt_debug) {
    ldap_int_global_options.lopt_debug = 0x8000;
    testing::internal::CaptureStderr();
  }
  ~CapturedLog() {
    if (!taken_) testing::internal::GetCapturedStderr();
    ldap_int_global_options.lopt_debug = saved_;
  }
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  int saved_;
  bool taken_ = false;
};

// Diagnostics collected for one step: none at all when expected is empty, else containing it.
inline void ExpectDiagnostics(const std::string &text, const char *expected) {
  if (expected[0] == '\0') {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

}  // namespace rewrite_test
