// Start-up and teardown of the schema: the built-in tables are registered in order, then the
// built-in operational schema is loaded; at shutdown every registry is emptied.
#include <cstdio>

#include "builtin_schema/builtin_schema.h"
#include "schema/attribute_description.h"
#include "schema/content_rule.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "vds/threads.h"
#include "vds/util.h"

int schema_init_done = 0;

int vds_schema_init(void) {
  BER_ASSERT(schema_init_done == 0);

  for (const SyntaxDefinition *def = builtin_syntaxes; def->sd_desc != nullptr; ++def) {
    if (register_syntax(def) != 0) {
      std::fprintf(stderr, "vds_schema_init: Error registering syntax %s\n", def->sd_desc);
      return LDAP_OTHER;
    }
  }

  for (const MatchingRuleDefinition *def = builtin_matching_rules; def->mrd_desc != nullptr;
       ++def) {
    if (def->mrd_usage == 0 && def->mrd_compat_syntaxes == nullptr) {
      std::fprintf(stderr, "vds_schema_init: Ignoring unusable matching rule %s\n", def->mrd_desc);
      continue;
    }
    if (register_matching_rule(def) != 0) {
      std::fprintf(stderr, "vds_schema_init: Error registering matching rule %s\n", def->mrd_desc);
      return LDAP_OTHER;
    }
  }

  const int rc = vds_schema_load();
  schema_init_done = 1;
  return rc;
}

void schema_destroy(void) {
  oidm_destroy();
  // Content rules point at classes and types, so they go before them.
  cr_destroy();
  oc_destroy();
  at_destroy();
  mr_destroy();
  mru_destroy();
  syn_destroy();

  if (schema_init_done != 0) {
    ldap_pvt_thread_mutex_destroy(&ad_index_mutex);
    ldap_pvt_thread_mutex_destroy(&ad_undef_mutex);
    ldap_pvt_thread_mutex_destroy(&oc_undef_mutex);
  }
}
