// Modifications: one change of a modify request's change list, and applying each kind of
// change (add, delete, replace, increment) to an entry, with the result codes and diagnostic
// texts that go back to the client; freeing change lists.
//
// The apply functions change the entry in place and leave it partly changed on failure:
// callers apply a list to a private copy (entry_dup) and drop the copy when a change fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vds/ber.h"

struct AttributeDescription;
struct Entry;

// Begins with the same four fields as Attribute, so the value-array functions take either.
struct Modification {
  AttributeDescription *sml_desc;
  BervalArray sml_values;   // the request's values; empty for a whole-attribute change
  BervalArray sml_nvalues;  // their normalized forms; empty without an equality normaliser
  std::uint32_t sm_numvals;  // the number of values in sml_values
  short sml_op;    // LDAP_MOD_ADD, _DELETE, _REPLACE, _INCREMENT, or an internal caller's kind
  short sml_opts;  // flags of the change
  berval sml_typetext;  // the attribute as the client sent it
  Modification *sml_link;
};

// Common arguments: permissive is non-zero under the permissive-modify control (adding a
// present value or deleting an absent one is then no error); *text receives a fixed message or
// textbuf, into which a message with arguments is formatted and cut to textlen bytes.

// Adds the values of an add (kind 0) or replace (kind 2) change, creating the attribute when
// missing and placing values of X-ORDERED 'VALUES' types by their index prefixes: 0; 18 an
// existing attribute's type has no equality rule; 20 a value is present; 80 the values could
// not be merged; or the lookup's failure, without text.
int modify_add_values(Entry *e, Modification *mod, int permissive, const char **text,
                      char *textbuf, std::size_t textlen);
// modify_delete_vindex without positions.
int modify_delete_values(Entry *e, Modification *mod, int permissive, const char **text,
                         char *textbuf, std::size_t textlen);
// Deletes the change's values, or the whole attribute when it has none; nothing is removed
// unless every value was found. idx, when given, has sm_numvals slots and receives each value's
// position before the delete (-1 for a value skipped as absent in permissive mode): 0; 16 no
// such attribute or value; 18 no equality rule; or the lookup's failure.
int modify_delete_vindex(Entry *e, Modification *mod, int permissive, const char **text,
                         char *textbuf, std::size_t textlen, int *idx);
// Removes the attribute (absent is fine) and adds the change's values when it has any: 0 or
// modify_add_values's result.
int modify_replace_values(Entry *e, Modification *mod, int permissive, const char **text,
                          char *textbuf, std::size_t textlen);
// Adds the change's first value, a decimal integer, to every value of an Integer attribute
// (permissive: a missing attribute is created with the increment as its value): 0; 16 no such
// attribute; 19 not of the Integer syntax, or a sum outside the signed 64-bit range (the values
// before it stay incremented); 21 a number that does not parse; 80 a value cannot grow.
int modify_increment_values(Entry *e, Modification *mod, int permissive, const char **text,
                            char *textbuf, std::size_t textlen);

// Frees both value arrays of one change with their strings and clears them; with freeit also
// the record.
void vds_mod_free(Modification *mod, int freeit);
// Frees every record of a change list, with their value arrays when freevals is set.
void vds_mods_free(Modification *mods, int freevals);
