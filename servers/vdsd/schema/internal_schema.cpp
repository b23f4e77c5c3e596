// The internal schema record.
#include "schema/internal_schema.h"

InternalSchema vds_schema;
