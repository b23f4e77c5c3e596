// The data file's layout as created, the header checks at open, the environment's flags,
// limits, map size rules, statistics and result-code texts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "case_name.h"
#include "kvt_fixture.h"

using namespace kvttest;

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Offsets of the meta page fields, from the start of a meta page.
constexpr size_t kFlagsAt = 10, kMagicAt = 16, kVersionAt = 20, kAddressAt = 24, kMapSizeAt = 32,
                 kFreeDbAt = 40, kMainDbAt = 88, kLastPageAt = 136, kTxnIdAt = 144;
// Offsets inside a database record.
constexpr size_t kPadAt = 0, kDbFlagsAt = 4, kDepthAt = 6, kEntriesAt = 32, kRootAt = 40;

TEST(DataFile, NewFileHoldsTwoMetaPages) {
  TempDir dir;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  ASSERT_EQ(bytes.size(), 2 * kPage);
  for (size_t page = 0; page < 2; page++) {
    size_t base = page * kPage;
    SCOPED_TRACE(page);
    EXPECT_EQ(read_at<uint64_t>(bytes, base), page);
    EXPECT_EQ(read_at<uint16_t>(bytes, base + kFlagsAt), 0x08);
    EXPECT_EQ(read_at<uint32_t>(bytes, base + kMagicAt), 0xBEEFC0DEu);
    EXPECT_EQ(read_at<uint32_t>(bytes, base + kVersionAt), 1u);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kAddressAt), 0u);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kMapSizeAt), 1048576u);
    EXPECT_EQ(read_at<uint32_t>(bytes, base + kFreeDbAt + kPadAt), kPage);
    EXPECT_EQ(read_at<uint16_t>(bytes, base + kFreeDbAt + kDbFlagsAt), 0x08);
    EXPECT_EQ(read_at<uint16_t>(bytes, base + kFreeDbAt + kDepthAt), 0);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kFreeDbAt + kRootAt), ~uint64_t{0});
    EXPECT_EQ(read_at<uint32_t>(bytes, base + kMainDbAt + kPadAt), 0u);
    EXPECT_EQ(read_at<uint16_t>(bytes, base + kMainDbAt + kDbFlagsAt), 0);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kMainDbAt + kEntriesAt), 0u);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kMainDbAt + kRootAt), ~uint64_t{0});
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kLastPageAt), 1u);
    EXPECT_EQ(read_at<uint64_t>(bytes, base + kTxnIdAt), 0u);
  }
}

TEST(DataFile, CreationFlagsAndMapSizeAreRecorded) {
  TempDir dir;
  std::string path = dir.file("plain");
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, 4 << 20), 0);
    ASSERT_EQ(env.open(path, KVT_ENV_NO_SUBDIR), 0);
  }
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 2 * kPage);
  EXPECT_EQ(read_at<uint16_t>(bytes, kFreeDbAt + kDbFlagsAt), 0x4008);
  EXPECT_EQ(read_at<uint64_t>(bytes, kMapSizeAt), uint64_t{4} << 20);
  EXPECT_EQ(file_size(path + "-lock"), 8192);
}

TEST(DataFile, FixedMapRecordsTheMapAddress) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_FIXED_MAP), 0);
  KvtEnvInfo info;
  ASSERT_EQ(kvt_env_info(env, &info), 0);
  ASSERT_NE(info.map_address, nullptr);
  auto bytes = read_file(dir.file("data.kvt"));
  EXPECT_EQ(read_at<uint64_t>(bytes, kAddressAt), reinterpret_cast<uint64_t>(info.map_address));
}

// A damaged copy of a valid file is refused at open with the expected code.
struct DamageCase {
  const char *name;
  void (*damage)(std::vector<unsigned char> &);
  int expect;
};

class HeaderCheck : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HeaderCheck, RefusesDamagedFiles) {
  TempDir dir;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
  }
  auto bytes = read_file(dir.file("data.kvt"));
  GetParam().damage(bytes);
  write_file(dir.file("data.kvt"), bytes);
  Env env;
  EXPECT_EQ(env.open(dir.path()), GetParam().expect);
  EXPECT_EQ(read_file(dir.file("data.kvt")), bytes) << "a refused file is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Files, HeaderCheck,
    ::testing::Values(
        DamageCase{"short_first_page", [](auto &b) { b.resize(100); }, KVT_INVALID},
        DamageCase{"only_one_page", [](auto &b) { b.resize(kPage); }, KVT_INVALID},
        DamageCase{"short_second_page", [](auto &b) { b.resize(kPage + 200); }, KVT_INVALID},
        DamageCase{"wrong_magic", [](auto &b) { write_at<uint32_t>(b, kMagicAt, 0x12345678); },
                   KVT_INVALID},
        DamageCase{"wrong_magic_second",
                   [](auto &b) { write_at<uint32_t>(b, kPage + kMagicAt, 0); }, KVT_INVALID},
        DamageCase{"no_meta_flag", [](auto &b) { write_at<uint16_t>(b, kFlagsAt, 0x02); },
                   KVT_INVALID},
        DamageCase{"wrong_version", [](auto &b) { write_at<uint32_t>(b, kVersionAt, 2); },
                   KVT_VERSION_MISMATCH},
        DamageCase{"wrong_version_second",
                   [](auto &b) { write_at<uint32_t>(b, kPage + kVersionAt, 7); },
                   KVT_VERSION_MISMATCH},
        DamageCase{"odd_page_size", [](auto &b) { write_at<uint32_t>(b, kFreeDbAt, 3000); },
                   KVT_INVALID},
        DamageCase{"both_meta_pages_zeroed",
                   [](auto &b) { std::fill_n(b.begin(), 2 * kPage, 0); }, KVT_INVALID},
        DamageCase{"page_zero_zeroed_and_page_one_not_a_meta_page",
                   [](auto &b) {
                     std::fill_n(b.begin(), kPage, 0);
                     write_at<uint16_t>(b, kPage + kFlagsAt, 0x02);
                   },
                   KVT_INVALID},
        DamageCase{"both_metas_beyond_the_file",
                   [](auto &b) {
                     write_at<uint64_t>(b, kLastPageAt, 9);
                     write_at<uint64_t>(b, kPage + kLastPageAt, 9);
                   },
                   KVT_CORRUPTED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DataFile, AnEmptyFileIsANewEnvironment) {
  TempDir dir;
  write_file(dir.file("data.kvt"), {});
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_EQ(file_size(dir.file("data.kvt")), off_t(2 * kPage));
}

// Read-only, an empty file cannot become a new environment: it is no data file.
TEST(DataFile, AnEmptyFileOpenedReadOnlyIsNoDataFile) {
  TempDir dir;
  write_file(dir.file("data.kvt"), {});
  Env env;
  int rc = env.open(dir.path(), KVT_READ_ONLY);
  EXPECT_EQ(rc, KVT_INVALID);
  EXPECT_STREQ(kvt_strerror(rc), "KVT_INVALID: File is not a KVT file");
  EXPECT_EQ(file_size(dir.file("data.kvt")), 0);
}

TEST(Environment, RefusesUnknownOpenFlagsAndOpensNothing) {
  TempDir dir;
  Env env;
  EXPECT_EQ(env.open(dir.path(), 0x2), EINVAL);
  EXPECT_EQ(file_size(dir.file("data.kvt")), -1);
  EXPECT_EQ(file_size(dir.file("lock.kvt")), -1);
  EXPECT_EQ(env.open(dir.path(), 0), 0);
  EXPECT_EQ(env.open(dir.path(), 0), EINVAL) << "already open";
}

TEST(Environment, LimitsChangeOnlyBeforeOpen) {
  TempDir dir;
  Env env;
  EXPECT_EQ(kvt_env_set_maxreaders(env, 0), EINVAL);
  ASSERT_EQ(kvt_env_set_maxreaders(env, 10), 0);
  ASSERT_EQ(kvt_env_set_maxdbs(env, 4), 0);
  ASSERT_EQ(env.open(dir.path()), 0);
  EXPECT_EQ(kvt_env_set_mapsize(env, 1 << 24), EINVAL);
  EXPECT_EQ(kvt_env_set_maxreaders(env, 20), EINVAL);
  EXPECT_EQ(kvt_env_set_maxdbs(env, 8), EINVAL);
  unsigned readers = 0;
  EXPECT_EQ(kvt_env_get_maxreaders(env, &readers), 0);
  EXPECT_EQ(readers, 10u);
  EXPECT_EQ(kvt_env_get_maxreaders(env, nullptr), EINVAL);
  EXPECT_EQ(file_size(dir.file("lock.kvt")), (10 - 1) * 64 + 192);
}

TEST(Environment, LockFileSizeFollowsTheReaderCount) {
  struct Case { unsigned readers; off_t size; };
  for (Case c : {Case{126, 8192}, Case{1, 192}, Case{2, 256}, Case{500, 32128}}) {
    TempDir dir;
    Env env;
    ASSERT_EQ(kvt_env_set_maxreaders(env, c.readers), 0);
    ASSERT_EQ(env.open(dir.path()), 0);
    EXPECT_EQ(file_size(dir.file("lock.kvt")), c.size) << c.readers;
  }
}

TEST(Environment, FlagsThatCanChangeAtRunTime) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_ENV_NO_SYNC), 0);
  unsigned flags = 0;
  ASSERT_EQ(kvt_env_get_flags(env, &flags), 0);
  EXPECT_EQ(flags, KVT_ENV_NO_SYNC | KVT_ENV_ACTIVE);
  EXPECT_EQ(kvt_env_set_flags(env, KVT_READ_ONLY, 1), EINVAL);
  EXPECT_EQ(kvt_env_set_flags(env, KVT_ENV_WRITE_MAP, 1), EINVAL);
  EXPECT_EQ(kvt_env_set_flags(env, KVT_ENV_NO_SYNC, 0), 0);
  EXPECT_EQ(kvt_env_set_flags(env, KVT_ENV_NO_META_SYNC | KVT_ENV_MAP_ASYNC, 1), 0);
  ASSERT_EQ(kvt_env_get_flags(env, &flags), 0);
  EXPECT_EQ(flags, KVT_ENV_NO_META_SYNC | KVT_ENV_MAP_ASYNC | KVT_ENV_ACTIVE);
  EXPECT_EQ(kvt_env_get_flags(env, nullptr), EINVAL);
  const char *path = nullptr;
  ASSERT_EQ(kvt_env_get_path(env, &path), 0);
  EXPECT_EQ(std::string(path), dir.path());
  EXPECT_EQ(kvt_env_sync(env, 1), 0);
  EXPECT_EQ(kvt_env_sync(env, 0), 0);
}

TEST(Environment, StatisticsOfANewEnvironment) {
  TempDir dir;
  Env env;
  ASSERT_EQ(env.open(dir.path()), 0);
  KvtStat st;
  ASSERT_EQ(kvt_env_stat(env, &st), 0);
  EXPECT_EQ(st.page_size, kPage);
  EXPECT_EQ(st.depth, 0u);
  EXPECT_EQ(st.leaf_pages + st.branch_pages + st.overflow_pages + st.entries, 0u);
  KvtEnvInfo info;
  ASSERT_EQ(kvt_env_info(env, &info), 0);
  EXPECT_EQ(info.map_address, nullptr);
  EXPECT_EQ(info.map_size, 1048576u);
  EXPECT_EQ(info.last_page, 1u);
  EXPECT_EQ(info.last_txn_id, 0u);
  EXPECT_EQ(info.max_readers, 126u);
  EXPECT_EQ(info.readers_in_use, 0u);
  EXPECT_EQ(kvt_env_stat(env, nullptr), EINVAL);
  EXPECT_EQ(kvt_env_info(env, nullptr), EINVAL);
}

TEST(Environment, MapSizeRules) {
  TempDir dir;
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, 8 << 20), 0);
    ASSERT_EQ(env.open(dir.path()), 0);
    // Fill a few hundred pages so that the file's pages in use exceed 1 MiB.
    std::string value(3000, 'v');
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 600; i++) items.emplace_back("key" + std::to_string(i), value);
    ASSERT_EQ(put_all(env, items), 0);
  }
  KvtEnvInfo info;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(kvt_env_info(env, &info), 0);
    EXPECT_EQ(info.map_size, uint64_t{8} << 20) << "an existing file keeps its recorded size";
  }
  {
    Env env;
    ASSERT_EQ(kvt_env_set_mapsize(env, 1 << 20), 0);
    ASSERT_EQ(env.open(dir.path()), 0);
    KvtEnvInfo small;
    ASSERT_EQ(kvt_env_info(env, &small), 0);
    EXPECT_EQ(small.map_size, (info.last_page + 1) * kPage) << "raised to the pages in use";
    EXPECT_EQ(get_one(env, "key599"), std::string(3000, 'v'));
  }
}

TEST(Environment, ReadOnlyEnvironments) {
  TempDir dir;
  {
    Env env;
    ASSERT_EQ(env.open(dir.path()), 0);
    ASSERT_EQ(put_all(env, {{"a", "1"}}), 0);
  }
  Env env;
  ASSERT_EQ(env.open(dir.path(), KVT_READ_ONLY | KVT_ENV_WRITE_MAP), 0);
  unsigned flags = 0;
  ASSERT_EQ(kvt_env_get_flags(env, &flags), 0);
  EXPECT_FALSE(flags & KVT_ENV_WRITE_MAP) << "a read-only environment has no writable map";
  KvtTxnHandle *txn = nullptr;
  EXPECT_EQ(kvt_txn_begin(env, nullptr, 0, &txn), EACCES);
  EXPECT_EQ(get_one(env, "a"), "1");

  TempDir missing;
  Env none;
  EXPECT_EQ(none.open(missing.path(), KVT_READ_ONLY), ENOENT);
}

struct MessageCase {
  int code;
  const char *text;
};

class ResultText : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ResultText, IsTheLibraryText) {
  EXPECT_STREQ(kvt_strerror(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultText,
    ::testing::Values(
        MessageCase{0, "Successful return: 0"},
        MessageCase{-30799, "KVT_KEYEXIST: Key/data pair already exists"},
        MessageCase{-30798, "KVT_NOTFOUND: No matching key/data pair found"},
        MessageCase{-30797, "KVT_PAGE_NOTFOUND: Requested page not found"},
        MessageCase{-30796, "KVT_CORRUPTED: Located page was wrong type"},
        MessageCase{-30795, "KVT_PANIC: Update of meta page failed"},
        MessageCase{-30794, "KVT_VERSION_MISMATCH: Database environment version mismatch"},
        MessageCase{-30793, "KVT_INVALID: File is not a KVT file"},
        MessageCase{-30792, "KVT_MAP_FULL: Environment mapsize limit reached"},
        MessageCase{-30791, "KVT_DBS_FULL: Environment maxdbs limit reached"},
        MessageCase{-30790, "KVT_READERS_FULL: Environment maxreaders limit reached"},
        MessageCase{-30789,
                    "KVT_TLS_FULL: Thread-local storage keys full - too many environments open"},
        MessageCase{-30788,
                    "KVT_TXN_FULL: Transaction has too many dirty pages - transaction too big"},
        MessageCase{-30787, "KVT_CURSOR_FULL: Internal error - cursor stack limit reached"},
        MessageCase{-30786, "KVT_PAGE_FULL: Internal error - page has no more space"},
        MessageCase{-30785, "KVT_MAP_RESIZED: Database contents grew beyond environment mapsize"},
        MessageCase{-30784, "KVT_INCOMPATIBLE: Database flags changed or would change"}),
    [](const auto &info) { return vds_test::CaseName("code", info.param.code); });

TEST(ResultText, OtherCodesAreTheSystemsMessages) {
  std::string system = strerror(ENOENT);
  EXPECT_EQ(std::string(kvt_strerror(ENOENT)), system);
  system = strerror(-30800);
  EXPECT_EQ(std::string(kvt_strerror(-30800)), system);
}

TEST(Version, TextAndNumbersAgree) {
  int major = -1, minor = -1, patch = -1;
  std::string text = kvt_version(&major, &minor, &patch);
  std::string numbers = std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch);
  EXPECT_EQ(text.rfind("KVT " + numbers + ": (", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(std::string(kvt_version(nullptr, nullptr, nullptr)), text);
}

} // namespace
