// The glue in the offline tools: iteration over a superior and its subordinates as one
// database, writes and look-ups routed by DN, sync, and the tool-mode open and close.
#include <string>
#include <vector>

#include "base/run_mode.h"
#include "core/glue.h"
#include "glue_fixture.h"

namespace core_test {
namespace {

// Drives the superior's bi_tool_* functions through sup_->be_info on a small tree of in-memory
// databases and compares the answers with the entries stored and the calls logged in events().
// Each test calls BuildTree before it reads be_info. The log is shared by all databases of the
// tree, so its order shows when the glue moves from one to the next. Where the set-up calls would
// blur that picture, a test clears the log first.
class GlueToolTest : public GlueTest {
 protected:
  // Every entry a dump of the superior gives, in order.
  std::vector<std::string> Dump(bool filtered = false) {
    BackendType *bi = sup_->be_info;
    EXPECT_EQ(bi->bi_tool_entry_open(sup_, 0), 0);
    std::vector<std::string> dns;
    berval base = bv("o=alpha");
    // Only the start differs: the filtered walk begins with first_x over the whole subtree of
    // o=alpha and a null filter, and both kinds go on with the same next function.
    ID id = filtered ? bi->bi_tool_entry_first_x(sup_, &base, LDAP_SCOPE_SUBTREE, nullptr)
                     : bi->bi_tool_entry_first(sup_);
    // The bound of 100 ends a walk that never reaches NOID, so a loop in the iteration shows up as
    // a wrong list and not as a hanging test.
    for (int n = 0; id != NOID && n < 100; ++n) {
      Entry *e = bi->bi_tool_entry_get(sup_, id);
      if (e == nullptr) break;
      dns.emplace_back(e->e_nname.bv_val, e->e_nname.bv_len);
      id = bi->bi_tool_entry_next(sup_);
    }
    // After the end both keep answering none.
    EXPECT_EQ(bi->bi_tool_entry_next(sup_), NOID);
    EXPECT_EQ(bi->bi_tool_entry_first(sup_), NOID);
    bi->bi_tool_entry_close(sup_);
    return dns;
  }

  // Keeps the events that begin with the prefix, in the order logged. The default takes every tool
  // call; a longer prefix such as "tool-first-x" narrows it to one function.
  std::vector<std::string> ToolEvents(const char *prefix = "tool-") {
    std::vector<std::string> out;
    for (const std::string &e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
};

TEST_F(GlueToolTest, DumpListsTheSuperiorThenTheSubordinatesFromTheLastAttached) {
  struct Case {
    bool online;
    std::vector<std::string> order;
    std::vector<std::string> opened;
  };
  // In both cases a database is closed before the next one is opened. With online false the walk
  // takes a and then b, with true b and then a.
  for (const Case &c : {Case{false, cat({kSup, kA, kB}),
                             {"tool-open o=alpha", "tool-close o=alpha", "tool-open ou=a,o=alpha",
                              "tool-close ou=a,o=alpha", "tool-open ou=b,o=alpha",
                              "tool-close ou=b,o=alpha"}},
                        Case{true, cat({kSup, kB, kA}),
                             {"tool-open o=alpha", "tool-close o=alpha", "tool-open ou=b,o=alpha",
                              "tool-close ou=b,o=alpha", "tool-open ou=a,o=alpha",
                              "tool-close ou=a,o=alpha"}}}) {
    // The framework runs SetUp once for the whole test, so each case replaces the fixture by hand
    // to start with a new tree and an empty state.
    TearDown();
    SetUp();
    BuildTree(c.online);
    BackendType *bi = sup_->be_info;
    ASSERT_EQ(bi->bi_tool_entry_open(sup_, 0), 0);
    // Cleared after the open, yet "tool-open o=alpha" is still expected below: the superior's own
    // database is opened by the first call of the walk. The last tool-close comes from reaching
    // the end, as nothing here calls close.
    events().clear();
    std::vector<std::string> dns;
    for (ID id = bi->bi_tool_entry_first(sup_); id != NOID; id = bi->bi_tool_entry_next(sup_))
      dns.emplace_back(bi->bi_tool_entry_get(sup_, id)->e_nname.bv_val);
    EXPECT_EQ(dns, c.order) << c.online;
    std::vector<std::string> opened;
    for (const std::string &e : events())
      if (e.rfind("tool-open", 0) == 0 || e.rfind("tool-close", 0) == 0) opened.push_back(e);
    EXPECT_EQ(opened, c.opened) << c.online;
  }
}

TEST_F(GlueToolTest, FilteredDumpUsesTheFilteredFirstOfEachDatabase) {
  BuildTree();
  EXPECT_EQ(Dump(true), cat({kSup, kA, kB}));
  EXPECT_EQ(ToolEvents("tool-first-x"),
            (std::vector<std::string>{"tool-first-x o=alpha", "tool-first-x ou=a,o=alpha",
                                      "tool-first-x ou=b,o=alpha"}));
}

TEST_F(GlueToolTest, AnEmptySuperiorStartsWithTheLastNodesFirstEntry) {
  BuildTree();
  // The map holds plain pointers, so the entries are freed before clear() drops them.
  for (auto &[dn, e] : memdb_of(sup_)->entries) entry_free(e);
  memdb_of(sup_)->entries.clear();
  EXPECT_EQ(Dump(), cat({kA, kB}));
}

TEST_F(GlueToolTest, PutsAndLookUpsSwitchToTheDatabaseThatHoldsTheDn) {
  BuildTree();
  BackendType *bi = sup_->be_info;
  ASSERT_EQ(bi->bi_tool_entry_open(sup_, 1), 0);
  events().clear();
  // The names go to the superior, twice to a, and back to the superior. Two puts in a row for a
  // therefore share one open, while the superior is opened a second time for p4.
  for (const char *dn : {"cn=p1,o=alpha", "cn=p2,ou=a,o=alpha", "cn=p3,ou=a,o=alpha",
                         "cn=p4,o=alpha"}) {
    Entry *e = entry_alloc();
    // Both names are separate allocated copies (the 1 asks for a duplicate), because entry_free
    // below releases them with the entry.
    ber_str2bv(dn, 0, 1, &e->e_name);
    ber_str2bv(dn, 0, 1, &e->e_nname);
    berval text = {0, nullptr};
    EXPECT_NE(bi->bi_tool_entry_put(sup_, e, &text), NOID) << dn;
    entry_free(e);
  }
  berval ndn = bv("cn=3,ou=b,o=alpha");
  // A look-up switches databases as a put does: the superior, current since p4, is closed and b is
  // opened first.
  EXPECT_EQ(bi->bi_tool_dn2id_get(sup_, &ndn), 4u);
  // Closes whichever database is current, here b, which gives the last event in the list.
  EXPECT_EQ(bi->bi_tool_entry_close(sup_), 0);
  EXPECT_EQ(ToolEvents(),
            (std::vector<std::string>{
                "tool-open o=alpha", "tool-put o=alpha", "tool-close o=alpha",
                "tool-open ou=a,o=alpha", "tool-put ou=a,o=alpha", "tool-put ou=a,o=alpha",
                "tool-close ou=a,o=alpha", "tool-open o=alpha", "tool-put o=alpha",
                "tool-close o=alpha", "tool-open ou=b,o=alpha", "tool-dn2id ou=b,o=alpha",
                "tool-close ou=b,o=alpha"}));
  EXPECT_EQ(memdb_of(sup_)->entries.count("cn=p4,o=alpha"), 1u);
  EXPECT_EQ(memdb_of(a_)->entries.count("cn=p2,ou=a,o=alpha"), 1u);
}

TEST_F(GlueToolTest, OpenRefusesASubordinateSuffixEntryStoredAbove) {
  BuildTree();
  // This entry has the same DN as b's suffix, so the open has to fail before any walk or put can
  // start.
  add_entry(sup_, "ou=b,o=alpha");
  // Logged returns the captured text, so the result of the open is checked inside the call.
  std::string log = Logged([&] { EXPECT_EQ(sup_->be_info->bi_tool_entry_open(sup_, 0), 80); });
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "glue_tool_entry_open: subordinate database suffix entry "
                       "DN=\"ou=b,o=alpha\" also present in superior database rooted at "
                       "DN=\"o=alpha\"\n"));
}

TEST_F(GlueToolTest, SyncReachesEveryNodeThenTheSuperior) {
  BuildTree();
  // Called without an entry open before it, and no tool-open is logged either.
  EXPECT_EQ(sup_->be_info->bi_tool_sync(sup_), 0);
  EXPECT_EQ(ToolEvents(), (std::vector<std::string>{"tool-sync ou=b,o=alpha",
                                                    "tool-sync ou=a,o=alpha", "tool-sync o=alpha"}));
}

// The tool-mode open and close run once per process (this test runs in its own).
TEST_F(GlueToolTest, ToolModeOpensTheSubordinatesWithTheSuperiorAndClosesAll) {
  BuildTree();
  vdsMode = VDS_TOOL_MODE;
  BackendType *stack = sup_->be_info;
  events().clear();
  ASSERT_EQ(stack->bi_open(stack), 0);
  // b's type is opened; a's type shares its open function, and so does the superior's.
  EXPECT_EQ(events(), (std::vector<std::string>{"type-open memdb", "open ou=b,o=alpha",
                                                "open ou=a,o=alpha"}));
  events().clear();
  // A second open still succeeds but must not open any database again.
  EXPECT_EQ(stack->bi_open(stack), 0);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(backend_shutdown(sup_), 0);
  std::vector<std::string> closes;
  // The trailing space in the prefix limits the list to the events that name a closed database.
  for (const std::string &e : events())
    if (e.rfind("close ", 0) == 0) closes.push_back(e);
  // The superior's own close, then every database once; the superior's later close is empty.
  EXPECT_EQ(closes, (std::vector<std::string>{"close o=alpha", "close ou=a,o=alpha",
                                              "close ou=b,o=alpha"}));
}

}  // namespace
}  // namespace core_test
