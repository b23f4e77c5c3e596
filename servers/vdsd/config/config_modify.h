// Modifying configuration entries: the two-pass modify of a tree node's entry, which changes
// the running configuration through the directive handlers and rolls back when one fails.
#pragma once

#include "base/config.h"
#include "config/config_tree.h"

// Applies one value (the context's line, an {N} prefix taken as the value index) through the
// engine: 0 or 80.
int config_modify_add(ConfigTable *ct, ConfigContext *c, AttributeDescription *ad, int position);
// Applies the operation's change list to the node's entry and the running configuration: an
// LDAP result code, with the message in the context's reply (on success, a notice such as a
// change that needs a restart).
int config_modify_internal(ConfigEntryInfo *ce, Operation *op, Reply *rs, ConfigContext *c);
// The configuration database's modify slot: sends the result and returns it.
int config_back_modify(Operation *op, Reply *rs);
