// Overlay stacks: the order of the walk, overlays that pass on, answer or bypass, the default
// results, reply hooks, the database life cycle, entry, access and connection walks.
#include "core/overlay.h"
#include "case_name.h"
#include "core/access_check.h"
#include "core_fixture.h"
#include "model/entry.h"
#include "schema/attribute_description.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A database "o=alpha" of the test type with the overlays ovA then ovB configured (so ovB is
// called first).
class OverlayWalk : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    be_ = AddDb("o=alpha");
    ASSERT_EQ(overlay_config(be_, "ovA", -1, nullptr, nullptr), 0);
    ASSERT_EQ(overlay_config(be_, "ovB", -1, nullptr, nullptr), 0);
    ASSERT_EQ(stack_order(be_), "ovB,ovA");
    events().clear();
  }

  BackendDB *be_ = nullptr;
};

struct SearchCase {
  const char *name;
  int b_answer;  // ovB, called first
  int a_answer;
  std::vector<std::string> expected;
  int rc;
};

class SearchWalk : public OverlayWalk, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchWalk, CallsOverlaysThenTheType) {
  const SearchCase &c = GetParam();
  behaviour("ovB").search = c.b_answer;
  behaviour("ovA").search = c.a_answer;
  memdb_of(be_)->search_result = 32;
  TestOp t(LDAP_REQ_SEARCH, be_);
  Reply rs{};
  EXPECT_EQ(be_->be_info->bi_op_search(t.op(), &rs), c.rc);
  EXPECT_THAT(events(), ElementsAreArray(c.expected));
  // The walk leaves the operation and the real record as they were.
  EXPECT_EQ(t.op()->o_bd, be_);
  EXPECT_TRUE(overlay_is_over(be_));
  EXPECT_EQ(be_->be_flags & VDS_DBFLAG_OVERLAY, 0u);
  EXPECT_EQ(t.op()->o_callback, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Results, SearchWalk,
    ::testing::Values(
        SearchCase{"BothPassOn", RESULT_CONTINUE, RESULT_CONTINUE,
                   {"ovB search", "ovA search", "search o=alpha"}, 32},
        SearchCase{"FirstAnswers", 0, RESULT_CONTINUE, {"ovB search"}, 0},
        SearchCase{"SecondAnswers", RESULT_CONTINUE, 50, {"ovB search", "ovA search"}, 50},
        SearchCase{"FirstBypassesTheSecond", RESULT_BYPASS, RESULT_CONTINUE,
                   {"ovB search", "search o=alpha"}, 32},
        SearchCase{"SecondBypassesToTheType", RESULT_CONTINUE, RESULT_BYPASS,
                   {"ovB search", "ovA search", "search o=alpha"}, 32}),
    vds_test::ByName());

TEST_F(OverlayWalk, EachLayerSeesAWalkCopyNamingItself) {
  TestOp t(LDAP_REQ_SEARCH, be_);
  Reply rs{};
  be_->be_info->bi_op_search(t.op(), &rs);
  ASSERT_EQ(seen_dbs().size(), 2u);
  for (const BackendDB &seen : seen_dbs()) {
    EXPECT_NE(seen.be_flags & VDS_DBFLAG_OVERLAY, 0u);
    EXPECT_EQ(seen.be_self, be_);
    EXPECT_EQ(seen.be_private, be_->be_private);
  }
  EXPECT_STREQ(seen_dbs()[0].be_info->bi_type, "ovB");
  EXPECT_STREQ(seen_dbs()[1].be_info->bi_type, "ovA");
}

struct DefaultCase {
  const char *name;
  int which;
  int rc;
};

class DefaultResult : public OverlayWalk, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultResult, WhenNoLayerHandlesTheSlot) {
  // The type below has none of the operation slots.
  const BackendType *stack = be_->be_info;
  memdb_type()->bi_op_search = nullptr;
  memdb_type()->bi_op_modify = nullptr;
  OperationSlot *const slots[VDS_OP_WALK_LAST] = {
      stack->bi_op_bind,     stack->bi_op_unbind,     stack->bi_op_search,
      stack->bi_op_compare,  stack->bi_op_modify,     stack->bi_op_modrdn,
      stack->bi_op_add,      stack->bi_op_delete,     stack->bi_op_abandon,
      stack->bi_op_extended, stack->bi_op_cancel,     stack->bi_operational,
      stack->bi_chk_referrals, stack->bi_chk_controls};
  TestOp t(LDAP_REQ_SEARCH, be_);
  Reply rs{};
  EXPECT_EQ(slots[GetParam().which](t.op(), &rs), GetParam().rc);
  auto *os = static_cast<OverlayStack *>(be_->be_info);
  EXPECT_EQ(overlay_op_walk(t.op(), &rs, GetParam().which, os, nullptr),
            GetParam().rc);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, DefaultResult,
    ::testing::Values(DefaultCase{"Bind", VDS_OP_WALK_BIND, 53},
                      DefaultCase{"Unbind", VDS_OP_WALK_UNBIND, 53},
                      DefaultCase{"Search", VDS_OP_WALK_SEARCH, 53},
                      DefaultCase{"CompareLeftToCaller", VDS_OP_WALK_COMPARE, RESULT_CONTINUE},
                      DefaultCase{"Modify", VDS_OP_WALK_MODIFY, 53},
                      DefaultCase{"ModifyDn", VDS_OP_WALK_MODRDN, 53},
                      DefaultCase{"Add", VDS_OP_WALK_ADD, 53},
                      DefaultCase{"Delete", VDS_OP_WALK_DELETE, 53},
                      DefaultCase{"Abandon", VDS_OP_WALK_ABANDON, 53},
                      DefaultCase{"Extended", VDS_OP_WALK_EXTENDED, 53},
                      DefaultCase{"Cancel", VDS_OP_WALK_CANCEL, 53},
                      DefaultCase{"Operational", VDS_OP_WALK_OPERATIONAL, 0},
                      DefaultCase{"ReferralCheck", VDS_OP_WALK_REFERRALS, 0},
                      DefaultCase{"ControlCheckLeftToCaller", VDS_OP_WALK_CONTROLS,
                                  RESULT_CONTINUE}),
    vds_test::ByName());

int callers_response(Operation *, Reply *) {
  events().push_back("caller response");
  return RESULT_CONTINUE;
}

int callers_cleanup(Operation *, Reply *) {
  events().push_back("caller cleanup");
  return RESULT_CONTINUE;
}

TEST_F(OverlayWalk, UnhandledModifyCleansUpTheOverlaysCallbacks) {
  memdb_type()->bi_op_modify = nullptr;
  behaviour("ovB").push_callback = true;
  behaviour("ovA").push_callback = true;
  TestOp t(LDAP_REQ_MODIFY, be_);
  OpCallback callers{nullptr, callers_response, callers_cleanup, nullptr};
  t.op()->o_callback = &callers;
  Reply rs{};
  EXPECT_EQ(be_->be_info->bi_op_modify(t.op(), &rs), LDAP_UNWILLING_TO_PERFORM);
  // The last pushed is cleaned up first; the caller's own record below the stack stays.
  EXPECT_THAT(events(), ElementsAre("ovB modify", "ovA modify", "cleanup ovA", "cleanup ovB"));
  EXPECT_EQ(t.op()->o_callback, &callers);
  EXPECT_EQ(callers.cb_next, nullptr);
}

TEST_F(OverlayWalk, CompareWithoutAnySlotIsLeftToTheCaller) {
  TestOp t(LDAP_REQ_COMPARE, be_);
  Reply rs{};
  EXPECT_EQ(be_->be_info->bi_op_compare(t.op(), &rs), RESULT_CONTINUE);
  EXPECT_TRUE(events().empty());
}

struct ReplyCase {
  const char *name;
  int b_response;
  std::vector<std::string> expected;
  int rc;
};

class ReplyWalk : public OverlayWalk, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyWalk, RepliesPassTheResponseHooksBeforeLaterCallbacks) {
  behaviour("ovB").response = GetParam().b_response;
  memdb_of(be_)->send_reply = true;
  TestOp t(LDAP_REQ_SEARCH, be_);
  OpCallback callers{nullptr, callers_response, nullptr, nullptr};
  t.op()->o_callback = &callers;
  Reply rs{};
  EXPECT_EQ(be_->be_info->bi_op_search(t.op(), &rs), 0);
  EXPECT_THAT(events(), ElementsAreArray(GetParam().expected));
  EXPECT_EQ(t.op()->o_callback, &callers);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, ReplyWalk,
    ::testing::Values(
        ReplyCase{"AllPassOn", RESULT_CONTINUE,
                  {"ovB search", "ovA search", "search o=alpha", "ovB response", "ovA response",
                   "caller response"},
                  0},
        ReplyCase{"HookStopsTheReply", 0,
                  {"ovB search", "ovA search", "search o=alpha", "ovB response"}, 0},
        ReplyCase{"HookBypassesLaterHooks", RESULT_BYPASS,
                  {"ovB search", "ovA search", "search o=alpha", "ovB response",
                   "caller response"},
                  0}),
    vds_test::ByName());

int after_response(Operation *, Reply *) {
  events().push_back("after-backover response");
  return RESULT_CONTINUE;
}

TEST_F(OverlayWalk, CallbackPlacedAfterTheFrameworksRecord) {
  OpCallback after{nullptr, after_response, nullptr, nullptr};
  behaviour("ovA").after_backover = &after;
  behaviour("ovA").response = 0;  // the stack's hooks end the reply ...
  behaviour("ovB").response = RESULT_CONTINUE;
  memdb_of(be_)->send_reply = true;
  TestOp t(LDAP_REQ_SEARCH, be_);
  Reply rs{};
  be_->be_info->bi_op_search(t.op(), &rs);
  // ... so the record after the framework's sees nothing.
  EXPECT_THAT(events(), ElementsAre("ovB search", "ovA search", "search o=alpha", "ovB response",
                                    "ovA response"));
  // The record stays on the chain once the framework's is gone: its owner removes it.
  EXPECT_EQ(t.op()->o_callback, &after);
  events().clear();
  behaviour("ovA").response = RESULT_CONTINUE;
  TestOp t2(LDAP_REQ_SEARCH, be_);
  OpCallback after2{nullptr, after_response, nullptr, nullptr};
  behaviour("ovA").after_backover = &after2;
  be_->be_info->bi_op_search(t2.op(), &rs);
  EXPECT_THAT(events(), ElementsAre("ovB search", "ovA search", "search o=alpha", "ovB response",
                                    "ovA response", "after-backover response"));
}

TEST_F(OverlayWalk, CallbackWithoutFrameworkRecordIsAppendedOnlyWhenAsked) {
  TestOp t(LDAP_REQ_SEARCH, be_);
  OpCallback first{nullptr, callers_response, nullptr, nullptr};
  OpCallback extra{nullptr, after_response, nullptr, nullptr};
  t.op()->o_callback = &first;
  EXPECT_EQ(overlay_callback_after_backover(t.op(), &extra, 0), 1);
  EXPECT_EQ(first.cb_next, nullptr);
  EXPECT_EQ(overlay_callback_after_backover(t.op(), &extra, 1), 0);
  EXPECT_EQ(first.cb_next, &extra);
}

TEST_F(OverlayWalk, OpenRunsTheTypeFirstThenTheOverlaysInCallingOrder) {
  std::string log = Logged([&] { EXPECT_EQ(backend_startup_one(be_, nullptr), 0); });
  EXPECT_THAT(events(), ElementsAre("open o=alpha", "ovB open", "ovA open"));
  EXPECT_THAT(log, HasSubstr("backend_startup_one: starting \"o=alpha\"\n"));
}

TEST_F(OverlayWalk, FailingOverlayOpenStopsTheOthers) {
  behaviour("ovB").open = 6;
  std::string log = Logged([&] { EXPECT_EQ(backend_startup_one(be_, nullptr), 6); });
  EXPECT_THAT(events(), ElementsAre("open o=alpha", "ovB open"));
  // The log names the type below the stack.
  EXPECT_THAT(log, HasSubstr("backend_startup_one (type=memdb, suffix=\"o=alpha\"): "
                             "bi_db_open failed! (6)\n"));
}

TEST_F(OverlayWalk, FailingTypeOpenOpensNoOverlay) {
  memdb_of(be_)->open_result = 9;
  EXPECT_EQ(backend_startup_one(be_, nullptr), 9);
  EXPECT_THAT(events(), ElementsAre("open o=alpha"));
}

TEST_F(OverlayWalk, CloseRunsTheOverlaysThenTheType) {
  EXPECT_EQ(be_->be_info->bi_db_close(be_, nullptr), 0);
  EXPECT_THAT(events(), ElementsAre("ovB close", "ovA close", "close o=alpha"));
  EXPECT_TRUE(overlay_is_over(be_));
}

TEST_F(OverlayWalk, DestroyRunsTheTypeThenTheOverlaysAndFreesTheStack) {
  backend_destroy_one(be_, 1);
  EXPECT_THAT(events(), ElementsAre("ovB destroy", "ovA destroy"));
  EXPECT_EQ(backendDB.bdl_first, nullptr);
}

TEST_F(OverlayWalk, ReleaseThatNoLayerTakesFreesTheEntry) {
  memdb_type()->bi_entry_release_rw = nullptr;
  Entry *e = entry_alloc();
  ber_str2bv("cn=x,o=alpha", 0, 1, &e->e_nname);
  TestOp t(LDAP_REQ_SEARCH, be_);
  EXPECT_EQ(be_entry_release_rw(t.op(), e, 0), 0);
  EXPECT_THAT(events(), ElementsAre("ovB entry-release", "ovA entry-release"));
  EXPECT_EQ(t.op()->o_bd, be_);
}

TEST_F(OverlayWalk, ReleaseFromAnInstanceSkipsTheUpperOnes) {
  OverlayInstance *a = static_cast<OverlayStack *>(be_->be_info)->os_first->ov_next;
  ASSERT_STREQ(a->bi_type, "ovA");
  Entry e{};
  TestOp t(LDAP_REQ_SEARCH, be_);
  EXPECT_EQ(overlay_entry_release_ov(t.op(), &e, 0, a), 0);
  EXPECT_THAT(events(), ElementsAre("ovA entry-release", "entry-release o=alpha"));
}

TEST_F(OverlayWalk, FetchWithoutOverlaySlotsGoesToTheType) {
  Entry *stored = entry_alloc();
  memdb_of(be_)->entries["o=alpha"] = stored;
  berval ndn = bv("o=alpha");
  Entry *e = nullptr;
  TestOp t(LDAP_REQ_SEARCH, be_);
  EXPECT_EQ(be_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), 0);
  EXPECT_EQ(e, stored);
  memdb_type()->bi_entry_get_rw = nullptr;
  EXPECT_EQ(be_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_THAT(events(), ElementsAre("entry-get o=alpha"));
}

TEST_F(OverlayWalk, ConnectionEventsPassEveryLayer) {
  TestOp t(LDAP_REQ_SEARCH, be_);
  EXPECT_EQ(backend_connection_init(&t.conn), 0);
  EXPECT_EQ(be_->be_info->bi_connection_init(be_, &t.conn), 0);
  EXPECT_THAT(events(), ElementsAre("ovB connection-init", "ovA connection-init",
                                    "connection-init o=alpha", "ovB connection-init",
                                    "ovA connection-init", "connection-init o=alpha"));
  // Nobody takes the closing event: 53, which the caller ignores.
  EXPECT_EQ(be_->be_info->bi_connection_destroy(be_, &t.conn), LDAP_UNWILLING_TO_PERFORM);
}

// When no overlay decides and the type below has no access slot, the database's own rules
// decide, here its default level (no rules anywhere): an overlay on a database must not refuse
// what the database alone allows.
struct AccessCase {
  const char *name;
  int overlay_answer;    // ovA's answer (ovB passes on)
  AccessLevel default_level;
  AccessLevel asked;
  int granted;
};

class AccessWalk : public OverlayWalk, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessWalk, OverlaysThenTheDatabasesRulesDecide) {
  const AccessCase &c = GetParam();
  be_->be_default_access = c.default_level;
  behaviour("ovA").access = c.overlay_answer;
  BackendType *stack = be_->be_info;
  TestOp t(LDAP_REQ_SEARCH, be_);
  Entry e{};
  AttributeDescription desc{};
  PrivilegeMask mask = VDS_ACL_PRIV_NONE;
  EXPECT_EQ(be_->be_info->bi_access_allowed(t.op(), &e, &desc, nullptr, c.asked, nullptr, &mask),
            c.granted);
  EXPECT_THAT(events(), ElementsAre("ovB access", "ovA access"));
  EXPECT_EQ(t.op()->o_bd, be_);
  EXPECT_EQ(be_->be_info, stack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessWalk,
    ::testing::Values(AccessCase{"DefaultReadGrantsSearch", RESULT_CONTINUE, VDS_ACL_READ,
                                 VDS_ACL_SEARCH, 1},
                      AccessCase{"DefaultReadRefusesWrite", RESULT_CONTINUE, VDS_ACL_READ,
                                 VDS_ACL_WRITE, 0},
                      AccessCase{"DefaultNoneRefusesRead", RESULT_CONTINUE, VDS_ACL_NONE,
                                 VDS_ACL_READ, 0},
                      AccessCase{"OverlayGrantsWhatTheDefaultRefuses", 1, VDS_ACL_NONE,
                                 VDS_ACL_READ, 1}),
    vds_test::ByName());

TEST_F(OverlayWalk, GlobalOverlayWalksTheFrontendsStackForOtherDatabases) {
  ASSERT_EQ(overlay_config(frontendDB, "ovGlobal", -1, nullptr, nullptr), 0);
  EXPECT_NE(frontendDB->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY, 0u);
  BackendDB *plain = AddDb("o=beta");
  events().clear();
  behaviour("ovGlobal").access = 1;
  TestOp t(LDAP_REQ_SEARCH, plain);
  Entry e{};
  EXPECT_EQ(frontendDB->be_info->bi_access_allowed(t.op(), &e, nullptr, nullptr, 5, nullptr,
                                                   nullptr),
            1);
  EXPECT_THAT(events(), ElementsAre("ovGlobal access"));
  // The walk ends in the frontend's own search slot, which refers a search for a DN that no
  // database holds.
  TestOp s(LDAP_REQ_SEARCH, frontendDB);
  s.op()->ors_search_scope = LDAP_SCOPE_SUBTREE;
  s.op()->o_req_ndn = bv("o=nowhere");
  s.op()->o_req_dn = bv("o=nowhere");
  Reply rs{};
  EXPECT_EQ(frontendDB->be_info->bi_op_search(s.op(), &rs), LDAP_REFERRAL);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, LDAP_REFERRAL);
}

}  // namespace
}  // namespace core_test
