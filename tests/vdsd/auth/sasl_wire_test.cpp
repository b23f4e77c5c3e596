// SASL binds on the real program with the real Cyrus SASL library, with python3-ldap3 and the
// project's client library as the clients: DIGEST-MD5 against userPassword in the directory, a
// security layer carrying the session and replaced by a second bind, EXTERNAL over the local
// socket, identity mapping by authz-regexp rules and by the rewrite map vdsd, hostile
// identities, proxied authorisation under each authz policy, and a sasldb named by the
// library's own configuration in the test's directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database_lines.h"
#include "user_schema.h"
#include "vds/ldap.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A directory of people under cn=people,cn=example; cn=secret,cn=example is readable only by
// alice and by the local root user over EXTERNAL (the identity a bind installed shows in what
// a search of it returns).
std::string Config(const std::string &extra) {
  return vds_test::kTestPersonClass + std::string("sasl-realm example.org\n") +
         extra + vds_test::DatabaseLines("ldif", "cn=example") +
         "access to dn.base=cn=secret,cn=example by dn.exact=cn=alice,cn=people,cn=example read "
         "by dn.exact=\"gidNumber=" +
         std::to_string(getgid()) + "+uidNumber=" + std::to_string(getuid()) +
         ",cn=peercred,cn=external,cn=auth\" read by * none\n"
         "access to attrs=userPassword by self write by anonymous auth by * none\n"
         "access to * by * read\n";
}

// The rules map DIGEST-MD5 names: "ann" by the first rule to alice (the second would find
// nobody), every other name by a search of its uid below cn=people.
constexpr char kRules[] =
    "authz-regexp \"uid=ann,cn=example.org,cn=[^,]*,cn=auth\" \"cn=alice,cn=people,cn=example\"\n"
    "authz-regexp \"uid=([^,]*),cn=example.org,cn=[^,]*,cn=auth\" "
    "\"ldap:///cn=people,cn=example??one?(uid=$1)\"\n";

// The client's shared part: the entries, and a DIGEST-MD5 bind that reports its result and
// how many entries of cn=secret it may read.
constexpr char kClientPrelude[] = R"(import sys, os, ldap3, urllib.parse
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def add_people(admin):
    admin.add('cn=example', ['testPerson'], {'cn': 'example'})
    admin.add('cn=people,cn=example', ['testPerson'], {'cn': 'people'})
    admin.add('cn=secret,cn=example', ['testPerson'], {'cn': 'secret'})
    for cn, uid, pw in [('alice', 'alice', 'alicepw'), ('bob', 'bob', '{CLEARTEXT}bobpw'),
                        ('sam', 'sam', '{SSHA}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'),
                        ('carl', 'c', 'cpw'), ('carol', 'c', 'cpw')]:
        admin.add('cn=%s,cn=people,cn=example' % cn, ['testPerson'],
                  {'cn': cn, 'uid': uid, 'userPassword': pw})
    return admin.result['result']
def secret(c):
    c.search('cn=secret,cn=example', '(objectClass=*)', search_scope=ldap3.BASE)
    return len(c.response or [])
def digest(user, pw, qop=None):
    creds = ('example.org', user, pw, None) + ((qop,) if qop else ())
    c = ldap3.Connection(S, authentication=ldap3.SASL, sasl_mechanism=ldap3.DIGEST_MD5,
                         sasl_credentials=creds)
    try:
        c.bind()
    except Exception as e:
        return 'error %s' % type(e).__name__
    if c.result['result'] != 0:
        return str(c.result['result'])
    return '0 secret=%d' % secret(c)
admin = ldap3.Connection(S, user='cn=admin,cn=example', password='secret')
admin.bind()
)";

std::string Client(const std::string &body) { return std::string(kClientPrelude) + body; }

TEST(SaslOverTheWire, DigestMd5ChecksUserPasswordInTheDirectory) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kRules))) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
admin.search('', '(objectClass=*)', search_scope=ldap3.BASE, attributes=['supportedSASLMechanisms'])
mechs = [m.decode() for m in admin.response[0]['raw_attributes']['supportedSASLMechanisms']]
print('root DSE', 'DIGEST-MD5' in mechs, 'PLAIN' in mechs, 'ANONYMOUS' in mechs)
print('alice', digest('alice', 'alicepw'))
print('alice wrong password', digest('alice', 'nope'))
print('bob cleartext scheme', digest('bob', 'bobpw'))
print('sam hashed only', digest('sam', 'x'))
print('ann by the first rule', digest('ann', 'alicepw'))
print('two entries with uid c', digest('c', 'cpw'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "root DSE True False False", "alice 0 secret=1",
                          "alice wrong password 49",
                          "bob cleartext scheme 0 secret=0",
                          "sam hashed only 49", "ann by the first rule 0 secret=1",
                          "two entries with uid c 49"))
      << server.log();
  const std::string log = server.log();
  EXPECT_THAT(log, HasSubstr("BIND dn=\"cn=alice,cn=people,cn=example\" mech=DIGEST-MD5 "
                             "sasl_ssf=0 ssf=0"));
  EXPECT_THAT(log, HasSubstr("BIND dn=\"cn=bob,cn=people,cn=example\" mech=DIGEST-MD5"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The project's client library asks for a security layer: every request after the bind (one of
// them longer than the layer's largest packet), and a second bind that replaces the layer, run
// through it. The layer is DIGEST-MD5's integrity layer: its confidentiality layer works too,
// but Debian's plug-in leaks the cipher provider of each such context, which the leak checker
// would report against the server.
struct LayerSession {
  LDAP *ld = nullptr;
  ~LayerSession() {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
  int Bind(const char *user, const char *pw) {
    SaslDefaults *defs = lutil_sasl_defaults(ld, "DIGEST-MD5", "example.org", user, pw, nullptr);
    const int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr,
                                                LUTIL_SASL_QUIET, lutil_sasl_interact, defs);
    lutil_sasl_freedefs(defs);
    return rc;
  }
  unsigned Ssf() {
    ber_len_t ssf = 0;
    ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf);
    return static_cast<unsigned>(ssf);
  }
  int SecretEntries() {
    LDAPMessage *res = nullptr;
    char none[] = "1.1";
    char *attrs[] = {none, nullptr};
    const int rc = ldap_search_ext_s(ld, "cn=secret,cn=example", LDAP_SCOPE_BASE,
                                     "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 0,
                                     &res);
    const int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -rc;
    ldap_msgfree(res);
    return n;
  }
  // A search whose request is longer than the layer's largest packet, so that it reaches the
  // server in several: the entries found, or minus the result code.
  int LongSearch(std::size_t size) {
    LDAPMessage *res = nullptr;
    const std::string filter = "(cn=" + std::string(size, 'x') + ")";
    timeval wait{10, 0};
    const int rc = ldap_search_ext_s(ld, "cn=example", LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     nullptr, 0, nullptr, nullptr, &wait, 0, &res);
    const int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : -rc;
    ldap_msgfree(res);
    return n;
  }
};

TEST(SaslOverTheWire, ASecurityLayerCarriesTheSession) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kRules))) << server.log();
  ASSERT_THAT(vds_test::RunPythonClient(server.dir(), Client("print('adds', add_people(admin))\n"),
                                        server.port()),
              ElementsAre("adds 0"));
  LayerSession s;
  ASSERT_EQ(ldap_initialize(&s.ld, server.ldap_url().c_str()), LDAP_SUCCESS);
  const int version = 3;
  ldap_set_option(s.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ASSERT_EQ(ldap_set_option(s.ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=1,maxssf=1"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(s.Bind("alice", "alicepw"), LDAP_SUCCESS) << server.log();
  EXPECT_EQ(s.Ssf(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.SecretEntries(), 1) << i;
  EXPECT_EQ(s.LongSearch(200000), 0);
  EXPECT_EQ(s.SecretEntries(), 1);
  // bob's bind goes out through alice's layer and installs a new one.
  ASSERT_EQ(s.Bind("bob", "bobpw"), LDAP_SUCCESS) << server.log();
  EXPECT_EQ(s.Ssf(), 1u);
  EXPECT_EQ(s.SecretEntries(), 0);
  const std::string log = server.log();
  EXPECT_THAT(log, HasSubstr("BIND dn=\"cn=alice,cn=people,cn=example\" mech=DIGEST-MD5 "
                             "sasl_ssf=1 ssf=1"));
  EXPECT_THAT(log, HasSubstr("BIND dn=\"cn=bob,cn=people,cn=example\" mech=DIGEST-MD5 "
                             "sasl_ssf=1 ssf=1"));
  ldap_unbind_ext_s(s.ld, nullptr, nullptr);
  s.ld = nullptr;
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Names with filter metacharacters reach the rule's filter as values: "b*" would otherwise
// find bob alone and bind as him with his password.
TEST(SaslOverTheWire, HostileNamesMapToNothing) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kRules))) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
for name in ['b*', '*', 'x)(uid=bob', 'bo?', 'bob)(|(uid=*', 'b\\2a', 'bob%29']:
    print(name, digest(name, 'bobpw'))
print('bob', digest('bob', 'bobpw'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "b* 49", "* 49", "x)(uid=bob 49", "bo? 49",
                          "bob)(|(uid=* 49", "b\\2a 49", "bob%29 49", "bob 0 secret=0"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The rewrite map "vdsd" looks the name up by an internal search: the key is a value of the
// map's filter, so a hostile name finds nothing.
constexpr char kMapRules[] =
    "authid-rewriteEngine on\n"
    "authid-rewriteMap vdsd people \"uri=ldap:///cn=people,cn=example??one?uid=\"\n"
    "authid-rewriteMap vdsd mail \"ldap:///cn=people,cn=example?cn?one?uid=\"\n"
    "authid-rewriteContext authid\n"
    "authid-rewriteRule \"^uid=cn-of-([^,]*),cn=example.org,cn=[^,]*,cn=auth$\" "
    "\"cn=${mail($1)},cn=people,cn=example\" \":@\"\n"
    "authid-rewriteRule \"^uid=([^,]*),cn=example.org,cn=[^,]*,cn=auth$\" \"${people($1)}\" "
    "\":@\"\n";

TEST(SaslOverTheWire, TheVdsdMapLooksNamesUp) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kMapRules))) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
print('alice', digest('alice', 'alicepw'))
print('by an attribute', digest('cn-of-alice', 'alicepw'))
print('bob', digest('bob', 'bobpw'))
for name in ['b*', 'bob)(uid=*', '*']:
    print(name, digest(name, 'bobpw'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "alice 0 secret=1", "by an attribute 0 secret=1",
                          "bob 0 secret=0", "b* 49", "bob)(uid=* 49", "* 49"))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("BIND dn=\"cn=bob,cn=people,cn=example\" mech=DIGEST-MD5"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(SaslOverTheWire, AnOverlongNameIsRefused) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kRules))) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
print('long', digest('alice' + 'x' * 1100, 'alicepw'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "long 49"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

TEST(SaslOverTheWire, ExternalOverTheLocalSocketGivesThePeerCredentials) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(""))) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'ldapi')
L = ldap3.Server('ldapi://' + urllib.parse.quote(path, safe=''), get_info=ldap3.NONE)
c = ldap3.Connection(L, authentication=ldap3.SASL, sasl_mechanism=ldap3.EXTERNAL,
                     sasl_credentials='')
c.bind()
print('external', c.result['result'], 'secret=%d' % secret(c))
# Over TCP there is no external identity, so the mechanism is not offered.
t = ldap3.Connection(S, authentication=ldap3.SASL, sasl_mechanism=ldap3.EXTERNAL,
                     sasl_credentials='')
try:
    t.bind()
    print('external over tcp', t.result['result'])
except Exception as e:
    print('external over tcp', type(e).__name__)
)";
  const std::string peer = "gidNumber=" + std::to_string(getgid()) +
                           "+uidNumber=" + std::to_string(getuid()) +
                           ",cn=peercred,cn=external,cn=auth";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "external 0 secret=1", "external over tcp 7"))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("BIND dn=\"" + peer + "\" mech=EXTERNAL"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// The library reads its own configuration from SASL_CONF_PATH: a test points it at a sasldb
// in its directory, and the server's sasl-auxprops names that store.
TEST(SaslOverTheWire, ASasldbInTheTestDirectory) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  const std::string sasl_dir = server.dir() + "/sasl";
  ASSERT_EQ(mkdir(sasl_dir.c_str(), 0700), 0);
  std::ofstream(sasl_dir + "/vdsd.conf") << "sasldb_path: " << sasl_dir << "/sasldb2\n";
  const std::string add = "echo -n dbpw | /usr/sbin/saslpasswd2 -p -c -f " + sasl_dir +
                          "/sasldb2 -a vdsd -u example.org dora";
  ASSERT_EQ(std::system(add.c_str()), 0);
  ASSERT_EQ(setenv("SASL_CONF_PATH", sasl_dir.c_str(), 1), 0);
  const bool started = server.Start(Config("sasl-auxprops sasldb\n"));
  unsetenv("SASL_CONF_PATH");
  ASSERT_TRUE(started) << server.log();
  const std::string body = R"(print('adds', add_people(admin))
print('dora', digest('dora', 'dbpw'))
print('dora wrong', digest('dora', 'x'))
print('alice not in the sasldb', digest('alice', 'alicepw'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "dora 0 secret=0", "dora wrong 49",
                          "alice not in the sasldb 49"))
      << server.log();
  EXPECT_THAT(server.log(),
              HasSubstr("BIND dn=\"uid=dora,cn=example.org,cn=digest-md5,cn=auth\" "
                        "mech=DIGEST-MD5"));
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Proxied authorisation: alice (bound with her password) asks to act as another person. Her
// entry's authzTo names bob and carl; the authzFrom of bob and of sam names her; nothing
// names carol. Each policy decides differently.
struct PolicyCase {
  const char *name;
  const char *policy;
  const char *bob;    // allowed by both sets of rules
  const char *sam;    // by authzFrom only
  const char *carl;   // by authzTo only
};

class ProxyAuthzOverTheWire : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ProxyAuthzOverTheWire, FollowsThePolicy) {
  const PolicyCase &k = GetParam();
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  ASSERT_TRUE(server.Start(Config(kRules + std::string("authz-policy ") + k.policy + "\n")))
      << server.log();
  const std::string body = R"(print('adds', add_people(admin))
def rules(dn, attr, values):
    admin.modify(dn, {attr: [(ldap3.MODIFY_ADD, values)]})
    return admin.result['result']
print('rules', rules('cn=alice,cn=people,cn=example', 'authzTo',
                     ['dn:cn=bob,cn=people,cn=example', 'dn:cn=carl,cn=people,cn=example']),
      rules('cn=bob,cn=people,cn=example', 'authzFrom', ['dn:cn=alice,cn=people,cn=example']),
      rules('cn=sam,cn=people,cn=example', 'authzFrom', ['dn.subtree:cn=people,cn=example']))
alice = ldap3.Connection(S, user='cn=alice,cn=people,cn=example', password='alicepw')
alice.bind()
def proxied(authzid):
    alice.search('cn=secret,cn=example', '(objectClass=*)', search_scope=ldap3.BASE,
                 controls=[('2.16.840.1.113730.3.4.18', True, authzid.encode())])
    r = alice.result
    return '%d %s entries=%d' % (r['result'], r['message'] or '-', len(alice.response or []))
for who in ['bob', 'sam', 'carl', 'carol']:
    print(who, proxied('dn:cn=%s,cn=people,cn=example' % who))
print('herself', proxied('dn:cn=alice,cn=people,cn=example'))
print('unmappable', proxied('carol'))
)";
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), Client(body), server.port()),
              ElementsAre("adds 0", "rules 0 0 0", std::string("bob ") + k.bob,
                          std::string("sam ") + k.sam, std::string("carl ") + k.carl,
                          "carol 123 not authorized to assume identity entries=0",
                          "herself 0 - entries=1",
                          "unmappable 123 authzId mapping failed entries=0"))
      << server.log();
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

constexpr char kAllowed[] = "0 - entries=0";
constexpr char kRefused[] = "123 not authorized to assume identity entries=0";

INSTANTIATE_TEST_SUITE_P(
    Policies, ProxyAuthzOverTheWire,
    ::testing::Values(PolicyCase{"None", "none", kRefused, kRefused, kRefused},
                      PolicyCase{"To", "to", kAllowed, kRefused, kAllowed},
                      PolicyCase{"From", "from", kAllowed, kAllowed, kRefused},
                      PolicyCase{"Any", "any", kAllowed, kAllowed, kAllowed},
                      PolicyCase{"Both", "both", kAllowed, kAllowed, kAllowed},
                      PolicyCase{"All", "all", kAllowed, kRefused, kRefused}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
