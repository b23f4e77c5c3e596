// Element I/O: the protocol data unit reader and writer over socket buffers, and the element
// utilities (copying out, skipping, duplicating, repositioning, size accessors).
#include <cstring>

#include "internal.h"

// ---- Element utilities ---------------------------------------------------------------------

ber_slen_t ber_read(BerElement *ber, char *buf, ber_len_t len) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( buf != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  ber_len_t left = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
  ber_len_t n = len < left ? len : left;
  if (n > 0) std::memcpy(buf, ber->ber_ptr, n);
  ber->ber_ptr += n;
  return static_cast<ber_slen_t>(n);
}

ber_slen_t ber_skip_data(BerElement *ber, ber_len_t len) {
  BER_ASSERT( ber != NULL );
  BER_ASSERT( LBER_VALID( ber ) );
  ber_len_t left = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
  ber_len_t n = len < left ? len : left;
  ber->ber_ptr += n;
  ber->ber_tag = *reinterpret_cast<unsigned char *>(ber->ber_ptr);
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
