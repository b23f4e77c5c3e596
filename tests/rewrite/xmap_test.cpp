// Built-in lookups of submatches: the user database and key/value text files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "rewrite_fixture.h"
#include "temp_dir.h"

namespace {

using rewrite_test::Instance;

// A user of this system whose GECOS field is empty (wanted) or not.
std::optional<std::string> FindUser(bool empty_gecos) {
  std::optional<std::string> found;
  // Starts again from the first entry, since the test calls this function several times.
  setpwent();
  while (struct passwd *pw = getpwent()) {
    bool empty = pw->pw_gecos == nullptr || pw->pw_gecos[0] == '\0';
    if (empty == empty_gecos && std::string(pw->pw_name).find_first_of(" %$") ==
                                    std::string::npos) {
      // Copied into a string because the record belongs to the C library and may be overwritten by
      // a later lookup.
      found = pw->pw_name;
      break;
    }
  }
  endpwent();
  return found;
}

TEST(Xpasswd, AnswersTheGecosFieldOrTheName) {
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteRule ^(.*)$ [%1{xpasswd}] :"});
  // An unknown user is a failed lookup, which fails the whole rewrite instead of expanding to an
  // empty string between the brackets.
  EXPECT_EQ(rw.Rewrite("no-such-user-of-this-system").rc, -1);
  EXPECT_FALSE(rw.Rewrite("no-such-user-of-this-system").text.has_value());

  if (auto user = FindUser(true)) {
    EXPECT_EQ(rw.Rewrite(*user).text, "[" + *user + "]");
  }
  if (auto user = FindUser(false)) {
    struct passwd *pw = getpwnam(user->c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(rw.Rewrite(*user).text, "[" + std::string(pw->pw_gecos) + "]");
  }
  // Skipped only when neither kind of user exists; with one kind present, just that branch is
  // checked.
  if (!FindUser(true) && !FindUser(false)) GTEST_SKIP() << "no users to look up";
}

TEST(Xpasswd, MustCloseAtOnce) {
  Instance rw;
  // The closing brace must directly follow the lookup's name, which is matched without regard to
  // case, as the next line shows.
  EXPECT_EQ(rw.Parse("rewriteRule ^(.*)$ %1{xpasswd:x} :"), 80);
  EXPECT_EQ(rw.Parse("rewriteRule ^(.*)$ %1{XPASSWD} :"), 0);
}

class Xfile : public testing::Test {
 protected:
  std::string Write(const std::string &name, const std::string &content) {
    std::string path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is used.
    std::ofstream(path) << content;
    return path;
  }

  vds_test::TempDir dir_;
};

TEST_F(Xfile, LooksTheFirstWordUpAndAnswersTheRest) {
  // The "carl" line without a value is passed over in favour of the next one with that key.
  std::string path = Write("users", "alice Alice Smith\ncarl\ncarl Carl\nbob Bob\n");
  Instance rw;
  // Configure splits lines at blanks, so this form needs a path without any.
  rw.Configure({"rewriteEngine on", "rewriteRule ^(.*)$ %1{xfile(" + path + ")} :"});
  struct Case {
    const char *key;
    int rc;
    std::optional<std::string> text;
  };
  // The order matters: the search for "carol" reads to the end of the file, and "alice" after it
  // is found only if each lookup starts again from the top.
  for (const Case &c : {Case{"ALICE", 0, "Alice Smith"}, Case{"bob", 0, "Bob"},
                        Case{"carl", 0, "Carl"}, Case{"carol", -1, std::nullopt},
                        Case{"alice", 0, "Alice Smith"}}) {
    auto out = rw.Rewrite(c.key);
    EXPECT_EQ(out.rc, c.rc) << c.key;
    EXPECT_EQ(out.text, c.text) << c.key;
  }
}

TEST_F(Xfile, BlankLineEndsTheSearch) {
  std::string path = Write("users", "alice Alice\n\nbob Bob\n");
  Instance rw;
  rw.Configure({"rewriteEngine on", "rewriteRule ^(.*)$ %1{xfile(" + path + ")} :"});
  EXPECT_EQ(rw.Rewrite("alice").text, "Alice");
  // bob is in the file, but behind the empty line, so the lookup fails like one for a missing key.
  EXPECT_EQ(rw.Rewrite("bob").rc, -1);
}

TEST_F(Xfile, PathMustBeAbsoluteAndOpen) {
  const std::string users = Write("users", "alice Alice\n");
  Instance rw;
  for (const std::string &ref :
       {std::string("%1{xfile(users)}"), std::string("%1{xfile(/no/such/file)}"),
        "%1{xfile" + users + "}", "%1{xfile(" + users + "}", "%1{xfile(" + users + ")x}"}) {
    // All five are refused when the rule is parsed, not at the first rewrite: a relative path, a
    // file that cannot be opened, a missing opening or closing parenthesis, and text between the
    // parenthesis and the brace.
    EXPECT_EQ(rw.ParseWords({"rewriteRule", "^(.*)$", ref, ":"}), 80) << ref;
  }
  EXPECT_EQ(rw.ParseWords({"rewriteRule", "^(.*)$", "%1{XFILE(" + users + ")}", ":"}), 0);
}

}  // namespace
