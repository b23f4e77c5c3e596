// Start-up and shutdown of the frontend, the types and the databases, in order, with their log
// lines; registration of types and their control lists.
#include "base/run_mode.h"
#include "core/overlay.h"
#include "core_fixture.h"
#include "memory/memory.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes to the same events() list as the test backends, so one ElementsAre can check the order of
// the frontend against types and databases.
int frontend_open(BackendDB *, SetupReply *) {
  events().push_back("frontend-open");
  return 0;
}

int frontend_close(BackendDB *, SetupReply *) {
  events().push_back("frontend-close");
  return 0;
}

// Records no event, so an empty list in a test that uses it means that no type and no database was
// reached either. The signature fits both the open and the close hook.
int frontend_fails(BackendDB *, SetupReply *) { return 5; }

// The event is recorded before the failure is returned, so the list shows how far start-up got.
int type_open_fails(BackendType *bi) {
  events().push_back(std::string("type-open ") + bi->bi_type);
  return 4;
}

int init_fails(BackendType *) { return 3; }

class BackendStartup : public CoreTest {
 protected:
  // The base set-up has to come first: it calls frontend_init, and the hooks are set through
  // frontendDB.
  void SetUp() override {
    CoreTest::SetUp();
    frontendDB->be_info->bi_db_open = frontend_open;
    frontendDB->be_info->bi_db_close = frontend_close;
  }
};

TEST_F(BackendStartup, FrontendThenTypesWithDatabasesThenDatabasesInOrder) {
  AddDb("o=one");
  // Index 0 puts o=two ahead of o=one, so the expected open order is the reverse of the order of
  // the AddDb calls.
  AddDb("o=two", "memdb", 0);
  // Logged returns the captured text, so the result of backend_startup has to be checked inside
  // the lambda.
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 0); });
  // memdb2 has no database and is not opened.
  EXPECT_THAT(events(),
              ElementsAre("frontend-open", "type-open memdb", "open o=two", "open o=one"));
  EXPECT_THAT(log, HasSubstr("backend_startup_one: starting \"o=two\"\n"));
  EXPECT_THAT(log, Not(HasSubstr("has no suffix")));
}

TEST_F(BackendStartup, TypesOpenInRegistrationOrder) {
  // The first database uses the type registered second. The types still open as memdb, memdb2, the
  // order of the backend_add calls in the fixture, while the databases keep their list order.
  AddDb("o=one", "memdb2");
  AddDb("o=two", "memdb");
  EXPECT_EQ(backend_startup(nullptr), 0);
  EXPECT_THAT(events(), ElementsAre("frontend-open", "type-open memdb", "type-open memdb2",
                                    "open o=one", "open o=two"));
}

TEST_F(BackendStartup, DatabaseWithoutSuffixIsWarnedAboutAndOpened) {
  AddDb("o=one");
  // The label "nameless" serves the event log alone. Start-up has no suffix to print and logs
  // "(unknown)". Positions count from 0, so this second database is number 1 in the warning.
  AddDb(nullptr, "memdb2", -1, "nameless");
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 0); });
  EXPECT_THAT(log, HasSubstr("backend_startup: warning, database 1 (memdb2) has no suffix\n"));
  EXPECT_THAT(log, HasSubstr("backend_startup_one: starting \"(unknown)\"\n"));
  EXPECT_THAT(events(), ElementsAre("frontend-open", "type-open memdb", "type-open memdb2",
                                    "open o=one", "open nameless"));
}

TEST_F(BackendStartup, NoDatabaseEndsStartup) {
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 1); });
  EXPECT_THAT(log, HasSubstr("backend_startup: 0 databases to startup.\n"));
  // The frontend hook would have left an event, so the count of databases is checked before the
  // frontend is opened.
  EXPECT_TRUE(events().empty());
}

TEST_F(BackendStartup, FirstFailingDatabaseEndsStartup) {
  AddDb("o=a");
  // The 7 set here is both returned and logged. The attempt on o=b is still recorded as an event,
  // and o=c is never reached.
  memdb_of(AddDb("o=b"))->open_result = 7;
  AddDb("o=c");
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 7); });
  EXPECT_THAT(events(), ElementsAre("frontend-open", "type-open memdb", "open o=a", "open o=b"));
  EXPECT_THAT(log,
              HasSubstr("backend_startup_one (type=memdb, suffix=\"o=b\"): bi_db_open failed! "
                        "(7)\n"));
}

TEST_F(BackendStartup, FailingFrontendOpensNothingElse) {
  AddDb("o=a");
  frontendDB->be_info->bi_db_open = frontend_fails;
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 5); });
  EXPECT_THAT(log, HasSubstr("backend_startup: bi_db_open(frontend) failed! (5)\n"));
  EXPECT_TRUE(events().empty());
}

TEST_F(BackendStartup, FailingTypeOpenNamesItsPosition) {
  AddDb("o=a");
  AddDb("o=b", "memdb2");
  // memdb is at position 0 and opens, memdb2 is at position 1 and fails with 4. No database is
  // opened, not even o=a, whose own type did open.
  memdb2_type()->bi_open = type_open_fails;
  std::string log = Logged([] { EXPECT_EQ(backend_startup(nullptr), 4); });
  EXPECT_THAT(log, HasSubstr("backend_startup: bi_open 1 (memdb2) failed!\n"));
  EXPECT_THAT(events(), ElementsAre("frontend-open", "type-open memdb", "type-open memdb2"));
}

TEST_F(BackendStartup, OneDatabaseOpensItsTypeAndItself) {
  AddDb("o=a");
  BackendDB *b = AddDb("o=b", "memdb2");
  EXPECT_EQ(backend_startup(b), 0);
  // Starting a single database leaves out the frontend, the other type and o=a.
  EXPECT_THAT(events(), ElementsAre("type-open memdb2", "open o=b"));
  EXPECT_NE(b->be_pending_csn_list, nullptr);
}

TEST_F(BackendStartup, ShutdownClosesDatabasesTypesThenFrontendAndGoesOnAfterFailures) {
  AddDb("o=a");
  // The failure of o=b is logged, but o=c, the types and the frontend are still closed, and
  // backend_shutdown returns 0.
  memdb_of(AddDb("o=b"))->close_result = 1;
  AddDb("o=c", "memdb2");
  ASSERT_EQ(backend_startup(nullptr), 0);
  // Drops the start-up events so that the next check sees the shutdown alone.
  events().clear();
  std::string log = Logged([] { EXPECT_EQ(backend_shutdown(nullptr), 0); });
  EXPECT_THAT(events(), ElementsAre("close o=a", "close o=b", "close o=c", "type-close memdb",
                                    "type-close memdb2", "frontend-close"));
  EXPECT_THAT(log, HasSubstr("backend_close: bi_db_close memdb failed!\n"));
}

TEST_F(BackendStartup, FailingFrontendCloseIsLogged) {
  AddDb("o=a");
  frontendDB->be_info->bi_db_close = frontend_fails;
  // The 5 from the frontend appears in the log and not in the return value.
  std::string log = Logged([] { EXPECT_EQ(backend_shutdown(nullptr), 0); });
  EXPECT_THAT(log, HasSubstr("backend_startup: bi_db_close(frontend) failed! (5)\n"));
}

TEST_F(BackendStartup, ShutdownOfOneDatabaseClosesItAndItsType) {
  BackendDB *a = AddDb("o=a");
  memdb_of(AddDb("o=b"))->close_result = 2;
  EXPECT_EQ(backend_shutdown(a), 0);
  // The type is closed although o=b, a database of the same type, is still in the list.
  EXPECT_THAT(events(), ElementsAre("close o=a", "type-close memdb"));
  events().clear();
  // A failing close is returned before the type is closed.
  EXPECT_EQ(backend_shutdown(backendDB.bdl_first->be_next), 2);
  EXPECT_THAT(events(), ElementsAre("close o=b"));
}

TEST_F(BackendStartup, DestroyFreesPendingCsnsAndDestroysTypes) {
  BackendDB *a = AddDb("o=a");
  ASSERT_EQ(backend_startup(nullptr), 0);
  // The entry and its string (the third argument 1 asks for a copy) are both on the heap, since
  // backend_destroy is to free them. The zeroed ce_next ends the list.
  auto *csn = static_cast<PendingCsn *>(ch_calloc(1, sizeof(PendingCsn)));
  ber_str2bv("20240101000000.000000Z#000000#000#000000", 0, 1, &csn->ce_csn);
  // ce_prev holds the address of the pointer that leads to this entry. The list is empty after
  // start-up, so that pointer is pcq_first.
  csn->ce_prev = &a->be_pending_csn_list->pcq_first;
  *a->be_pending_csn_list->pcq_last = csn;
  // Must follow the store through pcq_last: moved earlier, the tail would make the entry point to
  // itself and leave pcq_first empty.
  a->be_pending_csn_list->pcq_last = &csn->ce_next;
  events().clear();
  EXPECT_EQ(backend_destroy(), 0);
  EXPECT_THAT(events(), ElementsAre("type-destroy memdb", "type-destroy memdb2"));
  EXPECT_EQ(backendDB.bdl_first, nullptr);
  EXPECT_EQ(backendInfo.bil_first, nullptr);
  EXPECT_EQ(nBackendInfo, 0);
  EXPECT_EQ(frontendDB, nullptr);
  ASSERT_EQ(frontend_init(), 0);  // for the fixture's tear-down
}

using BackendTypes = CoreTest;

TEST_F(BackendTypes, InitWithTypesRegisteredIsRefused) {
  // The fixture has already added two types, and the refused call leaves both registered.
  std::string log = Logged([] { EXPECT_EQ(backend_init(), -1); });
  EXPECT_THAT(log, HasSubstr("backend_init: already initialized\n"));
  EXPECT_EQ(nBackendInfo, 2);
}

TEST_F(BackendTypes, AddNeedsAnInitialiseFunctionThatSucceeds) {
  // Static storage lets the lambda below use the types without a capture. The empty braces leave
  // bi_init null, which is the case under test.
  static BackendType no_init{};
  no_init.bi_type = "noinit";
  static BackendType failing{};
  failing.bi_type = "failing";
  failing.bi_init = init_fails;
  std::string log = Logged([] {
    EXPECT_EQ(backend_add(&no_init), -1);
    // The 3 from init_fails is passed on unchanged, and neither type ends up in the list or in the
    // count.
    EXPECT_EQ(backend_add(&failing), 3);
  });
  EXPECT_THAT(log, HasSubstr("backend_add: backend type \"noinit\" does not have the (mandatory)"
                             "init function\n"));
  EXPECT_THAT(log, HasSubstr("backend_add:  initialization for type \"failing\" failed\n"));
  EXPECT_EQ(backend_info("noinit"), nullptr);
  EXPECT_EQ(backend_info("failing"), nullptr);
  EXPECT_EQ(nBackendInfo, 2);
}

TEST_F(BackendTypes, ControlListBecomesControlBytes) {
  static const char *const controls[] = {kLocalControl, nullptr};
  memdb_type()->bi_controls = controls;
  BackendDB *be = AddDb("o=a");
  // The list was set after the type was registered, and its bytes are already filled in once AddDb
  // has run, before any start-up.
  EXPECT_EQ(memdb_type()->bi_ctrl_flags[local_cid_], 1);
  EXPECT_EQ(memdb_type()->bi_ctrl_flags[global_cid_], 0);
  // An overlay's registration on the database survives the copy at start-up.
  ASSERT_EQ(overlay_register_control(be, kGlobalControl), 0);
  ASSERT_EQ(backend_startup(nullptr), 0);
  EXPECT_EQ(be->be_ctrl_flags[local_cid_], 1);
  // The type's own byte for this control is 0, so the 1 can come only from the overlay's
  // registration.
  EXPECT_EQ(be->be_ctrl_flags[global_cid_], 1);
  EXPECT_EQ(be->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED], 1);
}

TEST_F(BackendTypes, FirstStartupCopiesEveryControlByte) {
  static const char *const controls[] = {kLocalControl, nullptr};
  memdb_type()->bi_controls = controls;
  BackendDB *be = AddDb("o=a");
  be->be_ctrl_flags[global_cid_] = 1;  // not yet marked as copied: replaced by the type's
  ASSERT_EQ(backend_startup(nullptr), 0);
  EXPECT_EQ(be->be_ctrl_flags[local_cid_], 1);
  // The type lists kLocalControl alone, so its byte for the global control is 0 and overwrites the
  // 1 stored above.
  EXPECT_EQ(be->be_ctrl_flags[global_cid_], 0);
}

TEST_F(BackendTypes, UnregisteredControlInToolModeIsRefused) {
  static BackendType tool_type{};
  static const char *const controls[] = {kLocalControl, "1.2.3.4.5", nullptr};
  tool_type.bi_controls = controls;
  // Needs no reset here, because TearDown and the next SetUp both assign vdsMode.
  vdsMode = VDS_TOOL_MODE;
  // The list is worked through in order: kLocalControl is registered and gets its byte, then the
  // second OID, which the fixture never registered, gives -1.
  EXPECT_EQ(backend_init_controls(&tool_type), -1);
  EXPECT_EQ(tool_type.bi_ctrl_flags[local_cid_], 1);  // bytes already set stay set
}

}  // namespace
}  // namespace core_test
