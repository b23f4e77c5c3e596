// OID macros: names for OID arcs, written in schema definitions as a name or as a name, ':'
// and a suffix in place of a numeric OID.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct ConfigContext;

inline constexpr std::uint32_t VDS_OM_HARDCODE = 0x10000;  // defined as built-in

struct OidMacro {
  berval som_oid;         // the numeric OID the macro stands for
  BervalArray som_names;  // the macro's names
  BervalArray som_subs;   // parallel to som_names: the OID text as written
  std::uint32_t som_flags;
  OidMacro *som_next;     // list link
};

// The last built-in macro of the list.
extern OidMacro *om_sys_tail;

// The numeric OID of a text: the text itself when it begins with a digit; otherwise the
// expansion of the first macro name it equals or that it continues with ':' and a suffix, as a
// new text (ber_memfree); NULL when no name matches.
char *oidm_find(char *oid);
// Defines a macro from the "objectidentifier" directive (argv[1] the name, argv[2] the OID
// text); user 0 for built-in macros. 0, or 1 with a reply in the context.
int parse_oidm(ConfigContext *c, int user, OidMacro **om);
// Numbered text output: "{n}name text" per name of the selected macros ("name text" without
// the prefix with sys set). *out is left untouched when there is no name.
void oidm_unparse(BervalArray *out, OidMacro *start, OidMacro *end, int sys);
// Frees every macro.
void oidm_destroy(void);
