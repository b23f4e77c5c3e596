// Phonetic keys: the keys of the rules' example words, the start exceptions, letters that count
// once, what ends a word, and the key length.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

struct PhoneticCase {
  const char *name;
  // A std::string rather than a pointer, because two rows build their word from a run of repeated
  // letters.
  std::string word;
  // A word without a key has "" here, not null: EXPECT_STREQ tells the two apart, so phonetic()
  // must return an empty string for it.
  const char *key;
};

using Phonetic = ValueTable<PhoneticCase>;

TEST_P(Phonetic, Key) {
  // The key is allocated for the caller, who releases it with ch_free. The check between is an
  // EXPECT, so the release is reached even when the keys differ.
  char *key = phonetic(GetParam().word.c_str());
  EXPECT_STREQ(key, GetParam().key) << GetParam().word;
  ch_free(key);
}

// In a key "0" stands for the TH sound and "X" for SH or CH. Vowels count only at the start:
// THOMAS gives 0 for TH, skips O, then M, skips A, then S. Keys stop at four characters, so
// CHARACTER ends at XRKT and its last R is not heard. LLOYD and LOYD share a key because a doubled
// letter counts once.
INSTANTIATE_TEST_SUITE_P(
    Words, Phonetic,
    ::testing::Values(
        PhoneticCase{"Thomas", "THOMAS", "0MS"}, PhoneticCase{"Knight", "KNIGHT", "NFT"},
        PhoneticCase{"Night", "NIGHT", "NFT"}, PhoneticCase{"Phone", "PHONE", "FN"},
        PhoneticCase{"School", "SCHOOL", "SKL"}, PhoneticCase{"Xavier", "XAVIER", "SFR"},
        PhoneticCase{"White", "WHITE", "WT"}, PhoneticCase{"Aeon", "AEON", "EN"},
        PhoneticCase{"Character", "CHARACTER", "XRKT"}, PhoneticCase{"Laugh", "LAUGH", "LF"},
        PhoneticCase{"Tough", "TOUGH", "TF"}, PhoneticCase{"Ghost", "GHOST", "KST"},
        PhoneticCase{"Bomb", "BOMB", "M"}, PhoneticCase{"Bob", "BOB", "B"},
        PhoneticCase{"Edge", "EDGE", "EJ"}, PhoneticCase{"Sign", "SIGN", "SN"},
        PhoneticCase{"Signed", "SIGNED", "SNT"}, PhoneticCase{"Axle", "AXLE", "AKS"},
        PhoneticCase{"Lloyd", "LLOYD", "LT"}, PhoneticCase{"Loyd", "LOYD", "LT"}),
    CaseName<PhoneticCase>);

// KNIFE, WRITE, GNOME and PNEUMONIA lose their silent first letter. DODGE and JUDGE show D in both
// its roles: alone it gives T, before GE it gives J. The W of WHY is not followed by a vowel, so
// nothing is left and the key is empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, Phonetic,
    ::testing::Values(
        PhoneticCase{"LowerCase", "thomas", "0MS"}, PhoneticCase{"MixedCase", "tHoMaS", "0MS"},
        PhoneticCase{"Knife", "KNIFE", "NF"}, PhoneticCase{"Write", "WRITE", "RT"},
        PhoneticCase{"Gnome", "GNOME", "NM"}, PhoneticCase{"Pneumonia", "PNEUMONIA", "NMN"},
        PhoneticCase{"Why", "WHY", ""}, PhoneticCase{"Ciao", "CIAO", "X"},
        PhoneticCase{"Science", "SCIENCE", "SNS"}, PhoneticCase{"Judge", "JUDGE", "JJ"},
        PhoneticCase{"Dodge", "DODGE", "TJ"}, PhoneticCase{"Ship", "SHIP", "XP"},
        PhoneticCase{"Nation", "NATION", "NXN"}, PhoneticCase{"Thumb", "THUMB", "0M"},
        PhoneticCase{"Queen", "QUEEN", "KN"}, PhoneticCase{"Zebra", "ZEBRA", "SR"},
        PhoneticCase{"Van", "VAN", "FN"}, PhoneticCase{"Yes", "YES", "YS"},
        PhoneticCase{"Excel", "EXCEL", "EKSL"}, PhoneticCase{"Accept", "ACCEPT", "AKSP"},
        PhoneticCase{"Match", "MATCH", "MX"}, PhoneticCase{"Ahead", "AHEAD", "AHT"},
        PhoneticCase{"Abc", "ABC", "AK"}),
    CaseName<PhoneticCase>);

// A digit, a space, a tab or a byte above 0x7F ends the word, so the "s" after the two bytes of
// the accented letter is not heard, and a leading "-" ends it at once. Control characters are
// passed over instead. The literal is split after "\x7f" because the "A" that follows would be
// read as another hex digit. Only 31 letters count: a "B" in place 31 is heard, in place 32 it is
// not, and the run of A's before it counts once.
INSTANTIATE_TEST_SUITE_P(
    WordEnds, Phonetic,
    ::testing::Values(
        PhoneticCase{"Empty", "", ""}, PhoneticCase{"Digits", "123", ""},
        PhoneticCase{"LeadingPunctuation", "-abc", ""}, PhoneticCase{"StopsAtDigit", "AB1CD", "AB"},
        PhoneticCase{"StopsAtSpace", "AB CD", "AB"},
        PhoneticCase{"StopsAtTab", "AB\tCD", "AB"},
        PhoneticCase{"StopsAtNonAscii", "caf\xc3\xa9s", "KF"},
        PhoneticCase{"ControlCharactersSkipped", "TH\x01OM\x7f" "AS", "0MS"},
        PhoneticCase{"ThirtyOneLetters", std::string(30, 'A') + "B", "AB"},
        PhoneticCase{"ThirtySecondLetterIgnored", std::string(31, 'A') + "B", "A"}),
    CaseName<PhoneticCase>);

}  // namespace
