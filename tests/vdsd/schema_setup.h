// The server's entry and schema layers started afresh for an in-process test, as start-up
// starts them, with the test's own attribute types and object classes added to the built-in
// schema, and stopped again after it. Call the start through ASSERT_NO_FATAL_FAILURE: a
// definition that is refused ends SetUp.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

namespace vds_test {

inline void StartTestSchema(std::span<const char *const> types,
                            std::span<const char *const> classes = {}) {
  vds_debug = 0;
  vdsMode = VDS_SERVER_MODE;
  entry_init();
  schema_init_done = 0;
  vds_schema = InternalSchema{};
  ASSERT_EQ(vds_schema_init(), 0);
  for (const char *def : types) ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
  for (const char *def : classes) ASSERT_EQ(register_oc(def, nullptr, 0), 0) << def;
}

// Empties the entry pools and every schema registry and resets what the start set, so that
// the next test starts from nothing. Layers started over them (filters, controls, backends)
// are stopped first.
inline void StopTestSchema() {
  entry_destroy();
  schema_destroy();
  vds_schema = InternalSchema{};
  schema_init_done = 0;
  vds_debug = 0;
  vdsMode = 0;
}

}  // namespace vds_test
