// Loading the configuration at start-up: the configuration database is created first, then the
// configuration directory or file is read, every directive taking effect as it is read; and the
// registration of the configuration schema, the own-URL test and the release at shutdown.
#pragma once

#include "base/config.h"
#include "vds/ldap.h"

// Default locations of the configuration.
inline constexpr char VDS_CONFIG_DIR[] = "/usr/local/etc/valdrine/vdsd.d";
inline constexpr char VDS_CONFIG_FILE[] = "/usr/local/etc/valdrine/vdsd.conf";

// Loads the configuration from the file (-f) or the directory (-F), NULL for either default:
// 0; 1 for a failure of the directory, the file or a directive (logged); 80 when the serverID
// list names URLs of which none is this server's (server mode). Called once at start-up, after
// the backend types and the frontend database are initialised.
int read_config(const char *fname, const char *dir);

// The configuration directory's path once its store is set up (empty before).
extern berval config_dir_path;

// Sets up the directory store of the configuration database and, with readit, reads it: 0
// (also when there is no directory or no store type), 32 when it holds no configuration, else
// the failure.
int config_setup_ldif(BackendDB *be, const char *dir, int readit);
// Releases the directory store (its shared suffixes and root DN stay the configuration
// database's).
struct ConfigBackendInfo;
void config_store_destroy(ConfigBackendInfo *cbi);

// Registers a table's attribute types and its classes and indexes the classes by name: 0 or
// the first registration failure.
int config_register_schema(ConfigTable *table, ConfigOc *ocs);
// The order of the class index: shorter names first, then the bytes.
int CfOc_cmp(const void *a, const void *b);
// The registered class row of that name, or NULL.
ConfigOc *config_find_oc(const berval *name);

// The URLs of this server's listeners, NULL-terminated, which the program entry sets once the
// listeners are open, before the configuration is read; none: no URL names this server.
extern const char *const *config_listener_urls;
// The listener URL this URL names (one of this server's own), or NULL.
const char *config_check_my_url(const char *url, URLDesc *lud);

// Frees the global configuration state (at shutdown).
void config_destroy(void);
