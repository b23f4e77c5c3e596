// The SASL client's ties to the SASL library: the result-code mapping, start-up, and the SASL
// options of ldap_get_option and ldap_set_option.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "ldap-int.h"

namespace {

// Checks a table of SASL result codes against the LDAP codes they map to, then library start-up,
// then the SASL options of a session. The option tests share a fixture that creates a fresh
// unconnected handle for each test, so they need no server. Values go in through ldap_set_option
// or straight into the session's option fields, and are read back through ldap_get_option or from
// those fields. The last test passes a bare option record to the configuration function, with no
// session at all.
struct ErrCase {
  int sasl;
  int ldap;
};

class SaslErr2Ldap : public ::testing::TestWithParam<ErrCase> {};

TEST_P(SaslErr2Ldap, MapsTheLibrarysResult) {
  EXPECT_EQ(ldap_int_sasl_err2ldap(GetParam().sasl), GetParam().ldap) << GetParam().sasl;
}

// Several SASL codes share one LDAP code, so the mapping cannot be reversed: SASL_NOMECH and
// SASL_TOOWEAK both give LDAP_AUTH_UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    Table, SaslErr2Ldap,
    ::testing::Values(ErrCase{SASL_OK, LDAP_SUCCESS},
                      ErrCase{SASL_CONTINUE, LDAP_MORE_RESULTS_TO_RETURN},
                      ErrCase{SASL_INTERACT, LDAP_LOCAL_ERROR}, ErrCase{SASL_FAIL, LDAP_LOCAL_ERROR},
                      ErrCase{SASL_NOMEM, LDAP_NO_MEMORY}, ErrCase{SASL_NOMECH, LDAP_AUTH_UNKNOWN},
                      ErrCase{SASL_BADPROT, LDAP_DECODING_ERROR},
                      ErrCase{SASL_BADSERV, LDAP_AUTH_UNKNOWN},
                      ErrCase{SASL_BADAUTH, LDAP_AUTH_UNKNOWN},
                      ErrCase{SASL_NOAUTHZ, LDAP_PARAM_ERROR},
                      ErrCase{SASL_TOOWEAK, LDAP_AUTH_UNKNOWN},
                      ErrCase{SASL_ENCRYPT, LDAP_AUTH_UNKNOWN},
                      ErrCase{SASL_BUFOVER, LDAP_LOCAL_ERROR},
                      ErrCase{SASL_BADPARAM, LDAP_LOCAL_ERROR},
                      ErrCase{SASL_NOUSER, LDAP_LOCAL_ERROR}),
    [](const auto &info) {
      // Names are made while the tests are registered, before any test body runs. They must be
      // unique in the suite, so a new row needs an error text that yields a name not yet used.
      return vds_test::CaseName(sasl_errstring(info.param.sasl, nullptr, nullptr));
    });

TEST(SaslInit, StartsOnceAndListsTheMechanismsWithoutAHandle) {
  EXPECT_EQ(ldap_int_sasl_init(), 0);
  // A repeated start-up must report success too, not an error.
  EXPECT_EQ(ldap_int_sasl_init(), 0);
  const char **mechs = nullptr;
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &mechs), LDAP_OPT_SUCCESS);
  ASSERT_NE(mechs, nullptr);
  bool digest = false;
  // The comparison goes through std::string because the list holds C strings, and comparing those
  // directly would compare addresses. A null pointer ends the list.
  for (const char **m = mechs; *m != nullptr; m++) digest |= std::string(*m) == "DIGEST-MD5";
  EXPECT_TRUE(digest);
}

class SaslOptions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS); }
  void TearDown() override { ldap_destroy(ld_); }

  std::string GetString(int option) {
    // Starting from a non-null pointer keeps a getter that succeeds without storing anything from
    // passing as an unset string.
    char *value = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_option(ld_, option, &value), LDAP_OPT_SUCCESS) << option;
    std::string out = value != nullptr ? value : "<none>";
    // The caller owns the returned string, so it is released once its text has been copied to out.
    ber_memfree(value);
    return out;
  }
  ber_len_t GetLength(int option) {
    // No test expects 12345, so an option that was never written shows up as a mismatch.
    ber_len_t value = 12345;
    EXPECT_EQ(ldap_get_option(ld_, option, &value), LDAP_OPT_SUCCESS) << option;
    return value;
  }

  LDAP *ld_ = nullptr;
};

TEST_F(SaslOptions, DefaultsOfTheSession) {
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_SSF_MIN), 0u);
  // The upper limit is 2^31 - 1, and the buffer size below is 2^24 - 1.
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_SSF_MAX), 2147483647u);
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_MAXBUFSIZE), 16777215u);
  // 7 is neither the on nor the off reading, so the 0 below must have been stored by the call.
  int nocanon = 7;
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_NOCANON, &nocanon), LDAP_OPT_SUCCESS);
  EXPECT_EQ(nocanon, 0);
}

TEST_F(SaslOptions, StringsAreCopiesOfTheSessionsSettings) {
  LDAPOptions &lo = ld_->ld_session->ld_options;
  // These options refuse ldap_set_option, so the test writes the fields directly, freeing the old
  // string first. GetString frees what it gets, which would leave a dangling field if the getter
  // handed out the session's own pointer.
  auto set = [](char **field, const char *value) {
    ber_memfree(*field);
    *field = ber_strdup(value);
  };
  set(&lo.lopt_sasl_mech, "DIGEST-MD5");
  set(&lo.lopt_sasl_realm, "EXAMPLE");
  set(&lo.lopt_sasl_authcid, "alice");
  set(&lo.lopt_sasl_authzid, "u:bob");
  EXPECT_EQ(GetString(LDAP_OPT_X_SASL_MECH), "DIGEST-MD5");
  EXPECT_EQ(GetString(LDAP_OPT_X_SASL_REALM), "EXAMPLE");
  EXPECT_EQ(GetString(LDAP_OPT_X_SASL_AUTHCID), "alice");
  EXPECT_EQ(GetString(LDAP_OPT_X_SASL_AUTHZID), "u:bob");
}

TEST_F(SaslOptions, ValuesAndFlagsAreSet) {
  ber_len_t v = 56;
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_SSF_MIN, &v), LDAP_OPT_SUCCESS);
  v = 256;
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_SSF_MAX, &v), LDAP_OPT_SUCCESS);
  v = 4096;
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_MAXBUFSIZE, &v), LDAP_OPT_SUCCESS);
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_SSF_MIN), 56u);
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_SSF_MAX), 256u);
  EXPECT_EQ(GetLength(LDAP_OPT_X_SASL_MAXBUFSIZE), 4096u);

  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_SECPROPS, "noanonymous,minssf=112"),
            LDAP_OPT_SUCCESS);
  // A reference into the live session, so the checks below see each later change. The minssf=112
  // in the string has replaced the 56 set earlier.
  const sasl_security_properties_t &sp = ld_->ld_session->ld_options.lopt_sasl_secprops;
  EXPECT_EQ(sp.security_flags, unsigned{SASL_SEC_NOANONYMOUS});
  EXPECT_EQ(sp.min_ssf, 112u);
  // A malformed number is refused and the earlier minimum stays in force.
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_SECPROPS, "minssf=x"), LDAP_OPT_ERROR);
  EXPECT_EQ(sp.min_ssf, 112u);

  int nocanon = 0;
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_NOCANON, &nocanon), LDAP_OPT_SUCCESS);
  // On reads back as -1, not 1, so callers should test for non-zero.
  EXPECT_EQ(nocanon, -1);
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_OFF), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_NOCANON, &nocanon), LDAP_OPT_SUCCESS);
  EXPECT_EQ(nocanon, 0);
}

TEST_F(SaslOptions, RefusalsTable) {
  char *text = nullptr;
  ber_len_t len = 0;
  // Read-only, write-only and connection-bound options.
  for (int option : {LDAP_OPT_X_SASL_MECH, LDAP_OPT_X_SASL_REALM, LDAP_OPT_X_SASL_AUTHCID,
                     LDAP_OPT_X_SASL_AUTHZID, LDAP_OPT_X_SASL_SSF, LDAP_OPT_X_SASL_MECHLIST,
                     LDAP_OPT_X_SASL_USERNAME}) {
    // The value is non-null, so the refusal comes from the option and not from a missing argument.
    EXPECT_EQ(ldap_set_option(ld_, option, "x"), LDAP_OPT_ERROR) << option;
  }
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_SECPROPS, &text), LDAP_OPT_ERROR);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_SSF_EXTERNAL, &len), LDAP_OPT_ERROR);
  // Without a connection there is no layer, no exchange and no user name.
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_SSF, &len), LDAP_OPT_ERROR);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_SASL_USERNAME, &text), LDAP_OPT_ERROR);
  len = 64;
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_SASL_SSF_EXTERNAL, &len), LDAP_OPT_ERROR);
  // A value is needed for everything but the on/off option.
  for (int option : {LDAP_OPT_X_SASL_SECPROPS, LDAP_OPT_X_SASL_SSF_MIN, LDAP_OPT_X_SASL_SSF_MAX,
                     LDAP_OPT_X_SASL_MAXBUFSIZE, LDAP_OPT_X_SASL_SSF_EXTERNAL}) {
    EXPECT_EQ(ldap_set_option(ld_, option, nullptr), LDAP_OPT_ERROR) << option;
  }
  // Session options need a handle.
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECH, &text), LDAP_OPT_ERROR);
  // len is a valid value here, which leaves the null handle as the reason for refusal. The
  // mechanism list, by contrast, can be read without a handle.
  EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_SSF_MIN, &len), LDAP_OPT_ERROR);
}

TEST(SaslConfig, OnlyTheSecurityPropertiesAreTaken) {
  LDAPOptions lo{};
  EXPECT_EQ(ldap_int_sasl_config(&lo, LDAP_OPT_X_SASL_SECPROPS, "noplain,maxbufsize=100"), 0);
  EXPECT_EQ(lo.lopt_sasl_secprops.security_flags, unsigned{SASL_SEC_NOPLAINTEXT});
  EXPECT_EQ(lo.lopt_sasl_secprops.maxbufsize, 100u);
  EXPECT_EQ(ldap_int_sasl_config(&lo, LDAP_OPT_X_SASL_SECPROPS, "bogus"), -1);
  // The value is a well-formed mechanism name; it is the option itself that is not accepted.
  EXPECT_EQ(ldap_int_sasl_config(&lo, LDAP_OPT_X_SASL_MECH, "PLAIN"), -1);
}

}  // namespace
