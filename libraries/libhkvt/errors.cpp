// The library's version and the texts of its result codes.
#include <cstdio>
#include <cstring>

#include "vds/kvt.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionPatch = 0;
constexpr const char *kVersionText = "KVT 1.0.0: (2024-06-01)";

constexpr const char *kSuccessText = "Successful return: 0";

// Messages of the codes KVT_KEYEXIST (-30799) to KVT_INCOMPATIBLE (-30784), in order.
constexpr const char *kMessages[] = {
    "KVT_KEYEXIST: Key/data pair already exists",
    "KVT_NOTFOUND: No matching key/data pair found",
    "KVT_PAGE_NOTFOUND: Requested page not found",
    "KVT_CORRUPTED: Located page was wrong type",
    "KVT_PANIC: Update of meta page failed",
    "KVT_VERSION_MISMATCH: Database environment version mismatch",
    "KVT_INVALID: File is not a KVT file",
    "KVT_MAP_FULL: Environment mapsize limit reached",
    "KVT_DBS_FULL: Environment maxdbs limit reached",
    "KVT_READERS_FULL: Environment maxreaders limit reached",
    "KVT_TLS_FULL: Thread-local storage keys full - too many environments open",
    "KVT_TXN_FULL: Transaction has too many dirty pages - transaction too big",
    "KVT_CURSOR_FULL: Internal error - cursor stack limit reached",
    "KVT_PAGE_FULL: Internal error - page has no more space",
    "KVT_MAP_RESIZED: Database contents grew beyond environment mapsize",
    "KVT_INCOMPATIBLE: Database flags changed or would change",
};
// The range from -30799 to -30784 needs 16 texts, so a code added at either end without its
// message stops the build. The check covers the count only; the order must be kept by hand.
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == KVT_INCOMPATIBLE - KVT_KEYEXIST + 1);

} // namespace

// Each output may be null and is then skipped. The returned text is a constant that the caller
// must not free; it spells out the numbers again, so both change together.
const char *kvt_version(int *major, int *minor, int *patch) {
  if (major) *major = kVersionMajor;
  if (minor) *minor = kVersionMinor;
  if (patch) *patch = kVersionPatch;
  return kVersionText;
}

const char *kvt_strerror(int code) {
  if (code == 0) return kSuccessText;
  // The lowest code is entry 0, so -30798 gives index 1, the KVT_NOTFOUND text.
  if (code >= KVT_KEYEXIST && code <= KVT_INCOMPATIBLE) return kMessages[code - KVT_KEYEXIST];
  // Other codes are taken as system errors, since the library returns errno values unchanged.
  // Unlike the constants above, this text may be overwritten by a later strerror call.
  return std::strerror(code);
}
