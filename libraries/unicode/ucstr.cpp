// Comparing, searching and upper-casing counted arrays of code points.
#include <vds/unicode.h>

using std::size_t;
using std::uint32_t;

namespace {

// Compares mapped values as unsigned numbers. A zero found in both arrays at the same index ends
// the comparison with 0, so elements behind it do not count; n = 0 also gives 0.
template <typename Map>
int compare_mapped(const uint32_t *a, const uint32_t *b, size_t n, Map map) {
  for (size_t i = 0; i < n; i++) {
    uint32_t x = map(a[i]);
    uint32_t y = map(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

// The wanted value goes through map as well, so a folding map matches either case of c. A zero
// element does not end this search.
template <typename Map>
uint32_t *find_mapped(const uint32_t *s, size_t n, uint32_t c, Map map) {
  uint32_t want = map(c);
  for (size_t i = 0; i < n; i++)
    if (map(s[i]) == want) return const_cast<uint32_t *>(&s[i]);
  return nullptr;
}

uint32_t same(uint32_t c) { return c; }

}  // namespace

int ucstrncmp(const uint32_t *a, const uint32_t *b, size_t n) {
  return compare_mapped(a, b, n, same);
}

int ucstrncasecmp(const uint32_t *a, const uint32_t *b, size_t n) {
  return compare_mapped(a, b, n, uctolower);
}

uint32_t *ucstrnchr(const uint32_t *s, size_t n, uint32_t c) {
  return find_mapped(s, n, c, same);
}

uint32_t *ucstrncasechr(const uint32_t *s, size_t n, uint32_t c) {
  return find_mapped(s, n, c, uctolower);
}

// Works in place, zeros included, and returns s itself.
uint32_t *ucstr2upper(uint32_t *s, size_t n) {
  for (size_t i = 0; i < n; i++) s[i] = uctoupper(s[i]);
  return s;
}
