// The configuration file reader: physical lines joined into directives, directives split into
// words, each directive logged (secrets masked) and applied through the global table or the
// open section's table before the next is read, and "include"; and the word splitting of
// cn=config attribute values, which are directive arguments too.
#pragma once

#include <cstdio>

#include "base/config.h"

// The deepest include nesting; a deeper include (an include cycle among them) is refused.
inline constexpr int CONFIG_MAX_INCLUDE_DEPTH = 16;

// Reads one file and applies each directive: 0 when its end was reached, 1 on the first failure.
// depth 0 and no parent for the main file; with a parent, the database and backend type open at
// the end of the file are handed back to it.
int read_config_file(const char *fname, int depth, ConfigContext *parent, ConfigTable *table);
// The handler of the "include" row.
int config_include(ConfigContext *c);

// Assembles the next directive (continuation lines joined) into the reader's buffer and points
// c->line at it: 1 when a directive was assembled (possibly empty), 0 at the end of the file.
// Physical lines of any length are read whole.
int fp_getline(FILE *fp, ConfigContext *c);
// Resets the reader's look-ahead for a new file and the line count.
void fp_getline_init(ConfigContext *c);
// Splits c->line into argv (a copy in work_line) and logs the directive: 0.
int config_fp_parse_line(ConfigContext *c);
// The next word of the file syntax from *cursor (quotes toggle, backslash escapes), NUL-ended in
// place; NULL at the end. Leaves *cursor after the word.
char *strtok_quote(char **cursor, const char *separators);

// The directive the reader is applying (for the backend types' directive slots), or NULL.
char *config_reader_line(void);
// Frees the reader's buffers (at shutdown).
void config_reader_destroy(void);

// Splits the cn=config value in c->line behind argv[0] = the row's attribute name and checks
// it without applying it: 0 or 19. The log prefix becomes "%s: value #%d".
int config_parse_vals(ConfigTable *ct, ConfigContext *c, int valx);
// The same, then applies it with op CONFIG_OP_ENTRY_ADD: the engine's result.
int config_parse_add(ConfigTable *ct, ConfigContext *c, int valx);
// Copies c->line into work_line and appends its words to argv after the argc words there.
void config_parse_ldif(ConfigContext *c);
// The next word of a cn=config value from *cursor (quoted words, no escapes), or NULL.
char *strtok_quote_ldif(char **cursor);
