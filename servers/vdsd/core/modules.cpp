// The module loader on libltdl: loading with the built-in check and the registration types,
// unloading, and the search path.
#include "core/modules.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/backend.h"
#include "core/overlay.h"
#include "memory/memory.h"

namespace {

int load_null_module(ModuleRecord *, const char *) { return 0; }

constexpr const char kAlreadyLoaded[] = "module_load: (%s) already loaded\n";
constexpr const char kAlreadyPresent[] = "module_load: (%s) already present (static)\n";
constexpr const char kNameWithPath[] = "module_load: (%s) a module name may not contain \"/\"\n";
constexpr const char kOpenFailed[] = "lt_dlopenext failed: (%s) %s\n";
constexpr const char kLoaded[] = "loaded module %s\n";
constexpr const char kNoInit[] = "module %s: no init_module() function found\n";
constexpr const char kInitFailed[] = "module %s: init_module() failed\n";
constexpr const char kUnknownType[] = "module %s: unknown registration type (%d)\n";
constexpr const char kNotRegistered[] = "module %s: %s module could not be registered\n";
constexpr const char kRegistered[] = "module %s: %s module registered\n";
constexpr const char kExitFailed[] = "lt_dlexit failed: %s\n";
constexpr const char kInitLtdlFailed[] = "lt_dlinit failed: %s\n";
// libltdl's own text for a file it could not find, for a search path without directories.
constexpr const char kNotFound[] = "file not found";

constexpr std::string_view kBackendPrefix = "back_";

const char *ltdl_error() {
  const char *text = lt_dlerror();
  return text != nullptr ? text : "unknown error";
}

// The number of rows of module_regtable before its end row.
int registration_types() {
  int n = 0;
  while (module_regtable[n].handler != nullptr) ++n;
  return n;
}

// Whether the name names a built-in backend type ("back_" and the type, in any case) or a
// registered overlay, in either case up to its first ".".
bool is_builtin(const char *name) {
  if (strncasecmp(name, kBackendPrefix.data(), kBackendPrefix.size()) == 0) {
    const std::string_view rest(name + kBackendPrefix.size());
    const std::string type(rest.substr(0, rest.find('.')));
    return backend_info(type.c_str()) != nullptr;
  }
  const std::string_view whole(name);
  const std::string overlay(whole.substr(0, whole.find('.')));
  return overlay_find(overlay.c_str()) != nullptr;
}

// Opens the name in the first directory of the search path that holds it. The name is joined
// to each directory, so that libltdl tries its suffixes there and nowhere else.
lt_dlhandle open_in_search_path(const char *name) {
  const char *path = lt_dlgetsearchpath();
  std::string_view dirs(path != nullptr ? path : "");
  std::string error = kNotFound;
  while (!dirs.empty()) {
    const std::size_t end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (lt_dlhandle lib = lt_dlopenext(candidate.c_str()); lib != nullptr) return lib;
    error = ltdl_error();
  }
  vds_log(VDS_LOG_ANY, kOpenFailed, name, error.c_str());
  return nullptr;
}

// The address of an entry point defined by the module's own object. lt_dlsym also finds the
// symbol in the libraries the module depends on, and the C library has an init_module of its
// own (the system call that loads kernel modules): an entry point that lies in another object
// is none.
void *own_symbol(lt_dlhandle lib, const char *symbol) {
  void *address = lt_dlsym(lib, symbol);
  const lt_dlinfo *info = lt_dlgetinfo(lib);
  Dl_info where;
  if (address == nullptr || info == nullptr || info->filename == nullptr ||
      dladdr(address, &where) == 0 || where.dli_fname == nullptr)
    return nullptr;
  struct stat module_file, symbol_file;
  if (stat(info->filename, &module_file) != 0 || stat(where.dli_fname, &symbol_file) != 0)
    return nullptr;
  const bool same = module_file.st_dev == symbol_file.st_dev &&
                    module_file.st_ino == symbol_file.st_ino;
  return same ? address : nullptr;
}

ModuleRecord *new_record(const char *name, lt_dlhandle lib) {
  const std::size_t length = std::strlen(name);
  auto *module = static_cast<ModuleRecord *>(ch_malloc(sizeof(ModuleRecord) + length + 1));
  module->next = nullptr;
  module->lib = lib;
  module->name = reinterpret_cast<char *>(module + 1);
  std::memcpy(module->name, name, length + 1);
  return module;
}

// Closes the module's handle and frees its record.
void discard(ModuleRecord *module) {
  lt_dlclose(module->lib);
  ch_free(module);
}

// Takes the module out of the list when it is there, runs its term_module and closes it.
void unload(ModuleRecord *module) {
  for (ModuleRecord **link = &module_list; *link != nullptr; link = &(*link)->next) {
    if (*link == module) {
      *link = module->next;
      break;
    }
  }
  if (auto *term = reinterpret_cast<ModuleTermFunc *>(own_symbol(module->lib, "term_module")))
    term();
  discard(module);
}

}  // namespace

ModuleRecord *module_list = nullptr;

const ModuleRegistration module_regtable[] = {
    {"null", load_null_module},
    {nullptr, nullptr},
};

int module_init(void) {
  if (lt_dlinit() != 0) {
    vds_log(VDS_LOG_ANY, kInitLtdlFailed, ltdl_error());
    return -1;
  }
  return module_path(VDS_MODULE_DEFAULT_PATH);
}

int module_kill(void) {
  while (module_list != nullptr) unload(module_list);
  if (lt_dlexit() != 0) {
    vds_log(VDS_LOG_ANY, kExitFailed, ltdl_error());
    return -1;
  }
  return 0;
}

int module_path(const char *path) { return lt_dlsetsearchpath(path); }

ModuleRecord *module_handle(const char *name) {
  for (ModuleRecord *module = module_list; module != nullptr; module = module->next)
    if (std::strcmp(module->name, name) == 0) return module;
  return nullptr;
}

int module_unload(const char *name) {
  ModuleRecord *module = module_handle(name);
  if (module == nullptr) return -1;
  unload(module);
  return 0;
}

void *module_resolve(const ModuleRecord *module, const char *symbol) {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return lt_dlsym(module->lib, symbol);
}

int module_load(const char *name, int argc, char *argv[]) {
  if (module_handle(name) != nullptr) {
    vds_log(VDS_LOG_ANY, kAlreadyLoaded, name);
    return -1;
  }
  if (is_builtin(name)) {
    vds_log(VDS_LOG_CONFIG, kAlreadyPresent, name);
    return 0;
  }
  // A module is looked up in the module path only: no absolute names, none relative to the
  // working directory, none that climb out of a search directory.
  if (std::strchr(name, '/') != nullptr) {
    vds_log(VDS_LOG_ANY, kNameWithPath, name);
    return -1;
  }
  lt_dlhandle lib = open_in_search_path(name);
  if (lib == nullptr) return -1;
  ModuleRecord *module = new_record(name, lib);

  vds_log(VDS_LOG_CONFIG, kLoaded, name);
  auto *init = reinterpret_cast<ModuleInitFunc *>(own_symbol(lib, "init_module"));
  if (init == nullptr) {
    vds_log(VDS_LOG_CONFIG, kNoInit, name);
    discard(module);
    return -1;
  }
  const int type = init(argc, argv);
  if (type == -1) {
    vds_log(VDS_LOG_CONFIG, kInitFailed, name);
    discard(module);
    return -1;
  }
  if (type < 0 || type >= registration_types()) {
    vds_log(VDS_LOG_CONFIG, kUnknownType, name, type);
    unload(module);
    return -1;
  }
  const ModuleRegistration &row = module_regtable[type];
  if (const int rc = row.handler(module, name); rc != 0) {
    vds_log(VDS_LOG_CONFIG, kNotRegistered, name, row.type);
    unload(module);
    return rc;
  }
  module->next = module_list;
  module_list = module;
  vds_log(VDS_LOG_CONFIG, kRegistered, name, row.type);
  return 0;
}
