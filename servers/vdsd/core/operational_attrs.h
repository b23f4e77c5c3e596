// The computed operational attributes the frontend and the databases add to the entries they
// send: subschemaSubentry, entryDN and hasSubordinates.
//
// Part of core/. Includes the data model's entries; core's database record is named.
#pragma once

#include "model/entry.h"

struct BackendDB;

// Each returns a new single-valued attribute (attr_free) holding copies; the caller owns it.
// subschemaSubentry naming the frontend's subschema entry; none for a database other than the
// frontend that names its own subschema entry (it supplies the attribute itself).
Attribute *vds_operational_subschemaSubentry(BackendDB *be);
// entryDN: the entry's DN, with its normalized DN as normalized value.
Attribute *vds_operational_entryDN(Entry *e);
// hasSubordinates: "TRUE" when hs is non-zero, else "FALSE".
Attribute *vds_operational_hasSubordinate(int hs);
