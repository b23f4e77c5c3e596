// Delivery methods, NIS netgroup triples, boot parameters, the catch-all validators and the
// first-component normalizer.
#include <string>

#include "value_test_support.h"

namespace {

using namespace value_test;

// The code expected where a value must be refused; a 0 in the same column means that the value is
// accepted.
constexpr int kBad = LDAP_INVALID_SYNTAX;

// Words are joined by a dollar sign with zero or more spaces on either side, so "ia5$mhs" and "any
// $  mhs" both pass, but "any " fails because a space after a word has to lead on to a "$" and
// another word. "anything" begins with the complete word "any" and is still refused, which holds
// the validator to checking what follows a match. "an" is shorter than the shortest words, which
// have three characters. "G3FAX" among lower-case words shows that case does not matter.
INSTANTIATE_TEST_SUITE_P(
    DeliveryMethod, Validate,
    ::testing::Values(
        ValidateCase{"Any", deliveryMethodValidate, "any", 0},
        ValidateCase{"SpacedList", deliveryMethodValidate, "telephone $ g3fax", 0},
        ValidateCase{"TightList", deliveryMethodValidate, "ia5$mhs", 0},
        ValidateCase{"EveryWord", deliveryMethodValidate,
                     "any$G3FAX$g4fax$ia5$mhs$physical$telex$teletex$telephone$videotex", 0},
        ValidateCase{"WideSpaces", deliveryMethodValidate, "any  $  mhs", 0},
        ValidateCase{"Empty", deliveryMethodValidate, "", kBad},
        ValidateCase{"TrailingDollar", deliveryMethodValidate, "any $", kBad},
        ValidateCase{"LeadingDollar", deliveryMethodValidate, "$ any", kBad},
        ValidateCase{"WordPrefix", deliveryMethodValidate, "anything", kBad},
        ValidateCase{"UnknownWord", deliveryMethodValidate, "fax", kBad},
        ValidateCase{"TooShort", deliveryMethodValidate, "an", kBad},
        ValidateCase{"TrailingSpace", deliveryMethodValidate, "any ", kBad}),
    CaseName<ValidateCase>);

// A triple needs both parentheses, exactly two commas between them and nothing after the close;
// its fields may be empty, as in "(,,)". Hyphen, dot and semicolon pass in a field, underscore
// does not. A boot parameter is split at the "=" and then at the first ":" after it, so "k=s:p:q"
// has the path "p:q", while "k:s=p" fails because the colon comes too early. Underscore is outside
// the PrintableString set, which is why "/p_x" is refused.
INSTANTIATE_TEST_SUITE_P(
    Nis, Validate,
    ::testing::Values(
        ValidateCase{"Triple", nisNetgroupTripleValidate, "(host,user,domain)", 0},
        ValidateCase{"EmptyFields", nisNetgroupTripleValidate, "(,,)", 0},
        ValidateCase{"NameCharacters", nisNetgroupTripleValidate, "(a-1.b;c,u,d)", 0},
        ValidateCase{"TwoFields", nisNetgroupTripleValidate, "(a,b)", kBad},
        ValidateCase{"FourFields", nisNetgroupTripleValidate, "(a,b,c,d)", kBad},
        ValidateCase{"AfterClose", nisNetgroupTripleValidate, "(a,b,c)x", kBad},
        ValidateCase{"Underscore", nisNetgroupTripleValidate, "(a_b,c,d)", kBad},
        ValidateCase{"NotClosed", nisNetgroupTripleValidate, "(a,b,c", kBad},
        ValidateCase{"NotOpened", nisNetgroupTripleValidate, "a,b,c)", kBad},
        ValidateCase{"TripleEmpty", nisNetgroupTripleValidate, "", kBad},
        ValidateCase{"BootParameter", bootParameterValidate, "key=server:/path/x", 0},
        ValidateCase{"BootAllEmpty", bootParameterValidate, "=:", 0},
        ValidateCase{"BootEmptyPath", bootParameterValidate, "k=s:", 0},
        ValidateCase{"BootColonInPath", bootParameterValidate, "k=s:p:q", 0},
        ValidateCase{"BootNoColon", bootParameterValidate, "k=s", kBad},
        ValidateCase{"BootColonFirst", bootParameterValidate, "k:s=p", kBad},
        ValidateCase{"BootPathNotPrintable", bootParameterValidate, "k=s:/p_x", kBad},
        ValidateCase{"BootEmpty", bootParameterValidate, "", kBad}),
    CaseName<ValidateCase>);

// The two validators are opposites and neither treats the empty value as a special case: one
// accepts it along with a byte such as 0xFF that cannot occur in UTF-8, the other refuses even
// plain text.
INSTANTIATE_TEST_SUITE_P(
    CatchAll, Validate,
    ::testing::Values(ValidateCase{"BlobAnything", blobValidate, "\xff\x00 anything", 0},
                      ValidateCase{"BlobEmpty", blobValidate, "", 0},
                      ValidateCase{"VoidAnything", inValidate, "anything", kBad},
                      ValidateCase{"VoidEmpty", inValidate, "", kBad}),
    CaseName<ValidateCase>);

// Under this rule the first component has to be a numeric OID; a name such as "cn" is refused.
constexpr Rule kOid = Rule::kObjectIdentifierFirstComponent;
constexpr Rule kInt = Rule::kIntegerFirstComponent;
// Marks the input as a stored value, from which the component is extracted. With the assertion
// mask the text is taken to be the component already and comes back as it is, outer spaces
// included.
constexpr vds_mask_t kStored = VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX;

// The component starts after the opening bracket and any spaces, and ends at the next space or the
// closing bracket: "( 42 NAME 'rule' )" gives "42" and "{-7}" gives "-7". Parentheses and braces
// both serve, but the two ends must be of the same kind. "()" and "(  )" are separate rows because
// one is too short and the other is long enough yet holds no component. The OtherRule row has
// well-formed text, so only the rule can cause its refusal.
INSTANTIATE_TEST_SUITE_P(
    FirstComponent, NormalizeTable,
    ::testing::Values(
        NormalizeCase{"OidOfDescription", firstComponentNormalize, kOid, kStored,
                      "( 2.5.4.3 NAME 'cn' )", Gives("2.5.4.3")},
        NormalizeCase{"OidOnly", firstComponentNormalize, kOid, kStored, "(2.5.4.3)",
                      Gives("2.5.4.3")},
        NormalizeCase{"OidInBraces", firstComponentNormalize, kOid, kStored, "{ 1.2 }",
                      Gives("1.2")},
        NormalizeCase{"MismatchedBrackets", firstComponentNormalize, kOid, kStored,
                      "( 2.5.4.3 NAME 'cn' }", kInvalid},
        NormalizeCase{"TooShort", firstComponentNormalize, kOid, kStored, "()", kInvalid},
        NormalizeCase{"OnlySpaces", firstComponentNormalize, kOid, kStored, "(  )", kInvalid},
        NormalizeCase{"NotAnOid", firstComponentNormalize, kOid, kStored, "( cn )", kInvalid},
        NormalizeCase{"IntegerOfDescription", firstComponentNormalize, kInt, kStored,
                      "( 42 NAME 'rule' )", Gives("42")},
        NormalizeCase{"IntegerNegative", firstComponentNormalize, kInt, kStored, "{-7}",
                      Gives("-7")},
        NormalizeCase{"IntegerLeadingZero", firstComponentNormalize, kInt, kStored, "( 01 )",
                      kInvalid},
        NormalizeCase{"OtherRule", firstComponentNormalize, Rule::kCaseIgnore, kStored,
                      "( 2.5.4.3 )", kInvalid},
        NormalizeCase{"AssertedUnchanged", firstComponentNormalize, kOid,
                      VDS_MR_VALUE_OF_ASSERTION_SYNTAX, " anything ", Gives(" anything ")}),
    CaseName<NormalizeCase>);

}  // namespace
