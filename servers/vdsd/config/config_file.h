// The tree of configuration and schema files: the configuration file, each file it includes
// and each schema file added over LDAP, with the runs of schema elements each one defined
// while it was the current file.
#pragma once

#include "vds/ber.h"

struct AttributeType;
struct ContentRule;
struct ObjectClass;
struct OidMacro;
struct Syntax;

// One file node. A node owns its name and its rootDSE file list.
struct ConfigFile {
  ConfigFile *cf_next;      // next node of the same parent
  ConfigFile *cf_children;  // first of the files this one included
  berval cf_name;           // the path as it was named; none for nodes made over LDAP
  AttributeType *cf_at_first, *cf_at_last;
  ContentRule *cf_cr_first, *cf_cr_last;
  ObjectClass *cf_oc_first, *cf_oc_last;
  OidMacro *cf_om_first, *cf_om_last;
  Syntax *cf_syn_first, *cf_syn_last;
  BervalArray cf_dse_files;  // rootDSE files named while the node was current
};

// The node that new schema definitions and rootDSE files are recorded in. Set by the file
// reader around an include and by the configuration database; read and written on the thread
// that reads the configuration, or while the worker pool is paused for a change.
extern ConfigFile *current_cfile;

// A zeroed node with a copy of the name (none for NULL).
ConfigFile *cfb_new_cffile(const char *name);
// Frees a node list with all its descendants.
void cfb_free_cffile(ConfigFile *cf);
