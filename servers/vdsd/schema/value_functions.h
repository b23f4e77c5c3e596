// The value functions of the built-in syntaxes and matching rules: validators, pretty printers,
// normalizers, matchers and index-key generators, as the built-in tables name them.
//
// Conventions shared by all of them: validate and pretty return 0 or 21 (invalid syntax);
// pretty and normalize write a new value into out, allocated in the memory context they are
// given (the heap without one), and leave out untouched on failure. A match function returns an
// LDAP result code and stores its comparison in *match: 0 when the value matches, for ordering
// rules a negative or positive number when the value sorts before or after the assertion.
// Indexers and filters store a NULL-terminated key array (ber_bvarray_free_x in the same memory
// context) or NULL when they make no key.
#pragma once

#include <cstdint>
#include <string>

#include "schema/matching_rule.h"
#include "schema/syntax.h"
#include "vds/ber.h"
#include "vds/util.h"

// ---- Byte strings and hashed index keys ------------------------------------------------------

// Equality: -1 or 1 when the value is shorter or longer than the assertion, else the byte
// comparison.
MatchingRuleMatchFunc octetStringMatch;
// Ordering: the byte comparison over the common length, then the shorter value first. With
// VDS_MR_EXT: 1 when the value is not below the assertion, else 0.
MatchingRuleMatchFunc octetStringOrderingMatch;
// Substrings on bytes: the assertion is a SubstringsAssertion of normalized parts.
MatchingRuleMatchFunc octetStringSubstringsMatch;

// The running key hash after the prefix (when given and not empty), the prefix character (when
// not 0), the syntax's OID and the rule's OID.
void hashPreset(StringHashContext *state, struct berval *prefix, char pre, Syntax *syntax,
                MatchingRule *mr);
// Hashes len bytes onto a copy of the preset state and writes the 4-byte key.
void hashIter(const StringHashContext *preset, unsigned char *digest, const void *bytes,
              ber_len_t len);

// One 4-byte equality key per value (values must hold at least one), or for the assertion.
MatchingRuleIndexerFunc octetStringIndexer;
MatchingRuleFilterFunc octetStringFilter;
// Initial ('^'), any ('*') and final ('$') keys over slices of the values, or of the parts of a
// SubstringsAssertion; the kinds asked for come from the index mask in flags.
MatchingRuleIndexerFunc octetStringSubstringsIndexer;
MatchingRuleFilterFunc octetStringSubstringsFilter;

// ---- String syntaxes -------------------------------------------------------------------------

// "TRUE" and "FALSE".
extern const struct berval vds_true_bv;
extern const struct berval vds_false_bv;

SyntaxValidateFunc UTF8StringValidate;        // Directory String, each postal address line
SyntaxValidateFunc IA5StringValidate;         // bytes below 0x80
SyntaxValidateFunc printableStringValidate;   // PrintableString characters, not empty
SyntaxValidateFunc printablesStringValidate;  // "$"-separated non-empty printable strings
SyntaxValidateFunc countryStringValidate;     // two printable characters
SyntaxValidateFunc numericStringValidate;     // digits and spaces, not empty
SyntaxValidateFunc postalAddressValidate;     // "$"-separated UTF-8 lines, \24 and \5C escapes
SyntaxValidateFunc booleanValidate;           // "TRUE" or "FALSE"
SyntaxValidateFunc bitStringValidate;         // '0101'B
SyntaxValidateFunc numericoidValidate;        // 1.2.3

// Unicode compatibility normalisation with case folding (except for caseExactMatch and the
// rules associated with it) and the space rules of the usage's substring kind.
MatchingRuleNormalizeFunc UTF8StringNormalize;
// Spaces trimmed and collapsed; lower case except for caseExactIA5Match and its followers.
MatchingRuleNormalizeFunc IA5StringNormalize;
MatchingRuleNormalizeFunc numericStringNormalize;    // spaces removed
MatchingRuleNormalizeFunc telephoneNumberNormalize;  // spaces and hyphens removed
MatchingRuleNormalizeFunc postalAddressNormalize;    // each line as a Directory String

// Substrings of normalized Directory and IA5 strings: a space that ends one matched part may
// also begin the next.
MatchingRuleMatchFunc directoryStringSubstringsMatch;
MatchingRuleMatchFunc booleanMatch;

// ---- Integers --------------------------------------------------------------------------------

SyntaxValidateFunc integerValidate;
// Numeric order of two valid integer texts; with VDS_MR_EXT under an ordering rule, 1 when the
// value is not below the assertion, else 0.
MatchingRuleMatchFunc integerMatch;
// The index_intlen-byte key of an integer text into key->bv_val (index_intlen bytes), using
// tmp (its bv_len the capacity) as work space; 0 or 21. Keys compared as unsigned bytes sort
// like the numbers.
int integerVal2Key(struct berval *in, struct berval *key, struct berval *tmp, void *ctx);
MatchingRuleIndexerFunc integerIndexer;
MatchingRuleFilterFunc integerFilter;
// Bit tests on signed 64-bit values: 0 when they hold, 19 for a number out of range.
MatchingRuleMatchFunc integerBitAndMatch;
MatchingRuleMatchFunc integerBitOrMatch;

// ---- Generalized Time ------------------------------------------------------------------------

// The parts of a Generalized Time in UTC, indexed as below, and the digits of its fraction of
// a second without trailing zeros (empty when there is none). A fraction of an hour or of a
// minute is turned into minutes, seconds and a fraction of a second first.
enum TimePart {
  TIME_CENTURY, TIME_YEAR, TIME_MONTH, TIME_DAY, TIME_HOUR, TIME_MINUTE, TIME_SECOND,
  TIME_OFFSET_HOUR, TIME_OFFSET_MINUTE, TIME_PARTS
};
// 0 or 21. Month and day are counted from 0; the offset has been applied.
int check_time_syntax(struct berval *val, int parts[TIME_PARTS], std::string *fraction);
SyntaxValidateFunc generalizedTimeValidate;
// YYYYmmddHHMMSS[.fraction]Z in UTC.
MatchingRuleNormalizeFunc generalizedTimeNormalize;
MatchingRuleMatchFunc generalizedTimeOrderingMatch;
// 5-byte keys: the seconds since 1970 of normalized times (also of CSNs); values that cannot be
// read get no key.
MatchingRuleIndexerFunc generalizedTimeIndexer;
MatchingRuleFilterFunc generalizedTimeFilter;

// ---- CSNs, server IDs, hexadecimal strings ---------------------------------------------------

SyntaxValidateFunc csnValidate;
// Any of the three CSN layouts to YYYYmmddHHMMSS.uuuuuuZ#cccccc#sss#mmmmmm, the server ID and
// the modifier in lower case.
MatchingRuleNormalizeFunc csnNormalize;
MatchingRuleNormalizeFunc csnNormalize21;
MatchingRuleNormalizeFunc csnNormalize23;
SyntaxPrettyFunc csnPretty;
// An asserted server ID, or the server ID of a stored CSN, normalized.
MatchingRuleNormalizeFunc csnSidNormalize;

SyntaxValidateFunc sidValidate;
MatchingRuleNormalizeFunc sidNormalize;
SyntaxPrettyFunc sidPretty;
SyntaxValidateFunc hexValidate;
MatchingRuleNormalizeFunc hexNormalize;

// ---- UUIDs -----------------------------------------------------------------------------------

SyntaxValidateFunc UUIDValidate;
SyntaxPrettyFunc UUIDPretty;
// The 36-character text to its 16 bytes; with VDS_MR_DENORMALIZE the 16 bytes back to text.
MatchingRuleNormalizeFunc UUIDNormalize;

// ---- Delivery method, NIS, first component, catch-all ----------------------------------------

SyntaxValidateFunc deliveryMethodValidate;
SyntaxValidateFunc nisNetgroupTripleValidate;
SyntaxValidateFunc bootParameterValidate;
// The leading OID or integer of a stored schema description; asserted values unchanged.
MatchingRuleNormalizeFunc firstComponentNormalize;
SyntaxValidateFunc blobValidate;  // every value
SyntaxValidateFunc inValidate;    // no value

// ---- Phonetic keys and approximate matching --------------------------------------------------

// The phonetic key (0 to 4 characters of A-Z and "0") of the word at the start of the text, as
// a new heap string (ch_free).
char *phonetic(const char *word);
// Whether the assertion's words appear by sound, in order, among the value's words: 0 or 1.
MatchingRuleMatchFunc approxMatch;
// Phonetic keys of the words of the values or of the assertion, allocated on the heap.
MatchingRuleIndexerFunc approxIndexer;
MatchingRuleFilterFunc approxFilter;

// ---- Certificates, certificate lists, attribute certificates --------------------------------

// Walks of the DER encodings: 0 or 21. A certificate list with data after its outer SEQUENCE is
// accepted (and logged) when its issuer and update time convert.
SyntaxValidateFunc certificateValidate;
SyntaxValidateFunc certificateListValidate;
SyntaxValidateFunc attributeCertificateValidate;
// Certificate Pair: at least two bytes, the first a SEQUENCE tag.
SyntaxValidateFunc sequenceValidate;

// Scans a serial number at the start of in: "-" and decimal digits, "0x" and hexadecimal
// digits, or "'" hexadecimal digits "'H". 0 with *number the scanned slice of in, or -1.
int checkNum(struct berval *in, struct berval *number);
// The bytes of a two's-complement number as "'" upper-case hexadecimal digits "'H" (a first
// byte below 0x10 as one digit). out is a buffer of the caller with its capacity in bv_len; a
// longer result gets a new block of the memory context instead. 0, or -1 for a number that is
// not minimally encoded.
int vds_bin2hex(struct berval *in, struct berval *out, void *ctx);
// A UTCTime (12 digits and "Z") or GeneralizedTime (14 digits and "Z") as the 15-character
// GeneralizedTime, into out (a buffer of at least 16 bytes) when given: 0, or -1 for a text of
// another shape, 1 for an impossible time.
int checkTime(struct berval *in, struct berval *out);

// Certificate Exact Assertion: "{ serialNumber N, issuer rdnSequence:"DN" }" (components in any
// order), or the old form "N$DN". The check splits a value into its serial and issuer (the
// issuer a copy in the memory context for the GSER form, with doubled quotes made single;
// pointing into the value otherwise): 0 or 21.
int serialNumberAndIssuerCheck(struct berval *in, struct berval *sn, struct berval *is,
                               void *ctx);
SyntaxValidateFunc serialNumberAndIssuerValidate;
SyntaxPrettyFunc serialNumberAndIssuerPretty;
MatchingRuleNormalizeFunc serialNumberAndIssuerNormalize;
// Certificate List Exact Assertion: "{ issuer rdnSequence:"DN", thisUpdate "time" }".
int issuerAndThisUpdateCheck(struct berval *in, struct berval *is, struct berval *tu,
                             void *ctx);
SyntaxValidateFunc issuerAndThisUpdateValidate;
SyntaxPrettyFunc issuerAndThisUpdatePretty;
MatchingRuleNormalizeFunc issuerAndThisUpdateNormalize;
// Attribute Certificate Exact Assertion: "{ serialNumber N, issuer { baseCertificateID { issuer
// { directoryName:rdnSequence:"DN" }, serial M } } }".
int serialNumberAndIssuerSerialCheck(struct berval *in, struct berval *sn, struct berval *is,
                                     struct berval *i_sn, void *ctx);
SyntaxValidateFunc serialNumberAndIssuerSerialValidate;
SyntaxPrettyFunc serialNumberAndIssuerSerialPretty;
MatchingRuleNormalizeFunc serialNumberAndIssuerSerialNormalize;
// The exact-match rules' normalizers: an asserted value through its assertion syntax's
// normalizer, a stored DER value (which must have been validated) read for the same canonical
// text, so that both compare as byte strings.
MatchingRuleNormalizeFunc certificateExactNormalize;
MatchingRuleNormalizeFunc certificateListExactNormalize;
MatchingRuleNormalizeFunc attributeCertificateExactNormalize;

// ---- Authorisation identities ----------------------------------------------------------------

// The values of authzTo and authzFrom: dn[.kind]:DN, u[.mech[/realm]]:name,
// group[/class[/attribute]]:DN, an ldap:/// URL, or a bare DN. Validate gives 0, 21 or the code
// of a failed attribute lookup; pretty and normalize write the value with pretty or normalized
// DNs and canonical names (the rule authzMatch then compares bytes).
SyntaxValidateFunc authzValidate;
SyntaxPrettyFunc authzPretty;
MatchingRuleNormalizeFunc authzNormalize;
// Splits a "u" identity in place (its bytes are rewritten): *user receives "u:" and the name,
// *realm and *mech the realm and mechanism as NUL-terminated texts (empty when absent), all in
// the identity's buffer. 0, or 2 for a value of another shape.
int vds_parse_user(struct berval *id, struct berval *user, struct berval *realm,
                   struct berval *mech);

// ---- Values of the schema's own types --------------------------------------------------------

// A descriptor or a numeric OID of at least two components: 0 or 21.
SyntaxValidateFunc oidValidate;
// The canonical name of the registered class a value names (objectClass values are stored so):
// 0 or 21.
SyntaxPrettyFunc objectClassPretty;
// Whether two values name the same registered type, rule or class (by name or OID).
MatchingRuleMatchFunc attributeTypeMatch;
MatchingRuleMatchFunc matchingRuleMatch;
MatchingRuleMatchFunc objectClassMatch;
// As objectClassMatch, but an asserted class also matches a stored subclass of it, unless the
// asserted value is itself a stored value (VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX).
MatchingRuleMatchFunc objectSubClassMatch;
// The equality keys of the classes and of all their superclasses, by canonical name.
MatchingRuleIndexerFunc objectSubClassIndexer;
