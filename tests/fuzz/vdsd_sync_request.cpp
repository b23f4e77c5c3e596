// Fuzzes the provider's reading of the sync request control: the input is the control's value.
// Whatever decodes has its cookie parsed as the provider parses it, on the built-in schema, and
// the parse's lists are freed; the decoder must stay inside the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/sync_cookie.h"
#include "memory/memory.h"
#include "overlays/syncprov/syncprov.h"
#include "builtin_schema/builtin_schema.h"
#include "vds/threads.h"

namespace {

bool Ready() {
  static const bool ready = [] {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
    vdsMode = VDS_SERVER_MODE;
    return vds_schema_init() == 0;
  }();
  return ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (!Ready()) abort();
  // A copy of exactly the input's size, so that reading past its end is seen.
  std::vector<char> bytes(data, data + size);
  berval value{size, bytes.empty() ? nullptr : bytes.data()};
  static char empty[] = "";
  if (bytes.empty()) value.bv_val = empty;
  SyncRequestValue out;
  const char *text = nullptr;
  const int rc = sync_request_decode(&value, &out, &text);
  if (rc != 0) {
    if (text == nullptr) abort();
    return 0;
  }
  if ((out.mode_bits & VDS_SYNC_MODE_REFRESH) == 0) abort();
  if (out.cookie.bv_val == nullptr || out.cookie.bv_len == 0) return 0;
  if (out.cookie.bv_val < bytes.data() || out.cookie.bv_val + out.cookie.bv_len > bytes.data() + size)
    abort();
  SyncCookie cookie{};
  ber_dupbv(&cookie.sc_octet_str, &out.cookie);
  vds_parse_sync_cookie(&cookie, nullptr);
  for (int i = 0; i < cookie.sc_numcsns; ++i)
    if (cookie.sc_ctxcsn[i].bv_val == nullptr) abort();
  vds_sync_cookie_free(&cookie, 0);
  return 0;
}
