// Variables and sessions: ownership of names and values, session life cycle and counts, and
// parallel use of one instance.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rewrite_fixture.h"

namespace {

using rewrite_test::Instance;

// Both flags make the record own copies of its strings; without them it keeps the caller's
// pointers, which must then outlive it.
constexpr int kCopyBoth = REWRITE_VAR_COPY_NAME | REWRITE_VAR_COPY_VALUE;
// Lets a set call create a missing variable as well as overwrite an existing one.
constexpr int kAll = REWRITE_VAR_INSERT | REWRITE_VAR_UPDATE | kCopyBoth;

class VarTree : public testing::Test {
 protected:
  // Runs after the test body has returned, so a borrowed value still in the tree must not be a
  // local of that body.
  ~VarTree() override { rewrite_var_delete(tree_); }
  AvlNode *tree_ = nullptr;
};

TEST_F(VarTree, NamesAreCaseInsensitiveAndUnique) {
  ASSERT_NE(rewrite_var_insert_f(&tree_, "Uid", "alice", kCopyBoth), nullptr);
  RewriteVar *var = rewrite_var_find(tree_, "uid");
  ASSERT_NE(var, nullptr);
  EXPECT_STREQ(var->lv_value.bv_val, "alice");
  EXPECT_EQ(var->lv_value.bv_len, 5u);
  // Insert refuses a name that is already there, whatever its case, and returns null instead of
  // replacing the value.
  EXPECT_EQ(rewrite_var_insert_f(&tree_, "UID", "bob", kCopyBoth), nullptr);
  // Without REWRITE_VAR_INSERT a set call only updates; for an unknown name it returns null and
  // adds nothing.
  EXPECT_EQ(rewrite_var_set_f(&tree_, "other", "x", REWRITE_VAR_UPDATE | kCopyBoth), nullptr);
  EXPECT_EQ(rewrite_var_find(tree_, "other"), nullptr);
}

TEST_F(VarTree, ReplacingReusesOrGrowsTheOwnedBuffer) {
  RewriteVar *var = rewrite_var_set_f(&tree_, "v", "a long value", kAll);
  ASSERT_NE(var, nullptr);
  char *buffer = var->lv_value.bv_val;
  // "short" needs 6 bytes with its terminator and the buffer already holds the 13 of "a long
  // value", so the pointer stays the same while bv_len shrinks to 5.
  ASSERT_EQ(rewrite_var_replace(var, "short", REWRITE_VAR_COPY_VALUE), 0);
  EXPECT_EQ(var->lv_value.bv_val, buffer);
  EXPECT_STREQ(var->lv_value.bv_val, "short");
  EXPECT_EQ(var->lv_value.bv_len, 5u);

  ASSERT_EQ(rewrite_var_replace(var, "a value longer than the buffer", REWRITE_VAR_COPY_VALUE),
            0);
  EXPECT_STREQ(var->lv_value.bv_val, "a value longer than the buffer");
  EXPECT_EQ(var->lv_value.bv_len, 30u);
}

TEST_F(VarTree, BorrowedValuesAreNeitherCopiedNorFreed) {
  // Static because the last replace leaves the record pointing here until the fixture's destructor
  // deletes the tree.
  static const char borrowed[] = "borrowed";
  RewriteVar *var = rewrite_var_insert_f(&tree_, "b", borrowed, REWRITE_VAR_COPY_NAME);
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->lv_value.bv_val, borrowed);
  EXPECT_EQ(var->lv_flags, REWRITE_VAR_COPY_NAME);

  ASSERT_EQ(rewrite_var_replace(var, "copied", REWRITE_VAR_COPY_VALUE), 0);
  EXPECT_NE(var->lv_value.bv_val, nullptr);
  // The flags record ownership per string: copying a value in adds the value flag, so a later
  // replace or delete knows that it has to free it.
  EXPECT_EQ(var->lv_flags, kCopyBoth);
  // An owned value replaced by a borrowed one is freed, and the record borrows from then on.
  ASSERT_EQ(rewrite_var_replace(var, borrowed, 0), 0);
  EXPECT_EQ(var->lv_value.bv_val, borrowed);
  EXPECT_EQ(var->lv_flags, REWRITE_VAR_COPY_NAME);
}

// Only the addresses matter: they are the keys that tell one session from the other.
int cookie_a, cookie_b;

TEST(Sessions, AreBornWithTheFirstVariableAndDieWithTheLastReference) {
  Instance rw;
  RewriteInfo *info = rw.get();
  ASSERT_EQ(rewrite_session_var_set_f(info, &cookie_a, "Uid", "alice", kAll), 0);
  EXPECT_EQ(info->li_num_cookies, 1);
  ASSERT_EQ(rewrite_session_var_set_f(info, &cookie_a, "uid", "bob", kAll), 0);
  EXPECT_EQ(info->li_num_cookies, 1);

  // Neither the second set nor this find adds a reference, so the count is still one. The found
  // session is handed back with rewrite_session_return before the cookie is used again.
  RewriteSession *session = rewrite_session_find(info, &cookie_a);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->ls_count, 1);
  rewrite_session_return(info, session);

  berval value{};
  ASSERT_EQ(rewrite_session_var_get(info, &cookie_a, "UID", &value), 0);
  EXPECT_STREQ(value.bv_val, "bob");
  // The value handed out belongs to the caller, who frees it.
  ber_memfree(value.bv_val);

  // A second reference keeps the session through one delete.
  EXPECT_EQ(rewrite_session_init(info, &cookie_a), session);
  EXPECT_EQ(rewrite_session_delete(info, &cookie_a), 0);
  EXPECT_EQ(info->li_num_cookies, 1);
  // The first delete only dropped the reference taken by rewrite_session_init; this one drops the
  // last, and the session goes.
  EXPECT_EQ(rewrite_session_delete(info, &cookie_a), 0);
  EXPECT_EQ(info->li_num_cookies, 0);
  EXPECT_EQ(rewrite_session_find(info, &cookie_a), nullptr);
  // Deleting a session that does not exist succeeds and leaves the count alone.
  EXPECT_EQ(rewrite_session_delete(info, &cookie_b), 0);
  EXPECT_EQ(info->li_num_cookies, 0);
}

TEST(Sessions, MissingCookieSessionOrVariableGive80AndAnEmptyValue) {
  Instance rw;
  RewriteInfo *info = rw.get();
  ASSERT_EQ(rewrite_session_var_set_f(info, &cookie_a, "uid", "alice", kAll), 0);
  struct Case {
    const void *cookie;
    const char *name;
  };
  for (const Case &c : {Case{nullptr, "uid"}, Case{&cookie_b, "uid"}, Case{&cookie_a, "gid"}}) {
    // Filled beforehand so that the checks show the value being cleared on failure, not merely
    // left untouched.
    berval value{3, const_cast<char *>("old")};
    EXPECT_EQ(rewrite_session_var_get(info, c.cookie, c.name, &value), 80) << c.name;
    EXPECT_EQ(value.bv_val, nullptr);
    EXPECT_EQ(value.bv_len, 0u);
  }
}

TEST(Sessions, DestroyFreesEverySession) {
  Instance rw;
  RewriteInfo *info = rw.get();
  ASSERT_EQ(rewrite_session_var_set_f(info, &cookie_a, "x", "1", kAll), 0);
  ASSERT_EQ(rewrite_session_var_set_f(info, &cookie_b, "x", "2", kAll), 0);
  EXPECT_EQ(info->li_num_cookies, 2);
  EXPECT_EQ(rewrite_session_destroy(info), 0);
  EXPECT_EQ(info->li_num_cookies, 0);
  // The instance stays usable for lookups after destroy, and its own destructor still runs
  // afterwards with no session left.
  EXPECT_EQ(rewrite_session_find(info, &cookie_b), nullptr);
}

// Worker threads rewrite through one instance at once, each with a session of its own and
// all with one shared session; every rewrite must see its own values.
TEST(Sessions, ParallelRewritesKeepTheirVariablesApart) {
  Instance rw;
  // %{&&uid(%1)} stores into the session and expands to nothing, so "set" gives just "ok";
  // %{&*v(%1)} stores and also expands to the value, so "op" gives the name on both sides of the
  // slash.
  rw.Configure({"rewriteEngine on", "rewriteParam realm EXAMPLE",
                "rewriteContext set", "rewriteRule ^(.*)$ %{&&uid(%1)}%{&&shared(%1)}ok :",
                "rewriteContext get", "rewriteRule ^.*$ %{**uid}@%{$realm} :",
                "rewriteContext op", "rewriteRule ^(.*)$ %{&*v(%1)}/%{*v} :"});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<int> cookies(kThreads);
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "user" + std::to_string(t) + "-" + std::to_string(i);
        auto set = rw.Rewrite(name, "set", &cookies[t]);
        auto get = rw.Rewrite("x", "get", &cookies[t]);
        // No cookie is passed, so v has to be kept per rewrite; a v shared between threads could
        // show another thread's name after the slash.
        auto op = rw.Rewrite(name, "op");
        if (set.text != "ok" || get.text != name + "@EXAMPLE" || op.text != name + "/" + name) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // The sessions outlive the rewrites that made them: one per cookie, not one per round.
  EXPECT_EQ(rw.get()->li_num_cookies, kThreads);
}

}  // namespace
