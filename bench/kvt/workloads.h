// The workloads, run in a given order on one store at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace kvtbench {

struct Settings {
  uint64_t records = 1000000;
  size_t value_size = 100;
  uint64_t reads = 1000000;             // lookups or seeks per reading thread
  std::vector<int> threads{1, 2, 4, 8, 14};
  double max_seconds = 10;              // readers of a multi-threaded workload stop after this
  double min_seconds = 1;               // a shorter workload runs again until it lasts this long
  bool sync = false;
  uint64_t sync_ops = 10000;            // one-change transactions in a synced run
  size_t txn_bytes = size_t{128} << 20; // a bulk load commits after this much key and value data
  int scan_length = 10;                 // items read after each seek
  uint64_t seed = 1;
};

enum class Unit { kOpsPerSecond, kBytes, kRatio };

struct Measurement {
  std::string table;  // the workload, or "file size"
  std::string row;    // empty for a single-row workload
  std::string store;
  double value;
  Unit unit;
};

// Every workload, in the order a full run uses.
const std::vector<std::string_view> &workload_names();
// Whether the workload writes; only those run in synced runs.
bool workload_writes(std::string_view name);

// Runs the workloads in order on a store kept in dir (made empty first) and appends what they
// measured. A fill starts from an empty store; every other workload works on what is there, and
// a reading one starts once the store's background work has finished.
void run_workloads(const StoreKind &kind, const std::string &dir, const StoreOptions &options,
                   const Settings &settings, const std::vector<std::string> &workloads,
                   std::vector<Measurement> &out);

}  // namespace kvtbench
