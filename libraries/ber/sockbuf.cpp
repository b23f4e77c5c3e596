// The Sockbuf stack of I/O layers: pushing and removing layers, the control entry point, the
// read, write and close loops, the growable layer buffer, and the built-in layers (stream
// socket, plain descriptor, read-ahead, debug; the debug layer hides the secrets of the
// LDAPMessages it sees).
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"
#include "secrets.h"

namespace {

constexpr ber_len_t kMinBufferSize = 4096;
constexpr ber_len_t kMaxBufferSize = ber_len_t{32} << 20;
constexpr int kDefaultReadahead = 16384;
constexpr ber_len_t kDrainChunk = 4096;
constexpr char kDefaultDebugPrefix[] = "sockbuf_";

template <typename Op>
ber_slen_t retry_on_eintr(Op op) {
  ber_slen_t ret;
  do {
    ret = op();
  } while (ret < 0 && errno == EINTR);
  return ret;
}

SockbufIODesc *next_layer(SockbufIODesc *sbiod) {
  BER_ASSERT( sbiod != NULL );
  BER_ASSERT( sbiod->sbiod_next != NULL );
  return sbiod->sbiod_next;
}

ber_slen_t read_below(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  SockbufIODesc *next = next_layer(sbiod);
  return next->sbiod_io->sbi_read(next, buf, len);
}

ber_slen_t write_below(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  SockbufIODesc *next = next_layer(sbiod);
  return next->sbiod_io->sbi_write(next, buf, len);
}

// Options a layer does not know go to the layer below, when there is one.
int ctrl_below(SockbufIODesc *sbiod, int opt, void *arg) {
  SockbufIODesc *next = sbiod->sbiod_next;
  if (next == nullptr || next->sbiod_io->sbi_ctrl == nullptr) return 0;
  return next->sbiod_io->sbi_ctrl(next, opt, arg);
}

// ---- Stream-socket and descriptor providers ------------------------------------------------

int provider_setup(SockbufIODesc *sbiod, void *arg) {
  BER_ASSERT( sbiod != NULL );
  if (arg != nullptr) sbiod->sbiod_sb->sb_fd = *static_cast<int *>(arg);
  return 0;
}

int provider_ctrl(SockbufIODesc *, int, void *) { return 0; }

ber_slen_t provider_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  BER_ASSERT( sbiod != NULL );
  BER_ASSERT( SOCKBUF_VALID( sbiod->sbiod_sb ) );
  return ::read(sbiod->sbiod_sb->sb_fd, buf, len);
}

ber_slen_t provider_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  BER_ASSERT( sbiod != NULL );
  BER_ASSERT( SOCKBUF_VALID( sbiod->sbiod_sb ) );
  return ::write(sbiod->sbiod_sb->sb_fd, buf, len);
}

int tcp_close(SockbufIODesc *sbiod) {
  BER_ASSERT( sbiod != NULL );
  int fd = sbiod->sbiod_sb->sb_fd;
  if (fd != -1) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  return 0;
}

int fd_close(SockbufIODesc *sbiod) {
  BER_ASSERT( sbiod != NULL );
  int fd = sbiod->sbiod_sb->sb_fd;
  if (fd != -1) ::close(fd);
  return 0;
}

// ---- Read-ahead layer ----------------------------------------------------------------------

// The buffer, and whether its last fill took all the room it had: then the layer below may
// hold more bytes, which count as data ready once the buffer is used up.
struct Readahead {
  SockbufBuffer buf;
  bool filled;
};
static_assert(std::is_standard_layout_v<Readahead>);

SockbufBuffer *readahead_buffer(SockbufIODesc *sbiod) {
  return static_cast<SockbufBuffer *>(sbiod->sbiod_pvt);
}

Readahead *readahead_of(SockbufIODesc *sbiod) {
  return reinterpret_cast<Readahead *>(readahead_buffer(sbiod));
}

int readahead_setup(SockbufIODesc *sbiod, void *arg) {
  BER_ASSERT( sbiod != NULL );
  auto *ra = static_cast<Readahead *>(ber_memalloc(sizeof(Readahead)));
  if (ra == nullptr) return -1;
  ra->filled = false;
  SockbufBuffer *buf = &ra->buf;
  ber_pvt_sb_buf_init(buf);
  int size = arg != nullptr ? *static_cast<int *>(arg) : kDefaultReadahead;
  if (ber_pvt_sb_grow_buffer(buf, static_cast<ber_len_t>(size)) < 0) {
    ber_memfree(buf);
    return -1;
  }
  sbiod->sbiod_pvt = buf;
  return 0;
}

int readahead_remove(SockbufIODesc *sbiod) {
  BER_ASSERT( sbiod != NULL );
  SockbufBuffer *buf = readahead_buffer(sbiod);
  if (buf == nullptr) return 0;
  if (buf->buf_ptr != buf->buf_end) return -1;  // unread bytes would be lost
  ber_pvt_sb_buf_destroy(buf);
  ber_memfree(buf);
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

int readahead_ctrl(SockbufIODesc *sbiod, int opt, void *arg) {
  SockbufBuffer *buf = readahead_buffer(sbiod);
  if (opt == LBER_SB_OPT_DATA_READY &&
      (buf->buf_ptr != buf->buf_end || readahead_of(sbiod)->filled))
    return 1;
  if (opt == LBER_SB_OPT_SET_READAHEAD) {
    ber_len_t size = *static_cast<ber_len_t *>(arg);
    if (buf->buf_size >= size) return 0;
    return ber_pvt_sb_grow_buffer(buf, size) < 0 ? -1 : 1;
  }
  return ctrl_below(sbiod, opt, arg);
}

ber_slen_t readahead_read(SockbufIODesc *sbiod, void *out, ber_len_t len) {
  BER_ASSERT( sbiod != NULL );
  SockbufBuffer *p = readahead_buffer(sbiod);
  BER_ASSERT( p->buf_size > 0 );
  char *dest = static_cast<char *>(out);
  ber_len_t copied = ber_pvt_sb_copy_out(p, dest, len);
  if (copied == len) return static_cast<ber_slen_t>(copied);
  // Everything buffered has been handed out, so the whole buffer is free again.
  const ber_len_t room = p->buf_size - p->buf_end;
  ber_slen_t got = retry_on_eintr(
      [&] { return read_below(sbiod, p->buf_base + p->buf_end, room); });
  readahead_of(sbiod)->filled = got > 0 && static_cast<ber_len_t>(got) == room;
  if (got < 0) return copied > 0 ? static_cast<ber_slen_t>(copied) : got;
  p->buf_end += static_cast<ber_len_t>(got);
  copied += ber_pvt_sb_copy_out(p, dest + copied, len - copied);
  return static_cast<ber_slen_t>(copied);
}

ber_slen_t readahead_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  return write_below(sbiod, buf, len);
}

int readahead_close(SockbufIODesc *sbiod) {
  ber_pvt_sb_buf_destroy(readahead_buffer(sbiod));
  return 0;
}

// ---- Debug layer ---------------------------------------------------------------------------

// For each direction, the scanner that follows the LDAPMessages through the bytes passing, so
// that their secrets can be hidden. The layer's private pointer is its log prefix; this state
// sits in front of the prefix, in the same block. While nothing is logged, a layer with a
// debug layer above it that passes it the same written pieces leaves its write scanner behind
// and takes a copy of that layer's (writes_source) when logging comes on.
// While nothing is logged, the topmost layer, whose reads are the unit reader's, leaves its
// read scanner between two units at the start of a unit that the reader announced
// (reads_behind) and counts the bytes of the present unit read since (reads_skipped, back to 0
// once it reaches the unit's size, reads_unit, which the reader tells once the unit's header
// is read): standing between units, the scanner is where it would be had it followed them.
// While nothing is logged, a plain-stream layer below the topmost one leaves its read scanner
// where it stood (reads_left) and takes up the stream again once a read is logged; every layer
// counts the bytes read through it (reads_total) for that.
struct DebugState {
  SecretScanner reads{SecretScanner::Start::kStream, 0};
  SecretScanner writes{SecretScanner::Start::kStream, 0};
  const SockbufIODesc *writes_source = nullptr;
  bool reads_behind = false;
  bool reads_left = false;
  std::uint64_t reads_skipped = 0;
  std::uint64_t reads_unit = 0;
  std::uint64_t reads_total = 0;
};
static_assert(std::is_trivially_destructible_v<DebugState>);

DebugState *debug_state(SockbufIODesc *sbiod) {
  return reinterpret_cast<DebugState *>(static_cast<char *>(sbiod->sbiod_pvt) -
                                        sizeof(DebugState));
}

const DebugState *debug_state(const SockbufIODesc *sbiod) {
  return debug_state(const_cast<SockbufIODesc *>(sbiod));
}

// The layer sees the protocol's own bytes when no layer above it transforms them; *top is
// then the topmost debug layer above it, if any.
bool sees_plain_stream(const SockbufIODesc *sbiod, const SockbufIODesc **top = nullptr) {
  const SockbufIODesc *first_debug = nullptr;
  for (const SockbufIODesc *d = sbiod->sbiod_sb->sb_iod; d != sbiod; d = d->sbiod_next) {
    if (d->sbiod_io == &ber_sockbuf_io_debug) {
      if (first_debug == nullptr) first_debug = d;
    } else if (d->sbiod_io != &ber_sockbuf_io_readahead) {
      return false;
    }
  }
  if (top != nullptr) *top = first_debug;
  return true;
}

// Brings a write scanner left behind up to its source's (itself brought up first), which is
// where it would be had it taken the same pieces.
void catch_up_writes(DebugState *state) {
  if (state->writes_source == nullptr) return;
  DebugState *source = debug_state(const_cast<SockbufIODesc *>(state->writes_source));
  catch_up_writes(source);
  state->writes = source->writes;
  state->writes_source = nullptr;
}

// The scanner a plain-stream layer's write is followed with, or NULL while it is left behind:
// when nothing is logged and the topmost debug layer above it, which takes the same pieces
// (each after this layer, in the same write), has taken as many bytes. Once a piece is to be
// logged, it is brought up to that layer's scanner, which has not taken the piece yet.
SecretScanner *write_scanner(SockbufIODesc *sbiod, const SockbufIODesc *top, bool logged) {
  DebugState *own = debug_state(sbiod);
  if (own->writes_source != nullptr) {
    if (!logged) return nullptr;
    catch_up_writes(own);
  } else if (!logged && top != nullptr && own->writes.fed() == debug_state(top)->writes.fed()) {
    own->writes_source = top;
    return nullptr;
  }
  return &own->writes;
}

bool logging(const Sockbuf *sb) { return (sb->sb_debug & LBER_DEBUG_PACKETS) != 0; }

// The state of the topmost layer when it is a debug layer, else NULL.
DebugState *top_debug_state(Sockbuf *sb) {
  SockbufIODesc *top = sb->sb_iod;
  return top != nullptr && top->sbiod_io == &ber_sockbuf_io_debug ? debug_state(top) : nullptr;
}

// The read scanner left behind takes up the stream again: where it stands now is known only
// at a unit's start; elsewhere it hides everything from here on.
void catch_up_reads(DebugState *state) {
  if (state->reads_skipped != 0) state->reads.Lose();
  state->reads_behind = false;
}

// Whether the topmost layer's reads stand between two units of the stream.
bool reads_between_units(const DebugState *top) {
  return top->reads_behind ? top->reads_skipped == 0 : top->reads.AtUnitStart();
}

// The scanner a plain-stream layer below the topmost debug layer (top) follows a read with, or
// NULL while nothing is logged: then the layer leaves its scanner behind. When a read is logged
// again, where the stream stands is known only when the topmost layer stands between two units
// and has handed up every byte this layer read before (the read-ahead between holds none):
// the read begins a unit. Elsewhere the scanner hides everything from there on.
SecretScanner *read_scanner(DebugState *own, const DebugState *top, bool logged) {
  if (!logged) {
    own->reads_left = true;
    return nullptr;
  }
  if (own->reads_left) {
    own->reads_left = false;
    if (top != nullptr && own->reads_total == top->reads_total && reads_between_units(top)) {
      own->reads = SecretScanner(SecretScanner::Start::kStream, 0);
    } else {
      own->reads.Lose();
    }
  }
  return &own->reads;
}

[[maybe_unused]] const char *error_text(int r, char *buf) { return r == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char *error_text(const char *r, char *) { return r != nullptr ? r : "Unknown error"; }

// Logs one transfer through the layer: the error, or the count and the bytes. The bytes of a
// plain stream pass the direction's scanner whether or not they are logged, so that it always
// knows where the stream's units begin.
void log_transfer(SockbufIODesc *sbiod, const char *verb, const char *done, const void *buf,
                  ber_len_t want, ber_slen_t ret, SecretScanner &units) {
  SecretScanner *scanner = nullptr;
  int mask = sbiod->sbiod_sb->sb_debug;
  if (ret > 0) {
    const SockbufIODesc *top = nullptr;
    DebugState *own = debug_state(sbiod);
    const bool logged = (mask & LBER_DEBUG_PACKETS) != 0;
    if (!sees_plain_stream(sbiod, &top)) {
      units.Lose();
      if (&units == &own->writes) own->writes_source = nullptr;
      if (&units == &own->reads) own->reads_left = false;
    } else if (&units == &own->writes) {
      scanner = write_scanner(sbiod, top, logged);
    } else if (top != nullptr && top == sbiod->sbiod_sb->sb_iod) {
      scanner = read_scanner(own, debug_state(top), logged);
    } else {
      scanner = read_scanner(own, nullptr, true);
    }
  }
  if ((mask & LBER_DEBUG_PACKETS) == 0) {
    if (scanner != nullptr) {
      scanner->Feed(static_cast<const unsigned char *>(buf), static_cast<std::size_t>(ret),
                    nullptr);
    }
    return;
  }
  int saved = errno;
  const char *prefix = static_cast<const char *>(sbiod->sbiod_pvt);
  if (ret < 0) {
    char text[128];
    const char *message = error_text(strerror_r(saved, text, sizeof text), text);
    ber_pvt_log_printf(LBER_DEBUG_PACKETS, mask, "%s%s: want=%ld error=%s\n", prefix, verb,
                       static_cast<long>(want), message);
  } else {
    ber_pvt_log_printf(LBER_DEBUG_PACKETS, mask, "%s%s: want=%ld, %s=%ld\n", prefix, verb,
                       static_cast<long>(want), done, static_cast<long>(ret));
    ber_int_bprint_hidden(static_cast<const char *>(buf), static_cast<ber_len_t>(ret), scanner);
  }
  errno = saved;
}

int debug_setup(SockbufIODesc *sbiod, void *arg) {
  BER_ASSERT( sbiod != NULL );
  const char *prefix = arg != nullptr ? static_cast<const char *>(arg) : kDefaultDebugPrefix;
  std::size_t size = std::strlen(prefix) + 1;
  char *block = static_cast<char *>(ber_memalloc(sizeof(DebugState) + size));
  if (block == nullptr) return -1;
  new (block) DebugState;
  std::memcpy(block + sizeof(DebugState), prefix, size);
  sbiod->sbiod_pvt = block + sizeof(DebugState);
  return 0;
}

int debug_remove(SockbufIODesc *sbiod) {
  BER_ASSERT( sbiod != NULL );
  BER_ASSERT( sbiod->sbiod_pvt != NULL );
  // The layers whose write scanners were left behind this one's take it over first.
  for (SockbufIODesc *d = sbiod->sbiod_next; d != nullptr; d = d->sbiod_next) {
    if (d->sbiod_io == &ber_sockbuf_io_debug && debug_state(d)->writes_source == sbiod)
      catch_up_writes(debug_state(d));
  }
  ber_memfree(debug_state(sbiod));
  sbiod->sbiod_pvt = nullptr;
  return 0;
}

ber_slen_t debug_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  ber_slen_t ret = read_below(sbiod, buf, len);
  DebugState *state = debug_state(sbiod);
  if (state->reads_behind) {
    if (!logging(sbiod->sbiod_sb)) {
      if (ret > 0) {
        state->reads_skipped += static_cast<std::uint64_t>(ret);
        if (state->reads_skipped == state->reads_unit) state->reads_skipped = 0;
        state->reads_total += static_cast<std::uint64_t>(ret);
      }
      return ret;
    }
    catch_up_reads(state);
  }
  // A layer left behind takes no piece while nothing is logged.
  if (!state->reads_left || logging(sbiod->sbiod_sb))
    log_transfer(sbiod, "read", "got", buf, len, ret, state->reads);
  if (ret > 0) state->reads_total += static_cast<std::uint64_t>(ret);
  return ret;
}

ber_slen_t debug_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  ber_slen_t ret = write_below(sbiod, buf, len);
  DebugState *state = debug_state(sbiod);
  // A layer whose write scanner is left behind takes no piece while nothing is logged.
  if (state->writes_source == nullptr || logging(sbiod->sbiod_sb))
    log_transfer(sbiod, "write", "written", buf, len, ret, state->writes);
  return ret;
}

}  // namespace

const SockbufIO ber_sockbuf_io_tcp = {provider_setup, nullptr,        provider_ctrl,
                                      provider_read,  provider_write, tcp_close};
const SockbufIO ber_sockbuf_io_fd = {provider_setup, nullptr,        provider_ctrl,
                                     provider_read,  provider_write, fd_close};
const SockbufIO ber_sockbuf_io_readahead = {readahead_setup, readahead_remove, readahead_ctrl,
                                            readahead_read,  readahead_write,  readahead_close};
const SockbufIO ber_sockbuf_io_debug = {debug_setup, debug_remove, ctrl_below,
                                        debug_read,  debug_write,  nullptr};

// ---- What the unit reader tells the topmost debug layer ------------------------------------

void ber_int_sb_unit_start(Sockbuf *sb) {
  DebugState *state = top_debug_state(sb);
  if (state == nullptr) return;
  state->reads_unit = 0;
  if (state->reads_behind) {
    // The unit before was not read whole: nobody knows where the stream stands.
    if (state->reads_skipped != 0) catch_up_reads(state);
    return;
  }
  if (!logging(sb) && state->reads.AtUnitStart()) {
    state->reads_behind = true;
    state->reads_skipped = 0;
  }
}

void ber_int_sb_unit_size(Sockbuf *sb, ber_len_t size) {
  DebugState *state = top_debug_state(sb);
  if (state == nullptr || !state->reads_behind) return;
  // The header's read may have taken the whole unit already. Bytes read through the layer by
  // anyone else meanwhile leave it lost.
  if (state->reads_skipped > size) {
    catch_up_reads(state);
  } else if (state->reads_skipped == size) {
    state->reads_skipped = 0;
  } else {
    state->reads_unit = size;
  }
}

void ber_int_sb_unit_so_far(Sockbuf *sb, const BerElement *ber) {
  DebugState *state = top_debug_state(sb);
  if (state == nullptr || !state->reads_behind || state->reads_skipped == 0 || !logging(sb))
    return;
  berval head;
  berval content;
  ber_int_unit_read(ber, &head, &content);
  if (state->reads_skipped == head.bv_len + content.bv_len) {
    state->reads.Feed(reinterpret_cast<const unsigned char *>(head.bv_val), head.bv_len, nullptr);
    if (content.bv_len != 0) {
      state->reads.Feed(reinterpret_cast<const unsigned char *>(content.bv_val), content.bv_len,
                        nullptr);
    }
    state->reads_skipped = 0;
  }
  catch_up_reads(state);
}

// ---- The record and its stack --------------------------------------------------------------

void ber_int_sb_init(Sockbuf *sb) {
  BER_ASSERT( sb != NULL );
  sb->sb_valid = LBER_VALID_SOCKBUF;
  sb->sb_options = 0;
  sb->sb_debug = ber_int_options.load(std::memory_order_relaxed);
  sb->sb_iod = nullptr;
  sb->sb_fd = -1;
  sb->sb_trans_needs_read = 0;
  sb->sb_trans_needs_write = 0;
}

Sockbuf *ber_sockbuf_alloc(void) {
  auto *sb = static_cast<Sockbuf *>(ber_memcalloc(1, sizeof(Sockbuf)));
  if (sb != nullptr) ber_int_sb_init(sb);
  return sb;
}

void ber_sockbuf_free(Sockbuf *sb) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  ber_int_sb_close(sb);
  ber_int_sb_destroy(sb);
  ber_memfree(sb);
}

int ber_sockbuf_add_io(Sockbuf *sb, const SockbufIO *io, int level, void *arg) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  if (io == nullptr) return -1;
  // Below every higher level, above every layer of the same or a lower level.
  SockbufIODesc **link = &sb->sb_iod;
  while (*link != nullptr && (*link)->sbiod_level > level) link = &(*link)->sbiod_next;
  auto *d = static_cast<SockbufIODesc *>(ber_memalloc(sizeof(SockbufIODesc)));
  if (d == nullptr) return -1;
  d->sbiod_level = level;
  d->sbiod_sb = sb;
  d->sbiod_io = io;
  d->sbiod_pvt = nullptr;
  d->sbiod_next = *link;
  *link = d;
  if (io->sbi_setup != nullptr && io->sbi_setup(d, arg) < 0) {
    // A layer that could not be set up must never see a read or write: unlink it again.
    for (link = &sb->sb_iod; *link != d; link = &(*link)->sbiod_next) {
    }
    *link = d->sbiod_next;
    ber_memfree(d);
    return -1;
  }
  return 0;
}

int ber_sockbuf_remove_io(Sockbuf *sb, const SockbufIO *io, int level) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  if (sb->sb_iod == nullptr) return -1;
  for (SockbufIODesc **link = &sb->sb_iod; *link != nullptr; link = &(*link)->sbiod_next) {
    SockbufIODesc *d = *link;
    if (d->sbiod_level != level || d->sbiod_io != io) continue;
    if (io->sbi_remove != nullptr && io->sbi_remove(d) < 0) return -1;
    *link = d->sbiod_next;
    ber_memfree(d);
    break;
  }
  return 0;
}

int ber_sockbuf_ctrl(Sockbuf *sb, int opt, void *arg) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  switch (opt) {
    case LBER_SB_OPT_GET_FD:
      if (arg != nullptr) *static_cast<int *>(arg) = sb->sb_fd;
      return sb->sb_fd == -1 ? -1 : 1;
    case LBER_SB_OPT_SET_FD:
      sb->sb_fd = *static_cast<int *>(arg);
      return 1;
    case LBER_SB_OPT_HAS_IO:
      for (SockbufIODesc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next) {
        if (d->sbiod_io == static_cast<const SockbufIO *>(arg)) return 1;
      }
      return 0;
    case LBER_SB_OPT_SET_NONBLOCK:
      return ber_pvt_socket_set_nonblock(sb->sb_fd, arg != nullptr) == -1 ? -1 : 1;
    case LBER_SB_OPT_DRAIN: {
      char scratch[kDrainChunk];
      while (ber_int_sb_read(sb, scratch, sizeof scratch) == static_cast<ber_slen_t>(kDrainChunk)) {
      }
      return 1;
    }
    case LBER_SB_OPT_NEEDS_READ:
      return std::atomic_ref<unsigned char>(sb->sb_trans_needs_read)
                 .load(std::memory_order_relaxed) != 0 ? 1 : 0;
    case LBER_SB_OPT_NEEDS_WRITE:
      return std::atomic_ref<unsigned char>(sb->sb_trans_needs_write)
                 .load(std::memory_order_relaxed) != 0 ? 1 : 0;
    case LBER_SB_OPT_GET_MAX_INCOMING:
      if (arg != nullptr) *static_cast<ber_len_t *>(arg) = sb->sb_max_incoming;
      return 1;
    case LBER_SB_OPT_SET_MAX_INCOMING:
      sb->sb_max_incoming = *static_cast<ber_len_t *>(arg);
      return 1;
    case LBER_SB_OPT_UNBLOCK_READ:
      return 0;
    default:
      BER_ASSERT( sb->sb_iod != NULL );
      if (sb->sb_iod->sbiod_io->sbi_ctrl == nullptr) return 0;
      return sb->sb_iod->sbiod_io->sbi_ctrl(sb->sb_iod, opt, arg);
  }
}

int ber_int_sb_close(Sockbuf *sb) {
  BER_ASSERT( sb != NULL );
  for (SockbufIODesc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next) {
    if (d->sbiod_io->sbi_close != nullptr && d->sbiod_io->sbi_close(d) < 0) return -1;
  }
  sb->sb_fd = -1;
  return 0;
}

int ber_int_sb_destroy(Sockbuf *sb) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  while (sb->sb_iod != nullptr) {
    SockbufIODesc *below = sb->sb_iod->sbiod_next;
    ber_sockbuf_remove_io(sb, sb->sb_iod->sbiod_io, sb->sb_iod->sbiod_level);
    sb->sb_iod = below;
  }
  ber_int_sb_init(sb);
  return 0;
}

ber_slen_t ber_int_sb_read(Sockbuf *sb, void *buf, ber_len_t len) {
  BER_ASSERT( buf != NULL );
  BER_ASSERT( sb != NULL );
  BER_ASSERT( sb->sb_iod != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  return retry_on_eintr([&] { return sb->sb_iod->sbiod_io->sbi_read(sb->sb_iod, buf, len); });
}

ber_slen_t ber_int_sb_write(Sockbuf *sb, const void *buf, ber_len_t len) {
  BER_ASSERT( buf != NULL );
  BER_ASSERT( sb != NULL );
  BER_ASSERT( sb->sb_iod != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  return retry_on_eintr([&] { return sb->sb_iod->sbiod_io->sbi_write(sb->sb_iod, buf, len); });
}

int ber_pvt_socket_set_nonblock(int sd, int nb) {
  int flags = ::fcntl(sd, F_GETFL);
  if (flags == -1) return -1;
  flags = nb ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(sd, F_SETFL, flags);
}

// ---- The layer buffer ----------------------------------------------------------------------

void ber_pvt_sb_buf_init(SockbufBuffer *buf) {
  buf->buf_base = nullptr;
  buf->buf_ptr = 0;
  buf->buf_end = 0;
  buf->buf_size = 0;
}

void ber_pvt_sb_buf_destroy(SockbufBuffer *buf) {
  ber_memfree(buf->buf_base);
  ber_pvt_sb_buf_init(buf);
}

int ber_pvt_sb_grow_buffer(SockbufBuffer *buf, ber_len_t minsize) {
  if (minsize > kMaxBufferSize) return -1;
  ber_len_t size = kMinBufferSize;
  while (size < minsize) size <<= 1;
  if (buf->buf_size >= size) return 0;
  char *grown = static_cast<char *>(ber_memrealloc(buf->buf_base, size));
  if (grown == nullptr) return -1;
  buf->buf_base = grown;
  buf->buf_size = size;
  return 0;
}

ber_len_t ber_pvt_sb_copy_out(SockbufBuffer *sbb, char *buf, ber_len_t len) {
  ber_len_t avail = sbb->buf_end - sbb->buf_ptr;
  ber_len_t n = len < avail ? len : avail;
  if (n > 0) std::memcpy(buf, sbb->buf_base + sbb->buf_ptr, n);
  sbb->buf_ptr += n;
  if (sbb->buf_ptr >= sbb->buf_end) sbb->buf_ptr = sbb->buf_end = 0;
  return n;
}

ber_slen_t ber_pvt_sb_do_write(SockbufIODesc *sbiod, SockbufBuffer *buf_out) {
  ber_len_t to_go = buf_out->buf_end - buf_out->buf_ptr;
  BER_ASSERT( to_go > 0 );
  ber_slen_t ret = retry_on_eintr(
      [&] { return write_below(sbiod, buf_out->buf_base + buf_out->buf_ptr, to_go); });
  if (ret <= 0) return ret;
  buf_out->buf_ptr += static_cast<ber_len_t>(ret);
  if (buf_out->buf_ptr >= buf_out->buf_end) buf_out->buf_ptr = buf_out->buf_end = 0;
  return ret;
}
