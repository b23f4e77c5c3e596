// Distinguished names: validation, the pretty and normalized forms, matching, and the byte
// helpers on DNs already in canonical form.
//
// Part of model/; see model/attribute_description.h for what the model may include.
#pragma once

#include "vds/ber.h"

// 1 when the normalized DN equals the normalized suffix or lies below it (the suffix ends the
// DN after a ","); an empty suffix is a suffix of every DN.
int dnIsSuffix(const berval *dn, const berval *suffix);
