// File nodes of the configuration tree.
#include "config/config_file.h"

#include "memory/memory.h"

// Allocates and frees the nodes of the file tree and holds the pointer to the current one.
ConfigFile *current_cfile = nullptr;

ConfigFile *cfb_new_cffile(const char *name) {
  auto *cf = static_cast<ConfigFile *>(ch_calloc(1, sizeof(ConfigFile)));
  if (name != nullptr) ber_str2bv(name, 0, 1, &cf->cf_name);
  return cf;
}

// Siblings are freed in the loop and children by recursion, so stack depth follows include
// nesting.
void cfb_free_cffile(ConfigFile *cf) {
  while (cf != nullptr) {
    ConfigFile *next = cf->cf_next;
    cfb_free_cffile(cf->cf_children);
    ch_free(cf->cf_name.bv_val);
    ber_bvarray_free(cf->cf_dse_files);
    ch_free(cf);
    cf = next;
  }
}
