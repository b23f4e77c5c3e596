// Library options read and set globally and per session: defaults, refusals, the API and
// feature information, server lists, time values, controls and callbacks.
#include "case_name.h"
#include "ldap-int.h"

#include <gtest/gtest.h>

#include "ldap/support.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ldap_test::kNoInit;
// Both helpers take a null handle to mean the library's global options and a session handle to
// mean that session's own record, so a test can read the two side by side. A string option that is
// not set reads as "(none)".
std::string Text(LDAP *ld, int option) { return ldap_test::OptionText(ld, option); }
int Int(LDAP *ld, int option) { return ldap_test::OptionInt(ld, option); }

// Gives each test a fresh session in ld_. A session starts with a copy of the global options as
// they stand at that moment, so a global value left changed by one test would show up in the next.
// Tests here that change a global option therefore put it back before they end.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoInit);
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
  }
  void TearDown() override { ldap_unbind_ext(ld_, nullptr, nullptr); }
  LDAP *ld_ = nullptr;
};

// One integer option and the number it must read as, both globally and in a new session.
struct DefaultCase { int option; int value; };
class IntDefaults : public ::testing::TestWithParam<DefaultCase> {};

// Reads the option with a null handle first and then through a session created afterwards, so one
// expected number covers the built-in global value as well as its copy into the session.
TEST_P(IntDefaults, HoldAfterInitialisation) {
  auto [option, value] = GetParam();
  EXPECT_EQ(Int(nullptr, option), value);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  EXPECT_EQ(Int(ld, option), value);
  ldap_unbind(ld);
}

// On/off options read as -1 when on and 0 when off, so LDAP_OPT_REFERRALS is on by default while
// LDAP_OPT_RESTART and LDAP_OPT_CONNECT_ASYNC are off.
INSTANTIATE_TEST_SUITE_P(Options, IntDefaults, ::testing::Values(
    DefaultCase{LDAP_OPT_PROTOCOL_VERSION, 2}, DefaultCase{LDAP_OPT_DEREF, 0},
    DefaultCase{LDAP_OPT_SIZELIMIT, 0}, DefaultCase{LDAP_OPT_TIMELIMIT, 0},
    DefaultCase{LDAP_OPT_REFERRALS, -1}, DefaultCase{LDAP_OPT_RESTART, 0},
    DefaultCase{LDAP_OPT_CONNECT_ASYNC, 0}, DefaultCase{LDAP_OPT_DEBUG_LEVEL, 0},
    DefaultCase{LDAP_OPT_X_KEEPALIVE_IDLE, 0}, DefaultCase{LDAP_OPT_X_KEEPALIVE_PROBES, 0},
    DefaultCase{LDAP_OPT_X_KEEPALIVE_INTERVAL, 0}),
    [](const auto &info) {
      // The option code in hexadecimal names the case. GoogleTest refuses duplicate parameter
      // names, so an option can stand in the table only once.
      return vds_test::CaseName("option", vds_test::Hex(info.param.option));
    });

TEST(RecordDefaults, FieldsWithoutAnOption) {
  ASSERT_TRUE(kNoInit);
  int unused;
  ldap_get_option(nullptr, LDAP_OPT_DEREF, &unused);  // initialises the library
  // Reading the record directly does not initialise anything, so the ldap_get_option call has to
  // come first; before it the record may still be zero-filled and the checks below would fail.
  const LDAPOptions &g = ldap_int_global_options;
  EXPECT_EQ(g.lopt_valid, LDAP_OPT_INITIALIZED);
  EXPECT_EQ(g.lopt_refhoplimit, 5);
  EXPECT_EQ(g.lopt_port, 389);
  EXPECT_EQ(g.lopt_tls_require_cert, LDAP_OPT_X_TLS_DEMAND);
  EXPECT_EQ(g.lopt_tls_mode, 0);
  EXPECT_EQ(g.lopt_tls_crlcheck, 0);
  EXPECT_EQ(g.lopt_sasl_secprops.min_ssf, 0u);
  // The limit is the largest int, cast to the field's own type so that the comparison is between
  // equal types.
  EXPECT_EQ(g.lopt_sasl_secprops.max_ssf, static_cast<sasl_ssf_t>(INT_MAX));
  EXPECT_EQ(g.lopt_sasl_secprops.maxbufsize, 0xffffffu);
  EXPECT_EQ(g.lopt_sasl_secprops.security_flags, 0x11u);
  // A tv_sec of -1 means no limit. Read through ldap_get_option such a value comes back as a null
  // pointer, which TimeValuesAreCopiedInAndOut checks.
  EXPECT_EQ(g.lopt_timeout.tv_sec, -1);
  EXPECT_EQ(g.lopt_network_timeout.tv_sec, -1);
  // The whole word is compared, not one bit, so this also proves that the restart and
  // asynchronous-connect flags start off.
  EXPECT_EQ(g.lopt_flags, LDAP_BOOL_REFERRALS);
  // Parsed at initialisation like any URL list, so the list prints its base scope too.
  EXPECT_EQ(Text(nullptr, LDAP_OPT_URI), "ldap://localhost:389/??base");
  // The host option prints the same server list as the URI option, but only as host:port, without
  // scheme or scope.
  EXPECT_EQ(Text(nullptr, LDAP_OPT_HOST), "localhost:389");
  EXPECT_EQ(Text(nullptr, LDAP_OPT_BASE), "(none)");
}

// The rows run in order on one session. The first moves the version from its default of 2 to 3, so
// a refused value that fell back to the default would be noticed: after 1, 4 and a null pointer
// the version must still read 3. The last row then shows that 2 is accepted again.
TEST_F(Session, ProtocolVersionAcceptsOnly2And3) {
  struct Row { const int *value; int rc; int after; };
  const int v1 = 1, v2 = 2, v3 = 3, v4 = 4;
  const Row rows[] = {
      {&v3, LDAP_OPT_SUCCESS, 3}, {&v1, LDAP_OPT_ERROR, 3}, {&v4, LDAP_OPT_ERROR, 3},
      {nullptr, LDAP_OPT_ERROR, 3}, {&v2, LDAP_OPT_SUCCESS, 2},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, row.value), row.rc);
    EXPECT_EQ(Int(ld_, LDAP_OPT_PROTOCOL_VERSION), row.after);
  }
  // The session changes above must not reach the global record.
  EXPECT_EQ(Int(nullptr, LDAP_OPT_PROTOCOL_VERSION), 2);
}

// These options have no range check: -7 makes no sense as a limit, yet it is stored and read back.
// A null pointer is refused and must leave the earlier -7 in place, hence the second read.
TEST_F(Session, IntegersAreStoredAsGivenAndNeedAValue) {
  const int value = -7;
  for (int option : {LDAP_OPT_DEREF, LDAP_OPT_SIZELIMIT, LDAP_OPT_TIMELIMIT,
                     LDAP_OPT_DEBUG_LEVEL, LDAP_OPT_X_KEEPALIVE_IDLE,
                     LDAP_OPT_X_KEEPALIVE_PROBES, LDAP_OPT_X_KEEPALIVE_INTERVAL,
                     LDAP_OPT_RESULT_CODE}) {
    // Names the option code in a failure message, since the same four checks run for each option.
    SCOPED_TRACE(option);
    EXPECT_EQ(ldap_set_option(ld_, option, &value), LDAP_OPT_SUCCESS);
    EXPECT_EQ(Int(ld_, option), -7);
    EXPECT_EQ(ldap_set_option(ld_, option, nullptr), LDAP_OPT_ERROR);
    EXPECT_EQ(Int(ld_, option), -7);
  }
  EXPECT_EQ(Int(nullptr, LDAP_OPT_SIZELIMIT), 0);
}

// For on/off options the pointer itself is the value and is not read through: LDAP_OPT_ON is a
// non-null pointer and LDAP_OPT_OFF is null. This is why a null value succeeds here, while the
// integer options refuse it.
TEST_F(Session, FlagsFollowTheValuePointer) {
  struct Row { int option; uint64_t bit; };
  const Row rows[] = {{LDAP_OPT_REFERRALS, LDAP_BOOL_REFERRALS},
                      {LDAP_OPT_RESTART, LDAP_BOOL_RESTART},
                      {LDAP_OPT_CONNECT_ASYNC, LDAP_BOOL_CONNECT_ASYNC}};
  for (const Row &row : rows) {
    EXPECT_EQ(ldap_set_option(ld_, row.option, LDAP_OPT_ON), LDAP_OPT_SUCCESS);
    EXPECT_EQ(Int(ld_, row.option), -1);
    // Looks at the stored bit as well, so that the number read back and the flag word cannot drift
    // apart. Each option must have its own bit in lopt_flags.
    EXPECT_NE(ld_->ld_session->ld_options.lopt_flags & row.bit, 0u);
    EXPECT_EQ(ldap_set_option(ld_, row.option, LDAP_OPT_OFF), LDAP_OPT_SUCCESS);
    EXPECT_EQ(Int(ld_, row.option), 0);
  }
  EXPECT_EQ(Int(nullptr, LDAP_OPT_REFERRALS), -1);
}

// These options describe one connection or its last result, so there is no global value to read or
// write and a null handle is an error in both directions.
TEST_F(Session, HandleOptionsFailWithoutAHandle) {
  for (int option : {LDAP_OPT_DESCRIPTOR, LDAP_OPT_RESULT_CODE, LDAP_OPT_DIAGNOSTIC_MESSAGE,
                     LDAP_OPT_MATCHED_DN, LDAP_OPT_REFERRAL_URLS, LDAP_OPT_SOCKET_BUFFER,
                     LDAP_OPT_SESSION_REFCOUNT}) {
    SCOPED_TRACE(option);
    // A pointer-sized place is large enough for the integer options and for the pointer options in
    // the list alike.
    void *out = nullptr;
    EXPECT_EQ(ldap_get_option(nullptr, option, &out), LDAP_OPT_ERROR);
    int zero = 0;
    EXPECT_EQ(ldap_set_option(nullptr, option, &zero), LDAP_OPT_ERROR);
  }
  Sockbuf *sb = nullptr;
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_SOCKET_BUFFER, &sb), LDAP_OPT_SUCCESS);
  // The session hands out its own Sockbuf pointer, not a copy, so the caller must not free it.
  EXPECT_EQ(sb, ld_->ld_session->ld_sb);
  // Starts at 0 so that the -1 can only come from the call.
  int fd = 0;
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_DESCRIPTOR, &fd), LDAP_OPT_SUCCESS);
  EXPECT_EQ(fd, -1);  // not connected yet
}

TEST_F(Session, RefusedCodesAndPlaces) {
  int value = 1;
  // Read-only options, the callback options for reading, unknown codes, an empty place.
  for (int option : {LDAP_OPT_API_INFO, LDAP_OPT_API_FEATURE_INFO, LDAP_OPT_DESCRIPTOR,
                     LDAP_OPT_SOCKET_BUFFER, LDAP_OPT_SESSION_REFCOUNT, 0x7777})
    EXPECT_EQ(ldap_set_option(ld_, option, &value), LDAP_OPT_ERROR) << option;
  // Callback functions and their arguments can be set but not read back through this call.
  // LDAP_OPT_CONNECT_CALLBACK is not in the list, because reading it has a meaning of its own: it
  // removes a callback.
  for (int option : {LDAP_OPT_REBIND_FUNCTION, LDAP_OPT_REBIND_ARGUMENT,
                     LDAP_OPT_NEXTREF_FUNCTION, LDAP_OPT_NEXTREF_ARGUMENT,
                     LDAP_OPT_URLLIST_FUNCTION, LDAP_OPT_URLLIST_ARGUMENT, 0x7777}) {
    void *out = nullptr;
    EXPECT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_ERROR) << option;
  }
  // A null place for the result is refused with a session and without one, even for an option that
  // can otherwise be read.
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_DEREF, nullptr), LDAP_OPT_ERROR);
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEREF, nullptr), LDAP_OPT_ERROR);
}

// The caller states in ldapai_info_version which layout it expects. On a mismatch the call fails
// but writes the version the library uses, so the same structure can be passed again: 0 goes in,
// the call fails and leaves 1, and the second call succeeds.
TEST(ApiInfo, AsksForItsVersionFirst) {
  LDAPAPIInfo info{};
  info.ldapai_info_version = 0;
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info), LDAP_OPT_ERROR);
  EXPECT_EQ(info.ldapai_info_version, 1);
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info), LDAP_OPT_SUCCESS);
  EXPECT_EQ(info.ldapai_api_version, 3001);
  EXPECT_EQ(info.ldapai_protocol_version, 3);
  EXPECT_STREQ(info.ldapai_vendor_name, "Valdrine");
  EXPECT_EQ(info.ldapai_vendor_version, LDAP_VENDOR_VERSION);
  std::vector<std::string> names;
  // The names are copied into strings before the array is freed. The array ends with a null
  // pointer, and the loop also accepts a null array.
  for (char **n = info.ldapai_extensions; n != nullptr && *n != nullptr; n++) names.push_back(*n);
#ifdef VDS_LDAP_THREADED
  // Vectors compare element by element, so the order of the extension names is checked along with
  // the set.
  EXPECT_EQ(names, (std::vector<std::string>{"X_VALDRINE", "THREAD_SAFE", "SESSION_THREAD_SAFE",
                                             "OPERATION_THREAD_SAFE",
                                             "X_VALDRINE_THREAD_SAFE"}));
#else
  EXPECT_EQ(names, (std::vector<std::string>{"X_VALDRINE"}));
#endif
  // The extension array and the vendor name are separate allocations that belong to the caller, so
  // each needs its own release.
  ber_memvfree(reinterpret_cast<void **>(info.ldapai_extensions));
  ber_memfree(info.ldapai_vendor_name);
}

TEST(ApiInfo, FeaturesAreNamedExactly) {
  // The version field starts at -5 in each row. A row that expects -5 therefore checks that a
  // refused query leaves the field alone, while the info version must read 1 afterwards even where
  // 0 was passed in.
  struct Row { int info_version; const char *name; int rc; int version; };
  const Row rows[] = {
      {0, "X_VALDRINE", LDAP_OPT_ERROR, -5},
      {1, nullptr, LDAP_OPT_ERROR, -5},
      {1, "X_VALDRINE", LDAP_OPT_SUCCESS, LDAP_VENDOR_VERSION},
#ifdef VDS_LDAP_THREADED
      {1, "THREAD_SAFE", LDAP_OPT_SUCCESS, 1},
      {1, "X_VALDRINE_THREAD_SAFE", LDAP_OPT_SUCCESS, 1},
#else
      {1, "THREAD_SAFE", LDAP_OPT_ERROR, -5},
#endif
      {1, "thread_safe", LDAP_OPT_ERROR, -5},
      {1, "X_VALDRIN", LDAP_OPT_ERROR, -5},
  };
  for (const Row &row : rows) {
    // The structure holds a plain char pointer, so the constness of the literal has to be cast
    // away. The name is input to the call.
    LDAPAPIFeatureInfo info{row.info_version, const_cast<char *>(row.name), -5};
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_FEATURE_INFO, &info), row.rc);
    EXPECT_EQ(info.ldapaif_info_version, 1);
    EXPECT_EQ(info.ldapaif_version, row.version);
  }
}

// The rows build on each other. The first sets two servers, and the next two fail on a bad port
// and on an unknown scheme, so the list of the first row must still be there. The host row then
// replaces the whole list, including the ldapi entry, and the last row fails without touching it.
TEST_F(Session, ServerListsKeepThePreviousListOnError) {
  struct Row { int option; const char *value; int rc; const char *uri; };
  const Row rows[] = {
      {LDAP_OPT_URI, "ldap://a.example ldapi:///", LDAP_OPT_SUCCESS,
       "ldap://a.example:389 ldapi://"},
      {LDAP_OPT_URI, "ldap://a.example:x", LDAP_PARAM_ERROR, "ldap://a.example:389 ldapi://"},
      {LDAP_OPT_URI, "gopher://a.example", LDAP_PARAM_ERROR, "ldap://a.example:389 ldapi://"},
      {LDAP_OPT_HOST, "b.example:1636,c.example", LDAP_OPT_SUCCESS,
       "ldap://b.example:1636 ldap://c.example:389"},
      {LDAP_OPT_HOST, "b.example:port", LDAP_PARAM_ERROR,
       "ldap://b.example:1636 ldap://c.example:389"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ldap_set_option(ld_, row.option, row.value), row.rc);
    // Both options feed one list, so reading the URI also shows what a host value produced.
    EXPECT_EQ(Text(ld_, LDAP_OPT_URI), row.uri);
  }
  EXPECT_EQ(Text(ld_, LDAP_OPT_HOST), "b.example:1636 c.example:389");
  EXPECT_EQ(Text(nullptr, LDAP_OPT_HOST), "localhost:389");
}

// A null list on a session means taking over the global list, not having none. The session first
// gets a list of its own, so that finding the global server afterwards proves the replacement.
TEST_F(Session, EmptyServerListGoesBackToTheGlobalOne) {
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, "ldap://global.example"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_URI, "ldap://mine.example"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_URI, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(ld_, LDAP_OPT_URI), "ldap://global.example:389");
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_HOST, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(ld_, LDAP_OPT_URI), "ldap://global.example:389");
  // Without a value the global list returns to the built-in default.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, nullptr), LDAP_OPT_SUCCESS);
  // The default restored in this way prints without the base scope that the list made at
  // initialisation shows in RecordDefaults. The reset also keeps the global server out of sessions
  // created by later tests.
  EXPECT_EQ(Text(nullptr, LDAP_OPT_URI), "ldap://localhost:389");
}

TEST_F(Session, BaseOfASessionFallsBackToTheGlobalBase) {
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_BASE, "dc=mine"), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(ld_, LDAP_OPT_BASE), "dc=mine");
  // Clearing the session's base takes the global base, which is not set yet, so the result is
  // "(none)" at this point and "dc=global" once a global base exists.
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_BASE, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(ld_, LDAP_OPT_BASE), "(none)");
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_BASE, "dc=global"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_BASE, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(ld_, LDAP_OPT_BASE), "dc=global");
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_BASE, nullptr), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Text(nullptr, LDAP_OPT_BASE), "(none)");
  // The global base has just been cleared, yet the session keeps "dc=global". The fallback copies
  // the text at the time of the call and does not look it up at each read.
  EXPECT_EQ(Text(ld_, LDAP_OPT_BASE), "dc=global");
}

TEST_F(Session, TimeValuesAreCopiedInAndOut) {
  for (int option : {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT}) {
    // Points at itself, simply to be non-null, so that the null check below can only pass if the
    // call wrote the result.
    struct timeval *out = reinterpret_cast<struct timeval *>(&out);
    ASSERT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_SUCCESS);
    EXPECT_EQ(out, nullptr);  // no limit
    struct timeval tv = {3, 500000};
    ASSERT_EQ(ldap_set_option(ld_, option, &tv), LDAP_OPT_SUCCESS);
    // Changes the caller's structure after the set. Reading 3 seconds back, not 9, proves that the
    // library kept its own copy.
    tv.tv_sec = 9;
    ASSERT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->tv_sec, 3);
    EXPECT_EQ(out->tv_usec, 500000);
    // Each successful read of a set time value returns a new allocation that the caller has to
    // free.
    ber_memfree(out);
    // A tv_sec of -1 is the way to remove the limit, after which the option reads as null again. A
    // null pointer is an error here and does not clear anything.
    struct timeval none = {-1, 0};
    ASSERT_EQ(ldap_set_option(ld_, option, &none), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ldap_set_option(ld_, option, nullptr), LDAP_OPT_ERROR);
  }
}

// Neither side shares memory with the caller: the control given here lives on the stack, and the
// list read back must be at another address with equal contents.
TEST_F(Session, ControlsAreDeepCopies) {
  LDAPControl a{const_cast<char *>("1.2.3"), BER_BVC("v"), 1};
  LDAPControl *list[] = {&a, nullptr};
  // A list holding only the terminating null is valid input and reads back as a null pointer, the
  // same as no list at all.
  LDAPControl *none[] = {nullptr};
  for (int option : {LDAP_OPT_SERVER_CONTROLS, LDAP_OPT_CLIENT_CONTROLS}) {
    ASSERT_EQ(ldap_set_option(ld_, option, list), LDAP_OPT_SUCCESS);
    LDAPControl **out = nullptr;
    ASSERT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_SUCCESS);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out[0], nullptr);
    EXPECT_NE(out[0], &a);
    EXPECT_STREQ(out[0]->ldctl_oid, "1.2.3");
    EXPECT_EQ(out[0]->ldctl_critical, 1);
    EXPECT_EQ(out[1], nullptr);
    // The caller owns the returned copy together with its controls and frees it in one call.
    ldap_controls_free(out);
    ASSERT_EQ(ldap_set_option(ld_, option, none), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_get_option(ld_, option, &out), LDAP_OPT_SUCCESS);
    EXPECT_EQ(out, nullptr);
    // Stores the list again first, so that the null value after it has something to clear.
    ASSERT_EQ(ldap_set_option(ld_, option, list), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld_, option, nullptr), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ld_->ld_session->ld_options.lopt_server_controls, nullptr);
  }
}

TEST_F(Session, HandleStringsAndReferrals) {
  // Both strings belong to the handle and have no global fallback. A null value is a valid way to
  // clear them, after which they read as not set.
  for (int option : {LDAP_OPT_DIAGNOSTIC_MESSAGE, LDAP_OPT_MATCHED_DN}) {
    EXPECT_EQ(Text(ld_, option), "(none)");
    ASSERT_EQ(ldap_set_option(ld_, option, "text"), LDAP_OPT_SUCCESS);
    EXPECT_EQ(Text(ld_, option), "text");
    ASSERT_EQ(ldap_set_option(ld_, option, nullptr), LDAP_OPT_SUCCESS);
    EXPECT_EQ(Text(ld_, option), "(none)");
  }
  char a[] = "ldap://a/", b[] = "ldap://b/";
  // The array must end with a null pointer, since the option is given no count. The copy read back
  // is terminated in the same way, which the check on out[2] covers.
  char *refs[] = {a, b, nullptr};
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRAL_URLS, refs), LDAP_OPT_SUCCESS);
  char **out = nullptr;
  ASSERT_EQ(ldap_get_option(ld_, LDAP_OPT_REFERRAL_URLS, &out), LDAP_OPT_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out[0], "ldap://a/");
  EXPECT_STREQ(out[1], "ldap://b/");
  EXPECT_EQ(out[2], nullptr);
  // The array and its strings are a copy owned by the caller.
  ldap_charray_free(out);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRAL_URLS, nullptr), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_get_option(ld_, LDAP_OPT_REFERRAL_URLS, &out), LDAP_OPT_SUCCESS);
  EXPECT_EQ(out, nullptr);
}

// No test here opens a connection, so these two only supply addresses of the right type.
int NoConnect(LDAP *, Sockbuf *, URLDesc *, struct sockaddr *, ConnectCallback *) { return 0; }
void NoDisconnect(LDAP *, Sockbuf *, ConnectCallback *) {}

// Setting this option adds a callback, while getting it removes the one whose address is passed.
// The list stores pointers to the caller's structures, so both callbacks are taken out again
// before the locals go out of scope and TearDown unbinds the session.
TEST_F(Session, ConnectCallbacksAreAddedAtTheFrontAndRemovedByReading) {
  ConnectCallback first{NoConnect, NoDisconnect, nullptr};
  ConnectCallback second{NoConnect, NoDisconnect, nullptr};
  // Has the same contents as the other two but is never added. Reading with it succeeds and
  // removes nothing, which shows that entries are matched by address and not by content.
  ConnectCallback stranger{NoConnect, NoDisconnect, nullptr};
  // Walks the session's live list on each call, so every comparison sees the state after the
  // latest change.
  auto list = [this] {
    std::vector<ConnectCallback *> out;
    for (ConnectCallbackList *c = ld_->ld_session->ld_options.lopt_connect_callbacks;
         c != nullptr; c = c->ccl_next)
      out.push_back(c->ccl_cb);
    return out;
  };
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &first), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &second), LDAP_OPT_SUCCESS);
  // The newest callback stands first: adding first and then second gives second, first.
  EXPECT_EQ(list(), (std::vector<ConnectCallback *>{&second, &first}));
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_CONNECT_CALLBACK, nullptr), LDAP_OPT_ERROR);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &stranger), LDAP_OPT_SUCCESS);
  EXPECT_EQ(list(), (std::vector<ConnectCallback *>{&second, &first}));
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &second), LDAP_OPT_SUCCESS);
  EXPECT_EQ(list(), (std::vector<ConnectCallback *>{&first}));
  EXPECT_EQ(ld_->ld_session->ld_options.lopt_connect_callbacks->ccl_cb, &first);
  EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_CONNECT_CALLBACK, &first), LDAP_OPT_SUCCESS);
  EXPECT_EQ(list(), (std::vector<ConnectCallback *>{}));
}

int Rebind(LDAP *, const char *, ber_tag_t, ber_int_t, void *) { return 0; }
int NextRef(LDAP *, char ***, int *, void *) { return 0; }
int UrlList(LDAP *, URLDesc **, URLDesc **, void *) { return 0; }

TEST_F(Session, CallbackSettersStoreFunctionAndArgument) {
  int arg = 0;
  ASSERT_EQ(ldap_set_rebind_proc(ld_, Rebind, &arg), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_nextref_proc(ld_, NextRef, &arg), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_urllist_proc(ld_, UrlList, &arg), LDAP_OPT_SUCCESS);
  // The record is inspected directly because ldap_get_option refuses to read these options, as
  // RefusedCodesAndPlaces shows.
  const LDAPOptions &o = ld_->ld_session->ld_options;
  EXPECT_EQ(o.lopt_rebind_fn, Rebind);
  EXPECT_EQ(o.lopt_rebind_arg, &arg);
  EXPECT_EQ(o.lopt_nextref_fn, NextRef);
  EXPECT_EQ(o.lopt_nextref_arg, &arg);
  EXPECT_EQ(o.lopt_urllist_fn, UrlList);
  EXPECT_EQ(o.lopt_urllist_arg, &arg);
  // The setters were given a session, so the global record must stay without a rebind function.
  EXPECT_EQ(ldap_int_global_options.lopt_rebind_fn, nullptr);
}

// The peer-certificate demand level, which the TLS layer answers: default, refusals, and the
// global value reaching only sessions created after it was set.
TEST_F(Session, RequireCertificateLevelGlobalAndPerSession) {
  EXPECT_EQ(Int(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_DEMAND);
  EXPECT_EQ(Int(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_DEMAND);
  // A negative level and one above the named levels are refused on the session and globally. The
  // reads that follow show the demand level still in force in both places.
  for (int refused : {-1, 5}) {
    EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &refused), LDAP_OPT_ERROR)
        << refused;
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &refused), LDAP_OPT_ERROR)
        << refused;
  }
  EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, nullptr), LDAP_OPT_ERROR);
  EXPECT_EQ(Int(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_DEMAND);

  const int never = LDAP_OPT_X_TLS_NEVER, hard = LDAP_OPT_X_TLS_HARD;
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &never), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Int(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_NEVER);
  EXPECT_EQ(Int(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_DEMAND);
  // The global level changes while ld_ exists. That session keeps its own level, and only the one
  // created next starts with the new value.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Int(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_NEVER);
  LDAP *later;
  ASSERT_EQ(ldap_create(&later), LDAP_SUCCESS);
  EXPECT_EQ(Int(later, LDAP_OPT_X_TLS_REQUIRE_CERT), LDAP_OPT_X_TLS_HARD);
  ldap_unbind(later);
  // The global record is shared by the whole process, so the default is put back for tests that
  // run later.
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand), LDAP_OPT_SUCCESS);
}

// Three numbers keep the records apart: 10 is set globally and 20 on the session, neither
// overwrites the other, and a session created afterwards starts with 10.
TEST_F(Session, GlobalAndSessionValuesAreApart) {
  const int ten = 10, twenty = 20;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &ten), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SIZELIMIT, &twenty), LDAP_OPT_SUCCESS);
  EXPECT_EQ(Int(nullptr, LDAP_OPT_SIZELIMIT), 10);
  EXPECT_EQ(Int(ld_, LDAP_OPT_SIZELIMIT), 20);
  LDAP *later;
  ASSERT_EQ(ldap_create(&later), LDAP_SUCCESS);
  EXPECT_EQ(Int(later, LDAP_OPT_SIZELIMIT), 10);
  ldap_unbind(later);
  const int zero = 0;
  // Returns the global limit to its default of 0, which other tests expect to find.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &zero), LDAP_OPT_SUCCESS);
}

}  // namespace
