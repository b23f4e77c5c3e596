// Test overlay types for the core tests. Each registered type is named; what its instances
// answer is set per name through Behaviour, and every hook call is written to the event log as
// "<name> <hook>".
#pragma once

#include <string>
#include <vector>

#include "core/overlay.h"

namespace core_test {

struct Behaviour {
  int search = RESULT_CONTINUE;    // the search hook's answer
  int modify = RESULT_CONTINUE;    // the modify hook's answer
  bool push_callback = false;      // the modify hook pushes a callback with a clean-up
  int response = RESULT_CONTINUE;  // the reply hook's answer
  int open = 0;                    // bi_db_open's answer
  int db_init = 0;                 // bi_db_init's answer
  int access = RESULT_CONTINUE;    // the access hook's answer
  std::string keyword;             // the one directive the overlay knows
  int keyword_result = 0;          // its answer
  OpCallback *after_backover = nullptr;  // the search hook places it after the framework's
};

// The database records the search hooks saw, in order.
std::vector<BackendDB> &seen_dbs();

// The behaviour of the overlays of that name; reset by reset_behaviours().
Behaviour &behaviour(const std::string &name);
void reset_behaviours();

// Registers, once per process, the test overlay types "ovA" to "ovD", "ovGlobal" (global
// only), "ovDbOnly" (not global), "ovSingle" (one per database) and "ovRenamed" (former name
// "ovOld").
void register_test_overlays();

// A template with the test hooks, named name, with the given flags and former names (a
// NULL-terminated array or none); its storage lives as long as the process.
OverlayInstance *make_test_overlay(const char *name, std::uint64_t flags = 0,
                                   const char *const *former = nullptr);

// The names of the database's instances in calling order.
std::string stack_order(BackendDB *be);

}  // namespace core_test
