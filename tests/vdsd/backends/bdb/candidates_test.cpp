// Filter candidates on real bdb and hdb databases: each filter kind selected as the kvt
// backend selects it, all IDs up to the last ID in use, entryDN assertions served from the
// entry cache and the DN index's scopes, a lock conflict of an index read passed up through
// and and or, and a search's candidates (the scope's IDs narrowed by the filter), selected
// again after a conflict, or answered busy inside an operation with an op info.
#include <algorithm>
#include <string>
#include <vector>

#include "backends/bdb/bdb_candidates.h"
#include "backends/bdb/bdb_store.h"
#include "core/access_check.h"
#include "core/connection.h"
#include "core/filter.h"
#include "core/limit_set.h"
#include "hdb_fixture.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vdsd/backends/index_rules.h"

namespace bdb_test {
namespace {

constexpr char kIndexLines[] =
    "index objectClass eq\nindex cn eq,sub,pres\nindex sn eq\nindex gidNumber eq\n"
    "index opaque eq\n";

class Candidates : public HdbTree, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    HdbTree::SetUp();
    ASSERT_NO_FATAL_FAILURE(backends_test::UseIndexRules());
    vds_schema.si_ad_objectClass = Ad("objectClass");
    ASSERT_NO_FATAL_FAILURE(Open(kIndexLines, "dc=example,dc=com", GetParam()));
    ASSERT_EQ(Add("dc=example,dc=com", {{"objectClass", {"top"}}}), 1u);
    ASSERT_EQ(Add("ou=people,dc=example,dc=com", {{"objectClass", {"organizationalUnit"}}}), 2u);
    ASSERT_EQ(Add("cn=anna,ou=people,dc=example,dc=com",
                  {{"objectClass", {"person"}}, {"sn", {"smith"}}, {"gidNumber", {"100"}}}),
              3u);
    ASSERT_EQ(Add("cn=bert,ou=people,dc=example,dc=com",
                  {{"objectClass", {"person"}},
                   {"sn", {"smith"}},
                   {"gidNumber", {"200"}},
                   {"description", {"x"}}}),
              4u);
    ASSERT_EQ(Add("cn=carla,dc=example,dc=com",
                  {{"objectClass", {"person"}}, {"sn", {"jones"}}, {"gidNumber", {"300"}}}),
              5u);
  }

  void TearDown() override {
    bdb_candidate_read_fault.runs = 0;
    vds_schema.si_ad_entryDN = nullptr;
    HdbTree::TearDown();
  }

  // The IDs of an ID list: the list's IDs, or "lo-hi" for a range.
  static std::string Ids(const ID *ids) {
    if (KVT_IDL_IS_RANGE(ids)) return std::to_string(ids[1]) + "-" + std::to_string(ids[2]);
    std::string out;
    for (ID i = 1; i <= ids[0]; ++i) out += (i > 1 ? " " : "") + std::to_string(ids[i]);
    return out;
  }

  // The candidates of a filter text read in the thread's reader transaction: the IDs, and the
  // result code after "/" when not 0.
  std::string Of(const std::string &text) {
    Filter *f = str2filter(text.c_str());
    EXPECT_NE(f, nullptr) << text;
    if (f == nullptr) return "";
    std::vector<ID> ids(IDL_MEM_SIZE), tmp(IDL_MEM_SIZE), stack(8 * IDL_MEM_SIZE);
    const int rc = bdb_filter_candidates(Op(), Reader(), f, ids.data(), tmp.data(), stack.data());
    filter_free(f);
    std::string out = Ids(ids.data());
    if (rc != 0) out += "/" + std::to_string(rc);
    return out;
  }

  // The next key read of each of the next runs selections answers code.
  static void FailRead(int at, int code, int runs = 1) {
    bdb_candidate_read_fault.code = code;
    bdb_candidate_read_fault.at = at;
    bdb_candidate_read_fault.runs = runs;
  }
};

// The table of the kvt backend's candidate test, with all IDs the range up to the last ID in
// use, and DN scopes read from the DN index.
TEST_P(Candidates, EachKindOfFilterAsKvtSelectsIt) {
  struct Case {
    const char *filter;
    std::string ids;
  } cases[] = {
      {"(objectClass=*)", "1-5"},
      {"(objectClass=person)", "3 4 5"},
      {"(cn=anna)", "3"},
      {"(cn=nobody)", ""},
      {"(cn=*)", "3 4 5"},
      {"(sn=*)", "1-5"},        // no presence index
      {"(cn=*arl*)", "1-5"},    // shorter than an any key
      {"(cn=*arla*)", "5"},
      {"(cn=car*)", "5"},
      {"(cn=*ert)", "4"},
      {"(description=x)", "1-5"},  // not indexed
      {"(cn~=anna)", "3"},          // no approximate rule: the equality index serves
      {"(!(cn=anna))", "1-5"},
      {"(!(cn=x))", "1-5"},
      {"(&(cn=anna)(sn=smith))", "3"},
      {"(&(sn=smith)(description=x))", "3-4"},  // the unindexed member constrains nothing
      {"(&(cn=anna)(cn=bert))", ""},
      {"(|(cn=anna)(cn=carla))", "3 5"},
      {"(|(cn=anna)(description=x))", "1-5"},
      {"(&(objectClass=person)(|(sn=jones)(cn=bert)))", "4 5"},
      {"(gidNumber>=200)", "4 5"},
      {"(gidNumber<=200)", "3 4"},
      {"(gidNumber>=301)", ""},
      {"(opaque>=a)", "1-5"},  // keys that do not sort: the presence index, which is not there
      {"(entryDN=cn=bert,ou=people,dc=example,dc=com)", "4"},
      {"(entryDN=cn=nobody,dc=example,dc=com)", "/" + std::to_string(DB_NOTFOUND)},
      {"(entryDN:distinguishedNameMatch:=cn=carla,dc=example,dc=com)", "5"},
      {"(entryDN:distinguishedNameMatch:=cn=nobody,dc=example,dc=com)", ""},
      {"(entryDN:dnSubtreeMatch:=ou=people,dc=example,dc=com)", "2 3 4"},
      {"(entryDN:dnSubordinateMatch:=ou=people,dc=example,dc=com)", "2 3 4"},
      {"(entryDN:dnOneLevelMatch:=ou=people,dc=example,dc=com)", "3 4"},
      {"(entryDN:dnOneLevelMatch:=cn=anna,ou=people,dc=example,dc=com)", ""},
      {"(entryDN:dnSubtreeMatch:=ou=nobody,dc=example,dc=com)", ""},
      {"(entryDN:dnSubtreeMatch:=dc=example,dc=com)", "1-5"},  // the suffix: every ID
      {"(entryDN:dnSuperiorMatch:=cn=anna,ou=people,dc=example,dc=com)", "1 2"},
      // The parent is not there: its existing superiors, the root left out.
      {"(entryDN:dnSuperiorMatch:=cn=x,ou=nobody,dc=example,dc=com)", "1"},
      {"(entryDN:dnSuperiorMatch:=cn=x,cn=y,ou=people,dc=example,dc=com)", "1 2"},
      {"(entryDN:dnSuperiorMatch:=dc=example,dc=com)", ""},  // the suffix has none here
      {"(entryDN:dnSuperiorMatch:=cn=x,dc=elsewhere)", "1-5"},
      {"(cn:caseIgnoreMatch:=anna)", "1-5"},
  };
  for (const Case &c : cases) EXPECT_EQ(Of(c.filter), c.ids) << c.filter;
}

// All IDs reach the last ID assigned, not the number of entries.
TEST_P(Candidates, AllIdsEndAtTheLastAssignedId) {
  for (ID id = 0; id < 57;) ASSERT_EQ(bdb_next_id(be_, &id), 0);
  for (const char *f : {"(objectClass=*)", "(!(cn=x))", "(description=x)"})
    EXPECT_EQ(Of(f), "1-57") << f;
}

// A lock conflict of any index read ends the selection with it, through and and or, whichever
// member it meets; another failed read makes its member all IDs, as in the kvt backend.
TEST_P(Candidates, ADeadlockPassesUpAndOtherFailuresGiveAllIds) {
  const std::string deadlock = "/" + std::to_string(DB_LOCK_DEADLOCK);
  struct Case {
    const char *filter;
    int at;    // the key read that fails
    int code;
    std::string ends_with;
  } cases[] = {
      {"(&(cn=anna)(sn=smith))", 2, DB_LOCK_DEADLOCK, deadlock},
      {"(&(cn=anna)(sn=smith))", 1, DB_LOCK_DEADLOCK, deadlock},
      {"(|(cn=anna)(sn=jones))", 2, DB_LOCK_DEADLOCK, deadlock},
      {"(&(objectClass=person)(|(sn=jones)(cn=bert)))", 3, DB_LOCK_DEADLOCK, deadlock},
      {"(gidNumber>=100)", 2, DB_LOCK_DEADLOCK, deadlock},
      {"(cn=*)", 1, DB_LOCK_DEADLOCK, deadlock},
      {"(&(cn=anna)(sn=smith))", 2, EIO, "3"},
      {"(|(cn=anna)(sn=jones))", 2, EIO, "1-5"},
      {"(&(cn=anna)(sn=smith))", 3, DB_LOCK_DEADLOCK, "3"},  // no third read
  };
  for (const Case &c : cases) {
    FailRead(c.at, c.code);
    const std::string got = Of(c.filter);
    EXPECT_TRUE(got.size() >= c.ends_with.size() &&
                got.compare(got.size() - c.ends_with.size(), std::string::npos, c.ends_with) == 0)
        << c.filter << " at " << c.at << ": " << got;
  }
  // A read that fails otherwise alone is all IDs, with the failure reported.
  FailRead(1, EIO);
  EXPECT_EQ(Of("(cn=*)"), "1-5/" + std::to_string(EIO));
}

// A range walk stops once the candidates exceed the unchecked size limit.
TEST_P(Candidates, RangeWalkStopsPastTheUncheckedLimit) {
  LimitSet limits{};
  limits.ls_size_unchecked = 1;
  Op()->ors_limit = &limits;
  EXPECT_EQ(Of("(gidNumber>=100)"), "3 4");
  limits.ls_size_unchecked = 2;
  EXPECT_EQ(Of("(gidNumber>=100)"), "3 4 5");
  Op()->ors_limit = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Types, Candidates, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// ---- A search's candidates -------------------------------------------------------------------

struct Answer {
  std::vector<std::string> entries;
  int err = -1;
  std::string text;
};
Answer *g_answer = nullptr;

int record_entry(Operation *, Reply *rs) {
  g_answer->entries.emplace_back(rs->sr_entry->e_nname.bv_val, rs->sr_entry->e_nname.bv_len);
  return 0;
}
void record_result(Operation *, Reply *rs) {
  g_answer->err = rs->sr_err;
  g_answer->text = rs->sr_text != nullptr ? rs->sr_text : "";
}

class SearchCandidates : public Candidates {
 protected:
  void SetUp() override {
    Candidates::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' SYNTAX "
                          "1.3.6.1.4.1.1466.115.121.1.40 NO-USER-MODIFICATION USAGE dSAOperation )",
                          &vds_schema.si_ad_entry, 0),
              0);
    be_->be_default_access = VDS_ACL_READ;
    g_answer = &answer_;
  }
  void TearDown() override {
    g_answer = nullptr;
    vds_schema.si_ad_entry = nullptr;
    Candidates::TearDown();
  }

  // A search of the base and scope with the filter through the search slot: what it sent.
  Answer Search(const std::string &base, int scope, const std::string &filter,
                bdb_op_info *boi = nullptr, LimitSet *limits = nullptr) {
    answer_ = Answer{};
    OperationBuffer buf{};
    Connection conn{};
    Reply rs{};
    Operation *op = &buf.ob_op;
    op->o_hdr = &buf.ob_hdr;
    op->o_controls = buf.ob_controls;
    op->o_tag = LDAP_REQ_SEARCH;
    op->o_bd = be_;
    buf.ob_hdr.oh_tmp_memctx = memctx_;
    buf.ob_hdr.oh_thread_ctx = ctx_;
    conn.c_protocol = 3;
    conn.c_send_ldap_result = record_result;
    conn.c_send_search_entry = record_entry;
    conn.c_send_search_reference = record_entry;
    buf.ob_hdr.oh_conn = &conn;
    berval dn = Bv(base);
    op->o_req_dn = op->o_req_ndn = dn;
    op->ors_search_scope = scope;
    op->ors_time_limit = -1;
    op->ors_filter_tree = str2filter(filter.c_str());
    op->ors_limit = limits;
    if (boi != nullptr) {
      boi->oi_oe.oe_key = Bi();
      op->o_extra = &boi->oi_oe;
    }
    bdb_search(op, &rs);
    op->o_extra = nullptr;
    filter_free(op->ors_filter_tree);
    std::sort(answer_.entries.begin(), answer_.entries.end());
    return answer_;
  }

  Answer answer_;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The scope's IDs narrowed by the filter's candidates: every answer is the one the filter gives
// on the scope's entries.
TEST_P(SearchCandidates, TheScopeNarrowedByTheFilterAnswersAsTheFilterDoes) {
  const std::string people = "ou=people,dc=example,dc=com";
  Answer a = Search(people, LDAP_SCOPE_SUBTREE, "(sn=smith)");
  EXPECT_EQ(a.err, LDAP_SUCCESS);
  EXPECT_THAT(a.entries, ElementsAre("cn=anna," + people, "cn=bert," + people));
  a = Search(people, LDAP_SCOPE_ONELEVEL, "(sn=jones)");
  EXPECT_THAT(a.entries, IsEmpty());  // carla is outside the scope
  a = Search("dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(objectClass=*)");
  EXPECT_THAT(a.entries, ElementsAre("cn=carla,dc=example,dc=com", people));
  a = Search("dc=example,dc=com", LDAP_SCOPE_SUBORDINATE, "(gidNumber>=200)");
  EXPECT_THAT(a.entries, ElementsAre("cn=bert," + people, "cn=carla,dc=example,dc=com"));
  a = Search(people, LDAP_SCOPE_SUBTREE, "(description=x)");  // not indexed
  EXPECT_THAT(a.entries, ElementsAre("cn=bert," + people));
  a = Search(people, LDAP_SCOPE_SUBTREE, "(entryDN:dnOneLevelMatch:=" + people + ")");
  EXPECT_THAT(a.entries, ElementsAre("cn=anna," + people, "cn=bert," + people));
  // A filter nested deeper than the thread's search stack selects in a buffer of its own.
  std::string deep = "(cn=anna)";
  for (int i = 0; i < 20; ++i) deep = "(&" + deep + "(sn=smith))";
  a = Search("dc=example,dc=com", LDAP_SCOPE_SUBTREE, deep);
  EXPECT_THAT(a.entries, ElementsAre("cn=anna," + people));
}

// A deadlock of a candidate read in a search without an op info selects again in a renewed
// reader transaction, and the client sees the whole answer; inside an operation with an op
// info the search answers busy and leaves the code for the operation.
TEST_P(SearchCandidates, ADeadlockSelectsAgainOrAnswersBusyWithAnOpInfo) {
  const std::string people = "ou=people,dc=example,dc=com";
  FailRead(2, DB_LOCK_DEADLOCK, 2);
  Answer a = Search("dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(&(objectClass=person)(sn=smith))");
  EXPECT_EQ(a.err, LDAP_SUCCESS);
  EXPECT_THAT(a.entries, ElementsAre("cn=anna," + people, "cn=bert," + people));
  EXPECT_EQ(bdb_candidate_read_fault.runs.load(), 0) << "selected three times";

  // A write in progress on the operation: the search reads in its transaction.
  FailRead(2, DB_LOCK_DEADLOCK);
  bdb_op_info boi{};
  boi.oi_txn = Begin();
  a = Search("dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(&(objectClass=person)(sn=smith))", &boi);
  EXPECT_EQ(bdb_txn_abort(Bi(), boi.oi_txn), 0);
  EXPECT_EQ(a.err, LDAP_BUSY);
  EXPECT_EQ(a.text, "ldap server busy");
  EXPECT_THAT(a.entries, IsEmpty());
  EXPECT_EQ(boi.oi_error, DB_LOCK_DEADLOCK);

  // Another failure of a read is no answer of its own: the filter decides on every entry.
  FailRead(1, EIO);
  a = Search(people, LDAP_SCOPE_SUBTREE, "(sn=smith)");
  EXPECT_EQ(a.err, LDAP_SUCCESS);
  EXPECT_THAT(a.entries, ElementsAre("cn=anna," + people, "cn=bert," + people));
}

// The unchecked size limit is measured against the candidates, not the scope's five entries.
TEST_P(SearchCandidates, TheUncheckedLimitCountsCandidates) {
  LimitSet limits{};
  limits.ls_size_unchecked = 2;
  struct Case {
    const char *filter;
    int err;
    std::size_t entries;
  } cases[] = {
      {"(sn=smith)", LDAP_SUCCESS, 2},
      {"(objectClass=person)", LDAP_ADMINLIMIT_EXCEEDED, 0},
      {"(cn=anna)", LDAP_SUCCESS, 1},
  };
  for (const Case &c : cases) {
    const Answer a = Search("dc=example,dc=com", LDAP_SCOPE_SUBTREE, c.filter, nullptr, &limits);
    EXPECT_EQ(a.err, c.err) << c.filter;
    EXPECT_EQ(a.entries.size(), c.entries) << c.filter;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, SearchCandidates, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace bdb_test
