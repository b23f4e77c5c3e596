// Adding configuration entries: the class list of an entry, the add hooks of the configuration
// classes, the {N} naming check, the check and apply passes that replay an entry's values
// through the directive handlers, the online start of a new database or overlay, the undo of a
// failed add, and the LDAP add.
#pragma once

#include "base/config.h"
#include "config/config_tree.h"

struct Attribute;
struct Modification;

// The add hooks of config_oc_table's classes: 0 accepted, 6 accepted without replaying the
// values, 19 not this class's entry.
ConfigOcAddHook cfAddSchema;
ConfigOcAddHook cfAddDatabase;
ConfigOcAddHook cfAddBackend;
ConfigOcAddHook cfAddModule;
ConfigOcAddHook cfAddOverlay;
ConfigOcAddHook cfAddInclude;

// The class rows of the objectClass values and their superclasses, most specific first (a
// kind-7 row in front), in a new array (ch_free) with the count in *nocs.
ConfigOc **count_ocs(Attribute *oc_at, int *nocs);
// The first row of the class list's tables whose description is ad; c->table_kind becomes its
// class's kind. NULL when no table has it.
ConfigTable *config_find_table(ConfigOc **colst, int nocs, AttributeDescription *ad,
                               ConfigContext *c);
// Reorders the entry's attributes by the classes' required, then allowed types.
void sort_attrs(Entry *e, ConfigOc **colst, int nocs);
// Parses every value of the attribute (is_attr set) or the change without applying it: 0 or
// the first failure (19), or the ordered sort's failure.
int check_vals(ConfigTable *ct, ConfigContext *c, void *attr_or_mod, int is_attr);
// The {N} check of the entry's RDN against its siblings below parent, renaming the entry in
// place when its index must change: 0 or 64 (or the rename's failure). *renumber is set when
// the index is in use; *index gets the index.
int check_name_index(ConfigEntryInfo *parent, int kind, Entry *e, Reply *rs, int *renumber,
                     int *index);
// Replays the entry through the configuration and links a node for it: an LDAP result code;
// 6 for the existing cn=schema entry. With an operation the requester's access is checked;
// without one (reading the directory, the tools) the values are only replayed.
int config_add_internal(ConfigBackendInfo *cbi, Entry *e, ConfigContext *c, Reply *rs,
                        int *renumber, Operation *op);
// The configuration database's add slot: sends the result and returns it.
int config_back_add(Operation *op, Reply *rs);

// Pauses the worker pool for a change of the configuration and resumes it when it leaves
// scope; a thread that is not one of the pool's (start-up, a tool) pauses nothing.
class ConfigPoolPause {
 public:
  ConfigPoolPause();
  ~ConfigPoolPause();
  ConfigPoolPause(const ConfigPoolPause &) = delete;
  ConfigPoolPause &operator=(const ConfigPoolPause &) = delete;

 private:
  bool paused_;
};

// Sends the result of a change with its text and returns the code; with graduate the
// operation's CSN is released too.
int config_send_change(Operation *op, Reply *rs, bool graduate, int rc, const char *text);
// The node of the request DN, or NULL after sending 32 with the nearest ancestor as matched DN.
ConfigEntryInfo *config_request_node(Operation *op, Reply *rs);

// Runs one change through the directory store's slot with the store's root DN as requester
// and a callback chain that discards the result, restoring the operation afterwards: the
// store's result code.
int config_store_change(Operation *op, OperationSlot *BackendType::*slot);
