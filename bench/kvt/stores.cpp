/*
 * Collects the store descriptors into one list and provides the shared fatal exit.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store.h"

namespace kvtbench {

#ifdef VDS_BENCH_HAVE_KVT
extern const StoreKind kKvtKind;
#endif
extern const StoreKind kSqliteKind;
extern const StoreKind kBdbKind;
extern const StoreKind kLevelDbKind;
extern const StoreKind kRocksDbKind;

const std::vector<StoreKind> &store_kinds() {
  // Filled on the first call, since initialisation order across source files is unspecified.
  static const std::vector<StoreKind> kinds{
#ifdef VDS_BENCH_HAVE_KVT
      kKvtKind,
#endif
      kSqliteKind, kBdbKind, kLevelDbKind, kRocksDbKind};
  return kinds;
}

void fail(std::string_view store, std::string_view what) {
  // The precision bounds each view, which may lack a terminator.
  std::fprintf(stderr, "kvt_compare: %.*s: %.*s\n", static_cast<int>(store.size()), store.data(),
               static_cast<int>(what.size()), what.data());
  std::exit(1);
}

}  // namespace kvtbench
