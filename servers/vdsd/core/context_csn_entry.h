// The context-CSN entry of a database: the subentry "cn=ldapsync" below its first suffix that
// carries the database's context CSN.
//
// Part of core/. Includes core's backend header; any part of the server may include it.
#pragma once

#include "core/backend.h"

// A new entry "cn=ldapsync,<first normalized suffix>" (given and normalized DN alike) of the
// classes top, subentry and syncProviderSubentry, with contextCSN when a CSN is given. The
// caller owns it (entry_free).
Entry *vds_create_context_csn_entry(BackendDB *be, berval *context_csn);
