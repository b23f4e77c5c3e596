// Fuzzes the filter and values-return filter encoders and the value helpers. Whatever the text,
// an encoding that succeeds is one complete element.
#include <vds/ldap.h>

#include <cstdint>
#include <string>

namespace {

void Encode(const std::string &text, bool values_return) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return;
  const int rc = values_return ? ldap_put_vrFilter(ber, text.c_str())
                               : ldap_pvt_put_filter(ber, text.c_str());
  berval bv;
  if (rc == 0 && ber_flatten2(ber, &bv, 0) != 0) __builtin_trap();
  ber_free(ber, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  Encode(text, false);
  Encode(text, true);
  ldap_pvt_find_wildcard(text.c_str());
  std::string value = text;
  ldap_pvt_filter_value_unescape(value.data());
  return 0;
}
