// Approximate matching: words compared by sound in order, and the phonetic index keys of
// values and assertions.
#include <string>
#include <vector>

#include "value_test_support.h"

namespace {

using namespace value_test;

struct ApproxCase {
  const char *name;
  const char *value, *assertion;
  bool matches;
};

using Approx = ValueTable<ApproxCase>;

TEST_P(Approx, Match) {
  const ApproxCase &c = GetParam();
  // Match is expected to answer 0 for a match and 1 otherwise, even for a value that is not UTF-8,
  // so the bool is turned round.
  EXPECT_EQ(Match(approxMatch, c.value, c.assertion), c.matches ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Approx,
    ::testing::Values(
        ApproxCase{"SpeltOtherwise", "Jon Smyth", "John Smith", true},
        ApproxCase{"WordsBetween", "John Q Smith", "John Smith", true},
        ApproxCase{"OrderMatters", "Smith John", "John Smith", false},
        ApproxCase{"OneWordOfMany", "Doctor John Smith", "smith", true},
        ApproxCase{"ExtraSpacesInAssertion", "John Smith", "  John   Smith ", true},
        ApproxCase{"AccentsIgnored", "Jos\xc3\xa9 Mart\xc3\xadnez", "Jose Martinez", true},
        ApproxCase{"WordMissing", "John Smith", "John Brown", false},
        ApproxCase{"EachValueWordOnce", "John Smith", "John John", false},
        ApproxCase{"OnlySpaces", "John Smith", "   ", false},
        ApproxCase{"EmptyAssertion", "John Smith", "", false},
        ApproxCase{"NotUtf8", "\xc0\x80", "John", false}),
    CaseName<ApproxCase>);

class ApproxKeys : public ValueTest {
 protected:
  // Copies the keys up to the entry with a null pointer and then frees the array, so the caller
  // must not use keys again.
  static std::vector<std::string> Texts(BervalArray keys) {
    std::vector<std::string> out;
    for (berval *k = keys; k->bv_val != nullptr; k++) out.push_back(Str(*k));
    ber_bvarray_free(keys);
    return out;
  }

  std::vector<std::string> Indexed(const std::vector<std::string> &texts) {
    ValueArray values(texts);
    BervalArray keys = nullptr;
    EXPECT_EQ(approxIndexer(0, 0x8, &Schema().directoryString, &Schema().directoryStringApprox,
                            nullptr, values.data(), &keys, nullptr),
              LDAP_SUCCESS);
    // A null array is told apart from an empty one: the checks that expect {} pass only if the
    // indexer allocated an array holding just its end mark.
    return keys == nullptr ? std::vector<std::string>{"no array"} : Texts(keys);
  }

  std::vector<std::string> Filtered(const std::string &text) {
    berval v = Bv(text);
    BervalArray keys = nullptr;
    EXPECT_EQ(approxFilter(0, 0x8, &Schema().directoryString, &Schema().directoryStringApprox,
                           nullptr, &v, &keys, nullptr),
              LDAP_SUCCESS);
    return keys == nullptr ? std::vector<std::string>{"no array"} : Texts(keys);
  }
};

TEST_F(ApproxKeys, IndexerKeysEveryWordOfEveryValue) {
  EXPECT_EQ(Indexed({"John Smith"}), (std::vector<std::string>{"JN", "SM0"}));
  // Keys of both values share one array, in value and word order; the runs of spaces add none.
  EXPECT_EQ(Indexed({"  two   words ", "Thomas"}), (std::vector<std::string>{"TW", "WRTS", "0MS"}));
  // A word without a letter before its first digit makes no key.
  EXPECT_EQ(Indexed({"123 abc"}), (std::vector<std::string>{"AK"}));
  EXPECT_EQ(Indexed({"   "}), std::vector<std::string>{});
  // A value that is not UTF-8 adds no key and does not make the call fail for the others.
  EXPECT_EQ(Indexed({"\xc0\x80", "Bob"}), std::vector<std::string>{"B"});
}

TEST_F(ApproxKeys, FilterKeysEveryWordEvenWithoutLetters) {
  EXPECT_EQ(Filtered("John Smith"), (std::vector<std::string>{"JN", "SM0"}));
  // Unlike the indexer, the filter keeps an empty key for a word without letters, which sets "123"
  // apart from an assertion with no words.
  EXPECT_EQ(Filtered("123"), std::vector<std::string>{""});
  EXPECT_EQ(Filtered(""), std::vector<std::string>{});
  EXPECT_EQ(Filtered("   "), std::vector<std::string>{});
  EXPECT_EQ(Filtered("\xc0\x80"), std::vector<std::string>{});
}

TEST_F(ApproxKeys, KeysAreOnTheHeapWhateverTheMemoryContext) {
  ThreadContext *thread = ldap_pvt_thread_pool_context();
  void *ctx = vds_sl_mem_create(1 << 16, 1, thread, 1);
  ValueArray values({"John Smith"});
  BervalArray keys = nullptr;
  // Syntax and rule are null, so the keys have to come from the values alone.
  approxIndexer(0, 0x8, nullptr, nullptr, nullptr, values.data(), &keys, ctx);
  ASSERT_NE(keys, nullptr);
  // A null answer means the memory does not belong to a slab context; the array and the first
  // key's text are both checked.
  EXPECT_EQ(vds_sl_context(keys), nullptr);
  EXPECT_EQ(vds_sl_context(keys[0].bv_val), nullptr);
  // The keys are freed through ctx although they did not come from it, and before the thread
  // context is reset.
  ber_bvarray_free_x(keys, ctx);
  ldap_pvt_thread_pool_context_reset(thread);
}

}  // namespace
