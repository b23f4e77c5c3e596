// The schema and module directives of config_generic: object identifiers, object classes,
// content rules, attribute types, syntaxes and attribute options recorded in the current file
// node, the sorted-values list, and module search paths with the modules loaded under each.
#pragma once

#include "vds/ber.h"

struct AttributeDescription;
struct ConfigContext;

// One module search path and the load texts of the modules loaded while it was current.
struct ModuleGroup {
  ModuleGroup *mg_next;
  berval mg_path;
  BervalArray mg_loads;
};

// The first group (empty path, no loads, exists from start-up), the last one and the one
// moduleload records into. Changed on the configuration thread only; groups live until exit.
extern ModuleGroup module_groups;
extern ModuleGroup *module_group_last;
extern ModuleGroup *module_group_current;

// The descriptions named by sortvals, in the order given.
struct SortvalsNode {
  SortvalsNode *next;
  AttributeDescription *ad;
};
extern SortvalsNode *sortvals_list;

// The codes objectidentifier, objectclass, ditcontentrule, attribute, attributeoptions,
// ldapsyntax, sortvals, moduleload, modulepath and rootDSE on every road (add, emit, delete): 0 or 1,
// -1 for a code it does not hold.
int config_schema_setting(ConfigContext *c);

// At shutdown: releases the sorted-values list (the types keep their flag) and the module
// groups, and puts the first group back to its start-up state.
void schema_module_directives_destroy(void);
