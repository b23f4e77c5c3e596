// Attribute descriptions: names with options resolving to shared records, the option errors,
// the catch-all and temporary records, subtype tests and the table of defined options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::Str;
using ::testing::HasSubstr;

// The text is empty on success, so a test can compare it without looking at rc first.
struct Resolved {
  int rc;
  std::string text;
};

// Both results start as null, so a failure that sets neither gives a null record and an empty
// text. The name is a string_view and keeps its length, so a name with a NUL inside reaches
// vds_bv2ad whole.
Resolved Resolve(std::string_view name, AttributeDescription **out = nullptr) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  berval bv = Bv(name);
  const int rc = vds_bv2ad(&bv, &ad, &text);
  if (out != nullptr) *out = ad;
  return {rc, rc != 0 && text != nullptr ? text : ""};
}

// Returns the descriptions in list order, head first. Tests compare the result by pointer, so it
// shows which records exist and also where each was inserted.
std::vector<AttributeDescription *> ListOf(AttributeType *at) {
  std::vector<AttributeDescription *> list;
  for (AttributeDescription *d = at->sat_ad.load(); d != nullptr; d = d->ad_next.load()) {
    list.push_back(d);
  }
  return list;
}

// Tags lang-aa, lang-ab, ... of seven characters, or with a longer tail.
std::string ManyTags(int count, int tail = 2) {
  // Each tag writes i in base 16 with the letters a to p, tail letters long. With tail 2, i = 17
  // gives the digits 1 and 1, so the tag is lang-bb; i = 127 gives lang-hp. Tags stay distinct
  // while i is below 16 to the power of tail, which matters because repeated tags are folded into
  // one.
  std::string text = "cn";
  for (int i = 0; i < count; ++i) {
    std::string tag = "lang-";
    for (int k = tail - 1; k >= 0; --k) tag += static_cast<char>('a' + (i >> (4 * k)) % 16);
    text += ";" + tag;
  }
  return text;
}

struct NameCase {
  const char *name;
  const char *text;
  const char *same_as;  // another text that gives the same record
  // The spelling the record must carry: the type name as the schema writes it, then the options in
  // lower case, sorted and without repeats.
  const char *canonical;
  // The tagging options alone. The option binary shows up in the canonical name and in the flags,
  // but not here.
  const char *tags;
  std::uint32_t flags;
};
using Names = ModelTable<NameCase>;

TEST_P(Names, ResolveToOneSharedRecord) {
  const NameCase &c = GetParam();
  AttributeDescription *ad = nullptr;
  ASSERT_EQ(Resolve(c.text, &ad).rc, 0);
  EXPECT_EQ(Str(ad->ad_name), c.canonical);
  // The name must be NUL-terminated as well as counted, so that it can also be read as a C string.
  EXPECT_EQ(ad->ad_name.bv_val[ad->ad_name.bv_len], '\0');
  EXPECT_EQ(Str(ad->ad_tags), c.tags);
  EXPECT_EQ(ad->ad_flags, c.flags);
  // Records of defined types are numbered from 1 up; undefined and temporary ones carry index 0.
  EXPECT_GT(ad->ad_index, 0u);
  AttributeDescription *other = nullptr;
  ASSERT_EQ(Resolve(c.same_as, &other).rc, 0);
  // Comparing pointers, not names, proves that differing spellings share one record instead of
  // getting equal copies.
  EXPECT_EQ(other, ad);
  AttributeDescription *again = nullptr;
  ASSERT_EQ(Resolve(c.text, &again).rc, 0);
  EXPECT_EQ(again, ad);
}

// The range rows end an option in a hyphen, which sets VDS_DESC_TAG_RANGE on the whole
// description. In the binary rows the order in the name is alphabetical, so binary comes before
// lang-en wherever the client wrote it.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, Names,
    ::testing::Values(
        NameCase{"plain", "cn", "CN", "cn", "", 0},
        NameCase{"by_other_name_and_oid", "commonName", "2.5.4.3", "cn", "", 0},
        NameCase{"one_tag", "cn;lang-EN", "CN;lang-en", "cn;lang-en", "lang-en", 0},
        NameCase{"repeated_tag", "cn;lang-en;LANG-EN", "cn;lang-en", "cn;lang-en", "lang-en", 0},
        NameCase{"tags_in_both_orders", "cn;lang-en;lang-de", "CN;Lang-De;lang-EN",
                 "cn;lang-de;lang-en", "lang-de;lang-en", 0},
        NameCase{"shorter_tag_first", "cn;lang-en-us;lang-en", "cn;lang-en;lang-en-us",
                 "cn;lang-en;lang-en-us", "lang-en;lang-en-us", 0},
        NameCase{"range_tag", "cn;lang-", "cn;LANG-", "cn;lang-", "lang-", VDS_DESC_TAG_RANGE},
        NameCase{"long_tag", "cn;lang-xx-yy", "cn;lang-XX-YY", "cn;lang-xx-yy", "lang-xx-yy", 0},
        NameCase{"binary", "userCertificate;binary", "USERCERTIFICATE;BINARY",
                 "userCertificate;binary", "", VDS_DESC_BINARY},
        NameCase{"binary_among_tags", "userCertificate;lang-en;binary",
                 "usercertificate;Binary;LANG-en", "userCertificate;binary;lang-en", "lang-en",
                 VDS_DESC_BINARY},
        NameCase{"binary_with_range_tag", "userCertificate;lang-;binary",
                 "userCertificate;binary;lang-", "userCertificate;binary;lang-", "lang-",
                 VDS_DESC_BINARY | VDS_DESC_TAG_RANGE}),
    vds_test::ByName());

struct ErrorCase {
  const char *name;
  // A std::string rather than a literal because the two length cases are built by ManyTags.
  std::string text;
  const char *message;
};
using Errors = ModelTable<ErrorCase>;

TEST_P(Errors, FailWithTheirTextAndCreateNothing) {
  const ErrorCase &c = GetParam();
  // The list of cn is taken before and after the call, so a record left behind by a half-finished
  // parse of a cn name would show up as a difference.
  const std::vector<AttributeDescription *> before = ListOf(at_find("cn"));
  const Resolved r = Resolve(c.text);
  // 17 is the LDAP result code undefinedAttributeType; malformed names get it as well as unknown
  // ones.
  EXPECT_EQ(r.rc, 17);
  EXPECT_EQ(r.text, c.message);
  EXPECT_EQ(ListOf(at_find("cn")), before);
}

// The last two rows pass different limits. 129 tags are one more than the count allows, while 128
// tags of eight characters respect the count but take 128 * 9 = 1152 characters with separators,
// over the 1024 allowed. The lone option lang fails because the defined prefix is lang- with its
// hyphen.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, Errors,
    ::testing::Values(
        ErrorCase{"empty", "", "empty AttributeDescription"},
        ErrorCase{"leading_hyphen", "-cn",
                  "AttributeDescription contains inappropriate characters"},
        ErrorCase{"space", "c n", "AttributeDescription contains inappropriate characters"},
        ErrorCase{"equals_without_range_option", "cn;x=1",
                  "AttributeDescription contains inappropriate characters"},
        ErrorCase{"undefined_type", "noSuchType;lang-en", "attribute type undefined"},
        ErrorCase{"operational_with_tag", "createTimestamp;lang-en",
                  "operational attribute with options undefined"},
        ErrorCase{"operational_with_binary", "createTimestamp;binary",
                  "operational attribute with options undefined"},
        ErrorCase{"trailing_semicolon", "cn;", "zero length option is invalid"},
        ErrorCase{"empty_option", "cn;;lang-en", "zero length option is invalid"},
        ErrorCase{"empty_option_after_tags", "cn;lang-en;lang-de;",
                  "zero length option is invalid"},
        ErrorCase{"binary_twice", "userCertificate;binary;BINARY",
                  "option \"binary\" specified multiple times"},
        ErrorCase{"binary_on_string_type", "cn;binary",
                  "option \"binary\" not supported with type"},
        ErrorCase{"undefined_option", "cn;x-foo", "unrecognized option"},
        ErrorCase{"option_named_like_prefix", "cn;lang", "unrecognized option"},
        ErrorCase{"tag_129", ManyTags(129), "too many tagging options"},
        ErrorCase{"tags_of_eight_characters", ManyTags(128, 3), "tagging options too long"}),
    vds_test::ByName());

TEST_F(ModelTest, TheLongestTagTextIsAccepted) {
  // 128 tags of seven characters with their separators count exactly 1024.
  AttributeDescription *ad = nullptr;
  ASSERT_EQ(Resolve(ManyTags(128), &ad).rc, 0);
  // The stored tags have no leading separator: 128 * 7 characters plus 127 semicolons make 1023.
  EXPECT_EQ(ad->ad_tags.bv_len, 1023u);
  // Two characters for cn, one semicolon, then the tags: 1026 in all.
  EXPECT_EQ(ad->ad_name.bv_len, 2 + 1 + 1023u);
}

TEST_F(ModelTest, TheListHeadIsThePlainDescription) {
  // A type registered as configured has no description yet.
  int code = 0;
  const char *err = nullptr;
  LDAPAttributeType *def = ldap_str2attributetype("( 1.3.6.1.4.1.99999.1.8 NAME 'nick' SUP name )",
                                                  &code, &err, LDAP_SCHEMA_LENIENT);
  ASSERT_NE(def, nullptr);
  AttributeType *nick = nullptr;
  ASSERT_EQ(at_add(def, 1, &nick, nullptr, &err), 0);
  // This frees the definition structure itself and not the strings it points to; nick stays in use
  // below.
  ldap_memfree(def);
  ASSERT_EQ(nick->sat_ad.load(), nullptr);

  AttributeDescription *tagged = Ad("nick;lang-en");
  // With no plain description yet, a tagged one may stand at the head of the list.
  EXPECT_EQ(ListOf(nick), (std::vector<AttributeDescription *>{tagged}));
  AttributeDescription *plain = Ad("nick");
  // The plain description points at the type's own canonical name instead of holding a copy, hence
  // the comparison of addresses.
  EXPECT_EQ(plain->ad_name.bv_val, nick->sat_cname.bv_val);
  AttributeDescription *other = Ad("nick;lang-de");
  // The plain record takes the head although it was made second, and a later tagged record goes in
  // right behind it. List order therefore differs from the index order checked next.
  EXPECT_EQ(ListOf(nick), (std::vector<AttributeDescription *>{plain, other, tagged}));
  // Numbered in creation order.
  EXPECT_LT(tagged->ad_index, plain->ad_index);
  EXPECT_LT(plain->ad_index, other->ad_index);
}

TEST_F(ModelTest, FindsTaggedDescriptionsByTheirTags) {
  AttributeDescription *both = Ad("cn;lang-en;lang-de");
  AttributeDescription *one = Ad("cn;lang-en");
  // The tags are given in sorted order, as the record stores them, though the description was
  // asked for with lang-en first. Case does not matter.
  berval tags = Bv("LANG-DE;lang-en"), single = Bv("lang-en"), none = Bv("lang-fr");
  EXPECT_EQ(ad_find_tags(at_find("cn"), &tags), both);
  EXPECT_EQ(ad_find_tags(at_find("cn"), &single), one);
  // No description of cn with lang-fr was made in this test, and the lookup reports NULL instead
  // of making one.
  EXPECT_EQ(ad_find_tags(at_find("cn"), &none), nullptr);
}

TEST_F(ModelTest, RulesByUsage) {
  AttributeDescription *opaque = Ad("opaque");
  // A usage of 0 selects the equality rule, the same answer as VDS_MR_EQUALITY.
  EXPECT_EQ(ad_mr(opaque, 0), mr_find("octetStringMatch"));
  EXPECT_EQ(ad_mr(opaque, VDS_MR_EQUALITY), mr_find("octetStringMatch"));
  // With no approximate rule of its own, the type answers with its equality rule.
  EXPECT_EQ(ad_mr(opaque, VDS_MR_EQUALITY_APPROX), mr_find("octetStringMatch"));
  EXPECT_EQ(ad_mr(opaque, VDS_MR_ORDERING), mr_find("octetStringOrderingMatch"));
  EXPECT_EQ(ad_mr(Ad("cn"), VDS_MR_SUBSTR_ANY), mr_find("caseIgnoreSubstringsMatch"));
  // A type without a substring rule gives NULL, so callers must be ready for it.
  EXPECT_EQ(ad_mr(opaque, VDS_MR_SUBSTR), nullptr);
}

struct KeystringCase {
  const char *name;
  const char *text;
  // 0 accepts the text, 1 refuses it.
  int rc;
};
using Keystrings = ModelTable<KeystringCase>;

TEST_P(Keystrings, DescriptionCharacters) {
  berval bv = Bv(GetParam().text);
  EXPECT_EQ(ad_keystring(&bv), GetParam().rc);
}

// This looks at characters alone and does not consult the option table: x.y passes here although
// no such option is defined by default.
INSTANTIATE_TEST_SUITE_P(
    Texts, Keystrings,
    ::testing::Values(KeystringCase{"name", "cn", 0}, KeystringCase{"oid", "2.5.4.3", 0},
                      KeystringCase{"options", "cn;lang-en;x.y", 0},
                      KeystringCase{"leading_hyphen", "-cn", 1},
                      KeystringCase{"leading_semicolon", ";cn", 1}, KeystringCase{"star", "*", 1},
                      KeystringCase{"equals", "cn;x=", 1}, KeystringCase{"underscore", "c_n", 1},
                      KeystringCase{"empty", "", 1}),
    vds_test::ByName());

// ---- Subtypes ----------------------------------------------------------------------------------

struct SubtypeCase {
  const char *name;
  const char *sub;
  const char *super;
  // The exact return value, 1 or 0, since the test compares for equality.
  int is_subtype;
};
using Subtypes = ModelTable<SubtypeCase>;

TEST_P(Subtypes, ByTypeFlagsAndTags) {
  const SubtypeCase &c = GetParam();
  EXPECT_EQ(is_ad_subtype(Ad(c.sub), Ad(c.super)), c.is_subtype);
}

// Type, flags and tags must all agree for a 1. Each tag of the super side has to be met on the sub
// side, which may carry more: lang-en with lang-de is below lang-de, but not the reverse. A tag
// ending in a hyphen is met by tags that start with it and also by the same text without the
// hyphen, so lang-en- covers both lang-en-us and lang-en. Binary narrows in the same direction as
// a tag.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Subtypes,
    ::testing::Values(
        SubtypeCase{"itself", "cn", "cn", 1},
        SubtypeCase{"tagged_below_supertype", "cn;lang-en", "name", 1},
        SubtypeCase{"subtype", "cn", "name", 1}, SubtypeCase{"supertype", "name", "cn", 0},
        SubtypeCase{"sibling", "sn", "cn", 0},
        SubtypeCase{"range_prefix", "cn;lang-en-us", "cn;lang-en-", 1},
        SubtypeCase{"range_of_itself", "cn;lang-en", "cn;lang-en-", 1},
        SubtypeCase{"language_range", "cn;lang-en", "cn;lang-", 1},
        SubtypeCase{"plain_below_tagged", "cn", "cn;lang-en", 0},
        SubtypeCase{"range_below_tag", "cn;lang-", "cn;lang-en", 0},
        SubtypeCase{"longer_tag_without_range", "cn;lang-en-us", "cn;lang-en", 0},
        SubtypeCase{"more_tags", "cn;lang-en;lang-de", "cn;lang-de", 1},
        SubtypeCase{"fewer_tags", "cn;lang-de", "cn;lang-de;lang-en", 0},
        SubtypeCase{"binary_below_plain", "userCertificate;binary", "userCertificate", 1},
        SubtypeCase{"plain_below_binary", "userCertificate", "userCertificate;binary", 0}),
    vds_test::ByName());

// ---- Names the schema does not define ----------------------------------------------------------

TEST_F(ModelTest, UndefinedNamesGetOneUpperCasedRecordEach) {
  AttributeDescription *ad = nullptr, *again = nullptr;
  const char *text = nullptr;
  // The first request inserts a record, which is logged under its upper-cased name.
  std::string log = Logged([&] { ASSERT_EQ(vds_str2undef_ad("fooBar", &ad, &text, 0), 0); });
  EXPECT_THAT(log, HasSubstr("UNKNOWN attributeDescription \"FOOBAR\" inserted.\n"));
  EXPECT_EQ(Str(ad->ad_name), "FOOBAR");
  EXPECT_EQ(ad->ad_type, &vds_at_undefined);
  EXPECT_EQ(ad->ad_index, 0u);
  EXPECT_EQ(ad->ad_flags, 0u);
  EXPECT_EQ(ad->ad_tags.bv_len, 0u);
  // A spelling that differs only in case finds the existing record, and the empty log confirms
  // that nothing was inserted.
  log = Logged([&] { ASSERT_EQ(vds_str2undef_ad("FOObar", &again, &text, 0), 0); });
  EXPECT_EQ(again, ad);
  EXPECT_EQ(log, "");

  AttributeDescription *proxied = nullptr;
  log = Logged([&] { ASSERT_EQ(vds_str2undef_ad("fooBar", &proxied, &text, VDS_AD_PROXIED), 0); });
  EXPECT_THAT(log, HasSubstr("PROXIED attributeDescription \"FOOBAR\" inserted.\n"));
  // Proxied names live under a catch-all type of their own, so the same name can have one record
  // in each list.
  EXPECT_NE(proxied, ad);
  EXPECT_EQ(proxied->ad_type, &vds_at_proxied);

  AttributeDescription *none = nullptr;
  // A marker value: the empty text expected below can then only come from the call itself, not
  // from a pointer it left alone.
  text = "unset";
  EXPECT_EQ(vds_str2undef_ad("other", &none, &text, VDS_AD_NOINSERT), 17);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(vds_str2undef_ad("", &none, &text, 0), 17);
  EXPECT_STREQ(text, "empty AttributeDescription");
  EXPECT_EQ(vds_str2undef_ad("a b", &none, &text, 0), 17);
  EXPECT_STREQ(text, "AttributeDescription contains inappropriate characters");
  // After the refused and proxied calls the undefined list still holds just the first record.
  EXPECT_EQ(ListOf(&vds_at_undefined), (std::vector<AttributeDescription *>{ad}));
}

// Names that come from clients are looked up without insertion and otherwise get a temporary
// record in the operation's memory: however many a client sends, the process keeps none.
TEST_F(ModelTest, ClientNamesNeverGrowTheCatchAllLists) {
  for (int i = 0; i < 100; ++i) {
    const std::string name = "client" + std::to_string(i);
    berval bv = Bv(name);
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    ASSERT_NE(vds_bv2ad(&bv, &ad, &text), 0);
    // NOINSERT turns the lookup of an unknown name into an error, so the proxied list gains no
    // record either.
    ASSERT_NE(vds_bv2undef_ad(&bv, &ad, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT), 0);
    AttributeDescription *tmp = vds_bv2tmp_ad(&bv, memctx_);
    // A temporary record keeps the client's spelling, while an inserted undefined one is
    // upper-cased.
    EXPECT_EQ(Str(tmp->ad_name), name);
    EXPECT_EQ(tmp->ad_flags, VDS_DESC_TEMPORARY);
    EXPECT_EQ(tmp->ad_type, &vds_at_undefined);
    EXPECT_EQ(tmp->ad_next.load(), nullptr);
    EXPECT_EQ(tmp->ad_index, 0u);
    // The record was allocated from the operation memory, so it goes away with that memory and
    // nobody has to unlink it from a list.
    EXPECT_EQ(vds_sl_context(tmp), memctx_);
    // An unknown type in a DN is refused without a record being made.
    const std::string dn = name + "=x,dc=y";
    berval dnbv = Bv(dn);
    // 21 is the LDAP result code invalidAttributeSyntax.
    EXPECT_EQ(dnValidate(nullptr, &dnbv), 21);
  }
  EXPECT_EQ(vds_at_undefined.sat_ad.load(), nullptr);
  EXPECT_EQ(vds_at_proxied.sat_ad.load(), nullptr);
}

// Promotion changes the record in place: code that already holds the pointer sees the new type and
// the schema's spelling, where the name was NICKNAME before. Lookups by the new type then give the
// same pointer, and the catch-all list no longer contains it.
TEST_F(ModelTest, RegisteringATypePromotesItsUndefinedDescriptions) {
  AttributeDescription *held = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(vds_str2undef_ad("nickName", &held, &text, 0), 0);
  ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.9 NAME 'nickName' SUP name )", nullptr, 0), 0);
  EXPECT_EQ(held->ad_type, at_find("nickName"));
  EXPECT_EQ(Str(held->ad_name), "nickName");
  EXPECT_EQ(Ad("nickname"), held);
  EXPECT_EQ(vds_at_undefined.sat_ad.load(), nullptr);
}

// A thread keeps the names without options it resolved last: taken again, in any order and
// among names that share its keeping, each gives the record its first resolution gave, and a
// kept name follows its type out of the index and back in as another record.
TEST_F(ModelTest, NamesResolvedAgainFollowTheTypeIndex) {
  // The last name is built with an explicit length of 4; from the bare literal the string would
  // end at the NUL and resolve as cn.
  const std::vector<std::string> names = {"cn", "CN", "commonName", "2.5.4.3", "name",
                                          "objectClass", "userCertificate", "cn;lang-en",
                                          "userCertificate;binary", "notAType",
                                          std::string("cn\0x", 4)};
  std::vector<AttributeDescription *> first;
  std::vector<int> first_rc;
  // The first pass records the code and the pointer for each name, failures included, and later
  // passes must repeat both.
  for (const std::string &n : names) {
    AttributeDescription *ad = nullptr;
    first_rc.push_back(Resolve(n, &ad).rc);
    first.push_back(ad);
  }
  EXPECT_EQ(first[0], first[2]);
  EXPECT_NE(first_rc[9], 0);     // no such type
  EXPECT_NE(first_rc.back(), 0);  // no description holds a NUL
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // With 11 names, stepping by 5 visits each name once a round because 5 and 11 share no
      // factor. Round 0 takes 0, 5, 10, 4, 9, 3 and so on; each later round starts one further on,
      // so neighbours in the sequence stay mixed.
      const std::size_t k = (i * 5 + round) % names.size();
      AttributeDescription *ad = nullptr;
      EXPECT_EQ(Resolve(names[k], &ad).rc, first_rc[k]) << names[k];
      EXPECT_EQ(ad, first[k]) << names[k] << " round " << round;
    }
  }

  AttributeDescription *probe = nullptr;
  ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.92 NAME 'probeName' SUP name )", &probe, 0), 0);
  AttributeDescription *kept = nullptr;
  ASSERT_EQ(Resolve("probeName", &kept).rc, 0);
  EXPECT_EQ(kept, probe);
  // The name was resolved just before, so a thread that kept it must notice that its type has left
  // the index; otherwise the next lookup would return a record of a deleted type.
  at_delete(probe->ad_type);
  EXPECT_EQ(Resolve("probeName").text, "attribute type undefined");
  AttributeDescription *again = nullptr;
  ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.93 NAME 'probeName' SUP name )", &again, 0), 0);
  AttributeDescription *found = nullptr;
  ASSERT_EQ(Resolve("probeName", &found).rc, 0);
  // The new type has the same name but another OID, and the lookup must give its record rather
  // than anything remembered from the deleted one.
  EXPECT_EQ(found, again);
  EXPECT_EQ(found->ad_type, at_find("probeName"));
}

// ---- Defined options ---------------------------------------------------------------------------

// Keeps the default option table and restores it after each test.
class Options : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Saves the pointer and the count, not a copy, so the default table must stay untouched while
    // a test defines its own options.
    saved_ = ad_options;
    saved_count_ = ad_option_count;
  }
  void TearDown() override {
    // A changed pointer means the test built its own table, whose names and array came from the
    // heap. When it is unchanged, the table is still the default and must not be freed.
    if (ad_options != saved_) {
      for (int i = 0; i < ad_option_count; ++i) ch_free(ad_options[i].ao_name.bv_val);
      ch_free(ad_options);
    }
    ad_options = saved_;
    ad_option_count = saved_count_;
    // Defining an option that ends in an equals sign sets this global; left at 1 it would let
    // later tests accept names such as cn;x=1.
    ad_range_option = 0;
    ModelTest::TearDown();
  }

  // The file name and line number are fixed because the log messages quote them.
  static int Define(const char *name) { return ad_define_option(name, "slapd.conf", 7); }

  static std::vector<std::string> Table() {
    BervalArray vals = nullptr;
    // The array ends at an entry whose bv_val is null and belongs to the caller. The names are
    // copied into strings before it is freed.
    ad_unparse_options(&vals);
    std::vector<std::string> names;
    for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v) names.push_back(Str(*v));
    ber_bvarray_free(vals);
    return names;
  }

  AttributeOption *saved_ = nullptr;
  int saved_count_ = 0;
};

TEST_F(Options, TheFirstDefinitionReplacesTheDefault) {
  EXPECT_EQ(Table(), (std::vector<std::string>{"lang-"}));
  EXPECT_EQ(Resolve("cn;lang-en").rc, 0);
  EXPECT_EQ(Resolve("cn;x-foo").text, "unrecognized option");
  // A null name succeeds without adding a row. Once x- is defined, it stands alone in the table
  // and lang- is no longer accepted.
  ASSERT_EQ(Define(nullptr), 0);
  ASSERT_EQ(Define("x-"), 0);
  EXPECT_EQ(Table(), (std::vector<std::string>{"x-"}));
  EXPECT_EQ(Resolve("cn;x-foo").rc, 0);
  EXPECT_EQ(Resolve("cn;lang-de").text, "unrecognized option");
}

TEST_F(Options, TableStaysSortedAndRefusesConflicts) {
  ASSERT_EQ(Define(nullptr), 0);
  ASSERT_EQ(Define("x-foo"), 0);
  // x- would also admit the x-foo already in the table, so the definition is refused with 1 and
  // the table stays as it was.
  std::string log = Logged([] { EXPECT_EQ(Define("x-"), 1); });
  // The search skips whatever precedes the file name in the log line, so the rest can be compared
  // exactly.
  EXPECT_EQ(log.substr(log.find("slapd.conf")),
            "slapd.conf: line 7: option \"x-\" overrides previous option\n");
  EXPECT_EQ(Table(), (std::vector<std::string>{"x-foo"}));
  ASSERT_EQ(Define("B-"), 0);
  ASSERT_EQ(Define("a-"), 0);
  ASSERT_EQ(Define("c"), 0);
  // Sorted without regard to case, while each name keeps the spelling it was defined with: B-
  // stands between a- and c.
  EXPECT_EQ(Table(), (std::vector<std::string>{"a-", "B-", "c", "x-foo"}));
  EXPECT_EQ(Resolve("cn;C").rc, 0);
  // An option without a trailing hyphen admits its own name only, so c does not cover cc, whereas
  // B- does cover b-x.
  EXPECT_EQ(Resolve("cn;cc").text, "unrecognized option");
  EXPECT_EQ(Resolve("cn;b-x").rc, 0);

  // The first row clashes with no equal name but with the prefix B-, and BINARY is taken although
  // it has no row in the table. An equals sign is refused at the start and in the middle; at the
  // end it marks a range option.
  struct Row {
    const char *name;
    const char *message;
  } rows[] = {{"b-y", "option \"b-y\" is already defined"},
              {"BINARY", "option \"BINARY\" is already defined"},
              {"x-foo", "option \"x-foo\" is already defined"},
              {"x_y", "illegal option name \"x_y\""},
              {"=x", "illegal option name \"=x\""},
              {"a=b", "illegal option name \"a=b\""},
              {"", "illegal option name \"\""}};
  for (const Row &r : rows) {
    log = Logged([&] { EXPECT_EQ(Define(r.name), 1) << r.name; });
    EXPECT_THAT(log, HasSubstr(std::string("slapd.conf: line 7: ") + r.message + "\n"));
  }
  EXPECT_EQ(Table(), (std::vector<std::string>{"a-", "B-", "c", "x-foo"}));
}

TEST_F(Options, BinarySortsAmongTheTags) {
  ASSERT_EQ(Define(nullptr), 0);
  for (const char *name : {"lang-", "x-", "a-"}) ASSERT_EQ(Define(name), 0);
  // The position of binary depends on the tags around it: a-x sorts before it, lang-en and x-b
  // after it.
  struct Row {
    const char *text;
    const char *canonical;
    const char *tags;
  } rows[] = {
      {"userCertificate;x-B;lang-EN;binary", "userCertificate;binary;lang-en;x-b", "lang-en;x-b"},
      {"userCertificate;lang-en;a-x;binary", "userCertificate;a-x;binary;lang-en", "a-x;lang-en"},
      {"userCertificate;binary;A-X", "userCertificate;a-x;binary", "a-x"},
  };
  for (const Row &r : rows) {
    AttributeDescription *ad = nullptr;
    ASSERT_EQ(Resolve(r.text, &ad).rc, 0) << r.text;
    EXPECT_EQ(Str(ad->ad_name), r.canonical);
    EXPECT_EQ(Str(ad->ad_tags), r.tags);
    // In the last row binary follows the tag in the name, so the tags cannot be read as the tail
    // of the name; they need their own terminator.
    EXPECT_EQ(ad->ad_tags.bv_val[ad->ad_tags.bv_len], '\0');
  }
}

TEST_F(Options, AnOptionEndingInEqualsAllowsRanges) {
  ASSERT_EQ(Define(nullptr), 0);
  ASSERT_EQ(Define("x="), 0);
  // Without this flag an equals sign in a description counts as an inappropriate character, as the
  // error table above expects for cn;x=1.
  EXPECT_EQ(ad_range_option, 1);
  AttributeDescription *ad = nullptr;
  ASSERT_EQ(Resolve("cn;x=", &ad).rc, 0);
  EXPECT_EQ(ad->ad_flags, VDS_DESC_TAG_RANGE);
  ASSERT_EQ(Resolve("cn;X=5", &ad).rc, 0);
  // Only the bare x= stands for a range; with a value after the equals sign it is an ordinary tag,
  // folded to lower case.
  EXPECT_EQ(ad->ad_flags, 0u);
  EXPECT_EQ(Str(ad->ad_name), "cn;x=5");
}

TEST_F(Options, FindsTheAdmittingRow) {
  ASSERT_EQ(Define(nullptr), 0);
  for (const char *name : {"b", "d-", "f-g", "h"}) ASSERT_EQ(Define(name), 0);
  // The rows probe both ends of the sorted table, with a before the first name and z after the
  // last, and near misses around each match. d- admits d-x-y but not the shorter d, and f-g, which
  // ends in no hyphen, admits neither f- nor f-gh.
  struct Row {
    const char *text;
    const char *row;  // nullptr: none
  } rows[] = {{"b", "b"},      {"B", "b"},     {"bb", nullptr}, {"d-", "d-"},
              {"d-x-y", "d-"}, {"d", nullptr}, {"f-g", "f-g"},  {"f-gh", nullptr},
              {"f-", nullptr}, {"h", "h"},     {"a", nullptr},  {"z", nullptr}};
  for (const Row &r : rows) {
    AttributeOption *found =
        ad_find_option_definition(r.text, static_cast<int>(std::strlen(r.text)));
    if (r.row == nullptr) {
      EXPECT_EQ(found, nullptr) << r.text;
    } else {
      // ASSERT stops the test here, because the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << r.text;
      EXPECT_EQ(Str(found->ao_name), r.row);
    }
  }
}

}  // namespace
