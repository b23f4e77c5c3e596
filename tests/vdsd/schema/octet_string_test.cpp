// Byte-string matching and the hashed equality and substrings keys: comparison results, the
// substrings walk, key bytes of fixed values, and which slices become keys in which order.
#include <algorithm>
#include <string>
#include <vector>

#include "base/index_settings.h"
#include "value_test_support.h"

namespace {

using namespace value_test;

// ---- Equality and ordering -------------------------------------------------------------------

struct CompareCase {
  const char *name;
  MatchingRuleMatchFunc *fn;
  const char *value, *assertion;
  // With 0 the ordering rule stores a three-way comparison. VDS_MR_EXT turns it into a yes or no:
  // 0 when the value lies below the assertion, 1 when it is equal or above.
  vds_mask_t flags;
  int sign;  // expected sign of the stored comparison
};

using Compare = ValueTable<CompareCase>;

TEST_P(Compare, StoresComparison) {
  const CompareCase &c = GetParam();
  // Reduced to -1, 0 or 1, because the size of a difference is not part of what is promised, only
  // its direction.
  EXPECT_EQ(Sign(Match(c.fn, c.value, c.assertion, c.flags)), c.sign);
}

// Equality compares lengths first: "b" comes before "aa" because 1 is less than 2. Ordering
// compares bytes first, so the same pair gives the opposite sign, and length decides only when one
// value is the start of the other, as with "ab" and "abc". The case of 0xff against 0x01 needs
// unsigned bytes; as signed characters, -1 would sort below 1 and the sign would flip.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Compare,
    ::testing::Values(
        CompareCase{"EqualShorterFirst", octetStringMatch, "ab", "abc", 0, -1},
        CompareCase{"EqualLongerAfter", octetStringMatch, "abc", "ab", 0, 1},
        CompareCase{"EqualLengthFirstThenBytes", octetStringMatch, "b", "aa", 0, -1},
        CompareCase{"EqualBytesDiffer", octetStringMatch, "abc", "abd", 0, -1},
        CompareCase{"EqualHighBytesUnsigned", octetStringMatch, "\xff", "\x01", 0, 1},
        CompareCase{"EqualSame", octetStringMatch, "abc", "abc", 0, 0},
        CompareCase{"EqualEmpty", octetStringMatch, "", "", 0, 0},
        CompareCase{"OrderingLater", octetStringOrderingMatch, "abd", "abc", 0, 1},
        CompareCase{"OrderingBytesBeforeLength", octetStringOrderingMatch, "b", "aa", 0, 1},
        CompareCase{"OrderingPrefixFirst", octetStringOrderingMatch, "ab", "abc", 0, -1},
        CompareCase{"OrderingSame", octetStringOrderingMatch, "abc", "abc", 0, 0},
        CompareCase{"OrderingExtNotBelow", octetStringOrderingMatch, "abd", "abc", VDS_MR_EXT, 1},
        CompareCase{"OrderingExtEqualNotBelow", octetStringOrderingMatch, "abc", "abc",
                    VDS_MR_EXT, 1},
        CompareCase{"OrderingExtBelowMatches", octetStringOrderingMatch, "ab", "abc", VDS_MR_EXT,
                    0}),
    CaseName<CompareCase>);

// ---- Substrings on bytes ---------------------------------------------------------------------

using BytesSubstrings = ValueTable<SubstringsCase>;

TEST_P(BytesSubstrings, Walk) {
  const SubstringsCase &c = GetParam();
  // A stored 0 means a match; whatever else the rule stores counts as no match.
  EXPECT_EQ(MatchSubstrings(octetStringSubstringsMatch, c.value, c.parts) == 0, c.matches);
}

// Initial and final are taken off the ends first, and the any parts are then sought from left to
// right in what is left. In "abcde" the parts "abc" and "cde" each fit alone, but together need
// six bytes of five. In "abcabc" the first "ca" uses bytes 2 and 3, and the remaining "bc" holds
// no second one. In "abab" the final takes the last two bytes and leaves the first "ab" for the
// any part, while "xab" leaves just "x", where "b" cannot be found.
INSTANTIATE_TEST_SUITE_P(
    Table, BytesSubstrings,
    ::testing::Values(
        SubstringsCase{"AllParts", "abcdef", {"ab", {"cd"}, "ef"}, true},
        SubstringsCase{"InitialAndFinalMeet", "abcdef", {"abc", {}, "def"}, true},
        SubstringsCase{"InitialAndFinalOverlap", "abcde", {"abc", {}, "cde"}, false},
        SubstringsCase{"InitialDiffers", "abcdef", {"abd", {}, std::nullopt}, false},
        SubstringsCase{"FinalDiffers", "abcdef", {std::nullopt, {}, "eg"}, false},
        SubstringsCase{"AnyInOrder", "abcabc", {std::nullopt, {"bc", "ab"}, std::nullopt}, true},
        SubstringsCase{"AnyNotReused", "abcabc", {std::nullopt, {"ca", "ca"}, std::nullopt},
                       false},
        SubstringsCase{"AnyOutOfOrder", "abcd", {std::nullopt, {"cd", "ab"}, std::nullopt},
                       false},
        SubstringsCase{"AnyAfterRetry", "aab", {std::nullopt, {"ab"}, std::nullopt}, true},
        SubstringsCase{"EmptyAnySkipped", "ab", {std::nullopt, {"", "b"}, std::nullopt}, true},
        SubstringsCase{"FinalTakenBeforeAny", "abab", {std::nullopt, {"ab"}, "ab"}, true},
        SubstringsCase{"NotEnoughForAll", "ab", {std::nullopt, {"ab"}, "ab"}, false},
        SubstringsCase{"AnyNotInsideFinal", "xab", {std::nullopt, {"b"}, "ab"}, false},
        SubstringsCase{"ValueShorterThanInitial", "a", {"ab", {}, std::nullopt}, false}),
    CaseName<SubstringsCase>);

// ---- Hashed keys -----------------------------------------------------------------------------

// FNV-1 over 32 bits, the digest least significant byte first.
std::string ReferenceKey(const std::string &bytes) {
  // The arithmetic has to stay in an unsigned 32-bit type, as the hash depends on the product
  // wrapping modulo 2 to the power 32.
  std::uint32_t h = 0x811c9dc5u;
  // Bytes are read as unsigned; a negative char would be sign-extended and disturb the upper 24
  // bits of h.
  for (unsigned char c : bytes) {
    // Multiplying before the exclusive or is what makes this FNV-1; the opposite order is FNV-1a
    // and gives other digests.
    h *= 16777619u;
    h ^= c;
  }
  std::string digest;
  // The shifts are 0, 8, 16 and 24, and the cast keeps the low byte of each result. This fixes the
  // byte order whatever the order of the host.
  for (int i = 0; i < 4; i++) digest += static_cast<char>(h >> (8 * i));
  return Hex(digest);
}

// The helpers run one indexer or filter each and hand back its keys as hexadecimal strings. They
// pass a null memory context and, except for Equality, no prefix.
class HashedKeys : public ValueTest {
 protected:
  std::vector<std::string> Equality(MatchingRule *mr, const std::vector<std::string> &texts,
                                    berval *prefix = nullptr) {
    ValueArray values(texts);
    BervalArray keys = nullptr;
    EXPECT_EQ(octetStringIndexer(0, 0x4, &Schema().directoryString, mr, prefix, values.data(),
                                 &keys, nullptr),
              LDAP_SUCCESS);
    // An absent key array becomes a readable marker, so a comparison fails with a message instead
    // of throwing.
    return TakeKeys(keys).value_or(std::vector<std::string>{"no keys"});
  }

  // The default mask joins 0x100, 0x200 and 0x400, which select initial, any and final slices,
  // with the common bit 0x10. An empty optional stands for no key array at all, which differs from
  // an array without keys.
  std::optional<std::vector<std::string>> SubstringsOfValues(
      const std::vector<std::string> &texts, vds_mask_t flags = 0x710) {
    ValueArray values(texts);
    BervalArray keys = nullptr;
    EXPECT_EQ(octetStringSubstringsIndexer(0, flags, &Schema().directoryString,
                                           &Schema().caseIgnoreSubstrings, nullptr,
                                           values.data(), &keys, nullptr),
              LDAP_SUCCESS);
    return TakeKeys(keys);
  }

  std::optional<std::vector<std::string>> SubstringsOfAssertion(const Substrings &parts,
                                                                vds_mask_t flags = 0x710) {
    // Declared beside the assertion, so that the storage for the any parts lives until the filter
    // has returned.
    std::optional<ValueArray> any;
    SubstringsAssertion sa = parts.Assertion(&any);
    BervalArray keys = nullptr;
    EXPECT_EQ(octetStringSubstringsFilter(0, flags, &Schema().directoryString,
                                          &Schema().caseIgnoreSubstrings, nullptr, &sa, &keys,
                                          nullptr),
              LDAP_SUCCESS);
    return TakeKeys(keys);
  }

  // The expected substrings key of a slice under the fixture's syntax and rule.
  static std::string Slice(char kind, const std::string &bytes) {
    // The hashed text is the kind character, the syntax OID, the rule OID and then the slice.
    // Because the kind is hashed in, the same bytes as initial and as final give different keys.
    return ReferenceKey(std::string(1, kind) + kDirectoryStringOid + "2.5.13.4" + bytes);
  }
};

TEST_F(HashedKeys, EqualityKeyBytesOfFixedValues) {
  Records &r = Schema();
  // The digests are written out because an index keeps them: if the hash or the order of its parts
  // changed, stored keys would no longer be found. Repeated values are not merged, so "hello"
  // gives its key twice, at both of its positions.
  EXPECT_EQ(Equality(&r.caseIgnore, {"hello", "world", "hello"}),
            (std::vector<std::string>{"770af6ea", "bfbf2692", "770af6ea"}));
  // The value is the same as above and just the rule differs; its OID is part of the hashed text,
  // so the key differs.
  EXPECT_EQ(Equality(&r.caseExact, {"hello"}), std::vector<std::string>{"629af5ab"});
  // An empty value still gets a key, made from the OIDs alone.
  EXPECT_EQ(Equality(&r.caseIgnore, {""}), std::vector<std::string>{"f508a1b3"});
  berval prefix = Bv("cn");
  EXPECT_EQ(Equality(&r.caseIgnore, {"hello"}, &prefix), std::vector<std::string>{"e8b5633d"});
  berval empty_prefix = Bv("");
  // An empty prefix adds no bytes, so the key equals the one made without a prefix.
  EXPECT_EQ(Equality(&r.caseIgnore, {"hello"}, &empty_prefix),
            std::vector<std::string>{"770af6ea"});
}

TEST_F(HashedKeys, FilterKeyEqualsIndexerKey) {
  berval value = Bv("hello");
  BervalArray keys = nullptr;
  ASSERT_EQ(octetStringFilter(0, 0x4, &Schema().directoryString, &Schema().caseIgnore, nullptr,
                              &value, &keys, nullptr),
            LDAP_SUCCESS);
  // This is the digest that the indexer gives for "hello". A search finds an indexed value only as
  // long as both sides agree on it.
  EXPECT_EQ(TakeKeys(keys), std::vector<std::string>{"770af6ea"});
}

TEST_F(HashedKeys, PresetCarriesPrefixAndCharacterBeforeTheOids) {
  StringHashContext preset;
  berval prefix = Bv("cn");
  // The preset takes in everything that comes before the value, so many slices can be hashed
  // without repeating the prefix and the OIDs.
  hashPreset(&preset, &prefix, '^', &Schema().directoryString, &Schema().caseIgnoreSubstrings);
  unsigned char digest[4];
  hashIter(&preset, digest, "he", 2);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(digest), 4)), "556206fb");
  // The preset is not changed by an iteration.
  hashIter(&preset, digest, "he", 2);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(digest), 4)), "556206fb");
  hashPreset(&preset, nullptr, '^', &Schema().directoryString, &Schema().caseIgnoreSubstrings);
  hashIter(&preset, digest, "he", 2);
  // Without the prefix the digest differs, which shows that "cn" really entered the first preset.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(digest), 4)), "22af6e5b");
}

// The presets a thread keeps stand for every byte they were worked out from: prefixes and
// rules of one length that differ in a byte, the kinds, no prefix and an empty one, a prefix
// too long to keep, and more combinations than are kept, each asked twice in turn.
TEST_F(HashedKeys, KeptPresetsFollowEveryByteOfTheirParts) {
  Records &r = Schema();
  const std::string long_prefix(100, 'p');
  struct Case {
    const char *prefix;  // null: none
    char kind;
    MatchingRule *mr;
  };
  // The null and the empty prefix form a special pair: both add no bytes, so their digests must be
  // equal, while the pairs "cn" and "sn", or '^' and '$', differ in a single byte.
  const Case cases[] = {
      {"cn", '\0', &r.caseIgnore},  {"sn", '\0', &r.caseIgnore},  {"cn", '\0', &r.caseExact},
      {"cn", '^', &r.caseIgnore},   {"cn", '$', &r.caseIgnore},   {nullptr, '\0', &r.caseIgnore},
      {"", '\0', &r.caseIgnore},    {long_prefix.c_str(), '*', &r.caseIgnore},
  };
  // In the second round each combination is asked for again after all the others, so a kept preset
  // taken for the wrong combination would show as a wrong digest.
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      berval prefix = c.prefix != nullptr ? Bv(c.prefix) : berval{0, nullptr};
      StringHashContext preset;
      hashPreset(&preset, c.prefix != nullptr ? &prefix : nullptr, c.kind, &r.directoryString,
                 c.mr);
      unsigned char digest[4];
      hashIter(&preset, digest, "value", 5);
      // The expected text is put together from scratch in the order prefix, kind, syntax OID, rule
      // OID and value, and hashed without any preset.
      std::string bytes = c.prefix != nullptr ? c.prefix : "";
      // A zero kind means that no kind byte is hashed, as in equality keys; adding a zero byte
      // would change the digest.
      if (c.kind != '\0') bytes += c.kind;
      bytes += std::string(kDirectoryStringOid) + std::string(c.mr->smr_oid_bv.bv_val) + "value";
      EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(digest), 4)), ReferenceKey(bytes))
          << "round " << round << " prefix " << (c.prefix != nullptr ? c.prefix : "(none)")
          << " kind " << static_cast<int>(c.kind);
    }
  }
}

// Any slices are 4 bytes long and start at each offset where they fit, so six bytes give 6 - 4 + 1
// = 3 of them. Initial and final slices alternate while their length grows from 2 to at most 4,
// which adds 2 times 3 and makes nine keys. The comparisons include the order, so a change that
// merely regroups the keys fails here too.
TEST_F(HashedKeys, ValueSlicesInKeyOrder) {
  // Three bytes: initial and final slices of 2 and 3 bytes, no any slice.
  EXPECT_EQ(SubstringsOfValues({"abc"}),
            (std::vector<std::string>{Slice('^', "ab"), Slice('$', "bc"), Slice('^', "abc"),
                                      Slice('$', "abc")}));
  // Six bytes: any slices of 4 bytes at 0, 1 and 2 first, then initial and final of 2 to 4.
  EXPECT_EQ(SubstringsOfValues({"abcdef"}),
            (std::vector<std::string>{Slice('*', "abcd"), Slice('*', "bcde"), Slice('*', "cdef"),
                                      Slice('^', "ab"), Slice('$', "ef"), Slice('^', "abc"),
                                      Slice('$', "def"), Slice('^', "abcd"),
                                      Slice('$', "cdef")}));
  // One byte is too short for any key.
  EXPECT_EQ(SubstringsOfValues({"a"}), std::nullopt);
  // Keys of several values follow the value order.
  EXPECT_EQ(SubstringsOfValues({"a", "xy"}),
            (std::vector<std::string>{Slice('^', "xy"), Slice('$', "xy")}));
}

TEST_F(HashedKeys, IndexMaskSelectsKinds) {
  const std::vector<std::string> abcdef = {"abcdef"};
  // Slices of one kind keep the relative order that they have when all kinds are asked for.
  EXPECT_EQ(SubstringsOfValues(abcdef, 0x100),
            (std::vector<std::string>{Slice('^', "ab"), Slice('^', "abc"), Slice('^', "abcd")}));
  EXPECT_EQ(SubstringsOfValues(abcdef, 0x400),
            (std::vector<std::string>{Slice('$', "ef"), Slice('$', "def"), Slice('$', "cdef")}));
  EXPECT_EQ(SubstringsOfValues(abcdef, 0x200),
            (std::vector<std::string>{Slice('*', "abcd"), Slice('*', "bcde"), Slice('*', "cdef")}));
  // The common substrings bit alone asks for all three kinds.
  EXPECT_EQ(SubstringsOfValues(abcdef, 0x10)->size(), 9u);
  // A mask without a substrings bit leaves the key array null, although the value is long enough
  // for keys.
  EXPECT_EQ(SubstringsOfValues(abcdef, 0x4), std::nullopt);
}

// A filter may use fewer any slices than the indexer makes. Stepping by 2 is enough because the
// indexer has a key at each offset, so whichever offset the part has in the value, its slices are
// indexed. In the nine-byte final, slices fit at 0, 2 and 4, while one at 6 would need a tenth
// byte. Parts that are too short are left out and do not make the call fail.
TEST_F(HashedKeys, AssertionSlices) {
  // A one-byte initial and short parts make no key at all.
  EXPECT_EQ(SubstringsOfAssertion({"a", {"bcd"}, "e"}), std::nullopt);
  // A long initial: one initial key over 4 bytes, then any keys at 3 and 5 (step 2).
  EXPECT_EQ(SubstringsOfAssertion({"abcdefghi", {}, std::nullopt}),
            (std::vector<std::string>{Slice('^', "abcd"), Slice('*', "defg"),
                                      Slice('*', "fghi")}));
  // Any parts: slices every 2 bytes that fit.
  EXPECT_EQ(SubstringsOfAssertion({std::nullopt, {"abcdefg", "xyz"}, std::nullopt}),
            (std::vector<std::string>{Slice('*', "abcd"), Slice('*', "cdef")}));
  // A long final: its last 4 bytes, then any keys from its start.
  EXPECT_EQ(SubstringsOfAssertion({std::nullopt, {}, "abcdefghi"}),
            (std::vector<std::string>{Slice('$', "fghi"), Slice('*', "abcd"), Slice('*', "cdef"),
                                      Slice('*', "efgh")}));
  // A short initial or final is taken whole.
  EXPECT_EQ(SubstringsOfAssertion({"abc", {}, "yz"}),
            (std::vector<std::string>{Slice('^', "abc"), Slice('$', "yz")}));
}

TEST_F(HashedKeys, AnySlicesLongerThanInitialSlicesStayInsideTheirPart) {
  // Raises the global any length above the four bytes that initial and final slices may have, so a
  // slice that starts in time can still end too late.
  index_substr_any_len = 6;
  // Only the slice at 0 fits inside the 7-byte final; the one at 2 would run past its end.
  EXPECT_EQ(SubstringsOfAssertion({std::nullopt, {}, "abcdefg"}),
            (std::vector<std::string>{Slice('$', "defg"), Slice('*', "abcdef")}));
  // The any slices of an initial begin at offset 3, and 3 + 6 = 9 just fits the nine bytes. The
  // next one, at 5, would need eleven.
  EXPECT_EQ(SubstringsOfAssertion({"abcdefghi", {}, std::nullopt}),
            (std::vector<std::string>{Slice('^', "abcd"), Slice('*', "defghi")}));
}

// A search through the index looks for the assertion's keys. One key that the matching value lacks
// would make the search miss that value, so the filter may leave keys out but must not invent any.
TEST_F(HashedKeys, EveryAssertionKeyIsAKeyOfAMatchingValue) {
  const std::string value = "the quick brown fox jumps";
  // The value is long enough for all kinds of slices, so the optional is known to hold keys.
  std::vector<std::string> indexed = *SubstringsOfValues({value});
  const Substrings assertions[] = {
      {"the quick", {"brown"}, "fox jumps"},
      {"th", {"uick bro", "n fox ju"}, "ps"},
      {std::nullopt, {"quick brown fox"}, std::nullopt},
  };
  for (const Substrings &parts : assertions) {
    // Makes sure that the value really matches; for a value that does not, the comparison of keys
    // would prove nothing.
    ASSERT_EQ(MatchSubstrings(octetStringSubstringsMatch, value, parts), 0);
    // Here value() throws if an assertion gives no keys, so the loop below cannot pass by having
    // nothing to check.
    std::vector<std::string> asserted = SubstringsOfAssertion(parts).value();
    for (const std::string &key : asserted)
      EXPECT_NE(std::find(indexed.begin(), indexed.end(), key), indexed.end()) << key;
  }
}

TEST_F(HashedKeys, KeysLiveInTheOperationMemory) {
  ThreadContext *thread = ldap_pvt_thread_pool_context();
  // The memory belongs to the calling thread's context. Passing it as the last argument of the
  // indexer replaces the null context used by the other tests.
  void *ctx = vds_sl_mem_create(1 << 16, 1, thread, 1);
  ValueArray values({"abcdef"});
  BervalArray keys = nullptr;
  octetStringSubstringsIndexer(0, 0x710, &Schema().directoryString,
                               &Schema().caseIgnoreSubstrings, nullptr, values.data(), &keys,
                               ctx);
  // Asserted, not just expected, because the next lines read the first key.
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(vds_sl_context(keys), ctx);
  // The array and the bytes of a key are separate allocations, so both are checked.
  EXPECT_EQ(vds_sl_context(keys[0].bv_val), ctx);
  // The keys go back to the context they came from, and this has to happen before the thread
  // context is reset.
  ber_bvarray_free_x(keys, ctx);
  ldap_pvt_thread_pool_context_reset(thread);
}

}  // namespace
