// The search slot over a small indexed tree, on a connection that records what is sent: scopes
// in walk and list mode with rebuilt DNs, missing bases, the unchecked limit, paged results and
// their cookies, and senders that stop the search.
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/limit_set.h"
#include "core/paged_results_state.h"
#include "index_fixture.h"
#include "model/dn.h"
#include "vdsd/thread_context.h"

namespace kvt_test {
namespace {

using Dns = std::vector<std::string>;

struct Sent {
  int err;
  std::string text;
  std::string matched;
  std::string cookie;  // the paged-results response cookie as hex, "-" without the control
};

struct Recorder {
  std::vector<Sent> results;
  Dns entries;
  Dns last;  // the entries marked as the search's last
  Dns cns;  // each entry's first cn value, "-" without one
  int entry_result = 0;
};
Recorder *recorder = nullptr;

std::string Hex(const berval &bv) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (ber_len_t i = 0; i < bv.bv_len; ++i) {
    const auto b = static_cast<unsigned char>(bv.bv_val[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void record_result(Operation *, Reply *rs) {
  std::string cookie = "-";
  if (rs->sr_ctrls != nullptr && rs->sr_ctrls[0] != nullptr) cookie = Hex(rs->sr_ctrls[0]->ldctl_value);
  recorder->results.push_back({rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : "",
                               rs->sr_matched != nullptr ? rs->sr_matched : "", cookie});
}

int record_entry(Operation *, Reply *rs) {
  if (recorder->entry_result != 0) return recorder->entry_result;
  recorder->entries.push_back(Str(rs->sr_entry->e_name));
  std::string cn = "-";
  for (Attribute *a = rs->sr_entry->e_attrs; a != nullptr && cn == "-"; a = a->a_link)
    if (Str(a->a_desc->ad_name) == "cn" && a->a_numvals > 0) cn = Str(a->a_vals[0]);
  recorder->cns.push_back(cn);
  if (rs->sr_flags & REPLY_LAST_ENTRY) recorder->last.push_back(recorder->entries.back());
  ++rs->sr_nentries;
  return 0;
}

int record_reference(Operation *, Reply *) { return 0; }

// The thread's scope chunks and spare scope walk: given back, they serve the next search; a
// search run inside another gets scratch of its own.
using SearchScratch = KvtTest;

TEST_F(SearchScratch, IsReusedAndNeverHandedOutTwice) {
  ID2L a = scope_chunk_get(Op());
  ID2L b = scope_chunk_get(Op());
  EXPECT_NE(a, b);
  scope_chunk_ret(Op(), a);
  scope_chunk_ret(Op(), b);
  ID2L c = scope_chunk_get(Op());
  ID2L d = scope_chunk_get(Op());
  EXPECT_NE(c, d);
  EXPECT_TRUE((c == a && d == b) || (c == b && d == a));
  scope_chunk_ret(Op(), c);
  scope_chunk_ret(Op(), d);

  ScopeWalk *outer = scope_walk_get(Op());
  ScopeWalk *inner = scope_walk_get(Op());
  EXPECT_NE(outer, inner);
  inner->sw_numrdns = 3;
  inner->sw_id = 9;
  scope_walk_ret(Op(), inner);
  // The thread keeps one spare: the second given back is freed.
  scope_walk_ret(Op(), outer);
  ScopeWalk *next = scope_walk_get(Op());
  EXPECT_EQ(next, inner);
  EXPECT_EQ(next->sw_numrdns, 0);
  EXPECT_EQ(next->sw_id, 0u);
  EXPECT_EQ(next->sw_cursor, nullptr);
  ScopeWalk *fresh = scope_walk_get(Op());
  EXPECT_NE(fresh, next);
  scope_walk_ret(Op(), next);
  scope_walk_ret(Op(), fresh);
}

TEST_F(SearchScratch, TakenTogetherAsTheSingleCallsGiveThem) {
  ID2L chunk = nullptr;
  ScopeWalk *sw = nullptr;
  search_scratch_take(Op(), &chunk, &sw);
  ASSERT_NE(chunk, nullptr);
  ASSERT_NE(sw, nullptr);
  sw->sw_numrdns = 2;
  // A search inside this one gets scratch of its own.
  ID2L inner_chunk = nullptr;
  ScopeWalk *inner = nullptr;
  search_scratch_take(Op(), &inner_chunk, &inner);
  EXPECT_NE(inner_chunk, chunk);
  EXPECT_NE(inner, sw);
  search_scratch_give(Op(), inner_chunk, inner);
  search_scratch_give(Op(), chunk, sw);

  // What was given back serves the single calls and the next search alike.
  ScopeWalk *next = scope_walk_get(Op());
  EXPECT_EQ(next, inner);
  EXPECT_EQ(next->sw_numrdns, 0);
  scope_walk_ret(Op(), next);
  ID2L first = scope_chunk_get(Op());
  EXPECT_EQ(first, chunk);
  scope_chunk_ret(Op(), first);
  search_scratch_take(Op(), &chunk, &sw);
  EXPECT_EQ(chunk, first);
  EXPECT_EQ(sw, next);
  // Nothing to give back is no error.
  search_scratch_give(Op(), nullptr, nullptr);
  search_scratch_give(Op(), chunk, sw);
}

class KvtSearch : public KvtIndexTest {
 protected:
  void SetUp() override {
    KvtIndexTest::SetUp();
    // The pseudo-attribute of access checks on whole entries.
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' SYNTAX "
                          "1.3.6.1.4.1.1466.115.121.1.40 NO-USER-MODIFICATION "
                          "USAGE dSAOperation )",
                          &vds_schema.si_ad_entry, 0),
              0);
    recorder = &rec_;
    OpenWith("index objectClass eq\nindex cn eq\nindex sn eq\n");
    root_ = StoreIndexed("dc=example,dc=com", 0, {{"objectClass", {"top"}}});
    people_ = StoreIndexed("ou=People,dc=example,dc=com", root_,
                                   {{"objectClass", {"organizationalUnit"}}, {"ou", {"People"}}});
    for (const char *cn : {"Anna", "Bert", "Carla"})
      StoreIndexed(std::string("cn=") + cn + ",ou=People,dc=example,dc=com", people_,
                   {{"objectClass", {"person"}}, {"cn", {cn}}, {"sn", {"Smith"}}});
    other_ = StoreIndexed("ou=Other,dc=example,dc=com", root_,
                          {{"objectClass", {"organizationalUnit"}}, {"ou", {"Other"}}});
    StoreIndexed("cn=Dora,ou=Other,dc=example,dc=com", other_,
                 {{"objectClass", {"person"}}, {"cn", {"Dora"}}, {"sn", {"Jones"}}});
    conn_.c_protocol = 3;
    conn_.c_send_ldap_result = record_result;
    conn_.c_send_search_entry = record_entry;
    conn_.c_send_search_reference = record_reference;
    op_->ob_hdr.oh_conn = &conn_;
    Op()->o_controls = op_->ob_controls;
  }

  void TearDown() override {
    vds_cids.sc_pagedResults = 0;
    vds_schema.si_ad_entry = nullptr;
    recorder = nullptr;
    KvtIndexTest::TearDown();
  }

  // Runs one search: the DNs sent, in order.
  Dns Search(const std::string &base, int scope, const std::string &filter) {
    rec_.entries.clear();
    rec_.last.clear();
    rec_.cns.clear();
    Operation *op = Op();
    berval in = Bv(base);
    berval dn{}, ndn{};
    EXPECT_EQ(dnPrettyNormal(nullptr, &in, &dn, &ndn, nullptr), 0);
    op->o_req_dn = dn;
    op->o_req_ndn = ndn;
    op->ors_search_scope = scope;
    op->ors_time_limit = -1;
    op->ors_size_limit = -1;
    Filter *f = str2filter(filter.c_str());
    EXPECT_NE(f, nullptr);
    op->ors_filter_tree = f;
    Reply rs{};
    kvt_search(op, &rs);
    filter_free(f);
    ch_free(dn.bv_val);
    ch_free(ndn.bv_val);
    EXPECT_EQ(op->o_extra, nullptr);
    return rec_.entries;
  }

  Connection conn_{};
  Recorder rec_;
  ID root_ = 0, people_ = 0, other_ = 0;
};

struct ScopeCase {
  const char *name;
  const char *base;
  int scope;
  const char *filter;
  Dns dns;
};

class SearchScopes : public KvtSearch, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(SearchScopes, EntriesInScopeWithTheirDns) {
  const ScopeCase &c = GetParam();
  Dns got = Search(c.base, c.scope, c.filter);
  std::sort(got.begin(), got.end());
  Dns want = c.dns;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].err, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchScopes,
    ::testing::Values(
        // Many candidates, a small scope: the DN index is walked.
        ScopeCase{"OneLevelWalk", "ou=People,dc=example,dc=com", 1, "(objectClass=*)",
                  {"cn=Anna,ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com",
                   "cn=Carla,ou=People,dc=example,dc=com"}},
        ScopeCase{"SubtreeWalk", "dc=example,dc=com", 2, "(objectClass=*)",
                  {"dc=example,dc=com", "ou=People,dc=example,dc=com",
                   "cn=Anna,ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com",
                   "cn=Carla,ou=People,dc=example,dc=com", "ou=Other,dc=example,dc=com",
                   "cn=Dora,ou=Other,dc=example,dc=com"}},
        ScopeCase{"ChildrenWalk", "ou=Other,dc=example,dc=com", 3, "(objectClass=*)",
                  {"cn=Dora,ou=Other,dc=example,dc=com"}},
        // Few candidates: the list is walked and each candidate's scope tested.
        ScopeCase{"SubtreeList", "dc=example,dc=com", 2, "(cn=bert)",
                  {"cn=Bert,ou=People,dc=example,dc=com"}},
        ScopeCase{"ListOutOfScope", "ou=Other,dc=example,dc=com", 2, "(sn=smith)", {}},
        ScopeCase{"OneLevelList", "ou=People,dc=example,dc=com", 1, "(sn=smith)",
                  {"cn=Anna,ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com",
                   "cn=Carla,ou=People,dc=example,dc=com"}},
        ScopeCase{"OneLevelListSkipsGrandchildren", "dc=example,dc=com", 1, "(sn=jones)", {}},
        ScopeCase{"Base", "cn=Dora,ou=Other,dc=example,dc=com", 0, "(objectClass=*)",
                  {"cn=Dora,ou=Other,dc=example,dc=com"}},
        ScopeCase{"BaseNoMatch", "cn=Dora,ou=Other,dc=example,dc=com", 0, "(cn=anna)", {}},
        ScopeCase{"UnindexedFilter", "dc=example,dc=com", 2, "(ou=other)",
                  {"ou=Other,dc=example,dc=com"}},
        ScopeCase{"AndOrNot", "dc=example,dc=com", 2, "(&(sn=smith)(!(|(cn=anna)(cn=carla))))",
                  {"cn=Bert,ou=People,dc=example,dc=com"}}),
    [](const auto &info) { return std::string(info.param.name); });

// An entry is marked as the last when no candidate in scope is left to test after it; entries
// before it, an entry followed by a candidate in scope that does not match, and the entries of a
// walk are not. Each case's DNs are the entry expected marked.
TEST_F(KvtSearch, OnlyTheEntryAfterWhichNoCandidateIsLeftIsMarkedLast) {
  const ScopeCase cases[] = {
      {"OneCandidate", "dc=example,dc=com", 2, "(cn=bert)",
       {"cn=Bert,ou=People,dc=example,dc=com"}},
      {"LastOfSeveral", "dc=example,dc=com", 2, "(sn=smith)",
       {"cn=Carla,ou=People,dc=example,dc=com"}},
      {"LastCandidateFailsTheFilter", "dc=example,dc=com", 2, "(&(sn=smith)(!(cn=carla)))", {}},
      {"LastCandidateOutOfScope", "ou=People,dc=example,dc=com", 2, "(|(cn=bert)(cn=dora))",
       {"cn=Bert,ou=People,dc=example,dc=com"}},
      {"FirstOfTwoCandidatesOutOfScope", "ou=Other,dc=example,dc=com", 2, "(|(cn=bert)(cn=dora))",
       {"cn=Dora,ou=Other,dc=example,dc=com"}},
      {"Base", "cn=Dora,ou=Other,dc=example,dc=com", 0, "(objectClass=*)",
       {"cn=Dora,ou=Other,dc=example,dc=com"}},
      {"Walk", "ou=People,dc=example,dc=com", 1, "(objectClass=*)", {}},
  };
  for (const ScopeCase &c : cases) {
    const Dns sent = Search(c.base, c.scope, c.filter);
    EXPECT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(rec_.last, c.dns) << c.name;
    if (!c.dns.empty()) {
      EXPECT_EQ(sent.back(), c.dns.back()) << c.name;
    }
  }
}

// An entry found outside the scope by one search (its parent a superior of the base) is in
// scope for the next one once it has been moved below the base.
TEST_F(KvtSearch, AnEntryOutsideTheScopeMovedBelowTheBaseIsFound) {
  const std::string filter = "(|(cn=bert)(objectClass=organizationalUnit))";
  EXPECT_EQ(Search("ou=People,dc=example,dc=com", 2, filter),
            (Dns{"ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com"}));
  EXPECT_EQ(Search("ou=People,dc=example,dc=com", 2, filter),
            (Dns{"ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com"}));
  Move("ou=other,dc=example,dc=com", people_, "ou=Other,ou=People,dc=example,dc=com",
       "ou=other,ou=people,dc=example,dc=com");
  EXPECT_EQ(Search("ou=People,dc=example,dc=com", 2, filter),
            (Dns{"ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com",
                 "ou=Other,ou=People,dc=example,dc=com"}));
  EXPECT_EQ(rec_.last, Dns{"ou=Other,ou=People,dc=example,dc=com"});
}

// An entry added between two searches of the same filter is found by the second: the filter's
// answers the thread remembers (its equality clauses, and the referral clause the search adds)
// go with the write.
TEST_F(KvtSearch, AnEntryAddedBetweenTwoSearchesOfTheSameFilterIsFound) {
  const std::string filter = "(|(cn=dora)(sn=brown))";
  const Dns before{"cn=Dora,ou=Other,dc=example,dc=com"};
  EXPECT_EQ(Search("dc=example,dc=com", 2, filter), before);
  EXPECT_EQ(Search("dc=example,dc=com", 2, filter), before);
  StoreIndexed("cn=Emil,ou=People,dc=example,dc=com", people_,
               {{"objectClass", {"person"}}, {"cn", {"Emil"}}, {"sn", {"Brown"}}});
  EXPECT_EQ(Search("dc=example,dc=com", 2, filter),
            (Dns{"cn=Dora,ou=Other,dc=example,dc=com", "cn=Emil,ou=People,dc=example,dc=com"}));
  EXPECT_EQ(Search("dc=example,dc=com", 2, filter),
            (Dns{"cn=Dora,ou=Other,dc=example,dc=com", "cn=Emil,ou=People,dc=example,dc=com"}));
}

// The entries below a renamed entry are sent with DNs under its new name by the next search.
TEST_F(KvtSearch, EntriesBelowARenamedEntryHaveTheirNewDns) {
  const Dns before{"cn=Anna,ou=People,dc=example,dc=com", "cn=Bert,ou=People,dc=example,dc=com"};
  EXPECT_EQ(Search("dc=example,dc=com", 2, "(|(cn=anna)(cn=bert))"), before);
  EXPECT_EQ(Search("dc=example,dc=com", 2, "(|(cn=anna)(cn=bert))"), before);
  Move("ou=people,dc=example,dc=com", root_, "ou=Staff,dc=example,dc=com",
       "ou=staff,dc=example,dc=com");
  EXPECT_EQ(Search("dc=example,dc=com", 2, "(|(cn=anna)(cn=bert))"),
            (Dns{"cn=Anna,ou=Staff,dc=example,dc=com", "cn=Bert,ou=Staff,dc=example,dc=com"}));
}

TEST_F(KvtSearch, MissingBaseNamesTheClosestSuperior) {
  EXPECT_TRUE(Search("cn=Nobody,ou=People,dc=example,dc=com", 2, "(objectClass=*)").empty());
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].err, LDAP_REFERRAL);  // sent as noSuchObject without referrals
  EXPECT_EQ(rec_.results[0].matched, "ou=People,dc=example,dc=com");
}

TEST_F(KvtSearch, TooManyCandidatesForTheUncheckedLimit) {
  LimitSet limits{};
  limits.ls_size_unchecked = 2;
  Op()->ors_limit = &limits;
  EXPECT_TRUE(Search("dc=example,dc=com", 2, "(sn=smith)").empty());
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].err, LDAP_ADMINLIMIT_EXCEEDED);
  rec_.results.clear();
  limits.ls_size_unchecked = 3;
  EXPECT_EQ(Search("dc=example,dc=com", 2, "(sn=smith)").size(), 3u);
  Op()->ors_limit = nullptr;
}

TEST_F(KvtSearch, SizeLimitFromTheSenderEndsTheSearch) {
  rec_.entry_result = LDAP_SIZELIMIT_EXCEEDED;
  EXPECT_TRUE(Search("dc=example,dc=com", 2, "(sn=smith)").empty());
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].err, LDAP_SIZELIMIT_EXCEEDED);
}

// Pages of two over three matches: cookies of the last ID sent, the last page an empty one; a
// cookie larger than the connection's is invalid, a smaller one old.
TEST_F(KvtSearch, PagedResultsAndTheirCookies) {
  vds_cids.sc_pagedResults = 5;
  PagedResultsState ps{};
  Op()->o_controls[5] = &ps;
  Op()->o_ctrl_flags[5] = VDS_CONTROL_CRITICAL;
  auto page = [&](const std::string &cookie) {
    ps = conn_.c_paged_state;
    ps.ps_size = 2;
    ps.ps_cookieval = berval{cookie.size(), const_cast<char *>(cookie.data())};
    if (cookie.empty()) ps.ps_cookie = 0;
    rec_.results.clear();
    return Search("dc=example,dc=com", 2, "(sn=smith)");
  };
  EXPECT_EQ(page("").size(), 2u);
  ASSERT_EQ(rec_.results.size(), 1u);
  ASSERT_EQ(rec_.results[0].cookie.size(), 30u);  // 30 0d 02 01 00 04 08 and 8 bytes
  const ID first_page_last = conn_.c_paged_state.ps_cookie;
  EXPECT_NE(first_page_last, 0u);
  std::string cookie(reinterpret_cast<const char *>(&first_page_last), sizeof(ID));
  EXPECT_EQ(page(cookie).size(), 1u);
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].err, 0);
  EXPECT_EQ(rec_.results[0].cookie, "3005020100" "0400");  // the last page: empty cookie
  EXPECT_EQ(conn_.c_paged_state.ps_count, 3);

  // Cookies against the connection's last one.
  page("");
  ID later = conn_.c_paged_state.ps_cookie + 1, earlier = conn_.c_paged_state.ps_cookie - 1;
  struct Case {
    std::string cookie;
    int err;
    const char *text;
  } cases[] = {
      {std::string(reinterpret_cast<const char *>(&later), sizeof(ID)), 2,
       "paged results cookie is invalid"},
      {std::string(reinterpret_cast<const char *>(&earlier), sizeof(ID)), 53,
       "paged results cookie is invalid or old"},
      {"short", 2, "paged results cookie is invalid"},
  };
  const PagedResultsState saved = conn_.c_paged_state;
  for (const Case &c : cases) {
    conn_.c_paged_state = saved;
    EXPECT_TRUE(page(c.cookie).empty());
    ASSERT_EQ(rec_.results.size(), 1u);
    EXPECT_EQ(rec_.results[0].err, c.err);
    EXPECT_EQ(rec_.results[0].text, c.text);
  }
}

// A few candidates among many entries, in an entry store of several levels: the scope test
// leads the entry cursor toward each candidate's record before it reads the candidate's DN
// record, and every entry sent is its own record (its cn names it), whether candidates before
// it were out of scope or sent.
TEST_F(KvtSearch, FewCandidatesAmongManyEntriesAreSentWithTheirOwnRecords) {
  auto user = [](int i) { return "u" + std::to_string(i); };
  auto dn_of = [&](int i) {
    return "cn=" + user(i) + (i % 4 == 3 ? ",ou=Other" : ",ou=People") + ",dc=example,dc=com";
  };
  for (int i = 0; i < 400; ++i)
    StoreIndexed(dn_of(i), i % 4 == 3 ? other_ : people_,
                 {{"objectClass", {"person"}}, {"cn", {user(i)}},
                  {"sn", {"Family" + std::to_string(i % 50)}}});
  {
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    KvtStat st{};
    ASSERT_EQ(kvt_stat(txn, Ki()->ki_dbis[KVT_ID2E], &st), 0);
    EXPECT_GE(st.depth, 2u);
    kvt_txn_abort(txn);
  }
  struct Case {
    const char *name;
    const char *base;
    int scope;
    std::string filter;
    std::vector<int> users;  // sent, in ID order
  };
  const Case cases[] = {
      {"OneUser", "dc=example,dc=com", 2, "(cn=u250)", {250}},
      {"OneUserBelowItsDepartment", "ou=People,dc=example,dc=com", 2, "(cn=u1)", {1}},
      {"OneUserOutOfScope", "ou=People,dc=example,dc=com", 2, "(cn=u3)", {}},
      {"OneLevel", "ou=People,dc=example,dc=com", 1, "(|(cn=u0)(cn=u3)(cn=u398))", {0, 398}},
      {"Family", "dc=example,dc=com", 2, "(sn=Family7)", {7, 57, 107, 157, 207, 257, 307, 357}},
      {"FamilyHalfOutOfScope", "ou=People,dc=example,dc=com", 2, "(sn=Family7)",
       {57, 157, 257, 357}},
      {"FamilyAndOthers", "ou=People,dc=example,dc=com", 2,
       "(|(sn=Family3)(cn=u1)(cn=u399))", {1, 53, 153, 253, 353}},
      {"NoneOfMany", "ou=People,dc=example,dc=com", 2, "(|(cn=u3)(cn=u7)(cn=u11))", {}},
      {"ChildrenOfTheBase", "ou=People,dc=example,dc=com", 3, "(|(cn=u2)(cn=u3))", {2}},
  };
  for (const Case &c : cases) {
    const Dns sent = Search(c.base, c.scope, c.filter);
    Dns want_dns, want_cns;
    for (int i : c.users) {
      want_dns.push_back(dn_of(i));
      want_cns.push_back(user(i));
    }
    EXPECT_EQ(sent, want_dns) << c.name;
    EXPECT_EQ(rec_.cns, want_cns) << c.name;
    ASSERT_EQ(rec_.results.size(), 1u) << c.name;
    EXPECT_EQ(rec_.results[0].err, 0) << c.name;
    rec_.results.clear();
  }
}

// A thread that has kept nothing yet and finds every key of its context taken: its searches
// make their scratch lists and their candidate list for themselves and free them, and send
// what they would have sent.
TEST_F(KvtSearch, SearchesOnAFullContextOfAFreshThreadKeepNothing) {
  const ScopeCase cases[] = {
      {"SubtreeWalk", "ou=Other,dc=example,dc=com", 2, "(objectClass=*)",
       {"ou=Other,dc=example,dc=com", "cn=Dora,ou=Other,dc=example,dc=com"}},
      {"SubtreeList", "dc=example,dc=com", 2, "(cn=bert)",
       {"cn=Bert,ou=People,dc=example,dc=com"}},
      {"AndOrNot", "dc=example,dc=com", 2, "(&(sn=smith)(!(|(cn=anna)(cn=carla))))",
       {"cn=Bert,ou=People,dc=example,dc=com"}},
  };
  ldap_pvt_thread_pool_t pool = nullptr;
  vds_test::RunInWorker(&pool, [&](ThreadContext *ctx) {
    ThreadContext *own = Op()->o_hdr->oh_thread_ctx;
    Op()->o_hdr->oh_thread_ctx = ctx;
    {
      vds_test::KeysTaken full(ctx);
      EXPECT_FALSE(full.empty());
      for (const ScopeCase &c : cases) {
        rec_.results.clear();
        Dns got = Search(c.base, c.scope, c.filter);
        std::sort(got.begin(), got.end());
        Dns want = c.dns;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
        ASSERT_EQ(rec_.results.size(), 1u) << c.name;
        EXPECT_EQ(rec_.results[0].err, 0) << c.name;
      }
    }
    Op()->o_hdr->oh_thread_ctx = own;
  });
  ldap_pvt_thread_pool_destroy(&pool, 1);
}

}  // namespace
}  // namespace kvt_test
