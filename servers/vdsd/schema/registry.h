// Conventions every schema registry shares: the flag word, the registration result codes with
// their messages, and descriptor tests.
//
// The schema part (schema/) owns the registries of syntaxes, matching rules, attribute types,
// object classes, content rules and OID macros, with the value functions of the syntaxes and
// matching rules that need no DN or entry; builtin_schema/ holds the rest of the built-in
// schema. It includes the client library (descriptions, parsers and printers), base/ and
// memory/, and nothing above them.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag and usage words of the schema records and the match flags of value functions.
typedef std::uint64_t vds_mask_t;

// Results of every registering operation: 0 or one of these (messages: scherr2str).
enum : int {
  VDS_SCHERR_OUTOFMEM = 1,
  VDS_SCHERR_CLASS_NOT_FOUND = 2,
  VDS_SCHERR_CLASS_BAD_USAGE = 3,
  VDS_SCHERR_CLASS_BAD_SUP = 4,
  VDS_SCHERR_CLASS_DUP = 5,
  VDS_SCHERR_CLASS_INCONSISTENT = 6,
  VDS_SCHERR_ATTR_NOT_FOUND = 7,
  VDS_SCHERR_ATTR_BAD_MR = 8,
  VDS_SCHERR_ATTR_BAD_USAGE = 9,
  VDS_SCHERR_ATTR_BAD_SUP = 10,
  VDS_SCHERR_ATTR_INCOMPLETE = 11,
  VDS_SCHERR_ATTR_DUP = 12,
  VDS_SCHERR_ATTR_INCONSISTENT = 13,
  VDS_SCHERR_MR_NOT_FOUND = 14,
  VDS_SCHERR_MR_INCOMPLETE = 15,
  VDS_SCHERR_MR_DUP = 16,
  VDS_SCHERR_SYN_NOT_FOUND = 17,
  VDS_SCHERR_SYN_DUP = 18,
  VDS_SCHERR_SYN_SUP_NOT_FOUND = 19,
  VDS_SCHERR_SYN_SUBST_NOT_SPECIFIED = 20,
  VDS_SCHERR_SYN_SUBST_NOT_FOUND = 21,
  VDS_SCHERR_NO_NAME = 22,
  VDS_SCHERR_NOT_SUPPORTED = 23,
  VDS_SCHERR_BAD_DESCR = 24,
  VDS_SCHERR_OIDM = 25,
  VDS_SCHERR_CR_DUP = 26,
  VDS_SCHERR_CR_BAD_STRUCT = 27,
  VDS_SCHERR_CR_BAD_AUX = 28,
  VDS_SCHERR_CR_BAD_AT = 29,
  VDS_SCHERR_LAST = VDS_SCHERR_CR_BAD_AT,
};

// The message of a registration result; "Unknown error" outside 0 to 29.
const char *scherr2str(int code);

// Whether the text is a descriptor: an ASCII letter, then letters, digits and '-'.
bool vds_valid_descr(const char *text);

// The length of name when text equals it or continues after it with delim (case-sensitive
// comparison); 0 otherwise.
int dscompare(const char *name, const char *text, char delim);
