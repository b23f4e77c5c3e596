// Values-return filters: decoding the control value with every failure and absorption, the text
// of each item, freeing chains, and the values each kind of item selects from an attribute list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "core/controls.h"
#include "core/values_return_filter.h"
#include "filter_fixture.h"

namespace {

using filter_test::And;
using filter_test::Ava;
using filter_test::Eq;
using filter_test::Ext;
using filter_test::FilterTest;
using filter_test::kDisconnect;
using filter_test::Not;
using filter_test::Or;
using filter_test::Present;
using filter_test::Str;
using filter_test::Substrings;
using filter_test::TestEntry;
using filter_test::Tlv;

// The control slot the tests keep the chain in.
constexpr int kSlot = 1;

// Wraps the items in a SEQUENCE, the outer element of the control value. Seq({Present("sn")})
// gives the bytes 30 04 87 02 73 6e, and Seq({}) gives 30 00, which decodes without error.
std::string Seq(std::initializer_list<std::string> items) {
  std::string content;
  for (const std::string &item : items) content += item;
  return Tlv(0x30, content);
}

// The control value the client library encodes for values-return filter text.
std::string Encoded(const char *text) {
  // The tables call this while the tests are being registered, before any SetUp has run, so it may
  // depend on the client library but not on the schema or the fixture. It returns a value, which
  // rules out the ASSERT macros and leaves EXPECT.
  BerElement *ber = der_alloc();
  EXPECT_EQ(ldap_put_vrFilter(ber, text), 0) << text;
  berval bv{0, nullptr};
  // With 0 as the last argument the berval points into the element's own buffer, so the bytes must
  // be copied out before ber_free releases it.
  EXPECT_EQ(ber_flatten2(ber, &bv, 0), 0);
  std::string out(bv.bv_val, bv.bv_len);
  ber_free(ber, 1);
  return out;
}

// Keeps at most one decoded chain for a test. DecodeChain fills chain_, ChainText renders it or
// any other chain, Select applies it through the control slot, and TearDown frees it.
class ValuesReturn : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // filter_matched_values gets no chain argument. It finds the chain through this control id,
    // which has to name the same slot of controls_ that Select fills.
    vds_cids.sc_valuesReturnFilter = kSlot;
  }
  void TearDown() override {
    // The chain goes first, while the schema and the operation are still in place; the base
    // TearDown stops the schema. When a test decoded nothing, chain_ is null here.
    vrFilter_free(&op_, chain_);
    controls_[kSlot] = nullptr;
    // The control ids are global, so they are cleared to keep this slot number from reaching tests
    // that run later in the process.
    vds_cids = ControlIds{};
    FilterTest::TearDown();
  }

  // Decodes the bytes as the control value; a decoded chain is freed at the end of the test.
  int DecodeChain(const std::string &bytes, const char **text) {
    berval bv{bytes.size(), const_cast<char *>(bytes.data())};
    BerElement ber;
    ber_init2(&ber, &bv, 0);
    // The operation's address serves as a marker that decoding cannot produce. If a failing decode
    // writes to the output at all, even a null, the comparison below notices it.
    ValuesReturnFilter *chain = reinterpret_cast<ValuesReturnFilter *>(&op_);
    const int rc = get_vrFilter(&op_, &ber, &chain, text);
    if (rc != 0) {
      EXPECT_EQ(chain, reinterpret_cast<ValuesReturnFilter *>(&op_)) << "output written";
      // On failure chain_ keeps its earlier value, so TearDown still has the right chain to free.
      return rc;
    }
    // A test may decode more than once. The earlier chain is released only after the new one has
    // decoded, and pointers into it are invalid from here on.
    vrFilter_free(&op_, chain_);
    chain_ = chain;
    return rc;
  }

  std::string ChainText(ValuesReturnFilter *chain) {
    berval bv{0, nullptr};
    vrFilter2bv(&op_, chain, &bv);
    std::string out(bv.bv_val, bv.bv_len);
    // The text is freed through whatever allocator the header names at this moment, so the memory
    // functions must not be switched between rendering and freeing.
    hdr_.oh_tmp_mfuncs->bmf_free(bv.bv_val, hdr_.oh_tmp_memctx);
    return out;
  }

  // Applies the decoded chain (the control slot) to the entry's attributes: the result, and in
  // *selected each attribute's name with one digit per value, as "cn:10 sn:01".
  int Select(TestEntry &e, std::string *selected) {
    // A null chain_ is stored as well, which is how the case without a chain is tested.
    controls_[kSlot] = chain_;
    std::vector<std::vector<char>> rows;
    for (Attribute *a = e.get()->e_attrs; a != nullptr; a = a->a_link) {
      // One zeroed flag per value. Every attribute gets a row, so the position in rows equals the
      // position in the attribute list.
      rows.emplace_back(a->a_numvals, 0);
    }
    // The callee takes an array of row pointers parallel to the attribute list: flags[0] belongs
    // to the first attribute, flags[1] to the second.
    std::vector<char *> flags;
    for (std::vector<char> &row : rows) flags.push_back(row.data());
    const int rc = filter_matched_values(&op_, e.get()->e_attrs, flags.data());
    selected->clear();
    std::size_t j = 0;
    // The index j moves in step with the list to pair each attribute with its row. If cn holds two
    // values and only the first was selected, its flags 1 and 0 are written as "cn:10".
    for (Attribute *a = e.get()->e_attrs; a != nullptr; a = a->a_link, ++j) {
      if (!selected->empty()) *selected += ' ';
      selected->append(a->a_desc->ad_name.bv_val, a->a_desc->ad_name.bv_len);
      *selected += ':';
      for (char c : rows[j]) *selected += static_cast<char>('0' + c);
    }
    return rc;
  }

  ValuesReturnFilter *chain_ = nullptr;
};

// ---- Decoding ----------------------------------------------------------------------------------

struct DecodeCase {
  const char *name;
  std::string bytes;
  // Either 0 or kDisconnect. It decides which of the two remaining fields is compared.
  int rc;
  const char *text;      // the message of a failure
  std::string rendered;  // the chain's text when rc is 0
};
// FilterTable derives from FilterTest directly, so the parameter interface is mixed in here to
// keep the chain handling of ValuesReturn.
class DecodeVr : public ValuesReturn, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeVr, ResultTextAndChain) {
  const DecodeCase &c = GetParam();
  const char *text = nullptr;
  EXPECT_EQ(DecodeChain(c.bytes, &text), c.rc);
  // A failed decode leaves no chain to render, so the test ends after comparing the message.
  if (c.rc != 0) {
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    return;
  }
  // Success must leave the message unset, even when an item was absorbed. An item that is well
  // formed but unusable is not a failure: a nested AND becomes "(?=undefined)", and an unknown
  // name is kept as "(fooBar=x)".
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ChainText(chain_), c.rendered);
}

// These rows break the encoding itself. In item_longer_than_the_sequence the item claims 0x10, or
// 16, content bytes but only the 4 bytes of Str("cn") follow. In item_length_beyond_the_bytes the
// 0x88 announces eight length bytes, all ff, the largest 64-bit length. The last row fails after
// one item has already been decoded, so that item must be released and the output left alone.
INSTANTIATE_TEST_SUITE_P(
    Failures, DecodeVr,
    ::testing::Values(
        DecodeCase{"no_element", "", kDisconnect, "error decoding vrFilter", ""},
        DecodeCase{"not_a_sequence", Eq("cn", "a"), kDisconnect,
                   "error decoding vrFilter, expect SEQUENCE tag", ""},
        DecodeCase{"item_unreadable", Seq({Tlv(0xa3, Str("cn"))}), kDisconnect,
                   "Error decoding attribute value assertion", ""},
        DecodeCase{"item_longer_than_the_sequence", Tlv(0x30, std::string("\xa3\x10", 2) + Str("cn")),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"item_length_beyond_the_bytes",
                   Tlv(0x30, std::string("\xa3\x88\xff\xff\xff\xff\xff\xff\xff\xff", 10) + Str("cn")),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"extensible_unreadable", Seq({Tlv(0xa9, "")}), kDisconnect,
                   "Error parsing matching rule assertion", ""},
        DecodeCase{"item_with_a_third_part", Seq({Tlv(0xa3, Str("cn") + Str("a") + Str("b"))}),
                   kDisconnect, "error decoding filter", ""},
        DecodeCase{"unreadable_after_a_good_item",
                   Seq({Eq("cn", "a"), Tlv(0xa3, Str("cn"))}), kDisconnect,
                   "Error decoding attribute value assertion", ""}),
    vds_test::ByName{});

// Items carry no mark of the undefined bit in this text.
INSTANTIATE_TEST_SUITE_P(
    Absorbed, DecodeVr,
    ::testing::Values(
        DecodeCase{"empty_sequence", Seq({}), 0, nullptr, "No filter!"},
        DecodeCase{"unknown_name", Seq({Eq("fooBar", "x")}), 0, nullptr, "((fooBar=x))"},
        DecodeCase{"value_not_valid", Seq({Eq("rank", "five")}), 0, nullptr, "((rank=five))"},
        DecodeCase{"no_rule", Seq({Ava(0xa5, "note", "x")}), 0, nullptr, "((note>=x))"},
        DecodeCase{"present_unknown_name", Seq({Present("fooBar")}), 0, nullptr, "((fooBar=*))"},
        DecodeCase{"present_empty_name", Seq({Present("")}), 0, nullptr, "((?=false))"},
        DecodeCase{"present_malformed_name", Seq({Present("b@d")}), 0, nullptr, "((?=false))"},
        DecodeCase{"unusable_extensible", Seq({Ext("noSuchMatch", "cn", "x")}), 0, nullptr,
                   "((?=undefined))"},
        DecodeCase{"extensible_without_rule_or_type", Seq({Ext("", "", "x")}), 0, nullptr,
                   "((?=undefined))"},
        DecodeCase{"substrings_without_components", Seq({Substrings("cn", {})}), 0, nullptr,
                   "((?=undefined))"},
        DecodeCase{"substrings_two_initials",
                   Seq({Substrings("cn", {Tlv(0x80, "a"), Tlv(0x80, "b")})}), 0, nullptr,
                   "((?=undefined))"},
        DecodeCase{"and_item", Seq({And({Eq("cn", "a")})}), 0, nullptr, "((?=undefined))"},
        DecodeCase{"or_item", Seq({Or({Eq("cn", "a")})}), 0, nullptr, "((?=undefined))"},
        DecodeCase{"not_item", Seq({Not(Eq("cn", "a"))}), 0, nullptr, "((?=undefined))"},
        DecodeCase{"unknown_choice", Seq({Tlv(0xa7, Str("x"))}), 0, nullptr, "((?=undefined))"},
        DecodeCase{"items_after_an_absorbed_one", Seq({And({}), Eq("cn", "a"), Present("sn")}), 0,
                   nullptr, "((?=undefined)(cn=a)(sn=*))"}),
    vds_test::ByName{});

// Decoding a name the schema does not know must not register it anywhere, or requests with made-up
// names would enlarge the shared lists of undefined and proxied types.
TEST_F(ValuesReturn, NamesNeverGrowTheCatchAllTypes) {
  const char *text = nullptr;
  ASSERT_EQ(DecodeChain(Seq({Present("fOoBar"), Eq("fOoBar", "x")}), &text), 0);
  ASSERT_NE(chain_, nullptr);
  EXPECT_EQ(chain_->vrf_kind, VDS_FILTER_PRESENT | FILTER_UNDEFINED_BIT);
  // The description is marked temporary and keeps the spelling of the request, "fOoBar", rather
  // than a normalized one.
  EXPECT_NE(chain_->vrf_desc->ad_flags & VDS_DESC_TEMPORARY, 0u);
  EXPECT_EQ(std::string(chain_->vrf_desc->ad_name.bv_val), "fOoBar");
  AttributeDescription *ad = nullptr;
  berval name = BER_BVC("fOoBar");
  // With VDS_AD_NOINSERT a lookup only finds what exists already, so these two failures show that
  // decoding added the name to neither list.
  EXPECT_NE(vds_bv2undef_ad(&name, &ad, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT), 0);
  EXPECT_NE(vds_bv2undef_ad(&name, &ad, &text, VDS_AD_NOINSERT), 0);

  // A proxied description that exists already is taken.
  AttributeDescription *proxied = nullptr;
  // Without VDS_AD_NOINSERT this call does register the name, which sets up the opposite case.
  ASSERT_EQ(vds_str2undef_ad("remoteAttr", &proxied, &text, VDS_AD_PROXIED), 0);
  ASSERT_EQ(DecodeChain(Seq({Present("remoteAttr")}), &text), 0);
  // The pointers are compared, not the names: the chain must refer to the registered description
  // itself rather than to a temporary copy.
  EXPECT_EQ(chain_->vrf_desc, proxied);
}

// ---- Text --------------------------------------------------------------------------------------

struct TextCase {
  const char *name;
  std::string bytes;
  const char *text;
};
class VrText : public ValuesReturn, public ::testing::WithParamInterface<TextCase> {};

TEST_P(VrText, OfEachItem) {
  const TextCase &c = GetParam();
  const char *text = nullptr;
  // Rendering makes sense only for a decoded chain, so a failure stops the test here.
  ASSERT_EQ(DecodeChain(c.bytes, &text), 0);
  // The expected text has an outer pair of parentheses for the chain and one for each item, so
  // "(cn=a)(sn=b)" reads "((cn=a)(sn=b))". Extensible values follow the rule they name: X stays X
  // under caseExactMatch and becomes x under 2.5.13.2.
  EXPECT_EQ(ChainText(chain_), c.text);
}

// Values show normalized: no item is turned back into a readable form.
INSTANTIATE_TEST_SUITE_P(
    Items, VrText,
    ::testing::Values(
        TextCase{"two_items", Encoded("(cn=a)(sn=b)"), "((cn=a)(sn=b))"},
        TextCase{"equality_normalized", Encoded("(cn=Alice  Smith)"), "((cn=alice smith))"},
        TextCase{"greater_or_equal", Encoded("(rank>=5)"), "((rank>=5))"},
        TextCase{"less_or_equal", Encoded("(rank<=5)"), "((rank<=5))"},
        TextCase{"approx", Encoded("(cn~=Alyce)"), "((cn~=alyce))"},
        TextCase{"present", Encoded("(surname=*)"), "((sn=*))"},
        TextCase{"substrings", Encoded("(cn=A*b*C)"), "((cn=a*b*c))"},
        TextCase{"substrings_any", Encoded("(cn=*b*)"), "((cn=*b*))"},
        TextCase{"extensible_rule_and_type", Encoded("(cn:caseExactMatch:=X)"),
                 "((cn:caseExactMatch:=X))"},
        TextCase{"extensible_rule_only", Encoded("(:2.5.13.2:=X)"), "((:2.5.13.2:=x))"},
        TextCase{"extensible_type_only", Encoded("(cn:=X)"), "((cn:=x))"},
        TextCase{"extensible_dn", Seq({Ext("", "cn", "X", true)}), "((cn:dn:=x))"},
        TextCase{"escapes", Encoded("(userPassword=a\\2a\\28\\00\\c3\\a9)"),
                 "((userPassword=a\\2A\\28\\00\\C3\\A9))"},
        TextCase{"uuid_stays_normalized",
                 Encoded("(entryUUID=597ae2f6-16a6-1027-98f4-abcdefabcdef)"),
                 "((entryUUID=Yz\\E2\\F6\\16\\A6\\10'\\98\\F4\\AB\\CD\\EF\\AB\\CD\\EF))"}),
    vds_test::ByName{});

// Items decoding never makes, built by hand.
TEST_F(ValuesReturn, ComputedAndUnknownItemsRender) {
  // A null chain reads the same as a decoded empty sequence.
  EXPECT_EQ(ChainText(nullptr), "No filter!");
  ValuesReturnFilter items[4]{};
  // The first three outcomes have names in the text; 42 matches none of them and must read as an
  // error.
  const int outcomes[] = {LDAP_COMPARE_TRUE, LDAP_COMPARE_FALSE, FILTER_OUTCOME_UNDEFINED, 42};
  for (int i = 0; i < 4; ++i) {
    items[i].vrf_kind = FILTER_KIND_COMPUTED;
    items[i].vrf_outcome = outcomes[i];
    items[i].vrf_link = &items[i + 1];
  }
  // The loop pointed the last item just past the array. The chain has to end here, before it is
  // rendered.
  items[3].vrf_link = nullptr;
  EXPECT_EQ(ChainText(items), "((?=true)(?=false)(?=undefined)(?=error))");
  ValuesReturnFilter unknown{};
  unknown.vrf_kind = 0x99;
  EXPECT_EQ(ChainText(&unknown), "((?=unknown))");
}

// ---- Selections --------------------------------------------------------------------------------

void FillPerson(TestEntry &e) {
  // The expected strings depend on this order of attributes and values, so a change here means
  // updating kNone and the Selects rows. The values are chosen to tell rules apart: 5 and 12 sort
  // differently as numbers and as text, "Smith" appears under three types, only two of which are
  // subtypes of name, and the nickname type has no substrings rule.
  e.Add("objectClass", {"top", "person"})
      .Add("cn", {"Smith", "Alice Smith"})
      .Add("cn;lang-de", {"Schmidt"})
      .Add("sn", {"Smith", "Jones"})
      .Add("description", {"Smith"})
      .Add("rank", {"5", "12"})
      .Add("code", {"123 456"})
      .Add("nickname", {"Al"});
}

struct SelectCase {
  const char *name;
  std::string bytes;  // the control value
  // In these rows the result follows the last item, while selections add up over all of them. An
  // unknown name after (cn=smith) gives 2, the same name before it gives 0, and both select the
  // same cn value.
  int rc;
  const char *selected;
};
class Selects : public ValuesReturn, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Selects, ValuesOfThePerson) {
  const SelectCase &c = GetParam();
  // The DN carries ou=People although the entry has no ou attribute. The row with the dn flag uses
  // this to show that values in the DN select nothing.
  TestEntry e("cn=Smith,ou=People,dc=example,dc=com");
  FillPerson(e);
  const char *text = nullptr;
  ASSERT_EQ(DecodeChain(c.bytes, &text), 0);
  std::string selected;
  // The result and the selection are checked separately, because a result of 2 can still come with
  // selected values.
  EXPECT_EQ(Select(e, &selected), c.rc);
  EXPECT_EQ(selected, c.selected);
}

// Mirrors FillPerson with one 0 per value, so two digits for cn and one for cn;lang-de.
constexpr char kNone[] =
    "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:00 code:0 nickname:0";

// (name=SMITH) reaches cn and sn as subtypes of name and matches their first values without regard
// to case. "Alice Smith" is not equal, and description holds "Smith" but is no subtype, so it
// stays 0. With a rule and no type, (:caseExactMatch:=Smith) selects the description as well.
// (cn;lang-de=smith) looks only at the tagged attribute, whose value is "Schmidt", and selects
// nothing. (rank>=6) compares numbers and picks 12 but not 5.
INSTANTIATE_TEST_SUITE_P(
    Items, Selects,
    ::testing::Values(
        SelectCase{"equality_through_subtypes", Encoded("(name=SMITH)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:10 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"equality_subtype_tag", Encoded("(cn=schmidt)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:1 sn:00 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"equality_tag_selects", Encoded("(cn;lang-de=smith)"), 0, kNone},
        SelectCase{"presence_through_subtypes", Encoded("(name=*)"), 0,
                   "objectClass:00 cn:11 cn;lang-de:1 sn:11 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"presence_of_one_type", Encoded("(rank=*)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:11 code:0 "
                   "nickname:0"},
        SelectCase{"greater_or_equal", Encoded("(rank>=6)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:01 code:0 "
                   "nickname:0"},
        SelectCase{"greater_or_equal_includes_equal", Encoded("(rank>=5)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:11 code:0 "
                   "nickname:0"},
        SelectCase{"less_or_equal", Encoded("(rank<=5)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:10 code:0 "
                   "nickname:0"},
        SelectCase{"approx", Encoded("(sn~=Jonez)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:01 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"approx_by_equality_rule", Encoded("(code~=1234 56)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:00 code:1 "
                   "nickname:0"},
        SelectCase{"substrings", Encoded("(cn=*MIT*)"), 0,
                   "objectClass:00 cn:11 cn;lang-de:0 sn:00 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"substrings_through_subtypes", Encoded("(name=s*)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:1 sn:10 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"substrings_without_rule", Encoded("(nickname=a*)"), 2, kNone},
        SelectCase{"extensible_type_and_rule", Encoded("(cn:caseExactMatch:=Smith)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:00 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"extensible_type_and_rule_mismatch", Encoded("(cn:caseExactMatch:=smith)"), 0,
                   kNone},
        SelectCase{"extensible_type_only", Encoded("(name:=jones)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:01 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"extensible_rule_only", Encoded("(:integerMatch:=12)"), 0,
                   "objectClass:00 cn:00 cn;lang-de:0 sn:00 description:0 rank:01 code:0 "
                   "nickname:0"},
        SelectCase{"extensible_rule_only_strings", Encoded("(:caseExactMatch:=Smith)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:10 description:1 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"extensible_dn_attributes_play_no_part",
                   Seq({Ext("", "ou", "people", true)}), 0, kNone},
        SelectCase{"several_items_add_up", Encoded("(cn=smith)(rank=5)(nickname=*)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:00 description:0 rank:10 code:0 "
                   "nickname:1"},
        SelectCase{"ordering_without_rule", Encoded("(note>=x)"), 2, kNone},
        SelectCase{"unknown_name_last", Encoded("(cn=smith)(fooBar=*)"), 2,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:00 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"unknown_name_first", Encoded("(fooBar=*)(cn=smith)"), 0,
                   "objectClass:00 cn:10 cn;lang-de:0 sn:00 description:0 rank:00 code:0 "
                   "nickname:0"},
        SelectCase{"computed_item", Seq({And({}), Present("b@d")}), 0, kNone},
        SelectCase{"empty_chain", Seq({}), 0, kNone}),
    vds_test::ByName{});

TEST_F(ValuesReturn, WithoutAChainNothingIsSelected) {
  TestEntry e("cn=x");
  FillPerson(e);
  std::string selected;
  // No decode has run, so Select puts a null into the control slot. The call must then succeed and
  // leave every flag at 0.
  EXPECT_EQ(Select(e, &selected), 0);
  EXPECT_EQ(selected, kNone);
}

}  // namespace
