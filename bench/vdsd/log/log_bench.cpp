// The cost of a log line at the default level: its formatting by the log's own formatter
// against vsnprintf, for the lines a search writes, and one trip of a line through the system
// log's queue (put, read, released).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "base/log_format.h"
#include "base/system_log_queue.h"

namespace {

using Formatter = int (*)(char *, std::size_t, const char *, va_list);

int Format(Formatter f, char *buf, std::size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int len = f(buf, size, fmt, ap);
  va_end(ap);
  return len;
}

// The three lines of a one-entry search that names its attributes.
void SearchLines(benchmark::State &state, Formatter f) {
  char buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format(f, buf, sizeof buf,
                                    "%s SRCH base=\"%s\" scope=%d deref=%d filter=\"%s\"\n",
                                    "conn=1005 op=123456", "ou=people,dc=example,dc=com", 2, 0,
                                    "(uid=user12345)"));
    benchmark::DoNotOptimize(Format(f, buf, sizeof buf, "%s SRCH attr=%s\n", "conn=1005 op=123456",
                                    "uid cn sn givenName mail telephoneNumber title ou l st "
                                    "postalCode description"));
    benchmark::DoNotOptimize(Format(f, buf, sizeof buf,
                                    "%s SEARCH RESULT tag=%lu err=%d nentries=%d text=%s\n",
                                    "conn=1005 op=123456", 101ul, 0, 1, ""));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

void BM_SearchLinesLogFormat(benchmark::State &state) { SearchLines(state, vds_log_format); }
BENCHMARK(BM_SearchLinesLogFormat);

void BM_SearchLinesVsnprintf(benchmark::State &state) { SearchLines(state, std::vsnprintf); }
BENCHMARK(BM_SearchLinesVsnprintf);

void BM_QueueTrip(benchmark::State &state) {
  SystemLogQueue queue(1 << 20);
  const char line[] = "conn=1005 op=123456 SEARCH RESULT tag=101 err=0 nentries=1 text=\n";
  SystemLogQueue::Line out;
  for (auto _ : state) {
    queue.put(7, 0, line, sizeof line - 1);
    benchmark::DoNotOptimize(queue.next(out));
    queue.release(queue.position());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTrip);

}  // namespace
