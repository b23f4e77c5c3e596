// The glue of subordinate databases: a database declared subordinate to a superior whose suffix
// contains its own answers, glued, as one tree with it. The glue is the overlay "glue" on the
// superior; it routes updates and entry fetches to the database that holds the DN, merges
// searches across the glued databases (with paged results continuing from one to the next),
// and in the offline tools makes the superior and its subordinates look like one database.
//
// Part of core/. Includes core's backend header; the configuration and the program entry
// call it.
#pragma once

#include "core/backend.h"

// Registers the glue overlay type: 0, or overlay_register's failure.
int glue_sub_init(void);
// Declares the database a subordinate (advertise: also VDS_DBFLAG_GLUE_ADVERTISE); online, it
// is attached at once. 0, the attach's result, or 80 for a database that carries the glue.
int glue_sub_add(BackendDB *be, int advert, int online);
// Attaches the declared subordinates to the first database after each in list order that is
// not itself a subordinate and whose suffix contains the subordinate's, putting the glue on it
// when it has none. 0; 32 at start-up (online 0) when a subordinate has no superior (online, it
// stays declared and waits).
int glue_sub_attach(int online);
// Takes the database out of the glue of every superior after it that holds it.
void glue_sub_del(BackendDB *be);
