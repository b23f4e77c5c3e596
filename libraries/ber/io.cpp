// Element I/O: the protocol data unit reader and writer over socket buffers, and the element
// utilities (copying out, skipping, duplicating, repositioning, size accessors).
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "secrets.h"

namespace {

constexpr int kHeaderArea = sizeof(BerElement::ber_header);
constexpr int kMaxTagBytes = 8;
constexpr int kMaxLengthBytes = 4;
// Without a configured maximum the content buffer starts at most this large and doubles as
// bytes arrive, so an announced length alone never commits memory.
constexpr ber_len_t kUnboundedFirstChunk = 64 * 1024;

const char kMaxIncomingExceeded[] = "ber_get_next: sockbuf_max_incoming exceeded (%ld > %ld)\n";

ber_tag_t fail(int err) {
  errno = err;
  return LBER_DEFAULT;
}

// Outcome of parsing the header bytes received so far.
enum class Header { kComplete, kNeedMore, kRefused };

// Parses identifier (once) and length from the header area up to the incremental pointer.
Header parse_header(BerElement *ber) {
  auto *area = reinterpret_cast<unsigned char *>(ber->ber_header);
  auto *received = reinterpret_cast<unsigned char *>(ber->ber_rwptr);
  auto *p = reinterpret_cast<unsigned char *>(ber->ber_ptr);
  if (p == area) {
    ber_tag_t tag = *p++;
    if ((tag & 0x1f) == 0x1f) {
      for (int i = 1;; ++i) {
        if (p >= received) return Header::kNeedMore;
        unsigned char byte = *p++;
        tag = tag << 8 | byte;
        if ((byte & 0x80) == 0) break;
        if (i == kMaxTagBytes - 1) return Header::kRefused;
      }
    }
    ber->ber_tag = tag;
    ber->ber_ptr = reinterpret_cast<char *>(p);
  }
  if (p >= received) return Header::kNeedMore;
  ber_len_t len = *p++;
  if (len & 0x80) {
    int n = static_cast<int>(len & 0x7f);
    if (n > kMaxLengthBytes) return Header::kRefused;
    if (received - p < n) return Header::kNeedMore;
    len = 0;
    while (n-- > 0) len = len << 8 | *p++;
  }
  ber->ber_len = len;
  ber->ber_ptr = reinterpret_cast<char *>(p);
  return Header::kComplete;
}

bool in_header_area(const BerElement *ber) {
  return ber->ber_rwptr >= ber->ber_header && ber->ber_rwptr < ber->ber_header + kHeaderArea;
}

// The size of the identifier and length bytes left in the header area once they were parsed.
ber_len_t parsed_header_size(const BerElement *ber) {
  const auto *h = reinterpret_cast<const unsigned char *>(ber->ber_header);
  ber_len_t i = 1;
  if ((h[0] & 0x1f) == 0x1f) {
    while ((h[i++] & 0x80) != 0) {
    }
  }
  const unsigned char len = h[i++];
  if ((len & 0x80) != 0) i += len & 0x7f;
  return i;
}

// The unit is complete: position the element at its first content byte. errno is cleared, so
// that a read-ahead that found the socket empty while it handed over the unit's last bytes
// leaves no EAGAIN behind to be taken for "more bytes needed".
ber_tag_t finish_unit(BerElement *ber, ber_len_t *len) {
  errno = 0;
  ber->ber_end = ber->ber_buf + ber->ber_len;
  *ber->ber_end = '\0';
  ber->ber_rwptr = nullptr;
  *len = ber->ber_len;
  if (ber->ber_debug != 0) {
    ber_pvt_log_printf(LBER_DEBUG_TRACE, ber->ber_debug,
                       "ber_get_next: tag 0x%lx len %ld contents:\n",
                       static_cast<unsigned long>(ber->ber_tag), static_cast<long>(ber->ber_len));
    ber_log_dump(LBER_DEBUG_BER, ber->ber_debug, ber, 1);
  }
  return ber->ber_tag;
}

// Grows the content buffer of a unit being read towards its full length: 0 or -1.
int grow_content(BerElement *ber) {
  ber_len_t have = static_cast<ber_len_t>(ber->ber_end - ber->ber_buf);
  ber_len_t want = have * 2 < ber->ber_len ? have * 2 : ber->ber_len;
  std::ptrdiff_t at = ber->ber_rwptr - ber->ber_buf;
  char *buf = static_cast<char *>(ber_memrealloc_x(ber->ber_buf, want + 1, ber->ber_memctx));
  if (buf == nullptr) return -1;
  ber->ber_buf = buf;
  ber->ber_ptr = buf;
  ber->ber_rwptr = buf + at;
  ber->ber_end = buf + want;
  return 0;
}

// The dump of what ber_flush2 is about to write: the element holds one whole LDAPMessage, and a
// re-flush shows the rest of it.
void dump_unwritten(const BerElement *ber, ber_len_t towrite) {
  if (ber->ber_rwptr == nullptr) {
    ber_bprint("", towrite);
    return;
  }
  SecretScanner scanner(SecretScanner::Start::kStream, 0);
  scanner.Feed(reinterpret_cast<const unsigned char *>(ber->ber_buf),
               static_cast<std::size_t>(ber->ber_rwptr - ber->ber_buf), nullptr);
  ber_int_bprint_hidden(ber->ber_rwptr, towrite, &scanner);
}

}  // namespace

void ber_int_unit_read(const BerElement *ber, berval *head, berval *content) {
  if (in_header_area(ber)) {
    *head = {static_cast<ber_len_t>(ber->ber_rwptr - ber->ber_header),
             const_cast<char *>(ber->ber_header)};
    *content = {0, nullptr};
    return;
  }
  *head = {parsed_header_size(ber), const_cast<char *>(ber->ber_header)};
  *content = {static_cast<ber_len_t>(ber->ber_rwptr - ber->ber_buf), ber->ber_buf};
}

// ---- Reading and writing units -------------------------------------------------------------

// While the content is read, ber_end marks the end of the room allocated so far (one more byte
// is kept for the NUL); once the unit is complete it marks the end of the content.
ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( len != NULL );
  BER_ASSERT( ber != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  BER_ASSERT( LBER_VALID( ber ) );
  if (ber->ber_debug & LBER_DEBUG_TRACE) {
    ber_pvt_log_printf(LBER_DEBUG_TRACE, ber->ber_debug, "ber_get_next\n");
  }
  if (ber->ber_rwptr == nullptr) {
    BER_ASSERT( ber->ber_buf == NULL );
    ber->ber_rwptr = ber->ber_header;
    ber->ber_ptr = ber->ber_header;
    ber->ber_tag = 0;
    ber_int_sb_unit_start(sb);
  } else {
    ber_int_sb_unit_so_far(sb, ber);
  }

  while (in_header_area(ber)) {
    char *area_end = ber->ber_header + kHeaderArea;
    ber_len_t room = static_cast<ber_len_t>(area_end - ber->ber_rwptr);
    errno = 0;
    ber_slen_t got = ber_int_sb_read(sb, ber->ber_rwptr, room > 1 ? room - 1 : 1);
    if (got <= 0) return LBER_DEFAULT;
    ber->ber_rwptr += got;

    Header header = parse_header(ber);
    if (header == Header::kRefused) return fail(ERANGE);
    if (header == Header::kNeedMore) {
      // Identifier and length must fit in the header area.
      return fail(ber->ber_rwptr == area_end ? ERANGE : EWOULDBLOCK);
    }

    ber_len_t set_aside = static_cast<ber_len_t>(ber->ber_rwptr - ber->ber_ptr);
    const auto header_size = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_header);
    ber_int_sb_unit_size(sb, header_size + ber->ber_len);
    if (ber->ber_len == 0) return fail(ERANGE);
    if (sb->sb_max_incoming != 0 && ber->ber_len > sb->sb_max_incoming) {
      ber_pvt_log_printf(LBER_DEBUG_CONNS, ber->ber_debug, kMaxIncomingExceeded,
                         static_cast<long>(ber->ber_len), static_cast<long>(sb->sb_max_incoming));
      return fail(ERANGE);
    }
    if (ber->ber_len < set_aside) return fail(ERANGE);

    ber_len_t first = ber->ber_len;
    if (sb->sb_max_incoming == 0 && first > kUnboundedFirstChunk) first = kUnboundedFirstChunk;
    char *buf = static_cast<char *>(ber_memalloc_x(first + 1, ber->ber_memctx));
    if (buf == nullptr) return LBER_DEFAULT;
    std::memcpy(buf, ber->ber_ptr, set_aside);
    ber->ber_buf = buf;
    ber->ber_end = buf + first;
    ber->ber_ptr = buf;
    ber->ber_usertag = 0;
    ber->ber_options = static_cast<unsigned short>((ber->ber_options & ~LBER_HOLDS_MASK) |
                                                   LBER_HOLDS_MESSAGE_BODY);
    ber->ber_rwptr = buf + set_aside;
    if (set_aside == ber->ber_len) return finish_unit(ber, len);
  }

  if (ber->ber_buf == nullptr || ber->ber_rwptr < ber->ber_buf ||
      ber->ber_rwptr >= ber->ber_buf + ber->ber_len) {
    BER_ASSERT( 0 );
  }
  if (ber->ber_rwptr == ber->ber_end && grow_content(ber) == -1) return LBER_DEFAULT;
  ber_len_t to_go = static_cast<ber_len_t>(ber->ber_buf + ber->ber_len - ber->ber_rwptr);
  BER_ASSERT( to_go > 0 );
  ber_len_t room = static_cast<ber_len_t>(ber->ber_end - ber->ber_rwptr);
  errno = 0;
  ber_slen_t got = ber_int_sb_read(sb, ber->ber_rwptr, room < to_go ? room : to_go);
  if (got <= 0) return LBER_DEFAULT;
  ber->ber_rwptr += got;
  if (static_cast<ber_len_t>(got) < to_go) return fail(EWOULDBLOCK);
  return finish_unit(ber, len);
}

int ber_flush2(Sockbuf *sb, BerElement *ber, int flags) {
  BER_ASSERT( sb != NULL );
  BER_ASSERT( ber != NULL );
  BER_ASSERT( SOCKBUF_VALID( sb ) );
  BER_ASSERT( LBER_VALID( ber ) );
  if (ber->ber_rwptr == nullptr) ber->ber_rwptr = ber->ber_buf;
  ber_len_t towrite = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_rwptr);
  if (sb->sb_debug != 0) {
    ber_pvt_log_printf(LBER_DEBUG_TRACE, sb->sb_debug, "ber_flush2: %ld bytes to sd %ld%s\n",
                       static_cast<long>(towrite), static_cast<long>(sb->sb_fd),
                       ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
    if ((sb->sb_debug & LBER_DEBUG_BER) != 0) dump_unwritten(ber, towrite);
  }
  while (towrite > 0) {
    ber_slen_t rc = ber_int_sb_write(sb, ber->ber_rwptr, towrite);
    if (rc <= 0) {
      if (flags & LBER_FLUSH_FREE_ON_ERROR) ber_free(ber, 1);
      return -1;
    }
    towrite -= static_cast<ber_len_t>(rc);
    ber->ber_rwptr += rc;
  }
  if (flags & LBER_FLUSH_FREE_ON_SUCCESS) ber_free(ber, 1);
  return 0;
}

int ber_flush(Sockbuf *sb, BerElement *ber, int freeit) {
  return ber_flush2(sb, ber, freeit ? LBER_FLUSH_FREE_ON_SUCCESS : 0);
}

// ---- Element utilities ---------------------------------------------------------------------

ber_slen_t ber_read(BerElement *ber, char *buf, ber_len_t len) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( buf != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  ber_len_t left = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
  ber_len_t n = len < left ? len : left;
  // Only a move that passed bytes takes the byte under the read pointer for the tag reader: at
  // an unmoved pointer an in-place read may have overwritten it since it was kept.
  if (n > 0) {
    std::memcpy(buf, ber->ber_ptr, n);
    ber->ber_ptr += n;
    ber_int_cache_next_byte(ber);
  }
  return static_cast<ber_slen_t>(n);
}

ber_slen_t ber_skip_data(BerElement *ber, ber_len_t len) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  ber_len_t left = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
  ber_len_t n = len < left ? len : left;
  if (n > 0) {   // as in ber_read
    ber->ber_ptr += n;
    ber_int_cache_next_byte(ber);
  }
  return static_cast<ber_slen_t>(n);
}

BerElement *ber_dup(BerElement *ber) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  BerElement *copy = ber_alloc_t(ber->ber_options);
  if (copy == nullptr) return nullptr;
  *copy = *ber;
  return copy;
}

BerElement *ber_init(berval *bv) {
  BER_ASSERT( bv != NULL );
  BerElement *ber = ber_alloc_t(0);
  if (ber == nullptr) return nullptr;
  if (static_cast<ber_len_t>(ber_write(ber, bv->bv_val, bv->bv_len, 0)) != bv->bv_len) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_reset(ber, 1);
  return ber;
}

void ber_reset(BerElement *ber, int was_writing) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  if (was_writing) {
    ber->ber_end = ber->ber_ptr;
    ber->ber_ptr = ber->ber_buf;
  } else {
    ber->ber_ptr = ber->ber_end;
  }
  ber->ber_rwptr = nullptr;
}

void ber_rewind(BerElement *ber) {
  ber->ber_rwptr = nullptr;
  ber->ber_sos_ptr = nullptr;
  ber->ber_end = ber->ber_ptr;
  ber->ber_ptr = ber->ber_buf;
}

char *ber_start(const BerElement *ber) { return ber->ber_buf; }
int ber_len(const BerElement *ber) { return static_cast<int>(ber->ber_end - ber->ber_buf); }
int ber_ptrlen(const BerElement *ber) { return static_cast<int>(ber->ber_ptr - ber->ber_buf); }
int ber_remaining(const BerElement *ber) {
  return static_cast<int>(ber->ber_end - ber->ber_ptr);
}
