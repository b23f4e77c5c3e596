// Shared pieces of the value-function tests: minimal syntax and rule records with the OIDs of
// the built-in ones (entered in vds_schema while a test runs, since some functions recognise
// rules and syntaxes by those entries), and helpers that call a function and free its result.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/index_settings.h"
#include "memory/memory.h"
#include "schema/assertion.h"
#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "vds/threads.h"

namespace value_test {

inline constexpr const char *kDirectoryStringOid = "1.3.6.1.4.1.1466.115.121.1.15";

// A value over the bytes (never an empty pointer, also for an empty text).
inline berval Bv(std::string_view s) {
  return berval{s.size(), const_cast<char *>(s.data() != nullptr ? s.data() : "")};
}

inline std::string Str(const berval &bv) {
  return bv.bv_val == nullptr ? std::string() : std::string(bv.bv_val, bv.bv_len);
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The name generator of every case table: the row's name field.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

inline Syntax MakeSyntax(const char *oid) {
  Syntax syn{};
  syn.ssyn_oid_bv = berval{std::strlen(oid), const_cast<char *>(oid)};
  return syn;
}

inline void InitRule(MatchingRule *mr, const char *oid, vds_mask_t usage,
                     MatchingRule *associated = nullptr) {
  *mr = MatchingRule{};
  mr->smr_oid_bv = berval{std::strlen(oid), const_cast<char *>(oid)};
  mr->smr_usage = usage;
  mr->smr_associated = associated;
}

// Records standing for the built-in syntaxes and rules the tests use, at fixed addresses.
struct Records {
  Syntax directoryString = MakeSyntax(kDirectoryStringOid);
  Syntax subtreeSpecification = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.45");
  Syntax ia5String = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.26");
  Syntax integer = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.27");
  Syntax octetString = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.40");
  Syntax generalizedTime = MakeSyntax("1.3.6.1.4.1.1466.115.121.1.24");

  MatchingRule directoryStringApprox, ia5StringApprox;
  MatchingRule caseIgnore, caseIgnoreOrdering, caseIgnoreSubstrings;
  MatchingRule caseExact, caseExactOrdering, caseExactSubstrings;
  MatchingRule caseExactIA5, caseIgnoreIA5, caseIgnoreIA5Substrings, caseExactIA5Substrings;
  MatchingRule caseIgnoreList;
  MatchingRule integerEquality, integerOrdering;
  MatchingRule integerFirstComponent, objectIdentifierFirstComponent;
  MatchingRule octetStringEquality;

  Records() {
    InitRule(&directoryStringApprox, "1.3.6.1.4.1.4203.666.4.4", 0x8910);
    InitRule(&ia5StringApprox, "1.3.6.1.4.1.4203.666.4.5", 0x8910);
    InitRule(&caseIgnore, "2.5.13.2", 0x900, &directoryStringApprox);
    InitRule(&caseIgnoreOrdering, "2.5.13.3", 0xa00, &caseIgnore);
    InitRule(&caseIgnoreSubstrings, "2.5.13.4", 0x400, &caseIgnore);
    InitRule(&caseExact, "2.5.13.5", 0x900, &directoryStringApprox);
    InitRule(&caseExactOrdering, "2.5.13.6", 0xa00, &caseExact);
    InitRule(&caseExactSubstrings, "2.5.13.7", 0x400, &caseExact);
    InitRule(&caseExactIA5, "1.3.6.1.4.1.1466.109.114.1", 0x900, &ia5StringApprox);
    InitRule(&caseIgnoreIA5, "1.3.6.1.4.1.1466.109.114.2", 0x900, &ia5StringApprox);
    InitRule(&caseIgnoreIA5Substrings, "1.3.6.1.4.1.1466.109.114.3", 0x400, &caseIgnoreIA5);
    InitRule(&caseExactIA5Substrings, "1.3.6.1.4.1.4203.1.2.1", 0x400, &caseExactIA5);
    InitRule(&caseIgnoreList, "2.5.13.11", 0x900);
    InitRule(&integerEquality, "2.5.13.14", 0x1900);
    InitRule(&integerOrdering, "2.5.13.15", 0x1a00, &integerEquality);
    InitRule(&integerFirstComponent, "2.5.13.29", 0x900);
    InitRule(&objectIdentifierFirstComponent, "2.5.13.30", 0x900);
    InitRule(&octetStringEquality, "2.5.13.17", 0x900);
  }
};

inline Records &Schema() {
  static Records records;
  return records;
}

// The rules of the records, for case tables (which are built before the records exist).
enum class Rule {
  kNone, kCaseIgnore, kCaseIgnoreOrdering, kCaseExact, kCaseExactOrdering, kCaseExactSubstrings,
  kCaseIgnoreIA5, kCaseExactIA5, kCaseExactIA5Substrings, kCaseIgnoreList,
  kIntegerFirstComponent, kObjectIdentifierFirstComponent
};

inline MatchingRule *RuleOf(Rule rule) {
  Records &r = Schema();
  switch (rule) {
    case Rule::kNone: return nullptr;
    case Rule::kCaseIgnore: return &r.caseIgnore;
    case Rule::kCaseIgnoreOrdering: return &r.caseIgnoreOrdering;
    case Rule::kCaseExact: return &r.caseExact;
    case Rule::kCaseExactOrdering: return &r.caseExactOrdering;
    case Rule::kCaseExactSubstrings: return &r.caseExactSubstrings;
    case Rule::kCaseIgnoreIA5: return &r.caseIgnoreIA5;
    case Rule::kCaseExactIA5: return &r.caseExactIA5;
    case Rule::kCaseExactIA5Substrings: return &r.caseExactIA5Substrings;
    case Rule::kCaseIgnoreList: return &r.caseIgnoreList;
    case Rule::kIntegerFirstComponent: return &r.integerFirstComponent;
    case Rule::kObjectIdentifierFirstComponent: return &r.objectIdentifierFirstComponent;
  }
  return nullptr;
}

// Enters the records in vds_schema and restores the index settings after each test.
class ValueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    Records &r = Schema();
    vds_schema = InternalSchema{};
    vds_schema.si_syn_directoryString = &r.directoryString;
    vds_schema.si_mr_caseIgnoreMatch = &r.caseIgnore;
    vds_schema.si_mr_caseExactMatch = &r.caseExact;
    vds_schema.si_mr_caseExactSubstringsMatch = &r.caseExactSubstrings;
    vds_schema.si_mr_caseExactIA5Match = &r.caseExactIA5;
    vds_schema.si_mr_caseIgnoreListMatch = &r.caseIgnoreList;
    vds_schema.si_mr_integerMatch = &r.integerEquality;
    vds_schema.si_mr_integerFirstComponentMatch = &r.integerFirstComponent;
    vds_schema.si_mr_objectIdentifierFirstComponentMatch = &r.objectIdentifierFirstComponent;
    saved_ = {index_substr_if_minlen, index_substr_if_maxlen, index_substr_any_len,
              index_substr_any_step, index_intlen, index_intlen_strlen};
  }

  void TearDown() override {
    vds_schema = InternalSchema{};
    index_substr_if_minlen = saved_[0];
    index_substr_if_maxlen = saved_[1];
    index_substr_any_len = saved_[2];
    index_substr_any_step = saved_[3];
    index_intlen = saved_[4];
    index_intlen_strlen = saved_[5];
  }

 private:
  std::vector<unsigned int> saved_;
};

template <class Case>
class ValueTable : public ValueTest, public ::testing::WithParamInterface<Case> {};

// The outcome of a normalizer or pretty function: its code and, on success, its value.
struct Outcome {
  int rc;
  std::string value;
  bool operator==(const Outcome &) const = default;
};

inline void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "{rc " << o.rc << ", \"" << o.value << "\" (" << Hex(o.value) << ")}";
}

// Expected outcomes: a success with its value, or an invalid value.
inline Outcome Gives(std::string value) { return Outcome{LDAP_SUCCESS, std::move(value)}; }
inline const Outcome kInvalid{LDAP_INVALID_SYNTAX, ""};

inline Outcome Normalize(MatchingRuleNormalizeFunc *fn, vds_mask_t usage, MatchingRule *mr,
                         std::string_view in, Syntax *syntax = nullptr) {
  berval value = Bv(in), out = {0, nullptr};
  int rc = fn(usage, syntax, mr, &value, &out, nullptr);
  Outcome outcome{rc, rc == LDAP_SUCCESS ? Str(out) : std::string()};
  ber_memfree_x(out.bv_val, nullptr);
  return outcome;
}

inline Outcome Pretty(SyntaxPrettyFunc *fn, std::string_view in) {
  berval value = Bv(in), out = {0, nullptr};
  int rc = fn(nullptr, &value, &out, nullptr);
  Outcome outcome{rc, rc == LDAP_SUCCESS ? Str(out) : std::string()};
  ber_memfree_x(out.bv_val, nullptr);
  return outcome;
}

// The comparison a match function stores; its own code must be 0.
inline int Match(MatchingRuleMatchFunc *fn, std::string_view value, std::string_view assertion,
                 vds_mask_t flags = 0, MatchingRule *mr = nullptr) {
  berval v = Bv(value), a = Bv(assertion);
  int match = 12345;
  EXPECT_EQ(fn(&match, flags, nullptr, mr, &v, &a), LDAP_SUCCESS);
  return match;
}

inline int Sign(int v) { return (v > 0) - (v < 0); }

// A NULL-terminated array of values holding copies of the texts.
class ValueArray {
 public:
  explicit ValueArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (const std::string &t : texts_) values_.push_back(Bv(t));
    values_.push_back(berval{0, nullptr});
  }
  ValueArray(const ValueArray &) = delete;
  ValueArray &operator=(const ValueArray &) = delete;

  berval *data() { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<berval> values_;
};

// The keys of an index function as hexadecimal texts (nullopt for no key array), freed.
inline std::optional<std::vector<std::string>> TakeKeys(BervalArray keys, void *ctx = nullptr) {
  if (keys == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (berval *k = keys; k->bv_val != nullptr; k++) out.push_back(Hex(Str(*k)));
  ber_bvarray_free_x(keys, ctx);
  return out;
}

// A substrings assertion over texts that outlive it.
struct Substrings {
  std::optional<std::string> initial;
  std::vector<std::string> any;
  std::optional<std::string> final;

  // The any values are kept in any_values, which must outlive the assertion.
  SubstringsAssertion Assertion(std::optional<ValueArray> *any_values) const {
    SubstringsAssertion sa{};
    if (initial) sa.ssa_initial = Bv(*initial);
    if (!any.empty()) {
      any_values->emplace(any);
      sa.ssa_any = (*any_values)->data();
    }
    if (final) sa.ssa_final = Bv(*final);
    return sa;
  }
};

// A row of a validator table: the code the validator gives the value, without a syntax.
struct ValidateCase {
  const char *name;
  SyntaxValidateFunc *fn;
  std::string value;
  int rc;
};
using Validate = ValueTable<ValidateCase>;

// A row of a normalizer table: the outcome of normalizing the value for the rule and usage.
struct NormalizeCase {
  const char *name;
  MatchingRuleNormalizeFunc *fn;
  Rule rule;
  vds_mask_t usage;
  std::string value;
  Outcome expected;
};
using NormalizeTable = ValueTable<NormalizeCase>;

// A row of a substrings table: whether the value matches the parts.
struct SubstringsCase {
  const char *name;
  const char *value;
  Substrings parts;
  bool matches;
};

inline int MatchSubstrings(MatchingRuleMatchFunc *fn, std::string_view value,
                           const Substrings &parts) {
  std::optional<ValueArray> any;
  SubstringsAssertion sa = parts.Assertion(&any);
  berval v = Bv(value);
  int match = 12345;
  EXPECT_EQ(fn(&match, VDS_MR_SUBSTR, nullptr, nullptr, &v, &sa), LDAP_SUCCESS);
  return match;
}

}  // namespace value_test
