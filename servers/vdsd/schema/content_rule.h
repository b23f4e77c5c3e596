// DIT content rules: for one structural class, the auxiliary classes and the attribute types
// its entries must, may and must not hold. They come only from configuration.
#pragma once

#include <cstdint>

#include "schema/attribute_type.h"
#include "schema/object_class.h"
#include "schema/registry.h"
#include "vds/ldap.h"

struct Entry;

// A registered content rule. It begins with its parsed description (cr_oid: the structural
// class's OID, cr_names, cr_desc, cr_obsolete, cr_oc_oids_aux, cr_at_oids_must, cr_at_oids_may,
// cr_at_oids_not, cr_extensions). One heap block released with ldap_contentrule_free.
struct ContentRule : LDAPContentRule {
  ObjectClass *scr_sclass;          // the structural class
  ObjectClass **scr_auxiliaries;    // one per AUX text, in order, or none
  AttributeType **scr_required;     // MUST
  AttributeType **scr_allowed;      // MAY
  AttributeType **scr_precluded;    // NOT
  char *scr_oid_text;               // the OID as written, when it was an OID macro
  std::uint32_t scr_flags;          // no bit is set by registration
  ContentRule *scr_next;            // list link
};

// Registers a parsed content rule (user 1 for configured ones), appended to the list; ownership
// and failure as at_add.
int cr_add(LDAPContentRule *cr, int user, ContentRule **scr, const char **err);
// The rule of a name (any case) or of its class's OID; NULL when unknown.
ContentRule *cr_find(const char *name);
ContentRule *cr_bvfind(const struct berval *name);
// Numbered text output, as syn_unparse, with OIDs as written.
void cr_unparse(BervalArray *out, ContentRule *start, ContentRule *end, int sys);
// Adds the dITContentRules values to the subschema entry: 0 or -1.
int cr_schema_info(Entry *e);
// Frees every rule and the index.
void cr_destroy(void);
