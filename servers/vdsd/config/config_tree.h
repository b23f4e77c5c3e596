// The in-memory cn=config tree and the configuration database's private record.
#pragma once

#include "base/config.h"
#include "config/config_file.h"
#include "core/backend.h"

// One node of the cn=config tree; its entry's e_private points back to it.
struct ConfigEntryInfo {
  ConfigEntryInfo *cei_parent;
  ConfigEntryInfo *cei_sibling;
  ConfigEntryInfo *cei_children;
  Entry *cei_entry;
  int cei_kind;  // CFT_*
  BackendType *cei_backend_type;
  BackendDB *cei_database;
  void *cei_private;
};

// The configuration database's private record (be_private); there is one.
struct ConfigBackendInfo {
  ConfigFile *cbi_root_file;  // the configuration file and everything it includes
  ConfigEntryInfo *cbi_root;  // the cn=config node; none until the tree is built
  BackendDB cbi_store;        // the directory store; its be_info is NULL when there is none
  int cbi_read_from_dir;      // the configuration came from the configuration directory
  int cbi_use_dir;            // changes are written through to the directory store
};

extern ConfigBackendInfo config_backend_info;

// The node whose entry has exactly the normalized DN, or NULL; *deepest gets the closest node
// reached (the nearest existing ancestor of a missing DN).
ConfigEntryInfo *config_find_base(ConfigEntryInfo *root, const berval *dn,
                                  ConfigEntryInfo **deepest);
