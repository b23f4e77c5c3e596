// Entries and attributes: an entry's DN in both forms and its attributes, each holding its
// values in given and normalized form.
#pragma once

#include <cstdint>

#include "schema/registry.h"
#include "vds/ber.h"

struct AttributeDescription;

// An entry's identifier within its database; NOID means none.
typedef std::uint64_t ID;
inline constexpr ID NOID = ~static_cast<ID>(0);

// Attribute ownership and order bits (a_bits).
inline constexpr std::uint32_t ATTR_BORROWED_VALUES = 0x04;  // value strings not owned
inline constexpr std::uint32_t ATTR_BORROWED_ALL = 0x08;     // nothing owned
inline constexpr std::uint32_t ATTR_SORTED = 0x10;           // values in ascending order

// Begins with the same four fields as Modification, so the value-array functions take either.
struct Attribute {
  AttributeDescription *a_desc;
  BervalArray a_vals;       // given form, ended by an empty berval
  BervalArray a_nvals;      // normalized form; the same array as a_vals without a normaliser
  std::uint32_t a_numvals;
  std::uint32_t a_bits;
  Attribute *a_link;        // next attribute; the free-list link in the pool
};

struct Entry {
  ID e_id;
  berval e_name;             // DN, pretty form
  berval e_nname;            // DN, normalized form
  Attribute *e_attrs;
  vds_mask_t e_class_bits;   // object-class bits (VDS_OC_BITS_KNOWN once computed), or 0
  berval e_buffer;           // one block holding the entry's strings, or empty
  void *e_private;           // backend data; the free-list link in the pool
};

// A clear entry; never fails.
Entry *entry_alloc(void);
// Releases what the entry owns (its DNs, buffer and attributes) and clears it; backend data in
// e_private must have been released by its owner (assertion).
void entry_clean(Entry *e);
// entry_clean, then the record is given back.
void entry_free(Entry *e);
// Releases a list of attributes with what each owns (per its ATTR_BORROWED_ bits).
void attrs_free(Attribute *a);

// Adds a copy of one value (and of its normalized twin, when given) to the entry's attribute of
// that description, creating the attribute at the end of the list: 0 or an LDAP result code.
int attr_merge_one(Entry *e, AttributeDescription *desc, struct berval *val, struct berval *nval);
