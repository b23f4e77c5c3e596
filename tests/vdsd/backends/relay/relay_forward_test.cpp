// Forwarding by the relay backend: each slot reaches the target's slot of the same index with
// the target as the operation's database, replies leave as the relay's, and the fixed table
// answers when the target lacks the slot, when there is no target and when a relay would be
// reached a second time.
#include <algorithm>

#include "case_name.h"
#include "model/entry.h"
#include "relay_fixture.h"

namespace relay_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A relay over a probe, one over a type without slots, and a relay without a directive.
constexpr char kDatabases[] =
    "database relay\nsuffix ou=r,dc=t\nrelay dc=t\nrootdn cn=admin,ou=r,dc=t\nrootpw secret\n"
    "database relay\nsuffix ou=s,dc=b\nrelay dc=b\n"
    "database relay\nsuffix dc=self\n"
    "database probe\nsuffix dc=t\n"
    "database bare\nsuffix dc=b\n";

constexpr char kNotSupported[] = "operation not supported within naming context";

// How many times the log holds the text.
int occurrences(const std::string &log, const std::string &text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A slot of the relay type by request kind.
struct SlotCase {
  const char *name;
  ber_tag_t tag;
  OperationSlot *slot;
};

const SlotCase kBind{"bind", LDAP_REQ_BIND, relay_back_op_bind};
const SlotCase kSearch{"search", LDAP_REQ_SEARCH, relay_back_op_search};
const SlotCase kCompare{"compare", LDAP_REQ_COMPARE, relay_back_op_compare};
const SlotCase kModify{"modify", LDAP_REQ_MODIFY, relay_back_op_modify};
const SlotCase kModrdn{"modrdn", LDAP_REQ_MODDN, relay_back_op_modrdn};
const SlotCase kAdd{"add", LDAP_REQ_ADD, relay_back_op_add};
const SlotCase kDelete{"delete", LDAP_REQ_DELETE, relay_back_op_delete};
const SlotCase kExtended{"extended", LDAP_REQ_EXTENDED, relay_back_op_extended};
const SlotCase kOperational{"operational", LDAP_REQ_SEARCH, relay_back_operational};

class RelayCases : public RelayTest, public ::testing::WithParamInterface<SlotCase> {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  }
};

// ---- Forwarding by slot index ------------------------------------------------------------------

class Forwarding : public RelayCases {};

TEST_P(Forwarding, ReachesTheTargetsSlotOfTheSameIndexAsTheOperationsDatabase) {
  const SlotCase &k = GetParam();
  BackendDB *relay = Db("ou=r,dc=t");
  probe_of(Db("dc=t"))->result = 6;
  RelayOp t(k.tag, relay, "cn=x,ou=r,dc=t");
  t.op()->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);

  EXPECT_EQ(k.slot(t.op(), &t.rs), 6);
  EXPECT_THAT(calls(), ElementsAre(std::string("dc=t ") + k.name + " guards=1"));
  // The relay's database, its guard and its callback are back as they were.
  EXPECT_EQ(t.op()->o_bd, relay);
  EXPECT_EQ(t.op()->o_extra, nullptr);
  EXPECT_EQ(t.op()->o_callback, nullptr);
  EXPECT_THAT(answers(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Slots, Forwarding,
                         ::testing::Values(kBind, kSearch, kCompare, kModify, kModrdn, kAdd,
                                           kDelete, kExtended, kOperational),
                         vds_test::ByName());

TEST_F(RelayTest, EntryHooksReachTheTargetsHooksAsTheOperationsDatabase) {
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  BackendDB *relay = Db("ou=r,dc=t");
  probe_of(Db("dc=t"))->result = 6;
  RelayOp t(LDAP_REQ_SEARCH, relay, "cn=x,ou=r,dc=t");
  berval ndn = t.op()->o_req_ndn;
  Entry *e = nullptr;
  Entry held{};
  int has = 0;

  EXPECT_EQ(relay_back_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), 6);
  EXPECT_EQ(relay_back_entry_release_rw(t.op(), &held, 0), 6);
  EXPECT_EQ(relay_back_has_subordinates(t.op(), &held, &has), 6);
  EXPECT_EQ(has, 1);
  EXPECT_THAT(calls(), ElementsAre("dc=t entry-get guards=1", "dc=t entry-release guards=1",
                                   "dc=t has-subordinates guards=1"));
  EXPECT_EQ(t.op()->o_bd, relay);
  EXPECT_EQ(t.op()->o_extra, nullptr);
}

// A callback of the caller, below the relay's on the chain, sees the database a reply leaves as.
int note_database(Operation *op, Reply *) {
  calls().push_back("caller saw " + label(op->o_bd));
  return RESULT_CONTINUE;
}

TEST_F(RelayTest, AReplyLeavesAsTheRelaysAndTheTargetIsBackAfterItsCleanUp) {
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  BackendDB *relay = Db("ou=r,dc=t");
  probe_of(Db("dc=t"))->play_reply = true;
  RelayOp t(LDAP_REQ_SEARCH, relay, "cn=x,ou=r,dc=t");
  OpCallback caller{nullptr, note_database, nullptr, nullptr};
  t.op()->o_callback = &caller;

  EXPECT_EQ(relay_back_op_search(t.op(), &t.rs), 0);
  EXPECT_THAT(calls(), ElementsAre("dc=t search guards=1", "caller saw ou=r,dc=t",
                                   "sent as ou=r,dc=t", "after clean-up dc=t"));
  EXPECT_THAT(answers(), ElementsAre(Answer{0, "", {}}));
  EXPECT_EQ(t.op()->o_callback, &caller);
  EXPECT_EQ(caller.cb_next, nullptr);
  EXPECT_EQ(t.op()->o_bd, relay);
}

// ---- A target without the slot -----------------------------------------------------------------

struct MissingCase {
  SlotCase slot;
  int rc;                       // what the relay returns
  int err;                      // the reply's code afterwards
  const char *text;             // the reply's text afterwards
  std::vector<Answer> sent;
};

class MissingSlot : public RelayTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSlot, IsAnsweredFromTheSecondColumn) {
  const MissingCase &k = GetParam();
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  RelayOp t(k.slot.tag, Db("ou=s,dc=b"), "cn=x,ou=s,dc=b");
  t.op()->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);

  EXPECT_EQ(k.slot.slot(t.op(), &t.rs), k.rc);
  EXPECT_EQ(t.rs.sr_err, k.err);
  EXPECT_STREQ(t.rs.sr_text != nullptr ? t.rs.sr_text : "", k.text);
  EXPECT_EQ(answers(), k.sent);
}

const Answer kRefused53{53, kNotSupported, {}};

INSTANTIATE_TEST_SUITE_P(
    Slots, MissingSlot,
    ::testing::Values(MissingCase{kBind, 49, 49, "", {{49, "", {}}}},
                      MissingCase{kSearch, 53, 53, kNotSupported, {kRefused53}},
                      // The frontend compares itself; the reply is left alone.
                      MissingCase{kCompare, RESULT_CONTINUE, 0, "", {}},
                      MissingCase{kModify, 53, 53, kNotSupported, {kRefused53}},
                      MissingCase{kModrdn, 53, 53, kNotSupported, {kRefused53}},
                      MissingCase{kAdd, 53, 53, kNotSupported, {kRefused53}},
                      MissingCase{kDelete, 53, 53, kNotSupported, {kRefused53}},
                      // The frontend sends an extended result.
                      MissingCase{kExtended, 53, 53, kNotSupported, {}},
                      MissingCase{kOperational, 0, 0, "", {}}),
    [](const ::testing::TestParamInfo<MissingCase> &info) {
      return vds_test::CaseName(info.param.slot.name);
    });

TEST_F(RelayTest, EntryHooksWithoutTheTargetsHooksAnswerThemselves) {
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  RelayOp t(LDAP_REQ_SEARCH, Db("ou=s,dc=b"), "cn=x,ou=s,dc=b");
  berval ndn = t.op()->o_req_ndn;
  Entry *e = nullptr;
  int has = 0;
  EXPECT_EQ(relay_back_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(relay_back_has_subordinates(t.op(), nullptr, &has), LDAP_OTHER);

  // An entry no backend made is freed; one a backend made is not the relay's to free.
  EXPECT_EQ(relay_back_entry_release_rw(t.op(), entry_alloc(), 0), LDAP_SUCCESS);
  Entry *made = entry_alloc();
  int backend_data = 0;
  made->e_private = &backend_data;
  EXPECT_EQ(relay_back_entry_release_rw(t.op(), made, 0), LDAP_UNWILLING_TO_PERFORM);
  made->e_private = nullptr;
  entry_free(made);
  EXPECT_THAT(answers(), IsEmpty());
}

// ---- Loops -------------------------------------------------------------------------------------

constexpr char kWouldCallSelf[] = "conn=1000 op=1: back-relay for DN=\"cn=x,dc=self\" would call self.";

struct LoopCase {
  SlotCase slot;
  int rc;
  std::vector<Answer> sent;
};

class SelfSelection : public RelayTest, public ::testing::WithParamInterface<LoopCase> {};

// Without a directive the relay chooses the database that holds the DN, which is itself; the
// second pass finds its own guard.
TEST_P(SelfSelection, IsCutAtTheSecondPassWithOneLogLine) {
  const LoopCase &k = GetParam();
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  RelayOp t(k.slot.tag, Db("dc=self"), "cn=x,dc=self");
  t.op()->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);
  int rc = 0;
  const std::string log = Logged([&] { rc = k.slot.slot(t.op(), &t.rs); });

  EXPECT_EQ(rc, k.rc);
  EXPECT_EQ(answers(), k.sent);
  EXPECT_EQ(occurrences(log, kWouldCallSelf), 1) << log;
  EXPECT_EQ(t.op()->o_extra, nullptr);
  EXPECT_EQ(t.op()->o_bd, Db("dc=self"));
}

const Answer kNoSuchObject{32, "", {}};

INSTANTIATE_TEST_SUITE_P(
    Slots, SelfSelection,
    ::testing::Values(LoopCase{kBind, 49, {{49, "", {}}}}, LoopCase{kSearch, 32, {kNoSuchObject}},
                      LoopCase{kCompare, 32, {kNoSuchObject}},
                      LoopCase{kModify, 32, {kNoSuchObject}},
                      LoopCase{kModrdn, 32, {kNoSuchObject}}, LoopCase{kAdd, 32, {kNoSuchObject}},
                      LoopCase{kDelete, 32, {kNoSuchObject}},
                      // Not sent: the frontend sends the extended result.
                      LoopCase{kExtended, 32, {}}, LoopCase{kOperational, 0, {}}),
    [](const ::testing::TestParamInfo<LoopCase> &info) {
      return vds_test::CaseName(info.param.slot.name);
    });

TEST_F(RelayTest, TwoRelaysPointingAtEachOtherAnswerOnceWithNoSuchObject) {
  ASSERT_EQ(LoadAndOpen("database relay\nsuffix dc=a\nrelay dc=b\n"
                        "database relay\nsuffix dc=b\nrelay dc=a\n"),
            0)
      << log_;
  for (const char *entry : {"dc=a", "dc=b"}) {
    answers().clear();
    const std::string dn = std::string("cn=x,") + entry;
    RelayOp t(LDAP_REQ_SEARCH, Db(entry), dn.c_str());
    int rc = 0;
    const std::string log = Logged([&] { rc = relay_back_op_search(t.op(), &t.rs); });
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT) << entry;
    EXPECT_THAT(answers(), ElementsAre(kNoSuchObject)) << entry;
    EXPECT_EQ(occurrences(log, "would call self"), 1) << log;
  }
}

// ---- No target ---------------------------------------------------------------------------------

struct NoTargetCase {
  const char *name;
  SlotCase slot;
  const char *dn;  // none: the request has no DN
  bool referral;   // a default referral is configured
  int rc;
  int err;
  std::vector<Answer> sent;
  std::vector<std::string> reply_refs;  // the reply's referrals afterwards
};

class NoTarget : public RelayTest, public ::testing::WithParamInterface<NoTargetCase> {};

TEST_P(NoTarget, IsAnsweredFromTheFirstColumn) {
  const NoTargetCase &k = GetParam();
  std::string config = kDatabases;
  if (k.referral) config = "referral ldap://other.example/\n" + config;
  ASSERT_EQ(LoadAndOpen(config), 0) << log_;
  RelayOp t(k.slot.tag, Db("dc=self"), k.dn);
  // The bind method and the search scope share the request's storage.
  if (k.slot.tag == LDAP_REQ_BIND) t.op()->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);
  if (k.slot.tag == LDAP_REQ_SEARCH) t.op()->ors_search_scope = LDAP_SCOPE_SUBTREE;

  EXPECT_EQ(k.slot.slot(t.op(), &t.rs), k.rc);
  EXPECT_EQ(t.rs.sr_err, k.err);
  EXPECT_EQ(answers(), k.sent);
  std::vector<std::string> refs;
  for (berval *r = t.rs.sr_ref; r != nullptr && r->bv_val != nullptr; ++r)
    refs.push_back(r->bv_val);
  EXPECT_EQ(refs, k.reply_refs);
  EXPECT_THAT(calls(), IsEmpty());
}

constexpr char kElsewhere[] = "cn=x,dc=elsewhere";
const std::vector<std::string> kUpdateRef = {"ldap://other.example/cn=x,dc=elsewhere"};
const std::vector<std::string> kSearchRef = {"ldap://other.example/cn=x,dc=elsewhere??sub"};

INSTANTIATE_TEST_SUITE_P(
    Cases, NoTarget,
    ::testing::Values(
        NoTargetCase{"search without a referral", kSearch, kElsewhere, false, 32, 32,
                     {kNoSuchObject}, {}},
        NoTargetCase{"search refers with its scope", kSearch, kElsewhere, true, 10, 10,
                     {{10, "", kSearchRef}}, kSearchRef},
        NoTargetCase{"compare refers", kCompare, kElsewhere, true, 10, 10, {{10, "", kUpdateRef}},
                     kUpdateRef},
        NoTargetCase{"modify refers", kModify, kElsewhere, true, 10, 10, {{10, "", kUpdateRef}},
                     kUpdateRef},
        NoTargetCase{"add refers", kAdd, kElsewhere, true, 10, 10, {{10, "", kUpdateRef}},
                     kUpdateRef},
        NoTargetCase{"delete refers", kDelete, kElsewhere, true, 10, 10, {{10, "", kUpdateRef}},
                     kUpdateRef},
        NoTargetCase{"extended refers without sending", kExtended, kElsewhere, true, 10, 10, {},
                     kUpdateRef},
        NoTargetCase{"extended without a referral", kExtended, kElsewhere, false, 32, 32, {}, {}},
        NoTargetCase{"bind never refers", kBind, kElsewhere, true, 49, 49, {{49, "", {}}}, {}},
        // Without a DN there was no look-up by DN, so no referral either.
        NoTargetCase{"search without a DN", kSearch, nullptr, true, 32, 32, {kNoSuchObject}, {}},
        NoTargetCase{"operational", kOperational, kElsewhere, true, 0, 0, {}, {}}),
    vds_test::ByName());

// ---- The relay database's own root DN ----------------------------------------------------------

struct RootBindCase {
  const char *name;
  const char *dn;
  const char *password;
  int rc;
  std::vector<Answer> sent;
  std::vector<std::string> calls;
  const char *bound;  // the DN the bind installs, or none
};

class RootBind : public RelayTest, public ::testing::WithParamInterface<RootBindCase> {};

TEST_P(RootBind, IsAnsweredByTheRelayDatabaseItself) {
  const RootBindCase &k = GetParam();
  ASSERT_EQ(LoadAndOpen(kDatabases), 0) << log_;
  RelayOp t(LDAP_REQ_BIND, Db("ou=r,dc=t"), k.dn);
  t.op()->orb_method = static_cast<int>(LDAP_AUTH_SIMPLE);
  ber_str2bv(k.password, 0, 0, &t.op()->orb_credentials);

  EXPECT_EQ(relay_back_op_bind(t.op(), &t.rs), k.rc);
  EXPECT_EQ(answers(), k.sent);
  EXPECT_EQ(calls(), k.calls);
  EXPECT_STREQ(t.op()->orb_bound_dn.bv_val, k.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootBind,
    ::testing::Values(
        // Success is the frontend's to send.
        RootBindCase{"right password", "cn=admin,ou=r,dc=t", "secret", 0, {}, {},
                     "cn=admin,ou=r,dc=t"},
        RootBindCase{"wrong password", "cn=admin,ou=r,dc=t", "wrong", 49, {{49, "", {}}}, {},
                     nullptr},
        RootBindCase{"another DN goes to the target", "cn=user,ou=r,dc=t", "secret", 0, {},
                     {"dc=t bind guards=1"}, nullptr}),
    vds_test::ByName());

}  // namespace
}  // namespace relay_test
