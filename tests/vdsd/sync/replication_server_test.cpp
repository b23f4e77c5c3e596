// Two real vdsd processes on loopback: a provider with the syncprov overlay and a consumer with
// a refreshOnly syncrepl line. The consumer comes to hold the provider's entries (entryUUID,
// entryCSN and contextCSN alike), later changes arrive with the next run, a consumer killed in
// the middle of a refresh converges after its restart, and a stopped provider gives the retry
// lines of the retry list; a consumer deleted through cn=config during its refresh runs no
// more; the directive's refusals, and the texts its accepted forms are written back as, as
// tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "replication_fixture.h"
#include "sync_client.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using replication_test::ConsumerConfig;
using replication_test::Database;
using replication_test::kBase;
using replication_test::kProgram;
using replication_test::ProviderConfig;
using replication_test::Replication;
using replication_test::SyncreplLine;
using replication_test::Tree;
using sync_test::Session;
using ::testing::HasSubstr;

// Covers the first refresh into an empty database, then one change of each kind (modify, delete,
// rename) brought by a later run.
TEST_F(Replication, ConsumerHoldsTheProviderEntriesAndLaterChangesArrive) {
  auto provider = Start(ProviderConfig());
  auto writer = Connect(provider.get());
  Fill(writer.get(), 5);
  // Started after the provider is filled, so the entries come through the refresh.
  auto consumer = Start(ConsumerConfig(provider->port()));
  ASSERT_TRUE(Converges(provider.get(), consumer.get()))
      << consumer->log() << "\n--- provider\n" << provider->log();
  // The base and its five units.
  EXPECT_EQ(Read(consumer.get()).size(), 6u);
  // Converges would also accept two empty lists as equal, so the presence of a contextCSN is
  // checked on its own.
  ASSERT_FALSE(ContextCsn(consumer.get()).empty());

  // The three changes touch different units, so each result below can be traced to one operation.
  // All are done before Converges takes its picture of the provider.
  ASSERT_EQ(writer->Replace("ou=u1," + std::string(kBase), "description", "changed"), 0);
  ASSERT_EQ(writer->Delete("ou=u2," + std::string(kBase)), 0);
  ASSERT_EQ(writer->Rename("ou=u3," + std::string(kBase), "ou=renamed"), 0);
  ASSERT_TRUE(Converges(provider.get(), consumer.get())) << consumer->log();
  const Tree got = Read(consumer.get());
  EXPECT_EQ(got.count("ou=u2," + std::string(kBase)), 0u);
  EXPECT_EQ(got.count("ou=renamed," + std::string(kBase)), 1u);
  EXPECT_EQ(got.at("ou=u1," + std::string(kBase)).at("description"),
            std::vector<std::string>{"changed"});
  // The session is closed before the servers are stopped, so the test holds no connection open
  // during their shutdown.
  writer.reset();
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

// Both syncrepl lines stand in one database and pull from the same provider, so two runs write the
// same entries and the same contextCSN. Converges then shows that neither leaves the entries or
// the cookie behind the provider's.
TEST_F(Replication, TwoConsumersOfOneDatabaseShareItsCookie) {
  auto provider = Start(ProviderConfig());
  auto writer = Connect(provider.get());
  Fill(writer.get(), 50);
  std::string second = SyncreplLine(provider->port());
  // The second line differs from the first in its rid alone, which has to be unique within a
  // server. The 7 is the length of "rid=001"; if that text were not found, replace would throw.
  second.replace(second.find("rid=001"), 7, "rid=002");
  auto consumer = Start(vds_test::UserSchema() + "serverID 2\nsizelimit unlimited\n" +
                        Database(SyncreplLine(provider->port()) + second));
  ASSERT_TRUE(Converges(provider.get(), consumer.get())) << consumer->log();
  // Ten of the fifty units change, u0 to u9, so the second round has both changed and unchanged
  // entries to deal with.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(writer->Replace("ou=u" + std::to_string(i) + "," + kBase, "description", "d"), 0);
  EXPECT_TRUE(Converges(provider.get(), consumer.get())) << consumer->log();
  writer.reset();
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
}

// The restarted consumer has to complete a database that may hold some of the entries, without
// taking the ones it has for the whole.
TEST_F(Replication, ConsumerKilledMidRefreshConvergesAfterItsRestart) {
  auto provider = Start(ProviderConfig());
  auto writer = Connect(provider.get());
  // Enough entries that the refresh is likely still going on when the poll below sees the first of
  // them.
  Fill(writer.get(), 300);
  auto consumer = Start(ConsumerConfig(provider->port()));
  // Killed as soon as the first entries are there.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The short sleep matters: a longer one could let the whole refresh pass before the kill. The
  // loop also ends at the deadline, so a consumer that receives nothing does not hang the test.
  while (Read(consumer.get()).empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL cannot be caught, so the consumer gets no chance to finish its writes or store a
  // cookie on the way out.
  ASSERT_EQ(kill(consumer->pid(), SIGKILL), 0);
  // The result is not compared with 0 as elsewhere, since a process ended by a signal has no
  // normal exit status.
  consumer->Stop();
  // The same server object is started again, not a new one from the fixture's Start, so the
  // consumer goes on with the directory and database the kill left behind.
  ASSERT_TRUE(consumer->Start(ConsumerConfig(provider->port()))) << consumer->log();
  EXPECT_TRUE(Converges(provider.get(), consumer.get())) << consumer->log();
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
}

// The list "1 2" means two retries, one second apart. The first failure logs one retry left, the
// second logs a plain retrying, and the third finds the list used up and logs quitting.
TEST_F(Replication, StoppedProviderGivesTheRetryLinesAndTheConsumerQuits) {
  // No provider is started at all. The port is merely a free one, so each attempt to connect
  // fails.
  const int port = vds_test::FreeLoopbackPort();
  auto consumer = Start(ConsumerConfig(port, " retry=\"1 2\""));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Quitting is the last of the three messages, so once it is in the log the other two can be
  // looked for as well.
  while (consumer->log().find("quitting") == std::string::npos &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = consumer->log();
  EXPECT_THAT(log, HasSubstr("do_syncrepl: rid=001 rc -1 retrying (1 retries left)"));
  // The newline is part of the check: without it the text would also match the line above, where
  // "(1 retries left)" follows the same words.
  EXPECT_THAT(log, HasSubstr("do_syncrepl: rid=001 rc -1 retrying\n"));
  EXPECT_THAT(log, HasSubstr("do_syncrepl: rid=001 rc -1 quitting"));
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
}

// The consumer starts with an empty database but a cookie that says it is up to date as of the
// first entries. What it then holds shows which cookie its run began from.
TEST_F(Replication, StartCookieOfTheCommandLineIsUsedOnce) {
  auto provider = Start(ProviderConfig());
  auto writer = Connect(provider.get());
  Fill(writer.get(), 2);
  // Taken between Fill and the next Add, so the cookie covers the base, u0 and u1 but not ou=late.
  const std::vector<std::string> early = ContextCsn(provider.get());
  // One server made all the writes, so there is one CSN. The check also guards the use of early[0]
  // below.
  ASSERT_EQ(early.size(), 1u);
  ASSERT_EQ(writer->Add("ou=late," + std::string(kBase),
                        {{"objectClass", "organizationalUnit"}, {"ou", "late"}}),
            0);
  // The fixture's Start has no way to pass command line arguments, so its steps are repeated here
  // by hand.
  auto consumer = std::make_unique<vds_test::VdsdServer>(kProgram);
  ::mkdir((consumer->dir() + "/db").c_str(), 0700);
  ASSERT_TRUE(consumer->Start(ConsumerConfig(provider->port()), {"-c", "rid=001,csn=" + early[0]}))
      << consumer->log();
  // Only what changed after the cookie comes; the rest counts as held already.
  const std::string late = "ou=late," + std::string(kBase);
  // Converges would not do here: the consumer lacks the entries the cookie covers, so the two
  // trees stay different and it would run to its deadline.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Read(consumer.get()).count(late) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Tree got = Read(consumer.get());
  EXPECT_EQ(got.count(late), 1u) << consumer->log();
  // The absence of u0 is the proof that the cookie was used: a run without one would have brought
  // it along with ou=late.
  EXPECT_EQ(got.count("ou=u0," + std::string(kBase)), 0u);
  // The next runs go on from the consumer's own cookie: a later change of an early entry.
  ASSERT_EQ(writer->Replace("ou=u0," + std::string(kBase), "description", "d"), 0);
  // The consumer does not hold u0 yet, so its appearance shows that the modification arrived as a
  // whole entry and was added.
  const std::string u0 = "ou=u0," + std::string(kBase);
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Read(consumer.get()).count(u0) == 0 && std::chrono::steady_clock::now() < again)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  got = Read(consumer.get());
  EXPECT_EQ(got.count(u0), 1u) << consumer->log();
  // The later run must not remove what the earlier one brought.
  EXPECT_EQ(got.count(late), 1u);
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
}

// A syncrepl line whose provider is the server itself is accepted but starts no run, and the
// database stays writable.
TEST_F(Replication, ConsumerPointingAtItsOwnServerNeverRuns) {
  auto server = std::make_unique<vds_test::VdsdServer>(kProgram);
  ::mkdir((server->dir() + "/db").c_str(), 0700);
  // Debug level -1 turns on every kind of log message. The check below for a missing
  // "=>do_syncrepl" means something only if that trace would be logged, so this has to come before
  // Start.
  server->set_debug("-1");
  // The server's own port is not known when this text is written, so %PORT% stands in its place.
  const std::string line =
      "syncrepl rid=001 provider=ldap://127.0.0.1:%PORT%/ searchbase=\"dc=example,dc=com\" "
      "type=refreshOnly interval=00:00:00:01 retry=\"1 +\"\n";
  ASSERT_TRUE(server->Start(vds_test::UserSchema() + "serverID 2\n" + Database(line)))
      << server->log();
  // Longer than the interval of one second, so a run at startup or after the first interval would
  // have shown in the log by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Shows that the line was read and taken, so that the missing run below is not just the result
  // of an ignored directive.
  EXPECT_THAT(server->log(), HasSubstr("successfully added syncrepl rid=001"));
  EXPECT_EQ(server->log().find("=>do_syncrepl"), std::string::npos);
  // Not a shadow: the database takes writes of its own.
  auto writer = Connect(server.get());
  EXPECT_EQ(writer->Add(kBase, {{"objectClass", "domain"}, {"dc", "example"}}), 0);
  writer.reset();
  EXPECT_EQ(server->Stop(), 0);
}

// Nothing needs to listen at the port, since the test reads the configuration and no replicated
// entry.
TEST_F(Replication, DirectiveIsWrittenBackInTheConfigurationTree) {
  const int port = vds_test::FreeLoopbackPort();
  // The config database comes first and gets a rootpw, without which the session below could not
  // bind as cn=config.
  auto server = Start("database config\nrootpw secret\n" +
                      ConsumerConfig(port, " retry=\"60 10 300 +\" sizelimit=5"));
  Session config(server->ldap_url(), "cn=config", "secret");
  ASSERT_TRUE(config.ok());
  const auto values = config.Values("vdcDatabase={1}kvt,cn=config", "vdcSyncrepl");
  ASSERT_EQ(values.size(), 1u);
  const std::string &v = values[0];
  // The parts are looked for one by one, so the test does not depend on their order in the value,
  // apart from the words that share a string.
  EXPECT_THAT(v, HasSubstr("rid=001 provider=ldap://127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(v, HasSubstr("searchbase=\"dc=example,dc=com\""));
  EXPECT_THAT(v, HasSubstr("type=refreshOnly interval=00:00:00:01"));
  EXPECT_THAT(v, HasSubstr("retry=\"60 10 300 +\""));
  EXPECT_THAT(v, HasSubstr("sizelimit=5"));
  EXPECT_THAT(v, HasSubstr("binddn=\"cn=admin,dc=example,dc=com\""));
  EXPECT_EQ(server->Stop(), 0) << server->log();
}

// The directive is removed while a refresh is likely still running. Afterwards the consumer must
// not run again, must accept local writes and must still stop normally.
TEST_F(Replication, ConsumerDeletedDuringItsRefreshStopsAndFreesItself) {
  auto provider = Start(ProviderConfig());
  auto writer = Connect(provider.get());
  // Many more entries than in the other tests, to leave time for the bind, the read and the delete
  // below while the refresh is under way.
  Fill(writer.get(), 1500);
  auto consumer = Start("database config\nrootpw secret\n" + ConsumerConfig(provider->port()));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the first entries, the sign that the refresh has begun.
  while (Read(consumer.get()).empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string db = "vdcDatabase={1}kvt,cn=config";
  {
    Session config(consumer->ldap_url(), "cn=config", "secret");
    ASSERT_TRUE(config.ok());
    // The delete names the value to remove, so the text is first read back in the form the server
    // holds it.
    const auto values = config.Values(db, "vdcSyncrepl");
    ASSERT_EQ(values.size(), 1u);
    ASSERT_EQ(config.DeleteValues(db, "vdcSyncrepl", values), 0) << consumer->log();
    // The deletion shows at once in the configuration tree, whether or not the running refresh has
    // ended.
    EXPECT_TRUE(config.Values(db, "vdcSyncrepl").empty());
  }
  // No run follows (the interval is a second): a later entry stays on the provider, and the
  // database, no longer a shadow, takes writes of its own.
  const std::string late = "ou=late," + std::string(kBase);
  // Added after the directive is gone, so it could reach the consumer only through a run that
  // should no longer take place.
  ASSERT_EQ(writer->Add(late, {{"objectClass", "organizationalUnit"}, {"ou", "late"}}), 0);
  // Three intervals long, so a run that was still scheduled would have had time to fetch the
  // entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Read(consumer.get()).count(late), 0u) << consumer->log();
  auto local = Connect(consumer.get());
  EXPECT_EQ(local->Add("ou=local," + std::string(kBase),
                       {{"objectClass", "organizationalUnit"}, {"ou", "local"}}),
            0);
  local.reset();
  writer.reset();
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

// Accepted forms of the directive's words and the text each is written back as.
struct WriteBackCase {
  // Becomes the test's name through CaseName.
  const char *name;
  // Put at the end of the syncrepl line, after rid, provider and searchbase.
  const char *words;
  // Each begins with a space, so that it matches from the start of a word in the value.
  const char *written;  // part of the vdcSyncrepl value
};

class SyncreplWriteBack : public ::testing::TestWithParam<WriteBackCase> {};

// Each case starts its own server with one directive and reads it back through cn=config, so the
// cases do not affect each other.
TEST_P(SyncreplWriteBack, ReadsBackFromTheConfigurationTree) {
  vds_test::VdsdServer server(kProgram);
  ::mkdir((server.dir() + "/db").c_str(), 0700);
  // Nothing listens at the provider's port: the consumer fails once and waits an hour.
  const std::string line = "syncrepl rid=001 provider=ldap://127.0.0.1:" +
                           std::to_string(vds_test::FreeLoopbackPort()) +
                           " searchbase=\"dc=example,dc=com\" " + GetParam().words + "\n";
  ASSERT_TRUE(server.Start("database config\nrootpw secret\n" + vds_test::UserSchema() +
                           "serverID 2\n" + Database(line)))
      << server.log();
  {
    // The inner block ends the session before the server is stopped.
    Session config(server.ldap_url(), "cn=config", "secret");
    ASSERT_TRUE(config.ok());
    const auto values = config.Values("vdcDatabase={1}kvt,cn=config", "vdcSyncrepl");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_THAT(values[0], HasSubstr(GetParam().written));
  }
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Intervals are added up and written as dd:hh:mm:ss. For 00:24:60:60 that is 86400 + 3600 + 60 =
// 90060 seconds, or 01:01:01:00, and 90 becomes 00:00:01:30. With no interval given, refreshOnly
// gets one day. For refreshAndPersist the type is directly followed by retry, so the given
// interval is dropped. In a retry list a comma counts as a space, and whatever follows the plus is
// left out. Scope words come back in one spelling each: subord and children both become
// subordinate.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncreplWriteBack,
    ::testing::Values(
        WriteBackCase{"interval_one_day", "interval=01:00:00:00", " interval=01:00:00:00"},
        WriteBackCase{"interval_largest_parts", "interval=00:24:60:60", " interval=01:01:01:00"},
        WriteBackCase{"interval_seconds", "interval=90", " interval=00:00:01:30"},
        WriteBackCase{"interval_units", "interval=1h30m", " interval=00:01:30:00"},
        WriteBackCase{"interval_default", "type=refreshOnly", " interval=01:00:00:00"},
        WriteBackCase{"persist_writes_no_interval", "type=refreshAndPersist interval=00:01:00:00",
                      " type=refreshAndPersist retry=undefined"},
        WriteBackCase{"retry_undefined", "retry=undefined", " retry=undefined"},
        WriteBackCase{"retry_commas", "retry=\"5 2,30 +\"", " retry=\"5 2 30 +\""},
        WriteBackCase{"retry_plus_ends_the_list", "retry=\"5 +,30 2\"", " retry=\"5 +\""},
        WriteBackCase{"retry_without_plus", "retry=\"60 1\"", " retry=\"60 1\""},
        WriteBackCase{"scope_base", "scope=base", " scope=base"},
        WriteBackCase{"scope_onelevel", "scope=onelevel", " scope=one"},
        WriteBackCase{"scope_subtree", "scope=subtree", " scope=sub"},
        WriteBackCase{"scope_subord", "scope=subord", " scope=subordinate"},
        WriteBackCase{"scope_children", "scope=children", " scope=subordinate"},
        WriteBackCase{"schemachecking_yes", "schemachecking=yes", " schemachecking=on"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

// The refusals of the directive, as a table.
struct DirectiveCase {
  const char *name;
  // The whole directive without its newline, which the test adds.
  const char *line;
  // Looked for anywhere in the log, so a case may give just a part of the text, as interval_days
  // does.
  const char *message;
};

class SyncreplDirective : public ::testing::TestWithParam<DirectiveCase> {};

// The server has to end by itself with a nonzero status, so RunToExit is used in place of Start.
// The message check then ties the refusal to the fault meant by the case.
TEST_P(SyncreplDirective, IsRefusedWithItsText) {
  vds_test::VdsdServer server(kProgram);
  ::mkdir((server.dir() + "/db").c_str(), 0700);
  const std::string config = vds_test::UserSchema() + "serverID 2\n" +
                             Database(std::string(GetParam().line) + "\n");
  EXPECT_NE(server.RunToExit(config), 0);
  EXPECT_THAT(server.log(), HasSubstr(GetParam().message));
}

// Apart from the fault under test each line is well formed, so no other error can come first. The
// limits sit next to accepted values: 1000 is the first rid past 999, and hour 25 fails where the
// table above accepts 24. Retry lists are read in pairs of interval and count: "60 10 300" leaves
// 300 without a count, and "60 0" has a count of zero. The base dc=other lies outside the
// database's dc=example,dc=com.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncreplDirective,
    ::testing::Values(
        DirectiveCase{"missing_rid",
                      "syncrepl provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com",
                      "Error: Malformed \"syncrepl\" line in vdsd config file, missing rid"},
        DirectiveCase{"rid_1000",
                      "syncrepl rid=1000 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com",
                      "Error: parse_syncrepl_line: syncrepl id 1000 is out of range [0..999]"},
        DirectiveCase{"rid_not_a_number",
                      "syncrepl rid=one provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com",
                      "Error: parse_syncrepl_line: unable to parse syncrepl id \"one\""},
        DirectiveCase{"interval_hours",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "interval=00:25:00:00",
                      "Error: parse_syncrepl_line: invalid interval \"00:25:00:00\", unable to "
                      "parse hours"},
        DirectiveCase{"interval_days",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "interval=x:01:00:00",
                      "unable to parse days"},
        DirectiveCase{"retry_incomplete",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "retry=\"60 10 300\"",
                      "Error: incomplete syncrepl retry list"},
        DirectiveCase{"retry_number",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "retry=\"60 0\"",
                      "Error: invalid initial retry number \"0\" (#0)"},
        DirectiveCase{"scope_word",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "scope=deep",
                      "Error: parse_syncrepl_line: unknown scope \"deep\""},
        DirectiveCase{"type_word",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=example,dc=com "
                      "type=sometimes",
                      "Error: parse_syncrepl_line: unknown sync type \"sometimes\""},
        DirectiveCase{"base_outside",
                      "syncrepl rid=1 provider=ldap://127.0.0.1:1 searchbase=dc=other",
                      "Base DN \"dc=other\" is not within the database naming context"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

}  // namespace
