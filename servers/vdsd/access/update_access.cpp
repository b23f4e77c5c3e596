// The access checks of add, delete and modify DN on the entries they touch.
#include "access/update_access.h"

#include "access/access.h"
#include "base/empty_value.h"
#include "core/backend_checks.h"
#include "core/operation.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// The refusal texts are constants, so a caller may keep the pointer it gets through *text and must
// not free it.
constexpr char kNoParentAccess[] = "no write access to parent";
constexpr char kNoEntryAccess[] = "no write access to entry";
constexpr char kNoAttributeAccess[] = "no write access to attribute";
constexpr char kNoParentChildrenAccess[] = "no write access to parent's children";
constexpr char kNoOldEntryAccess[] = "no write access to old entry";
constexpr char kNoSuperiorAccess[] = "no write access to new superior's children";

// The level on the pseudo-attribute of the entry (the root pseudo-entry for NULL): 0, or 50
// with the refusal's text.
int require(Operation *op, Entry *e, AttributeDescription *desc, AccessLevel level,
            const char *refusal, const char **text) {
  // No value is passed, so the question is about the pseudo-attribute as a whole; no state is
  // passed either, so nothing is remembered between these checks.
  if (access_allowed_mask(op, e != nullptr ? e : &vds_entry_root, desc, nullptr, level, nullptr,
                          nullptr))
    return LDAP_SUCCESS;
  *text = refusal;
  return LDAP_INSUFFICIENT_ACCESS;
}

}  // namespace

int vds_add_parent_access(Operation *op, Entry *parent, const char **text) {
  return require(op, parent, vds_schema.si_ad_children, VDS_ACL_WADD, kNoParentAccess, text);
}

int vds_add_entry_access(Operation *op, Entry *e, const char **text) {
  // The entry is asked before its attributes: a refusal here ends the check with the entry's text,
  // and the change list is not looked at.
  if (int rc = require(op, e, vds_schema.si_ad_entry, VDS_ACL_WADD, kNoEntryAccess, text);
      rc != LDAP_SUCCESS)
    return rc;
  // acl_check_modlist answers nonzero for granted, the reverse of the result codes around it.
  if (acl_check_modlist(op, e, op->orr_modlist)) return LDAP_SUCCESS;
  *text = kNoAttributeAccess;
  return LDAP_INSUFFICIENT_ACCESS;
}

int vds_delete_parent_access(Operation *op, Entry *parent, const char **text) {
  // Passing this block with a null parent leads to the check below, where require puts the root
  // pseudo-entry in its place.
  if (parent == nullptr) {
    if (be_isroot(op)) return LDAP_SUCCESS;
    // This refusal sets the text to null, so the caller must cope with a refusal that has no text.
    if (!be_issuffix(op->o_bd, &vds_empty_bv) && !be_shadow_update(op)) {
      *text = nullptr;
      return LDAP_INSUFFICIENT_ACCESS;
    }
  }
  return require(op, parent, vds_schema.si_ad_children, VDS_ACL_WDEL, kNoParentAccess, text);
}

int vds_delete_entry_access(Operation *op, Entry *e, const char **text) {
  return require(op, e, vds_schema.si_ad_entry, VDS_ACL_WDEL, kNoEntryAccess, text);
}

int vds_modrdn_parent_access(Operation *op, Entry *parent, const char **text) {
  // With a new superior the old parent only loses a child, so delete access is enough. A rename in
  // place takes one name away and adds another under the same parent, which needs write, the union
  // of add and delete.
  const AccessLevel level = op->oq_modrdn.rs_newsup != nullptr ? VDS_ACL_WDEL : VDS_ACL_WRITE;
  return require(op, parent, vds_schema.si_ad_children, level, kNoParentChildrenAccess, text);
}

int vds_modrdn_entry_access(Operation *op, Entry *e, const char **text) {
  return require(op, e, vds_schema.si_ad_entry, VDS_ACL_WRITE, kNoOldEntryAccess, text);
}

int vds_modrdn_superior_access(Operation *op, Entry *superior, const char **text) {
  // Success here means the question does not arise, not that access was checked.
  if (superior == nullptr && !be_issuffix(op->o_bd, &vds_empty_bv) && !be_gulp_update(op))
    return LDAP_SUCCESS;
  return require(op, superior, vds_schema.si_ad_children, VDS_ACL_WADD, kNoSuperiorAccess, text);
}
