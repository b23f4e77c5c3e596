// The whole schema part: the registries, the internal schema and the schema directives.
#pragma once

#include "schema/attribute_type.h"
#include "schema/content_rule.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "schema/registry.h"
#include "schema/schema_directives.h"
#include "schema/syntax.h"
