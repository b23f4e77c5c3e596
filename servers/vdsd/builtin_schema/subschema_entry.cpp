// The subschema subentry, built afresh for each request that reads it from the live
// registries, with the server's start time as its timestamps.
#include "builtin_schema/subschema_entry.h"

#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend.h"
#include "core/timestamp.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/content_rule.h"
#include "schema/internal_schema.h"

namespace {

constexpr const char kOutOfMemory[] = "out of memory";
constexpr const char kImproperlyConfigured[] = "improperly configured subschema subentry";

berval literal(const char *text) { return berval{std::strlen(text), const_cast<char *>(text)}; }

// The entry's classes, its naming value and its timestamps: 0, or the text of the failure.
const char *add_entry_attributes(Entry *e) {
  berval subentry = literal("subentry");
  if (attr_merge_one(e, vds_schema.si_ad_structuralObjectClass, &subentry, nullptr) != 0) {
    return kOutOfMemory;
  }
  berval classes[] = {literal("top"), literal("subentry"), literal("subschema"),
                      literal("extensibleObject"), berval{0, nullptr}};
  if (attr_merge(e, vds_schema.si_ad_objectClass, classes, nullptr) != 0) return kOutOfMemory;

  // The naming attribute and value: around the first "=" of the schema DN, the normalized
  // value from the normalized DN.
  const berval &dn = frontendDB->be_schema_dn;
  const berval &ndn = frontendDB->be_schema_ndn;
  const char *eq = dn.bv_val != nullptr
                       ? static_cast<const char *>(std::memchr(dn.bv_val, '=', dn.bv_len))
                       : nullptr;
  const char *neq = ndn.bv_val != nullptr
                        ? static_cast<const char *>(std::memchr(ndn.bv_val, '=', ndn.bv_len))
                        : nullptr;
  if (eq == nullptr || neq == nullptr) return kImproperlyConfigured;
  berval type{static_cast<ber_len_t>(eq - dn.bv_val), dn.bv_val};
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_bv2ad(&type, &ad, &text) != 0) return kImproperlyConfigured;
  berval value{dn.bv_len - (type.bv_len + 1), const_cast<char *>(eq + 1)};
  berval nvalue{ndn.bv_len - static_cast<ber_len_t>(neq + 1 - ndn.bv_val),
                const_cast<char *>(neq + 1)};
  if (attr_merge_one(e, ad, &value, &nvalue) != 0) return kOutOfMemory;

  char time_buf[22];
  berval timestamp{sizeof time_buf, time_buf};
  vds_timestamp(&starttime, &timestamp);
  if (attr_merge_one(e, vds_schema.si_ad_createTimestamp, &timestamp, nullptr) != 0 ||
      attr_merge_one(e, vds_schema.si_ad_modifyTimestamp, &timestamp, nullptr) != 0) {
    return kOutOfMemory;
  }
  return nullptr;
}

}  // namespace

int schema_info(Entry **entry, const char **text) {
  Entry *e = entry_alloc();
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "schema_info: entry_alloc failed - out of memory.\n");
    *text = kOutOfMemory;
    return LDAP_OTHER;
  }
  ber_dupbv(&e->e_name, &frontendDB->be_schema_dn);
  ber_dupbv(&e->e_nname, &frontendDB->be_schema_ndn);

  const char *failure = add_entry_attributes(e);
  if (failure == nullptr &&
      (syn_schema_info(e) != 0 || mr_schema_info(e) != 0 || mru_schema_info(e) != 0 ||
       at_schema_info(e) != 0 || oc_schema_info(e) != 0 || cr_schema_info(e) != 0)) {
    failure = kOutOfMemory;
  }
  if (failure != nullptr) {
    entry_free(e);
    *text = failure;
    return LDAP_OTHER;
  }
  *entry = e;
  return LDAP_SUCCESS;
}
