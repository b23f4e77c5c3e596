// The directive engine: finding a row by keyword, checking a directive's words against the row,
// converting its first argument, storing it or handing it to the row's handler, deleting it and
// emitting it back.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/config.h"
#include "base/log.h"
#include "config/file_reader.h"
#include "core/backend.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The level of the engine's refusals: Config lines marked to be seen (the None bit), since each
// ends its directive and, read from a file, start-up.
constexpr int kRefusalLevel = VDS_LOG_CONFIG | VDS_LOG_NONE;

const char *usage_of(const ConfigTable *ct) {
  return ct->ct_usage != nullptr ? ct->ct_usage : "";
}

// The number conversions of the value types, with the words of their refusal.
int convert_number(std::uint32_t type, ConfigContext *c) {
  const char *arg = c->argv[1];
  int rc = -1;
  const char *what = "";
  switch (type) {
    case CT_INT:
      rc = lutil_atoix(&c->value_int, arg, 0);
      what = "int";
      break;
    case CT_UINT:
      rc = lutil_atoux(&c->value_uint, arg, 0);
      what = "unsigned int";
      break;
    case CT_LONG: {
      long v = 0;
      rc = lutil_atolx(&v, arg, 0);
      c->value_long = v;
      what = "long";
      break;
    }
    case CT_ULONG: {
      unsigned long v = 0;
      rc = lutil_atoulx(&v, arg, 0);
      c->value_ulong = v;
      what = "unsigned long";
      break;
    }
    case CT_BER_LEN: {
      unsigned long v = 0;
      rc = lutil_atoulx(&v, arg, 0);
      c->value_ber_len = v;
      what = "ber_len_t";
      break;
    }
    default:
      return 0;
  }
  if (rc != 0) {
    config_reply(c, "<%s> unable to parse \"%s\" as %s", c->argv[0], arg, what);
    vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  return 0;
}

bool below_one(std::uint32_t type, const ConfigContext *c) {
  switch (type) {
    case CT_INT: return c->value_int < 1;
    case CT_UINT: return c->value_uint == 0;
    case CT_LONG: return c->value_long < 1;
    case CT_ULONG: return c->value_ulong == 0;
    case CT_BER_LEN: return c->value_ber_len == 0;
    default: return false;
  }
}

// The word of an on/off argument: 1, 0, or -1 for another word.
int on_off_word(const char *word) {
  for (const char *on : {"on", "true", "yes"})
    if (strcasecmp(word, on) == 0) return 1;
  for (const char *off : {"off", "false", "no"})
    if (strcasecmp(word, off) == 0) return 0;
  return -1;
}

// The storage a row's value lives in: a global, or a field of the current private record.
void *target_of(const ConfigTable *ct, ConfigContext *c) {
  if ((ct->ct_type & CT_OFFSET) == 0) return ct->ct_target.var;
  void *base = nullptr;
  if (c->be != nullptr && c->table_kind == CFT_DATABASE)
    base = c->be->be_private;
  else if (c->backend_type != nullptr)
    base = c->backend_type->bi_private;
  if (base == nullptr) return nullptr;
  return static_cast<char *>(base) + ct->ct_target.offset;
}

// A converted value that a failed handler did not take over (handlers that release it on
// failure leave it empty). Passwords are wiped first.
void release_converted(std::uint32_t type, ConfigContext *c) {
  switch (type) {
    case CT_STRING:
      ch_free(c->value_string);
      c->value_string = nullptr;
      break;
    case CT_BERVAL:
      if (c->value_bv.bv_val != nullptr) explicit_bzero(c->value_bv.bv_val, c->value_bv.bv_len);
      ch_free(c->value_bv.bv_val);
      BER_BVZERO(&c->value_bv);
      break;
    case CT_DN:
      ch_free(c->value_dn.bv_val);
      ch_free(c->value_ndn.bv_val);
      BER_BVZERO(&c->value_dn);
      BER_BVZERO(&c->value_ndn);
      break;
    default:
      break;
  }
}

void emit_text(ConfigContext *c, const char *text) {
  berval bv;
  ber_str2bv(text, 0, 1, &bv);
  ber_bvarray_add(&c->emit_vals, &bv);
}

}  // namespace

char *config_reply(ConfigContext *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(c->reply.msg, sizeof c->reply.msg, fmt, ap);
  va_end(ap);
  return c->reply.msg;
}

ConfigContext *new_config_args(BackendDB *be, const char *fname, int lineno, int argc,
                               char **argv) {
  auto *c = static_cast<ConfigContext *>(ch_calloc(1, sizeof(ConfigContext)));
  c->be = be;
  c->file_name = fname;
  c->line_no = lineno;
  c->argc = argc;
  c->argv = argv;
  c->value_index = -1;
  std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s: line %d", fname, lineno);
  return c;
}

void config_free_args(ConfigContext *c) { ch_free(c); }

void init_config_argv(ConfigContext *c) {
  c->argv = static_cast<char **>(ch_calloc(CONFIG_ARGV_START, sizeof(char *)));
  c->argv_size = CONFIG_ARGV_START;
}

void config_push_arg(ConfigContext *c, char *word) {
  // One slot stays free for the closing NULL.
  if (c->argc + 1 >= c->argv_size) {
    const int size = c->argv_size + CONFIG_ARGV_STEP;
    c->argv = static_cast<char **>(ch_realloc(c->argv, size * sizeof(char *)));
    c->argv_size = size;
  }
  c->argv[c->argc++] = word;
  c->argv[c->argc] = nullptr;
}

ConfigTable *config_find_keyword(ConfigTable *table, ConfigContext *c) {
  if (table == nullptr || c->argc < 1 || c->argv[0] == nullptr) return nullptr;
  const char *word = c->argv[0];
  for (ConfigTable *ct = table; ct->ct_name != nullptr; ++ct) {
    if (ct->ct_name[0] == '\0') continue;  // an attribute only, never a keyword
    if (ct->ct_length != 0 && strncasecmp(word, ct->ct_name, ct->ct_length) == 0) return ct;
    if (strcasecmp(word, ct->ct_name) == 0) return ct;
  }
  return nullptr;
}

int config_check_vals(ConfigTable *ct, ConfigContext *c, int check_only) {
  if (ct->ct_type == CT_IGNORED) {
    vds_log(VDS_LOG_CONFIG, "%s: keyword <%s> ignored\n", c->log_prefix, ct->ct_name);
    return 0;
  }
  const std::uint32_t type = ct->ct_type & CT_VALUE_MASK;
  const std::uint32_t flags = ct->ct_type & ~(CT_VALUE_MASK | CT_CODE_MASK);

  // An absent DN is the empty DN (every argv has room for it: it has at least 513 slots).
  if (type == CT_DN && c->argc == 1) {
    static char empty[] = "";
    c->argv[1] = empty;
    c->argv[2] = nullptr;
    c->argc = 2;
  }

  // A typed row other than on/off takes exactly one argument.
  int min_args = ct->ct_min_args;
  int max_args = ct->ct_max_args;
  if (type != 0 && type != CT_ON_OFF) min_args = max_args = 2;

  if (min_args != 0 && c->argc < min_args) {
    config_reply(c, "<%s> missing <%s> argument", c->argv[0], usage_of(ct));
    vds_log(kRefusalLevel, "%s: keyword %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  if (max_args != 0 && c->argc > max_args) {
    config_reply(c, "<%s> extra cruft after <%s>", c->argv[0], usage_of(ct));
    vds_log(kRefusalLevel, "%s: %s%s.\n", c->log_prefix, c->reply.msg, "");
    return CONFIG_ERROR;
  }
  if ((flags & CT_DB_ONLY) != 0 && c->be == nullptr) {
    config_reply(c, "<%s> only allowed within database declaration", c->argv[0]);
    vds_log(kRefusalLevel, "%s: keyword %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  if ((flags & CT_PRE_BACKEND) != 0 && c->backend_type != nullptr) {
    config_reply(c, "<%s> must occur before any backend %sdeclaration", c->argv[0],
                 (flags & CT_PRE_DATABASE) != 0 ? "or database " : "");
    vds_log(kRefusalLevel, "%s: keyword %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  if ((flags & CT_PRE_DATABASE) != 0 && c->be != nullptr && c->be != frontendDB) {
    config_reply(c, "<%s> must occur before any database declaration", c->argv[0]);
    vds_log(kRefusalLevel, "%s: keyword %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  if ((flags & CT_PAREN) != 0 && (c->argc < 2 || c->argv[1][0] != '(')) {
    config_reply(c, "<%s> old format not supported", c->argv[0]);
    vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  if (type != 0 && ct->ct_target.var == nullptr && (flags & CT_OFFSET) == 0) {
    config_reply(c, "<%s> invalid config_table, arg_item is NULL", c->argv[0]);
    vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }

  c->handler_code = static_cast<int>(ct->ct_type & CT_CODE_MASK);
  std::memset(&c->value_bv, 0, sizeof c->value_dn + sizeof c->value_ndn);

  switch (type) {
    case 0:
      return 0;
    case CT_ON_OFF: {
      const int v = c->argc == 1 ? 1 : on_off_word(c->argv[1]);
      if (v < 0) {
        config_reply(c, "<%s> invalid value", c->argv[0]);
        vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
        return CONFIG_ERROR;
      }
      c->value_int = v;
      return 0;
    }
    case CT_STRING:
      if (!check_only) c->value_string = ch_strdup(c->argv[1]);
      return 0;
    case CT_BERVAL:
      if (!check_only) ber_str2bv(c->argv[1], 0, 1, &c->value_bv);
      return 0;
    case CT_DN: {
      berval in;
      ber_str2bv(c->argv[1], 0, 0, &in);
      const int rc = dnPrettyNormal(nullptr, &in, &c->value_dn, &c->value_ndn, nullptr);
      if (rc != LDAP_SUCCESS) {
        config_reply(c, "<%s> invalid DN %d (%s)", c->argv[0], rc, ldap_err2string(rc));
        vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
        return CONFIG_ERROR;
      }
      if (check_only) {
        ch_free(c->value_dn.bv_val);
        ch_free(c->value_ndn.bv_val);
        BER_BVZERO(&c->value_dn);
        BER_BVZERO(&c->value_ndn);
      }
      return 0;
    }
    case CT_ATTR_DESC: {
      const char *text = nullptr;
      const int rc = vds_str2ad(c->argv[1], &c->value_ad, &text);
      if (rc != LDAP_SUCCESS) {
        config_reply(c, "<%s> invalid AttributeDescription %d (%s)", c->argv[0], rc,
                     text != nullptr ? text : "");
        vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
        return CONFIG_ERROR;
      }
      return 0;
    }
    default:
      break;
  }

  if (convert_number(type, c) != 0) return CONFIG_ERROR;
  if ((flags & CT_POSITIVE) != 0 && below_one(type, c)) {
    config_reply(c, "<%s> invalid value", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return CONFIG_ERROR;
  }
  return 0;
}

int config_set_vals(ConfigTable *ct, ConfigContext *c) {
  const std::uint32_t type = ct->ct_type & CT_VALUE_MASK;

  if ((ct->ct_type & CT_HANDLER) != 0) {
    // The global part of the configuration is the frontend database's section.
    if (c->be == nullptr) c->be = frontendDB;
    c->reply.msg[0] = '\0';
    const int rc = ct->ct_target.handler(c);
    if (rc == 0) return 0;
    release_converted(type, c);
    if (c->reply.msg[0] == '\0') {
      config_reply(c, "<%s> handler exited with %d", c->argv[0], rc);
      vds_log(kRefusalLevel, "%s: %s!\n", c->log_prefix, c->reply.msg);
    }
    return CONFIG_ERROR;
  }

  if (type == 0) return 0;
  void *target = target_of(ct, c);
  if (target == nullptr) {
    config_reply(c, "<%s> offset is missing base pointer", c->argv[0]);
    vds_log(kRefusalLevel, "%s: %s!\n", c->log_prefix, c->reply.msg);
    if (type == CT_STRING) ch_free(c->value_string);
    if (type == CT_BERVAL) ch_free(c->value_bv.bv_val);
    return CONFIG_ERROR;
  }

  switch (type) {
    case CT_INT:
    case CT_ON_OFF:
      *static_cast<int *>(target) = c->value_int;
      break;
    case CT_UINT:
      *static_cast<unsigned *>(target) = c->value_uint;
      break;
    case CT_LONG:
      *static_cast<std::int64_t *>(target) = c->value_long;
      break;
    case CT_ULONG:
      *static_cast<std::uint64_t *>(target) = c->value_ulong;
      break;
    case CT_BER_LEN:
      *static_cast<ber_len_t *>(target) = c->value_ber_len;
      break;
    case CT_ATTR_DESC:
      *static_cast<AttributeDescription **>(target) = c->value_ad;
      break;
    case CT_BERVAL: {
      auto *bv = static_cast<berval *>(target);
      ch_free(bv->bv_val);
      *bv = c->value_bv;
      break;
    }
    case CT_STRING: {
      auto *str = static_cast<char **>(target);
      if (*str != nullptr && (ct->ct_type & CT_UNIQUE) != 0 && c->op == CONFIG_OP_ADD) {
        config_reply(c, "<%s> already set", c->argv[0]);
        vds_log(kRefusalLevel, "%s: already set %s!\n", c->log_prefix, ct->ct_name);
        ch_free(c->value_string);
        c->value_string = nullptr;
        return CONFIG_ERROR;
      }
      ch_free(*str);
      *str = c->value_string;
      break;
    }
    default:  // DN rows have handlers of their own
      break;
  }
  return 0;
}

int config_add_vals(ConfigTable *ct, ConfigContext *c) {
  if (ct->ct_type == CT_IGNORED) {
    vds_log(VDS_LOG_CONFIG, "%s: keyword <%s> ignored\n", c->log_prefix, ct->ct_name);
    return 0;
  }
  const int rc = config_check_vals(ct, c, 0);
  if (rc != 0) return rc;
  return config_set_vals(ct, c);
}

int config_del_vals(ConfigTable *ct, ConfigContext *c) {
  if ((ct->ct_type & CT_HANDLER) == 0) return 0;
  static char empty[] = "";
  char *name = ct->ct_ad != nullptr ? ct->ct_ad->ad_name.bv_val : empty;
  if (c->argv != nullptr && c->argc > 0) c->argv[0] = name;
  c->op = CONFIG_OP_DELETE;
  c->handler_code = static_cast<int>(ct->ct_type & CT_CODE_MASK);
  return ct->ct_target.handler(c);
}

int config_get_vals(ConfigTable *ct, ConfigContext *c) {
  if ((ct->ct_type & CT_IGNORED) != 0) return 1;
  const std::uint32_t type = ct->ct_type & CT_VALUE_MASK;

  std::memset(&c->value_bv, 0, sizeof c->value_dn + sizeof c->value_ndn);
  c->emit_vals = nullptr;
  c->emit_nvals = nullptr;
  c->op = CONFIG_OP_EMIT;
  c->handler_code = static_cast<int>(ct->ct_type & CT_CODE_MASK);

  if ((ct->ct_type & CT_HANDLER) != 0) {
    const int rc = ct->ct_target.handler(c);
    if (rc != 0) return rc;
  } else if (type != 0) {
    void *target = target_of(ct, c);
    if (target == nullptr) return 1;
    switch (type) {
      case CT_INT:
      case CT_ON_OFF:
        c->value_int = *static_cast<int *>(target);
        break;
      case CT_UINT:
        c->value_uint = *static_cast<unsigned *>(target);
        break;
      case CT_LONG:
        c->value_long = *static_cast<std::int64_t *>(target);
        break;
      case CT_ULONG:
        c->value_ulong = *static_cast<std::uint64_t *>(target);
        break;
      case CT_BER_LEN:
        c->value_ber_len = *static_cast<ber_len_t *>(target);
        break;
      case CT_ATTR_DESC:
        c->value_ad = *static_cast<AttributeDescription **>(target);
        break;
      case CT_BERVAL:
        c->value_bv = *static_cast<berval *>(target);
        break;
      case CT_STRING: {
        const char *s = *static_cast<char **>(target);
        c->value_string = s != nullptr ? ch_strdup(s) : nullptr;
        break;
      }
      default:
        break;
    }
  }

  // A row with a value type leaves the value for one text value.
  int n = 0;
  switch (type) {
    case 0:
    case CT_DN:
      return 0;
    case CT_INT:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%d", c->value_int);
      break;
    case CT_UINT:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%u", c->value_uint);
      break;
    case CT_LONG:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%ld",
                        static_cast<long>(c->value_long));
      break;
    case CT_ULONG:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%lu",
                        static_cast<unsigned long>(c->value_ulong));
      break;
    case CT_BER_LEN:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%lu",
                        static_cast<unsigned long>(c->value_ber_len));
      break;
    case CT_ON_OFF:
      n = std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s",
                        c->value_int != 0 ? "TRUE" : "FALSE");
      break;
    case CT_STRING: {
      if (c->value_string == nullptr || c->value_string[0] == '\0') {
        ch_free(c->value_string);
        c->value_string = nullptr;
        return 1;
      }
      // The array takes the string over.
      berval bv;
      ber_str2bv(c->value_string, 0, 0, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
      c->value_string = nullptr;
      return 0;
    }
    case CT_BERVAL: {
      if (c->value_bv.bv_len == 0) return 1;
      berval copy;
      ber_dupbv(&copy, &c->value_bv);
      ber_bvarray_add(&c->emit_vals, &copy);
      return 0;
    }
    case CT_ATTR_DESC:
      if (c->value_ad == nullptr) return 1;
      emit_text(c, c->value_ad->ad_name.bv_val);
      return 0;
    default:
      return 1;
  }
  if (n < 0 || n >= static_cast<int>(sizeof c->log_prefix)) return 1;
  emit_text(c, c->log_prefix);
  return 0;
}

ConfigTable *config_ocs_table(ConfigOc *ocs) {
  return ocs != nullptr && ocs->co_text != nullptr ? ocs->co_table : nullptr;
}

namespace {

// A file line applied through the rows of the class rows, for the database and, when given, an
// overlay instance on it.
int apply_file_line(BackendDB *be, BackendType *instance, ConfigOc *ocs, const char *fname,
                    int lineno, int argc, char **argv) {
  ConfigContext c{};
  c.be = be;
  c.backend_type = instance;
  c.file_name = fname;
  c.line_no = lineno;
  c.argc = argc;
  c.argv = argv;
  c.value_index = -1;
  c.op = CONFIG_OP_ADD;
  c.line = config_reader_line();
  std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s: line %d", fname, lineno);
  ConfigTable *ct = config_find_keyword(config_ocs_table(ocs), &c);
  if (ct == nullptr) return CONFIG_UNKNOWN;
  c.table_kind = ocs[0].co_type;
  return config_add_vals(ct, &c);
}

}  // namespace

int config_generic_wrapper(BackendDB *be, const char *fname, int lineno, int argc, char **argv) {
  return apply_file_line(be, nullptr, be->be_config_ocs, fname, lineno, argc, argv);
}

int config_overlay_wrapper(BackendDB *be, const char *fname, int lineno, int argc, char **argv) {
  BackendType *instance = be->be_info;
  return apply_file_line(be, instance, instance->bi_config_ocs, fname, lineno, argc, argv);
}
