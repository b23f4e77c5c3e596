// Keys, values and random numbers of the workloads. Record n has the key of 2n written as 16
// decimal digits, so keys sort in record order and the odd numbers between them are keys that
// are never stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvtbench {

constexpr size_t kKeySize = 16;

// splitmix64: cheap and good enough to pick keys; each thread has its own.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n > 0.
  uint64_t below(uint64_t n) { return static_cast<uint64_t>((static_cast<__uint128_t>(next()) * n) >> 64); }

 private:
  uint64_t state_;
};

class Key {
 public:
  std::string_view present(uint64_t record) { return format(2 * record); }
  std::string_view missing(uint64_t record) { return format(2 * record + 1); }

 private:
  std::string_view format(uint64_t number) {
    for (size_t i = kKeySize; i-- > 0; number /= 10) bytes_[i] = static_cast<char>('0' + number % 10);
    return {bytes_, kKeySize};
  }
  char bytes_[kKeySize];
};

// Values of one size cut from a block of random bytes at moving offsets, so that consecutive
// values differ and nothing compresses.
class Values {
 public:
  Values(size_t size, uint64_t seed);
  std::string_view next();
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t offset_ = 0;
  std::string block_;
};

// The numbers 0 to n - 1 in random order.
std::vector<uint32_t> shuffled(uint64_t n, uint64_t seed);

}  // namespace kvtbench
