// The generic SASL security layer over an in-memory provider: packet framing, reads that take
// exactly one packet from below, the receive maximum, partial writes and chunking.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ber/support.h"
#include "ldap-int.h"

namespace {

// The bytes below the layer: what the provider will read, what it has written, and how much
// more it accepts before it reports a full socket.
struct MemoryPipe {
  std::string in;
  // Bytes of in already handed upward. MemRead advances it, so a test can append to in and the
  // next read carries on from here.
  size_t in_pos = 0;
  std::string out;
  // SIZE_MAX stands for a socket that takes everything; any other value is a budget that MemWrite
  // counts down to 0.
  size_t out_room = SIZE_MAX;
  std::vector<ber_len_t> read_requests;
  int overreach = 0;  // requests for more than the bytes that are there
};

int MemSetup(SockbufIODesc *sbiod, void *arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}
ber_slen_t MemRead(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  auto *pipe = static_cast<MemoryPipe *>(sbiod->sbiod_pvt);
  // Recorded before the empty check, so an attempt that ends in EAGAIN is seen too, like the last
  // 4 of {4, 5, 4}.
  pipe->read_requests.push_back(len);
  size_t left = pipe->in.size() - pipe->in_pos;
  // An empty pipe is a socket with nothing to read yet: EAGAIN invites a retry, whereas a return
  // of 0 would read as end of stream.
  if (left == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (len > left) pipe->overreach++;
  size_t n = len < left ? len : left;
  memcpy(buf, pipe->in.data() + pipe->in_pos, n);
  pipe->in_pos += n;
  return static_cast<ber_slen_t>(n);
}
// Takes as much as there is room for, so with out_room 3 a 9-byte packet goes in as 3 bytes and
// the following call fails with EAGAIN.
ber_slen_t MemWrite(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  auto *pipe = static_cast<MemoryPipe *>(sbiod->sbiod_pvt);
  if (pipe->out_room == 0) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = len < pipe->out_room ? len : pipe->out_room;
  pipe->out.append(static_cast<const char *>(buf), n);
  if (pipe->out_room != SIZE_MAX) pipe->out_room -= n;
  return static_cast<ber_slen_t>(n);
}
int MemCtrl(SockbufIODesc *, int, void *) { return 0; }

const SockbufIO kMemoryIO = {MemSetup, nullptr, MemCtrl, MemRead, MemWrite, nullptr};

// A toy mechanism: every byte is XORed with 0x5a behind the 4-byte length.
struct ToyMechanism {
  // ToyInit hands these sizes to the layer, so a test that needs others sets them before
  // installing it.
  ber_len_t min_send = 4096;
  ber_len_t max_send = 65536;
  ber_len_t max_recv = 16777215;
  int encodes = 0;
  int decodes = 0;
};

ToyMechanism *Toy(SaslGenericData *p) { return static_cast<ToyMechanism *>(p->sgd_ctx); }

void ToyInit(SaslGenericData *p, ber_len_t *min_send, ber_len_t *max_send,
             ber_len_t *max_recv) {
  *min_send = Toy(p)->min_send;
  *max_send = Toy(p)->max_send;
  *max_recv = Toy(p)->max_recv;
}

// The length is big-endian and leaves out the 4 prefix bytes themselves: "hello" becomes 0, 0, 0,
// 5 and then five XORed bytes, 9 in total.
std::string Packet(const std::string &plain) {
  std::string pkt(4, '\0');
  size_t n = plain.size();
  pkt[0] = static_cast<char>(n >> 24);
  pkt[1] = static_cast<char>(n >> 16);
  pkt[2] = static_cast<char>(n >> 8);
  pkt[3] = static_cast<char>(n);
  for (char c : plain) pkt += static_cast<char>(c ^ 0x5a);
  return pkt;
}

int ToyEncode(SaslGenericData *p, unsigned char *buf, ber_len_t len, SockbufBuffer *dst) {
  Toy(p)->encodes++;
  std::string pkt = Packet(std::string(reinterpret_cast<char *>(buf), len));
  if (ber_pvt_sb_grow_buffer(dst, pkt.size()) < 0) return -1;
  memcpy(dst->buf_base, pkt.data(), pkt.size());
  dst->buf_ptr = 0;
  dst->buf_end = pkt.size();
  return 0;
}

// Expects src to hold one whole packet, prefix included. A 9-byte packet gives n = 5, which has to
// equal the announced length, and since XOR undoes itself the same 0x5a restores the text.
int ToyDecode(SaslGenericData *p, const SockbufBuffer *src, SockbufBuffer *dst) {
  Toy(p)->decodes++;
  ber_len_t n = src->buf_end - 4;
  const unsigned char *b = reinterpret_cast<unsigned char *>(src->buf_base);
  ber_len_t announced = (ber_len_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  if (announced != n) return -1;
  if (ber_pvt_sb_grow_buffer(dst, n) < 0) return -1;
  for (ber_len_t i = 0; i < n; i++) {
    dst->buf_base[i] = static_cast<char>(src->buf_base[4 + i] ^ 0x5a);
  }
  dst->buf_ptr = 0;
  dst->buf_end = n;
  return 0;
}

void ToyReset(SaslGenericData *, SockbufBuffer *buf) { buf->buf_ptr = buf->buf_end = 0; }
void ToyFini(SaslGenericData *) {}

const SaslGenericOps kToyOps = {ToyInit, ToyEncode, ToyDecode, ToyReset, ToyFini};

class SaslLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = ber_sockbuf_alloc();
    ASSERT_NE(sb_, nullptr);
    sb_->sb_debug = 1;  // the layer's own lines, not the debug layer's dumps
    ASSERT_EQ(ber_sockbuf_add_io(sb_, &kMemoryIO, LBER_SBIOD_LEVEL_PROVIDER, &pipe_), 0);
  }
  // Runs before the fixture's members are destroyed, so pipe_ and toy_ are still there while the
  // layers that point to them go away.
  void TearDown() override { ber_sockbuf_free(sb_); }

  void Install() {
    SaslGenericInstall install{&kToyOps, &toy_};
    ASSERT_EQ(ldap_pvt_sasl_generic_install(sb_, &install), 0);
  }

  // An error becomes the text "<-1>", which keeps it apart from a read of 0 bytes, an empty
  // string.
  std::string Read(ber_len_t len) {
    std::string buf(len, '\0');
    ber_slen_t n = ber_int_sb_read(sb_, buf.data(), len);
    return n < 0 ? std::string("<-1>") : buf.substr(0, static_cast<size_t>(n));
  }

  ber_slen_t Write(const std::string &data) {
    return ber_int_sb_write(sb_, data.data(), data.size());
  }

  // The stack from the top as "level:name" items.
  std::vector<std::string> Stack() {
    std::vector<std::string> out;
    for (SockbufIODesc *d = sb_->sb_iod; d != nullptr; d = d->sbiod_next) {
      const char *name = d->sbiod_io == &ldap_pvt_sockbuf_io_sasl_generic ? "sasl"
                         : d->sbiod_io == &ber_sockbuf_io_debug            ? "debug"
                         : d->sbiod_io == &kMemoryIO                       ? "memory"
                                                                           : "?";
      out.push_back(std::to_string(d->sbiod_level) + ":" + name);
    }
    return out;
  }

  Sockbuf *sb_ = nullptr;
  MemoryPipe pipe_;
  ToyMechanism toy_;
};

TEST_F(SaslLayer, InstallingTwiceLeavesOneLayerAboveItsDebugLayer) {
  Install();
  // The second install has to add nothing, and the one removal below has to take the debug layer
  // away with the SASL layer.
  Install();
  EXPECT_EQ(Stack(), (std::vector<std::string>{"30:sasl", "30:debug", "10:memory"}));
  ldap_pvt_sasl_generic_remove(sb_);
  EXPECT_EQ(Stack(), (std::vector<std::string>{"10:memory"}));
}

TEST_F(SaslLayer, WritesOnePacketAndReadsItBack) {
  Install();
  EXPECT_EQ(Write("hello"), 5);
  EXPECT_EQ(pipe_.out, Packet("hello"));
  pipe_.in = pipe_.out;
  EXPECT_EQ(Read(100), "hello");
}

TEST_F(SaslLayer, BackToBackPacketsAreReadOneAtATime) {
  Install();
  pipe_.in = Packet("abc") + Packet("defgh");
  EXPECT_EQ(Read(3), "abc");
  // The prefix, then exactly the rest of the first packet: nothing of the second yet.
  EXPECT_EQ(pipe_.read_requests, (std::vector<ber_len_t>{4, 3}));
  EXPECT_EQ(toy_.decodes, 1);
  // The call returns the 5 bytes of one packet, and no further prefix is asked for although 95
  // bytes of room remain.
  EXPECT_EQ(Read(100), "defgh");
  EXPECT_EQ(pipe_.read_requests, (std::vector<ber_len_t>{4, 3, 4, 5}));
  EXPECT_EQ(toy_.decodes, 2);
}

TEST_F(SaslLayer, DecodedBytesWaitForTheNextReadAndShowAsDataReady) {
  Install();
  pipe_.in = Packet("abcde");
  EXPECT_EQ(ber_sockbuf_ctrl(sb_, LBER_SB_OPT_DATA_READY, nullptr), 0);
  EXPECT_EQ(Read(2), "ab");
  EXPECT_EQ(ber_sockbuf_ctrl(sb_, LBER_SB_OPT_DATA_READY, nullptr), 1);
  // The waiting bytes, then an attempt at the next packet's prefix that finds nothing.
  EXPECT_EQ(Read(10), "cde");
  EXPECT_EQ(pipe_.read_requests, (std::vector<ber_len_t>{4, 5, 4}));
}

TEST_F(SaslLayer, PacketSplitAcrossReadsIsCompletedLater) {
  Install();
  std::string pkt = Packet("split packet");
  // The cuts fall inside the prefix, right after it, and 5 bytes into the payload.
  for (size_t cut : {size_t{2}, size_t{4}, size_t{9}}) {
    // Assigning in place keeps the address that the provider holds.
    pipe_ = MemoryPipe{};
    pipe_.in = pkt.substr(0, cut);
    errno = 0;
    EXPECT_EQ(ber_int_sb_read(sb_, std::string(64, '\0').data(), 64), -1) << cut;
    EXPECT_EQ(errno, EAGAIN) << cut;
    // in_pos already stands at cut, so the retry gets just the missing bytes, and the layer must
    // have kept the earlier ones.
    pipe_.in += pkt.substr(cut);
    EXPECT_EQ(Read(64), "split packet") << cut;
  }
  EXPECT_EQ(toy_.decodes, 3);
}

TEST_F(SaslLayer, PacketLargerThanTheFirstBufferIsAssembled) {
  toy_.max_recv = 1 << 20;
  Install();
  std::string big(300000, 'q');
  pipe_.in = Packet(big);
  std::string got;
  // With at most 65536 bytes a call, 300000 bytes take at least five reads, yet the packet is
  // decoded once.
  while (got.size() < big.size()) {
    std::string part = Read(65536);
    ASSERT_NE(part, "<-1>");
    got += part;
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(pipe_.in_pos, pipe_.in.size());
  EXPECT_EQ(pipe_.overreach, 0);
  EXPECT_EQ(toy_.decodes, 1);
}

TEST_F(SaslLayer, PacketBeyondTheReceiveMaximumFailsToDecode) {
  Install();
  ber_test::LogCapture log;
  // 16777216 is one more than the maximum; the layer then waits for a 16-byte packet only.
  pipe_.in = std::string("\x01\x00\x00\x00", 4) + std::string(16, 'x');
  errno = 0;
  EXPECT_EQ(Read(10), "<-1>");
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(log.str().find("sb_sasl_generic_pkt_length: received illegal packet length of "
                           "16777216 bytes\n"),
            std::string::npos);
  EXPECT_NE(log.str().find("sb_sasl_generic_read: failed to decode packet\n"),
            std::string::npos);
  // All 20 bytes are gone from the pipe, the prefix and 16 more, so the refused packet is not left
  // to be read again.
  EXPECT_EQ(pipe_.in_pos, pipe_.in.size());
}

TEST_F(SaslLayer, FullSocketKeepsThePacketAndTheRepeatedWriteIsNotEncodedAgain) {
  Install();
  pipe_.out_room = 3;
  errno = 0;
  // Three of the 9 packet bytes went out, but the caller is told -1 and must repeat the same
  // write; the other 6 wait in the layer.
  EXPECT_EQ(Write("hello"), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(toy_.encodes, 1);
  // Still full: the pending bytes cannot go out either.
  pipe_.out_room = 0;
  EXPECT_EQ(Write("hello"), -1);
  EXPECT_EQ(errno, EAGAIN);
  pipe_.out_room = SIZE_MAX;
  // This call sends the 6 waiting bytes and then reports the 5 plain bytes as written.
  EXPECT_EQ(Write("hello"), 5);
  EXPECT_EQ(toy_.encodes, 1);
  EXPECT_EQ(pipe_.out, Packet("hello"));
  // The next write is new data again.
  EXPECT_EQ(Write("xy"), 2);
  EXPECT_EQ(toy_.encodes, 2);
  EXPECT_EQ(pipe_.out, Packet("hello") + Packet("xy"));
}

TEST_F(SaslLayer, WritesAreCutToTheMaximumSendSizeLessTheSlack) {
  toy_.max_send = 200;
  Install();
  std::string data(1000, 'w');
  size_t done = 0;
  while (done < data.size()) {
    ber_slen_t n = Write(data.substr(done));
    // The layer keeps 100 bytes of slack, so 200 - 100 = 100 plain bytes are taken per call, and
    // 1000 bytes need 10 packets of 104.
    ASSERT_EQ(n, 100);
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(toy_.encodes, 10);
  EXPECT_EQ(pipe_.out.size(), 10 * (4 + 100u));
}

TEST_F(SaslLayer, SetupThatCannotGrowItsBufferFails) {
  toy_.min_send = ber_len_t{64} << 20;  // beyond what a layer buffer may hold
  SaslGenericInstall install{&kToyOps, &toy_};
  errno = 0;
  // Called directly, since Install would turn the expected failure into a failed test.
  EXPECT_EQ(ber_sockbuf_add_io(sb_, &ldap_pvt_sockbuf_io_sasl_generic,
                               LBER_SBIOD_LEVEL_APPLICATION, &install),
            -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(Stack(), (std::vector<std::string>{"10:memory"}));
}

}  // namespace
