// The checks every change list passes before a database applies it (descriptions resolved,
// the ";binary" and tag-range rules, increment, values validated, prettied and normalised,
// single values and duplicates, obsolete and no-user-modification attributes) and the
// operational attributes that record who changed an entry and when.
//
// The checks take (Operation, change list, out text, text buffer, buffer length) and return 0
// or an LDAP result code, the text formatted into the caller's buffer; they never add or remove
// changes.
//
// Part of frontend/. Includes core's operation record and the data model's modifications.
#pragma once

#include <cstddef>

#include "core/operation.h"
#include "model/modification.h"

// Change kinds internal callers use beside the four of the protocol.
inline constexpr short VDS_MOD_SOFTADD = 0x1000;   // add, values already present ignored
inline constexpr short VDS_MOD_SOFTDEL = 0x1001;   // delete, values already absent ignored
inline constexpr short VDS_MOD_ADD_IF_NOT_PRESENT = 0x1002;  // add when the attribute is absent

// Change flags (sml_opts).
inline constexpr short VDS_MODOPT_SERVER = 0x1;     // made by the server itself
inline constexpr short VDS_MODOPT_MANAGED = 0x2;    // a no-user-modification change under relax

// Resolves, validates, prettifies and normalises every change in order (normalized values in
// memctx, the heap without one): 0, 17, 19, 20, 21 or a normaliser's code. The changes before
// a failing one keep what was done to them.
int vds_mods_check(Operation *op, Modification *ml, const char **text, char *textbuf,
                   std::size_t textlen, void *memctx);
// Refuses a change that gives values to an obsolete attribute unless the relax control is
// given: 0 or 19.
int vds_mods_obsolete_check(Operation *op, Modification *ml, const char **text, char *textbuf,
                            std::size_t textlen);
// Refuses a client's change of a no-user-modification attribute; under the relax control a
// manageable one is allowed and marked VDS_MODOPT_MANAGED: 0 or 19.
int vds_mods_no_user_mod_check(Operation *op, Modification *ml, const char **text,
                               char *textbuf, std::size_t textlen);
// Refuses an add list that names one description twice: 0 or 20.
int vds_mods_no_repl_user_mod_check(Operation *op, Modification *ml, const char **text,
                                    char *textbuf, std::size_t textlen);

// 1 when the relax control was given with the request.
int vds_relax_given(Operation *op);

// Gives the add request's entry (ora_entry) its entryUUID, creatorsName, createTimestamp,
// entryCSN, modifiersName and modifyTimestamp where it has none: 0. With manage_csn set a CSN
// taken from the entry or made new is queued on the operation's database.
int vds_add_opattrs(Operation *op, const char **text, char *textbuf, std::size_t textlen,
                    int manage_csn);
// Appends replaces of entryCSN, modifiersName and modifyTimestamp to the change list where the
// list does not set them itself (heap records, freed with the list).
void vds_mods_opattrs(Operation *op, Modification **modlist, int manage_csn);
