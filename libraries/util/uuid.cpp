// Time-based (version 1) UUIDs with a random node, and the text form of 16-byte UUIDs.
#include "vds/util.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/time.h>

namespace {

// 100-nanosecond intervals from 1582-10-15 to 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

std::once_flag seq_once;
std::atomic<uint16_t> seq_counter{0};

std::once_flag node_once;
unsigned char node[6];

// Runs through node_once, so concurrent first callers of lutil_eaddr wait until the bytes are
// filled and then all see the same node.
void fill_node() {
  bool empty = true;
  for (unsigned char b : node) empty = empty && b == 0;
  if (!empty) return;
  lutil_entropy(node, sizeof node);
  // The multicast bit marks a node that is no hardware address.
  node[0] |= 0x01;
}

// The counter starts from a seed and then steps by one, atomically across threads. Seed bytes 0x12
// and 0x34 make the first result 0x1235; after 65535 it wraps to 0.
uint16_t next_sequence() {
  std::call_once(seq_once, [] {
    unsigned char seed[2] = {0, 0};
    lutil_entropy(seed, sizeof seed);
    seq_counter.store(static_cast<uint16_t>(seed[0] << 8 | seed[1]));
  });
  return static_cast<uint16_t>(seq_counter.fetch_add(1) + 1);
}

}  // namespace

unsigned char *lutil_eaddr(void) {
  std::call_once(node_once, fill_node);
  return node;
}

// Returns 36 when the text and its NUL fit, which takes a len of at least 37; otherwise 0, with
// whatever snprintf could fit left in buf.
size_t lutil_uuidstr(char *buf, size_t len) {
  uint16_t sequence = next_sequence();
  struct timeval now;
  gettimeofday(&now, nullptr);
  uint64_t t = static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
               static_cast<uint64_t>(now.tv_usec) * 10ULL + kGregorianOffset;
  const unsigned char *n = lutil_eaddr();
  // The low 13 bits of the sequence are kept and the top bits set to binary 10, the UUID variant.
  // Calls that read the same microsecond differ here.
  unsigned clock_seq = (sequence & 0x1FFFu) | 0x8000u;

  snprintf(buf, len, "%08lx-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
           static_cast<unsigned long>(t & 0xFFFFFFFFULL), static_cast<unsigned>((t >> 32) & 0xFFFF),
           static_cast<unsigned>(((t >> 48) & 0x0FFF) | 0x1000), clock_seq, n[0], n[1], n[2], n[3],
           n[4], n[5]);
  return 36 < len ? 36 : 0;
}

// Writes 32 digits and 4 dashes. A buflen of exactly 36 is accepted, but the text then has no NUL,
// so the caller must go by the returned length.
int lutil_uuidstr_from_normalized(const char *uuid, size_t uuidlen, char *buf, size_t buflen) {
  BER_ASSERT(uuid != NULL);
  BER_ASSERT(buf != NULL);
  if (uuidlen != 16 || buflen < 36) return -1;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t out = 0;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[out++] = '-';
    unsigned char byte = static_cast<unsigned char>(uuid[i]);
    buf[out++] = kHex[byte >> 4];
    buf[out++] = kHex[byte & 0x0f];
  }
  if (buflen > 36) buf[36] = '\0';
  return 36;
}
