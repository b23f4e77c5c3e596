// The access directive of the configuration engine (parse, emit, delete of a database's or the
// frontend's rules) and the configuration database's built-in rule.
#include <cctype>
#include <cstdio>
#include <string>

#include "access/acl.h"
#include "access/acl_config.h"
#include "base/config.h"
#include "base/log.h"
#include "core/backend.h"

// Emits, deletes and inserts the access rules of a database, and keeps one built-in rule that
// stands in while the configuration database has none. That rule hangs in be_acl like a configured
// one, so config_acl compares the list head with config_default_acl before it emits, frees or
// extends the list. config_default_acl_open must have parsed the rule before the list can fall
// back to it, and config_default_acl_close takes it off the list and frees it.
AccessRule *config_default_acl = nullptr;

namespace {

bool is_config_database(BackendDB *be) {
  return be != nullptr && be->be_info != nullptr &&
         (be->be_info->bi_flags & VDS_BFLAG_CONFIG) != 0;
}

int count_rules(const AccessRule *a) {
  int n = 0;
  for (; a != nullptr; a = a->ar_next) ++n;
  return n;
}

// The rule's text on one line: each white-space character a blank, one trailing blank cut.
std::string one_line(AccessRule *a) {
  berval text;
  acl_unparse(a, &text);
  // Copied at once, because the next acl_unparse writes over the shared buffer.
  std::string out(text.bv_val, text.bv_len);
  for (char &ch : out)
    if (std::isspace(static_cast<unsigned char>(ch))) ch = ' ';
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

int config_acl(ConfigContext *c) {
  BackendDB *be = c->be;
  const bool config_db = is_config_database(be);
  // A rule list the configuration changes, or swaps for the built-in one, is a change of the
  // rules for every decision kept.
  struct Changed {
    ~Changed() { acl_rules_changed(); }
  };
  if (c->op == CONFIG_OP_EMIT) {
    if (be->be_acl == nullptr || (config_db && be->be_acl == config_default_acl)) return 1;
    int i = 0;
    for (AccessRule *a = be->be_acl; a != nullptr; a = a->ar_next, ++i) {
      // Room for "{99999999}" and its end; a ninth digit makes n 11, and the whole emit fails with
      // its values freed.
      char index[11];
      const int n = std::snprintf(index, sizeof index, "{%d}", i);
      if (n < 0 || n >= static_cast<int>(sizeof index)) {
        ber_bvarray_free(c->emit_vals);
        c->emit_vals = nullptr;
        return 1;
      }
      const std::string value = index + one_line(a);
      berval bv;
      // The 1 asks for a heap copy, since value dies at the end of each turn.
      ber_str2bv(value.c_str(), value.size(), 1, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
    }
    return 0;
  }
  // Its destructor runs on every return below, failed ones included; emit has already returned by
  // then.
  const Changed changed;
  if (c->op == CONFIG_OP_DELETE) {
    if (config_db && be->be_acl == config_default_acl) return 0;
    if (c->value_index < 0) {
      acl_destroy(be->be_acl);
      be->be_acl = nullptr;
    } else {
      AccessRule **where = &be->be_acl;
      // Walks the links rather than the rules, so that removing index 0 rewrites be_acl itself.
      for (int i = 0; *where != nullptr && i < c->value_index; ++i) where = &(*where)->ar_next;
      if (*where == nullptr) return 1;
      AccessRule *gone = *where;
      *where = gone->ar_next;
      acl_free(gone);
    }
    if (config_db && be->be_acl == nullptr) {
      vds_log(VDS_LOG_CONFIG,
              "config_generic (CFG_ACL): Last explicit ACL for back-config removed. Using "
              "hardcoded default\n");
      be->be_acl = config_default_acl;
    }
    return 0;
  }
  // Detached first, or the new rule would be linked into the built-in rule's list; a failed parse
  // puts it back.
  if (config_db && be->be_acl != nullptr && be->be_acl == config_default_acl)
    be->be_acl = nullptr;
  const int pos = c->value_index < 0 ? count_rules(be->be_acl) : c->value_index;
  if (parse_acl(be, c->file_name, c->line_no, c->argc, c->argv, pos) != 0) {
    if (config_db && be->be_acl == nullptr) be->be_acl = config_default_acl;
    return 1;
  }
  return 0;
}

int config_default_acl_open(BackendDB *be) {
  AccessRule *own = be->be_acl;
  // parse_acl inserts into the database's list, so the list is emptied to get the built-in rule
  // alone.
  be->be_acl = nullptr;
  // Writable arrays, because parse_acl cuts the words in place.
  char empty[] = "", to[] = "to", star[] = "*", by[] = "by", star2[] = "*", none[] = "none";
  char *words[] = {empty, to, star, by, star2, none, nullptr};
  const int rc = parse_acl(be, "config_back_db_open", 0, 6, words, -1);
  config_default_acl = be->be_acl;
  if (own != nullptr) {
    be->be_acl = own;
  } else {
    vds_log(VDS_LOG_CONFIG,
            "config_back_db_open: No explicit ACL for back-config configured. Using hardcoded "
            "default\n");
  }
  return rc;
}

void config_default_acl_close(BackendDB *be) {
  if (be->be_acl == config_default_acl) be->be_acl = nullptr;
  acl_free(config_default_acl);
  config_default_acl = nullptr;
}
