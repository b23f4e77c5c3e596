// The records the whole configuration system shares: the directive row (ConfigTable) with its
// type word, the configuration class row (ConfigOc), the directive context every handler
// receives with its reply, and the directive engine that applies a row on every road (file
// line, configuration-directory value, LDAP change) and emits its value back.
//
// Part of base/, so that every floor that declares directives can name the records; the
// engine's functions declared here are the configuration floor's (config/engine.cpp), above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vds/ber.h"

struct AttributeDescription;
struct BackendDB;
struct BackendType;
struct ConfigContext;
struct ConfigEntryInfo;
struct Entry;
struct ObjectClass;
struct Operation;
struct Reply;

// A directive handler: 0, or non-zero (CONFIG_ERROR or 1) after writing reply.msg. In emit mode
// non-zero means that there is no value.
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
inline constexpr int CONFIG_ARGV_START = 513;  // first capacity of argv
inline constexpr int CONFIG_ARGV_STEP = 512;   // growth of argv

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

// ---- Directive rows ----------------------------------------------------------------------------

// The type word of a row: handler code, value type and flags.
inline constexpr std::uint32_t CT_CODE_MASK = 0xfff;
inline constexpr std::uint32_t CT_VALUE_MASK = 0xf000;
inline constexpr std::uint32_t CT_INT = 0x1000;
inline constexpr std::uint32_t CT_LONG = 0x2000;
inline constexpr std::uint32_t CT_BER_LEN = 0x3000;
inline constexpr std::uint32_t CT_ON_OFF = 0x4000;
inline constexpr std::uint32_t CT_STRING = 0x5000;
inline constexpr std::uint32_t CT_BERVAL = 0x6000;
inline constexpr std::uint32_t CT_DN = 0x7000;
inline constexpr std::uint32_t CT_UINT = 0x8000;
inline constexpr std::uint32_t CT_ATTR_DESC = 0x9000;
inline constexpr std::uint32_t CT_ULONG = 0xa000;
inline constexpr std::uint32_t CT_IGNORED = 0x80000;       // accepted and only logged
inline constexpr std::uint32_t CT_PRE_BACKEND = 0x100000;  // not inside a backend section
inline constexpr std::uint32_t CT_PRE_DATABASE = 0x200000; // not inside a database section
inline constexpr std::uint32_t CT_DB_ONLY = 0x400000;      // only inside a database section
inline constexpr std::uint32_t CT_IN_DATABASE = 0x800000;  // global, also inside a database
inline constexpr std::uint32_t CT_PAREN = 0x1000000;       // argv[1] begins with "("
inline constexpr std::uint32_t CT_POSITIVE = 0x2000000;    // a number of at least 1
inline constexpr std::uint32_t CT_NO_INSERT = 0x4000000;   // over LDAP: append only
inline constexpr std::uint32_t CT_NO_DELETE = 0x8000000;   // over LDAP: never deleted
inline constexpr std::uint32_t CT_UNIQUE = 0x10000000;     // a string set once from the file
inline constexpr std::uint32_t CT_WHOLE_VALUE = 0x20000000;  // a cn=config value is one word
inline constexpr std::uint32_t CT_OFFSET = 0x40000000;     // ct_target is a field offset
inline constexpr std::uint32_t CT_HANDLER = 0x80000000;    // ct_target is a ConfigHandler

// Where a row's value goes, by its type word.
union ConfigTarget {
  ConfigHandler *handler;  // CT_HANDLER
  std::size_t offset;      // CT_OFFSET: into be_private or bi_private
  void *var;               // otherwise: a global variable
};

constexpr ConfigTarget cfg_handler(ConfigHandler *fn) { return ConfigTarget{.handler = fn}; }
constexpr ConfigTarget cfg_offset(std::size_t off) { return ConfigTarget{.offset = off}; }
constexpr ConfigTarget cfg_var(void *var) { return ConfigTarget{.var = var}; }

// One directive; tables are arrays ended by a row whose ct_name is NULL. A row named "" only
// carries a cn=config attribute; the file reader never finds it.
struct ConfigTable {
  const char *ct_name;
  const char *ct_usage;  // argument description in messages; NULL prints as ""
  int ct_min_args;       // counting the keyword; 0: no minimum
  int ct_max_args;       // counting the keyword; 0: no maximum
  int ct_length;         // non-zero: a keyword matches on its first ct_length characters
  std::uint32_t ct_type;
  ConfigTarget ct_target;
  const char *ct_attribute;      // RFC 4512 attribute type text, or NULL for none
  AttributeDescription *ct_ad = nullptr;  // registered from ct_attribute
};

// Kinds of configuration entry (co_type, cei_kind, table_kind).
inline constexpr int CFT_ABSTRACT = 0;
inline constexpr int CFT_GLOBAL = 1;
inline constexpr int CFT_MODULE = 2;
inline constexpr int CFT_SCHEMA = 3;
inline constexpr int CFT_BACKEND = 4;
inline constexpr int CFT_DATABASE = 5;
inline constexpr int CFT_OVERLAY = 6;
inline constexpr int CFT_OTHER = 7;

// Called when an entry of the class is added over LDAP or read from the directory: 0, 6
// (taken without replaying its values) or 19 (not this class's entry).
typedef int ConfigOcAddHook(ConfigEntryInfo *parent, Entry *e, ConfigContext *c);
// Adds a backend's or overlay's child entries when the tree is built.
typedef int ConfigOcBuildHook(Operation *op, Reply *rs, Entry *e, ConfigContext *c);

// One configuration object class; arrays end with a row whose co_text is NULL.
struct ConfigOc {
  const char *co_text;  // RFC 4512 object class text
  int co_type;          // CFT_*
  ConfigTable *co_table;  // the rows whose attributes the class uses; filled at registration
  ConfigOcAddHook *co_add_hook;
  ConfigOcBuildHook *co_build_hook;
  ObjectClass *co_class;     // registered from co_text
  const berval *co_name;     // the class's canonical name
};

// ---- The directive engine ----------------------------------------------------------------------

// A zeroed heap context (free with config_free_args) holding the five given fields, its log
// prefix "%s: line %d" made from file and line.
ConfigContext *new_config_args(BackendDB *be, const char *fname, int lineno, int argc,
                               char **argv);
void config_free_args(ConfigContext *c);
// Gives the context a fresh argv of CONFIG_ARGV_START empty slots.
void init_config_argv(ConfigContext *c);
// Appends a word to argv, growing it by CONFIG_ARGV_STEP when full; keeps argv ended by NULL.
void config_push_arg(ConfigContext *c, char *word);

// The first row that argv[0] names (ignoring case; prefix rows on their first ct_length
// characters), or NULL.
ConfigTable *config_find_keyword(ConfigTable *table, ConfigContext *c);
// Checks count and placement and converts argv[1] into c->value: 0 or CONFIG_ERROR (message in
// reply, logged). With check_only set converted strings and DNs are not kept.
int config_check_vals(ConfigTable *ct, ConfigContext *c, int check_only);
// Stores the converted value in the row's target, or calls its handler: 0 or CONFIG_ERROR.
int config_set_vals(ConfigTable *ct, ConfigContext *c);
// Applies one directive (the caller has set op, value_index, be, backend_type, table_kind).
int config_add_vals(ConfigTable *ct, ConfigContext *c);
// Deletes the row's values at value_index (-1: all) through its handler; a row without a
// handler changes nothing and answers 0.
int config_del_vals(ConfigTable *ct, ConfigContext *c);
// Produces the row's current values into emit_vals (and emit_nvals): 0, or non-zero for none.
int config_get_vals(ConfigTable *ct, ConfigContext *c);
// The per-database directive slot of the table-driven backend types: the row from the
// database's class rows, applied; CONFIG_UNKNOWN when no row names the directive.
int config_generic_wrapper(BackendDB *be, const char *fname, int lineno, int argc, char **argv);
// The same for an overlay: the row from the class rows of the instance being configured (the
// database's be_info while the overlay walk calls it), applied to that instance.
int config_overlay_wrapper(BackendDB *be, const char *fname, int lineno, int argc, char **argv);

// Registers the attribute types of a table's rows (ct_ad) and the classes of class rows
// (co_class): 0 or the first failure (reported on standard error).
int init_config_attrs(ConfigTable *table);
int init_config_ocs(ConfigOc *ocs);

// Writes the message into reply.msg (cut at its size) and returns it, for the handlers'
// refusals.
char *config_reply(ConfigContext *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The table a database's or backend type's class rows name: the first row's co_table, or NULL.
ConfigTable *config_ocs_table(ConfigOc *ocs);
