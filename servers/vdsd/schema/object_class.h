// The object-class registry: classes with their superior chains and the attribute types they
// require and allow, found by OID and by every name; entry membership and placeholders for
// undefined class names.
#pragma once

#include <cstddef>

#include "schema/attribute_type.h"
#include "schema/registry.h"
#include "vds/ldap.h"
#include "vds/threads.h"

struct BackendDB;
struct Entry;

// Entry-check hook of a class: 0, or an LDAP result code with a text.
typedef int ObjectClassSchemaCheckFunc(BackendDB *be, Entry *e, struct ObjectClass *oc,
                                       const char **text, char *textbuf, std::size_t textlen);

// Class flag bits. The low byte holds the kind bits of the built-in classes.
inline constexpr vds_mask_t VDS_OC_ALIAS = 0x1;
inline constexpr vds_mask_t VDS_OC_REFERRAL = 0x2;
inline constexpr vds_mask_t VDS_OC_SUBENTRY = 0x4;
inline constexpr vds_mask_t VDS_OC_DYNAMICOBJECT = 0x8;
inline constexpr vds_mask_t VDS_OC_GLUE = 0x20;
inline constexpr vds_mask_t VDS_OC_SYNCPROVIDERSUBENTRY = 0x40;
inline constexpr vds_mask_t VDS_OC_SYNCCONSUMERSUBENTRY = 0x80;
inline constexpr vds_mask_t VDS_OC_KIND_MASK = 0xff;
inline constexpr vds_mask_t VDS_OC_OPERATIONAL = 0x4000;
inline constexpr vds_mask_t VDS_OC_HIDE = 0x8000;        // left out of the subschema entry
inline constexpr vds_mask_t VDS_OC_HARDCODE = 0x10000;   // registered as built-in
inline constexpr vds_mask_t VDS_OC_DELETED = 0x20000;    // deleted by configuration

// Entry class bits (e_class_bits): the OR of the classes' flags, and this bit once computed.
inline constexpr vds_mask_t VDS_OC_BITS_KNOWN = 0x100;

// Flags of is_entry_objectclass.
inline constexpr int VDS_OCF_SET_FLAGS = 0x1;   // answer from the entry's class bits
inline constexpr int VDS_OCF_CHECK_SUP = 0x2;   // a subclass counts too
inline constexpr int VDS_OCF_MASK = 0x3;        // not allowed together

// A registered class. It begins with its parsed description (oc_oid, oc_names, oc_desc,
// oc_obsolete, oc_sup_oids, oc_kind, oc_at_oids_must, oc_at_oids_may, oc_extensions). The record
// is one heap block released with ldap_objectclass_free. A placeholder of an undefined name
// has only soc_cname (upper case, in the same block) and soc_next.
struct ObjectClass : LDAPObjectClass {
  berval soc_cname;                 // the first NAME, else the OID
  ObjectClass **soc_sups;           // direct superiors in the order given, or none
  AttributeType **soc_required;     // MUST of all superiors (depth first) and of the class
  AttributeType **soc_allowed;      // MAY of all of them, none of them required
  ObjectClassSchemaCheckFunc *soc_check;
  char *soc_oid_text;               // the OID as written, when it was an OID macro
  vds_mask_t soc_flags;
  ObjectClass *soc_next;            // list link
};

// The last built-in class of the list.
extern ObjectClass *oc_sys_tail;
// Guards the placeholders of undefined class names.
extern ldap_pvt_thread_mutex_t oc_undef_mutex;

// Registers a parsed class description (user 0 built-in, 1 configured, linked after prev or by
// the list rule); ownership and failure as at_add.
int oc_add(LDAPObjectClass *oc, int user, ObjectClass **soc, ObjectClass *prev, const char **err);
// Registers a built-in class from its text; with dupok an identical definition is accepted.
// *soc, when given, receives the class. 0 or a code; logged.
int register_oc(const char *def, ObjectClass **soc, int dupok);
// The class of a name (any case) or OID; NULL when unknown. A deleted class is still found by
// its OID.
ObjectClass *oc_find(const char *name);
ObjectClass *oc_bvfind(const struct berval *name);
// The class, or the placeholder of an undefined name (made on first use).
ObjectClass *oc_bvfind_undef(const struct berval *name);
// Whether sup is sub itself or, recursively, one of sub's superiors; false when either is
// missing.
bool is_object_subclass(ObjectClass *sup, ObjectClass *sub);
// Whether the entry belongs to the class (flags above); caches the class bits in the entry.
// Defined with the entries (model/entry.cpp), on the floor above.
bool is_entry_objectclass(Entry *e, ObjectClass *oc, int flags);
// Marks the class deleted, unlinks it and drops its names from the index.
void oc_delete(ObjectClass *oc);
// List walk; false at the end.
bool oc_start(ObjectClass **oc);
bool oc_next(ObjectClass **oc);
// Numbered text output, as syn_unparse, with OIDs as written.
void oc_unparse(BervalArray *out, ObjectClass *start, ObjectClass *end, int sys);
// Adds the objectClasses values to the subschema entry: 0 or -1.
int oc_schema_info(Entry *e);
// Frees every class and placeholder.
void oc_destroy(void);
