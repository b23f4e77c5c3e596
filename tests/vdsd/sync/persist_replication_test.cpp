// Two real vdsd processes replicating by refresh and persist: the consumer's search stays open
// and every change on the provider reaches it without waiting for a next run (its interval is
// minutes long), changes made during its refresh included; its filter decides what it holds;
// a change that came from a consumer's server id is not sent back to it; and after a kill -9
// of the provider the consumer reconnects and converges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replication_fixture.h"

namespace {

using replication_test::Database;
using replication_test::kBase;
using replication_test::kSchema;
using replication_test::ProviderConfig;
using replication_test::Replication;
using replication_test::Tree;
using sync_test::Session;
using sync_test::SyncAnswer;
using sync_test::SyncRequest;

// A consumer whose next run would come only after five minutes, retrying every second; its
// provider named by the URL.
std::string PersistLine(const std::string &provider_url, const std::string &more = "") {
  std::string line = replication_test::SyncreplLine(0, more);
  const std::string placeholder = "ldap://127.0.0.1:0";
  line.replace(line.find(placeholder), placeholder.size(), provider_url);
  line.replace(line.find("type=refreshOnly interval=00:00:00:01"),
               sizeof "type=refreshOnly interval=00:00:00:01" - 1,
               "type=refreshAndPersist interval=00:00:05:00 retry=\"1 +\"");
  return line;
}

std::string PersistConsumer(const std::string &provider_url, const std::string &more = "",
                            const std::string &database_more = "") {
  return std::string(kSchema) + "serverID 2\nsizelimit unlimited\n" +
         Database(PersistLine(provider_url, more) + database_more);
}

std::string Unit(const std::string &name) { return "ou=" + name + "," + std::string(kBase); }

// Waits, bounded, until the condition holds.
bool Eventually(const std::function<bool()> &holds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

class PersistReplication : public Replication {
 protected:
  void TearDown() override {
    writer_.reset();
    for (auto *s : {consumer_.get(), provider_.get()}) {
      if (s == nullptr || !s->running()) continue;
      EXPECT_EQ(s->Stop(), 0) << s->log();
    }
  }
  // A provider with the units, and a consumer of it that has converged.
  void StartPair(int units, const std::string &more = "", const std::string &database_more = "") {
    provider_ = Start(ProviderConfig());
    writer_ = Connect(provider_.get());
    Fill(writer_.get(), units);
    consumer_ = Start(PersistConsumer(provider_->ldap_url(), more, database_more));
  }
  std::unique_ptr<vds_test::VdsdServer> provider_;
  std::unique_ptr<vds_test::VdsdServer> consumer_;
  std::unique_ptr<Session> writer_;
};

TEST_F(PersistReplication, ChangesReachTheConsumerWithoutANextRun) {
  StartPair(5);
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
  // Changes of one entry in a row: the consumer ends with the last.
  ASSERT_EQ(writer_->Replace(Unit("u1"), "description", "first"), 0);
  ASSERT_EQ(writer_->Replace(Unit("u1"), "description", "second"), 0);
  ASSERT_EQ(writer_->Delete(Unit("u2")), 0);
  ASSERT_EQ(writer_->Rename(Unit("u3"), "ou=renamed"), 0);
  ASSERT_EQ(writer_->Add(Unit("new"), {{"objectClass", "organizationalUnit"}, {"ou", "new"}}), 0);
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << provider_->log();
  const Tree got = Read(consumer_.get());
  EXPECT_EQ(got.count(Unit("u2")), 0u);
  EXPECT_EQ(got.count(Unit("renamed")), 1u);
  EXPECT_EQ(got.count(Unit("new")), 1u);
  EXPECT_EQ(got.at(Unit("u1")).at("description"), std::vector<std::string>{"second"});
}

TEST_F(PersistReplication, ChangesDuringTheRefreshArriveAfterIt) {
  StartPair(400);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(writer_->Replace(Unit("u" + std::to_string(i * 10)), "description", "during"), 0);
  ASSERT_EQ(writer_->Delete(Unit("u399")), 0);
  EXPECT_TRUE(Converges(provider_.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << provider_->log();
}

TEST_F(PersistReplication, FilterDecidesWhatTheConsumerHolds) {
  StartPair(3, " filter=\"(description=in*)\"");
  ASSERT_EQ(writer_->Replace(Unit("u0"), "description", "in-1"), 0);
  ASSERT_TRUE(Eventually([&] { return Read(consumer_.get()).count(Unit("u0")) == 1; }))
      << consumer_->log();
  ASSERT_EQ(writer_->Replace(Unit("u0"), "description", "in-2"), 0);
  ASSERT_TRUE(Eventually([&] {
    const Tree t = Read(consumer_.get());
    return t.count(Unit("u0")) == 1 &&
           t.at(Unit("u0")).at("description") == std::vector<std::string>{"in-2"};
  })) << consumer_->log();
  ASSERT_EQ(writer_->Replace(Unit("u0"), "description", "out"), 0);
  ASSERT_TRUE(Eventually([&] { return Read(consumer_.get()).count(Unit("u0")) == 0; }))
      << consumer_->log();
  EXPECT_EQ(Read(consumer_.get()).count(Unit("u1")), 0u);
}

TEST_F(PersistReplication, ChangeOfAServerIdIsNotSentBackToIt) {
  // The consumer serves its copy on: its own persistent searches see the replicated writes,
  // which carry the provider's server id 1.
  StartPair(2, "", "overlay syncprov\n");
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
  auto origin = Connect(consumer_.get());
  auto other = Connect(consumer_.get());
  SyncAnswer from_origin, from_other;
  auto open = [](Session *s, SyncAnswer *a, const std::string &cookie) {
    SyncRequest r;
    r.mode = 3;
    r.with_cookie = true;
    r.cookie = cookie;
    const int msgid = s->Start(r);
    EXPECT_TRUE(s->ReadUntil(msgid, a, [](const SyncAnswer &x) {
      return x.count_infos(0xa1) + x.count_infos(0xa2) > 0;
    }));
    a->entries.clear();
    a->infos.clear();
    return msgid;
  };
  const int origin_id = open(origin.get(), &from_origin, "rid=005,sid=001");
  const int other_id = open(other.get(), &from_other, "rid=006,sid=003");
  ASSERT_EQ(writer_->Replace(Unit("u0"), "description", "from one"), 0);
  ASSERT_TRUE(other->ReadUntil(other_id, &from_other,
                               [](const SyncAnswer &x) { return !x.entries.empty(); }))
      << consumer_->log();
  EXPECT_THAT(from_other.states(), ::testing::ElementsAre("2 " + Unit("u0")));
  // The search of server id 1 gets neither the change nor a cookie for it.
  EXPECT_FALSE(origin->ReadUntil(origin_id, &from_origin,
                                 [](const SyncAnswer &x) {
                                   return !x.entries.empty() || !x.infos.empty();
                                 },
                                 2));
  EXPECT_TRUE(from_origin.entries.empty());
  EXPECT_TRUE(from_origin.infos.empty());
}

TEST_F(PersistReplication, ConsumerReconnectsAfterTheProviderIsKilled) {
  provider_ = Start(ProviderConfig());
  writer_ = Connect(provider_.get());
  Fill(writer_.get(), 20);
  // Through the provider's local socket, whose path stays across its restart.
  consumer_ = Start(PersistConsumer(provider_->ldapi_url()));
  ASSERT_TRUE(Converges(provider_.get(), consumer_.get())) << consumer_->log();
  ASSERT_EQ(writer_->Replace(Unit("u4"), "description", "before"), 0);
  writer_.reset();
  ASSERT_EQ(kill(provider_->pid(), SIGKILL), 0);
  provider_->Stop();
  ASSERT_TRUE(provider_->Start(ProviderConfig())) << provider_->log();
  writer_ = Connect(provider_.get());
  ASSERT_EQ(writer_->Replace(Unit("u5"), "description", "after"), 0);
  ASSERT_EQ(writer_->Delete(Unit("u6")), 0);
  EXPECT_TRUE(Converges(provider_.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << provider_->log();
}

}  // namespace
