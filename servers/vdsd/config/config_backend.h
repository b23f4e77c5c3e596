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
// The entries of the tree under the base; 32 sent when the base is not in the tree.
int config_back_search(Operation *op, Reply *rs);
// Deleting a configuration entry is always refused: 53 sent.
int config_back_delete(Operation *op, Reply *rs);
