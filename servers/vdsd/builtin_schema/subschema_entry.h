// The subschema subentry that publishes the schema (the DN the frontend database gives), built
// for each request that reads or compares it.
#pragma once

struct Entry;

// A new entry (the caller's; entry_free) with the subschema's classes, naming value, the start
// time as its timestamps and the descriptions of every listed syntax, rule, rule use, type,
// class and content rule, in that order: 0, or 80 with the text set and no entry.
int schema_info(Entry **entry, const char **text);
