// Loading the configuration at start-up, the registration of configuration schemas, the class
// index, finding a node of the tree, the own-URL test and the release at shutdown.
#include "config/config_load.h"
#include "config/sasl_directives.h"
#include "config/schema_module_directives.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "base/sasl_settings.h"
#include "config/config_backend.h"
#include "config/config_tree.h"
#include "config/file_reader.h"
#include "config/global_table.h"
#include "config/log_levels.h"
#include "config/runtime_settings.h"
#include "core/backend.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "schema/object_class.h"
#include "vds/util.h"

berval config_dir_path = {0, nullptr};
const char *const *config_listener_urls = nullptr;

namespace {

// The class rows of every registered table, by name.
AvlNode *config_oc_tree = nullptr;

constexpr char kDefaultSchemaDN[] = "cn=Subschema";
// The loopback host name of the own-URL test.
constexpr char kLoopbackHost[] = "localhost";

// Tool modes in which a named directory must hold a configuration, as in server mode.
constexpr int kToolReadsMainDatabaseOnly = 0x200;
constexpr int kToolReadOnly = 0x400;

// Since read_config calls this after the configuration has been read, a schema DN set there wins
// and the default fills only an empty slot. ber_str2bv with both zeros measures the constant
// without copying it; dnPrettyNormal then fills both forms, which config_destroy frees.
void set_default_schema_dn() {
  if (frontendDB->be_schema_dn.bv_val != nullptr) return;
  berval in;
  ber_str2bv(kDefaultSchemaDN, 0, 0, &in);
  const int rc =
      dnPrettyNormal(nullptr, &in, &frontendDB->be_schema_dn, &frontendDB->be_schema_ndn,
                     nullptr);
  if (rc != LDAP_SUCCESS)
    vds_log(VDS_LOG_ANY, "read_config: unable to normalize default schema DN \"%s\"\n",
            kDefaultSchemaDN);
  BER_ASSERT(rc == LDAP_SUCCESS);
}

}  // namespace

int read_config(const char *fname, const char *dir) {
  BackendDB *be = backend_db_init("config", nullptr, 0, nullptr);
  if (be == nullptr) return 1;
  be->be_default_access = 0;  // none: only the root DN reaches the tree
  auto *cbi = static_cast<ConfigBackendInfo *>(be->be_private);

  // A file given alone skips the directory altogether. A directory alone, or neither argument,
  // reads the directory; both together set up the directory store without asking for it to be
  // read.
  if (dir != nullptr || fname == nullptr) {
    const char *path = dir;
    if (dir != nullptr) {
      struct stat st;
      if (stat(dir, &st) != 0) {
        vds_log(VDS_LOG_ANY, "invalid config directory %s, error %d\n", dir, errno);
        return 1;
      }
    } else {
      path = VDS_CONFIG_DIR;
    }
    const int rc = config_setup_ldif(be, path, fname == nullptr);
    // LDAP_NO_SUCH_OBJECT means the directory holds no configuration. That ends the load only when
    // a directory was named without a file and the mode is one of those tested below.
    if (rc != 0 && rc != LDAP_NO_SUCH_OBJECT) return 1;
    if (rc == LDAP_NO_SUCH_OBJECT && dir != nullptr && fname == nullptr) {
      if ((vdsMode & (VDS_SERVER_MODE | kToolReadsMainDatabaseOnly | kToolReadOnly)) != 0)
        return 1;
      // In the remaining modes an empty named directory counts as read, which keeps the default
      // file from being loaded in its place.
      cbi->cbi_read_from_dir = 1;
      cbi->cbi_use_dir = 1;
    }
  }

  int rc = 0;
  if (!cbi->cbi_read_from_dir) {
    const char *file = fname != nullptr ? fname : VDS_CONFIG_FILE;
    rc = read_config_file(file, 0, nullptr, config_global_table);
    // The root file node owns its name, so the old string is freed and a copy of the path takes
    // its place; fname stays the caller's.
    if (rc == 0 && cbi->cbi_root_file != nullptr) {
      ch_free(cbi->cbi_root_file->cf_name.bv_val);
      ber_str2bv(file, 0, 1, &cbi->cbi_root_file->cf_name);
    }
  }
  if (rc != 0) return rc;

  set_default_schema_dn();
  // A URL in the first serverID row means the servers are told apart by URL, so by now one of them
  // must have matched and set server_id_self.
  if ((vdsMode & VDS_SERVER_MODE) != 0 && server_id_list != nullptr &&
      server_id_list->si_url.bv_len != 0 && server_id_self == nullptr) {
    vds_log(VDS_LOG_ANY,
            "read_config: no serverID / URL match found. Check vdsd -h arguments.\n");
    return LDAP_OTHER;
  }
  return 0;
}

int CfOc_cmp(const void *a, const void *b) {
  const berval *x = static_cast<const ConfigOc *>(a)->co_name;
  const berval *y = static_cast<const ConfigOc *>(b)->co_name;
  // Lengths are compared first, so memcmp only sees names of equal size. The bytes decide after
  // that, which makes the match case-sensitive. Insertion and lookup have to share this function,
  // or the search would not follow the order the tree was built in.
  if (x->bv_len != y->bv_len) return x->bv_len < y->bv_len ? -1 : 1;
  const int rc = std::memcmp(x->bv_val, y->bv_val, x->bv_len);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

ConfigOc *config_find_oc(const berval *name) {
  // CfOc_cmp reads nothing but co_name, so a row on the stack with that one field set is enough as
  // the search key.
  ConfigOc key{};
  key.co_name = name;
  return static_cast<ConfigOc *>(avl_find(config_oc_tree, &key, CfOc_cmp));
}

int init_config_attrs(ConfigTable *table) {
  for (ConfigTable *ct = table; ct->ct_name != nullptr; ++ct) {
    if (ct->ct_attribute == nullptr) continue;
    const int rc = register_at(ct->ct_attribute, &ct->ct_ad, 1);
    if (rc != 0) {
      std::fprintf(stderr, "init_config_attrs: register_at failed\n");
      return rc;
    }
  }
  return 0;
}

int init_config_ocs(ConfigOc *ocs) {
  for (ConfigOc *oc = ocs; oc->co_text != nullptr; ++oc) {
    const int rc = register_oc(oc->co_text, &oc->co_class, 1);
    if (rc != 0) {
      std::fprintf(stderr, "init_config_ocs: register_oc failed\n");
      return rc;
    }
  }
  return 0;
}

int config_register_schema(ConfigTable *table, ConfigOc *ocs) {
  // Attribute types go in before the classes, because a class definition names the attributes it
  // requires or allows.
  int rc = init_config_attrs(table);
  if (rc != 0) return rc;
  rc = init_config_ocs(ocs);
  if (rc != 0) return rc;
  for (ConfigOc *oc = ocs; oc->co_text != nullptr; ++oc) {
    if (oc->co_class == nullptr) continue;
    // The name is borrowed from the registered class and the tree keeps the address of the row
    // itself, so the caller's array has to outlive the index.
    oc->co_name = &oc->co_class->soc_cname;
    if (oc->co_table == nullptr) oc->co_table = table;
    avl_insert(&config_oc_tree, oc, CfOc_cmp, avl_dup_error);
  }
  return 0;
}

// Returns an exact match only. On a miss, deepest holds the lowest ancestor that was found, or
// null when the tree is empty or the DN lies outside it. The DN must be normalised, as its bytes
// are compared with e_nname.
ConfigEntryInfo *config_find_base(ConfigEntryInfo *root, const berval *dn,
                                  ConfigEntryInfo **deepest) {
  if (deepest != nullptr) *deepest = nullptr;
  if (root == nullptr || root->cei_entry == nullptr) return nullptr;
  if (deepest != nullptr) *deepest = root;
  const berval *rn = &root->cei_entry->e_nname;
  if (dn->bv_len == rn->bv_len && std::memcmp(dn->bv_val, rn->bv_val, dn->bv_len) == 0)
    return root;
  // The DN must end with ",<root>"; then one RDN more from the right at each level.
  if (dn->bv_len <= rn->bv_len + 1) return nullptr;
  // With the root cn=config (9 bytes) and olcDatabase={1}mdb,cn=config (28 bytes), tail is 19:
  // byte 18 must be the comma and the root's name starts at byte 19. The comma test keeps
  // o=xcn=config from passing as a descendant.
  const ber_len_t tail = dn->bv_len - rn->bv_len;
  if (dn->bv_val[tail - 1] != ',' || std::memcmp(dn->bv_val + tail, rn->bv_val, rn->bv_len) != 0)
    return nullptr;
  ConfigEntryInfo *node = root;
  ber_len_t start = tail - 1;  // the comma before the part matched so far
  for (;;) {
    // The next RDN to the left begins after the previous unescaped comma.
    ber_len_t begin = start;
    // A comma after a backslash belongs to a value and does not end an RDN. The test on begin < 2
    // keeps the look-back from reading before the first byte.
    while (begin > 0 && !(dn->bv_val[begin - 1] == ',' &&
                          (begin < 2 || dn->bv_val[begin - 2] != '\\')))
      --begin;
    // The compared part runs from this RDN to the end of the DN, because each node stores its full
    // name.
    const ber_len_t len = dn->bv_len - begin;
    ConfigEntryInfo *child = node->cei_children;
    for (; child != nullptr; child = child->cei_sibling) {
      const berval *cn = &child->cei_entry->e_nname;
      if (cn->bv_len == len && std::memcmp(cn->bv_val, dn->bv_val + begin, len) == 0) break;
    }
    if (child == nullptr) return nullptr;
    if (deepest != nullptr) *deepest = child;
    if (begin == 0) return child;
    node = child;
    start = begin - 1;
  }
}

const char *config_check_my_url(const char *url, URLDesc *lud) {
  if (config_listener_urls == nullptr) return nullptr;
  for (const char *const *l = config_listener_urls; *l != nullptr; ++l)
    if (strcasecmp(*l, url) == 0) return *l;

  // A host that does not begin with localhost has to equal this machine's host name before any
  // listener is tried. An absent or empty host passes.
  if (lud->lud_host != nullptr && lud->lud_host[0] != '\0' &&
      strncasecmp(lud->lud_host, kLoopbackHost, sizeof kLoopbackHost - 1) != 0) {
    // The buffer starts zeroed and gethostname is told one byte less, so a name that is cut short
    // still ends in a null byte.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || strcasecmp(lud->lud_host, host) != 0)
      return nullptr;
  }
  for (const char *const *l = config_listener_urls; *l != nullptr; ++l) {
    URLDesc *mine = nullptr;
    if (ldap_url_parse(*l, &mine) != LDAP_URL_SUCCESS) continue;
    const bool same_scheme = strcasecmp(mine->lud_scheme, lud->lud_scheme) == 0;
    const bool same_port = mine->lud_port == lud->lud_port;
    // A missing host on either side matches any host, so only scheme and port decide then.
    const bool no_host = mine->lud_host == nullptr || mine->lud_host[0] == '\0' ||
                         lud->lud_host == nullptr || lud->lud_host[0] == '\0';
    const bool same_host = no_host || strcasecmp(mine->lud_host, lud->lud_host) == 0;
    ldap_free_urldesc(mine);
    if (same_scheme && same_port && same_host) return *l;
  }
  return nullptr;
}

void config_destroy(void) {
  if (frontendDB != nullptr) {
    ch_free(frontendDB->be_schema_dn.bv_val);
    ch_free(frontendDB->be_schema_ndn.bv_val);
    BER_BVZERO(&frontendDB->be_schema_dn);
    BER_BVZERO(&frontendDB->be_schema_ndn);
  }
  config_reader_destroy();
  ch_free(vdsd_pid_file);
  ch_free(vdsd_args_file);
  vdsd_pid_file = nullptr;
  vdsd_args_file = nullptr;
  if (default_passwd_hash != nullptr) {
    for (char **h = default_passwd_hash; *h != nullptr; ++h) ch_free(*h);
    ch_free(default_passwd_hash);
    default_passwd_hash = nullptr;
  }
  ch_free(default_search_base.bv_val);
  ch_free(default_search_nbase.bv_val);
  BER_BVZERO(&default_search_base);
  BER_BVZERO(&default_search_nbase);
  ber_bvarray_free(default_referral);
  default_referral = nullptr;
  for (char **s : {&sasl_host, &global_realm, &vds_sasl_auxprops}) {
    ch_free(*s);
    *s = nullptr;
  }
  config_runtime_destroy();
  config_sasl_destroy();
  schema_module_directives_destroy();
  // With no free function avl_free releases just the tree nodes; the rows belong to the tables
  // that registered them.
  avl_free(config_oc_tree, nullptr);
  config_oc_tree = nullptr;
}
