// The schema-check hooks of the built-in classes and types: the root DSE attributes stay in the
// root DSE, and alias, referral, subentry and dynamic-object classes and attributes stay in the
// entries of that kind, in databases whose type supports them.
#include <cstdio>

#include "core/backend.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "schema/internal_schema.h"

namespace {

// The entry kinds a database may support: its type's flag, or for dynamic objects also the
// database's own.
bool supports(const BackendDB *be, std::uint64_t type_flag) {
  if ((be->be_info->bi_flags & type_flag) != 0) return true;
  return type_flag == VDS_BFLAG_DYNAMIC && (be->be_flags & VDS_DBFLAG_DYNAMIC) != 0;
}

bool is_entry(Entry *e, ObjectClass *oc) { return is_entry_objectclass(e, oc, VDS_OCF_SET_FLAGS); }

// Formats a refusal naming the class or attribute into the buffer: 65.
int refuse(const char **text, char *textbuf, std::size_t textlen, const char *fmt,
           const char *name) {
  std::snprintf(textbuf, textlen, fmt, name);
  *text = textbuf;
  return LDAP_OBJECT_CLASS_VIOLATION;
}

constexpr const char kClassNotInContext[] = "objectClass \"%s\" not supported in context";
constexpr const char kAttributeNotInContext[] = "attribute \"%s\" not supported in context";

// A class that needs its kind supported by the database.
int class_in_context(BackendDB *be, ObjectClass *oc, std::uint64_t type_flag, const char **text,
                     char *textbuf, std::size_t textlen) {
  *text = textbuf;
  if (supports(be, type_flag)) return LDAP_SUCCESS;
  return refuse(text, textbuf, textlen, kClassNotInContext, oc->oc_oid);
}

// An attribute that belongs in entries of one kind, where the database supports that kind.
int attribute_of_kind(BackendDB *be, Entry *e, Attribute *attr, std::uint64_t type_flag,
                      ObjectClass *kind, const char *only_in, const char **text, char *textbuf,
                      std::size_t textlen) {
  *text = textbuf;
  const char *name = attr->a_desc->ad_name.bv_val;
  if (!supports(be, type_flag)) return refuse(text, textbuf, textlen, kAttributeNotInContext, name);
  if (!is_entry(e, kind)) return refuse(text, textbuf, textlen, only_in, name);
  return LDAP_SUCCESS;
}

}  // namespace

int rootDseObjectClass(BackendDB *, Entry *e, ObjectClass *oc, const char **text, char *textbuf,
                       std::size_t textlen) {
  *text = textbuf;
  if (e->e_nname.bv_len == 0) return LDAP_SUCCESS;
  return refuse(text, textbuf, textlen, "objectClass \"%s\" only allowed in the root DSE",
                oc->oc_oid);
}

int aliasObjectClass(BackendDB *be, Entry *, ObjectClass *oc, const char **text, char *textbuf,
                     std::size_t textlen) {
  return class_in_context(be, oc, VDS_BFLAG_ALIASES, text, textbuf, textlen);
}

int referralObjectClass(BackendDB *be, Entry *, ObjectClass *oc, const char **text, char *textbuf,
                        std::size_t textlen) {
  return class_in_context(be, oc, VDS_BFLAG_REFERRALS, text, textbuf, textlen);
}

int subentryObjectClass(BackendDB *be, Entry *e, ObjectClass *oc, const char **text, char *textbuf,
                        std::size_t textlen) {
  if (const int rc = class_in_context(be, oc, VDS_BFLAG_SUBENTRIES, text, textbuf, textlen);
      rc != LDAP_SUCCESS) {
    return rc;
  }
  if (oc == vds_schema.si_oc_subentry || is_entry(e, vds_schema.si_oc_subentry)) {
    return LDAP_SUCCESS;
  }
  return refuse(text, textbuf, textlen, "objectClass \"%s\" only allowed in subentries",
                oc->oc_oid);
}

int dynamicObjectClass(BackendDB *be, Entry *, ObjectClass *oc, const char **text, char *textbuf,
                       std::size_t textlen) {
  return class_in_context(be, oc, VDS_BFLAG_DYNAMIC, text, textbuf, textlen);
}

int rootDseAttribute(BackendDB *, Entry *e, Attribute *attr, const char **text, char *textbuf,
                     std::size_t textlen) {
  *text = textbuf;
  if (e->e_nname.bv_len == 0) return LDAP_SUCCESS;
  return refuse(text, textbuf, textlen, "attribute \"%s\" only allowed in the root DSE",
                attr->a_desc->ad_name.bv_val);
}

int aliasAttribute(BackendDB *be, Entry *e, Attribute *attr, const char **text, char *textbuf,
                   std::size_t textlen) {
  return attribute_of_kind(be, e, attr, VDS_BFLAG_ALIASES, vds_schema.si_oc_alias,
                           "attribute \"%s\" only allowed in the alias", text, textbuf, textlen);
}

int referralAttribute(BackendDB *be, Entry *e, Attribute *attr, const char **text, char *textbuf,
                      std::size_t textlen) {
  return attribute_of_kind(be, e, attr, VDS_BFLAG_REFERRALS, vds_schema.si_oc_referral,
                           "attribute \"%s\" only allowed in the referral", text, textbuf, textlen);
}

int subentryAttribute(BackendDB *be, Entry *e, Attribute *attr, const char **text, char *textbuf,
                      std::size_t textlen) {
  return attribute_of_kind(be, e, attr, VDS_BFLAG_SUBENTRIES, vds_schema.si_oc_subentry,
                           "attribute \"%s\" only allowed in the subentry", text, textbuf, textlen);
}

int administrativeRoleAttribute(BackendDB *be, Entry *, Attribute *attr, const char **text,
                                char *textbuf, std::size_t textlen) {
  *text = textbuf;
  return refuse(text, textbuf, textlen,
                supports(be, VDS_BFLAG_SUBENTRIES) ? "attribute \"%s\" not supported!"
                                                   : kAttributeNotInContext,
                attr->a_desc->ad_name.bv_val);
}

int dynamicAttribute(BackendDB *be, Entry *e, Attribute *attr, const char **text, char *textbuf,
                     std::size_t textlen) {
  return attribute_of_kind(be, e, attr, VDS_BFLAG_DYNAMIC, vds_schema.si_oc_dynamicObject,
                           "attribute \"%s\" only allowed in dynamic object", text, textbuf,
                           textlen);
}
