// Attribute selection lists: which descriptions a list selects, parsing lists from text and
// files, and expanding them.
#include "model/attribute_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::Str;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A list as a search request carries it: each name resolved when the schema knows it.
class RequestList {
 public:
  // The strings move into the member before the loop because each an_name points into their
  // buffers and holds no copy, so names_ must stay unchanged while list_ is in use. A name
  // vds_bv2ad cannot resolve stays in the list with a null an_desc and is left for ad_inlist to
  // work out.
  explicit RequestList(std::vector<std::string> names) : names_(std::move(names)) {
    for (std::string &n : names_) {
      AttributeName an{{n.size(), n.data()}, nullptr, 0, nullptr};
      const char *text = nullptr;
      if (vds_bv2ad(&an.an_name, &an.an_desc, &text) != 0) an.an_desc = nullptr;
      list_.push_back(an);
    }
    list_.push_back(AttributeName{{0, nullptr}, nullptr, 0, nullptr});
  }
  AttributeName *get() { return list_.data(); }

 private:
  std::vector<std::string> names_;
  std::vector<AttributeName> list_;
};

// A list parsed from text with str2anlist; freed at the end.
class ParsedList {
 public:
  // str2anlist writes into the text it parses (a failing name is copied over its start), so it
  // gets this object's own copy and not the caller's literal.
  ParsedList(const char *text, const char *separators) : text_(text) {
    list_ = str2anlist(nullptr, text_.data(), separators);
  }
  ~ParsedList() { anlist_free(list_, 1, nullptr); }
  AttributeName *get() { return list_; }
  const char *text() const { return text_.c_str(); }

 private:
  std::string text_;
  AttributeName *list_ = nullptr;
};

// Strings are copied out before the array goes, so the result outlives it, and a null array gives
// an empty vector. free_them may be true only when the array owns its strings, as
// ldap_charray_free releases them along with the array.
std::vector<std::string> NamesOf(char **names, bool free_them) {
  std::vector<std::string> out;
  for (char **n = names; n != nullptr && *n != nullptr; ++n) out.emplace_back(*n);
  if (free_them) ldap_charray_free(names);
  return out;
}

struct InlistCase {
  const char *name;
  const char *desc;
  std::vector<std::string> list;
  int selected;
};
using Inlist = ModelTable<InlistCase>;

TEST_P(Inlist, SelectsByNameSubtypeSpecialNameOrClass) {
  const InlistCase &c = GetParam();
  RequestList list(c.list);
  EXPECT_EQ(ad_inlist(Ad(c.desc), list.get()), c.selected);
  // A second round answers from what the first one recorded.
  EXPECT_EQ(ad_inlist(Ad(c.desc), list.get()), c.selected);
}

// cn derives from name, so a listed name selects cn;lang-en, while a listed cn;lang-en does not
// select the broader cn. An exclusion selects what the class does not list: with !subentry,
// description gives 1 and cn gives 0, and name gives 1 even though its subtype cn is in the class.
// extensibleObject takes in uid, which person does not. The star leaves out createTimestamp, for
// which + is needed.
INSTANTIATE_TEST_SUITE_P(
    Lists, Inlist,
    ::testing::Values(
        InlistCase{"operational_against_star", "createTimestamp", {"*"}, 0},
        InlistCase{"operational_against_plus", "createTimestamp", {"+"}, 1},
        InlistCase{"user_against_star", "cn", {"*"}, 1},
        InlistCase{"user_against_plus", "cn", {"+"}, 0},
        InlistCase{"user_against_both", "cn", {"+", "*"}, 1},
        InlistCase{"same_name", "cn", {"sn", "CN"}, 1},
        InlistCase{"other_names", "cn", {"sn", "description"}, 0},
        InlistCase{"subtype_of_listed", "cn;lang-en", {"name"}, 1},
        InlistCase{"supertype_of_listed", "cn", {"cn;lang-en"}, 0},
        InlistCase{"no_supertype_with_options_of_listed", "name;lang-en", {"cn", "name"}, 1},
        InlistCase{"no_supertype_against_others", "createTimestamp", {"cn", "modifyTimestamp"}, 0},
        InlistCase{"excluded_class_required", "cn", {"!subentry"}, 0},
        InlistCase{"excluded_class_operational", "subtreeSpecification", {"!subentry"}, 0},
        InlistCase{"excluded_class_supertype", "name", {"!subentry"}, 1},
        InlistCase{"excluded_class_other", "description", {"!subentry"}, 1},
        InlistCase{"class_by_name", "cn", {"subentry"}, 1},
        InlistCase{"class_by_at_sign", "subtreeSpecification", {"@subentry"}, 1},
        InlistCase{"class_not_listing_type", "description", {"@subentry"}, 0},
        InlistCase{"class_allowed_type", "seeAlso", {"person"}, 1},
        InlistCase{"class_other_type", "uid", {"person"}, 0},
        InlistCase{"extensible_object", "uid", {"extensibleObject"}, 1},
        InlistCase{"excluded_extensible_object", "uid", {"description", "!extensibleObject"}, 0},
        InlistCase{"unknown_name", "cn", {"noSuchThing"}, 0},
        InlistCase{"empty_list", "cn", {}, 0}),
    vds_test::ByName());

// The hyphen resolves to the description of cn itself but turns off the subtype rule: cn;lang-en
// is refused here, though the table above has it selected by the listed supertype name. A null
// list selects nothing.
TEST_F(ModelTest, AHyphenedNameSelectsOnlyItsOwnDescription) {
  ParsedList list("-cn", ",");
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list.get()[0].an_desc, Ad("cn"));
  EXPECT_EQ(ad_inlist(Ad("cn"), list.get()), 1);
  EXPECT_EQ(ad_inlist(Ad("cn;lang-en"), list.get()), 0);
  EXPECT_EQ(ad_inlist(Ad("cn"), nullptr), 0);
}

TEST_F(ModelTest, AnUnknownNameFindsAnExistingProxiedDescription) {
  AttributeDescription *proxied = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(vds_str2undef_ad("fooAttr", &proxied, &text, VDS_AD_PROXIED), 0);
  // Selected in the round that finds it, not only in later ones.
  RequestList first({"FOOATTR"});
  EXPECT_EQ(ad_inlist(proxied, first.get()), 1);
  EXPECT_EQ(first.get()[0].an_desc, proxied);

  RequestList list({"FOOATTR", "barAttr"});
  // The question is about cn, which neither name selects, yet the walk still resolves FOOATTR and
  // stores the description in its entry, so ad_inlist can change the list even when it answers 0.
  EXPECT_EQ(ad_inlist(Ad("cn"), list.get()), 0);
  EXPECT_EQ(list.get()[0].an_desc, proxied);
  EXPECT_EQ(list.get()[1].an_desc, nullptr);
  EXPECT_EQ(list.get()[1].an_flags, VDS_AN_OCINITED);
  EXPECT_EQ(ad_inlist(proxied, list.get()), 1);
  EXPECT_EQ(vds_at_proxied.sat_ad.load(), proxied);  // nothing was added
  EXPECT_EQ(proxied->ad_next.load(), nullptr);
}

TEST_F(ModelTest, PredefinedListsAreNeverWritten) {
  struct Row {
    AttributeName *list;
    std::vector<std::string> names;
  } rows[] = {{vds_anlist_no_attrs, {"1.1"}},
              {vds_anlist_all_user_attributes, {"*"}},
              {vds_anlist_all_operational_attributes, {"+"}},
              {vds_anlist_all_attributes, {"*", "+"}}};
  for (const Row &r : rows) {
    // One user and one operational attribute go through each list first, so that a lookup that
    // recorded something would show in the entries checked below.
    for (AttributeDescription *ad : {Ad("cn"), Ad("createTimestamp")}) ad_inlist(ad, r.list);
    std::vector<std::string> names;
    for (AttributeName *a = r.list; a->an_name.bv_val != nullptr; ++a) {
      names.push_back(Str(a->an_name));
      EXPECT_EQ(a->an_desc, nullptr);
      EXPECT_EQ(a->an_oc, nullptr);
      EXPECT_EQ(a->an_flags, VDS_AN_OCINITED);
    }
    EXPECT_EQ(names, r.names);
  }
  EXPECT_EQ(ad_inlist(Ad("cn"), vds_anlist_no_attrs), 0);
  EXPECT_EQ(ad_inlist(Ad("createTimestamp"), vds_anlist_all_attributes), 1);
}

TEST_F(ModelTest, ParsedListsResolveNamesAndClasses) {
  // Both characters of the second argument separate names. The comma and the space after cn stand
  // side by side, and the empty piece between them makes no element, so !person is element 1.
  ParsedList list("cn, !person,@subentry,-sn", ", ");
  AttributeName *a = list.get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Str(a[0].an_name), "cn");
  EXPECT_EQ(a[0].an_desc, Ad("cn"));
  EXPECT_EQ(a[0].an_flags, VDS_AN_OCINITED);
  EXPECT_EQ(Str(a[1].an_name), "!person");
  EXPECT_EQ(a[1].an_oc, oc_find("person"));
  EXPECT_EQ(a[1].an_flags, VDS_AN_OCINITED | VDS_AN_OCEXCLUDE);
  EXPECT_EQ(a[2].an_oc, oc_find("subentry"));
  EXPECT_EQ(a[2].an_flags, VDS_AN_OCINITED);
  EXPECT_EQ(a[3].an_desc, Ad("sn"));
  EXPECT_EQ(a[4].an_name.bv_val, nullptr);

  // Appending keeps the earlier elements.
  std::string more = "description";
  AttributeName *grown = str2anlist(nullptr, more.data(), ",");
  std::string again = "person";
  grown = str2anlist(grown, again.data(), ",");
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0].an_desc, Ad("description"));
  EXPECT_EQ(grown[1].an_oc, oc_find("person"));
  EXPECT_EQ(grown[2].an_name.bv_val, nullptr);
  anlist_free(grown, 1, nullptr);
}

struct ParseErrorCase {
  const char *name;
  const char *text;
  const char *left;  // the failing name, copied over the start of the text
};
using ParseErrors = ModelTable<ParseErrorCase>;

TEST_P(ParseErrors, FreeTheListAndNameTheFailure) {
  const ParseErrorCase &c = GetParam();
  std::string existing = "cn";
  AttributeName *before = str2anlist(nullptr, existing.data(), ",");
  ASSERT_NE(before, nullptr);
  std::string text = c.text;
  // This test does not free the old list afterwards: a failed str2anlist takes the list it was
  // given with it, so a caller must drop that pointer as well.
  EXPECT_EQ(str2anlist(before, text.data(), ","), nullptr);
  // Compared as a C string because the buffer keeps its length: after cn,@subentry,foo it holds
  // foo and a terminator in front of what remains of the 16 bytes.
  EXPECT_STREQ(text.c_str(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ParseErrors,
    ::testing::Values(ParseErrorCase{"unknown_last", "cn,@subentry,foo", "foo"},
                      ParseErrorCase{"star", "cn,*", "*"}, ParseErrorCase{"plus", "+", "+"},
                      ParseErrorCase{"hyphen_unknown", "-foo,cn", "-foo"},
                      ParseErrorCase{"unknown_class", "@noSuchClass", "@noSuchClass"}),
    vds_test::ByName());

TEST_F(ModelTest, ListsFromAFileLineByLine) {
  vds_test::TempDir dir;
  const std::string path = dir.path() + "/attrs";
  std::string long_line;
  for (int i = 0; i < 30; ++i) long_line += "description,";
  long_line += "sn";
  {
    std::ofstream out(path);
    out << "cn,uid\r\n"
        << long_line << "\n\n"
        << "person";
  }
  AttributeName *list = file2anlist(nullptr, path.c_str(), ",");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (AttributeName *a = list; a->an_name.bv_val != nullptr; ++a) names.push_back(Str(a->an_name));
  // The first line gives 2 names, the long one 30 + 1, the blank one none and the last, which has
  // no newline, 1: together 34. The carriage return must go too, or names[1] would be uid with a
  // byte after it.
  ASSERT_EQ(names.size(), 34u);
  EXPECT_EQ(names[0], "cn");
  EXPECT_EQ(names[1], "uid");
  EXPECT_EQ(names[32], "sn");
  EXPECT_EQ(names[33], "person");
  anlist_free(list, 1, nullptr);

  {
    std::ofstream out(path);
    out << "cn\nnoSuch\nsn\n";
  }
  EXPECT_EQ(file2anlist(nullptr, path.c_str(), ","), nullptr);

  const std::string missing = dir.path() + "/missing";
  std::string log = Logged([&] { EXPECT_EQ(file2anlist(nullptr, missing.c_str(), ","), nullptr); });
  EXPECT_THAT(log, HasSubstr("get_attrs_from_file: failed to open attribute list file \"" +
                             missing + "\": No such file or directory\n"));
}

TEST_F(ModelTest, ExpandingClassesKeepsListOrderAndDropsRepeats) {
  ParsedList list("cn,@subentry,person,sn", ",");
  ASSERT_NE(list.get(), nullptr);
  // @subentry is replaced by its attributes, while person stays as a name and also adds those of
  // its class. What the classes add follows the listed names: objectClass and subtreeSpecification
  // from subentry, then seeAlso and description from person. cn and sn are listed already and are
  // not added twice.
  EXPECT_THAT(NamesOf(anlist2attrs(list.get()), true),
              ElementsAre("cn", "person", "sn", "objectClass", "subtreeSpecification", "seeAlso",
                          "description"));
  AttributeName empty[] = {{{0, nullptr}, nullptr, 0, nullptr}};
  EXPECT_EQ(anlist2attrs(empty), nullptr);
  EXPECT_EQ(anlist2attrs(nullptr), nullptr);
}

TEST_F(ModelTest, NamesAsTextArrays) {
  ParsedList list("cn,Person", ",");
  // With 0 the array borrows the list's own strings, so they must not be freed through it and it
  // is of no use once the list is gone. With 1 the strings are copies, and ldap_charray_free may
  // take them with the array.
  char **shared = anlist2charray_x(list.get(), 0, memctx_);
  EXPECT_THAT(NamesOf(shared, false), ElementsAre("cn", "Person"));
  EXPECT_EQ(shared[0], list.get()[0].an_name.bv_val);
  char **copies = anlist2charray(list.get(), 1);
  EXPECT_THAT(NamesOf(copies, false), ElementsAre("cn", "Person"));
  EXPECT_NE(copies[1], list.get()[1].an_name.bv_val);
  ldap_charray_free(copies);
  EXPECT_EQ(anlist2charray(nullptr, 0), nullptr);

  berval person = Bv("PERSON"), per = Bv("Per");
  // an_find ignores case but wants the whole name: PERSON finds Person, and its first three
  // letters find nothing.
  EXPECT_EQ(an_find(list.get(), &person), 1);
  EXPECT_EQ(an_find(list.get(), &per), 0);
  EXPECT_EQ(an_find(nullptr, &person), 0);
}

}  // namespace
