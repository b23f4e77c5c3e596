// Search limits: the rules that give particular requesters other limits than a database's
// default set, the text of the limits directive (parsed and written back), the choice of the
// rule for an operation, and the check that turns a search's requested time and size limits,
// and its paged-results request, into the limits the database enforces.
//
// Part of frontend/. Includes core's limit set; the records of operations, replies, databases
// and the schema are named only.
#pragma once

#include <regex.h>

#include <cstdint>

#include "core/limit_set.h"
#include "vds/ber.h"

struct AttributeDescription;
struct BackendDB;
struct ObjectClass;
struct Operation;
struct Reply;

// Styles (bits 0-3 of lr_flags).
inline constexpr std::uint32_t VDS_LIMITS_UNDEFINED = 0x0;  // becomes EXACT when added
inline constexpr std::uint32_t VDS_LIMITS_EXACT = 0x1;
inline constexpr std::uint32_t VDS_LIMITS_ONE = 0x2;
inline constexpr std::uint32_t VDS_LIMITS_SUBTREE = 0x3;
inline constexpr std::uint32_t VDS_LIMITS_CHILDREN = 0x4;
inline constexpr std::uint32_t VDS_LIMITS_REGEX = 0x5;
inline constexpr std::uint32_t VDS_LIMITS_ANONYMOUS = 0x6;
inline constexpr std::uint32_t VDS_LIMITS_USERS = 0x7;
inline constexpr std::uint32_t VDS_LIMITS_ANY = 0x8;
inline constexpr std::uint32_t VDS_LIMITS_MASK = 0x0f;
// Types (bits 4-7): the requester's own DN, membership of a group, the operation's target DN.
inline constexpr std::uint32_t VDS_LIMITS_TYPE_DN = 0x00;
inline constexpr std::uint32_t VDS_LIMITS_TYPE_GROUP = 0x10;
inline constexpr std::uint32_t VDS_LIMITS_TYPE_THIS = 0x20;
inline constexpr std::uint32_t VDS_LIMITS_TYPE_MASK = 0xf0;

// Which parts limits_unparse_one writes.
inline constexpr int VDS_LIMIT_TIME = 1;
inline constexpr int VDS_LIMIT_SIZE = 2;

// One rule of a database's be_limits array, which is NULL-terminated and in configuration
// order. The database owns its rules.
struct LimitsRule {
  std::uint32_t lr_flags;              // style | type
  regex_t lr_regex;                    // compiled pattern, REGEX style only
  berval lr_pattern;                   // normalized DN, expression text, group DN, or empty
  ObjectClass *lr_group_oc;            // groups only
  AttributeDescription *lr_group_ad;   // groups only
  LimitSet lr_limits;
};

// The limits directive: who-part, then limit words (argv[0] is the keyword). 0; -1 for a bad
// who-part, missing arguments or a rule that cannot be added; 1 for an unreadable limit word.
// Logs its own messages with the file name and line.
int limits_parse(BackendDB *be, const char *fname, int lineno, int argc, char **argv);
// Applies one limit word ("size.soft=10", "time=unlimited", ...) to the set: 0, or 1 for a word
// it cannot read. A word beginning with neither "time" nor "size" is ignored (0).
int limits_parse_one(const char *arg, LimitSet *limit);
// Appends a rule (the pattern is normalized or compiled as its style needs): 0 or -1.
int limits_add(BackendDB *be, std::uint32_t flags, const char *pattern, ObjectClass *group_oc,
               AttributeDescription *group_ad, LimitSet *limit);

// The limits that apply to the operation's requester on its database: 0, *limit set.
int limits_get(Operation *op, LimitSet **limit);
// Applies the limits to a search: 0 when it may go on; -1 when a refusal has been sent.
int limits_check(Operation *op, Reply *rs);

// The rule as directive text into the caller's buffer (bv->bv_val, size bytes): 0 with the
// length set, or -1 when it does not fit or no buffer is given.
int limits_unparse(LimitsRule *lr, berval *bv, ber_len_t size);
// The parts of the set (VDS_LIMIT_TIME, VDS_LIMIT_SIZE or both) written at bv->bv_val with
// `size` bytes of room: 0 with the length set when anything was written, or -1.
int limits_unparse_one(LimitSet *limit, int which, berval *bv, ber_len_t size);

// Release one rule, or a whole NULL-terminated array of them (none is accepted).
void limits_free_one(LimitsRule *lr);
void limits_destroy(LimitsRule **lr);
