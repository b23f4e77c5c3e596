// The change of user and group: the ids and supplementary groups a child ends up with when run
// as root, and the fatal refusals with their lines and status.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "case_name.h"
#include "core/user_change.h"
#include "memory/memory.h"

namespace {

// Gives vds_init_user a writable copy from the server's own allocator in place of a literal or a
// c_str(). Null stays null, which is how the tests leave out the user or the group.
char *HeapText(const char *text) { return text == nullptr ? nullptr : ch_strdup(text); }

// The process's identity as one line: real and effective ids and the sorted group list.
std::string Identity() {
  // The call with size 0 stores nothing and returns the number of groups; the second call fills
  // the list, which is then cut to the count it reports.
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(count));
  // The order of the system's list is not fixed. ExpectedIdentity sorts as well, so the two lines
  // can be compared as text.
  std::sort(groups.begin(), groups.end());
  std::string text = "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
                     " gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()) +
                     " groups=";
  // The comma also ends the last id, so that "groups=1," is not found within "groups=12,".
  for (gid_t g : groups) text += std::to_string(g) + ",";
  return text;
}

// The identity a process has after initgroups(name, gid), setgid(gid) and setuid(uid).
std::string ExpectedIdentity(uid_t uid, gid_t gid, const char *user_name) {
  std::vector<gid_t> groups{gid};
  if (user_name != nullptr) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    // With too little room getgrouplist returns -1 and sets count to the number needed, so one
    // retry at that size is enough. On success count is the number stored, and the resize below
    // drops the unused rest of the 64 places.
    if (getgrouplist(user_name, gid, groups.data(), &count) == -1) {
      groups.resize(static_cast<std::size_t>(count));
      getgrouplist(user_name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  std::sort(groups.begin(), groups.end());
  // unique removes only neighbouring duplicates and therefore needs the sorted list: 5,3,5 becomes
  // 3,5,5 and then 3,5.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string text = "uid=" + std::to_string(uid) + " euid=" + std::to_string(uid) +
                     " gid=" + std::to_string(gid) + " egid=" + std::to_string(gid) + " groups=";
  for (gid_t g : groups) text += std::to_string(g) + ",";
  return text;
}

// Runs the change in the death-test child, which prints its identity and exits 0.
[[noreturn]] void ChangeAndReport(const char *user, const char *group) {
  // Set here, in the child, so the level of the test program itself does not change.
  vds_debug = 1;
  vds_init_user(HeapText(user), HeapText(group));
  // Goes to stderr because that is the output a death test matches. It is reached only when the
  // change returns; a refusal ends the child earlier, with status 1 and without this line.
  std::fprintf(stderr, "%s\n", Identity().c_str());
  std::exit(0);
}

// A regular expression that matches the text literally.
std::string Literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    // Puts a backslash before each character with a meaning in regular expressions: "a+b" becomes
    // "a\+b".
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class UserChangeAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on root's
    // rights and on the ids below.
    if (getuid() != 0) GTEST_SKIP() << "changing the user needs root";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // The entry lies in storage that later passwd lookups may overwrite, hence the ids are copied
    // out at once.
    nobody_uid_ = nobody->pw_uid;
    nobody_gid_ = nobody->pw_gid;
  }
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
};

TEST_F(UserChangeAsRoot, UserByNameTakesItsPrimaryGroupAndItsGroupList) {
  EXPECT_EXIT(ChangeAndReport("nobody", nullptr), ::testing::ExitedWithCode(0),
              Literal(ExpectedIdentity(nobody_uid_, nobody_gid_, "nobody")));
}

TEST_F(UserChangeAsRoot, NumericUserIsLookedUpById) {
  const std::string id = std::to_string(nobody_uid_);
  EXPECT_EXIT(ChangeAndReport(id.c_str(), nullptr), ::testing::ExitedWithCode(0),
              Literal(ExpectedIdentity(nobody_uid_, nobody_gid_, "nobody")));
}

// Expects root's primary group to be 0. The user id does not change, yet the group list is still
// rebuilt from root's entry.
TEST_F(UserChangeAsRoot, NumericRootKeepsRootWithRootsGroupList) {
  EXPECT_EXIT(ChangeAndReport("0", nullptr), ::testing::ExitedWithCode(0),
              Literal(ExpectedIdentity(0, 0, "root")));
}

TEST_F(UserChangeAsRoot, UserAndGroupTogether) {
  const group *daemon = getgrnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no group daemon";
  // The group named here takes the place of nobody's primary group, while the supplementary groups
  // still come from the user's name. The second run gives the same group by number and must end
  // alike.
  const gid_t gid = daemon->gr_gid;
  EXPECT_EXIT(ChangeAndReport("nobody", "daemon"), ::testing::ExitedWithCode(0),
              Literal(ExpectedIdentity(nobody_uid_, gid, "nobody")));
  const std::string id = std::to_string(gid);
  EXPECT_EXIT(ChangeAndReport("nobody", id.c_str()), ::testing::ExitedWithCode(0),
              Literal(ExpectedIdentity(nobody_uid_, gid, "nobody")));
}

// Root's supplementary groups do not survive a change of group alone: the list becomes the new
// group only, while the user stays root.
TEST_F(UserChangeAsRoot, GroupAloneResetsRootsSupplementaryGroups) {
  auto body = [](const char *group) {
    // Gives the child groups that would show up if the list were kept. With 99 as nobody's group
    // the result must be "groups=99," and nothing of 0 to 3. Status 3 marks a failed preparation,
    // which the expected status 0 does not accept.
    const gid_t extra[] = {0, 1, 2, 3};
    if (setgroups(4, extra) != 0) std::exit(3);
    ChangeAndReport(nullptr, group);
  };
  const std::string expected = "uid=0 euid=0 gid=" + std::to_string(nobody_gid_) +
                               " egid=" + std::to_string(nobody_gid_) +
                               " groups=" + std::to_string(nobody_gid_) + ",";
  // The name of nobody's group differs between systems, so it is looked up by id and not written
  // out.
  const group *named = getgrgid(nobody_gid_);
  ASSERT_NE(named, nullptr);
  const std::string name = named->gr_name;
  EXPECT_EXIT(body(name.c_str()), ::testing::ExitedWithCode(0), Literal(expected));
  const std::string id = std::to_string(nobody_gid_);
  EXPECT_EXIT(body(id.c_str()), ::testing::ExitedWithCode(0), Literal(expected));
}

// ---- Refusals -----------------------------------------------------------------------------------

struct RefusalCase {
  const char *name;
  const char *user;
  const char *group;
  const char *line;  // the logged line, as a regular expression
};

class UserChangeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UserChangeRefusal, LogsTheReasonAndExitsWithOne) {
  const RefusalCase &c = GetParam();
  // The pattern is anchored at both ends, so the refusal must be the child's entire output: eight
  // hexadecimal digits, a space, the line and its newline. A second message or a printed identity
  // fails the test.
  EXPECT_EXIT(ChangeAndReport(c.user, c.group), ::testing::ExitedWithCode(1),
              std::string("^[0-9a-f]{8} ") + c.line + "\n$");
}

// The number cases cover two stages: 99999999999 does not fit a 32-bit id and is refused while
// parsing, whereas 4000000000 fits and fails only at the lookup. Text such as "12abc" must be
// refused as a number and not looked up as a name. The lines are matched letter for letter and
// have to change together with the server's messages.
INSTANTIATE_TEST_SUITE_P(
    Table, UserChangeRefusal,
    ::testing::Values(
        RefusalCase{"user_not_a_number", "12abc", nullptr, "Unble to parse user 12abc"},
        RefusalCase{"user_number_too_large", "99999999999", nullptr,
                    "Unble to parse user 99999999999"},
        RefusalCase{"user_unknown", "no-such-user-vds", nullptr,
                    "No passwd entry for user no-such-user-vds"},
        RefusalCase{"user_id_unknown", "4000000000", nullptr,
                    "No passwd entry for user 4000000000"},
        RefusalCase{"group_not_a_number", nullptr, "7x", "Unble to parse group 7x"},
        RefusalCase{"group_unknown", nullptr, "no-such-group-vds",
                    "No group entry for group no-such-group-vds"},
        RefusalCase{"group_id_unknown", nullptr, "4000000000",
                    "No group entry for group 4000000000"},
        RefusalCase{"group_checked_after_user", "nobody", "no-such-group-vds",
                    "No group entry for group no-such-group-vds"}),
    vds_test::ByName());

// Without root's rights the group list is left alone and the first id that may not be changed
// ends the process: the group before the user. The child drops to nobody first.
struct UnprivilegedCase {
  const char *name;
  const char *user;
  const char *group;  // NULL with own_group: nobody's own group id
  // Nobody's group id is known only once SetUp has run, after the table was built, so the case
  // carries a flag and the test fills in the number.
  bool own_group;
  const char *line;
};

// Takes over the root check of its base, since only root can drop to nobody in the child.
class UserChangeUnprivileged : public UserChangeAsRoot,
                               public ::testing::WithParamInterface<UnprivilegedCase> {};

TEST_P(UserChangeUnprivileged, FailsOnTheFirstIdItMayNotSet) {
  const UnprivilegedCase &c = GetParam();
  const std::string own = std::to_string(nobody_gid_);
  const char *group = c.own_group ? own.c_str() : c.group;
  auto body = [&] {
    // The user id goes last: once root is given up, the other two calls would be refused. Status 3
    // keeps a failed drop apart from the expected 1.
    if (setgroups(1, &nobody_gid_) != 0 || setgid(nobody_gid_) != 0 || setuid(nobody_uid_) != 0)
      std::exit(3);
    ChangeAndReport(c.user, group);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), std::string("^[0-9a-f]{8} ") + c.line + "\n$");
}

// A group of root fails at once, and user "root" alone brings root's primary group 0 with it, so
// it fails on the group too. In the last case the process may set the group it already has, which
// leaves the user id as the first refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, UserChangeUnprivileged,
    ::testing::Values(
        UnprivilegedCase{"group_root", nullptr, "root", false, "Could not set real group id to 0"},
        UnprivilegedCase{"user_root_takes_group_root_first", "root", nullptr, false,
                         "Could not set real group id to 0"},
        UnprivilegedCase{"user_root_with_own_group", "0", nullptr, true,
                         "Could not set real user id to 0"}),
    vds_test::ByName());

}  // namespace
