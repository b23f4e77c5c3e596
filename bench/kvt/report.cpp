/*
 * Turns the medians of each group into text tables, a list of met and missed targets, and
 * Markdown. Layout first derives the order of tables and rows from the flat list of measurements,
 * and the printers then look up each cell by table, row and store name. Ratios come from dividing
 * the reference store's figure by a peer's, and a missing figure shows as "-". Ratios and targets
 * depend on the reference being the first of the stores; without it the text tables lose their
 * ratio columns and the other two outputs stay empty. No state is kept between calls.
 */
#include "report.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "store.h"

namespace kvtbench {
namespace {

// Has to equal the name under which the store is listed, as it is compared with both the store
// list and the measurements.
constexpr std::string_view kReference = "kvt";

// Tables and rows in the order they were first measured, the file sizes last.
struct Layout {
  // A table is identified by name and unit together, so one name measured in two units makes two
  // tables.
  struct Table {
    std::string name;
    Unit unit;
    std::vector<std::string> rows;
  };
  std::vector<Table> tables;

  explicit Layout(const std::vector<Measurement> &measurements) {
    for (const auto &m : measurements) {
      auto t = std::find_if(tables.begin(), tables.end(),
                            [&](const Table &x) { return x.name == m.table && x.unit == m.unit; });
      // The insertion may move the vector's storage, so t is taken anew from its result before the
      // row is added.
      if (t == tables.end()) t = tables.insert(tables.end(), Table{m.table, m.unit, {}});
      if (std::find(t->rows.begin(), t->rows.end(), m.row) == t->rows.end()) t->rows.push_back(m.row);
    }
    // Rates come first, sizes and ratios after them. The stable variant keeps the measured order
    // within both parts.
    std::stable_partition(tables.begin(), tables.end(),
                          [](const Table &t) { return t.unit == Unit::kOpsPerSecond; });
  }
  // At least 12 columns, more if a row label is longer. It returns int because printf's "*" width
  // takes one.
  int label_width() const {
    size_t width = 12;
    for (const auto &t : tables)
      for (const auto &row : t.rows) width = std::max(width, row.size());
    return static_cast<int>(width);
  }
};

// An empty result means the store has no such figure, which callers show as "-" or leave out; it
// is distinct from a measured zero.
std::optional<double> find(const Group &group, std::string_view table, std::string_view row,
                           std::string_view store) {
  for (const auto &m : group.measurements)
    if (m.table == table && m.row == row && m.store == store) return m.value;
  return std::nullopt;
}

// Looks only at the first store, since the printers take the columns from index 1 on as the peers.
bool has_reference(const std::vector<std::string> &stores) {
  return !stores.empty() && stores.front() == kReference;
}

std::string group_title(const Group &group) {
  return std::to_string(group.value_size) + "-byte values, " + std::to_string(group.records) +
         " records, " + (group.sync ? "synced" : "unsynced");
}

// Rounds to a whole number and expects no negative value, because of the unsigned conversion.
// 1234567.6 becomes "1234568"; a comma goes in wherever the digits left are a multiple of three,
// at 6 and 3, giving "1,234,568".
std::string with_commas(double value) {
  std::string digits = std::to_string(static_cast<unsigned long long>(value + 0.5));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A size of 1572864 bytes is shown as "1.5 MiB".
std::string format(double value, Unit unit) {
  char buffer[64];
  switch (unit) {
    case Unit::kOpsPerSecond:
      return with_commas(value);
    case Unit::kBytes:
      std::snprintf(buffer, sizeof buffer, "%.1f MiB", value / (1 << 20));
      return buffer;
    case Unit::kRatio:
      std::snprintf(buffer, sizeof buffer, "%.2f", value);
      return buffer;
  }
  // Reached only by a value outside the enumerators above.
  return {};
}

std::string ratio_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

const char *unit_title(Unit unit) {
  switch (unit) {
    case Unit::kOpsPerSecond:
      return "operations per second";
    case Unit::kBytes:
      return "bytes in the store's files";
    case Unit::kRatio:
      return "ratio";
  }
  return "";
}

// kvt's figure divided by the peer's, when both were measured and the figure is one to divide.
std::optional<double> reference_ratio(const Group &group, const Layout::Table &table,
                                      const std::string &row, const std::string &peer) {
  // Such a figure already compares a store with itself, so dividing it by a peer's would say
  // nothing about speed.
  if (table.unit == Unit::kRatio) return std::nullopt;
  auto mine = find(group, table.name, row, kReference);
  auto theirs = find(group, table.name, row, peer);
  // A peer's zero gives no ratio, which keeps the division defined; the cell shows "-".
  if (!mine || !theirs || *theirs == 0) return std::nullopt;
  return *mine / *theirs;
}

// A workload with a single figure has an empty row label, and the table name alone is enough.
std::string row_label(const Layout::Table &table, const std::string &row) {
  return row.empty() ? table.name : table.name + ", " + row;
}

// Asks the registered store kinds, so a new B-tree store joins the fill targets through its flag
// alone. An unknown name counts as no B-tree.
bool is_btree(const std::string &store) {
  for (const auto &kind : store_kinds())
    if (kind.name == store) return kind.btree;
  return false;
}

// The fastest of the peers (optionally only the B-tree ones) for a figure: (store, value).
std::optional<std::pair<std::string, double>> fastest_peer(const Group &group,
                                                           std::string_view table,
                                                           std::string_view row,
                                                           const std::vector<std::string> &stores,
                                                           bool btree_only) {
  std::optional<std::pair<std::string, double>> best;
  for (const auto &store : stores) {
    // The reference is skipped, or it could be chosen as its own peer.
    if (store == kReference || (btree_only && !is_btree(store))) continue;
    auto value = find(group, table, row, store);
    // The highest value wins, so this suits rates and not sizes. On a tie the earlier column
    // stays.
    if (value && (!best || *value > best->second)) best = std::make_pair(store, *value);
  }
  return best;
}

// The goal is only the printed form of the limit; met was decided with a number given separately
// in evaluate(), so both have to change together.
struct Target {
  std::string what;
  double value;
  bool met;
  std::string goal;
};

// A target whose figures were not measured is left out and not counted as missed, so runs limited
// to some stores or workloads give a shorter list.
std::vector<Target> evaluate(const Group &group, const std::vector<std::string> &stores) {
  std::vector<Target> targets;
  auto peer_ratio = [&](std::string_view table, std::string_view row, bool btree_only,
                        double goal, std::string goal_text) {
    auto mine = find(group, table, row, kReference);
    auto best = fastest_peer(group, table, row, stores, btree_only);
    if (!mine || !best) return;
    double ratio = *mine / best->second;
    targets.push_back({std::string(table) + ": kvt / fastest " + (btree_only ? "B-tree " : "") +
                           "peer (" + best->first + ")",
                       ratio, ratio >= goal, std::move(goal_text)});
  };
  // The test uses 1 / 1.5 = 0.6667, not the rounded text: a ratio of 0.666 prints as 0.67 and is
  // missed.
  for (const char *table : {"fillseq", "fillrandom"}) peer_ratio(table, "", true, 1 / 1.5, ">= 0.67");
  // The figures below belong to reading workloads or unsynced groups, so a synced group ends with
  // the fill targets.
  if (group.sync) return targets;
  for (const char *table : {"readseq", "readreverse", "readrandom", "seekrandom"})
    peer_ratio(table, "", false, 2.0, ">= 2");
  for (const char *table : {"readscaling", "readscaling: per CPU second"}) {
    // The row names have to match the measured labels exactly, and both thread counts must have
    // been run for the target to appear.
    auto one = find(group, table, "1 thread", kReference);
    auto eight = find(group, table, "8 threads", kReference);
    // With 500000 lookups per second on one thread and 3200000 on eight, the ratio is 6.4 and
    // meets the goal of 6. Per CPU second perfect scaling would give 1, hence the lower goal of
    // 0.75. The string_view makes the comparison look at the text, not at pointers.
    if (one && eight)
      targets.push_back({std::string(table) + ": kvt 8 threads / 1 thread", *eight / *one,
                         *eight / *one >= (table == std::string_view("readscaling") ? 6 : 0.75),
                         table == std::string_view("readscaling") ? ">= 6" : ">= 0.75"});
  }
  // The rows are not known here, so the measurements are walked instead of looked up, and each of
  // kvt's rows gives a target of its own.
  for (const auto &m : group.measurements) {
    bool per_cpu = m.table == "readwhilewriting: readers per CPU second with / without the writer";
    if ((m.table != "readwhilewriting: readers with / without the writer" && !per_cpu) ||
        m.store != kReference)
      continue;
    targets.push_back({std::string(per_cpu ? "readwhilewriting per CPU second" : "readwhilewriting") +
                           ": kvt readers with / without the writer, " + m.row,
                       m.value, m.value >= 0.9, ">= 0.90"});
  }
  // Here less is better, so the comparison turns round: 100 MiB after the load may grow to 200
  // MiB.
  if (auto growth = find(group, "file size", "after overwrite / after load", kReference))
    targets.push_back({"file size: kvt after two overwrites / after the load", *growth,
                       *growth <= 2, "<= 2"});
  return targets;
}

}  // namespace

void print_tables(std::FILE *out, const Group &group, const std::vector<std::string> &stores) {
  bool ratios = has_reference(stores);
  Layout layout(group.measurements);
  int width = layout.label_width();
  for (const auto &table : layout.tables) {
    std::fprintf(out, "\n%s (%s): %s\n", table.name.c_str(), group_title(group).c_str(),
                 unit_title(table.unit));
    std::fprintf(out, "%-*s", width, "");
    for (const auto &store : stores) std::fprintf(out, " %14s", store.c_str());
    // Ratio columns need the reference in front, and tables that hold ratios already get none.
    // Index 0 is the reference itself.
    if (ratios && table.unit != Unit::kRatio)
      for (size_t i = 1; i < stores.size(); ++i)
        std::fprintf(out, " %12s", ("kvt/" + stores[i]).c_str());
    std::fprintf(out, "\n");
    for (const auto &row : table.rows) {
      std::fprintf(out, "%-*s", width, row.c_str());
      for (const auto &store : stores) {
        auto value = find(group, table.name, row, store);
        std::fprintf(out, " %14s", value ? format(*value, table.unit).c_str() : "-");
      }
      if (ratios && table.unit != Unit::kRatio)
        for (size_t i = 1; i < stores.size(); ++i) {
          auto ratio = reference_ratio(group, table, row, stores[i]);
          std::fprintf(out, " %12s", ratio ? ratio_text(*ratio).c_str() : "-");
        }
      std::fprintf(out, "\n");
    }
  }
}

void print_targets(std::FILE *out, const std::vector<Group> &groups,
                   const std::vector<std::string> &stores) {
  if (!has_reference(stores)) return;
  std::fprintf(out, "\nkvt's targets\n");
  for (const auto &group : groups)
    for (const auto &t : evaluate(group, stores))
      std::fprintf(out, "  %-6s %-78s %6.2f (%s; %s)\n", t.met ? "met" : "MISSED", t.what.c_str(),
                   t.value, t.goal.c_str(), group_title(group).c_str());
}

void write_markdown(std::FILE *out, const std::vector<Group> &groups,
                    const std::vector<std::string> &stores, const std::string &setup) {
  // Without the reference in front nothing is written, not even the setup text.
  if (!has_reference(stores)) return;
  std::fprintf(out, "%s\n", setup.c_str());
  for (const auto &group : groups) {
    std::fprintf(out, "\n%s: kvt's figure divided by each peer's (above 1: kvt is faster; for "
                      "file sizes, above 1: kvt's files are larger).\n\n| workload |",
                 group_title(group).c_str());
    for (size_t i = 1; i < stores.size(); ++i) std::fprintf(out, " %s |", stores[i].c_str());
    std::fprintf(out, "\n|---|");
    for (size_t i = 1; i < stores.size(); ++i) std::fprintf(out, "---:|");
    std::fprintf(out, "\n");
    Layout layout(group.measurements);
    for (const auto &table : layout.tables) {
      if (table.unit == Unit::kRatio) continue;
      for (const auto &row : table.rows) {
        std::fprintf(out, "| %s |", row_label(table, row).c_str());
        for (size_t i = 1; i < stores.size(); ++i) {
          auto ratio = reference_ratio(group, table, row, stores[i]);
          std::fprintf(out, " %s |", ratio ? ratio_text(*ratio).c_str() : "-");
        }
        std::fprintf(out, "\n");
      }
    }
    // Figures that are ratios already (each store against itself) are shown as they are.
    for (const auto &table : layout.tables) {
      if (table.unit != Unit::kRatio) continue;
      std::fprintf(out, "\n%s, each store's own:\n\n| %s |", group_title(group).c_str(),
                   table.name.c_str());
      for (const auto &store : stores) std::fprintf(out, " %s |", store.c_str());
      std::fprintf(out, "\n|---|");
      // Starts at 0, unlike the ratio table, because the reference has a column here too.
      for (size_t i = 0; i < stores.size(); ++i) std::fprintf(out, "---:|");
      std::fprintf(out, "\n");
      for (const auto &row : table.rows) {
        std::fprintf(out, "| %s |", row.c_str());
        for (const auto &store : stores) {
          auto value = find(group, table.name, row, store);
          std::fprintf(out, " %s |", value ? ratio_text(*value).c_str() : "-");
        }
        std::fprintf(out, "\n");
      }
    }
    auto targets = evaluate(group, stores);
    if (targets.empty()) continue;
    std::fprintf(out, "\nTargets, %s:\n\n", group_title(group).c_str());
    for (const auto &t : targets)
      std::fprintf(out, "- %s: %.2f (target %s): %s\n", t.what.c_str(), t.value, t.goal.c_str(),
                   t.met ? "met" : "missed");
  }
}

}  // namespace kvtbench
