// Feeds arbitrary bytes through the BER decoder: a bounded walk over every element with each
// reader, and ber_scanf with the formats of typical protocol messages. Each pass reads its own
// copy, since in-place reads write into the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vds/ber.h"

namespace {

constexpr int kMaxDepth = 32;

// An element over a private copy of the input, with the NUL readers need behind it.
struct Input {
  Input(const uint8_t *data, size_t size) : bytes(reinterpret_cast<const char *>(data), size) {
    berval bv = {bytes.size(), bytes.data()};
    ber_init2(&ber, &bv, 0);
  }
  std::string bytes;
  BerElement ber;
};

// Runs every primitive reader on its own copy of one element.
void read_primitive(const char *start, size_t size) {
  const uint8_t *data = reinterpret_cast<const uint8_t *>(start);
  for (int reader = 0; reader < 6; ++reader) {
    Input in(data, size);
    BerElement *ber = &in.ber;
    switch (reader) {
      case 0: {
        ber_int_t v;
        ber_get_int(ber, &v);
        break;
      }
      case 1: {
        berval bv;
        if (ber_get_stringbv(ber, &bv, LBER_BV_ALLOC | LBER_BV_STRING) != LBER_DEFAULT) {
          ber_memfree(bv.bv_val);
        }
        break;
      }
      case 2: {
        char *bits = nullptr;
        ber_len_t n = 0;
        if (ber_get_bitstringa(ber, &bits, &n) != LBER_DEFAULT) ber_memfree(bits);
        break;
      }
      case 3: {
        berval bv;
        if (ber_get_stringbv(ber, &bv, 0) != LBER_DEFAULT) {
          char text[256];
          berval out = {sizeof text, text};
          ber_decode_oid(&bv, &out);
        }
        break;
      }
      case 4: {
        char buf[16];
        ber_len_t len = sizeof buf;
        ber_get_stringb(ber, buf, &len);
        break;
      }
      case 5:
        ber_get_null(ber);
        break;
    }
  }
}

// Walks the members of every constructed element down to a fixed depth, and hands every
// other element to the primitive readers.
void walk(BerElement *ber, const char *end, int depth) {
  while (ber->ber_ptr < end) {
    char *start = ber->ber_ptr;
    berval element;
    ber_tag_t tag = ber_peek_element(ber, &element);
    if (tag == LBER_DEFAULT) return;
    // A member running past its parent's end would be walked again from that end at every
    // level above, which costs time exponential in the depth.
    if (element.bv_val + element.bv_len > end) return;
    ber_tag_t first = tag;   // the first identifier byte tells whether it is constructed
    while (first > 0xff) first >>= 8;
    if ((first & 0x20) && depth < kMaxDepth) {
      ber_len_t len;
      char *last = nullptr;
      if (ber_first_element(ber, &len, &last) != LBER_DEFAULT) walk(ber, last, depth + 1);
      ber->ber_ptr = last;
      ber->ber_tag = static_cast<unsigned char>(*ber->ber_ptr);
      continue;
    }
    read_primitive(start, static_cast<size_t>(element.bv_val + element.bv_len - start));
    if (ber_skip_element(ber, &element) == LBER_DEFAULT) return;
  }
}

struct Record {
  int other;
  berval value;
};

void scan_all(const uint8_t *data, size_t size) {
  {
    Input in(data, size);
    ber_int_t id = 0, version = 0;
    ber_tag_t tag = 0;
    berval dn, password;
    ber_scanf(&in.ber, "{it{imtm}}", &id, &tag, &version, &dn, &tag, &password);
  }
  {
    Input in(data, size);
    ber_int_t id = 0, scope = 0, deref = 0, size_limit = 0, time_limit = 0, types = 0;
    ber_tag_t tag = 0;
    berval base;
    if (ber_scanf(&in.ber, "{it{miiiib", &id, &tag, &base, &scope, &deref, &size_limit,
                  &time_limit, &types) != LBER_DEFAULT) {
      ber_len_t len;
      char *last = nullptr;
      for (ber_tag_t t = ber_first_element(&in.ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(&in.ber, &len, last)) {
        berval attr;
        if (ber_scanf(&in.ber, "m", &attr) == LBER_DEFAULT) break;
      }
    }
  }
  {
    Input in(data, size);
    char *a = nullptr;
    char *A = nullptr;
    berval *O = nullptr;
    berval o = BER_BVNULL;
    if (ber_scanf(&in.ber, "{aOoA}", &a, &O, &o, &A) != LBER_DEFAULT) {
      ber_memfree(a);
      ber_memfree(A);
      ber_bvfree(O);
      ber_memfree(o.bv_val);
    }
  }
  {
    Input in(data, size);
    char **v = nullptr;
    BervalVector V = nullptr;
    BervalArray W = nullptr;
    if (ber_scanf(&in.ber, "{{v}[V]{W}}", &v, &V, &W) != LBER_DEFAULT) {
      ber_memvfree(reinterpret_cast<void **>(v));
      ber_bvecfree(V);
      ber_bvarray_free(W);
    }
  }
  {
    Input in(data, size);
    Record *records = nullptr;
    ber_len_t count = sizeof(Record);
    char *bits = nullptr;
    ber_len_t nbits = 0;
    if (ber_scanf(&in.ber, "{M}Bxn", &records, &count, ber_len_t{offsetof(Record, value)},
                  &bits, &nbits) != LBER_DEFAULT) {
      ber_memfree(records);
      ber_memfree(bits);
    }
  }
  {
    Input in(data, size);
    ber_int_t e = 0, b = 0;
    ber_len_t len = 0;
    char buf[8];
    ber_len_t buflen = sizeof buf;
    ber_tag_t tag = 0;
    ber_scanf(&in.ber, "[lTebs]", &len, &tag, &e, &b, buf, &buflen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  walk(&in.ber, in.ber.ber_end, 0);
  scan_all(data, size);
  return 0;
}
