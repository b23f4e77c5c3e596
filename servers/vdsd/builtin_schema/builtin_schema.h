// The built-in schema: the tables of the syntaxes and matching rules the server knows without
// configuration, their registration at start-up together with the built-in operational schema,
// and the teardown of the whole schema at shutdown.
#pragma once

#include "schema/matching_rule.h"
#include "schema/syntax.h"

// The built-in syntaxes and rules in registration order, each table ended by a row with an
// empty text. Every superior syntax and associated rule a row names comes earlier.
extern const SyntaxDefinition builtin_syntaxes[];
extern const MatchingRuleDefinition builtin_matching_rules[];

// 0 before the built-in schema is set up, 1 once vds_schema_init has run the load (whatever it
// returned), 2 after a successful vds_schema_check.
extern int schema_init_done;

// Registers the built-in syntaxes and rules, then loads the built-in operational schema: 0, 80
// when a row cannot be registered, or the load's result. Once per process.
int vds_schema_init(void);
// Frees every registry: OID macros, content rules, classes, types, rules, rule uses, syntaxes;
// then the description mutexes when the schema was set up.
void schema_destroy(void);
