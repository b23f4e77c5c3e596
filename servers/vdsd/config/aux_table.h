// Key=value records (the outgoing bind settings and the replication consumer's settings are
// written so): one word read into a record's field by its key, and the record written back;
// and the splitting of a text into a list of strings.
#pragma once

#include <cstdint>

#include "base/config.h"
#include "config/verb_mask.h"

struct CfAuxTable;
// A custom field: parses the value into the field (direction 0), or writes the field's text
// into *out, a new text of any length the caller frees (direction 1; an empty text drops the
// key). 0 on success.
typedef int CfAuxTableFunc(berval *value, void *field, const CfAuxTable *row, const char *verb,
                           int direction);

// One key of a key=value record; tables end with a row whose key is empty.
struct CfAuxTable {
  berval key;               // ends with "="
  std::uint32_t offset;     // of the field in the record
  char type;                // b s i u I U x
  unsigned char quote;      // written back between double quotes
  const void *aux;          // b: normaliser; i: VerbMask table; x: CfAuxTableFunc
};

// The normaliser a "b" row may name (the matching-rule normaliser signature).
typedef int CfAuxNormalizer(unsigned usage, void *syntax, void *mr, berval *in, berval *out,
                            void *ctx);

// Reads one key=value word into the record: 0, CONFIG_UNKNOWN for a word with no known key
// (nothing logged), or the failure after logging "invalid %s value %s".
int vds_cf_aux_table_parse(const char *word, void *dst, const CfAuxTable *table,
                           const char *verb);
// Writes every set field as " key=value" into a new text in *out: 0.
int vds_cf_aux_table_unparse(void *src, berval *out, const CfAuxTable *table);

// Appends a copy of every non-empty piece of the text to the NULL-terminated list (created
// when empty): the list.
char **vds_str2clist(char ***list, const char *text, const char *separators);
