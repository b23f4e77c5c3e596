// The offline-tool slots of a bdb and an hdb database called in the process: a store that
// fails in the quick mode takes its DN-index records, its index keys and its placeholders with
// it (seen with Berkeley DB's own dump tool), the walk with a base and scope reads each entry
// once (hdb entries get their DNs in the read-only tool mode only), the DN look-up, and the
// order of the linear re-index.
#include "backends/bdb/bdb_tools.h"
#include "base/run_mode.h"
#include "bdb_fixture.h"

namespace bdb_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ToolSlots : public BothTypes {
 protected:

  // Opens the database in the tool mode with the bits given and starts a tool run.
  void OpenTool(int bits, const std::string &lines = "index cn eq\n") {
    vdsMode = VDS_TOOL_MODE | bits;
    OpenDb(GetParam(), "dc=example,dc=com", lines);
    ASSERT_EQ(bdb_tool_entry_open(be_, 1), 0);
  }

  // The person entry of the DN (its RDN's value as cn and sn).
  Entry *Person(const std::string &dn) {
    const std::string cn = dn.substr(3, dn.find(',') - 3);
    return MakeEntry(dn, dn, {{"cn", {cn}}, {"sn", {cn}}});
  }

  // Stores through the tool slot: the ID, and the reason in *why.
  ID Put(Entry *e, std::string *why = nullptr) {
    char buf[256] = "";
    berval text{sizeof buf, buf};
    const ID id = bdb_tool_entry_put(be_, e, &text);
    if (why != nullptr) *why = buf;
    return id;
  }

  // Writes a stray record into the entry store under the ID, past the last ID the database
  // knows, so that a store taking that ID fails in its last step.
  void StrayRecord(ID id) {
    unsigned char kb[BDB_ID_SIZE];
    bdb_id_to_disk(id, kb);
    DBT key = bdb::user_dbt(kb, BDB_ID_SIZE);
    char junk[] = "stray";
    DBT data = bdb::user_dbt(junk, sizeof junk);
    DB *db = Bi()->bi_db_table[BDB_ID2ENTRY]->ds_db;
    ASSERT_EQ(db->put(db, nullptr, &key, &data, 0), 0);
  }

  void Release(Entry *e) {
    OperationBuffer ob{};
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_op.o_bd = be_;
    bdb_entry_release(&ob.ob_op, e, 0);
  }

  ID IdOf(const std::string &ndn) {
    berval bv = Bv(ndn);
    return bdb_tool_dn2id_get(be_, &bv);
  }

  void Sync() {
    for (int i = 0; i < Bi()->bi_db_count.load(); ++i) {
      DB *db = Bi()->bi_db_table[i]->ds_db;
      db->sync(db, 0);
    }
  }
};

TEST_P(ToolSlots, AFailedQuickStoreRemovesTheRecordsItWroteAndItsPlaceholders) {
  WorkerPool pool;
  OpenTool(BDB_MODE_QUICK);
  EXPECT_EQ(Put(MakeEntry("dc=example,dc=com", "dc=example,dc=com",
                          {{"dc", {"example"}}, {"cn", {"top"}}})),
            1u);
  Sync();
  const std::string dn_before = DbDump(Dir().path(), "dn2id.bdb");
  const std::string cn_before = DbDump(Dir().path(), "cn.bdb");

  // ou=gone takes ID 2 as a placeholder, the entry ID 3, whose record is in the way.
  StrayRecord(3);
  std::string why;
  EXPECT_EQ(Put(Person("cn=x,ou=gone,dc=example,dc=com"), &why), NOID);
  EXPECT_THAT(why, HasSubstr("id2entry_add failed: "));
  Sync();
  EXPECT_EQ(DbDump(Dir().path(), "dn2id.bdb"), dn_before);
  EXPECT_THAT(DbDump(Dir().path(), "dn2id.bdb"), Not(HasSubstr("gone")));
  EXPECT_EQ(DbDump(Dir().path(), "cn.bdb"), cn_before);

  // The run goes on; no placeholder is left to report.
  EXPECT_EQ(Put(Person("cn=y,dc=example,dc=com")), 4u);
  EXPECT_EQ(IdOf("cn=y,dc=example,dc=com"), 4u);
  EXPECT_EQ(IdOf("ou=gone,dc=example,dc=com"), NOID);
  EXPECT_EQ(bdb_tool_entry_close(be_), 0);
}

TEST_P(ToolSlots, AFailedNormalStoreIsAbortedWithItsPlaceholders) {
  OpenTool(0);
  EXPECT_EQ(Put(MakeEntry("dc=example,dc=com", "dc=example,dc=com",
                          {{"dc", {"example"}}})),
            1u);
  StrayRecord(3);
  std::string why;
  EXPECT_EQ(Put(Person("cn=x,ou=gone,dc=example,dc=com"), &why), NOID);
  EXPECT_THAT(why, ::testing::StartsWith("txn_aborted! "));
  EXPECT_EQ(IdOf("ou=gone,dc=example,dc=com"), NOID);
  EXPECT_EQ(bdb_tool_entry_close(be_), 0);
}

TEST_P(ToolSlots, AScanWithBaseAndScopeReadsEachChildOnce) {
  OpenTool(0);
  Put(MakeEntry("dc=example,dc=com", "dc=example,dc=com",
                {{"dc", {"example"}}}));
  Put(MakeEntry("ou=x,dc=example,dc=com", "ou=x,dc=example,dc=com",
                {{"ou", {"x"}}}));
  Put(Person("cn=a,ou=x,dc=example,dc=com"));
  Put(Person("cn=b,dc=example,dc=com"));
  Put(Person("cn=c,ou=x,dc=example,dc=com"));
  ASSERT_EQ(bdb_tool_entry_close(be_), 0);

  // Outside the read-only tool mode an hdb entry is read without its DN.
  ASSERT_EQ(bdb_tool_entry_open(be_, 0), 0);
  Entry *plain = bdb_tool_entry_get(be_, 3);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(model_test::Str(plain->e_nname),
            std::string(GetParam()) == "hdb" ? "" : "cn=a,ou=x,dc=example,dc=com");
  Release(plain);
  ASSERT_EQ(bdb_tool_entry_close(be_), 0);

  // vdscat's mode: hdb entries get their DNs from the cache only there.
  vdsMode = VDS_TOOL_MODE | BDB_MODE_STORE_READ_ONLY | BDB_MODE_READ_ONLY_TOOL;
  ASSERT_EQ(bdb_tool_entry_open(be_, 0), 0);
  berval base = Bv("ou=x,dc=example,dc=com");
  std::vector<std::pair<ID, std::string>> seen;
  for (ID id = bdb_tool_entry_first_x(be_, &base, LDAP_SCOPE_ONELEVEL, nullptr); id != NOID;
       id = be_->be_info->bi_tool_entry_next(be_)) {
    Entry *e = bdb_tool_entry_get(be_, id);
    ASSERT_NE(e, nullptr);
    seen.emplace_back(id, std::string(e->e_nname.bv_val, e->e_nname.bv_len));
    Release(e);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<ID, std::string>>{
                      {3, "cn=a,ou=x,dc=example,dc=com"}, {5, "cn=c,ou=x,dc=example,dc=com"}}));
  EXPECT_EQ(IdOf(""), 0u);
  EXPECT_EQ(IdOf("cn=b,dc=example,dc=com"), 4u);
  EXPECT_EQ(IdOf("cn=nobody,dc=example,dc=com"), NOID);
  EXPECT_EQ(bdb_tool_entry_close(be_), 0);
}

TEST_P(ToolSlots, LinearReindexingTakesTheFirstAttributeThenTheLastBackwards) {
  OpenTool(0, "index cn,sn,ou eq\nlinearindex on\n");
  Put(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {{"dc", {"example"}}}));
  Put(Person("cn=a,dc=example,dc=com"));
  Put(Person("cn=b,dc=example,dc=com"));
  ASSERT_EQ(bdb_tool_entry_close(be_), 0);
  std::vector<std::string> order;
  for (int i = 0; i < Bi()->bi_attr_count; ++i)
    order.push_back(Bi()->bi_attr_index[i]->desc->ad_name.bv_val);
  ASSERT_EQ(order.size(), 3u);
  // The linear mode stores no index keys: every key comes from the passes.
  EXPECT_THAT(DbDump(Dir().path(), "cn.bdb"), HasSubstr("No such file"));

  vdsMode = VDS_TOOL_MODE | BDB_MODE_STORE_READ_ONLY;
  ASSERT_EQ(bdb_tool_entry_open(be_, 0), 0);
  std::vector<std::pair<ID, std::string>> passes;
  for (ID id = bdb_tool_entry_first_x(be_, nullptr, -1, nullptr); id != NOID;
       id = be_->be_info->bi_tool_entry_next(be_)) {
    ASSERT_EQ(bdb_tool_entry_reindex(be_, id, nullptr), 0);
    passes.emplace_back(id, Bi()->bi_attr_index[0]->desc->ad_name.bv_val);
  }
  std::vector<std::pair<ID, std::string>> want;
  for (const std::string &attr : {order[0], order[2], order[1]})
    for (ID id = 1; id <= 3; ++id) want.emplace_back(id, attr);
  EXPECT_EQ(passes, want);
  EXPECT_EQ(bdb_tool_entry_close(be_), 0);
  // The table is whole and in order again, and every index has its keys.
  ASSERT_EQ(Bi()->bi_attr_count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Bi()->bi_attr_index[i]->desc->ad_name.bv_val, order[i]);
  Sync();
  for (const char *file : {"cn.bdb", "sn.bdb"})
    EXPECT_THAT(DbDump(Dir().path(), file), HasSubstr("HEADER=END")) << file;
}

INSTANTIATE_TEST_SUITE_P(Types, ToolSlots, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace bdb_test
