// The Directory String normaliser on ASCII, accented Latin and CJK text, and the equality
// indexer over value arrays of several sizes, both in a worker's operation memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "schema/value_functions.h"
#include "vds/threads.h"

namespace {

// The berval borrows the text of oid without copying it, so oid must outlive the Syntax; the
// string literals passed below do. All other fields stay zero.
Syntax MakeSyntax(const char *oid) {
  Syntax syn{};
  syn.ssyn_oid_bv = berval{std::strlen(oid), const_cast<char *>(oid)};
  return syn;
}

MatchingRule MakeRule(const char *oid) {
  MatchingRule mr{};
  mr.smr_oid_bv = berval{std::strlen(oid), const_cast<char *>(oid)};
  mr.smr_usage = 0x900;
  return mr;
}

Syntax directory_string = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.15");
MatchingRule case_ignore = MakeRule("2.5.13.2");

// Sets up the thread layer and the memory layer before creating the context, which hangs on the
// calling thread's pool context. It runs once for each benchmark run, not for each iteration, so
// the loops must free what they allocate.
void *OperationMemory() {
  ldap_pvt_thread_initialize();
  vds_sl_mem_init();
  return vds_sl_mem_create(0x100000, 1, ldap_pvt_thread_pool_context(), 1);
}

void Normalize(benchmark::State &state, const std::string &text) {
  void *ctx = OperationMemory();
  berval in = {text.size(), const_cast<char *>(text.data())};
  for (auto _ : state) {
    // Cleared every time so that no iteration sees the pointer the previous one freed.
    berval out = {0, nullptr};
    UTF8StringNormalize(VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, &directory_string,
                        &case_ignore, &in, &out, ctx);
    benchmark::DoNotOptimize(out.bv_val);
    vds_sl_free(out.bv_val, ctx);
  }
  // Throughput is in bytes of input, not of normalised output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_DirectoryStringNormalizeAscii(benchmark::State &state) {
  Normalize(state, "  John   SMITH, Engineering Department, Building 7  ");
}
BENCHMARK(BM_DirectoryStringNormalizeAscii);

void BM_DirectoryStringNormalizeLatin(benchmark::State &state) {
  // The literal is split where a letter that is also a hex digit follows an escape: joined, \xbc
  // and the d of the next piece would be read as one longer escape, and likewise \x9f and e.
  Normalize(state,
            "J\xc3\xbcrgen M\xc3\xbcller-L\xc3\xbc"
            "denscheidt, Stra\xc3\x9f"
            "e 12, K\xc3\xb6ln");
}
BENCHMARK(BM_DirectoryStringNormalizeLatin);

void BM_DirectoryStringNormalizeCjk(benchmark::State &state) {
  Normalize(state, "\xe6\x9d\xb1\xe4\xba\xac\xe9\x83\xbd\xe5\x8d\x83\xe4\xbb\xa3\xe7\x94\xb0"
                   "\xe5\x8c\xba \xe4\xb8\xb8\xe3\x81\xae\xe5\x86\x85 \xef\xbc\x91\xe4\xb8\x81"
                   "\xe7\x9b\xae");
}
BENCHMARK(BM_DirectoryStringNormalizeCjk);

void BM_OctetStringIndexer(benchmark::State &state) {
  void *ctx = OperationMemory();
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; i++) texts.push_back("member-" + std::to_string(i * 7919));
  std::vector<berval> values;
  int64_t bytes = 0;
  // The bervals are taken only once texts is complete. Growing that vector moves its strings, and
  // a short string keeps its characters inside the object, so earlier pointers would dangle.
  for (const std::string &t : texts) {
    values.push_back(berval{t.size(), const_cast<char *>(t.data())});
    bytes += static_cast<int64_t>(t.size());
  }
  // The null bv_val marks the end of the array, as no count is passed to the indexer.
  values.push_back(berval{0, nullptr});
  for (auto _ : state) {
    BervalArray keys = nullptr;
    octetStringIndexer(0, 0x4, &directory_string, &case_ignore, nullptr, values.data(), &keys,
                       ctx);
    benchmark::DoNotOptimize(keys);
    // Releases the keys and their array into the same context they came from.
    ber_bvarray_free_x(keys, ctx);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.SetBytesProcessed(state.iterations() * bytes);
}
// The argument is the number of values. For 8, the texts run from member-0 to member-55433 and
// make 91 bytes for each iteration.
BENCHMARK(BM_OctetStringIndexer)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
