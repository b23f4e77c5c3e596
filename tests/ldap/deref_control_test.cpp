// Dereference: the request value byte for byte, the response decoded in a round trip, and the
// refusals of the decoder, which leave no list behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/codec_support.h"
#include "ldap/messages.h"

namespace {

using ber_test::HexOf;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Encoded;
using ldap_test::ReceivedControl;
using ldap_test::Strings;
using ldap_test::Taken;

TEST_F(CodecTest, DerefValueListsTheSpecificationsInOrder) {
  char cn[] = "cn", uid[] = "uid", member[] = "member", owner[] = "owner";
  // Both levels end with a null: each name array with a null pointer, the specification array with
  // an entry whose attribute is null.
  char *two[] = {cn, uid, nullptr};
  char *none[] = {nullptr};
  DerefSpec ds[] = {{member, two}, {owner, none}, {nullptr, nullptr}};
  struct berval value;
  // Preset to an error, so the check after the call shows that success resets the handle's error
  // code.
  ld_->ld_errno = LDAP_OTHER;
  ASSERT_EQ(ldap_create_deref_control_value(ld_, ds, &value), LDAP_SUCCESS);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
  // Lengths add up from the inside: "cn" and "uid" take 4 + 5 = 9 bytes (3009), with "member" that
  // is 8 + 11 = 19 (3013), and the two specifications take 21 + 11 = 32 (3020). An attribute with
  // no names still carries its empty list, 3000.
  EXPECT_EQ(HexOf(Taken(&value)),
            "3020"
            "3013""04066d656d626572""3009""0402636e""0403756964"
            "3009""04056f776e6572""3000");

  // A list that holds just its terminator is valid input and encodes as an empty sequence.
  DerefSpec empty[] = {{nullptr, nullptr}};
  ASSERT_EQ(ldap_create_deref_control_value(ld_, empty, &value), LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Taken(&value)), "3000");

  // The third argument becomes the criticality of the control, which the caller owns and must
  // free.
  LDAPControl *ctrl = nullptr;
  ASSERT_EQ(ldap_create_deref_control(ld_, ds, 1, &ctrl), LDAP_SUCCESS);
  EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.4.1.4203.666.5.16");
  EXPECT_EQ(ctrl->ldctl_critical, 1);
  ldap_control_free(ctrl);
}

TEST_F(CodecTest, DerefValueRefusals) {
  char member[] = "member";
  // A null name array is refused, unlike the array holding only a null that the encoding test
  // passes for "owner".
  DerefSpec without_names[] = {{member, nullptr}, {nullptr, nullptr}};
  struct berval value;
  EXPECT_EQ(ldap_create_deref_control_value(ld_, without_names, &value), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_deref_control_value(ld_, nullptr, &value), LDAP_PARAM_ERROR);
  DerefSpec empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(ldap_create_deref_control_value(ld_, empty, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_deref_control_value(nullptr, empty, &value), LDAP_PARAM_ERROR);
  LDAPControl *ctrl = nullptr;
  EXPECT_EQ(ldap_create_deref_control(ld_, without_names, 0, &ctrl), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_deref_control(ld_, empty, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ctrl, nullptr);
}

// One dereferenced value as the table writes it: its attributes as "type=v1,v2".
struct Result {
  std::string attr, dn;
  std::vector<std::pair<std::string, Strings>> attrs;
  bool with_attrs;  // whether the [0] element is sent (possibly empty)
};

// The braces opened and closed in the format strings must balance across the separate calls, since
// each "}" fixes the length of the sequence opened last.
std::string EncodeResults(const std::vector<Result> &results) {
  return Encoded([&](BerElement *ber) {
    ber_printf(ber, "{");
    for (const Result &r : results) {
      ber_printf(ber, "{ss", r.attr.c_str(), r.dn.c_str());
      if (r.with_attrs) {
        // "t" replaces the tag of the element that follows, so this "{" opens with a0 instead of
        // 30. The cast matters because a variadic call does not convert a plain int to ber_tag_t.
        ber_printf(ber, "t{", static_cast<ber_tag_t>(0xa0));
        // Declared outside the inner loop so that it outlives each ber_printf call reading the
        // array made through it.
        std::vector<char *> holder;
        for (const auto &[type, vals] : r.attrs)
          ber_printf(ber, "{s[v]}", type.c_str(), ldap_test::Array(holder, vals));
        ber_printf(ber, "}");
      }
      ber_printf(ber, "}");
    }
    ber_printf(ber, "}");
  });
}

// The decoded list as "attr dn: type=v1,v2; ..." lines.
std::vector<std::string> Lines(const DerefResult *dr) {
  std::vector<std::string> out;
  for (; dr != nullptr; dr = dr->dr_next) {
    // The DN is copied by its length, so the text does not depend on a terminating NUL.
    std::string line = std::string(dr->dr_derefattr) + " " +
                       std::string(dr->dr_derefval.bv_val, dr->dr_derefval.bv_len) + ":";
    for (const DerefValue *dv = dr->dr_attrvals; dv != nullptr; dv = dv->dv_next) {
      line += std::string(" ") + dv->dv_type + "=";
      // The array ends at the element whose bv_val is null, and a null array is taken as no
      // values, so "mail" without values prints "mail=;". Looking ahead at v[1] stays in bounds
      // because v itself is not the terminator.
      for (BervalArray v = dv->dv_vals; v != nullptr && v->bv_val != nullptr; v++)
        line += std::string(v->bv_val, v->bv_len) + (v[1].bv_val != nullptr ? "," : "");
      line += ";";
    }
    out.push_back(line);
  }
  return out;
}

// Lines() shows no difference between an absent attribute list and an empty one: both give "member
// cn=a:".
struct DerefCase {
  const char *name;
  std::vector<Result> results;
  std::vector<std::string> lines;
};
using DerefRoundTrip = CodecTable<DerefCase>;

TEST_P(DerefRoundTrip, DecodesResultsAndAttributesInOrder) {
  const DerefCase &c = GetParam();
  ReceivedControl ctrl(LDAP_CONTROL_X_DEREF, EncodeResults(c.results));
  // Pointing dr at itself gives it a non-null start value. NoResults expects no lines, so the
  // parser has to store null there and cannot just leave the pointer alone.
  DerefResult *dr = reinterpret_cast<DerefResult *>(&dr);
  ASSERT_EQ(ldap_parse_derefresponse_control(ld_, ctrl.get(), &dr), LDAP_SUCCESS);
  EXPECT_EQ(Lines(dr), c.lines);
  ldap_derefresponse_free(dr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DerefRoundTrip, ::testing::Values(
    DerefCase{"NoResults", {}, {}},
    DerefCase{"WithoutAttributes", {{"member", "cn=a", {}, false}}, {"member cn=a:"}},
    DerefCase{"EmptyAttributeList", {{"member", "cn=a", {}, true}}, {"member cn=a:"}},
    DerefCase{"AttributesAndValues",
              {{"member", "cn=a", {{"uid", {"a", "b"}}, {"cn", {"A"}}}, true}},
              {"member cn=a: uid=a,b; cn=A;"}},
    DerefCase{"AttributeWithoutValues", {{"owner", "cn=o", {{"mail", {}}}, true}},
              {"owner cn=o: mail=;"}},
    DerefCase{"SeveralResults",
              {{"member", "cn=a", {{"uid", {"a"}}}, true}, {"member", "cn=b", {}, false},
               {"owner", "", {{"cn", {"x"}}}, true}},
              {"member cn=a: uid=a;", "member cn=b:", "owner : cn=x;"}}),
    vds_test::ByName());

struct DerefRefusalCase {
  const char *name;
  const char *hex;  // empty: a control without value
};
using DerefRefusal = CodecTable<DerefRefusalCase>;

// Each malformed value must set the error code on the handle as well as return it. In
// ResultRunsPastTheList the inner sequence claims 5 bytes where its 3-byte list has 1 left. Those
// bytes do follow in the buffer, so the decoder has to check against the enclosing length and not
// just the end of the value.
TEST_P(DerefRefusal, GivesNoList) {
  const DerefRefusalCase &c = GetParam();
  auto ctrl = ReceivedControl::FromHex(LDAP_CONTROL_X_DEREF, c.hex);
  // Non-null at the start, so the null check proves that a refusal clears the output.
  DerefResult *dr = reinterpret_cast<DerefResult *>(&dr);
  EXPECT_EQ(ldap_parse_derefresponse_control(ld_, ctrl.get(), &dr), LDAP_DECODING_ERROR);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(dr, nullptr);
}

// Most cases put a good result ("300e", attribute "member", DN "cn=a") before the fault, so what
// was decoded before it must be released.
INSTANTIATE_TEST_SUITE_P(Cases, DerefRefusal, ::testing::Values(
    DerefRefusalCase{"NoValue", nullptr},
    DerefRefusalCase{"NotASequence", "3100"},
    DerefRefusalCase{"ResultWithoutDn", "301a""300e""04066d656d626572""0404636e3d61"
                                        "3008""04066d656d626572"},
    DerefRefusalCase{"ResultThatIsNoSequence", "3014""300e""04066d656d626572""0404636e3d61"
                                               "0400""0400"},
    DerefRefusalCase{"ValuesInASequence", "3019""3017""04066d656d626572""0404636e3d61"
                                          "a007""3005""0401""78""3000"},
    DerefRefusalCase{"ListRunsPastTheValue", "3020""300e""04066d656d626572""0404636e3d61"},
    DerefRefusalCase{"ResultRunsPastTheList", "3003""3005""040161""0400"},
    DerefRefusalCase{"AttributeRunsPastItsList", "3015""3013""04066d656d626572""0404636e3d61"
                                                 "a003""3005""040178""3100"},
    DerefRefusalCase{"AttributeListRunsPastTheResult", "3014""3012""04066d656d626572"
                                                       "0404636e3d61""a005""3003"},
    DerefRefusalCase{"TrailingBytesInTheList", "3011""300e""04066d656d626572""0404636e3d61"
                                               "ff"}),
    vds_test::ByName());

TEST_F(CodecTest, DerefParseArgumentsAndLookup) {
  ReceivedControl deref(LDAP_CONTROL_X_DEREF,
                        EncodeResults({{"member", "cn=a", {{"uid", {"a"}}}, true}}));
  ReceivedControl other("1.2.3", "");
  DerefResult *dr = nullptr;
  EXPECT_EQ(ldap_parse_derefresponse_control(ld_, deref.get(), nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_derefresponse_control(ld_, nullptr, &dr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_derefresponse_control(nullptr, deref.get(), &dr), LDAP_PARAM_ERROR);

  // The unrelated control comes first, so the lookup has to pass over it to reach the matching
  // OID.
  LDAPControl *list[] = {other.get(), deref.get(), nullptr};
  EXPECT_EQ(ldap_parse_deref_control(ld_, list, nullptr), LDAP_PARAM_ERROR);
  ASSERT_EQ(ldap_parse_deref_control(ld_, list, &dr), LDAP_SUCCESS);
  EXPECT_EQ(Lines(dr), (std::vector<std::string>{"member cn=a: uid=a;"}));
  ldap_derefresponse_free(dr);
  // dr still holds the list freed just above; the null check shows that a failed lookup overwrites
  // it.
  LDAPControl *without[] = {other.get(), nullptr};
  EXPECT_EQ(ldap_parse_deref_control(ld_, without, &dr), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(dr, nullptr);
  // A null control list counts as "not found", not as a bad argument.
  EXPECT_EQ(ldap_parse_deref_control(ld_, nullptr, &dr), LDAP_CONTROL_NOT_FOUND);
  ldap_derefresponse_free(nullptr);
}

}  // namespace
