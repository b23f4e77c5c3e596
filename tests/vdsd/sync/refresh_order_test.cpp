// Two real vdsd processes, the provider with syncprov-nopresent and syncprov-reloadhint: each
// entry of a refresh then carries a cookie of its own CSN, and the entries come in the
// provider's search order, not CSN order. Entries changed oldest-first on the provider, so that
// the refresh sends the newest first, all reach the consumer, refreshOnly or refreshAndPersist;
// a refresh cut short after its newest entry was applied leaves the consumer's contextCSN where
// it was, and the next run brings every entry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "replication_fixture.h"
#include "user_schema.h"

namespace {

using replication_test::Database;
using replication_test::Eventually;
using replication_test::kBase;
using replication_test::ProviderConfig;
using replication_test::Replication;
using replication_test::SyncreplLine;
using replication_test::Tree;

constexpr int kUnits = 6;

std::string Unit(int i) { return "ou=u" + std::to_string(i) + "," + std::string(kBase); }

class RefreshOrder : public Replication {
 protected:
  void TearDown() override {
    writer_.reset();
    for (auto *s : {consumer_.get(), provider_.get()}) {
      if (s == nullptr || !s->running()) continue;
      EXPECT_EQ(s->Stop(), 0) << s->log();
    }
  }
  static std::string Consumer(const std::string &line) {
    return vds_test::UserSchema() + "serverID 2\nsizelimit unlimited\n" + Database(line);
  }
  // A provider sending every entry of a refresh with its own cookie, its units, and a consumer
  // by the line that has converged; the consumer is then stopped.
  void StartConvergedThenStop(const std::function<std::string(int port)> &line) {
    provider_ = Start(ProviderConfig() + "syncprov-nopresent on\nsyncprov-reloadhint on\n");
    writer_ = Connect(provider_.get());
    Fill(writer_.get(), kUnits);
    consumer_ = Start(Consumer(line(provider_->port())));
    ASSERT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
    before_ = ContextCsn(consumer_.get());
    ASSERT_EQ(before_.size(), 1u);
    ASSERT_EQ(consumer_->Stop(), 0) << consumer_->log();
  }
  // Each unit changed, the last one first: the search order then sends the newest first.
  void ChangeOldestFirst() {
    for (int i = kUnits - 1; i >= 0; --i)
      ASSERT_EQ(writer_->Replace(Unit(i), "description", "changed " + std::to_string(i)), 0);
  }
  std::unique_ptr<vds_test::VdsdServer> provider_;
  std::unique_ptr<vds_test::VdsdServer> consumer_;
  std::unique_ptr<sync_test::Session> writer_;
  std::vector<std::string> before_;  // the consumer's contextCSN before the changes
};

std::string RefreshOnlyLine(int port) { return SyncreplLine(port); }

std::string PersistLine(int port) {
  std::string line = SyncreplLine(port);
  const std::string once = "type=refreshOnly interval=00:00:00:01";
  line.replace(line.find(once), once.size(),
               "type=refreshAndPersist interval=00:00:05:00 retry=\"1 +\"");
  return line;
}

struct ModeCase {
  const char *name;
  std::string (*line)(int port);
};

class RefreshOrderModes : public RefreshOrder, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RefreshOrderModes, EntriesSentNewestFirstAllReachTheConsumer) {
  StartConvergedThenStop(GetParam().line);
  ChangeOldestFirst();
  ASSERT_TRUE(consumer_->Start(Consumer(GetParam().line(provider_->port())))) << consumer_->log();
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << provider_->log();
  const Tree got = Read(consumer_.get());
  for (int i = 0; i < kUnits; ++i)
    EXPECT_EQ(got.at(Unit(i)).at("description"),
              std::vector<std::string>{"changed " + std::to_string(i)})
        << Unit(i);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshOrderModes,
                         ::testing::Values(ModeCase{"RefreshOnly", RefreshOnlyLine},
                                           ModeCase{"RefreshAndPersist", PersistLine}),
                         [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(RefreshOrder, RefreshCutShortLeavesTheCookieAndTheNextRunBringsEveryEntry) {
  StartConvergedThenStop(RefreshOnlyLine);
  ChangeOldestFirst();
  // Asking for two entries at most, the consumer's refresh ends with sizeLimitExceeded after
  // applying the newest two.
  const std::size_t mark = consumer_->log().size();
  ASSERT_TRUE(consumer_->Start(Consumer(SyncreplLine(provider_->port(), " sizelimit=2"))))
      << consumer_->log();
  ASSERT_TRUE(Eventually([&] {
    return consumer_->log().find("LDAP_RES_SEARCH_RESULT (4)", mark) != std::string::npos;
  })) << consumer_->log();
  EXPECT_EQ(Read(consumer_.get()).at(Unit(0)).at("description"),
            std::vector<std::string>{"changed 0"});
  EXPECT_EQ(ContextCsn(consumer_.get()), before_);

  // Started again without the limit, from its old cookie: every change arrives.
  ASSERT_EQ(consumer_->Stop(), 0) << consumer_->log();
  ASSERT_TRUE(consumer_->Start(Consumer(RefreshOnlyLine(provider_->port())))) << consumer_->log();
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << provider_->log();
}

}  // namespace
