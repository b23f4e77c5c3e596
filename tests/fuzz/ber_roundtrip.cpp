// Encodes a structure that the input describes (integers, enumerations, booleans, NULLs, strings
// up to several buffer growths long, bit strings, nested SEQUENCEs and SETs, explicit tags),
// in both length forms, and reads it back: from the element's own buffer flattened in place,
// from a copy, and from a fresh element over the copy. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vds/ber.h"

namespace {

constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxBytes = 256 * 1024;   // of all strings of one input together

struct Item {
  char kind;            // 'i', 'e', 'b', 'n', 'o', 'B', '{', '[', '}'
  ber_tag_t tag;        // LBER_DEFAULT: the type's own
  ber_int_t value;      // integers and booleans
  std::string bytes;    // strings and bit strings
  ber_len_t bits;       // bit strings
};

// Reads the description: one operation byte, then its operands.
struct Script {
  const uint8_t *p;
  const uint8_t *end;
  uint8_t next() { return p < end ? *p++ : 0; }
  bool more() const { return p < end; }
};

std::vector<Item> describe(Script &in) {
  std::vector<Item> items;
  std::size_t budget = kMaxBytes;
  int depth = 0;
  while (in.more() && items.size() < 512) {
    uint8_t op = in.next();
    Item it{0, LBER_DEFAULT, 0, {}, 0};
    if (op & 0x80) {   // an explicit tag for this element: context class, or two bytes
      uint8_t t = in.next();
      it.tag = (t & 0x80) ? (ber_tag_t{0x9f} << 8 | (t & 0x7f)) : (0x80 | (t & 0x1e));
    }
    switch (op & 0x0f) {
      case 0:
      case 1: {
        it.kind = (op & 1) ? 'e' : 'i';
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | in.next();
        it.value = static_cast<ber_int_t>(v);
        break;
      }
      case 2:
        it.kind = 'b';
        it.value = in.next() & 1;
        break;
      case 3:
        it.kind = 'n';
        break;
      case 4:
      case 5: {   // short strings from the input, long ones as a pattern
        it.kind = 'o';
        ber_len_t len = in.next();
        if (op & 1) len = len * 97 + in.next();
        if (len > budget) continue;
        budget -= len;
        for (ber_len_t i = 0; i < len; ++i) {
          it.bytes += static_cast<char>((op & 1) ? i * 31 : in.next());
        }
        break;
      }
      case 6: {
        it.kind = 'B';
        it.bits = in.next();
        for (ber_len_t i = 0; i < (it.bits + 7) / 8; ++i) it.bytes += static_cast<char>(in.next());
        break;
      }
      case 7:
      case 8:
        if (depth == kMaxDepth) continue;
        it.kind = (op & 0x0f) == 7 ? '{' : '[';
        ++depth;
        break;
      default:
        if (depth == 0) continue;
        it.kind = '}';
        it.tag = LBER_DEFAULT;
        --depth;
        break;
    }
    items.push_back(it);
  }
  for (; depth > 0; --depth) items.push_back(Item{'}', LBER_DEFAULT, 0, {}, 0});
  return items;
}

bool encode(BerElement *ber, const std::vector<Item> &items) {
  for (const Item &it : items) {
    if (it.tag != LBER_DEFAULT && ber_printf(ber, "t", it.tag) == -1) return false;
    int rc = 0;
    switch (it.kind) {
      case 'i': rc = ber_printf(ber, "i", it.value); break;
      case 'e': rc = ber_printf(ber, "e", it.value); break;
      case 'b': rc = ber_printf(ber, "b", it.value); break;
      case 'n': rc = ber_printf(ber, "n"); break;
      case 'o': rc = ber_printf(ber, "o", it.bytes.data(), ber_len_t{it.bytes.size()}); break;
      case 'B': rc = ber_printf(ber, "B", it.bytes.data(), it.bits); break;
      case '{': rc = ber_printf(ber, "{"); break;
      case '[': rc = ber_printf(ber, "["); break;
      case '}': rc = ber_printf(ber, "}"); break;
    }
    if (rc == -1) return false;
  }
  return true;
}

ber_tag_t expected_tag(const Item &it) {
  if (it.tag != LBER_DEFAULT) return it.tag;
  switch (it.kind) {
    case 'i': return LBER_INTEGER;
    case 'e': return LBER_ENUMERATED;
    case 'b': return LBER_BOOLEAN;
    case 'n': return LBER_NULL;
    case 'o': return LBER_OCTETSTRING;
    case 'B': return LBER_BITSTRING;
    case '{': return LBER_SEQUENCE;
    default: return LBER_SET;
  }
}

// Reads the items back one letter at a time, strings in place; false at the first difference.
bool decode(BerElement *ber, const std::vector<Item> &items) {
  std::vector<char *> ends;
  for (const Item &it : items) {
    if (it.kind == '}') {
      if (ends.empty() || ber->ber_ptr != ends.back()) return false;
      ends.pop_back();
      continue;
    }
    ber_int_t v = 0;
    ber_tag_t tag = LBER_DEFAULT;
    switch (it.kind) {
      case 'i':
      case 'e':
        tag = ber_scanf(ber, it.kind == 'i' ? "i" : "e", &v);
        if (v != it.value) return false;
        break;
      case 'b':
        tag = ber_scanf(ber, "b", &v);
        if ((v != 0) != (it.value != 0)) return false;
        break;
      case 'n':
        tag = ber_scanf(ber, "n");
        break;
      case 'o': {
        berval bv = BER_BVNULL;
        tag = ber_scanf(ber, "m", &bv);
        if (tag == LBER_DEFAULT || std::string(bv.bv_val, bv.bv_len) != it.bytes ||
            bv.bv_val[bv.bv_len] != '\0') {
          return false;
        }
        break;
      }
      case 'B': {
        char *buf = nullptr;
        ber_len_t bits = 0;
        tag = ber_scanf(ber, "B", &buf, &bits);
        bool same = tag != LBER_DEFAULT && bits == it.bits &&
                    std::memcmp(buf, it.bytes.data(), it.bytes.size()) == 0;
        ber_memfree(buf);
        if (!same) return false;
        break;
      }
      default: {
        ber_len_t len = 0;
        tag = ber_skip_tag(ber, &len);
        if (tag == LBER_DEFAULT) return false;
        ends.push_back(ber->ber_ptr + len);
        break;
      }
    }
    if (tag != expected_tag(it)) return false;
  }
  return ends.empty() && ber->ber_ptr == ber->ber_end;
}

void check(const std::vector<Item> &items, int options) {
  BerElement *ber = ber_alloc_t(options);
  if (ber == nullptr) return;
  if (!encode(ber, items)) std::abort();
  berval copy = BER_BVNULL;
  if (ber_flatten2(ber, &copy, 1) != 0) std::abort();
  berval own = BER_BVNULL;
  if (ber_flatten2(ber, &own, 0) != 0 || own.bv_len != copy.bv_len ||
      std::memcmp(own.bv_val, copy.bv_val, copy.bv_len) != 0) {
    std::abort();
  }

  ber_reset(ber, 1);   // the element's own buffer, read in place
  if (!decode(ber, items)) std::abort();
  BerElement over;     // a caller's element over the NUL-terminated copy
  ber_init2(&over, &copy, 0);
  if (!decode(&over, items)) std::abort();
  ber_memfree(copy.bv_val);
  ber_free(ber, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Script in{data, data + size};
  std::vector<Item> items = describe(in);
  check(items, 0);
  check(items, LBER_USE_DER);
  return 0;
}
