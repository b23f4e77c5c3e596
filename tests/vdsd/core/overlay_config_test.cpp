// Overlay registration and configuration: name checks, former names, placement and order of
// instances, moves and removal, the stack's directive walk and per-database controls.
#include "core/overlay.h"
#include "case_name.h"
#include "core_fixture.h"
#include "memory/memory.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct ClashCase {
  const char *name;
  const char *type;
  std::vector<const char *> former;  // NULL-terminated when given
  const char *message;
};

class OverlayRegistration : public CoreTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(OverlayRegistration, RefusesClashingNames) {
  const ClashCase &c = GetParam();
  // The template must outlive the test only when registered, which a clash prevents.
  static std::vector<std::vector<const char *>> formers;
  formers.push_back(c.former);
  OverlayInstance *on =
      make_test_overlay(c.type, 0, c.former.empty() ? nullptr : formers.back().data());
  std::string log = Logged([&] { EXPECT_EQ(overlay_register(on), -1); });
  EXPECT_THAT(log, HasSubstr(c.message));
  for (OverlayInstance *t = overlay_next(nullptr); t != nullptr; t = overlay_next(t))
    EXPECT_NE(t, on);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, OverlayRegistration,
    ::testing::Values(
        ClashCase{"SameName", "ovA", {}, "overlay_register(\"ovA\"): name already in use.\n"},
        ClashCase{"FormerNameIsAType", "regNew1", {"ovB", nullptr},
                  "overlay_register(\"regNew1\"): obsolete name \"ovB\" already in use by "
                  "overlay \"ovB\".\n"},
        ClashCase{"NameIsAFormerName", "ovOld", {},
                  "overlay_register(\"ovOld\"): name already in use as obsolete by overlay "
                  "\"ovRenamed\".\n"},
        ClashCase{"SharedFormerName", "regNew2", {"regUnused", "ovOld", nullptr},
                  "overlay_register(\"regNew2\"): obsolete name \"ovOld\" already in use as "
                  "obsolete by overlay \"ovRenamed\".\n"}),
    vds_test::ByName());

using OverlayConfig = CoreTest;

TEST_F(OverlayConfig, NewTypeIsRegisteredFirst) {
  static bool registered = false;
  static OverlayInstance *fresh = make_test_overlay("regFresh");
  if (!registered) {
    ASSERT_EQ(overlay_register(fresh), 0);
    registered = true;
  }
  EXPECT_EQ(overlay_next(nullptr), fresh);
}

TEST_F(OverlayConfig, FormerNameFindsTheTypeAndIsLogged) {
  BackendDB *be = AddDb("o=alpha");
  OverlayInstance *on = nullptr;
  std::string log = Logged([&] { EXPECT_EQ(overlay_config(be, "ovOld", -1, &on, nullptr), 0); });
  EXPECT_THAT(log, HasSubstr("overlay_find(\"ovOld\"): obsolete name for \"ovRenamed\".\n"));
  ASSERT_NE(on, nullptr);
  EXPECT_STREQ(on->bi_type, "ovRenamed");
  EXPECT_EQ(on->ov_stack, static_cast<OverlayStack *>(be->be_info));
  EXPECT_EQ(overlay_is_inst(be, "ovRenamed"), 1);
  EXPECT_EQ(overlay_is_inst(be, "ovOld"), 0);
}

TEST_F(OverlayConfig, UnknownOverlayLeavesTheDatabaseAlone) {
  BackendDB *be = AddDb("o=alpha");
  OverlayInstance *on = reinterpret_cast<OverlayInstance *>(be);
  std::string log = Logged([&] { EXPECT_EQ(overlay_config(be, "nosuch", -1, &on, nullptr), 1); });
  EXPECT_THAT(log, HasSubstr("overlay \"nosuch\" not found\n"));
  EXPECT_EQ(on, nullptr);
  EXPECT_FALSE(overlay_is_over(be));
  EXPECT_EQ(overlay_is_inst(be, "ovA"), 0);
}

TEST_F(OverlayConfig, StackCopiesTheTypeBelowIt) {
  BackendDB *be = AddDb("o=alpha");
  ASSERT_EQ(overlay_config(be, "ovA", -1, nullptr, nullptr), 0);
  auto *os = static_cast<OverlayStack *>(be->be_info);
  EXPECT_STREQ(os->bi_type, "over");
  EXPECT_EQ(os->bi_private, os);
  EXPECT_EQ(os->os_orig_type, memdb_type());
  EXPECT_EQ(os->os_orig_db, be);
  EXPECT_EQ(os->bi_open, memdb_type()->bi_open);  // not a walker
  EXPECT_NE(os->bi_op_search, memdb_type()->bi_op_search);
  EXPECT_EQ(be->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY, 0u);
  // A type that is merely named "over" is no stack.
  BackendType impostor{};
  char name[] = "over";
  impostor.bi_type = name;
  BackendDB other{};
  other.be_info = &impostor;
  EXPECT_EQ(overlay_is_over(&other), 0);
}

struct OrderCase {
  const char *name;
  std::vector<std::pair<const char *, int>> configured;  // overlay, index
  const char *order;
};

class OverlayOrder : public CoreTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OverlayOrder, LaterOverlaysAreCalledFirstUnlessAnIndexSaysOtherwise) {
  BackendDB *be = AddDb("o=alpha");
  for (auto [name, idx] : GetParam().configured)
    ASSERT_EQ(overlay_config(be, name, idx, nullptr, nullptr), 0);
  EXPECT_EQ(stack_order(be), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, OverlayOrder,
    ::testing::Values(
        OrderCase{"TwoAppended", {{"ovA", -1}, {"ovB", -1}}, "ovB,ovA"},
        OrderCase{"IndexZeroIsCalledLast", {{"ovA", -1}, {"ovB", -1}, {"ovC", 0}}, "ovB,ovA,ovC"},
        OrderCase{"IndexOneInTheMiddle", {{"ovA", -1}, {"ovB", -1}, {"ovC", 1}}, "ovB,ovC,ovA"},
        OrderCase{"IndexAtCountIsCalledFirst", {{"ovA", -1}, {"ovB", -1}, {"ovC", 2}},
                  "ovC,ovB,ovA"},
        OrderCase{"IndexAboveCountIsCalledFirst", {{"ovA", -1}, {"ovB", -1}, {"ovC", 5}},
                  "ovC,ovB,ovA"},
        OrderCase{"SameTypeTwice", {{"ovA", -1}, {"ovA", -1}}, "ovA,ovA"}),
    vds_test::ByName());

struct PlacementCase {
  const char *name;
  const char *overlay;
  bool on_frontend;
  int rc;
  const char *message;  // nullptr when accepted
};

class OverlayPlacement : public CoreTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(OverlayPlacement, GlobalAndDatabaseOnlyTypes) {
  const PlacementCase &c = GetParam();
  BackendDB *be = c.on_frontend ? frontendDB : AddDb("o=alpha");
  std::string log =
      Logged([&] { EXPECT_EQ(overlay_config(be, c.overlay, -1, nullptr, nullptr), c.rc); });
  if (c.message != nullptr) {
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_FALSE(overlay_is_over(be));
  } else {
    EXPECT_TRUE(overlay_is_over(be));
    EXPECT_EQ(be->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY,
              c.on_frontend ? VDS_DBFLAG_GLOBAL_OVERLAY : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, OverlayPlacement,
    ::testing::Values(
        PlacementCase{"GlobalOnlyOnDatabase", "ovGlobal", false, 1,
                      "overlay_config(): overlay \"ovGlobal\" can only be global.\n"},
        PlacementCase{"GlobalOnlyOnFrontend", "ovGlobal", true, 0, nullptr},
        PlacementCase{"DatabaseOnlyOnFrontend", "ovDbOnly", true, 1,
                      "overlay_config(): overlay \"ovDbOnly\" cannot be global.\n"},
        PlacementCase{"DatabaseOnlyOnDatabase", "ovDbOnly", false, 0, nullptr},
        PlacementCase{"PlainOnFrontend", "ovA", true, 0, nullptr}),
    vds_test::ByName());

TEST_F(OverlayConfig, SingleInstanceTypeIsPutOnADatabaseOnce) {
  BackendDB *be = AddDb("o=alpha");
  ASSERT_EQ(overlay_config(be, "ovSingle", -1, nullptr, nullptr), 0);
  std::string log =
      Logged([&] { EXPECT_EQ(overlay_config(be, "ovSingle", -1, nullptr, nullptr), 1); });
  EXPECT_THAT(log, HasSubstr("overlay_config(): overlay \"ovSingle\" already in list\n"));
  EXPECT_EQ(stack_order(be), "ovSingle");
  // Another database takes its own.
  BackendDB *other = AddDb("o=beta");
  EXPECT_EQ(overlay_config(other, "ovSingle", -1, nullptr, nullptr), 0);
}

TEST_F(OverlayConfig, FailingInitLeavesNoInstanceButTheStack) {
  BackendDB *be = AddDb("o=alpha");
  ASSERT_EQ(overlay_config(be, "ovA", -1, nullptr, nullptr), 0);
  behaviour("ovC").db_init = 3;
  OverlayInstance *on = nullptr;
  EXPECT_EQ(overlay_config(be, "ovC", -1, &on, nullptr), 3);
  EXPECT_EQ(on, nullptr);
  EXPECT_EQ(stack_order(be), "ovA");
  EXPECT_TRUE(overlay_is_over(be));
  // The first overlay of another database fails too: its stack stays, empty.
  BackendDB *other = AddDb("o=beta");
  EXPECT_EQ(overlay_config(other, "ovC", -1, nullptr, nullptr), 3);
  EXPECT_TRUE(overlay_is_over(other));
  EXPECT_EQ(stack_order(other), "");
  EXPECT_THAT(events(), ElementsAre("ovA init", "ovC init", "ovC init"));
}

TEST_F(OverlayConfig, MoveAndRemoveInstances) {
  BackendDB *be = AddDb("o=alpha");
  OverlayInstance *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(overlay_config(be, "ovA", -1, &a, nullptr), 0);
  ASSERT_EQ(overlay_config(be, "ovB", -1, &b, nullptr), 0);
  ASSERT_EQ(overlay_config(be, "ovC", -1, &c, nullptr), 0);
  ASSERT_EQ(stack_order(be), "ovC,ovB,ovA");
  overlay_move(be, c, 0);
  EXPECT_EQ(stack_order(be), "ovB,ovA,ovC");
  overlay_move(be, a, 2);
  EXPECT_EQ(stack_order(be), "ovA,ovB,ovC");
  events().clear();
  BackendType *stack = be->be_info;
  overlay_destroy_one(be, b);
  EXPECT_EQ(stack_order(be), "ovA,ovC");
  EXPECT_THAT(events(), ElementsAre("ovB destroy"));
  EXPECT_EQ(be->be_info, stack);
  EXPECT_EQ(overlay_is_inst(be, "ovB"), 0);
}

// A directive of the test type: "typekey" is its own, "overlay <name>" puts an overlay on the
// database as the configuration does inside a database section.
int type_db_config(BackendDB *be, const char *, int, int argc, char **argv) {
  events().push_back(std::string("type config ") + argv[0]);
  if (std::string(argv[0]) == "typekey") return 0;
  if (std::string(argv[0]) == "overlay" && argc == 2)
    return overlay_config(be, argv[1], -1, nullptr, nullptr);
  return CONFIG_UNKNOWN;
}

class OverlayDirectives : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    be_ = AddDb("o=alpha");
    ASSERT_EQ(overlay_config(be_, "ovA", -1, nullptr, nullptr), 0);
    ASSERT_EQ(overlay_config(be_, "ovB", -1, nullptr, nullptr), 0);
    events().clear();
  }

  int Directive(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return be_->be_info->bi_db_config(be_, "test.conf", 7, static_cast<int>(words.size()),
                                      argv.data());
  }

  BackendDB *be_ = nullptr;
};

TEST_F(OverlayDirectives, DirectiveNoLayerKnowsIsUnknown) {
  EXPECT_EQ(Directive({"nosuch", "value"}), CONFIG_UNKNOWN);
  EXPECT_THAT(events(), ElementsAre("ovB config", "ovA config"));
  EXPECT_TRUE(overlay_is_over(be_));
}

TEST_F(OverlayDirectives, FirstOverlayThatKnowsTheDirectiveTakesIt) {
  behaviour("ovA").keyword = "akey";
  behaviour("ovA").keyword_result = 1;
  EXPECT_EQ(Directive({"akey"}), 1);
  EXPECT_THAT(events(), ElementsAre("ovB config", "ovA config"));
}

TEST_F(OverlayDirectives, TypeBelowIsAskedFirst) {
  memdb_type()->bi_db_config = type_db_config;
  behaviour("ovB").keyword = "typekey";
  EXPECT_EQ(Directive({"typekey"}), 0);
  EXPECT_THAT(events(), ElementsAre("type config typekey"));
  EXPECT_EQ(Directive({"other"}), CONFIG_UNKNOWN);
  EXPECT_THAT(events(), ElementsAre("type config typekey", "type config other", "ovB config",
                                    "ovA config"));
}

TEST_F(OverlayDirectives, OverlayAddedByTheTypeJoinsTheStackInFront) {
  memdb_type()->bi_db_config = type_db_config;
  EXPECT_EQ(Directive({"overlay", "ovC"}), 0);
  EXPECT_EQ(stack_order(be_), "ovC,ovB,ovA");
  auto *os = static_cast<OverlayStack *>(be_->be_info);
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next)
    EXPECT_EQ(on->ov_stack, os);
  // One already in the list is added again, with a warning.
  std::string log = Logged([&] { EXPECT_EQ(Directive({"overlay", "ovA"}), 0); });
  EXPECT_THAT(log, HasSubstr("over_db_config(): warning, freshly added overlay #0 \"ovA\" is "
                             "already in list\n"));
  EXPECT_EQ(stack_order(be_), "ovA,ovC,ovB,ovA");
}

TEST_F(OverlayConfig, ControlRegisteredForOneDatabaseOrForAll) {
  BackendDB *one = AddDb("o=one");
  BackendDB *two = AddDb("o=two");
  EXPECT_EQ(overlay_register_control(one, "1.2.3.4.5"), -1);
  EXPECT_EQ(overlay_register_control(one, kLocalControl), 0);
  EXPECT_EQ(one->be_ctrl_flags[local_cid_], 1);
  EXPECT_EQ(one->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED], 1);
  EXPECT_EQ(two->be_ctrl_flags[local_cid_], 0);
  // Through a global overlay's database: every database, and the frontend itself.
  ASSERT_EQ(overlay_config(frontendDB, "ovGlobal", -1, nullptr, nullptr), 0);
  const char before = frontendDB->be_ctrl_flags[local_cid_];
  EXPECT_EQ(overlay_register_control(frontendDB, kLocalControl), 0);
  EXPECT_EQ(one->be_ctrl_flags[local_cid_], 2);
  EXPECT_EQ(two->be_ctrl_flags[local_cid_], 1);
  EXPECT_EQ(two->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED], 1);
  EXPECT_EQ(frontendDB->be_ctrl_flags[local_cid_], before + 1);
}

}  // namespace
}  // namespace core_test
