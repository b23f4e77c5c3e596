// What the tests of the provider share: the configuration of one vdsd with a kvt database
// that carries the syncprov overlay, and a fixture that starts it, connects as its root and
// fills the tree.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database_lines.h"
#include "sync_client.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace sync_test {

inline constexpr char kBase[] = "dc=example,dc=com";
inline constexpr char kRoot[] = "cn=admin,dc=example,dc=com";

inline std::string ProviderConfig(int server_id, const std::string &overlay_lines,
                                  const std::string &database_lines = "") {
  return vds_test::UserSchema() + "serverID " + std::to_string(server_id) + "\n"
         "sizelimit unlimited\n" + vds_test::DatabaseLines("kvt", kBase) + database_lines +
         "overlay syncprov\n" + overlay_lines;
}

// ou=p<i> below ou=people.
inline std::string Person(int i) {
  return "ou=p" + std::to_string(i) + ",ou=people," + std::string(kBase);
}

class ProviderTest : public ::testing::Test {
 protected:
  // The debug level given (empty: the fixture's default).
  void StartWith(const std::string &config, const std::string &debug = "") {
    server_ = std::make_unique<vds_test::VdsdServer>(VDSD_PROGRAM_PATH);
    if (!debug.empty()) server_->set_debug(debug);
    ::mkdir((server_->dir() + "/db").c_str(), 0700);
    ASSERT_TRUE(server_->Start(config)) << server_->log();
    config_ = config;
  }
  std::unique_ptr<Session> Connect() {
    auto s = std::make_unique<Session>(server_->ldap_url(), kRoot, "secret");
    EXPECT_TRUE(s->ok());
    return s;
  }
  // An organizational unit of that name below the suffix.
  static int AddUnit(Session *s, const std::string &ou, const std::string &below = kBase) {
    return s->Add("ou=" + ou + "," + below, {{"objectClass", "organizationalUnit"}, {"ou", ou}});
  }
  // The suffix and ou=people with the given number of entries below it.
  static void Fill(Session *s, int people) {
    ASSERT_EQ(s->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
    ASSERT_EQ(AddUnit(s, "people"), 0);
    for (int i = 0; i < people; ++i)
      ASSERT_EQ(AddUnit(s, "p" + std::to_string(i), std::string("ou=people,") + kBase), 0);
  }

  std::unique_ptr<vds_test::VdsdServer> server_;
  std::string config_;
};

}  // namespace sync_test
