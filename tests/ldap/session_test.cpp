// Handles and sessions: what a new session copies, constructors and their failures, shared
// handles, the default connection, descriptors of each kind, teardown with UnbindRequests.
#include "case_name.h"
#include "ldap-int.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ber/support.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ber_test::FromHex;
using ldap_test::kNoInit;
using ldap_test::OptionInt;
using ldap_test::OptionText;
using ldap_test::ScriptedPeer;

// The UnbindRequest of a session's first PDU.
const std::string kUnbind1 = FromHex("30050201014200");


// The layers on a session's Sockbuf, top first, as "level:kind".
std::string Layers(LDAP *ld) {
  // Walks the chain from the top and names a layer by the address of its handler table. A debug
  // layer shows its private text instead, so plain TCP reads "2147483647:ldap_ 10:tcp 10:tcp_". A
  // Sockbuf without layers gives an empty string.
  std::string out;
  for (SockbufIODesc *d = ld->ld_session->ld_sb->sb_iod; d != nullptr; d = d->sbiod_next) {
    const char *kind = d->sbiod_io == &ber_sockbuf_io_tcp     ? "tcp"
                       : d->sbiod_io == &ber_sockbuf_io_fd    ? "fd"
                       : d->sbiod_io == &ber_sockbuf_io_debug ? static_cast<char *>(d->sbiod_pvt)
                                                              : "?";
    if (!out.empty()) out += " ";
    out += std::to_string(d->sbiod_level) + ":" + kind;
  }
  return out;
}

TEST(Create, CopiesTheGlobalRecordAndOwnsItsLists) {
  ASSERT_TRUE(kNoInit);
  LDAP *ld = nullptr;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  ASSERT_NE(ld, nullptr);
  const LDAPOptions &g = ldap_int_global_options;
  // A reference into the session, valid only until the unbind at the end of the test.
  const LDAPOptions &o = ld->ld_session->ld_options;
  // The two records carry different marks, so a session's record is not a mere byte copy of the
  // global one.
  EXPECT_EQ(g.lopt_valid, LDAP_OPT_INITIALIZED);
  EXPECT_EQ(o.lopt_valid, LDAP_OPT_VALID_SESSION);
  EXPECT_EQ(o.lopt_version, g.lopt_version);
  EXPECT_EQ(o.lopt_refhoplimit, 5);
  EXPECT_EQ(o.lopt_flags, g.lopt_flags);
  EXPECT_EQ(o.lopt_tls_require_cert, g.lopt_tls_require_cert);
  ASSERT_NE(o.lopt_urls, nullptr);
  EXPECT_NE(o.lopt_urls, g.lopt_urls);  // a duplicate, not the global list
  // The pointers differ but the text is the same, which is what lets the session free its list
  // without touching the global one.
  EXPECT_EQ(OptionText(ld, LDAP_OPT_URI), OptionText(nullptr, LDAP_OPT_URI));
  EXPECT_EQ(ld->ld_session->ld_refcnt, 1u);
  EXPECT_EQ(ld->ld_session->ld_lberoptions, LBER_USE_DER);
  EXPECT_NE(ld->ld_session->ld_sb, nullptr);
  EXPECT_EQ(ld->ld_session->ld_conns, nullptr);
  EXPECT_EQ(ldap_unbind_ext(ld, nullptr, nullptr), LDAP_SUCCESS);
}

TEST(Create, LaterGlobalChangesDoNotReachASession) {
  int three = 3, two = 2;
  // Sets a known global value first, so the result does not depend on what earlier tests left
  // there.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &three), LDAP_OPT_SUCCESS);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &two), LDAP_OPT_SUCCESS);
  EXPECT_EQ(OptionInt(ld, LDAP_OPT_PROTOCOL_VERSION), 3);
  EXPECT_EQ(OptionInt(nullptr, LDAP_OPT_PROTOCOL_VERSION), 2);
  ldap_unbind(ld);
}

TEST(Create, ASessionBaseIsItsOwn) {
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_BASE, "dc=global"), LDAP_OPT_SUCCESS);
  LDAP *a, *b;
  ASSERT_EQ(ldap_create(&a), LDAP_SUCCESS);
  EXPECT_EQ(OptionText(a, LDAP_OPT_BASE), "dc=global");
  // Replacing the session's base must leave the global one intact for later sessions.
  ASSERT_EQ(ldap_set_option(a, LDAP_OPT_BASE, "dc=mine"), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_create(&b), LDAP_SUCCESS);
  EXPECT_EQ(OptionText(a, LDAP_OPT_BASE), "dc=mine");
  EXPECT_EQ(OptionText(b, LDAP_OPT_BASE), "dc=global");
  EXPECT_EQ(OptionText(nullptr, LDAP_OPT_BASE), "dc=global");
  // Both sessions release their bases here. Reading the global base afterwards shows that neither
  // of them held the global string itself.
  ldap_unbind(a);
  ldap_unbind(b);
  EXPECT_EQ(OptionText(nullptr, LDAP_OPT_BASE), "dc=global");
  // Clears the global base again, since the record is shared by every test in the process.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_BASE, nullptr), LDAP_OPT_SUCCESS);
}

// The uri is what the option must read back after success. It is null for refused rows, whose test
// returns before using it.
struct InitializeCase { const char *urls; int rc; const char *uri; };
class Initialize : public ::testing::TestWithParam<InitializeCase> {};

TEST_P(Initialize, SetsTheDefaultServersOrLeavesThePlaceEmpty) {
  auto [urls, rc, uri] = GetParam();
  LDAP *ld = reinterpret_cast<LDAP *>(&ld);  // must be overwritten
  EXPECT_EQ(ldap_initialize(&ld, urls), rc);
  // A refused list leaves no handle, so there is nothing to unbind on this path.
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(ld, nullptr);
    return;
  }
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(OptionText(ld, LDAP_OPT_URI), uri);
  ldap_unbind(ld);
}

// The first row shows a default port being filled in: ldaps without a port reads back with 636,
// while the explicit 1389 stays. An ldapi URL gets no port. A scheme outside LDAP and a port that
// is not a number are both refused.
INSTANTIATE_TEST_SUITE_P(Cases, Initialize, ::testing::Values(
    InitializeCase{"ldap://a.example:1389 ldaps://b.example", LDAP_SUCCESS,
                   "ldap://a.example:1389 ldaps://b.example:636"},
    InitializeCase{"ldapi://%2Ftmp%2Fs", LDAP_SUCCESS, "ldapi://%2Ftmp%2Fs"},
    InitializeCase{"http://a.example", LDAP_PARAM_ERROR, nullptr},
    InitializeCase{"ldap://a.example:port", LDAP_PARAM_ERROR, nullptr}),
    [](const auto &info) { return vds_test::Spelled(info.param.urls); });

TEST(Init, PortAppliesToHostsWithoutOne) {
  // The port argument fills gaps only: the first host becomes a.example:1389, while the second
  // keeps its own 2389.
  LDAP *ld = ldap_init("a.example b.example:2389", 1389);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(OptionText(ld, LDAP_OPT_HOST), "a.example:1389 b.example:2389");
  ldap_unbind(ld);
  // Port 0 selects the default, and 389 is stored in the session's options as well as shown in the
  // host text.
  ld = ldap_init("a.example", 0);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->ld_session->ld_options.lopt_port, 389);
  EXPECT_EQ(OptionText(ld, LDAP_OPT_HOST), "a.example:389");
  ldap_unbind(ld);
  // ldap_init has no result code to return, so a bad host list shows only as a null handle.
  EXPECT_EQ(ldap_init("a.example:x", 0), nullptr);
}

TEST(Dup, SharesTheSessionAndKeepsErrorsApart) {
  EXPECT_EQ(ldap_dup(nullptr), nullptr);
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  // Both handles point to one session, which counts its handles: 2 here, 1 after the first unbind,
  // and the session goes with the last one.
  LDAP *copy = ldap_dup(ld);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ld_session, ld->ld_session);
  EXPECT_EQ(OptionInt(ld, LDAP_OPT_SESSION_REFCOUNT), 2);
  // The result code and diagnostic message belong to the handle, not to the session. Setting them
  // through one handle must leave the other at success with no message.
  int code = LDAP_BUSY;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, "busy"), LDAP_OPT_SUCCESS);
  EXPECT_EQ(OptionInt(ld, LDAP_OPT_RESULT_CODE), LDAP_BUSY);
  EXPECT_EQ(OptionInt(copy, LDAP_OPT_RESULT_CODE), LDAP_SUCCESS);
  EXPECT_EQ(OptionText(copy, LDAP_OPT_DIAGNOSTIC_MESSAGE), "(none)");
  // Releasing one handle leaves the other working on the session.
  EXPECT_EQ(ldap_unbind_ext(ld, nullptr, nullptr), LDAP_SUCCESS);
  // Only the copy may be used from here on, because the unbind has released the first handle.
  EXPECT_EQ(OptionInt(copy, LDAP_OPT_SESSION_REFCOUNT), 1);
  EXPECT_EQ(ldap_unbind_ext(copy, nullptr, nullptr), LDAP_SUCCESS);
}

TEST(Unbind, CriticalClientControlRefusesAndKeepsTheHandle) {
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  // The last member marks the control as critical, so a client that does not know it must refuse
  // the call instead of ignoring it.
  LDAPControl critical{const_cast<char *>("1.2.3"), BER_BVNULL, 1};
  LDAPControl *ctrls[] = {&critical, nullptr};
  EXPECT_EQ(ldap_unbind_ext(ld, nullptr, ctrls), LDAP_NOT_SUPPORTED);
  // The refusal comes before the reference is dropped. The count is still 1, and the caller still
  // has to release the handle, here with ldap_destroy.
  EXPECT_EQ(OptionInt(ld, LDAP_OPT_SESSION_REFCOUNT), 1);
  EXPECT_EQ(ldap_destroy(ld), LDAP_SUCCESS);
}

TEST(Open, ConnectsAndUnbindsOverTcp) {
  ScriptedPeer peer;
  // ExpectClosed after the UnbindRequest means that the client closes by itself and sends nothing
  // more.
  peer.Accept().Expect(kUnbind1).ExpectClosed();
  peer.Start();
  // ldap_open connects right away, so the default connection exists before any request is made.
  LDAP *ld = ldap_open("127.0.0.1", peer.Port());
  ASSERT_NE(ld, nullptr);
  LDAPConn *conn = ld->ld_session->ld_defconn;
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->lconn_status, LDAP_CONNST_CONNECTED);
  EXPECT_EQ(conn->lconn_refcnt, 1);
  // The default connection works on the session's own Sockbuf, not on a separate one. Layers and
  // the descriptor option rely on this.
  EXPECT_EQ(conn->lconn_sb, ld->ld_session->ld_sb);
  EXPECT_STREQ(conn->lconn_server->lud_host, "127.0.0.1");
  int fd = -1;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_DESCRIPTOR, &fd), LDAP_OPT_SUCCESS);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  EXPECT_EQ(peer.Finish(), "");
}

TEST(Open, UnreachableServerGivesNoHandle) {
  int port;
  {
    // The destructor closes the listener at the end of the block, so the port is left with nobody
    // listening and a connect to it is refused.
    ScriptedPeer closed;  // a port that was just free again
    port = closed.Port();
  }
  EXPECT_EQ(ldap_open("127.0.0.1", port), nullptr);
}

TEST(OpenDefconn, TriesEachUrlAndReportsServerDown) {
  ScriptedPeer peer;
  peer.Accept().Expect(kUnbind1).ExpectClosed();
  peer.Start();
  // The dead port is picked while the first peer is already listening, so the two numbers cannot
  // be the same.
  int dead;
  {
    ScriptedPeer closed;
    dead = closed.Port();
  }
  LDAP *ld;
  // The dead server comes first, so the peer can be reached only if the library moves on to the
  // next URL.
  std::string urls = "ldap://127.0.0.1:" + std::to_string(dead) + "/ " + peer.Url();
  ASSERT_EQ(ldap_initialize(&ld, urls.c_str()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_open_defconn(ld), 0);
  // The port tells which URL of the list the connection was made from.
  EXPECT_EQ(ld->ld_session->ld_defconn->lconn_server->lud_port, peer.Port());
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");

  std::string none = "ldap://127.0.0.1:" + std::to_string(dead) + "/";
  ASSERT_EQ(ldap_initialize(&ld, none.c_str()), LDAP_SUCCESS);
  // With no URL left to try, the call fails but the handle stays valid: it carries the error, has
  // no default connection and must still be unbound. ldap_open, in contrast, gives back no handle
  // at all.
  EXPECT_EQ(ldap_open_defconn(ld), -1);
  EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
  EXPECT_EQ(ld->ld_session->ld_defconn, nullptr);
  ldap_unbind(ld);
}

TEST(OpenDefconn, ConnectsOverALocalSocket) {
  ScriptedPeer peer(ScriptedPeer::Transport::kLocal);
  peer.Accept().Expect(kUnbind1).ExpectClosed();
  peer.Start();
  LDAP *ld;
  ASSERT_EQ(ldap_initialize(&ld, peer.Url().c_str()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_open_defconn(ld), 0);
  LDAPConn *conn = ld->ld_session->ld_defconn;
  EXPECT_EQ(conn->lconn_status, LDAP_CONNST_CONNECTED);
  EXPECT_STREQ(conn->lconn_server->lud_scheme, "ldapi");
  // A local socket gets the plain descriptor layer where TCP has its own, and its debug layer is
  // named "ipc_".
  EXPECT_EQ(Layers(ld), "2147483647:ldap_ 10:fd 10:ipc_");
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

TEST(OpenDefconn, AsynchronousConnectFinishesWhenWritable) {
  ldap_test::FullListener full(ScriptedPeer::Transport::kTcp);
  ScriptedPeer peer;
  // The script accepts one connection only, since just the first row connects to this peer; the
  // other rows go to the full listener.
  peer.Accept().Expect(kUnbind1).ExpectClosed();
  peer.Start();
  // The member check is the expected return of ldap_int_check_async_open, 0 once connected and -2
  // while in progress; err is the ld_errno it leaves.
  struct Row { const std::string url; bool async; int check; int err; };
  const Row rows[] = {
      {peer.Url(), true, 0, 0},                    // connected at once, noticed on the check
      {full.Url(), true, -2, LDAP_X_CONNECTING},   // still in progress
      {full.Url(), false, -2, LDAP_X_CONNECTING},  // a zero time-out without the flag
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    LDAP *ld;
    ASSERT_EQ(ldap_initialize(&ld, row.url.c_str()), LDAP_SUCCESS);
    // A zero time-out means that the open does not wait for the connect, so the open returns 0 in
    // every row, even against the full listener.
    struct timeval zero = {0, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, row.async ? LDAP_OPT_ON : LDAP_OPT_OFF),
              LDAP_OPT_SUCCESS);
    ASSERT_EQ(ldap_open_defconn(ld), 0);
    LDAPConn *conn = ld->ld_session->ld_defconn;
    // Not taken for connected while the socket may still be connecting.
    EXPECT_EQ(conn->lconn_status, LDAP_CONNST_CONNECTING);
    int fd = -1;
    ber_sockbuf_ctrl(conn->lconn_sb, LBER_SB_OPT_GET_FD, &fd);
    // Cleared so that the value compared below comes from the check itself. In the first row it
    // must still be 0 afterwards.
    ld->ld_errno = 0;
    EXPECT_EQ(ldap_int_check_async_open(ld, fd), row.check);
    EXPECT_EQ(ld->ld_errno, row.err);
    EXPECT_EQ(conn->lconn_status,
              row.check == 0 ? LDAP_CONNST_CONNECTED : LDAP_CONNST_CONNECTING);
    ldap_unbind(ld);
  }
  EXPECT_EQ(peer.Finish(), "");
}

TEST(OpenDefconn, LdapsToAPeerWithoutTlsFailsAndTheNextUrlIsTried) {
  ScriptedPeer tls_peer;  // reads the start of the client's hello and hangs up
  // Receive only frames bytes by tag and length. A TLS record starts with 16 03, which reads as a
  // tag with three content bytes, so this step ends after five bytes of the hello.
  tls_peer.Accept().Receive().Close();
  tls_peer.Start();
  ScriptedPeer plain;
  plain.Accept().Expect(kUnbind1).ExpectClosed();
  plain.Start();
  LDAP *ld;
  std::string urls = "ldaps://127.0.0.1:" + std::to_string(tls_peer.Port()) + "/ " + plain.Url();
  ASSERT_EQ(ldap_initialize(&ld, urls.c_str()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_open_defconn(ld), 0);
  EXPECT_EQ(ld->ld_session->ld_defconn->lconn_server->lud_port, plain.Port());
  // Both attempts use the session's Sockbuf, so the TCP and TLS layers of the failed one must be
  // gone before the second pushes its own. Any leftover would show up as an extra entry.
  EXPECT_EQ(Layers(ld), "2147483647:ldap_ 10:tcp 10:tcp_");  // nothing left of the first
  ldap_unbind(ld);
  EXPECT_EQ(tls_peer.Finish(), "");
  EXPECT_EQ(plain.Finish(), "");
}

TEST(OpenDefconn, ReleasedDefaultConnectionCanBeOpenedAgain) {
  ScriptedPeer peer;
  // The first connection ends without a byte. The second still unbinds with message ID 1, because
  // releasing the first connection sent no request and so used up no ID.
  peer.Accept().ExpectClosed().Accept().Expect(FromHex("30050201014200")).ExpectClosed();
  peer.Start();
  LDAP *ld;
  ASSERT_EQ(ldap_initialize(&ld, peer.Url().c_str()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_open_defconn(ld), 0);
  // Released without an UnbindRequest: the session's Sockbuf is emptied for the next one.
  ldap_free_connection(ld, ld->ld_session->ld_defconn, 1, 0);
  EXPECT_EQ(ld->ld_session->ld_defconn, nullptr);
  // Only the layers go; the Sockbuf itself stays with the session and takes the next connection.
  EXPECT_EQ(ld->ld_session->ld_sb->sb_iod, nullptr);
  ASSERT_EQ(ldap_open_defconn(ld), 0);
  int layers = 0;
  // Layers kept from the first connection would be counted on top of the new ones, giving up to
  // six.
  for (SockbufIODesc *d = ld->ld_session->ld_sb->sb_iod; d != nullptr; d = d->sbiod_next)
    layers++;
  EXPECT_EQ(layers, 3);  // "ldap_" debug, TCP and its debug layer, once each
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

// For a refused kind the layers text is empty and not compared.
struct FdCase { int proto; int rc; const char *layers; };
class InitFd : public ::testing::TestWithParam<FdCase> {};

TEST_P(InitFd, PushesTheLayersOfTheKind) {
  auto [proto, rc, layers] = GetParam();
  ScriptedPeer peer(ScriptedPeer::Transport::kPair);
  int fd = peer.ClientFd();
  // The script depends on the outcome and has to be complete before Start, so it is chosen from
  // the expected result in advance.
  if (rc == LDAP_SUCCESS) {
    peer.Expect(kUnbind1).ExpectClosed();
  } else {
    peer.ExpectClosed();  // nothing is written on a refused descriptor
  }
  peer.Start();
  LDAP *ld = reinterpret_cast<LDAP *>(&ld);
  EXPECT_EQ(ldap_init_fd(fd, proto, peer.Url().c_str(), &ld), rc);
  // A refused descriptor is not taken over. If the test did not close it, the peer's ExpectClosed
  // would run into its time-out.
  if (rc != LDAP_SUCCESS) {
    EXPECT_EQ(ld, nullptr);
    close(fd);  // still the caller's
  } else {
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(Layers(ld), layers);
    LDAPConn *conn = ld->ld_session->ld_defconn;
    EXPECT_EQ(conn->lconn_status, LDAP_CONNST_CONNECTED);
    EXPECT_EQ(conn->lconn_refcnt, 1);
    // For this kind the library pushes just its debug layer. Without one that writes to the
    // descriptor, the UnbindRequest could not reach the peer and its Expect step would fail.
    if (proto == LDAP_PROTO_EXT) {
      // The caller provides the layer that does the I/O.
      ASSERT_EQ(ber_sockbuf_add_io(ld->ld_session->ld_sb, &ber_sockbuf_io_fd,
                                   LBER_SBIOD_LEVEL_PROVIDER, nullptr),
                0);
    }
    // After success the descriptor belongs to the session: the unbind closes it, which
    // ExpectClosed waits for, and the test must not close it again.
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  }
  EXPECT_EQ(peer.Finish(), "");
}

// UDP is a named kind but is refused just like the number 7.
INSTANTIATE_TEST_SUITE_P(Kinds, InitFd, ::testing::Values(
    FdCase{LDAP_PROTO_TCP, LDAP_SUCCESS, "2147483647:ldap_ 10:tcp 10:tcp_"},
    FdCase{LDAP_PROTO_IPC, LDAP_SUCCESS, "2147483647:ldap_ 10:fd 10:ipc_"},
    FdCase{LDAP_PROTO_EXT, LDAP_SUCCESS, "2147483647:ldap_"},
    FdCase{LDAP_PROTO_UDP, LDAP_PARAM_ERROR, ""},
    FdCase{7, LDAP_PARAM_ERROR, ""}),
    [](const auto &info) {
      switch (info.param.proto) {
        case LDAP_PROTO_TCP: return std::string("tcp");
        case LDAP_PROTO_UDP: return std::string("udp");
        case LDAP_PROTO_IPC: return std::string("ipc");
        case LDAP_PROTO_EXT: return std::string("ext");
        default: return vds_test::CaseName("proto", info.param.proto);
      }
    });

TEST(OpenInternalConnection, Version3WithAPlaceholderRequest) {
  ScriptedPeer peer(ScriptedPeer::Transport::kPair);
  peer.Expect(kUnbind1).ExpectClosed();
  peer.Start();
  int fd = peer.ClientFd();
  LDAP *ld;
  ASSERT_EQ(ldap_open_internal_connection(&ld, &fd), LDAP_SUCCESS);
  EXPECT_EQ(OptionInt(ld, LDAP_OPT_PROTOCOL_VERSION), 3);
  // The placeholder has message ID 0. IDs handed out by ldap_int_next_msgid start at 1, so it
  // cannot clash with a real request.
  ASSERT_NE(ld->ld_session->ld_requests, nullptr);
  EXPECT_EQ(ld->ld_session->ld_requests->lr_msgid, 0);
  EXPECT_EQ(ld->ld_session->ld_requests->lr_status, LDAP_REQST_INPROGRESS);
  // Unlike a session from ldap_init_fd, this one has no "ldap_" debug layer on top.
  EXPECT_EQ(Layers(ld), "10:tcp 10:int_");
  EXPECT_EQ(ld->ld_session->ld_defconn->lconn_refcnt, 1);
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

TEST(MessageIds, StayPositiveAcrossTheWrap) {
  LDAP *ld;
  ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  EXPECT_EQ(ldap_int_next_msgid(ld), 1);
  EXPECT_EQ(ldap_int_next_msgid(ld), 2);
  // The field holds the last ID handed out. From 2147483646 the next is the largest 32-bit signed
  // value, and the one after that starts again at 1, skipping 0 and the negative numbers.
  ld->ld_session->ld_msgid = 2147483646;
  EXPECT_EQ(ldap_int_next_msgid(ld), 2147483647);
  EXPECT_EQ(ldap_int_next_msgid(ld), 1);
  ldap_unbind(ld);
}

}  // namespace
