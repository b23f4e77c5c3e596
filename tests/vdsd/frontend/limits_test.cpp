// The limits directive (rules and limit words, written back), the choice of a rule for a
// requester, and the check that turns a search's requested limits and paged-results request
// into the limits the database enforces.
#include <climits>
#include <string>
#include <vector>

#include "base/log.h"
#include "case_name.h"
#include "core/paged_results_state.h"
#include "frontend/limits.h"
#include "frontend_fixture.h"

namespace frontend_test {
namespace {

using vds_test::CaseName;

// Follows the limits directive from its text to its effect on a search. Parse feeds words to the
// directive on a test database, where the resulting rules stay in the order they were added; the
// tests then inspect a rule, write it back as text, let a requester and target choose one, or
// apply it to a search's requested limits. Tables of cases drive most of this. A limit set is
// written as time soft and hard, size soft and hard, unchecked size, page size, no-estimate flag
// and paged total, the order that SetText prints as well.
constexpr LimitSet kDefaults = {3600, 0, 500, 0, -1, 0, 0, 0};

// Compares field by field, so a field added to LimitSet has to be added here and in SetText, or a
// difference in it would go unnoticed.
bool SameSet(const LimitSet &a, const LimitSet &b) {
  return a.ls_time_soft == b.ls_time_soft && a.ls_time_hard == b.ls_time_hard &&
         a.ls_size_soft == b.ls_size_soft && a.ls_size_hard == b.ls_size_hard &&
         a.ls_size_unchecked == b.ls_size_unchecked && a.ls_paged_size == b.ls_paged_size &&
         a.ls_paged_noestimate == b.ls_paged_noestimate && a.ls_paged_total == b.ls_paged_total;
}

std::string SetText(const LimitSet &l) {
  return std::to_string(l.ls_time_soft) + "/" + std::to_string(l.ls_time_hard) + " " +
         std::to_string(l.ls_size_soft) + "/" + std::to_string(l.ls_size_hard) + " u" +
         std::to_string(l.ls_size_unchecked) + " pr" + std::to_string(l.ls_paged_size) + " ne" +
         std::to_string(l.ls_paged_noestimate) + " prt" + std::to_string(l.ls_paged_total);
}

class LimitsTest : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    db_ = AddDb("o=org");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_NE(db_, nullptr);
  }

  // Runs the limits directive on the test database: its result, with the log in *log.
  int Parse(std::vector<std::string> words, std::string *log = nullptr) {
    // The words are taken by value, so argv can point at writable strings that live until the call
    // returns. The closing null pointer is not counted, because argc comes from words.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int saved = vds_debug;
    vds_debug = VDS_LOG_ANY;
    ::testing::internal::CaptureStderr();
    const int rc = limits_parse(db_, "test.conf", 7, static_cast<int>(words.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStderr();
    vds_debug = saved;
    if (log != nullptr) *log = out;
    return rc;
  }

  // The array pointer is null until a first rule is added, so a refused first rule shows up as a
  // null Rule(0).
  LimitsRule *Rule(int i) { return db_->be_limits != nullptr ? db_->be_limits[i] : nullptr; }

  BackendDB *db_ = nullptr;
};

// ---- Limit words ---------------------------------------------------------------------------------

struct WordsCase {
  std::vector<std::string> words;
  LimitSet expected;
};

class LimitWords : public LimitsTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(LimitWords, AreAppliedInOrderAndAdjusted) {
  std::vector<std::string> argv = {"limits", "users"};
  for (const std::string &w : GetParam().words) argv.push_back(w);
  ASSERT_EQ(Parse(argv), 0);
  ASSERT_NE(Rule(0), nullptr);
  EXPECT_TRUE(SameSet(Rule(0)->lr_limits, GetParam().expected))
      << SetText(Rule(0)->lr_limits) << " != " << SetText(GetParam().expected);
}

// In these sets -1 is unlimited, a hard limit of 0 means the soft one holds, and -2 is a disabled
// paged total. A plain size sets the soft limit and resets the hard one, so size.hard=20 followed
// by size=5 ends as 5 and 0. A page size above the paged total is lowered to it: 50 with a total
// of 20 ends as 20. The noEstimate word and a page size are kept side by side, as 1 and 50.
INSTANTIATE_TEST_SUITE_P(
    Words, LimitWords,
    ::testing::Values(
        WordsCase{{"size=10"}, {3600, 0, 10, 0, -1, 0, 0, 0}},
        WordsCase{{"SIZE.soft=none", "time=unlimited"}, {-1, 0, -1, 0, -1, 0, 0, 0}},
        // A hard limit below the soft one is raised to it, in either order of the words.
        WordsCase{{"size.hard=100", "size.soft=200"}, {3600, 0, 200, 200, -1, 0, 0, 0}},
        WordsCase{{"size.soft=unlimited", "size.hard=50"}, {3600, 0, -1, -1, -1, 0, 0, 0}},
        WordsCase{{"size.hard=soft", "time.hard=soft"}, {3600, 0, 500, 0, -1, 0, 0, 0}},
        WordsCase{{"time.soft=10", "time.hard=20"}, {10, 20, 500, 0, -1, 0, 0, 0}},
        WordsCase{{"size.hard=20", "size=5"}, {3600, 0, 5, 0, -1, 0, 0, 0}},
        WordsCase{{"size.unchecked=disabled"}, {3600, 0, 500, 0, 0, 0, 0, 0}},
        WordsCase{{"size.unchecked=1000"}, {3600, 0, 500, 0, 1000, 0, 0, 0}},
        WordsCase{{"size.pr=noEstimate", "size.pr=50"}, {3600, 0, 500, 0, -1, 50, 1, 0}},
        WordsCase{{"size.pr=50", "size.prtotal=20"}, {3600, 0, 500, 0, -1, 20, 0, 20}},
        WordsCase{{"size.prtotal=disabled"}, {3600, 0, 500, 0, -1, 0, 0, -2}},
        WordsCase{{"size.prtotal=100", "size.prtotal=hard"}, {3600, 0, 500, 0, -1, 0, 0, 0}},
        // Words about neither time nor size are ignored.
        WordsCase{{"other=1", "size=7"}, {3600, 0, 7, 0, -1, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<WordsCase> &info) {
      std::string name;
      for (const std::string &w : info.param.words) name += w + " ";
      return CaseName(name);
    });

TEST_F(LimitsTest, RuleStartsFromTheDatabaseDefaults) {
  // Changed before the directive runs, because a rule takes its starting values when it is parsed:
  // the size stays 42 and time=5 replaces only the soft time.
  db_->be_def_limits.ls_size_soft = 42;
  ASSERT_EQ(Parse({"limits", "anonymous", "time=5"}), 0);
  EXPECT_EQ(Rule(0)->lr_limits.ls_size_soft, 42);
  EXPECT_EQ(Rule(0)->lr_limits.ls_time_soft, 5);
}

struct BadWordCase {
  std::string word;
};
class BadLimitWords : public LimitsTest, public ::testing::WithParamInterface<BadWordCase> {};

TEST_P(BadLimitWords, AreRefusedWithTheirText) {
  std::string log;
  // A bad limit word gives 1, where a bad who-part gives -1. The who-part is valid here, yet no
  // rule may be left behind.
  EXPECT_EQ(Parse({"limits", "users", GetParam().word}, &log), 1);
  EXPECT_NE(log.find("test.conf : line 7: unknown limit values \"" + GetParam().word +
                     "\" in \"limits <pattern> <limits>\" line.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Rule(0), nullptr);
}

// Which values are accepted depends on the limit: soft is good for size.hard but not for
// size.unchecked, and pr belongs to size but not to time. A number below -1 and an empty value are
// refused too.
INSTANTIATE_TEST_SUITE_P(Words, BadLimitWords,
                         ::testing::Values(BadWordCase{"size=-2"}, BadWordCase{"size=ten"},
                                           BadWordCase{"size.big=1"}, BadWordCase{"time.pr=1"},
                                           BadWordCase{"sizex"}, BadWordCase{"time.hard="},
                                           BadWordCase{"size.unchecked=soft"}),
                         [](const ::testing::TestParamInfo<BadWordCase> &info) {
                           return CaseName(info.param.word);
                         });

// ---- Who-parts -------------------------------------------------------------------------------------

struct WhoCase {
  std::string who;
  int rc;
  std::uint32_t flags;   // of the added rule, when rc is 0
  std::string pattern;   // of the added rule
  std::string log;       // a text the log must hold, or empty
};

class WhoParts : public LimitsTest, public ::testing::WithParamInterface<WhoCase> {};

TEST_P(WhoParts, GiveStyleTypeAndPattern) {
  const WhoCase &c = GetParam();
  std::string log;
  ASSERT_EQ(Parse({"limits", c.who, "size=1"}, &log), c.rc) << log;
  if (!c.log.empty()) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // A refused line adds no rule, so the flags and pattern columns of such rows are not looked at.
  if (c.rc != 0) {
    EXPECT_EQ(Rule(0), nullptr);
    return;
  }
  ASSERT_NE(Rule(0), nullptr);
  EXPECT_EQ(Rule(0)->lr_flags, c.flags);
  // A null bv_val is read as the empty pattern, which is what the rows for *, anonymous and users
  // expect.
  EXPECT_EQ(std::string(Rule(0)->lr_pattern.bv_val != nullptr ? Rule(0)->lr_pattern.bv_val : "",
                        Rule(0)->lr_pattern.bv_len),
            c.pattern);
}

constexpr const char *kDnModifier =
    "test.conf : line 7: unknown DN modifier in \"dn[.{this|self}][.{exact|base|onelevel|"
    "subtree|children|regex|anonymous}]=<pattern>\" in \"limits <pattern> <limits>\" line.\n";
// Expected when the style is known but no equals sign follows, as in dn.exact alone. The row
// dn.foo=o=org does have the sign but fails on its style, so it gets the modifier message instead.
constexpr const char *kDnMissingEq =
    "test.conf : line 7: missing '=' in \"dn[.{this|self}][.{exact|base|onelevel|subtree|"
    "children|regex|anonymous}]=<pattern>\" in \"limits <pattern> <limits>\" line.\n";
constexpr const char *kGroupMissingEq =
    "test.conf : line 7: missing '=' in \"group[/objectClass[/attributeType]]=<pattern>\" in "
    "\"limits <pattern> <limits>\" line.\n";

// A pattern that covers everyone is reduced: dn.regex=.* and dn.exact=* both become the any rule
// with no pattern. DNs are stored normalized, CN=A,O=Org as cn=a,o=org, while an expression keeps
// its text. A bare DN counts as exact. The word self adds no flag because the requester is the
// default subject, whereas this and group each add a type bit. The deprecated styles one and sub
// still succeed and only log a message.
INSTANTIATE_TEST_SUITE_P(
    Who, WhoParts,
    ::testing::Values(
        WhoCase{"*", 0, VDS_LIMITS_ANY, "", ""},
        WhoCase{"Anonymous", 0, VDS_LIMITS_ANONYMOUS, "", ""},
        WhoCase{"USERS", 0, VDS_LIMITS_USERS, "", ""},
        WhoCase{"dn=CN=A,O=Org", 0, VDS_LIMITS_EXACT, "cn=a,o=org", ""},
        WhoCase{"dn.base=o=org", 0, VDS_LIMITS_EXACT, "o=org", ""},
        WhoCase{"dn.self.subtree=ou=people,o=org", 0, VDS_LIMITS_SUBTREE, "ou=people,o=org", ""},
        WhoCase{"dn.this.children=o=org", 0, VDS_LIMITS_CHILDREN | VDS_LIMITS_TYPE_THIS, "o=org",
                ""},
        WhoCase{"dn.onelevel=o=org", 0, VDS_LIMITS_ONE, "o=org", ""},
        WhoCase{"dn.one=o=org", 0, VDS_LIMITS_ONE, "o=org",
                "test.conf : line 7: deprecated \"one\" style \"limits <pattern> <limits>\" "
                "line; use \"onelevel\" instead.\n"},
        WhoCase{"dn.sub=o=org", 0, VDS_LIMITS_SUBTREE, "o=org",
                "test.conf : line 7: deprecated \"sub\" style \"limits <pattern> <limits>\" "
                "line; use \"subtree\" instead.\n"},
        WhoCase{"dn.regex=^cn=.*,o=org$", 0, VDS_LIMITS_REGEX, "^cn=.*,o=org$", ""},
        WhoCase{"dn.regex=.*", 0, VDS_LIMITS_ANY, "", ""},
        WhoCase{"dn.exact=*", 0, VDS_LIMITS_ANY, "", ""},
        WhoCase{"dn.anonymous", 0, VDS_LIMITS_ANONYMOUS, "", ""},
        WhoCase{"cn=Plain,o=org", 0, VDS_LIMITS_EXACT, "cn=plain,o=org", ""},
        WhoCase{"group=cn=admins,o=org", 0, VDS_LIMITS_EXACT | VDS_LIMITS_TYPE_GROUP,
                "cn=admins,o=org", ""},
        WhoCase{"dn.foo=o=org", -1, 0, "", kDnModifier},
        WhoCase{"dn.this.anonymous", -1, 0, "", kDnModifier},
        WhoCase{"dn.exact", -1, 0, "", kDnMissingEq},
        WhoCase{"dn.exact=not a dn", -1, 0, "", "unable to add limit"},
        WhoCase{"dn.regex=(", -1, 0, "", "unable to add limit"},
        WhoCase{"groupX=cn=g", -1, 0, "", kGroupMissingEq},
        WhoCase{"group/groupOfNames", -1, 0, "", kGroupMissingEq},
        WhoCase{"group/noSuchClass=cn=g", -1, 0, "", "unknown objectClass"}),
    [](const ::testing::TestParamInfo<WhoCase> &info) {
      return CaseName(info.param.who, static_cast<int>(info.index));
    });

TEST_F(LimitsTest, MissingArgumentsAreRefused) {
  std::string log;
  // The who-part alone is not enough; at least one limit word must follow it, and the result is -1
  // rather than the 1 of a bad limit word.
  EXPECT_EQ(Parse({"limits", "users"}, &log), -1);
  EXPECT_NE(log.find("test.conf : line 7: missing arg(s) in \"limits <pattern> <limits>\" "
                     "line.\n"),
            std::string::npos)
      << log;
}

TEST_F(LimitsTest, OnlyOneRuleEachForAnonymousUsersAndAny) {
  // The three rules are added to one database, so they do not exclude each other; only a second
  // rule of the same kind is refused.
  for (const char *who : {"anonymous", "users", "*"}) {
    std::string log;
    ASSERT_EQ(Parse({"limits", who, "size=1"}), 0) << who;
    EXPECT_EQ(Parse({"limits", who, "size=2"}, &log), -1) << who;
    EXPECT_NE(log.find("test.conf : line 7: unable to add limit in \"limits <pattern> "
                       "<limits>\" line.\n"),
              std::string::npos)
        << log;
  }
  // Rules with a DN pattern are not held to be unique, so even an identical who-part is accepted
  // twice.
  EXPECT_EQ(Parse({"limits", "dn=cn=x,o=org", "size=1"}), 0);
  EXPECT_EQ(Parse({"limits", "dn=cn=x,o=org", "size=2"}), 0);
}

// ---- Writing rules back ----------------------------------------------------------------------------

struct UnparseCase {
  std::vector<std::string> words;
  std::string text;
};
class UnparseRules : public LimitsTest, public ::testing::WithParamInterface<UnparseCase> {};

TEST_P(UnparseRules, WriteWhoAndLimits) {
  std::vector<std::string> argv = {"limits"};
  for (const std::string &w : GetParam().words) argv.push_back(w);
  ASSERT_EQ(Parse(argv), 0);
  char buf[512];
  // The test owns the buffer and passes its capacity separately. The length comes back in bv_len,
  // so the text is read by length and not up to a terminator.
  berval bv{0, buf};
  ASSERT_EQ(limits_unparse(Rule(0), &bv, sizeof buf), 0);
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), GetParam().text);
}

// The text is made from the stored rule, not from the words typed, so OU=People returns in lower
// case and in quotes, and a bare DN returns as dn.base. A hard limit of 0 lets the short form
// size=10 stand for the pair, while a hard limit of its own splits it into size.soft and
// size.hard. One space follows the who-part and two stand between limits.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnparseRules,
    ::testing::Values(
        UnparseCase{{"users", "size=10"}, "users size=10"},
        UnparseCase{{"*", "size.soft=10", "size.hard=20", "time=30"},
                    "* size.soft=10  size.hard=20  time=30"},
        UnparseCase{{"dn.subtree=OU=People,O=Org", "size=unlimited"},
                    "dn.subtree=\"ou=people,o=org\" size=unlimited"},
        UnparseCase{{"dn.this.onelevel=o=org", "size.unchecked=disabled", "size.pr=noEstimate",
                     "size.pr=5", "size.prtotal=disabled"},
                    "dn.this.onelevel=\"o=org\" size.unchecked=disabled  size.pr=noEstimate  "
                    "size.pr=5  size.prtotal=disabled"},
        UnparseCase{{"cn=x,o=org", "time.soft=5", "time.hard=10"},
                    "dn.base=\"cn=x,o=org\" time.soft=5  time.hard=10"},
        UnparseCase{{"group/groupOfNames/member=cn=g,o=org", "size=3"},
                    "group/groupOfNames/member=\"cn=g,o=org\" size=3"},
        // The database default values (the frontend's) are not written.
        UnparseCase{{"anonymous", "size=500", "time=3600"}, "anonymous"}),
    [](const ::testing::TestParamInfo<UnparseCase> &info) {
      std::string name;
      for (const std::string &w : info.param.words) name += w + " ";
      return CaseName(name);
    });

TEST_F(LimitsTest, UnparseOneOfTheFrontendsDefaultsWritesNothing) {
  char buf[64] = "untouched";
  // The length starts at 9, that of "untouched", as if text were already there; if it is still 9
  // afterwards, nothing was appended.
  berval bv{9, buf};
  ASSERT_EQ(limits_unparse_one(&frontendDB->be_def_limits, VDS_LIMIT_SIZE | VDS_LIMIT_TIME, &bv,
                               sizeof buf),
            0);
  EXPECT_EQ(bv.bv_len, 9u);
}

TEST_F(LimitsTest, UnparseOneOfASizeAloneHasNoPrefix) {
  LimitSet l = kDefaults;
  l.ls_size_soft = 25;
  char buf[64];
  berval bv{0, buf};
  // With only the size asked for, the value comes out bare as 25, where a whole rule would say
  // size=25.
  ASSERT_EQ(limits_unparse_one(&l, VDS_LIMIT_SIZE, &bv, sizeof buf), 0);
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), "25");
}

// A set whose soft size is the built-in 500 while the frontend has another keeps it: left out,
// it would be read back as the frontend's value.
TEST_F(LimitsTest, UnparseOneKeepsTheBuiltInSizeWhenTheFrontendDiffers) {
  frontendDB->be_def_limits.ls_size_soft = 1000;
  LimitSet l = kDefaults;
  char buf[64];
  berval bv{0, buf};
  ASSERT_EQ(limits_unparse_one(&l, VDS_LIMIT_SIZE, &bv, sizeof buf), 0);
  EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), "500");
  l.ls_size_soft = 1000;
  // Starts again at length 0 and marks the first byte, so that both the length and the buffer can
  // be seen to stay as they were.
  bv = berval{0, buf};
  char before = buf[0] = 'x';
  ASSERT_EQ(limits_unparse_one(&l, VDS_LIMIT_SIZE, &bv, sizeof buf), 0);
  EXPECT_EQ(bv.bv_len, 0u);
  EXPECT_EQ(buf[0], before);
}

TEST_F(LimitsTest, UnparseRefusesTextThatDoesNotFit) {
  ASSERT_EQ(Parse({"limits", "dn.subtree=ou=people,o=org", "size=10"}), 0);
  char buf[64];
  berval bv{0, buf};
  // The whole text takes 36 characters: 28 for dn.subtree="ou=people,o=org" and 8 for the space
  // and size=10. A capacity of 10 is too small for the who-part, while 30 holds the who-part but
  // not the limit after it, so both places that can run out of room are reached.
  EXPECT_EQ(limits_unparse(Rule(0), &bv, 10), -1);
  EXPECT_EQ(limits_unparse(Rule(0), &bv, 30), -1);
  berval none{0, nullptr};
  // A berval without a buffer is refused whatever capacity is claimed for it.
  EXPECT_EQ(limits_unparse(Rule(0), &none, sizeof buf), -1);
  // The same berval is used again after two refusals, so a failed attempt must not keep a later
  // one with enough room from succeeding.
  EXPECT_EQ(limits_unparse(Rule(0), &bv, sizeof buf), 0);
}

// ---- Choosing a rule -------------------------------------------------------------------------------

class LimitsGet : public LimitsTest {
 protected:
  // The size soft value chosen for the requester and target.
  int Chosen(const char *self, const char *target) {
    OperationBuffer buf{};
    Operation *o = &buf.ob_op;
    o->o_hdr = &buf.ob_hdr;
    o->o_controls = buf.ob_controls;
    o->o_bd = db_;
    o->o_authz.sai_ndn = berval{std::strlen(self), const_cast<char *>(self)};
    o->o_req_ndn = berval{std::strlen(target), const_cast<char *>(target)};
    LimitSet *chosen = nullptr;
    EXPECT_EQ(limits_get(o, &chosen), 0);
    // The value -100 marks that no set was chosen; no limit used in these tests has it, so it
    // cannot be taken for a real one such as -1.
    return chosen != nullptr ? chosen->ls_size_soft : -100;
  }
};

TEST_F(LimitsGet, SubtreeBeforeUsersAndAnonymousGetsTheDefault) {
  ASSERT_EQ(Parse({"limits", "dn.subtree=ou=people,o=org", "size=10"}), 0);
  ASSERT_EQ(Parse({"limits", "users", "size=20"}), 0);
  EXPECT_EQ(Chosen("uid=a,ou=people,o=org", "o=org"), 10);
  // A subtree includes its own base, so the DN of the pattern itself gets 10 as well.
  EXPECT_EQ(Chosen("ou=people,o=org", "o=org"), 10);
  EXPECT_EQ(Chosen("uid=a,ou=staff,o=org", "o=org"), 20);
  // This DN ends in the same characters as the pattern, but the match would begin in the middle of
  // an attribute name. Only whole name components count, so the users rule gives 20.
  EXPECT_EQ(Chosen("uid=a,xou=people,o=org", "o=org"), 20);
  // An empty requester is neither in the subtree nor a user, which leaves the 500 of the database
  // defaults.
  EXPECT_EQ(Chosen("", "o=org"), 500);
}

// Each requester matches at most one of the four rules, so the number returned tells which style
// matched, and 500 tells that none did.
TEST_F(LimitsGet, StylesMatchTheirDns) {
  ASSERT_EQ(Parse({"limits", "dn.onelevel=o=org", "size=1"}), 0);
  ASSERT_EQ(Parse({"limits", "dn.children=ou=a,o=org", "size=2"}), 0);
  ASSERT_EQ(Parse({"limits", "dn.exact=ou=b,o=org", "size=3"}), 0);
  ASSERT_EQ(Parse({"limits", "dn.regex=^uid=[0-9]+,", "size=4"}), 0);
  EXPECT_EQ(Chosen("ou=x,o=org", ""), 1);
  EXPECT_EQ(Chosen("uid=1,ou=x,o=org", ""), 4);  // two levels down: not one level
  // The one-level style leaves out its base, unlike a subtree.
  EXPECT_EQ(Chosen("o=org", ""), 500);
  EXPECT_EQ(Chosen("cn=y,ou=a,o=org", ""), 2);
  // The exact style does not reach below ou=b, and uid=x has no digits for the expression, so no
  // rule applies.
  EXPECT_EQ(Chosen("uid=x,ou=b,o=org", ""), 500);
  EXPECT_EQ(Chosen("UID=12,ou=z,ou=b,o=org", ""), 4);  // case-insensitive expression
}

TEST_F(LimitsGet, ThisRulesTestTheTargetAndOnlyTheEmptyDnMatchesAnEmptySubtree) {
  ASSERT_EQ(Parse({"limits", "dn.this.subtree=", "size=7"}), 0);
  ASSERT_EQ(Parse({"limits", "dn.this.exact=o=org", "size=8"}), 0);
  // The requester stays the same in three of these lookups while the answer goes from 7 to 8 to
  // 500, since rules of the this type look at the target alone.
  EXPECT_EQ(Chosen("cn=x,o=org", ""), 7);
  EXPECT_EQ(Chosen("", ""), 7);
  EXPECT_EQ(Chosen("cn=x,o=org", "o=org"), 8);
  // An empty subtree pattern might be expected to cover the whole tree, but here it matches only
  // an empty target. This one is not equal to o=org either, so the default applies.
  EXPECT_EQ(Chosen("cn=x,o=org", "ou=a,o=org"), 500);
}

TEST_F(LimitsGet, RulesAreTriedInOrder) {
  ASSERT_EQ(Parse({"limits", "*", "size=30"}), 0);
  ASSERT_EQ(Parse({"limits", "anonymous", "size=40"}), 0);
  // The any rule was added first and also matches an empty requester, so the anonymous rule behind
  // it is not reached and 40 does not appear.
  EXPECT_EQ(Chosen("", ""), 30);
  EXPECT_EQ(Chosen("cn=x,o=org", ""), 30);
}

TEST_F(LimitsGet, AnonymousMatchesOnlyTheEmptyRequester) {
  ASSERT_EQ(Parse({"limits", "anonymous", "size=40"}), 0);
  ASSERT_EQ(Parse({"limits", "users", "size=50"}), 0);
  EXPECT_EQ(Chosen("", "o=org"), 40);
  EXPECT_EQ(Chosen("cn=x,o=org", "o=org"), 50);
}

// ---- Applying limits to a search -------------------------------------------------------------------

struct CheckCase {
  const char *name;
  std::vector<std::string> words;  // of a users rule; none: the database defaults
  int size, time;                  // requested
  bool paged;
  int page_size, count;  // paged state
  int result;            // of limits_check
  int size_after, time_after;
  int err;               // of a sent refusal, or -1 when nothing was sent
  const char *text;
};

class LimitsCheck : public LimitsTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  void SetUp() override {
    LimitsTest::SetUp();
    // Registration stores the control's id in vds_cids.sc_pagedResults. The tests index the
    // operation's flag and control arrays with it, so it has to be set before they run.
    ASSERT_EQ(register_supported_control2("1.2.840.113556.1.4.319", VDS_USE_SEARCH | VDS_USE_READ,
                                          nullptr, nullptr, 0, &vds_cids.sc_pagedResults),
              0);
  }
};

TEST_P(LimitsCheck, GivesTheDatabaseItsLimits) {
  const CheckCase &c = GetParam();
  // Without words no rule is added and the database defaults of 3600 and 500 apply. With words the
  // rule is for users, which the non-empty requester DN set below matches.
  if (!c.words.empty()) {
    std::vector<std::string> argv = {"limits", "users"};
    for (const std::string &w : c.words) argv.push_back(w);
    ASSERT_EQ(Parse(argv), 0);
  }
  OperationBuffer buf{};
  Operation *o = &buf.ob_op;
  o->o_hdr = &buf.ob_hdr;
  o->o_controls = buf.ob_controls;
  // A refusal is sent through this connection's result slot, which is how it ends up in sent().
  buf.ob_hdr.oh_conn = &conn_;
  o->o_tag = LDAP_REQ_SEARCH;
  o->o_bd = db_;
  o->o_authz.sai_ndn = Bv("cn=user,o=org");
  o->ors_size_limit = c.size;
  o->ors_time_limit = c.time;
  PagedResultsState ps{};
  ps.ps_size = c.page_size;
  ps.ps_count = c.count;
  if (c.paged) {
    // A paged search needs both entries at the same id: the flag that says the control is in force
    // and the state that carries the page size and the count so far. The state is a local, so it
    // must outlive the check.
    o->o_ctrl_flags[vds_cids.sc_pagedResults] = VDS_CONTROL_CRITICAL;
    o->o_controls[vds_cids.sc_pagedResults] = &ps;
  }
  Reply rs{};
  EXPECT_EQ(limits_check(o, &rs), c.result);
  EXPECT_EQ(o->ors_size_limit, c.size_after);
  EXPECT_EQ(o->ors_time_limit, c.time_after);
  if (c.err < 0) {
    EXPECT_TRUE(sent().empty());
  } else {
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].err, c.err);
    EXPECT_EQ(sent()[0].text, c.text);
    // After a refusal the reply is expected to be clean again, so a caller learns of the refusal
    // from the result -1 and not from rs.
    EXPECT_EQ(rs.sr_err, 0);
    EXPECT_EQ(rs.sr_text, nullptr);
  }
}

// For paged searches the entries already returned are taken off: 500 - 100 leaves 400, and 30 - 4
// leaves 26 under an unlimited total. With a total of 20 and 15 asked, the smaller number counts,
// so 15 - 10 leaves 5. A request of INT_MAX is cut to the total of 50. An allowed page size of 5
// with no size asked gives 6, one more than the page. Refused rows keep the size as requested but
// already show the time limit of 3600, so the time is settled before the size is refused.
INSTANTIATE_TEST_SUITE_P(
    Searches, LimitsCheck,
    ::testing::Values(
        CheckCase{"no limit asked gets the soft ones", {}, 0, 0, false, 0, 0, 0, 500, 3600, -1, ""},
        CheckCase{"above soft without hard gets soft", {}, 1000, 7200, false, 0, 0, 0, 500, 3600,
                  -1, ""},
        CheckCase{"below soft stands", {}, 10, 5, false, 0, 0, 0, 10, 5, -1, ""},
        CheckCase{"hard unlimited lets any stand", {"size.hard=unlimited", "time.hard=unlimited"},
                  1000, 9000, false, 0, 0, 0, 1000, 9000, -1, ""},
        CheckCase{"above hard is lowered to it", {"size.soft=10", "size.hard=100"}, 200, 0, false,
                  0, 0, 0, 100, 3600, -1, ""},
        CheckCase{"soft unlimited", {"size=unlimited"}, 0, 0, false, 0, 0, 0, -1, 3600, -1, ""},
        CheckCase{"internal search asking for no limits", {}, -1, -1, false, 0, 0, 0, -1, -1, -1,
                  ""},
        CheckCase{"unchecked disabled refuses", {"size.unchecked=disabled"}, 0, 0, false, 0, 0, -1,
                  0, 3600, 11, ""},
        CheckCase{"paged not allowed", {"size.prtotal=disabled"}, 0, 0, true, 10, 0, -1, 0, 3600,
                  11, "pagedResults control not allowed"},
        CheckCase{"page size above the allowed", {"size.pr=50"}, 0, 0, true, 100, 0, -1, 0, 3600,
                  11, "illegal pagedResults page size"},
        CheckCase{"paged under the soft size", {}, 0, 0, true, 10, 0, 0, 500, 3600, -1, ""},
        CheckCase{"paged with pages gone", {}, 0, 0, true, 10, 100, 0, 400, 3600, -1, ""},
        CheckCase{"paged asking beyond the allowed page", {"size.pr=5"}, 15, 0, true, 5, 0, -1,
                  15, 3600, 11, ""},
        CheckCase{"paged total leaves the rest", {"size.prtotal=20"}, 15, 0, true, 5, 10, 0, 5,
                  3600, -1, ""},
        CheckCase{"paged with allowed page size", {"size.pr=5"}, 0, 0, true, 5, 0, 0, 6, 3600, -1,
                  ""},
        CheckCase{"paged total unlimited", {"size.prtotal=unlimited"}, 30, 0, true, 5, 4, 0, 26,
                  3600, -1, ""},
        CheckCase{"paged total unlimited no limit", {"size.prtotal=unlimited"}, 0, 0, true, 5, 4,
                  0, -1, 3600, -1, ""},
        CheckCase{"paged maximum request", {"size.prtotal=50"}, INT_MAX, 0, true, 5, 0, 0, 50,
                  3600, -1, ""}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return CaseName(info.param.name); });

TEST_F(LimitsCheck, RootDnIsUnlimitedAndPagedSearchesCountDown) {
  // Making the requester's DN the root DN of this database is what lifts the limits; no rule is
  // parsed for it.
  ber_str2bv("cn=root,o=org", 0, 1, &db_->be_rootndn);
  OperationBuffer buf{};
  Operation *o = &buf.ob_op;
  o->o_hdr = &buf.ob_hdr;
  o->o_controls = buf.ob_controls;
  o->o_tag = LDAP_REQ_SEARCH;
  o->o_bd = db_;
  o->o_authz.sai_ndn = Bv("cn=root,o=org");
  Reply rs{};
  EXPECT_EQ(limits_check(o, &rs), 0);
  EXPECT_EQ(o->ors_size_limit, -1);
  EXPECT_EQ(o->ors_time_limit, -1);
  // No limit set is attached for the root DN, so code that reads ors_limit has to allow for null.
  EXPECT_EQ(o->ors_limit, nullptr);

  PagedResultsState ps{};
  ps.ps_size = 2;
  ps.ps_count = 4;
  o->o_ctrl_flags[vds_cids.sc_pagedResults] = VDS_CONTROL_NONCRITICAL;
  o->o_controls[vds_cids.sc_pagedResults] = &ps;
  // Set again because the first check replaced both limits with -1.
  o->ors_size_limit = 10;
  o->ors_time_limit = 0;
  EXPECT_EQ(limits_check(o, &rs), 0);
  // Even the root DN's paged search counts down: 10 asked less the 4 already returned leaves 6.
  EXPECT_EQ(o->ors_size_limit, 6);
  // With 3 asked and 4 already returned, the subtraction gives -1, which would mean unlimited. The
  // result must stop at 0 instead.
  o->ors_size_limit = 3;
  EXPECT_EQ(limits_check(o, &rs), 0);
  EXPECT_EQ(o->ors_size_limit, 0);
  // An ignored control (the whole result fits one page) is no paged search.
  o->o_ctrl_flags[vds_cids.sc_pagedResults] = VDS_CONTROL_IGNORED;
  // The previous check left 0 here, so the request is made anew. The count of 4 is still in the
  // state but must not be taken off, and 10 stays 10.
  o->ors_size_limit = 10;
  EXPECT_EQ(limits_check(o, &rs), 0);
  EXPECT_EQ(o->ors_size_limit, 10);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace frontend_test
