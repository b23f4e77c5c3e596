// Times written as the operational attributes and the subschema entry show them.
#pragma once

#include <ctime>

#include "vds/ber.h"

// Writes the time in UTC as GeneralizedTime, "YYYYmmddHHMMSSZ" (15 characters and a NUL), into
// the buffer bv->bv_val of capacity bv->bv_len and stores the text's length there; 0 when the
// buffer holds 15 bytes or fewer.
void vds_timestamp(std::time_t *tm, struct berval *bv);
