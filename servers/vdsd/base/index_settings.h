// Index key settings ("index_substr_*", "index_intlen"): the lengths of substring key slices
// and the step between any-slices of an assertion, and the length of integer keys with the
// number of decimal characters that length stands for. Defined in base/globals.cpp.
#pragma once

extern unsigned int index_substr_if_minlen;
extern unsigned int index_substr_if_maxlen;
extern unsigned int index_substr_any_len;
extern unsigned int index_substr_any_step;
extern unsigned int index_intlen;
extern unsigned int index_intlen_strlen;
