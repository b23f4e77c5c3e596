// The change of user and group: the group first, while the starting user's rights still allow
// it, then the user.
#include "core/user_change.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/log.h"
#include "base/startup_report.h"
#include "memory/memory.h"
#include "vds/util.h"

namespace {

// Resolves user and group to ids before changing any id of the process, so an unknown name ends
// start-up with the starting rights still in place. Supplementary groups, group ids and user ids
// are then set in that order. Every failure goes through fail, which does not return, so each step
// can rely on those before it.
constexpr const char kUnparsableUser[] = "Unble to parse user %s\n";
constexpr const char kNoUser[] = "No passwd entry for user %s\n";
constexpr const char kUnparsableGroup[] = "Unble to parse group %s\n";
constexpr const char kNoGroup[] = "No group entry for group %s\n";
constexpr const char kNoGroupList[] = "Could not set the group access (gid) list\n";
constexpr const char kNoRealGid[] = "Could not set real group id to %d\n";
constexpr const char kNoEffectiveGid[] = "Could not set effective group id to %d\n";
constexpr const char kNoRealUid[] = "Could not set real user id to %d\n";
constexpr const char kNoEffectiveUid[] = "Could not set effective user id to %d\n";

// A failure ends the process here, in the middle of start-up: its line is reported first.
[[noreturn]] void fail(const char *message) {
  vds_log(VDS_LOG_ANY, "%s", message);
  vds_startup_report_end(EXIT_FAILURE);
  std::exit(EXIT_FAILURE);
}

// The format must hold one conversion that fits Arg, which is why callers cast ids to int for
// "%d".
template <typename Arg>
[[noreturn]] void fail(const char *format, Arg arg) {
  vds_log(VDS_LOG_ANY, format, arg);
  vds_startup_report_end(EXIT_FAILURE);
  std::exit(EXIT_FAILURE);
}

// Looks at the first character only; lutil_atoux judges the rest.
bool is_numeric(const char *text) { return std::isdigit(static_cast<unsigned char>(*text)); }

}  // namespace

void vds_init_user(char *user, char *group) {
  uid_t uid = 0;
  gid_t gid = 0;
  bool set_uid = false;
  bool set_gid = false;

  if (user != nullptr) {
    passwd *account;
    const bool numeric = is_numeric(user);
    if (numeric) {
      unsigned id;
      if (lutil_atoux(&id, user, 10) != 0) fail(kUnparsableUser, user);
      uid = id;
      account = getpwuid(uid);
    } else {
      account = getpwnam(user);
    }
    if (account == nullptr) fail(kNoUser, user);
    if (numeric) {
      // The supplementary groups are looked up by name.
      ch_free(user);
      // The passwd record belongs to the C library and later lookups may overwrite it; the copy
      // also gives the ch_free below a heap text.
      user = ch_strdup(account->pw_name);
    } else {
      uid = account->pw_uid;
    }
    gid = account->pw_gid;
    set_uid = set_gid = true;
    endpwent();
  }

  if (group != nullptr) {
    ::group *entry;
    if (is_numeric(group)) {
      unsigned id;
      if (lutil_atoux(&id, group, 10) != 0) fail(kUnparsableGroup, group);
      gid = id;
      entry = getgrgid(gid);
    } else {
      entry = getgrnam(group);
    }
    if (entry == nullptr) fail(kNoGroup, group);
    // An explicit group replaces the user's primary group, also in the initgroups call below.
    gid = entry->gr_gid;
    ch_free(group);
    set_gid = true;
  }

  if (user != nullptr) {
    // Setting the group list needs root, so a process started by another user keeps the list it
    // has.
    if (getuid() == 0 && initgroups(user, gid) != 0) fail(kNoGroupList);
    ch_free(user);
  } else if (set_gid && getuid() == 0) {
    // A group change alone must not leave the process in root's supplementary groups.
    if (setgroups(1, &gid) != 0) fail(kNoGroupList);
  }
  endgrent();

  if (set_gid) {
    if (setgid(gid) != 0) fail(kNoRealGid, static_cast<int>(gid));
    if (setegid(gid) != 0) fail(kNoEffectiveGid, static_cast<int>(gid));
  }
  if (set_uid) {
    // For root, setuid also replaces the saved id, so there is no way back: whatever needs root
    // must come earlier.
    if (setuid(uid) != 0) fail(kNoRealUid, static_cast<int>(uid));
    if (seteuid(uid) != 0) fail(kNoEffectiveUid, static_cast<int>(uid));
  }
}
