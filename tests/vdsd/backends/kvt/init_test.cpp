// The type record, the version gate, and the database life cycle: open, close and reopen with
// the data kept, and the refusals of open.
#include <sys/stat.h>

#include "base/run_mode.h"
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::HasSubstr;

struct VersionCase {
  const char *name;
  int major, minor, patch;
  const char *text;
  int rc;
};

class VersionGate : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionGate, OnlyTheExactBuiltVersionPasses) {
  const VersionCase &c = GetParam();
  int rc = 0;
  std::string log = vds_test::Logged(
      [&] { rc = kvt_version_check(c.major, c.minor, c.patch, c.text); });
  EXPECT_EQ(rc, c.rc);
  if (c.rc != 0)
    EXPECT_THAT(log, HasSubstr(std::string("kvt_back_initialize: KVT library version mismatch: "
                                           "expected ") +
                               c.text + ", got KVT 1.0.0: (2024-06-01)\n"));
  else
    EXPECT_THAT(log, HasSubstr("kvt_back_initialize: KVT 1.0.0: (2024-06-01)\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionGate,
    ::testing::Values(VersionCase{"Same", 1, 0, 0, "KVT 1.0.0: (2024-06-01)", 0},
                      VersionCase{"NewerPatch", 1, 0, 1, "KVT 1.0.1: (2025-01-01)", -1},
                      VersionCase{"OlderMinor", 0, 9, 9, "KVT 0.9.9: (2023-01-01)", -1},
                      VersionCase{"NewerMinor", 1, 1, 0, "KVT 1.1.0: (2025-01-01)", -1},
                      VersionCase{"NewerMajor", 2, 0, 0, "KVT 2.0.0: (2026-01-01)", -1}),
    [](const auto &info) { return std::string(info.param.name); });

using TypeRecord = KvtTest;

TEST_F(TypeRecord, RegisteredWithItsFlagsControlsAndSlots) {
  BackendType *bi = backend_info("kvt");
  ASSERT_NE(bi, nullptr);
  EXPECT_EQ(bi->bi_flags & 0x7100u, 0x7100u);
  std::vector<std::string> controls;
  for (const char *const *oid = bi->bi_controls; *oid != nullptr; ++oid) controls.push_back(*oid);
  EXPECT_THAT(controls,
              ::testing::ElementsAre("1.3.6.1.1.12", "2.16.840.1.113730.3.4.2",
                                     "1.3.6.1.4.1.4203.666.5.2", "1.2.840.113556.1.4.319",
                                     "1.3.6.1.1.13.1", "1.3.6.1.1.13.2", "1.3.6.1.4.1.4203.1.10.1",
                                     "1.2.840.113556.1.4.1413"));
  EXPECT_EQ(bi->bi_db_init, kvt_db_init);
  EXPECT_EQ(bi->bi_db_open, kvt_db_open);
  EXPECT_EQ(bi->bi_db_close, kvt_db_close);
  EXPECT_EQ(bi->bi_db_destroy, kvt_db_destroy);
  EXPECT_EQ(bi->bi_db_config, config_generic_wrapper);
  EXPECT_EQ(bi->bi_entry_get_rw, kvt_entry_get);
  EXPECT_EQ(bi->bi_entry_release_rw, kvt_entry_release);
}

using Lifecycle = KvtTest;

TEST_F(Lifecycle, InitGivesTheDefaults) {
  ASSERT_EQ(LoadDb("dc=example,dc=com").rc, 0);
  kvt_info *ki = Ki();
  EXPECT_EQ(ki->ki_mode, 0600);
  EXPECT_EQ(ki->ki_mapsize, 10485760u);
  EXPECT_EQ(ki->ki_search_depth, 16);
  EXPECT_EQ(ki->ki_readers, 0);
  EXPECT_EQ(ki->ki_env, nullptr);
  EXPECT_NE(be_->be_flags & VDS_DBFLAG_ONE_SUFFIX, 0u);
  EXPECT_EQ(be_->be_config_ocs, backend_info("kvt")->bi_config_ocs);
}

TEST_F(Lifecycle, OpenWithoutSuffixIsRefused) {
  SetupReply cr{};
  BackendDB *be = backend_db_init("kvt", nullptr, -1, &cr);
  ASSERT_NE(be, nullptr);
  int rc = 0;
  std::string log = Logged([&] { rc = kvt_db_open(be, &cr); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("kvt_db_open: need suffix.\n"));
}

TEST_F(Lifecycle, OpenOfAMissingDirectoryIsRefused) {
  ASSERT_EQ(LoadDb("dc=example,dc=com").rc, 0);
  ch_free(Ki()->ki_dir);
  const std::string missing = Dir() / "missing";
  Ki()->ki_dir = ch_strdup(missing.c_str());
  int rc = 0;
  std::string log = Logged([&] { rc = kvt_db_open(be_, nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("kvt_db_open: database \"dc=example,dc=com\": cannot access "
                             "database directory \"" +
                             missing + "\" (2).\n"));
  EXPECT_EQ(Ki()->ki_env, nullptr);
}

TEST_F(Lifecycle, FreshEnvironmentOpensWithItsSubDatabases) {
  OpenDb();
  kvt_info *ki = Ki();
  EXPECT_NE(ki->ki_flags & KVT_INFO_OPEN, 0);
  EXPECT_NE(be_->be_flags & VDS_DBFLAG_CLEAN, 0u);
  EXPECT_EQ(ki->ki_numads, 0);
  for (KvtDbi dbi : ki->ki_dbis) EXPECT_NE(dbi, 0u);
  EXPECT_EQ(kvt_db_close(be_, nullptr), 0);
  EXPECT_EQ(ki->ki_flags & KVT_INFO_OPEN, 0);
  EXPECT_EQ(ki->ki_env, nullptr);
  // A second close finds nothing to do.
  EXPECT_EQ(kvt_db_close(be_, nullptr), 0);
}

TEST_F(Lifecycle, DataIsKeptAcrossCloseAndReopen) {
  OpenDb();
  Entry *e = MakeEntry("dc=Example,dc=com", "dc=example,dc=com",
                       {{"objectClass", {"top", "dcObject"}}, {"dc", {"Example"}}});
  ASSERT_EQ(Store(e, 0), 1u);

  Reopen();
  EXPECT_EQ(Ki()->ki_numads, 2);
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  Entry *found = nullptr;
  berval ndn = Bv("dc=example,dc=com");
  ASSERT_EQ(kvt_dn2entry(Op(), txn, nullptr, &ndn, &found, nullptr, 0), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->e_id, 1u);
  EXPECT_EQ(Str(found->e_name), "dc=Example,dc=com");
  EXPECT_EQ(model_test::Texts(attr_find(found->e_attrs, Ad("dc"))->a_vals),
            std::vector<std::string>{"Example"});
  kvt_entry_return(Op(), found);
  kvt_txn_abort(txn);
}

TEST_F(Lifecycle, ReadOnlyToolModeCreatesNothing) {
  ASSERT_EQ(LoadDb("dc=example,dc=com").rc, 0);
  vdsMode = VDS_TOOL_MODE | KVT_MODE_STORE_READ_ONLY | KVT_MODE_READ_ONLY_TOOL;
  int rc = 0;
  Logged([&] { rc = kvt_db_open(be_, nullptr); });
  EXPECT_NE(rc, 0);
  struct stat st;
  EXPECT_NE(stat((Dir() / "data.kvt").c_str(), &st), 0);

  // Once the environment exists, the read-only tools open it.
  vdsMode = VDS_SERVER_MODE;
  ASSERT_EQ(kvt_db_open(be_, nullptr), 0);
  ASSERT_EQ(kvt_db_close(be_, nullptr), 0);
  vdsMode = VDS_TOOL_MODE | KVT_MODE_STORE_READ_ONLY | KVT_MODE_READ_ONLY_TOOL;
  EXPECT_EQ(kvt_db_open(be_, nullptr), 0);
  EXPECT_EQ(kvt_db_close(be_, nullptr), 0);
  vdsMode = VDS_SERVER_MODE;
}

// A DN index written in the older form (link records without subtree counts) refuses to open
// except for the tools that leave the entry store alone, which upgrade it.
TEST_F(Lifecycle, OlderDnIndexNeedsUpgrade) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  ID root = 0;
  unsigned char self[12] = {};
  KvtValue k{sizeof root, &root};
  KvtValue d{sizeof self, self};
  ASSERT_EQ(kvt_put(txn, Ki()->ki_dbis[KVT_DN2I], &k, &d, 0), 0);
  const std::string name = "dc=example,dc=com";
  std::vector<unsigned char> link{0x80, static_cast<unsigned char>(name.size())};
  link.insert(link.end(), name.begin(), name.end());
  link.push_back(0);
  link.insert(link.end(), name.begin(), name.end());
  link.push_back(0);
  ID child = 1;
  link.insert(link.end(), reinterpret_cast<unsigned char *>(&child),
              reinterpret_cast<unsigned char *>(&child) + 8);
  KvtValue ld{link.size(), link.data()};
  ASSERT_EQ(kvt_put(txn, Ki()->ki_dbis[KVT_DN2I], &k, &ld, 0), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  ASSERT_EQ(kvt_db_close(be_, nullptr), 0);

  SetupReply cr{};
  int rc = 0;
  std::string log = Logged([&] { rc = kvt_db_open(be_, &cr); });
  EXPECT_EQ(rc, 80);
  const char *msg =
      "database \"dc=example,dc=com\": DN index needs upgrade, run \"vdsindex entryDN\".";
  EXPECT_STREQ(cr.msg, msg);
  EXPECT_THAT(log, HasSubstr(std::string("kvt_db_open: ") + msg + "\n"));
  EXPECT_EQ(Ki()->ki_env, nullptr);

  vdsMode = VDS_TOOL_MODE | KVT_MODE_STORE_READ_ONLY;
  Logged([&] { rc = kvt_db_open(be_, &cr); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(Ki()->ki_flags & KVT_INFO_DN_INDEX_OLD, 0);
  EXPECT_EQ(kvt_db_close(be_, nullptr), 0);
  vdsMode = VDS_SERVER_MODE;
}

}  // namespace
}  // namespace kvt_test
