// The real vdsd with a kvt database that carries the syncprov overlay, asked for refresh and
// persist sync searches by a client on the project's library: every later write reaches an
// open search as an add, modify, delete or new cookie; a search ends with 4096 when its base
// goes, with 118 when cancelled; abandoned searches and writes leave the provider serving new
// searches; writes to one entry reach the search in the order they were applied; and the
// session log answers a consumer a little behind with one syncIdSet of deletions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "provider_fixture.h"
#include "vdsd/daemon/request_bytes.h"

namespace {

using sync_test::Session;
using sync_test::SyncAnswer;
using sync_test::SyncRequest;
using ::testing::ElementsAre;

using sync_test::kBase;
using sync_test::Person;

std::string Config(const std::string &overlay_lines = "") {
  return sync_test::ProviderConfig(1, overlay_lines);
}

// The answer holds a refresh-done message (refreshDelete or refreshPresent).
bool RefreshDone(const SyncAnswer &a) {
  return std::any_of(a.infos.begin(), a.infos.end(),
                     [](const sync_test::SyncInfo &i) { return i.tag == 0xa1 || i.tag == 0xa2; });
}

class PersistProvider : public sync_test::ProviderTest {
 protected:
  // The program ends cleanly: its sanitizers found nothing, no search was left behind.
  void TearDown() override {
    if (server_ == nullptr || !server_->running()) return;
    EXPECT_EQ(server_->Stop(), 0) << server_->log();
  }
  // Starts the provider with its tree of the given size: a session of its root.
  std::unique_ptr<Session> StartFilled(int people, const std::string &overlay_lines = "") {
    StartWith(Config(overlay_lines));
    auto s = Connect();
    Fill(s.get(), people);
    return s;
  }
  // Opens a refresh and persist search and reads it up to the end of its refresh.
  int Persist(Session *s, SyncAnswer *a, const std::string &filter = "(objectClass=*)",
              const std::string &base = kBase, const std::string &cookie = "rid=001") {
    SyncRequest r;
    r.mode = 3;
    r.with_cookie = true;
    r.cookie = cookie;
    r.filter = filter;
    r.base = base;
    const int msgid = s->Start(r);
    EXPECT_GT(msgid, 0);
    EXPECT_TRUE(s->ReadUntil(msgid, a, RefreshDone)) << server_->log();
    return msgid;
  }
  // Reads until the search has received n more entries than it held.
  static bool ReadEntries(Session *s, int msgid, SyncAnswer *a, std::size_t n) {
    const std::size_t want = a->entries.size() + n;
    return s->ReadUntil(msgid, a, [want](const SyncAnswer &x) { return x.entries.size() >= want; });
  }
  // The provider still serves: a new search registers (no write is left counted as in flight)
  // and is sent the next write.
  void ExpectNewSearchSeesTheNextWrite(Session *writer, const std::string &value) {
    auto late = Connect();
    SyncAnswer b;
    const int msgid = Persist(late.get(), &b);
    b.entries.clear();
    ASSERT_EQ(writer->Replace(Person(0), "description", value), 0);
    ASSERT_TRUE(ReadEntries(late.get(), msgid, &b, 1)) << server_->log();
    EXPECT_EQ(b.entries.back().descriptions, std::vector<std::string>{value});
  }
};

TEST_F(PersistProvider, RefreshThenEveryWriteArrivesWithItsState) {
  auto s = StartFilled(2);
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a);
  EXPECT_EQ(a.entries.size(), 4u);
  EXPECT_EQ(a.rc, -1) << "the search stays open";
  ASSERT_EQ(a.infos.size(), 1u);
  // A first refresh sends everything, so the consumer deletes what it did not get.
  EXPECT_EQ(a.infos[0].tag, 0xa1u);
  a.entries.clear();

  ASSERT_EQ(s->Replace(Person(0), "description", "one"), 0);
  ASSERT_EQ(AddUnit(s.get(), "p5", std::string("ou=people,") + kBase), 0);
  ASSERT_EQ(s->Delete(Person(1)), 0);
  ASSERT_EQ(s->Rename(Person(5), "ou=p6"), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), msgid, &a, 4)) << server_->log();
  EXPECT_THAT(a.states(), ElementsAre("2 " + Person(0), "1 " + Person(5), "3 " + Person(1),
                                      "2 " + Person(6)));
  // The delete carries the entry's name and UUID and no attribute.
  EXPECT_EQ(a.entries[2].attributes, 0);
  EXPECT_EQ(a.entries[2].uuid.size(), 16u);
  EXPECT_EQ(a.entries[0].descriptions, std::vector<std::string>{"one"});
  for (const auto &e : a.entries)
    EXPECT_THAT(e.cookie, ::testing::StartsWith("rid=001,sid=001,csn=")) << e.dn;
  EXPECT_EQ(a.rc, -1);
}

// How the refresh of a refresh and persist search ends, by the consumer's cookie.
struct RefreshEndCase {
  const char *name;
  int cookie;        // 0 none (rid only), 1 the provider's current one, 2 one write behind
  unsigned message;  // the refresh-done message
  bool with_cookie;  // it carries a cookie
  std::size_t entries;
  bool id_set;  // a present phase came first
};

class PersistRefreshEnd : public PersistProvider,
                          public ::testing::WithParamInterface<RefreshEndCase> {};

TEST_P(PersistRefreshEnd, SendsTheRefreshDoneMessageThenPersists) {
  const RefreshEndCase &c = GetParam();
  auto s = StartFilled(2);
  std::string cookie = "rid=001";
  if (c.cookie != 0) {
    SyncRequest r;
    r.with_cookie = true;
    r.cookie = "rid=001";
    const SyncAnswer full = s->Sync(r);
    cookie = "rid=001," + full.done_cookie.substr(full.done_cookie.find("csn="));
  }
  if (c.cookie == 2) {
    ASSERT_EQ(s->Replace(Person(1), "description", "behind"), 0);
  }
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a, "(objectClass=*)", kBase, cookie);
  ASSERT_FALSE(a.infos.empty());
  const auto &done = a.infos.back();
  EXPECT_EQ(done.tag, c.message);
  EXPECT_EQ(!done.cookie.empty(), c.with_cookie) << done.cookie;
  EXPECT_EQ(a.entries.size(), c.entries);
  EXPECT_EQ(a.count_infos(0xa3) > 0, c.id_set);
  EXPECT_EQ(a.rc, -1);
  // The persist phase follows in every case.
  a.entries.clear();
  ASSERT_EQ(s->Replace(Person(0), "description", "next"), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), msgid, &a, 1)) << server_->log();
  EXPECT_THAT(a.states(), ElementsAre("2 " + Person(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PersistRefreshEnd,
    ::testing::Values(RefreshEndCase{"no_cookie", 0, 0xa1, true, 4, false},
                      RefreshEndCase{"equal_cookie", 1, 0xa1, false, 0, false},
                      RefreshEndCase{"one_write_behind", 2, 0xa2, true, 1, true}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

// How an entry's match of the search's filter before and after a write decides what is sent.
struct MatchCase {
  const char *name;
  const char *before;  // description before the write, "" none
  const char *after;   // description written
  const char *sent;    // the state sent, or "cookie" for a new-cookie message
};

class FilterMatch : public PersistProvider, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FilterMatch, DecidesTheStateSent) {
  const MatchCase &c = GetParam();
  auto s = StartFilled(1);
  if (*c.before != '\0') {
    ASSERT_EQ(s->Replace(Person(0), "description", c.before), 0);
  }
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a, "(description=in*)");
  a.entries.clear();
  a.infos.clear();
  ASSERT_EQ(s->Replace(Person(0), "description", c.after), 0);
  ASSERT_TRUE(watcher->ReadUntil(msgid, &a, [](const SyncAnswer &x) {
    return !x.entries.empty() || !x.infos.empty();
  })) << server_->log();
  if (std::string(c.sent) == "cookie") {
    EXPECT_TRUE(a.entries.empty());
    ASSERT_EQ(a.infos.size(), 1u);
    EXPECT_EQ(a.infos[0].tag, 0x80u);
    EXPECT_THAT(a.infos[0].cookie, ::testing::StartsWith("rid=001,sid=001,csn="));
  } else {
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(std::to_string(a.entries[0].state), c.sent);
    EXPECT_EQ(a.entries[0].dn, Person(0));
  }

}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatch,
    ::testing::Values(MatchCase{"starts_matching", "", "in-1", "1"},
                      MatchCase{"keeps_matching", "in-1", "in-2", "2"},
                      MatchCase{"stops_matching", "in-1", "out", "3"},
                      MatchCase{"never_matches", "out-1", "out-2", "cookie"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(PersistProvider, RenameOutOfTheScopeIsADeleteAndIntoItAnAdd) {
  auto s = StartFilled(1);
  ASSERT_EQ(AddUnit(s.get(), "other"), 0);
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a, "(objectClass=*)", "ou=people,dc=example,dc=com");
  a.entries.clear();
  const std::string moved = std::string("ou=p0,ou=other,") + kBase;
  ASSERT_EQ(s->Move(Person(0), "ou=p0", std::string("ou=other,") + kBase), 0);
  ASSERT_EQ(s->Move(moved, "ou=p0", std::string("ou=people,") + kBase), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), msgid, &a, 2)) << server_->log();
  EXPECT_THAT(a.states(), ElementsAre("3 " + moved, "1 " + Person(0)));
}

TEST_F(PersistProvider, DeletingTheBaseEndsTheSearchWith4096) {
  auto s = StartFilled(1);
  ASSERT_EQ(AddUnit(s.get(), "gone"), 0);
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a, "(objectClass=*)", "ou=gone,dc=example,dc=com");
  a.entries.clear();
  ASSERT_EQ(s->Delete(std::string("ou=gone,") + kBase), 0);
  // The next write checks the base again.
  ASSERT_EQ(s->Replace(Person(0), "description", "later"), 0);
  watcher->ReadUntil(msgid, &a, [](const SyncAnswer &x) { return x.rc != -1; });
  EXPECT_EQ(a.rc, 4096);
  EXPECT_EQ(a.text, "search base has changed");
  // The delete of the base itself may still be queued when the search ends.
  EXPECT_THAT(a.states(), ::testing::Each(std::string("3 ou=gone,dc=example,dc=com")));
}

TEST_F(PersistProvider, MissingBaseFailsAtOnce) {
  auto s = StartFilled(0);
  SyncRequest r;
  r.mode = 3;
  r.base = "ou=nowhere,dc=example,dc=com";
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 32);
}

TEST_F(PersistProvider, CancelAnswersTheSearch118AndTheCancelItself) {
  auto s = StartFilled(1);
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a);
  // A change that arrives shows the search in its persist phase (a cancel in the instant between
  // the refresh-done message and the hand-over meets the refresh, which is then too late).
  a.entries.clear();
  ASSERT_EQ(s->Replace(Person(0), "description", "before"), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), msgid, &a, 1)) << server_->log();
  EXPECT_EQ(watcher->Cancel(msgid), 0);
  watcher->ReadUntil(msgid, &a, [](const SyncAnswer &x) { return x.rc != -1; });
  EXPECT_EQ(a.rc, 118);
  // The provider goes on serving writes and new searches.
  ASSERT_EQ(s->Replace(Person(0), "description", "after"), 0);
  SyncAnswer b;
  const int again = Persist(watcher.get(), &b);
  b.entries.clear();
  ASSERT_EQ(s->Replace(Person(0), "description", "again"), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), again, &b, 1));
  EXPECT_THAT(b.states(), ElementsAre("2 " + Person(0)));
}

// The watcher reads nothing while a change far larger than every buffer on its way is sent to
// it, so the queue task sending it holds the detached search when the abandon takes the search
// out of the list; the cancel that follows waits for the socket to move, and the watcher lets
// only a little of the change through until the cancel has ended, so the task still holds the
// search then. The cancel is answered; it used to wait, unanswered, on the copy the task frees.
TEST_F(PersistProvider, CancelAfterAbandonWhileAChangeIsBeingSentIsAnswered) {
  // Trace lines show when the abandon has been handled; the store takes the large value.
  StartWith(sync_test::ProviderConfig(1, "", "maxsize 268435456\n"), "257");
  auto s = Connect();
  Fill(s.get(), 1);
  auto watcher = Connect();
  // Fixed above the loopback segment size, so that reading opens the window at once.
  ASSERT_TRUE(watcher->LimitReceiveBuffer(256 * 1024));
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a);
  // Larger than the server's largest send buffer and the watcher's receive buffer together.
  ASSERT_EQ(s->Replace(Person(0), "description", std::string(8 * 1024 * 1024, 'x')), 0);
  // The abandon must find the task sending: the change's first bytes have reached the watcher.
  const int fd = watcher->Descriptor();
  ASSERT_GE(fd, 0);
  pollfd sending{fd, POLLIN, 0};
  ASSERT_EQ(poll(&sending, 1, 30000), 1);
  ASSERT_EQ(watcher->Abandon(msgid), 0);
  const auto logged = [&](const std::string &first, const std::string &then) {
    const std::string log = server_->log();
    const std::size_t at = log.find(first);
    return at != std::string::npos && log.find(then, at) != std::string::npos;
  };
  const std::string abandon = "ABANDON msg=" + std::to_string(msgid) + "\n";
  for (int i = 0; i < 2000 && !logged(abandon, " found\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged(abandon, " found\n"));
  ASSERT_GT(watcher->StartCancel(msgid), 0);
  // From here on the watcher's bytes are read past the library, which read nothing after the
  // refresh: the change, then the cancel's response. A little at a time until the cancel's
  // result is logged, then all of it.
  const std::string cancel = "CANCEL msg=" + std::to_string(msgid) + "\n";
  std::string buf;
  int cancel_rc = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cancel_rc == -1 && std::chrono::steady_clock::now() < deadline) {
    ended = ended || logged(cancel, " RESULT oid=");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ended ? 100 : 0) != 1) continue;
    char chunk[65536];
    // Small pieces: the task must still be sending when a slow machine runs the cancel late.
    const ssize_t n = recv(fd, chunk, ended ? sizeof chunk : 8192, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (const request_bytes::Seen &m : request_bytes::TakeResponses(&buf))
      if (m.tag == 0x78) cancel_rc = m.code;
  }
  EXPECT_EQ(cancel_rc, 0);
  ExpectNewSearchSeesTheNextWrite(s.get(), "after");
}

TEST_F(PersistProvider, AbandonedSearchesAndWritesLeaveNewSearchesRegistering) {
  auto s = StartFilled(1);
  auto watcher = Connect();
  SyncAnswer a;
  const int first = Persist(watcher.get(), &a);
  // Many writes of one entry at once, most of them abandoned while they wait their turn.
  auto writer = Connect();
  std::vector<int> ids;
  for (int i = 0; i < 40; ++i)
    ids.push_back(writer->ModifyDescriptions(Person(0), {"v" + std::to_string(i)}));
  for (std::size_t i = 1; i < ids.size(); i += 2) writer->Abandon(ids[i]);
  ASSERT_EQ(writer->Replace(Person(0), "description", "settled"), 0);
  EXPECT_EQ(watcher->Abandon(first), 0);
  ExpectNewSearchSeesTheNextWrite(s.get(), "last");
}

TEST_F(PersistProvider, WritesToOneEntryArriveInTheOrderApplied) {
  auto s = StartFilled(1);
  auto watcher = Connect();
  SyncAnswer a;
  const int msgid = Persist(watcher.get(), &a);
  a.entries.clear();
  // Two writers at once, each adding its own values one at a time.
  auto w1 = Connect();
  auto w2 = Connect();
  constexpr int kEach = 15;
  std::vector<int> ids1, ids2;
  for (int i = 0; i < kEach; ++i) {
    ids1.push_back(w1->ModifyDescriptions(Person(0), {"a" + std::to_string(i)}));
    ids2.push_back(w2->ModifyDescriptions(Person(0), {"b" + std::to_string(i)}));
  }
  for (int id : ids1) EXPECT_EQ(w1->Wait(id), 0);
  for (int id : ids2) EXPECT_EQ(w2->Wait(id), 0);
  ASSERT_TRUE(ReadEntries(watcher.get(), msgid, &a, 2 * kEach)) << server_->log();
  // Each change shows the entry right after its own write: one value more every time, and the
  // CSNs of the cookies rise.
  std::string last_cookie;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].state, 2);
    EXPECT_EQ(a.entries[i].descriptions.size(), i + 1) << i;
    EXPECT_GT(a.entries[i].cookie, last_cookie) << i;
    last_cookie = a.entries[i].cookie;
  }
}

// Writers, persistent searches opened and then abandoned (also during their refresh),
// cancelled or dropped with their connection, all at once and bounded in count; then the provider still registers a search,
// sends it the next write, and stops cleanly.
TEST_F(PersistProvider, BoundedStressOfWritersSearchesAndAbandons) {
  auto s = StartFilled(6, "syncprov-sessionlog 20\n");
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      auto writer = Connect();
      for (int i = 0; i < 40; ++i)
        if (writer->Replace(Person((w + i) % 6), "description",
                            "w" + std::to_string(w) + "-" + std::to_string(i)) != 0)
          ++failed_writes;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 8; ++i) {
        auto watcher = Connect();
        const int way = (i + r) % 4;
        if (way == 3) {
          // Abandoned at once, most likely while it still refreshes.
          SyncRequest req;
          req.mode = 3;
          req.with_cookie = true;
          req.cookie = "rid=001";
          watcher->Abandon(watcher->Start(req));
          continue;
        }
        SyncAnswer a;
        const int msgid = Persist(watcher.get(), &a);
        watcher->ReadUntil(msgid, &a, [](const SyncAnswer &x) { return x.entries.size() > 2; }, 2);
        if (way == 0) watcher->Abandon(msgid);
        if (way == 1) watcher->Cancel(msgid);
        // Otherwise the search goes with its connection.
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed_writes, 0);
  ExpectNewSearchSeesTheNextWrite(s.get(), "final");
  s.reset();
  EXPECT_EQ(server_->Stop(), 0) << server_->log();
}

// A refresh answered from the session log (size 3, so after five writes it covers the
// consumer from the second write's CSN on).
struct LogCase {
  const char *name;
  int cookie_after;  // the consumer's cookie was taken after this many of the writes
  bool log_serves;   // the answer has no present phase
  int deleted;       // UUIDs in the syncIdSet with refreshDeletes TRUE
  std::vector<std::string> sent;  // the entries sent (changed and matching), by RDN value
};

class SessionLogReplay : public PersistProvider, public ::testing::WithParamInterface<LogCase> {};

// The writes: 1 p0 described "in", 2 p1 described "in", 3 p0 described "out" (stops matching
// the filter), 4 p1 described "in-2" (still matches), 5 p2 deleted; with the consumer's filter
// (|(description=in*)(ou=p3)).
TEST_P(SessionLogReplay, AnswersTheConsumer) {
  const LogCase &c = GetParam();
  auto s = StartFilled(4, "syncprov-sessionlog 3\n");
  const std::string filter = "(|(description=in*)(ou=p3))";
  auto cookie_now = [&]() {
    SyncRequest r;
    r.with_cookie = true;
    r.cookie = "rid=001";
    r.filter = filter;
    const SyncAnswer a = s->Sync(r);
    const auto at = a.done_cookie.find("csn=");
    return "rid=001," + a.done_cookie.substr(at);
  };
  std::string cookie = c.cookie_after == 0 ? cookie_now() : "";
  const std::vector<std::pair<int, std::string>> writes = {
      {0, "in"}, {1, "in"}, {0, "out"}, {1, "in-2"}, {2, ""}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].second.empty()) {
      ASSERT_EQ(s->Delete(Person(writes[i].first)), 0);
    } else {
      ASSERT_EQ(s->Replace(Person(writes[i].first), "description", writes[i].second), 0);
    }
    if (static_cast<int>(i) + 1 == c.cookie_after) cookie = cookie_now();
  }
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = cookie;
  r.filter = filter;
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  int present = 0;
  int deleted = 0;
  for (const auto &i : a.infos) {
    EXPECT_EQ(i.tag, 0xa3u);
    (i.refresh_deletes ? deleted : present) += i.uuids;
  }
  EXPECT_EQ(present == 0, c.log_serves) << present;
  EXPECT_EQ(deleted, c.deleted);
  std::vector<std::string> sent;
  for (const auto &e : a.entries) sent.push_back(e.dn.substr(3, e.dn.find(',') - 3));
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLogReplay,
    ::testing::Values(
        // Behind by writes 3 to 5: p0 stopped matching and p2 was deleted, each told once;
        // p1 still matches and comes as an entry.
        LogCase{"covered_from_the_second_write", 2, true, 2, {"p1"}},
        // Behind by write 5 only: the delete alone.
        LogCase{"one_delete_behind", 4, true, 1, {}},
        // Older than the log's coverage: a present phase instead, which leaves p0 out.
        LogCase{"older_than_the_coverage", 1, false, 0, {"p1"}}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(PersistProvider, DeleteAfterModifyIsToldOnceAndAddsComeAsEntries) {
  auto s = StartFilled(2, "syncprov-sessionlog 10\n");
  SyncRequest full;
  full.with_cookie = true;
  full.cookie = "rid=001";
  const SyncAnswer first = s->Sync(full);
  ASSERT_EQ(first.rc, 0);
  ASSERT_EQ(s->Replace(Person(0), "description", "x"), 0);
  ASSERT_EQ(s->Delete(Person(0)), 0);
  ASSERT_EQ(AddUnit(s.get(), "p7", std::string("ou=people,") + kBase), 0);
  SyncRequest r;
  r.with_cookie = true;
  r.cookie = "rid=001," + first.done_cookie.substr(first.done_cookie.find("csn="));
  const SyncAnswer a = s->Sync(r);
  EXPECT_EQ(a.rc, 0);
  ASSERT_EQ(a.infos.size(), 1u);
  EXPECT_TRUE(a.infos[0].refresh_deletes);
  EXPECT_EQ(a.infos[0].uuids, 1);
  EXPECT_THAT(a.infos[0].cookie, ::testing::StartsWith("rid=001,sid=001,csn="));
  EXPECT_THAT(a.dns(), ElementsAre(Person(7)));
}

}  // namespace
