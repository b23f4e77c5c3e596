// The load client: many connections to one server, each keeping a pipeline of search requests
// outstanding (a new request for every result), spread over a few threads with an epoll loop
// each. It counts the requests answered within the measured window and keeps the latency of
// each (request sent to result received).
#pragma once

#include <cstdint>
#include <vector>

namespace daemon_bench {

struct LoadSettings {
  int port = 0;
  int connections = 32;
  int depth = 1;
  int threads = 4;
  double warmup_seconds = 1;
  double seconds = 5;
  // 0: the fixed search; 1: (uid=userN) equality searches, 2: base searches of user entries,
  // 3: simple binds as users, 4: (uid=userN) asking for twelve attributes, N spread over
  // [0, users); 5: (sn=SurnameK) searches of 1,000 entries each, K over [0, 100).
  int workload = 0;
  std::uint64_t users = 0;
};

struct LoadResult {
  bool ok = false;
  std::uint64_t ops = 0;      // results received within the window
  std::uint64_t entries = 0;  // search entries received within the window
  double seconds = 0;     // the window
  std::vector<std::uint64_t> latency_ns;  // of those results, ascending
  double Rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
  // The latency below which the given fraction of results arrived, in microseconds.
  double Percentile(double fraction) const;
};

LoadResult RunLoad(const LoadSettings &s);

// Opens up to `count` connections that send nothing (for the memory of idle connections): their
// descriptors.
std::vector<int> OpenIdleConnections(int port, int count);

}  // namespace daemon_bench
