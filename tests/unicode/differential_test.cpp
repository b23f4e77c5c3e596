// Differential test of the normaliser against Python's normalisation with the Unicode Character
// Database 3.2.0: every assigned code point and seeded random sequences with combining marks,
// in form KC and in the approximate form. nfkc_cases.py prints the expected forms.
#include <vds/unicode.h>

#include <gtest/gtest.h>

#include "support.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using unicode_test::FromHex;
using unicode_test::NormalizeHex;

constexpr const char *kPython = "/usr/bin/python3";

// The script's whole output.
std::string ExpectedCases() {
  std::string command = std::string(kPython) + " " + UNICODE_TEST_DIR "/nfkc_cases.py";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

TEST(Differential, FormKcAndApproximateFormMatchPython) {
  const std::string cases = ExpectedCases();
  ASSERT_FALSE(cases.empty()) << "no output from " << kPython << " nfkc_cases.py";
  std::istringstream lines(cases);
  std::string in, kc, approx;
  int count = 0, kc_failures = 0, approx_failures = 0;
  while (lines >> in >> kc >> approx) {
    count++;
    if (kc == "-") kc.clear();
    if (approx == "-") approx.clear();
    std::string bytes = FromHex(in);
    std::string got = NormalizeHex(bytes, 0);
    if (got != kc && ++kc_failures <= 20) ADD_FAILURE() << in << ": KC " << got << ", expected " << kc;
    got = NormalizeHex(bytes, UCNORM_APPROX);
    if (got != approx && ++approx_failures <= 20)
      ADD_FAILURE() << in << ": approximate " << got << ", expected " << approx;
  }
  // Every code point of 3.2.0 but the surrogates, and the sampled sequences.
  EXPECT_EQ(count, 232689 + 20000);
  EXPECT_EQ(kc_failures, 0);
  EXPECT_EQ(approx_failures, 0);
}

}  // namespace
