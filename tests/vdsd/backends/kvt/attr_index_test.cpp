// Attribute indices: the "index" directive and its listing, the record that serves a
// description, the keys entries produce under adds and deletes (supertypes and tags
// included), definitions changed on an open database and the online build.
#include "base/thread_settings.h"
#include "daemon/daemon.h"
#include "index_fixture.h"

namespace kvt_test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// One directive text and its expected outcome. name becomes the suffix of the generated test's
// name, so it has to be unique and made of letters, digits or underscores, as GoogleTest requires.
struct IndexDirectiveCase {
  const char *name;
  const char *lines;
  int rc;                             // read_config's result
  std::vector<std::string> emitted;   // the index row's values (any order) when rc is 0
  const char *message;                // part of the output, or ""
};

class IndexDirectivesOnSchema : public KvtIndexTest,
                                public ::testing::WithParamInterface<IndexDirectiveCase> {};

// Runs a case in two stages: the configuration is read and its result and output are checked, then
// an accepted one is listed back through the backend's own configuration table. Comparing the
// listing with emitted shows how the directive was understood, for example that two "index
// default" lines merge into "default pres,eq".
TEST_P(IndexDirectivesOnSchema, DefineAndListBack) {
  const IndexDirectiveCase &c = GetParam();
  Loaded l = LoadDb("dc=example,dc=com", c.lines);
  EXPECT_EQ(l.rc, c.rc) << l.log;
  if (c.message[0] != '\0') {
    EXPECT_THAT(l.log, HasSubstr(c.message));
  }
  // A refused configuration has no listing to compare, so these cases end with the result code and
  // the message.
  if (c.rc != 0) return;
  ConfigContext ctx{};
  ctx.be = be_;
  const int rc = config_get_vals(Row("index", config_ocs_table(be_->be_config_ocs)), &ctx);
  // "index ,,, eq" is accepted but names no attribute, so there is nothing to list and the getter
  // answers with an error instead of an empty list.
  if (c.emitted.empty()) {
    EXPECT_NE(rc, 0);
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_THAT(model_test::Texts(ctx.emit_vals), UnorderedElementsAreArray(c.emitted));
  }
  ber_bvarray_free(ctx.emit_vals);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IndexDirectivesOnSchema,
    ::testing::Values(
        IndexDirectiveCase{"TwoAttributesTwoTypes", "index cn,sn eq,sub\n", 0,
                           {"cn eq,sub", "sn eq,sub"}, "index cn 0x0714"},
        IndexDirectiveCase{"DefaultThenPlain", "index default pres\nindex uid\n", 0,
                           {"default pres", "uid pres"}, ""},
        IndexDirectiveCase{"DefaultAddsUp", "index default pres\nindex default eq\n", 0,
                           {"default pres,eq"}, ""},
        IndexDirectiveCase{"SubParts", "index cn subinitial,subfinal\n", 0,
                           {"cn subinitial,subfinal"}, ""},
        IndexDirectiveCase{"CommasOnly", "index ,,, eq\n", 0, {}, ""},
        IndexDirectiveCase{"NoTypesNoDefault", "index cn\n", 1, {}, "line 4: no indexes selected"},
        IndexDirectiveCase{"TypeWordsOfCommas", "index cn ,,\n", 1, {}, "no indexes selected"},
        IndexDirectiveCase{"UnknownType", "index cn eq,fuzzy\n", 1, {},
                           "line 4: index type \"fuzzy\" undefined"},
        IndexDirectiveCase{"UnknownAttribute", "index nosuchattr eq\n", 1, {},
                           "line 4: index attribute \"nosuchattr\" undefined"},
        IndexDirectiveCase{"EntryDnRefused", "index entryDN eq\n", 1, {},
                           "line 4: index of attribute \"entryDN\" disallowed"},
        IndexDirectiveCase{"BinaryRefused", "index userCertificate;binary pres\n", 1, {},
                           "index of attribute \"userCertificate;binary\" disallowed"},
        IndexDirectiveCase{"NoApproxRule", "index cn approx\n", 1, {},
                           "line 4: approx index of attribute \"cn\" disallowed"},
        IndexDirectiveCase{"NoEqualityKeys", "index labeledURI eq\n", 1, {},
                           "line 4: equality index of attribute \"labeledURI\" disallowed"},
        IndexDirectiveCase{"NoEqualityRule", "index noEquality eq\n", 1, {},
                           "line 4: equality index of attribute \"noEquality\" disallowed"},
        IndexDirectiveCase{"NoSubstringRule", "index description sub\n", 1, {},
                           "line 4: substr index of attribute \"description\" disallowed"},
        IndexDirectiveCase{"Duplicate", "index cn eq\nindex cn pres\n", 1, {},
                           "line 5: duplicate index definition for attr \"cn\""}),
    [](const auto &info) { return std::string(info.param.name); });

// Attributes before a refused one keep their definitions.
TEST_F(KvtIndexTest, AttributesBeforeARefusalKeepTheirDefinitions) {
  // uid stands before the unknown name in the same list, so its record is already in the table
  // when the directive fails. The database is not open yet, so the type goes straight into mask
  // and pending_mask stays 0, unlike the definitions made in the OnlineIndex tests.
  Loaded l = LoadDb("dc=example,dc=com", "index uid,nosuchattr eq\n");
  EXPECT_EQ(l.rc, 1);
  AttrIndex *ai = kvt_attr_mask(Ki(), Ad("uid"));
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(ai->mask, 0x4u);
  EXPECT_EQ(ai->pending_mask, 0u);
}

// The table is sorted by description address whatever the order of definition, and lookups
// find every record; missing ones report where they belong.
TEST_F(KvtIndexTest, TableLookupAndInsertionSlot) {
  ASSERT_EQ(LoadDb("dc=example,dc=com",
                   "index uid eq\nindex cn eq\nindex sn eq\nindex o eq\nindex ou eq\n")
                .rc,
            0);
  kvt_info *ki = Ki();
  ASSERT_EQ(ki->ki_nattrs, 5);
  // The strict comparison checks the sorting and also that no description has two records. The
  // order depends on where the descriptions were allocated, so the test can't name a fixed
  // sequence.
  for (int i = 1; i < ki->ki_nattrs; ++i) EXPECT_LT(ki->ki_attrs[i - 1]->desc, ki->ki_attrs[i]->desc);
  for (const char *name : {"uid", "cn", "sn", "o", "ou"}) {
    const int slot = kvt_attr_slot(ki, Ad(name), nullptr);
    ASSERT_GE(slot, 0) << name;
    EXPECT_EQ(ki->ki_attrs[slot]->desc, Ad(name));
  }
  int ins = -1;
  AttributeDescription *missing = Ad("description");
  EXPECT_EQ(kvt_attr_slot(ki, missing, &ins), -1);
  // The expected slot is found by a plain linear count of the records with a lower description
  // address, as a check on the lookup's own answer. If two of the five addresses are lower, the
  // new record belongs at 2; if all five are, it belongs at 5, one past the end.
  int expected = 0;
  while (expected < ki->ki_nattrs && ki->ki_attrs[expected]->desc < missing) ++expected;
  EXPECT_EQ(ins, expected);
}

// Which record serves a description, and the prefix its keys carry.
TEST_F(KvtIndexTest, TheRecordThatServesADescription) {
  // The rows show that a record can serve its own description, tagged forms of it and subtypes,
  // unless notags or nosubtypes forbids it. It doesn't work the other way: a record for cn;lang-en
  // doesn't serve plain cn, and sn doesn't serve its sibling cn. The prefix is the name of the
  // serving record, not of the description asked for, so cn served by name has keys starting with
  // "name".
  struct Case {
    const char *lines;
    const char *desc;
    const char *serves;  // the record's description, or "" for none
    const char *prefix;
  } cases[] = {
      {"index cn eq\n", "cn", "cn", "cn"},
      {"index cn eq\n", "cn;lang-en", "cn", "cn"},
      {"index cn eq,notags\n", "cn;lang-en", "", ""},
      {"index name eq\n", "cn", "name", "name"},
      {"index name eq\n", "cn;lang-en", "name", "name"},
      {"index name eq,nosubtypes\n", "cn", "", ""},
      {"index cn;lang-en eq\n", "cn;lang-en", "cn;lang-en", "cn;lang-en"},
      {"index cn;lang-en eq\n", "cn", "", ""},
      {"index sn eq\n", "cn", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.lines) + c.desc);
    // Each row needs a database with only its own index lines. The first TearDown undoes the SetUp
    // that GoogleTest ran, and the last SetUp here is matched by GoogleTest's own TearDown, so the
    // calls stay paired.
    TearDown();
    SetUp();
    ASSERT_EQ(LoadDb("dc=example,dc=com", c.lines).rc, 0);
    berval name{};
    AttrIndex *ai = kvt_index_mask(be_, Ad(c.desc), &name);
    if (c.serves[0] == '\0') {
      EXPECT_EQ(ai, nullptr);
      continue;
    }
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->desc, Ad(c.serves));
    EXPECT_EQ(Str(name), c.prefix);
  }
}

// The filter choices are the LDAP tags: 0xA3 equality, 0xA8 approximate, 0x87 presence, 0xA4
// substrings and 0xA5 greater-or-equal. An index lacking the type asked for, or no index at all,
// gives 18 (inappropriateMatching), so uid with pres alone refuses equality. The range choice
// gives 80 although cn has an equality index.
TEST_F(KvtIndexTest, IndexParametersByFilterChoice) {
  ASSERT_EQ(LoadDb("dc=example,dc=com", "index cn eq\nindex uid pres\n").rc, 0);
  struct Case {
    const char *desc;
    int ftype;
    int rc;
  } cases[] = {
      {"cn", 0xA3, 0},   {"cn", 0xA8, 0},  // no approximate rule: the equality index serves
      {"cn", 0x87, 18},  {"cn", 0xA4, 18}, {"uid", 0x87, 0}, {"uid", 0xA3, 18},
      {"sn", 0xA3, 18},  {"cn", 0xA5, 80},
  };
  for (const Case &c : cases) {
    KvtDbi dbi = 0;
    std::uint64_t mask = 0;
    berval prefix{};
    EXPECT_EQ(kvt_index_param(be_, Ad(c.desc), c.ftype, &dbi, &mask, &prefix), c.rc)
        << c.desc << " " << c.ftype;
    // The presence key is four zero bytes instead of a name. The comparison passes the length
    // explicitly, because a C string comparison would stop at the first byte.
    if (c.rc == 0 && c.ftype == 0x87) {
      EXPECT_EQ(prefix.bv_len, 4u);
      EXPECT_EQ(std::string(prefix.bv_val, 4), std::string(4, '\0'));
    }
  }
}

// Adds file the keys of every indexed type, supertypes included; deletes take them away.
TEST_F(KvtIndexTest, EntriesFileTheirKeysAndDeletesTakeThemAway) {
  // cn has a record of its own and is also a subtype of name, so a cn value is filed twice, under
  // the prefixes "cn" and "name". sn has no record and is filed under "name" alone.
  OpenWith("index cn eq,pres\nindex name eq\nindex uid eq\n");
  const ID root = StoreIndexed("dc=example,dc=com", 0, {{"objectClass", {"top"}}});
  const ID a = StoreIndexed("cn=Alice,dc=example,dc=com", root,
                            {{"objectClass", {"top"}}, {"cn", {"Alice", "Al"}}, {"uid", {"a1"}}});
  // Bob's sn equals Alice's cn on purpose: both normalize to "alice" and meet in the same "name"
  // key, while the "cn" key for "alice" keeps Alice's ID alone.
  const ID b = StoreIndexed("cn=Bob,dc=example,dc=com", root,
                            {{"objectClass", {"top"}}, {"cn", {"bob"}}, {"sn", {"Alice"}}});
  EXPECT_EQ(KeyIds("cn", 0xA3, "alice"), std::to_string(a));
  EXPECT_EQ(KeyIds("cn", 0xA3, "AL"), std::to_string(a));
  EXPECT_EQ(KeyIds("cn", 0x87, ""), std::to_string(a) + " " + std::to_string(b));
  // sn is filed under its supertype name, with the prefix "name", next to cn's values.
  EXPECT_EQ(KeyIds("name", 0xA3, "alice"), std::to_string(a) + " " + std::to_string(b));
  // A lookup for sn goes to the name record, so it also returns Alice, who has no sn. Index
  // results are candidates, not final matches.
  EXPECT_EQ(KeyIds("sn", 0xA3, "alice"), std::to_string(a) + " " + std::to_string(b));
  EXPECT_EQ(KeyIds("uid", 0xA3, "A1"), std::to_string(a));
  EXPECT_EQ(KeyIds("cn", 0xA3, "carol"), "absent");

  // Deleting Alice's keys leaves Bob's.
  Entry *alice = nullptr;
  // The stored entry is read back so that the delete computes its keys from the same values as the
  // add. Its record in the entry store is left alone; just the index keys go. The entry is
  // returned after kvt_index_entry, which still reads its attributes.
  KvtTxnHandle *txn = Begin();
  KvtCursorHandle *ec = Cursor(txn, KVT_ID2E);
  ASSERT_EQ(kvt_id2entry(Op(), ec, a, &alice), 0);
  kvt_cursor_close(ec);
  ASSERT_EQ(kvt_index_entry(Op(), txn, INDEX_OP_DELETE, alice), 0);
  kvt_entry_return(Op(), alice);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  // Alice's was the sole ID under this key, so the key itself disappears. The shared "name" key
  // below loses one ID and keeps Bob's.
  EXPECT_EQ(KeyIds("cn", 0xA3, "alice"), "absent");
  EXPECT_EQ(KeyIds("cn", 0x87, ""), std::to_string(b));
  EXPECT_EQ(KeyIds("name", 0xA3, "alice"), std::to_string(b));
  EXPECT_EQ(KeyIds("uid", 0xA3, "a1"), "absent");

  // The keys live in the data file: a reopen finds them.
  Reopen();
  EXPECT_EQ(KeyIds("cn", 0xA3, "bob"), std::to_string(b));
}

TEST_F(KvtIndexTest, TaggedValuesAreFiledUnderTheirOwnAndThePlainType) {
  // Two records apply to the one tagged value, each with its own prefix, so a search for plain cn
  // finds the tagged value too.
  OpenWith("index cn eq\nindex cn;lang-en eq\n");
  const ID root = StoreIndexed("dc=example,dc=com", 0, {{"objectClass", {"top"}}});
  const ID a = StoreIndexed("cn=x,dc=example,dc=com", root,
                            {{"objectClass", {"top"}}, {"cn;lang-en", {"Colour"}}});
  EXPECT_EQ(KeyIds("cn;lang-en", 0xA3, "colour"), std::to_string(a));
  EXPECT_EQ(KeyIds("cn", 0xA3, "colour"), std::to_string(a));
}

TEST_F(KvtIndexTest, EntryIdZeroIsNeverIndexed) {
  OpenWith("index cn eq\n");
  Entry *e = MakeEntry("cn=z", "cn=z", {{"cn", {"z"}}});
  // ID 0 belongs to no stored entry: these tests pass it as the root's parent, and StoreIndexed
  // returns it on failure. Both index functions answer success for it without writing, so the
  // lookup after the commit is what proves that no key was filed.
  e->e_id = 0;
  KvtTxnHandle *txn = Begin();
  EXPECT_EQ(kvt_index_entry(Op(), txn, INDEX_OP_ADD, e), 0);
  BervalArray vals = e->e_attrs->a_nvals;
  EXPECT_EQ(kvt_index_values(Op(), txn, Ad("cn"), vals, 0, INDEX_OP_ADD), 0);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  EXPECT_EQ(KeyIds("cn", 0xA3, "z"), "absent");
}

// A key generator that fails fails the add: the entry is never stored without its keys.
int FailingIndexer(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, berval *, BervalArray,
                   BervalArray *, void *) {
  return LDAP_OTHER;
}

TEST_F(KvtIndexTest, AKeyGeneratorFailureFailsTheOperation) {
  // The two indexed attributes use different equality rules, so making the octetStringMatch
  // indexer fail breaks opaque while cn can still produce its keys.
  OpenWith("index opaque eq\nindex cn eq\n");
  MatchingRule *mr = mr_find("octetStringMatch");
  MatchingRuleIndexerFunc *saved = mr->smr_indexer;
  mr->smr_indexer = FailingIndexer;
  int rc = 0;
  EXPECT_EQ(StoreIndexed("dc=example,dc=com", 0,
                         {{"objectClass", {"top"}}, {"cn", {"q"}}, {"opaque", {"x"}}}, &rc),
            0u);
  EXPECT_EQ(rc, LDAP_OTHER);
  // The matching rule is shared by whatever looks it up by name, so the real indexer must be put
  // back before other tests build keys.
  mr->smr_indexer = saved;
  // cn comes before opaque in the entry, so its key may already have been written when opaque
  // fails. Its absence shows that the failed add leaves no partial set of keys.
  EXPECT_EQ(KeyIds("cn", 0xA3, "q"), "absent");
}

// Index definitions on an open database: pending until the online build has visited every
// entry, listed back only then; a build that stops early puts nothing in force.
class OnlineIndex : public KvtIndexTest {
 protected:
  // RunTask locks the run queue's mutex, so it is initialized here. The three entries are stored
  // while cn alone is indexed: their uid values have no keys until a build visits them.
  void SetUp() override {
    KvtIndexTest::SetUp();
    ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
    OpenWith("index cn eq\n");
    root_ = StoreIndexed("dc=example,dc=com", 0, {{"objectClass", {"top"}}});
    for (const char *u : {"u1", "u2", "u3"})
      ids_.push_back(StoreIndexed(std::string("uid=") + u + ",dc=example,dc=com", root_,
                                  {{"objectClass", {"top"}}, {"uid", {u}}, {"cn", {"x"}}}));
  }
  void TearDown() override {
    // The flag is global, and one test raises it; left set, it would stop the builds of the tests
    // that follow.
    vdsd_shutdown = 0;
    KvtIndexTest::TearDown();
  }

  // Runs the online task once, as the run queue does.
  void RunTask() {
    // The pointer is copied first because a finished or stopped build clears ki_index_task. The
    // task is marked as running under the mutex, which is released before the build is called
    // directly on this thread.
    RunQueueTask *task = Ki()->ki_index_task;
    ASSERT_NE(task, nullptr);
    ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
    ldap_pvt_runqueue_runtask(&vdsd_rq, task);
    ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
    kvt_online_index(ctx_, task);
  }

  std::vector<std::string> Listed() {
    ConfigContext ctx{};
    ctx.be = be_;
    config_get_vals(Row("index", config_ocs_table(be_->be_config_ocs)), &ctx);
    auto out = model_test::Texts(ctx.emit_vals);
    ber_bvarray_free(ctx.emit_vals);
    return out;
  }

  ID root_ = 0;
  std::vector<ID> ids_;
};

TEST_F(OnlineIndex, ANewIndexIsBuiltForEveryEntryAndThenPutInForce) {
  ASSERT_EQ(Apply({"index", "uid", "eq"}), 0);
  ConfigContext ctx{};
  ctx.be = be_;
  ASSERT_EQ(kvt_cf_cleanup(&ctx), 0);
  AttrIndex *ai = kvt_attr_mask(Ki(), Ad("uid"));
  ASSERT_NE(ai, nullptr);
  // Defined but not built: the type is in pending_mask, its key store is already open, and mask is
  // still 0. Listings and lookups go by mask, so the index is not listed and a search gets "no
  // index" rather than an incomplete answer.
  EXPECT_EQ(ai->mask, 0u);
  EXPECT_EQ(ai->pending_mask, 0x4u);
  EXPECT_NE(ai->dbi, 0u);
  EXPECT_EQ(Listed(), std::vector<std::string>{"cn eq"});
  EXPECT_EQ(KeyIds("uid", 0xA3, "u1"), "no index");
  RunQueueTask *task = Ki()->ki_index_task;
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->rt_name, "kvt_online_index");
  EXPECT_EQ(task->rt_interval.tv_sec, 36000);

  // An entry added meanwhile is maintained with the pending types.
  const ID late = StoreIndexed("uid=u4,dc=example,dc=com", root_,
                               {{"objectClass", {"top"}}, {"uid", {"u4"}}});
  RunTask();
  // The finished build moves the type from pending_mask to mask and removes its task, so the same
  // record now serves searches.
  EXPECT_EQ(ai->mask, 0x4u);
  EXPECT_EQ(ai->pending_mask, 0u);
  EXPECT_EQ(Ki()->ki_index_task, nullptr);
  EXPECT_THAT(Listed(), UnorderedElementsAreArray({"cn eq", "uid eq"}));
  EXPECT_EQ(KeyIds("uid", 0xA3, "u1"), std::to_string(ids_[0]));
  EXPECT_EQ(KeyIds("uid", 0xA3, "u3"), std::to_string(ids_[2]));
  // u4 got its key when it was added, and the build visits its entry as well; the ID still appears
  // once under the key.
  EXPECT_EQ(KeyIds("uid", 0xA3, "u4"), std::to_string(late));
}

TEST_F(OnlineIndex, ABuildStoppedByShutdownPutsNothingInForce) {
  ASSERT_EQ(Apply({"index", "uid", "eq"}), 0);
  ConfigContext ctx{};
  ctx.be = be_;
  ASSERT_EQ(kvt_cf_cleanup(&ctx), 0);
  // Raised before the task runs, so the build stops early. The task is dropped, but the definition
  // stays pending and is not lost.
  vdsd_shutdown = 1;
  RunTask();
  AttrIndex *ai = kvt_attr_mask(Ki(), Ad("uid"));
  EXPECT_EQ(ai->mask, 0u);
  EXPECT_EQ(ai->pending_mask, 0x4u);
  EXPECT_EQ(Ki()->ki_index_task, nullptr);
}

TEST_F(OnlineIndex, AFailedBuildPutsNothingInForceAndStaysScheduled) {
  ASSERT_EQ(Apply({"index", "opaque", "eq"}), 0);
  ConfigContext ctx{};
  ctx.be = be_;
  ASSERT_EQ(kvt_cf_cleanup(&ctx), 0);
  // The entry has to be stored while the real indexer is in place: an add also maintains pending
  // types, so with the failing one the add itself would be refused and the build would have
  // nothing to fail on.
  StoreIndexed("cn=o,dc=example,dc=com", root_, {{"objectClass", {"top"}}, {"opaque", {"v"}}});
  MatchingRule *mr = mr_find("octetStringMatch");
  MatchingRuleIndexerFunc *saved = mr->smr_indexer;
  mr->smr_indexer = FailingIndexer;
  std::string log = Logged([&] { RunTask(); });
  mr->smr_indexer = saved;
  AttrIndex *ai = kvt_attr_mask(Ki(), Ad("opaque"));
  EXPECT_EQ(ai->mask, 0u);
  EXPECT_EQ(ai->pending_mask, 0x4u);
  ASSERT_NE(Ki()->ki_index_task, nullptr);
  // The task remains scheduled but no longer counts as running, so it can be started again. With
  // the indexer restored, the second RunTask below completes the same build.
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&vdsd_rq, Ki()->ki_index_task), 0);
  EXPECT_THAT(log, HasSubstr("kvt_online_index: database dc=example,dc=com: txn_commit failed"));
  RunTask();
  EXPECT_EQ(ai->mask, 0x4u);
}

TEST_F(OnlineIndex, DeletedDefinitionsGoAtTheEndOfTheChangeUnlessDefinedAgain) {
  ASSERT_EQ(Apply({"index", "uid", "eq"}), 0);
  ConfigContext del{};
  del.be = be_;
  // The index -1 deletes the whole list of definitions. The records are just marked at this point
  // and the flag notes that work is due; kvt_cf_cleanup removes those not defined again.
  del.value_index = -1;
  ConfigTable *row = Row("index", config_ocs_table(be_->be_config_ocs));
  ASSERT_EQ(config_del_vals(row, &del), 0);
  EXPECT_NE(Ki()->ki_flags & KVT_INFO_INDEX_DELETE_PENDING, 0);
  // cn is defined again in the same change: it lives on, with its types built online.
  ASSERT_EQ(Apply({"index", "cn", "eq,pres"}), 0);
  ASSERT_EQ(kvt_cf_cleanup(&del), 0);
  EXPECT_EQ(kvt_attr_mask(Ki(), Ad("uid")), nullptr);
  AttrIndex *cn = kvt_attr_mask(Ki(), Ad("cn"));
  ASSERT_NE(cn, nullptr);
  // The equality type stays in force while the new set is built: 0x6 is eq (0x4) with pres (0x2).
  // Searches on cn therefore keep their index throughout the change.
  EXPECT_EQ(cn->mask, 0x4u);
  EXPECT_EQ(cn->pending_mask, 0x6u);
  // A second definition outside a deletion is still a duplicate.
  EXPECT_NE(Apply({"index", "cn", "sub"}), 0);

  // One value: only its attributes go.
  ASSERT_EQ(Apply({"index", "sn", "eq"}), 0);
  ConfigContext one{};
  one.be = be_;
  // An index of 0 or more deletes a single value, and line carries its text, from which the
  // attributes to drop are taken. Here that is sn, so cn must survive the cleanup.
  one.value_index = 0;
  char value[] = "sn eq";
  one.line = value;
  ASSERT_EQ(config_del_vals(row, &one), 0);
  ASSERT_EQ(kvt_cf_cleanup(&one), 0);
  EXPECT_EQ(kvt_attr_mask(Ki(), Ad("sn")), nullptr);
  EXPECT_NE(kvt_attr_mask(Ki(), Ad("cn")), nullptr);
}

}  // namespace
}  // namespace kvt_test
