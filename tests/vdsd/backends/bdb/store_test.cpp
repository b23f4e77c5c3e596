// The entry store (records by 8-byte big-endian ID, the two-step read, the IDs) and the index
// database files (opened on first use, page-size rules, the table's limit, truncation in quick
// mode), with the stored form checked from outside by Berkeley DB's own dump tool.
#include <cstdio>

#include "bdb_fixture.h"

namespace bdb_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the dump tool prints for one file of the directory (its keys and values in hex).
std::string Dump(const std::string &dir, const std::string &file) {
  const std::string cmd = std::string(DB_DUMP_PATH) + " -h " + dir + " " + file + " 2>&1";
  std::FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_P(BothTypes, StoreReadUpdateDelete) {
  OpenDb(GetParam());
  EXPECT_EQ(Bi()->bi_last_id, 0u);
  Entry *e = MakeEntry("dc=Example,dc=com", "dc=example,dc=com",
                       {{"dc", {"Example"}}, {"cn", {"one", "two", "a longer value than sixteen"}}});
  EXPECT_EQ(Store(e), 1u);

  bdb::Txn txn;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, txn.out(), 0), 0);
  EXPECT_EQ(bdb_id2entry_add(be_, txn.get(), e), DB_KEYEXIST);
  ASSERT_EQ(txn.abort(), 0);

  Entry *got = nullptr;
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &got), 0);
  EXPECT_EQ(got->e_id, 1u);
  Attribute *cn = attr_find(got->e_attrs, Ad("cn"));
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(model_test::Texts(cn->a_vals),
            (std::vector<std::string>{"one", "two", "a longer value than sixteen"}));
  // The values lie in the entry's one block.
  const char *start = got->e_buffer.bv_val, *end = start + got->e_buffer.bv_len;
  EXPECT_TRUE(cn->a_vals[2].bv_val > start && cn->a_vals[2].bv_val < end);
  if (Bi()->bi_hdb) {
    EXPECT_EQ(got->e_name.bv_len, 0u);  // the DN comes from the DN index
    EXPECT_EQ(got->e_nname.bv_len, 0u);
  } else {
    EXPECT_STREQ(got->e_name.bv_val, "dc=Example,dc=com");
    EXPECT_STREQ(got->e_nname.bv_val, "dc=example,dc=com");
  }
  bdb_entry_return(got);

  Entry *changed = MakeEntry("dc=Example,dc=com", "dc=example,dc=com", {{"dc", {"Example"}}});
  changed->e_id = 1;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, txn.out(), 0), 0);
  ASSERT_EQ(bdb_id2entry_update(be_, txn.get(), changed), 0);
  ASSERT_EQ(txn.commit(), 0);
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &got), 0);
  EXPECT_EQ(attr_find(got->e_attrs, Ad("cn")), nullptr);
  bdb_entry_return(got);

  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, txn.out(), 0), 0);
  ASSERT_EQ(bdb_id2entry_delete(be_, txn.get(), changed), 0);
  ASSERT_EQ(txn.commit(), 0);
  EXPECT_EQ(bdb_id2entry(be_, nullptr, 1, &got), DB_NOTFOUND);
  EXPECT_EQ(got, nullptr);
  // IDs are never given twice in a run.
  ID next = 0;
  ASSERT_EQ(bdb_next_id(be_, &next), 0);
  EXPECT_EQ(next, 2u);
}

TEST_P(BothTypes, KeysAreEightBigEndianBytesSeenByTheDumpTool) {
  OpenDb(GetParam());
  for (int i = 0; i < 300; ++i)
    Store(MakeEntry("cn=e" + std::to_string(i) + ",dc=example,dc=com",
                    "cn=e" + std::to_string(i) + ",dc=example,dc=com",
                    {{"cn", {"e" + std::to_string(i)}}}));
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  const std::string dump = Dump(Dir().path(), "id2entry.bdb");
  EXPECT_THAT(dump, HasSubstr("\n 0000000000000001\n"));
  EXPECT_THAT(dump, HasSubstr("\n 00000000000000ff\n"));
  EXPECT_THAT(dump, HasSubstr("\n 0000000000000100\n"));
  EXPECT_THAT(dump, HasSubstr("\n 000000000000012c\n"));
  // Byte order is numeric order: 0xff comes before 0x100.
  EXPECT_LT(dump.find("\n 00000000000000ff\n"), dump.find("\n 0000000000000100\n"));
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  EXPECT_EQ(Bi()->bi_last_id, 300u);
}

// ---- Page-size rules -----------------------------------------------------------------------

struct SizeCase {
  const char *name;
  std::vector<std::pair<const char *, std::uint32_t>> rules;  // name, bytes, in order
  const char *lookup;
  std::uint32_t size;
};

class PageSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PageSizes, FirstMatchingRuleWins) {
  const SizeCase &c = GetParam();
  bdb_info bi{};
  std::vector<PageSizeRule> rules(c.rules.size());
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    rules[i].psr_name = Bv(c.rules[i].first);
    rules[i].psr_size = c.rules[i].second;
    rules[i].psr_next = i + 1 < c.rules.size() ? &rules[i + 1] : nullptr;
  }
  bi.bi_page_sizes = rules.empty() ? nullptr : &rules[0];
  berval name = Bv(c.lookup);
  EXPECT_EQ(bdb_db_findsize(&bi, &name), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PageSizes,
    ::testing::Values(SizeCase{"None", {}, "cn", 0},
                      SizeCase{"BareName", {{"cn", 16384}}, "cn", 16384},
                      SizeCase{"FileName", {{"cn.bdb", 8192}}, "cn", 8192},
                      SizeCase{"FirstOfTwo", {{"cn.bdb", 8192}, {"cn", 16384}}, "cn", 8192},
                      SizeCase{"LongerNameIsNoMatch", {{"cnx", 8192}}, "cn", 0},
                      SizeCase{"ShorterNameIsNoMatch", {{"c", 8192}}, "cn", 0},
                      SizeCase{"MainFile", {{"cn", 4096}, {"id2entry.bdb", 32768}}, "id2entry",
                               32768}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Index database handles ----------------------------------------------------------------

using IndexFiles = BdbTest;

TEST_F(IndexFiles, OpenedOnFirstUseWithTheirPageSizeAndKept) {
  OpenDb("bdb", "dc=example,dc=com", "dbpagesize cn.bdb 8\ndbpagesize id2entry 32\n");
  DB *db = nullptr;
  berval cn = Bv("cn");
  ASSERT_EQ(bdb_db_cache(be_, &cn, &db), 0);
  ASSERT_NE(db, nullptr);
  std::uint32_t pagesize = 0;
  ASSERT_EQ(db->get_pagesize(db, &pagesize), 0);
  EXPECT_EQ(pagesize, 8192u);
  std::uint32_t flags = 0;
  ASSERT_EQ(db->get_flags(db, &flags), 0);
  EXPECT_EQ(flags & (DB_DUP | DB_DUPSORT), static_cast<std::uint32_t>(DB_DUP | DB_DUPSORT));
  DB *main = Bi()->bi_db_table[BDB_ID2ENTRY]->ds_db;
  ASSERT_EQ(main->get_pagesize(main, &pagesize), 0);
  EXPECT_EQ(pagesize, 32768u);

  DB *again = nullptr;
  ASSERT_EQ(bdb_db_cache(be_, &cn, &again), 0);
  EXPECT_EQ(again, db);
  EXPECT_EQ(Bi()->bi_db_count.load(), 3);
  EXPECT_EQ(access((Dir() / "cn.bdb").c_str(), F_OK), 0);
}

TEST_F(IndexFiles, The127thAttributeIsRefused) {
  OpenDb();
  for (int i = 0; i < BDB_MAX_DBS - BDB_NDB; ++i) {
    const std::string name = "a" + std::to_string(i);
    berval bv = Bv(name);
    DB *db = nullptr;
    ASSERT_EQ(bdb_db_cache(be_, &bv, &db), 0) << name;
  }
  EXPECT_EQ(Bi()->bi_db_count.load(), BDB_MAX_DBS);
  berval extra = Bv("onemore");
  DB *db = reinterpret_cast<DB *>(1);
  EXPECT_EQ(bdb_db_cache(be_, &extra, &db), -1);
  EXPECT_EQ(db, nullptr);
  // Names already open are still found.
  berval first = Bv("a0");
  ASSERT_EQ(bdb_db_cache(be_, &first, &db), 0);
  EXPECT_NE(db, nullptr);
}

TEST_F(IndexFiles, QuickTruncateModeEmptiesAnIndexFileWhenOpened) {
  OpenDb();
  DB *db = nullptr;
  berval cn = Bv("cn");
  ASSERT_EQ(bdb_db_cache(be_, &cn, &db), 0);
  unsigned char k[] = {'x'}, v[8] = {};
  DBT key = bdb::user_dbt(k, sizeof k), data = bdb::user_dbt(v, sizeof v);
  ASSERT_EQ(db->put(db, nullptr, &key, &data, DB_AUTO_COMMIT), 0);
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);

  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  ASSERT_EQ(bdb_db_cache(be_, &cn, &db), 0);
  DBT out = bdb::user_dbt(v, sizeof v);
  EXPECT_EQ(db->get(db, nullptr, &key, &out, 0), 0);  // without truncate the key stays
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);

  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK | BDB_MODE_TRUNCATE;
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  ASSERT_EQ(bdb_db_cache(be_, &cn, &db), 0);
  out = bdb::user_dbt(v, sizeof v);
  EXPECT_EQ(db->get(db, nullptr, &key, &out, 0), DB_NOTFOUND);
}

}  // namespace
}  // namespace bdb_test
