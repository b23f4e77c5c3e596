// Attribute selection lists (AttributeName arrays, as in a search request's attribute list):
// parsing them from text or a file, testing whether one selects a description, and expanding
// them.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct AttributeDescription;
struct ObjectClass;

// an_flags bits.
inline constexpr std::uint32_t VDS_AN_OCEXCLUDE = 0x1;  // the element names a class after "!"
inline constexpr std::uint32_t VDS_AN_OCINITED = 0x2;   // the class lookup has been done

// One element; arrays end with an element whose name is empty.
struct AttributeName {
  berval an_name;  // the name as given (NUL-terminated)
  AttributeDescription *an_desc;
  std::uint32_t an_flags;
  ObjectClass *an_oc;
};

// Predefined lists, never written: ["1.1"], ["*"], ["+"] and ["*", "+"].
extern AttributeName vds_anlist_no_attrs[];
extern AttributeName vds_anlist_all_user_attributes[];
extern AttributeName vds_anlist_all_operational_attributes[];
extern AttributeName vds_anlist_all_attributes[];

// 1 when the list selects the description: by the same description or a supertype of it,
// "*" (user attributes), "+" (operational ones), a class name (its attributes; "@class" too)
// or "!class" (all but its attributes); else 0. Records class lookups in the elements it
// passes, and a found proxied description in an_desc.
int ad_inlist(AttributeDescription *desc, AttributeName *attrs);
// 1 when some element's name equals the name (same length, any case), else 0.
int an_find(AttributeName *a, const struct berval *s);

// Appends the names of the text, split at the separator characters, to the array (which may be
// NULL) and returns it, possibly moved. Every name must resolve to a description ("-name" too)
// or name a class ("@class", "+class", "!class" or bare). On the first failure the whole array
// is freed with its names, the failing name is copied over the start of in, and NULL returned.
AttributeName *str2anlist(AttributeName *an, char *in, const char *brkstr);
// The same for each line of the file; NULL (logged) when it cannot be opened.
AttributeName *file2anlist(AttributeName *an, const char *fname, const char *brkstr);
// Frees each name (with freename), then the array, in the memory context; NULL is accepted.
void anlist_free(AttributeName *an, int freename, void *ctx);
// A NULL-terminated array of the names (or copies of them with dup) in the memory context (the
// heap without one); NULL for NULL.
char **anlist2charray_x(AttributeName *an, int dup, void *ctx);
char **anlist2charray(AttributeName *an, int dup);
// The names as heap strings with every class element expanded into the canonical names of
// its required and allowed types, "@class" names dropped and repeated names kept once; NULL
// for an empty list.
char **anlist2attrs(AttributeName *anlist);
