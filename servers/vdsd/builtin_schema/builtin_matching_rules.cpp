// The built-in matching rules, in registration order (the registry lists them newest first).
// Rules without functions are registered so that schema definitions may name them; values
// cannot be compared with them.
#include "builtin_schema/builtin_schema.h"
#include "model/dn.h"
#include "schema/value_functions.h"

namespace {

// Further syntaxes whose values a rule compares.
constexpr const char *kPrintableStringCompat[] = {"1.3.6.1.4.1.1466.115.121.1.44", nullptr};
// The integerFirstComponentMatch row names this list, so that the one rule serves plain integers
// and whole descriptions. A DIT structure rule opens with a number in LDAP schema notation, for
// example ( 2 FORM personForm ), and an asserted 2 is meant to meet that number. Hence the row
// pairs firstComponentNormalize with integerMatch, where its OID counterpart uses
// octetStringMatch. The row holds a bare pointer without a length, so a further syntax belongs
// before the closing nullptr, which is the sole mark of the end. A description that opens with an
// OID belongs in the next list.
constexpr const char *kIntegerFirstComponentCompat[] = {
    "1.3.6.1.4.1.1466.115.121.1.27",  // Integer
    "1.3.6.1.4.1.1466.115.121.1.17",  // DIT Structure Rule Description
    nullptr};
constexpr const char *kOidFirstComponentCompat[] = {
    "1.3.6.1.4.1.1466.115.121.1.38",  // OID
    "1.3.6.1.4.1.1466.115.121.1.3",  // Attribute Type Description
    "1.3.6.1.4.1.1466.115.121.1.16",  // DIT Content Rule Description
    "1.3.6.1.4.1.1466.115.121.1.54",  // LDAP Syntax Description
    "1.3.6.1.4.1.1466.115.121.1.30",  // Matching Rule Description
    "1.3.6.1.4.1.1466.115.121.1.31",  // Matching Rule Use Description
    "1.3.6.1.4.1.1466.115.121.1.35",  // Name Form Description
    "1.3.6.1.4.1.1466.115.121.1.37",  // Object Class Description
    nullptr};
// The certificateExactMatch row needs this list because its own syntax, 1.3.6.1.1.15.1, is that of
// the asserted text, while the attributes it is applied to hold certificates. The two kinds of
// value meet in certificateExactNormalize: the asserted text goes through
// serialNumberAndIssuerNormalize, a stored certificate is read from its DER bytes, and both end as
// one canonical text. For example, serial number 10 becomes 'A'H on either side, next to the
// normalized issuer DN. That is what lets plain octetStringMatch compare them. The
// certificateMatch row names no such list, as it has no functions to compare with.
constexpr const char *kCertificateCompat[] = {"1.3.6.1.4.1.1466.115.121.1.8", nullptr};
// This list ties certificateListExactMatch, whose own syntax 1.3.6.1.1.15.5 describes the
// assertion, to attributes that hold certificate lists. certificateListExactNormalize reduces both
// sides to the issuer DN and the thisUpdate time, and widens the time to one form so that bytes
// can be compared. A list stamped with the UTCTime 240131120000Z and an assertion of
// 20240131120000Z thus both carry 20240131120000Z. The stored syntax stands here and not in the
// row's description, because a description has room for one SYNTAX and the assertion takes that
// place.
constexpr const char *kCertificateListCompat[] = {"1.3.6.1.4.1.1466.115.121.1.9", nullptr};
// The attributeCertificateExactMatch row declares the syntax of its assertion, ending in 10.2.2,
// and reaches the stored certificates, ending in 10.2.1, through this list.
// attributeCertificateExactNormalize takes the certificate's serial number, the issuer DN and the
// serial number in the issuer's baseCertificateID from either kind of value. The three must agree
// together: two certificates with serial number 10 and the same issuer DN still differ when their
// issuer serials are 1 and 2. The syntax ending in 10.2.3 belongs to attributeCertificateMatch,
// which has no functions and names no list.
constexpr const char *kAttributeCertificateCompat[] = {"1.3.6.1.4.1.4203.666.11.10.2.1", nullptr};
constexpr const char *kCsnSidCompat[] = {"1.3.6.1.4.1.4203.666.11.2.1", nullptr};

}  // namespace

// Each row holds the description text, the flags, the further syntaxes, a slot that is nullptr in
// every row, then normalizer, comparison, indexer, filter and the associated rule by OID or name.
// Order matters: caseIgnoreMatch names 1.3.6.1.4.1.4203.666.4.4, so the approximate rules stand
// first, and caseIgnoreOrderingMatch has to follow caseIgnoreMatch. The ordering and substrings
// rows name their equality rule in the last field. Rows may share functions: caseIgnoreMatch and
// caseExactMatch have identical ones, so their difference rests on the rule that is passed to
// them. New rows go before the closing row.
const MatchingRuleDefinition builtin_matching_rules[] = {
    {"( 1.3.6.1.4.1.4203.666.4.4 NAME 'directoryStringApproxMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_EQUALITY_APPROX | VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, nullptr, approxMatch,
     approxIndexer, approxFilter, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.5 NAME 'IA5StringApproxMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
     VDS_MR_EQUALITY_APPROX | VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, nullptr, approxMatch,
     approxIndexer, approxFilter, nullptr},
    {"( 2.5.13.0 NAME 'objectIdentifierMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 2.5.13.1 NAME 'distinguishedNameMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, dnNormalize, dnMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.9 NAME 'dnSubtreeMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr,
     nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.8 NAME 'dnOneLevelMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr,
     nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.10 NAME 'dnSubordinateMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr,
     nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.11 NAME 'dnSuperiorMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr,
     nullptr},
    {"( 1.2.36.79672281.1.13.3 NAME 'rdnMatch' "
     "SYNTAX 1.2.36.79672281.1.5.0 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, rdnNormalize, rdnMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 2.5.13.2 NAME 'caseIgnoreMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, "1.3.6.1.4.1.4203.666.4.4"},
    {"( 2.5.13.3 NAME 'caseIgnoreOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_ORDERING | VDS_MR_EXT, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     octetStringOrderingMatch, nullptr, nullptr, "caseIgnoreMatch"},
    {"( 2.5.13.4 NAME 'caseIgnoreSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.58 )",
     VDS_MR_SUBSTR, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     directoryStringSubstringsMatch, octetStringSubstringsIndexer, octetStringSubstringsFilter,
     "caseIgnoreMatch"},
    {"( 2.5.13.5 NAME 'caseExactMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, "1.3.6.1.4.1.4203.666.4.4"},
    {"( 2.5.13.6 NAME 'caseExactOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_ORDERING | VDS_MR_EXT, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     octetStringOrderingMatch, nullptr, nullptr, "caseExactMatch"},
    {"( 2.5.13.7 NAME 'caseExactSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.58 )",
     VDS_MR_SUBSTR, kPrintableStringCompat, nullptr, UTF8StringNormalize,
     directoryStringSubstringsMatch, octetStringSubstringsIndexer, octetStringSubstringsFilter,
     "caseExactMatch"},
    {"( 2.5.13.8 NAME 'numericStringMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.36 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, numericStringNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.9 NAME 'numericStringOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.36 )",
     VDS_MR_ORDERING | VDS_MR_EXT, nullptr, nullptr, numericStringNormalize,
     octetStringOrderingMatch, nullptr, nullptr, "numericStringMatch"},
    {"( 2.5.13.10 NAME 'numericStringSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.58 )",
     VDS_MR_SUBSTR, nullptr, nullptr, numericStringNormalize, octetStringSubstringsMatch,
     octetStringSubstringsIndexer, octetStringSubstringsFilter, "numericStringMatch"},
    {"( 2.5.13.11 NAME 'caseIgnoreListMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.41 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, postalAddressNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.12 NAME 'caseIgnoreListSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.58 )",
     VDS_MR_SUBSTR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "caseIgnoreListMatch"},
    {"( 2.5.13.13 NAME 'booleanMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, booleanMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 2.5.13.14 NAME 'integerMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
     VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_KEYS_ORDERED, nullptr, nullptr, nullptr, integerMatch,
     integerIndexer, integerFilter, nullptr},
    {"( 2.5.13.15 NAME 'integerOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
     VDS_MR_ORDERING | VDS_MR_EXT | VDS_MR_KEYS_ORDERED, nullptr, nullptr, nullptr, integerMatch,
     nullptr, nullptr, "integerMatch"},
    {"( 2.5.13.16 NAME 'bitStringMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.6 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 2.5.13.17 NAME 'octetStringMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 2.5.13.18 NAME 'octetStringOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
     VDS_MR_ORDERING | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringOrderingMatch, nullptr,
     nullptr, "octetStringMatch"},
    {"( 2.5.13.19 NAME 'octetStringSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
     VDS_MR_SUBSTR, nullptr, nullptr, nullptr, octetStringSubstringsMatch,
     octetStringSubstringsIndexer, octetStringSubstringsFilter, "octetStringMatch"},
    {"( 2.5.13.20 NAME 'telephoneNumberMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.50 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, telephoneNumberNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.21 NAME 'telephoneNumberSubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.58 )",
     VDS_MR_SUBSTR, nullptr, nullptr, telephoneNumberNormalize, octetStringSubstringsMatch,
     octetStringSubstringsIndexer, octetStringSubstringsFilter, "telephoneNumberMatch"},
    {"( 2.5.13.22 NAME 'presentationAddressMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.43 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( 2.5.13.23 NAME 'uniqueMemberMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.34 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, uniqueMemberNormalize, uniqueMemberMatch,
     uniqueMemberIndexer, uniqueMemberFilter, nullptr},
    {"( 2.5.13.24 NAME 'protocolInformationMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.42 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( 2.5.13.27 NAME 'generalizedTimeMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )",
     VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_KEYS_ORDERED, nullptr, nullptr, generalizedTimeNormalize,
     octetStringMatch, generalizedTimeIndexer, generalizedTimeFilter, nullptr},
    {"( 2.5.13.28 NAME 'generalizedTimeOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )",
     VDS_MR_ORDERING | VDS_MR_EXT | VDS_MR_KEYS_ORDERED, nullptr, nullptr, generalizedTimeNormalize,
     generalizedTimeOrderingMatch, nullptr, nullptr, "generalizedTimeMatch"},
    {"( 2.5.13.29 NAME 'integerFirstComponentMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kIntegerFirstComponentCompat, nullptr, firstComponentNormalize,
     integerMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.30 NAME 'objectIdentifierFirstComponentMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kOidFirstComponentCompat, nullptr, firstComponentNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.34 NAME 'certificateExactMatch' "
     "SYNTAX 1.3.6.1.1.15.1 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kCertificateCompat, nullptr, certificateExactNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.35 NAME 'certificateMatch' "
     "SYNTAX 1.3.6.1.1.15.2 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( 2.5.13.38 NAME 'certificateListExactMatch' "
     "SYNTAX 1.3.6.1.1.15.5 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, kCertificateListCompat, nullptr, certificateListExactNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.39 NAME 'certificateListMatch' "
     "SYNTAX 1.3.6.1.1.15.6 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( 2.5.13.45 NAME 'attributeCertificateExactMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.11.10.2.2 )",
     VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_HIDE, kAttributeCertificateCompat, nullptr,
     attributeCertificateExactNormalize, octetStringMatch, octetStringIndexer, octetStringFilter,
     nullptr},
    {"( 2.5.13.46 NAME 'attributeCertificateMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.11.10.2.3 )",
     VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_HIDE, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {"( 1.3.6.1.4.1.1466.109.114.1 NAME 'caseExactIA5Match' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, IA5StringNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, "1.3.6.1.4.1.4203.666.4.5"},
    {"( 1.3.6.1.4.1.1466.109.114.2 NAME 'caseIgnoreIA5Match' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, IA5StringNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, "1.3.6.1.4.1.4203.666.4.5"},
    {"( 1.3.6.1.4.1.1466.109.114.3 NAME 'caseIgnoreIA5SubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
     VDS_MR_SUBSTR, nullptr, nullptr, IA5StringNormalize, directoryStringSubstringsMatch,
     octetStringSubstringsIndexer, octetStringSubstringsFilter, "caseIgnoreIA5Match"},
    {"( 1.3.6.1.4.1.4203.1.2.1 NAME 'caseExactIA5SubstringsMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )",
     VDS_MR_SUBSTR, nullptr, nullptr, IA5StringNormalize, directoryStringSubstringsMatch,
     octetStringSubstringsIndexer, octetStringSubstringsFilter, "caseExactIA5Match"},
    {"( 1.2.840.113556.1.4.803 NAME 'integerBitAndMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
     VDS_MR_EXT, nullptr, nullptr, nullptr, integerBitAndMatch, nullptr, nullptr, "integerMatch"},
    {"( 1.2.840.113556.1.4.804 NAME 'integerBitOrMatch' "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
     VDS_MR_EXT, nullptr, nullptr, nullptr, integerBitOrMatch, nullptr, nullptr, "integerMatch"},
    {"( 1.3.6.1.1.16.2 NAME 'UUIDMatch' "
     "SYNTAX 1.3.6.1.1.16.1 )",
     VDS_MR_EQUALITY | VDS_MR_DENORMALIZE, nullptr, nullptr, UUIDNormalize, octetStringMatch,
     octetStringIndexer, octetStringFilter, nullptr},
    {"( 1.3.6.1.1.16.3 NAME 'UUIDOrderingMatch' "
     "SYNTAX 1.3.6.1.1.16.1 )",
     VDS_MR_ORDERING | VDS_MR_DENORMALIZE, nullptr, nullptr, UUIDNormalize,
     octetStringOrderingMatch, octetStringIndexer, octetStringFilter, "UUIDMatch"},
    {"( 1.3.6.1.4.1.4203.666.11.2.2 NAME 'CSNMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.11.2.1 )",
     VDS_MR_EQUALITY | VDS_MR_KEYS_ORDERED | VDS_MR_HIDE, nullptr, nullptr, csnNormalize,
     octetStringMatch, generalizedTimeIndexer, generalizedTimeFilter, nullptr},
    {"( 1.3.6.1.4.1.4203.666.11.2.3 NAME 'CSNOrderingMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.11.2.1 )",
     VDS_MR_ORDERING | VDS_MR_EXT | VDS_MR_KEYS_ORDERED | VDS_MR_HIDE, nullptr, nullptr,
     csnNormalize, octetStringOrderingMatch, nullptr, nullptr, "CSNMatch"},
    {"( 1.3.6.1.4.1.4203.666.11.2.5 NAME 'CSNSIDMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.11.2.4 )",
     VDS_MR_EQUALITY | VDS_MR_EXT | VDS_MR_HIDE, kCsnSidCompat, nullptr, csnSidNormalize,
     octetStringMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.12 NAME 'authzMatch' "
     "SYNTAX 1.3.6.1.4.1.4203.666.2.7 )",
     VDS_MR_EQUALITY | VDS_MR_HIDE, nullptr, nullptr, authzNormalize, octetStringMatch, nullptr,
     nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
