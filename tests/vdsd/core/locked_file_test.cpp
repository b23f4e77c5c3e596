// Files opened under a companion lock file: the lock excludes other processes until the file
// is closed, refusals release it, and neither file is opened through a symbolic link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "case_name.h"
#include "core/locked_file.h"
#include "libhkvt/process.h"
#include "temp_dir.h"

namespace {

// Checks lock_fopen, lock_fclose and fopen_nofollow on files in a temporary directory. lock_fopen
// takes the lock on the path with ".lock" added, then opens the file itself, and hands back two
// streams that lock_fclose needs together. Because a process is never blocked by its own lockf
// lock, the state of the lock is probed from child processes. Refusals and open modes are tables
// of cases run through one test body each.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a symbolic link counts as present whatever it points to.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whether another process could take the lock of the file now: a child tries without waiting.
bool LockIsFree(const std::string &lock_path) {
  // The probe needs a process of its own: here lockf would succeed on a lock this process already
  // holds, and closing the probe's descriptor would drop that lock.
  const pid_t pid = kvttest::spawn([&] {
    // Opened for writing, as lockf requires, and without creating it. A missing lock file gives 2,
    // which the caller sees as not free.
    const int fd = open(lock_path.c_str(), O_WRONLY);
    if (fd == -1) return 2;
    return lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1;
  });
  return kvttest::wait_child(pid) == 0;
}

class LockedFile : public ::testing::Test {
 protected:
  // The refusal tests compare the logged line, so logging is on while a test runs.
  void SetUp() override { vds_debug = 1; }
  void TearDown() override { vds_debug = 0; }
  vds_test::TempDir dir_;
};

TEST_F(LockedFile, HoldsTheCompanionLockUntilClosed) {
  const std::string path = dir_ / "data";
  FILE *lock = reinterpret_cast<FILE *>(1);
  FILE *file = lock_fopen(path.c_str(), "w", &lock);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(Exists(path + ".lock"));
  EXPECT_FALSE(LockIsFree(path + ".lock"));
  std::fputs("line\n", file);
  EXPECT_EQ(lock_fclose(file, lock), 0);
  // This also shows that the lock file stays on disk after the close, since the probe does not
  // create it.
  EXPECT_TRUE(LockIsFree(path + ".lock"));
  EXPECT_EQ(ReadFile(path), "line\n");

  // The mode is the caller's: appending keeps what is there.
  file = lock_fopen(path.c_str(), "a+", &lock);
  ASSERT_NE(file, nullptr);
  std::fputs("more\n", file);
  EXPECT_EQ(lock_fclose(file, lock), 0);
  EXPECT_EQ(ReadFile(path), "line\nmore\n");
}

// A second process waits for the lock: its open completes only after the first closed.
TEST_F(LockedFile, SecondProcessWaitsForTheFirst) {
  const std::string path = dir_ / "data";
  FILE *lock = nullptr;
  FILE *file = lock_fopen(path.c_str(), "a", &lock);
  ASSERT_NE(file, nullptr);
  kvttest::Pipe done;
  const pid_t pid = kvttest::spawn([&] {
    done.close_read();
    FILE *child_lock = nullptr;
    FILE *child_file = lock_fopen(path.c_str(), "a", &child_lock);
    if (child_file == nullptr) return 2;
    std::fputs("second\n", child_file);
    // Closed before the message is sent, so "done" means that the second line is already in the
    // file.
    lock_fclose(child_file, child_lock);
    done.send("done");
    return 0;
  });
  // With this end closed the child is the only writer, so a child that dies early ends the read
  // instead of blocking it.
  done.close_write();
  EXPECT_EQ(done.receive_within(300), "");  // still waiting for the lock
  std::fputs("first\n", file);
  // The buffered line has to reach the file before the lock is released, or the child's line could
  // come first.
  ASSERT_EQ(lock_fclose(file, lock), 0);
  EXPECT_EQ(done.receive(), "done");
  EXPECT_EQ(kvttest::wait_child(pid), 0);
  EXPECT_EQ(ReadFile(path), "first\nsecond\n");
}

// link_at and link_to are set together or are both null. For example, the last case creates
// "elsewhere", makes "data.lock" a link to it, and expects "data.lock" in the log.
struct RefusalCase {
  const char *name;
  const char *file;  // under the test directory
  const char *mode;
  const char *link_to;  // made a symbolic link to this name first (the file or its ".lock")
  const char *link_at;
  const char *refused;  // the name in the logged line
};

class LockedFileRefusal : public LockedFile, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LockedFileRefusal, ReturnsNoneAndReleasesTheLock) {
  const RefusalCase &c = GetParam();
  const std::string path = dir_ / c.file;
  if (c.link_at != nullptr) {
    // The target exists and has known text, so a link that was followed would open without error
    // and mode "w" would empty it; the comparison after the call would show that.
    std::ofstream(dir_ / c.link_to) << "target\n";
    ASSERT_EQ(symlink((dir_ / c.link_to).c_str(), (dir_ / c.link_at).c_str()), 0);
  }
  // Starts as a non-null value, so the null check below proves that a refusal sets it.
  FILE *lock = reinterpret_cast<FILE *>(1);
  testing::internal::CaptureStderr();
  FILE *file = lock_fopen(path.c_str(), c.mode, &lock);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(lock, nullptr);
  // Skips the nine characters before the message and compares all the rest, so a second logged
  // line would fail too.
  EXPECT_EQ(log.substr(9), "could not open \"" + (dir_ / c.refused) + "\"\n") << log;
  if (c.link_at != nullptr) {
    EXPECT_EQ(ReadFile(dir_ / c.link_to), "target\n");
  }
  // With the directory missing there is no lock file, and the probe would report that as held.
  if (Exists(path + ".lock")) {
    EXPECT_TRUE(LockIsFree(path + ".lock"));
  }
}

// The first case names "missing/data.lock", not the file, because the lock is opened first.
INSTANTIATE_TEST_SUITE_P(
    Table, LockedFileRefusal,
    ::testing::Values(
        RefusalCase{"lock_directory_missing", "missing/data", "w", nullptr, nullptr,
                    "missing/data.lock"},
        RefusalCase{"file_missing_for_reading", "data", "r", nullptr, nullptr, "data"},
        RefusalCase{"unknown_mode", "data", "q", nullptr, nullptr, "data"},
        RefusalCase{"file_is_a_symbolic_link", "data", "w", "elsewhere", "data", "data"},
        RefusalCase{"lock_is_a_symbolic_link", "data", "w", "elsewhere", "data.lock",
                    "data.lock"}),
    vds_test::ByName());

struct ModeCase {
  const char *mode;
  int access;  // O_RDONLY, O_WRONLY or O_RDWR
  bool append;
  bool truncates;
};

class NoFollowMode : public LockedFile, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(NoFollowMode, OpensAsFopenWould) {
  const ModeCase &c = GetParam();
  const std::string path = dir_ / "data";
  std::ofstream(path) << "old";
  FILE *file = fopen_nofollow(path.c_str(), c.mode);
  ASSERT_NE(file, nullptr);
  // The access mode is a value and not a set of single bits, so it is compared under O_ACCMODE,
  // while O_APPEND is tested as a bit.
  const int flags = fcntl(fileno(file), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, c.access);
  EXPECT_EQ((flags & O_APPEND) != 0, c.append);
  std::fclose(file);
  EXPECT_EQ(ReadFile(path), c.truncates ? "" : "old");
}

// The letter b changes no flag, wherever it stands. The modes are spelled out for the test names,
// which may not contain "+".
INSTANTIATE_TEST_SUITE_P(Table, NoFollowMode,
                         ::testing::Values(ModeCase{"r", O_RDONLY, false, false},
                                           ModeCase{"rb", O_RDONLY, false, false},
                                           ModeCase{"r+", O_RDWR, false, false},
                                           ModeCase{"w", O_WRONLY, false, true},
                                           ModeCase{"w+", O_RDWR, false, true},
                                           ModeCase{"a", O_WRONLY, true, false},
                                           ModeCase{"a+b", O_RDWR, true, false}),
                         [](const auto &info) { return vds_test::Spelled(info.param.mode); });

TEST_F(LockedFile, NoFollowExclusiveModeRefusesAnExistingFile) {
  const std::string path = dir_ / "data";
  FILE *file = fopen_nofollow(path.c_str(), "wx");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // The first stream is already closed, so it is the file's existence alone that refuses the
  // second open.
  EXPECT_EQ(fopen_nofollow(path.c_str(), "wx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
}

}  // namespace
