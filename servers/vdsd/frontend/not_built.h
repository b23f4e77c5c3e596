// Functions of parts that are not built yet, which the root DSE calls: the extended operations'
// root DSE listing. The stand-in lists nothing, so nothing is announced before the real part
// exists; the real part replaces this file.
//
// Part of frontend/.
#pragma once

struct Entry;

// Adds the listed extended operations to the entry's supportedExtension: 0 or 80. The stand-in
// lists none.
int exop_root_dse_info(Entry *e);
