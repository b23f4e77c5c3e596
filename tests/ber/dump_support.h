// Helpers for the tests of dumps: reading hex dumps back out of a captured log (the cells of
// each byte, "**" where a byte is hidden), and a peer that moves a few bytes at a time, with the
// reader and writer loops of a server around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ber/support.h"

namespace ber_test {

// The length of a unit's outer tag and length.
inline std::size_t HeaderSize(const std::string &unit) {
  unsigned char first = static_cast<unsigned char>(unit[1]);
  return first < 0x80 ? 2 : 2 + (first & 0x7f);
}

// ---- Reading dumps back ----------------------------------------------------------------------

inline bool IsDumpLine(const std::string &line) {
  return line.size() == 78 && line.compare(0, 2, "  ") == 0 && line[6] == ':' &&
         std::isxdigit(static_cast<unsigned char>(line[2]));
}

inline std::vector<std::string> Lines(const std::string &log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    lines.push_back(log.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The hex cells of every dump line in the log, in order ("**" for a hidden byte). Each cell's
// text column is checked against it.
inline std::string Cells(const std::string &log) {
  std::string cells;
  for (const std::string &line : Lines(log)) {
    if (!IsDumpLine(line)) continue;
    for (int k = 0; k < 16; ++k) {
      int hex = k < 8 ? 9 + 3 * k : 10 + 3 * k;
      char text = line[(k < 8 ? 60 : 61) + k];
      std::string cell = line.substr(hex, 2);
      if (cell == "  ") break;
      if (cell == "**") {
        EXPECT_EQ(text, '*') << line;
      } else {
        unsigned char byte = static_cast<unsigned char>(FromHex(cell)[0]);
        EXPECT_EQ(text, std::isprint(byte) ? static_cast<char>(byte) : '.') << line;
      }
      cells += cell;
    }
  }
  return cells;
}

// Runs of shown bytes across the dump lines of the log.
inline std::vector<std::string> ShownRuns(const std::string &log) {
  std::vector<std::string> runs(1);
  for (const std::string &line : Lines(log)) {
    if (!IsDumpLine(line)) {
      runs.emplace_back();
      continue;
    }
    for (int k = 0; k < 16; ++k) {
      std::string cell = line.substr(k < 8 ? 9 + 3 * k : 10 + 3 * k, 2);
      if (cell == "  ") break;
      if (cell == "**") {
        runs.emplace_back();
      } else {
        runs.back() += FromHex(cell);
      }
    }
  }
  return runs;
}

// Whether the log shows the secret: as text anywhere, or as bytes of a dump in sequence.
inline bool Shows(const std::string &log, const std::string &secret) {
  if (log.find(secret) != std::string::npos) return true;
  for (const std::string &run : ShownRuns(log)) {
    if (run.find(secret) != std::string::npos) return true;
  }
  return false;
}

// What ber_bprint prints for these bytes (call it before a LogCapture is made: it makes its own).
inline std::string RawDump(const std::string &bytes) {
  LogCapture capture;
  ber_bprint(bytes.data(), bytes.size());
  return capture.str();
}

// The log cut into pieces, each beginning at a line that starts with `first`.
inline std::vector<std::string> PiecesFrom(const std::string &log, const std::string &first) {
  std::vector<std::string> pieces;
  for (const std::string &line : Lines(log)) {
    if (line.compare(0, first.size(), first) == 0) pieces.emplace_back();
    if (!pieces.empty()) pieces.back() += line + "\n";
  }
  return pieces;
}

// The dump lines that follow the log lines beginning with `prefix`.
inline std::string DumpsAfter(const std::string &log, const std::string &prefix) {
  std::string out;
  bool after = false;
  for (const std::string &line : Lines(log)) {
    if (!IsDumpLine(line)) {
      after = line.compare(0, prefix.size(), prefix) == 0;
    } else if (after) {
      out += line + "\n";
    }
  }
  return out;
}

// ---- A peer that moves a few bytes at a time -------------------------------------------------

// The far end of a Sockbuf: a read hands out at most `chunk` bytes of `incoming` and a write
// takes at most `chunk` bytes; every other call would block (unless `never_blocks`).
struct ChunkedPeer {
  explicit ChunkedPeer(std::string in = "", std::size_t most = 1)
      : incoming(std::move(in)), chunk(most) {}
  std::string incoming;
  std::size_t chunk;
  std::size_t pos = 0;
  unsigned calls = 0;
  std::string written;
  bool never_blocks = false;
};

inline ChunkedPeer *peer_of(SockbufIODesc *sbiod) {
  return static_cast<ChunkedPeer *>(sbiod->sbiod_pvt);
}

inline bool would_block(ChunkedPeer *p) {
  if ((p->calls++ & 1) == 0 || p->never_blocks) return false;
  errno = EWOULDBLOCK;
  return true;
}

inline int peer_setup(SockbufIODesc *sbiod, void *arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}

inline ber_slen_t peer_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  ChunkedPeer *p = peer_of(sbiod);
  if (would_block(p)) return -1;
  std::size_t n = std::min<std::size_t>({len, p->chunk, p->incoming.size() - p->pos});
  std::memcpy(buf, p->incoming.data() + p->pos, n);
  p->pos += n;
  return static_cast<ber_slen_t>(n);
}

inline ber_slen_t peer_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  ChunkedPeer *p = peer_of(sbiod);
  if (would_block(p)) return -1;
  std::size_t n = std::min<std::size_t>(len, p->chunk);
  p->written.append(static_cast<const char *>(buf), n);
  return static_cast<ber_slen_t>(n);
}

inline const SockbufIO kChunkedPeerLayer = {peer_setup, nullptr,    nullptr,
                                           peer_read,  peer_write, nullptr};

// A Sockbuf over a chunked peer with a debug layer on top.
struct ChunkedConnection {
  ChunkedConnection(ChunkedPeer *peer, int debug) {
    sb = ber_sockbuf_alloc();
    sb->sb_debug = debug;
    ber_sockbuf_add_io(sb, &kChunkedPeerLayer, LBER_SBIOD_LEVEL_PROVIDER, peer);
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
  }
  ~ChunkedConnection() { ber_sockbuf_free(sb); }
  ChunkedConnection(const ChunkedConnection &) = delete;
  ChunkedConnection &operator=(const ChunkedConnection &) = delete;
  Sockbuf *sb;
};

// Reads one unit as a server's reader does, calling again while it would block; the element
// (debug mask `debug`) is returned holding the unit, or NULL.
inline BerElement *ReadUnit(Sockbuf *sb, int debug) {
  BerElement *ber = ber_alloc_t(0);
  ber->ber_debug = debug;
  for (int calls = 0; calls < 100000; ++calls) {
    ber_len_t len = 0;
    if (ber_get_next(sb, &len, ber) != LBER_DEFAULT) return ber;
    if (errno != EWOULDBLOCK && errno != EAGAIN) break;
  }
  ADD_FAILURE() << "ber_get_next gave up: errno " << errno;
  ber_free(ber, 1);
  return nullptr;
}

// An element holding a copy of these bytes as written (the read/write pointer behind them).
inline BerElement *Written(const std::string &bytes) {
  BerElement *ber = ber_alloc_t(0);
  ber_write(ber, bytes.data(), bytes.size(), 0);
  return ber;
}

// Writes the element as a server's writer does, calling again while the write would block.
inline void FlushAll(Sockbuf *sb, BerElement *ber) {
  for (int calls = 0; calls < 100000; ++calls) {
    if (ber_flush2(sb, ber, 0) == 0) return;
    ASSERT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << errno;
  }
  ADD_FAILURE() << "ber_flush2 never finished";
}

}  // namespace ber_test
