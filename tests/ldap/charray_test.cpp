// String arrays: building, splitting, joining, copying, membership; the string helpers.
#include <vds/ldap.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

// Hands the array to ldap_charray_free on every way out of a test, including the early return that
// a failed ASSERT makes. A unique_ptr skips its deleter for null, so a null result needs no
// special case.
struct CharrayDeleter {
  void operator()(char **a) const { ldap_charray_free(a); }
};
using Charray = std::unique_ptr<char *, CharrayDeleter>;

// Copies the text of each element up to the terminating null, so that arrays compare by content. A
// null array and an array holding just the terminator both give an empty vector, so a test that
// cares about the difference has to check the pointer itself.
std::vector<std::string> Elements(char **a) {
  std::vector<std::string> v;
  for (; a != nullptr && *a != nullptr; a++) v.emplace_back(*a);
  return v;
}

using Strings = std::vector<std::string>;

struct SplitCase { const char *text; const char *seps; Strings elements; };
class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, GivesNoEmptyElements) {
  auto [text, seps, elements] = GetParam();
  Charray a(ldap_str2charray(text, seps));
  // Text without elements must still give an array, one that holds nothing but its terminator. The
  // comparison below could not tell that from null.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Elements(a.get()), elements);
}

// Each character of the separator text separates by itself, and runs of them count as one. With "
// ," the text "a, b,,c " breaks at ", ", at ",," and at the final space, leaving a, b and c.
INSTANTIATE_TEST_SUITE_P(Cases, Split, ::testing::Values(
    SplitCase{"a, b,,c ", " ,", {"a", "b", "c"}},
    SplitCase{"", " ,", {}},
    SplitCase{" , ,", " ,", {}},
    SplitCase{"single", ",", {"single"}},
    SplitCase{",lead,trail,", ",", {"lead", "trail"}},
    SplitCase{"ldap://a ldap://b\tldap://c", " \t", {"ldap://a", "ldap://b", "ldap://c"}},
    // A multi-byte separator splits only at that character, never at a shared lead byte.
    SplitCase{"x\xc2\xa7y\xc2\xa9z", "\xc2\xa7", {"x", "y\xc2\xa9z"}}),
    [](const auto &info) {
      return vds_test::CaseName(vds_test::Spelled(info.param.text), "by",
                                vds_test::Spelled(info.param.seps));
    });

struct JoinCase { Strings elements; const char *sep; const char *joined; };
class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, PutsTheSeparatorBetweenElements) {
  auto [elements, sep, joined] = GetParam();
  // The pointers are borrowed from the strings in elements, which is a copy of the parameter; that
  // copy is what makes e.data() writable. The strings must stay unchanged while the array is in
  // use, and the null pushed last ends it.
  std::vector<char *> a;
  for (auto &e : elements) a.push_back(e.data());
  a.push_back(nullptr);
  char *s = ldap_charray2str(a.data(), sep);
  if (joined == nullptr) {
    EXPECT_EQ(s, nullptr);
    return;
  }
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, joined);
  ber_memfree(s);
}

// A null separator stands for one space, while an empty one joins directly. Null comes back when
// the joined text would have no characters, whatever the number of elements: two empty strings
// give null with "" but "," with a comma.
INSTANTIATE_TEST_SUITE_P(Cases, Join, ::testing::Values(
    JoinCase{{"x", "y"}, nullptr, "x y"},
    JoinCase{{"x", "y", "z"}, ",", "x,y,z"},
    JoinCase{{"x", "y"}, " $ ", "x $ y"},
    JoinCase{{"only"}, ",", "only"},
    JoinCase{{"x", "y"}, "", "xy"},
    JoinCase{{}, ",", nullptr},
    JoinCase{{"", ""}, "", nullptr},
    JoinCase{{"", ""}, ",", ","}),
    [](const auto &info) {
      std::string name;
      for (const std::string &e : info.param.elements) name += vds_test::Spelled(e) + "_";
      const char *sep = info.param.sep;
      return vds_test::CaseName(name, "by", sep ? vds_test::Spelled(sep) : "null");
    });

TEST(CharrayAdd, GrowsByExactlyOneSlotAndCopies) {
  char **a = nullptr;
  std::string s = "first";
  // The array starts as null, and its address is passed because each call may have to move the
  // array to make room. Any pointer saved from before a call may be stale afterwards.
  ASSERT_EQ(ldap_charray_add(&a, s.c_str()), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a[0], s.c_str());  // a copy
  EXPECT_EQ(a[1], nullptr);
  ASSERT_EQ(ldap_charray_add(&a, "second"), 0);
  ASSERT_EQ(ldap_charray_add(&a, "third"), 0);
  EXPECT_EQ(Elements(a), (Strings{"first", "second", "third"}));
  ldap_charray_free(a);
}

TEST(CharrayMerge, AppendsCopiesOfEveryElement) {
  char **a = nullptr;
  ASSERT_EQ(ldap_charray_add(&a, "a"), 0);
  Charray b(ldap_str2charray("b c", " "));
  ASSERT_EQ(ldap_charray_merge(&a, b.get()), 0);
  EXPECT_EQ(Elements(a), (Strings{"a", "b", "c"}));
  // Slot 1 holds the first merged element. Its address differs from the source's, so both arrays
  // can be freed independently.
  EXPECT_NE(a[1], b.get()[0]);

  char **empty = nullptr;
  ASSERT_EQ(ldap_charray_merge(&empty, b.get()), 0);
  EXPECT_EQ(Elements(empty), (Strings{"b", "c"}));
  ldap_charray_free(empty);
  ldap_charray_free(a);
}

TEST(CharrayDup, IsADeepCopy) {
  Charray a(ldap_str2charray("one two three", " "));
  Charray copy(ldap_charray_dup(a.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Elements(copy.get()), Elements(a.get()));
  for (int i = 0; i < 3; i++) EXPECT_NE(copy.get()[i], a.get()[i]);

  // An array without elements is copied to another such array, not to null.
  Charray none(ldap_str2charray("", " "));
  Charray none_copy(ldap_charray_dup(none.get()));
  ASSERT_NE(none_copy, nullptr);
  EXPECT_EQ(none_copy.get()[0], nullptr);
}

TEST(CharrayInlist, IgnoresAsciiCase) {
  Charray a(ldap_str2charray("cn sn", " "));
  EXPECT_EQ(ldap_charray_inlist(a.get(), "CN"), 1);
  EXPECT_EQ(ldap_charray_inlist(a.get(), "sn"), 1);
  // A mere prefix of an element is no match: "c" is not found although "cn" is there.
  EXPECT_EQ(ldap_charray_inlist(a.get(), "c"), 0);
  EXPECT_EQ(ldap_charray_inlist(nullptr, "cn"), 0);
  ldap_charray_free(nullptr);  // accepted
}

TEST(PvtStrtok, SkipsDelimiterRunsAndEmptiesTheCursorAtTheEnd) {
  char text[] = "a::b";
  char *pos = nullptr;
  // The first call passes the text, which must be writable, and later calls pass null to go on
  // from pos. Once "b" has used up the text, pos is null and a further call gives null.
  char *t = ldap_pvt_strtok(text, ":", &pos);
  EXPECT_STREQ(t, "a");
  t = ldap_pvt_strtok(nullptr, ":", &pos);
  EXPECT_STREQ(t, "b");
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(ldap_pvt_strtok(nullptr, ":", &pos), nullptr);
  EXPECT_EQ(ldap_pvt_strtok(text, ":", nullptr), nullptr);

  // Here delimiters remain after the last token, so the second call has something to scan but
  // finds no token in it.
  char trailing[] = "x::";
  pos = nullptr;
  EXPECT_STREQ(ldap_pvt_strtok(trailing, ":", &pos), "x");
  char *before = pos;
  EXPECT_EQ(ldap_pvt_strtok(nullptr, ":", &pos), nullptr);
  EXPECT_EQ(pos, before);  // reaching the end leaves the cursor where it was
}

TEST(CaseHelpers, ChangeAsciiLettersInPlace) {
  // The two bytes c3 a9 are outside ASCII and must come through both conversions unchanged. A
  // hexadecimal escape takes in every hex digit that follows, so a letter from a to f directly
  // after \xa9 would become part of it; z ends it.
  char s[] = "Cn=Ab\xc3\xa9z";
  EXPECT_EQ(ldap_pvt_str2upper(s), s);
  EXPECT_STREQ(s, "CN=AB\xc3\xa9Z");
  EXPECT_EQ(ldap_pvt_str2lower(s), s);
  EXPECT_STREQ(s, "cn=ab\xc3\xa9z");
  EXPECT_EQ(ldap_pvt_str2upper(nullptr), nullptr);
  EXPECT_EQ(ldap_pvt_str2lower(nullptr), nullptr);

  berval bv{};
  char t[] = "ObjectClass";
  // The berval describes the caller's buffer itself rather than a copy, so it is valid only as
  // long as t. Its length leaves out the terminator: "ObjectClass" gives 11.
  EXPECT_EQ(ldap_pvt_str2lowerbv(t, &bv), &bv);
  EXPECT_EQ(bv.bv_val, t);
  EXPECT_EQ(bv.bv_len, 11u);
  EXPECT_STREQ(t, "objectclass");
  EXPECT_EQ(ldap_pvt_str2upperbv(t, &bv), &bv);
  EXPECT_STREQ(bv.bv_val, "OBJECTCLASS");

  // Filled with a stale length and pointer first, so that the checks prove a null text clears both
  // fields.
  bv = {5, t};
  EXPECT_EQ(ldap_pvt_str2upperbv(nullptr, &bv), &bv);
  EXPECT_EQ(bv.bv_val, nullptr);
  EXPECT_EQ(bv.bv_len, 0u);
}

}  // namespace

namespace {

// Each call runs in a child process that must die with the asserted expression in its error
// output, so rewording that assertion breaks this test.
TEST(CaseHelpersDeathTest, BervalFormsAssertInEveryBuild) {
  char s[] = "x";
  EXPECT_DEATH(ldap_pvt_str2upperbv(s, nullptr), "bv != nullptr");
  EXPECT_DEATH(ldap_pvt_str2lowerbv(s, nullptr), "bv != nullptr");
}

}  // namespace
