// The access directive as the configuration engine applies it: parse at a position, emit one
// value per rule, delete one or all; and the configuration database's built-in rule.
#include <gmock/gmock.h>

#include "access/acl_config.h"
#include "access_fixture.h"

namespace access_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AccessDirective : public AccessTest {
 protected:
  // Runs the handler with the words of the directive text for the database.
  int Run(int op, const std::string &text, int index = -1) {
    words_ = Words(text);
    words_.insert(words_.begin(), "access");
    argv_.clear();
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    c_ = ConfigContext{};
    c_.argc = static_cast<int>(words_.size());
    c_.argv = argv_.data();
    c_.file_name = "slapd.conf";
    c_.line_no = 9;
    c_.op = op;
    c_.value_index = index;
    c_.be = db_;
    return config_acl(&c_);
  }

  std::vector<std::string> Emitted() {
    std::vector<std::string> out;
    EXPECT_EQ(Run(CONFIG_OP_EMIT, ""), 0);
    for (berval *v = c_.emit_vals; v != nullptr && v->bv_val != nullptr; ++v)
      out.emplace_back(v->bv_val, v->bv_len);
    ber_bvarray_free(c_.emit_vals);
    c_.emit_vals = nullptr;
    return out;
  }

  std::vector<std::string> words_;
  std::vector<char *> argv_;
  ConfigContext c_{};
};

TEST_F(AccessDirective, ParsesEmitsAndDeletes) {
  EXPECT_EQ(Run(CONFIG_OP_EMIT, ""), 1);
  ASSERT_EQ(Run(CONFIG_OP_ADD, "to attrs=userPassword by self write by anonymous auth by * none"), 0);
  ASSERT_EQ(Run(CONFIG_OP_ADD, "to * by * read"), 0);
  ASSERT_EQ(Run(CONFIG_OP_ADD, "to dn.base= by * search", 0), 0);
  // Each white-space character of the text is one blank.
  EXPECT_THAT(Emitted(),
              ElementsAre("{0}to dn.base=\"\"  by * search",
                          "{1}to attrs=userPassword  by self write  by anonymous auth  by * none",
                          "{2}to *  by * read"));
  ASSERT_EQ(Run(CONFIG_OP_DELETE, "", 1), 0);
  EXPECT_THAT(Emitted(), ElementsAre("{0}to dn.base=\"\"  by * search", "{1}to *  by * read"));
  EXPECT_EQ(Run(CONFIG_OP_DELETE, "", 5), 1);
  ASSERT_EQ(Run(CONFIG_OP_DELETE, "", -1), 0);
  EXPECT_EQ(db_->be_acl, nullptr);
  int rc = 0;
  const std::string log = vds_test::Logged([&] { rc = Run(CONFIG_OP_ADD, "to * by * reed"); });
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("slapd.conf: line 9: expecting <access> got \"reed\".\n"));
}

// Every change the directive makes to a rule list moves the rules' serial, which ends the
// decisions kept across a search's entries; emitting the rules changes nothing.
TEST_F(AccessDirective, EveryChangeMovesTheRulesSerial) {
  struct Step {
    int op;
    const char *text;
    int index;
    bool changes;
  };
  const Step steps[] = {
      {CONFIG_OP_ADD, "to * by * read", -1, true},
      {CONFIG_OP_ADD, "to attrs=sn by * none", 0, true},
      {CONFIG_OP_EMIT, "", -1, false},
      {CONFIG_OP_DELETE, "", 1, true},
      {CONFIG_OP_DELETE, "", -1, true},
  };
  for (const Step &step : steps) {
    const std::uint64_t before = acl_rules_serial();
    vds_test::Logged([&] { Run(step.op, step.text, step.index); });
    ber_bvarray_free(c_.emit_vals);
    c_.emit_vals = nullptr;
    EXPECT_EQ(acl_rules_serial() != before, step.changes) << step.op << " " << step.text;
  }
  EXPECT_EQ(db_->be_acl, nullptr);
}

TEST_F(AccessDirective, ConfigurationDatabaseFallsBackToItsBuiltInRule) {
  // The database plays the configuration database.
  type_.bi_flags |= VDS_BFLAG_CONFIG;
  std::string log = vds_test::Logged([&] { ASSERT_EQ(config_default_acl_open(db_), 0); });
  EXPECT_THAT(log, HasSubstr("config_back_db_open: No explicit ACL for back-config configured. "
                             "Using hardcoded default\n"));
  ASSERT_NE(config_default_acl, nullptr);
  EXPECT_EQ(db_->be_acl, config_default_acl);
  EXPECT_EQ(Run(CONFIG_OP_EMIT, ""), 1);

  // Nobody but the root DN gets in, whatever the frontend's rules say.
  ASSERT_EQ(Parse("to * by * write", true), 0);
  TestEntry e("cn=schema,dc=example,dc=com");
  AttributeDescription *cn = Ad("cn");
  As("uid=bob,dc=example,dc=com");
  EXPECT_EQ(access_allowed_mask(&op_, e.get(), cn, nullptr, VDS_ACL_READ, nullptr, nullptr), 0);
  As(kRootDn);
  EXPECT_EQ(access_allowed_mask(&op_, e.get(), cn, nullptr, VDS_ACL_WRITE, nullptr, nullptr), 1);

  ASSERT_EQ(Run(CONFIG_OP_ADD, "to * by users read"), 0);
  EXPECT_NE(db_->be_acl, config_default_acl);
  EXPECT_EQ(db_->be_acl->ar_next, nullptr);
  EXPECT_THAT(Emitted(), ElementsAre("{0}to *  by users read"));
  log = vds_test::Logged([&] { ASSERT_EQ(Run(CONFIG_OP_DELETE, "", 0), 0); });
  EXPECT_THAT(log, HasSubstr("config_generic (CFG_ACL): Last explicit ACL for back-config "
                             "removed. Using hardcoded default\n"));
  EXPECT_EQ(db_->be_acl, config_default_acl);
  // A failing first rule leaves the built-in one in force.
  EXPECT_EQ(Run(CONFIG_OP_ADD, "to * by * reed"), 1);
  EXPECT_EQ(db_->be_acl, config_default_acl);
  config_default_acl_close(db_);
  EXPECT_EQ(db_->be_acl, nullptr);
  EXPECT_EQ(config_default_acl, nullptr);
}

}  // namespace
}  // namespace access_test
