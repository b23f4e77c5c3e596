// The kvt database's directives read from a configuration file, their emitted forms and
// their messages, the checkpoint task, and changes to an open database.
#include <sys/stat.h>
#include <unistd.h>

#include "base/thread_settings.h"
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One directive line after the database's suffix and directory (line 4 of the file).
struct DirectiveCase {
  const char *name;
  const char *line;
  int rc;                          // read_config's result
  const char *row;                 // the row whose emitted values are checked (rc 0)
  std::vector<std::string> emitted;
  const char *message;             // part of the output, or ""
};

using Directives = KvtCases<DirectiveCase>;

TEST_P(Directives, SetFromAFileAndEmitted) {
  const DirectiveCase &c = GetParam();
  Loaded l = LoadDb("dc=example,dc=com", std::string(c.line) + "\n");
  EXPECT_EQ(l.rc, c.rc) << l.log;
  if (c.message[0] != '\0') {
    EXPECT_THAT(l.log, HasSubstr(c.message));
  }
  if (c.rc != 0) return;
  ASSERT_NE(be_, nullptr);
  ConfigContext ctx{};
  ctx.be = be_;
  ConfigTable *ct = Row(c.row, config_ocs_table(be_->be_config_ocs));
  ASSERT_NE(ct, nullptr);
  const int rc = config_get_vals(ct, &ctx);
  if (c.emitted.empty()) {
    EXPECT_NE(rc, 0);
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_THAT(model_test::Texts(ctx.emit_vals), ElementsAreArray(c.emitted));
  }
  ber_bvarray_free(ctx.emit_vals);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Directives,
    ::testing::Values(
        DirectiveCase{"Checkpoint", "checkpoint 1024 5", 0, "checkpoint", {"1024 5"}, ""},
        DirectiveCase{"CheckpointBadKbyte", "checkpoint x 5", 1, "", {},
                      "line 4: invalid kbyte \"x\" in \"checkpoint\".\n"},
        DirectiveCase{"CheckpointBadMinutes", "checkpoint 10 y", 1, "", {},
                      "line 4: invalid minutes \"y\" in \"checkpoint\".\n"},
        DirectiveCase{"NoCheckpoint", "", 0, "checkpoint", {}, ""},
        DirectiveCase{"DbNoSyncAlone", "dbnosync", 0, "dbnosync", {"TRUE"}, ""},
        DirectiveCase{"DbNoSyncOff", "dbnosync off", 0, "dbnosync", {"FALSE"}, ""},
        DirectiveCase{"EnvFlags", "envflags writemap bogus nosync", 0, "envflags",
                      {"nosync", "writemap"}, ""},
        DirectiveCase{"NoEnvFlags", "", 0, "envflags", {}, ""},
        DirectiveCase{"MaxReaders", "maxreaders 50", 0, "maxreaders", {"50"}, ""},
        DirectiveCase{"MaxReadersDefault", "", 0, "maxreaders", {"0"}, ""},
        DirectiveCase{"MaxSize", "maxsize 20971520", 0, "maxsize", {"20971520"}, ""},
        DirectiveCase{"ModeOctal", "mode 0640", 0, "mode", {"0640"}, ""},
        DirectiveCase{"ModeSymbolic", "mode -rw-r-----", 0, "mode", {"0640"}, ""},
        DirectiveCase{"ModeDefault", "", 0, "mode", {"0600"}, ""},
        DirectiveCase{"ModeWithoutDash", "mode rw-r-----", 1, "", {}, ""},
        DirectiveCase{"ModeBadLetter", "mode -rw-r-q---", 1, "", {}, ""},
        DirectiveCase{"ModeBadNumber", "mode 06x0", 1, "", {},
                      "line 4: unable to parse mode=\"06x0\".\n"},
        DirectiveCase{"SearchStack", "searchstack 32", 0, "searchstack", {"32"}, ""},
        DirectiveCase{"SearchStackTooSmall", "searchstack 4", 0, "searchstack", {"8"},
                      "line 4: depth 4 too small, using 8\n"},
        DirectiveCase{"DirectoryMissing", "directory /nonexistent-kvt-dir", 1, "", {},
                      "line 4: invalid path: No such file or directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The directory's emitted value is the test's own directory: checked apart from the table.
TEST_F(KvtTest, DirectoryIsEmittedAsGiven) {
  ASSERT_EQ(LoadDb("dc=example,dc=com").rc, 0);
  ConfigContext ctx{};
  ctx.be = be_;
  ASSERT_EQ(config_get_vals(Row("directory", config_ocs_table(be_->be_config_ocs)), &ctx), 0);
  EXPECT_THAT(model_test::Texts(ctx.emit_vals), ElementsAreArray({Dir().path()}));
  ber_bvarray_free(ctx.emit_vals);
}

// The directory is checked by its permissions: nothing is created in it or removed from it.
TEST_F(KvtTest, DirectoryProbeLeavesTheDirectoryAlone) {
  std::ofstream(Dir() / "DUMMY") << "the owner's file";
  ASSERT_EQ(LoadDb("dc=example,dc=com").rc, 0);
  std::ifstream kept(Dir() / "DUMMY");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "the owner's file");
}

TEST_F(KvtTest, DirectoryWithoutWriteAccessIsRefused) {
  const std::string ro = Dir() / "readonly";
  ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
  if (geteuid() != 0) {
    Loaded l = Load("database kvt\nsuffix \"dc=a\"\ndirectory " + ro + "\n");
    EXPECT_EQ(l.rc, 1);
    EXPECT_THAT(l.log, HasSubstr("line 3: invalid path: Permission denied\n"));
  }
}

TEST_F(KvtTest, CheckpointInServerModeStartsItsTask) {
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  ASSERT_EQ(LoadDb("dc=example,dc=com", "checkpoint 1024 5\n").rc, 0);
  RunQueueTask *task = Ki()->ki_checkpoint_task;
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->rt_name, "kvt_checkpoint");
  EXPECT_STREQ(task->rt_spec, "dc=example,dc=com");
  EXPECT_EQ(task->rt_interval.tv_sec, 300);
  EXPECT_EQ(task->rt_arg, Ki());

  // A run marks the task as no longer running, so that it is scheduled again.
  ldap_pvt_thread_mutex_lock(&vdsd_rq.rq_mutex);
  ldap_pvt_runqueue_runtask(&vdsd_rq, task);
  ldap_pvt_thread_mutex_unlock(&vdsd_rq.rq_mutex);
  kvt_checkpoint(ctx_, task);
  EXPECT_EQ(ldap_pvt_runqueue_isrunning(&vdsd_rq, task), 0);
}

TEST_F(KvtTest, CheckpointWithoutMinutesStartsNoTask) {
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  ASSERT_EQ(LoadDb("dc=example,dc=com", "checkpoint 1024 0\n").rc, 0);
  EXPECT_EQ(Ki()->ki_checkpoint_task, nullptr);
  EXPECT_EQ(Ki()->ki_checkpoint, 1);
}

TEST_F(KvtTest, CheckpointBeforeSuffixIsRefusedInServerMode) {
  ldap_pvt_thread_mutex_init(&vdsd_rq.rq_mutex);
  Loaded l = Load("database kvt\ncheckpoint 1024 5\n");
  EXPECT_EQ(l.rc, 1);
  EXPECT_THAT(l.log, HasSubstr("line 2: \"checkpoint\" must occur after \"suffix\".\n"));
}

// Directives on an open database: what the library changes at run time takes effect at once,
// the rest by a reopen at the end of the change.
TEST_F(KvtTest, OpenDatabaseChangesAndTheReopen) {
  OpenDb();
  auto apply = [&](std::vector<const char *> words) {
    std::vector<char *> argv;
    for (const char *w : words) argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    return config_generic_wrapper(be_, "test", 1, static_cast<int>(words.size()), argv.data());
  };
  ASSERT_EQ(apply({"envflags", "nosync"}), 0);
  EXPECT_EQ(Ki()->ki_flags & KVT_INFO_REOPEN_PENDING, 0);
  unsigned flags = 0;
  ASSERT_EQ(kvt_env_get_flags(Ki()->ki_env, &flags), 0);
  EXPECT_NE(flags & KVT_ENV_NO_SYNC, 0u);

  ASSERT_EQ(apply({"envflags", "writemap"}), 0);
  EXPECT_NE(Ki()->ki_flags & KVT_INFO_REOPEN_PENDING, 0);
  ConfigContext ctx{};
  ctx.be = be_;
  ASSERT_EQ(kvt_cf_cleanup(&ctx), 0);
  EXPECT_EQ(Ki()->ki_flags & KVT_INFO_REOPEN_PENDING, 0);
  EXPECT_NE(Ki()->ki_flags & KVT_INFO_OPEN, 0);
  ASSERT_EQ(kvt_env_get_flags(Ki()->ki_env, &flags), 0);
  EXPECT_NE(flags & KVT_ENV_WRITE_MAP, 0u);

  // Turning dbnosync off clears the bit; deleting every envflags value clears the rest.
  ASSERT_EQ(apply({"dbnosync", "off"}), 0);
  EXPECT_EQ(Ki()->ki_env_flags & KVT_ENV_NO_SYNC, 0u);
  ConfigContext del{};
  del.be = be_;
  del.value_index = -1;
  ASSERT_EQ(config_del_vals(Row("envflags", config_ocs_table(be_->be_config_ocs)), &del), 0);
  EXPECT_EQ(Ki()->ki_env_flags, 0u);
  EXPECT_NE(Ki()->ki_flags & KVT_INFO_REOPEN_PENDING, 0);
  ASSERT_EQ(kvt_cf_cleanup(&del), 0);
}

}  // namespace
}  // namespace kvt_test
