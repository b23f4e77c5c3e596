// The schema definition directives: the configuration engine hands each attribute type, object
// class, content rule and syntax description to one of these handlers, which parse and register
// it. Each returns 0, or 1 with a one-line reply in the context (logged, and for a description
// that cannot be parsed at all, the grammar of its kind printed to standard error).
#pragma once

#include "schema/attribute_type.h"
#include "schema/content_rule.h"
#include "schema/object_class.h"
#include "schema/syntax.h"

struct ConfigContext;

// Register a configured type, class or syntax after prev (by the list rule when none), and a
// content rule at the end of its list; the new record goes to the out argument when given.
int parse_at(ConfigContext *c, AttributeType **sat, AttributeType *prev);
int parse_oc(ConfigContext *c, ObjectClass **soc, ObjectClass *prev);
int parse_cr(ConfigContext *c, ContentRule **scr);
int parse_syn(ConfigContext *c, Syntax **ssyn, Syntax *prev);
