// Entries as LDIF text: parsing one content record into an entry (DN forms, grouping of the
// lines of one type, normalized values, the tool-mode syntax check) with every reason a record
// is refused, and writing an entry into the shared output buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_mode.h"
#include "case_name.h"
#include "model/entry_ldif.h"
#include "model_fixture.h"

namespace {

using model_test::ModelTable;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Str;
using model_test::Texts;
using Strings = std::vector<std::string>;

// An attribute of a parsed entry: its description's name and its values in both forms.
struct Parsed {
  std::string name;
  Strings vals;
  Strings nvals;  // empty: the same array as vals
  bool operator==(const Parsed &) const = default;
};

std::vector<Parsed> AttributesOf(Entry *e) {
  std::vector<Parsed> out;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    out.push_back({Str(a->a_desc->ad_name), Texts(a->a_vals),
                   a->a_nvals == a->a_vals ? Strings{} : Texts(a->a_nvals)});
  }
  return out;
}

class Ldif : public ModelTest {
 protected:
  // Parses a copy of the text (the parser writes into it) and keeps the entry to free it.
  Entry *Parse(const std::string &text, int grouping = 1) {
    std::string copy = text;
    Entry *e = str2entry2(copy.data(), grouping);
    if (e != nullptr) entries_.push_back(e);
    return e;
  }

  void TearDown() override {
    for (Entry *e : entries_) entry_free(e);
    ModelTest::TearDown();
  }

  std::vector<Entry *> entries_;
};

template <class Case>
class LdifTable : public Ldif, public ::testing::WithParamInterface<Case> {};

TEST_F(Ldif, RecordGivesBothDnFormsAndNormalizedValues) {
  Entry *e = Parse(
      "dn: CN=Some One , O=Example\n"
      "objectClass: person\n"
      "cn: Some  One\n"
      "cn:: U09NRSBvbmU=\n"  // "SOME one"
      "uidNumber: 42\n"
      "\n"
      "dn: cn=next record\n");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->e_id, NOID);
  EXPECT_EQ(Str(e->e_name), "cn=Some One,o=Example");
  EXPECT_EQ(Str(e->e_nname), "cn=some one,o=example");
  EXPECT_EQ(AttributesOf(e),
            (std::vector<Parsed>{{"objectClass", {"person"}, {}},
                                 {"cn", {"Some  One", "SOME one"}, {"some one", "some one"}},
                                 {"uidNumber", {"42"}, {}}}));
}

TEST_F(Ldif, DnLineIsFoundInAnyCaseAndAnywhere) {
  Entry *e = Parse("cn: a\nDN: cn=a\nsn: b\n");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Str(e->e_name), "cn=a");
  EXPECT_EQ(AttributesOf(e), (std::vector<Parsed>{{"cn", {"a"}, {"a"}}, {"sn", {"b"}, {"b"}}}));
  // An empty DN is a DN.
  Entry *root = Parse("dn:\nobjectClass: top\n");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->e_name.bv_len, 0u);
  EXPECT_NE(root->e_name.bv_val, nullptr);
}

// The text has one line fewer than the parser counts when its last line lacks a newline; the
// DN line gives its position up, so only a DN line that is itself the last line runs past.
struct EndCase {
  const char *name;
  const char *text;
  bool accepted;
};
using LastLines = LdifTable<EndCase>;

TEST_P(LastLines, WithoutNewlineFitWhenTheDnLineComesFirst) {
  const EndCase &c = GetParam();
  Entry *e = nullptr;
  const std::string log = Logged([&] { e = Parse(c.text); });
  EXPECT_EQ(e != nullptr, c.accepted) << log;
  const bool ran_past = log.find("<= str2entry ran past end of entry\n") != std::string::npos;
  EXPECT_EQ(ran_past, !c.accepted) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Records, LastLines,
    ::testing::Values(EndCase{"dn_first", "dn: cn=a\ncn: a", true},
                      EndCase{"dn_first_with_newline", "dn: cn=a\ncn: a\n", true},
                      EndCase{"dn_last", "cn: a\ndn: cn=a", false},
                      EndCase{"lone_dn", "dn: cn=a", false},
                      EndCase{"lone_dn_with_newline", "dn: cn=a\n", true}),
    vds_test::ByName());

TEST_F(Ldif, GroupingBringsLinesOfATypeTogether) {
  const std::string text = "dn: cn=a\ncn: a\nsn: s\nCN: b\ndescription: d\ncn: c\n";
  Entry *grouped = Parse(text, 1);
  ASSERT_NE(grouped, nullptr);
  EXPECT_EQ(AttributesOf(grouped), (std::vector<Parsed>{{"cn", {"a", "b", "c"}, {"a", "b", "c"}},
                                                        {"sn", {"s"}, {"s"}},
                                                        {"description", {"d"}, {"d"}}}));
  // Without grouping, lines of a type that are apart make separate attributes.
  Entry *apart = Parse(text, 0);
  ASSERT_NE(apart, nullptr);
  EXPECT_EQ(AttributesOf(apart),
            (std::vector<Parsed>{{"cn", {"a"}, {"a"}},
                                 {"sn", {"s"}, {"s"}},
                                 {"cn", {"b"}, {"b"}},
                                 {"description", {"d"}, {"d"}},
                                 {"cn", {"c"}, {"c"}}}));
  // Lines are grouped by the type text as written: a synonym joins the attribute it follows
  // but is not moved to it.
  Entry *synonym = Parse("dn: cn=a\ncn: a\ncommonName: b\nsn: s\ncommonName: c\n", 1);
  ASSERT_NE(synonym, nullptr);
  EXPECT_EQ(AttributesOf(synonym), (std::vector<Parsed>{{"cn", {"a", "b", "c"}, {"a", "b", "c"}},
                                                        {"sn", {"s"}, {"s"}}}));
}

TEST_F(Ldif, SortedTypesAreSortedAndOrderedValuesKeepTheirPrefixes) {
  Entry *e = Parse("dn: cn=a\nsortedName: c\nsortedName: A\nsortedName: b\norderedName: {1}X\n");
  ASSERT_NE(e, nullptr);
  Attribute *sorted = e->e_attrs;
  EXPECT_EQ(Texts(sorted->a_nvals), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Texts(sorted->a_vals), (Strings{"A", "b", "c"}));
  EXPECT_EQ(sorted->a_bits & ATTR_SORTED, ATTR_SORTED);
  EXPECT_EQ(Texts(sorted->a_link->a_nvals), (Strings{"{1}x"}));
}

TEST_F(Ldif, UndefinedTypesAreKeptInServerModeOnly) {
  Entry *e = nullptr;
  std::string log = Logged([&] { e = Parse("dn: cn=a\nfooBar: x\n"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->e_attrs->a_desc->ad_type, &vds_at_undefined);
  EXPECT_NE(log.find("<= str2entry: str2ad(fooBar): "), std::string::npos) << log;

  vdsMode = VDS_TOOL_MODE;
  log = Logged([&] { e = Parse("dn: cn=a\nfooBar: x\n"); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(log.find("<= str2entry: str2ad(fooBar): "), std::string::npos) << log;
}

TEST_F(Ldif, ToolModeChecksAndPrettiesValues) {
  const std::string text = "dn: cn=a\nseeAlso: CN=X , O=Y\nuidNumber: 12\n";
  vdsMode = VDS_TOOL_MODE;
  Entry *e = Parse(text);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AttributesOf(e), (std::vector<Parsed>{{"seeAlso", {"cn=X,o=Y"}, {"cn=x,o=y"}},
                                                  {"uidNumber", {"12"}, {}}}));

  // A value its syntax refuses fails the record in tool mode and is taken in server mode.
  const std::string bad = "dn: cn=a\nuidNumber: 1\nuidNumber: twelve\n";
  std::string log = Logged([&] { e = Parse(bad); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(log.find("str2entry: invalid value for attributeType uidNumber #1 (syntax "
                     "1.3.6.1.4.1.1466.115.121.1.27)\n"),
            std::string::npos)
      << log;
  vdsMode = VDS_SERVER_MODE;
  e = Parse(bad);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Texts(e->e_attrs->a_vals), (Strings{"1", "twelve"}));
}

// Records that are refused, each with the line it logs (at the level the case gives).
struct RefusalCase {
  const char *name;
  const char *text;
  bool tool_mode;
  const char *logged;
};
using Refusals = LdifTable<RefusalCase>;

TEST_P(Refusals, AreLoggedAndFreed) {
  const RefusalCase &c = GetParam();
  if (c.tool_mode) vdsMode = VDS_TOOL_MODE;
  Entry *e = reinterpret_cast<Entry *>(1);
  const std::string log = Logged([&] { e = Parse(c.text); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Records, Refusals,
    ::testing::Values(
        RefusalCase{"no_dn", "cn: a\nsn: b\n", false, "str2entry: entry -1 has no dn\n"},
        RefusalCase{"empty_text", "", false, "str2entry: entry -1 has no dn\n"},
        RefusalCase{"two_dns", "dn: cn=a\ncn: a\nDn: cn=b\n", false,
                    "str2entry: entry -1 has multiple DNs \"cn=a\" and \"cn=b\"\n"},
        RefusalCase{"invalid_dn", "dn: not a dn\ncn: a\n", false,
                    "str2entry: entry -1 has invalid DN \"not a dn\"\n"},
        RefusalCase{"ran_past_the_end", "cn: a\ndn: cn=a", false,
                    "<= str2entry ran past end of entry\n"},
        // A line without a colon keeps its position with no type, which no description fits.
        RefusalCase{"line_without_colon", "dn: cn=a\ncn: a\njunk\n", false,
                    "<= str2entry NULL (parse_line)\n"},
        RefusalCase{"line_without_colon_no_type", "dn: cn=a\ncn: a\njunk\n", false,
                    "<= str2entry: vds_str2undef_ad(): "},
        RefusalCase{"type_not_even_undefined", "dn: cn=a\nfoo!bar: x\n", false,
                    "<= str2entry: vds_str2undef_ad(foo!bar): "},
        RefusalCase{"undefined_type_in_tool_mode", "dn: cn=a\nfooBar: x\n", true,
                    "<= str2entry: str2ad(fooBar): attribute type undefined\n"},
        RefusalCase{"binary_transfer_required", "dn: cn=a\nuserCertificate: x\n", false,
                    "str2entry: attributeType userCertificate #0: needs ';binary' transfer as "
                    "per syntax 1.3.6.1.4.1.1466.115.121.1.8\n"},
        RefusalCase{"sorted_value_twice", "dn: cn=a\nsortedName: a\nsortedName: b\n"
                    "sortedName: A\ncn: x\n", false,
                    "str2entry: attributeType sortedName value #0 provided more than once\n"},
        RefusalCase{"sorted_value_twice_in_last_attribute",
                    "dn: cn=a\ncn: x\nsortedName: a\nsortedName: A\n", false,
                    "str2entry: attributeType sortedName value #0 provided more than once\n"},
        RefusalCase{"invalid_value_in_tool_mode", "dn: cn=a\nseeAlso: cn=x\nseeAlso: no dn\n",
                    true,
                    "str2entry: invalid value for attributeType seeAlso #1 (syntax "
                    "1.3.6.1.4.1.1466.115.121.1.12)\n"},
        RefusalCase{"value_that_does_not_normalize", "dn: cn=a\nseeAlso: no dn\n", false,
                    "<= str2entry NULL (smr_normalize seeAlso 21)\n"}),
    vds_test::ByName());

TEST_F(Ldif, NoTextIsARecordWithoutDn) {
  Entry *e = reinterpret_cast<Entry *>(1);
  const std::string log = Logged([&] { e = str2entry(nullptr); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(log.find("=> str2entry: \"NULL\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("str2entry: entry -1 has no dn\n"), std::string::npos) << log;
}

TEST_F(Ldif, SyntaxWithoutValidatorFailsInToolMode) {
  static const SyntaxDefinition kBare = {"( 1.3.6.1.4.1.99999.2.1 DESC 'Unchecked' )", 0,
                                         nullptr, nullptr, nullptr};
  ASSERT_EQ(register_syntax(&kBare), 0);
  ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.1.40 NAME 'unchecked' SYNTAX 1.3.6.1.4.1.99999.2.1 )",
                        nullptr, 0),
            0);
  vdsMode = VDS_TOOL_MODE;
  Entry *e = nullptr;
  const std::string log = Logged([&] { e = Parse("dn: cn=a\nunchecked: x\n"); });
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(log.find("str2entry: attributeType unchecked #0: no validator for syntax "
                     "1.3.6.1.4.1.99999.2.1\n"),
            std::string::npos)
      << log;
}

// ---- Writing ----------------------------------------------------------------------------------

TEST_F(Ldif, WritesTheDnAndEveryValue) {
  Entry *e = Parse("dn: cn=Some One,o=Example\ncn: Some One\ncn: two\ndescription: caf\xc3\xa9\n"
                   "description: :leading colon\n");
  ASSERT_NE(e, nullptr);
  int len = -1;
  const char *text = entry2str(e, &len);
  const std::string expected =
      "dn: cn=Some One,o=Example\ncn: Some One\ncn: two\ndescription:: Y2Fmw6k=\n"
      "description:: OmxlYWRpbmcgY29sb24=\n";
  EXPECT_EQ(std::string(text), expected);
  EXPECT_EQ(len, static_cast<int>(expected.size()));

  // Without a DN only the attribute lines are written.
  PoolEntry bare;
  Merge(bare.get(), "cn", {"x"});
  text = entry2str(bare.get(), &len);
  EXPECT_STREQ(text, "cn: x\n");
  EXPECT_EQ(len, 6);
}

TEST_F(Ldif, FoldsLongLinesAndGrowsTheBuffer) {
  PoolEntry e;
  const std::string long_value(5000, 'v');
  Merge(e.get(), "description", {long_value.c_str(), "short"});
  int len = 0;
  std::string text = entry2str(e.get(), &len);
  EXPECT_EQ(len, static_cast<int>(text.size()));
  // The long value is folded into continuation lines, which unfold to it.
  std::size_t start = 0;
  std::string joined;
  int lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    EXPECT_LT(line.size(), 100u);
    joined += start > 0 && line[0] == ' ' ? line.substr(1) : "\n" + line;
    start = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 5000 / 100);
  EXPECT_EQ(joined, "\ndescription: " + long_value + "\ndescription: short");

  // Folding narrower than the usual width writes more line breaks; the buffer still holds
  // them (the sanitizer sees any write past it), and unfolding gives the value back.
  text = entry2str_wrap(e.get(), &len, 8);
  EXPECT_EQ(len, static_cast<int>(text.size()));
  std::string unfolded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == ' ') {
      ++i;
      continue;
    }
    unfolded += text[i];
  }
  EXPECT_EQ(unfolded, "description: " + long_value + "\ndescription: short\n");

  // Never folded.
  text = entry2str_wrap(e.get(), &len, LDIF_LINE_WIDTH_MAX);
  EXPECT_EQ(text, "description: " + long_value + "\ndescription: short\n");
}

TEST_F(Ldif, WrittenEntriesParseBack) {
  Entry *e = Parse("dn: cn=A,o=B\nobjectClass: person\ncn: A\nopaque:: AAEC\nopaque: \n");
  ASSERT_NE(e, nullptr);
  int len = 0;
  std::string text = entry2str(e, &len);
  Entry *back = Parse(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Str(back->e_name), Str(e->e_name));
  EXPECT_EQ(Str(back->e_nname), Str(e->e_nname));
  EXPECT_EQ(AttributesOf(back), AttributesOf(e));
}

}  // namespace
