// Directory lookups of the rewrite engine against the scripted peer: maps of the type "ldap"
// and the xldap lookup of a submatch. Every request the engine sends is compared byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"
#include "rewrite_fixture.h"

namespace {

using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::ScriptedPeer;
using ldap_test::Strings;
using ldap_test::Unbind;
using rewrite_test::CapturedLog;
using rewrite_test::Instance;
using testing::HasSubstr;
using testing::Not;

// Tag of the equality choice in a search filter: context class 0x80, constructed 0x20 and number 3
// add up to 0xa3.
constexpr ber_tag_t kEquality = 0xa3;

// A writer to a peer that already hung up must see EPIPE, as in the server.
const bool kNoSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A SearchRequest whose filter is one equality assertion; deref never, no time limit.
std::string Search(int id, const char *base, int scope, const char *attr, const char *value,
                   const Strings &attrs, int sizelimit, bool typesonly) {
  // LBER_USE_DER writes lengths in their minimal form. Expected and received requests are compared
  // as bytes, so a length encoded in another form would count as a difference even if the message
  // meant the same.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // The v item of ber_printf reads a null-terminated array of char pointers, so the storage behind
  // it has to outlive the call.
  std::vector<char *> holder;
  // In the format, t gives the tag of the element after it: the first turns the outer sequence
  // into a SearchRequest, the second turns {ss} into the equality filter. The arguments follow in
  // wire order: base, scope, deref (0), size limit, time limit (0), typesOnly, filter, attribute
  // list. They are variadic, so each must keep the type its format letter expects.
  ber_printf(ber, "{it{seeiibt{ss}{v}}}", id, LDAP_REQ_SEARCH, base, scope, 0, sizelimit, 0,
             typesonly ? 1 : 0, kEquality, attr, value, ldap_test::Array(holder, attrs));
  return ldap_test::Bytes(ber);
}

// A simple bind. The t before the o item tags the password as the simple choice, and o takes a
// pointer and a length, hence the strlen. Scripts pass the protocol version explicitly, because
// the tests check which one a map sends.
std::string Bind(int id, int version, const char *dn, const char *password) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{isto}}", id, LDAP_REQ_BIND, version, dn, LDAP_AUTH_SIMPLE, password,
             std::strlen(password));
  return ldap_test::Bytes(ber);
}

// A bind is answered under its own response tag, so scripts use this after Bind and Done after
// Search. The id must be that of the request being answered.
std::string BindResult(int id, int code) {
  return ldap_test::Result(id, LDAP_RES_BIND, code);
}

// A loopback port on which nothing listens.
int ClosedPort() {
  // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads the choice back. As listen is not called and the socket is closed, a connection to that
  // port is refused at once instead of waiting for a timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Base of the tests that do lookups. A test first writes the whole conversation into the peer's
// script, then hands it to Run with the configuration and the inputs. Message ids in a script
// count the requests of one connection from 1, so they also tell whether a connection was reused.
class LdapMapTest : public testing::Test {
 protected:
  // Both constants are set up during static initialisation. Checking them here stops a test before
  // it opens a connection under the wrong conditions.
  void SetUp() override {
    ASSERT_TRUE(ldap_test::kNoInit);
    ASSERT_TRUE(kNoSigpipe);
  }

  // Starts the peer's script, configures an instance with the lines ("PEER" stands for the
  // peer's address), rewrites each input in turn, frees the instance (closing what its maps
  // keep) and checks that the script held. The texts of the rewrites, "(failed)" for a failure.
  static Strings Run(ScriptedPeer &peer, std::vector<std::string> lines, const Strings &inputs) {
    // The peer starts before its port is asked for, since the configuration lines need the real
    // number.
    peer.Start();
    Strings texts;
    {
      // The inner block destroys the instance before Finish is called. A map that keeps its
      // connection sends its unbind only then, and scripts such as the one for bindwhen=later end
      // by expecting it.
      Instance rw;
      for (std::string &line : lines) {
        if (size_t at = line.find("PEER"); at != std::string::npos) {
          line.replace(at, 4, "127.0.0.1:" + std::to_string(peer.Port()));
        }
      }
      rw.Configure(lines);
      for (const std::string &input : inputs) {
        rewrite_test::Outcome out = rw.Rewrite(input);
        // A success without a text is reported as "(failed)" too, so a test that expects a text
        // cannot pass on the return code alone.
        texts.push_back(out.rc == REWRITE_REGEXEC_SUCCESS && out.text ? *out.text : "(failed)");
      }
    }
    EXPECT_EQ(peer.Finish(), "");
    return texts;
  }
};

// ---- Declaring maps ------------------------------------------------------------------------

struct DeclareCase {
  const char *args;     // after "rewriteMap ldap m"
  int rc;
  const char *message;  // expected in the diagnostics; empty: none at all
};

// These cases parse a declaration and do no lookup, so the suite needs no peer and does not derive
// from LdapMapTest. That is why the test body checks kNoInit itself.
class Declare : public testing::TestWithParam<DeclareCase> {};

TEST_P(Declare, ReadsTheUrlAndOptions) {
  const DeclareCase &c = GetParam();
  ASSERT_TRUE(ldap_test::kNoInit);
  Instance rw;
  CapturedLog log;
  // The file name and line number passed here are the ones that the expected messages carry as
  // "[map.conf:4]".
  EXPECT_EQ(rw.Parse(std::string("rewriteMap ldap m ") + c.args, 4, "map.conf"), c.rc);
  rewrite_test::ExpectDiagnostics(log.Take(), c.message);
}

// The cases separate errors from warnings. A missing or foreign URI, two attributes, an unbalanced
// quote or an unknown version refuse the map with -1. An unknown option is reported but the map is
// still declared. The unbalanced quotes and the unknown bindwhen value leave no message, the first
// with -1 and the second with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Declare,
    testing::Values(
        DeclareCase{"", -1, "[map.conf:4] ldap map needs URI\n"},
        DeclareCase{"ldap://h/dc=x?mail?sub", 0, ""},
        DeclareCase{"URI=ldap://h/dc=x?mail", 0, ""},
        DeclareCase{"http://h/dc=x", -1, "[map.conf:4] illegal URI 'http://h/dc=x'\n"},
        DeclareCase{"ldap://h/dc=x?cn,mail", -1,
                    "[map.conf:4] only one attribute allowed in URI\n"},
        DeclareCase{"ldap://h/dc=x binddn=\"cn=x\"", 0, ""},
        DeclareCase{"ldap://h/dc=x binddn='cn=x'", 0, ""},
        DeclareCase{"ldap://h/dc=x binddn=\"cn=x'", -1, ""},
        DeclareCase{"ldap://h/dc=x binddn=\"", -1, ""},
        DeclareCase{"ldap://h/dc=x version=2 bindwhen=later", 0, ""},
        DeclareCase{"ldap://h/dc=x bindwhen=sometimes", 0, ""},
        DeclareCase{"ldap://h/dc=x version=4", -1, "[map.conf:4] unknown version 4\n"},
        DeclareCase{"ldap://h/dc=x version=three", -1, "[map.conf:4] unknown version three\n"},
        DeclareCase{"ldap://h/dc=x bindpwd=s3cret", 0,
                    "[map.conf:4] unknown option bindpwd (ignored)\n"},
        DeclareCase{"ldap://h/dc=x bindpw s3cret", 0,
                    "[map.conf:4] unknown option in argument 3 (ignored)\n"}),
    [](const auto &info) { return vds_test::Spelled(info.param.args, false); });

// The names are near misses of bindpw and credentials, which other tests here use as real options,
// so the ignored value may well be a password. The last pair has no equals sign, so there the
// secret is a word of its own.
TEST(DeclareSecrets, UnknownOptionsNeverShowTheirValues) {
  ASSERT_TRUE(ldap_test::kNoInit);
  Instance rw;
  CapturedLog log;
  EXPECT_EQ(rw.Parse("rewriteMap ldap m ldap://h/dc=x bindpwd=s3cret credential=s3cret "
                     "bindpw s3cret"),
            0);
  EXPECT_THAT(log.Take(), Not(HasSubstr("s3cret")));
}

// The find results are compared by address, which shows which of two types of the same name was
// chosen, not merely that one was found.
TEST(DeclareType, LdapIsBuiltInInAnyCase) {
  EXPECT_EQ(rewrite_mapper_find("LDAP"), &rewrite_ldap_mapper);
  // A registered type of the same name never replaces it.
  static const RewriteMapType other = {"ldap", nullptr, nullptr, nullptr};
  // Registering a name that is already built in succeeds; it just has no effect on the lookup. The
  // type is taken out again at the end because the registry belongs to no instance and would carry
  // it into later tests.
  ASSERT_EQ(rewrite_mapper_register(&other), 0);
  EXPECT_EQ(rewrite_mapper_find("ldap"), &rewrite_ldap_mapper);
  EXPECT_EQ(rewrite_mapper_unregister(&other), 0);
}

// A map type whose lookups answer their key.
void *raw_config(const char *, int, int, char **) { return ber_strdup("raw"); }
// Length 0 makes ber_str2bv measure the key itself, and the 1 asks for a copy, so the value does
// not point into the caller's key. A null result means the copy could not be allocated and is
// answered with 80.
int raw_apply(void *, const char *key, berval *value) {
  return ber_str2bv(key, 0, 1, value) != nullptr ? 0 : 80;
}
// Releases the string that raw_config made with ber_strdup, hence the matching ber_memfree.
int raw_destroy(void *priv) {
  ber_memfree(priv);
  return 0;
}

// The counterpart of the filter escaping in ldap maps: for the input "a*)" the template (uid=%1)
// must give "(uid=a*))", with star and parenthesis untouched. Escaping belongs to the ldap type,
// since other types need not treat their key as a filter.
TEST(DeclareType, OtherTypesGetTheirKeysUnescaped) {
  static const RewriteMapType raw = {"raw", raw_config, raw_apply, raw_destroy};
  ASSERT_EQ(rewrite_mapper_register(&raw), 0);
  {
    // The instance goes away before the type is unregistered, so its map is destroyed while the
    // type is still known.
    Instance rw;
    rw.Configure({"rewriteEngine on", "rewriteMap raw r", "rewriteRule ^(.*)$ %{r((uid=%1))} :"});
    EXPECT_EQ(rw.Rewrite("a*)").text, "(uid=a*))");
  }
  EXPECT_EQ(rewrite_mapper_unregister(&raw), 0);
}

// ---- Lookups through a map of the type "ldap" ----------------------------------------------

TEST_F(LdapMapTest, EscapesTheSubmatchesOfItsFilterAndAnswersTheAttribute) {
  // Pasted in unescaped, the input would close the filter early and open a second one. Escaped, it
  // is parsed back into a single equality whose value is the literal input, which is what the
  // expected request holds. The entry has two values and the first one is the answer.
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "ou=people,dc=x", LDAP_SCOPE_SUBTREE, "uid", "a*)(uid=b\\", {"mail"}, 1,
                     false))
      .Send(Entry(1, "uid=a,ou=people,dc=x", {{"mail", {"a@x", "b@x"}}}) + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on", "rewriteMap ldap m ldap://PEER/ou=people,dc=x?mail?sub",
                 "rewriteRule ^(.*)$ %{m((uid=%1))} :"},
                {"a*)(uid=b\\"}),
            Strings{"a@x"});
}

// The quotes around the DN must not reach the bind. An attribute named entryDN is requested as
// "1.1", which stands for no attributes, and answered from the entry's own name. The brackets in
// the rule show that the answer is placed inside the surrounding text.
TEST_F(LdapMapTest, BindsWithTheUnquotedDnAndAnswersTheEntryDn) {
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Bind(1, 3, "cn=admin,dc=x", "s3cret"))
      .Send(BindResult(1, LDAP_SUCCESS))
      .Expect(Search(2, "dc=x", LDAP_SCOPE_ONELEVEL, "cn", "alice", {"1.1"}, 1, false))
      .Send(Entry(2, "cn=alice,dc=x") + Done(2))
      .Expect(Unbind(3))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on",
                 "rewriteMap ldap m ldap://PEER/dc=x?entryDN?one binddn=\"cn=admin,dc=x\" "
                 "credentials=s3cret",
                 "rewriteRule ^(.*)$ [%{m((cn=%1))}] :"},
                {"alice"}),
            Strings{"[cn=alice,dc=x]"});
}

// What the server answers to a lookup that must fail.
struct FailureCase {
  const char *name;
  bool binds;
  std::string answer;  // to the bind when binds, else to the search
};

std::string CaseName(const testing::TestParamInfo<FailureCase> &info) { return info.param.name; }

// Combines the peer fixture with a FailureCase parameter, so each answer gets its own peer and
// instance.
class Failures : public LdapMapTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, MakeTheRuleFail) {
  const FailureCase &c = GetParam();
  ScriptedPeer peer;
  peer.Accept();
  if (c.binds) {
    peer.Expect(Bind(1, 3, "cn=m", "pw")).Send(c.answer);
  } else {
    peer.Expect(Search(1, "dc=x", LDAP_SCOPE_BASE, "uid", "u", {"mail"}, 1, false))
        .Send(c.answer);
  }
  // The unbind has id 2 in both branches because exactly one request comes before it. After a
  // refused bind this also proves that no search was sent.
  peer.Expect(Unbind(2)).ExpectClosed();
  // The value of binddn contains an equals sign itself, so the option has to be split at its first
  // one.
  const std::string options = c.binds ? " binddn=cn=m bindpw=pw" : "";
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on", "rewriteMap ldap m ldap://PEER/dc=x?mail" + options,
                 "rewriteRule ^(.*)$ %{m((uid=%1))} :"},
                {"u"}),
            Strings{"(failed)"});
}

// An ldap map needs exactly one entry with a value. TwoEntries fails although both entries have a
// mail, and SizeLimitExceeded fails although one usable entry arrived first, as the result code
// says there were more. In NoValue the entry exists but carries only cn.
INSTANTIATE_TEST_SUITE_P(
    Answers, Failures,
    testing::Values(
        FailureCase{"NoEntry", false, Done(1)},
        FailureCase{"TwoEntries", false,
                    Entry(1, "uid=u,dc=x", {{"mail", {"1"}}}) +
                        Entry(1, "uid=u,ou=b,dc=x", {{"mail", {"2"}}}) + Done(1)},
        FailureCase{"SizeLimitExceeded", false,
                    Entry(1, "uid=u,dc=x", {{"mail", {"1"}}}) +
                        Done(1, LDAP_SIZELIMIT_EXCEEDED)},
        FailureCase{"ServerError", false, Done(1, LDAP_UNWILLING_TO_PERFORM, "", "no")},
        FailureCase{"NoSuchBase", false, Done(1, LDAP_NO_SUCH_OBJECT)},
        FailureCase{"NoValue", false, Entry(1, "uid=u,dc=x", {{"cn", {"u"}}}) + Done(1)},
        FailureCase{"BindRefused", true, BindResult(1, LDAP_INVALID_CREDENTIALS)}),
    CaseName);

TEST_F(LdapMapTest, AnUnreachableServerFailsTheRule) {
  const std::string server = "ldap://127.0.0.1:" + std::to_string(ClosedPort());
  // The three values differ in when the map connects, yet in each case the refusal must show up as
  // a failed rewrite.
  for (const char *when : {"everytime", "later", "now"}) {
    Instance rw;
    rw.Configure({"rewriteEngine on", "rewriteMap ldap m " + server + "/dc=x?mail bindwhen=" + when,
                  "rewriteRule ^(.*)$ %{m((uid=%1))} :"});
    EXPECT_EQ(rw.Rewrite("u").rc, REWRITE_REGEXEC_FAILED) << when;
  }
  // The xldap lookup has its URL in the rule itself, so no map is declared here.
  Instance rw;
  rw.Configure({"rewriteEngine on",
                "rewriteRule ^(.*)$ %1{xldap(" + server + "/dc=x?cn?sub?(uid=%s))} :"});
  EXPECT_EQ(rw.Rewrite("u").rc, REWRITE_REGEXEC_FAILED);
}

// Ids 1 and 2 before the Close show that "a" and "b" share a connection. The lookup of "c" finds
// it gone, and its search arrives on a new connection with id 1 again, without the rewrite
// failing. The single unbind belongs to the second connection, as the peer closed the first
// itself.
TEST_F(LdapMapTest, ALaterConnectionIsKeptAndReplacedOnceAfterTheServerWentAway) {
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "dc=x", LDAP_SCOPE_BASE, "uid", "a", {"mail"}, 1, false))
      .Send(Entry(1, "uid=a,dc=x", {{"mail", {"a@x"}}}) + Done(1))
      .Expect(Search(2, "dc=x", LDAP_SCOPE_BASE, "uid", "b", {"mail"}, 1, false))
      .Send(Entry(2, "uid=b,dc=x", {{"mail", {"b@x"}}}) + Done(2))
      .Close()  // the server restarts
      .Accept()
      .Expect(Search(1, "dc=x", LDAP_SCOPE_BASE, "uid", "c", {"mail"}, 1, false))
      .Send(Entry(1, "uid=c,dc=x", {{"mail", {"c@x"}}}) + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  // The parentheses around the expected list are needed because the macro would otherwise split
  // its arguments at the commas between the braces.
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on", "rewriteMap ldap m ldap://PEER/dc=x?mail bindwhen=later",
                 "rewriteRule ^(.*)$ %{m((uid=%1))} :"},
                {"a", "b", "c"}),
            (Strings{"a@x", "b@x", "c@x"}));
}

// Here bindwhen=now stands before version, binddn and bindpw. The expected bind carries version 2
// and the credentials, so the connection may be opened only after all options have been read, not
// when bindwhen is met.
TEST_F(LdapMapTest, AConnectionMadeAtOnceTakesTheVersionGivenAfterIt) {
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Bind(1, 2, "cn=m", "pw"))
      .Send(BindResult(1, LDAP_SUCCESS))
      .Expect(Search(2, "dc=x", LDAP_SCOPE_BASE, "uid", "a", {"mail"}, 1, false))
      .Send(Entry(2, "uid=a,dc=x", {{"mail", {"a@x"}}}) + Done(2))
      .Expect(Unbind(3))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on",
                 "rewriteMap ldap m ldap://PEER/dc=x?mail bindwhen=now version=2 binddn=cn=m "
                 "bindpw=pw",
                 "rewriteRule ^(.*)$ %{m((uid=%1))} :"},
                {"a"}),
            Strings{"a@x"});
}

TEST_F(LdapMapTest, AKeptConnectionServesOneLookupAtATime) {
  // Each lookup holds the map for its whole exchange, so the searches of parallel rewrites
  // reach the server one after the other, each answered before the next is sent.
  constexpr int kThreads = 4;
  // Four threads with three lookups each give 12 searches with ids 1 to 12 on one connection, and
  // the unbind that follows has id 13.
  constexpr int kEach = 3;
  ScriptedPeer peer;
  peer.Accept();
  for (int id = 1; id <= kThreads * kEach; ++id) {
    peer.Expect(Search(id, "dc=x", LDAP_SCOPE_BASE, "uid", "a", {"mail"}, 1, false))
        .Send(Entry(id, "uid=a,dc=x", {{"mail", {"a@x"}}}) + Done(id));
  }
  peer.Expect(Unbind(kThreads * kEach + 1)).ExpectClosed();
  // Run rewrites its inputs one after the other, so this test starts the peer, fills in the port
  // and calls Finish itself.
  peer.Start();
  {
    Instance rw;
    rw.Configure({"rewriteEngine on",
                  "rewriteMap ldap m ldap://127.0.0.1:" + std::to_string(peer.Port()) +
                      "/dc=x?mail bindwhen=later",
                  "rewriteRule ^(.*)$ %{m((uid=%1))} :"});
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const char *input = "a";
          char *result = nullptr;
          // The result may be null or the input pointer itself, so both are ruled out before the
          // text is compared. The threads just count successes; the check follows after the join.
          if (rewrite(rw.get(), "default", input, &result) == REWRITE_REGEXEC_SUCCESS &&
              result != nullptr && result != input && std::string(result) == "a@x") {
            ++answered;
          }
          // A result other than the input was allocated for the caller and has to be freed. The
          // literal must not be, and ber_memfree ignores null.
          if (result != input) ber_memfree(result);
        }
      });
    }
    // The threads use the instance by reference, so they must end before the block destroys it.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
  }
  EXPECT_EQ(peer.Finish(), "");
}

// ---- The xldap lookup ----------------------------------------------------------------------

TEST_F(LdapMapTest, XldapEscapesTheKeyIntoItsFilterAndKeepsTheUrlEscapes) {
  // Two kinds of percent sign meet in this rule: %20 must reach the URL parser, which turns it
  // into the blank in "ou=a b", and %s is replaced with the key. The key is escaped first, so
  // "x*(y)" arrives as a literal value and not as a wildcard. Unlike the ldap map, xldap sends a
  // size limit of 0.
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "ou=a b,dc=x", LDAP_SCOPE_SUBTREE, "uid", "x*(y)", {"cn"}, 0, false))
      .Send(Entry(1, "uid=x,dc=x", {{"cn", {"Xavier"}}}) + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on",
                 "rewriteRule ^(.*)$ <%1{xldap(ldap://PEER/ou=a%20b,dc=x?cn?sub?(uid=%s))}> :"},
                {"x*(y)"}),
            Strings{"<Xavier>"});
}

// The attribute part of an xldap URL that makes it answer with the DN, and what is asked for.
struct DnCase {
  const char *name;
  const char *attribute;
  const char *requested;
};

class XldapDn : public LdapMapTest, public testing::WithParamInterface<DnCase> {};

// When the DN is the answer, no values are needed, and the search is expected with typesOnly set.
// The entry comes back without attributes and still gives a result.
TEST_P(XldapDn, AnswersTheEntryDn) {
  const DnCase &c = GetParam();
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "dc=x", LDAP_SCOPE_ONELEVEL, "cn", "bob", {c.requested}, 0, true))
      .Send(Entry(1, "cn=bob,dc=x") + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on", std::string("rewriteRule ^(.*)$ %1{xldap(ldap://PEER/dc=x?") +
                                         c.attribute + "?one?(cn=%s))} :"},
                {"bob"}),
            Strings{"cn=bob,dc=x"});
}

INSTANTIATE_TEST_SUITE_P(Attributes, XldapDn,
                         testing::Values(DnCase{"Dn", "DN", "DN"}, DnCase{"None", "", "1.1"}),
                         [](const testing::TestParamInfo<DnCase> &info) {
                           return info.param.name;
                         });

// Reuses FailureCase, but its binds field is not read here, as these lookups send no bind.
class XldapFailures : public LdapMapTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(XldapFailures, MakeTheRuleFail) {
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "dc=x", LDAP_SCOPE_SUBTREE, "uid", "u", {"mail"}, 0, false))
      .Send(GetParam().answer)
      .Expect(Unbind(2))
      .ExpectClosed();
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on",
                 "rewriteRule ^(.*)$ %1{xldap(ldap://PEER/dc=x?mail?sub?(uid=%s))} :"},
                {"u"}),
            Strings{"(failed)"});
}

// With a size limit of 0 the server may return both entries of TwoEntries, so it is the engine
// that has to refuse the ambiguous result.
INSTANTIATE_TEST_SUITE_P(
    Answers, XldapFailures,
    testing::Values(
        FailureCase{"NoEntry", false, Done(1)},
        FailureCase{"TwoEntries", false,
                    Entry(1, "uid=u,dc=x", {{"mail", {"1"}}}) +
                        Entry(1, "uid=u,ou=b,dc=x", {{"mail", {"2"}}}) + Done(1)},
        FailureCase{"ServerError", false, Done(1, LDAP_OPERATIONS_ERROR)},
        FailureCase{"NoValue", false, Entry(1, "uid=u,dc=x") + Done(1)}),
    CaseName);

TEST_F(LdapMapTest, XldapRefusesAFilterThatWouldBeCut) {
  // "(uid=" and ")" around escaped stars of 3 bytes each: 339 stars make 1023 bytes.
  const std::string fits(339, '*');
  // The prefix has 5 bytes and the suffix 1, so 5 + 3 * 339 + 1 = 1023 fits, while a 340th star
  // makes 1026. The longer key is rewritten first: if a search were sent for it, it would meet the
  // script's expectation for the shorter one and not match.
  ScriptedPeer peer;
  peer.Accept()
      .Expect(Search(1, "dc=x", LDAP_SCOPE_SUBTREE, "uid", fits.c_str(), {"cn"}, 0, false))
      .Send(Entry(1, "uid=s,dc=x", {{"cn", {"stars"}}}) + Done(1))
      .Expect(Unbind(2))
      .ExpectClosed();
  // Nothing is sent for the longer key: the peer's only search is the one that fits.
  EXPECT_EQ(Run(peer,
                {"rewriteEngine on",
                 "rewriteRule ^(.*)$ %1{xldap(ldap://PEER/dc=x?cn?sub?(uid=%s))} :"},
                {fits + "*", fits}),
            (Strings{"(failed)", "stars"}));
}

// In turn: no parentheses, a missing closing parenthesis, a scheme other than ldap, and a name
// that merely starts with xldap. The references are refused while the rule is parsed, before there
// is any input. The last check shows that the name itself is accepted in upper case.
TEST(XldapParse, RefusesMalformedReferences) {
  for (const char *rule : {"%1{xldap}", "%1{xldap(ldap://h/dc=x?cn?sub?uid=%s}",
                           "%1{xldap(http://h/dc=x?cn)}", "%1{xldapx(ldap://h/)}"}) {
    Instance rw;
    EXPECT_EQ(rw.ParseWords({"rewriteRule", "^(.*)$", rule, ":"}), LDAP_OTHER) << rule;
  }
  Instance rw;
  EXPECT_EQ(rw.ParseWords({"rewriteRule", "^(.*)$", "%1{XLDAP(ldap://h/dc=x?cn?sub?(uid=%s))}",
                           ":"}),
            0);
}

}  // namespace
