// Fuzzes the LDIF record reader, the logical-line splitter and the line parser, and checks
// that every parsed line written back with base64 detection parses to the same type and value.
#include <vds/ldap.h>

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Values from files and included files would read the fuzzing machine's own files (or
// endless devices); such lines are left to the unit tests.
bool ReadsFiles(const std::string &text) {
  for (std::size_t i = 0; i + 8 <= text.size(); i++)
    if (strncasecmp(text.c_str() + i, "include:", 8) == 0) return true;
  return text.find(":<") != std::string::npos;
}

void CheckRoundTrip(const berval &type, const berval &value) {
  const std::string name(type.bv_val, type.bv_len);
  char *line = ldif_put_wrap(LDIF_PUT_DETECT, name.c_str(), value.bv_val, value.bv_len,
                             LDIF_LINE_WIDTH_MAX);
  if (line == nullptr) return;
  line[std::strlen(line) - 1] = '\0';  // the newline
  berval t2, v2;
  int freeval;
  if (ldif_parse_line2(line, &t2, &v2, &freeval) != 0 || t2.bv_len != type.bv_len ||
      std::memcmp(t2.bv_val, type.bv_val, type.bv_len) != 0 || v2.bv_len != value.bv_len ||
      std::memcmp(v2.bv_val, value.bv_val, value.bv_len) != 0)
    __builtin_trap();
  ber_memfree(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('\0') != std::string::npos || ReadsFiles(text)) return 0;

  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (fp == nullptr) return 0;
  LdifInput input = {fp, nullptr};
  unsigned long lineno = 0;
  char *buf = nullptr;
  int buflen = 0;
  while (ldif_read_record(&input, &lineno, &buf, &buflen) == 1) {
    char *next = buf;
    for (char *line; (line = ldif_getline(&next)) != nullptr;) {
      std::string copy = line;
      berval type, value;
      ldif_parse_line2(copy.data(), &type, &value, nullptr);
      ber_memfree(type.bv_val);
      ber_memfree(value.bv_val);
      int freeval = 0;
      if (ldif_parse_line2(line, &type, &value, &freeval) == 0) CheckRoundTrip(type, value);
    }
  }
  ber_memfree(buf);
  std::fclose(input.li_file);
  return 0;
}
