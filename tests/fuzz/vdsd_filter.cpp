// Fuzzes the server's filter decoders on the built-in schema with the filter tests' user types.
// The input is decoded as a search filter and as a values-return control value. Whatever decodes
// goes through every walker: both text forms, parsing the plain text back, a copy on the heap,
// evaluation against a small entry with and without an operation, selecting values, and freeing.
// The operation's memory is the heap, so that the leak checker sees anything a tree leaves
// behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/operation.h"
#include "core/values_return_filter.h"
#include "filter_user_types.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "vds/threads.h"

namespace {

constexpr int kSlot = 1;

void Add(Entry *e, const char *name, std::initializer_list<const char *> values) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_str2ad(name, &ad, &text) != 0) abort();
  for (const char *v : values) {
    berval val{std::strlen(v), const_cast<char *>(v)};
    if (attr_merge_normalize_one(e, ad, &val, nullptr) != 0) abort();
  }
}

struct World {
  OperationHeader hdr{};
  Operation op{};
  void *controls[VDS_MAX_CIDS] = {};
  Entry *entry = nullptr;
};

World &TheWorld() {
  static World *world = [] {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
    vdsMode = VDS_SERVER_MODE;
    entry_init();
    if (vds_schema_init() != 0) abort();
    for (const char *def : filter_test::kUserTypes) {
      if (register_at(def, nullptr, 0) != 0) abort();
    }
    AttributeDescription *sorted = nullptr;
    const char *text = nullptr;
    if (vds_str2ad("sortedRank", &sorted, &text) != 0) abort();
    sorted->ad_type->sat_flags |= VDS_AT_SORTED_VAL;
    if (filter_init() != 0) abort();
    vds_cids.sc_valuesReturnFilter = kSlot;

    auto *w = new World;
    w->hdr.oh_tmp_mfuncs = &ch_mfuncs;
    w->op.o_hdr = &w->hdr;
    w->op.o_controls = w->controls;
    w->entry = entry_alloc();
    berval dn = BER_BVC("cn=Alice Smith+sn=Smith,ou=People,dc=example,dc=com");
    if (dnPrettyNormal(nullptr, &dn, &w->entry->e_name, &w->entry->e_nname, nullptr) != 0) abort();
    Add(w->entry, "objectClass", {"top", "person"});
    Add(w->entry, "cn", {"Alice Smith", "a*b"});
    Add(w->entry, "cn;lang-de", {"Alicia"});
    Add(w->entry, "sn", {"Smith"});
    Add(w->entry, "description", {"Team Lead"});
    Add(w->entry, "rank", {"5", "-12"});
    Add(w->entry, "sortedRank", {"20", "3", "7"});
    Add(w->entry, "entryUUID", {"597ae2f6-16a6-1027-98f4-abcdefabcdef"});
    return w;
  }();
  return *world;
}

// A copy of the input with the one byte behind it that in-place reads write their NUL into, as
// the server's request reader leaves it; a read past that byte is caught. Each decoder reads a
// fresh copy, since in-place reads write into the buffer.
struct Block {
  explicit Block(const uint8_t *data, size_t size) : bytes(size + 1, '\0') {
    if (size != 0) std::memcpy(bytes.data(), data, size);
  }
  BerElement Element() {
    berval bv{bytes.size() - 1, bytes.data()};
    BerElement ber;
    ber_init2(&ber, &bv, 0);
    return ber;
  }
  std::vector<char> bytes;
};

void FreeText(World &w, berval *bv) { w.hdr.oh_tmp_mfuncs->bmf_free(bv->bv_val, w.hdr.oh_tmp_memctx); }

void SearchFilter(World &w, Block &block) {
  BerElement ber = block.Element();
  Filter *f = nullptr;
  const char *text = nullptr;
  if (get_filter(&w.op, &ber, &f, &text) != 0) return;
  berval marked{0, nullptr}, plain{0, nullptr};
  filter2bv_x(&w.op, f, &marked);
  filter2bv_undef_x(&w.op, f, 1, &plain);
  if (Filter *again = str2filter_x(&w.op, plain.bv_val)) filter_free_x(&w.op, again, 1);
  FreeText(w, &marked);
  FreeText(w, &plain);

  Filter *copy = filter_dup(f, nullptr);
  test_filter(&w.op, w.entry, f);
  test_filter(nullptr, w.entry, copy);
  filter_free_x(&w.op, f, 1);
  filter_free(copy);
}

void ValuesReturnFilterChain(World &w, Block &block) {
  BerElement ber = block.Element();
  ValuesReturnFilter *chain = nullptr;
  const char *text = nullptr;
  if (get_vrFilter(&w.op, &ber, &chain, &text) != 0) return;
  berval shown{0, nullptr};
  vrFilter2bv(&w.op, chain, &shown);
  FreeText(w, &shown);

  std::vector<std::vector<char>> rows;
  for (Attribute *a = w.entry->e_attrs; a != nullptr; a = a->a_link) {
    rows.emplace_back(a->a_numvals, 0);
  }
  std::vector<char *> flags;
  for (std::vector<char> &row : rows) flags.push_back(row.data());
  w.controls[kSlot] = chain;
  filter_matched_values(&w.op, w.entry->e_attrs, flags.data());
  w.controls[kSlot] = nullptr;
  vrFilter_free(&w.op, chain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = TheWorld();
  Block filter(data, size);
  SearchFilter(w, filter);
  Block chain(data, size);
  ValuesReturnFilterChain(w, chain);
  return 0;
}
