// The in-memory cn=config tree and the configuration database's private record: the nodes,
// building their entries from the running configuration through the directive engine's emit
// mode, bringing cn=schema up to date, and freeing the tree.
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

// Builds the entry of a new node below parent (the root without one) from the running
// configuration: objectClass from the main and extra class rows, the RDN's value, every
// attribute of the classes that the rows emit, structuralObjectClass. The context gives the
// node's database, backend type and private pointer. With an operation whose no-op state is
// absent, the entry is also stored through the operation's database (an entry already there
// is accepted); rs gets the store's result. The entry (owned by the node), or NULL on failure
// (logged; the context's reply may hold the reason).
Entry *config_build_entry(Operation *op, Reply *rs, ConfigEntryInfo *parent, ConfigContext *c,
                          berval *rdn, ConfigOc *main, ConfigOc *extra);
// Merges the values of the rows for the attribute types of the list (skipping the RDN's type
// and cn) into the entry: 0 or an LDAP result code.
int config_build_attrs(Entry *e, AttributeType **at, AttributeDescription *rdn_ad,
                       ConfigTable *ct, ConfigContext *c);
// The schema-file entries of the file list in c->private_data, below parent, each sibling
// list numbered from 0: 0, or -1 when an entry fails to build.
int config_build_schema_inc(ConfigContext *c, ConfigEntryInfo *parent, Operation *op, Reply *rs);
// One cn=module{N} entry for each module group with a path or loads: 0 or -1.
int config_build_modules(ConfigContext *c, ConfigEntryInfo *parent, Operation *op, Reply *rs);
// Builds the whole tree from the running configuration (the configuration database's open
// when the configuration came from a file): 0 or -1.
int config_build_tree(BackendDB *be, ConfigBackendInfo *cbi);
// Brings cn=schema up to date with the built-in schema (after reading a directory, and when a
// module may have defined schema elements): 0 or -1.
int config_check_schema(Operation *op, ConfigBackendInfo *cbi);
// Frees a node list with all its descendants and their entries.
void cfb_free_entries(ConfigEntryInfo *ce);

// The last built-in OID macro, attribute type, object class and syntax that cn=schema already
// shows; empty until it is built.
extern OidMacro *schema_mark_om;
extern AttributeType *schema_mark_at;
extern ObjectClass *schema_mark_oc;
extern Syntax *schema_mark_syn;
