// DN parsing followed by the normalised print, as the server makes of every DN it receives
// (LDAP form in, LDAPv3 with raw UTF-8 out), and the check-only parse.
#include <vds/ldap.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times two ways of handling the same five sample names: parsing plus printing, and a parse with
// the skip flag. Both benchmarks take their argument as an index into one shared array, and report
// throughput in bytes of input text.
std::string Deep() {
  std::string text = "cn=leaf";
  for (int i = 0; i < 12; i++) text += ",ou=level" + std::to_string(i);
  return text + ",dc=example,dc=com";
}

// The samples range from a plain name to quoted values, `;` separators, a two-part RDN, hex
// escapes and the 15 RDNs of Deep(). Adding or removing one means changing both DenseRange(0, 4)
// calls, since the index is not checked.
const std::string kDns[] = {
    "uid=jsmith,ou=People,dc=example,dc=com",
    "cn=John Smith+mail=john@example.com, ou = Sales ; o=\"Example, Inc.\" ,c=US",
    "cn=M\xc3\xbcller\\2C Hans,ou=Z\\C3\\BCrich,dc=example,dc=com",
    "cn=#04024869,2.5.4.11=Engineering,dc=example,dc=com",
    Deep(),
};

void BM_DnParseAndNormalisedPrint(benchmark::State &state) {
  const std::string &text = kDns[state.range(0)];
  // Borrows the string's bytes, so nothing frees it; the cast is there because bv_val is not
  // const.
  berval in = {text.size(), const_cast<char *>(text.data())};
  for (auto _ : state) {
    LDAPDN dn = nullptr;
    if (ldap_bv2dn_x(&in, &dn, LDAP_DN_SYNTAX_LDAP, nullptr) != LDAP_SUCCESS) {
      state.SkipWithError("DN refused");
      break;
    }
    berval out;
    ldap_dn2bv_x(dn, &out, LDAP_DN_SYNTAX_V3 | LDAP_DN_RAW_UTF8, nullptr);
    benchmark::DoNotOptimize(out.bv_val);
    // The printed text and the parsed name are separate allocations, both released in every
    // iteration.
    ber_memfree(out.bv_val);
    ldap_dnfree(dn);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DnParseAndNormalisedPrint)->DenseRange(0, 4);

void BM_DnCheckOnly(benchmark::State &state) {
  const std::string &text = kDns[state.range(0)];
  berval in = {text.size(), const_cast<char *>(text.data())};
  for (auto _ : state) {
    LDAPDN dn = nullptr;
    benchmark::DoNotOptimize(ldap_bv2dn(&in, &dn, LDAP_DN_SKIP));
    ldap_dnfree(dn);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DnCheckOnly)->DenseRange(0, 4);

}  // namespace
