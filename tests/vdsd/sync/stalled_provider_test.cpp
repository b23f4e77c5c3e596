// A consumer whose provider accepts the sync search and then stops answering (a relay in front
// of the provider holds its answer back): with timeout= a refreshOnly consumer gives the stalled
// pass up as a broken session and replicates once the provider answers again; without it the
// pass waits for the same search, and in every mode a change of the consumer's configuration
// completes while the provider says nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "replication_fixture.h"
#include "stalling_relay.h"
#include "sync_client.h"
#include "vdsd_server.h"

namespace {

using replication_test::ConsumerConfig;
using replication_test::Eventually;
using replication_test::kBase;
using replication_test::ProviderConfig;
using replication_test::Replication;
using sync_test::Session;
using sync_test::StallingRelay;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConsumerDb[] = "vdcDatabase={1}kvt,cn=config";
// Seconds a configuration change may take before the test counts it as held up.
constexpr int kChangeLimit = 10;

class StalledProvider : public Replication {
 protected:
  // The provider with a few entries, the relay in front of it stalling searches, and a consumer
  // of the relay with the syncrepl words given, whose first search has reached the relay.
  void StartStalled(const std::string &more) {
    provider_ = Start(ProviderConfig());
    auto writer = Connect(provider_.get());
    Fill(writer.get(), 3);
    relay_ = std::make_unique<StallingRelay>(provider_->port());
    ASSERT_NE(relay_->port(), 0);
    relay_->set_stalling(true);
    consumer_ = Start("database config\nrootpw secret\n" + ConsumerConfig(relay_->port(), more));
    ASSERT_TRUE(Eventually([&] { return relay_->searches() >= 1; })) << consumer_->log();
  }
  // A session to the consumer's configuration whose operations give up after kChangeLimit.
  std::unique_ptr<Session> ConfigSession() {
    auto config = std::make_unique<Session>(consumer_->ldap_url(), "cn=config", "secret");
    EXPECT_TRUE(config->ok());
    config->SetTimeout(kChangeLimit);
    return config;
  }
  void TearDown() override {
    if (relay_ != nullptr) relay_->set_stalling(false);
    if (consumer_ != nullptr) {
      EXPECT_EQ(consumer_->Stop(), 0) << consumer_->log();
    }
    if (provider_ != nullptr) {
      EXPECT_EQ(provider_->Stop(), 0) << provider_->log();
    }
  }

  std::unique_ptr<vds_test::VdsdServer> provider_;
  std::unique_ptr<StallingRelay> relay_;
  std::unique_ptr<vds_test::VdsdServer> consumer_;
};

TEST_F(StalledProvider, RefreshOnlyWithTimeoutGivesUpThePassAndReplicatesOnceTheProviderAnswers) {
  StartStalled(" timeout=2 retry=\"1 +\"");
  // The pass ends as a broken session: the error, the retry line and a new search.
  ASSERT_TRUE(Eventually([&] { return relay_->searches() >= 2; })) << consumer_->log();
  const std::string log = consumer_->log();
  EXPECT_THAT(log, HasSubstr("do_syncrep2: rid=001 (-5) Timed out\n"));
  EXPECT_THAT(log, HasSubstr("do_syncrepl: rid=001 rc -5 retrying\n"));
  EXPECT_TRUE(Read(consumer_.get()).empty());
  relay_->set_stalling(false);
  EXPECT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
}

// The syncrepl words of a consumer whose stalled refresh waits for the same search.
struct StallCase {
  const char *name;
  const char *words;
};

class StalledRefresh : public StalledProvider,
                       public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledRefresh, ConfigurationChangeCompletesAndTheSameSearchGoesOn) {
  StartStalled(GetParam().words);
  {
    // A change of the consumer's database pauses the server's thread pool.
    auto config = ConfigSession();
    EXPECT_EQ(config->Replace(kConsumerDb, "vdcReadOnly", "FALSE"), 0) << consumer_->log();
  }
  // Time passes beyond the slices of the consumer's wait; the check is that no new search
  // follows while the provider says nothing (once it answers, the consumer's next poll, a
  // second later, searches again).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(relay_->searches(), 1) << consumer_->log();
  relay_->set_stalling(false);
  EXPECT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
  EXPECT_THAT(consumer_->log(), Not(HasSubstr("retrying")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledRefresh,
    ::testing::Values(StallCase{"refresh_only", ""},
                      StallCase{"refresh_only_with_a_long_timeout", " timeout=3600"},
                      StallCase{"refresh_and_persist", " type=refreshAndPersist"},
                      // The bound ends the refresh's pass with the session open, and the event
                      // loop runs the consumer again when the provider's answer arrives.
                      StallCase{"refresh_and_persist_with_a_timeout",
                                " type=refreshAndPersist timeout=2"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(StalledProvider, ConsumerDeletedWhileItsRefreshStallsClosesItsSession) {
  StartStalled("");
  ASSERT_EQ(relay_->open_connections(), 1);
  {
    auto config = ConfigSession();
    const auto values = config->Values(kConsumerDb, "vdcSyncrepl");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(config->DeleteValues(kConsumerDb, "vdcSyncrepl", values), 0) << consumer_->log();
  }
  EXPECT_TRUE(Eventually([&] { return relay_->open_connections() == 0; })) << consumer_->log();
  // A consumer that held the change up lets it go once the provider answers.
  relay_->set_stalling(false);
  // No longer a shadow: the database takes writes of its own.
  auto local = Connect(consumer_.get());
  EXPECT_EQ(local->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
}

}  // namespace
