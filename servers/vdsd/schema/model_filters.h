// The data model's search filters as the authorisation-identity syntax uses them: parsed from
// the filter of an LDAP URL rule and printed back in normal form. The model defines them; they
// are declared here until the model's filter header exists.
#pragma once

#include "vds/ber.h"

struct Filter;

// The filter of a text, on the heap (filter_free); NULL when the text is no filter.
Filter *str2filter(const char *text);
// The filter's normalized text into out (heap).
void filter2bv(Filter *f, struct berval *out);
void filter_free(Filter *f);
