// Tables of the measurements: per workload, every store's figure and the ratio of kvt's to each
// peer's; the check of kvt's targets; and the same ratios as Markdown for bench/README.md.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "workloads.h"

namespace kvtbench {

// The measurements of every store for one value size and durability.
struct Group {
  size_t value_size;
  bool sync;
  uint64_t records;
  std::vector<Measurement> measurements;
};

// stores: the compared stores in column order; the first is the reference of the ratios when it
// is kvt.
void print_tables(std::FILE *out, const Group &group, const std::vector<std::string> &stores);
void print_targets(std::FILE *out, const std::vector<Group> &groups,
                   const std::vector<std::string> &stores);
void write_markdown(std::FILE *out, const std::vector<Group> &groups,
                    const std::vector<std::string> &stores, const std::string &setup);

}  // namespace kvtbench
