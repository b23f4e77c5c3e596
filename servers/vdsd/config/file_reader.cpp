// The configuration file reader and the word splitting of cn=config values.
#include "config/file_reader.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/config_file.h"
#include "config/global_table.h"
#include "core/backend.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"

namespace {

// Keywords whose arguments are never logged.
constexpr const char *kMaskedKeywords[] = {
    "rootpw",  "replica",       "syncrepl", "acl-bind",     "acl-method",
    "idassert-bind", "acl-passwd", "bindpw", "pseudorootpw", "dbpasswd",
};

// The reader's buffers, shared by nested reads of included files: the physical line read
// ahead by the previous call and the directive being assembled. Only the thread that reads
// the configuration uses them.
struct ReaderBuffers {
  std::string pending;
  std::string directive;
  char *line = nullptr;  // directive's text while it is applied
};
ReaderBuffers *buffers = nullptr;

ReaderBuffers &reader() {
  if (buffers == nullptr) buffers = new ReaderBuffers;
  return *buffers;
}

// Reads one physical line of any length without its line end: false at the end of the file.
bool read_physical_line(FILE *fp, std::string *piece) {
  char *text = nullptr;
  size_t size = 0;
  const ssize_t n = getline(&text, &size, fp);
  if (n < 0) {
    std::free(text);
    return false;
  }
  std::size_t len = static_cast<std::size_t>(n);
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len > 0 && text[len - 1] == '\r') --len;
  piece->assign(text, len);
  std::free(text);
  return true;
}

bool is_masked(const char *keyword) {
  for (const char *masked : kMaskedKeywords)
    if (strcasecmp(keyword, masked) == 0) return true;
  return false;
}

bool is_separator(char ch, const char *separators) {
  return ch != '\0' && std::strchr(separators, ch) != nullptr;
}

// Dispatches one split directive of a file (the first applicable road): 0 to go on reading,
// 1 to stop with failure.
int dispatch_directive(ConfigContext *c, ConfigTable *table) {
  c->op = CONFIG_OP_ADD;
  if (ConfigTable *ct = config_find_keyword(table, c)) {
    c->table_kind = CFT_GLOBAL;
    const int rc = config_add_vals(ct, c);
    if (rc == 0) return 0;
    if ((rc & static_cast<int>(CT_CODE_MASK)) != 0) {
      // Marked to be seen (None): the refusal ends start-up.
      vds_log(VDS_LOG_CONFIG | VDS_LOG_NONE, "%s: unknown user type <%s>\n", c->log_prefix,
              c->argv[0]);
      return 1;
    }
    return rc == CONFIG_ERROR ? 1 : 0;
  }

  if (c->backend_type != nullptr && c->be == nullptr) {
    BackendType *bi = c->backend_type;
    int rc = CONFIG_UNKNOWN;
    if (ConfigTable *ct = config_find_keyword(config_ocs_table(bi->bi_config_ocs), c)) {
      c->table_kind = bi->bi_config_ocs[0].co_type;
      rc = config_add_vals(ct, c);
    } else if (bi->bi_config != nullptr) {
      rc = bi->bi_config(bi, c->file_name, c->line_no, c->argc, c->argv);
    }
    if (rc == 0) return 0;
    if (rc == CONFIG_UNKNOWN)
      vds_log(VDS_LOG_ANY, "%s: unknown directive <%s> inside backend info definition.\n",
              c->log_prefix, c->argv[0]);
    return 1;
  }

  if (c->be != nullptr && c->be != frontendDB) {
    BackendDB *be = c->be;
    int rc = CONFIG_UNKNOWN;
    if (ConfigTable *ct = config_find_keyword(config_ocs_table(be->be_config_ocs), c)) {
      c->table_kind = be->be_config_ocs[0].co_type;
      rc = config_add_vals(ct, c);
    } else {
      if (be->be_info->bi_db_config != nullptr)
        rc = be->be_info->bi_db_config(be, c->file_name, c->line_no, c->argc, c->argv);
      if (rc == CONFIG_UNKNOWN && (frontendDB->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY) != 0 &&
          frontendDB->be_info->bi_db_config != nullptr)
        rc = frontendDB->be_info->bi_db_config(frontendDB, c->file_name, c->line_no, c->argc,
                                               c->argv);
    }
    if (rc == 0) return 0;
    if (rc == CONFIG_UNKNOWN)
      vds_log(VDS_LOG_ANY, "%s: unknown directive <%s> inside backend database definition.\n",
              c->log_prefix, c->argv[0]);
    return 1;
  }

  if (frontendDB != nullptr && frontendDB->be_info->bi_db_config != nullptr) {
    const int rc = frontendDB->be_info->bi_db_config(frontendDB, c->file_name, c->line_no,
                                                     c->argc, c->argv);
    if (rc == 0) return 0;
    if (rc == CONFIG_UNKNOWN)
      vds_log(VDS_LOG_ANY, "%s: unknown directive <%s> inside global database definition.\n",
              c->log_prefix, c->argv[0]);
    return 1;
  }

  vds_log(VDS_LOG_ANY,
          "%s: unknown directive <%s> outside backend info and database definitions.\n",
          c->log_prefix, c->argv[0]);
  return 1;
}

}  // namespace

char *config_reader_line(void) { return buffers != nullptr ? buffers->line : nullptr; }

void config_reader_destroy(void) {
  delete buffers;
  buffers = nullptr;
}

void fp_getline_init(ConfigContext *c) {
  c->line_no = -1;
  reader().pending.clear();
}

int fp_getline(FILE *fp, ConfigContext *c) {
  ReaderBuffers &r = reader();
  std::string &dir = r.directive;
  dir = r.pending;
  r.pending.clear();
  ++c->line_no;

  auto done = [&](int rc) {
    r.line = dir.data();
    c->line = r.line;
    return rc;
  };

  // An include is never continued: the included file starts with nothing read ahead.
  if (strncasecmp(dir.c_str(), "include", 7) == 0) return done(1);

  std::string piece;
  while (read_physical_line(fp, &piece)) {
    const std::size_t n = dir.size();
    if (n > 0 && dir[n - 1] == '\\' && (n < 2 || dir[n - 2] != '\\')) {
      dir.pop_back();
      dir += piece;
      ++c->line_no;
      continue;
    }
    if (!piece.empty() && std::isspace(static_cast<unsigned char>(piece[0]))) {
      piece[0] = ' ';
      dir += piece;
      ++c->line_no;
      continue;
    }
    r.pending = piece;
    return done(1);
  }
  r.pending.clear();
  return done(dir.empty() ? 0 : 1);
}

char *strtok_quote(char **cursor, const char *separators) {
  char *in = *cursor;
  if (in == nullptr) return nullptr;
  while (is_separator(*in, separators)) ++in;
  if (*in == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  char *word = in;
  char *out = in;
  bool quoted = false;
  while (*in != '\0') {
    if (*in == '"') {
      quoted = !quoted;
      ++in;
    } else if (*in == '\\' && in[1] != '\0') {
      *out++ = in[1];
      in += 2;
    } else if (!quoted && is_separator(*in, separators)) {
      *out = '\0';
      *cursor = in + 1;
      return word;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  *cursor = nullptr;
  return word;
}

int config_fp_parse_line(ConfigContext *c) {
  c->work_line = ch_strdup(c->line);
  char *cursor = c->work_line;
  bool first = true;
  while (char *word = strtok_quote(&cursor, " \t")) {
    if (first) {
      if (is_masked(word))
        vds_log(VDS_LOG_CONFIG, "line %d (%s%s)\n", c->line_no, word, " ***");
      else
        vds_log(VDS_LOG_CONFIG, "line %d (%s%s)\n", c->line_no, c->line, "");
      first = false;
    }
    config_push_arg(c, word);
  }
  return 0;
}

int read_config_file(const char *fname, int depth, ConfigContext *parent, ConfigTable *table) {
  auto *c = static_cast<ConfigContext *>(ch_calloc(1, sizeof(ConfigContext)));
  if (depth > 0 && parent != nullptr) *c = *parent;
  c->depth = depth;
  c->value_index = -1;
  c->file_name = fname;
  c->argc = 0;
  c->work_line = nullptr;
  c->line = nullptr;
  init_config_argv(c);

  int rc = 1;
  FILE *fp = nullptr;
  struct stat st;
  if (stat(fname, &st) != 0) {
    const int err = errno;
    ldap_syslog = 1;
    vds_log(VDS_LOG_ANY, "could not stat config file \"%s\": %s (%d)\n", fname,
            std::strerror(err), err);
  } else if (!S_ISREG(st.st_mode)) {
    ldap_syslog = 1;
    vds_log(VDS_LOG_ANY, "regular file expected, got \"%s\"\n", fname);
  } else if ((fp = std::fopen(fname, "r")) == nullptr) {
    const int err = errno;
    ldap_syslog = 1;
    vds_log(VDS_LOG_ANY, "could not open config file \"%s\": %s (%d)\n", fname,
            std::strerror(err), err);
  } else {
    vds_log(VDS_LOG_CONFIG, "reading config file %s\n", fname);
    fp_getline_init(c);
    rc = 0;
    while (fp_getline(fp, c)) {
      if (c->line[0] == '#' || c->line[0] == '\0') continue;
      std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s: line %d", fname, c->line_no);
      c->argc = 0;
      c->argv[0] = nullptr;
      ch_free(c->work_line);
      c->work_line = nullptr;
      if (config_fp_parse_line(c) != 0) {
        rc = 1;
        break;
      }
      if (c->argc < 1) {
        vds_log(VDS_LOG_ANY, "%s: bad config line.\n", c->log_prefix);
        rc = 1;
        break;
      }
      if (dispatch_directive(c, table) != 0) {
        rc = 1;
        break;
      }
    }
  }

  if (parent != nullptr) {
    parent->be = c->be;
    parent->backend_type = c->backend_type;
  }
  ch_free(c->work_line);
  if (fp != nullptr) std::fclose(fp);
  ch_free(c->argv);
  ch_free(c);
  return rc;
}

int config_include(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  if (c->depth >= CONFIG_MAX_INCLUDE_DEPTH) {
    config_reply(c, "<%s> nested more than %d levels deep (an include cycle?)", c->argv[0],
                 CONFIG_MAX_INCLUDE_DEPTH);
    vds_log(VDS_LOG_ANY, "%s: %s: \"%s\"\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }

  ConfigFile *cf = cfb_new_cffile(c->argv[1]);
  ConfigFile *saved = current_cfile;
  if (saved != nullptr) {
    ConfigFile **last = &saved->cf_children;
    while (*last != nullptr) last = &(*last)->cf_next;
    *last = cf;
  }
  current_cfile = cf;

  const int saved_line = c->line_no;
  const int rc = read_config_file(c->argv[1], c->depth + 1, c, config_global_table);
  c->line_no = saved_line - 1;
  current_cfile = saved;

  if (rc != 0) {
    if (saved != nullptr) {
      for (ConfigFile **link = &saved->cf_children; *link != nullptr;
           link = &(*link)->cf_next) {
        if (*link != cf) continue;
        *link = cf->cf_next;
        break;
      }
    }
    cf->cf_next = nullptr;
    cfb_free_cffile(cf);
    return rc;
  }
  if (saved == nullptr) {
    // No tree to hang the node in (no configuration database): it is not kept.
    cfb_free_cffile(cf);
  } else {
    c->private_data = cf;
  }
  return 0;
}

// ---- cn=config values --------------------------------------------------------------------------

char *strtok_quote_ldif(char **cursor) {
  char *in = *cursor;
  if (in == nullptr) return nullptr;
  while (*in != '\0' && std::isspace(static_cast<unsigned char>(*in))) ++in;
  if (*in == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  char *word = in;
  bool quoted = false;
  char *last_quote = nullptr;
  if (*in == '"') {
    quoted = true;
    ++word;
    ++in;
  }
  while (*in != '\0') {
    if (*in == '"') {
      const char next = in[1];
      if (quoted && (next == '\0' || std::isspace(static_cast<unsigned char>(next)))) {
        *in++ = '\0';  // a closing quote ends the word and is dropped
        break;
      }
      quoted = true;
      last_quote = in;
      ++in;
      continue;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(*in))) {
      *in++ = '\0';
      break;
    }
    ++in;
  }
  // Of the quotes that did not end the word, the last one is removed.
  if (last_quote != nullptr) std::memmove(last_quote, last_quote + 1, std::strlen(last_quote));
  while (*in != '\0' && std::isspace(static_cast<unsigned char>(*in))) ++in;
  *cursor = *in != '\0' ? in : nullptr;
  return word;
}

void config_parse_ldif(ConfigContext *c) {
  c->work_line = ch_strdup(c->line);
  char *cursor = c->work_line;
  while (char *word = strtok_quote_ldif(&cursor)) config_push_arg(c, word);
}

namespace {

// Splits a cn=config value into argv behind the attribute name.
void split_value(ConfigTable *ct, ConfigContext *c, int valx) {
  const char *name = ct->ct_ad != nullptr ? ct->ct_ad->ad_name.bv_val : ct->ct_name;
  std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s: value #%d", name, valx);
  if (c->argv == nullptr) init_config_argv(c);
  c->argc = 0;
  c->work_line = nullptr;
  config_push_arg(c, const_cast<char *>(name));
  if ((ct->ct_type & CT_WHOLE_VALUE) != 0 && c->line[0] != '"')
    config_push_arg(c, c->line);
  else
    config_parse_ldif(c);
}

}  // namespace

int config_parse_vals(ConfigTable *ct, ConfigContext *c, int valx) {
  split_value(ct, c, valx);
  const int rc = config_check_vals(ct, c, 1);
  ch_free(c->work_line);
  c->work_line = nullptr;
  return rc != 0 ? 19 : 0;  // constraintViolation
}

int config_parse_add(ConfigTable *ct, ConfigContext *c, int valx) {
  split_value(ct, c, valx);
  c->op = CONFIG_OP_ENTRY_ADD;
  const int rc = config_add_vals(ct, c);
  ch_free(c->work_line);
  c->work_line = nullptr;
  return rc;
}
