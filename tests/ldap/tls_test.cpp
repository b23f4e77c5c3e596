// The TLS options and the text of the TLS keywords: value checks, copies, what only the global
// record takes, and the level, CRL-check and protocol-minimum texts.
#include <gtest/gtest.h>

#include <string>

#include "ldap-int.h"
#include "ldap/support.h"

namespace {

// Each test gets a session handle of its own, so options set on it cannot reach the next test.
// Values go in as keyword text or through the typed setters and are read back with the ldap_test
// helpers. Changes made through a null handle go to the global record, which outlives the test.
class TlsSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ldap_test::kNoInit);
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
  }
  void TearDown() override { ldap_destroy(ld_); }

  // The integer option after the text was configured, or 12345 when it was refused.
  int Configured(int option, const char *text) {
    // A refusal returns before the option is read, so a value left by an earlier case is not
    // mistaken for this one's result.
    if (ldap_int_tls_config(ld_, option, text) != 0) return 12345;
    return ldap_test::OptionInt(ld_, option);
  }

  LDAP *ld_ = nullptr;
};

struct TextCase {
  const char *text;
  int value;  // 12345: refused
};

TEST_F(TlsSettings, ProtocolMinimumText) {
  // The value is major * 256 + minor, a missing minor counting as 0: "3.1" gives 0x301 and "3"
  // gives 0x300. Each part has to fit a byte, so "255.255" is the largest accepted and "3.256" is
  // refused.
  const TextCase cases[] = {
      {"3.1", 0x301}, {"3", 0x300},     {"3.3", 0x303},  {"0.0", 0},    {"255.255", 0xffff},
      {"3.256", 12345}, {"3.", 12345},  {".1", 12345},   {"", 12345},   {"3.1x", 12345},
      {"256", 12345},   {"3.1.2", 12345}, {"-3", 12345}, {" 3", 12345},
  };
  for (const TextCase &c : cases) {
    EXPECT_EQ(Configured(LDAP_OPT_X_TLS_PROTOCOL_MIN, c.text), c.value) << "'" << c.text << "'";
  }
}

TEST_F(TlsSettings, LevelAndCrlCheckNames) {
  // Case is ignored but the whole text has to match, so "never " with its trailing space is
  // refused. Four names share level 1.
  const TextCase levels[] = {
      {"never", 0}, {"HARD", 1}, {"on", 1},      {"Yes", 1},     {"true", 1}, {"demand", 2},
      {"Allow", 3}, {"try", 4},  {"bogus", 12345}, {"", 12345}, {"never ", 12345},
  };
  for (int option : {LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS}) {
    for (const TextCase &c : levels) {
      EXPECT_EQ(Configured(option, c.text), c.value) << option << " '" << c.text << "'";
    }
  }
  const TextCase crl[] = {{"none", 0}, {"PEER", 1}, {"all", 2}, {"some", 12345}};
  for (const TextCase &c : crl) {
    EXPECT_EQ(Configured(LDAP_OPT_X_TLS_CRLCHECK, c.text), c.value) << c.text;
  }
  // A context has no text form, so the keyword path refuses it.
  EXPECT_EQ(ldap_int_tls_config(ld_, LDAP_OPT_X_TLS_CTX, "x"), -1);
}

TEST_F(TlsSettings, IntegerOptionsAreRangeChecked) {
  // Levels run from 0 to 4 and CRL checks from 0 to 2, while the protocol minimum takes even
  // 0x7777.
  struct {
    int option, value, rc;
  } cases[] = {
      {LDAP_OPT_X_TLS_REQUIRE_CERT, 4, 0}, {LDAP_OPT_X_TLS_REQUIRE_CERT, 5, -1},
      {LDAP_OPT_X_TLS_REQUIRE_CERT, -1, -1}, {LDAP_OPT_X_TLS, 0, 0},
      {LDAP_OPT_X_TLS, 5, -1},             {LDAP_OPT_X_TLS_CRLCHECK, 2, 0},
      {LDAP_OPT_X_TLS_CRLCHECK, 3, -1},    {LDAP_OPT_X_TLS_PROTOCOL_MIN, 0x7777, 0},
  };
  for (const auto &c : cases) {
    int value = c.value;
    EXPECT_EQ(ldap_pvt_tls_set_option(ld_, c.option, &value), c.rc) << c.option << " " << c.value;
  }
  // Null is refused for these options, whereas for the CA file name it clears the value.
  for (int option : {LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_CRLCHECK,
                     LDAP_OPT_X_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_NEWCTX}) {
    EXPECT_EQ(ldap_pvt_tls_set_option(ld_, option, nullptr), -1) << option;
  }
  // The last accepted values survive the refused ones. Level 4 also outlasts the later 0 given to
  // LDAP_OPT_X_TLS, so the two options are stored apart.
  EXPECT_EQ(ldap_test::OptionInt(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT), 4);
  EXPECT_EQ(ldap_test::OptionInt(ld_, LDAP_OPT_X_TLS_CRLCHECK), 2);
}

TEST_F(TlsSettings, StringsAreCopiesAndTheRandomFileIsGlobalOnly) {
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, "/etc/ca.pem"), LDAP_OPT_SUCCESS);
  char *first = nullptr;
  char *second = nullptr;
  ASSERT_EQ(ldap_get_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, &first), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_get_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, &second), LDAP_OPT_SUCCESS);
  EXPECT_STREQ(first, "/etc/ca.pem");
  // Each get allocates a new string, which the caller releases with ber_memfree.
  EXPECT_NE(first, second);
  ber_memfree(first);
  ber_memfree(second);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ldap_test::OptionText(ld_, LDAP_OPT_X_TLS_CACERTFILE), "(none)");
  // The session's copy starts without the global record's file names.
  EXPECT_EQ(ldap_test::OptionText(nullptr, LDAP_OPT_X_TLS_CACERTFILE), "(none)");

  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_RANDOM_FILE, "/tmp/rand"), LDAP_OPT_ERROR);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_RANDOM_FILE, "/tmp/rand"), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ldap_test::OptionText(nullptr, LDAP_OPT_X_TLS_RANDOM_FILE), "/tmp/rand");
  // Cleared again because later tests in the process share the global record.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_RANDOM_FILE, nullptr), LDAP_OPT_SUCCESS);
}

TEST_F(TlsSettings, ReadOnlyAndWriteOnlyOptions) {
  EXPECT_EQ(ldap_test::OptionText(ld_, LDAP_OPT_X_TLS_PACKAGE), "OpenSSL");
  EXPECT_EQ(ldap_test::OptionText(nullptr, LDAP_OPT_X_TLS_PACKAGE), "OpenSSL");
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_PACKAGE, "x"), LDAP_OPT_ERROR);
  // Starting from a non-null value shows that the get really stored the null.
  void *ssl = &ssl;
  ASSERT_EQ(ldap_get_option(ld_, LDAP_OPT_X_TLS_SSL_CTX, &ssl), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ssl, nullptr);  // no connection yet
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_SSL_CTX, nullptr), LDAP_OPT_ERROR);
  int flag = 0;
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &flag), LDAP_OPT_ERROR);
}

}  // namespace
