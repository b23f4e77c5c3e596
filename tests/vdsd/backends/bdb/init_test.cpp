// The two type records and their version gate, the database record's defaults, and the life
// cycle of a database: open, close and reopen with the data kept, the in-memory root, and the
// decisions of the open about recovery and the environment's regions.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "bdb_fixture.h"
#include "vdsd/logged.h"

namespace bdb_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A stand-in for the library's version call, reporting the numbers of the running case.
int fake_major, fake_minor, fake_patch;
// fake_version hands out a pointer to this buffer, so it has to outlive the call. A test sets the
// three numbers and this text together before the version check runs, because the check reads the
// numbers and logs the text.
char fake_text[128];
char *fake_version(int *major, int *minor, int *patch) {
  *major = fake_major;
  *minor = fake_minor;
  *patch = fake_patch;
  return fake_text;
}

// The name becomes the suffix of the generated test's name, so it has to be unique in the list and
// made of letters and digits. rc is the result bdb_version_check must return.
struct VersionCase {
  const char *name;
  int major, minor, patch;
  int rc;
};

class VersionGate : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionGate, OnlyTheHeadersVersionPasses) {
  const VersionCase &c = GetParam();
  fake_major = c.major;
  fake_minor = c.minor;
  fake_patch = c.patch;
  std::snprintf(fake_text, sizeof fake_text, "Berkeley DB %d.%d.%d: (faked)", c.major, c.minor,
                c.patch);
  int rc = 0;
  // Logged runs the lambda and returns what was logged meanwhile; the result comes out through the
  // captured rc.
  const std::string log =
      vds_test::Logged([&] { rc = bdb_version_check("hdb_back_initialize", fake_version); });
  EXPECT_EQ(rc, c.rc);
  // Both outcomes log a line, and both lines begin with the name passed as the first argument. A
  // mismatch shows the headers' version string beside the library's own text, so an operator sees
  // both sides.
  if (c.rc != 0)
    EXPECT_THAT(log, HasSubstr(std::string("hdb_back_initialize: BDB library version mismatch: "
                                           "expected ") +
                               DB_VERSION_STRING + ", got " + fake_text + "\n"));
  else
    EXPECT_THAT(log, HasSubstr(std::string("hdb_back_initialize: ") + fake_text + "\n"));
}

// The cases are built from the header macros, so they follow whichever headers the test is
// compiled with. Three of them raise one number by one, which shows that even a different patch
// number is refused. The fixed 4.8.30 case expects a refusal, so it presumes headers of another
// version.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionGate,
    ::testing::Values(
        VersionCase{"Same", DB_VERSION_MAJOR, DB_VERSION_MINOR, DB_VERSION_PATCH, 0},
        VersionCase{"OtherPatch", DB_VERSION_MAJOR, DB_VERSION_MINOR, DB_VERSION_PATCH + 1, -1},
        VersionCase{"OtherMinor", DB_VERSION_MAJOR, DB_VERSION_MINOR + 1, DB_VERSION_PATCH, -1},
        VersionCase{"OldFourEight", 4, 8, 30, -1},
        VersionCase{"OtherMajor", DB_VERSION_MAJOR + 1, DB_VERSION_MINOR, DB_VERSION_PATCH, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TypeVersionGate, AnotherLibraryIsRefusedBeforeAnySlotIsFilled) {
  fake_major = 4;
  fake_minor = 8;
  fake_patch = 30;
  std::snprintf(fake_text, sizeof fake_text, "Berkeley DB 4.8.30: (faked)");
  // The version call is reached through a global pointer, which is saved here and put back at the
  // end for later tests in the same process. The checks in the loop are EXPECTs, which do not
  // leave the test, so a failed check still reaches the restore.
  BdbVersionFunc *saved = bdb_library_version;
  bdb_library_version = fake_version;
  for (BackendTypeFunc *init : {bdb_back_initialize, hdb_back_initialize}) {
    // The record starts zeroed, so a slot that is still null afterwards shows that init returned
    // before filling it.
    BackendType bi{};
    EXPECT_EQ(init(&bi), -1);
    EXPECT_EQ(bi.bi_db_init, nullptr);
    EXPECT_EQ(bi.bi_db_open, nullptr);
  }
  bdb_library_version = saved;
}

// With the most significant byte first, comparing the stored bytes orders IDs by number: 255 ends
// in 00 FF and 256 in 01 00, so 255 sorts first. In the machine's own order on a little-endian
// host it would not.
TEST(IdForm, EightBytesMostSignificantFirst) {
  unsigned char out[BDB_ID_SIZE];
  bdb_id_to_disk(0x0102030405060708ull, out);
  const unsigned char want[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
  EXPECT_EQ(bdb_id_from_disk(out), 0x0102030405060708ull);
  bdb_id_to_disk(NOID, out);
  EXPECT_EQ(bdb_id_from_disk(out), NOID);
}

TEST_P(BothTypes, TypeRecordHasItsFlagsControlsAndSlots) {
  const std::string type = GetParam();
  BackendType *bi = backend_info(type.c_str());
  ASSERT_NE(bi, nullptr);
  // Masking before comparing requires each of the masked bits to be set and leaves the other flags
  // free to change.
  EXPECT_EQ(bi->bi_flags & 0x7100u, 0x7100u);
  std::vector<std::string> controls;
  // The control list has no count; it ends at a null pointer. ElementsAre then checks the order as
  // well as the contents.
  for (const char *const *oid = bi->bi_controls; *oid != nullptr; ++oid) controls.push_back(*oid);
  EXPECT_THAT(controls,
              ::testing::ElementsAre("1.3.6.1.1.12", "2.16.840.1.113730.3.4.2",
                                     "1.3.6.1.4.1.4203.666.5.2", "1.2.840.113556.1.4.319",
                                     "1.3.6.1.1.13.1", "1.3.6.1.1.13.2", "1.3.6.1.4.1.4203.1.10.1",
                                     "1.2.840.113556.1.4.1413"));
  // Of the slots checked here, only the init function differs between the two types; open, close,
  // destroy and config are the same functions for both.
  EXPECT_EQ(bi->bi_db_init, type == "bdb" ? bdb_db_init : hdb_db_init);
  EXPECT_EQ(bi->bi_db_open, bdb_db_open);
  EXPECT_EQ(bi->bi_db_close, bdb_db_close);
  EXPECT_EQ(bi->bi_db_destroy, bdb_db_destroy);
  EXPECT_EQ(bi->bi_db_config, config_generic_wrapper);
  ASSERT_NE(bi->bi_config_ocs, nullptr);
  EXPECT_THAT(bi->bi_config_ocs[0].co_text,
              HasSubstr(type == "bdb" ? "NAME 'vdcBdbConfig'" : "NAME 'vdcHdbConfig'"));
}

// The configuration is loaded but the database is not opened, so the environment pointer is still
// null and the values are those set by init, before open adjusts any of them.
TEST_P(BothTypes, InitGivesTheDefaults) {
  const std::string type = GetParam();
  Loaded l = LoadDb(type, "dc=example,dc=com");
  ASSERT_EQ(l.rc, 0) << l.log;
  EXPECT_THAT(l.log, HasSubstr(type == "bdb" ? "bdb_db_init: Initializing BDB database\n"
                                           : "hdb_db_init: Initializing HDB database\n"));
  bdb_info *bi = Bi();
  EXPECT_EQ(bi->bi_hdb, type == "hdb" ? 1 : 0);
  EXPECT_EQ(bi->bi_env, nullptr);
  EXPECT_EQ(bi->bi_env_flags, static_cast<std::uint32_t>(DB_TIME_NOTGRANTED));
  EXPECT_EQ(bi->bi_file_mode, 0600);
  EXPECT_EQ(bi->bi_search_depth, 16);
  EXPECT_EQ(bi->bi_deadlock_policy, static_cast<std::uint32_t>(DB_LOCK_DEFAULT));
  EXPECT_EQ(bi->bi_cache.ec_max_entries, 1000u);
  EXPECT_EQ(bi->bi_cache.ec_min_free, 1u);
  EXPECT_EQ(bi->bi_cache.ec_max_infos, 0u);
  EXPECT_EQ(bi->bi_idlcache_max, 0u);
  EXPECT_EQ(std::string(bi->bi_config_path), Dir().path() + "/DB_CONFIG");
  EXPECT_NE(be_->be_flags & VDS_DBFLAG_ONE_SUFFIX, 0u);
  EXPECT_EQ(be_->be_config_ocs, backend_info(type.c_str())->bi_config_ocs);
}

TEST_P(BothTypes, OpenMakesTheMainFilesAndAGlueRoot) {
  OpenDb(GetParam());
  bdb_info *bi = Bi();
  EXPECT_NE(bi->bi_flags & BDB_INFO_OPEN, 0);
  // Two databases are open when no index is configured: the entries and the DN index. The count is
  // atomic, hence the load.
  EXPECT_EQ(bi->bi_db_count.load(), 2);
  EXPECT_STREQ(bi->bi_db_table[BDB_ID2ENTRY]->ds_name.bv_val, "id2entry");
  EXPECT_STREQ(bi->bi_db_table[BDB_DN2ID]->ds_name.bv_val, "dn2id");
  struct stat st;
  EXPECT_EQ(stat((Dir() / "id2entry.bdb").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions, which must equal the
  // default file mode of 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((Dir() / "dn2id.bdb").c_str(), &st), 0);
  EXPECT_NE(be_->be_flags & VDS_DBFLAG_CLEAN, 0u);

  Entry *root = bi->bi_cache.ec_root.ei_entry;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->e_id, 0u);
  EXPECT_EQ(root->e_nname.bv_len, 0u);
  // A cached entry points back to its cache node through e_private. For the root that node is
  // embedded in the cache structure itself, not allocated on its own.
  EXPECT_EQ(root->e_private, &bi->bi_cache.ec_root);
  EXPECT_EQ(root->e_class_bits.load(), VDS_OC_GLUE | VDS_OC_BITS_KNOWN);
  Attribute *oc = attr_find(root->e_attrs, vds_schema.si_ad_objectClass);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(model_test::Texts(oc->a_vals), std::vector<std::string>{"glue"});
  EXPECT_NE(attr_find(root->e_attrs, vds_schema.si_ad_entryUUID), nullptr);
  EXPECT_NE(attr_find(root->e_attrs, vds_schema.si_ad_createTimestamp), nullptr);
  // The root is never stored.
  Entry *stored = nullptr;
  EXPECT_EQ(bdb_id2entry(be_, nullptr, 0, &stored), DB_NOTFOUND);

  // Close drops the environment and the in-memory root but keeps the database's configuration,
  // which is why other tests can call bdb_db_open again on the same be_.
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  EXPECT_EQ(bi->bi_env, nullptr);
  EXPECT_EQ(bi->bi_cache.ec_root.ei_entry, nullptr);
  EXPECT_EQ(bi->bi_flags & BDB_INFO_OPEN, 0);
}

TEST_P(BothTypes, ReopenKeepsEntriesAndTheLastId) {
  OpenDb(GetParam());
  Store(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {{"dc", {"example"}}}));
  Store(MakeEntry("ou=a,dc=example,dc=com", "ou=a,dc=example,dc=com", {{"ou", {"a"}}}));
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  // The two stores into a new database took IDs 1 and 2, so the last ID after the reopen must be
  // 2. Were it to restart lower, the next add would reuse the ID of a stored entry.
  EXPECT_EQ(Bi()->bi_last_id, 2u);
  Entry *e = nullptr;
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 2, &e), 0);
  EXPECT_NE(attr_find(e->e_attrs, Ad("ou")), nullptr);
  bdb_entry_return(e);
}

TEST_P(BothTypes, EmptySuffixGetsAGlueRootWhenNoEntryZeroIsStored) {
  OpenDb(GetParam(), "");
  Entry *root = Bi()->bi_cache.ec_root.ei_entry;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->e_id, 0u);
  EXPECT_NE(attr_find(root->e_attrs, vds_schema.si_ad_modifyTimestamp), nullptr);
}

TEST_P(BothTypes, OpenWithoutSuffixOrDirectoryIsRefused) {
  // The configuration names a directory but no suffix. Loading accepts that with rc 0; the missing
  // suffix is reported when the database is opened.
  Loaded l = Load("database " + std::string(GetParam()) + "\ndirectory " + Dir().path() + "\n");
  ASSERT_EQ(l.rc, 0) << l.log;
  be_ = Db(1);
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr(std::string(GetParam()) + "_db_open: need suffix.\n"));
}

TEST_P(BothTypes, OpenWithoutDbConfigWarns) {
  ASSERT_EQ(LoadDb(GetParam(), "dc=example,dc=com").rc, 0);
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0);
  // The expected text starts at "_db_open" so that it matches the prefix of either type. A missing
  // DB_CONFIG is a warning and the open still returns 0.
  EXPECT_THAT(log, HasSubstr("_db_open: warning - no DB_CONFIG file found in directory " +
                             Dir().path() + ": (2).\n"));
  EXPECT_THAT(log, HasSubstr("\nExpect poor performance for suffix \"dc=example,dc=com\".\n"));
}

INSTANTIATE_TEST_SUITE_P(Types, BothTypes, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Recovery decisions: the environment held or left by other processes ------------------

using Recovery = BdbTest;

// Both processes use the configuration loaded before the child starts. One pipe tells the parent
// that the child has the database open, the other tells the child when to close it.
TEST_F(Recovery, SecondExclusiveOpenIsRefusedWhileAnotherProcessHoldsIt) {
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com").rc, 0);
  int ready = -1;
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = Child(
      [&](const std::function<void()> &signal) {
        if (bdb_db_open(be_, nullptr) != 0) return 1;
        signal();
        char b;
        // The read blocks, which keeps the database open in the child until the parent has made
        // its own attempt. The different return values tell which step failed.
        if (read(release[0], &b, 1) != 1) return 2;
        return bdb_db_close(be_, nullptr) == 0 ? 0 : 3;
      },
      &ready);
  // Without this wait the parent could open the database first, and the refusal would fall on the
  // child.
  ASSERT_TRUE(AwaitReady(ready));
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("bdb_db_open: database \"dc=example,dc=com\": database already in "
                             "use.\n"));
  char b = 1;
  ASSERT_EQ(write(release[1], &b, 1), 1);
  // Waiting for the child to end makes sure its close has finished before the parent opens again.
  EXPECT_EQ(Reap(pid), 0);
  close(release[0]);
  close(release[1]);
  close(ready);
  // Once the other process has closed, the environment is free.
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
}

// A child stores entries one committed transaction at a time, reporting each commit, and is
// killed mid-burst: the next open runs recovery and every acknowledged entry is there.
TEST_F(Recovery, KilledWriterIsRecoveredWithEveryAcknowledgedEntry) {
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com").rc, 0);
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  int ready = -1;
  const pid_t pid = Child(
      [&](const std::function<void()> &signal) {
        close(acks[0]);
        if (bdb_db_open(be_, nullptr) != 0) return 1;
        signal();
        // The loop has no end of its own: the child stops when it is killed or when a store or a
        // write fails.
        for (int i = 0;; ++i) {
          const std::string cn = "e" + std::to_string(i);
          Entry *e = MakeEntry("cn=" + cn + ",dc=example,dc=com",
                               "cn=" + cn + ",dc=example,dc=com", {{"cn", {cn}}});
          if (Store(e) == 0) return 2;
          const ID id = e->e_id;
          // The ID is sent after Store has returned, so an ID in the pipe stands for a committed
          // entry. A write this small to a pipe is atomic, so the kill cannot leave part of an ID
          // behind.
          if (write(acks[1], &id, sizeof id) != sizeof id) return 3;
        }
      },
      &ready);
  // The parent has to close its copy of the write end. Otherwise the draining loop after the kill
  // would block for ever instead of reading end of file.
  close(acks[1]);
  ASSERT_TRUE(AwaitReady(ready));
  std::vector<ID> acknowledged;
  while (acknowledged.size() < 200) {
    ID id = 0;
    ASSERT_EQ(read(acks[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    acknowledged.push_back(id);
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  Reap(pid);
  ID id = 0;
  // IDs the child had written before it died are still in the pipe. They count as acknowledged
  // too, so they are read until end of file.
  while (read(acks[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id))
    acknowledged.push_back(id);
  close(acks[0]);
  close(ready);

  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0) << log;
  EXPECT_THAT(log, HasSubstr("bdb_db_open: database \"dc=example,dc=com\": unclean shutdown "
                             "detected; attempting recovery.\n"));
  EXPECT_EQ(be_->be_flags & VDS_DBFLAG_CLEAN, 0u);
  // The last ID may be higher than the last one acknowledged, since the child can be killed after
  // a commit and before its write.
  EXPECT_GE(Bi()->bi_last_id, acknowledged.back());
  for (ID want : acknowledged) {
    Entry *e = nullptr;
    ASSERT_EQ(bdb_id2entry(be_, nullptr, want, &e), 0) << want;
    // IDs start at 1 and names at e0, so ID 1 is cn=e0 and ID 200 is cn=e199.
    EXPECT_EQ(std::string(e->e_nname.bv_val),
              "cn=e" + std::to_string(want - 1) + ",dc=example,dc=com");
    bdb_entry_return(e);
  }
  // The slot of the dead holder was marked recovered: the next open is clean.
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0);
  EXPECT_THAT(log, Not(HasSubstr("unclean shutdown")));
}

// Gives DB_CONFIG a modification time after the region file's.
void make_db_config_newer(const std::string &dir) {
  // The temporary stream is closed at the end of this statement. That has to come before utime,
  // because a later flush would set the modification time back to now.
  std::ofstream(dir + "/DB_CONFIG") << "set_cachesize 0 2097152 0\n";
  struct stat st;
  ASSERT_EQ(stat((dir + "/__db.001").c_str(), &st), 0);
  // Ten seconds ahead is a clear difference even where times are compared in whole seconds. The
  // region file exists only once the environment has been opened, so callers open and close the
  // database first.
  struct utimbuf times{st.st_atime, st.st_mtime + 10};
  ASSERT_EQ(utime((dir + "/DB_CONFIG").c_str(), &times), 0);
}

TEST_F(Recovery, NewerDbConfigRunsRecoveryInNormalMode) {
  OpenDb();
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  make_db_config_newer(Dir().path());
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0) << log;
  EXPECT_THAT(log, HasSubstr("bdb_db_open: DB_CONFIG for suffix \"dc=example,dc=com\" has "
                             "changed.\n"));
  EXPECT_THAT(log, HasSubstr(" Performing database recovery to activate new settings.\n"));
}

TEST_F(Recovery, NewerDbConfigRefusesQuickModeAndClearsIt) {
  OpenDb();
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  make_db_config_newer(Dir().path());
  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_THAT(log, HasSubstr("has changed.\n"));
  EXPECT_THAT(log, HasSubstr(" Cannot use Quick mode; perform manual recovery first.\n"));
  // The refused open clears the quick bit in the global mode, so the second open below runs as a
  // tool without quick mode and may do the recovery.
  EXPECT_EQ(vdsMode & BDB_MODE_QUICK, 0);
  // The failed open released the lock file: a normal open recovers and succeeds.
  log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  EXPECT_EQ(rc, 0) << log;
}

TEST_F(Recovery, ReadOnlyToolAfterUncleanStopSkipsRecovery) {
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com").rc, 0);
  int ready = -1;
  const pid_t pid = Child(
      [&](const std::function<void()> &signal) {
        if (bdb_db_open(be_, nullptr) != 0) return 1;
        Store(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {{"dc", {"example"}}}));
        signal();
        // The child sleeps here with the database open until it is killed, so its close does not
        // run and the environment is left as after a crash.
        pause();
        return 0;
      },
      &ready);
  ASSERT_TRUE(AwaitReady(ready));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  Reap(pid);
  close(ready);

  vdsMode = VDS_TOOL_MODE | BDB_MODE_READ_ONLY_TOOL | BDB_MODE_STORE_READ_ONLY;
  int rc = 0;
  std::string log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0) << log;
  EXPECT_THAT(log, HasSubstr("bdb_db_open: database \"dc=example,dc=com\": recovery skipped in "
                             "read-only mode. Run manual recovery if errors are "
                             "encountered.\n"));
  Entry *e = nullptr;
  // The child's entry was the first stored, hence ID 1. It must be readable although recovery was
  // skipped.
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &e), 0);
  ReturnToolEntry(e);
}

// The region files of the environment ("__db.NNN").
int RegionFiles(const std::string &dir) {
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test: "__db.001" counts
  // and "id2entry.bdb" does not.
  for (const auto &f : std::filesystem::directory_iterator(dir))
    if (f.path().filename().string().rfind("__db.", 0) == 0) ++n;
  return n;
}

// An environment made without transactions cannot be joined with them, nor the other way
// round: each switch of mode makes the regions anew and the data stays readable.
TEST_F(Recovery, SwitchingBetweenQuickAndNormalRemakesTheRegions) {
  OpenDb();
  Store(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {{"dc", {"example"}}}));
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  const int normal = RegionFiles(Dir().path());
  // Were there no region files to begin with, the comparison of counts at the end would prove
  // nothing.
  ASSERT_GT(normal, 0);

  vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  Entry *e = nullptr;
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &e), 0);
  // Entries read in the tool modes go back through ReturnToolEntry, and those read in server mode
  // through bdb_entry_return, as at the end of this test.
  ReturnToolEntry(e);
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);

  vdsMode = VDS_SERVER_MODE;
  std::string log;
  int rc = 0;
  log = vds_test::Logged([&] { rc = bdb_db_open(be_, nullptr); });
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(RegionFiles(Dir().path()), normal);
  // The change of mode must not be taken for an unclean shutdown, so the log may mention no
  // recovery.
  EXPECT_THAT(log, Not(HasSubstr("recovery")));
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &e), 0);
  bdb_entry_return(e);
}

// The configured 10 is below the cache size of 50, so the limit becomes 50. The adjustment is part
// of the open, so loading the configuration alone would not show it.
TEST_F(Recovery, DnCacheSizeBelowCacheSizeIsRaisedAtOpen) {
  OpenDb("bdb", "dc=example,dc=com", "cachesize 50\ndncachesize 10\n");
  EXPECT_EQ(Bi()->bi_cache.ec_max_infos, 50u);
}

}  // namespace
}  // namespace bdb_test
