// A small schema with the real value functions of its syntaxes and matching rules (Directory
// Strings, IA5 strings, DNs, name-and-UID values, integers, octet strings),
// registered through the registries' own entry points, with the internal schema's entries the
// model reads. Every registry is emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "schema/value_functions.h"
#include "vds/threads.h"
#include "vdsd/logged.h"

namespace model_test {

// Registers a miniature schema before a test and takes it down afterwards, so that model code runs
// against real lookups. SetUp walks the four tables in dependency order, caches the looked-up
// records in the global vds_schema and opens a memory context for normalized values. The
// registries, vds_schema and the two catch-all types are process-wide state, so tests depend on
// TearDown to leave nothing pointing at destroyed records. The helpers around the fixture build
// value arrays that only view the caller's text, and Merge and Ad combine them with the registered
// schema.
#define MT_SYN_DS "1.3.6.1.4.1.1466.115.121.1.15"
#define MT_SYN_IA5 "1.3.6.1.4.1.1466.115.121.1.26"
#define MT_SYN_OID "1.3.6.1.4.1.1466.115.121.1.38"
#define MT_SYN_DN "1.3.6.1.4.1.1466.115.121.1.12"
#define MT_SYN_NAME_UID "1.3.6.1.4.1.1466.115.121.1.34"
#define MT_SYN_BITS "1.3.6.1.4.1.1466.115.121.1.6"
#define MT_SYN_INT "1.3.6.1.4.1.1466.115.121.1.27"
#define MT_SYN_OCTETS "1.3.6.1.4.1.1466.115.121.1.40"
#define MT_SYN_CERT "1.3.6.1.4.1.1466.115.121.1.8"
#define MT_SYN_SUBTREE "1.3.6.1.4.1.1466.115.121.1.45"
#define MT_SYN_SUBSTR "1.3.6.1.4.1.1466.115.121.1.58"
#define MT_SYN_RDN "1.2.36.79672281.1.5.0"

// Adjacent string literals join, so each row's OID macro becomes part of one definition text. The
// last two slots are the validate and pretty functions; the DN, RDN and name-and-UID rows are the
// ones that fill the pretty slot. SetUp passes the address of each row to the registry, and static
// storage keeps those addresses valid for the whole run.
inline const SyntaxDefinition kSyntaxes[] = {
    {"( " MT_SYN_DS " DESC 'Directory String' )", 0, nullptr, UTF8StringValidate, nullptr},
    {"( " MT_SYN_IA5 " DESC 'IA5 String' )", 0, nullptr, IA5StringValidate, nullptr},
    {"( " MT_SYN_OID " DESC 'OID' )", 0, nullptr, blobValidate, nullptr},
    {"( " MT_SYN_DN " DESC 'Distinguished Name' )", VDS_SYN_NAME_LIKE, nullptr, dnValidate,
     dnPretty},
    {"( " MT_SYN_RDN " DESC 'RDN' )", VDS_SYN_NAME_LIKE, nullptr, rdnValidate, rdnPretty},
    {"( " MT_SYN_BITS " DESC 'Bit String' )", 0, nullptr, bitStringValidate, nullptr},
    {"( " MT_SYN_NAME_UID " DESC 'Name And Optional UID' )", VDS_SYN_NAME_LIKE, nullptr,
     nameUIDValidate, nameUIDPretty},
    {"( " MT_SYN_INT " DESC 'Integer' )", 0, nullptr, integerValidate, nullptr},
    {"( " MT_SYN_OCTETS " DESC 'Octet String' )", 0, nullptr, blobValidate, nullptr},
    {"( " MT_SYN_CERT " DESC 'Certificate' X-BINARY-TRANSFER-REQUIRED 'TRUE' )", VDS_SYN_BINARY,
     nullptr, blobValidate, nullptr},
    {"( " MT_SYN_SUBTREE " DESC 'Subtree Specification' )", 0, nullptr, blobValidate, nullptr},
    {"( " MT_SYN_SUBSTR " DESC 'Substring Assertion' )", VDS_SYN_HIDE, nullptr, blobValidate,
     nullptr},
};

// A rule names its syntax by OID, so that syntax has to be registered already. The last slot names
// a related equality rule: caseIgnoreSubstringsMatch refers to caseIgnoreMatch and
// octetStringOrderingMatch to octetStringMatch, and both targets stand earlier in the table. The
// four subtree, one-level, subordinate and superior rules share dnRelativeMatch and carry
// VDS_MR_EXT without VDS_MR_EQUALITY.
inline const MatchingRuleDefinition kRules[] = {
    {"( 2.5.13.0 NAME 'objectIdentifierMatch' SYNTAX " MT_SYN_OID " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringMatch, nullptr, nullptr,
     nullptr},
    {"( 2.5.13.1 NAME 'distinguishedNameMatch' SYNTAX " MT_SYN_DN " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, dnNormalize, dnMatch, octetStringIndexer,
     octetStringFilter, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.9 NAME 'dnSubtreeMatch' SYNTAX " MT_SYN_DN " )", VDS_MR_EXT, nullptr,
     nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.8 NAME 'dnOneLevelMatch' SYNTAX " MT_SYN_DN " )", VDS_MR_EXT,
     nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.10 NAME 'dnSubordinateMatch' SYNTAX " MT_SYN_DN " )", VDS_MR_EXT,
     nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr, nullptr},
    {"( 1.3.6.1.4.1.4203.666.4.11 NAME 'dnSuperiorMatch' SYNTAX " MT_SYN_DN " )", VDS_MR_EXT,
     nullptr, nullptr, dnNormalize, dnRelativeMatch, nullptr, nullptr, nullptr},
    {"( 1.2.36.79672281.1.13.3 NAME 'rdnMatch' SYNTAX " MT_SYN_RDN " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, rdnNormalize, rdnMatch, nullptr, nullptr,
     nullptr},
    {"( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX " MT_SYN_DS " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, UTF8StringNormalize, octetStringMatch, octetStringIndexer, octetStringFilter,
     nullptr},
    {"( 2.5.13.4 NAME 'caseIgnoreSubstringsMatch' SYNTAX " MT_SYN_SUBSTR " )",
     VDS_MR_SUBSTR | VDS_MR_EXT, nullptr, nullptr, UTF8StringNormalize,
     directoryStringSubstringsMatch, nullptr, nullptr, "caseIgnoreMatch"},
    {"( 2.5.13.5 NAME 'caseExactMatch' SYNTAX " MT_SYN_DS " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, UTF8StringNormalize, octetStringMatch, nullptr, nullptr, nullptr},
    {"( 1.3.6.1.4.1.1466.109.114.2 NAME 'caseIgnoreIA5Match' SYNTAX " MT_SYN_IA5 " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, IA5StringNormalize, octetStringMatch, nullptr,
     nullptr, nullptr},
    {"( 2.5.13.14 NAME 'integerMatch' SYNTAX " MT_SYN_INT " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, integerMatch, nullptr, nullptr, nullptr},
    {"( 2.5.13.17 NAME 'octetStringMatch' SYNTAX " MT_SYN_OCTETS " )", VDS_MR_EQUALITY | VDS_MR_EXT,
     nullptr, nullptr, nullptr, octetStringMatch, octetStringIndexer, octetStringFilter, nullptr},
    {"( 2.5.13.18 NAME 'octetStringOrderingMatch' SYNTAX " MT_SYN_OCTETS " )",
     VDS_MR_ORDERING | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringOrderingMatch, nullptr,
     nullptr, "octetStringMatch"},
    {"( 2.5.13.23 NAME 'uniqueMemberMatch' SYNTAX " MT_SYN_NAME_UID " )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, uniqueMemberNormalize, uniqueMemberMatch,
     uniqueMemberIndexer, uniqueMemberFilter, nullptr},
};

// Supertypes stand before the types derived from them: name before cn, sn, o and ou, and
// distinguishedName before member and seeAlso. Those derived types state no syntax or rule of
// their own and take both from the supertype. noEquality deliberately has no EQUALITY clause, for
// the cases where values cannot be compared.
inline const char *const kAttributeTypes[] = {
    "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch SYNTAX " MT_SYN_OID " )",
    "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
    "SYNTAX " MT_SYN_DS " )",
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 2.5.4.13 NAME 'description' EQUALITY caseIgnoreMatch SYNTAX " MT_SYN_DS " )",
    "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY caseIgnoreIA5Match "
    "SYNTAX " MT_SYN_IA5 " SINGLE-VALUE )",
    "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) EQUALITY caseIgnoreMatch "
    "SYNTAX " MT_SYN_DS " )",
    "( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch SYNTAX " MT_SYN_DN " )",
    "( 2.5.4.31 NAME 'member' SUP distinguishedName )",
    "( 2.5.4.34 NAME 'seeAlso' SUP distinguishedName )",
    "( 2.5.4.50 NAME 'uniqueMember' EQUALITY uniqueMemberMatch SYNTAX " MT_SYN_NAME_UID " )",
    "( 2.5.4.36 NAME 'userCertificate' SYNTAX " MT_SYN_CERT " )",
    "( 1.3.6.1.1.1.1.0 NAME 'uidNumber' EQUALITY integerMatch SYNTAX " MT_SYN_INT " )",
    "( 1.3.6.1.4.1.99999.1.2 NAME 'orderedName' EQUALITY caseIgnoreMatch SYNTAX " MT_SYN_DS
    " "
    "X-ORDERED 'VALUES' )",
    "( 1.3.6.1.4.1.99999.1.3 NAME 'sortedName' EQUALITY caseIgnoreMatch SYNTAX " MT_SYN_DS " )",
    "( 1.3.6.1.4.1.99999.1.4 NAME 'opaque' EQUALITY octetStringMatch ORDERING "
    "octetStringOrderingMatch SYNTAX " MT_SYN_OCTETS " )",
    "( 1.3.6.1.4.1.99999.1.5 NAME 'noEquality' SYNTAX " MT_SYN_DS " )",
    "( 2.5.18.1 NAME 'createTimestamp' EQUALITY octetStringMatch SYNTAX " MT_SYN_OCTETS
    " "
    "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
    "( 2.5.18.6 NAME 'subtreeSpecification' SYNTAX " MT_SYN_SUBTREE
    " SINGLE-VALUE "
    "USAGE directoryOperation )",
};

// The superclass top comes first because the other rows name it, and the attributes in the MUST
// and MAY lists come from kAttributeTypes, which is registered earlier.
inline const char *const kObjectClasses[] = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 1.3.6.1.4.1.1466.101.120.111 NAME 'extensibleObject' SUP top AUXILIARY )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( seeAlso $ description ) )",
    "( 2.5.17.0 NAME 'subentry' SUP top STRUCTURAL MUST ( cn $ subtreeSpecification ) )",
};

// A value over the bytes of a text (never an empty pointer).
inline berval Bv(std::string_view s) {
  // A default string_view has a null data pointer, and a null bv_val is what ends a value array.
  // Substituting a non-null pointer keeps an empty text a real element. The const_cast only
  // satisfies the field's type: the bytes may belong to a literal and must not be written through.
  return berval{s.size(), const_cast<char *>(s.data() != nullptr ? s.data() : "")};
}

inline std::string Str(const berval &bv) {
  // The length decides how much is copied, so bytes after an embedded NUL are kept.
  return bv.bv_val == nullptr ? std::string() : std::string(bv.bv_val, bv.bv_len);
}

// The values of an array as texts.
inline std::vector<std::string> Texts(BervalArray vals) {
  std::vector<std::string> out;
  // The null pointer ends the walk, not a zero length, so empty values are still listed. A null
  // array gives an empty result.
  for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v) out.push_back(Str(*v));
  return out;
}

// A NULL-terminated array over texts that outlive it.
class Values {
 public:
  // The array points straight at the characters of the texts; string literals satisfy the lifetime
  // this needs.
  Values(std::initializer_list<const char *> texts) {
    for (const char *t : texts) vals_.push_back(Bv(t));
    vals_.push_back(berval{0, nullptr});
  }
  // The elements point into the strings' own storage, so the vector must neither be a temporary
  // nor change while this object is used.
  explicit Values(const std::vector<std::string> &texts) {
    for (const std::string &t : texts) vals_.push_back(Bv(t));
    // The terminator is not part of a value count: two texts give three bervals, while a count
    // passed beside the array stays 2.
    vals_.push_back(berval{0, nullptr});
  }
  // Gives the array itself, so a function that sorts in place reorders this object's contents. The
  // pointer survives a move of the object, because a moved vector hands over its buffer.
  BervalArray get() { return vals_.data(); }

 private:
  std::vector<berval> vals_;
};

// An entry from the pool, freed at the end.
class PoolEntry {
 public:
  PoolEntry() : e_(entry_alloc()) {}
  // A local PoolEntry is destroyed when the test body ends, before TearDown calls entry_destroy.
  ~PoolEntry() { entry_free(e_); }
  // A copy would free the same entry a second time.
  PoolEntry(const PoolEntry &) = delete;
  PoolEntry &operator=(const PoolEntry &) = delete;
  Entry *operator->() { return e_; }
  Entry *get() { return e_; }

 private:
  Entry *e_;
};

// GoogleTest builds a new fixture object for each test, so the members below start out null every
// time; what has to be reset by hand is the global state.
class ModelTest : public ::testing::Test {
 protected:
  // Runs once per suite, not once per test. Each instantiation of a parameterized fixture is a
  // suite of its own, so these calls are repeated within one program.
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    vds_debug = 0;
    vdsMode = VDS_SERVER_MODE;
    entry_init();
    // Syntaxes go first, then the rules that name them, then the types that name both, then the
    // classes that name the types. A failed ASSERT skips the test body, but TearDown still runs.
    for (const SyntaxDefinition &def : kSyntaxes)
      ASSERT_EQ(register_syntax(&def), 0) << def.sd_desc;
    for (const MatchingRuleDefinition &def : kRules) {
      ASSERT_EQ(register_matching_rule(&def), 0) << def.mrd_desc;
    }
    for (const char *def : kAttributeTypes) ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
    // The definition text of sortedName has no marker for sorting, so the flag is set on the
    // registered type before a test stores values in it.
    at_find("sortedName")->sat_flags |= VDS_AT_SORTED_VAL;
    for (const char *def : kObjectClasses) ASSERT_EQ(register_oc(def, nullptr, 0), 0) << def;

    // These lookups need the registrations above; a name missing from the tables would leave its
    // field without a record.
    vds_schema.si_syn_directoryString = syn_find(MT_SYN_DS);
    vds_schema.si_syn_distinguishedName = syn_find(MT_SYN_DN);
    vds_schema.si_syn_octetString = syn_find(MT_SYN_OCTETS);
    vds_schema.si_mr_caseIgnoreMatch = mr_find("caseIgnoreMatch");
    vds_schema.si_mr_caseExactMatch = mr_find("caseExactMatch");
    vds_schema.si_mr_distinguishedNameMatch = mr_find("distinguishedNameMatch");
    vds_schema.si_mr_dnSubtreeMatch = mr_find("dnSubtreeMatch");
    vds_schema.si_mr_dnOneLevelMatch = mr_find("dnOneLevelMatch");
    vds_schema.si_mr_dnSubordinateMatch = mr_find("dnSubordinateMatch");
    vds_schema.si_mr_dnSuperiorMatch = mr_find("dnSuperiorMatch");
    vds_schema.si_oc_extensibleObject = oc_find("extensibleObject");
    ASSERT_EQ(vds_str2ad("objectClass", &vds_schema.si_ad_objectClass, &text_), 0);

    // The catch-all types as the built-in schema load sets them up.
    vds_at_undefined.sat_syntax = vds_schema.si_syn_octetString;
    // The proxied type gets comparison rules as well as a syntax, while the undefined type gets a
    // syntax alone.
    vds_at_proxied.sat_syntax = vds_schema.si_syn_octetString;
    vds_at_proxied.sat_equality = mr_find("octetStringMatch");
    vds_at_proxied.sat_approx = mr_find("octetStringMatch");
    vds_at_proxied.sat_ordering = mr_find("octetStringOrderingMatch");
    vds_schema.si_at_undefined = &vds_at_undefined;
    vds_schema.si_at_proxied = &vds_at_proxied;

    ctx_ = ldap_pvt_thread_pool_context();
    // The context is tied to ctx_, which TearDown resets, so treat normalized values allocated
    // from it as ending with the test.
    memctx_ = vds_sl_mem_create(1 << 20, 1, ctx_, 1);
  }

  void TearDown() override {
    // Records that refer to others are destroyed before what they refer to: entries first, then
    // object classes, attribute types, matching rules and finally syntaxes, the reverse of SetUp.
    ldap_pvt_thread_pool_context_reset(ctx_);
    entry_destroy();
    cr_destroy();
    oidm_destroy();
    oc_destroy();
    at_destroy();
    mr_destroy();
    mru_destroy();
    syn_destroy();
    // The catch-all types are global objects that outlive the registries, so without this their
    // pointers would lead to destroyed syntaxes and rules.
    for (AttributeType *at : {&vds_at_undefined, &vds_at_proxied}) {
      at->sat_syntax = nullptr;
      at->sat_equality = at->sat_approx = at->sat_ordering = at->sat_substr = nullptr;
    }
    vds_schema = InternalSchema{};
    // SetUp does not assign this setting, so a test that changes it relies on this line to restore
    // it for the next one.
    vds_DN_strict = 2;
    vds_debug = 0;
    vdsMode = 0;
  }

  // The shared description of a text, which must resolve.
  AttributeDescription *Ad(std::string_view name) {
    AttributeDescription *ad = nullptr;
    berval bv = Bv(name);
    const char *text = nullptr;
    // An ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded
    // and the caller goes on with whatever ad holds.
    EXPECT_EQ(vds_bv2ad(&bv, &ad, &text), 0) << name << ": " << (text ? text : "");
    return ad;
  }

  // An attribute of the entry holding the values with their normalized twins.
  Attribute *Merge(Entry *e, const char *desc, std::initializer_list<const char *> texts) {
    Values vals(texts);
    EXPECT_EQ(attr_merge_normalize(e, Ad(desc), vals.get(), memctx_), 0);
    // Looks the attribute up after the merge, which may have created it or extended one already
    // there.
    return attr_find(e->e_attrs, Ad(desc));
  }

  // What the debug output received while fn ran with every level enabled.
  template <class Fn>
  static std::string Logged(Fn fn) {
    return vds_test::Logged(fn);
  }

  const char *text_ = nullptr;
  ThreadContext *ctx_ = nullptr;
  void *memctx_ = nullptr;
};

// A derived fixture that overrides SetUp has to call this one first, or the schema it builds on is
// not there.
template <class Case>
class ModelTable : public ModelTest, public ::testing::WithParamInterface<Case> {};

}  // namespace model_test
