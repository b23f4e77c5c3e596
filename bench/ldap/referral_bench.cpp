// Chasing an LDAPv2 referral text whose lines cannot be followed: every line ends in the text
// of unfollowed referrals, which must grow in linear time with the number of lines (a hostile
// server can send a hundred thousand of them).
#include "ldap-int.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void BM_UnfollowedV2Referrals(benchmark::State &state) {
  setenv("LDAPNOINIT", "1", 1);
  LDAP *ld = nullptr;
  if (ldap_create(&ld) != LDAP_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  std::string text = "moved\nReferral:\n";
  for (int64_t i = 0; i < state.range(0); i++) text += (i == 0 ? "x" : "\nx") + std::to_string(i);
  LDAPRequest request{};
  for (auto _ : state) {
    char *error = ber_strdup(text.c_str());
    int hadref = 0;
    benchmark::DoNotOptimize(ldap_chase_referrals(ld, &request, &error, -1, &hadref));
    ber_memfree(error);
  }
  state.SetComplexityN(state.range(0));
  ldap_unbind(ld);
}
BENCHMARK(BM_UnfollowedV2Referrals)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace
