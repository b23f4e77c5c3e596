// kvt_compare: runs the same workloads on kvt and on the embedded stores users pick instead,
// one store after another on the same data, and prints one table per workload with the ratio
// of kvt's figure to each peer's.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "store.h"
#include "workloads.h"

namespace kvtbench {
namespace {

// Printed to stdout by --help and to stderr after a usage error. The defaults are written out here
// by hand, so a changed initializer in Options needs the same change in this text.
constexpr const char *kUsage =
    "usage: kvt_compare [option=value ...]\n"
    "  --stores=LIST        stores to compare, in column order (default: every store built)\n"
    "  --workloads=LIST     workloads in the order they run (default: all, see below)\n"
    "  --records=LIST       records loaded by a fill: one count for every value size, or one\n"
    "                       per value size, in the same order (default 1000000)\n"
    "  --value-sizes=LIST   value sizes in bytes, each a run of its own (default 100,4096)\n"
    "  --durability=LIST    nosync and/or sync runs (default nosync,sync); a synced run only\n"
    "                       runs the workloads that write\n"
    "  --reads=N            lookups or seeks per reading thread (default: records)\n"
    "  --threads=LIST       reader threads of readscaling and readwhilewriting (default 1,2,4,8,14)\n"
    "  --max-seconds=N      readers of readscaling and readwhilewriting stop after N seconds\n"
    "                       when they have not made their lookups by then (default 10)\n"
    "  --sync-ops=N         one-change transactions of a synced run (default: records / 100)\n"
    "  --txn-mb=N           a bulk load commits after N MiB of keys and values (default 128)\n"
    "  --cache-mb=N         the peers' cache size (SQLite: per connection; default 512)\n"
    "  --scan-length=N      items read after each seek of seekrandom (default 10)\n"
    "  --repeat=N           runs of every workload on every store; the median is reported, and\n"
    "                       the order of the stores changes from one run to the next (default 3)\n"
    "  --seed=N             seed of the random keys (default 1)\n"
    "  --dir=PATH           directory for the stores (default: a new one in /var/tmp)\n"
    "  --markdown=FILE      also write the ratios and targets as Markdown to FILE\n";

// What parse() makes of the command line. The value sizes and the durabilities span the groups
// that run() measures, and settings_for() turns the rest into the settings of one group.
struct Options {
  Settings settings;
  std::vector<std::string> stores;
  std::vector<std::string> workloads;
  // Holds either one count for every value size or one count per entry of value_sizes, matched by
  // position; parse() rejects other lengths.
  std::vector<uint64_t> records{1000000};
  std::vector<size_t> value_sizes{100, 4096};
  // True stands for a synced run. The order here is the order in which the groups run and are
  // printed.
  std::vector<bool> durability{false, true};
  // These tell a count the user gave from a default, because settings_for() derives the missing
  // ones from the record count of each value size.
  bool reads_given = false, sync_ops_given = false;
  size_t cache_mb = 512;
  int repeat = 3;
  std::string dir;
  std::string markdown;
};

// Exits with status 2 and does not return, so the checks in parse() and number() need no error
// path after calling it.
[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "kvt_compare: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Empty items are dropped: "a,,b," gives a and b, and an empty text gives an empty list. Callers
// decide what an empty list means: for stores and workloads it selects all, for the numeric lists
// and durability it is an error.
std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

// The whole text has to be a number: for "12x" strtoull stops at the x, so *end is not the
// terminator and the option is refused. Zero is refused too.
uint64_t number(const std::string &name, const std::string &text) {
  char *end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would otherwise be taken for one of this call.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value == 0)
    usage_error(name + " takes a positive whole number, not \"" + text + "\"");
  return value;
}

// Keeps the order and any duplicates of the list. The result has at least one element, which
// settings_for() relies on when it reads records[0].
template <class T>
std::vector<T> numbers(const std::string &name, const std::string &list) {
  std::vector<T> values;
  for (const auto &item : split(list)) values.push_back(static_cast<T>(number(name, item)));
  if (values.empty()) usage_error(name + " needs at least one value");
  return values;
}

bool known_store(const std::string &name) {
  for (const auto &kind : store_kinds())
    if (kind.name == name) return true;
  return false;
}

bool known_workload(const std::string &name) {
  for (auto w : workload_names())
    if (w == name) return true;
  return false;
}

// Handles the arguments from left to right, and an option given twice keeps its last value. Names
// and numbers are checked as they are met; the defaults and the check that spans two options have
// to wait until the loop has ended.
Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs("workloads:", stdout);
      // The length is passed along because the data of a string view need not end in a null
      // character.
      for (auto w : workload_names()) std::printf(" %.*s", static_cast<int>(w.size()), w.data());
      std::fputs("\nstores:", stdout);
      for (const auto &kind : store_kinds())
        std::printf(" %.*s", static_cast<int>(kind.name.size()), kind.name.data());
      std::fputs("\n", stdout);
      std::exit(0);
    }
    // Only the first '=' separates name from value, so "--dir=/tmp/a=b" gives the directory
    // "/tmp/a=b".
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) usage_error("bad argument " + arg);
    std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (name == "--stores") {
      o.stores = split(value);
      for (const auto &s : o.stores)
        if (!known_store(s)) usage_error("no store " + s + " in this build");
    } else if (name == "--workloads") {
      o.workloads = split(value);
      for (const auto &w : o.workloads)
        if (!known_workload(w)) usage_error("no workload " + w);
    } else if (name == "--records") {
      o.records = numbers<uint64_t>(name, value);
      for (uint64_t n : o.records)
        if (n > UINT32_MAX) usage_error("--records is at most 4294967295");
    } else if (name == "--value-sizes") {
      o.value_sizes = numbers<size_t>(name, value);
    } else if (name == "--durability") {
      // The list replaces the default pair instead of adding to it. Its order is kept, so
      // "sync,nosync" runs the synced group first.
      o.durability.clear();
      for (const auto &d : split(value)) {
        if (d != "sync" && d != "nosync") usage_error("--durability takes sync and nosync");
        o.durability.push_back(d == "sync");
      }
      if (o.durability.empty()) usage_error("--durability needs sync or nosync");
    } else if (name == "--reads") {
      o.settings.reads = number(name, value);
      o.reads_given = true;
    } else if (name == "--threads") {
      o.settings.threads = numbers<int>(name, value);
    } else if (name == "--max-seconds") {
      o.settings.max_seconds = static_cast<double>(number(name, value));
    } else if (name == "--sync-ops") {
      o.settings.sync_ops = number(name, value);
      o.sync_ops_given = true;
    } else if (name == "--txn-mb") {
      // MiB to bytes: the 128 of the usage text would become 134217728.
      o.settings.txn_bytes = number(name, value) << 20;
    } else if (name == "--cache-mb") {
      o.cache_mb = number(name, value);
    } else if (name == "--scan-length") {
      o.settings.scan_length = static_cast<int>(number(name, value));
    } else if (name == "--repeat") {
      o.repeat = static_cast<int>(number(name, value));
    } else if (name == "--seed") {
      o.settings.seed = number(name, value);
    } else if (name == "--dir") {
      o.dir = value;
    } else if (name == "--markdown") {
      o.markdown = value;
    } else {
      usage_error("unknown option " + name);
    }
  }
  // This also covers "--stores=" with nothing after it. The first store matters beyond its column:
  // the report prints ratios and targets only when it is kvt.
  if (o.stores.empty())
    for (const auto &kind : store_kinds()) o.stores.emplace_back(kind.name);
  if (o.workloads.empty())
    for (auto w : workload_names()) o.workloads.emplace_back(w);
  // Checked after the loop since --records and --value-sizes may come in either order. Three value
  // sizes accept one count or three, but not two.
  if (o.records.size() != 1 && o.records.size() != o.value_sizes.size())
    usage_error("--records needs one count, or one per value size");
  return o;
}

// Every figure measured in the runs, in the order first measured, with the median of its values
// (of two middle values, their mean).
std::vector<Measurement> medians(const std::vector<std::vector<Measurement>> &runs) {
  // Identifies a figure across the runs. The value is left out, as it is what differs from run to
  // run.
  auto same = [](const Measurement &a, const Measurement &b) {
    return a.table == b.table && a.row == b.row && a.store == b.store && a.unit == b.unit;
  };
  std::vector<Measurement> out;
  // First pass: keep one copy of each figure, at the place where it first appears. Its value is
  // still that of a single run and is replaced below.
  for (const auto &run : runs)
    for (const auto &m : run)
      if (std::none_of(out.begin(), out.end(), [&](const Measurement &o) { return same(o, m); }))
        out.push_back(m);
  for (auto &m : out) {
    std::vector<double> values;
    // A figure that some run lacks gets the median of the runs that have it. The list has at least
    // one value, since the figure itself came from one of these runs.
    for (const auto &run : runs)
      for (const auto &v : run)
        if (same(v, m)) values.push_back(v.value);
    std::sort(values.begin(), values.end());
    // Three sorted values 5, 7, 9 give mid 1 and the median 7. Two values 4 and 6 also give mid 1,
    // and the median is (4 + 6) / 2 = 5. An even count is at least 2, so mid - 1 stays in range.
    size_t mid = values.size() / 2;
    m.value = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }
  return out;
}

// The settings of the runs with one value size: its record count, and the reads and synced
// transactions that follow from it unless they were given.
Settings settings_for(const Options &o, size_t size_index) {
  // Works on a copy, so counts derived for one value size do not leak into the next. The sync flag
  // is left for run() to set.
  Settings settings = o.settings;
  settings.value_size = o.value_sizes[size_index];
  settings.records = o.records[o.records.size() == 1 ? 0 : size_index];
  if (!o.reads_given) settings.reads = settings.records;
  // 1000000 records give 10000 synced transactions. With 50 records the division gives 0, and the
  // maximum raises it to 1.
  if (!o.sync_ops_given) settings.sync_ops = std::max<uint64_t>(1, settings.records / 100);
  return settings;
}

// Returns what follows the colon of the first line that starts with prefix, without leading
// blanks: "MemTotal:   16300000 kB" gives "16300000 kB". A file that cannot be opened yields no
// lines and so "unknown".
std::string first_line_with(const char *path, const std::string &prefix) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) {
      size_t colon = line.find(':');
      // Without a colon, npos + 1 wraps to 0 and the search covers the whole line.
      size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "unknown";
}

// The file system holding dir, as "type on device".
std::string file_system(const std::string &dir) {
  std::ifstream in("/proc/mounts");
  std::string device, mount, type, best = "unknown";
  size_t best_length = 0;
  // The mount table lists absolute paths, so a relative path or one through a symbolic link has to
  // be resolved before prefixes can be compared.
  std::string canonical = std::filesystem::weakly_canonical(dir).string();
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    fields >> device >> mount >> type;
    // The match has to end at a path component: "/var" holds "/var/tmp" but not "/variant". The
    // root is a case of its own, because the character after its slash is not another slash.
    bool prefix = canonical.rfind(mount, 0) == 0 &&
                  (mount == "/" || canonical.size() == mount.size() || canonical[mount.size()] == '/');
    // The longest matching mount point is the one that holds dir. With >= a later line wins over
    // an earlier one for the same mount point.
    if (prefix && mount.size() >= best_length) {
      best_length = mount.size();
      best = type + " on " + device;
    }
  }
  return best;
}

std::string machine(const std::string &dir) {
  struct utsname names;
  ::uname(&names);
  // strtoull stops at the blank before "kB". If the file gave "unknown", the result is 0 and the
  // text says 0 GiB.
  unsigned long long kib = std::strtoull(first_line_with("/proc/meminfo", "MemTotal").c_str(),
                                         nullptr, 10);
  std::string load;
  // Reads just the first field, the load average over one minute.
  std::ifstream("/proc/loadavg") >> load;
  // Adding 1 << 19, half a GiB counted in KiB, makes the shift round to nearest: 16300000 KiB is
  // 15.54 GiB and is shown as 16.
  return first_line_with("/proc/cpuinfo", "model name") + ", " +
         std::to_string(std::thread::hardware_concurrency()) + " hardware threads, " +
         std::to_string((kib + (1 << 19)) >> 20) + " GiB of memory, Linux " + names.release +
         ", stores on " + file_system(dir) + ", load average " + load + " at the start";
}

// Builds the text that run() prints first and that also heads the Markdown file. Machine and load
// are therefore read once, before the first workload.
std::string setup_text(const Options &o, const std::string &dir, const StoreOptions &store_options) {
  std::string text = "Machine: " + machine(dir) + ".\n\nStores:\n";
  for (const auto &name : o.stores)
    for (const auto &kind : store_kinds())
      if (kind.name == name) text += "- " + std::string(kind.name) + ": " + kind.describe(store_options) + "\n";
  // The key size and the 100 lookups per snapshot are plain text here, not taken from the
  // settings, so they have to be kept in step with the workloads by hand.
  text += "\nKeys of 16 bytes, random incompressible values; reads renew their snapshot every 100 "
          "lookups; bulk loads commit every " +
          std::to_string(o.settings.txn_bytes >> 20) + " MiB of keys and values. ";
  // Goes through settings_for(), as run() does, so the counts described are the counts used.
  for (size_t i = 0; i < o.value_sizes.size(); ++i) {
    Settings settings = settings_for(o, i);
    text += std::to_string(settings.value_size) + "-byte values: " +
            std::to_string(settings.records) + " records, " + std::to_string(settings.reads) +
            " lookups or seeks per reading thread, " + std::to_string(settings.sync_ops) +
            " one-change transactions per write workload in synced runs. ";
  }
  text += "Several reading threads stop after " +
          std::to_string(static_cast<int>(o.settings.max_seconds)) +
          " seconds when they have not made their lookups by then. Synced runs only run the workloads "
          "that write. Reads follow the writes once the stores' background work is done (LevelDB "
          "and RocksDB compacted whole first), so they "
          "are served from the system's page cache as long as it keeps the files, and read every "
          "byte of every value they get. A workload that ends within a second runs again until "
          "its rounds have lasted one. Every workload runs " +
          std::to_string(o.repeat) +
          " times on every store, the stores in an order that changes from one time to the "
          "next, and the median is reported. The rates per CPU second divide the readers' "
          "lookups by the CPU time they used, which shows what the readers cost however busy "
          "the machine is.";
  return text;
}

// Measures one group per pair of value size and durability. Within a group each repetition visits
// every store, and medians() then reduces the repetitions to one figure each. Tables are printed
// group by group, the targets once at the end.
int run(int argc, char **argv) {
  Options o = parse(argc, argv);
  // Recorded before o.dir is filled in, because it decides at the end whether the directory is
  // removed.
  bool own_dir = o.dir.empty();
  if (own_dir) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/var/tmp/kvt-bench.XXXXXX";
    if (!::mkdtemp(pattern)) fail("kvt_compare", std::string("mkdtemp: ") + std::strerror(errno));
    o.dir = pattern;
  }
  std::filesystem::create_directories(o.dir);

  // Used only for the descriptions in the setup text; the stores are opened with options built
  // anew for each run below.
  StoreOptions described;
  described.cache_bytes = o.cache_mb << 20;
  std::string setup = setup_text(o, o.dir, described);
  std::printf("%s\n", setup.c_str());
  // When stdout is a file or a pipe it is buffered, and without the flush the text could stay
  // unseen through a long run.
  std::fflush(stdout);

  std::vector<Group> groups;
  for (size_t size_index = 0; size_index < o.value_sizes.size(); ++size_index) {
    size_t value_size = o.value_sizes[size_index];
    for (bool sync : o.durability) {
      Settings settings = settings_for(o, size_index);
      settings.sync = sync;
      // In a synced run this can end up empty, for example when --workloads names only reading
      // ones.
      std::vector<std::string> workloads;
      for (const auto &w : o.workloads)
        if (!sync || workload_writes(w)) workloads.push_back(w);
      Group group{value_size, sync, settings.records, {}};
      // One list per repetition, shared by all stores: runs[r] collects what every store measured
      // in round r.
      std::vector<std::vector<Measurement>> runs(static_cast<size_t>(o.repeat));
      for (size_t r = 0; r < runs.size(); ++r) {
        // Progress goes to stderr so that redirected output holds only the report.
        std::fprintf(stderr, "%zu-byte values, %s, run %zu of %zu\n", value_size,
                     sync ? "synced" : "unsynced", r + 1, runs.size());
        for (size_t i = 0; i < o.stores.size(); ++i) {
          // Rotates the starting store by one per round. Stores A, B, C run as A B C, then B C A,
          // then C A B, so over three rounds each takes every place once and effects of the
          // position even out.
          const std::string &name = o.stores[(i + r) % o.stores.size()];
          StoreOptions options;
          options.sync = sync;
          options.cache_bytes = o.cache_mb << 20;
          options.max_value = value_size;
          // kvt's map bounds its file: room for every record with a page of its own beside its
          // value, twice over, is more than any workload needs. It only reserves address space.
          options.map_bytes = settings.records * (value_size + 4096 + 64) * 2 + (size_t{1} << 30);
          for (const auto &kind : store_kinds())
            if (kind.name == name)
              run_workloads(kind, o.dir + "/" + name, options, settings, workloads, runs[r]);
        }
      }
      group.measurements = medians(runs);
      print_tables(stdout, group, o.stores);
      std::fflush(stdout);
      groups.push_back(std::move(group));
      // Rewritten after every group, so a long run that is cut short keeps what it measured.
      if (!o.markdown.empty()) {
        // Opening with "w" empties the file, which is why all groups so far are written again and
        // not just the newest.
        std::FILE *md = std::fopen(o.markdown.c_str(), "w");
        if (!md) fail("kvt_compare", o.markdown + ": " + std::strerror(errno));
        write_markdown(md, groups, o.stores, setup);
        std::fclose(md);
      }
    }
  }
  print_targets(stdout, groups, o.stores);
  // Only a directory made by this run is removed; one given with --dir is left in place. An early
  // exit does not come here, so it leaves the temporary directory behind.
  if (own_dir) std::filesystem::remove_all(o.dir);
  return 0;
}

}  // namespace
}  // namespace kvtbench

int main(int argc, char **argv) { return kvtbench::run(argc, argv); }
