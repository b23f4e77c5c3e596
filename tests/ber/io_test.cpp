// Element I/O over real sockets (a socket pair and loopback TCP): whole units read in one piece
// and a byte per call, the header and length refusals, the incoming maximum, memory that grows
// only with arriving bytes, writes that block half way and are flushed again; and the element
// utilities.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;
using ber_test::LogCapture;

enum class Transport { kSocketPair, kLoopbackTcp };

// Two connected stream sockets: [0] is read through a Sockbuf, [1] is the raw peer.
struct Connection {
  explicit Connection(Transport transport) {
    if (transport == Transport::kSocketPair) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    } else {
      ConnectLoopback();
    }
    sb = ber_sockbuf_alloc();
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &fd[0]);
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_NONBLOCK, sb);
  }
  ~Connection() {
    ber_sockbuf_free(sb);   // closes fd[0]
    if (fd[1] != -1) ::close(fd[1]);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void ConnectLoopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    fd[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd[1], reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    fd[0] = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(fd[0], -1);
    ::close(listener);
    int one = 1;
    ::setsockopt(fd[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void Send(const std::string &bytes) {
    ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the Sockbuf's descriptor has something to read (at most five seconds).
  void WaitReadable() {
    pollfd p = {fd[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
  void SendAndWait(const std::string &bytes) {
    Send(bytes);
    WaitReadable();
  }
  // Calls ber_get_next until it stops asking for more bytes.
  ber_tag_t ReadUnit(BerElement *ber, ber_len_t *len) {
    for (;;) {
      ber_tag_t tag = ber_get_next(sb, len, ber);
      if (tag != LBER_DEFAULT || (errno != EWOULDBLOCK && errno != EAGAIN)) return tag;
      pollfd p = {fd[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return LBER_DEFAULT;
    }
  }

  int fd[2] = {-1, -1};
  Sockbuf *sb;
};

struct FreshElement {
  FreshElement() : ber(ber_alloc_t(0)) {}
  ~FreshElement() { ber_free(ber, 1); }
  FreshElement(const FreshElement &) = delete;
  FreshElement &operator=(const FreshElement &) = delete;
  BerElement *ber;
};

class GetNext : public ::testing::TestWithParam<Transport> {};

TEST_P(GetNext, UnitInOnePiece) {
  Connection c(GetParam());
  FreshElement e;
  c.SendAndWait(FromHex("30 05 02 01 01 42 00"));
  ber_len_t len = 0;
  ASSERT_EQ(ber_get_next(c.sb, &len, e.ber), 0x30u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(e.ber->ber_len, 5u);
  EXPECT_EQ(e.ber->ber_tag, 0x30u);
  EXPECT_EQ(e.ber->ber_usertag, 0u);
  EXPECT_EQ(e.ber->ber_ptr, e.ber->ber_buf);
  EXPECT_EQ(e.ber->ber_end - e.ber->ber_buf, 5);
  EXPECT_EQ(HexOf(e.ber->ber_buf, 6), "020101420000");   // the content and its NUL
  // The message's fields are read straight away.
  ber_int_t id = 0;
  ber_tag_t op = 0;
  ASSERT_EQ(ber_scanf(e.ber, "it", &id, &op), 0x42u);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(op, 0x42u);
}

TEST_P(GetNext, OneBytePerCallWouldBlockSixTimesThenGivesTheTag) {
  Connection c(GetParam());
  FreshElement e;
  std::string unit = FromHex("30 05 02 01 01 42 00");
  ber_len_t len = 0;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    c.SendAndWait(unit.substr(i, 1));
    errno = 0;
    ber_tag_t tag = ber_get_next(c.sb, &len, e.ber);
    if (i + 1 < unit.size()) {
      EXPECT_EQ(tag, LBER_DEFAULT) << "byte " << i;
      EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << "byte " << i;
    } else {
      EXPECT_EQ(tag, 0x30u);
      EXPECT_EQ(len, 5u);
      EXPECT_EQ(HexOf(e.ber->ber_buf, 5), "0201014200");
    }
  }
}

TEST_P(GetNext, LongFormHeaderAndMultiByteTag) {
  Connection c(GetParam());
  {
    FreshElement e;
    c.SendAndWait(FromHex("30 84 00 00 00 05 02 01 07 05 00"));
    ber_len_t len = 0;
    ASSERT_EQ(c.ReadUnit(e.ber, &len), 0x30u);
    EXPECT_EQ(len, 5u);
  }
  {
    FreshElement e;
    c.SendAndWait(FromHex("7f 41 81 02 ab cd"));
    ber_len_t len = 0;
    ASSERT_EQ(c.ReadUnit(e.ber, &len), 0x7f41u);
    EXPECT_EQ(HexOf(e.ber->ber_buf, len), "abcd");
  }
}

// A caller's element set up again over the stale bytes of earlier use (as a server reuses the
// elements of requests it ended) reads units as a fresh one does, the header arriving a byte
// at a time, refused or not.
TEST_P(GetNext, ElementSetUpOverStaleBytesReadsAsAFreshOne) {
  Connection c(GetParam());
  struct Unit {
    const char *hex;
    ber_tag_t tag;
    const char *content;
  };
  const Unit units[] = {
      {"30 05 02 01 01 42 00", 0x30u, "0201014200"},
      {"30 84 00 00 00 05 02 01 07 05 00", 0x30u, "0201070500"},
      {"7f 41 81 02 ab cd", 0x7f41u, "abcd"},
      {"30 00", LBER_DEFAULT, nullptr},
  };
  for (const Unit &u : units) {
    SCOPED_TRACE(u.hex);
    BerElement ber;
    std::memset(&ber, 0xa5, sizeof ber);
    ber_init2(&ber, nullptr, 0);
    const std::string bytes = FromHex(u.hex);
    ber_len_t len = 0;
    ber_tag_t tag = LBER_DEFAULT;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      c.SendAndWait(bytes.substr(i, 1));
      errno = 0;
      tag = ber_get_next(c.sb, &len, &ber);
      if (tag != LBER_DEFAULT || (errno != EWOULDBLOCK && errno != EAGAIN)) break;
    }
    EXPECT_EQ(tag, u.tag);
    if (u.content != nullptr) {
      EXPECT_EQ(len, std::strlen(u.content) / 2);
      EXPECT_EQ(HexOf(ber.ber_buf, len), u.content);
      EXPECT_EQ(ber.ber_usertag, 0u);
    } else {
      EXPECT_EQ(errno, ERANGE);
    }
    ber_free_buf(&ber);
  }
}

struct RefusalCase {
  const char *name;
  const char *hex;
};
class GetNextRefusal : public ::testing::TestWithParam<std::tuple<Transport, RefusalCase>> {};

TEST_P(GetNextRefusal, RefusedWithErange) {
  auto [transport, refusal] = GetParam();
  Connection c(transport);
  FreshElement e;
  c.SendAndWait(FromHex(refusal.hex));
  ber_len_t len = 0;
  EXPECT_EQ(c.ReadUnit(e.ber, &len), LBER_DEFAULT);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(e.ber->ber_buf, nullptr);   // refused before anything was allocated
}

INSTANTIATE_TEST_SUITE_P(Cases, GetNextRefusal, ::testing::Combine(
    ::testing::Values(Transport::kSocketPair, Transport::kLoopbackTcp),
    ::testing::Values(
        RefusalCase{"five_length_bytes", "30 85 00 00 00 00 05 02 01 01"},
        RefusalCase{"indefinite_is_length_zero", "30 80 02 01 01"},
        RefusalCase{"length_zero", "30 00"},
        RefusalCase{"header_over_nine_bytes", "1f 81 81 81 01 84 00 00 00 10"},
        RefusalCase{"tag_continues_on_eighth_byte", "1f 81 81 81 81 81 81 81 01 01 00"},
        RefusalCase{"more_content_than_length", "30 01 05 30 01 05"})),
    [](const auto &info) {
      return std::string(std::get<0>(info.param) == Transport::kSocketPair ? "pair_" : "tcp_") +
             std::get<1>(info.param).name;
    });

TEST_P(GetNext, IncomingMaximumRefusesLargerUnitsWithALogLine) {
  Connection c(GetParam());
  ber_len_t max = 100;
  ber_sockbuf_ctrl(c.sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  {
    FreshElement e;
    e.ber->ber_debug = LBER_DEBUG_CONNS;
    LogCapture log;
    c.SendAndWait(FromHex("30 65"));
    ber_len_t len = 0;
    EXPECT_EQ(c.ReadUnit(e.ber, &len), LBER_DEFAULT);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(log.str(), "ber_get_next: sockbuf_max_incoming exceeded (101 > 100)\n");
  }
  Connection fresh(GetParam());
  ber_sockbuf_ctrl(fresh.sb, LBER_SB_OPT_SET_MAX_INCOMING, &max);
  FreshElement e;
  fresh.Send(FromHex("30 64") + std::string(100, 'x'));
  ber_len_t len = 0;
  ASSERT_EQ(fresh.ReadUnit(e.ber, &len), 0x30u);
  EXPECT_EQ(std::string(e.ber->ber_buf, len), std::string(100, 'x'));
}

TEST_P(GetNext, EndOfStreamIsMinusOneWithErrnoZero) {
  Connection c(GetParam());
  FreshElement e;
  c.Send(FromHex("30 05 02"));
  ::close(c.fd[1]);
  c.fd[1] = -1;
  ber_len_t len = 0;
  errno = EINVAL;
  EXPECT_EQ(c.ReadUnit(e.ber, &len), LBER_DEFAULT);
  EXPECT_EQ(errno, 0);
}

// Through a read-ahead layer, as the server reads: one read takes two units whose second is
// no SEQUENCE, and handing that one over finds the socket empty. Each complete unit comes back
// with errno 0, never as "more bytes needed" with the unit left in the element; after the unit
// is freed, a lone byte that follows is a unit begun.
TEST_P(GetNext, CompleteUnitsThroughReadAheadLeaveErrnoZero) {
  Connection c(GetParam());
  int size = 8192;
  ASSERT_EQ(ber_sockbuf_add_io(c.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, &size), 0);
  c.SendAndWait(FromHex("30 06 02 01 01 50 01 05 31 03 02 01 02"));
  struct Unit { ber_tag_t tag; const char *content; };
  for (const Unit &unit : {Unit{0x30, "020101500105"}, Unit{0x31, "020102"}}) {
    FreshElement e;
    ber_len_t len = 0;
    errno = EINVAL;
    ASSERT_EQ(ber_get_next(c.sb, &len, e.ber), unit.tag);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(HexOf(e.ber->ber_buf, len), unit.content);
    EXPECT_EQ(e.ber->ber_rwptr, nullptr);
  }
  FreshElement e;
  c.SendAndWait(FromHex("30"));
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(c.sb, &len, e.ber), LBER_DEFAULT);
  EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);
  EXPECT_EQ(e.ber->ber_buf, nullptr);
}

// Without a maximum, an announced length commits memory only as the bytes arrive.
TEST_P(GetNext, WithoutAMaximumMemoryGrowsWithArrivingBytes) {
  Connection c(GetParam());
  {
    FreshElement e;
    c.SendAndWait(FromHex("30 84 7f ff ff ff") + std::string(10, 'y'));
    ber_len_t len = 0;
    EXPECT_EQ(c.ReadUnit(e.ber, &len), LBER_DEFAULT);
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);
    ASSERT_NE(e.ber->ber_buf, nullptr);
    EXPECT_LE(e.ber->ber_end - e.ber->ber_buf, 64 * 1024);
  }
  Connection big(GetParam());
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string unit = FromHex("30 83 04 93 e0") + content;
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < unit.size()) {
      ssize_t n = ::write(big.fd[1], unit.data() + off, std::min<std::size_t>(50000, unit.size() - off));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  });
  FreshElement e;
  ber_len_t len = 0;
  ber_tag_t tag = big.ReadUnit(e.ber, &len);
  writer.join();
  ASSERT_EQ(tag, 0x30u);
  ASSERT_EQ(len, content.size());
  EXPECT_EQ(e.ber->ber_end - e.ber->ber_buf, static_cast<std::ptrdiff_t>(content.size()));
  EXPECT_TRUE(std::string(e.ber->ber_buf, len) == content);
  EXPECT_EQ(e.ber->ber_end[0], '\0');
}

TEST_P(GetNext, TraceAndContentDumpWhenDebugging) {
  Connection c(GetParam());
  FreshElement e;
  e.ber->ber_debug = LBER_DEBUG_TRACE | LBER_DEBUG_BER;
  LogCapture log;
  c.SendAndWait(FromHex("30 03 02 01 09"));
  ber_len_t len = 0;
  ASSERT_EQ(ber_get_next(c.sb, &len, e.ber), 0x30u);
  EXPECT_EQ(log.str().rfind("ber_get_next\nber_get_next: tag 0x30 len 3 contents:\nber_dump: buf=", 0), 0u);
  EXPECT_NE(log.str().find("len=3\n  0000:  02 01 09 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, GetNext,
                         ::testing::Values(Transport::kSocketPair, Transport::kLoopbackTcp),
                         [](const auto &info) {
                           return info.param == Transport::kSocketPair ? "pair" : "tcp";
                         });

class Flush : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Reads whatever the peer can take right now, without blocking.
void DrainPeer(int fd, std::string &into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_P(Flush, WriteThatBlocksHalfWayIsFlushedAgainFromWhereItStopped) {
  Connection c(GetParam());
  // The Sockbuf writes to fd[0]; the raw peer fd[1] reads.
  int small = 4096;
  ::setsockopt(c.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  BerElement *ber = ber_alloc_t(0);
  std::string payload(8 << 20, 'p');
  ASSERT_NE(ber_printf(ber, "{o}", payload.data(), static_cast<ber_len_t>(payload.size())), -1);
  std::string expect(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));

  c.sb->sb_debug = LBER_DEBUG_TRACE;
  LogCapture log;
  errno = 0;
  ASSERT_EQ(ber_flush2(c.sb, ber, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  std::string first_line = "ber_flush2: " + std::to_string(expect.size()) + " bytes to sd " +
                           std::to_string(c.fd[0]) + "\n";
  EXPECT_EQ(log.str(), first_line);

  std::string received;
  int attempts = 1;
  for (;;) {
    DrainPeer(c.fd[1], received);
    log.clear();
    int rc = ber_flush2(c.sb, ber, 0);
    ++attempts;
    EXPECT_NE(log.str().find(" (re-flush)\n"), std::string::npos);
    if (rc == 0) break;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // Room may open on the writing side or bytes arrive on the reading side.
    pollfd p[2] = {{c.fd[0], POLLOUT, 0}, {c.fd[1], POLLIN, 0}};
    ASSERT_GE(::poll(p, 2, 5000), 1);
    ASSERT_LT(attempts, 100000);
  }
  while (received.size() < expect.size()) {
    pollfd p = {c.fd[1], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    DrainPeer(c.fd[1], received);
  }
  EXPECT_GT(attempts, 2);
  EXPECT_TRUE(received == expect);

  // A complete element writes nothing more.
  log.clear();
  EXPECT_EQ(ber_flush2(c.sb, ber, 0), 0);
  EXPECT_EQ(log.str(), "ber_flush2: 0 bytes to sd " + std::to_string(c.fd[0]) + " (re-flush)\n");
  ber_free(ber, 1);
}

TEST_P(Flush, FlagsFreeOnSuccessOrOnError) {
  Connection c(GetParam());
  // Success with the success flag: freed (ASan reports a leak otherwise).
  BerElement *ok = ber_alloc_t(0);
  ber_printf(ok, "{i}", 1);
  ASSERT_EQ(ber_flush(c.sb, ok, 1), 0);
  std::string received;
  pollfd p = {c.fd[1], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  DrainPeer(c.fd[1], received);
  EXPECT_EQ(HexOf(received), "308400000003020101");

  // Once the peer is gone (a stream socket may take one more write to notice), writes fail.
  ::close(c.fd[1]);
  c.fd[1] = -1;
  for (int i = 0; i < 1000 && ::send(c.fd[0], "x", 1, MSG_NOSIGNAL) == 1; ++i) ::usleep(1000);

  // Failure with only the success flag: the element stays the caller's.
  BerElement *kept = ber_alloc_t(0);
  ber_printf(kept, "{i}", 2);
  errno = 0;
  EXPECT_EQ(ber_flush2(c.sb, kept, LBER_FLUSH_FREE_ON_SUCCESS), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET);
  ber_free(kept, 1);
  // Failure with the error flag: freed.
  BerElement *dropped = ber_alloc_t(0);
  ber_printf(dropped, "{i}", 3);
  EXPECT_EQ(ber_flush2(c.sb, dropped, LBER_FLUSH_FREE_ON_ERROR), -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, Flush,
                         ::testing::Values(Transport::kSocketPair, Transport::kLoopbackTcp),
                         [](const auto &info) {
                           return info.param == Transport::kSocketPair ? "pair" : "tcp";
                         });

// ---- Element utilities ---------------------------------------------------------------------

TEST(ElementUtilities, ReadSkipAndSizes) {
  berval bv = {6, const_cast<char *>("\x04\x01" "a" "\x04\x01" "b")};
  BerElement *ber = ber_init(&bv);
  ASSERT_NE(ber, nullptr);
  EXPECT_NE(ber_start(ber), bv.bv_val);   // a copy
  EXPECT_EQ(ber_len(ber), 6);
  EXPECT_EQ(ber_ptrlen(ber), 0);
  EXPECT_EQ(ber_remaining(ber), 6);
  char buf[8];
  EXPECT_EQ(ber_read(ber, buf, 2), 2);
  EXPECT_EQ(HexOf(buf, 2), "0401");
  EXPECT_EQ(ber_skip_data(ber, 1), 1);
  EXPECT_EQ(ber->ber_tag, 0x04u);   // the next element's first byte
  berval s;
  ASSERT_EQ(ber_scanf(ber, "m", &s), LBER_OCTETSTRING);
  EXPECT_STREQ(s.bv_val, "b");
  EXPECT_EQ(ber_remaining(ber), 0);
  EXPECT_EQ(ber_read(ber, buf, 8), 0);
  EXPECT_EQ(ber_skip_data(ber, 8), 0);
  ber_free(ber, 1);

  berval empty = {0, const_cast<char *>("")};
  ber = ber_init(&empty);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(ber_remaining(ber), 0);
  EXPECT_EQ(ber_peek_tag(ber, &empty.bv_len), LBER_DEFAULT);
  EXPECT_EQ(ber_read(ber, buf, 8), 0);
  EXPECT_EQ(ber_skip_data(ber, 8), 0);   // no buffer: nothing to skip, nothing to look at
  ber_free(ber, 1);
}

// Copying or skipping bytes up to an element start keeps that element's first byte for the
// tag reader, like every other move of the read pointer; a move of no bytes keeps the byte
// already kept, which an in-place read may have overwritten in the buffer since.
TEST(ElementUtilities, ReadAndSkipKeepTheNextElementsFirstByte) {
  std::string bytes = FromHex("04 02 68 69 02 01 05");
  berval bv = {bytes.size(), bytes.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  ber_len_t len = 0;
  ASSERT_EQ(ber_skip_tag(&ber, &len), LBER_OCTETSTRING);
  char buf[2];
  ASSERT_EQ(ber_read(&ber, buf, len), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  ber_int_t v = 0;
  EXPECT_EQ(ber_get_int(&ber, &v), LBER_INTEGER);
  EXPECT_EQ(v, 5);

  std::string strings = FromHex("04 01 61 04 01 62");
  berval sv = {strings.size(), strings.data()};
  ber_init2(&ber, &sv, 0);
  berval a, b;
  ASSERT_EQ(ber_scanf(&ber, "m", &a), LBER_OCTETSTRING);   // its NUL overwrote the next tag
  EXPECT_EQ(ber_skip_data(&ber, 0), 0);
  EXPECT_EQ(ber_read(&ber, buf, 0), 0);
  ASSERT_EQ(ber_scanf(&ber, "m", &b), LBER_OCTETSTRING);
  EXPECT_STREQ(a.bv_val, "a");
  EXPECT_STREQ(b.bv_val, "b");
}

TEST(ElementUtilities, ResetRewindAndDup) {
  BerElement *ber = ber_alloc_t(0);
  ber_printf(ber, "{i}", 5);
  ber->ber_rwptr = ber->ber_buf + 1;
  ber_rewind(ber);   // what was written becomes readable
  EXPECT_EQ(ber->ber_rwptr, nullptr);
  EXPECT_EQ(ber_remaining(ber), 9);
  ber_int_t v = 0;
  ASSERT_EQ(ber_scanf(ber, "{i}", &v), LBER_INTEGER);
  EXPECT_EQ(v, 5);

  ber_reset(ber, 0);   // to the end
  EXPECT_EQ(ber_remaining(ber), 0);
  ber->ber_ptr = ber->ber_buf + 4;
  ber_reset(ber, 1);   // what lies before the position becomes the data
  EXPECT_EQ(ber_len(ber), 4);
  EXPECT_EQ(ber_ptrlen(ber), 0);

  BerElement *twin = ber_dup(ber);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->ber_buf, ber->ber_buf);
  EXPECT_EQ(twin->ber_end, ber->ber_end);
  ber_free(twin, 0);   // shares the buffer: only one frees it
  ber_free(ber, 1);
}

}  // namespace
