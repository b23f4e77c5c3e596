// Filter candidates over a small indexed directory: each filter kind, and/or/not, DN
// assertions, ranges in value order, and failures that must never drop an entry.
#include "backends/kvt/kvt_update.h"
#include "core/filter.h"
#include "index_fixture.h"

namespace kvt_test {
namespace {

constexpr char kAll[] = "1-18446744073709551615";

class FilterCandidates : public KvtIndexTest {
 protected:
  void SetUp() override {
    KvtIndexTest::SetUp();
    OpenWith(
        "index objectClass eq\nindex cn eq,sub,pres\nindex sn eq\nindex gidNumber eq\n"
        "index opaque eq\n");
    root_ = StoreIndexed("dc=example,dc=com", 0, {{"objectClass", {"top"}}});      // 1
    ou_ = StoreIndexed("ou=people,dc=example,dc=com", root_,
                       {{"objectClass", {"organizationalUnit"}}, {"ou", {"people"}}});  // 2
    StoreIndexed("cn=anna,ou=people,dc=example,dc=com", ou_,
                 {{"objectClass", {"person"}}, {"cn", {"anna"}}, {"sn", {"smith"}},
                  {"gidNumber", {"100"}}});  // 3
    StoreIndexed("cn=bert,ou=people,dc=example,dc=com", ou_,
                 {{"objectClass", {"person"}}, {"cn", {"bert"}}, {"sn", {"smith"}},
                  {"gidNumber", {"200"}}, {"description", {"x"}}});  // 4
    StoreIndexed("cn=carla,dc=example,dc=com", root_,
                 {{"objectClass", {"person"}}, {"cn", {"carla"}}, {"sn", {"jones"}},
                  {"gidNumber", {"300"}}});  // 5
  }

  // The candidates of a filter text: the IDs, and the result code after "/" when not 0.
  std::string Candidates(const std::string &text) {
    Filter *f = str2filter(text.c_str());
    EXPECT_NE(f, nullptr) << text;
    if (f == nullptr) return "";
    std::vector<ID> ids(IDL_MEM_SIZE), tmp(IDL_MEM_SIZE), stack(8 * IDL_MEM_SIZE);
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    const int rc = kvt_filter_candidates(Op(), txn, f, ids.data(), tmp.data(), stack.data());
    kvt_txn_abort(txn);
    filter_free(f);
    std::string out = Ids(ids.data());
    if (rc != 0) out += "/" + std::to_string(rc);
    return out;
  }

  // The logged lines without the time each begins with.
  static std::vector<std::string> Lines(const std::string &log) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      const std::size_t space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
      at = end + 1;
    }
    return out;
  }

  // The same, read in the thread's read transaction as a search reads (the IDs of keys read
  // again in one generation may come from what the thread remembers), with what was logged;
  // without log, read with every line off.
  std::string ThreadCandidates(const std::string &text, std::string *log = nullptr) {
    Filter *f = str2filter(text.c_str());
    EXPECT_NE(f, nullptr) << text;
    if (f == nullptr) return "";
    kvt_op_info *moi = nullptr;
    EXPECT_EQ(kvt_opinfo_get(Op(), Ki(), 1, &moi), 0);
    std::vector<ID> ids(IDL_MEM_SIZE), tmp(IDL_MEM_SIZE), stack(8 * IDL_MEM_SIZE);
    int rc = 0;
    auto read = [&] {
      rc = kvt_filter_candidates(Op(), moi->ko_txn, f, ids.data(), tmp.data(), stack.data());
    };
    if (log != nullptr)
      *log = Logged(read);
    else
      read();
    kvt_ops::opinfo_done(Op(), moi, false);
    filter_free(f);
    std::string out = Ids(ids.data());
    if (rc != 0) out += "/" + std::to_string(rc);
    return out;
  }

  ID root_ = 0, ou_ = 0;
};

// Keys read again while the indices are unchanged answer as read, with the same lines; a
// change to an attribute index alone (no DN changes) is seen by the next read.
TEST_F(FilterCandidates, KeysReadAgainFollowIndexChanges) {
  const char *filters[] = {"(sn=smith)", "(sn=brown)", "(|(objectClass=referral)(cn=anna))",
                           "(cn=*)"};
  const char *before[] = {"3 4", "", "3", "3 4 5"};
  for (int i = 0; i < 4; ++i) {
    std::string first, again;
    EXPECT_EQ(ThreadCandidates(filters[i], &first), before[i]) << filters[i];
    EXPECT_EQ(ThreadCandidates(filters[i], &again), before[i]) << filters[i];
    EXPECT_EQ(Lines(again), Lines(first)) << filters[i];
  }

  // sn=brown indexed for entry 5, as a modify would; cn=anna taken from entry 3.
  KvtTxnHandle *txn = Begin();
  const std::uint64_t gen = kvt_dn_gen_load(Ki());
  model_test::Values brown{"brown"}, anna{"anna"};
  ASSERT_EQ(kvt_index_values(Op(), txn, Ad("sn"), brown.get(), 5, INDEX_OP_ADD), 0);
  EXPECT_EQ(kvt_dn_gen_load(Ki()), gen + 1);
  ASSERT_EQ(kvt_index_values(Op(), txn, Ad("cn"), anna.get(), 3, INDEX_OP_DELETE), 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  EXPECT_EQ(kvt_dn_gen_load(Ki()), gen + 2);

  std::string log;
  EXPECT_EQ(ThreadCandidates("(sn=brown)", &log), "5");
  EXPECT_EQ(ThreadCandidates("(|(objectClass=referral)(cn=anna))", &log), "");
  EXPECT_EQ(ThreadCandidates("(sn=smith)", &log), "3 4");
}

// With the lines off, an equality assertion asked again in one generation is answered from
// what its keys gave the thread: each answer equals a fresh read of the keys (in a transaction
// of its own, where nothing is remembered), before and after a change to the indices alone.
// Lists too long to remember and values too long for the room are read each time.
TEST_F(FilterCandidates, EqualityAnswersAskedAgainEqualFreshReadsAcrossIndexChanges) {
  for (int i = 0; i < 9; ++i)
    StoreIndexed("cn=m" + std::to_string(i) + ",ou=people,dc=example,dc=com", ou_,
                 {{"objectClass", {"person"}}, {"cn", {"m" + std::to_string(i)}},
                  {"gidNumber", {"500"}}});  // 6..14
  const std::string long_value(70, 'q');
  const std::vector<std::string> filters = {
      "(objectClass=referral)", "(sn=smith)",       "(sn=nobody)",
      "(gidNumber=500)",        "(objectClass=person)", "(|(objectClass=referral)(cn=anna))",
      "(&(sn=smith)(cn=bert))", "(cn=" + long_value + ")", "(description=x)"};
  auto check = [&](const char *when) {
    for (const std::string &f : filters) {
      const std::string fresh = Candidates(f);
      for (int round = 0; round < 3; ++round)
        EXPECT_EQ(ThreadCandidates(f), fresh) << when << " " << f << " round " << round;
    }
  };
  check("before");
  EXPECT_EQ(Candidates("(sn=smith)"), "3 4");
  EXPECT_EQ(Candidates("(gidNumber=500)"), "6 7 8 9 10 11 12 13 14");

  // Entry 4 becomes a referral object and entry 3 leaves sn=smith, as modifies would index them.
  KvtTxnHandle *txn = Begin();
  model_test::Values referral{"referral"}, smith{"smith"}, many{"500"};
  ASSERT_EQ(kvt_index_values(Op(), txn, Ad("objectClass"), referral.get(), 4, INDEX_OP_ADD), 0);
  ASSERT_EQ(kvt_index_values(Op(), txn, Ad("sn"), smith.get(), 3, INDEX_OP_DELETE), 0);
  ASSERT_EQ(kvt_index_values(Op(), txn, Ad("gidNumber"), many.get(), 14, INDEX_OP_DELETE), 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  check("after");
  EXPECT_EQ(Candidates("(objectClass=referral)"), "4");
  EXPECT_EQ(Candidates("(sn=smith)"), "4");
}

// What the thread remembers of an assertion serves only the same generation, index choice,
// description, rule, prefix and value.
TEST_F(FilterCandidates, RememberedAssertionsServeOnlyTheirOwnRead) {
  EXPECT_EQ(ThreadCandidates("(sn=smith)"), "3 4");
  AttributeDescription *sn = Ad("sn");
  KvtDbi dbi = 0;
  std::uint64_t mask = 0;
  berval prefix{};
  ASSERT_EQ(kvt_index_param(be_, sn, 0xA3, &dbi, &mask, &prefix), 0);
  Filter *f = str2filter("(sn=smith)");
  ASSERT_NE(f, nullptr);
  const berval value = f->f_ava->ava_value;
  const std::uint64_t gen = kvt_dn_gen_load(Ki());
  const KvtAssertionRead read{dbi, sn, sn->ad_type->sat_equality, mask, &prefix, &value};
  std::vector<ID> ids(IDL_MEM_SIZE);
  ASSERT_TRUE(kvt_assertion_kept_find(Ki(), gen, read, ids.data()));
  EXPECT_EQ(Ids(ids.data()), "3 4");

  const berval other_prefix = Bv("other");
  const berval other_value = Bv("smitH");
  struct Case {
    const char *name;
    std::uint64_t gen;
    KvtAssertionRead read;
  };
  const Case cases[] = {
      {"later generation", gen + 2, read},
      {"no generation", KVT_DN_GEN_NONE, read},
      {"other index", gen, {dbi + 1, sn, read.rule, mask, &prefix, &value}},
      {"other mask", gen, {dbi, sn, read.rule, mask ^ 1, &prefix, &value}},
      {"other description", gen, {dbi, Ad("cn"), read.rule, mask, &prefix, &value}},
      {"other rule", gen, {dbi, sn, nullptr, mask, &prefix, &value}},
      {"other prefix", gen, {dbi, sn, read.rule, mask, &other_prefix, &value}},
      {"other value", gen, {dbi, sn, read.rule, mask, &prefix, &other_value}},
  };
  for (const Case &c : cases)
    EXPECT_FALSE(kvt_assertion_kept_find(Ki(), c.gen, c.read, ids.data())) << c.name;
  filter_free(f);
}

TEST_F(FilterCandidates, EachKindOfFilter) {
  struct Case {
    const char *filter;
    std::string ids;
  } cases[] = {
      {"(objectClass=*)", kAll},
      {"(objectClass=person)", "3 4 5"},
      {"(cn=anna)", "3"},
      {"(cn=nobody)", ""},
      {"(cn=*)", "3 4 5"},
      {"(sn=*)", kAll},  // no presence index
      {"(cn=*arl*)", kAll},  // shorter than an any key
      {"(cn=*arla*)", "5"},
      {"(cn=car*)", "5"},
      {"(cn=*ert)", "4"},
      {"(description=x)", kAll},  // not indexed
      {"(cn~=anna)", "3"},        // no approximate rule: the equality index serves
      {"(!(cn=anna))", kAll},
      {"(&(cn=anna)(sn=smith))", "3"},
      {"(&(sn=smith)(description=x))", "3-4"},  // the unindexed member constrains nothing
      {"(&(cn=anna)(cn=bert))", ""},
      {"(|(cn=anna)(cn=carla))", "3 5"},
      {"(|(cn=anna)(description=x))", kAll},
      {"(&(objectClass=person)(|(sn=jones)(cn=bert)))", "4 5"},
      // Integer keys sort in value order: ranges walk the equality index.
      {"(gidNumber>=200)", "4 5"},
      {"(gidNumber<=200)", "3 4"},
      {"(gidNumber>=301)", ""},
      // An ordering rule whose keys do not sort falls back to the presence index.
      {"(opaque>=a)", kAll},
      {"(entryDN=cn=bert,ou=people,dc=example,dc=com)", "4"},
      {"(entryDN=cn=nobody,dc=example,dc=com)", "/-30798"},
      {"(entryDN:distinguishedNameMatch:=cn=carla,dc=example,dc=com)", "5"},
      {"(entryDN:dnSuperiorMatch:=cn=anna,ou=people,dc=example,dc=com)", "1 2"},
      {"(entryDN:dnSubtreeMatch:=ou=people,dc=example,dc=com)", kAll},
      {"(entryDN:dnSuperiorMatch:=cn=x,dc=elsewhere)", kAll},
      {"(cn:caseIgnoreMatch:=anna)", kAll},
  };
  for (const Case &c : cases) EXPECT_EQ(Candidates(c.filter), c.ids) << c.filter;
}

TEST_F(FilterCandidates, UndefinedAndComputedNodes) {
  struct Case {
    std::uint64_t kind;
    int outcome;
    const char *ids;
  } cases[] = {
      {FILTER_KIND_COMPUTED, 5, ""},
      {FILTER_KIND_COMPUTED, FILTER_OUTCOME_UNDEFINED, ""},
      {FILTER_KIND_COMPUTED, 6, kAll},
      {VDS_FILTER_EQUALITY | FILTER_UNDEFINED_BIT, 0, ""},
  };
  for (const Case &c : cases) {
    Filter f{};
    f.f_kind = c.kind;
    f.f_outcome = c.outcome;
    std::vector<ID> ids(IDL_MEM_SIZE), tmp(IDL_MEM_SIZE), stack(2 * IDL_MEM_SIZE);
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    EXPECT_EQ(kvt_filter_candidates(Op(), txn, &f, ids.data(), tmp.data(), stack.data()), 0);
    kvt_txn_abort(txn);
    EXPECT_EQ(Ids(ids.data()), c.ids) << c.kind << " " << c.outcome;
  }
}

// A member whose index cannot be read never drops entries: in an or it makes the whole or all
// IDs, in an and it constrains nothing, even as the first member; a DN that is not there is
// an empty answer that an or adds nothing to.
TEST_F(FilterCandidates, AFailingMemberNeverDropsEntries) {
  // A handle that names no sub-database makes every read of the cn and gidNumber indices fail.
  AttrIndex *cn = kvt_attr_mask(Ki(), Ad("cn"));
  AttrIndex *gid = kvt_attr_mask(Ki(), Ad("gidNumber"));
  ASSERT_NE(cn, nullptr);
  ASSERT_NE(gid, nullptr);
  const KvtDbi saved = cn->dbi, saved_gid = gid->dbi;
  cn->dbi = gid->dbi = 9999;
  struct Case {
    const char *filter;
    std::string ids;
  } cases[] = {
      {"(|(sn=jones)(cn=anna))", kAll},
      {"(&(cn=anna)(sn=jones))", "5"},
      {"(&(sn=smith)(cn=anna))", "3-4"},
      {"(&(cn=anna)(cn=bert))", kAll},
      {"(|(entryDN=cn=nobody,dc=example,dc=com)(sn=jones))", "5"},
      {"(&(entryDN=cn=nobody,dc=example,dc=com)(sn=jones))", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(Candidates(c.filter), c.ids) << c.filter;
  // A failing leaf alone is all IDs, with the failure reported.
  const std::string lone = Candidates("(cn=*)");
  EXPECT_EQ(lone.substr(0, sizeof kAll - 1), kAll);
  EXPECT_NE(lone, kAll);
  const std::string range = Candidates("(gidNumber>=200)");
  EXPECT_EQ(range.substr(0, sizeof kAll - 1), kAll);
  EXPECT_NE(range, kAll);
  cn->dbi = saved;
  gid->dbi = saved_gid;
}

// A range walk stops once the candidates exceed the unchecked size limit, so that the search
// refuses it; a range that fits the limit is walked whole.
TEST_F(FilterCandidates, RangeWalkStopsPastTheUncheckedLimit) {
  LimitSet limits{};
  limits.ls_size_unchecked = 1;
  Op()->ors_limit = &limits;
  EXPECT_EQ(Candidates("(gidNumber>=100)"), "3 4");
  limits.ls_size_unchecked = 2;
  EXPECT_EQ(Candidates("(gidNumber>=100)"), "3 4 5");
  EXPECT_EQ(Candidates("(gidNumber>=200)"), "4 5");
  limits.ls_size_unchecked = -1;
  EXPECT_EQ(Candidates("(gidNumber>=100)"), "3 4 5");
  Op()->ors_limit = nullptr;
}

}  // namespace
}  // namespace kvt_test
