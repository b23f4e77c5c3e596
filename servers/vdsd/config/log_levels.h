// The log levels: the run-time registry of level names and bits, their conversions both ways,
// and the "loglevel" directive.
#pragma once

#include <cstdio>

#include "base/config.h"
#include "config/verb_mask.h"

// The level names in force, built on first use.
extern VerbMask *log_level_names;
// The syslog mask as the "loglevel" directive last set it.
extern int config_log_mask;

int loglevel_init(void);
void loglevel_destroy(void);
// Adds a level whose mask may share bits with "Any" only: the append result.
int vds_loglevel_register(std::uint64_t mask, const char *name);
// Gives the name the lowest bit no level but "Any" uses: 0 with *level set, -1 when none is
// free, or the append result.
int vds_loglevel_get(const char *name, int *level);
// The level of a name: 0, or -1 for a name not registered.
int str2loglevel(const char *name, int *level);
// The name of the level that equals it exactly: 0 and the name (not copied), or 1.
int loglevel2bv(int level, berval *bv);
const char *loglevel2str(int level);
int loglevel2bvarray(int mask, BervalArray *out);
// Lists the installed levels (for -d ? and -s ?).
void loglevel_print(FILE *out);
// The handler of the "loglevel" row.
int config_loglevel(ConfigContext *c);
