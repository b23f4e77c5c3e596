// Delta-sync between two real vdsd processes on loopback. The provider serves a data database
// and a change log (both with the syncprov overlay); since the server writes no change log of
// its own, the log is a fixture loaded with vdsadd, as are the data of both sides. The consumer
// starts from a cookie older than the log and replays the records in order; a record it cannot
// replay makes it refresh the data and read the log again afterwards (with strictrefresh it
// refuses clients until that refresh ends). In mirror mode replayed modifies are resolved
// against the consumer's own change log, row by row of the conflict table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database_lines.h"
#include "replication_fixture.h"
#include "run_program.h"
#include "sync_client.h"
#include "two_servers.h"
#include "user_schema.h"
#include "vdsd_server.h"

namespace {

using replication_test::Eventually;
using sync_test::Session;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Every test writes the state of both sides as LDIF text from a few small builders, loads it
// offline and then watches the running servers through LDAP reads and the consumer's log text.
// Small integers stand for CSNs and UUIDs, and the data, the change log and the start cookie share
// them, so a record numbered 3 in the log lines up with the entry it should leave behind. The
// provider has to start first, because its port goes into the consumer's config. The tests then
// wait by polling for a log line or a tree, and only afterwards check the details, since replay
// runs on its own timer in the other process.
const char kProgram[] = VDSD_PROGRAM_PATH;
using sync_test::kBase;
using sync_test::kRoot;
using sync_test::Tree;

// The data's schema and the change log's: records named by reqStart, with the accesslog names.
const std::string kSchema =
    std::string(vds_test::kUserAttributeTypes) + vds_test::kDomainClass +
    "attributetype ( 1.3.6.1.4.1.4203.666.90.1 NAME 'single' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.2 NAME 'reqStart' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.3 NAME 'reqType' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.4 NAME 'reqDN' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.5 NAME 'reqMod' EQUALITY octetStringMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.6 NAME 'reqNewRDN' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.7 NAME 'reqDeleteOldRDN' EQUALITY booleanMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.8 NAME 'reqNewSuperior' "
    "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.11 NAME 'changeNumber' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.12 NAME 'targetDN' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.13 NAME 'changeType' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.14 NAME 'changes' EQUALITY octetStringMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.15 NAME 'newRDN' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.16 NAME 'deleteOldRDN' EQUALITY booleanMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.90.102 NAME 'changeLogEntry' SUP top STRUCTURAL "
    "MUST ( changeNumber $ targetDN $ changeType ) MAY ( changes $ newRDN $ deleteOldRDN ) )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.90.17 NAME 'pointer' "
    "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n"
    "attributetype ( 2.5.4.10 NAME 'o' SUP name )\n"
    "objectclass ( 2.5.6.4 NAME 'organization' SUP top STRUCTURAL MUST o )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou "
    "MAY ( description $ seeAlso $ single $ pointer ) )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.90.100 NAME 'changeRecord' SUP top STRUCTURAL "
    "MUST ( reqStart $ reqType $ reqDN ) "
    "MAY ( reqMod $ reqNewRDN $ reqDeleteOldRDN $ reqNewSuperior ) )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.90.101 NAME 'logContainer' SUP top STRUCTURAL "
    "MUST cn )\n";

// The number goes into the zero-padded microseconds, so comparing two CSNs as text orders them
// like their numbers up to 999999: Csn(5) is 20200101000000.000005Z#000000#001#000000. The server
// id field is always 001, the provider's serverID, even for entries loaded on the consumer.
std::string Csn(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "20200101000000.%06dZ#000000#001#000000", n);
  return buf;
}

// The number fills the last group, so Uuid(4) ends in 000000000004. An entry that is renamed keeps
// its number: ou=b before the log and ou=c after it both use 2.
std::string Uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5a000000-0000-4000-8000-%012d", n);
  return buf;
}

using Lines = std::vector<std::string>;

// The blank line at the end closes the LDIF record, which is what lets callers join entries with a
// plain +. Parents must be joined before their children.
std::string Entry(const std::string &dn, const Lines &lines) {
  std::string out = "dn: " + dn + "\n";
  for (const std::string &l : lines) out += l + "\n";
  return out + "\n";
}

// The suffix entry; with a context CSN for a provider's data, which is where its refresh ends.
std::string Suffix(int csn, int context_csn = 0) {
  Lines lines = {"objectClass: domain", "dc: example", "entryUUID: " + Uuid(0),
                 "entryCSN: " + Csn(csn)};
  // Zero leaves contextCSN out. Consumers are loaded that way, so their starting point is the
  // cookie given on the command line with -c and not a value stored in the data.
  if (context_csn != 0) lines.push_back("contextCSN: " + Csn(context_csn));
  return Entry(kBase, lines);
}

std::string Unit(const std::string &rdn, int uuid, int csn, const Lines &more = {}) {
  // The ou value is cut from the RDN, so "ou=a" gives "ou: a" and the naming attribute matches the
  // DN. The function expects a single-valued ou RDN directly below the base.
  Lines lines = {"objectClass: organizationalUnit", "ou: " + rdn.substr(rdn.find('=') + 1),
                 "entryUUID: " + Uuid(uuid), "entryCSN: " + Csn(csn)};
  lines.insert(lines.end(), more.begin(), more.end());
  return Entry(rdn + "," + kBase, lines);
}

// The log's top entry, with the context CSN of its newest record.
std::string LogTop(int context_csn = 1) {
  // The contextCSN has to be that of the last record joined after this entry: a test that appends
  // a record with CSN 6 passes 6 here.
  return Entry("cn=log", {"objectClass: logContainer", "cn: log", "entryCSN: " + Csn(1),
                          "contextCSN: " + Csn(context_csn)});
}

// One change record of the log.
std::string Record(int start, const std::string &type, const std::string &target,
                   const Lines &mods, const std::string &csn, const Lines &more = {}) {
  // The CSN comes as finished text while start is a plain number, because the two need not agree:
  // a record may be number 2 in the log and carry CSN 3. Each item of mods is one reqMod value, an
  // attribute, an operator (:+ add, :- delete, := replace, :# increment) and a value.
  Lines lines = {"objectClass: changeRecord", "reqStart: " + std::to_string(start),
                 "reqType: " + type, "reqDN: " + target, "entryCSN: " + csn};
  for (const std::string &m : mods) lines.push_back("reqMod: " + m);
  lines.insert(lines.end(), more.begin(), more.end());
  return Entry("reqStart=" + std::to_string(start) + ",cn=log", lines);
}

// The record at the cookie the consumer starts from: the provider sees the cookie is covered.
std::string BaseRecord() { return Record(1, "modify", kBase, {}, Csn(1)); }

std::string Databases(const std::string &data_extra, const std::string &log_extra) {
  // Directives belong to the database declared before them, so each extra text must directly
  // follow its own database's lines. The log comes first, and the data's extra ends the config.
  return vds_test::DatabaseLines("kvt", "cn=log", "log") + log_extra +
         vds_test::DatabaseLines("kvt", kBase) + data_extra;
}

std::string ProviderConfig() {
  // Both databases get their own syncprov, because the consumer searches the log for replay and
  // the data for a refresh. Only the log skips the present phase: its records are a history, and
  // the absence of an old one says nothing about an entry.
  return std::string(kSchema) + "serverID 1\nsizelimit unlimited\n" +
         Databases("overlay syncprov\n",
                   "overlay syncprov\nsyncprov-nopresent TRUE\nsyncprov-reloadhint TRUE\n");
}

std::string ConsumerConfig(int provider_port, const std::string &more,
                           const std::string &after = "") {
  // The rid must match the one in the -c cookie, or the cookie would belong to another consumer.
  // The one-second interval makes each refreshOnly run follow soon after the last, so records
  // added while a test runs are picked up. Several tests replace exact pieces of this text
  // (syncdata, logfilter, searchbase), so its spelling and spacing are part of what they rely on;
  // more must begin with a space.
  const std::string line =
      "syncrepl rid=001 provider=ldap://127.0.0.1:" + std::to_string(provider_port) +
      " binddn=\"cn=admin,dc=example,dc=com\" credentials=secret bindmethod=simple"
      " searchbase=\"dc=example,dc=com\" logbase=\"cn=log\""
      " logfilter=\"(objectClass=changeRecord)\" syncdata=accesslog exattrs=seeAlso"
      " type=refreshOnly interval=00:00:00:01 retry=\"1 +\"" +
      more + "\n";
  // The further lines follow the syncrepl line inside the data database, where mirrormode belongs.
  // The consumer has a log database in every test, though only the mirror-mode tests load anything
  // into it.
  return std::string(kSchema) + "serverID 2\nsizelimit unlimited\n" + Databases(line + after, "");
}

// entryUUID and entryCSN are among the compared attributes, so an entry with the right values but
// a fresh identity or a locally made CSN does not count as replicated.
const std::vector<std::string> kCompared = {"entryUUID", "entryCSN", "description", "ou",
                                            "seeAlso", "single"};

// A connection that sends an anonymous bind and waits for its answer, bounded: whether the
// server answered.
bool Answers(int port) {
  // Any failure on the way, from the socket to a missing reply, gives false. The connect and the
  // reply each wait at most 1500 ms, so one call takes about three seconds at worst and can be
  // used inside a poll.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  // Connected within the bound: a muted listener may leave the handshake unanswered.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  // A non-blocking connect normally reports EINPROGRESS first; any other error is final and needs
  // no wait.
  if (!connected && errno == EINPROGRESS) {
    pollfd w{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // The socket also turns writable when the connect has failed, so poll alone proves nothing.
    // SO_ERROR tells a finished handshake from a refused one.
    connected = ::poll(&w, 1, 1500) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  if (connected) {
    const unsigned char bind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                  0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
    if (::send(fd, bind, sizeof bind, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bind)) {
      pollfd p{fd, POLLIN, 0};
      unsigned char byte = 0;
      // A server that closes the connection makes the socket readable too, but then recv returns 0
      // bytes. Requiring one byte of the expected value keeps a close from passing as an answer.
      answered = ::poll(&p, 1, 1500) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == 0x30;
    }
  }
  ::close(fd);
  return answered;
}

// Start does the whole setup of one server, and the static helpers read it back. Tests hold the
// returned servers themselves and end with Stop on both, expecting exit status 0, so a server that
// dies or shuts down badly fails the test even if its data was right.
class DeltaSync : public ::testing::Test {
 protected:
  // A server whose two databases are loaded with vdsadd before it starts.
  std::unique_ptr<vds_test::VdsdServer> Start(const std::string &config, const std::string &data,
                                              const std::string &log,
                                              const std::vector<std::string> &args = {},
                                              const std::string &data_suffix = kBase) {
    // The server object is made before anything else because its directory is needed for the
    // databases, the load config and the LDIF file. Both database directories must exist before
    // vdsadd opens them.
    auto server = std::make_unique<vds_test::VdsdServer>(kProgram);
    // The replication steps are logged at the sync level.
    server->set_debug("16384");
    ::mkdir((server->dir() + "/db").c_str(), 0700);
    ::mkdir((server->dir() + "/log").c_str(), 0700);
    std::string text = config;
    // vdsadd reads load.conf as it is, so the %DIR% placeholders are filled in here, while the
    // server below is handed the config with the placeholders still in it. The loop ends when none
    // is left.
    for (std::size_t at; (at = text.find("%DIR%")) != std::string::npos;)
      text.replace(at, 5, server->dir());
    const std::string conf = server->dir() + "/load.conf";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // vdsadd reads it. Giving the stream a name would leave it open, and perhaps unflushed, during
    // the load.
    std::ofstream(conf) << text;
    // The loading has to be done before the server starts, as vdsadd writes the database files
    // directly. An empty log is skipped, which is how consumers outside mirror mode are started.
    Load(server.get(), conf, data_suffix, data);
    if (!log.empty()) Load(server.get(), conf, "cn=log", log);
    EXPECT_TRUE(server->Start(config, args)) << server->log();
    return server;
  }
  // It returns void because ASSERT_EQ needs that; Start, which returns a server, can use only
  // EXPECT. The LDIF file is overwritten by the second load, which is fine since vdsadd has ended
  // by then. The suffix after -b picks one of the config's two databases.
  static void Load(vds_test::VdsdServer *server, const std::string &conf,
                   const std::string &suffix, const std::string &ldif) {
    const std::string file = server->dir() + "/load.ldif";
    std::ofstream(file) << ldif;
    const vds_test::Ran ran = vds_test::RunProgram(kProgram, "vdsadd",
                                                   {"-f", conf, "-b", suffix, "-l", file});
    ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
  }
  static Tree Read(vds_test::VdsdServer *s) { return sync_test::ReadTree(s->ldap_url(), kCompared); }
  static std::vector<std::string> ContextCsn(vds_test::VdsdServer *s) {
    return sync_test::ReadContextCsn(s->ldap_url());
  }
  // The provider's tree without what the consumer excludes.
  static Tree Expected(vds_test::VdsdServer *provider) {
    Tree t = Read(provider);
    // The consumer's exattrs drops seeAlso, so it is taken out of the provider's side. It stays in
    // kCompared, and a consumer that stored it would therefore differ from this tree.
    for (auto &[dn, attrs] : t) attrs.erase("seeAlso");
    return t;
  }
  static bool Converges(vds_test::VdsdServer *provider, vds_test::VdsdServer *consumer) {
    // The tree and the contextCSN must both match in the same round. Equal entries alone would not
    // show that the consumer has recorded how far it got, which decides where its next run starts.
    return Eventually([&] {
      return Read(consumer) == Expected(provider) &&
             ContextCsn(consumer) == ContextCsn(provider);
    });
  }
  static bool Logged(vds_test::VdsdServer *s, const std::string &text) {
    // The search covers the whole log since the server's start, so the text must be one that
    // cannot have appeared earlier for another reason.
    return Eventually([&] { return s->log().find(text) != std::string::npos; });
  }

  // The consumer's state before the log, the provider's after it, and the log between them:
  // an add (with an excluded attribute and entryDN in its details), a modify whose details
  // group by attribute and operation, a rename with its own details, a delete.
  static std::string Before() {
    // Each entry has one fate in the log: ou=a is modified, ou=b renamed, ou=gone deleted. All
    // carry CSN 1, the CSN of the start cookie, so the state is exactly what a consumer with that
    // cookie would hold.
    return Suffix(1) + Unit("ou=a", 1, 1, {"description: d1"}) + Unit("ou=b", 2, 1) +
           Unit("ou=gone", 3, 1);
  }
  static std::string After(int a_csn = 3, const Lines &a_more = {}) {
    Lines a = {"description: x", "description: y"};
    a.insert(a.end(), a_more.begin(), a_more.end());
    // The context CSN is at least 5 because the newest change of Log is the delete with CSN 5, and
    // no remaining entry carries it. With the default a_csn of 3 it is 5; with 6, for a sixth
    // record on ou=a, it is 6.
    return Suffix(1, a_csn > 5 ? a_csn : 5) + Unit("ou=a", 1, a_csn, a) + Unit("ou=new", 4, 2, {"seeAlso: cn=x"}) +
           Unit("ou=c", 2, 4, {"description: renamed"});
  }
  static std::string Log(int context_csn = 5) {
    // Traced from Before: record 3 turns ou=a's d1 into x and y, and record 4 turns ou=b into ou=c
    // with a new description. The entryCSN lines in the details give the consumer's entries the
    // provider's CSNs, without which Converges could not hold.
    const std::string a = std::string("ou=a,") + kBase;
    return LogTop(context_csn) + BaseRecord() +
           Record(2, "add", std::string("ou=new,") + kBase,
                  {"objectClass:+ organizationalUnit", "ou:+ new", "seeAlso:+ cn=x",
                   "entryDN:+ ou=new,dc=example,dc=com", "entryUUID:+ " + Uuid(4),
                   "entryCSN:+ " + Csn(2)},
                  Csn(2)) +
           Record(3, "modify", a,
                  {"description:+ x", "description:+ y", "description:- d1",
                   "entryCSN:= " + Csn(3)},
                  Csn(3)) +
           Record(4, "modrdn", std::string("ou=b,") + kBase,
                  {"description:= renamed", "entryCSN:= " + Csn(4)}, Csn(4),
                  {"reqNewRDN: ou=c", "reqDeleteOldRDN: TRUE"}) +
           Record(5, "delete", std::string("ou=gone,") + kBase, {}, Csn(5));
  }
};

TEST_F(DeltaSync, RecordsReplayInOrderFromTheChangeLog) {
  auto provider = Start(ProviderConfig(), After(), Log());
  auto consumer = Start(ConsumerConfig(provider->port(), ""), Before(), "",
                        {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Converges(provider.get(), consumer.get()))
      << consumer->log() << "\n--- provider\n" << provider->log();
  const std::string log = consumer->log();
  // Replayed, not refreshed: each record came as its own write, in the log's order.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("switching to REFRESH")));
  const std::size_t add = log.find("be_add ou=new"), mod = log.find("be_modify ou=a"),
                    ren = log.find("be_modrdn ou=b"), del = log.find("be_delete ou=gone");
  ASSERT_NE(add, std::string::npos) << log;
  ASSERT_NE(del, std::string::npos) << log;
  // npos is the largest possible position, so once the delete is known to be found, the chain add
  // < mod < ren < del also proves that the modify and the rename were logged.
  EXPECT_LT(add, mod);
  EXPECT_LT(mod, ren);
  EXPECT_LT(ren, del);
  const Tree got = Read(consumer.get());
  EXPECT_THAT(got.at(std::string("ou=a,") + kBase).at("description"),
              UnorderedElementsAre("x", "y"));
  // ou=new was sent with a seeAlso in its details, so this checks that the exclusion works on
  // replayed records too. The single ou value of ou=c below shows that deleteOldRDN removed b.
  EXPECT_EQ(got.at(std::string("ou=new,") + kBase).count("seeAlso"), 0u);
  EXPECT_THAT(got.at(std::string("ou=c,") + kBase).at("ou"), ElementsAre("c"));
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

TEST_F(DeltaSync, ChangelogFormatReplaysRecordsWithoutDetailsAndRefreshesForOneWithDetails) {
  // The same kind of record as Record builds, but with the changelog attribute names. The number
  // names the record and csn dates it separately, so record 4 can carry CSN 6, the log's context
  // CSN.
  const auto record = [](int number, const std::string &type, const std::string &target,
                         const Lines &more, int csn) {
    Lines lines = {"objectClass: changeLogEntry", "changeNumber: " + std::to_string(number),
                   "changeType: " + type, "targetDN: " + target, "entryCSN: " + Csn(csn)};
    lines.insert(lines.end(), more.begin(), more.end());
    return Entry("changeNumber=" + std::to_string(number) + ",cn=log", lines);
  };
  const std::string log =
      LogTop(6) + record(1, "modify", kBase, {}, 1) +
      record(2, "delete", std::string("ou=gone,") + kBase, {}, 2) +
      record(3, "modrdn", std::string("ou=b,") + kBase,
             {"newRDN: ou=c", "deleteOldRDN: TRUE"}, 3) +
      record(4, "modify", std::string("ou=a,") + kBase, {"changes: description:+ x"}, 6);
  // This is the state after all four records, which the refresh delivers. ou=a holds d1 and x,
  // although the record that added x is the one the consumer cannot replay.
  auto provider =
      Start(ProviderConfig(),
            Suffix(1, 6) + Unit("ou=a", 1, 6, {"description: d1", "description: x"}) +
                Unit("ou=c", 2, 3),
            log);
  std::string config = ConsumerConfig(provider->port(), "");
  // The lengths 18 and 26 are those of the replaced texts. If ConsumerConfig is reworded and find
  // returns npos, replace throws out_of_range, so the test cannot silently go on with the
  // accesslog settings.
  config.replace(config.find("syncdata=accesslog"), 18, "syncdata=changelog");
  config.replace(config.find("(objectClass=changeRecord)"), 26, "(objectClass=changeLogEntry)");
  auto consumer = Start(config, Before(), "", {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Logged(consumer.get(),
                     "delta-sync lost sync on (changeNumber=4,cn=log), switching to REFRESH"))
      << consumer->log();
  const std::string log_text = consumer->log();
  const std::size_t del = log_text.find("be_delete ou=gone"), ren = log_text.find("be_modrdn ou=b"),
                    lost = log_text.find("lost sync on (changeNumber=4");
  ASSERT_NE(del, std::string::npos) << log_text;
  ASSERT_NE(ren, std::string::npos) << log_text;
  // The delete and the rename must come before the lost sync: the records without details were
  // replayed one by one, and only record 4 caused the refresh.
  EXPECT_LT(del, ren);
  EXPECT_LT(ren, lost);
  EXPECT_TRUE(Eventually([&] {
    const Tree t = Read(consumer.get());
    const std::string a = std::string("ou=a,") + kBase;
    // The counts come before each at(), which would throw on a missing key. The poll may well read
    // the tree while the refresh is still under way.
    return t.count(a) != 0 && t.at(a).count("description") != 0 &&
           t.at(a).at("description").size() == 2 && t.count(std::string("ou=c,") + kBase) != 0;
  })) << consumer->log();
  EXPECT_EQ(Read(consumer.get()).count(std::string("ou=gone,") + kBase), 0u);
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

TEST_F(DeltaSync, SuffixMassageRewritesTheRecordsDns) {
  // The consumer keeps the provider's dc=example,dc=com as o=copy.
  const std::string ex = std::string(",") + kBase;
  // DNs occur in four places that need rewriting: the record's target, a DN-valued attribute in
  // the details, the new superior, and the suffix of the target in the rename.
  const std::string log =
      LogTop(3) + BaseRecord() +
      Record(2, "modify", "ou=a" + ex, {"description:+ x", "pointer:+ ou=b" + ex}, Csn(2)) +
      Record(3, "modrdn", "ou=b" + ex, {}, Csn(3),
             {"reqNewRDN: ou=c", "reqDeleteOldRDN: TRUE", "reqNewSuperior: ou=a" + ex});
  // The provider's data is only the suffix entry, without ou=a or ou=b. The expected entries can
  // therefore come only from replaying the log onto the consumer's copy, not from a refresh.
  auto provider = Start(ProviderConfig(), Suffix(1, 3), log);
  std::string config = ConsumerConfig(provider->port(), " suffixmassage=\"o=copy\"");
  const std::string data_db = "suffix dc=example,dc=com\ndirectory %DIR%/db\n"
                              "rootdn cn=admin,dc=example,dc=com\n";
  // The data database is moved to o=copy with a rootdn below it. The searched text must equal what
  // DatabaseLines writes, line for line, or replace throws.
  config.replace(config.find(data_db), data_db.size(),
                 "suffix o=copy\ndirectory %DIR%/db\nrootdn cn=admin,o=copy\n");
  // These entries are written out by hand because Suffix and Unit always build DNs below the
  // provider's base.
  const std::string copy_data =
      Entry("o=copy", {"objectClass: organization", "o: copy", "entryCSN: " + Csn(1)}) +
      Entry("ou=a,o=copy", {"objectClass: organizationalUnit", "ou: a", "entryCSN: " + Csn(1)}) +
      Entry("ou=b,o=copy", {"objectClass: organizationalUnit", "ou: b", "entryCSN: " + Csn(1)});
  auto consumer = Start(config, copy_data, "", {"-c", "rid=001,csn=" + Csn(1)}, "o=copy");
  const auto read = [&] {
    // It binds as the rootdn set above for o=copy. A session that fails gives an empty tree, so
    // the poll below simply tries again.
    Session session(consumer->ldap_url(), "cn=admin,o=copy", "secret");
    return session.ok() ? session.Subtree("o=copy", {"description", "pointer"}) : Tree{};
  };
  // The rename is the last record and replay keeps the log's order, so once its result is visible
  // the modify of ou=a has been applied too.
  EXPECT_TRUE(Eventually([&] { return read().count("ou=c,ou=a,o=copy") == 1; })) << consumer->log();
  const Tree got = read();
  ASSERT_EQ(got.count("ou=a,o=copy"), 1u);
  EXPECT_THAT(got.at("ou=a,o=copy").at("description"), ElementsAre("x"));
  // The value is rewritten from ou=b,dc=example,dc=com to ou=b,o=copy and then left alone: the
  // later rename of that entry to ou=c does not change it.
  EXPECT_THAT(got.at("ou=a,o=copy").at("pointer"), ElementsAre("ou=b,o=copy"));
  EXPECT_EQ(got.count("ou=b,o=copy"), 0u);
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

TEST_F(DeltaSync, UndefinedAttributeFallsBackToARefreshAndTheLogIsReadAgain) {
  const std::string a = std::string("ou=a,") + kBase;
  // Records 2 to 5 can be replayed and record 6 cannot, so the consumer is already part of the way
  // through when it loses sync. The provider's ou=a carries CSN 6 and the value z, which then
  // reach the consumer by the refresh.
  const std::string log =
      Log(6) + Record(6, "modify", a, {"description:+ z", "undefinedThing:+ v"}, Csn(6));
  auto provider = Start(ProviderConfig(), After(6, {"description: z"}), log);
  auto consumer = Start(ConsumerConfig(provider->port(), ""), Before(), "",
                        {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Converges(provider.get(), consumer.get())) << consumer->log();
  EXPECT_THAT(consumer->log(), HasSubstr("syncrepl_accesslog_mods: rid=001 Invalid attribute "
                                         "undefinedThing:+ v"));
  EXPECT_THAT(consumer->log(),
              HasSubstr("do_syncrep2: rid=001 delta-sync lost sync on (reqStart=6,cn=log), "
                        "switching to REFRESH"));
  // Back on the log: a record written after the refresh is replayed.
  Session writer(provider->ldap_url(), "cn=admin,cn=log", "secret");
  ASSERT_TRUE(writer.ok());
  // Only the log gets this change; the provider's own ou=a never holds "late". The value can thus
  // reach the consumer by replay alone, and the check below counts values instead of using
  // Converges, which would fail.
  ASSERT_EQ(writer.Add("reqStart=7,cn=log", {{"objectClass", "changeRecord"},
                                             {"reqStart", "7"},
                                             {"reqType", "modify"},
                                             {"reqDN", a},
                                             {"reqMod", "description:+ late"}}),
            0);
  EXPECT_TRUE(Eventually([&] {
    const Tree t = Read(consumer.get());
    auto it = t.find(a);
    // Four values are x and y from record 3, z from the refresh and "late" from the new record.
    return it != t.end() && it->second.count("description") != 0 &&
           it->second.at("description").size() == 4;
  })) << consumer->log();
  EXPECT_THAT(Read(consumer.get()).at(a).at("description"),
              UnorderedElementsAre("x", "y", "z", "late"));
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

TEST_F(DeltaSync, StrictRefreshRefusesClientsUntilTheFallbackRefreshEnds) {
  // The refresh's base is missing on the provider, so the fallback refresh fails until it is
  // added; meanwhile the consumer serves no client.
  const std::string sub = std::string("ou=sub,") + kBase;
  const std::string log =
      LogTop(2) + BaseRecord() + Record(2, "modify", kBase, {"undefinedThing:+ v"}, Csn(2));
  auto provider = Start(ProviderConfig(), Suffix(2, 2), log);
  std::string config = ConsumerConfig(provider->port(), " strictrefresh");
  // The refresh now searches below ou=sub, which the provider lacks at first. The log search has
  // its own base and still works, so the consumer does reach the record it cannot replay.
  config.replace(config.find("searchbase=\"dc=example,dc=com\""), 30, "searchbase=\"" + sub + "\"");
  auto consumer = Start(config, Suffix(1) + Unit("ou=sub", 9, 1), "",
                        {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Logged(consumer.get(), "switching to REFRESH")) << consumer->log();
  // Waiting for result 32, noSuchObject, makes sure that a refresh has been tried and has failed.
  // The check that follows then falls between the loss of sync and a successful refresh.
  ASSERT_TRUE(Logged(consumer.get(), "LDAP_RES_SEARCH_RESULT (32)")) << consumer->log();
  EXPECT_FALSE(Answers(consumer->port()));

  Session writer(provider->ldap_url(), kRoot, "secret");
  ASSERT_TRUE(writer.ok());
  // With the base present, the next retry can finish its refresh, and that is what lets clients in
  // again.
  ASSERT_EQ(writer.Add(sub, {{"objectClass", "organizationalUnit"}, {"ou", "sub"}}), 0);
  Session log_writer(provider->ldap_url(), "cn=admin,cn=log", "secret");
  ASSERT_TRUE(log_writer.ok());
  ASSERT_EQ(log_writer.Add("reqStart=3,cn=log", {{"objectClass", "changeRecord"},
                                                 {"reqStart", "3"},
                                                 {"reqType", "modify"},
                                                 {"reqDN", sub},
                                                 {"reqMod", "description:+ s"}}),
            0);
  EXPECT_TRUE(Eventually([&] { return Answers(consumer->port()); })) << consumer->log();
  // The provider's ou=sub has no description, so the value can come only from record 3. Seeing it
  // shows that the consumer went back to the log after the refresh.
  EXPECT_TRUE(Eventually([&] {
    const Tree t = Read(consumer.get());
    return t.count(sub) != 0 && t.at(sub).count("description") != 0;
  })) << consumer->log();
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

// Mirror mode: the consumer's entries may be newer than a replayed change. Each row is one
// entry: its state on the consumer (values, and an entryCSN older than (1), equal to (3) or newer
// than (5) the replayed change's), the newer change the consumer's own log holds for it, the
// change replayed from the provider's log, and what the entry holds afterwards.
struct ConflictRow {
  // The name appears in the failure trace, as one test runs all the rows.
  const char *name;
  std::string rdn;
  Lines local;          // attribute lines of the consumer's entry
  // A code, not a number for Csn: 1 is older than the replayed change, 3 the same, and any other
  // value, written 5, newer. The test's csn_of turns it into a real CSN, and csn_after uses the
  // same codes.
  int local_csn;
  // Empty means that the consumer's log gets no record for this entry, as in the rows whose entry
  // is not newer than the change.
  Lines newer;          // details of a newer change in the consumer's log (entryCSN 5)
  Lines replayed;       // details of the replayed change
  std::vector<std::string> description;  // afterwards
  std::vector<std::string> single;
  int csn_after;
};

// In r3 the entry holds p and y, and y was added by a newer change; the older replace with x and y
// then takes nothing away and only brings x, giving p, y and x. The row ou=q*(1) must stay last,
// because the test waits for its be_modify line as the sign that replay has come to the end. Each
// rdn has to start with "ou=", which the test cuts off by length.
const std::vector<ConflictRow> kConflictRows = {
    {"newer_change_applied_tolerantly", "ou=r1", {"description: a", "single: old"}, 1, {},
     {"description:- absent", "single:+ new"}, {"a"}, {"new"}, 3},
    {"equal_change_dropped", "ou=r2", {"description: a"}, 3, {}, {"description:+ b"}, {"a"}, {}, 3},
    {"older_replace_keeps_a_newer_add", "ou=r3", {"description: p", "description: y"}, 5,
     {"description:+ y"}, {"description:= x", "description:= y"}, {"p", "y", "x"}, {}, 5},
    {"older_single_valued_add_dropped_after_a_newer_add", "ou=r4", {"single: newer"}, 5,
     {"single:+ newer"}, {"single:+ older"}, {}, {"newer"}, 5},
    {"older_delete_of_a_value_deleted_since_dropped", "ou=r5", {"description: a"}, 5,
     {"description:- b"}, {"description:- b"}, {"a"}, {}, 5},
    {"older_whole_delete_after_newer_value_delete_is_soft", "ou=r6",
     {"description: a", "description: c"}, 5, {"description:- b"}, {"description:-"}, {}, {}, 5},
    {"older_change_after_newer_replace_dropped", "ou=r7", {"description: n"}, 5,
     {"description:= n"}, {"description:= o"}, {"n"}, {}, 5},
    {"older_value_delete_keeps_a_value_added_since", "ou=r8",
     {"description: a", "description: b"}, 5, {"description:+ b"},
     {"description:- a", "description:- b"}, {"b"}, {}, 5},
    {"older_add_kept_after_a_newer_increment", "ou=r9", {"description: a"}, 5,
     {"description:# 1"}, {"description:+ k"}, {"a", "k"}, {}, 5},
    // The DN holds "*", "(" and ")": the scan finds this entry's own newer replace, and only it.
    {"dn_with_filter_characters_finds_its_own_newer_change", "ou=q*(1)", {"description: n"}, 5,
     {"description:= n"}, {"description:= o"}, {"n"}, {}, 5},
};

TEST_F(DeltaSync, MirrorModeResolvesReplayedModifiesByTheConflictTable) {
  // Row i's change has the CSN 100 + i; a row's "older" entry has CSN 1, its "equal" one the
  // change's, its "newer" one 500, like the newer changes of the consumer's log.
  const int rows = static_cast<int>(kConflictRows.size());
  // For row r2, index 1, the codes 1, 3 and 5 give Csn(1), Csn(101) and Csn(500). The scheme holds
  // as long as 100 + i stays below 500, so for up to 400 rows.
  const auto csn_of = [](int code, int i) {
    return code == 1 ? Csn(1) : code == 3 ? Csn(100 + i) : Csn(500);
  };
  std::string consumer_data = Suffix(1), consumer_log = LogTop(500),
              provider_log = LogTop(100 + rows - 1) + BaseRecord();
  for (int i = 0; i < rows; ++i) {
    const ConflictRow &row = kConflictRows[i];
    const std::string dn = row.rdn + "," + kBase;
    Lines lines = {"objectClass: organizationalUnit", "ou: " + row.rdn.substr(3),
                   "entryUUID: " + Uuid(10 + i), "entryCSN: " + csn_of(row.local_csn, i)};
    lines.insert(lines.end(), row.local.begin(), row.local.end());
    consumer_data += Entry(dn, lines);
    // All newer changes share CSN 500, so only the DN tells the consumer's records apart. A scan
    // that matched another row's record would resolve the conflict against the wrong details.
    if (!row.newer.empty()) consumer_log += Record(2 + i, "modify", dn, row.newer, Csn(500));
    Lines replayed = row.replayed;
    // The change's CSN stands in the details as well as on the record. A row that ends with code 3
    // shows it on the entry: r1 goes from Csn(1) to Csn(100).
    replayed.push_back("entryCSN:= " + Csn(100 + i));
    provider_log += Record(2 + i, "modify", dn, replayed, Csn(100 + i));
  }
  // The provider's data has none of the rows' entries, so the results below depend on the log and
  // the consumer's own state only. With ten rows its context CSN is Csn(109).
  auto provider = Start(ProviderConfig(), Suffix(1, 100 + rows - 1), provider_log);
  auto consumer = Start(ConsumerConfig(provider->port(), "", "mirrormode on\n"), consumer_data,
                        consumer_log, {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Eventually([&] {
    return consumer->log().find("be_modify ou=q*(1)") != std::string::npos;
  })) << consumer->log() << "\n--- provider\n" << provider->log();
  // The consumer's contextCSN must be Csn(109), the last replayed change, and not 500, although
  // most of its entries and its own log carry that newer CSN. Dropped changes have to advance it
  // too, or they would be replayed again.
  EXPECT_TRUE(Eventually([&] {
    return ContextCsn(consumer.get()) == std::vector<std::string>{Csn(100 + rows - 1)};
  })) << consumer->log();
  EXPECT_THAT(consumer->log(), ::testing::Not(HasSubstr("switching to REFRESH")));
  const Tree got = Read(consumer.get());
  for (int i = 0; i < rows; ++i) {
    const ConflictRow &row = kConflictRows[i];
    const std::string dn = row.rdn + "," + kBase;
    SCOPED_TRACE(row.name);
    ASSERT_EQ(got.count(dn), 1u);
    const auto &attrs = got.at(dn);
    const auto values = [&](const char *name) {
      // A missing attribute becomes an empty list, which matches the rows that expect no values,
      // such as description in r6 after the whole attribute was deleted.
      return attrs.count(name) != 0 ? attrs.at(name) : std::vector<std::string>{};
    };
    EXPECT_THAT(values("description"), ::testing::UnorderedElementsAreArray(row.description));
    EXPECT_THAT(values("single"), ::testing::UnorderedElementsAreArray(row.single));
    EXPECT_THAT(values("entryCSN"), ElementsAre(csn_of(row.csn_after, i)));
  }
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

TEST_F(DeltaSync, MirrorModeReplayOfAMissingEntryFallsBackToARefresh) {
  const std::string m = std::string("ou=m,") + kBase;
  const std::string provider_log =
      LogTop(3) + BaseRecord() +
      Record(2, "modify", m, {"description:+ v", "entryCSN:= " + Csn(3)}, Csn(3));
  auto provider = Start(ProviderConfig(), Suffix(1, 3) + Unit("ou=m", 7, 3, {"description: v"}),
                        provider_log);
  // The consumer lacks ou=m, and its own log holds only the top entry, so there is neither an
  // entry nor a newer change to resolve the modify against. It must not be dropped as if it had
  // lost a conflict.
  auto consumer = Start(ConsumerConfig(provider->port(), "", "mirrormode on\n"), Suffix(1),
                        LogTop(), {"-c", "rid=001,csn=" + Csn(1)});
  ASSERT_TRUE(Logged(consumer.get(), "delta-sync lost sync on (reqStart=2,cn=log)"))
      << consumer->log();
  // The record only adds a description and could not create the entry, so its presence shows that
  // the refresh brought it from the provider's data.
  EXPECT_TRUE(Eventually([&] { return Read(consumer.get()).count(m) == 1; })) << consumer->log();
  EXPECT_THAT(Read(consumer.get()).at(m).at("description"), ElementsAre("v"));
  EXPECT_EQ(consumer->Stop(), 0) << consumer->log();
  EXPECT_EQ(provider->Stop(), 0) << provider->log();
}

}  // namespace
