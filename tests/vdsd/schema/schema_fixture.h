// A small schema registered through the registries' own entry points: syntaxes, matching
// rules, attribute types and object classes as the directory's standard schema defines them,
// with test functions in the slots. Every registry is emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "vds/threads.h"
#include "vdsd/logged.h"

namespace schema_test {

// Loads a small schema into the global syntax, matching rule, attribute type and object class
// registries before each test, and offers helpers to add more definitions and read results back.
// SetUp walks the tables in dependency order: rules name syntaxes, attribute types name rules and
// syntaxes, classes name attribute types. The slot functions do almost nothing with a value: this
// validator accepts whatever it gets, the pretty function copies, and the matcher compares bytes.
// AddType and AddClass parse a text, pass it to the registry and return its code, its detail text
// and the new entry.
inline int accept_value(Syntax *, berval *) { return 0; }
// Gives out its own allocated copy of in, which the receiver has to free. A null result from
// ber_dupbv becomes the nonzero code 80.
inline int pretty_copy(Syntax *, berval *in, berval *out, void *) {
  return ber_dupbv(out, in) != nullptr ? 0 : 80;
}
// The outcome goes into *match, while the return value 0 only says that the comparison could be
// made. Length decides before content, so this is no alphabetical order: "b" against "aa" gives -1
// because it is shorter, and memcmp runs only on equal lengths. The asserted value arrives as void
// * and must point to a berval.
inline int match_bytes(int *match, vds_mask_t, Syntax *, MatchingRule *, berval *value, void *a) {
  auto *asserted = static_cast<berval *>(a);
  *match = value->bv_len == asserted->bv_len ? std::memcmp(value->bv_val, asserted->bv_val, value->bv_len)
                                             : value->bv_len < asserted->bv_len ? -1 : 1;
  return 0;
}

// These are macros rather than constants so that the compiler can join them with the neighbouring
// literals into one definition text, as in "( " SYN_DS " DESC ... )".
#define SYN_DS "1.3.6.1.4.1.1466.115.121.1.15"
#define SYN_IA5 "1.3.6.1.4.1.1466.115.121.1.26"
#define SYN_PRINTABLE "1.3.6.1.4.1.1466.115.121.1.44"
#define SYN_COUNTRY "1.3.6.1.4.1.1466.115.121.1.11"
#define SYN_OID "1.3.6.1.4.1.1466.115.121.1.38"
#define SYN_DN "1.3.6.1.4.1.1466.115.121.1.12"
#define SYN_INT "1.3.6.1.4.1.1466.115.121.1.27"
#define SYN_OCTETS "1.3.6.1.4.1.1466.115.121.1.40"
#define SYN_GTIME "1.3.6.1.4.1.1466.115.121.1.24"
#define SYN_SUBSTR "1.3.6.1.4.1.1466.115.121.1.58"

// The list ends at the null pointer, and the resolved superiors are expected in this same order.
inline const char *const kCountrySups[] = {SYN_DS, SYN_IA5, SYN_PRINTABLE, nullptr};

// Order matters here: the country syntax names three superiors, which must already be registered
// when its turn comes. Tests also rely on the directory string being first and on the number of
// entries. The substring assertion is hidden and the binary syntax has no validator, which gives
// the subschema output two different reasons to leave an entry out.
inline const SyntaxDefinition kSyntaxes[] = {
    {"( " SYN_DS " DESC 'Directory String' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_IA5 " DESC 'SYN_IA5 String' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_PRINTABLE " DESC 'Printable String' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_COUNTRY " DESC 'Country String' )", 0, kCountrySups, accept_value, nullptr},
    {"( " SYN_OID " DESC 'OID' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_DN " DESC 'Distinguished Name' )", VDS_SYN_NAME_LIKE, nullptr, accept_value,
     pretty_copy},
    {"( " SYN_INT " DESC 'Integer' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_OCTETS " DESC 'Octet String' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_GTIME " DESC 'Generalized Time' )", 0, nullptr, accept_value, nullptr},
    {"( " SYN_SUBSTR " DESC 'Substring Assertion' )", VDS_SYN_HIDE, nullptr, accept_value, nullptr},
    {"( 1.3.6.1.4.1.1466.115.121.1.5 DESC 'Binary' X-NOT-HUMAN-READABLE 'TRUE' )", VDS_SYN_BINARY,
     nullptr, nullptr, nullptr},
};

inline const char *const kDirectoryStringCompat[] = {SYN_DS, nullptr};

// The last field names an associated rule, and each such name refers to an entry further up: the
// approximate rule precedes caseIgnoreMatch, which in turn precedes its ordering and substrings
// rules. Keep that order when adding rules.
inline const MatchingRuleDefinition kRules[] = {
    {"( 2.5.13.0 NAME 'objectIdentifierMatch' SYNTAX " SYN_OID " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 2.5.13.1 NAME 'distinguishedNameMatch' SYNTAX " SYN_DN " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.4 NAME 'directoryStringApproxMatch' SYNTAX " SYN_DS " )",
     VDS_MR_EQUALITY_APPROX | VDS_MR_EXT, nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr,
     nullptr},
    {"( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX " SYN_DS " )", VDS_MR_EQUALITY | VDS_MR_EXT, nullptr,
     nullptr, nullptr, match_bytes, nullptr, nullptr, "directoryStringApproxMatch"},
    {"( 2.5.13.3 NAME 'caseIgnoreOrderingMatch' SYNTAX " SYN_DS " )", VDS_MR_ORDERING | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, "caseIgnoreMatch"},
    {"( 2.5.13.4 NAME 'caseIgnoreSubstringsMatch' SYNTAX " SYN_SUBSTR " )",
     VDS_MR_SUBSTR | VDS_MR_EXT, nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr,
     "caseIgnoreMatch"},
    {"( 2.5.13.5 NAME 'caseExactMatch' SYNTAX " SYN_DS " )", VDS_MR_EQUALITY | VDS_MR_EXT, nullptr,
     nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 2.5.13.14 NAME 'integerMatch' SYNTAX " SYN_INT " )", VDS_MR_EQUALITY | VDS_MR_EXT, nullptr,
     nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 2.5.13.15 NAME 'integerOrderingMatch' SYNTAX " SYN_INT " )", VDS_MR_ORDERING | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, "integerMatch"},
    {"( 2.5.13.17 NAME 'octetStringMatch' SYNTAX " SYN_OCTETS " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 2.5.13.27 NAME 'generalizedTimeMatch' SYNTAX " SYN_GTIME " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr, nullptr},
    {"( 2.5.13.28 NAME 'generalizedTimeOrderingMatch' SYNTAX " SYN_GTIME " )",
     VDS_MR_ORDERING | VDS_MR_EXT, nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr,
     "generalizedTimeMatch"},
    {"( 1.3.6.1.4.1.1466.109.114.2 NAME 'caseIgnoreIA5Match' SYNTAX " SYN_IA5 " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, match_bytes, nullptr, nullptr,
     nullptr},
};

// A supertype stands before its subtypes, so name precedes cn and sn. The supertype of seeAlso is
// not in this table, because SetUp registers distinguishedName separately just before it. A number
// in braces after a syntax is a length bound and not part of the OID.
inline const char *const kAttributeTypes[] = {
    "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch SYNTAX " SYN_OID " )",
    "( 2.5.4.1 NAME ( 'aliasedObjectName' 'aliasedEntryName' ) EQUALITY distinguishedNameMatch "
    "SYNTAX " SYN_DN " SINGLE-VALUE )",
    "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
    "SYNTAX " SYN_DS "{32768} )",
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.13 NAME 'description' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
    "SYNTAX " SYN_DS "{1024} )",
    "( 2.5.4.35 NAME 'userPassword' EQUALITY octetStringMatch SYNTAX " SYN_OCTETS "{128} )",
    "( 2.5.4.20 NAME 'telephoneNumber' EQUALITY caseIgnoreMatch SYNTAX " SYN_DS " )",
    "( 2.5.4.34 NAME 'seeAlso' SUP distinguishedName )",
    "( 2.5.18.1 NAME 'createTimestamp' EQUALITY generalizedTimeMatch ORDERING "
    "generalizedTimeOrderingMatch SYNTAX " SYN_GTIME " SINGLE-VALUE NO-USER-MODIFICATION "
    "USAGE directoryOperation )",
    "( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' EQUALITY octetStringMatch SYNTAX " SYN_OCTETS " "
    "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
};

// Superior classes come first, such as person before organizationalPerson, and the attributes
// under MUST and MAY are all registered by the time SetUp reaches this table.
inline const char *const kObjectClasses[] = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 1.3.6.1.4.1.1466.101.120.111 NAME 'extensibleObject' SUP top AUXILIARY )",
    "( 2.5.6.1 NAME 'alias' SUP top STRUCTURAL MUST aliasedObjectName )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( userPassword $ "
    "telephoneNumber $ seeAlso $ description ) )",
    "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL MAY ( description ) )",
    "( 1.3.6.1.4.1.1466.344 NAME 'dcObject' SUP top AUXILIARY MUST cn )",
};

// Registers the small schema and empties every registry afterwards.
class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }

  // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body but still calls
  // TearDown, so a half-filled schema is cleared too. The streamed text shows which definition was
  // refused.
  void SetUp() override {
    vds_debug = 0;
    vdsMode = VDS_SERVER_MODE;
    for (const SyntaxDefinition &def : kSyntaxes) ASSERT_EQ(register_syntax(&def), 0) << def.sd_desc;
    for (const MatchingRuleDefinition &def : kRules) {
      ASSERT_EQ(register_matching_rule(&def), 0) << def.mrd_desc;
    }
    // distinguishedName and its subtype seeAlso come after the rules they need.
    ASSERT_EQ(register_at("( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch "
                          "SYNTAX " SYN_DN " )", nullptr, 0), 0);
    for (const char *def : kAttributeTypes) ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
    // These flags are set by hand on the registered types. The results of at_find are used
    // unchecked, so the three names must stay in kAttributeTypes.
    at_find("objectClass")->sat_flags |= VDS_AT_FINAL;
    at_find("aliasedObjectName")->sat_flags |= VDS_AT_FINAL;
    at_find("entryCSN")->sat_flags |= VDS_AT_HIDE;
    for (const char *def : kObjectClasses) ASSERT_EQ(register_oc(def, nullptr, 0), 0) << def;
    // Both schema shortcuts are look-ups by name and therefore have to follow the registration of
    // types and classes.
    ASSERT_EQ(vds_str2ad("objectClass", &vds_schema.si_ad_objectClass, &text_), 0);
    vds_schema.si_oc_extensibleObject = oc_find("extensibleObject");
  }

  // Classes, attribute types, rules and syntaxes go in the reverse of the order in which SetUp
  // added them, users before the things they refer to.
  void TearDown() override {
    cr_destroy();
    oidm_destroy();
    oc_destroy();
    at_destroy();
    mr_destroy();
    mru_destroy();
    syn_destroy();
    // Drops the shortcuts set in SetUp, which would otherwise still point at entries of the
    // emptied registries.
    vds_schema = InternalSchema{};
    vds_debug = 0;
    vdsMode = 0;
    at_oc_cache = 0;
  }

  // Parses and registers an attribute type as configured: the code and the error detail.
  int AddType(const char *text, std::string *detail = nullptr, AttributeType **out = nullptr,
              AttributeType *prev = nullptr) {
    int code = 0;
    const char *err = nullptr;
    LDAPAttributeType *at = ldap_str2attributetype(text, &code, &err, LDAP_SCHEMA_LENIENT);
    EXPECT_NE(at, nullptr) << text;
    // A text that does not parse has already failed the test through EXPECT_NE; -1 is returned
    // without touching the registry.
    if (at == nullptr) return -1;
    // The marker survives if at_add writes no detail, so a test can tell that case from a reported
    // text.
    err = "(unset)";
    code = at_add(at, 1, out, prev, &err);
    if (detail != nullptr) *detail = err;
    // After success the registry keeps using the strings inside the description, so only the outer
    // block is freed. After a failure they still belong to this function and the whole description
    // goes.
    if (code == 0) ldap_memfree(at); else ldap_attributetype_free(at);
    return code;
  }

  // Works like AddType, with the same -1, "(unset)" and ownership rules, but lets the caller
  // choose the user argument and gives no predecessor.
  int AddClass(const char *text, std::string *detail = nullptr, int user = 1,
               ObjectClass **out = nullptr) {
    int code = 0;
    const char *err = nullptr;
    LDAPObjectClass *oc = ldap_str2objectclass(text, &code, &err, LDAP_SCHEMA_LENIENT);
    EXPECT_NE(oc, nullptr) << text;
    if (oc == nullptr) return -1;
    err = "(unset)";
    code = oc_add(oc, user, out, nullptr, &err);
    if (detail != nullptr) *detail = err;
    if (code == 0) ldap_memfree(oc); else ldap_objectclass_free(oc);
    return code;
  }

  // The list ends at a null pointer and stays with the caller. A null list and an empty one both
  // give an empty vector.
  static std::vector<std::string> Names(AttributeType **list) {
    std::vector<std::string> names;
    for (; list != nullptr && *list != nullptr; ++list) names.emplace_back((*list)->sat_cname.bv_val);
    return names;
  }

  // The values of a numbered output as texts, and frees them.
  static std::vector<std::string> Texts(BervalArray vals) {
    std::vector<std::string> texts;
    // The array ends at the element whose bv_val is null. Texts are copied by length before the
    // array is freed, so the caller must not use vals again.
    for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v) texts.emplace_back(v->bv_val, v->bv_len);
    ber_bvarray_free(vals);
    return texts;
  }

  // What the debug output received while fn ran with every level enabled.
  template <class Fn>
  static std::string Logged(Fn fn) {
    // The return value of fn is not passed on; tests carry it out through a variable captured by
    // reference.
    return vds_test::Logged(fn);
  }

  const char *text_ = nullptr;
};

}  // namespace schema_test
