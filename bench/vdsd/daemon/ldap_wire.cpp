// The encoded operations of the benchmark, made once with the BER library.
#include "ldap_wire.h"

#include "vds/ber.h"

namespace daemon_bench {

namespace {

constexpr const char *kBase = "cn=bench,dc=example,dc=com";

template <typename... Args>
std::string Encode(const char *fmt, Args... args) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::string out;
  berval bv{};
  if (ber_printf(ber, fmt, args...) != -1 && ber_flatten2(ber, &bv, 0) == 0)
    out.assign(bv.bv_val, bv.bv_len);
  ber_free(ber, 1);
  return out;
}

}  // namespace

std::string SearchOperation() {
  return Encode("t{seeiibts{}}", ber_tag_t{0x63}, kBase, 0, 0, 0, 0, 0, ber_tag_t{0x87},
                "objectClass");
}

std::string EntryOperation() {
  return Encode("t{s{{s[s]}}}", ber_tag_t{0x64}, kBase, "cn", "bench");
}

std::string ResultOperation() { return Encode("t{ess}", ber_tag_t{0x65}, 0, "", ""); }

}  // namespace daemon_bench
