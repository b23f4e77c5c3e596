// Test names for table rows: each case record carries its own name.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ldap_test {

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

}  // namespace ldap_test
