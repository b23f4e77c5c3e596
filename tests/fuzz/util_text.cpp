// Arbitrary text through the parsers of the utility library that read stored values and
// configuration: base64, GeneralizedTime, durations, integer texts and password checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vds/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();  // stops at the first NUL of the input

  // Decoding into a buffer of exactly the counted size must stay inside it.
  int counted = lutil_b64_pton(s, nullptr, 0);
  if (counted >= 0) {
    std::vector<unsigned char> buf(counted + 1);
    lutil_b64_pton(s, buf.data(), buf.size());
  }

  TimeParts tp{};
  if (lutil_parsetime(s, &tp) == 0) {
    TimeValue tv;
    lutil_tm2time(&tp, &tv);
  }
  unsigned long seconds;
  if (lutil_parse_time(s, &seconds) == 0) {
    char out[64];
    lutil_unparse_time(out, sizeof out, seconds);
  }

  berval in = {strlen(s), const_cast<char *>(s)};
  std::vector<char> bin(in.bv_len + 1);
  berval out = {in.bv_len, bin.data()};
  lutil_str2bin(&in, &out, nullptr);

  // The input as a stored password value, checked against a fixed credential.
  berval cred = BER_BVC("secret");
  lutil_passwd(&in, &cred, nullptr, nullptr);
  return 0;
}
