// What the two-process replication tests share: the configurations of a provider with the
// syncprov overlay and of a consumer with a syncrepl line, and a fixture that starts them,
// reads their trees and waits, bounded, until the consumer holds what the provider holds.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database_lines.h"
#include "sync_client.h"
#include "two_servers.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace replication_test {

using sync_test::kBase;
using sync_test::kRoot;
using sync_test::Session;
using sync_test::Tree;

inline constexpr char kProgram[] = VDSD_PROGRAM_PATH;

// The extra lines come last, so the directives in them belong to this database. They bring their
// own newline.
inline std::string Database(const std::string &extra) {
  return vds_test::DatabaseLines("kvt", kBase) + extra;
}

// Ends with the overlay line, so directives a test appends, such as syncprov-nopresent, fall under
// that overlay.
inline std::string ProviderConfig() {
  return vds_test::UserSchema() + "serverID 1\nsizelimit unlimited\n" +
         Database("overlay syncprov\n");
}

// The text in more follows the interval directly, so it must begin with a space, as " sizelimit=2"
// does.
inline std::string SyncreplLine(int provider_port, const std::string &more = "") {
  return "syncrepl rid=001 provider=ldap://127.0.0.1:" + std::to_string(provider_port) +
         " binddn=\"cn=admin,dc=example,dc=com\" credentials=secret bindmethod=simple"
         " searchbase=\"dc=example,dc=com\" type=refreshOnly interval=00:00:00:01" +
         more + "\n";
}

// The serverID differs from the provider's 1 because a CSN carries the ID of the server that made
// it.
inline std::string ConsumerConfig(int provider_port, const std::string &more = "") {
  return vds_test::UserSchema() + "serverID 2\nsizelimit unlimited\n" +
         Database(SyncreplLine(provider_port, more));
}

// With entryUUID and entryCSN compared, an entry counts as equal when it is the same entry in the
// same version, not just alike in its user attributes.
inline const std::vector<std::string> kCompared = {"entryUUID", "entryCSN", "description", "ou"};

// Waits, bounded, until the condition holds.
inline bool Eventually(const std::function<bool()> &holds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return holds();
}

class Replication : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a function returning void. After a failed start the caller
  // still gets the server object, and the test goes on.
  std::unique_ptr<vds_test::VdsdServer> Start(const std::string &config) {
    auto server = std::make_unique<vds_test::VdsdServer>(kProgram);
    ::mkdir((server->dir() + "/db").c_str(), 0700);
    EXPECT_TRUE(server->Start(config)) << server->log();
    return server;
  }
  static std::unique_ptr<Session> Connect(vds_test::VdsdServer *s) {
    auto session = std::make_unique<Session>(s->ldap_url(), kRoot, "secret");
    EXPECT_TRUE(session->ok());
    return session;
  }
  static Tree Read(vds_test::VdsdServer *s) { return sync_test::ReadTree(s->ldap_url(), kCompared); }
  static std::vector<std::string> ContextCsn(vds_test::VdsdServer *s) {
    return sync_test::ReadContextCsn(s->ldap_url());
  }
  // Waits, bounded, until the consumer holds what the provider holds: true when it does.
  static bool Converges(vds_test::VdsdServer *provider, vds_test::VdsdServer *consumer) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Read once, so the caller must have finished its writes: a later change would leave the
    // consumer compared with an outdated tree.
    const Tree want = Read(provider);
    while (std::chrono::steady_clock::now() < limit) {
      // Equal entries are not enough: the contextCSN must match too, or the consumer's next run
      // would start from an older cookie.
      if (Read(consumer) == want && ContextCsn(consumer) == ContextCsn(provider)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The base goes in first, as the parent of the units, so n units make n + 1 entries. A failed
  // ASSERT here leaves Fill but not the calling test.
  static void Fill(Session *s, int units) {
    ASSERT_EQ(s->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
    for (int i = 0; i < units; ++i)
      ASSERT_EQ(s->Add("ou=u" + std::to_string(i) + "," + kBase,
                       {{"objectClass", "organizationalUnit"}, {"ou", "u" + std::to_string(i)}}),
                0);
  }
};

}  // namespace replication_test
