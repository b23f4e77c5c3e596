// The built-in schema loaded as at start-up, and torn down after each test, for the tests of
// the tables, the operational schema, the certificate and authorisation-identity syntaxes and
// the subschema entry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "vds/threads.h"
#include "vdsd/logged.h"
#include "vdsd/schema/value_test_support.h"

namespace builtin_schema_test {

using value_test::Bv;
using value_test::Gives;
using value_test::kInvalid;
using value_test::Outcome;
using value_test::Pretty;
using value_test::Str;

// The outcome of a normalizer called without a syntax or rule.
inline Outcome Normalize(MatchingRuleNormalizeFunc *fn, vds_mask_t usage, std::string_view in) {
  return value_test::Normalize(fn, usage, nullptr, in);
}

inline int Validate(SyntaxValidateFunc *fn, std::string_view in) {
  std::string text(in);
  berval value = Bv(text);
  return fn(nullptr, &value);
}

// Runs the start-up registration of the built-in schema before each test and empties every
// registry after it.
class BuiltinSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    vds_debug = 0;
    vdsMode = VDS_SERVER_MODE;
    schema_init_done = 0;
    vds_schema = InternalSchema{};
    ASSERT_EQ(vds_schema_init(), 0);
  }

  void TearDown() override {
    schema_destroy();
    vds_schema = InternalSchema{};
    schema_init_done = 0;
    vdsMode = 0;
  }

  // What the debug output received while fn ran with every level enabled.
  template <class Fn>
  static std::string Logged(Fn fn) {
    return vds_test::Logged(fn);
  }
};

template <class Case>
class BuiltinSchemaTable : public BuiltinSchema, public ::testing::WithParamInterface<Case> {};

// The built-in schema and the organization type, so that DNs can name organizations.
class OrganizationSchema : public BuiltinSchema {
 protected:
  void SetUp() override {
    BuiltinSchema::SetUp();
    ASSERT_EQ(register_at("( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )", nullptr, 0), 0);
  }
};

template <class Case>
class OrganizationSchemaTable : public OrganizationSchema,
                                public ::testing::WithParamInterface<Case> {};

}  // namespace builtin_schema_test
