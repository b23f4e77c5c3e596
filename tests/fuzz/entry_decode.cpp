// Fuzz target: arbitrary bytes as a stored entry. Reading the counts, the DNs and the whole
// entry must give result codes, never a crash or a read outside the record; an entry that
// decodes encodes again to a record that decodes to the same entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/entry_encoding.h"
#include "schema/internal_schema.h"
#include "schema/schema.h"
#include "schema/value_functions.h"
#include "vds/threads.h"

namespace {

// Records announcing more value slots than this are not decoded: the slots are sized by the
// caller from the announced count, as the database backends do.
constexpr int kMaxSlots = 1 << 16;

const SyntaxDefinition kSyntaxes[] = {
    {"( 1.3.6.1.4.1.1466.115.121.1.15 DESC 'Directory String' )", 0, nullptr,
     UTF8StringValidate, nullptr},
    {"( 1.3.6.1.4.1.1466.115.121.1.40 DESC 'Octet String' )", 0, nullptr, blobValidate,
     nullptr},
};

const MatchingRuleDefinition kRules[] = {
    {"( 2.5.13.2 NAME 'caseIgnoreMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, UTF8StringNormalize, octetStringMatch,
     nullptr, nullptr, nullptr},
    {"( 2.5.13.17 NAME 'octetStringMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
     VDS_MR_EQUALITY | VDS_MR_EXT, nullptr, nullptr, nullptr, octetStringMatch, nullptr,
     nullptr, nullptr},
};

const char *const kTypes[] = {
    "( 2.5.4.3 NAME 'cn' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 2.5.4.0 NAME 'objectClass' EQUALITY octetStringMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )",
    "( 1.3.6.1.4.1.99999.1.3 NAME 'sortedName' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
};

// A small schema with a type whose values are kept sorted, and the undefined type.
bool SetUpSchema() {
  ldap_pvt_thread_initialize();
  entry_init();
  for (const SyntaxDefinition &def : kSyntaxes) {
    if (register_syntax(&def) != 0) abort();
  }
  for (const MatchingRuleDefinition &def : kRules) {
    if (register_matching_rule(&def) != 0) abort();
  }
  for (const char *def : kTypes) {
    if (register_at(def, nullptr, 0) != 0) abort();
  }
  at_find("sortedName")->sat_flags |= VDS_AT_SORTED_VAL;
  vds_at_undefined.sat_syntax = syn_find("1.3.6.1.4.1.1466.115.121.1.40");
  vds_schema.si_at_undefined = &vds_at_undefined;
  return true;
}

// Every string of the entry lies in its buffer and ends in a 0 byte.
void CheckInside(const Entry *e, const char *lo, const char *hi) {
  auto check = [&](const berval &bv) {
    if (bv.bv_val < lo || bv.bv_val + bv.bv_len >= hi || bv.bv_val[bv.bv_len] != '\0') abort();
  };
  check(e->e_name);
  check(e->e_nname);
  for (const Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    std::uint32_t n = 0;
    for (const berval *v = a->a_vals; v->bv_val != nullptr; ++v, ++n) check(*v);
    if (n != a->a_numvals) abort();
    for (const berval *v = a->a_nvals; v->bv_val != nullptr; ++v) check(*v);
  }
}

// A decode with the buffer laid out as the backends lay it out: the slots, then the bytes.
// Returns the decoded entry (its e_buffer the block) or NULL.
Entry *Decode(const std::string &stored, char **block) {
  *block = nullptr;
  EncodedEntryHeader eh{};
  eh.eh_buf = {stored.size(), const_cast<char *>(stored.data())};
  if (entry_header(&eh) != 0) return nullptr;
  if (eh.eh_nvals > kMaxSlots) return nullptr;
  berval dn{0, nullptr};
  if (entry_decode_dn(&eh, &dn, nullptr) == 0) {
    if (dn.bv_val + dn.bv_len >= stored.data() + stored.size()) abort();
  }
  const std::size_t slots = static_cast<std::size_t>(eh.eh_nvals) * sizeof(berval);
  const std::size_t offset = static_cast<std::size_t>(eh.eh_pos - stored.data());
  *block = static_cast<char *>(ch_malloc(slots + stored.size()));
  std::memcpy(*block + slots, stored.data(), stored.size());
  eh.eh_buf = {slots + stored.size(), *block};
  eh.eh_pos = *block + slots + offset;
  Entry *e = nullptr;
  if (entry_decode(&eh, &e) != 0) {
    ch_free(*block);
    *block = nullptr;
    return nullptr;
  }
  CheckInside(e, *block + slots, *block + slots + stored.size());
  return e;
}

// Releases a decoded entry: its DNs lie in the buffer, which goes with it.
void Release(Entry *e) {
  e->e_name = {0, nullptr};
  e->e_nname = {0, nullptr};
  entry_free(e);
}

std::string Encode(Entry *e) {
  berval bv{0, nullptr};
  entry_encode(e, &bv);
  ber_len_t len = 0;
  int nattrs = 0, nvals = 0;
  entry_partsize(e, &len, &nattrs, &nvals, 1);
  if (len != bv.bv_len) abort();
  std::string out(bv.bv_val, bv.bv_len);
  ch_free(bv.bv_val);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = SetUpSchema();
  (void)ready;
  const std::string stored(reinterpret_cast<const char *>(data), size);
  char *block = nullptr;
  Entry *e = Decode(stored, &block);
  if (e == nullptr) return 0;
  const std::string again = Encode(e);
  char *block2 = nullptr;
  Entry *e2 = Decode(again, &block2);
  if (e2 == nullptr) abort();
  // The second record is the first as the encoder writes it: encoding once more changes
  // nothing.
  if (Encode(e2) != again) abort();
  Release(e2);
  Release(e);
  return 0;
}
