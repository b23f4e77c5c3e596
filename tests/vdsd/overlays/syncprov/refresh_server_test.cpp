// The real vdsd with a kvt database that carries the syncprov overlay, asked for refreshOnly
// sync searches by a client on the project's library: the answers to every kind of cookie, the
// request control's refusals, the present phase's syncIdSet batches, the context CSN served
// from memory and checkpointed, the refusal of a database without lastmod, and a kill -9 after
// a burst of writes whose restart still covers every acknowledged write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "provider_fixture.h"

namespace {

using sync_test::Session;
using sync_test::SyncAnswer;
using sync_test::SyncRequest;
using ::testing::HasSubstr;

using sync_test::kBase;
using sync_test::kRoot;

std::string Config(int server_id, const std::string &overlay_lines,
                   const std::string &database_lines = "") {
  return sync_test::ProviderConfig(server_id, overlay_lines, database_lines);
}

// The server id of a CSN text ("time#count#sid#mod").
std::string SidOf(const std::string &csn) {
  const auto a = csn.find('#');
  const auto b = csn.find('#', a + 1);
  return csn.substr(b + 1, csn.find('#', b + 1) - b - 1);
}

// The CSN list of a cookie text.
std::vector<std::string> CsnsOf(const std::string &cookie) {
  std::vector<std::string> out;
  const auto at = cookie.find("csn=");
  if (at == std::string::npos) return out;
  std::string rest = cookie.substr(at + 4);
  for (std::size_t pos = 0; pos <= rest.size();) {
    const auto semi = rest.find(';', pos);
    out.push_back(rest.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

class SyncProvider : public sync_test::ProviderTest {
 protected:
  void Restart(const std::string &config) {
    ASSERT_EQ(server_->Stop(), 0) << server_->log();
    ASSERT_TRUE(server_->Start(config)) << server_->log();
  }
  // A full refresh of consumer 1: the provider's cookie.
  std::string FullCookie(Session *s) {
    SyncRequest r;
    r.with_cookie = true;
    r.cookie = "rid=001";
    SyncAnswer a = s->Sync(r);
    EXPECT_EQ(a.rc, 0);
    return ConsumerCookie(a.done_cookie);
  }
  // Fills the tree, takes the consumer's cookie, changes the description of ou=p<changed> and
  // asks again with the cookie: the answer, and the cookie asked with in *cookie.
  SyncAnswer SyncAfterOneChange(Session *s, int people, int changed, std::string *cookie) {
    Fill(s, people);
    SyncRequest r;
    r.with_cookie = true;
    r.cookie = FullCookie(s);
    *cookie = r.cookie;
    EXPECT_EQ(s->Replace(Person(changed), "description", "changed"), 0);
    return s->Sync(r);
  }
  static std::string Person(int i) { return sync_test::Person(i); }
  // The cookie a consumer without a server id of its own sends back: the provider's CSNs.
  static std::string ConsumerCookie(const std::string &provider_cookie) {
    const auto at = provider_cookie.find("csn=");
    return at == std::string::npos ? "rid=001" : "rid=001," + provider_cookie.substr(at);
  }
};

TEST_F(SyncProvider, RequestWithoutCsnsGetsEveryEntryAndTheProviderCookie) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 3);
  // Without any cookie the answer names no consumer, so it carries no cookie either.
  SyncRequest bare;
  const SyncAnswer b = s->Sync(bare);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.entries.size(), 5u);
  EXPECT_TRUE(b.refresh_deletes);
  EXPECT_TRUE(b.done_cookie.empty());
  // A consumer's first cookie names it and holds no CSN.
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = "rid=001";
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.entries.size(), 5u);
  for (const auto &e : a.entries) {
    EXPECT_EQ(e.state, 1) << e.dn;
    EXPECT_EQ(e.uuid.size(), 16u) << e.dn;
    EXPECT_TRUE(e.cookie.empty()) << e.dn;
  }
  EXPECT_TRUE(a.infos.empty());
  ASSERT_TRUE(a.done);
  EXPECT_TRUE(a.done_critical);
  EXPECT_TRUE(a.refresh_deletes);
  EXPECT_THAT(a.done_cookie, ::testing::StartsWith("rid=001,sid=001,csn="));
  const auto csns = CsnsOf(a.done_cookie);
  ASSERT_EQ(csns.size(), 1u);
  EXPECT_EQ(SidOf(csns[0]), "001");
  // The cookie's CSN is the context CSN the suffix entry shows.
  EXPECT_EQ(s->Values(kBase, "contextCSN"), csns);
}

// The refusals of the request control, and of the search it rides on.
struct RefusalCase {
  const char *name;
  SyncRequest request;
  int rc;
  const char *text;
};

class SyncRefusal : public SyncProvider, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SyncRefusal, AnswersWithItsText) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 1);
  const SyncAnswer a = s->Sync(GetParam().request);
  EXPECT_EQ(a.rc, GetParam().rc);
  EXPECT_EQ(a.text, GetParam().text);
  EXPECT_TRUE(a.entries.empty());
}

SyncRequest Mode(int mode) {
  SyncRequest r;
  r.mode = mode;
  return r;
}
SyncRequest Twice() {
  SyncRequest r;
  r.twice = true;
  return r;
}
SyncRequest AfterPaged() {
  SyncRequest r;
  r.paged_first = true;
  return r;
}
SyncRequest NewerOwnCookie() {
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = "rid=001,csn=29991231235959.000000Z#000000#001#000000";
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncRefusal,
    ::testing::Values(
        RefusalCase{"mode_2", Mode(2), 2, "Sync control : unknown update mode"},
        RefusalCase{"two_sync_controls", Twice(), 2, "Sync control specified multiple times"},
        RefusalCase{"after_paged_results", AfterPaged(), 2,
                    "Sync control specified with pagedResults control"},
        RefusalCase{"cookie_of_this_server_newer", NewerOwnCookie(), 53,
                    "consumer state is newer than provider!"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(SyncProvider, EqualCookieOnACleanContextGetsAnEmptySuccess) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 2);
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = FullCookie(s.get());
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(a.entries.empty());
  EXPECT_TRUE(a.infos.empty());
  ASSERT_TRUE(a.done);
  EXPECT_TRUE(a.refresh_deletes);
  EXPECT_TRUE(a.done_cookie.empty());
}

TEST_F(SyncProvider, NewerCookieOfAnotherServerIsAccepted) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 1);
  // Server id 2 is unknown to the provider: its CSN is dropped, and the cookie then lacks this
  // server's CSN, so everything comes again.
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = "rid=001,csn=29991231235959.000000Z#000000#002#000000";
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.entries.size(), 3u);
}

TEST_F(SyncProvider, WritesAfterTheCookieComeBackAloneAfterThePresentPhase) {
  StartWith(Config(1, ""));
  auto s = Connect();
  std::string cookie;
  const SyncAnswer a = SyncAfterOneChange(s.get(), 3, 1, &cookie);
  EXPECT_EQ(a.rc, 0);
  EXPECT_THAT(a.dns(), ::testing::ElementsAre(Person(1)));
  // The present phase lists every entry that still matches, before the changed entries.
  EXPECT_EQ(a.id_set_uuids(), 5);
  ASSERT_TRUE(a.done);
  EXPECT_FALSE(a.refresh_deletes);
  const auto csns = CsnsOf(a.done_cookie);
  ASSERT_EQ(csns.size(), 1u);
  EXPECT_GT(csns[0], CsnsOf(cookie)[0]);
}

TEST_F(SyncProvider, PresentPhaseSendsTheUuidsInBatchesOfAtMost256) {
  StartWith(Config(1, ""));
  auto s = Connect();
  std::string cookie;
  const SyncAnswer a = SyncAfterOneChange(s.get(), 598, 7, &cookie);
  EXPECT_EQ(a.rc, 0);
  std::vector<int> batches;
  for (const auto &i : a.infos) {
    EXPECT_EQ(i.tag, 0xa3u);
    EXPECT_FALSE(i.refresh_deletes);
    EXPECT_TRUE(i.cookie.empty());
    batches.push_back(i.uuids);
  }
  EXPECT_THAT(batches, ::testing::ElementsAre(256, 256, 88));
  EXPECT_EQ(a.entries.size(), 1u);
}

TEST_F(SyncProvider, NoPresentTellsTheConsumerToDeleteWhatItDidNotGet) {
  StartWith(Config(1, "syncprov-nopresent on\n"));
  auto s = Connect();
  std::string cookie;
  const SyncAnswer a = SyncAfterOneChange(s.get(), 2, 0, &cookie);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(a.infos.empty());
  EXPECT_EQ(a.entries.size(), 1u);
  EXPECT_TRUE(a.refresh_deletes);
}

TEST_F(SyncProvider, StaleCookieWithTheReloadHintHonoured) {
  // Only an index on entryCSN lets the probe tell that nothing older exists.
  StartWith(Config(1, "syncprov-reloadhint on\n", "index entryCSN eq\n"));
  auto s = Connect();
  Fill(s.get(), 2);
  SyncRequest r;
  r.with_cookie = true;
  // Older than every entry: no entry carries it and none is older.
  r.cookie = "rid=001,csn=19990101000000.000000Z#000000#001#000000";
  SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 4096);
  EXPECT_EQ(a.text, "sync cookie is stale");
  // With the hint set the consumer asks for the reload itself and gets everything.
  r.reload_hint = true;
  a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.entries.size(), 4u);
  EXPECT_FALSE(a.refresh_deletes);
}

TEST_F(SyncProvider, CookieLackingOneOfTheProviderServerIdsGetsEverything) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 2);
  const std::string first = FullCookie(s.get());
  s.reset();
  // The same database under server id 2: its writes add a second CSN to the context.
  Restart(Config(2, ""));
  s = Connect();
  ASSERT_EQ(s->Replace(std::string("ou=p0,ou=people,") + kBase, "description", "x"), 0);
  const std::string second = FullCookie(s.get());
  const auto csns = CsnsOf(second);
  ASSERT_EQ(csns.size(), 2u) << second;
  EXPECT_EQ(SidOf(csns[0]), "001");
  EXPECT_EQ(SidOf(csns[1]), "002");

  SyncRequest r;
  r.with_cookie = true;
  r.cookie = first;
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.entries.size(), 4u);
  EXPECT_TRUE(a.infos.empty());
  ASSERT_TRUE(a.done);
  EXPECT_FALSE(a.refresh_deletes);
  EXPECT_EQ(CsnsOf(a.done_cookie), csns);
}

TEST_F(SyncProvider, CheckpointAtEveryWriteStoresTheContextCsnAndComparesFromMemory) {
  StartWith(Config(1, "syncprov-checkpoint 1 1\n"));
  auto s = Connect();
  Fill(s.get(), 1);
  const std::string dn = std::string("ou=p0,ou=people,") + kBase;
  ASSERT_EQ(s->Replace(dn, "description", "x"), 0);
  const auto shown = s->Values(kBase, "contextCSN");
  ASSERT_EQ(shown.size(), 1u);
  const auto entry_csn = s->Values(dn, "entryCSN");
  ASSERT_EQ(entry_csn.size(), 1u);
  EXPECT_EQ(shown[0], entry_csn[0]);
  EXPECT_EQ(s->Compare(kBase, "contextCSN", shown[0]), 6);
  EXPECT_EQ(s->Compare(kBase, "contextCSN", "20000101000000.000000Z#000000#001#000000"), 5);
  s.reset();
  // Killed at once: only the checkpoint can have stored the value the restart reads.
  ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
  server_->Stop();
  ASSERT_TRUE(server_->Start(config_)) << server_->log();
  s = Connect();
  EXPECT_EQ(s->Values(kBase, "contextCSN"), shown);
}

TEST_F(SyncProvider, ContextCsnAfterKillCoversEveryAcknowledgedWrite) {
  StartWith(Config(1, ""));
  auto s = Connect();
  Fill(s.get(), 1);
  // Stored once by a clean stop.
  s.reset();
  Restart(config_);
  s = Connect();
  std::string last;
  for (int i = 0; i < 40; ++i) {
    const std::string dn = "ou=q" + std::to_string(i) + "," + kBase;
    ASSERT_EQ(s->Add(dn, {{"objectClass", "organizationalUnit"}, {"ou", "q" + std::to_string(i)}}),
              0);
    last = s->Values(dn, "entryCSN").at(0);
  }
  s.reset();
  ASSERT_EQ(kill(server_->pid(), SIGKILL), 0);
  server_->Stop();
  ASSERT_TRUE(server_->Start(config_)) << server_->log();
  s = Connect();
  const auto csns = s->Values(kBase, "contextCSN");
  ASSERT_EQ(csns.size(), 1u);
  EXPECT_GE(csns[0], last);
  // A consumer holding the last write's CSN is up to date, not refused as newer.
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = "rid=001,csn=" + last;
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(a.entries.empty());
}

// The directives as the configuration tree shows them, and a change of one through it.
TEST_F(SyncProvider, DirectivesAreReadAndChangedThroughTheConfigurationTree) {
  StartWith("database config\nrootpw secret\n" +
            Config(1, "syncprov-checkpoint 100 10\nsyncprov-sessionlog 0\nsyncprov-nopresent on\n"));
  Session config(server_->ldap_url(), "cn=config", "secret");
  ASSERT_TRUE(config.ok());
  const std::string dn = "vdcOverlay={0}syncprov,vdcDatabase={1}kvt,cn=config";
  EXPECT_THAT(config.Values(dn, "objectClass"), ::testing::Contains("vdcSyncProvConfig"));
  EXPECT_THAT(config.Values(dn, "vdcSpCheckpoint"), ::testing::ElementsAre("100 10"));
  EXPECT_THAT(config.Values(dn, "vdcSpSessionlog"), ::testing::ElementsAre("0"));
  EXPECT_THAT(config.Values(dn, "vdcSpNoPresent"), ::testing::ElementsAre("TRUE"));
  EXPECT_TRUE(config.Values(dn, "vdcSpReloadHint").empty());
  ASSERT_EQ(config.Replace(dn, "vdcSpCheckpoint", "1 1"), 0);
  EXPECT_THAT(config.Values(dn, "vdcSpCheckpoint"), ::testing::ElementsAre("1 1"));
  // A refused value leaves the one before it.
  EXPECT_NE(config.Replace(dn, "vdcSpCheckpoint", "0 1"), 0);
  EXPECT_THAT(config.Values(dn, "vdcSpCheckpoint"), ::testing::ElementsAre("1 1"));
}

TEST(SyncProviderSetUp, DatabaseWithoutLastmodIsRefused) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ::mkdir((server.dir() + "/db").c_str(), 0700);
  const int status = server.RunToExit(Config(1, "", "lastmod off\n"));
  EXPECT_NE(status, 0);
  EXPECT_THAT(server.log(), HasSubstr("syncprov_db_open: invalid config, lastmod must be enabled"));
}

struct DirectiveCase {
  const char *name;
  const char *lines;
  const char *message;  // empty: accepted
};

class SyncProviderDirective : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(SyncProviderDirective, IsAcceptedOrRefusedWithItsText) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  ::mkdir((server.dir() + "/db").c_str(), 0700);
  const DirectiveCase &c = GetParam();
  if (c.message[0] == '\0') {
    ASSERT_TRUE(server.Start(Config(1, c.lines))) << server.log();
    EXPECT_EQ(server.Stop(), 0);
    return;
  }
  EXPECT_NE(server.RunToExit(Config(1, c.lines)), 0);
  EXPECT_THAT(server.log(), HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncProviderDirective,
    ::testing::Values(
        DirectiveCase{"checkpoint", "syncprov-checkpoint 100 10\n", ""},
        DirectiveCase{"checkpoint_zero_ops", "syncprov-checkpoint 0 10\n",
                      "syncprov-checkpoint invalid checkpoint ops # \"0\""},
        DirectiveCase{"checkpoint_time_not_a_number", "syncprov-checkpoint 10 soon\n",
                      "syncprov-checkpoint unable to parse checkpoint time \"soon\""},
        DirectiveCase{"checkpoint_ops_not_a_number", "syncprov-checkpoint many 10\n",
                      "syncprov-checkpoint unable to parse checkpoint ops # \"many\""},
        DirectiveCase{"checkpoint_zero_time", "syncprov-checkpoint 10 0\n",
                      "syncprov-checkpoint invalid checkpoint time \"0\""},
        DirectiveCase{"sessionlog_zero", "syncprov-sessionlog 0\n", ""},
        DirectiveCase{"sessionlog_negative", "syncprov-sessionlog -1\n",
                      "syncprov-sessionlog size -1 is negative"},
        DirectiveCase{"nopresent_and_reloadhint", "syncprov-nopresent on\nsyncprov-reloadhint on\n",
                      ""}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

}  // namespace
