// Entries as LDIF text: one content record (a "dn:" line and attribute lines) parsed into an
// entry with both DN forms and normalized values, and an entry written as such a record into
// the one process-wide output buffer. Splitting, joining, decoding and folding lines is the
// client library's; this decides what a record must hold and what is refused.
#pragma once

#include "model/entry.h"
#include "vds/ber.h"

// str2entry2(text, 1).
Entry *str2entry(char *s);
// Parses one entry record (up to its first empty line): a new pool entry with e_id NOID, or
// NULL after logging why the record was refused. The text is changed in place; the entry does
// not point into it. With grouping set, lines of one attribute type that are not adjacent are
// brought together first (without it, lines of a type must be adjacent to form one attribute).
// In tool mode every value must also pass its syntax and is replaced by its pretty form, and
// attribute types the schema does not define are refused; in server mode they are kept on the
// undefined type.
Entry *str2entry2(char *s, int grouping);

// entry2str_wrap(e, len, 76).
char *entry2str(Entry *e, int *len);
// Writes the entry as LDIF (a "dn:" line when it has a DN, then one line per value, base64
// where needed) folded at wrap columns (all one bits: never folded) into the shared buffer and
// returns its start; *len gets the length without the terminating NUL. The text stays valid
// until the next call; callers that may run beside other threads hold entry2str_mutex from the
// call until they are done with it.
char *entry2str_wrap(Entry *e, int *len, ber_len_t wrap);

// Frees the shared buffer; for entry_destroy.
void entry2str_buffer_free(void);
