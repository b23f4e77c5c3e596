// The environment lock file across real processes: the slot layout in the file, who is let in,
// and recovery after a holder was killed; and the slot primitives on their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "case_name.h"
#include "core/env_lock_file.h"
#include "libhkvt/process.h"
#include "temp_dir.h"

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One slot of the file as the bytes say, decoded here independently of the code under test.
struct RawSlot {
  std::uint64_t magic = 0, type = 0, start = 0, pid = 0;
  std::string name;        // up to the first NUL of the name area
  bool zero = true;        // every byte 0
  bool padded = true;      // every byte after the name 0, the last byte included
};

std::uint64_t LittleEndian(const std::string &bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

RawSlot SlotOf(const std::string &file, int n) {
  RawSlot slot;
  const std::string bytes = file.substr(static_cast<std::size_t>(n) * 1024, 1024);
  EXPECT_EQ(bytes.size(), 1024u) << "slot " << n << " is cut short";
  if (bytes.size() != 1024) return slot;
  slot.magic = LittleEndian(bytes, 0);
  slot.type = LittleEndian(bytes, 8);
  slot.start = LittleEndian(bytes, 16);
  slot.pid = LittleEndian(bytes, 24);
  slot.name = std::string(bytes.c_str() + 32);
  for (char c : bytes) slot.zero = slot.zero && c == '\0';
  for (std::size_t i = 32 + slot.name.size(); i < 1024; ++i)
    slot.padded = slot.padded && bytes[i] == '\0';
  return slot;
}

// A process that opens the environment's lock file and then does what the test tells it, each
// answer a number: "scan", "recover", "close", "close unsaved".
class Holder {
 public:
  Holder(const std::string &dir, int lock_type) {
    before_ = std::time(nullptr);
    pid_ = kvttest::spawn([&] {
      commands_.close_write();
      answers_.close_read();
      AlockInfo info{-1, 0};
      const int rc = alock_open(&info, "vdsd", dir.c_str(), lock_type);
      answers_.send(std::to_string(rc) + " " + std::to_string(info.al_slot));
      for (;;) {
        const std::string command = commands_.receive();
        if (command == "scan") {
          answers_.send(std::to_string(alock_scan(&info)));
        } else if (command == "recover") {
          answers_.send(std::to_string(alock_recover(&info)));
        } else if (command == "close" || command == "close unsaved") {
          answers_.send(std::to_string(alock_close(&info, command == "close unsaved")));
        } else {
          return 0;  // the test is done with it
        }
      }
    });
    commands_.close_read();
    answers_.close_write();
    std::istringstream answer(answers_.receive());
    answer >> result_ >> slot_;
    after_ = std::time(nullptr);
  }
  ~Holder() {
    if (pid_ > 0) kvttest::kill_child(pid_);
  }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;

  int result() const { return result_; }
  int slot() const { return slot_; }
  pid_t pid() const { return pid_; }
  std::time_t started_after() const { return before_; }
  std::time_t started_before() const { return after_; }

  int Ask(const std::string &command) {
    commands_.send(command);
    const std::string answer = answers_.receive();
    return answer.empty() ? -100 : std::stoi(answer);
  }
  // Ends the process the hard way: its record locks go, its slot stays.
  void Kill() {
    EXPECT_EQ(kvttest::kill_child(pid_), 128 + SIGKILL);
    pid_ = -1;
  }

 private:
  kvttest::Pipe commands_, answers_;
  pid_t pid_ = -1;
  int result_ = -100, slot_ = -100;
  std::time_t before_ = 0, after_ = 0;
};

class EnvLockFile : public ::testing::Test {
 protected:
  std::string File() const { return ReadFile(dir_ / "alock"); }
  // The slot names the holder, with the type and a start time within its start.
  void ExpectHeldBy(int n, const Holder &h, int type) {
    const RawSlot slot = ExpectSlot(n, h.pid(), type);
    EXPECT_GE(slot.start, static_cast<std::uint64_t>(h.started_after()));
    EXPECT_LE(slot.start, static_cast<std::uint64_t>(h.started_before()));
    EXPECT_TRUE(slot.padded);
  }
  // A slot of a holder that closed or died: its pid and name stay, with the type given.
  RawSlot ExpectSlot(int n, pid_t pid, int type) {
    SCOPED_TRACE("slot " + std::to_string(n));
    const RawSlot slot = SlotOf(File(), n);
    EXPECT_EQ(slot.magic, 0x12345678u);
    EXPECT_EQ(slot.type, static_cast<std::uint64_t>(type));
    EXPECT_EQ(slot.pid, static_cast<std::uint64_t>(pid));
    EXPECT_EQ(slot.name, "vdsd");
    return slot;
  }
  vds_test::TempDir dir_;
};

TEST_F(EnvLockFile, FreshDirectoryGivesSlotOneAfterTheUntouchedSlotZero) {
  Holder first(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(first.result(), ALOCK_OK);
  EXPECT_EQ(first.slot(), 1);
  EXPECT_EQ(File().size(), 2048u);
  EXPECT_TRUE(SlotOf(File(), 0).zero);
  ExpectHeldBy(1, first, ALOCK_SHARED);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "alock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Without a free slot a newcomer goes one past the end, leaving a zero slot that the next
// newcomer takes; a closed slot keeps its holder's data with the type cleared.
TEST_F(EnvLockFile, SlotLayoutAcrossProcesses) {
  Holder first(dir_.path(), ALOCK_SHARED);
  Holder second(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(second.result(), ALOCK_OK);
  EXPECT_EQ(second.slot(), 3);
  EXPECT_EQ(File().size(), 4096u);
  EXPECT_TRUE(SlotOf(File(), 2).zero);
  ExpectHeldBy(1, first, ALOCK_SHARED);
  ExpectHeldBy(3, second, ALOCK_SHARED);

  Holder third(dir_.path(), ALOCK_EXCLUSIVE);
  EXPECT_EQ(third.result(), ALOCK_OK);  // shared holders do not keep an exclusive one out
  EXPECT_EQ(third.slot(), 2);
  ExpectHeldBy(2, third, ALOCK_EXCLUSIVE);
  EXPECT_EQ(third.Ask("scan"), ALOCK_OK);

  EXPECT_EQ(second.Ask("close"), ALOCK_OK);
  ExpectSlot(3, second.pid(), ALOCK_FREE);
  Holder fourth(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(fourth.result(), ALOCK_OK);
  EXPECT_EQ(fourth.slot(), 3);
  ExpectHeldBy(3, fourth, ALOCK_SHARED);
  EXPECT_EQ(File().size(), 4096u);
}

// A killed holder leaves its slot held in the file with no living lock: the next opener is told
// to recover, recovery frees the slot, and later opens are clean and reuse it.
TEST_F(EnvLockFile, RecoveryAfterSigkill) {
  Holder dead(dir_.path(), ALOCK_EXCLUSIVE);
  ASSERT_EQ(dead.slot(), 1);
  const pid_t dead_pid = dead.pid();
  dead.Kill();
  ExpectSlot(1, dead_pid, ALOCK_EXCLUSIVE);  // still names its lock

  Holder recovering(dir_.path(), ALOCK_EXCLUSIVE);
  EXPECT_EQ(recovering.result(), ALOCK_NEEDS_RECOVERY);
  EXPECT_EQ(recovering.slot(), 3);
  EXPECT_EQ(recovering.Ask("scan"), ALOCK_NEEDS_RECOVERY);
  EXPECT_EQ(recovering.Ask("recover"), ALOCK_OK);
  ExpectSlot(1, dead_pid, ALOCK_FREE);
  EXPECT_EQ(recovering.Ask("scan"), ALOCK_OK);
  EXPECT_EQ(recovering.Ask("close"), ALOCK_OK);

  Holder later(dir_.path(), ALOCK_EXCLUSIVE);
  EXPECT_EQ(later.result(), ALOCK_OK);
  EXPECT_EQ(later.slot(), 1);
  ExpectHeldBy(1, later, ALOCK_EXCLUSIVE);
}

TEST_F(EnvLockFile, LivingExclusiveHolderRefusesExclusiveOpenersOnly) {
  Holder exclusive(dir_.path(), ALOCK_EXCLUSIVE);
  Holder second(dir_.path(), ALOCK_EXCLUSIVE);
  EXPECT_EQ(second.result(), ALOCK_IN_USE);
  EXPECT_EQ(second.Ask("close"), ALOCK_OK);  // it has no slot
  Holder shared(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(shared.result(), ALOCK_OK);
  EXPECT_EQ(shared.slot(), 3);
  EXPECT_EQ(SlotOf(File(), 2).zero, true);  // the refused opener wrote nothing
}

// The unsaved flag stays in a closed slot: the next opener's result carries it, and a living
// exclusive holder found after it in the scan refuses even a shared opener.
TEST_F(EnvLockFile, UnsavedCloseFlagsLaterOpens) {
  Holder quick(dir_.path(), ALOCK_SHARED);
  Holder exclusive(dir_.path(), ALOCK_EXCLUSIVE | ALOCK_UNSAVED);
  ASSERT_EQ(exclusive.slot(), 3);
  ExpectHeldBy(3, exclusive, ALOCK_EXCLUSIVE | ALOCK_UNSAVED);
  EXPECT_EQ(quick.Ask("close unsaved"), ALOCK_OK);
  ExpectSlot(1, quick.pid(), ALOCK_UNSAVED);

  Holder refused(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(refused.result(), ALOCK_IN_USE);
  EXPECT_EQ(exclusive.Ask("scan"), ALOCK_OK | ALOCK_UNSAVED);
  EXPECT_EQ(exclusive.Ask("close"), ALOCK_OK);

  Holder next(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(next.result(), ALOCK_OK | ALOCK_UNSAVED);
  EXPECT_EQ(next.slot(), 1);
  ExpectHeldBy(1, next, ALOCK_SHARED);  // the new holder's type replaces the flag
}

TEST_F(EnvLockFile, DeadAndLivingHoldersTogetherAreBroken) {
  Holder living(dir_.path(), ALOCK_SHARED);
  Holder dead(dir_.path(), ALOCK_EXCLUSIVE);
  ASSERT_EQ(dead.slot(), 3);
  dead.Kill();
  Holder newcomer(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(newcomer.result(), ALOCK_BROKEN);
  EXPECT_EQ(newcomer.slot(), 0);
  EXPECT_TRUE(SlotOf(File(), 2).zero);
  // The living holder itself sees only the dead one and may recover it.
  EXPECT_EQ(living.Ask("scan"), ALOCK_NEEDS_RECOVERY);
  EXPECT_EQ(living.Ask("recover"), ALOCK_OK);
  Holder after(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(after.result(), ALOCK_OK);
  EXPECT_EQ(after.slot(), 2);
}

TEST_F(EnvLockFile, RecoveryRefusedWhileAnotherHolderLives) {
  Holder first(dir_.path(), ALOCK_SHARED);
  Holder second(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(second.Ask("recover"), ALOCK_BROKEN);
  EXPECT_EQ(second.Ask("close"), ALOCK_OK);  // the failure closed it and left no slot
  ExpectHeldBy(3, second, ALOCK_SHARED);     // so its slot stays held in the file
  EXPECT_EQ(first.Ask("scan"), ALOCK_NEEDS_RECOVERY);
}

TEST_F(EnvLockFile, OverwrittenMagicCountsAsFree) {
  Holder dead(dir_.path(), ALOCK_SHARED);
  dead.Kill();
  {
    std::fstream file(dir_ / "alock", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1024);
    file.write("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
  Holder next(dir_.path(), ALOCK_SHARED);
  EXPECT_EQ(next.result(), ALOCK_OK);
  EXPECT_EQ(next.slot(), 1);
  ExpectHeldBy(1, next, ALOCK_SHARED);
}

struct OpenRefusalCase {
  const char *name;
  bool symlink;  // alock is a symbolic link to another file; else the directory is missing
};

class EnvLockFileOpenRefusal : public EnvLockFile,
                               public ::testing::WithParamInterface<OpenRefusalCase> {};

TEST_P(EnvLockFileOpenRefusal, IsBroken) {
  std::string dir = dir_ / "missing";
  if (GetParam().symlink) {
    dir = dir_.path();
    ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "alock").c_str()), 0);
  }
  AlockInfo info{-1, 0};
  EXPECT_EQ(alock_open(&info, "vdsd", dir.c_str(), ALOCK_SHARED), ALOCK_BROKEN);
  EXPECT_EQ(info.al_slot, 0);
  struct stat st;
  EXPECT_NE(stat((dir_ / "elsewhere").c_str(), &st), 0);  // nothing made through the link
}

INSTANTIATE_TEST_SUITE_P(Table, EnvLockFileOpenRefusal,
                         ::testing::Values(OpenRefusalCase{"missing_directory", false},
                                           OpenRefusalCase{"symbolic_link", true}),
                         vds_test::ByName());

// Within one process: record locks belong to the process, so its own slot queries as stale and
// the scans pass over it.
TEST_F(EnvLockFile, OwnSlotQueriesAsStaleAndIsSkipped) {
  AlockInfo info{-1, 0};
  ASSERT_EQ(alock_open(&info, "tool", dir_.path().c_str(), ALOCK_EXCLUSIVE), ALOCK_OK);
  EXPECT_EQ(alock_query_slot(&info), ALOCK_STALE);
  EXPECT_EQ(alock_scan(&info), ALOCK_OK);
  EXPECT_EQ(alock_recover(&info), ALOCK_OK);
  EXPECT_EQ(alock_close(&info, 1), ALOCK_OK);
  EXPECT_EQ(info.al_slot, 0);
  EXPECT_EQ(alock_close(&info, 0), ALOCK_OK);  // no slot any more
  const RawSlot slot = SlotOf(File(), 1);
  EXPECT_EQ(slot.type, static_cast<std::uint64_t>(ALOCK_UNSAVED));
  EXPECT_EQ(slot.name, "tool");
}

TEST(EnvLockFileDeathTest, LockTypeMustBeSharedOrExclusive) {
  vds_test::TempDir dir;
  AlockInfo info{-1, 0};
  EXPECT_DEATH(alock_open(&info, "vdsd", dir.path().c_str(), ALOCK_UNSAVED),
               "\\(lock_type & ALOCK_SMASK\\) >= 1 && \\(lock_type & ALOCK_SMASK\\) <= 2");
  EXPECT_DEATH(alock_open(&info, "vdsd", dir.path().c_str(), ALOCK_STALE), "ALOCK_SMASK");
}

// ---- Slot primitives -----------------------------------------------------------------------

struct IattrCase {
  std::uint64_t value;
  const char *bytes;  // the 8 bytes in hexadecimal, first byte first
};

class EnvLockIattr : public ::testing::TestWithParam<IattrCase> {};

TEST_P(EnvLockIattr, IsEightBytesLeastSignificantFirst) {
  unsigned char bytes[8];
  alock_write_iattr(bytes, GetParam().value);
  EXPECT_EQ(vds_test::HexBytes(std::string_view(reinterpret_cast<char *>(bytes), 8)),
            GetParam().bytes);
  EXPECT_EQ(alock_read_iattr(bytes), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvLockIattr,
    ::testing::Values(IattrCase{0, "0000000000000000"}, IattrCase{0x12345678, "7856341200000000"},
                      IattrCase{0x0102030405060708, "0807060504030201"},
                      IattrCase{~std::uint64_t{0}, "ffffffffffffffff"}),
    [](const auto &info) { return vds_test::Hex(info.param.value); });

class EnvLockSlot : public EnvLockFile {
 protected:
  void SetUp() override {
    fd_ = open((dir_ / "alock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(fd_, -1);
  }
  void TearDown() override { close(fd_); }
  int fd_ = -1;
};

TEST_F(EnvLockSlot, WriteAndReadBackWithTheNameCut) {
  const std::string long_name(1500, 'n');
  AlockInfo info{fd_, 2};
  AlockSlot written{ALOCK_EXCLUSIVE | ALOCK_UNSAVED, 1700000000, 4242,
                    const_cast<char *>(long_name.c_str())};
  ASSERT_EQ(alock_write_slot(&info, &written), 0);
  EXPECT_EQ(File().size(), 3072u);
  const RawSlot raw = SlotOf(File(), 2);
  EXPECT_EQ(raw.magic, 0x12345678u);
  EXPECT_EQ(raw.type, 6u);
  EXPECT_EQ(raw.start, 1700000000u);
  EXPECT_EQ(raw.pid, 4242u);
  EXPECT_EQ(raw.name, std::string(991, 'n'));
  EXPECT_TRUE(raw.padded);  // byte 1023 stays 0

  AlockSlot read{0, 0, 0, static_cast<char *>(std::malloc(4))};  // freed by the read
  ASSERT_EQ(alock_read_slot(&info, &read), 0);
  EXPECT_EQ(read.as_lock, ALOCK_EXCLUSIVE | ALOCK_UNSAVED);
  EXPECT_EQ(read.as_start_time, 1700000000);
  EXPECT_EQ(read.as_pid, 4242);
  EXPECT_EQ(std::string(read.as_app_name), std::string(991, 'n'));
  std::free(read.as_app_name);

  // Slot 1, all zeros, and slot 3, beyond the end, do not read.
  AlockSlot none{};
  AlockInfo zero{fd_, 1}, beyond{fd_, 3};
  EXPECT_EQ(alock_read_slot(&zero, &none), -1);
  EXPECT_EQ(alock_read_slot(&beyond, &none), -1);
  EXPECT_EQ(alock_query_slot(&zero), ALOCK_FREE);
  EXPECT_EQ(alock_query_slot(&beyond), ALOCK_FREE);
  EXPECT_EQ(none.as_app_name, nullptr);
}

TEST_F(EnvLockSlot, TestLockSeesOnlyOtherProcesses) {
  EXPECT_EQ(alock_test_lock(fd_, 4), 0);
  kvttest::Pipe ready, release;
  const pid_t pid = kvttest::spawn([&] {
    ready.close_read();
    release.close_write();
    if (alock_grab_lock(fd_, 4) != 0) return 2;
    ready.send("locked");
    release.receive();
    return alock_release_lock(fd_, 4) == 0 ? 0 : 3;
  });
  ready.close_write();
  release.close_read();
  ASSERT_EQ(ready.receive(), "locked");
  EXPECT_EQ(alock_test_lock(fd_, 4), 1);
  EXPECT_EQ(alock_test_lock(fd_, 3), 0);  // the neighbouring ranges are free
  EXPECT_EQ(alock_test_lock(fd_, 5), 0);
  ASSERT_EQ(alock_grab_lock(fd_, 3), 0);  // own locks are never seen as another's
  EXPECT_EQ(alock_test_lock(fd_, 3), 0);
  EXPECT_EQ(alock_share_lock(fd_, 3), 0);
  EXPECT_EQ(alock_release_lock(fd_, 3), 0);
  release.send("go");
  EXPECT_EQ(kvttest::wait_child(pid), 0);
  EXPECT_EQ(alock_test_lock(fd_, 4), 0);
}

}  // namespace
