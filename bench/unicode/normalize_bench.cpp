// Throughput of UTF8bvnormalize on ASCII, accented Latin (precomposed and decomposed) and CJK
// text, exact and folded, and of UTF8bvnormcmp on equal values.
#include <vds/unicode.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 4 KiB of text built from a repeated sample.
std::string Repeat(const std::string &sample) {
  // Whole samples are appended, so a multi-byte sequence is never cut and the text may pass 4096
  // bytes: the 45-byte ASCII sample ends at 92 copies, 4140 bytes. An empty sample would loop
  // forever.
  std::string s;
  while (s.size() < 4096) s += sample;
  return s;
}

const std::string &Text(int kind) {
  // Built once, on the first call, which both benchmarks make before their timed loops. The order
  // must match kNames.
  static const std::string texts[] = {
      Repeat("The quick brown fox jumps over the lazy dog. "),
      Repeat("Les \xc3\xa9l\xc3\xa8ves d\xc3\xa9j\xc3\xa0 arriv\xc3\xa9s \xc3\xa0 l'\xc3\xa9""cole, "
             "na\xc3\xafve fa\xc3\xa7""ade. "),
      Repeat("Les e\xcc\x81le\xcc\x80ves de\xcc\x81ja\xcc\x80 arrive\xcc\x81s, "
             "nai\xcc\x88ve fac\xcc\xa7""ade. "),
      Repeat("\xe7\x9b\xae\xe9\x8c\xb2\xe3\x82\xb5\xe3\x83\xbc\xe3\x83\x93\xe3\x82\xb9\xe3\x81\xae"
             "\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xa8\xe5\xb1\x9e\xe6\x80\xa7\xe3\x80\x82"),
  };
  // The index is not checked; the registrations below keep it within 0 to 3.
  return texts[kind];
}

const char *const kNames[] = {"ascii", "latin_precomposed", "latin_decomposed", "cjk"};

void BM_Normalize(benchmark::State &state) {
  const std::string &text = Text(static_cast<int>(state.range(0)));
  const unsigned flags = static_cast<unsigned>(state.range(1));
  berval in = {text.size(), const_cast<char *>(text.data())};
  for (auto _ : state) {
    berval out;
    if (UTF8bvnormalize(&in, &out, flags, nullptr) == nullptr) {
      state.SkipWithError("normalisation failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(out.bv_val);
    // Freed in every iteration so memory does not grow; the release is therefore part of the
    // measured time.
    ber_memfree(out.bv_val);
  }
  // Counts input bytes, whatever length the normalized output has.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::string(kNames[state.range(0)]) +
                 (flags & UCNORM_CASEFOLD ? " fold" : "") + (flags & UCNORM_APPROX ? " approx" : ""));
}
// Four texts by two flag values, plus one approximate run: nine in all.
BENCHMARK(BM_Normalize)
    ->ArgsProduct({{0, 1, 2, 3}, {0, UCNORM_CASEFOLD}})
    ->Args({1, UCNORM_APPROX});

void BM_NormCmp(benchmark::State &state) {
  const std::string &text = Text(static_cast<int>(state.range(0)));
  berval a = {text.size(), const_cast<char *>(text.data())};
  // Shares a's buffer as well as its length.
  berval b = a;
  for (auto _ : state) benchmark::DoNotOptimize(UTF8bvnormcmp(&a, &b, UCNORM_CASEFOLD, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}
// Both ends are included, giving four runs.
BENCHMARK(BM_NormCmp)->DenseRange(0, 3);

}  // namespace
