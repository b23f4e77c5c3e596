// SASL interaction defaults and the standard interaction callback. Prompts that read the
// terminal run in a child without a controlling terminal, so they read standard input and
// write to standard error.
#include <gtest/gtest.h>
#include <sasl/sasl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "util/child_run.h"

namespace {

// Tests how a defaults record is filled from arguments and session settings, and how the
// interaction callback answers prompts from that record, from the prompts' own defaults or from
// typed input. The record tests call the library directly on a fixture's session. Most callback
// tests go through Interact, which runs the callback in a child, returns its results as lines of
// text and parses them into an Outcome. Both halves of Interact must agree on that line order:
// return code, count of kept answers, then one line per prompt.
class SaslDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS); }
  void TearDown() override { ldap_destroy(ld_); }

  void SetSessionString(char *LDAPOptions::*field, const char *value) {
    // The reference is to the session's own field, so the old string is freed before the slot is
    // overwritten. A null value leaves the setting unset.
    char *&slot = ld_->ld_session->ld_options.*field;
    ber_memfree(slot);
    slot = value != nullptr ? ber_strdup(value) : nullptr;
  }

  LDAP *ld_ = nullptr;
};

TEST_F(SaslDefaultsTest, GivenValuesWinAndTheRestComeFromTheSession) {
  SetSessionString(&LDAPOptions::lopt_sasl_mech, "DIGEST-MD5");
  SetSessionString(&LDAPOptions::lopt_sasl_realm, "SESSION");
  SetSessionString(&LDAPOptions::lopt_sasl_authcid, "session-user");
  SetSessionString(&LDAPOptions::lopt_sasl_authzid, "u:session");

  // Null arguments are the ones looked up in the session; the realm is given, so "GIVEN" beats
  // "SESSION".
  SaslDefaults *defs = lutil_sasl_defaults(ld_, nullptr, "GIVEN", nullptr, "secret", nullptr);
  ASSERT_NE(defs, nullptr);
  EXPECT_STREQ(defs->sd_mech, "DIGEST-MD5");
  EXPECT_STREQ(defs->sd_realm, "GIVEN");
  EXPECT_STREQ(defs->sd_authcid, "session-user");
  EXPECT_STREQ(defs->sd_passwd, "secret");
  EXPECT_STREQ(defs->sd_authzid, "u:session");
  EXPECT_EQ(defs->sd_resps, nullptr);
  EXPECT_EQ(defs->sd_nresps, 0);
  lutil_sasl_freedefs(defs);

  // The password never comes from the session; unset settings stay empty.
  SetSessionString(&LDAPOptions::lopt_sasl_mech, nullptr);
  defs = lutil_sasl_defaults(ld_, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(defs, nullptr);
  EXPECT_STREQ(defs->sd_mech, "EXTERNAL");
  EXPECT_EQ(defs->sd_passwd, nullptr);
  lutil_sasl_freedefs(defs);
}

// A prompt record of the SASL library.
sasl_interact_t Prompt(unsigned long id, const char *prompt = nullptr,
                       const char *challenge = nullptr, const char *defresult = nullptr) {
  // Zeroing leaves result null, which is how Interact later tells an unanswered record from an
  // empty answer.
  sasl_interact_t r{};
  r.id = id;
  r.prompt = prompt;
  r.challenge = challenge;
  r.defresult = defresult;
  return r;
}

struct Outcome {
  int rc;
  std::vector<std::string> answers;  // the results of the records, in order
  std::string shown;                 // standard error
  int kept;                          // answers kept in the defaults record
};

// Runs the callback in a child with the given standard input.
Outcome Interact(unsigned flags, std::vector<sasl_interact_t> prompts, const std::string &input,
                 const char *password, bool with_defaults = true) {
  // The callback fills in the child's records, so everything the parent needs must be in the
  // returned string.
  util_test::ChildRun run = util_test::RunWithoutTerminal(input, true, [&] {
    LDAP *ld = nullptr;
    ldap_create(&ld);
    SaslDefaults *defs =
        with_defaults ? lutil_sasl_defaults(ld, nullptr, "REALM", "alice", password, nullptr)
                      : nullptr;
    // The callback receives only a pointer, so this end record marks where the list stops. Test
    // cases leave it out of their own lists.
    prompts.push_back(Prompt(SASL_CB_LIST_END));
    int rc = lutil_sasl_interact(ld, flags, defs, prompts.data());
    std::string reply = std::to_string(rc) + "\n" +
                        std::to_string(defs != nullptr ? defs->sd_nresps : 0) + "\n";
    for (const auto &p : prompts) {
      if (p.id == SASL_CB_LIST_END) break;
      // The text is taken by its length, not up to a terminator. An answer containing a newline
      // would be split into two by the parser below.
      reply += p.result != nullptr ? std::string(static_cast<const char *>(p.result), p.len)
                                   : std::string("<unset>");
      reply += "\n";
    }
    return reply;
  });
  Outcome o{};
  o.shown = run.err;
  const std::string &reply = run.result;
  size_t pos = reply.find('\n');
  // If the first search fails, pos + 1 wraps to 0 and this search fails as well, so the check
  // below catches both.
  size_t pos2 = reply.find('\n', pos + 1);
  if (pos == std::string::npos || pos2 == std::string::npos) {
    // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used where a value
    // is returned. The zeroed Outcome has rc 0, but the test is already marked as failed.
    ADD_FAILURE() << "no reply from the child";
    return o;
  }
  o.rc = std::stoi(reply.substr(0, pos));
  o.kept = std::stoi(reply.substr(pos + 1, pos2 - pos - 1));
  // For "0\n2\nalice\n\n" start begins at 4 and yields "alice", then an empty answer at 10, and
  // stops at 11. Each answer ends in a newline, so end is always found.
  for (size_t start = pos2 + 1; start < reply.size();) {
    size_t end = reply.find('\n', start);
    o.answers.push_back(reply.substr(start, end - start));
    start = end + 1;
  }
  return o;
}

using Strings = std::vector<std::string>;

TEST(SaslInteract, QuietAnswersFromTheDefaultsOrFails) {
  Outcome o = Interact(LUTIL_SASL_QUIET,
                       {Prompt(SASL_CB_AUTHNAME, "Name"), Prompt(SASL_CB_PASS, "Password"),
                        Prompt(SASL_CB_GETREALM, "Realm"), Prompt(SASL_CB_USER, "User")},
                       "", "secret");
  EXPECT_EQ(o.rc, 0);
  // The user answer is empty because Interact gives no authorization identity and its new session
  // has none.
  EXPECT_EQ(o.answers, (Strings{"alice", "secret", "REALM", ""}));
  EXPECT_EQ(o.shown, "");

  o = Interact(LUTIL_SASL_QUIET, {Prompt(SASL_CB_PASS, "Password")}, "", nullptr);
  EXPECT_EQ(o.rc, LDAP_OTHER);
  EXPECT_EQ(o.shown, "");
}

TEST(SaslInteract, AutomaticAsksOnlyForWhatHasNoDefault) {
  Outcome o = Interact(LUTIL_SASL_AUTOMATIC,
                       {Prompt(SASL_CB_AUTHNAME, "Name"), Prompt(SASL_CB_PASS, "Password"),
                        Prompt(SASL_CB_USER, "User"),
                        Prompt(SASL_CB_ECHOPROMPT, "Code", "challenge-text")},
                       "typed-password\n123456\n", nullptr);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.answers, (Strings{"alice", "typed-password", "", "123456"}));
  // Only the typed password and code are counted; answers taken from defaults are not.
  EXPECT_EQ(o.kept, 2);
  // The password prompt comes from the no-echo reader, the challenge is shown before its prompt.
  EXPECT_EQ(o.shown, "Password: Challenge: challenge-text\nCode: ");
}

TEST(SaslInteract, InteractiveAsksEverythingButNeverShowsASecretDefault) {
  Outcome o = Interact(LUTIL_SASL_INTERACTIVE,
                       {Prompt(SASL_CB_AUTHNAME, "Name"), Prompt(SASL_CB_PASS, "Password"),
                        Prompt(SASL_CB_GETREALM), Prompt(SASL_CB_USER, "User")},
                       "bob\n\n\n", "secret");
  EXPECT_EQ(o.rc, 0);
  // Empty answers take the defaults; the user prompt is never asked.
  EXPECT_EQ(o.answers, (Strings{"bob", "secret", "REALM", ""}));
  // The two blank lines took defaults, so "bob" alone is kept.
  EXPECT_EQ(o.kept, 1);
  // The realm record has no prompt text, so the label falls back to "Interact". The password gets
  // no "Default:" line although it has one.
  EXPECT_EQ(o.shown,
            "SASL Interaction\n"
            "Default: alice\nName: "
            "Password: "
            "Default: REALM\nInteract: ");
  EXPECT_EQ(o.shown.find("secret"), std::string::npos);
}

TEST(SaslInteract, NoEchoChallengeShowsTheChallengeButNotItsDefault) {
  Outcome o = Interact(LUTIL_SASL_INTERACTIVE,
                       {Prompt(SASL_CB_NOECHOPROMPT, "PIN", "Enter the PIN", "0000")}, "4321\n",
                       nullptr);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.answers, (Strings{"4321"}));
  EXPECT_EQ(o.shown, "SASL Interaction\nChallenge: Enter the PIN\nPIN: ");
}

TEST(SaslInteract, EndOfInputIsUnavailable) {
  Outcome o = Interact(LUTIL_SASL_AUTOMATIC, {Prompt(SASL_CB_GETREALM, "Realm", nullptr, "")},
                       "", nullptr, false);
  EXPECT_EQ(o.rc, LDAP_PARAM_ERROR);  // a typed answer needs a record to be kept in
  o = Interact(LUTIL_SASL_AUTOMATIC, {Prompt(SASL_CB_ECHOPROMPT, "Code")}, "", nullptr);
  EXPECT_EQ(o.rc, LDAP_UNAVAILABLE);
  // The record was given an empty result rather than left "<unset>", so callers must go by the
  // return code.
  EXPECT_EQ(o.answers, (Strings{""}));
  o = Interact(LUTIL_SASL_AUTOMATIC, {Prompt(SASL_CB_PASS, "Password")}, "", nullptr);
  EXPECT_EQ(o.rc, LDAP_UNAVAILABLE);
}

TEST(SaslInteract, WithoutDefaultsTheRecordsOwnDefaultsServe) {
  // Input is empty and there is no defaults record, so success shows that nothing had to be typed.
  // An id with no name here is still answered from its own default.
  Outcome o = Interact(LUTIL_SASL_AUTOMATIC,
                       {Prompt(SASL_CB_ECHOPROMPT, "Code", nullptr, "fallback"),
                        Prompt(0x4999, "Other", nullptr, "other-default")},
                       "", nullptr, false);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.answers, (Strings{"fallback", "other-default"}));
}

TEST(SaslInteract, NeedsASessionHandle) {
  sasl_interact_t end = Prompt(SASL_CB_LIST_END);
  // The list is empty and null defaults are accepted elsewhere, so only the null handle can cause
  // the error. With no prompt to read, no child is needed.
  EXPECT_EQ(lutil_sasl_interact(nullptr, LUTIL_SASL_QUIET, nullptr, &end), LDAP_PARAM_ERROR);
}

}  // namespace
