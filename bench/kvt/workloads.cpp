#include "workloads.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>

#include "data.h"

namespace kvtbench {
namespace {

namespace fs = std::filesystem;

// Readers move to a new snapshot after this many reads, as a server does between requests.
constexpr uint64_t kReadsPerSnapshot = 100;

uint64_t thread_cpu_nanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Bytes in the files of a directory that hold the store's data. Files that a store's
// background work removes while they are counted no longer count.
uint64_t data_bytes(const Store &store, const std::string &dir) {
  uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || !store.holds_data(it->path().filename().string())) continue;
    uint64_t size = it->file_size(error);
    if (!error) total += size;
    error.clear();
  }
  return total;
}

// The state of one store through a sequence of workloads.
class StoreRun {
 public:
  StoreRun(const StoreKind &kind, const std::string &dir, const StoreOptions &options,
           const Settings &settings, std::vector<Measurement> &out)
      : kind_(kind), dir_(dir), options_(options), settings_(settings), out_(out),
        values_(settings.value_size, settings.seed) {}
  ~StoreRun() {
    store_.reset();
    fs::remove_all(dir_);
  }

  void run(std::string_view workload);

  void fill_sequential() { fill(false); }
  void fill_random() { fill(true); }
  void fill_each();
  void overwrite();
  void delete_random();
  void read_forward() { read_scan(false); }
  void read_reverse() { read_scan(true); }
  void read_present() { read_random(false); }
  void read_missing() { read_random(true); }
  void seek_random();
  void read_scaling();
  void read_while_writing();
  // The ratios of readers beside the writer to readers alone, from readwhilewriting's rounds.
  void record_readers_ratios();

 private:
  void fill(bool random);
  // Stores every record in random order in bulk transactions and returns the seconds taken.
  double load(bool random);
  // Stores every record again, untimed, for another round of a workload that removed them.
  void reload();
  void read_scan(bool reverse);
  void read_random(bool missing);
  void reopen_empty();
  void need_records() const;
  void record(std::string table, std::string row, double value, Unit unit) {
    out_.push_back({std::move(table), std::move(row), std::string(kind_.name), value, unit});
  }
  // Adds operations and the seconds they took to a figure of the current workload, summed
  // over its rounds. A hidden figure is not reported itself; ratios are made from it.
  void tally(std::string table, std::string row, uint64_t ops, double seconds, bool shown = true);
  void record_rate(uint64_t ops, double seconds, std::string row = "") {
    tally(std::string(current_), std::move(row), ops, seconds);
  }
  // The operations per second of a figure of the current workload; 0 when it has none.
  double tallied_rate(std::string_view table, std::string_view row) const;
  void record_size(bool bulk_load);
  uint64_t seed(uint64_t thread = 0) const { return settings_.seed * 1000003 + salt_ * 1009 + thread; }
  // Runs n one-change transactions; change(writer, i) makes the i-th change.
  template <class Change>
  void single_changes(uint64_t n, Change change);
  struct ParallelCounts {
    uint64_t lookups;       // lookups of all readers together
    double seconds;         // the time they took
    double cpu_seconds;     // the CPU time the readers used
    uint64_t writes;        // one-put transactions of the writer, if any
    double write_seconds;   // the time the writer ran
  };
  // `threads` threads each make settings.reads random lookups of stored keys, or fewer when
  // settings.max_seconds have passed. With a writer, it overwrites random keys in one-put
  // transactions until the readers are done. The rate per CPU second shows what the readers
  // cost apart from how many processors the machine had free for them.
  ParallelCounts parallel_reads(int threads, bool with_writer);
  struct Tally {
    std::string table, row;
    uint64_t ops;
    double seconds;
    bool shown;
  };

  const StoreKind &kind_;
  std::string dir_;
  StoreOptions options_;
  const Settings &settings_;
  std::vector<Measurement> &out_;
  Values values_;
  std::unique_ptr<Store> store_;
  std::string_view current_;
  uint64_t present_ = 0;     // records 0 to present - 1 are stored; 0 when unknown
  uint64_t load_bytes_ = 0;  // file size after the last bulk load
  uint64_t salt_ = 0;        // varies the random seeds between workloads and their rounds
  std::vector<Tally> tallies_;  // of the current workload
};

struct Workload {
  std::string_view name;
  bool fresh;     // starts from an empty store
  bool writes;    // writes, so runs in synced runs too, and the file size is measured after it
  bool consumes;  // leaves no records behind: another round needs them stored again
  void (StoreRun::*action)();
  void (StoreRun::*finish)() = nullptr;  // records what is made of the rounds' figures
};

// A full run in this order loads twice in one transaction and once a put at a time, reads the
// sequential load, overwrites it twice, reads alongside a writer, and deletes everything.
const Workload kWorkloads[] = {
    {"fillrandom-each", true, true, false, &StoreRun::fill_each},
    {"fillrandom", true, true, false, &StoreRun::fill_random},
    {"fillseq", true, true, false, &StoreRun::fill_sequential},
    {"readseq", false, false, false, &StoreRun::read_forward},
    {"readreverse", false, false, false, &StoreRun::read_reverse},
    {"readrandom", false, false, false, &StoreRun::read_present},
    {"readmissing", false, false, false, &StoreRun::read_missing},
    {"seekrandom", false, false, false, &StoreRun::seek_random},
    {"readscaling", false, false, false, &StoreRun::read_scaling},
    {"overwrite", false, true, false, &StoreRun::overwrite},
    {"readwhilewriting", false, false, false, &StoreRun::read_while_writing,
     &StoreRun::record_readers_ratios},
    {"deleterandom", false, true, true, &StoreRun::delete_random},
};

// A workload that ends within settings.min_seconds runs again, in rounds, until the rounds
// together have lasted that long; its figures are the sums of their operations over the sums
// of their times.
void StoreRun::run(std::string_view workload) {
  for (const auto &w : kWorkloads) {
    if (w.name != workload) continue;
    current_ = w.name;
    tallies_.clear();
    // Reads start once the store has finished the background work of the writes before.
    if (!w.writes && store_) store_->quiesce();
    double spent = 0;
    int rounds = 0;
    do {
      ++salt_;
      if (w.fresh || !store_)
        reopen_empty();
      else if (rounds > 0 && w.consumes)
        reload();
      if (!w.fresh) need_records();
      Stopwatch watch;
      (this->*w.action)();
      spent += watch.seconds();
      ++rounds;
    } while (spent < settings_.min_seconds);
    for (const Tally &t : tallies_)
      if (t.shown) record(t.table, t.row, t.ops / t.seconds, Unit::kOpsPerSecond);
    if (w.finish) (this->*w.finish)();
    std::fprintf(stderr, "  %-8s %-17s %8.2f s in %d round%s\n", std::string(kind_.name).c_str(),
                 std::string(w.name).c_str(), spent, rounds, rounds == 1 ? "" : "s");
    if (w.writes) record_size(w.fresh && w.name != "fillrandom-each");
    return;
  }
  fail(kind_.name, "unknown workload " + std::string(workload));
}

void StoreRun::tally(std::string table, std::string row, uint64_t ops, double seconds, bool shown) {
  for (Tally &t : tallies_) {
    if (t.table == table && t.row == row) {
      t.ops += ops;
      t.seconds += seconds;
      return;
    }
  }
  tallies_.push_back({std::move(table), std::move(row), ops, seconds, shown});
}

double StoreRun::tallied_rate(std::string_view table, std::string_view row) const {
  for (const Tally &t : tallies_)
    if (t.table == table && t.row == row) return t.seconds > 0 ? t.ops / t.seconds : 0;
  return 0;
}

void StoreRun::reopen_empty() {
  store_.reset();
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  store_ = kind_.open(dir_, options_);
  present_ = 0;
}

void StoreRun::need_records() const {
  if (present_ == 0)
    fail(kind_.name, std::string(current_) + " needs a store filled by fillseq or fillrandom");
}

void StoreRun::record_size(bool bulk_load) {
  store_->settle();
  uint64_t bytes = data_bytes(*store_, dir_);
  record("file size", "after " + std::string(current_), static_cast<double>(bytes), Unit::kBytes);
  if (bulk_load) load_bytes_ = bytes;
  if (current_ == "overwrite" && load_bytes_ != 0 && !settings_.sync)
    record("file size", "after overwrite / after load", static_cast<double>(bytes) / load_bytes_,
           Unit::kRatio);
}

void StoreRun::fill(bool random) { record_rate(settings_.records, load(random)); }

void StoreRun::reload() {
  reopen_empty();
  load(true);
}

double StoreRun::load(bool random) {
  uint64_t n = settings_.records;
  std::vector<uint32_t> order = random ? shuffled(n, seed()) : std::vector<uint32_t>{};
  auto writer = store_->writer();
  Key key;
  size_t pending = 0;
  Stopwatch watch;
  writer->begin();
  for (uint64_t i = 0; i < n; ++i) {
    if (random)
      writer->put(key.present(order[i]), values_.next());
    else
      writer->append(key.present(i), values_.next());
    pending += kKeySize + settings_.value_size;
    if (pending >= settings_.txn_bytes && i + 1 < n) {
      writer->commit();
      writer->begin();
      pending = 0;
    }
  }
  writer->commit();
  present_ = n;
  return watch.seconds();
}

template <class Change>
void StoreRun::single_changes(uint64_t n, Change change) {
  auto writer = store_->writer();
  Stopwatch watch;
  for (uint64_t i = 0; i < n; ++i) {
    writer->begin();
    change(*writer, i);
    writer->commit();
  }
  record_rate(n, watch.seconds());
}

// A synced run stores only the first sync_ops records, enough to time the flushes.
void StoreRun::fill_each() {
  uint64_t n = settings_.sync ? std::min(settings_.sync_ops, settings_.records) : settings_.records;
  std::vector<uint32_t> order = shuffled(n, seed());
  Key key;
  single_changes(n, [&](Writer &w, uint64_t i) { w.put(key.present(order[i]), values_.next()); });
  present_ = n;
}

// Every record twice, each pass in a new random order; a synced run overwrites sync_ops random
// records once.
void StoreRun::overwrite() {
  Key key;
  if (settings_.sync) {
    Random random(seed());
    single_changes(std::min(settings_.sync_ops, present_), [&](Writer &w, uint64_t) {
      w.put(key.present(random.below(present_)), values_.next());
    });
    return;
  }
  std::vector<uint32_t> first = shuffled(present_, seed(1)), second = shuffled(present_, seed(2));
  single_changes(2 * present_, [&](Writer &w, uint64_t i) {
    w.put(key.present(i < present_ ? first[i] : second[i - present_]), values_.next());
  });
}

// Every record in random order; a synced run deletes sync_ops of them. What is left is not
// known to the read workloads any more.
void StoreRun::delete_random() {
  if (!store_->deletes()) {
    std::fprintf(stderr, "  %-8s cannot delete: deleterandom skipped\n", std::string(kind_.name).c_str());
    return;
  }
  uint64_t n = settings_.sync ? std::min(settings_.sync_ops, present_) : present_;
  std::vector<uint32_t> order = shuffled(present_, seed());
  Key key;
  single_changes(n, [&](Writer &w, uint64_t i) { w.del(key.present(order[i])); });
  present_ = 0;
}

void StoreRun::read_scan(bool reverse) {
  auto reader = store_->reader();
  Stopwatch watch;
  uint64_t n = reader->scan(reverse);
  double seconds = watch.seconds();
  if (n != present_)
    fail(kind_.name, std::string(current_) + " visited " + std::to_string(n) + " of " +
                         std::to_string(present_) + " records");
  record_rate(n, seconds);
}

void StoreRun::read_random(bool missing) {
  auto reader = store_->reader();
  Random random(seed());
  Key key;
  uint64_t hits = 0;
  Stopwatch watch;
  for (uint64_t i = 1; i <= settings_.reads; ++i) {
    uint64_t record = random.below(present_);
    hits += reader->get(missing ? key.missing(record) : key.present(record));
    if (i % kReadsPerSnapshot == 0) reader->renew();
  }
  double seconds = watch.seconds();
  if (hits != (missing ? 0 : settings_.reads))
    fail(kind_.name, std::string(current_) + " found " + std::to_string(hits) + " of " +
                         std::to_string(settings_.reads) + " keys");
  record_rate(settings_.reads, seconds);
}

void StoreRun::seek_random() {
  auto reader = store_->reader();
  Random random(seed());
  Key key;
  uint64_t items = 0;
  Stopwatch watch;
  for (uint64_t i = 1; i <= settings_.reads; ++i) {
    items += reader->seek_scan(key.present(random.below(present_)), settings_.scan_length);
    if (i % kReadsPerSnapshot == 0) reader->renew();
  }
  double seconds = watch.seconds();
  if (items < settings_.reads)
    fail(kind_.name, "seekrandom found nothing after some seeks");
  record_rate(settings_.reads, seconds);
}

StoreRun::ParallelCounts StoreRun::parallel_reads(int threads, bool with_writer) {
  std::latch ready(threads + (with_writer ? 1 : 0) + 1);
  std::atomic<bool> readers_stop{false}, writer_stop{false};
  std::atomic<int> running{threads};
  std::atomic<uint64_t> lookups{0}, hits{0}, cpu_nanoseconds{0};
  ParallelCounts counts{};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      auto reader = store_->reader();
      Random random(seed(t + 1));
      Key key;
      uint64_t found = 0, i = 1;
      ready.arrive_and_wait();
      uint64_t cpu_start = thread_cpu_nanoseconds();
      for (; i <= settings_.reads; ++i) {
        found += reader->get(key.present(random.below(present_)));
        if (i % kReadsPerSnapshot == 0) {
          reader->renew();
          if (readers_stop.load(std::memory_order_relaxed)) break;
        }
      }
      cpu_nanoseconds += thread_cpu_nanoseconds() - cpu_start;
      lookups += std::min(i, settings_.reads);
      hits += found;
      --running;
    });
  }
  std::thread writer;
  if (with_writer) {
    writer = std::thread([&] {
      auto w = store_->writer();
      Values values(settings_.value_size, seed(0));
      Random random(seed(threads + 1));
      Key key;
      uint64_t puts = 0;
      ready.arrive_and_wait();
      Stopwatch watch;
      while (!writer_stop.load(std::memory_order_relaxed)) {
        w->begin();
        w->put(key.present(random.below(present_)), values.next());
        w->commit();
        ++puts;
      }
      counts.writes = puts;
      counts.write_seconds = watch.seconds();
    });
  }
  ready.arrive_and_wait();
  Stopwatch watch;
  while (running > 0) {
    if (!readers_stop && watch.seconds() >= settings_.max_seconds) readers_stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto &r : readers) r.join();
  double seconds = watch.seconds();
  writer_stop = true;
  if (writer.joinable()) writer.join();
  if (hits != lookups)
    fail(kind_.name, std::string(current_) + " found " + std::to_string(hits.load()) + " of " +
                         std::to_string(lookups.load()) + " keys");
  counts.lookups = lookups;
  counts.seconds = seconds;
  counts.cpu_seconds = cpu_nanoseconds / 1e9;
  return counts;
}

std::string readers_row(int threads) {
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

void StoreRun::read_scaling() {
  for (int threads : settings_.threads) {
    ParallelCounts c = parallel_reads(threads, false);
    tally("readscaling", readers_row(threads), c.lookups, c.seconds);
    tally("readscaling: per CPU second", readers_row(threads), c.lookups, c.cpu_seconds);
  }
}

constexpr const char *kReadersAlone = "readwhilewriting: readers alone";
constexpr const char *kReadersAlonePerCpu = "readwhilewriting: readers per CPU second alone";
constexpr const char *kReaders = "readwhilewriting: readers";
constexpr const char *kReadersPerCpu = "readwhilewriting: readers per CPU second";

// Each count of readers runs first alone and then beside the writer, on the same data and
// moments apart, so that their ratio compares like with like on a machine whose load changes.
void StoreRun::read_while_writing() {
  for (int threads : settings_.threads) {
    ParallelCounts alone = parallel_reads(threads, false);
    ParallelCounts with = parallel_reads(threads, true);
    std::string row = readers_row(threads);
    tally(kReadersAlone, row, alone.lookups, alone.seconds, false);
    tally(kReadersAlonePerCpu, row, alone.lookups, alone.cpu_seconds, false);
    tally(kReaders, row, with.lookups, with.seconds);
    tally(kReadersPerCpu, row, with.lookups, with.cpu_seconds);
    tally("readwhilewriting: writer", row, with.writes, with.write_seconds);
  }
}

void StoreRun::record_readers_ratios() {
  for (int threads : settings_.threads) {
    std::string row = readers_row(threads);
    record("readwhilewriting: readers with / without the writer", row,
           tallied_rate(kReaders, row) / tallied_rate(kReadersAlone, row), Unit::kRatio);
    record("readwhilewriting: readers per CPU second with / without the writer", row,
           tallied_rate(kReadersPerCpu, row) / tallied_rate(kReadersAlonePerCpu, row),
           Unit::kRatio);
  }
}

}  // namespace

const std::vector<std::string_view> &workload_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto &w : kWorkloads) v.push_back(w.name);
    return v;
  }();
  return names;
}

bool workload_writes(std::string_view name) {
  for (const auto &w : kWorkloads)
    if (w.name == name) return w.writes;
  return false;
}

void run_workloads(const StoreKind &kind, const std::string &dir, const StoreOptions &options,
                   const Settings &settings, const std::vector<std::string> &workloads,
                   std::vector<Measurement> &out) {
  StoreRun run(kind, dir, options, settings, out);
  for (const auto &name : workloads) run.run(name);
}

}  // namespace kvtbench
