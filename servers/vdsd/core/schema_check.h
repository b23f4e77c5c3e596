// Checking an entry against the schema before it is stored: per-attribute checks and single
// values, the object classes and the structural class, DIT content rules, required and allowed
// attributes, and the naming attributes of the RDN. Also the structural class of a set of class
// names and the test whether classes allow a type, for other callers.
//
// Texts follow the data model's checking convention: a fixed message, or the caller's buffer
// with a formatted one cut to its size; empty (NULL) on success.
#pragma once

#include <cstddef>

#include "vds/ber.h"

struct Attribute;
struct AttributeType;
struct Entry;
struct Modification;
struct ObjectClass;
struct Operation;

// Checks the entry; nothing is checked (0) when the operation's database carries
// VDS_DBFLAG_NO_SCHEMA_CHECK or the operation its no-schema-check flag. manage is the relax
// flag (obsolete items accepted, the structural class may change); add is set while the entry
// is being added (a missing structuralObjectClass is computed and added, missing RDN values are
// added). oldattrs is not consulted. When the structuralObjectClass value is rewritten, *socp
// (when given) receives that attribute. 0, a hook's result, or: 17 an undefined type in the RDN,
// 19 a second value of a single-valued type, 34 an RDN that does not parse, 64 a naming
// violation, 65 an object-class violation, 69 a change of the structural class, 80 no
// structuralObjectClass (not adding) or one that names no STRUCTURAL class.
int entry_schema_check(Operation *op, Entry *e, Attribute *oldattrs, int manage, int add,
                       Attribute **socp, const char **text, char *textbuf, std::size_t textlen);

// The structural class of a set of class names (the most specific STRUCTURAL class, every other
// STRUCTURAL one a superclass of it): 0 with *sc set, or 65. *socs, when given, receives the
// classes in value order (NULL-terminated, allocated in ctx, the caller's); without it the list
// is freed.
int structural_class(BervalArray ocs, ObjectClass **sc, ObjectClass ***socs, const char **text,
                     char *textbuf, std::size_t textlen, void *ctx);
// The structural class named by the single objectClass change of a change list: 0 with *scbv
// the class's canonical name (not copied), or 65.
int mods_structural_class(Modification *mods, struct berval *scbv, const char **text,
                          char *textbuf, std::size_t textlen, void *ctx);
// Whether the classes (NULL-terminated), with the structural class sc when given, allow the
// type itself (a subtype is not allowed by its supertype): 0, or 65. objectClass and
// operational types are always allowed, and extensibleObject allows everything.
int oc_check_allowed(AttributeType *at, ObjectClass **socs, ObjectClass *sc);
