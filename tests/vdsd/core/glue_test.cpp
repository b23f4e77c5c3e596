// The glue of subordinate databases: attaching subordinates, routing, searches of every scope
// across a superior with two subordinates, and paged searches continuing across them.
#include "core/glue.h"

#include <string>
#include <vector>

#include "glue_fixture.h"

namespace core_test {
namespace {

TEST_F(GlueTest, AttachPutsTheGlueOnTheSuperiorWithNodesInReverseDeclarationOrder) {
  BuildTree();
  EXPECT_TRUE(overlay_is_inst(sup_, "glue"));
  EXPECT_NE(sup_->be_flags & VDS_DBFLAG_GLUE_INSTANCE, 0u);
  for (BackendDB *sub : {a_, b_}) {
    EXPECT_NE(sub->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE, 0u);
    EXPECT_NE(sub->be_flags & VDS_DBFLAG_GLUE_LINKED, 0u);
  }
  EXPECT_EQ(a_->be_flags & VDS_DBFLAG_GLUE_ADVERTISE, 0u);
  EXPECT_NE(b_->be_flags & VDS_DBFLAG_GLUE_ADVERTISE, 0u);
  // A subtree search meets the superior, then the last node attached (a), then b.
  Run({"o=alpha", LDAP_SCOPE_SUBTREE});
  EXPECT_EQ(Searches(), (std::vector<std::string>{"o=alpha", "ou=a,o=alpha", "ou=b,o=alpha"}));

  // Taking a out of the glue leaves b.
  glue_sub_del(a_);
  events().clear();
  Run({"o=alpha", LDAP_SCOPE_SUBTREE});
  EXPECT_EQ(Searches(), (std::vector<std::string>{"o=alpha", "ou=b,o=alpha"}));
}

TEST_F(GlueTest, SubordinateWithoutSuperiorFailsStartUpAndWaitsOnline) {
  BackendDB *sup = AddDb("o=alpha");
  BackendDB *sub = AddDb("ou=a,o=alpha");
  ASSERT_EQ(glue_sub_add(sub, 0, 0), 0);
  std::string log = Logged([] { EXPECT_EQ(glue_sub_attach(0), LDAP_NO_SUCH_OBJECT); });
  EXPECT_THAT(log, ::testing::HasSubstr("glue: no superior found for sub ou=a,o=alpha!\n"));
  EXPECT_FALSE(overlay_is_inst(sup, "glue"));

  // Online the subordinate waits until a superior follows it.
  BackendDB *sub2 = AddDb("ou=b,o=beta");
  log = Logged([&] { EXPECT_EQ(glue_sub_add(sub2, 0, 1), 0); });
  EXPECT_THAT(log, ::testing::HasSubstr("glue: no superior found for sub ou=b,o=beta!\n"));
  EXPECT_EQ(sub2->be_flags & VDS_DBFLAG_GLUE_LINKED, 0u);
  BackendDB *beta = AddDb("o=beta");
  EXPECT_EQ(glue_sub_attach(1), 0);
  EXPECT_NE(sub2->be_flags & VDS_DBFLAG_GLUE_LINKED, 0u);
  EXPECT_TRUE(overlay_is_inst(beta, "glue"));
}

TEST_F(GlueTest, RefusesGlueOnASubordinateAndSubordinationOfAGluedDatabase) {
  BuildTree();
  std::string log = Logged([&] { EXPECT_EQ(glue_sub_add(sup_, 0, 0), LDAP_OTHER); });
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "glue: backend o=alpha already has glue overlay, cannot be a subordinate!\n"));
  log = Logged([&] { EXPECT_NE(overlay_config(a_, "glue", -1, nullptr, nullptr), 0); });
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "glue: backend ou=a,o=alpha is already subordinate, cannot have glue "
                       "overlay!\n"));
}

TEST_F(GlueTest, UpdatesAndFetchesGoToTheDatabaseThatHoldsTheDn) {
  BuildTree();
  struct Case {
    const char *dn;
    const char *modified_in;
  };
  for (const Case &c : {Case{"cn=1,ou=a,o=alpha", "ou=a,o=alpha"},
                        Case{"ou=b,o=alpha", "ou=b,o=alpha"},
                        Case{"cn=1,ou=x,o=alpha", "o=alpha"}, Case{"o=alpha", "o=alpha"}}) {
    events().clear();
    TestOp t(LDAP_REQ_MODIFY, sup_);
    t.op()->o_req_ndn = bv(c.dn);
    Reply rs{};
    EXPECT_EQ(sup_->be_info->bi_op_modify(t.op(), &rs), LDAP_SUCCESS) << c.dn;
    EXPECT_EQ(events(), std::vector<std::string>{std::string("modify ") + c.modified_in}) << c.dn;
    EXPECT_EQ(t.op()->o_bd, sup_);

    events().clear();
    Entry *e = nullptr;
    berval ndn = bv(c.dn);
    EXPECT_EQ(sup_->be_info->bi_entry_get_rw(t.op(), &ndn, nullptr, nullptr, 0, &e), LDAP_SUCCESS);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sup_->be_info->bi_entry_release_rw(t.op(), e, 0), LDAP_SUCCESS);
    EXPECT_EQ(events(), (std::vector<std::string>{std::string("entry-get ") + c.modified_in,
                                                  std::string("entry-release ") + c.modified_in}));
  }
  // A subordinate without the slot: the superior's own type is asked, which has none either.
  TestOp t(LDAP_REQ_DELETE, sup_);
  t.op()->o_req_ndn = bv("cn=1,ou=a,o=alpha");
  Reply rs{};
  EXPECT_EQ(sup_->be_info->bi_op_delete(t.op(), &rs), LDAP_UNWILLING_TO_PERFORM);
}

struct ScopeCase {
  const char *name;
  const char *base;
  int scope;
  std::vector<std::string> entries;
  int err;
  std::vector<std::string> searched;  // the databases searched, in order
};

class GlueScopes : public GlueTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(GlueScopes, MergeTheGluedDatabases) {
  const ScopeCase &c = GetParam();
  BuildTree();
  Run({c.base, c.scope});
  EXPECT_EQ(entries_seen(), c.entries);
  ASSERT_EQ(finals().size(), 1u);  // one result, whatever the databases answered
  EXPECT_EQ(finals()[0].err, c.err);
  EXPECT_EQ(Searches(), c.searched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlueScopes,
    ::testing::Values(
        ScopeCase{"BaseOfSuperior", "o=alpha", LDAP_SCOPE_BASE, {"o=alpha"}, 0, {"o=alpha"}},
        ScopeCase{"BaseOfSubordinate", "ou=a,o=alpha", LDAP_SCOPE_BASE, {"ou=a,o=alpha"}, 0,
                  {"ou=a,o=alpha"}},
        ScopeCase{"BaseBelowSubordinateSuffix", "cn=2,ou=b,o=alpha", LDAP_SCOPE_BASE,
                  {"cn=2,ou=b,o=alpha"}, 0, {"ou=b,o=alpha"}},
        ScopeCase{"BaseMissingInSubordinate", "cn=7,ou=b,o=alpha", LDAP_SCOPE_BASE, {}, 32,
                  {"ou=b,o=alpha"}},
        // One level of the superior: its children and the subordinates' suffix entries.
        ScopeCase{"OneLevelOfSuperior", "o=alpha", LDAP_SCOPE_ONELEVEL,
                  {"ou=x,o=alpha", "ou=y,o=alpha", "ou=a,o=alpha", "ou=b,o=alpha"}, 0, kAll},
        ScopeCase{"OneLevelInSuperior", "ou=x,o=alpha", LDAP_SCOPE_ONELEVEL,
                  {"cn=1,ou=x,o=alpha"}, 0, {"o=alpha"}},
        ScopeCase{"OneLevelOfSubordinate", "ou=b,o=alpha", LDAP_SCOPE_ONELEVEL,
                  {"cn=1,ou=b,o=alpha", "cn=2,ou=b,o=alpha", "cn=3,ou=b,o=alpha"}, 0,
                  {"ou=b,o=alpha"}},
        ScopeCase{"SubtreeOfSuperior", "o=alpha", LDAP_SCOPE_SUBTREE, cat({kSup, kA, kB}), 0, kAll},
        ScopeCase{"SubtreeInSuperior", "ou=x,o=alpha", LDAP_SCOPE_SUBTREE,
                  {"ou=x,o=alpha", "cn=1,ou=x,o=alpha"}, 0, {"o=alpha"}},
        ScopeCase{"SubtreeOfSubordinate", "ou=b,o=alpha", LDAP_SCOPE_SUBTREE, kB, 0,
                  {"ou=b,o=alpha"}},
        ScopeCase{"SubtreeInSubordinate", "cn=1,ou=b,o=alpha", LDAP_SCOPE_SUBTREE,
                  {"cn=1,ou=b,o=alpha", "cn=9,cn=1,ou=b,o=alpha"}, 0, {"ou=b,o=alpha"}},
        // The subordinates lie wholly below the base: all of them is searched.
        ScopeCase{"SubordinateOfSuperior", "o=alpha", LDAP_SCOPE_SUBORDINATE,
                  cat({{"ou=x,o=alpha", "cn=1,ou=x,o=alpha", "ou=y,o=alpha"}, kA, kB}), 0, kAll},
        ScopeCase{"SubordinateOfSubordinate", "ou=a,o=alpha", LDAP_SCOPE_SUBORDINATE,
                  {"cn=1,ou=a,o=alpha", "cn=2,ou=a,o=alpha"}, 0, {"ou=a,o=alpha"}},
        // A missing base ends the search with noSuchObject before the subordinates.
        ScopeCase{"SubtreeMissingBase", "ou=zz,o=alpha", LDAP_SCOPE_SUBTREE, {}, 32, {"o=alpha"}},
        ScopeCase{"OneLevelMissingBaseInSubordinate", "cn=7,ou=a,o=alpha", LDAP_SCOPE_ONELEVEL, {},
                  32, {"ou=a,o=alpha"}},
        // A scope the glue does not know searches nothing.
        ScopeCase{"UnknownScope", "o=alpha", 4, {}, LDAP_UNWILLING_TO_PERFORM, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A database's last entry is the search's last only when the glue searches no other database.
TEST_F(GlueTest, OnlyASearchOfOneDatabaseKeepsItsLastEntryMark) {
  BuildTree();
  struct Case {
    const char *name;
    Search search;
    std::vector<std::string> marked;
  };
  for (const Case &c : {
           Case{"BaseOfSubordinate", {"ou=a,o=alpha", LDAP_SCOPE_BASE}, {"ou=a,o=alpha"}},
           Case{"SubtreeOfSuperior", {"o=alpha", LDAP_SCOPE_SUBTREE}, {}},
           Case{"SubtreeOfSubordinate", {"ou=b,o=alpha", LDAP_SCOPE_SUBTREE}, {}},
       }) {
    entries_seen().clear();
    last_entries_seen().clear();
    finals().clear();
    Run(c.search);
    EXPECT_FALSE(entries_seen().empty()) << c.name;
    EXPECT_EQ(last_entries_seen(), c.marked) << c.name;
  }
}

TEST_F(GlueTest, LimitsAbandonAndTheNoSubordinateSwitchEndTheSearchEarly) {
  BuildTree();
  struct Case {
    const char *name;
    Search search;
    size_t entries;
    int err;
    std::vector<std::string> searched;
  };
  for (const Case &c : {
           Case{"SizeLimitInSuperior", {"o=alpha", LDAP_SCOPE_SUBTREE, 2}, 2,
                LDAP_SIZELIMIT_EXCEEDED, {"o=alpha"}},
           Case{"SizeLimitInFirstSubordinate", {"o=alpha", LDAP_SCOPE_SUBTREE, 6}, 6,
                LDAP_SIZELIMIT_EXCEEDED, {"o=alpha", "ou=a,o=alpha"}},
           Case{"TimeLimitRunOut", {"o=alpha", LDAP_SCOPE_SUBTREE, -1, 0}, 0,
                LDAP_TIMELIMIT_EXCEEDED, {}},
           Case{"TimeLeft", {"o=alpha", LDAP_SCOPE_SUBTREE, -1, 3600}, 12, 0, kAll},
           Case{"NoSubordinates", {"o=alpha", LDAP_SCOPE_SUBTREE, -1, -1, true}, 4, 0,
                {"o=alpha"}},
           Case{"Abandoned", {"o=alpha", LDAP_SCOPE_SUBTREE, -1, -1, false, true}, 0,
                RESULT_NO_REPLY, {}},
       }) {
    events().clear();
    entries_seen().clear();
    finals().clear();
    EXPECT_EQ(Run(c.search), c.err) << c.name;
    EXPECT_EQ(entries_seen().size(), c.entries) << c.name;
    ASSERT_EQ(finals().size(), 1u) << c.name;
    EXPECT_EQ(finals()[0].err, c.err) << c.name;
    EXPECT_EQ(Searches(), c.searched) << c.name;
  }
}

// Paging through the whole subtree gives every entry once, in order, in full pages (but the
// last), for page sizes below, equal to and above each database's count.
class GluePaging : public GlueTest, public ::testing::WithParamInterface<int> {};

TEST_P(GluePaging, ContinuesAcrossTheDatabases) {
  const int size = GetParam();
  BuildTree();
  const std::vector<std::string> all = cat({kSup, kA, kB});
  std::vector<std::string> got;
  std::string cookie;
  std::vector<size_t> pages;
  for (int n = 0; n < 20; ++n) {
    std::vector<std::string> page = Page(size, &cookie);
    pages.push_back(page.size());
    got.insert(got.end(), page.begin(), page.end());
    if (cookie.empty()) break;
  }
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(got, all);
  for (size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i], static_cast<size_t>(size));
  EXPECT_LE(pages.back(), static_cast<size_t>(size));
  EXPECT_EQ(pages.size(), (all.size() + size - 1) / size);
}

// 4 entries in the superior, 3 in a, 5 in b: 4 fills a page exactly as the superior runs out,
// 7 as a runs out, 12 as b does.
INSTANTIATE_TEST_SUITE_P(Sizes, GluePaging,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 100),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return "PageSize" + std::to_string(i.param);
                         });

TEST_F(GlueTest, AFullPageAtTheEndOfADatabaseHandsOutTheGlueCookie) {
  BuildTree();
  const std::string glue_cookie(8, '\xff');
  std::string cookie;
  EXPECT_EQ(Page(4, &cookie), kSup);
  EXPECT_EQ(cookie, glue_cookie);
  EXPECT_EQ(cps_.ps_be, a_);  // the next database: the last node
  events().clear();
  std::string request;
  EXPECT_EQ(Page(4, &cookie, &request), cat({kA, {"ou=b,o=alpha"}}));
  // The glue cookie was taken off the request; the superior was skipped.
  EXPECT_EQ(Searches(), (std::vector<std::string>{"ou=a,o=alpha", "ou=b,o=alpha"}));
  EXPECT_EQ(request, paged_value(1, ""));
  EXPECT_EQ(cps_.ps_be, b_);
  EXPECT_EQ(cookie.size(), 8u);  // b's own cookie
}

TEST_F(GlueTest, APageNotFilledByTheSuperiorGoesOnInTheSameRequest) {
  BuildTree();
  std::string cookie, request;
  // 4 from the superior, then 3 from a, then 3 of b's: the request asks for the rest each time.
  EXPECT_EQ(Page(10, &cookie, &request),
            cat({kSup, kA, {"ou=b,o=alpha", "cn=1,ou=b,o=alpha", "cn=2,ou=b,o=alpha"}}));
  EXPECT_EQ(request, paged_value(3, ""));
  EXPECT_EQ(cps_.ps_be, b_);
  EXPECT_EQ(Page(10, &cookie), (std::vector<std::string>{"cn=3,ou=b,o=alpha",
                                                         "cn=9,cn=1,ou=b,o=alpha"}));
  EXPECT_TRUE(cookie.empty());
}

// A last page filled exactly by the last database leaves that database named on the
// connection; a new paged search still starts at the superior.
TEST_F(GlueTest, ANewPagedSearchStartsAtTheSuperior) {
  BuildTree();
  std::string cookie;
  EXPECT_EQ(Page(12, &cookie), cat({kSup, kA, kB}));
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(cps_.ps_be, b_);
  EXPECT_EQ(Page(3, &cookie), (std::vector<std::string>{"o=alpha", "ou=x,o=alpha",
                                                        "cn=1,ou=x,o=alpha"}));
}

}  // namespace
}  // namespace core_test
