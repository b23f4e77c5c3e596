// The root DSE: the entry with the empty DN that tells clients what the server offers, built
// afresh for every request that reads it from the databases, the registries, the connection's
// SASL mechanisms, the rootDSE file and the callbacks modules register; and the list of
// supported features.
//
// Part of frontend/. Includes core's connection record and the data model's entries.
#pragma once

#include "core/connection.h"
#include "model/entry.h"
#include "vds/ber.h"

// A module's addition to the root DSE: called with its argument and the entry being built;
// its result is not looked at.
typedef int EntryInfoFunc(void *arg, Entry *e);

// A new root DSE for the connection in *e (entry_free): 0, or 80 (logged) when it cannot be
// built. The text is not set.
int root_dse_info(Connection *conn, Entry **e, const char **text);
// Does nothing: 0.
int root_dse_init(void);
// Frees the rootDSE file's entry: 0.
int root_dse_destroy(void);
// Reads an LDIF file of records with the empty DN whose attributes every root DSE carries
// (several records are merged; a later call replaces an earlier file): 0, 1 when the file
// cannot be opened, 80 when its content is refused (nothing of it is kept).
int root_dse_read_file(const char *fname);

// Registers a callback at the head of the list: 0. Removes the first record with both the
// callback and the argument: 0, or -1 when there is none. Frees every record.
int entry_info_register(EntryInfoFunc *func, void *arg);
int entry_info_unregister(EntryInfoFunc *func, void *arg);
void entry_info_destroy(void);

// Appends a copy of the OID to the supported features (the built-in ones first): 0, or -1
// when the list cannot grow. Frees the list: 0.
int supported_feature_load(struct berval *oid);
int supported_feature_destroy(void);

struct BindConf;
// Asks another server's root DSE whether its attribute holds the value: connects and binds
// with the settings, reads the attribute alone. 6 (compareTrue) when a value equals the text
// exactly, 5 (compareFalse) when none does, 16 (noSuchAttribute) without the attribute, 0 when
// no root DSE came back, or the connection's or search's own failure. Nothing stays open.
int vds_discover_feature(BindConf *bc, const char *attr, const char *val);
