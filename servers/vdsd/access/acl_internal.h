// Helpers the files of the access rules share: DN scope tests on normalized texts.
//
// Part of access/; included by its own files only.
#pragma once

#include "access/acl.h"
#include "vds/ber.h"

// Whether the normalized DN d lies in the scope the style gives around the normalized pattern
// p: exact (the same DN), one (a child of p), subtree (p or below) or children (below p).
// The one-level test measures d's first RDN. Other styles compare the tails only.
bool acl_dn_in_scope(PatternStyle style, const berval &d, const berval &p);

// Whether a rule is in the frontend database's list.
bool acl_in_frontend_list(const AccessRule *rule);
