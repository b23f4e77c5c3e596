// The registries' values of the subschema entry, added to the entry under the internal
// schema's descriptions.
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "schema/registry_internal.h"

namespace {

struct Target {
  Entry *e;
  AttributeDescription *ad;
};

int merge_value(void *arg, berval *value, berval *nvalue) {
  auto *target = static_cast<Target *>(arg);
  return attr_merge_one(target->e, target->ad, value, nvalue) != 0 ? -1 : 0;
}

int add_values(int (*values)(schema_detail::SchemaValueSink, void *), Entry *e,
               AttributeDescription *ad) {
  Target target{e, ad};
  return values(merge_value, &target);
}

}  // namespace

int syn_schema_info(Entry *e) { return add_values(syn_schema_values, e, vds_schema.si_ad_ldapSyntaxes); }
int mr_schema_info(Entry *e) { return add_values(mr_schema_values, e, vds_schema.si_ad_matchingRules); }
int mru_schema_info(Entry *e) {
  return add_values(mru_schema_values, e, vds_schema.si_ad_matchingRuleUse);
}
int at_schema_info(Entry *e) { return add_values(at_schema_values, e, vds_schema.si_ad_attributeTypes); }
int oc_schema_info(Entry *e) { return add_values(oc_schema_values, e, vds_schema.si_ad_objectClasses); }
int cr_schema_info(Entry *e) { return add_values(cr_schema_values, e, vds_schema.si_ad_dITContentRules); }
