// A reader of DER values for the certificate syntaxes: headers, skips and the end of the value
// over the BER decoder, never past the value's last byte. Private to schema/.
#pragma once

#include "vds/ber.h"

namespace certificate_der {

inline constexpr ber_tag_t kSequence = 0x30;
inline constexpr ber_tag_t kInteger = 0x02;
inline constexpr ber_tag_t kBitString = 0x03;
inline constexpr ber_tag_t kUtcTime = 0x17;
inline constexpr ber_tag_t kGeneralizedTime = 0x18;
inline constexpr ber_tag_t kContext0 = 0xa0;  // [0], constructed
inline constexpr ber_tag_t kContext3 = 0xa3;  // [3], constructed
inline constexpr ber_tag_t kContext4 = 0xa4;  // [4], constructed: directoryName
inline constexpr ber_tag_t kContext1Prim = 0x81;  // [1], primitive
inline constexpr ber_tag_t kContext2Prim = 0x82;  // [2], primitive

class Reader {
 public:
  explicit Reader(berval *value) : value_(value) { ber_init2(&ber_, value, LBER_USE_DER); }

  // Reads the next header and stands at its contents (so a constructed element is entered).
  ber_tag_t header(ber_len_t *len) { return ber_skip_tag(&ber_, len); }
  // The next element's tag and length without moving.
  ber_tag_t peek(ber_len_t *len) { return ber_peek_tag(&ber_, len); }
  void skip(ber_len_t len) { ber_skip_data(&ber_, len); }
  // Reads a header of the given tag and passes over its contents: false for another tag.
  bool skip_element(ber_tag_t tag) {
    ber_len_t len;
    if (header(&len) != tag) return false;
    skip(len);
    return true;
  }
  // The tag of the first element inside the next one, or LBER_DEFAULT when it is empty or
  // not there; nothing moves.
  ber_tag_t peek_inside(ber_len_t *len) {
    BerElement probe = ber_;
    ber_len_t outer;
    if (ber_skip_tag(&probe, &outer) == LBER_DEFAULT) return LBER_DEFAULT;
    *len = outer;
    if (outer == 0) return LBER_DEFAULT;
    ber_len_t inner;
    return ber_peek_tag(&probe, &inner);
  }
  // Reads an INTEGER of at most four content bytes.
  ber_tag_t integer(ber_int_t *num) { return ber_get_int(&ber_, num); }
  // Whether every byte of the value has been read.
  bool at_end() {
    ber_len_t len;
    return ber_peek_tag(&ber_, &len) == LBER_DEFAULT && len == 0 && ber_remaining(&ber_) == 0;
  }
  // The offset reached, and the contents of the header just read.
  ber_len_t offset() const { return static_cast<ber_len_t>(ber_ptrlen(&ber_)); }
  char *position() const { return value_->bv_val + offset(); }
  // The value from the offset reached to its end.
  berval rest() const { return berval{value_->bv_len - offset(), position()}; }

 private:
  berval *value_;
  BerElement ber_;
};

}  // namespace certificate_der
