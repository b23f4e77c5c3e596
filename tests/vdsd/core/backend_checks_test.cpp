// The questions asked of a database: restrictions, requirements and security minimums with
// their texts, the control and referral checks, the root-DN bind, the DN tests, entry fetch and
// release, and the events passed to every database.
#include "base/request_settings.h"
#include "case_name.h"
#include "core_fixture.h"
#include "model/entry.h"
#include "vds/util.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The four extended operations named by the cases. StartTLS is exempt from the strength checks,
// Who am I? changes nothing, and Password Modify counts as an update.
constexpr const char *kStartTls = "1.3.6.1.4.1.1466.20037";
constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kCancel = "1.3.6.1.1.8";
constexpr const char *kPasswd = "1.3.6.1.4.1.4203.1.11.1";

// The requester's side of a check.
struct Who {
  // Security strength factors: the overall one, then those of the transport, TLS and SASL layers.
  // 0 means no protection. The cases fill this struct by position, so the order of the fields
  // matters.
  std::uint32_t ssf = 0, transport = 0, tls = 0, sasl = 0;
  ber_tag_t method = 0;
  // An empty DN is an anonymous requester.
  const char *ndn = "";
};
constexpr ber_tag_t kSimple = LDAP_AUTH_SIMPLE;
constexpr ber_tag_t kSasl = LDAP_AUTH_SASL;
const Who kAnonymous{};
// A user bound with a simple password over an unprotected connection.
const Who kUser{0, 0, 0, 0, kSimple, "cn=user,o=alpha"};

// One entry of a database's be_ssf array: the index and the strength to put there.
struct Minimum {
  int which;
  std::uint32_t value;
};

// The defaults describe an anonymous version 3 request without restrictions that is expected to
// pass, so a case names only what differs. Designated initialisers must keep the order in which
// the fields are declared.
struct RestrictCase {
  const char *name;
  ber_tag_t tag;
  // Null means that no operation data is passed at all, which is not the same as an empty text.
  const char *opdata = nullptr;  // mechanism or extended OID
  std::uint64_t fe_restrictions = 0;
  std::uint64_t restrictions = 0;  // the database's
  std::uint64_t requires_ = 0;
  std::vector<Minimum> fe_minimums = {};
  std::vector<Minimum> minimums = {};  // the database's
  Who who = {};
  // The version recorded on the connection; 0 stands for a connection that has not bound yet.
  int conn_protocol = 3;
  int op_protocol = 3;
  unsigned allows = 0;
  int code = 0;
  // Null expects the reply to carry no text.
  const char *text = nullptr;
};

class RestrictionCheck : public CoreTest, public ::testing::WithParamInterface<RestrictCase> {};

TEST_P(RestrictionCheck, AnswersWithCodeAndText) {
  const RestrictCase &c = GetParam();
  BackendDB *be = AddDb("o=alpha");
  // Restrictions are set on both the front end and the database, since the check merges the two.
  frontendDB->be_restrictions = c.fe_restrictions;
  be->be_restrictions = c.restrictions;
  be->be_requires = c.requires_;
  // Only the named minimums are written; the other slots keep what the fixture left.
  for (const Minimum &m : c.fe_minimums) frontendDB->be_ssf[m.which] = m.value;
  for (const Minimum &m : c.minimums) be->be_ssf[m.which] = m.value;
  // Assigned in every case, so an allowance from an earlier case does not carry over.
  global_allows = c.allows;

  TestOp t(c.tag, be);
  t.requester(c.who.ndn, c.who.method);
  // The strengths are written into the operation directly, so no real TLS or SASL layer is needed.
  t.op()->o_authz.sai_ssf = c.who.ssf;
  t.op()->o_authz.sai_transport_ssf = c.who.transport;
  t.op()->o_authz.sai_tls_ssf = c.who.tls;
  t.op()->o_authz.sai_sasl_ssf = c.who.sasl;
  t.conn.c_protocol = c.conn_protocol;
  t.op()->o_hdr->oh_protocol = c.op_protocol;
  berval data = c.opdata != nullptr ? bv(c.opdata) : berval{};

  Reply rs{};
  // The code must be both returned and stored in the reply.
  EXPECT_EQ(backend_check_restrictions(t.op(), &rs, c.opdata != nullptr ? &data : nullptr), c.code);
  EXPECT_EQ(rs.sr_err, c.code);
  if (c.text == nullptr) {
    EXPECT_EQ(rs.sr_text, nullptr) << rs.sr_text;
  } else {
    EXPECT_STREQ(rs.sr_text, c.text);
  }
  // The check only fills in the reply. Sending it is left to the caller, so nothing may have gone
  // out.
  EXPECT_TRUE(sent().empty());
}

constexpr ber_tag_t kSearch = LDAP_REQ_SEARCH;
constexpr ber_tag_t kBind = LDAP_REQ_BIND;
constexpr ber_tag_t kExtended = LDAP_REQ_EXTENDED;
constexpr ber_tag_t kAdd = LDAP_REQ_ADD;
constexpr ber_tag_t kModify = LDAP_REQ_MODIFY;
constexpr int kConf = LDAP_CONFIDENTIALITY_REQUIRED;

// Bind and unbind pass an authentication requirement, since otherwise nobody could ever meet it,
// and bind passes the version 3 requirement as well. The requirements differ in their answers: 53
// for plain authentication, 8 for the strong and SASL ones, 1 for a missing bind or a wrong
// version. kUser, bound by simple password, satisfies the first but not the SASL requirement.
INSTANTIATE_TEST_SUITE_P(
    Requirements, RestrictionCheck,
    ::testing::Values(
        RestrictCase{.name = "AuthcRefusesAnonymousSearch", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_AUTHC, .code = 53, .text = "authentication required"},
        RestrictCase{.name = "AuthcLetsAnonymousBindPass", .tag = kBind,
                     .requires_ = VDS_REQUIRE_AUTHC},
        RestrictCase{.name = "AuthcLetsUnbindPass", .tag = LDAP_REQ_UNBIND,
                     .requires_ = VDS_REQUIRE_AUTHC},
        RestrictCase{.name = "AuthcPassesAuthenticatedSearch", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_AUTHC, .who = kUser},
        RestrictCase{.name = "StrongRefusesAnonymous", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_STRONG, .code = 8,
                     .text = "strong(er) authentication required"},
        RestrictCase{.name = "SaslRefusesSimpleBoundUser", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_SASL, .who = kUser, .code = 8,
                     .text = "SASL authentication required"},
        RestrictCase{.name = "SaslPassesSaslBoundUser", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_SASL,
                     .who = {0, 0, 0, 0, kSasl, "cn=user,o=alpha"}},
        RestrictCase{.name = "BindRequiredBeforeFirstBind", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_BIND, .conn_protocol = 0, .code = 1,
                     .text = "BIND required"},
        RestrictCase{.name = "BindRequirementMetAfterBind", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_BIND},
        RestrictCase{.name = "LdapV3RefusesVersion2", .tag = kSearch,
                     .requires_ = VDS_REQUIRE_LDAP_V3, .op_protocol = 2, .code = 1,
                     .text = "operation restricted to LDAPv3 clients"},
        RestrictCase{.name = "LdapV3SkippedForBind", .tag = kBind,
                     .requires_ = VDS_REQUIRE_LDAP_V3, .op_protocol = 2}),
    vds_test::ByName());

// The text depends on the whole mask: reads alone give "read operations restricted", reads
// together with extended give the general text. A bit for one extended operation refuses that
// operation alone, so the StartTLS bit lets Who am I? pass. An unknown OID, or none, is treated as
// a possible change and is refused when modifications are. Changing requests come from kUser, so
// the rule on anonymous updates cannot be what refuses them. A tag that is no known operation
// gives 80.
INSTANTIATE_TEST_SUITE_P(
    Restrictions, RestrictionCheck,
    ::testing::Values(
        RestrictCase{.name = "ReadRestrictsSearch", .tag = kSearch,
                     .restrictions = VDS_RESTRICT_OP_READS, .code = 53,
                     .text = "read operations restricted"},
        RestrictCase{.name = "ReadAndExtendedRestrictSearch", .tag = kSearch,
                     .restrictions = VDS_RESTRICT_OP_READS | VDS_RESTRICT_OP_EXTENDED, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "ExtendedRestrictsStartTls", .tag = kExtended, .opdata = kStartTls,
                     .restrictions = VDS_RESTRICT_OP_EXTENDED, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "ExtendedRestrictsWhoAmI", .tag = kExtended, .opdata = kWhoAmI,
                     .restrictions = VDS_RESTRICT_OP_EXTENDED, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "StartTlsBitRefusesStartTls", .tag = kExtended, .opdata = kStartTls,
                     .restrictions = VDS_RESTRICT_EXOP_START_TLS, .code = 53,
                     .text = "extended operation restricted"},
        RestrictCase{.name = "StartTlsBitLetsWhoAmIPass", .tag = kExtended, .opdata = kWhoAmI,
                     .restrictions = VDS_RESTRICT_EXOP_START_TLS},
        RestrictCase{.name = "CancelBitRefusesCancel", .tag = kExtended, .opdata = kCancel,
                     .restrictions = VDS_RESTRICT_EXOP_CANCEL, .code = 53,
                     .text = "extended operation restricted"},
        RestrictCase{.name = "ModifyRestrictsUnknownExtended", .tag = kExtended,
                     .opdata = "1.2.3.4", .restrictions = VDS_RESTRICT_OP_MODIFY, .who = kUser,
                     .code = 53, .text = "operation restricted"},
        RestrictCase{.name = "ReadOnlyRefusesPasswordModify", .tag = kExtended, .opdata = kPasswd,
                     .restrictions = VDS_RESTRICT_READONLY, .who = kUser, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "ReadOnlyAllowsWhoAmI", .tag = kExtended, .opdata = kWhoAmI,
                     .restrictions = VDS_RESTRICT_READONLY},
        RestrictCase{.name = "ReadOnlyRefusesExtendedWithoutOid", .tag = kExtended,
                     .restrictions = VDS_RESTRICT_READONLY, .who = kUser, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "ReadOnlyRefusesAdd", .tag = kAdd,
                     .restrictions = VDS_RESTRICT_READONLY, .who = kUser, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "ReadOnlyAllowsSearch", .tag = kSearch,
                     .restrictions = VDS_RESTRICT_READONLY},
        RestrictCase{.name = "WriteRestrictsModify", .tag = kModify,
                     .restrictions = VDS_RESTRICT_OP_WRITES, .who = kUser, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "FrontendRestrictionMergedIn", .tag = kAdd,
                     .fe_restrictions = VDS_RESTRICT_OP_ADD, .who = kUser, .code = 53,
                     .text = "operation restricted"},
        RestrictCase{.name = "UnknownTagIsInternalError", .tag = 0x99, .code = 80,
                     .text = "restrict operations internal error"}),
    vds_test::ByName());

// A strength of 0 gives "... required", and one above 0 but below the minimum gives "stronger ...
// required": TLS 0 against 128 is missing, 56 against 128 is too weak, 256 passes. A database
// minimum replaces the front end's even when it is lower: with 256 at the front end and 1 at the
// database, 128 passes; without the database value, 128 is refused. Operation data on a bind names
// a SASL mechanism, and such a bind skips the simple bind, SASL and overall minimums. The update
// minimums apply to changes only, and so does the demand for a bound requester.
INSTANTIATE_TEST_SUITE_P(
    SecurityFactors, RestrictionCheck,
    ::testing::Values(
        RestrictCase{.name = "StartTlsSkipsStrengthChecks", .tag = kExtended,
                     .opdata = kStartTls, .minimums = {{VDS_SSF_TLS, 128}, {VDS_SSF_OVERALL, 128}}},
        RestrictCase{.name = "SimpleBindWithoutStrength", .tag = kBind,
                     .minimums = {{VDS_SSF_SIMPLE_BIND, 1}}, .code = kConf,
                     .text = "confidentiality required"},
        RestrictCase{.name = "SimpleBindTooWeak", .tag = kBind,
                     .minimums = {{VDS_SSF_SIMPLE_BIND, 128}}, .who = {56, 0, 0, 0, 0, ""},
                     .code = kConf, .text = "stronger confidentiality required"},
        RestrictCase{.name = "SaslBindSkipsBindAndSaslMinimums", .tag = kBind,
                     .opdata = "DIGEST-MD5",
                     .minimums = {{VDS_SSF_SIMPLE_BIND, 1}, {VDS_SSF_SASL, 1},
                                  {VDS_SSF_OVERALL, 1}}},
        RestrictCase{.name = "TransportMissing", .tag = kSearch,
                     .minimums = {{VDS_SSF_TRANSPORT, 71}}, .code = kConf,
                     .text = "transport confidentiality required"},
        RestrictCase{.name = "TransportTooWeak", .tag = kSearch,
                     .minimums = {{VDS_SSF_TRANSPORT, 71}}, .who = {10, 10, 0, 0, 0, ""},
                     .code = kConf, .text = "stronger transport confidentiality required"},
        RestrictCase{.name = "TlsMissing", .tag = kSearch, .minimums = {{VDS_SSF_TLS, 128}},
                     .code = kConf, .text = "TLS confidentiality required"},
        RestrictCase{.name = "TlsTooWeak", .tag = kSearch, .minimums = {{VDS_SSF_TLS, 128}},
                     .who = {56, 0, 56, 0, 0, ""}, .code = kConf,
                     .text = "stronger TLS confidentiality required"},
        RestrictCase{.name = "TlsStrongEnough", .tag = kSearch, .minimums = {{VDS_SSF_TLS, 128}},
                     .who = {256, 0, 256, 0, 0, ""}},
        RestrictCase{.name = "SaslMissing", .tag = kSearch, .minimums = {{VDS_SSF_SASL, 56}},
                     .code = kConf, .text = "SASL confidentiality required"},
        RestrictCase{.name = "SaslTooWeak", .tag = kSearch, .minimums = {{VDS_SSF_SASL, 56}},
                     .who = {1, 0, 0, 1, 0, ""}, .code = kConf,
                     .text = "stronger SASL confidentiality required"},
        RestrictCase{.name = "OverallMissing", .tag = kSearch,
                     .minimums = {{VDS_SSF_OVERALL, 1}}, .code = kConf,
                     .text = "confidentiality required"},
        RestrictCase{.name = "OverallTooWeak", .tag = kSearch,
                     .minimums = {{VDS_SSF_OVERALL, 128}}, .who = {56, 0, 0, 0, 0, ""},
                     .code = kConf, .text = "stronger confidentiality required"},
        RestrictCase{.name = "DatabaseMinimumReplacesFrontend", .tag = kSearch,
                     .fe_minimums = {{VDS_SSF_TLS, 256}}, .minimums = {{VDS_SSF_TLS, 1}},
                     .who = {128, 0, 128, 0, 0, ""}},
        RestrictCase{.name = "FrontendMinimumApplies", .tag = kSearch,
                     .fe_minimums = {{VDS_SSF_TLS, 256}}, .who = {128, 0, 128, 0, 0, ""},
                     .code = kConf, .text = "stronger TLS confidentiality required"},
        RestrictCase{.name = "UpdateTransportMissing", .tag = kAdd,
                     .minimums = {{VDS_SSF_UPDATE_TRANSPORT, 71}}, .who = kUser, .code = kConf,
                     .text = "transport confidentiality required for update"},
        RestrictCase{.name = "UpdateTlsTooWeak", .tag = kModify,
                     .minimums = {{VDS_SSF_UPDATE_TLS, 128}},
                     .who = {56, 0, 56, 0, kSimple, "cn=user,o=alpha"}, .code = kConf,
                     .text = "stronger TLS confidentiality required for update"},
        RestrictCase{.name = "UpdateSaslMissing", .tag = kModify,
                     .minimums = {{VDS_SSF_UPDATE_SASL, 56}}, .who = kUser, .code = kConf,
                     .text = "SASL confidentiality required for update"},
        RestrictCase{.name = "UpdateOverallTooWeak", .tag = kAdd,
                     .minimums = {{VDS_SSF_UPDATE_OVERALL, 128}},
                     .who = {56, 0, 0, 0, kSimple, "cn=user,o=alpha"}, .code = kConf,
                     .text = "stronger confidentiality required for update"},
        RestrictCase{.name = "UpdateMinimumsSparesReads", .tag = kSearch,
                     .minimums = {{VDS_SSF_UPDATE_OVERALL, 128}}},
        RestrictCase{.name = "AnonymousUpdateNeedsAuthentication", .tag = kModify, .code = 8,
                     .text = "modifications require authentication"},
        RestrictCase{.name = "AnonymousUpdateAllowedByUpdateAnon", .tag = kModify,
                     .allows = VDS_ALLOW_UPDATE_ANON},
        RestrictCase{.name = "AnonymousPasswordModifyIsAnUpdate", .tag = kExtended,
                     .opdata = kPasswd, .code = 8, .text = "modifications require authentication"}),
    vds_test::ByName());

// ---- Controls ----------------------------------------------------------------------------

struct ControlCase {
  const char *name;
  const char *oid;
  // Only a critical control can make the request fail; a client accepts that a non-critical one is
  // ignored.
  bool critical;
  bool supported;  // the database's byte for the local control
  int code;
  // Null leaves the text unchecked.
  const char *text;
};

class ControlCheck : public CoreTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCheck, AllowsOnlyControlsUsableOnTheDatabase) {
  const ControlCase &c = GetParam();
  BackendDB *be = AddDb("o=alpha");
  // The flags are indexed by the id the control got at registration, so one byte switches support
  // for this database alone.
  be->be_ctrl_flags[local_cid_] = c.supported ? 1 : 0;
  TestOp t(LDAP_REQ_SEARCH, be);
  t.control(c.oid, c.critical);
  Reply rs{};
  EXPECT_EQ(backend_check_controls(t.op(), &rs), c.code);
  // The reply must hold the code on success too, where it is 0.
  EXPECT_EQ(rs.sr_err, c.code);
  if (c.text != nullptr) {
    EXPECT_STREQ(rs.sr_text, c.text);
  }
  // The restriction check runs the control check first.
  Reply again{};
  // No restriction or minimum is set here, so the code can only come from the control check.
  EXPECT_EQ(backend_check_restrictions(t.op(), &again, nullptr), c.code);
}

// A control marked global passes although the database's byte for the local control is off. The
// local control depends on that byte, but only when it is critical, where the answer is 12. An OID
// that was never registered passes as long as it is not critical.
INSTANTIATE_TEST_SUITE_P(
    Controls, ControlCheck,
    ::testing::Values(
        ControlCase{"GlobalCriticalPasses", kGlobalControl, true, false, 0, nullptr},
        ControlCase{"UnsupportedCritical", kLocalControl, true, false, 12,
                    "critical control unavailable in context"},
        ControlCase{"UnsupportedNonCriticalPasses", kLocalControl, false, false, 0, nullptr},
        ControlCase{"SupportedCriticalPasses", kLocalControl, true, true, 0, nullptr},
        ControlCase{"UnregisteredNonCriticalIgnored", "1.2.3.4.5", false, false, 0, nullptr}),
    vds_test::ByName());

// Stands in for a type's own control check and fills in the reply itself, because its answer is
// passed on unchanged.
int chk_controls_refuses(Operation *, Reply *rs) {
  rs->sr_err = LDAP_UNWILLING_TO_PERFORM;
  rs->sr_text = "type refuses";
  return LDAP_UNWILLING_TO_PERFORM;
}

// RESULT_CONTINUE means undecided and leaves the answer to the generic check.
int chk_controls_continues(Operation *, Reply *) { return RESULT_CONTINUE; }

using DatabaseChecks = CoreTest;

TEST_F(DatabaseChecks, UnregisteredNonCriticalControlIsLogged) {
  BackendDB *be = AddDb("o=alpha");
  TestOp t(LDAP_REQ_SEARCH, be);
  t.control("1.2.3.4.5", false);
  Reply rs{};
  // The control is ignored without an error, so the log line is the only trace of it.
  std::string log = Logged([&] { EXPECT_EQ(backend_check_controls(t.op(), &rs), 0); });
  EXPECT_THAT(log, HasSubstr("backend_check_controls: unrecognized non-critical control: "
                             "1.2.3.4.5\n"));
}

TEST_F(DatabaseChecks, TypeControlCheckComesFirst) {
  BackendDB *be = AddDb("o=alpha");
  TestOp t(LDAP_REQ_SEARCH, be);
  t.control(kLocalControl, true);
  Reply rs{};
  // The hook is set on the type object that the tests share, so it has to be taken off again at
  // the end.
  memdb_type()->bi_chk_controls = chk_controls_refuses;
  // The request carries a critical control that the database does not support, for which the
  // generic check answers 12. Getting 53 shows that the type was asked first and that its refusal
  // ended the matter.
  EXPECT_EQ(backend_check_restrictions(t.op(), &rs, nullptr), 53);
  EXPECT_STREQ(rs.sr_text, "type refuses");
  // A type check that passes the operation on leaves the generic check to run.
  memdb_type()->bi_chk_controls = chk_controls_continues;
  Reply again{};
  EXPECT_EQ(backend_check_restrictions(t.op(), &again, nullptr), 12);
  memdb_type()->bi_chk_controls = nullptr;
}

// ---- Root-DN bind --------------------------------------------------------------------------

struct RootBindCase {
  const char *name;
  const char *rootdn;
  const char *rootpw;  // nullptr for none; "{SSHA}" and a text: that text hashed
  const char *dn;      // the bind's normalized DN
  const char *cred;
  // RESULT_CONTINUE means that the bind is not the root DN's affair and goes on to the database.
  int code;
};

class RootDnBind : public CoreTest, public ::testing::WithParamInterface<RootBindCase> {};

TEST_P(RootDnBind, ChecksRootPassword) {
  const RootBindCase &c = GetParam();
  BackendDB *be = AddDb("o=alpha");
  // The root DN is set in its displayed and its normalised form. The test DNs are already
  // normalised, so one text serves for both, and each field gets its own copy.
  ber_str2bv(c.rootdn, 0, 1, &be->be_rootdn);
  ber_str2bv(c.rootdn, 0, 1, &be->be_rootndn);
  // The prefix is six characters long, so "{SSHA}secret" hashes the text "secret". The hash is
  // made at run time, as its salt changes with every call.
  if (c.rootpw != nullptr && std::strncmp(c.rootpw, "{SSHA}", 6) == 0) {
    berval clear = bv(c.rootpw + 6);
    ASSERT_EQ(lutil_passwd_hash(&clear, "{SSHA}", &be->be_rootpw, nullptr), 0);
  } else if (c.rootpw != nullptr) {
    ber_str2bv(c.rootpw, 0, 1, &be->be_rootpw);
  }
  TestOp t(LDAP_REQ_BIND, be);
  t.op()->orb_method = LDAP_AUTH_SIMPLE;
  t.op()->o_req_ndn = bv(c.dn);
  t.op()->orb_credentials = bv(c.cred);

  // Without a reply only the code comes back.
  EXPECT_EQ(be_rootdn_bind(t.op(), nullptr), c.code);
  // This answers yes or no, so a wrong password and a DN that is not the root DN's both give 0.
  EXPECT_EQ(be_isroot_pw(t.op()), c.code == 0 ? 1 : 0);
  EXPECT_TRUE(sent().empty());
  // Without a reply the call is a pure test and must not record a bound DN.
  EXPECT_EQ(t.op()->orb_bound_dn.bv_val, nullptr);

  Reply rs{};
  std::string log = Logged([&] { EXPECT_EQ(be_rootdn_bind(t.op(), &rs), c.code); });
  // A bind left to the database produces neither a log line nor a reply, so there is nothing
  // further to check.
  if (c.code == RESULT_CONTINUE) {
    EXPECT_EQ(log, "");
    EXPECT_TRUE(sent().empty());
    return;
  }
  EXPECT_EQ(rs.sr_err, c.code);
  // For the first case this is: conn=1000 op=1: rootdn="cn=root,o=alpha" bind succeeded.
  const std::string line = std::string("conn=1000 op=1: rootdn=\"") + c.rootdn + "\" bind" +
                           (c.code == 0 ? " succeeded" : " failed") + "\n";
  EXPECT_THAT(log, HasSubstr(line));
  if (c.code == 0) {
    // Success sends nothing; the caller still has to answer the client.
    EXPECT_TRUE(sent().empty());
    ASSERT_NE(t.op()->orb_bound_dn.bv_val, nullptr);
    EXPECT_STREQ(t.op()->orb_bound_dn.bv_val, c.rootdn);
    // The bound DN is allocated for the operation, and here the test is its owner.
    ber_memfree(t.op()->orb_bound_dn.bv_val);
  } else {
    // A failure is answered by the function itself, exactly once, so a caller must not send a
    // second reply.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].err, c.code);
    EXPECT_EQ(t.op()->orb_bound_dn.bv_val, nullptr);
  }
}

// A credential equal to the text "{SSHA}secret" fails against the hash of "secret", so a prefixed
// credential is not treated as a hash. An empty root password matches nothing, not even an empty
// credential. An empty bind DN does not match an empty root DN, which keeps an anonymous bind from
// becoming root.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootDnBind,
    ::testing::Values(
        RootBindCase{"RightPassword", "cn=root,o=alpha", "secret", "cn=root,o=alpha", "secret", 0},
        RootBindCase{"WrongPassword", "cn=root,o=alpha", "secret", "cn=root,o=alpha", "guess", 49},
        RootBindCase{"HashedPassword", "cn=root,o=alpha", "{SSHA}secret", "cn=root,o=alpha",
                     "secret", 0},
        RootBindCase{"HashedPasswordWrongCredential", "cn=root,o=alpha", "{SSHA}secret",
                     "cn=root,o=alpha", "{SSHA}secret", 49},
        RootBindCase{"EmptyRootPasswordNeverBinds", "cn=root,o=alpha", "", "cn=root,o=alpha", "",
                     49},
        RootBindCase{"NoRootPasswordLeavesBindToDatabase", "cn=root,o=alpha", nullptr,
                     "cn=root,o=alpha", "secret", RESULT_CONTINUE},
        RootBindCase{"OtherDnLeavesBindToDatabase", "cn=root,o=alpha", "secret",
                     "cn=user,o=alpha", "secret", RESULT_CONTINUE},
        RootBindCase{"NoRootDnLeavesBindToDatabase", "", "secret", "", "secret",
                     RESULT_CONTINUE}),
    vds_test::ByName());

// ---- DN tests ------------------------------------------------------------------------------

struct DnTestCase {
  const char *name;
  const char *dn;
  // The answers expected from the four tests, in the order in which the body calls them.
  int issuffix, issubordinate, isroot, isupdate;
};

class DatabaseDnTests : public CoreTest, public ::testing::WithParamInterface<DnTestCase> {};

TEST_P(DatabaseDnTests, AnswerForDn) {
  const DnTestCase &c = GetParam();
  BackendDB *be = AddDb("o=alpha");
  berval second;
  ber_str2bv("dc=example,dc=com", 0, 1, &second);
  // The array takes over the copied text of second, so it is not freed here.
  ber_bvarray_add(&be->be_nsuffix, &second);
  // Only the normalised forms are set, because the tests compare against those.
  ber_str2bv("cn=root,o=alpha", 0, 1, &be->be_rootndn);
  ber_str2bv("cn=replicator,o=alpha", 0, 1, &be->be_update_ndn);
  berval dn = bv(c.dn);
  EXPECT_EQ(be_issuffix(be, &dn), c.issuffix);
  EXPECT_EQ(be_issubordinate(be, &dn), c.issubordinate);
  EXPECT_EQ(be_isroot_dn(be, &dn), c.isroot);
  EXPECT_EQ(be_isupdate_dn(be, &dn), c.isupdate);
}

// A suffix counts as subordinate to itself, so the first two rows have 1 in both columns.
// "xo=alpha" ends with the suffix text, but the character before it is no comma, so it is a
// different name. The root and update DNs are recognised by equality, each by its own test.
INSTANTIATE_TEST_SUITE_P(
    Dns, DatabaseDnTests,
    ::testing::Values(DnTestCase{"FirstSuffix", "o=alpha", 1, 1, 0, 0},
                      DnTestCase{"SecondSuffix", "dc=example,dc=com", 1, 1, 0, 0},
                      DnTestCase{"BelowSecondSuffix", "cn=x,dc=example,dc=com", 0, 1, 0, 0},
                      DnTestCase{"RootDn", "cn=root,o=alpha", 0, 1, 1, 0},
                      DnTestCase{"UpdateDn", "cn=replicator,o=alpha", 0, 1, 0, 1},
                      DnTestCase{"NoCommaBeforeSuffix", "xo=alpha", 0, 0, 0, 0},
                      DnTestCase{"OtherTree", "o=beta", 0, 0, 0, 0},
                      DnTestCase{"EmptyDnIsNeverRoot", "", 0, 0, 0, 0}),
    vds_test::ByName());

struct ShadowCase {
  const char *name;
  std::uint64_t flags;
  // The cases use 999 for the server's own consumer connection and 1000 for an accepted client.
  unsigned long conn_id;
  const char *requester;
  int shadow, gulp;
};

class ShadowUpdate : public CoreTest, public ::testing::WithParamInterface<ShadowCase> {};

TEST_P(ShadowUpdate, RecognisesReplicationUpdates) {
  const ShadowCase &c = GetParam();
  BackendDB *be = AddDb("o=alpha");
  // The flags are assigned whole, replacing those the database was created with.
  be->be_flags = c.flags;
  ber_str2bv("cn=replicator,o=alpha", 0, 1, &be->be_update_ndn);
  TestOp t(LDAP_REQ_MODIFY, be);
  // The id is taken from the operation's header, so the connection object itself stays as it is.
  t.op()->o_hdr->oh_conn_id = c.conn_id;
  t.requester(c.requester, kSimple);
  EXPECT_EQ(be_shadow_update(t.op()), c.shadow);
  EXPECT_EQ(be_gulp_update(t.op()), c.gulp);
}

constexpr std::uint64_t kSync = VDS_DBFLAG_SYNC_SHADOW;
constexpr std::uint64_t kShadow = VDS_DBFLAG_SHADOW;
constexpr std::uint64_t kGulp = VDS_DBFLAG_UPDATEDN_SHADOW;

// On a sync shadow the connection id decides and the requester's DN plays no part: 999 passes
// while empty. On the other two kinds of shadow the requester must be the update DN, and the flag
// decides which of the two functions says yes. Without a shadow flag even the update DN gets 0
// from both.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShadowUpdate,
    ::testing::Values(
        ShadowCase{"ConsumerConnection", kSync, 999, "", 1, 0},
        ShadowCase{"AcceptedConnectionOnSyncShadow", kSync, 1000, "", 0, 0},
        ShadowCase{"UpdateDnOnShadow", kShadow, 1000, "cn=replicator,o=alpha", 1, 0},
        ShadowCase{"OtherUserOnShadow", kShadow, 1000, "cn=user,o=alpha", 0, 0},
        ShadowCase{"UpdateDnOnUpdateDnShadow", kGulp, 1000, "cn=replicator,o=alpha", 0, 1},
        ShadowCase{"UpdateDnOnPlainDatabase", 0, 1000, "cn=replicator,o=alpha", 0, 0}),
    vds_test::ByName());

// ---- Referrals, entries, events --------------------------------------------------------------

int referral_found(Operation *, Reply *) { return LDAP_REFERRAL; }
// Leaves a text in the reply but sends nothing itself, so a reply seen by the test was sent by the
// caller.
int referral_fails(Operation *, Reply *rs) {
  rs->sr_text = "no such base";
  return LDAP_NO_SUCH_OBJECT;
}

TEST_F(DatabaseChecks, ReferralCheckSendsOnlyOtherFailures) {
  BackendDB *be = AddDb("o=alpha");
  TestOp t(LDAP_REQ_SEARCH, be);
  Reply rs{};
  // A type without a referral check has no objection, and the answer is 0.
  EXPECT_EQ(backend_check_referrals(t.op(), &rs), 0);
  memdb_type()->bi_chk_referrals = referral_found;
  EXPECT_EQ(backend_check_referrals(t.op(), &rs), LDAP_REFERRAL);
  // A referral is returned unsent, because the caller has to build and send it.
  EXPECT_TRUE(sent().empty());
  memdb_type()->bi_chk_referrals = referral_fails;
  EXPECT_EQ(backend_check_referrals(t.op(), &rs), LDAP_NO_SUCH_OBJECT);
  // One reply after three calls, so only the last of them sent anything.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(sent()[0].text, "no such base");
  memdb_type()->bi_chk_referrals = nullptr;
}

TEST_F(DatabaseChecks, EntryFetchAndReleaseThroughTheDatabase) {
  BackendDB *be = AddDb("o=alpha");
  Entry *stored = entry_alloc();
  ber_str2bv("o=alpha", 0, 1, &stored->e_nname);
  memdb_of(be)->entries["o=alpha"] = stored;
  berval ndn = bv("o=alpha");
  berval missing = bv("cn=x,o=alpha");

  TestOp none(LDAP_REQ_SEARCH, nullptr);
  Entry *e = stored;
  // Without a database there is nothing to ask. The output pointer comes in holding an entry and
  // must be cleared, or a caller could use a stale one.
  EXPECT_EQ(be_entry_get_rw(none.op(), &ndn, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(e, nullptr);

  TestOp t(LDAP_REQ_SEARCH, be);
  EXPECT_EQ(be_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), 0);
  // The database hands out its stored entry and not a copy, which is why a fetched entry has to be
  // released through the same database.
  EXPECT_EQ(e, stored);
  EXPECT_EQ(be_entry_release_rw(t.op(), e, 0), 0);
  EXPECT_EQ(be_entry_get_rw(t.op(), &missing, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
  // The events carry the database's label, not the DN that was asked for, so the failed fetch of
  // cn=x appears as o=alpha. The call without a database left no event.
  EXPECT_THAT(events(), ElementsAre("entry-get o=alpha", "entry-release o=alpha",
                                    "entry-get o=alpha"));

  // A type that cannot fetch refuses; one that cannot release frees the entry.
  BackendType bare{};
  // The database borrows a type with no functions set, to show what happens when a hook is null.
  be->be_info = &bare;
  EXPECT_EQ(be_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), LDAP_UNWILLING_TO_PERFORM);
  Entry *loose = entry_alloc();
  ber_str2bv("cn=loose", 0, 1, &loose->e_nname);
  // The entry is freed inside this call and must not be touched afterwards.
  EXPECT_EQ(be_entry_release_rw(t.op(), loose, 0), 0);
  // bare ends with this function, so the real type goes back before the fixture tears the database
  // down.
  be->be_info = memdb_type();
}

int unbind_slot(Operation *op, Reply *) {
  events().push_back("unbind " + memdb_of(op->o_bd)->label);
  return 0;
}

TEST_F(DatabaseChecks, EventsReachEveryDatabaseInOrder) {
  AddDb("o=one");
  AddDb("o=two", "memdb2");
  AddDb("o=three");
  // Only the second type gets an unbind function, and o=two is the one database of that type.
  memdb2_type()->bi_op_unbind = unbind_slot;
  // The operation starts without a database; backend_unbind puts each one into o_bd for its hook,
  // which is where unbind_slot reads the label.
  TestOp t(LDAP_REQ_UNBIND, nullptr);
  Reply rs{};
  EXPECT_EQ(backend_unbind(t.op(), &rs), 0);
  EXPECT_EQ(backend_connection_init(&t.conn), 0);
  // No hook records anything for this event, and databases without one are passed over, so the
  // result is still 0.
  EXPECT_EQ(backend_connection_destroy(&t.conn), 0);
  // The connection-init events follow the order in which the databases were added, across both
  // types.
  EXPECT_THAT(events(), ElementsAre("unbind o=two", "connection-init o=one",
                                    "connection-init o=two", "connection-init o=three"));
}

}  // namespace
}  // namespace core_test
