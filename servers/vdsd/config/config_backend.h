// The configuration database's backend type "config" (a built-in type of the server) and the
// configuration schema it registers.
#pragma once

#include "base/config.h"
#include "core/backend.h"

// The configuration classes: abstract base, global entry, schema, backend, database, overlay,
// include file, frontend (auxiliary) and module list.
extern ConfigOc config_oc_table[];
// A table of one ignored row that only carries the vdcDatabase attribute, for backends.
extern ConfigTable vdcDatabaseDummy[];
// The descriptions of the rows the tree code needs by name.
extern AttributeDescription *config_ad_attribute;
extern AttributeDescription *config_ad_backend;
extern AttributeDescription *config_ad_database;
extern AttributeDescription *config_ad_include;
extern AttributeDescription *config_ad_ldapsyntax;
extern AttributeDescription *config_ad_objectclass;
extern AttributeDescription *config_ad_objectidentifier;
extern AttributeDescription *config_ad_overlay;

// The type's initialise function (the "config" row of the built-in types): 0 or the failure of
// the schema registration.
int config_back_initialize(BackendType *bi);
int config_back_destroy(BackendType *bi);
// One configuration database: suffix and root DN "cn=config", the file tree's root.
int config_back_db_init(BackendDB *be, SetupReply *cr);
int config_back_db_open(BackendDB *be, SetupReply *cr);
int config_back_db_close(BackendDB *be, SetupReply *cr);
int config_back_db_destroy(BackendDB *be, SetupReply *cr);
// Bind as the root DN with the root password: 0 (the frontend answers success); 49 sent.
int config_back_bind(Operation *op, Reply *rs);
// The entries of the tree under the base in tree order, the base's children only for one
// level, none for subordinate scope; 32 sent when the base is not in the tree or the requester
// may not search it (50 when disclose is granted).
int config_back_search(Operation *op, Reply *rs);
// Sends the node's entry when it matches the filter and, for subtree scope, its descendants;
// with siblings set also the node's following siblings: 0 or the sender's first failure.
int config_send(Operation *op, Reply *rs, ConfigEntryInfo *ce, int siblings);
// The tree's own entry of the DN: 0, 32 when there is none, 16 when it is not of the class
// (or a subclass). Released with config_entry_release, which frees only entries outside the
// tree.
int config_back_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at,
                          int rw, Entry **e);
int config_entry_release(Operation *op, Entry *e, int rw);
// The offline tools' slots: the directory store's tool slots (-1 or NOID without a store); the
// put replays the entry through the add path first, making the frontend's and the
// configuration database's entries when the input lacks them ("autocreation of ... failed" in
// *text when that fails).
int config_tool_entry_open(BackendDB *be, int mode);
int config_tool_entry_close(BackendDB *be);
ID config_tool_entry_first(BackendDB *be);
ID config_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f);
ID config_tool_entry_next(BackendDB *be);
Entry *config_tool_entry_get(BackendDB *be, ID id);
ID config_tool_entry_put(BackendDB *be, Entry *e, berval *text);
// Forgets which entries a tool has stored (with the database's destroy).
void config_tool_reset(void);
// Deleting a configuration entry is always refused: 53 sent.
int config_back_delete(Operation *op, Reply *rs);
