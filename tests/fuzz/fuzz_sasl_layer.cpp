// Fuzzes the inbound side of the generic SASL security layer: a peer's bytes, handed up from
// below in pieces of a size the first byte chooses, are read through the layer with a codec
// that only strips the 4-byte length. What comes out must be exactly the payloads of the
// complete packets that a plain reading of the framing finds, the layer must never ask the
// layer below for bytes beyond the prefix or packet it is reading, and a length beyond the
// receive maximum must end the stream as a decoding failure.
#include <vds/ldap.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr ber_len_t kMaxRecv = 1 << 16;

struct Peer {
  const uint8_t *data;
  size_t size;
  size_t piece;              // at most this many bytes per read from below
  std::vector<size_t> ends;  // where each length prefix and each packet ends, ascending
  size_t pos = 0;
};

int PeerSetup(SockbufIODesc *sbiod, void *arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}
ber_slen_t PeerRead(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  auto *peer = static_cast<Peer *>(sbiod->sbiod_pvt);
  if (peer->pos == peer->size) return 0;  // the peer closed
  // No request reaches past the end of the prefix or packet being read.
  for (size_t end : peer->ends) {
    if (end > peer->pos && end < peer->pos + len) abort();
  }
  size_t n = len < peer->piece ? len : peer->piece;
  if (n > peer->size - peer->pos) n = peer->size - peer->pos;
  memcpy(buf, peer->data + peer->pos, n);
  peer->pos += n;
  return static_cast<ber_slen_t>(n);
}
ber_slen_t PeerWrite(SockbufIODesc *, const void *, ber_len_t len) {
  return static_cast<ber_slen_t>(len);
}
int PeerCtrl(SockbufIODesc *, int, void *) { return 0; }

const SockbufIO kPeerIO = {PeerSetup, nullptr, PeerCtrl, PeerRead, PeerWrite, nullptr};

uint32_t Length(const uint8_t *b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void Init(SaslGenericData *, ber_len_t *min_send, ber_len_t *max_send, ber_len_t *max_recv) {
  *min_send = 4096;
  *max_send = 65536;
  *max_recv = kMaxRecv;
}
int Encode(SaslGenericData *, unsigned char *, ber_len_t, SockbufBuffer *) { return -1; }
// The packet handed over must be whole: its announced length and exactly those bytes.
int Decode(SaslGenericData *, const SockbufBuffer *src, SockbufBuffer *dst) {
  if (src->buf_end < 4) abort();
  ber_len_t n = src->buf_end - 4;
  if (Length(reinterpret_cast<const uint8_t *>(src->buf_base)) != n) return -1;
  if (ber_pvt_sb_grow_buffer(dst, n) < 0) return -1;
  memcpy(dst->buf_base, src->buf_base + 4, n);
  dst->buf_ptr = 0;
  dst->buf_end = n;
  return 0;
}
void Reset(SaslGenericData *, SockbufBuffer *buf) { buf->buf_ptr = buf->buf_end = 0; }
void Fini(SaslGenericData *) {}

const SaslGenericOps kOps = {Init, Encode, Decode, Reset, Fini};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Peer peer{data + 1, size - 1, static_cast<size_t>(data[0] % 16) + 1, {}};

  // What a plain reading of the framing expects: the payloads of the complete packets, and
  // whether the stream ends in a length the layer must refuse (it reads 16 bytes for it and
  // fails to decode them).
  std::string expected;
  bool refused = false;
  bool empty_payload = false;  // reads like the end of the stream
  for (size_t pos = 0; pos + 4 <= peer.size;) {
    uint32_t n = Length(peer.data + pos);
    peer.ends.push_back(pos + 4);
    if (n > kMaxRecv) {
      refused = pos + 4 + 16 <= peer.size;
      peer.ends.push_back(pos + 4 + 16);
      break;
    }
    peer.ends.push_back(pos + 4 + n);
    if (pos + 4 + n > peer.size) break;
    if (n == 0) empty_payload = true;
    expected.append(reinterpret_cast<const char *>(peer.data + pos + 4), n);
    pos += 4 + n;
  }

  Sockbuf *sb = ber_sockbuf_alloc();
  if (ber_sockbuf_add_io(sb, &kPeerIO, LBER_SBIOD_LEVEL_PROVIDER, &peer) != 0) abort();
  SaslGenericInstall install{&kOps, nullptr};
  ldap_pvt_sasl_generic_install(sb, &install);

  std::string got;
  bool failed = false;
  char buf[64];
  const ber_len_t want = static_cast<ber_len_t>(data[0] / 4 % 64) + 1;
  for (;;) {
    ber_slen_t n = ber_int_sb_read(sb, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EIO) abort();
      failed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ber_sockbuf_free(sb);

  // What came out is always the start of the payloads. An empty payload reads like the end
  // of the stream; a read that meets the refused length fails as a whole, also for the bytes
  // it had already taken from the packet before.
  if (expected.compare(0, got.size(), got) != 0) abort();
  if (failed && !refused) abort();
  if (!empty_payload) {
    if (failed != refused) abort();
    size_t missing = expected.size() - got.size();
    if (failed ? missing >= want : missing != 0) abort();
  }
  return 0;
}
