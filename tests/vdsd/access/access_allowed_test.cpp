// Access decisions over a small directory: the shortcuts (root DN, no-user-modification,
// default access), every selector of a clause, rule selection with stop, continue and break,
// the cache, modification lists, and the hostile cases (realself, a crafted RDN in a regex, a
// set that gathers what the requester may not read).
#include <gmock/gmock.h>

#include "access/read_check.h"
#include "access_fixture.h"
#include "base/log.h"
#include "case_name.h"
#include "core/controls.h"
#include "model/modification.h"

namespace access_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kAlice = "uid=alice,ou=people,dc=example,dc=com";
constexpr const char *kBob = "uid=bob,ou=people,dc=example,dc=com";
constexpr const char *kCarol = "uid=carol,ou=people,dc=example,dc=com";
constexpr const char *kAdmins = "cn=admins,ou=groups,dc=example,dc=com";
constexpr const char *kStaff = "cn=staff,ou=groups,dc=example,dc=com";

class Directory : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    AddEntry(kSuffix).Add("objectClass", {"top"}).Add("dc", {"example"});
    AddEntry("ou=people,dc=example,dc=com").Add("objectClass", {"top"}).Add("ou", {"people"});
    AddEntry(kAlice)
        .Add("objectClass", {"person"})
        .Add("cn", {"Alice"})
        .Add("sn", {"A"})
        .Add("userPassword", {"secret"})
        .Add("manager", {kCarol})
        .Add("seeAlso", {kBob, kCarol});
    AddEntry(kBob).Add("objectClass", {"person"}).Add("cn", {"Bob"}).Add("sn", {"B"});
    AddEntry(kCarol).Add("objectClass", {"person"}).Add("cn", {"Carol"}).Add("sn", {"C"});
    AddEntry(kAdmins).Add("objectClass", {"groupOfNames"}).Add("cn", {"admins"}).Add("member", {kCarol});
    AddEntry(kStaff).Add("objectClass", {"groupOfNames"}).Add("cn", {"staff"}).Add("member", {kAdmins, kBob});
    AddEntry("cn=alice,ou=groups,dc=example,dc=com").Add("objectClass", {"top"}).Add("cn", {"alice"});
    AddEntry("cn=.*,ou=groups,dc=example,dc=com").Add("objectClass", {"top"}).Add("cn", {".*"});
    Peer("IP=10.1.2.3:4711", "host.example.com");
    Listen("ldap://127.0.0.1:389/", "IP=127.0.0.1:389");
    op_.o_authz.sai_ssf = 128;
    op_.o_authz.sai_tls_ssf = 128;
  }

  // Parses every directive of the list (";" between them) into the database's rules.
  void Rules(std::string_view list, bool global = false) {
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(';', start);
      if (end == std::string_view::npos) end = list.size();
      const std::string one(list.substr(start, end - start));
      if (one.find_first_not_of(' ') != std::string::npos) {
        ASSERT_EQ(Parse(one, global), 0) << one;
      }
      start = end + 1;
    }
  }

  // A normalized DN as a value.
  std::string NormText(std::string_view dn) {
    berval n = Norm(dn);
    std::string out(n.bv_val, n.bv_len);
    ber_memfree(n.bv_val);
    return out;
  }
};

template <class Case>
class DirectoryCases : public Directory, public ::testing::WithParamInterface<Case> {};

// ---- Selectors -------------------------------------------------------------------------------

struct EvalCase {
  const char *name;
  const char *rules;      // directives, ";" between them
  const char *entry;      // the entry's DN
  const char *attr;       // the attribute asked about
  AccessLevel level;
  const char *requester;  // "" anonymous
  int granted;
  const char *value = nullptr;  // a DN value is normalized first
};

class Selectors : public DirectoryCases<EvalCase> {};

TEST_P(Selectors, Decide) {
  const EvalCase &k = GetParam();
  Rules(k.rules);
  As(k.requester);
  std::string value;
  if (k.value != nullptr) value = std::strchr(k.value, '=') != nullptr ? NormText(k.value) : k.value;
  EXPECT_EQ(Allowed(E(k.entry), k.attr, k.level, k.value != nullptr ? value.c_str() : nullptr),
            k.granted);
}

constexpr AccessLevel R = VDS_ACL_READ;
constexpr AccessLevel W = VDS_ACL_WRITE;

const EvalCase kSelectors[] = {
    // Targets.
    {"TargetBaseHit", "to dn.base=ou=people,dc=example,dc=com by * read", "ou=people,dc=example,dc=com", "ou", R, "", 1},
    {"TargetBaseMiss", "to dn.base=ou=people,dc=example,dc=com by * read", kAlice, "cn", R, "", 0},
    {"TargetOneChild", "to dn.one=ou=people,dc=example,dc=com by * read", kAlice, "cn", R, "", 1},
    {"TargetOneSelf", "to dn.one=ou=people,dc=example,dc=com by * read", "ou=people,dc=example,dc=com", "ou", R, "", 0},
    {"TargetOneDeep", "to dn.one=dc=example,dc=com by * read", kAlice, "cn", R, "", 0},
    {"TargetOneEmptyPattern", "to dn.one= by * read", kSuffix, "dc", R, "", 0},
    {"TargetSubtreeSuffix", "to dn.subtree=dc=example,dc=com by * read", kSuffix, "dc", R, "", 1},
    {"TargetSubtreeBelow", "to dn.subtree=dc=example,dc=com by * read", kAlice, "cn", R, "", 1},
    {"TargetChildrenSuffix", "to dn.children=dc=example,dc=com by * read", kSuffix, "dc", R, "", 0},
    {"TargetChildrenBelow", "to dn.children=dc=example,dc=com by * read", kAlice, "cn", R, "", 1},
    {"TargetRegex", "to dn.regex=^uid=[^,]+,ou=people,dc=example,dc=com$ by * read", kAlice, "cn", R, "", 1},
    {"TargetRegexMiss", "to dn.regex=^uid=[^,]+,ou=people,dc=example,dc=com$ by * read", kAdmins, "cn", R, "", 0},
    {"TargetFilter", "to filter=(objectClass=person) by * read", kAlice, "cn", R, "", 1},
    {"TargetFilterMiss", "to filter=(objectClass=groupOfNames) by * read", kAlice, "cn", R, "", 0},
    {"TargetFilterUndefined", "to filter=(noSuchAttr=x) by * read", kAlice, "cn", R, "", 0},
    {"TargetAttrs", "to attrs=cn,sn by * read", kAlice, "sn", R, "", 1},
    {"TargetAttrsMiss", "to attrs=cn,sn by * read", kAlice, "userPassword", R, "", 0},
    {"TargetClassAttrs", "to attrs=@groupOfNames by * read", kAdmins, "member", R, "", 1},
    {"TargetValueHit", "to attrs=cn val=alice by * read", kAlice, "cn", R, "", 1, "alice"},
    {"TargetValueMiss", "to attrs=cn val=alice by * read", kAlice, "cn", R, "", 0, "bob"},
    {"TargetValueNone", "to attrs=cn val=alice by * read", kAlice, "cn", R, "", 0},
    {"TargetValueRegex", "to attrs=cn val.regex=^a by * read", kAlice, "cn", R, "", 1, "alice"},
    {"TargetValueDnOne", "to attrs=manager val.one=ou=people,dc=example,dc=com by * read", kAlice, "manager", R, "", 1, kCarol},
    {"TargetValueDnBase", "to attrs=manager val.base=ou=people,dc=example,dc=com by * read", kAlice, "manager", R, "", 0, kCarol},
    {"TargetValueDnChildren", "to attrs=manager val.children=dc=example,dc=com by * read", kAlice, "manager", R, "", 1, kCarol},
    // Identities.
    {"Star", "to * by * read", kAlice, "cn", R, "", 1},
    {"AnonymousHit", "to * by anonymous read", kAlice, "cn", R, "", 1},
    {"AnonymousMiss", "to * by anonymous read", kAlice, "cn", R, kBob, 0},
    {"UsersHit", "to * by users read", kAlice, "cn", R, kBob, 1},
    {"UsersMiss", "to * by users read", kAlice, "cn", R, "", 0},
    {"SelfHit", "to * by self write", kAlice, "cn", W, kAlice, 1},
    {"SelfMiss", "to * by self write", kAlice, "cn", W, kBob, 0},
    {"SelfLevelParent", "to * by self.level{1} read", "ou=people,dc=example,dc=com", "ou", R, kAlice, 1},
    {"SelfLevelParentMiss", "to * by self.level{1} read", kSuffix, "dc", R, kAlice, 0},
    {"SelfLevelChild", "to * by self.level{-1} read", kAlice, "cn", R, "ou=people,dc=example,dc=com", 1},
    {"SelfLevelZero", "to * by self.level{0} read", kBob, "cn", R, kAlice, 0},
    {"DnExact", "to * by dn.exact=uid=Bob,ou=People,dc=example,dc=com read", kAlice, "cn", R, kBob, 1},
    {"DnExactMiss", "to * by dn.exact=uid=bob,ou=people,dc=example,dc=com read", kAlice, "cn", R, kCarol, 0},
    {"DnOne", "to * by dn.one=ou=people,dc=example,dc=com read", kAlice, "cn", R, kBob, 1},
    {"DnOneDeepMiss", "to * by dn.one=dc=example,dc=com read", kAlice, "cn", R, kBob, 0},
    {"DnSubtree", "to * by dn.subtree=dc=example,dc=com read", kAlice, "cn", R, kBob, 1},
    {"DnSubtreeOther", "to * by dn.subtree=dc=other,dc=com read", kAlice, "cn", R, kBob, 0},
    {"DnChildrenItself", "to * by dn.children=ou=people,dc=example,dc=com read", kAlice, "cn", R, "ou=people,dc=example,dc=com", 0},
    {"DnLevelTwo", "to * by dn.level{2}=dc=example,dc=com read", kAlice, "cn", R, kBob, 1},
    {"DnLevelOneMiss", "to * by dn.level{1}=dc=example,dc=com read", kAlice, "cn", R, kBob, 0},
    {"DnRegex", "to * by dn.regex=^uid=b[a-z]+,ou=people,dc=example,dc=com$ read", kAlice, "cn", R, kBob, 1},
    {"DnRegexMiss", "to * by dn.regex=^uid=b[a-z]+,ou=people,dc=example,dc=com$ read", kAlice, "cn", R, kCarol, 0},
    {"DnRegexSubmatch", "to dn.regex=^uid=([^,]+),ou=people,dc=example,dc=com$ by dn.regex=^uid=$1,ou=people,dc=example,dc=com$ write", kAlice, "cn", W, kAlice, 1},
    {"DnExpandSubmatch", "to dn.regex=^uid=([^,]+),ou=people,dc=example,dc=com$ by dn.exact,expand=uid=$1,ou=people,dc=example,dc=com write", kAlice, "cn", W, kAlice, 1},
    {"DnExpandSubmatchMiss", "to dn.regex=^uid=([^,]+),ou=people,dc=example,dc=com$ by dn.exact,expand=uid=$1,ou=people,dc=example,dc=com write", kAlice, "cn", W, kBob, 0},
    {"DnExpandFromSubtree", "to dn.subtree=ou=people,dc=example,dc=com by dn.exact,expand=cn=admin,$1 write", kAlice, "cn", W, "cn=admin,ou=people,dc=example,dc=com", 1},
    {"RealDnFallsBackToAuthz", "to * by realdn=uid=bob,ou=people,dc=example,dc=com read", kAlice, "cn", R, kBob, 1},
    // Attributes of the entry and groups.
    {"Dnattr", "to * by dnattr=manager write", kAlice, "cn", W, kCarol, 1},
    {"DnattrMiss", "to * by dnattr=manager write", kAlice, "cn", W, kBob, 0},
    {"DnattrAnonymous", "to * by dnattr=manager write", kAlice, "cn", W, "", 0},
    {"Group", "to * by group=cn=admins,ou=groups,dc=example,dc=com read", kAlice, "cn", R, kCarol, 1},
    {"GroupMiss", "to * by group=cn=admins,ou=groups,dc=example,dc=com read", kAlice, "cn", R, kBob, 0},
    {"GroupAnonymous", "to * by group=cn=admins,ou=groups,dc=example,dc=com read", kAlice, "cn", R, "", 0},
    {"GroupExpand", "to dn.regex=^cn=([^,]+),ou=groups,dc=example,dc=com$ by group.expand=cn=$1,ou=groups,dc=example,dc=com write", kStaff, "cn", W, kBob, 1},
    {"GroupExpandMiss", "to dn.regex=^cn=([^,]+),ou=groups,dc=example,dc=com$ by group.expand=cn=$1,ou=groups,dc=example,dc=com write", kAdmins, "cn", W, kBob, 0},
    // Network and strengths (peer IP=10.1.2.3:4711, host host.example.com, listener
    // ldap://127.0.0.1:389/ named IP=127.0.0.1:389, ssf 128, tls_ssf 128).
    {"PeerIp", "to * by peername.ip=10.0.0.0%255.0.0.0 read", kAlice, "cn", R, "", 1},
    {"PeerIpMiss", "to * by peername.ip=11.0.0.0%255.0.0.0 read", kAlice, "cn", R, "", 0},
    {"PeerIpPort", "to * by peername.ip=10.1.2.3{4711} read", kAlice, "cn", R, "", 1},
    {"PeerIpPortMiss", "to * by peername.ip=10.1.2.3{389} read", kAlice, "cn", R, "", 0},
    {"PeerExact", "to * by peername=ip=10.1.2.3:4711 read", kAlice, "cn", R, "", 1},
    {"PeerRegex", "to * by peername.regex=^IP=10\\. read", kAlice, "cn", R, "", 1},
    {"PeerPathMiss", "to * by peername.path=/run/s read", kAlice, "cn", R, "", 0},
    {"DomainExact", "to * by domain=HOST.example.com read", kAlice, "cn", R, "", 1},
    {"DomainSubtree", "to * by domain.subtree=example.com read", kAlice, "cn", R, "", 1},
    {"DomainSubtreeNoDot", "to * by domain.subtree=t.example.com read", kAlice, "cn", R, "", 0},
    {"DomainSubtreeOther", "to * by domain.subtree=example.org read", kAlice, "cn", R, "", 0},
    {"DomainRegex", "to * by domain.regex=\\.example\\.com$ read", kAlice, "cn", R, "", 1},
    {"Sockname", "to * by sockname=IP=127.0.0.1:389 read", kAlice, "cn", R, "", 1},
    {"SocknameMiss", "to * by sockname=IP=127.0.0.1:636 read", kAlice, "cn", R, "", 0},
    {"Sockurl", "to * by sockurl=LDAP://127.0.0.1:389/ read", kAlice, "cn", R, "", 1},
    {"SockurlRegex", "to * by sockurl.regex=^ldaps: read", kAlice, "cn", R, "", 0},
    {"Ssf", "to * by ssf=128 read", kAlice, "cn", R, "", 1},
    {"SsfHigher", "to * by ssf=256 read", kAlice, "cn", R, "", 0},
    {"TlsSsf", "to * by tls_ssf=56 read", kAlice, "cn", R, "", 1},
    {"SaslSsf", "to * by sasl_ssf=56 read", kAlice, "cn", R, "", 0},
    {"TransportSsf", "to * by transport_ssf=1 read", kAlice, "cn", R, "", 0},
    // Sets.
    {"SetUserThis", "to * by set=\"user & this\" write", kAlice, "cn", W, kAlice, 1},
    {"SetUserThisMiss", "to * by set=\"user & this\" write", kAlice, "cn", W, kBob, 0},
    {"SetAnonymous", "to * by set=\"user | this\" read", kAlice, "cn", R, "", 0},
    {"SetMember", "to * by set=\"this/member & user\" read", kAdmins, "cn", R, kCarol, 1},
    {"SetNested", "to * by set=\"[cn=staff,ou=groups,dc=example,dc=com]/member* & user\" read", kAlice, "cn", R, kCarol, 1},
    {"SetNestedMiss", "to * by set=\"[cn=staff,ou=groups,dc=example,dc=com]/member* & user\" read", kAlice, "cn", R, kAlice, 0},
    {"SetSiblings", "to * by set=\"this/-1 & user/-1\" read", kAlice, "cn", R, kBob, 1},
    {"SetExpand", "to dn.regex=^uid=([^,]+),ou=people,dc=example,dc=com$ by set.expand=\"[uid=$1,ou=people,dc=example,dc=com] & user\" write", kAlice, "cn", W, kAlice, 1},
    {"SetError", "to * by set=\"user &\" read", kAlice, "cn", R, kAlice, 0},
    // Access prefixes.
    {"SelfWriteOwnDn", "to attrs=member by * selfwrite", kAdmins, "member", W, kBob, 1, kBob},
    {"SelfWriteOtherDn", "to attrs=member by * selfwrite", kAdmins, "member", W, kBob, 0, kAlice},
    {"SelfWriteNoValue", "to attrs=member by * selfwrite", kAdmins, "member", W, kBob, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Selectors, ::testing::ValuesIn(kSelectors), vds_test::ByName());

TEST_F(Directory, Ipv6AndPathPeers) {
  Rules("to * by peername.ipv6=2001:db8::%ffff:ffff:: read");
  Peer("IP=[2001:db8::5]:636");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 1);
  Peer("IP=[2001:db9::5]:636");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 0);
  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to * by peername.path=/run/vdsd.sock read");
  Peer("PATH=/run/vdsd.sock");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 1);
}

TEST_F(Directory, NetworkSelectorsNeedTheirConnectionData) {
  Rules("to * by sockname=IP=127.0.0.1:389 read");
  conn_.c_listener = nullptr;
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 0);
  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to * by peername=* read");
  conn_.c_peer_name = berval{0, nullptr};
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 0);
}

TEST_F(Directory, PeerWithoutPortNeverMatchesAPort) {
  Rules("to * by peername.ip=10.0.0.0%255.0.0.0{389} read");
  Peer("IP=10.1.2.3");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 0);
  Peer("IP=10.1.2.3:389");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 1);
}

// ---- Shortcuts -------------------------------------------------------------------------------

TEST_F(Directory, RootDnGetsEverythingAndNoOperationGetsNone) {
  Rules("to * by * none");
  As(kRootDn);
  PrivilegeMask mask = 0;
  EXPECT_EQ(Allowed(E(kAlice), "userPassword", VDS_ACL_MANAGE, nullptr, nullptr, &mask), 1);
  EXPECT_EQ(mask, 0x13ffu);
  berval v{0, nullptr};
  EXPECT_EQ(access_allowed_mask(nullptr, E(kAlice), Ad("cn"), nullptr, W, nullptr, &mask), 1);
  (void)v;
  EXPECT_EQ(mask, 0x1u);
}

TEST_F(Directory, DefaultAccessWithoutRules) {
  PrivilegeMask mask = 0;
  As(kBob);
  for (AccessLevel level : {VDS_ACL_DISCLOSE, VDS_ACL_COMPARE, VDS_ACL_SEARCH, VDS_ACL_READ})
    EXPECT_EQ(Allowed(E(kAlice), "cn", level, nullptr, nullptr, &mask), 1) << level;
  EXPECT_EQ(mask, 0x103fu);
  EXPECT_EQ(Allowed(E(kAlice), "cn", VDS_ACL_WRITE), 0);
  EXPECT_EQ(Allowed(E(kAlice), "cn", VDS_ACL_MANAGE), 0);
}

TEST_F(Directory, NoUserModificationAttributesAreWrittenByTheServer) {
  Rules("to * by * none");
  EXPECT_EQ(Allowed(E(kAlice), "createTimestamp", W), 1);
  EXPECT_EQ(Allowed(E(kAlice), "entry", W), 0);
  EXPECT_EQ(Allowed(E(kAlice), "children", VDS_ACL_WADD), 0);
}

TEST_F(Directory, RelaxAsksManageAndAuthCheckAsksAuth) {
  Rules("to * by * write");
  As(kBob);
  EXPECT_EQ(Allowed(E(kAlice), "entry", W), 1);
  int cid = 0;
  ASSERT_EQ(register_supported_control2("1.3.6.1.4.1.4203.666.5.12", VDS_USE_ADD | VDS_USE_DELETE, nullptr, nullptr,
                                        0, &cid),
            0);
  vds_cids.sc_relax = cid;
  op_.o_ctrl_flags[cid] = VDS_CONTROL_NONCRITICAL;
  EXPECT_EQ(Allowed(E(kAlice), "entry", W), 0);
  op_.o_ctrl_flags[cid] = VDS_CONTROL_ABSENT;
  vds_cids.sc_relax = 0;
  controls_destroy();

  acl_destroy(db_->be_acl);  // the frontend's rule alone
  db_->be_acl = nullptr;
  Rules("to * by * auth", true);
  op_.o_auth_check = 1;
  EXPECT_EQ(Allowed(E(kAlice), "userPassword", R), 1);
  op_.o_auth_check = 0;
  EXPECT_EQ(Allowed(E(kAlice), "userPassword", R), 0);
}

// ---- stop, continue, break -----------------------------------------------------------------

struct ControlCase {
  const char *name;
  const char *rules;
  const char *requester;
  AccessLevel level;
  int granted;
  PrivilegeMask mask;
};

class Controls : public DirectoryCases<ControlCase> {};

TEST_P(Controls, Decide) {
  const ControlCase &k = GetParam();
  Rules(k.rules);
  As(k.requester);
  PrivilegeMask mask = 0;
  EXPECT_EQ(Allowed(E(kAlice), "cn", k.level, nullptr, nullptr, &mask), k.granted);
  EXPECT_EQ(mask, k.mask);
}

INSTANTIATE_TEST_SUITE_P(Table, Controls, ::testing::Values(
    ControlCase{"FirstClauseStops", "to * by self write by users read", kAlice, W, 1, 0x137f},
    ControlCase{"SecondClause", "to * by self write by users read", kBob, W, 0, 0x103f},
    ControlCase{"ContinueThenNothing", "to * by * +r continue by users +s", "", R, 0, 0x1},
    ControlCase{"ContinueThenUsers", "to * by * +r continue by users +s", kBob, R, 1, 0x31},
    ControlCase{"BreakLastDenies", "to * by * read break", kBob, R, 0, 0x103f},
    ControlCase{"BreakThenNoClause", "to * by * +r break; to * by anonymous +s", kBob, R, 0, 0x1},
    ControlCase{"BreakAccumulates", "to * by * +r break; to * by * +s", kBob, R, 1, 0x31},
    ControlCase{"StopEndsTheWalk", "to * by * none; to * by * write", kBob, R, 0, 0x1001},
    ControlCase{"NoRuleApplies", "to dn.base=o=elsewhere by * write", kBob, R, 0, 0x1},
    ControlCase{"Subtractive", "to * by * read break; to * by * -r", kBob, R, 0, 0x1f},
    ControlCase{"SignOnlyStops", "to * by * +", kBob, R, 0, 0x1}),
    vds_test::ByName());

TEST_F(Directory, FrontendRulesFollowTheDatabases) {
  Rules("to dn.base=o=elsewhere by * write");
  Rules("to * by users read", true);
  As(kBob);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 1);
  As("");
  EXPECT_EQ(Allowed(E(kAlice), "cn", R), 0);
}

// ---- The cache -------------------------------------------------------------------------------

TEST_F(Directory, CachedDecisionIsReused) {
  Rules("to * by users read");
  As(kBob);
  AccessCheckCache state;
  acl_state_init(&state);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, &state), 1);
  PrivilegeMask mask = 7;
  std::string log = vds_test::Logged([&] {
    EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, &state, &mask), 1);
  });
  EXPECT_THAT(log, HasSubstr("=> access_allowed: result was in cache (cn)\n"));
  EXPECT_THAT(log, Not(HasSubstr("acl_get")));
  EXPECT_EQ(mask, 0u);
  log = vds_test::Logged([&] { Allowed(E(kAlice), "sn", R, nullptr, &state); });
  EXPECT_THAT(log, HasSubstr("=> access_allowed: result not in cache (sn)\n"));
}

// The entry sender asks about a computed attribute as a whole, then about each of its values,
// with one state: the rule that selects values applies only to the value checks.
TEST_F(Directory, AttributeDecisionDoesNotAnswerForItsValues) {
  Rules("to attrs=cn val.regex=^a by * none; to * by * read");
  AccessCheckCache state;
  acl_state_init(&state);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, &state), 1);
  std::string log = vds_test::Logged([&] {
    EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 0);
  });
  EXPECT_THAT(log, HasSubstr("=> access_allowed: result not in cache (cn)\n"));
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "bob", &state), 1);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 0);
  // A decision of a value that met no value rule still answers for the attribute.
  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=sn by * none; to * by * read");
  acl_state_init(&state);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 1);
  log = vds_test::Logged([&] { EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, &state), 1); });
  EXPECT_THAT(log, HasSubstr("=> access_allowed: result was in cache (cn)\n"));
}

TEST_F(Directory, ValueDependentWalksResumeForEachValue) {
  Rules("to attrs=cn val=alice by * read; to attrs=cn by * none");
  AccessCheckCache state;
  acl_state_init(&state);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 1);
  EXPECT_EQ(state.cc_value_dependent, 1);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "bob", &state), 0);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 1);
}

TEST_F(Directory, ResumedWalkStillReachesTheFrontendRules) {
  // The first walk visits several frontend rules; a resumed walk starts in the database's
  // rules again and must walk the frontend's too.
  Rules("to attrs=cn val=zzz by * write");
  Rules("to dn.base=o=one by * none; to dn.base=o=two by * none; to * by * read", true);
  AccessCheckCache state;
  acl_state_init(&state);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "alice", &state), 1);
  EXPECT_EQ(Allowed(E(kAlice), "cn", R, "bob", &state), 1);
  EXPECT_EQ(Allowed(E(kAlice), "cn", W, "zzz", &state), 1);
}

// One state shared by the checks of an entry lets a walk be reused for another attribute that
// no rule tells apart; every decision, and every mask of a walk, must stay what a check of its
// own gives.
struct SharedStateCase {
  const char *name;
  const char *rules;          // the database's directives, ";" between them
  const char *global_rules;   // the frontend's
  const char *requester;
};

class SharedState : public DirectoryCases<SharedStateCase> {
 protected:
  // The case's rules and requester.
  void TakeCase() {
    const SharedStateCase &k = GetParam();
    Rules(k.rules);
    if (*k.global_rules != '\0') Rules(k.global_rules, true);
    As(k.requester);
  }
};

TEST_P(SharedState, DecidesAsChecksOfTheirOwn) {
  TakeCase();
  struct Check {
    const char *attr;
    const char *value;
  };
  const Check checks[] = {{"entry", nullptr}, {"objectClass", "person"}, {"cn", "alice"},
                          {"sn", "A"},         {"userPassword", "secret"}, {"cn", nullptr},
                          {"manager", nullptr}, {"seeAlso", nullptr},      {"sn", "B"},
                          {"userPassword", nullptr}, {"cn", "bob"},        {"entry", nullptr}};
  for (const char *dn : {kAlice, kBob}) {
    for (AccessLevel level : {R, W, VDS_ACL_SEARCH}) {
      AccessCheckCache state;
      acl_state_init(&state);
      const char *previous = "";
      for (const Check &c : checks) {
        PrivilegeMask own_mask = 0, shared_mask = 0;
        const int own = Allowed(E(dn), c.attr, level, c.value, nullptr, &own_mask);
        const int shared = Allowed(E(dn), c.attr, level, c.value, &state, &shared_mask);
        EXPECT_EQ(shared, own) << dn << " " << c.attr << " " << level;
        // The cache of the last decision answers a repeated attribute with mask 0.
        if (std::strcmp(previous, c.attr) != 0) {
          EXPECT_EQ(shared_mask, own_mask) << dn << " " << c.attr << " " << level;
        }
        previous = c.attr;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SharedState,
    ::testing::Values(
        SharedStateCase{"PasswordApart", "to attrs=userPassword by anonymous auth by * none; to * by * read", "", ""},
        SharedStateCase{"PasswordApartForAUser", "to attrs=userPassword by self write by * none; to * by users read", "", kAlice},
        SharedStateCase{"BreakIntoNarrowerRules", "to attrs=cn,sn by * break; to attrs=sn by * none; to * by * read", "", kBob},
        SharedStateCase{"ClassAttributes", "to attrs=@person by users read by * none; to * by * read", "", kBob},
        SharedStateCase{"ExcludedClass", "to attrs=!person by * none; to * by * read", "", ""},
        SharedStateCase{"EntryPseudoAttribute", "to attrs=entry by * none; to * by * write", "", kBob},
        SharedStateCase{"ValuePattern", "to attrs=cn val=alice by * read; to * by * none", "", ""},
        SharedStateCase{"RegexSubmatchAndAttrs", "to dn.regex=^uid=([^,]+),ou=people,dc=example,dc=com$ attrs=cn by dn.regex=^uid=$1,ou=people,dc=example,dc=com$ write; to * by users read", "", kAlice},
        SharedStateCase{"FilterAndAttrs", "to filter=(sn=A) attrs=sn by * none; to * by * read", "", ""},
        SharedStateCase{"FrontendRulesAfterTheDatabase", "to attrs=sn by * none", "to attrs=cn by * none; to * by * read", kCarol},
        SharedStateCase{"Self", "to * by self write by * read", "", kAlice},
        SharedStateCase{"DnAttribute", "to * by dnattr=manager write by * read", "", kCarol},
        SharedStateCase{"Group", "to attrs=sn by group=cn=staff,ou=groups,dc=example,dc=com write by * read; to * by * read", "", kBob},
        SharedStateCase{"Continue", "to attrs=cn by * +r continue by * +w; to * by * +c", "", ""},
        SharedStateCase{"TwoAttributesApart", "to attrs=userPassword by * none; to attrs=sn by users write by * compare; to * by * read", "", kBob},
        SharedStateCase{"ValueInAnExpansion", "to * by dn.exact,expand=${v0}uid=alice,ou=people,dc=example,dc=com write by * read", "", kAlice},
        SharedStateCase{"EndsAskingToGoOn", "to attrs=sn by * read break; to attrs=userPassword by * none", "", ""},
        SharedStateCase{"InvalidMask", "to attrs=sn by * =0; to * by * compare", "", kBob},
        SharedStateCase{"UsersAndAnonymousApart", "to attrs=userPassword by anonymous auth by users none; to attrs=sn by users write by anonymous search; to * by users read by anonymous disclose", "", kBob},
        SharedStateCase{"UsersAsAnonymous", "to attrs=userPassword by anonymous auth by users none; to attrs=sn by users write by anonymous search; to * by users read by anonymous disclose", "", ""},
        SharedStateCase{"FrontendRulesOnly", "", "to attrs=cn,sn by users read by * none; to * by * search", kAlice},
        SharedStateCase{"TargetSubtree", "to dn.subtree=ou=groups,dc=example,dc=com by * none; to * by * read", "", kBob},
        SharedStateCase{"TargetOneLevelAttrs", "to dn.one=ou=people,dc=example,dc=com attrs=sn by * none; to * by * read", "", kBob},
        SharedStateCase{"SelfLevel", "to * by self.level{1} write by * read", "", "ou=people,dc=example,dc=com"},
        SharedStateCase{"SetOfTheEntry", "to * by set=\"this/manager & user\" write by * read", "", kCarol},
        SharedStateCase{"SetOfMembers", "to attrs=cn by set=\"this/member & user\" read by * none; to * by * read", "", kBob},
        SharedStateCase{"GroupEverywhere", "to * by group=cn=admins,ou=groups,dc=example,dc=com write by * read", "", kCarol},
        SharedStateCase{"RealIdentity", "to attrs=sn by realdn=uid=bob,ou=people,dc=example,dc=com write by * read; to * by * read", "", kBob},
        SharedStateCase{"PerValueOfDnSyntax", "to attrs=seeAlso val.one=ou=people,dc=example,dc=com by * read; to * by * search", "", kAlice},
        SharedStateCase{"SelfWriteOfValues", "to attrs=member by self write by * read; to * by * read", "", kBob},
        SharedStateCase{"PeerAndStrength", "to attrs=sn by peername.ip=10.0.0.0%255.0.0.0 ssf=128 write by * none; to * by domain.subtree=example.com read", "", kBob}),
    vds_test::ByName());

// The checks of an entry while its walks are open: checks of every level, with and without a
// state, in the order a search makes them (the base, the filter, then the entry sent with one
// state), each deciding as a check of its own made without the record, with the same mask.
// No two checks with the state in a row ask about one attribute, where the state's cache of
// the last decision would answer instead.
TEST_P(SharedState, EntryWalksDecideAsChecksOfTheirOwn) {
  TakeCase();
  struct Check {
    const char *attr;
    const char *value;
    AccessLevel level;
    bool stated;  // made with the entry sender's state
  };
  const AccessLevel S = VDS_ACL_SEARCH, C = VDS_ACL_COMPARE, D = VDS_ACL_DISCLOSE;
  const Check checks[] = {
      {"entry", nullptr, S, false},       {"sn", "A", S, false},
      {"sn", "B", C, false},              {"cn", "alice", C, false},
      {"userPassword", "secret", VDS_ACL_AUTH, false},
      {"entry", nullptr, R, true},        {"objectClass", nullptr, R, true},
      {"cn", nullptr, R, true},           {"sn", nullptr, R, true},
      {"cn", "alice", R, true},           {"userPassword", nullptr, R, true},
      {"manager", nullptr, R, true},      {"seeAlso", kBob, R, true},
      {"entry", nullptr, D, false},       {"sn", nullptr, W, true},
      {"entry", nullptr, W, false},       {"cn", "bob", S, false},
      {"seeAlso", nullptr, C, true}};
  for (const char *dn : {kAlice, kBob}) {
    Entry *e = E(dn);
    std::vector<int> own;
    std::vector<PrivilegeMask> own_masks;
    for (const Check &c : checks) {
      PrivilegeMask mask = 0;
      own.push_back(Allowed(e, c.attr, c.level, c.value, nullptr, &mask));
      own_masks.push_back(mask);
    }
    AccessEntryWalks walks;
    walks.open(&op_, e);
    AccessCheckCache own_state;
    AccessCheckCache *state = nullptr;
    for (std::size_t i = 0; i < std::size(checks); ++i) {
      const Check &c = checks[i];
      if (c.stated && state == nullptr) state = acl_state_begin(&own_state, &op_, e);
      PrivilegeMask mask = 0;
      const int got = Allowed(e, c.attr, c.level, c.value, c.stated ? state : nullptr, &mask);
      EXPECT_EQ(got, own[i]) << dn << " " << i << " " << c.attr;
      EXPECT_EQ(mask, own_masks[i]) << dn << " " << i << " " << c.attr;
    }
    EXPECT_EQ(state, walks.walks()) << "the sender's state is the entry's walks";
  }
}

// The decisions one record keeps across the entries of an operation: every entry of the
// directory checked in turn, twice over, as a search checks them (its filter's checks without
// a state, then the sender's with the entry's state: the entry, then each attribute as a whole
// and each of its values), each check deciding as a check of its own with the same mask,
// whatever the entries before it decided. No two checks with the state in a row ask about one
// attribute as a whole, where the state's cache of the last decision would answer instead.
TEST_P(SharedState, DecisionsKeptAcrossEntriesDecideAsChecksOfTheirOwn) {
  TakeCase();
  struct Check {
    AttributeDescription *ad;
    berval *value;
    AccessLevel level;
    bool stated;
  };
  auto checks_of = [&](Entry *e) {
    std::vector<Check> out{{Ad("sn"), nullptr, VDS_ACL_SEARCH, false},
                           {Ad("cn"), nullptr, VDS_ACL_COMPARE, false},
                           {Ad("userPassword"), nullptr, VDS_ACL_AUTH, false},
                           {Ad("entry"), nullptr, VDS_ACL_DISCLOSE, false},
                           {Ad("entry"), nullptr, R, true}};
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      out.push_back({a->a_desc, nullptr, R, true});
      for (unsigned j = 0; j < a->a_numvals; ++j) {
        out.push_back({a->a_desc, &a->a_nvals[j], R, true});
        out.push_back({a->a_desc, &a->a_nvals[j], VDS_ACL_SEARCH, false});
      }
    }
    out.push_back({Ad("sn"), nullptr, W, true});
    out.push_back({Ad("seeAlso"), nullptr, R, true});
    return out;
  };
  const char *const order[] = {kSuffix, "ou=people,dc=example,dc=com", kAlice, kBob, kCarol,
                               kAdmins, kStaff, kAlice, kCarol, kBob};
  AccessEntryWalks walks;  // the search's one record
  for (const char *dn : order) {
    Entry *e = E(dn);
    const std::vector<Check> checks = checks_of(e);
    std::vector<int> own;
    std::vector<PrivilegeMask> own_masks;
    walks.close();
    for (const Check &c : checks) {
      PrivilegeMask mask = 0;
      own.push_back(access_allowed_mask(&op_, e, c.ad, c.value, c.level, nullptr, &mask));
      own_masks.push_back(mask);
    }
    walks.open(&op_, e);
    AccessCheckCache own_state;
    AccessCheckCache *state = nullptr;
    const AttributeDescription *previous = nullptr;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const Check &c = checks[i];
      if (c.stated && state == nullptr) state = acl_state_begin(&own_state, &op_, e);
      PrivilegeMask mask = 0;
      const int got = access_allowed_mask(&op_, e, c.ad, c.value, c.level,
                                          c.stated ? state : nullptr, &mask);
      const char *name = c.ad->ad_name.bv_val;
      EXPECT_EQ(got, own[i]) << dn << " " << i << " " << name << " " << c.level;
      if (!c.stated || c.value != nullptr || c.ad != previous) {
        EXPECT_EQ(mask, own_masks[i]) << dn << " " << i << " " << name << " " << c.level;
      }
      if (c.stated) previous = c.value == nullptr ? c.ad : nullptr;
    }
  }
}

// Whether two states of a sequence of checks hold the same decision and walks.
bool same_state(const AccessCheckCache &a, const AccessCheckCache &b) {
  return a.cc_desc == b.cc_desc && a.cc_access == b.cc_access && a.cc_result == b.cc_result &&
         a.cc_result_of_value == b.cc_result_of_value &&
         a.cc_value_dependent == b.cc_value_dependent && a.cc_resume_rule == b.cc_resume_rule &&
         a.cc_resume_count == b.cc_resume_count && a.cc_resume_mask == b.cc_resume_mask &&
         a.cc_frontend_walk == b.cc_frontend_walk && a.cc_walk.wm_entry == b.cc_walk.wm_entry &&
         a.cc_walk.wm_access == b.cc_walk.wm_access &&
         a.cc_walk.wm_result == b.cc_walk.wm_result && a.cc_walk.wm_desc == b.cc_walk.wm_desc &&
         a.cc_chain_db == b.cc_chain_db;
}

// The entry sender's read checks answered inline (acl_read_known) against the full check:
// every entry of the directory in turn through one record, as a search checks them (the
// filter's check, then the sender's: the entry, each value and each attribute as a whole,
// an attribute twice in a row, another entry's attribute), plain and as an
// authentication-time check. Each answer equals a check of its own; an answer given inline
// equals what access_allowed_mask gives from the same state and leaves that state as it does;
// a check not answered inline leaves the state untouched. While the access lines are logged
// nothing is answered inline.
TEST_P(SharedState, SendersReadChecksDecideAsTheFullCheck) {
  TakeCase();
  struct Check {
    AttributeDescription *ad;
    berval *value;
  };
  auto checks_of = [&](Entry *e) {
    std::vector<Check> out{{Ad("entry"), nullptr}};
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      for (unsigned j = 0; j < a->a_numvals; ++j) out.push_back({a->a_desc, &a->a_nvals[j]});
      out.push_back({a->a_desc, nullptr});
      out.push_back({a->a_desc, nullptr});
    }
    out.push_back({Ad("seeAlso"), nullptr});
    out.push_back({Ad("userPassword"), nullptr});
    return out;
  };
  const char *const order[] = {kSuffix, "ou=people,dc=example,dc=com", kAlice, kBob, kCarol,
                               kAdmins, kStaff, kAlice, kCarol, kBob};
  for (const bool auth_check : {false, true}) {
    op_.o_auth_check = auth_check ? 1 : 0;
    AccessEntryWalks walks;
    int inline_answers = 0;
    for (const char *dn : order) {
      Entry *e = E(dn);
      const std::vector<Check> checks = checks_of(e);
      std::vector<int> own;
      walks.close();
      for (const Check &c : checks)
        own.push_back(access_allowed_mask(&op_, e, c.ad, c.value, R, nullptr, nullptr));
      walks.open(&op_, e);
      access_allowed_mask(&op_, e, Ad("sn"), nullptr, VDS_ACL_SEARCH, nullptr, nullptr);
      AccessCheckCache own_state;
      AccessCheckCache *state = acl_state_begin(&own_state, &op_, e);
      for (std::size_t i = 0; i < checks.size(); ++i) {
        const Check &c = checks[i];
        const char *name = c.ad->ad_name.bv_val;
        const AccessCheckCache before = *state;
        const int known = acl_read_known(&op_, e, c.ad, c.value, state);
        if (known >= 0) {
          ++inline_answers;
          AccessCheckCache general = before;
          EXPECT_EQ(known, access_allowed_mask(&op_, e, c.ad, c.value, R, &general, nullptr))
              << dn << " " << i << " " << name << " " << auth_check;
          EXPECT_TRUE(same_state(*state, general)) << dn << " " << i << " " << name;
        } else {
          EXPECT_TRUE(same_state(*state, before)) << dn << " " << i << " " << name;
        }
        EXPECT_EQ(acl_read_allowed(&op_, e, c.ad, c.value, state), own[i])
            << dn << " " << i << " " << name << " " << auth_check;
      }
      vds_debug = VDS_LOG_ACL;
      for (const Check &c : checks)
        EXPECT_EQ(acl_read_known(&op_, e, c.ad, c.value, state), -1) << dn;
      vds_debug = 0;
    }
    EXPECT_GT(inline_answers, 0) << "the inline answers were met";
  }
  op_.o_auth_check = 0;
}

// The entry sender asks once for the values of an attribute after one value's check was
// answered inline: each later value of the attribute must then be answered inline alike and
// leave the state as it was. Every entry of the directory in turn through one record, its
// attributes' values in order after the entry's check, plain and as an authentication-time
// check. (Rule sets that read values, the entry or groups answer no such value inline; the
// others do.)
TEST_P(SharedState, AValueAnsweredInlineAnswersItsAttributesLaterValuesAlike) {
  TakeCase();
  const char *const order[] = {kSuffix, "ou=people,dc=example,dc=com", kAlice, kBob, kCarol,
                               kAdmins, kStaff, kAlice, kCarol, kBob};
  for (const bool auth_check : {false, true}) {
    op_.o_auth_check = auth_check ? 1 : 0;
    AccessEntryWalks walks;
    for (const char *dn : order) {
      Entry *e = E(dn);
      walks.open(&op_, e);
      AccessCheckCache own_state;
      AccessCheckCache *state = acl_state_begin(&own_state, &op_, e);
      acl_read_allowed(&op_, e, Ad("entry"), nullptr, state);
      for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
        int known = -1;
        for (unsigned j = 0; j < a->a_numvals; ++j) {
          berval *value = &a->a_nvals[j];
          if (known < 0) {
            known = acl_read_known(&op_, e, a->a_desc, value, state);
            if (known < 0)
              access_allowed_mask(&op_, e, a->a_desc, value, R, state, nullptr);
            continue;
          }
          const AccessCheckCache before = *state;
          EXPECT_EQ(acl_read_known(&op_, e, a->a_desc, value, state), known)
              << dn << " " << a->a_desc->ad_name.bv_val << " #" << j << " " << auth_check;
          EXPECT_TRUE(same_state(*state, before)) << dn << " " << a->a_desc->ad_name.bv_val;
          EXPECT_EQ(access_allowed_mask(&op_, e, a->a_desc, value, R, nullptr, nullptr), known)
              << dn << " " << a->a_desc->ad_name.bv_val << " #" << j;
        }
      }
    }
  }
  op_.o_auth_check = 0;
}

// What decisions kept across entries follow: a change of the rules between two entries, the
// requester, the database and its root, each seen by the next entry's checks.
TEST_F(Directory, KeptDecisionsFollowWhatTheyWereMadeFor) {
  Rules("to attrs=sn by * none; to * by users read");
  As(kBob);
  AccessEntryWalks walks;
  auto next = [&](const char *dn, const char *attr) {
    walks.open(&op_, E(dn));
    AccessCheckCache own;
    return Allowed(E(dn), attr, R, nullptr, acl_state_begin(&own, &op_, E(dn)));
  };
  EXPECT_EQ(next(kAlice, "cn"), 1);
  EXPECT_EQ(next(kBob, "cn"), 1);
  EXPECT_EQ(next(kCarol, "sn"), 0);
  // New rules: the next entry walks them.
  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=cn by * none; to * by users read");
  EXPECT_EQ(next(kAlice, "cn"), 0);
  EXPECT_EQ(next(kBob, "sn"), 1);
  // A rule put before the others.
  ASSERT_EQ(Parse("to attrs=sn by * none", false, 0), 0);
  EXPECT_EQ(next(kCarol, "sn"), 0);
  // Another requester of the same operation.
  As("");
  EXPECT_EQ(next(kAlice, "objectClass"), 0);
  As(kRootDn);
  EXPECT_EQ(next(kBob, "cn"), 1);
  As(kBob);
  EXPECT_EQ(next(kCarol, "objectClass"), 1);
  // The database's root DN becomes the requester's.
  ber_memfree(db_->be_rootndn.bv_val);
  db_->be_rootndn = Norm(kBob);
  EXPECT_EQ(next(kAlice, "cn"), 1);
  ber_memfree(db_->be_rootndn.bv_val);
  db_->be_rootndn = Norm(kRootDn);
  EXPECT_EQ(next(kBob, "cn"), 0);
  // Another database for the same operation: its own default access.
  BackendDB other = *db_;
  other.be_acl = nullptr;
  other.be_default_access = VDS_ACL_NONE;
  op_.o_bd = &other;
  EXPECT_EQ(next(kCarol, "objectClass"), 0);
  op_.o_bd = db_;
  EXPECT_EQ(next(kAlice, "objectClass"), 1);
}

// The decisions a thread keeps serve later operations with the same key only: each step
// changes one part of what the walk reads (the requester, a strength, the connection whose
// names a clause reads, a connection of no number, an entry without a normalized DN, an inner
// check of another requester between two checks of an entry) and the next check, through a
// new record of the entry's walks as a new operation makes, decides as a check of its own.
// The first check of each rule set shows a decision kept.
TEST_F(Directory, DecisionsKeptAcrossOperationsFollowTheirKey) {
  AccessDecisions &kept = AccessDecisions::of_thread();
  auto sent = [&](Entry *e, const char *attr) {
    AccessEntryWalks walks;
    walks.open(&op_, e);
    AccessCheckCache own;
    return Allowed(e, attr, R, nullptr, acl_state_begin(&own, &op_, e));
  };
  auto own = [&](Entry *e, const char *attr) { return Allowed(e, attr, R, nullptr, nullptr); };
  auto kept_for = [&](const char *attr) {
    int ret = -1;
    PrivilegeMask mask = 0;
    return kept.decides(db_, Ad(attr), R, &ret, &mask) ? ret : -1;
  };

  Rules("to attrs=sn by users read by * none; to * by * read");
  As(kBob);
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  EXPECT_EQ(kept_for("sn"), 1) << "kept for the operations after";
  EXPECT_EQ(sent(E(kCarol), "sn"), 1);
  As("");
  EXPECT_EQ(sent(E(kCarol), "sn"), 0) << "another requester";
  As(kCarol);
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  {
    // A check of another requester made while an entry's checks are under way (an inner
    // operation's) takes the thread's record for its key; the entry's next check sees it.
    As(kBob);
    AccessEntryWalks outer;
    outer.open(&op_, E(kAlice));
    AccessCheckCache own_state;
    AccessCheckCache *state = acl_state_begin(&own_state, &op_, E(kAlice));
    EXPECT_EQ(Allowed(E(kAlice), "sn", R, nullptr, state), 1);
    EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, state), 1);
    As("");
    EXPECT_EQ(sent(E(kCarol), "sn"), 0);
    As(kBob);
    EXPECT_EQ(Allowed(E(kAlice), "sn", R, nullptr, state), 1) << "after an inner check";
  }

  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=sn by dn.exact=uid=alice,ou=people,dc=example,dc=com read by * none; "
        "to * by * read");
  As(kAlice);
  EXPECT_EQ(sent(E(kBob), "sn"), 1);
  EXPECT_EQ(kept_for("sn"), 1);
  As(kCarol);
  EXPECT_EQ(sent(E(kBob), "sn"), 0) << "another requester of a DN as long";

  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=sn by ssf=128 read by * none; to * by * read");
  op_.o_authz.sai_ssf = 256;
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  EXPECT_EQ(kept_for("sn"), 1);
  op_.o_authz.sai_ssf = 0;
  EXPECT_EQ(sent(E(kAlice), "sn"), 0) << "another strength";
  op_.o_authz.sai_ssf = 256;
  op_.o_authz.sai_tls_ssf = 1;
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  op_.o_authz.sai_ssf = 0;
  op_.o_authz.sai_tls_ssf = 0;

  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=sn by peername.ip=10.0.0.1 read by * none; to * by * read");
  conn_.c_conn_id = 5;
  Peer("IP=10.0.0.1:4000");
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  EXPECT_EQ(kept_for("sn"), 1);
  conn_.c_conn_id = 6;
  Peer("IP=10.0.0.2:4000");
  EXPECT_EQ(sent(E(kAlice), "sn"), 0) << "another connection in the same record";
  conn_.c_conn_id = ~0ul;
  Peer("IP=10.0.0.1:4000");
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  Peer("IP=10.0.0.2:4000");
  EXPECT_EQ(sent(E(kAlice), "sn"), 0) << "connections of no number of their own";
  conn_.c_conn_id = 0;

  acl_destroy(db_->be_acl);
  db_->be_acl = nullptr;
  Rules("to attrs=sn by dn.subtree=ou=people,dc=example,dc=com read by * none; to * by * read");
  As(kBob);
  EXPECT_EQ(sent(E(kAlice), "sn"), 1);
  EXPECT_EQ(kept_for("sn"), 1);
  Entry *carol = E(kCarol);
  const berval nname = carol->e_nname;
  carol->e_nname = berval{0, nullptr};
  EXPECT_EQ(own(carol, "sn"), 0);
  EXPECT_EQ(sent(carol, "sn"), 0) << "an entry without a normalized DN";
  carol->e_nname = nname;
  EXPECT_EQ(sent(carol, "sn"), 1);
}

// What a chain allows, which lets one entry's walks serve each other, is worked out again once
// the rules change: a state's second check is decided by the rules of the moment.
TEST_F(Directory, ChainFactsFollowAChangeOfTheRules) {
  struct Step {
    const char *rules;
    const char *first;
    const char *second;
    int granted;
  };
  const Step steps[] = {
      {"to attrs=sn by * none; to * by * read", "cn", "sn", 0},
      {"to attrs=cn by * none; to * by * read", "sn", "cn", 0},
      {"to * by * read", "cn", "sn", 1},
      {"to attrs=cn by * read; to * by * none", "sn", "cn", 1},
      {"to attrs=cn by * read; to * by * none", "cn", "sn", 0},
  };
  for (const Step &step : steps) {
    acl_destroy(db_->be_acl);
    db_->be_acl = nullptr;
    Rules(step.rules);
    AccessCheckCache state;
    acl_state_init(&state);
    Allowed(E(kAlice), step.first, R, nullptr, &state);
    EXPECT_EQ(Allowed(E(kAlice), step.second, R, nullptr, &state), step.granted)
        << step.rules << " " << step.second;
  }
}

// The record of an entry's walks serves its entry and operation only, while it is open, and
// nothing of it while the access lines are logged: the lines are those of checks of their own.
TEST_F(Directory, EntryWalksServeTheirEntryWhileOpen) {
  Rules("to attrs=userPassword by * none; to * by * read");
  Entry *alice = E(kAlice);
  Entry *bob = E(kBob);
  AccessCheckCache own;
  {
    AccessEntryWalks walks;
    walks.open(&op_, alice);
    EXPECT_EQ(AccessEntryWalks::of(&op_, alice), &walks);
    EXPECT_EQ(AccessEntryWalks::of(&op_, bob), nullptr);
    EXPECT_EQ(Allowed(alice, "cn", VDS_ACL_SEARCH, "Alice"), 1);
    EXPECT_EQ(walks.walks()->cc_walk.wm_entry, alice);
    EXPECT_EQ(walks.walks()->cc_walk.wm_desc, Ad("cn"));
    // Another entry's checks keep to themselves.
    EXPECT_EQ(Allowed(bob, "sn", VDS_ACL_SEARCH, "B"), 1);
    EXPECT_EQ(walks.walks()->cc_walk.wm_desc, Ad("cn"));
    EXPECT_EQ(acl_state_begin(&own, &op_, bob), &own);

    // Opening for the same entry again adds nothing; one for another entry nests, and closing
    // the outer record closes it too.
    AccessEntryWalks again;
    again.open(&op_, alice);
    EXPECT_EQ(AccessEntryWalks::of(&op_, alice), &walks);
    AccessEntryWalks inner;
    inner.open(&op_, bob);
    EXPECT_EQ(AccessEntryWalks::of(&op_, bob), &inner);
    EXPECT_EQ(AccessEntryWalks::of(&op_, alice), &walks);
    walks.close();
    EXPECT_EQ(AccessEntryWalks::of(&op_, bob), nullptr);
    EXPECT_EQ(AccessEntryWalks::of(&op_, alice), nullptr);
    inner.close();
    EXPECT_EQ(acl_state_begin(&own, &op_, alice), &own);
    // Another operation's record is not this one's.
    Operation other{};
    walks.open(&other, alice);
    EXPECT_EQ(AccessEntryWalks::of(&op_, alice), nullptr);
  }
  EXPECT_EQ(AccessEntryWalks::of(&op_, alice), nullptr);

  auto sequence = [&](bool with_walks) {
    AccessEntryWalks walks;
    if (with_walks) walks.open(&op_, alice);
    return vds_test::Logged([&] {
      EXPECT_EQ(Allowed(alice, "cn", VDS_ACL_SEARCH, "Alice"), 1);
      AccessCheckCache mine;
      AccessCheckCache *state = acl_state_begin(&mine, &op_, alice);
      EXPECT_EQ(state, &mine);
      EXPECT_EQ(Allowed(alice, "entry", R, nullptr, state), 1);
      EXPECT_EQ(Allowed(alice, "sn", R, nullptr, state), 1);
      EXPECT_EQ(Allowed(alice, "userPassword", R, nullptr, state), 0);
    });
  };
  const std::string plain = sequence(false);
  const std::string walked = sequence(true);
  EXPECT_THAT(plain, HasSubstr("=> vds_access_allowed: search access granted by"));
  EXPECT_EQ(walked, plain);
}

// ---- Modification lists ----------------------------------------------------------------------

class ModList : public Directory {
 protected:
  Modification *Mod(const char *attr, short op, std::vector<std::string> values, short opts = 0) {
    auto *m = new Modification{};
    m->sml_desc = Ad(attr);
    m->sml_op = op;
    m->sml_opts = opts;
    if (!values.empty()) {
      auto &store = values_.emplace_back();
      for (std::string &v : values) store.push_back(std::move(v));
      auto &arr = arrays_.emplace_back();
      for (std::string &v : store) arr.push_back(berval{v.size(), v.data()});
      arr.push_back(berval{0, nullptr});
      m->sml_values = arr.data();
    }
    mods_.emplace_back(m);
    if (mods_.size() > 1) mods_[mods_.size() - 2]->sml_link = m;
    return mods_.front().get();
  }
  std::vector<std::unique_ptr<Modification>> mods_;
  std::vector<std::vector<std::string>> values_;
  std::vector<std::vector<berval>> arrays_;
};

TEST_F(ModList, InternalAndNoUserModChangesNeedNoRule) {
  Rules("to * by * none");
  op_.o_tag = LDAP_REQ_MODIFY;
  Mod("cn", LDAP_MOD_REPLACE, {"x"}, 0x1);
  Modification *list = Mod("createTimestamp", LDAP_MOD_REPLACE, {"20260101000000Z"});
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 1);
  mods_.back()->sml_opts = 0x2;
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 0);
}

TEST_F(ModList, ReplaceNeedsDeleteThenAddPerValue) {
  Rules("to attrs=description by users =z; to * by * none");
  op_.o_tag = LDAP_REQ_MODIFY;
  As(kBob);
  Modification *list = Mod("description", LDAP_MOD_REPLACE, {});
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 1);
  mods_.clear();
  list = Mod("description", LDAP_MOD_REPLACE, {"new"});
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 0);
}

TEST_F(ModList, AddAndDeleteByValue) {
  Rules("to attrs=member val=uid=bob,ou=people,dc=example,dc=com by users write; "
        "to attrs=member by users =z; to * by * none");
  op_.o_tag = LDAP_REQ_MODIFY;
  As(kCarol);
  const std::string bob = NormText(kBob), alice = NormText(kAlice);
  EXPECT_EQ(acl_check_modlist(&op_, E(kAdmins), Mod("member", LDAP_MOD_ADD, {bob})), 1);
  mods_.clear();
  EXPECT_EQ(acl_check_modlist(&op_, E(kAdmins), Mod("member", LDAP_MOD_ADD, {bob, alice})), 0);
  mods_.clear();
  EXPECT_EQ(acl_check_modlist(&op_, E(kAdmins), Mod("member", LDAP_MOD_DELETE, {alice})), 1);
  mods_.clear();
  EXPECT_EQ(acl_check_modlist(&op_, E(kAdmins), Mod("member", LDAP_MOD_ADD, {})), 0);
}

// A soft add (the values a new RDN brings in) is asked add access to each value as an add is;
// only one the server marks as its own passes unchecked.
struct SoftAddCase {
  const char *name;
  const char *attr;
  std::vector<std::string> values;  // a DN value is normalized first
  short opts;
  int granted;
};

class SoftAdd : public ModList, public ::testing::WithParamInterface<SoftAddCase> {};

TEST_P(SoftAdd, IsCheckedAsAnAdd) {
  const SoftAddCase &k = GetParam();
  Rules("to attrs=userPassword by self write by anonymous auth by * none; "
        "to attrs=member val=uid=bob,ou=people,dc=example,dc=com by users write; "
        "to attrs=member by users =z; "
        "to * by users write");
  op_.o_tag = LDAP_REQ_MODDN;
  As(kBob);
  std::vector<std::string> values;
  for (const std::string &v : k.values)
    values.push_back(v.find('=') != std::string::npos ? NormText(v) : v);
  Entry *e = std::string_view(k.attr) == "member" ? E(kAdmins) : E(kAlice);
  EXPECT_EQ(acl_check_modlist(&op_, e, Mod(k.attr, 0x1000, values, k.opts)), k.granted);
}

INSTANTIATE_TEST_SUITE_P(Table, SoftAdd, ::testing::Values(
    SoftAddCase{"RefusedPassword", "userPassword", {"known"}, 0, 0},
    SoftAddCase{"InternalPassword", "userPassword", {"known"}, 0x1, 1},
    SoftAddCase{"AllowedAttribute", "cn", {"Alice Adams"}, 0, 1},
    SoftAddCase{"AllowedValue", "member", {kBob}, 0, 1},
    SoftAddCase{"OneValueRefused", "member", {kBob, kAlice}, 0, 0},
    SoftAddCase{"WithoutValues", "cn", {}, 0, 0}),
    vds_test::ByName());

TEST_F(ModList, SoftAddRefusalEndsTheList) {
  Rules("to attrs=userPassword by self write by * none; to * by users write");
  op_.o_tag = LDAP_REQ_MODDN;
  As(kBob);
  // A new RDN uid=alice+userPassword=known, as the rename builds it: its last value first.
  Mod("userPassword", 0x1000, {"known"});
  Modification *list = Mod("uid", 0x1000, {"alice"});
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 0);
  As(kAlice);
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 1);
}

TEST_F(ModList, AddIsGrantedUnlessCheckedByContent) {
  Rules("to * by * none");
  op_.o_tag = LDAP_REQ_ADD;
  Modification *list = Mod("cn", LDAP_MOD_ADD, {"x"});
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 1);
  db_->be_flags |= VDS_DBFLAG_ACL_ADD;
  EXPECT_EQ(acl_check_modlist(&op_, E(kAlice), list), 0);
}

// ---- Hostile cases ---------------------------------------------------------------------------

TEST_F(Directory, RealselfIsEvaluatedAgainstTheBoundIdentity) {
  Rules("to attrs=member by * realselfwrite; to * by * none");
  const std::string alice = NormText(kAlice), bob = NormText(kBob);
  As(kBob);
  // Nobody gets write to other values through the clause.
  EXPECT_EQ(Allowed(E(kAdmins), "member", W, alice.c_str()), 0);
  EXPECT_EQ(Allowed(E(kAdmins), "member", W), 0);
  EXPECT_EQ(Allowed(E(kAdmins), "member", W, bob.c_str()), 1);
  // Proxied: the identity that authenticated counts, not the authorization DN.
  BoundAs(kAlice);
  EXPECT_EQ(Allowed(E(kAdmins), "member", W, bob.c_str()), 0);
  EXPECT_EQ(Allowed(E(kAdmins), "member", W, alice.c_str()), 1);
}

TEST_F(Directory, CraftedRdnDoesNotWidenARegex) {
  Rules("to dn.regex=^cn=([^,]+),ou=groups,dc=example,dc=com$ "
        "by dn.regex=^uid=$1,ou=people,dc=example,dc=com$ write; to * by * none");
  As(kAlice);
  EXPECT_EQ(Allowed(E("cn=alice,ou=groups,dc=example,dc=com"), "cn", W), 1);
  EXPECT_EQ(Allowed(E("cn=.*,ou=groups,dc=example,dc=com"), "cn", W), 0);
}

TEST_F(Directory, SetSearchRunsAsTheRequester) {
  Rules("to dn.base=uid=alice,ou=people,dc=example,dc=com attrs=seeAlso "
        "by dn.exact=uid=bob,ou=people,dc=example,dc=com read by * none; "
        "to dn.base=cn=admins,ou=groups,dc=example,dc=com attrs=description "
        "by set=\"[ldap:///uid=alice,ou=people,dc=example,dc=com?seeAlso?base]/seeAlso & user\" "
        "write; "
        "to * by * read");
  As(kBob);
  EXPECT_EQ(Allowed(E(kAdmins), "description", W), 1);
  // Carol is among the values too, but may not read them: the search finds nothing for her.
  As(kCarol);
  EXPECT_EQ(Allowed(E(kAdmins), "description", W), 0);
}

TEST_F(Directory, DeniedWithInvalidMaskStaysDenied) {
  // A database hook that leaves mask 0 and denies: the decision is logged as denied.
  type_.bi_access_allowed = [](Operation *, Entry *, AttributeDescription *, berval *,
                               AccessLevel, AccessCheckCache *, PrivilegeMask *maskp) {
    *maskp = 0;
    return 0;
  };
  PrivilegeMask mask = 9;
  std::string log = vds_test::Logged([&] {
    EXPECT_EQ(Allowed(E(kAlice), "cn", R, nullptr, nullptr, &mask), 0);
  });
  EXPECT_EQ(mask, 0x1u);
  EXPECT_THAT(log, HasSubstr("invalid!\n"));
  EXPECT_THAT(log, HasSubstr("=> access_allowed: read access denied by =0\n"));
  EXPECT_THAT(log, Not(HasSubstr("granted")));
}

// The decision's lines, with their access masks, are written when the access-control level is
// logged, and nothing of them at other levels; the decision is the same either way.
TEST_F(Directory, DecisionLinesOnlyAtTheirLevel) {
  Rules("to * by users read");
  As(kBob);
  const char *const lines[] = {
      "=> access_allowed: read access to \"uid=alice,ou=people,dc=example,dc=com\" \"cn\" "
      "requested\n",
      "=> acl_mask: access to entry \"uid=alice,ou=people,dc=example,dc=com\", attr \"cn\" "
      "requested\n",
      "=> acl_mask: to all values by \"uid=bob,ou=people,dc=example,dc=com\", (=0) \n",
      "<= acl_mask: [1] applying read(=rscxd) (stop)\n",
      "<= acl_mask: [1] mask: read(=rscxd)\n",
      "=> vds_access_allowed: read access granted by read(=rscxd)\n",
      "=> access_allowed: read access granted by read(=rscxd)\n",
  };
  for (const int level : {VDS_LOG_ACL, VDS_LOG_ANY & ~VDS_LOG_ACL, 0}) {
    const int saved = vds_debug;
    vds_debug = level;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Allowed(E(kAlice), "cn", R), 1) << level;
    const std::string log = ::testing::internal::GetCapturedStderr();
    vds_debug = saved;
    for (const char *line : lines) {
      if (level & VDS_LOG_ACL) {
        EXPECT_THAT(log, HasSubstr(line));
      } else {
        EXPECT_THAT(log, Not(HasSubstr(line))) << level;
      }
    }
    if (level == 0) {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace access_test
