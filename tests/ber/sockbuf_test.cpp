// The Sockbuf stack: layer order, removal, the control options, the read and write loops, the
// layer buffer, and the read-ahead and debug layers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "case_name.h"
#include "support.h"

namespace {

using ber_test::LogCapture;

// A socket buffer freed (closing its layers) at the end of the scope.
struct SockbufHolder {
  SockbufHolder() : sb(ber_sockbuf_alloc()) {}
  ~SockbufHolder() { ber_sockbuf_free(sb); }
  // Copying is ruled out because two holders of one pointer would both free it.
  SockbufHolder(const SockbufHolder &) = delete;
  SockbufHolder &operator=(const SockbufHolder &) = delete;
  Sockbuf *sb;
};

// A connected pair of stream sockets, closed at the end of the scope unless handed over.
struct SocketPair {
  // The member initialiser of fd has run before this body, so both entries are -1 until socketpair
  // fills them in.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f != -1) ::close(f);
    }
  }
  // Hands descriptor i to the caller and leaves -1 in its place, which the destructor skips.
  // Without that, a descriptor given to a Sockbuf would be closed twice, by its layer and by the
  // pair.
  int release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
  int fd[2] = {-1, -1};
};

// Layers of test-made kinds, told apart by their operations record.
SockbufIO lower_kind = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// With all six operations null, these two kinds only mark a place in the stack: adding and
// removing them has to work without a set-up or other function. Their addresses are what tells
// them apart.
SockbufIO upper_kind = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Walks from sb_iod down the sbiod_next links, so the first element is the topmost layer. On the
// way it checks that each layer points back to the Sockbuf it is linked into.
std::vector<std::pair<const SockbufIO *, int>> Stack(const Sockbuf *sb) {
  std::vector<std::pair<const SockbufIO *, int>> layers;
  for (SockbufIODesc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next) {
    EXPECT_EQ(d->sbiod_sb, sb);
    layers.emplace_back(d->sbiod_io, d->sbiod_level);
  }
  return layers;
}

using Layer = std::pair<const SockbufIO *, int>;

TEST(SockbufStack, SameLevelPushesGoAboveAndDebugEndsBelowTheRealLayer) {
  SockbufHolder h;
  // This debug layer goes in first, so the tcp layer pushed next at the same level lands on top of
  // it. The third push has the higher level TOP and goes above both.
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER, nullptr), 0);
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, nullptr), 0);
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr), 0);
  EXPECT_EQ(Stack(h.sb), (std::vector<Layer>{{&ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP},
                                             {&ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER},
                                             {&ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER}}));

  // A transport layer goes above the provider and below the top debug layer; a second one at
  // the same level goes above the first.
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &lower_kind, LBER_SBIOD_LEVEL_TRANSPORT, nullptr), 0);
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &upper_kind, LBER_SBIOD_LEVEL_TRANSPORT, nullptr), 0);
  EXPECT_EQ(Stack(h.sb), (std::vector<Layer>{{&ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP},
                                             {&upper_kind, LBER_SBIOD_LEVEL_TRANSPORT},
                                             {&lower_kind, LBER_SBIOD_LEVEL_TRANSPORT},
                                             {&ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER},
                                             {&ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER}}));

  // Removal takes the topmost match of level and operations.
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &upper_kind, LBER_SBIOD_LEVEL_APPLICATION), 0);
  // The removal just above named a kind that is on the stack but a level it is not at. It matched
  // nothing, took nothing off and still returned 0, so a result of 0 does not prove that a layer
  // was removed.
  EXPECT_EQ(Stack(h.sb).size(), 5u);
  // Two debug layers are linked at this point. The level decides which one goes: the one at
  // PROVIDER is removed and the one at TOP stays.
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER), 0);
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &upper_kind, LBER_SBIOD_LEVEL_TRANSPORT), 0);
  EXPECT_EQ(Stack(h.sb), (std::vector<Layer>{{&ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP},
                                             {&lower_kind, LBER_SBIOD_LEVEL_TRANSPORT},
                                             {&ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER}}));
  EXPECT_EQ(ber_sockbuf_add_io(h.sb, nullptr, LBER_SBIOD_LEVEL_TOP, nullptr), -1);
}

TEST(SockbufStack, RemovingFromAnEmptyStackFails) {
  SockbufHolder h;
  // Only a stack without layers gives -1. Once the fd layer is on it, the same call for the absent
  // tcp kind returns 0 and leaves that layer alone.
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER), -1);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER), 0);
  EXPECT_EQ(Stack(h.sb).size(), 1u);
}

// A set-up that returns -1 makes ber_sockbuf_add_io fail with -1 as well.
int refusing_setup(SockbufIODesc *, void *) { return -1; }
// Marks the test as failed when it is reached. ADD_FAILURE does not end the test, so a value still
// has to be returned.
ber_slen_t must_not_read(SockbufIODesc *, void *, ber_len_t) {
  ADD_FAILURE() << "a layer whose set-up failed was called";
  return -1;
}
// In this record the first entry is the set-up, the fourth the read and the fifth the write.
SockbufIO failing_kind = {refusing_setup, nullptr, nullptr, must_not_read, nullptr, nullptr};

TEST(SockbufStack, LayerWhoseSetUpFailedIsNotLinked) {
  SocketPair pair;
  SockbufHolder h;
  int fd = pair.release(0);
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fd), 0);
  // The refused layer is tried above the fd layer, at its very level and at a level given as a
  // bare number. After each attempt the stack must hold the fd layer alone, and HAS_IO must not
  // find the failed kind.
  for (int level : {LBER_SBIOD_LEVEL_TOP, LBER_SBIOD_LEVEL_PROVIDER, 5}) {
    EXPECT_EQ(ber_sockbuf_add_io(h.sb, &failing_kind, level, nullptr), -1);
    EXPECT_EQ(Stack(h.sb), (std::vector<Layer>{{&ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER}}));
    EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_HAS_IO, &failing_kind), 0);
  }
  // The byte sent by the peer has to arrive through the fd layer. Had a refused layer stayed
  // linked above it, the read would have gone to must_not_read instead.
  ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(ber_int_sb_read(h.sb, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(SockbufCtrl, DescriptorOptions) {
  SockbufHolder h;
  // The odd start value shows that GET_FD stores -1 even when it fails: without a descriptor the
  // result is -1 and the variable changes from 12345 to -1. A null result pointer is accepted too,
  // and then only the return value tells.
  int fd = 12345;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_GET_FD, &fd), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_GET_FD, nullptr), -1);

  SocketPair pair;
  // No layer has been added in this test, so the descriptor options are answered by the Sockbuf
  // record itself.
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_FD, &pair.fd[0]), 1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_GET_FD, &fd), 1);
  EXPECT_EQ(fd, pair.fd[0]);

  // For SET_NONBLOCK what counts is whether the argument is null: a pointer turns non-blocking
  // mode on, null turns it off. Another test passes the Sockbuf itself as the pointer.
  int dummy = 1;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_NONBLOCK, &dummy), 1);
  EXPECT_NE(::fcntl(pair.fd[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_NONBLOCK, nullptr), 1);
  EXPECT_EQ(::fcntl(pair.fd[0], F_GETFL) & O_NONBLOCK, 0);
  h.sb->sb_fd = -1;   // the pair closes its own descriptors

  // Duplicating a descriptor and closing the copy gives a number that is no longer open, so
  // changing its mode must fail with -1.
  int closed = ::dup(0);
  ::close(closed);
  EXPECT_EQ(ber_pvt_socket_set_nonblock(closed, 1), -1);
}

TEST(SockbufCtrl, FlagsLimitsAndHasIo) {
  SockbufHolder h;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_NEEDS_READ, nullptr), 0);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_NEEDS_WRITE, nullptr), 0);
  h.sb->sb_trans_needs_read = 1;
  h.sb->sb_trans_needs_write = 1;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_NEEDS_READ, nullptr), 1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_NEEDS_WRITE, nullptr), 1);

  ber_len_t max = 262143;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_MAX_INCOMING, &max), 1);
  // Cleared so that the 262143 checked below can only have come from the Sockbuf.
  max = 0;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_GET_MAX_INCOMING, &max), 1);
  EXPECT_EQ(max, 262143u);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_UNBLOCK_READ, nullptr), 0);

  // HAS_IO takes the operations record through a plain pointer argument, hence the cast that drops
  // const. The kind is looked up by its address: with the tcp layer linked the fd kind is still
  // reported as absent.
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_HAS_IO, const_cast<SockbufIO *>(&ber_sockbuf_io_tcp)), 0);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_HAS_IO, const_cast<SockbufIO *>(&ber_sockbuf_io_tcp)), 1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_HAS_IO, const_cast<SockbufIO *>(&ber_sockbuf_io_fd)), 0);
  // Options the record does not answer go to the layers; the stream layer answers 0.
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 0);

  // Re-initialising clears the stack and flags but keeps the maximum.
  ber_int_sb_destroy(h.sb);
  // The record itself outlives ber_int_sb_destroy: its fields can still be read here, and the
  // holder frees it at the end of the scope.
  EXPECT_EQ(h.sb->sb_iod, nullptr);
  EXPECT_EQ(h.sb->sb_trans_needs_read, 0u);
  EXPECT_EQ(h.sb->sb_max_incoming, 262143u);
}

// A scripted lower layer: each read hands out the next chunk (an empty chunk is a would-block,
// "!" an interruption), writes are collected.
struct Script {
  explicit Script(std::vector<std::string> c = {}) : chunks(std::move(c)) {}
  std::vector<std::string> chunks;
  // Index of the chunk being handed out; once it equals the number of chunks, reads report the end
  // of the stream.
  std::size_t next = 0;
  int reads = 0;
  std::string written;
  // The most bytes one write call accepts, not a total. The default is the largest value of the
  // type, so writes are taken whole; 0 makes each write a would-block.
  ber_len_t write_limit = ~ber_len_t{0};
};

// Serves at most one chunk a call. What does not fit in len stays at the front of the chunk: with
// "abcdefgh" and len 3 the caller gets "abc" and "defgh" is left for the next call.
ber_slen_t script_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  auto *s = static_cast<Script *>(sbiod->sbiod_pvt);
  // Counted before anything else, so interrupted, would-block and end-of-stream calls are included
  // in the numbers the tests check.
  ++s->reads;
  if (s->next == s->chunks.size()) return 0;
  std::string &chunk = s->chunks[s->next];
  // The marker is stepped over before returning, so the same would-block is not reported again on
  // the next call.
  if (chunk.empty()) {
    ++s->next;
    errno = EAGAIN;
    return -1;
  }
  if (chunk == "!") {
    ++s->next;
    errno = EINTR;
    return -1;
  }
  ber_len_t n = std::min<ber_len_t>(len, chunk.size());
  std::memcpy(buf, chunk.data(), n);
  chunk.erase(0, n);
  // A chunk that has been used up must be left at once. If it stayed current, the next read would
  // find it empty and take it for a would-block marker.
  if (chunk.empty()) ++s->next;
  return static_cast<ber_slen_t>(n);
}

ber_slen_t script_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  auto *s = static_cast<Script *>(sbiod->sbiod_pvt);
  if (s->write_limit == 0) {
    errno = EAGAIN;
    return -1;
  }
  // A limit below len gives a short write; the caller has to come back with the rest.
  ber_len_t n = std::min(len, s->write_limit);
  s->written.append(static_cast<const char *>(buf), n);
  return static_cast<ber_slen_t>(n);
}

// The argument given to ber_sockbuf_add_io becomes the layer's private data. The Script stays
// owned by the test, which declares it before the holder so that it outlives the stack using it.
int script_setup(SockbufIODesc *sbiod, void *arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}

SockbufIO script_kind = {script_setup, nullptr, nullptr, script_read, script_write, nullptr};

TEST(SockbufReadWrite, InterruptedCallsAreRepeatedAndWouldBlockIsReturned) {
  // The first read meets the interruption and is repeated, so one call returns "ab" after two
  // reads of the layer. The second call returns the would-block, the third "cd", and the fourth 0
  // for the end of the stream.
  Script script({"!", "ab", "", "cd"});
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  char buf[8];
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 2);
  EXPECT_EQ(script.reads, 2);
  // Cleared so that the EAGAIN checked next must come from this read and not from an earlier call.
  errno = 0;
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 2);
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 0);
  EXPECT_EQ(ber_int_sb_write(h.sb, "xyz", 3), 3);
  EXPECT_EQ(script.written, "xyz");
}

TEST(SockbufReadWrite, DrainReadsWhileFullChunksArrive) {
  // Draining reads 4096 bytes at a time and stops at the first short result. Two full chunks and
  // the four bytes of "tail" make three reads, and "next" is still there for the caller.
  Script script({std::string(4096, 'a'), std::string(4096, 'b'), "tail", "next"});
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DRAIN, nullptr), 1);
  EXPECT_EQ(script.reads, 3);
  char buf[8];
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "next");
}

TEST(SockbufReadWrite, OverARealSocketWouldBlockIsMinusOneWithErrno) {
  SocketPair pair;
  SockbufHolder h;
  // The tcp layer closes the descriptor when the Sockbuf is closed, so the pair must give it up
  // first.
  int fd = pair.release(0);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &fd);
  // The layer's set-up takes a pointer to the descriptor and stores its value in sb_fd.
  EXPECT_EQ(h.sb->sb_fd, fd);
  ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_NONBLOCK, h.sb);
  char buf[4];
  errno = 0;
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), -1);
  // The two names may stand for different numbers on some systems, so either is accepted.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(ber_int_sb_write(h.sb, "hi", 2), 2);
  EXPECT_EQ(::read(pair.fd[1], buf, sizeof buf), 2);
  // Closing shuts the stream down: the peer sees the end of it.
  EXPECT_EQ(ber_int_sb_close(h.sb), 0);
  EXPECT_EQ(h.sb->sb_fd, -1);
  EXPECT_EQ(::read(pair.fd[1], buf, sizeof buf), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);   // closed
}

// One request on a fresh buffer, with the result and the buffer size expected afterwards; the size
// stays 0 when the request is refused.
struct GrowCase {
  ber_len_t request;
  int result;
  ber_len_t size;
};
class GrowBuffer : public ::testing::TestWithParam<GrowCase> {};

// The size is the smallest power of two from 4096 up that holds the request: 4097 needs 8192, and
// 20000000 lies above 16777216 and so gets 33554432. One byte more than 33554432 is refused and
// leaves the buffer as it was after initialising.
TEST_P(GrowBuffer, PowersOfTwoFrom4096UpTo32MiB) {
  auto [request, result, size] = GetParam();
  SockbufBuffer buf;
  ber_pvt_sb_buf_init(&buf);
  EXPECT_EQ(ber_pvt_sb_grow_buffer(&buf, request), result);
  EXPECT_EQ(buf.buf_size, size);
  // Also runs after a refused request, so destroying has to cope with a buffer that has no memory
  // yet.
  ber_pvt_sb_buf_destroy(&buf);
  EXPECT_EQ(buf.buf_base, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrowBuffer, ::testing::Values(
    GrowCase{0, 0, 4096}, GrowCase{1, 0, 4096}, GrowCase{4096, 0, 4096}, GrowCase{4097, 0, 8192},
    GrowCase{8192, 0, 8192}, GrowCase{20000000, 0, 33554432}, GrowCase{33554432, 0, 33554432},
    GrowCase{33554433, -1, 0}, GrowCase{40000000, -1, 0}),
    [](const auto &info) { return vds_test::CaseName("request", info.param.request); });

TEST(GrowBuffer, NeverShrinksAndKeepsTheData) {
  SockbufBuffer buf;
  ber_pvt_sb_buf_init(&buf);
  ASSERT_EQ(ber_pvt_sb_grow_buffer(&buf, 10000), 0);
  std::memcpy(buf.buf_base, "keep", 4);
  // Kept to show that a request already covered changes neither the address nor the size.
  char *before = buf.buf_base;
  EXPECT_EQ(ber_pvt_sb_grow_buffer(&buf, 100), 0);
  EXPECT_EQ(buf.buf_base, before);
  EXPECT_EQ(buf.buf_size, 16384u);
  // The 16384 bytes held are too few, and 65536 would be as well, so the size becomes 131072.
  // Growing may move the data, which is why the text is read through buf_base again and not
  // through the saved pointer.
  ASSERT_EQ(ber_pvt_sb_grow_buffer(&buf, 70000), 0);
  EXPECT_EQ(buf.buf_size, 131072u);
  EXPECT_EQ(std::string(buf.buf_base, 4), "keep");
  ber_pvt_sb_buf_destroy(&buf);
}

TEST(LayerBuffer, CopyOutAndDoWriteConsumeAndReset) {
  SockbufBuffer buf;
  ber_pvt_sb_buf_init(&buf);
  char out[8];
  // Copying from a buffer without memory or data is allowed and yields 0 bytes.
  EXPECT_EQ(ber_pvt_sb_copy_out(&buf, out, sizeof out), 0u);
  ber_pvt_sb_grow_buffer(&buf, 1);
  std::memcpy(buf.buf_base, "abcdef", 6);
  // The data lies between buf_ptr and buf_end, so filling the memory by hand also means setting
  // the end.
  buf.buf_end = 6;
  EXPECT_EQ(ber_pvt_sb_copy_out(&buf, out, 4), 4u);
  EXPECT_EQ(buf.buf_ptr, 4u);
  // Four bytes are asked for but only "ef" is left. Taking the last byte puts both positions back
  // to 0, so the whole buffer can be filled again.
  EXPECT_EQ(ber_pvt_sb_copy_out(&buf, out, 4), 2u);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(buf.buf_ptr, 0u);
  EXPECT_EQ(buf.buf_end, 0u);

  // Buffered output goes to the layer below, a part at a time.
  Script script;
  script.write_limit = 3;
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  // ber_pvt_sb_do_write is given the layer that owns the buffer and writes to the one beneath it.
  // This layer plays the owner: its own write is null and is not used, and the bytes go to the
  // script.
  ber_sockbuf_add_io(h.sb, &upper_kind, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
  std::memcpy(buf.buf_base, "12345", 5);
  buf.buf_end = 5;
  EXPECT_EQ(ber_pvt_sb_do_write(h.sb->sb_iod, &buf), 3);
  EXPECT_EQ(buf.buf_ptr, 3u);
  // The first call moved three of the five bytes and left buf_ptr at 3; this one sends the
  // remaining two, which empties the buffer and resets it.
  EXPECT_EQ(ber_pvt_sb_do_write(h.sb->sb_iod, &buf), 2);
  EXPECT_EQ(buf.buf_end, 0u);
  EXPECT_EQ(script.written, "12345");
  script.write_limit = 0;
  // One byte is pending again while the layer below would block. The failure must leave that byte
  // in place so that it can be sent later.
  buf.buf_end = 1;
  EXPECT_EQ(ber_pvt_sb_do_write(h.sb->sb_iod, &buf), -1);
  EXPECT_EQ(buf.buf_end, 1u);
  ber_pvt_sb_buf_destroy(&buf);
}

TEST(Readahead, ServesBufferedBytesWithoutReadingBelowAndKeepsThemOnRemoval) {
  Script script({"abcdefgh", "ij"});
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  int size = 100;
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT, &size), 0);
  // The private data of the read-ahead layer is its buffer. The 100 asked for is rounded up to the
  // 4096 minimum.
  EXPECT_EQ(static_cast<SockbufBuffer *>(h.sb->sb_iod->sbiod_pvt)->buf_size, 4096u);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 0);

  char buf[16];
  // Three bytes are asked for, but the layer reads as much as its buffer holds. The single read
  // below brings all of "abcdefgh", and five bytes stay buffered.
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(script.reads, 1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 1);
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "de");
  EXPECT_EQ(script.reads, 1);   // served from the buffer

  // "fgh" is still in the buffer and would be lost with the layer, so the removal is refused and
  // the layer stays linked.
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT), -1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_HAS_IO, const_cast<SockbufIO *>(&ber_sockbuf_io_readahead)), 1);

  // A larger request takes what is buffered and reads once more below.
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 5);
  // The three buffered bytes come first, then "ij" from one more read below; the call returns
  // these 5 bytes although 16 were asked for.
  EXPECT_EQ(std::string(buf, 5), "fghij");
  EXPECT_EQ(script.reads, 2);
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 0);   // end of stream below

  // The option takes a ber_len_t, while the layer's set-up argument is an int; the pointer must be
  // of the right type in each case. The first call has to enlarge the 4096-byte buffer and returns
  // 1, the second finds enough room and returns 0.
  ber_len_t bigger = 10000;
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_READAHEAD, &bigger), 1);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_SET_READAHEAD, &bigger), 0);
  // The buffer is empty by now, so the same removal succeeds, and the write after it goes to the
  // script without the layer.
  EXPECT_EQ(ber_sockbuf_remove_io(h.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT), 0);
  EXPECT_EQ(ber_int_sb_write(h.sb, "w", 1), 1);
}

// A fill that took all the room the buffer had may have left bytes below: once the buffer is
// used up it still says data is ready, until a fill comes back short.
TEST(Readahead, FullFillCountsAsDataReadyUntilAShortOne) {
  // The first chunk is two bytes longer than the read-ahead buffer, so one fill takes exactly 4096
  // bytes and leaves "bc" below.
  Script script({std::string(4096, 'a') + "bc", ""});
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  int size = 4096;
  ASSERT_EQ(ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT, &size), 0);
  std::string buf(4096, '\0');
  ASSERT_EQ(ber_int_sb_read(h.sb, buf.data(), 4096), 4096);
  EXPECT_EQ(script.reads, 1);
  // All 4096 bytes have been handed out, yet the answer is 1, because the last fill was a full
  // one.
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 1);
  // Only two of 4096 bytes arrive. This short fill withdraws the announcement.
  ASSERT_EQ(ber_int_sb_read(h.sb, buf.data(), 4096), 2);
  EXPECT_EQ(buf.substr(0, 2), "bc");
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 0);
  // A would-block below leaves nothing announced either.
  errno = 0;
  EXPECT_EQ(ber_int_sb_read(h.sb, buf.data(), 4096), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 0);
}

TEST(Readahead, FailureBelowIsReturnedOnlyWhenNothingWasBuffered) {
  // Two would-blocks are needed: the first is met after "b" was already copied out and is hidden
  // behind that byte, the second comes with nothing buffered and reaches the caller.
  Script script({"ab", "", ""});
  SockbufHolder h;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
  // Without a size argument the layer starts with 16384 bytes.
  EXPECT_EQ(static_cast<SockbufBuffer *>(h.sb->sb_iod->sbiod_pvt)->buf_size, 16384u);
  char buf[4];
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, 1), 1);
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, 4), 1);   // "b", then the would-block below
  errno = 0;
  EXPECT_EQ(ber_int_sb_read(h.sb, buf, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
}


TEST(DebugLayer, BelowARealLayerItLogsWhatThatLayerExchangesUnderneath) {
  Script script({"HI"});
  SockbufHolder h;
  // The debug layers log only while this bit is set in the Sockbuf's own debug level.
  h.sb->sb_debug = LBER_DEBUG_PACKETS;
  ber_sockbuf_add_io(h.sb, &script_kind, LBER_SBIOD_LEVEL_PROVIDER, &script);
  // The prefix for the log lines of this layer; a layer added with a null argument uses
  // "sockbuf_".
  char wire[] = "wire_";
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT, wire);
  // Pushed at the same level as the "wire_" layer and therefore above it. From the top the stack
  // is now: debug, this layer, debug, script. The upper debug layer sees the bytes after
  // conversion and the lower one sees them as the script has them.
  ber_sockbuf_add_io(h.sb, &ber_test::kXorLayer, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);

  LogCapture log;
  char buf[8];
  ASSERT_EQ(ber_int_sb_read(h.sb, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  // A debug layer calls the one below first and logs when that returns, so the "wire_" lines come
  // first for reads and writes alike. The layer between turns 48 49 into 68 69, "HI" into "hi".
  EXPECT_EQ(log.str(),
            "wire_read: want=8, got=2\n"
            "  0000:  48 49                                              HI                \n"
            "sockbuf_read: want=8, got=2\n"
            "  0000:  68 69                                              hi                \n");

  log.clear();
  ASSERT_EQ(ber_int_sb_write(h.sb, "ok", 2), 2);
  EXPECT_EQ(script.written, "OK");
  EXPECT_EQ(log.str(),
            "wire_write: want=2, written=2\n"
            "  0000:  4f 4b                                              OK                \n"
            "sockbuf_write: want=2, written=2\n"
            "  0000:  6f 6b                                              ok                \n");

  // Failures carry the system's error text, and errno survives the logging.
  log.clear();
  script.write_limit = 0;
  errno = 0;
  ASSERT_EQ(ber_int_sb_write(h.sb, "z", 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  std::string text = std::strerror(EAGAIN);
  // Both debug layers report the same failure, each with one line and no dump, since no bytes were
  // exchanged.
  EXPECT_EQ(log.str(), "wire_write: want=1 error=" + text + "\nsockbuf_write: want=1 error=" +
                           text + "\n");

  // Without the packets bit nothing is logged.
  log.clear();
  h.sb->sb_debug = LBER_DEBUG_TRACE;
  script.write_limit = 10;
  ASSERT_EQ(ber_int_sb_write(h.sb, "q", 1), 1);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(ber_sockbuf_ctrl(h.sb, LBER_SB_OPT_DATA_READY, nullptr), 0);
}

// The fd layer, pushed second, sits above the debug layer and does its input and output on the
// descriptor directly. It does not call the layer beneath, so nothing is logged even with the
// packets bit set.
TEST(DebugLayer, AtTheProvidersLevelItIsNeverCalled) {
  SocketPair pair;
  SockbufHolder h;
  h.sb->sb_debug = LBER_DEBUG_PACKETS;
  int fd = pair.release(0);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  ber_sockbuf_add_io(h.sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fd);
  LogCapture log;
  ASSERT_EQ(ber_int_sb_write(h.sb, "x", 1), 1);
  EXPECT_EQ(log.str(), "");
}

}  // namespace
