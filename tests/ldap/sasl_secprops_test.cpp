// Security-property texts: the parse and print tables.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "ldap-int.h"

namespace {

// A record with every field set to a marker, so that what the text leaves alone shows.
sasl_security_properties_t Marked() {
  sasl_security_properties_t sp{};
  sp.min_ssf = 11;
  sp.max_ssf = 22;
  sp.maxbufsize = 33;
  // A bit outside 0x3f, the six flags of the tables, so 0x40 still set afterwards means that no
  // flag token was stored.
  sp.security_flags = 0x40;
  return sp;
}

struct ParseCase {
  const char *text;
  int rc;
  unsigned flags, min_ssf, max_ssf, maxbufsize;  // afterwards
};

class SecpropsParse : public ::testing::TestWithParam<ParseCase> {};

// The record starts from Marked(), so a field that the text does not name has to show its marker
// again, and after a refused text all four do.
TEST_P(SecpropsParse, StoresOnlyWhatTheTextNames) {
  const auto &c = GetParam();
  sasl_security_properties_t sp = Marked();
  EXPECT_EQ(ldap_pvt_sasl_secprops(c.text, &sp), c.rc) << c.text;
  EXPECT_EQ(sp.security_flags, c.flags) << c.text;
  EXPECT_EQ(sp.min_ssf, c.min_ssf) << c.text;
  EXPECT_EQ(sp.max_ssf, c.max_ssf) << c.text;
  EXPECT_EQ(sp.maxbufsize, c.maxbufsize) << c.text;
}

// Flag tokens replace the old flags instead of adding to them: "noplain" turns 0x40 into 0x1, and
// "noactive,nodict" gives 0x2 | 0x4 = 0x6. "none" resets the flags gathered so far, so
// "noplain,none" ends at 0 and "none,noplain" at 0x1. A refusal covers the whole text:
// "noplain,bogus" does not store its valid first token. 4294967295 is the largest number taken,
// and one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SecpropsParse,
    ::testing::Values(
        ParseCase{"none", 0, 0, 11, 22, 33},
        ParseCase{"noplain,none", 0, 0, 11, 22, 33},
        ParseCase{"none,noplain", 0, 0x1, 11, 22, 33},
        ParseCase{"noplain", 0, 0x1, 11, 22, 33},
        ParseCase{"noactive,nodict", 0, 0x6, 11, 22, 33},
        ParseCase{"forwardsec,passcred,noanonymous", 0, 0x38, 11, 22, 33},
        ParseCase{"minssf=56", 0, 0x40, 56, 22, 33},
        ParseCase{"MAXSSF=128", 0, 0x40, 11, 128, 33},
        ParseCase{"NoPlain,maxbufsize=4096", 0, 0x1, 11, 22, 4096},
        ParseCase{"minssf=0,maxssf=4294967295", 0, 0x40, 0, 4294967295u, 33},
        // Refused tokens leave the record as it was.
        ParseCase{"minssf=", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"minssf=12ab", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"minssf=-1", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"maxssf=4294967296", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"noplainx", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"noplain,bogus", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33},
        ParseCase{"no", LDAP_NOT_SUPPORTED, 0x40, 11, 22, 33}),
    [](const auto &info) { return vds_test::CaseName(info.param.text); });

TEST(SecpropsParse, WithoutARecordIsABadParameter) {
  EXPECT_EQ(ldap_pvt_sasl_secprops("none", nullptr), LDAP_PARAM_ERROR);
}

struct UnparseCase {
  unsigned flags, min_ssf, max_ssf, maxbufsize;
  const char *text;
};

class SecpropsUnparse : public ::testing::TestWithParam<UnparseCase> {};

TEST_P(SecpropsUnparse, PrintsFlagsThenValuesThatDifferFromTheDefaults) {
  const auto &c = GetParam();
  sasl_security_properties_t sp{};
  sp.security_flags = c.flags;
  sp.min_ssf = c.min_ssf;
  sp.max_ssf = c.max_ssf;
  sp.maxbufsize = c.maxbufsize;
  berval out{};
  // The text comes back in memory of the ber allocator, which the caller frees with ber_memfree.
  ldap_pvt_sasl_secprops_unparse(&sp, &out);
  ASSERT_NE(out.bv_val, nullptr);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), c.text);
  ber_memfree(out.bv_val);
}

// The values left out are the defaults 0, 2147483647 and 65536. Flags 0x11 = 0x1 | 0x10 print as
// two names, while no flags print as "none" even when values follow.
INSTANTIATE_TEST_SUITE_P(
    Table, SecpropsUnparse,
    ::testing::Values(
        UnparseCase{0, 0, 2147483647, 65536, "none"},
        UnparseCase{0x11, 0, 2147483647, 16777215, "noplain,noanonymous,maxbufsize=16777215"},
        UnparseCase{0x3f, 0, 2147483647, 65536,
                    "nodict,noplain,noactive,passcred,forwardsec,noanonymous"},
        UnparseCase{0, 56, 256, 4096, "none,minssf=56,maxssf=256,maxbufsize=4096"}),
    [](const auto &info) { return vds_test::CaseName(info.param.text); });

TEST(SecpropsUnparse, PrintedTextParsesBackToTheSameRecord) {
  sasl_security_properties_t sp{};
  sp.security_flags = 0x15;
  sp.min_ssf = 1;
  sp.max_ssf = 2147483647;
  sp.maxbufsize = 1000;
  berval out{};
  ldap_pvt_sasl_secprops_unparse(&sp, &out);
  // The printer leaves out max_ssf here because it is the default, and the parser leaves unnamed
  // fields alone, so back has to start with the defaults for the records to match.
  sasl_security_properties_t back{};
  back.max_ssf = 2147483647;
  back.maxbufsize = 65536;
  EXPECT_EQ(ldap_pvt_sasl_secprops(out.bv_val, &back), 0);
  EXPECT_EQ(back.security_flags, sp.security_flags);
  EXPECT_EQ(back.min_ssf, sp.min_ssf);
  EXPECT_EQ(back.max_ssf, sp.max_ssf);
  EXPECT_EQ(back.maxbufsize, sp.maxbufsize);
  ber_memfree(out.bv_val);
}

TEST(SecpropsUnparse, EmptyArgumentsDoNothing) {
  // The 7 is a marker: with no record to print, out has to stay untouched.
  berval out{7, nullptr};
  ldap_pvt_sasl_secprops_unparse(nullptr, &out);
  EXPECT_EQ(out.bv_len, 7u);
  sasl_security_properties_t sp{};
  ldap_pvt_sasl_secprops_unparse(&sp, nullptr);
}

}  // namespace
