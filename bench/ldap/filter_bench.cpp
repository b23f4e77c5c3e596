// Filter text to BER, as every outgoing search and every filter the server reads from its
// configuration, access rules and URLs is encoded.
#include <vds/ldap.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string LongOr() {
  std::string text = "(|";
  for (int i = 0; i < 50; i++) text += "(uid=user" + std::to_string(i) + ")";
  return text + ")";
}

const std::string kFilters[] = {
    "(uid=jsmith)",
    "(&(objectClass=person)(|(sn=Jensen)(cn=Babs J*)))",
    "(&(objectClass=inetOrgPerson)(!(employeeType=contractor))(mail=*@example.com)"
    "(cn:caseIgnoreMatch:=J\\2a Smith))",
    LongOr(),
};

void BM_FilterEncode(benchmark::State &state) {
  const std::string &text = kFilters[state.range(0)];
  for (auto _ : state) {
    BerElement *ber = ber_alloc_t(0);
    if (ldap_pvt_put_filter(ber, text.c_str()) != 0) state.SkipWithError("filter refused");
    benchmark::DoNotOptimize(ber->ber_ptr);
    ber_free(ber, 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterEncode)->DenseRange(0, 3);

}  // namespace
