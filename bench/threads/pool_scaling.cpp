// threads_pool_scaling: how the worker pool's hand-off scales with its submitters and workers.
// For every task kind (empty, about one microsecond of work), count of submitters and count of
// workers it reports tasks run per second and the time from submit to the start of the task
// (median and 99th percentile), each the median of several repeats, with the processors the
// process had meanwhile (its processor time over the wall time: on a loaded machine it shows
// a cell that ran short of processors rather than of hand-offs); then how much processor time
// a pool of idle workers uses, and whether the scaling targets are met.
//
// Each submitter keeps at most --window tasks of its own in flight: it submits until the window
// is full, then takes back the figures of its oldest task once that has finished and reuses
// its slot. The latency therefore includes the wait in a queue that the window bounds.
// Submitters wait without sleeping, as an event loop that always has work would.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vds/threads.h"

namespace {

constexpr const char *kUsage =
    "usage: threads_pool_scaling [option=value ...]\n"
    "  --seconds=X       submitting time of one measurement (default 0.5)\n"
    "  --repeats=N       measurements per cell; the table shows their medians (default 5)\n"
    "  --submitters=LIST counts of submitting threads (default 1,4,16)\n"
    "  --workers=LIST    maximum thread counts of the pool (default 1,4,8,16)\n"
    "  --window=N        tasks in flight per submitter (default 32)\n"
    "  --work-ns=N       work of a busy task in nanoseconds (default 1000)\n"
    "  --kinds=LIST      task kinds measured: empty, busy or both (default empty,busy)\n"
    "  --references=0|1  also measure one submitter without the pool (default 1)\n";

struct Options {
  double seconds = 0.5;
  int repeats = 5;
  std::vector<int> submitters{1, 4, 16};
  std::vector<int> workers{1, 4, 8, 16};
  int window = 32;
  int work_ns = 1000;
  bool empty = true;
  bool busy = true;
  bool references = true;
};

[[noreturn]] void usage_error(const char *message) {
  std::fprintf(stderr, "threads_pool_scaling: %s\n%s", message, kUsage);
  std::exit(2);
}

std::vector<int> parse_list(const char *text) {
  std::vector<int> values;
  for (const char *p = text; *p != '\0';) {
    char *end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p || value < 1 || value > 1024) usage_error("bad count in a list");
    values.push_back(static_cast<int>(value));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') usage_error("lists are separated by commas");
  }
  if (values.empty()) usage_error("empty list");
  return values;
}

Options parse_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    auto value_of = [&](const char *name) -> const char * {
      size_t n = std::strlen(name);
      return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
    };
    if (const char *v = value_of("--seconds")) {
      options.seconds = std::atof(v);
      if (!(options.seconds > 0)) usage_error("--seconds must be positive");
    } else if (const char *v = value_of("--repeats")) {
      options.repeats = std::atoi(v);
      if (options.repeats < 1) usage_error("--repeats must be at least 1");
    } else if (const char *v = value_of("--submitters")) {
      options.submitters = parse_list(v);
    } else if (const char *v = value_of("--workers")) {
      options.workers = parse_list(v);
    } else if (const char *v = value_of("--window")) {
      options.window = std::atoi(v);
      if (options.window < 1) usage_error("--window must be at least 1");
    } else if (const char *v = value_of("--work-ns")) {
      options.work_ns = std::atoi(v);
      if (options.work_ns < 1) usage_error("--work-ns must be at least 1");
    } else if (const char *v = value_of("--kinds")) {
      const std::string kinds(v);
      options.empty = kinds.find("empty") != std::string::npos;
      options.busy = kinds.find("busy") != std::string::npos;
      if (!options.empty && !options.busy) usage_error("--kinds names empty, busy or both");
    } else if (const char *v = value_of("--references")) {
      options.references = std::atoi(v) != 0;
    } else {
      usage_error(std::strcmp(arg, "--help") == 0 ? "" : "unknown option");
    }
  }
  return options;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Latencies in buckets of about 3% width: 32 steps per power of two.
class Histogram {
 public:
  void add(int64_t ns) {
    counts_[bucket_of(ns < 1 ? 1 : ns)]++;
    total_++;
  }
  void merge(const Histogram &other) {
    for (size_t i = 0; i < counts_.size(); i++) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  // The lower edge of the bucket that holds the given fraction of the samples.
  double quantile_ns(double q) const {
    uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); i++) {
      seen += counts_[i];
      if (seen >= rank && seen > 0) return lower_edge(i);
    }
    return 0;
  }

 private:
  static constexpr int kSteps = 32;
  // In integers, as the submitter files every task it collects: the bits below the leading
  // one, scaled to kSteps steps, pick the step within the power of two.
  static size_t bucket_of(int64_t ns) {
    const auto value = static_cast<uint64_t>(ns);
    const int exponent = 63 - __builtin_clzll(value);
    const uint64_t step = ((value - (uint64_t{1} << exponent)) * kSteps) >> exponent;
    return static_cast<size_t>(exponent) * kSteps + static_cast<size_t>(step);
  }
  static double lower_edge(size_t bucket) {
    return std::ldexp(1.0 + static_cast<double>(bucket % kSteps) / kSteps,
                      static_cast<int>(bucket / kSteps));
  }
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(64 * kSteps);
  uint64_t total_ = 0;
};

// Busy work of about the given length, calibrated once; no clock is read while it runs.
// The calibration takes the fastest of many short probes, so that a probe slowed by another
// thread taking the processor (the machine may be loaded) does not shorten the work.
struct Work {
  uint64_t iterations = 0;
  static uint64_t spin(uint64_t n) {
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (uint64_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      asm volatile("" : "+r"(x));
    }
    return x;
  }
  double ns = 0;  // what `iterations` took in the fastest probe
  void calibrate(int work_ns) {
    constexpr uint64_t kProbe = 1000000;
    int64_t best = INT64_MAX;
    for (int i = 0; i < 25; i++) {
      int64_t start = now_ns();
      spin(kProbe);
      best = std::min(best, now_ns() - start);
    }
    iterations = static_cast<uint64_t>(static_cast<double>(kProbe) * work_ns /
                                       static_cast<double>(best));
    // Checked the same way, as the fastest of many runs of the calibrated work.
    int64_t check = INT64_MAX;
    for (int i = 0; i < 2000; i++) {
      int64_t start = now_ns();
      spin(iterations);
      check = std::min(check, now_ns() - start);
    }
    ns = static_cast<double>(check);
  }
};
Work busy_work;

// One task in flight: the submitter writes the submit time, the task the latency (-1 while it
// has not finished).
struct alignas(64) Slot {
  std::atomic<int64_t> submitted_at{0};
  std::atomic<int64_t> latency{0};
  bool busy = false;
};

void *empty_task(ThreadContext *, void *arg) {
  auto *slot = static_cast<Slot *>(arg);
  slot->latency.store(now_ns() - slot->submitted_at.load(std::memory_order_relaxed),
                      std::memory_order_release);
  return nullptr;
}

void *busy_task(ThreadContext *, void *arg) {
  auto *slot = static_cast<Slot *>(arg);
  int64_t latency = now_ns() - slot->submitted_at.load(std::memory_order_relaxed);
  Work::spin(busy_work.iterations);
  slot->latency.store(latency, std::memory_order_release);
  return nullptr;
}

// How long a waiting submitter spins before it gives up the processor between looks.
constexpr int64_t kSpinNs = 50000;

// Waits for a slot's task to finish. A submitter never sleeps: waking it would cost more than
// the tasks it waits for, and the figures would show that cost instead of the pool's. It spins
// for up to kSpinNs, longer than the pool makes one submitter wait, and only then gives up the
// processor between looks, so that submitters that outnumber the processors let workers run.
// It yields no earlier because a yield on a processor another thread wants hands that thread
// the processor for a whole time slice, milliseconds, and the figures would show the
// scheduler's slice instead of the pool's hand-off.
int64_t await_latency(Slot &slot) {
  int64_t spin_until = 0;
  for (int spins = 0;; spins++) {
    int64_t latency = slot.latency.load(std::memory_order_acquire);
    if (latency >= 0) return latency;
    if (spins % 16 != 0) {
      __builtin_ia32_pause();
      continue;
    }
    const int64_t now = now_ns();
    if (spin_until == 0) spin_until = now + kSpinNs;
    if (now < spin_until)
      __builtin_ia32_pause();
    else
      sched_yield();
  }
}

struct Submitter {
  std::vector<Slot> slots;
  Histogram histogram;
  uint64_t tasks = 0;
  uint64_t refused = 0;
};

struct Result {
  double tasks_per_second = 0;
  double p50_ns = 0;
  double p99_ns = 0;
  double processors = 0;  // processor time of the process over the wall time
};

// Where the submitters hand their tasks: the pool, or one of the references below.
class HandOff {
 public:
  virtual ~HandOff() = default;
  // 0, or nonzero when the task was refused.
  virtual int submit(ldap_pvt_thread_pool_task_t task, void *arg) = 0;
  // Returns once every task submitted has returned.
  virtual void drain() = 0;
};

class PoolHandOff : public HandOff {
 public:
  explicit PoolHandOff(ldap_pvt_thread_pool_t *pool) : pool_(pool) {}
  int submit(ldap_pvt_thread_pool_task_t task, void *arg) override {
    return ldap_pvt_thread_pool_submit(pool_, task, arg);
  }
  void drain() override {
    while (ldap_pvt_thread_pool_backload(pool_) != 0) sched_yield();
  }

 private:
  ldap_pvt_thread_pool_t *pool_;
};

// The submitter runs the task itself: what the benchmark's own loop costs, with no hand-off.
class InlineHandOff : public HandOff {
 public:
  int submit(ldap_pvt_thread_pool_task_t task, void *arg) override {
    task(nullptr, arg);
    return 0;
  }
  void drain() override {}
};

// The cheapest hand-off between two threads: a ring with one producer and one consumer that
// never sleeps. For one submitter only.
class RingHandOff : public HandOff {
 public:
  RingHandOff() : consumer_([this] { consume(); }) {}
  ~RingHandOff() override {
    stop_.store(true);
    consumer_.join();
  }
  int submit(ldap_pvt_thread_pool_task_t task, void *arg) override {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_cache_ == kSize) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (head - tail_cache_ == kSize) return -1;
    }
    entries_[head % kSize] = {task, arg};
    head_.store(head + 1, std::memory_order_release);
    return 0;
  }
  void drain() override {
    while (tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed))
      __builtin_ia32_pause();
  }

 private:
  static constexpr uint64_t kSize = 1024;
  struct Entry {
    ldap_pvt_thread_pool_task_t task;
    void *arg;
  };
  void consume() {
    uint64_t tail = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (head_.load(std::memory_order_acquire) == tail) {
        __builtin_ia32_pause();
        continue;
      }
      Entry entry = entries_[tail % kSize];
      tail_.store(++tail, std::memory_order_release);
      entry.task(nullptr, entry.arg);
    }
  }
  Entry entries_[kSize];
  alignas(64) std::atomic<uint64_t> head_{0};
  uint64_t tail_cache_ = 0;
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<bool> stop_{false};
  std::thread consumer_;
};

// One measurement: every submitter submits until the deadline, then collects its last tasks.
Result measure(HandOff &hand_off, ldap_pvt_thread_pool_task_t task, int submitters,
               const Options &options) {
  std::vector<std::unique_ptr<Submitter>> state;
  for (int i = 0; i < submitters; i++) {
    state.push_back(std::make_unique<Submitter>());
    state.back()->slots = std::vector<Slot>(static_cast<size_t>(options.window));
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  int64_t deadline = 0;
  int64_t start_at = 0;
  auto body = [&](Submitter &me) {
    ready++;
    while (!go.load(std::memory_order_acquire)) __builtin_ia32_pause();
    for (size_t next = 0;; next = (next + 1) % me.slots.size()) {
      Slot &slot = me.slots[next];
      if (slot.busy) {
        me.histogram.add(await_latency(slot));
        slot.busy = false;
      }
      int64_t now = now_ns();
      if (now >= deadline) break;
      slot.latency.store(-1, std::memory_order_relaxed);
      slot.submitted_at.store(now, std::memory_order_relaxed);
      if (hand_off.submit(task, &slot) != 0) {
        me.refused++;
        continue;
      }
      slot.busy = true;
      me.tasks++;
    }
    for (Slot &slot : me.slots) {
      if (!slot.busy) continue;
      me.histogram.add(await_latency(slot));
      slot.busy = false;
    }
  };

  std::vector<std::thread> threads;
  for (auto &s : state) threads.emplace_back(body, std::ref(*s));
  while (ready.load() != submitters) std::this_thread::yield();
  start_at = now_ns();
  const int64_t cpu_at_start = process_cpu_ns();
  deadline = start_at + static_cast<int64_t>(options.seconds * 1e9);
  go.store(true, std::memory_order_release);
  for (auto &t : threads) t.join();
  int64_t elapsed = now_ns() - start_at;
  const int64_t cpu_used = process_cpu_ns() - cpu_at_start;
  // The last tasks may still be returning.
  hand_off.drain();

  Histogram all;
  uint64_t tasks = 0, refused = 0;
  for (auto &s : state) {
    all.merge(s->histogram);
    tasks += s->tasks;
    refused += s->refused;
  }
  if (refused != 0) std::fprintf(stderr, "warning: %llu submits refused\n",
                                 static_cast<unsigned long long>(refused));
  return {static_cast<double>(tasks) * 1e9 / static_cast<double>(elapsed), all.quantile_ns(0.5),
          all.quantile_ns(0.99), static_cast<double>(cpu_used) / static_cast<double>(elapsed)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A warm-up, then the medians of the repeated measurements.
Result measure_repeated(HandOff &hand_off, ldap_pvt_thread_pool_task_t task, int submitters,
                        const Options &options) {
  Options warm_up = options;
  warm_up.seconds = options.seconds / 4;
  measure(hand_off, task, submitters, warm_up);
  std::vector<double> rates, p50s, p99s, processors;
  for (int r = 0; r < options.repeats; r++) {
    Result result = measure(hand_off, task, submitters, options);
    rates.push_back(result.tasks_per_second);
    p50s.push_back(result.p50_ns);
    p99s.push_back(result.p99_ns);
    processors.push_back(result.processors);
  }
  return {median(rates), median(p50s), median(p99s), median(processors)};
}

// Makes the pool start all its workers, so that no measurement pays for thread creation.
void start_workers(ldap_pvt_thread_pool_t *pool, int workers) {
  struct Barrier {
    std::atomic<int> arrived{0};
    int expected;
  } barrier{{0}, workers};
  auto wait_all = [](ThreadContext *, void *arg) -> void * {
    auto *b = static_cast<Barrier *>(arg);
    b->arrived++;
    while (b->arrived.load() < b->expected) sched_yield();
    return nullptr;
  };
  for (int i = 0; i < workers; i++) ldap_pvt_thread_pool_submit(pool, wait_all, &barrier);
  while (ldap_pvt_thread_pool_backload(pool) != 0) sched_yield();
}

int query(ldap_pvt_thread_pool_t *pool, int param) {
  int value = -1;
  ldap_pvt_thread_pool_query(pool, param, &value);
  return value;
}

struct Cell {
  const char *kind;
  int submitters;
  int workers;
  Result result;
};

std::string format_rate(double per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M", per_second / 1e6);
  return text;
}

std::string format_us(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, ns < 10000 ? "%.2f" : "%.0f", ns / 1000);
  return text;
}

const Cell *find(const std::vector<Cell> &cells, const char *kind, int submitters, int workers) {
  for (const Cell &c : cells)
    if (std::strcmp(c.kind, kind) == 0 && c.submitters == submitters && c.workers == workers)
      return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  if (ldap_pvt_thread_initialize() != 0) {
    std::fprintf(stderr, "threads_pool_scaling: the thread layer did not start\n");
    return 1;
  }
  busy_work.calibrate(options.work_ns);

  struct Kind {
    const char *name;
    ldap_pvt_thread_pool_task_t task;
  };
  char busy_name[32];
  std::snprintf(busy_name, sizeof busy_name, "%d ns", options.work_ns);
  std::vector<Kind> kinds;
  if (options.empty) kinds.push_back({"empty", empty_task});
  if (options.busy) kinds.push_back({busy_name, busy_task});

  std::printf("%u processors; %.2f s per measurement, median of %d; window %d tasks per "
              "submitter; a busy task spins %llu rounds, %.0f ns\n\n",
              std::thread::hardware_concurrency(), options.seconds, options.repeats,
              options.window, static_cast<unsigned long long>(busy_work.iterations),
              busy_work.ns);
  std::printf("| task | submitters | workers | tasks/s | latency median (µs) | latency p99 (µs) | "
              "processors used |\n"
              "|---|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);

  std::vector<Cell> cells;
  double idle_cpu_ms = -1;
  int idle_open = 0;
  for (const Kind &kind : kinds) {
    for (int submitters : options.submitters) {
      for (int workers : options.workers) {
        ldap_pvt_thread_pool_t pool = nullptr;
        if (ldap_pvt_thread_pool_init(&pool, workers, 0) != 0) {
          std::fprintf(stderr, "threads_pool_scaling: no pool\n");
          return 1;
        }
        start_workers(&pool, workers);
        PoolHandOff hand_off(&pool);
        Cell cell{kind.name, submitters, workers,
                  measure_repeated(hand_off, kind.task, submitters, options)};
        cells.push_back(cell);
        std::printf("| %s | %d | %d | %s | %s | %s | %.2f |\n", cell.kind, submitters, workers,
                    format_rate(cell.result.tasks_per_second).c_str(),
                    format_us(cell.result.p50_ns).c_str(), format_us(cell.result.p99_ns).c_str(),
                    cell.result.processors);
        std::fflush(stdout);

        // The largest pool, left idle: its workers must sleep.
        if (idle_cpu_ms < 0 && workers == options.workers.back()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          int64_t before = process_cpu_ns();
          std::this_thread::sleep_for(std::chrono::seconds(1));
          idle_cpu_ms = static_cast<double>(process_cpu_ns() - before) / 1e6;
          idle_open = query(&pool, LDAP_PVT_THREAD_POOL_PARAM_OPEN);
        }
        ldap_pvt_thread_pool_destroy(&pool, 1);
      }
    }
  }

  std::printf("\nIdle pool with %d open workers: %.1f ms of processor time in 1 s.\n", idle_open,
              idle_cpu_ms);

  // What one submitter can hand off at best, whatever the pool: its own loop with the task run
  // in place, and a ring to one thread that never sleeps.
  if (options.references) std::printf("\nOne submitter without the pool:\n\n"
              "| task | hand-off | tasks/s | latency median (µs) | latency p99 (µs) | "
              "processors used |\n"
              "|---|---|---:|---:|---:|---:|\n");
  for (const Kind &kind : kinds) {
    if (!options.references) break;
    auto report = [&](const char *name, HandOff &hand_off) {
      Result result = measure_repeated(hand_off, kind.task, 1, options);
      std::printf("| %s | %s | %s | %s | %s | %.2f |\n", kind.name, name,
                  format_rate(result.tasks_per_second).c_str(), format_us(result.p50_ns).c_str(),
                  format_us(result.p99_ns).c_str(), result.processors);
      std::fflush(stdout);
    };
    InlineHandOff in_place;
    report("run in place", in_place);
    // Made only now: its consumer spins from the start, and would take a processor from the
    // measurement in place.
    RingHandOff ring;
    report("ring to one thread", ring);
  }
  std::printf("\n");

  // The scaling targets: with 16 workers at least as many empty tasks a second as with 1, for
  // every count of submitters; with busy tasks, 8 workers at least 5 times as many as 1.
  auto check = [&](const char *kind, int many, int one, double factor) {
    for (int submitters : options.submitters) {
      const Cell *a = find(cells, kind, submitters, many);
      const Cell *b = find(cells, kind, submitters, one);
      if (a == nullptr || b == nullptr) continue;
      double ratio = a->result.tasks_per_second / b->result.tasks_per_second;
      std::printf("%s tasks, %2d submitters: %2d workers / %d worker = %5.2f (target >= %.0f): "
                  "%s\n",
                  kind, submitters, many, one, ratio, factor, ratio >= factor ? "met" : "missed");
    }
  };
  check("empty", 16, 1, 1);
  check(busy_name, 8, 1, 5);
  ldap_pvt_thread_destroy();
  return 0;
}
