// The computed operational attributes subschemaSubentry, entryDN and hasSubordinates.
#include "core/operational_attrs.h"

#include "core/backend.h"
#include "schema/internal_schema.h"
#include "schema/value_functions.h"

namespace {

// A value array holding a copy of the value, ended by an empty berval.
BervalArray one_value(const berval *v) {
  BervalArray vals = nullptr;
  value_add_one(&vals, const_cast<berval *>(v));
  return vals;
}

Attribute *single_valued(AttributeDescription *ad, const berval *val, const berval *nval) {
  Attribute *a = attr_alloc(ad);
  a->a_vals = one_value(val);
  a->a_nvals = nval != nullptr ? one_value(nval) : a->a_vals;
  a->a_numvals = 1;
  return a;
}

}  // namespace

Attribute *vds_operational_subschemaSubentry(BackendDB *be) {
  if (be != nullptr && be != frontendDB && be->be_schema_dn.bv_len != 0) return nullptr;
  // No subschema entry is named yet (before the configuration is read): no value at all rather
  // than an empty DN.
  if (BER_BVISNULL(&frontendDB->be_schema_dn)) return nullptr;
  return single_valued(vds_schema.si_ad_subschemaSubentry, &frontendDB->be_schema_dn,
                       &frontendDB->be_schema_ndn);
}

Attribute *vds_operational_entryDN(Entry *e) {
  return single_valued(vds_schema.si_ad_entryDN, &e->e_name, &e->e_nname);
}

Attribute *vds_operational_hasSubordinate(int hs) {
  return single_valued(vds_schema.si_ad_hasSubordinates, hs ? &vds_true_bv : &vds_false_bv,
                       nullptr);
}
