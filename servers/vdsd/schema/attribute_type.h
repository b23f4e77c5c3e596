// The attribute-type registry: types with their superior, syntax and matching rules, found by
// OID and by every name.
#pragma once

#include <atomic>
#include <cstddef>

#include "schema/matching_rule.h"
#include "schema/registry.h"
#include "schema/syntax.h"
#include "vds/ldap.h"
#include "vds/threads.h"

struct Attribute;
struct AttributeDescription;
struct BackendDB;
struct Entry;

// Entry-check hook of a type: 0, or an LDAP result code with a text (fixed, or formatted into
// the buffer of the given size).
typedef int AttributeTypeSchemaCheckFunc(BackendDB *be, Entry *e, Attribute *attr,
                                         const char **text, char *textbuf, std::size_t textlen);

// Type flag bits.
inline constexpr vds_mask_t VDS_AT_ORDERED_VAL = 0x1;     // X-ORDERED 'VALUES'
inline constexpr vds_mask_t VDS_AT_ORDERED_SIB = 0x2;     // X-ORDERED 'SIBLINGS'
inline constexpr vds_mask_t VDS_AT_ORDERED = 0x3;
// Values stay sorted in entries (set and cleared by the sortvals directive; other pieces call
// it VDS_AT_SORTED_VALUES).
inline constexpr vds_mask_t VDS_AT_SORTED_VAL = 0x10;
inline constexpr vds_mask_t VDS_AT_FINAL = 0x200;         // may not be a superior
inline constexpr vds_mask_t VDS_AT_COMPUTED = 0x400;      // computed per entry
inline constexpr vds_mask_t VDS_AT_MANAGEABLE = 0x800;    // changeable with the manage control
inline constexpr vds_mask_t VDS_AT_HIDE = 0x8000;         // left out of the subschema entry
inline constexpr vds_mask_t VDS_AT_HARDCODE = 0x10000;    // registered as built-in
inline constexpr vds_mask_t VDS_AT_DELETED = 0x20000;     // deleted by configuration

// A registered attribute type. It begins with its parsed description (at_oid, at_names,
// at_desc, at_obsolete, at_sup_oid, at_equality_oid, at_ordering_oid, at_substr_oid,
// at_syntax_oid, at_syntax_len, at_single_value, at_collective, at_no_user_mod, at_usage,
// at_extensions). The record is one heap block released with ldap_attributetype_free.
struct AttributeType : LDAPAttributeType {
  berval sat_cname;                   // the first NAME, else the OID
  AttributeType *sat_sup;
  AttributeType **sat_subtypes;       // types registered with this one as superior
  MatchingRule *sat_equality;
  MatchingRule *sat_approx;           // the equality rule's associated rule
  MatchingRule *sat_ordering;
  MatchingRule *sat_substr;
  // Never none in a registered type. A syntax or equality rule that is not the record
  // syn_find or mr_find gives for its OID is a private copy owned by the type.
  Syntax *sat_syntax;
  AttributeTypeSchemaCheckFunc *sat_check;
  char *sat_oid_text;                 // the OID as written, when it was an OID macro
  char *sat_syntax_text;              // the syntax OID as written, when it was an OID macro
  vds_mask_t sat_flags;
  AttributeType *sat_next;            // list link
  // The type's descriptions, the plain one first: read without a lock (acquire loads), added to
  // under sat_ad_mutex (release stores of complete records).
  std::atomic<AttributeDescription *> sat_ad;
  ldap_pvt_thread_mutex_t sat_ad_mutex;  // guards additions to sat_ad
};

// The last built-in type of the list.
extern AttributeType *at_sys_tail;
// Set by the offline tools: every type and class found is also kept in a small lookup cache
// searched first.
extern int at_oc_cache;

// Registers a parsed type description (user 0 built-in, 1 configured, linked after prev or by
// the list rule). On success the description's strings belong to the type (the caller frees
// only its own block) and *sat, when given, receives it (a reused deleted record when the OID
// was deleted before). On failure the registry and the description are as they were and *err
// names the offending text.
int at_add(LDAPAttributeType *at, int user, AttributeType **sat, AttributeType *prev,
           const char **err);
// Registers a built-in type from its text; *ad, when given, receives its plain description.
// With dupok a definition identical to a registered one is accepted. 0 or a code; logged.
int register_at(const char *def, AttributeDescription **ad, int dupok);
// The type of a name (any case) or OID; NULL when unknown or deleted.
AttributeType *at_find(const char *name);
AttributeType *at_bvfind(const struct berval *name);
// Changes with every name or OID added to or dropped from the types' index: while it stays the
// same, every name finds the type it found before, as it was then (a type is redefined in place
// only after its deletion has dropped its names).
unsigned at_names_generation();
// Marks the type deleted, unlinks it from the list (its own link stays usable for one more
// step of a walk) and drops its names from the index; its OID stays indexed for reuse.
void at_delete(AttributeType *at);
// List walk; false at the end.
bool at_start(AttributeType **at);
bool at_next(AttributeType **at);
// Numbered text output, as syn_unparse, with OIDs and syntax OIDs as written.
void at_unparse(BervalArray *out, AttributeType *start, AttributeType *end, int sys);
// Adds the attributeTypes values to the subschema entry: 0 or -1.
int at_schema_info(Entry *e);
// Frees every type.
void at_destroy(void);
// The syntax OID text of the type or of its nearest superior that names one; NULL when none.
const char *at_syntax(AttributeType *at);
// Whether at_syntax of the type equals oid (case-sensitive).
bool is_at_syntax(AttributeType *at, const char *oid);
// Whether sup is the type or one of its superiors.
bool is_at_subtype(AttributeType *sub, AttributeType *sup);

// NULL-terminated arrays of types.
// The position of at, or -1.
int at_find_in_list(AttributeType *at, AttributeType **list);
// Appends at, creating the array when there is none: 0, or -1 when it cannot grow.
int at_append_to_list(AttributeType *at, AttributeType ***list);
// Removes the element at pos and shrinks the array: 0; -2 for a position outside the array,
// -1 when it cannot shrink.
int at_delete_from_list(int pos, AttributeType ***list);

// What the registry asks of attribute descriptions, which stand on the floor above (model/) and
// fill these at start-up: free a type's description, give the catch-all descriptions of a name
// the type now defined for it, and find or make the description of a name.
struct AttributeTypeDescriptionSlots {
  void (*destroy)(AttributeDescription *ad);
  int (*undef_promote)(const char *name, AttributeType *at);
  int (*str2ad)(const char *name, AttributeDescription **ad, const char **text);
};
extern AttributeTypeDescriptionSlots vds_at_description_slots;
