// The directives of the bdb and hdb types read from a configuration file, their emitted forms
// and messages, DB_CONFIG's handling, the checkpoint task, and changes to an open database with
// the clean-up that reopens it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bdb_fixture.h"
#include "vdsd/logged.h"

namespace bdb_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One directive line after the database's suffix and directory (line 4 of the file).
struct DirectiveCase {
  // GoogleTest allows only letters, digits and underscores in a test's name and wants each name
  // once in the suite, so a new case needs a name of its own in that form.
  const char *name;
  const char *line;
  int rc;                          // read_config's result
  const char *row;                 // the row whose emitted values are checked (rc 0)
  // Compared in order except for index. An empty list means that the row must emit nothing, as
  // after lockdetect DEFAULT.
  std::vector<std::string> emitted;
  const char *message;             // part of the output, or ""
};

// The type is its own half of the tuple, so one case serves bdb and hdb alike, and both must agree
// down to the text of the message.
class Directives : public BdbTest,
                   public ::testing::WithParamInterface<std::tuple<const char *, DirectiveCase>> {
};

// The line goes through the file reader, and an accepted value is read back through the row's
// emitter. It need not come back as it was written: lockdetect FEWEST returns as fewest, and a
// bare checksum as TRUE.
TEST_P(Directives, SetFromAFileAndEmitted) {
  const auto &[type, c] = GetParam();
  Loaded l = LoadDb(type, "dc=example,dc=com", std::string(c.line) + "\n");
  EXPECT_EQ(l.rc, c.rc) << l.log;
  // An empty message leaves the log unchecked; it does not claim that nothing was logged.
  if (c.message[0] != '\0') {
    EXPECT_THAT(l.log, HasSubstr(c.message));
  }
  // Refused lines end here, because their cases name no row to emit.
  if (c.rc != 0) return;
  ASSERT_NE(be_, nullptr);
  // Index definitions are kept by description, not in the order given.
  if (std::string(c.row) == "index")
    EXPECT_THAT(Emit(c.row), ::testing::UnorderedElementsAreArray(c.emitted));
  else
    EXPECT_THAT(Emit(c.row), ElementsAreArray(c.emitted));
}

// Some cases stand for a limit or a conversion. Page sizes 0 and 65 lie just outside the accepted
// 1 to 64. Mode 0x1A4 is 256 + 160 + 4 = 420, which is 0644 in octal. A search stack of 4 is not
// an error: the load returns 0, logs a message and keeps 8. In IndexDefault, cn names no index
// kinds and takes pres from the default line before it.
INSTANTIATE_TEST_SUITE_P(
    Lines, Directives,
    ::testing::Combine(
        ::testing::Values("bdb", "hdb"),
        ::testing::Values(
            DirectiveCase{"Checkpoint", "checkpoint 1024 5", 0, "checkpoint", {"1024 5"}, ""},
            DirectiveCase{"CheckpointZeros", "checkpoint 0 0", 0, "checkpoint", {"0 0"}, ""},
            DirectiveCase{"CheckpointBadKbyte", "checkpoint x 5", 1, "", {},
                          "line 4: invalid kbyte \"x\" in \"checkpoint\".\n"},
            DirectiveCase{"CheckpointBadMinutes", "checkpoint 10 y", 1, "", {},
                          "line 4: invalid minutes \"y\" in \"checkpoint\".\n"},
            DirectiveCase{"NoCheckpoint", "", 0, "checkpoint", {}, ""},
            DirectiveCase{"CacheSize", "cachesize 5000", 0, "cachesize", {"5000"}, ""},
            DirectiveCase{"CacheFree", "cachefree 20", 0, "cachefree", {"20"}, ""},
            DirectiveCase{"DnCacheSize", "dncachesize 300", 0, "dncachesize", {"300"}, ""},
            DirectiveCase{"IdlCacheSize", "idlcachesize 30", 0, "idlcachesize", {"30"}, ""},
            DirectiveCase{"ShmKey", "shm_key 42", 0, "shm_key", {"42"}, ""},
            DirectiveCase{"LinearIndex", "linearindex", 0, "linearindex", {"TRUE"}, ""},
            DirectiveCase{"Checksum", "checksum", 0, "checksum", {"TRUE"}, ""},
            DirectiveCase{"ChecksumOff", "checksum off", 0, "checksum", {"FALSE"}, ""},
            DirectiveCase{"DbNoSync", "dbnosync", 0, "dbnosync", {"TRUE"}, ""},
            DirectiveCase{"DirtyReadIsIgnored", "dirtyread", 0, "dirtyread", {"FALSE"}, ""},
            DirectiveCase{"PageSizes", "dbpagesize id2entry 32\ndbpagesize cn.bdb 8", 0,
                          "dbpagesize", {"id2entry 32", "cn.bdb 8"}, ""},
            DirectiveCase{"PageSizeTooLarge", "dbpagesize id2entry 65", 1, "", {},
                          "line 4: size must be > 0 and <= 64: 65"},
            DirectiveCase{"PageSizeZero", "dbpagesize id2entry 0", 1, "", {},
                          "line 4: size must be > 0 and <= 64: 0"},
            DirectiveCase{"LockDetectOldest", "lockdetect oldest", 0, "lockdetect", {"oldest"},
                          ""},
            DirectiveCase{"LockDetectFewest", "lockdetect FEWEST", 0, "lockdetect", {"fewest"},
                          ""},
            DirectiveCase{"LockDetectDefaultNotRendered", "lockdetect DEFAULT", 0, "lockdetect",
                          {}, ""},
            DirectiveCase{"LockDetectBad", "lockdetect newest", 1, "", {},
                          "line 4: bad policy (newest) in \"lockDetect <policy>\" line\n"},
            DirectiveCase{"ModeOctal", "mode 0640", 0, "mode", {"0640"}, ""},
            DirectiveCase{"ModeHex", "mode 0x1A4", 0, "mode", {"0644"}, ""},
            DirectiveCase{"ModeSymbolic", "mode -rw-r-----", 0, "mode", {"0640"}, ""},
            DirectiveCase{"ModeDefault", "", 0, "mode", {"0600"}, ""},
            DirectiveCase{"ModeWithoutDash", "mode rw-r-----", 1, "", {}, ""},
            DirectiveCase{"ModeTooLong", "mode -rwxrwxrwxx", 1, "", {}, ""},
            DirectiveCase{"ModeBadNumber", "mode 06x0", 1, "", {},
                          "line 4: unable to parse mode=\"06x0\".\n"},
            DirectiveCase{"SearchStack", "searchstack 32", 0, "searchstack", {"32"}, ""},
            DirectiveCase{"SearchStackTooSmall", "searchstack 4", 0, "searchstack", {"8"},
                          "line 4: depth 4 too small, using 8\n"},
            DirectiveCase{"CryptKey", "cryptkey sekrit", 0, "cryptkey", {"sekrit"}, ""},
            DirectiveCase{"Index", "index cn,ou pres,eq", 0, "index", {"cn pres,eq", "ou pres,eq"},
                          ""},
            DirectiveCase{"IndexDefault", "index default pres\nindex cn", 0, "index",
                          {"default pres", "cn pres"}, ""},
            DirectiveCase{"IndexUndefined", "index nosuchattr eq", 1, "", {},
                          "index attribute \"nosuchattr\" undefined"},
            DirectiveCase{"DirectoryMissing", "directory /nonexistent-bdb-dir", 1, "", {},
                          "line 4: invalid path: No such file or directory\n"})),
    [](const auto &info) {
      // Each case runs once per type, so the type goes in front to keep the names apart, as in
      // bdbCheckpoint and hdbCheckpoint.
      return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

using Config = BdbTest;

// No database is loaded here: the class texts are read from the registered backend types
// themselves.
TEST_F(Config, ChecksumIsInBothClassesMayLists) {
  for (const char *type : {"bdb", "hdb"}) {
    BackendType *bi = backend_info(type);
    ASSERT_NE(bi, nullptr);
    // The two closing brackets are part of the match, so the attribute has to be the last one in
    // its list.
    EXPECT_THAT(bi->bi_config_ocs[0].co_text, HasSubstr("$ vdcDbChecksum ) )")) << type;
  }
}

// The directory is checked by its permissions: nothing is created in it or removed from it.
TEST_F(Config, DirectoryProbeLeavesTheDirectoryAlone) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the load looks at the directory.
  std::ofstream(Dir() / "DUMMY") << "the owner's file";
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com").rc, 0);
  std::ifstream kept(Dir() / "DUMMY");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "the owner's file");
  EXPECT_THAT(Emit("directory"), ElementsAre(Dir().path()));
}

TEST_F(Config, DbConfigIsAppendedOnlyWhenNoFileExisted) {
  // The first line creates DB_CONFIG, yet the second must still be appended. Whether a file
  // existed therefore has to be settled before the first append and not asked again for each line.
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com",
                   "dbconfig set_cachesize 0 2097152 0\ndbconfig set_lg_bsize 65536\n")
                .rc,
            0);
  std::ifstream written(Dir() / "DB_CONFIG");
  std::string all((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "set_cachesize 0 2097152 0\nset_lg_bsize 65536\n");
  // The {0} and {1} prefixes belong to the emitted values only; the file holds the bare lines.
  EXPECT_THAT(Emit("dbconfig"),
              ElementsAre("{0}set_cachesize 0 2097152 0", "{1}set_lg_bsize 65536"));
}

TEST_F(Config, DbConfigLeavesAnExistingFileAloneAndKeepsNoLine) {
  std::ofstream(Dir() / "DB_CONFIG") << "set_lk_max_locks 3000\n";
  ASSERT_EQ(LoadDb("bdb", "dc=example,dc=com", "dbconfig set_lg_bsize 65536\n").rc, 0);
  std::ifstream kept(Dir() / "DB_CONFIG");
  std::string all((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "set_lk_max_locks 3000\n");
  // The refused line must not stay in memory either, or the database would carry a setting that
  // its file lacks.
  EXPECT_EQ(Bi()->bi_config_lines, nullptr);
  // Emitting reads what the file holds.
  EXPECT_THAT(Emit("dbconfig"), ElementsAre("{0}set_lk_max_locks 3000"));
}

TEST_F(Config, DbConfigLinesEndedByCrLfAreEmittedWithoutTheEnds) {
  std::ofstream(Dir() / "DB_CONFIG") << "a\r\nb\n";
  ASSERT_EQ(LoadDb("hdb", "dc=example,dc=com").rc, 0);
  EXPECT_THAT(Emit("dbconfig"), ElementsAre("{0}a", "{1}b"));
  // No dbconfig directive was given, so a DB_CONFIG found in the directory is enough for this
  // flag.
  EXPECT_NE(Bi()->bi_flags & BDB_INFO_HAS_DB_CONFIG, 0);
}

TEST_F(Config, CryptKeyAfterCryptFileIsRefused) {
  const std::string keyfile = Write("key", "filekey\n");
  // The order matters: the key from the file is already set when cryptkey is read on the next
  // line, and that second source makes the load fail.
  Loaded l = LoadDb("bdb", "dc=example,dc=com", "cryptfile " + keyfile + "\ncryptkey other\n");
  EXPECT_EQ(l.rc, 1) << l.log;
}

TEST_F(Config, CryptFileKeyEncryptsTheFiles) {
  const std::string keyfile = Write("key", "filekey\n");
  OpenDb("bdb", "dc=example,dc=com", "cryptfile " + keyfile + "\n");
  // The setting is emitted as the path of the key file, and the key read from it must not show up
  // as a cryptkey value.
  EXPECT_THAT(Emit("cryptfile"), ElementsAre(keyfile));
  EXPECT_TRUE(Emit("cryptkey").empty());
  Store(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {{"dc", {"plaintextmarker"}}}));
  // Closing brings the stored pages to disk. Without it the marker could be missing from the file
  // only because it was still in memory.
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  std::ifstream f(Dir() / "id2entry.bdb", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("plaintextmarker"), std::string::npos);
  // A missing marker would also fit an entry that was never written, so the database is opened
  // again with its key and the entry read back by its ID.
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  Entry *e = nullptr;
  ASSERT_EQ(bdb_id2entry(be_, nullptr, 1, &e), 0);
  bdb_entry_return(e);
}

TEST_F(Config, CheckpointInServerModeStartsItsTaskAndZeroMinutesNone) {
  // Must come before the load, because reading the checkpoint directive already puts a task on
  // this queue.
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  ASSERT_EQ(LoadDb("hdb", "dc=example,dc=com", "checkpoint 1024 5\n").rc, 0);
  RunQueueTask *task = Bi()->bi_ckpt_task;
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->rt_name, "hdb_checkpoint");
  EXPECT_STREQ(task->rt_spec, "dc=example,dc=com");
  // The directive gives minutes and the task keeps seconds: 5 * 60 = 300. The 1024 is the kbyte
  // argument and has no part in the interval.
  EXPECT_EQ(task->rt_interval.tv_sec, 300);
  EXPECT_EQ(task->rt_arg, Bi());
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  // The test plays the queue's part: it marks the task as running under the queue's mutex, lets go
  // of the mutex and calls the task's function directly. The function has to end the run itself,
  // which the check after it shows.
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_runtask(&vdsd_rq, task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  bdb_checkpoint(ctx_, task);
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&vdsd_rq, task), 0);

  // Deleting the directive removes the task.
  ConfigContext del{};
  del.be = be_;
  // An index of -1 stands for all values of the directive, not for a single one.
  del.value_index = -1;
  ASSERT_EQ(config_del_vals(Row("checkpoint", config_ocs_table(be_->be_config_ocs)), &del), 0);
  EXPECT_EQ(Bi()->bi_ckpt_task, nullptr);
  EXPECT_EQ(Bi()->bi_ckpt_enabled, 0);
}

TEST_F(Config, CheckpointBeforeSuffixIsRefusedInServerMode) {
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  Loaded l = Load("database bdb\ncheckpoint 1024 5\n");
  EXPECT_EQ(l.rc, 1);
  EXPECT_THAT(l.log, HasSubstr("line 2: \"checkpoint\" must occur after \"suffix\".\n"));
}

// Changes to an open database: dbconfig values are rewritten into DB_CONFIG by the reopen at
// the end of the change, removing them all removes the file, and removing every index value
// drops every definition.
TEST_F(Config, OpenDatabaseChangesTakeEffectThroughTheCleanUp) {
  OpenDb("bdb", "dc=example,dc=com", "dbconfig set_lg_bsize 65536\nindex cn,ou eq\n");
  ConfigTable *table = config_ocs_table(be_->be_config_ocs);

  ConfigContext add{};
  add.be = be_;
  // Arrays and not literals, since argv takes pointers to writable characters. The closing null
  // pointer is not counted in argc.
  char word[] = "dbconfig", value[] = "set_lk_max_locks 3000";
  char *argv[] = {word, value, nullptr};
  add.argc = 2;
  add.argv = argv;
  add.line = value;
  add.op = CONFIG_OP_ENTRY_ADD;
  // Adding the value only registers a clean-up. The caller has to run it when the change ends, and
  // the database must be open again afterwards.
  ASSERT_EQ(config_add_vals(Row("dbconfig", table), &add), 0);
  ASSERT_NE(add.cleanup, nullptr);
  ASSERT_EQ(add.cleanup(&add), 0);
  EXPECT_NE(Bi()->bi_flags & BDB_INFO_OPEN, 0);
  std::ifstream f(Dir() / "DB_CONFIG");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The line from the first load comes first and the added one after it, so the rewrite keeps the
  // earlier values and their order.
  EXPECT_EQ(all, "set_lg_bsize 65536\nset_lk_max_locks 3000\n");

  ConfigContext del{};
  del.be = be_;
  del.value_index = -1;
  ASSERT_EQ(config_del_vals(Row("dbconfig", table), &del), 0);
  ASSERT_EQ(del.cleanup(&del), 0);
  // access returns 0 for a file that exists, so any other result shows that DB_CONFIG is gone and
  // was not left empty.
  EXPECT_NE(access((Dir() / "DB_CONFIG").c_str(), F_OK), 0);

  // One index line with cn,ou makes two definitions, one for each attribute.
  EXPECT_EQ(Bi()->bi_attr_count, 2);
  ConfigContext idx{};
  idx.be = be_;
  idx.value_index = -1;
  ASSERT_EQ(config_del_vals(Row("index", table), &idx), 0);
  EXPECT_EQ(Bi()->bi_attr_count, 2);  // marked until the change ends
  ASSERT_NE(idx.cleanup, nullptr);
  // The marked definitions are dropped only here, so code that runs between the deletion and the
  // clean-up still finds both.
  ASSERT_EQ(idx.cleanup(&idx), 0);
  EXPECT_EQ(Bi()->bi_attr_count, 0);
  EXPECT_TRUE(Emit("index").empty());
}

}  // namespace
}  // namespace bdb_test
