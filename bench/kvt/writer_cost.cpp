// What a writer costs kvt's readers: readers look random keys up (a new snapshot every 100
// lookups, every byte of each value read) while one writer of one-change overwrites is switched
// on and off every 37 ms. Each reader times its processor time over windows of 2,000 lookups,
// and the median of the windows that lay wholly in one state is taken for each state, so that
// a machine whose load drifts affects both states alike. With --separate the writer writes to a
// store of its own, which leaves only what the two share besides the store (processors' caches,
// memory): the difference between the two runs is what the readers pay for the writer's
// commits to their store.
#include <time.h>
#include <vds/kvt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data.h"

namespace {

using namespace kvtbench;

constexpr int kWindow = 2000;
constexpr int kReadsPerSnapshot = 100;
constexpr auto kSwitch = std::chrono::milliseconds(37);

void check(int rc, const char *what) {
  if (rc != 0) {
    std::fprintf(stderr, "kvt_writer_cost: %s: %s\n", what, kvt_strerror(rc));
    std::exit(1);
  }
}

KvtValue value_of(std::string_view bytes) {
  return KvtValue{bytes.size(), const_cast<char *>(bytes.data())};
}

uint64_t thread_cpu_nanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A store in dir holding records 0 to n - 1, stored in random order in one transaction.
struct Store {
  KvtEnvHandle *env = nullptr;
  KvtDbi dbi = 0;

  Store(const std::string &dir, uint64_t n, unsigned readers) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    check(kvt_env_create(&env), "env_create");
    check(kvt_env_set_mapsize(env, size_t(n) * 1024 + (size_t{64} << 20)), "env_set_mapsize");
    check(kvt_env_set_maxreaders(env, readers + 2), "env_set_maxreaders");
    check(kvt_env_open(env, dir.c_str(), KVT_ENV_NO_SYNC, 0600), "env_open");
    KvtTxnHandle *txn;
    check(kvt_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    check(kvt_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    Key key;
    Values values(100, 1);
    for (uint32_t record : shuffled(n, 2)) {
      KvtValue k = value_of(key.present(record)), v = value_of(values.next());
      check(kvt_put(txn, dbi, &k, &v, 0), "put");
    }
    check(kvt_txn_commit(txn), "commit");
  }
  ~Store() { kvt_env_close(env); }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t records = 1000000;
  unsigned readers = 1;
  double seconds = 20;
  std::string dir = (std::filesystem::temp_directory_path() / "kvt-writer-cost").string();
  bool separate = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) {
      return arg.substr(0, name.size()) == name ? argv[i] + name.size() : nullptr;
    };
    if (const char *v = value("--records=")) records = std::strtoull(v, nullptr, 10);
    else if (const char *v = value("--readers=")) readers = unsigned(std::atoi(v));
    else if (const char *v = value("--seconds=")) seconds = std::atof(v);
    else if (const char *v = value("--dir=")) dir = v;
    else if (arg == "--separate") separate = true;
    else {
      std::fprintf(stderr,
                   "usage: kvt_writer_cost [--records=N] [--readers=N] [--seconds=S] [--dir=D] "
                   "[--separate]\n");
      return 2;
    }
  }
  if (records == 0 || readers == 0) return 2;

  Store store(dir + "/read", records, readers);
  std::unique_ptr<Store> own;
  if (separate) own = std::make_unique<Store>(dir + "/write", records, readers);
  Store &written = own ? *own : store;

  // The state in bit 0 (writer on), under a count of switches, so that a reader sees whether
  // its window lay in one state.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> windows[2];
  windows[0].resize(readers);
  windows[1].resize(readers);
  std::atomic<uint64_t> checksum{0};

  std::vector<std::thread> threads;
  for (unsigned r = 0; r < readers; r++) {
    threads.emplace_back([&, r] {
      KvtTxnHandle *txn;
      check(kvt_txn_begin(store.env, nullptr, KVT_READ_ONLY, &txn), "txn_begin");
      Random random(1000 + r);
      Key key;
      uint64_t sum = 0, lookups = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t before = state.load(std::memory_order_acquire);
        uint64_t start = thread_cpu_nanoseconds();
        for (int i = 0; i < kWindow; i++) {
          KvtValue k = value_of(key.present(random.below(records))), v{};
          check(kvt_get(txn, store.dbi, &k, &v), "get");
          auto *bytes = static_cast<const unsigned char *>(v.mv_data);
          for (size_t b = 0; b < v.mv_size; b++) sum += bytes[b];
          if (++lookups % kReadsPerSnapshot == 0) {
            kvt_txn_reset(txn);
            check(kvt_txn_renew(txn), "txn_renew");
          }
        }
        uint64_t cpu = thread_cpu_nanoseconds() - start;
        if (state.load(std::memory_order_acquire) == before)
          windows[before & 1][r].push_back(double(cpu) / kWindow);
      }
      kvt_txn_abort(txn);
      checksum += sum;
    });
  }
  uint64_t commits = 0;
  double writing = 0;
  std::thread writer([&] {
    Random random(7);
    Key key;
    Values values(100, 3);
    while (!stop.load(std::memory_order_relaxed)) {
      uint64_t now = state.load(std::memory_order_acquire);
      if (!(now & 1)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      auto start = std::chrono::steady_clock::now();
      while (state.load(std::memory_order_acquire) == now && !stop.load(std::memory_order_relaxed)) {
        KvtTxnHandle *txn;
        check(kvt_txn_begin(written.env, nullptr, 0, &txn), "txn_begin");
        KvtValue k = value_of(key.present(random.below(records))), v = value_of(values.next());
        check(kvt_put(txn, written.dbi, &k, &v, 0), "put");
        check(kvt_txn_commit(txn), "commit");
        commits++;
      }
      writing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (uint64_t n = 1; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); n++) {
    state.store(n, std::memory_order_release);
    std::this_thread::sleep_for(kSwitch);
  }
  stop = true;
  for (auto &t : threads) t.join();
  writer.join();

  double alone[2];
  size_t counted[2];
  for (int s = 0; s < 2; s++) {
    std::vector<double> all;
    for (auto &w : windows[s]) all.insert(all.end(), w.begin(), w.end());
    counted[s] = all.size();
    alone[s] = median(all);
  }
  std::printf("%u reader%s, %llu records, writer on %s: processor time a lookup %.1f ns alone, "
              "%.1f ns beside the writer (%+.2f%%; %zu and %zu windows); %.0f commits a second\n",
              readers, readers == 1 ? "" : "s", static_cast<unsigned long long>(records),
              separate ? "a store of its own" : "the readers' store", alone[0], alone[1],
              100 * (alone[1] / alone[0] - 1), counted[0], counted[1],
              writing > 0 ? commits / writing : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
