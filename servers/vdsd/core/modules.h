// Dynamic modules: shared objects loaded at run time on GNU libltdl, named by the configuration
// and by some offline tools. A module registers what it offers from its init_module entry point
// through the same calls the built-in parts use; the loader only keeps the list of loaded
// modules until the server ends. Its source asks the registries of backend types and overlays
// whether a name is built in.
#pragma once

#include <ltdl.h>

// One loaded module, in module_list (newest first).
struct ModuleRecord {
  ModuleRecord *next;
  lt_dlhandle lib;
  char *name;  // the name it was loaded by, stored in the record's own block
};

// Loaded modules, newest first. Changed only on the main thread at start-up and shutdown, or
// while the worker pool is paused for a configuration change; it has no lock.
extern ModuleRecord *module_list;

// A registration handler: called with the record and the name after init_module returned the
// handler's row index; 0, or non-zero when the module could not be registered.
typedef int ModuleRegisterFunc(ModuleRecord *module, const char *name);

// The registration types, indexed by what init_module returns; the row with a NULL handler
// ends the table.
struct ModuleRegistration {
  const char *type;
  ModuleRegisterFunc *handler;
};
extern const ModuleRegistration module_regtable[];

// The entry points a module exports: init_module (required; -1 on failure, otherwise an index
// of module_regtable) and term_module (optional, called when the module is unloaded).
typedef int ModuleInitFunc(int argc, char *argv[]);
typedef int ModuleTermFunc(void);

// The search directory until a module path is set.
inline constexpr char VDS_MODULE_DEFAULT_PATH[] = "/usr/local/libexec/valdrine";

// Initialises libltdl and sets the default search directory: 0, or -1 after logging.
int module_init(void);
// Unloads every module (newest first) and shuts libltdl down: 0, or -1 after logging.
int module_kill(void);
// Replaces the search path (directories separated by ":"): libltdl's result, 0 on success.
int module_path(const char *path);
// Loads the module and calls its init_module with the arguments: 0 when loaded and registered
// (or when the name names a built-in backend type or overlay, loading nothing); -1, or the
// registration handler's non-zero result, after logging. The name is a file name looked up in
// the directories of the search path only (libltdl adds its suffixes): a name holding "/" is
// refused.
int module_load(const char *name, int argc, char *argv[]);
// The loaded module with exactly that name, or NULL.
ModuleRecord *module_handle(const char *name);
// Unloads the named module (its term_module first): 0, or -1 when none is loaded by that name.
int module_unload(const char *name);
// The address of the symbol in the module, or NULL when either is missing or there is no such
// symbol.
void *module_resolve(const ModuleRecord *module, const char *symbol);
