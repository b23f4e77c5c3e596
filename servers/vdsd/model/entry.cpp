// Entries and attributes: allocation and release.
#include "model/entry.h"

#include "memory/memory.h"
#include "vds/util.h"

namespace {

void attr_clean(Attribute *a) {
  if ((a->a_bits & ATTR_BORROWED_ALL) == 0) {
    const bool values_owned = (a->a_bits & ATTR_BORROWED_VALUES) == 0;
    if (a->a_nvals != nullptr && a->a_nvals != a->a_vals) {
      if (values_owned)
        ber_bvarray_free(a->a_nvals);
      else
        ber_memfree(a->a_nvals);
    }
    if (a->a_vals != nullptr) {
      if (values_owned)
        ber_bvarray_free(a->a_vals);
      else
        ber_memfree(a->a_vals);
    }
  }
  a->a_desc = nullptr;
  a->a_vals = nullptr;
  a->a_nvals = nullptr;
  a->a_numvals = 0;
  a->a_bits = 0;
}

}  // namespace

Entry *entry_alloc(void) { return static_cast<Entry *>(ch_calloc(1, sizeof(Entry))); }

void entry_clean(Entry *e) {
  LUTIL_ASSERT(e != NULL);
  LUTIL_ASSERT(e->e_private == NULL);
  e->e_id = 0;
  if (e->e_name.bv_val != nullptr) ch_free(e->e_name.bv_val);
  if (e->e_nname.bv_val != nullptr) ch_free(e->e_nname.bv_val);
  if (e->e_buffer.bv_val != nullptr) ch_free(e->e_buffer.bv_val);
  BER_BVZERO(&e->e_name);
  BER_BVZERO(&e->e_nname);
  BER_BVZERO(&e->e_buffer);
  attrs_free(e->e_attrs);
  e->e_attrs = nullptr;
  e->e_class_bits = 0;
}

void entry_free(Entry *e) {
  entry_clean(e);
  ch_free(e);
}

void attrs_free(Attribute *a) {
  while (a != nullptr) {
    Attribute *next = a->a_link;
    attr_clean(a);
    ch_free(a);
    a = next;
  }
}
