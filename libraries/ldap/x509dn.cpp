// X.509 distinguished names (the DER Name of a certificate) as LDAP DN text in the RFC 4514
// form, optionally rewritten by the caller before printing.
#include <cstring>
#include <string_view>

#include "ldap-int.h"

namespace {

// DER tags of a Name and of the value types it carries.
constexpr ber_tag_t kTagSequence = 0x30;
constexpr ber_tag_t kTagSet = 0x31;
constexpr ber_tag_t kTagOid = 0x06;
constexpr ber_tag_t kTagBitString = 0x03;
constexpr ber_tag_t kTagUtf8String = 0x0c;
constexpr ber_tag_t kTagPrintableString = 0x13;
constexpr ber_tag_t kTagTeletexString = 0x14;
constexpr ber_tag_t kTagIa5String = 0x16;
constexpr ber_tag_t kTagUniversalString = 0x1c;
constexpr ber_tag_t kTagBmpString = 0x1e;

struct ShortName {
  std::string_view sn_oid;
  std::string_view sn_name;
};

constexpr ShortName kShortNames[] = {
    {"2.5.4.3", "cn"},
    {"2.5.4.4", "sn"},
    {"2.5.4.6", "c"},
    {"2.5.4.7", "l"},
    {"2.5.4.8", "st"},
    {"2.5.4.10", "o"},
    {"2.5.4.11", "ou"},
    {"2.5.4.12", "title"},
    {"2.5.4.41", "name"},
    {"2.5.4.42", "givenName"},
    {"2.5.4.43", "initials"},
    {"2.5.4.44", "generationQualifier"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.1", "email"},
    {"0.9.2342.19200300.100.1.25", "dc"},
};

const ShortName *find_oid(std::string_view oid) {
  for (const ShortName &row : kShortNames) {
    if (row.sn_oid == oid) return &row;
  }
  return nullptr;
}

constexpr size_t kStackBlockSize = 16384;
constexpr size_t kStackDerSize = 4096;
constexpr size_t kStackOidSize = 8192;
constexpr size_t kHeapOidSize = 16384;
constexpr size_t kOidSlack = 128;

// Room for the dotted texts of the types that have no short name: a stack area first, then
// heap chunks. Texts never move once written, so the AVAs can point into them.
class OidText {
 public:
  OidText() = default;
  OidText(const OidText &) = delete;
  OidText &operator=(const OidText &) = delete;
  ~OidText() {
    while (heap_ != nullptr) {
      Chunk *next = heap_->next;
      LDAP_FREE(heap_);
      heap_ = next;
    }
  }

  // Decodes the OID's content bytes into text; false for a bad OID (*nomem: out of memory).
  bool decode(struct berval *in, struct berval *out, bool *nomem) {
    // The text takes at most four characters per content byte.
    size_t need = in->bv_len * 4 + 4;
    if (size_ - used_ < kOidSlack || size_ - used_ < need) {
      size_t size = kHeapOidSize;
      while (size < need) size *= 2;
      auto *chunk = static_cast<Chunk *>(LDAP_MALLOC(sizeof(Chunk) + size));
      if (chunk == nullptr) {
        *nomem = true;
        return false;
      }
      chunk->next = heap_;
      heap_ = chunk;
      base_ = reinterpret_cast<char *>(chunk + 1);
      size_ = size;
      used_ = 0;
    }
    out->bv_val = base_ + used_;
    out->bv_len = size_ - used_;
    if (ber_decode_oid(in, out) != 0) return false;
    used_ += out->bv_len;
    return true;
  }

 private:
  struct Chunk {
    Chunk *next;
  };
  char stack_[kStackOidSize];
  char *base_ = stack_;
  size_t size_ = kStackOidSize;
  size_t used_ = 0;
  Chunk *heap_ = nullptr;
};

// The owned types and values of the AVAs, freed when the conversion ends.
void free_owned(LDAPAVA *avas, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (avas[i].ava_flags & AVA_VALUE_OWNED) LDAP_FREE(avas[i].ava_value.bv_val);
    if (avas[i].ava_flags & AVA_ATTR_OWNED) LDAP_FREE(avas[i].ava_attr.bv_val);
  }
}

// Enters the constructed element at the read position when it has the tag; its end, or empty.
char *enter(BerElement *ber, ber_tag_t want) {
  ber_len_t len;
  if (ber_skip_tag(ber, &len) != want) return nullptr;
  if (len > static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr)) return nullptr;
  return ber->ber_ptr + len;
}

void seek(BerElement *ber, char *to) {
  ber->ber_ptr = to;
  if (to < ber->ber_end) ber->ber_tag = *reinterpret_cast<unsigned char *>(to);
}

// Counts the RDNs and AVAs of the Name: false when it is not a SEQUENCE of non-empty SETs of
// SEQUENCEs.
bool count(BerElement *ber, size_t *nrdns, size_t *navas) {
  char *dn_end = enter(ber, kTagSequence);
  if (dn_end == nullptr) return false;
  while (ber->ber_ptr < dn_end) {
    char *rdn_end = enter(ber, kTagSet);
    // An RDN holds at least one pair.
    if (rdn_end == nullptr || rdn_end > dn_end || rdn_end == ber->ber_ptr) return false;
    (*nrdns)++;
    while (ber->ber_ptr < rdn_end) {
      char *ava_end = enter(ber, kTagSequence);
      if (ava_end == nullptr || ava_end > rdn_end) return false;
      (*navas)++;
      seek(ber, ava_end);
    }
  }
  return true;
}

// The text form '0110...'B of a BIT STRING's content (first byte: the unused bits at the end).
int der_to_ldap_BitString(struct berval *berValue, struct berval *ldapValue) {
  ldapValue->bv_val = nullptr;
  ldapValue->bv_len = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(berValue->bv_val);
  ber_len_t bits = 0;
  if (berValue->bv_len > 0) {
    ber_len_t unused = p[0];
    ber_len_t len = berValue->bv_len - 1;
    if (unused > 7) {
      len = len > unused / 8 ? len - unused / 8 : 0;
      unused %= 8;
    }
    bits = len * 8 > unused ? len * 8 - unused : 0;
  }
  // '...'B around the bits.
  char *out = static_cast<char *>(LDAP_MALLOC(bits + 4));
  if (out == nullptr) return LDAP_NO_MEMORY;
  char *q = out;
  *q++ = '\'';
  for (ber_len_t i = 0; i < bits; i++) *q++ = (p[1 + i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  *q++ = '\'';
  *q++ = 'B';
  *q = '\0';
  ldapValue->bv_val = out;
  ldapValue->bv_len = static_cast<ber_len_t>(q - out);
  return LDAP_SUCCESS;
}

int convert(struct berval *x509_name, struct berval *bv, LDAPDN_rewrite_func *func,
            unsigned flags);

}  // namespace

int ldap_X509dn2bv(struct berval *x509_name, struct berval *bv, LDAPDN_rewrite_func *func,
                   unsigned flags) {
  BER_ASSERT( bv != NULL );
  bv->bv_len = 0;
  bv->bv_val = nullptr;

  // The decoder looks at the byte behind the element it has just read, so the name is read
  // from a copy with one spare byte; a certificate's cached encoding has none.
  char stack_der[kStackDerSize];
  char *der = stack_der;
  if (x509_name->bv_len >= sizeof stack_der) {
    der = static_cast<char *>(LDAP_MALLOC(x509_name->bv_len + 1));
    if (der == nullptr) return LDAP_NO_MEMORY;
  }
  if (x509_name->bv_len > 0) memcpy(der, x509_name->bv_val, x509_name->bv_len);
  der[x509_name->bv_len] = '\0';
  struct berval copy = {x509_name->bv_len, der};
  int rc = convert(&copy, bv, func, flags);
  if (der != stack_der) LDAP_FREE(der);
  return rc;
}

namespace {

int convert(struct berval *x509_name, struct berval *bv, LDAPDN_rewrite_func *func,
            unsigned flags) {
  BerElement ber;
  ber_init2(&ber, x509_name, LBER_USE_DER);
  char *start = ber.ber_ptr;
  size_t nrdns = 0, navas = 0;
  if (!count(&ber, &nrdns, &navas)) return LDAP_DECODING_ERROR;

  // The DN array, the RDN arrays with their end marks, then the AVA records, in one block.
  size_t ptrs = (nrdns + 1) + (navas + nrdns);
  size_t size = ptrs * sizeof(void *) + navas * sizeof(LDAPAVA);
  alignas(LDAPAVA) alignas(void *) char stack_block[kStackBlockSize];
  char *block = stack_block;
  if (size > sizeof stack_block) {
    block = static_cast<char *>(LDAP_MALLOC(size));
    if (block == nullptr) return LDAP_NO_MEMORY;
  }
  auto *dn = reinterpret_cast<LDAPDN>(block);
  auto **rdn_slots = reinterpret_cast<LDAPAVA **>(block + (nrdns + 1) * sizeof(void *));
  auto *avas = reinterpret_cast<LDAPAVA *>(block + ptrs * sizeof(void *));
  dn[nrdns] = nullptr;

  OidText oids;
  size_t used = 0;  // AVAs filled so far
  int rc = LDAP_SUCCESS;

  seek(&ber, start);
  char *dn_end = enter(&ber, kTagSequence);
  size_t rdn_index = nrdns;
  while (rc == LDAP_SUCCESS && ber.ber_ptr < dn_end) {
    char *rdn_end = enter(&ber, kTagSet);
    // The root comes first in DER and last in an LDAP DN.
    LDAPRDN rdn = rdn_slots;
    dn[--rdn_index] = rdn;
    while (rc == LDAP_SUCCESS && ber.ber_ptr < rdn_end) {
      char *ava_end = enter(&ber, kTagSequence);
      LDAPAVA *ava = &avas[used++];
      *rdn_slots++ = ava;
      ava->ava_flags = AVA_KIND_STRING;
      ava->ava_private = nullptr;
      ava->ava_attr = {0, nullptr};
      ava->ava_value = {0, nullptr};

      struct berval type;
      if (ber_skip_element(&ber, &type) != kTagOid || ber.ber_ptr > ava_end) {
        rc = LDAP_DECODING_ERROR;
        break;
      }
      struct berval oid;
      bool nomem = false;
      if (!oids.decode(&type, &oid, &nomem)) {
        rc = nomem ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
        break;
      }
      const ShortName *sn = find_oid(std::string_view(oid.bv_val, oid.bv_len));
      if (sn != nullptr) {
        std::string_view name = func != nullptr ? sn->sn_oid : sn->sn_name;
        ava->ava_attr = {name.size(), const_cast<char *>(name.data())};
      } else {
        ava->ava_attr = oid;
      }

      struct berval value;
      ber_tag_t tag = ber_skip_element(&ber, &value);
      if (tag == LBER_DEFAULT || ber.ber_ptr > ava_end) {
        rc = LDAP_DECODING_ERROR;
        break;
      }
      switch (tag) {
        case kTagBitString:
          rc = der_to_ldap_BitString(&value, &ava->ava_value);
          if (rc == LDAP_SUCCESS) ava->ava_flags |= AVA_VALUE_OWNED;
          break;
        case kTagUtf8String:
          ava->ava_value = value;
          ava->ava_flags |= AVA_KIND_NONPRINTABLE;
          break;
        case kTagPrintableString:
        case kTagIa5String:
          ava->ava_value = value;
          break;
        case kTagTeletexString:
        case kTagUniversalString:
        case kTagBmpString: {
          int csize = tag == kTagTeletexString ? 1 : tag == kTagUniversalString ? 4 : 2;
          rc = ldap_ucs_to_utf8s(&value, csize, &ava->ava_value);
          if (rc == LDAP_SUCCESS) ava->ava_flags |= AVA_KIND_NONPRINTABLE | AVA_VALUE_OWNED;
          break;
        }
        default:
          ava->ava_value = value;
          ava->ava_flags = 0;
          break;
      }
      seek(&ber, ava_end);
    }
    *rdn_slots++ = nullptr;
    seek(&ber, rdn_end);
  }

  // A name without RDNs is the empty DN, which the DN code represents by no array at all.
  LDAPDN result = nrdns > 0 ? dn : nullptr;
  if (rc == LDAP_SUCCESS && func != nullptr) rc = func(result, flags, nullptr);
  if (rc == LDAP_SUCCESS) rc = ldap_dn2bv_x(result, bv, LDAP_DN_SYNTAX_V3, nullptr);

  free_owned(avas, used);
  if (block != stack_block) LDAP_FREE(block);
  return rc;
}

}  // namespace
