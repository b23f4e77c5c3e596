// The empty value (length 0, empty text). Defined in base/globals.cpp.
#pragma once

#include "vds/ber.h"

extern const struct berval vds_empty_bv;
