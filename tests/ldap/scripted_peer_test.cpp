// The scripted peer itself: framing of PDUs, fault reports, each transport.
#include "ldap/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ber/support.h"

namespace {

using ber_test::FromHex;
using ldap_test::ScriptedPeer;

// A plain client socket connected to the peer.
int ConnectTo(ScriptedPeer &peer, ScriptedPeer::Transport transport) {
  // A pair is connected from the start, so its end is only handed over. ClientFd gives it out
  // once, so call this helper once for such a peer; the caller closes what it gets.
  if (transport == ScriptedPeer::Transport::kPair) return peer.ClientFd();
  int fd;
  if (transport == ScriptedPeer::Transport::kTcp) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(peer.Port()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, peer.Path().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
  }
  return fd;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
// calling test runs on.
void WriteAll(int fd, const std::string &bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Returns at end of stream or on a read error, so the script must reach its Close step or the read
// goes on waiting.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class Transports : public ::testing::TestWithParam<ScriptedPeer::Transport> {};

TEST_P(Transports, PlaysAnExchangeByteForByte) {
  ScriptedPeer peer(GetParam());
  const std::string unbind = FromHex("30050201024200");
  const std::string reply = FromHex("300c02010161070a010004000400");
  // A long-form length is framed too.
  const std::string longform = FromHex("308200050201034200");
  // No Accept is special-cased for the pair, where that step does nothing, so one script serves
  // all three transports.
  peer.Accept().Expect(unbind).Send(reply).Receive().Close();
  peer.Start();
  int fd = ConnectTo(peer, GetParam());
  // The first piece, 30 05 02, holds the header and one of the five content bytes, so Expect must
  // go on reading until the PDU is complete.
  WriteAll(fd, unbind.substr(0, 3));  // in two pieces
  WriteAll(fd, unbind.substr(3));
  WriteAll(fd, longform);
  // This must come after the long-form PDU is written: Receive waits for that PDU, and only the
  // Close behind it ends ReadAll.
  EXPECT_EQ(ReadAll(fd), reply);  // the peer closes after the last step
  close(fd);
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{unbind, longform}));
}

INSTANTIATE_TEST_SUITE_P(All, Transports,
                         ::testing::Values(ScriptedPeer::Transport::kTcp,
                                           ScriptedPeer::Transport::kLocal,
                                           ScriptedPeer::Transport::kPair),
    [](const auto &info) {
      switch (info.param) {
        case ScriptedPeer::Transport::kTcp: return "tcp";
        case ScriptedPeer::Transport::kLocal: return "local";
        default: return "pair";
      }
    });

TEST(ScriptedPeer, ReportsAMismatchInHex) {
  ScriptedPeer peer(ScriptedPeer::Transport::kPair);
  // The PDUs differ only in the message ID, 01 against 02. Steps are numbered from 1 in the
  // report, which gives both PDUs in full.
  peer.Expect(FromHex("30050201014200")).Send(FromHex("00"));
  peer.Start();
  int fd = peer.ClientFd();
  WriteAll(fd, FromHex("30050201024200"));
  EXPECT_EQ(peer.Finish(), "step 1: expected 30050201014200 got 30050201024200\n");
  close(fd);
}

TEST(ScriptedPeer, ExpectClosedAndTimeouts) {
  {
    ScriptedPeer peer(ScriptedPeer::Transport::kPair);
    peer.ExpectClosed();
    peer.Start();
    close(peer.ClientFd());
    EXPECT_EQ(peer.Finish(), "");
  }
  {
    ScriptedPeer peer(ScriptedPeer::Transport::kPair);
    // Set before Start, because the script's thread uses it once it runs.
    peer.step_timeout = std::chrono::milliseconds(50);
    peer.Receive();
    peer.Start();
    int fd = peer.ClientFd();
    // The header announces five content bytes that never come. Two bytes were sent, yet the report
    // says 0, so the header is not counted. The descriptor stays open until Finish, otherwise this
    // would be an end of stream and not a time-out.
    WriteAll(fd, FromHex("3005"));
    EXPECT_EQ(peer.Finish(), "step 1: timed out after 0 bytes\n");
    close(fd);
  }
  {
    ScriptedPeer peer(ScriptedPeer::Transport::kPair);
    peer.Receive();
    peer.Start();
    int fd = peer.ClientFd();
    close(fd);
    EXPECT_EQ(peer.Finish(), "step 1: end of stream before a PDU\n");
  }
}

TEST(ScriptedPeer, HoldWaitsForRelease) {
  ScriptedPeer peer(ScriptedPeer::Transport::kPair);
  peer.Hold().Send("x");
  peer.Start();
  int fd = peer.ClientFd();
  // The script's thread may not have reached Hold yet. The release has to be remembered for it, or
  // the read below would wait in vain.
  peer.Release();
  char byte = 0;
  EXPECT_EQ(read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(peer.Finish(), "");
  close(fd);
}

TEST(ScriptedPeer, UrlsNameTheListener) {
  // The port is known without Start, since the constructor already listens.
  ScriptedPeer tcp;
  EXPECT_EQ(tcp.Url(), "ldap://127.0.0.1:" + std::to_string(tcp.Port()) + "/");
  ScriptedPeer local(ScriptedPeer::Transport::kLocal);
  EXPECT_EQ(local.Url(), "ldapi://" + ldap_test::EscapePath(local.Path()) + "/");
  EXPECT_EQ(ldap_test::EscapePath("/a/b"), "%2Fa%2Fb");
}

}  // namespace
