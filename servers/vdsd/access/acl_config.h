// The access directive as the configuration engine applies it, and the configuration
// database's built-in access rule.
//
// Part of access/. Includes the configuration engine's records.
#pragma once

#include "base/config.h"

struct AccessRule;
struct BackendDB;

// The configuration database's built-in rule ("to * by * none"): in force whenever that
// database has no rule of its own.
extern AccessRule *config_default_acl;

// The "access" directive (handler code CFG_ACL of config_generic): parse inserts a rule at
// value_index (-1 appends), emit gives one "{n}text" value per rule, delete frees one rule or
// (value_index -1) all. 0, or 1.
int config_acl(ConfigContext *c);

// Parses the built-in rule when the configuration database opens; it stays in force when the
// database has no rules. 0, or 1 when it cannot be parsed.
int config_default_acl_open(BackendDB *be);
// Frees the built-in rule when the configuration database closes.
void config_default_acl_close(BackendDB *be);
