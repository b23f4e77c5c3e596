// The records the whole configuration system shares: the directive context every handler
// receives, with its reply.
//
// The configuration part (config/) owns the directive engine, the file reader and the
// configuration database.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct AttributeDescription;
struct BackendDB;
struct BackendType;
struct ConfigContext;
struct Entry;
struct Operation;

// A directive handler: 0, or non-zero (CONFIG_ERROR or 1) after writing reply.msg.
typedef int ConfigHandler(ConfigContext *c);

inline constexpr int CONFIG_ERROR = static_cast<int>(0xdead0000u);
inline constexpr int CONFIG_UNKNOWN = -1026;  // a directive the table does not know

// What the handler is asked to do (op).
inline constexpr int CONFIG_OP_ENTRY_ADD = 0;  // value of a cn=config entry
inline constexpr int CONFIG_OP_DELETE = 1;
inline constexpr int CONFIG_OP_EMIT = 0x2000;
inline constexpr int CONFIG_OP_ADD = 0x4000;   // directive from the configuration file

inline constexpr int CONFIG_LOG_PREFIX_SIZE = 1052;
inline constexpr int CONFIG_REPLY_SIZE = 256;

// The result of a directive: its code and message (empty: none).
struct ConfigReply {
  int err;
  char msg[CONFIG_REPLY_SIZE];
};

// The argument record of the engine and of every handler; the caller owns it.
struct ConfigContext {
  int argc;                  // words in argv, the keyword included
  char **argv;               // argv[0] the keyword or attribute name; ended by NULL
  int argv_size;
  char *line;                // the directive text as read, or the attribute value (not owned)
  char *work_line;           // the tokenised copy argv points into (owned)
  const char *file_name;
  int line_no;
  char log_prefix[CONFIG_LOG_PREFIX_SIZE];
  ConfigReply reply;
  int depth;
  int value_index;           // {N} of an ordered value, -1 for none
  union {
    int value_int;
    unsigned value_uint;
    std::int64_t value_long;
    std::uint64_t value_ulong;
    ber_len_t value_ber_len;
    char *value_string;
    berval value_bv;
    struct {
      berval value_dn;
      berval value_ndn;
    };
    AttributeDescription *value_ad;
  };
  BervalArray emit_vals;
  BervalArray emit_nvals;
  int op;
  int handler_code;
  Operation *operation;
  BackendDB *be;
  BackendType *backend_type;
  Entry *entry;
  void *private_data;
  ConfigHandler *cleanup;
  int table_kind;
};
