// Two real vdsd processes replicating by refresh and persist: the consumer's search stays open
// and every change on the provider reaches it without waiting for a next run (its interval is
// minutes long), changes made during its refresh included; its filter decides what it holds;
// a change that came from a consumer's server id is not sent back to it; after a kill -9
// of the provider the consumer reconnects and converges; and an add that finds the local data
// out of step (its parent deleted behind replication's back) leads to a refresh without a
// cookie that also deletes what the provider no longer holds, while the database's other
// consumer keeps its state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "replication_fixture.h"
#include "user_schema.h"

namespace {

using replication_test::Database;
using replication_test::Eventually;
using replication_test::kBase;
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
  return vds_test::UserSchema() + "serverID 2\nsizelimit unlimited\n" +
         Database(PersistLine(provider_url, more) + database_more);
}

std::string Unit(const std::string &name) { return "ou=" + name + "," + std::string(kBase); }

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


// ---- An add out of step after the refresh ---------------------------------------------------

// Occurrences of the text in the log from the offset on.
int CountFrom(const std::string &log, std::size_t from, const std::string &text) {
  int n = 0;
  for (std::size_t at = log.find(text, from); at != std::string::npos;
       at = log.find(text, at + text.size()))
    ++n;
  return n;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Tree ReadBelow(vds_test::VdsdServer *s, const std::string &base) {
  Session session(s->ldap_url(), replication_test::kRoot, "secret");
  if (!session.ok()) return {};
  return session.Subtree(base, replication_test::kCompared);
}

class OutOfStep : public Replication {
 protected:
  struct Provider {
    std::unique_ptr<vds_test::VdsdServer> server;
    std::unique_ptr<Session> writer;
  };
  void TearDown() override {
    for (auto &p : providers_) p.writer.reset();
    if (consumer_ != nullptr && consumer_->running()) {
      EXPECT_EQ(consumer_->Stop(), 0) << consumer_->log();
    }
    for (auto &p : providers_) {
      if (p.server != nullptr && p.server->running()) {
        EXPECT_EQ(p.server->Stop(), 0) << p.server->log();
      }
    }
  }
  // A provider with the server id and the overlay's further directives; its writer is bound.
  Provider &AddProvider(int server_id, const std::string &overlay_more = "") {
    std::string config = ProviderConfig() + overlay_more;
    config.replace(config.find("serverID 1"), 10, "serverID " + std::to_string(server_id));
    providers_.push_back(Provider{Start(config), nullptr});
    providers_.back().writer = Connect(providers_.back().server.get());
    return providers_.back();
  }
  static std::string Consumer(const std::string &lines) {
    return vds_test::UserSchema() + "serverID 2\nsizelimit unlimited\n" + Database(lines);
  }
  // The consumer started again with the lines, logging the sync steps: the log's size before.
  std::size_t Restart(const std::string &lines) {
    EXPECT_EQ(consumer_->Stop(), 0) << consumer_->log();
    const std::size_t mark = consumer_->log().size();
    consumer_->set_debug("16640");
    EXPECT_TRUE(consumer_->Start(Consumer(lines))) << consumer_->log();
    return mark;
  }
  // Behind replication's back: started once without its syncrepl lines, the consumer loses one
  // entry and gains one no provider has; started again with them, each of its consumers ends
  // its refresh (the persistent searches stay open). The log's mark before that start.
  std::size_t ChangeLocally(const std::string &lines, const std::string &lost,
                            const std::string &stray, int consumers) {
    Restart("");
    {
      auto local = Connect(consumer_.get());
      EXPECT_EQ(local->Delete(lost), 0);
      EXPECT_EQ(local->Add(stray, {{"objectClass", "organizationalUnit"}, {"ou", "stray"}}), 0);
    }
    const std::size_t mark = Restart(lines);
    EXPECT_TRUE(Eventually([&] {
      return CountFrom(consumer_->log(), mark, "LDAP_RES_INTERMEDIATE - REFRESH_") >= consumers;
    })) << consumer_->log();
    return mark;
  }
  // Waits, bounded, for the consumer's line saying that the add out of step ended its session.
  void AwaitOutOfStep(std::size_t mark, const std::string &rid_text) {
    EXPECT_TRUE(Eventually([&] {
      return CountFrom(consumer_->log(), mark, "do_syncrepl: " + rid_text + " rc 32 retrying") > 0;
    })) << consumer_->log();
  }
  std::deque<Provider> providers_;  // references to its elements stay valid
  std::unique_ptr<vds_test::VdsdServer> consumer_;
};

TEST_F(OutOfStep, AddBelowALostParentRefreshesWithoutACookieAndDeletesWhatWasMissed) {
  Provider &p = AddProvider(1);
  Fill(p.writer.get(), 4);
  ASSERT_EQ(p.writer->Add(Unit("branch"), {{"objectClass", "organizationalUnit"}, {"ou", "branch"}}),
            0);
  const std::string lines = PersistLine(p.server->ldap_url());
  consumer_ = Start(Consumer(lines));
  ASSERT_TRUE(Converges(p.server.get(), consumer_.get())) << consumer_->log();

  const std::size_t mark = ChangeLocally(lines, Unit("branch"), Unit("stray"), 1);
  // The add meets noSuchObject and ends the session: the changes behind it are never read
  // there, and a refresh without a cookie does not tell the deletions.
  ASSERT_EQ(p.writer->Add("ou=child," + Unit("branch"),
                          {{"objectClass", "organizationalUnit"}, {"ou", "child"}}),
            0);
  ASSERT_EQ(p.writer->Delete(Unit("u1")), 0);
  ASSERT_EQ(p.writer->Delete(Unit("u2")), 0);
  ASSERT_EQ(p.writer->Replace(Unit("u3"), "description", "after"), 0);
  AwaitOutOfStep(mark, "rid=001");

  // The provider's entries exactly, with their entryUUIDs and entryCSNs, and its contextCSN;
  // the lost parent is the provider's entry again, not glue.
  ASSERT_TRUE(Converges(p.server.get(), consumer_.get()))
      << consumer_->log() << "\n--- provider\n" << p.server->log();
  const Tree got = Read(consumer_.get());
  EXPECT_EQ(got.count(Unit("u1")) + got.count(Unit("u2")) + got.count(Unit("stray")), 0u);
  EXPECT_EQ(got.at(Unit("branch")), Read(p.server.get()).at(Unit("branch")));
  EXPECT_GT(CountFrom(consumer_->log(), mark, "syncrepl_del_nonpresent: rid=001 be_delete ou=u1,"),
            0)
      << consumer_->log();
  // Later changes arrive by the persistent search of the new session.
  ASSERT_EQ(p.writer->Replace(Unit("u0"), "description", "later"), 0);
  EXPECT_TRUE(Converges(p.server.get(), consumer_.get())) << consumer_->log();
}

TEST_F(OutOfStep, EntriesSkippedAsHeldDuringTheRecoveryStay) {
  // Each entry of a refresh comes with a cookie of its own CSN: those the database's committed
  // set covers are skipped as held, and the end of the recovery must not delete them.
  Provider &p = AddProvider(1, "syncprov-nopresent on\nsyncprov-reloadhint on\n");
  Fill(p.writer.get(), 5);
  ASSERT_EQ(p.writer->Add(Unit("branch"), {{"objectClass", "organizationalUnit"}, {"ou", "branch"}}),
            0);
  const std::string lines = PersistLine(p.server->ldap_url());
  consumer_ = Start(Consumer(lines));
  ASSERT_TRUE(Converges(p.server.get(), consumer_.get())) << consumer_->log();

  const std::size_t mark = ChangeLocally(lines, Unit("branch"), Unit("stray"), 1);
  ASSERT_EQ(p.writer->Add("ou=child," + Unit("branch"),
                          {{"objectClass", "organizationalUnit"}, {"ou", "child"}}),
            0);
  ASSERT_EQ(p.writer->Delete(Unit("u1")), 0);
  ASSERT_EQ(p.writer->Replace(Unit("u3"), "description", "after"), 0);
  AwaitOutOfStep(mark, "rid=001");
  ASSERT_TRUE(Eventually([&] {
    const Tree t = Read(consumer_.get());
    return t.count(Unit("u1")) + t.count(Unit("stray")) == 0;
  })) << consumer_->log();
  // The entries skipped as held stay as the provider holds them; what it lost is gone. (Skipped
  // as held too: the lost parent, whose CSN the committed set covers. The child's CSN is older
  // than that of u3's modify, which the refresh sent first, yet it arrives: the refresh's entry
  // cookies are committed only at its end.)
  const std::string child = "ou=child," + Unit("branch");
  ASSERT_TRUE(Eventually([&] { return Read(consumer_.get()).count(child) == 1; }))
      << consumer_->log();
  const Tree want = Read(p.server.get());
  const Tree got = Read(consumer_.get());
  for (const std::string &dn :
       {std::string(kBase), Unit("u0"), Unit("u2"), Unit("u3"), Unit("u4"), child}) {
    ASSERT_EQ(got.count(dn), 1u) << dn << "\n" << consumer_->log();
    EXPECT_EQ(got.at(dn), want.at(dn)) << dn;
  }
}

TEST_F(OutOfStep, OtherConsumerOfTheDatabaseKeepsItsState) {
  // Two providers, server ids 1 and 3, each serving one unit's subtree to a consumer of one
  // database (rid 1 for ou=a, rid 2 for ou=b).
  Provider &a = AddProvider(1);
  Provider &b = AddProvider(3);
  std::string lines;
  for (const auto &[p, unit, rid] : {std::tuple{&a, "a", 1}, std::tuple{&b, "b", 2}}) {
    ASSERT_EQ(p->writer->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
    ASSERT_EQ(p->writer->Add(Unit(unit), {{"objectClass", "organizationalUnit"}, {"ou", unit}}), 0);
    for (const std::string child : {"branch", "x0", "x1", "x2"})
      ASSERT_EQ(p->writer->Add("ou=" + child + "," + Unit(unit),
                               {{"objectClass", "organizationalUnit"}, {"ou", child}}),
                0);
    std::string line = PersistLine(p->server->ldap_url());
    line.replace(line.find("rid=001"), 7, "rid=00" + std::to_string(rid));
    line.replace(line.find("searchbase=\"dc=example,dc=com\""), 30,
                 "searchbase=\"" + Unit(unit) + "\"");
    // The first consumer retries after five seconds: the other one works meanwhile.
    if (rid == 1) line.replace(line.find("retry=\"1 +\""), 11, "retry=\"5 +\"");
    lines += line;
  }
  auto in_step = [&] {
    std::vector<std::string> want = ContextCsn(a.server.get());
    for (const std::string &csn : ContextCsn(b.server.get())) want.push_back(csn);
    return ReadBelow(consumer_.get(), Unit("a")) == ReadBelow(a.server.get(), Unit("a")) &&
           ReadBelow(consumer_.get(), Unit("b")) == ReadBelow(b.server.get(), Unit("b")) &&
           Sorted(ContextCsn(consumer_.get())) == Sorted(want);
  };
  // The consumer's own suffix entry holds the contextCSN of both (a glue one would not be
  // read back by a plain search).
  consumer_ = Start(Consumer(""));
  {
    auto local = Connect(consumer_.get());
    ASSERT_EQ(local->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
  }
  Restart(lines);
  ASSERT_TRUE(Eventually(in_step)) << consumer_->log();

  const std::size_t mark = ChangeLocally(lines, "ou=branch," + Unit("a"), "ou=stray," + Unit("a"), 2);
  ASSERT_EQ(a.writer->Add("ou=child,ou=branch," + Unit("a"),
                          {{"objectClass", "organizationalUnit"}, {"ou", "child"}}),
            0);
  ASSERT_EQ(a.writer->Delete("ou=x1," + Unit("a")), 0);
  AwaitOutOfStep(mark, "rid=001");
  // While the first consumer waits for its retry, the other applies a change and writes its
  // CSN into the contextCSN beside the first one's, which stays.
  ASSERT_EQ(b.writer->Replace("ou=x0," + Unit("b"), "description", "meanwhile"), 0);
  ASSERT_TRUE(Eventually([&] {
    const Tree got = ReadBelow(consumer_.get(), Unit("b"));
    const auto x0 = got.find("ou=x0," + Unit("b"));
    return x0 != got.end() && x0->second.count("description") == 1;
  })) << consumer_->log();
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> csns = ContextCsn(consumer_.get());
    return std::find(csns.begin(), csns.end(), ContextCsn(b.server.get()).at(0)) != csns.end();
  })) << consumer_->log();
  EXPECT_EQ(ContextCsn(consumer_.get()).size(), 2u) << consumer_->log();
  // Both subtrees in step, and the contextCSN holds both providers' values.
  ASSERT_TRUE(Eventually(in_step)) << consumer_->log();
  EXPECT_EQ(ReadBelow(consumer_.get(), Unit("a")).count("ou=x1," + Unit("a")), 0u);
  EXPECT_EQ(CountFrom(consumer_->log(), mark, "do_syncrepl: rid=002 rc "), 0) << consumer_->log();

  // Started again, the other consumer goes on from its cookie: no reload of its subtree (at
  // most the newest entry, whose CSN the cookie holds, is sent again).
  const std::size_t restart = Restart(lines);
  ASSERT_TRUE(Eventually([&] {
    return CountFrom(consumer_->log(), restart, "rid=002 LDAP_RES_INTERMEDIATE - REFRESH_") > 0;
  })) << consumer_->log();
  EXPECT_LE(CountFrom(consumer_->log(), restart, "syncrepl_entry: rid=002 LDAP_RES_SEARCH_ENTRY"),
            1)
      << consumer_->log();
  EXPECT_TRUE(in_step()) << consumer_->log();
}

}  // namespace
