// The syntax registry: LDAP syntaxes with their validate and pretty functions, found by OID.
#pragma once

#include <cstdint>

#include "schema/registry.h"
#include "vds/ber.h"
#include "vds/ldap.h"

struct Entry;
struct Syntax;

// Value functions of a syntax. Both return an LDAP result code (0, or 21 for an invalid value);
// pretty writes its result into out, allocated in the memory context (the heap without one).
typedef int SyntaxValidateFunc(Syntax *syntax, struct berval *in);
typedef int SyntaxPrettyFunc(Syntax *syntax, struct berval *in, struct berval *out,
                             void *memctx);

// Syntax flag bits. The registry sets HIDE (from the definition) and HARDCODE; the others come
// unchanged from the definition and are read by the users of the syntax.
inline constexpr std::uint32_t VDS_SYN_OPAQUE = 0x1;        // opaque binary values
inline constexpr std::uint32_t VDS_SYN_BINARY = 0x2;        // transferred with ";binary"
inline constexpr std::uint32_t VDS_SYN_DER_VALUES = 0x4;    // values are BER/DER encodings
inline constexpr std::uint32_t VDS_SYN_HIDE = 0x8000;       // left out of the subschema entry
inline constexpr std::uint32_t VDS_SYN_HARDCODE = 0x10000;  // registered as built-in
inline constexpr std::uint32_t VDS_SYN_NAME_LIKE = 0x20000; // DN-like values

// A registered syntax. It begins with its parsed description (syn_oid, syn_names, syn_desc,
// syn_extensions), so the client library's printer takes the record itself. The record is one
// heap block: ldap_syntax_free releases it with the description's strings.
struct Syntax : LDAPSyntax {
  berval ssyn_oid_bv;              // the OID: syn_oid and its length
  std::uint32_t ssyn_flags;
  Syntax **ssyn_sups;              // superior syntaxes, NULL-terminated, or none
  SyntaxValidateFunc *ssyn_validate;
  SyntaxPrettyFunc *ssyn_pretty;
  Syntax *ssyn_next;               // list link
};

// One row of the built-in syntax table and the argument of register_syntax.
struct SyntaxDefinition {
  const char *sd_desc;             // RFC 4512 syntax description
  std::uint32_t sd_flags;
  const char *const *sd_sups;      // superior syntax OIDs, NULL-terminated, or none
  SyntaxValidateFunc *sd_validate;
  SyntaxPrettyFunc *sd_pretty;
};

// The last built-in syntax of the list; configured syntaxes follow it.
extern Syntax *syn_sys_tail;

// Registers a built-in syntax from its definition: 0, or -1 after logging the failure.
int register_syntax(const SyntaxDefinition *def);
// Registers a parsed syntax description (user 0 built-in, 1 configured) after prev, or by the
// list rule when prev is none. On success the description's strings belong to the new record
// (the caller frees only the description's own block) and *ssyn, when given, receives it; on
// failure nothing is registered, *ssyn is empty and *err names the offending text where there
// is one.
int syn_add(LDAPSyntax *syn, int user, const SyntaxDefinition *def, Syntax **ssyn, Syntax *prev,
            const char **err);
// The syntax of an OID (exact, case-sensitive), deleted ones included; NULL when unknown.
Syntax *syn_find(const char *oid);
// The first syntax in list order whose description dscompare matches against text with the
// delimiter '{'; *len receives the matched length. NULL when none.
Syntax *syn_find_desc(const char *text, int *len);
// Whether candidate is syn itself or, recursively, one of its superiors.
bool syn_is_sup(Syntax *syn, Syntax *candidate);
// Unlinks the syntax from the list; it stays findable by OID, is not freed, and its own list
// link stays usable for one more step of a walk.
void syn_delete(Syntax *syn);
// List walk: the first syntax, then the following ones; false at the end.
bool syn_start(Syntax **syn);
bool syn_next(Syntax **syn);
// Numbered text output of the syntaxes from start (the head when none) to end (included; the
// list's end when none): each description prefixed "{i}", or unprefixed built-in ones only with
// sys set. *out receives a NULL-terminated array (ber_bvarray_free), or stays untouched when
// nothing is selected.
void syn_unparse(BervalArray *out, Syntax *start, Syntax *end, int sys);
// Adds the ldapSyntaxes values of the listed syntaxes to the subschema entry: 0 or -1.
int syn_schema_info(Entry *e);
// Frees every syntax and the index.
void syn_destroy(void);
