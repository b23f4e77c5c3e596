// The generic SASL security layer: a Sockbuf layer that frames traffic in packets of a 4-byte
// big-endian length and that many bytes, encoding and decoding each packet through a table of
// operations (SaslGenericOps).
#include <cerrno>
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr char kDebugPrefix[] = "sasl_generic_";
constexpr char kIllegalLength[] =
    "sb_sasl_generic_pkt_length: received illegal packet length of %lu bytes\n";
constexpr char kDecodeFailed[] = "sb_sasl_generic_read: failed to decode packet\n";
constexpr char kEncodeFailed[] = "sb_sasl_generic_write: failed to encode packet\n";

// Room the framing of a packet may need beyond its plain bytes.
constexpr ber_len_t kEncodeSlack = 100;
constexpr ber_len_t kPrefixLength = 4;

SaslGenericData *layer_data(SockbufIODesc *sbiod) {
  return static_cast<SaslGenericData *>(sbiod->sbiod_pvt);
}

void release(SockbufIODesc *sbiod) {
  SaslGenericData *p = layer_data(sbiod);
  p->sgd_ops->sg_fini(p);
  ber_pvt_sb_buf_destroy(&p->sgd_buf_in);
  ber_pvt_sb_buf_destroy(&p->sgd_sec_buf_in);
  ber_pvt_sb_buf_destroy(&p->sgd_buf_out);
  LDAP_FREE(p);
  sbiod->sbiod_pvt = nullptr;
}

int sb_sasl_generic_setup(SockbufIODesc *sbiod, void *arg) {
  auto *install = static_cast<SaslGenericInstall *>(arg);
  auto *p = static_cast<SaslGenericData *>(LDAP_MALLOC(sizeof(SaslGenericData)));
  if (p == nullptr) return -1;
  p->sgd_ops = install->sgi_ops;
  p->sgd_ctx = install->sgi_ctx;
  p->sgd_sbiod = sbiod;
  p->sgd_flags = 0;
  ber_pvt_sb_buf_init(&p->sgd_buf_in);
  ber_pvt_sb_buf_init(&p->sgd_sec_buf_in);
  ber_pvt_sb_buf_init(&p->sgd_buf_out);
  sbiod->sbiod_pvt = p;
  p->sgd_ops->sg_init(p, &p->sgd_min_send, &p->sgd_max_send, &p->sgd_max_recv);
  if (ber_pvt_sb_grow_buffer(&p->sgd_buf_in, p->sgd_min_send) < 0) {
    release(sbiod);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int sb_sasl_generic_remove(SockbufIODesc *sbiod) {
  release(sbiod);
  return 0;
}

// The whole length of the packet whose prefix is at buf. A length beyond the receive maximum
// is replaced by one the decoder cannot accept, so the packet ends as a decoding failure.
ber_len_t sb_sasl_generic_pkt_length(SaslGenericData *p, const unsigned char *buf,
                                     int debuglevel) {
  ber_len_t size = (static_cast<ber_len_t>(buf[0]) << 24) |
                   (static_cast<ber_len_t>(buf[1]) << 16) |
                   (static_cast<ber_len_t>(buf[2]) << 8) | static_cast<ber_len_t>(buf[3]);
  if ((size & 0x80000000u) != 0 || size > p->sgd_max_recv) {
    ber_pvt_log_printf(LDAP_DEBUG_ANY, debuglevel, kIllegalLength,
                       static_cast<unsigned long>(size));
    size = 16;
  }
  return size + kPrefixLength;
}

// Removes the packet just decoded from the encoded input buffer, keeping any bytes behind it.
void sb_sasl_generic_drop_packet(SaslGenericData *p) {
  SockbufBuffer *b = &p->sgd_buf_in;
  ber_len_t extra = b->buf_ptr > b->buf_end ? b->buf_ptr - b->buf_end : 0;
  if (extra > 0) memmove(b->buf_base, b->buf_base + b->buf_end, extra);
  b->buf_ptr = extra;
  b->buf_end = 0;
}

// Reads from the layer below into the encoded input buffer until it holds want bytes: true,
// or false with *ret set to the result the read call gives back. The buffer grows with the
// bytes that arrive, never ahead of them by more than its current size.
bool fill_to(SockbufIODesc *sbiod, SaslGenericData *p, ber_len_t want, ber_slen_t copied,
             ber_slen_t *ret) {
  SockbufBuffer *b = &p->sgd_buf_in;
  while (b->buf_ptr < want) {
    if (b->buf_ptr == b->buf_size) {
      ber_len_t bigger = b->buf_size * 2;
      if (bigger > want) bigger = want;
      if (ber_pvt_sb_grow_buffer(b, bigger) < 0) {
        errno = ENOMEM;
        *ret = -1;
        return false;
      }
    }
    ber_len_t room = (want < b->buf_size ? want : b->buf_size) - b->buf_ptr;
    ber_slen_t n = ldap_int_sbiod_read_next(sbiod, b->buf_base + b->buf_ptr, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ret = copied > 0 ? copied : n;
      return false;
    }
    b->buf_ptr += static_cast<ber_len_t>(n);
  }
  return true;
}

ber_slen_t sb_sasl_generic_read(SockbufIODesc *sbiod, void *buf, ber_len_t len) {
  SaslGenericData *p = layer_data(sbiod);
  char *out = static_cast<char *>(buf);

  ber_slen_t copied = static_cast<ber_slen_t>(ber_pvt_sb_copy_out(&p->sgd_sec_buf_in, out, len));
  if (static_cast<ber_len_t>(copied) == len) return copied;
  p->sgd_ops->sg_reset_buf(p, &p->sgd_sec_buf_in);

  ber_slen_t ret;
  if (!fill_to(sbiod, p, kPrefixLength, copied, &ret)) return ret;
  ber_len_t pkt = sb_sasl_generic_pkt_length(
      p, reinterpret_cast<unsigned char *>(p->sgd_buf_in.buf_base), sbiod->sbiod_sb->sb_debug);
  if (!fill_to(sbiod, p, pkt, copied, &ret)) return ret;
  p->sgd_buf_in.buf_end = pkt;

  int rc = p->sgd_ops->sg_decode(p, &p->sgd_buf_in, &p->sgd_sec_buf_in);
  sb_sasl_generic_drop_packet(p);
  if (rc != 0) {
    ber_pvt_log_printf(LDAP_DEBUG_ANY, sbiod->sbiod_sb->sb_debug, kDecodeFailed);
    errno = EIO;
    return -1;
  }
  copied += static_cast<ber_slen_t>(
      ber_pvt_sb_copy_out(&p->sgd_sec_buf_in, out + copied, len - static_cast<ber_len_t>(copied)));
  return copied;
}

ber_slen_t sb_sasl_generic_write(SockbufIODesc *sbiod, const void *buf, ber_len_t len) {
  SaslGenericData *p = layer_data(sbiod);

  if (p->sgd_buf_out.buf_ptr != p->sgd_buf_out.buf_end) {
    ber_slen_t ret = ber_pvt_sb_do_write(sbiod, &p->sgd_buf_out);
    if (ret < 0) return ret;
    if (p->sgd_buf_out.buf_ptr != p->sgd_buf_out.buf_end) {
      errno = EAGAIN;
      return -1;
    }
  }

  ber_len_t limit = p->sgd_max_send > kEncodeSlack ? p->sgd_max_send - kEncodeSlack
                                                   : p->sgd_max_send;
  if (len > limit) len = limit;

  // The caller repeats the write whose packet was just flushed: those bytes are on their way.
  if (p->sgd_flags & LDAP_PVT_SASL_PARTIAL_WRITE) {
    p->sgd_flags &= ~LDAP_PVT_SASL_PARTIAL_WRITE;
    return static_cast<ber_slen_t>(len);
  }

  p->sgd_ops->sg_reset_buf(p, &p->sgd_buf_out);
  if (p->sgd_ops->sg_encode(p, static_cast<unsigned char *>(const_cast<void *>(buf)), len,
                            &p->sgd_buf_out) != 0) {
    ber_pvt_log_printf(LDAP_DEBUG_ANY, sbiod->sbiod_sb->sb_debug, kEncodeFailed);
    errno = EIO;
    return -1;
  }

  ber_slen_t ret = ber_pvt_sb_do_write(sbiod, &p->sgd_buf_out);
  if (ret < 0) {
    if (errno == EAGAIN || errno == EINTR) p->sgd_flags |= LDAP_PVT_SASL_PARTIAL_WRITE;
    return ret;
  }
  if (p->sgd_buf_out.buf_ptr != p->sgd_buf_out.buf_end) {
    p->sgd_flags |= LDAP_PVT_SASL_PARTIAL_WRITE;
    errno = EAGAIN;
    return -1;
  }
  // Plain bytes taken, not bytes written: no byte is ever encoded twice.
  return static_cast<ber_slen_t>(len);
}

int sb_sasl_generic_ctrl(SockbufIODesc *sbiod, int opt, void *arg) {
  SaslGenericData *p = layer_data(sbiod);
  if (opt == LBER_SB_OPT_DATA_READY && p->sgd_sec_buf_in.buf_ptr != p->sgd_sec_buf_in.buf_end) {
    return 1;
  }
  return ldap_int_sbiod_ctrl_next(sbiod, opt, arg);
}

}  // namespace

const SockbufIO ldap_pvt_sockbuf_io_sasl_generic = {
    sb_sasl_generic_setup, sb_sasl_generic_remove, sb_sasl_generic_ctrl,
    sb_sasl_generic_read,  sb_sasl_generic_write,  nullptr,
};

int ldap_pvt_sasl_generic_install(Sockbuf *sb, SaslGenericInstall *install_arg) {
  LDAP_TRACE(nullptr, "ldap_pvt_sasl_generic_install\n");
  // A second install on the same Sockbuf keeps the layer that is there.
  if (!ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO,
                        const_cast<SockbufIO *>(&ldap_pvt_sockbuf_io_sasl_generic))) {
    // Pushed first, the debug layer lies right below the security layer and logs the encoded
    // bytes.
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_APPLICATION,
                       const_cast<char *>(kDebugPrefix));
    ber_sockbuf_add_io(sb, &ldap_pvt_sockbuf_io_sasl_generic, LBER_SBIOD_LEVEL_APPLICATION,
                       install_arg);
  }
  return 0;
}

void ldap_pvt_sasl_generic_remove(Sockbuf *sb) {
  ber_sockbuf_remove_io(sb, &ldap_pvt_sockbuf_io_sasl_generic, LBER_SBIOD_LEVEL_APPLICATION);
  ber_sockbuf_remove_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_APPLICATION);
}
