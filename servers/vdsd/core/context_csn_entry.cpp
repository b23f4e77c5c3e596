// The context-CSN subentry of a database.
#include "core/context_csn_entry.h"

#include <initializer_list>

#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/util.h"

namespace {

// Builds the subentry in memory and returns it without storing it in the database. The DN is set
// first, then attributes are merged one type at a time as zero-terminated value arrays.
constexpr char kRdn[] = "cn=ldapsync";

void merge(Entry *e, AttributeDescription *ad, std::initializer_list<const char *> texts) {
  // Four slots hold at most three texts plus the zeroed terminator, so a longer list needs a
  // larger array.
  berval vals[4] = {};
  int n = 0;
  for (const char *text : texts) ber_str2bv(text, 0, 0, &vals[n++]);
  attr_merge(e, ad, vals, nullptr);
}

}  // namespace

Entry *vds_create_context_csn_entry(BackendDB *be, berval *context_csn) {
  Entry *e = entry_alloc();
  berval rdn;
  ber_str2bv(kRdn, sizeof kRdn - 1, 0, &rdn);
  build_new_dn(&e->e_name, &be->be_nsuffix[0], &rdn, nullptr);
  ber_dupbv(&e->e_nname, &e->e_name);

  merge(e, vds_schema.si_ad_objectClass, {"top", "subentry", "syncProviderSubentry"});
  merge(e, vds_schema.si_ad_structuralObjectClass, {"subentry"});
  merge(e, vds_schema.si_ad_cn, {"ldapsync"});
  if (context_csn != nullptr) {
    // The empty second element ends the array for attr_merge.
    berval vals[2] = {*context_csn, {0, nullptr}};
    attr_merge(e, vds_schema.si_ad_contextCSN, vals, nullptr);
  }
  merge(e, vds_schema.si_ad_subtreeSpecification, {"{}"});
  return e;
}
