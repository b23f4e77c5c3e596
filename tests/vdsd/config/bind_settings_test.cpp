// Outgoing bind settings: their key=value words read and written back, the keepalive text, the
// TLS settings handed to a client handle (certificates made with the openssl tool) and taken
// from the server's own, and connections opened from them to the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "config/bind_settings.h"
#include "config/tls_directives.h"
#include "database_lines.h"
#include "ldap/scripted_peer.h"
#include "memory/memory.h"
#include "user_schema.h"
#include "vds/ldap_server.h"
#include "vdsd/model/model_fixture.h"
#include "vdsd_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Makes an unset value visible as "(unset)", so that it differs from one that is set but empty.
// The length comes from bv_len, not from a terminating null.
std::string Text(const berval &bv) {
  return bv.bv_val == nullptr ? "(unset)" : std::string(bv.bv_val, bv.bv_len);
}
std::string Text(const char *s) { return s == nullptr ? "(unset)" : s; }

// The settings read from words, freed at the end.
class Settings {
 public:
  Settings() = default;
  // Reads the words in order, as a configuration line would give them. A word that fails is
  // reported by its text, and the remaining ones are still read.
  explicit Settings(const std::vector<std::string> &words) {
    for (const std::string &w : words) EXPECT_EQ(bindconf_parse(w.c_str(), &bc), 0) << w;
  }
  ~Settings() { bindconf_free(&bc); }
  // The destructor frees what bc points to; a copy would free the same memory a second time.
  Settings(const Settings &) = delete;
  Settings &operator=(const Settings &) = delete;
  // bindconf_unparse allocates the text it returns. It is copied into a string and released here,
  // so callers have nothing to free.
  std::string Unparsed() {
    berval out{0, nullptr};
    EXPECT_EQ(bindconf_unparse(&bc, &out), 0);
    std::string text = Text(out);
    ch_free(out.bv_val);
    return text;
  }
  BindConf bc{};
};

class BindSettings : public model_test::ModelTest {};

// ---- Reading words ----------------------------------------------------------------------------

struct WordCase {
  const char *name;
  const char *word;
  // 0 for a word that was taken, CONFIG_UNKNOWN for a key that is not known, and another non-zero
  // code for a bad value: 21 for an invalid DN, -1 for a malformed keepalive, 1 for the others in
  // the table.
  int rc;
  std::string field;  // the field's value after reading, as Describe gives it
  bool tls;           // bc_tls_do_init afterwards
};

// The fields a word can set, as one text.
std::string Describe(const BindConf &bc) {
  // The labels are this test's own and differ in part from the configuration keys: method= shows
  // the number behind bindmethod, and timeout= joins both timeouts, as in 0/16 for a network
  // timeout of 16. No part contains a space while unset, which With relies on to find where a part
  // ends.
  return "uri=" + Text(bc.bc_uri) + " version=" + std::to_string(bc.bc_version) +
         " method=" + std::to_string(bc.bc_bindmethod) + " timeout=" +
         std::to_string(bc.bc_timeout) + "/" + std::to_string(bc.bc_network_timeout) +
         " dn=" + Text(bc.bc_binddn) + " authz=" + Text(bc.bc_authzID) + " keepalive=" +
         std::to_string(bc.bc_keepalive.idle) + ":" + std::to_string(bc.bc_keepalive.probes) +
         ":" + std::to_string(bc.bc_keepalive.interval) + " starttls=" +
         std::to_string(bc.bc_starttls) + " cert=" + Text(bc.bc_tls_cert);
}

const std::string kUnset = Describe(BindConf{});

// kUnset with one part replaced.
std::string With(const std::string &part) {
  // The part's key runs up to its first equals sign, so "dn=cn=admin,dc=example" replaces the part
  // dn= and keeps the rest as the value. With("timeout=30/0") turns "timeout=0/0" into
  // "timeout=30/0" and leaves the other parts as they were.
  std::string text = kUnset;
  const std::string key = part.substr(0, part.find('=') + 1);
  // Searching for the key with a space before it finds the start of a part and not the tail of a
  // longer label. The first part, uri=, has no space before it and is found by the plain search.
  const std::size_t at = text.find(" " + key) != std::string::npos ? text.find(" " + key) + 1
                                                                  : text.find(key);
  // The last part, cert=, has no space after it, so the replacement then runs to the end of the
  // text.
  const std::size_t end = text.find(' ', at);
  text.replace(at, end == std::string::npos ? std::string::npos : end - at, part);
  return text;
}

class ReadWords : public model_test::ModelTable<WordCase> {};

// Checks the whole of Describe and not just the field in question, so a word that also changed
// another listed field would fail.
TEST_P(ReadWords, SetTheirFieldOrFail) {
  const WordCase &k = GetParam();
  Settings s;
  int rc = 0;
  const std::string log = Logged([&] { rc = bindconf_parse(k.word, &s.bc); });
  EXPECT_EQ(rc, k.rc);
  // A refused word must leave the settings as they were: the expected text is then kUnset, and the
  // case's own field is not looked at.
  EXPECT_EQ(Describe(s.bc), k.rc == 0 ? k.field : kUnset);
  EXPECT_EQ(s.bc.bc_tls_do_init != 0, k.tls);
  // An unknown key returns its own code without being logged as invalid. A bad value of a known
  // key is logged with the complete word, key included.
  if (k.rc == 0 || k.rc == CONFIG_UNKNOWN) {
    EXPECT_THAT(log, Not(HasSubstr("invalid"))) << log;
  } else {
    EXPECT_THAT(log, HasSubstr(std::string("invalid bind config value ") + k.word + "\n"));
  }
}

// Keys and method words are matched without regard to case. Numbers may be hexadecimal, 0x10 being
// read as 16. The methods appear as LDAP's authentication numbers, 128 for simple and 163 for
// SASL. A keepalive needs exactly three fields, where an empty one counts as 0, so "::" is
// accepted and "60:5" is not. An ldaps URI marks the settings as needing TLS without any TLS key.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReadWords,
    ::testing::Values(
        WordCase{"Uri", "uri=ldap://h.example/", 0, With("uri=ldap://h.example/"), false},
        WordCase{"UriKeyWithoutCase", "URI=ldap://h.example/", 0, With("uri=ldap://h.example/"),
                 false},
        WordCase{"LdapsUriNeedsTls", "uri=ldaps://h.example/", 0, With("uri=ldaps://h.example/"),
                 true},
        WordCase{"Version", "version=3", 0, With("version=3"), false},
        WordCase{"VersionUnknown", "version=4", 1, "", false},
        WordCase{"MethodWordWithoutCase", "bindmethod=SASL", 0, With("method=163"), false},
        WordCase{"MethodSimple", "bindmethod=simple", 0, With("method=128"), false},
        WordCase{"MethodUnknown", "bindmethod=kerberos", 1, "", false},
        WordCase{"Timeout", "timeout=30", 0, With("timeout=30/0"), false},
        WordCase{"NetworkTimeoutHex", "network-timeout=0x10", 0, With("timeout=0/16"), false},
        WordCase{"TimeoutNotANumber", "timeout=soon", 1, "", false},
        WordCase{"BindDnNormalised", "binddn=CN=Admin, DC=Example", 0,
                 With("dn=cn=admin,dc=example"), false},
        WordCase{"BindDnInvalid", "binddn=notadn", 21, "", false},
        WordCase{"AuthzIdNormalised", "authzID=dn:CN=X,DC=Y", 0, With("authz=dn:cn=x,dc=y"),
                 false},
        WordCase{"Keepalive", "keepalive=60:5:10", 0, With("keepalive=60:5:10"), false},
        WordCase{"KeepaliveEmptyFields", "keepalive=::", 0, With("keepalive=0:0:0"), false},
        WordCase{"KeepaliveNegative", "keepalive=-1:5:10", -1, "", false},
        WordCase{"KeepaliveTwoFields", "keepalive=60:5", -1, "", false},
        WordCase{"KeepaliveTrailingText", "keepalive=60:5:10x", -1, "", false},
        WordCase{"KeepaliveFourFields", "keepalive=60:5:10:1", -1, "", false},
        // StartTLS is read as a TLS key: the connection gets a TLS context of its own.
        WordCase{"StartTls", "starttls=critical", 0, With("starttls=2"), true},
        WordCase{"TlsFile", "tls_cert=/a.pem", 0, With("cert=/a.pem"), true},
        WordCase{"UnknownKey", "frobnicate=1", CONFIG_UNKNOWN, "", false}),
    vds_test::ByName());

// A bad value of a TLS key is refused by both tables, so it is reported twice.
TEST_F(BindSettings, ABadTlsValueIsReportedTwice) {
  Settings s;
  int rc = 0;
  const std::string log = Logged([&] { rc = bindconf_parse("starttls=maybe", &s.bc); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("invalid tls config value starttls=maybe\n"));
  EXPECT_THAT(log, HasSubstr("invalid bind config value starttls=maybe\n"));
  // The refused value has not marked the settings as needing TLS; the accepted tls_reqcert further
  // down does.
  EXPECT_EQ(s.bc.bc_tls_do_init, 0);
  EXPECT_EQ(bindconf_tls_parse("uri=ldap://x/", &s.bc), -1);  // not a TLS key
  EXPECT_EQ(bindconf_tls_parse("tls_reqcert=never", &s.bc), 0);
  EXPECT_EQ(s.bc.bc_tls_do_init, 1);
}

// ---- Writing back -----------------------------------------------------------------------------

TEST_F(BindSettings, WrittenBackInKeyOrderQuotedAndNormalised) {
  // The words are given in another order than they are written back in, and the DN in mixed case,
  // so both the ordering and the normalizing show in the result.
  Settings s({"credentials=secret", "binddn=CN=Admin,DC=Example", "bindmethod=simple",
              "uri=ldap://h.example/"});
  const std::string text = s.Unparsed();
  // Timeouts, keepalive and starttls are written even when they were never set, while an unset
  // version is left out. The text begins with a space, since each key is written with one before
  // it.
  EXPECT_EQ(text,
            " uri=\"ldap://h.example/\" bindmethod=simple timeout=0 network-timeout=0"
            " binddn=\"cn=admin,dc=example\" credentials=\"secret\" keepalive=0:0:0 starttls=no");

  // Read back word by word, the text is the same.
  Settings again;
  std::string word;
  // Starts at 1 to skip the leading space, and runs one step past the last character so that the
  // final word is read as well.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      // bindconf_parse is given a word without its quotes, so they are removed first:
      // binddn="cn=admin,dc=example" is read as binddn=cn=admin,dc=example. Cutting at spaces
      // works because no value in this text contains one.
      std::string unquoted;
      for (char ch : word)
        if (ch != '"') unquoted += ch;
      EXPECT_EQ(bindconf_parse(unquoted.c_str(), &again.bc), 0) << unquoted;
      word.clear();
    } else {
      word += text[i];
    }
  }
  // The first text holds normalized values, so reading and writing them once more must change
  // nothing.
  EXPECT_EQ(again.Unparsed(), text);
}

TEST_F(BindSettings, EveryKeyWrittenBack) {
  // The words are given in the order they are written back in, and each value must return
  // unchanged. The URI, the two identities and the file names come back in quotes; the mechanism,
  // the security properties, the realm and the remaining TLS words do not.
  Settings s({"uri=ldaps://h.example:636/", "version=3", "bindmethod=sasl", "timeout=5",
              "network-timeout=7", "saslmech=EXTERNAL", "secprops=noanonymous", "realm=R",
              "authcID=u1", "authzID=dn:cn=x", "keepalive=60:5:10", "starttls=yes",
              "tls_cert=/c.pem", "tls_key=/k.pem", "tls_cacert=/ca.pem", "tls_cacertdir=/cas",
              "tls_reqcert=demand", "tls_cipher_suite=HIGH", "tls_protocol_min=3.3",
              "tls_crlcheck=none"});
  EXPECT_EQ(s.Unparsed(),
            " uri=\"ldaps://h.example:636/\" version=3 bindmethod=sasl timeout=5"
            " network-timeout=7 saslmech=EXTERNAL secprops=noanonymous realm=R authcID=\"u1\""
            " authzID=\"dn:cn=x\" keepalive=60:5:10 starttls=yes tls_cert=\"/c.pem\""
            " tls_key=\"/k.pem\" tls_cacert=\"/ca.pem\" tls_cacertdir=\"/cas\""
            " tls_reqcert=demand tls_cipher_suite=HIGH tls_protocol_min=3.3 tls_crlcheck=none");
  // The TLS part can also be written alone. It begins with starttls and is the same text as the
  // tail of the full form.
  berval tls{0, nullptr};
  ASSERT_EQ(bindconf_tls_unparse(&s.bc, &tls), 0);
  EXPECT_EQ(Text(tls),
            " starttls=yes tls_cert=\"/c.pem\" tls_key=\"/k.pem\" tls_cacert=\"/ca.pem\""
            " tls_cacertdir=\"/cas\" tls_reqcert=demand tls_cipher_suite=HIGH"
            " tls_protocol_min=3.3 tls_crlcheck=none");
  ch_free(tls.bv_val);
}

// ---- TLS settings -----------------------------------------------------------------------------

class BindTls : public BindSettings {
 protected:
  // Makes a client handle, which ldap_create does without connecting, and a self-signed CA
  // certificate that serves as a readable tls_cacert file. The openssl tool has to be on the path:
  // a non-zero exit fails the set-up.
  void SetUp() override {
    BindSettings::SetUp();
    ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS);
    ca_ = dir_ / "ca.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -new -nodes -newkey ec -pkeyopt "
                           "ec_paramgen_curve:prime256v1 -keyout " +
                           (dir_ / "ca.key") + " -out " + ca_ +
                           " -days 2 -subj /CN=bind-test-ca >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  // Releases the handle; ldap_unbind_ext also does this for one that was never connected.
  void TearDown() override {
    ldap_unbind_ext(ld_, nullptr, nullptr);
    BindSettings::TearDown();
  }
  // For options whose value is a string: the library returns an allocated copy, which is freed
  // here. Integer options such as LDAP_OPT_X_TLS_REQUIRE_CERT need an int to write to and are read
  // directly in the tests.
  std::string Option(int option) {
    char *value = nullptr;
    ldap_pvt_tls_get_option(ld_, option, &value);
    std::string text = Text(value);
    ch_free(value);
    return text;
  }
  LDAP *ld_ = nullptr;
  vds_test::TempDir dir_;
  std::string ca_;
};

TEST_F(BindTls, TheHandleGetsTheSettingsAndAContextOfItsOwn) {
  Settings s({"tls_cacert=" + ca_, "tls_reqcert=demand", "tls_cipher_suite=HIGH"});
  ASSERT_EQ(s.bc.bc_tls_do_init, 1);
  // Starts at a failing value, so that the 0 checked below can only come from the call.
  int rc = -1;
  const std::string log = Logged([&] { rc = bindconf_tls_set(&s.bc, ld_); });
  EXPECT_EQ(rc, 0) << log;
  // The mark set by the TLS keys is cleared once the context has been made; the context itself
  // stays in bc_tls_ctx.
  EXPECT_EQ(s.bc.bc_tls_do_init, 0);
  EXPECT_NE(s.bc.bc_tls_ctx, nullptr);
  EXPECT_EQ(Option(LDAP_OPT_X_TLS_CACERTFILE), ca_);
  EXPECT_EQ(Option(LDAP_OPT_X_TLS_CIPHER_SUITE), "HIGH");
  int demand = -1;
  // The word "demand" must have reached the handle as the library's numeric constant.
  ldap_pvt_tls_get_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  EXPECT_EQ(demand, LDAP_OPT_X_TLS_DEMAND);
  // Made again, the context is a new one (the old one released).
  EXPECT_EQ(bindconf_tls_set(&s.bc, ld_), 0);
  EXPECT_NE(s.bc.bc_tls_ctx, nullptr);
}

struct TlsRefusal {
  const char *name;
  // An empty list selects the missing CA file instead; see the test body.
  std::vector<std::string> words;  // besides a good tls_cacert
  const char *line;                // logged, or "" for none
  bool context;                    // a context was still made
};

class TlsRefusals : public BindTls, public ::testing::WithParamInterface<TlsRefusal> {};

// The bad words pass bindconf_parse, since the Settings constructor expects 0 for each. Their
// values are first judged when bindconf_tls_set applies them to the handle.
TEST_P(TlsRefusals, AreLoggedAndFail) {
  const TlsRefusal &k = GetParam();
  std::vector<std::string> words = {"tls_cacert=" + ca_};
  words.insert(words.end(), k.words.begin(), k.words.end());
  // A case without words replaces the good CA file by a path that does not exist.
  if (k.words.empty()) words = {"tls_cacert=" + (dir_ / "missing.pem")};
  Settings s(words);
  int rc = 0;
  const std::string log = Logged([&] { rc = bindconf_tls_set(&s.bc, ld_); });
  EXPECT_NE(rc, 0);
  if (k.line[0] != '\0') {
    EXPECT_THAT(log, HasSubstr(k.line));
  }
  // A refused word does not stop the rest of the work: the context is still made while the call
  // returns a failure. An unreadable CA file leaves no context at all.
  EXPECT_EQ(s.bc.bc_tls_ctx != nullptr, k.context);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TlsRefusals,
    ::testing::Values(
        TlsRefusal{"RequireCertWord", {"tls_reqcert=sometimes"},
                   "bindconf_tls_set: failed to set tls_reqcert to sometimes\n", true},
        TlsRefusal{"ProtocolMin", {"tls_protocol_min=x.y"},
                   "bindconf_tls_set: failed to set tls_protocol_min to x.y\n", true},
        TlsRefusal{"CrlCheck", {"tls_crlcheck=most"},
                   "bindconf_tls_set: failed to set tls_crlcheck to most\n", true},
        // A CA file that cannot be read: the context is not made.
        TlsRefusal{"MissingCaFile", {}, "", false}),
    vds_test::ByName());

// starttls marks the settings as needing TLS, but there is no TLS option among them to apply. The
// call succeeds, clears the mark and makes no context.
TEST_F(BindTls, NothingToSetMakesNoContext) {
  Settings s({"starttls=yes"});
  ASSERT_EQ(s.bc.bc_tls_do_init, 1);
  EXPECT_EQ(bindconf_tls_set(&s.bc, ld_), 0);
  EXPECT_EQ(s.bc.bc_tls_ctx, nullptr);
  EXPECT_EQ(s.bc.bc_tls_do_init, 0);
}

// Unset TLS settings come from the server's own handle, only for settings that need a context
// of their own; the minimum protocol is never taken over.
TEST_F(BindTls, DefaultsComeFromTheServersSettings) {
  // vds_tls_ld is a global. The fixture's handle stands in for the server's during this test, and
  // the old pointer is put back at the end, before TearDown releases the handle.
  LDAP *saved = vds_tls_ld;
  vds_tls_ld = ld_;
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, ca_.c_str()), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CIPHER_SUITE, "HIGH"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_int_tls_config(ld_, LDAP_OPT_X_TLS_CRLCHECK, "peer"), 0);
  // Set only so that its absence from the text expected below means something.
  ASSERT_EQ(ldap_int_tls_config(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, "3.3"), 0);

  // No TLS key and no ldaps URI, so these settings do not need a context of their own and the
  // defaults leave them untouched.
  Settings plain({"uri=ldap://h.example/"});
  bindconf_tls_defaults(&plain.bc);
  EXPECT_EQ(plain.Unparsed(),
            " uri=\"ldap://h.example/\" bindmethod=none timeout=0 network-timeout=0"
            " keepalive=0:0:0 starttls=no");

  // The ldaps URI marks these settings as needing TLS. Their own cipher suite is set already, so
  // MEDIUM must win over the server's HIGH.
  Settings own({"uri=ldaps://h.example/", "tls_cipher_suite=MEDIUM"});
  bindconf_tls_defaults(&own.bc);
  berval tls{0, nullptr};
  ASSERT_EQ(bindconf_tls_unparse(&own.bc, &tls), 0);
  // The CA file and the CRL check are the ones set on the handle above. tls_reqcert=demand was not
  // set in this test: it is the handle's own default that is taken over. No tls_protocol_min
  // appears.
  EXPECT_EQ(Text(tls), " starttls=no tls_cacert=\"" + ca_ +
                           "\" tls_reqcert=demand tls_cipher_suite=MEDIUM tls_crlcheck=peer");
  ch_free(tls.bv_val);
  vds_tls_ld = saved;
}

// ---- Connecting to the real program -------------------------------------------------------------

struct ConnectCase {
  const char *name;
  std::vector<std::string> words;  // after the uri of the running server ("%URI%" in them too)
  int rc;                          // kFailed: any failure
  const char *line;                // logged ("%URI%" for the server's), or "" for none
};

// Far above the LDAP result codes, so it cannot be mistaken for one. It is used where the exact
// code is not fixed by the test, just that the connect fails.
constexpr int kFailed = 1 << 20;

class ClientConnect : public model_test::ModelTable<ConnectCase> {
 protected:
  // Hides the base fixture's static function of the same name, so that one is called by hand. One
  // running server then serves each case of the suite.
  static void SetUpTestSuite() {
    model_test::ModelTest::SetUpTestSuite();
    server_ = vds_test::StartExampleServer(VDSD_PROGRAM_PATH);
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    // The server pointer is null when starting failed. Stop must give 0, and the server's log is
    // shown if it does not.
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0) << server_->log();
    }
    server_.reset();
  }
  // Puts the server's URL, known only once it runs, in place of each "%URI%"; 5 is the length of
  // that marker. The search starts over after each replacement and ends when no marker is left.
  static std::string Expand(std::string text) {
    for (std::size_t at; (at = text.find("%URI%")) != std::string::npos;)
      text.replace(at, 5, server_->ldap_url());
    return text;
  }
  static std::unique_ptr<vds_test::VdsdServer> server_;
};

std::unique_ptr<vds_test::VdsdServer> ClientConnect::server_;

// Runs the whole connect as one step: opening the handle, applying options, securing it and
// binding. The outcome is judged by the code, the log line and the state of the handle.
TEST_P(ClientConnect, OpensSecuresAndBinds) {
  const ConnectCase &k = GetParam();
  std::vector<std::string> words = {"uri=" + server_->ldap_url()};
  for (const std::string &w : k.words) words.push_back(Expand(w));
  Settings s(words);
  LDAP *ld = reinterpret_cast<LDAP *>(&s);  // must be emptied on failure
  int rc = 0;
  const std::string log = Logged([&] { rc = vds_client_connect(&ld, &s.bc); });
  if (k.rc == kFailed) {
    EXPECT_NE(rc, LDAP_SUCCESS);
  } else {
    EXPECT_EQ(rc, k.rc) << log;
  }
  if (k.line[0] != '\0') {
    // The expected line is expanded as well, because the messages name the server's URL.
    EXPECT_THAT(log, HasSubstr(Expand(k.line)));
  }
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(ld, nullptr);
    return;
  }
  // The handle is open and bound: it can search.
  ASSERT_NE(ld, nullptr);
  LDAPMessage *res = nullptr;
  // A base search of the empty DN reads the root DSE, a request that needs a working connection
  // but no particular directory content.
  EXPECT_EQ(ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  // On success the handle belongs to the caller, who has to release it.
  ldap_unbind_ext(ld, nullptr, nullptr);
}

// The cases fail at successive stages. A wrong password reaches the server and returns 49,
// invalidCredentials; bogus security properties are refused when the option is set, before any
// bind; and a CA file that does not exist stops the TLS context, although the URL is plain ldap
// and StartTLS was not asked for. NoBind gives no method and still yields a handle that can
// search.
INSTANTIATE_TEST_SUITE_P(
    Settings, ClientConnect,
    ::testing::Values(
        ConnectCase{"SimpleBind",
                    {"bindmethod=simple", "binddn=cn=admin,cn=example", "credentials=secret",
                     "version=3", "timeout=10", "network-timeout=5", "keepalive=60:5:10"},
                    LDAP_SUCCESS,
                    ""},
        ConnectCase{"NoBind", {}, LDAP_SUCCESS, ""},
        // Without a version the library's default, 2, which this server refuses to bind.
        ConnectCase{"VersionTwoRefused",
                    {"bindmethod=simple", "binddn=cn=admin,cn=example", "credentials=secret"},
                    LDAP_PROTOCOL_ERROR,
                    "ldap_sasl_bind_s failed (2)\n"},
        ConnectCase{"WrongPassword",
                    {"version=3", "bindmethod=simple", "binddn=cn=admin,cn=example",
                     "credentials=nope"},
                    LDAP_INVALID_CREDENTIALS,
                    "vds_client_connect: URI=%URI% DN=\"cn=admin,cn=example\" ldap_sasl_bind_s "
                    "failed (49)\n"},
        ConnectCase{"SecurityPropertiesRefused",
                    {"bindmethod=sasl", "saslmech=PLAIN", "secprops=bogus"},
                    kFailed,
                    "vds_client_connect: error, ldap_set_option (%URI%,SECPROPS,\"bogus\") "
                    "failed!\n"},
        ConnectCase{"TlsContextFails",
                    {"tls_cacert=/nonexistent/ca.pem"},
                    kFailed,
                    "vds_client_connect: URI=%URI% TLS context initialization failed ("}),
    vds_test::ByName());

// StartTLS against a peer that refuses it (protocolError): asked for, the connection goes on
// with a bind that sends no password (or none at all); a bind that would send a password in
// the clear, and any bind when StartTLS is demanded, fails the connect, which is then closed.
struct StartTlsCase {
  const char *name;
  std::vector<std::string> words;  // after the uri and "version=3"
  // When false, the connect fails with the code of the refused StartTLS and leaves no handle.
  bool goes_on;                    // the bind (or the connection without one) follows
  const char *level;               // "Warning" or "Error"
};

class StartTlsRefused : public model_test::ModelTable<StartTlsCase> {};

// The peer plays a fixed script: it takes the StartTLS request, refuses it, answers a bind if one
// is due, then waits for a last message and closes. Comparing the messages it received shows what
// really went over the wire, beyond what the client reports.
TEST_P(StartTlsRefused, GoesOnOnlyWithoutAPasswordInTheClear) {
  const StartTlsCase &k = GetParam();
  // The length is given because the message contains zero bytes, which would end a plain C string
  // early.
  const std::string refused("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x02\x04\x00\x04\x00", 14);
  const std::string bound("\x30\x0c\x02\x01\x02\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
  // Looks for the simple method only. The cases that bind by SASL do not go on, so no answer has
  // to be scripted for them.
  const bool binds =
      std::find(k.words.begin(), k.words.end(), "bindmethod=simple") != k.words.end();
  ldap_test::ScriptedPeer peer;
  peer.Accept().Receive().Send(refused);
  if (k.goes_on && binds) peer.Receive().Send(bound);
  // The last message is the unbind, sent when the handle is released, either by the test after a
  // success or by vds_client_connect after a failure.
  peer.Receive().Close();
  peer.Start();
  std::vector<std::string> words = {"uri=" + peer.Url(), "version=3"};
  words.insert(words.end(), k.words.begin(), k.words.end());
  Settings s(words);
  LDAP *ld = nullptr;
  int rc = -1;
  const std::string log = Logged([&] { rc = vds_client_connect(&ld, &s.bc); });
  // The same refusal is logged as a warning when the connection goes on and as an error when it
  // does not.
  EXPECT_THAT(log, HasSubstr("vds_client_connect: URI=" + peer.Url() + " " + k.level +
                             ", ldap_start_tls failed (2)\n"));
  if (k.goes_on) {
    EXPECT_EQ(rc, LDAP_SUCCESS) << log;
    ASSERT_NE(ld, nullptr);
    ldap_unbind_ext(ld, nullptr, nullptr);
  } else {
    EXPECT_EQ(rc, LDAP_PROTOCOL_ERROR) << log;
    EXPECT_EQ(ld, nullptr);
  }
  EXPECT_EQ(peer.Finish(), "");
  const std::vector<std::string> got = peer.Received();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].find("1.3.6.1.4.1.1466.20037"), std::string::npos);  // the StartTLS OID
  // Only a connection that goes on with a bind sends one; no password ever follows a refusal
  // otherwise: the next message is the unbind of the released handle.
  ASSERT_EQ(got.size(), k.goes_on && binds ? 3u : 2u);
  // In these short messages byte 5 is the operation's tag: it follows two bytes of sequence header
  // and three of message number. 0x60 is a bind request and 0x42 an unbind request.
  EXPECT_EQ(static_cast<unsigned char>(got[1][5]), k.goes_on && binds ? 0x60u : 0x42u);
}

// With starttls=yes what decides is whether a password would follow. The simple bind with a DN but
// no credentials goes on, and the same bind with credentials fails. PLAIN and LOGIN count as
// sending the password, and the mechanism name matches in lower case too. With starttls=critical
// even a connection without a bind fails.
INSTANTIATE_TEST_SUITE_P(
    Modes, StartTlsRefused,
    ::testing::Values(
        StartTlsCase{"AskedWithoutBind", {"starttls=yes"}, true, "Warning"},
        StartTlsCase{"AskedWithABindWithoutPassword",
                     {"starttls=yes", "bindmethod=simple", "binddn=cn=admin,cn=example"},
                     true,
                     "Warning"},
        StartTlsCase{"AskedWithAPassword",
                     {"starttls=yes", "bindmethod=simple", "binddn=cn=admin,cn=example",
                      "credentials=secret"},
                     false,
                     "Error"},
        StartTlsCase{"AskedWithPlain",
                     {"starttls=yes", "bindmethod=sasl", "saslmech=PLAIN", "secprops=none",
                      "authcID=u1", "credentials=pw1"},
                     false,
                     "Error"},
        StartTlsCase{"AskedWithLogin",
                     {"starttls=yes", "bindmethod=sasl", "saslmech=login", "authcID=u1",
                      "credentials=pw1"},
                     false,
                     "Error"},
        StartTlsCase{"DemandedWithoutBind", {"starttls=critical"}, false, "Error"}),
    vds_test::ByName());

// A SASL bind answers the mechanism's prompts from the settings, never from a terminal.
TEST_F(BindSettings, SaslBindTakesItsAnswersFromTheSettings) {
  const std::string bound("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
  ldap_test::ScriptedPeer peer;
  // The script holds one bind and its answer, then the unbind. A mechanism that needed another
  // round would not fit it.
  peer.Accept().Receive().Send(bound).Receive().Close();
  peer.Start();
  // PLAIN sends the password in the clear: allowed by the security properties.
  Settings s({"uri=" + peer.Url(), "version=3", "bindmethod=sasl", "saslmech=PLAIN",
              "secprops=none", "authcID=u1", "credentials=pw1", "authzID=dn:cn=z"});
  LDAP *ld = nullptr;
  int rc = -1;
  const std::string log = Logged([&] { rc = vds_client_connect(&ld, &s.bc); });
  EXPECT_EQ(rc, LDAP_SUCCESS) << log;
  ASSERT_NE(ld, nullptr);
  ldap_unbind_ext(ld, nullptr, nullptr);
  EXPECT_EQ(peer.Finish(), "");
  // The bind and the unbind, nothing else.
  ASSERT_EQ(peer.Received().size(), 2u);
  const std::string bind = peer.Received()[0];
  EXPECT_NE(bind.find("PLAIN"), std::string::npos);
  // PLAIN's message: authorization identity, authentication identity, password.
  EXPECT_NE(bind.find(std::string("dn:cn=z\0u1\0pw1", 14)), std::string::npos);
}

TEST_F(BindSettings, ConnectingNowhereFails) {
  // A port on the loopback address that nothing listens on, so the connection is refused at once
  // and not left to time out.
  const int port = vds_test::FreeLoopbackPort();
  Settings unreachable({"uri=ldap://127.0.0.1:" + std::to_string(port) + "/", "bindmethod=simple",
                        "binddn=cn=admin,cn=example", "credentials=secret"});
  LDAP *ld = nullptr;
  int rc = 0;
  std::string log = Logged([&] { rc = vds_client_connect(&ld, &unreachable.bc); });
  // Opening the handle does not connect yet. The failure therefore shows in the bind, the first
  // request sent, and is logged as -1, the value of LDAP_SERVER_DOWN.
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  EXPECT_EQ(ld, nullptr);
  EXPECT_THAT(log, HasSubstr("ldap_sasl_bind_s failed (-1)\n"));

  // bindconf_parse takes the text as it is; ldap_initialize is what refuses it, before any
  // connection is tried.
  Settings bad_uri({"uri=notaurl"});
  log = Logged([&] { rc = vds_client_connect(&ld, &bad_uri.bc); });
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_EQ(ld, nullptr);
  EXPECT_THAT(log, HasSubstr("vds_client_connect: ldap_initialize(notaurl) failed ("));
}

// ---- Connecting to real programs with and without TLS ----------------------------------------

// Two servers with the same directory and SASL settings, one without TLS and one with a
// certificate made by the openssl tool (also listening for ldaps); cn=alice,cn=example binds
// by DIGEST-MD5 as "alice" with the password "alicepw".
class TwoServers {
 public:
  // Prepares both servers, starts them and fills them with the same entries. Each step that
  // depends on the one before runs only while ok holds, and the suite's set-up checks ok at the
  // end.
  TwoServers() {
    for (VdsdServer *s : {&plain, &tls}) {
      s->set_debug("0");
      EXPECT_EQ(mkdir((s->dir() + "/db").c_str(), 0700), 0);
    }
    tls.set_ldaps(true);
    // Certificate and key are written before the start, as the server's configuration names both
    // files. The certificate is self-signed, so the cases that use TLS set tls_reqcert=never to go
    // without verification.
    const std::string cert = tls.dir() + "/cert.pem", key = tls.dir() + "/key.pem";
    EXPECT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                           "/CN=localhost -keyout " + key + " -out " + cert +
                           " >/dev/null 2>&1").c_str()),
              0);
    // The authz-regexp maps a SASL identity to an entry:
    // uid=alice,cn=example.org,cn=digest-md5,cn=auth becomes cn=alice,cn=example. The order of the
    // access lines matters, because the first one that matches applies: the rule for userPassword
    // must stand before the general read rule, or passwords would be readable by anyone.
    const std::string directory =
        std::string(vds_test::kTestPersonClass) +
        "sasl-realm example.org\n"
        "authz-regexp \"uid=alice,cn=example.org,cn=[^,]*,cn=auth\" \"cn=alice,cn=example\"\n" +
        vds_test::DatabaseLines("ldif", "cn=example") +
        "access to attrs=userPassword by self write by anonymous auth by * none\n"
        "access to * by * read\n";
    // The second server is not started when the first one fails, and ok then stays false.
    ok = plain.Start(directory) &&
         tls.Start("TLSCertificateFile " + cert + "\nTLSCertificateKeyFile " + key + "\n" +
                   directory);
    // The suffix entry is added first, since alice's entry needs its parent. The password is given
    // as plain text, which DIGEST-MD5 needs to compute its answer from. The script prints the
    // result code of the last add, 0 for success.
    constexpr char kPeople[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     'cn=admin,cn=example', 'secret', auto_bind=True)
c.add('cn=example', ['testPerson'], {'cn': 'example'})
c.add('cn=alice,cn=example', ['testPerson'], {'cn': 'alice', 'userPassword': 'alicepw'})
print(c.result['result'])
)";
    // Runs once for each server. A printed result other than a single "0" clears ok, and the next
    // server is then skipped.
    for (VdsdServer *s : {&plain, &tls})
      if (ok) ok = vds_test::RunPythonClient(s->dir(), kPeople, s->port()) ==
                   std::vector<std::string>{"0"};
  }
  // Only a server that is still running is stopped, so this also works after a start that failed
  // half-way.
  ~TwoServers() {
    for (VdsdServer *s : {&plain, &tls}) {
      if (s->running()) {
        EXPECT_EQ(s->Stop(), 0) << s->log();
      }
    }
  }
  using VdsdServer = vds_test::VdsdServer;
  VdsdServer plain{VDSD_PROGRAM_PATH}, tls{VDSD_PROGRAM_PATH};
  bool ok = false;
};

struct RealConnectCase {
  const char *name;
  bool tls_server;
  bool ldaps;                      // the server's ldaps URL instead of its ldap URL
  std::vector<std::string> words;  // after the uri and "version=3"
  int rc;                          // kFailed: any failure
  // Checked after a successful connect only; a failed one leaves no handle to ask.
  bool tls_in_place;
  const char *line;                // logged, or "" for none
};

class RealConnect : public model_test::ModelTable<RealConnectCase> {
 protected:
  // One pair of servers serves the whole table, since the cases do no more than connect and bind.
  // If the set-up failed, both logs are shown.
  static void SetUpTestSuite() {
    model_test::ModelTest::SetUpTestSuite();
    servers_ = std::make_unique<TwoServers>();
    ASSERT_TRUE(servers_->ok) << servers_->plain.log() << servers_->tls.log();
  }
  static void TearDownTestSuite() { servers_.reset(); }
  static std::unique_ptr<TwoServers> servers_;
};

std::unique_ptr<TwoServers> RealConnect::servers_;

// Unlike the scripted peer, these servers carry out a real TLS handshake, so the handle itself can
// be asked whether TLS is in use.
TEST_P(RealConnect, OpensSecuresAndBindsOrFails) {
  const RealConnectCase &k = GetParam();
  // A reference, so the case talks to the shared server and does not copy it.
  vds_test::VdsdServer &server = k.tls_server ? servers_->tls : servers_->plain;
  std::vector<std::string> words = {"uri=" + (k.ldaps ? server.ldaps_url() : server.ldap_url()),
                                    "version=3"};
  words.insert(words.end(), k.words.begin(), k.words.end());
  Settings s(words);
  LDAP *ld = nullptr;
  int rc = -1;
  const std::string log = Logged([&] { rc = vds_client_connect(&ld, &s.bc); });
  if (k.rc == kFailed) {
    EXPECT_NE(rc, LDAP_SUCCESS) << log;
  } else {
    EXPECT_EQ(rc, k.rc) << log;
  }
  if (k.line[0] != '\0') {
    EXPECT_THAT(log, HasSubstr(k.line));
  }
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(ld, nullptr);
    return;
  }
  ASSERT_NE(ld, nullptr);
  // Tells a connection that was really secured from one that merely went on: after a refused
  // StartTLS the connect can succeed with no TLS in place.
  EXPECT_EQ(ldap_tls_inplace(ld) != 0, k.tls_in_place);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

// StartTlsNo binds to the server that has a certificate and stays without TLS, so TLS comes from
// the client's settings and not from what the server offers. The same starttls words are tried
// against both servers: yes and critical succeed where TLS is configured, while on the plain
// server only yes without a password goes on. maxssf=0 in the DIGEST-MD5 case rules out a SASL
// security layer, leaving authentication alone.
INSTANTIATE_TEST_SUITE_P(
    Servers, RealConnect,
    ::testing::Values(
        RealConnectCase{"SimpleBind", false, false,
                        {"bindmethod=simple", "binddn=cn=admin,cn=example", "credentials=secret"},
                        LDAP_SUCCESS, false, ""},
        RealConnectCase{"WrongPassword", false, false,
                        {"bindmethod=simple", "binddn=cn=admin,cn=example", "credentials=nope"},
                        LDAP_INVALID_CREDENTIALS, false, "ldap_sasl_bind_s failed (49)\n"},
        RealConnectCase{"StartTlsNo", true, false,
                        {"starttls=no", "bindmethod=simple", "binddn=cn=admin,cn=example",
                         "credentials=secret"},
                        LDAP_SUCCESS, false, ""},
        RealConnectCase{"StartTlsAskedOfAServerWithTls", true, false,
                        {"starttls=yes", "tls_reqcert=never", "bindmethod=simple",
                         "binddn=cn=admin,cn=example", "credentials=secret"},
                        LDAP_SUCCESS, true, ""},
        RealConnectCase{"StartTlsDemandedOfAServerWithTls", true, false,
                        {"starttls=critical", "tls_reqcert=never", "bindmethod=simple",
                         "binddn=cn=admin,cn=example", "credentials=secret"},
                        LDAP_SUCCESS, true, ""},
        RealConnectCase{"StartTlsAskedWithoutBindGoesOn", false, false, {"starttls=yes"},
                        LDAP_SUCCESS, false, " Warning, ldap_start_tls failed ("},
        RealConnectCase{"StartTlsAskedWithAPasswordFails", false, false,
                        {"starttls=yes", "bindmethod=simple", "binddn=cn=admin,cn=example",
                         "credentials=secret"},
                        kFailed, false, " Error, ldap_start_tls failed ("},
        RealConnectCase{"StartTlsDemandedFails", false, false, {"starttls=critical"}, kFailed,
                        false, " Error, ldap_start_tls failed ("},
        // An ldaps URL makes the connection build a TLS context of its own.
        RealConnectCase{"LdapsWithItsOwnContext", true, true,
                        {"tls_reqcert=never", "bindmethod=simple", "binddn=cn=admin,cn=example",
                         "credentials=secret"},
                        LDAP_SUCCESS, true, ""},
        // The real Cyrus SASL library on both sides.
        RealConnectCase{"SaslDigestMd5", false, false,
                        {"bindmethod=sasl", "saslmech=DIGEST-MD5", "realm=example.org",
                         "authcID=alice", "credentials=alicepw", "secprops=maxssf=0"},
                        LDAP_SUCCESS, false, ""}),
    vds_test::ByName());

}  // namespace
