/*
 * Fills a block with seeded random bytes to cut values from and shuffles record numbers, so equal
 * seeds give equal data.
 */
#include "data.h"

#include <algorithm>
#include <numeric>

namespace kvtbench {

namespace {
constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kStep = 97;  // prime, so offsets cycle through the whole block
}  // namespace

// The additional size bytes keep a value starting at the last offset, kBlockBytes - 1, inside the
// block.
Values::Values(size_t size, uint64_t seed) : size_(size), block_(kBlockBytes + size, '\0') {
  Random random(seed);
  for (char &c : block_) c = static_cast<char>(random.next());
}

std::string_view Values::next() {
  offset_ = (offset_ + kStep) % kBlockBytes;
  return {block_.data() + offset_, size_};
}

std::vector<uint32_t> shuffled(uint64_t n, uint64_t seed) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  Random random(seed);
  for (uint64_t i = n; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
  return order;
}

}  // namespace kvtbench
