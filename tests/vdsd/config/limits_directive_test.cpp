// The limits rules of a database and its default size and time limits, read from a
// configuration file and written back: rules in order, the words of the limits language in
// sizelimit and timelimit, deleting rules by position, and a change of the frontend's limits
// through the configuration tree reaching the databases that set none of their own.
#include "config_fixture.h"
#include "config/config_tree.h"
#include "frontend/limits.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts a whole set into one line, so that one comparison covers every limit and a failure shows
// them all. The built-in set reads "3600/0 500/0 u-1 pr0 ne0 prt0": time soft/hard, size
// soft/hard, then the unchecked and paged limits.
std::string SetText(const LimitSet &l) {
  return std::to_string(l.ls_time_soft) + "/" + std::to_string(l.ls_time_hard) + " " +
         std::to_string(l.ls_size_soft) + "/" + std::to_string(l.ls_size_hard) + " u" +
         std::to_string(l.ls_size_unchecked) + " pr" + std::to_string(l.ls_paged_size) + " ne" +
         std::to_string(l.ls_paged_noestimate) + " prt" + std::to_string(l.ls_paged_total);
}

// ---- Rules ----------------------------------------------------------------------------------

struct RulesCase {
  const char *name;
  const char *lines;  // after "database testdb" and its suffix
  std::vector<std::string> values;
};

class LimitsRules : public ConfigCases<RulesCase> {};

TEST_P(LimitsRules, AreReadInOrderAndWrittenBackAsOrderedValues) {
  const RulesCase &k = GetParam();
  Loaded got = Load(std::string("database testdb\nsuffix dc=a\n") + k.lines);
  ASSERT_EQ(got.rc, 0) << got.log;
  // Db(1) is the testdb database just declared; the frontend has its own variable, frontendDB.
  EXPECT_EQ(Emit(Row("limits"), Db(1)), k.values);
}

// The text written back is a normal form, not a copy of the line. Each value starts with its
// position in braces, DNs are lowered in case and put in quotes, and a bare DN such as cn=x,dc=a
// gets the style dn.base. Limits after the first are set off by two spaces.
INSTANTIATE_TEST_SUITE_P(
    Texts, LimitsRules,
    ::testing::Values(
        RulesCase{"SubtreeThenUsers",
                  "limits dn.subtree=\"OU=People,DC=A\" size=10\n"
                  "limits users size.soft=20 size.hard=40 time=30\n",
                  {"{0}dn.subtree=\"ou=people,dc=a\" size=10",
                   "{1}users size.soft=20  size.hard=40  time=30"}},
        RulesCase{"TargetOneLevelWithPagedLimits",
                  "limits dn.this.onelevel=dc=a size.pr=5 size.prtotal=disabled\n",
                  {"{0}dn.this.onelevel=\"dc=a\" size.pr=5  size.prtotal=disabled"}},
        RulesCase{"AnonymousTimeOnly", "limits anonymous time.soft=5 time.hard=10\n",
                  {"{0}anonymous time.soft=5  time.hard=10"}},
        RulesCase{"RegexAndExactDn",
                  "limits dn.regex=\"^cn=.*,dc=a$\" size.unchecked=disabled\n"
                  "limits cn=x,dc=a size=unlimited\n",
                  {"{0}dn.regex=\"^cn=.*,dc=a$\" size.unchecked=disabled",
                   "{1}dn.base=\"cn=x,dc=a\" size=unlimited"}},
        // The rule starts from the database's own default set: size=2 keeps its time.
        RulesCase{"FromTheDatabaseDefaults", "timelimit 60\nlimits * size=2\n",
                  {"{0}* size=2  time=60"}},
        RulesCase{"None", "", {}}),
    vds_test::ByName());

TEST_F(ConfigTest, ARuleIsOneOfTheDatabaseNotOfTheFrontend) {
  ASSERT_EQ(Load("database testdb\nsuffix dc=a\nlimits users size=7\n"
                 "database testdb\nsuffix dc=b\n")
                .rc,
            0);
  // The rules are an array of pointers ended by null, and a database without rules has a null
  // array, so this must hold before an element is read.
  ASSERT_NE(Db(1)->be_limits, nullptr);
  EXPECT_EQ(Db(1)->be_limits[0]->lr_limits.ls_size_soft, 7);
  EXPECT_EQ(Db(1)->be_limits[1], nullptr);
  EXPECT_EQ(Db(2)->be_limits, nullptr);
  EXPECT_EQ(frontendDB->be_limits, nullptr);
}

TEST_F(ConfigTest, TheFrontendTakesRulesInItsOwnSection) {
  ASSERT_EQ(Load("database frontend\nlimits anonymous size=3\n").rc, 0);
  EXPECT_THAT(Emit(Row("limits"), frontendDB), ElementsAre("{0}anonymous size=3"));
}

// Deleting by position: -1 every rule, an index past the last refused, one rule left whole.
TEST_F(ConfigTest, RulesAreDeletedByPosition) {
  ASSERT_EQ(Load("database testdb\nsuffix dc=a\nlimits users size=1\nlimits anonymous size=2\n"
                 "limits * size=3\n"
                 "database testdb\nsuffix dc=b\nlimits users size=1\nlimits * size=3\n")
                .rc,
            0);
  BackendDB *be = Db(1);
  // Each deletion gets a fresh, zeroed context, so nothing is carried over from the call before;
  // the database and the position are all it sets.
  auto del = [&](int index) {
    ConfigContext c{};
    c.be = be;
    c.value_index = index;
    return config_del_vals(Row("limits"), &c);
  };
  // Three rules have positions 0 to 2, so 3 is refused and the list must come out unchanged.
  EXPECT_EQ(del(3), 1);
  EXPECT_THAT(Emit(Row("limits"), be), ElementsAre("{0}users size=1", "{1}anonymous size=2",
                                              "{2}* size=3"));
  // Removing a rule moves the later ones up: "* size=3" goes from {2} to {1}. That is why position
  // 2 is refused next and 1 deletes it.
  ASSERT_EQ(del(1), 0);
  EXPECT_THAT(Emit(Row("limits"), be), ElementsAre("{0}users size=1", "{1}* size=3"));
  EXPECT_EQ(del(2), 1);
  ASSERT_EQ(del(1), 0);
  EXPECT_THAT(Emit(Row("limits"), be), ElementsAre("{0}users size=1"));
  ASSERT_EQ(del(0), 0);
  // Deleting the last rule leaves a null array, the same state as a database that never had rules,
  // and a further deletion is refused.
  EXPECT_EQ(be->be_limits, nullptr);
  EXPECT_EQ(del(0), 1);

  be = Db(2);
  ASSERT_EQ(del(-1), 0);
  EXPECT_EQ(be->be_limits, nullptr);
  EXPECT_THAT(Emit(Row("limits"), be), ElementsAre());
}

// ---- sizelimit and timelimit ------------------------------------------------------------------

struct DefaultsCase {
  const char *name;
  const char *directive;
  LimitSet expected;
  std::vector<std::string> emitted;  // the row's values on the frontend
};

class DefaultLimits : public ConfigCases<DefaultsCase> {};

TEST_P(DefaultLimits, TakeNumbersAndTheWordsOfTheirPart) {
  const DefaultsCase &k = GetParam();
  Loaded got = Load(std::string(k.directive) + "\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  // The whole set is compared, so a size directive that disturbed a time limit, or the reverse,
  // would show too.
  EXPECT_EQ(SetText(frontendDB->be_def_limits), SetText(k.expected));
  const bool size = std::strncmp(k.directive, "size", 4) == 0;
  EXPECT_EQ(Emit(Row(size ? "sizelimit" : "timelimit"), frontendDB), k.emitted);
}

// In these sets -1 is unlimited, -2 is disabled, and a hard limit of 0 follows the soft one, as
// time.hard=soft shows. Words apply from left to right, and a plain number sets the soft limit and
// clears the hard one: size.hard=100 then 40 ends as 40/0. With no hard limit the value is written
// back as a bare number, otherwise as separate words. A value equal to the built-in default is not
// written at all.
INSTANTIATE_TEST_SUITE_P(
    Directives, DefaultLimits,
    ::testing::Values(
        DefaultsCase{"Number", "sizelimit 50", {3600, 0, 50, 0, -1, 0, 0, 0}, {"50"}},
        DefaultsCase{"HexNumber", "sizelimit 0x10", {3600, 0, 16, 0, -1, 0, 0, 0}, {"16"}},
        DefaultsCase{"SoftAndHard", "sizelimit size.soft=10 size.hard=20",
                     {3600, 0, 10, 20, -1, 0, 0, 0}, {" size.soft=10  size.hard=20"}},
        DefaultsCase{"NumberClearsTheHardLimit", "sizelimit size.hard=100 40",
                     {3600, 0, 40, 0, -1, 0, 0, 0}, {"40"}},
        DefaultsCase{"UncheckedAndPaged",
                     "sizelimit size.unchecked=1000 size.pr=noEstimate size.pr=20 "
                     "size.prtotal=disabled",
                     {3600, 0, 500, 0, 1000, 20, 1, -2},
                     {" size.unchecked=1000  size.pr=noEstimate  size.pr=20  "
                      "size.prtotal=disabled"}},
        DefaultsCase{"SizeBuiltInDefaultWritesNothing", "sizelimit size=500",
                     {3600, 0, 500, 0, -1, 0, 0, 0}, {}},
        DefaultsCase{"TimeUnlimited", "timelimit unlimited", {-1, 0, 500, 0, -1, 0, 0, 0},
                     {"unlimited"}},
        DefaultsCase{"TimeHardSoftThenSoft", "timelimit time.hard=soft time.soft=30",
                     {30, 0, 500, 0, -1, 0, 0, 0}, {"30"}},
        DefaultsCase{"TimeSoftAndHard", "timelimit time.soft=30 time.hard=unlimited",
                     {30, -1, 500, 0, -1, 0, 0, 0}, {" time.soft=30  time.hard=unlimited"}},
        // Keywords compare without case.
        DefaultsCase{"CaseOfTheKeyword", "timelimit TIME=7", {7, 0, 500, 0, -1, 0, 0, 0},
                     {"7"}}),
    vds_test::ByName());

TEST_F(ConfigTest, ADatabaseWritesBackOnlyWhatDiffersFromTheFrontend) {
  ASSERT_EQ(Load("sizelimit 50\ntimelimit 20\ndatabase testdb\nsuffix dc=a\n"
                 "sizelimit size.hard=80\ndatabase testdb\nsuffix dc=b\n")
                .rc,
            0);
  // The database took 20 and 50 from the frontend and added its own hard limit of 80; its emitted
  // value holds that hard limit alone.
  EXPECT_EQ(SetText(Db(1)->be_def_limits), SetText({20, 0, 50, 80, -1, 0, 0, 0}));
  EXPECT_THAT(Emit(Row("sizelimit"), Db(1)), ElementsAre(" size.hard=80"));
  EXPECT_THAT(Emit(Row("timelimit"), Db(1)), ElementsAre());
  EXPECT_THAT(Emit(Row("sizelimit"), Db(2)), ElementsAre());
  EXPECT_THAT(Emit(Row("sizelimit"), frontendDB), ElementsAre("50"));
}

// Deleting a database's default limits copies the frontend's; the frontend's own come back to
// the built-in values.
TEST_F(ConfigTest, DeletingDefaultLimitsRestoresTheirSource) {
  // On the database, size.pr=4 sets the paged size and 7 the soft limit, so both must be undone,
  // and the frontend's unchecked limit of 9 must be there afterwards.
  ASSERT_EQ(Load("sizelimit size.soft=50 size.unchecked=9\ntimelimit 20\n"
                 "database testdb\nsuffix dc=a\nsizelimit size.pr=4 7\ntimelimit time.hard=99\n")
                .rc,
            0);
  auto del = [&](const char *row, BackendDB *be) {
    ConfigContext c{};
    c.be = be;
    c.value_index = -1;
    return config_del_vals(Row(row), &c);
  };
  // The database goes first: its deletion copies what the frontend holds at that moment, and once
  // the frontend was reset, the 20, 50 and 9 expected below would be gone.
  ASSERT_EQ(del("sizelimit", Db(1)), 0);
  ASSERT_EQ(del("timelimit", Db(1)), 0);
  EXPECT_EQ(SetText(Db(1)->be_def_limits), SetText({20, 0, 50, 0, 9, 0, 0, 0}));
  ASSERT_EQ(del("sizelimit", frontendDB), 0);
  ASSERT_EQ(del("timelimit", frontendDB), 0);
  EXPECT_EQ(SetText(frontendDB->be_def_limits), SetText({3600, 0, 500, 0, -1, 0, 0, 0}));
}

// A change of the frontend's limits that comes through the configuration tree reaches the
// database entries that carry no value of the attribute; one that sets its own keeps it.
TEST_F(ConfigTest, AFrontendChangeThroughTheTreeReachesDatabasesWithoutTheirOwn) {
  ASSERT_EQ(Load("database testdb\nsuffix dc=a\ndatabase testdb\nsuffix dc=b\nsizelimit 5\n").rc,
            0);
  model_test::PoolEntry global, front, first, second;
  BervalArray none = nullptr;
  model_test::Values own({"5"});
  // The second database's entry gets the attribute to match its loaded limit of 5. The first
  // database's entry stays without one, so it is the one that should follow the frontend.
  ASSERT_EQ(attr_merge(second.get(), Ad("vdcSizeLimit"), own.get(), none), 0);
  ConfigEntryInfo g{}, f{}, d1{}, d2{};
  // The nodes point at one another, so all are declared before they are filled. The global node
  // has the frontend as its first child, and the two databases follow as siblings of the frontend.
  g = {nullptr, nullptr, &f, global.get(), CFT_GLOBAL, nullptr, nullptr, nullptr};
  f = {&g, &d1, nullptr, front.get(), CFT_DATABASE, nullptr, frontendDB, nullptr};
  d1 = {&g, &d2, nullptr, first.get(), CFT_DATABASE, nullptr, Db(1), nullptr};
  d2 = {&g, nullptr, nullptr, second.get(), CFT_DATABASE, nullptr, Db(2), nullptr};

  struct Change {
    Entry *entry;
    ConfigEntryInfo *node;
  };
  // A change may arrive at the global entry or at the frontend's own database entry, and both must
  // have the same effect.
  for (Change at : {Change{global.get(), &g}, Change{front.get(), &f}}) {
    // Undoes the 77 of the first round, which would otherwise let the second pass without any
    // change being made.
    Db(1)->be_def_limits.ls_size_soft = 500;
    // Ties the entry to its node in the tree for this call. It is cleared afterwards, so the entry
    // keeps no pointer to a node that is a local of this test.
    at.entry->e_private = at.node;
    ConfigContext *c = new_config_args(nullptr, nullptr, 0, 0, nullptr);
    init_config_argv(c);
    // The arguments are built as for a configuration line, with the attribute name in slot 0 and
    // the value after it.
    char name[] = "vdcSizeLimit", word[] = "size.soft=77";
    config_push_arg(c, name);
    config_push_arg(c, word);
    c->be = frontendDB;
    c->entry = at.entry;
    EXPECT_EQ(config_add_vals(Row("sizelimit"), c), 0) << c->reply.msg;
    // The argument array is reached through c, so it is freed before c is given up.
    ch_free(c->argv);
    config_free_args(c);
    at.entry->e_private = nullptr;
    EXPECT_EQ(frontendDB->be_def_limits.ls_size_soft, 77);
    EXPECT_EQ(Db(1)->be_def_limits.ls_size_soft, 77) << (at.node == &g ? "global" : "frontend");
    EXPECT_EQ(Db(2)->be_def_limits.ls_size_soft, 5);
  }
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(ConfigTest, LimitsOutsideADatabaseAreRefused) {
  // With no database line before it, the rule belongs to no database. In a frontend section the
  // same directive is accepted, as tested above.
  Loaded got = Load("limits users size=1\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr("keyword <limits> only allowed within database declaration"));
}

}  // namespace
}  // namespace config_test
