// The syncrepl directive: its keys, their values and defaults, the creation of a consumer with
// its task, the removal of consumers, and the directive's text written back.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/config.h"
#include "config/config_load.h"
#include "config/global_table.h"
#include "core/backend_checks.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "sync/syncrepl.h"
#include "vds/util.h"

namespace {

// Bits of si_keys_given.
constexpr std::uint32_t kRid = 0x1, kProvider = 0x2, kSchemaChecking = 0x4, kFilter = 0x8,
                        kSearchBase = 0x10, kScope = 0x20, kAttrsOnly = 0x40, kAttrs = 0x80,
                        kType = 0x100, kInterval = 0x200, kRetry = 0x400, kSizeLimit = 0x800,
                        kTimeLimit = 0x1000, kSyncData = 0x2000, kLogBase = 0x4000,
                        kLogFilter = 0x8000, kExAttrs = 0x10000, kManageDsaIt = 0x20000,
                        kHandled = 0x40000, kSuffixMassage = 0x80000;
constexpr std::uint32_t kRequired = kRid | kProvider | kSearchBase;

constexpr char kSeparators[] = " ,\t";
constexpr char kDefaultFilter[] = "(objectclass=*)";

bool starts(const char *word, const char *key) { return strncasecmp(word, key, std::strlen(key)) == 0; }

int refuse(ConfigContext *c) {
  vds_log(VDS_LOG_ANY, "%s: %s.\n", c->log_prefix, c->reply.msg);
  return 1;
}

// The normalized form of a DN value, into out (heap): 0 or the normalizer's code.
int normalize_dn(const char *text, berval *out) {
  berval in{std::strlen(text), const_cast<char *>(text)};
  berval pretty{};
  const int rc = dnPrettyNormal(nullptr, &in, &pretty, out, nullptr);
  if (rc == LDAP_SUCCESS) ber_memfree(pretty.bv_val);
  return rc;
}

void set_text(berval *field, const char *value) {
  ch_free(field->bv_val);
  ber_str2bv(value, 0, 1, field);
}

// days:hours:minutes:seconds, or a duration: 0 or 1 after the refusal.
int parse_interval(ConfigContext *c, const char *value, SyncInfo *si) {
  long interval = 0;
  if (std::strchr(value, ':') != nullptr) {
    // days:hours:minutes:seconds, each part bounded and followed by its separator.
    struct Part {
      const char *name;
      long max;
      char follows;
    };
    // Days past the 32-bit range of the result are refused rather than wrapped.
    constexpr Part kParts[] = {{"days", 24855, ':'}, {"hours", 24, ':'}, {"minutes", 60, ':'},
                               {"seconds", 60, '\0'}};
    long parts[4] = {};
    const char *p = value;
    for (int i = 0; i < 4; ++i) {
      char *end = nullptr;
      parts[i] = std::strtol(p, &end, 10);
      if (end == p || *end != kParts[i].follows || parts[i] < 0 || parts[i] > kParts[i].max) {
        config_reply(c, "Error: parse_syncrepl_line: invalid interval \"%s\", unable to parse %s",
                     value, kParts[i].name);
        return refuse(c);
      }
      p = end + 1;
    }
    interval = static_cast<std::int32_t>(((parts[0] * 24 + parts[1]) * 60 + parts[2]) * 60 +
                                         parts[3]);
  } else {
    unsigned long t = 0;
    if (lutil_parse_time(value, &t) != 0) {
      config_reply(c, "Error: parse_syncrepl_line: invalid interval \"%s\"", value);
      return refuse(c);
    }
    interval = static_cast<long>(t);
  }
  if (interval < 0) {
    config_reply(c, "Error: parse_syncrepl_line: invalid interval \"%ld\"", interval);
    return refuse(c);
  }
  si->si_interval = interval;
  return 0;
}

int parse_limit(ConfigContext *c, const char *value, int *out, const char *what) {
  if (strcasecmp(value, "unlimited") == 0) {
    *out = 0;
    return 0;
  }
  int n = 0;
  if (lutil_atoix(&n, value, 10) != 0 || n < 0) {
    config_reply(c, "invalid %s value \"%s\".\n", what, value);
    vds_log(VDS_LOG_ANY, "%s: %s", c->log_prefix, c->reply.msg);
    return 1;
  }
  *out = n;
  return 0;
}

// A list of attribute names, or ":include:" and a file: the list, or none on failure.
AttributeName *parse_names(const char *value, char **file, int *all_user, int *all_op) {
  if (starts(value, ":include:")) {
    const char *name = value + std::strlen(":include:");
    if (file != nullptr) {
      ch_free(*file);
      *file = ch_strdup(name);
    }
    return file2anlist(nullptr, name, kSeparators);
  }
  std::string text = value;
  // "*" and "+" are flags, blanked out of the list before it is parsed.
  std::string cleaned;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find_first_of(kSeparators, pos);
    const std::string word = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (word == "*" && all_user != nullptr) *all_user = 1;
    else if (word == "+" && all_op != nullptr) *all_op = 1;
    else if (!word.empty()) cleaned += word + " ";
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (cleaned.empty()) return static_cast<AttributeName *>(ch_calloc(1, sizeof(AttributeName)));
  return str2anlist(nullptr, cleaned.data(), kSeparators);
}

}  // namespace

int parse_syncrepl_retry(ConfigContext *c, const char *value, SyncInfo *si) {
  std::string text = strcasecmp(value, "undefined") == 0 ? "3600 +" : value;
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = text.find_first_of(kSeparators, pos);
    std::string w = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!w.empty()) words.push_back(w);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // A "+" ends the list.
  std::size_t used = words.size();
  for (std::size_t i = 1; i < words.size(); i += 2)
    if (words[i] == "+") {
      used = i + 1;
      break;
    }
  words.resize(used);
  if (words.empty() || words.size() % 2 != 0) {
    config_reply(c, "Error: incomplete syncrepl retry list");
    return refuse(c);
  }
  const std::size_t pairs = words.size() / 2;
  std::vector<std::int64_t> intervals(pairs + 1, 0);
  std::vector<int> counts(pairs + 1, -2);
  for (std::size_t i = 0; i < pairs; ++i) {
    unsigned long interval = 0;
    if (lutil_atoulx(&interval, words[2 * i].c_str(), 10) != 0) {
      config_reply(c, "Error: invalid retry interval \"%s\" (#%d)", words[2 * i].c_str(),
                   static_cast<int>(i));
      return refuse(c);
    }
    intervals[i] = static_cast<std::int64_t>(interval);
    const std::string &n = words[2 * i + 1];
    if (n == "+") {
      counts[i] = -1;
      continue;
    }
    int count = 0;
    if (lutil_atoix(&count, n.c_str(), 10) != 0 || count <= 0) {
      config_reply(c, i == 0 ? "Error: invalid initial retry number \"%s\" (#%d)"
                             : "Error: invalid retry number \"%s\" (#%d)",
                   n.c_str(), static_cast<int>(i));
      return refuse(c);
    }
    counts[i] = count;
  }
  if (counts[pairs - 1] != -1)
    vds_log(VDS_LOG_CONFIG,
            "%s: syncrepl will eventually stop retrying; the \"retry\" parameter should end "
            "with a '+'.\n",
            c->log_prefix);
  ch_free(si->si_retry_intervals);
  ch_free(si->si_retry_counts);
  ch_free(si->si_retry_left);
  si->si_retry_intervals = static_cast<std::int64_t *>(ch_malloc((pairs + 1) * sizeof(std::int64_t)));
  si->si_retry_counts = static_cast<int *>(ch_malloc((pairs + 1) * sizeof(int)));
  si->si_retry_left = static_cast<int *>(ch_malloc((pairs + 1) * sizeof(int)));
  for (std::size_t i = 0; i <= pairs; ++i) {
    si->si_retry_intervals[i] = intervals[i];
    si->si_retry_counts[i] = counts[i];
    si->si_retry_left[i] = counts[i];
  }
  if (strcasecmp(value, "undefined") != 0) si->si_keys_given |= kRetry;
  return 0;
}

int parse_syncrepl_line(ConfigContext *c, SyncInfo *si) {
  for (int i = 1; i < c->argc; ++i) {
    char *word = c->argv[i];
    const char *val = std::strchr(word, '=') != nullptr ? std::strchr(word, '=') + 1 : "";
    if (starts(word, "rid=")) {
      int rid = 0;
      if (lutil_atoix(&rid, val, 10) != 0) {
        config_reply(c, "Error: parse_syncrepl_line: unable to parse syncrepl id \"%s\"", val);
        return refuse(c);
      }
      if (rid < 0 || rid > VDS_SYNC_RID_MAX) {
        config_reply(c, "Error: parse_syncrepl_line: syncrepl id %d is out of range [0..%d]", rid,
                     VDS_SYNC_RID_MAX);
        return refuse(c);
      }
      si->si_rid = rid;
      std::snprintf(si->si_rid_text, sizeof si->si_rid_text, "rid=%03d", rid);
      si->si_keys_given |= kRid;
    } else if (starts(word, "provider=")) {
      set_text(&si->si_bind.bc_uri, val);
      if (ldap_is_ldaps_url(val)) si->si_bind.bc_tls_do_init = 1;
      si->si_keys_given |= kProvider;
    } else if (starts(word, "schemachecking=")) {
      si->si_schema_checking = strncasecmp(val, "on", 2) == 0 ? 1
                               : strncasecmp(val, "off", 3) == 0 ? 0
                                                                 : 1;
      si->si_keys_given |= kSchemaChecking;
    } else if (starts(word, "filter=")) {
      set_text(&si->si_filter_text, val);
      si->si_keys_given |= kFilter;
    } else if (starts(word, "logfilter=")) {
      set_text(&si->si_log_filter_text, val);
      si->si_keys_given |= kLogFilter;
    } else if (starts(word, "searchbase=")) {
      ch_free(si->si_base.bv_val);
      si->si_base = berval{0, nullptr};
      if (const int rc = normalize_dn(val, &si->si_base); rc != LDAP_SUCCESS) {
        config_reply(c, "Invalid base DN \"%s\": %d (%s)", val, rc, ldap_err2string(rc));
        return refuse(c);
      }
      si->si_keys_given |= kSearchBase;
    } else if (starts(word, "suffixmassage=")) {
      ch_free(si->si_massage_dn.bv_val);
      si->si_massage_dn = berval{0, nullptr};
      if (const int rc = normalize_dn(val, &si->si_massage_dn); rc != LDAP_SUCCESS) {
        config_reply(c, "Invalid massage DN \"%s\": %d (%s)", val, rc, ldap_err2string(rc));
        return refuse(c);
      }
      if (!be_issubordinate(c->be, &si->si_massage_dn)) {
        config_reply(c, "Massage DN \"%s\" is not within the database naming context", val);
        return refuse(c);
      }
      si->si_keys_given |= kSuffixMassage;
    } else if (starts(word, "logbase=")) {
      ch_free(si->si_log_base.bv_val);
      si->si_log_base = berval{0, nullptr};
      if (const int rc = normalize_dn(val, &si->si_log_base); rc != LDAP_SUCCESS) {
        config_reply(c, "Invalid logbase DN \"%s\": %d (%s)", val, rc, ldap_err2string(rc));
        return refuse(c);
      }
      si->si_keys_given |= kLogBase;
    } else if (starts(word, "scope=")) {
      int scope = -1;
      if (strcasecmp(val, "base") == 0) scope = LDAP_SCOPE_BASE;
      else if (strcasecmp(val, "one") == 0 || strcasecmp(val, "onelevel") == 0) scope = 1;
      else if (strcasecmp(val, "sub") == 0 || strcasecmp(val, "subtree") == 0) scope = 2;
      else if (strcasecmp(val, "subord") == 0 || strcasecmp(val, "subordinate") == 0 ||
               strcasecmp(val, "children") == 0)
        scope = 3;
      if (scope < 0) {
        config_reply(c, "Error: parse_syncrepl_line: unknown scope \"%s\"", val);
        return refuse(c);
      }
      si->si_scope = scope;
      si->si_keys_given |= kScope;
    } else if (strcasecmp(word, "attrsonly") == 0) {
      si->si_attrs_only = 1;
      si->si_keys_given |= kAttrsOnly;
    } else if (starts(word, "attrs=")) {
      AttributeName *an = parse_names(val, &si->si_attrs_file, &si->si_all_user_attrs,
                                      &si->si_all_op_attrs);
      if (an == nullptr) {
        config_reply(c, "Error: parse_syncrepl_line: unable to parse attrs \"%s\"", val);
        return refuse(c);
      }
      anlist_free(si->si_attr_list, 1, nullptr);
      si->si_attr_list = an;
      si->si_keys_given |= kAttrs;
    } else if (starts(word, "exattrs=")) {
      AttributeName *an = parse_names(val, nullptr, nullptr, nullptr);
      if (an == nullptr) {
        config_reply(c, "Error: parse_syncrepl_line: unable to parse exattrs \"%s\"", val);
        return refuse(c);
      }
      anlist_free(si->si_exattr_list, 1, nullptr);
      si->si_exattr_list = an;
      si->si_keys_given |= kExAttrs;
    } else if (starts(word, "type=")) {
      if (strcasecmp(val, "refreshOnly") == 0) {
        si->si_type = si->si_config_type = VDS_SYNC_REFRESH_ONLY;
      } else if (strcasecmp(val, "refreshAndPersist") == 0) {
        si->si_type = si->si_config_type = VDS_SYNC_REFRESH_AND_PERSIST;
        si->si_interval = 60;
      } else {
        config_reply(c, "Error: parse_syncrepl_line: unknown sync type \"%s\"", val);
        return refuse(c);
      }
      si->si_keys_given |= kType;
    } else if (starts(word, "interval=")) {
      if (parse_interval(c, val, si) != 0) return 1;
      if ((si->si_keys_given & kType) != 0 && si->si_config_type == VDS_SYNC_REFRESH_AND_PERSIST)
        si->si_interval = 0;
      si->si_keys_given |= kInterval;
    } else if (starts(word, "retry=")) {
      if (parse_syncrepl_retry(c, val, si) != 0) return 1;
    } else if (starts(word, "manageDSAit=")) {
      int v = 0;
      if (lutil_atoix(&v, val, 10) != 0 || (v != 0 && v != 1)) {
        config_reply(c, "invalid manageDSAit value \"%s\".\n", val);
        vds_log(VDS_LOG_ANY, "%s: %s", c->log_prefix, c->reply.msg);
        return 1;
      }
      si->si_manage_dsait = v;
      si->si_keys_given |= kManageDsaIt;
    } else if (starts(word, "sizelimit=")) {
      if (parse_limit(c, val, &si->si_size_limit, "size limit") != 0) return 1;
      si->si_keys_given |= kSizeLimit;
    } else if (starts(word, "timelimit=")) {
      if (parse_limit(c, val, &si->si_time_limit, "time limit") != 0) return 1;
      si->si_keys_given |= kTimeLimit;
    } else if (starts(word, "syncdata=")) {
      si->si_sync_data = strcasecmp(val, "default") == 0     ? 0
                         : strcasecmp(val, "accesslog") == 0 ? 1
                         : strcasecmp(val, "changelog") == 0 ? 2
                                                             : 3;
      si->si_keys_given |= kSyncData;
    } else if (strcasecmp(word, "strictrefresh") == 0) {
      si->si_strict_refresh = 1;
    } else if (bindconf_parse(word, &si->si_bind) != 0) {
      config_reply(c, "Error: parse_syncrepl_line: unable to parse \"%s\"\n", word);
      vds_log(VDS_LOG_ANY, "%s: %s", c->log_prefix, c->reply.msg);
      return 1;
    }
    si->si_keys_given |= kHandled;
  }
  if ((si->si_keys_given & kRequired) != kRequired) {
    config_reply(c, "Error: Malformed \"syncrepl\" line in vdsd config file, missing%s%s%s",
                 (si->si_keys_given & kRid) ? "" : " rid",
                 (si->si_keys_given & kProvider) ? "" : " provider",
                 (si->si_keys_given & kSearchBase) ? "" : " searchbase");
    return refuse(c);
  }
  const char *suffix =
      c->be->be_suffix != nullptr && c->be->be_suffix[0].bv_val != nullptr ? c->be->be_suffix[0].bv_val
                                                                           : "(null)";
  if ((si->si_keys_given & kSuffixMassage) == 0) {
    if (!be_issubordinate(c->be, &si->si_base)) {
      config_reply(c, "Base DN \"%s\" is not within the database naming context",
                   si->si_base.bv_val);
      ch_free(si->si_base.bv_val);
      si->si_base = berval{0, nullptr};
      return refuse(c);
    }
  } else {
    // The received DNs below the provider's base are rewritten to below the massage DN; the
    // base is escaped for the expression so that its own characters match only themselves.
    std::string pattern = "(.*)";
    for (ber_len_t k = 0; k < si->si_base.bv_len; ++k) {
      const char ch = si->si_base.bv_val[k];
      if (std::strchr(".[]()*+?{}|^$\\", ch) != nullptr) pattern += '\\';
      pattern += ch;
    }
    pattern += "$";
    const std::string subst = std::string("%1") + si->si_massage_dn.bv_val;
    if (si->si_rewrite != nullptr) rewrite_info_delete(&si->si_rewrite);
    si->si_rewrite = rewrite_info_init(REWRITE_NOCONTEXT_COPY);
    const char *engine[] = {"rewriteEngine", "on", nullptr};
    const char *context[] = {"rewriteContext", "<suffix massage>", nullptr};
    const char *rule[] = {"rewriteRule", pattern.c_str(), subst.c_str(), ":", nullptr};
    int rc = si->si_rewrite == nullptr ? -1 : 0;
    if (rc == 0) rc = rewrite_parse(si->si_rewrite, c->file_name, c->line_no, 2, const_cast<char **>(engine));
    if (rc == 0) rc = rewrite_parse(si->si_rewrite, c->file_name, c->line_no, 2, const_cast<char **>(context));
    if (rc == 0) rc = rewrite_parse(si->si_rewrite, c->file_name, c->line_no, 4, const_cast<char **>(rule));
    if (rc != 0) {
      ch_free(si->si_massage_dn.bv_val);
      si->si_massage_dn = berval{0, nullptr};
      config_reply(c, "Error configuring rewrite engine");
      return refuse(c);
    }
  }
  if ((si->si_keys_given & kRetry) == 0) {
    vds_log(VDS_LOG_ANY, "syncrepl %s searchbase=\"%s\": no retry defined, using default\n",
            si->si_rid_text, suffix);
    if (si->si_retry_intervals == nullptr && parse_syncrepl_retry(c, "undefined", si) != 0)
      return 1;
  }
  si->si_filter = str2filter(si->si_filter_text.bv_val);
  if (si->si_filter == nullptr) {
    vds_log(VDS_LOG_ANY, "syncrepl %s searchbase=\"%s\": unable to parse filter=\"%s\"\n",
            si->si_rid_text, suffix, si->si_filter_text.bv_val);
    return 1;
  }
  return 0;
}

namespace {

// The directive's text, as it is written back: an empty value when it would not fit.
void syncrepl_unparse(SyncInfo *si, berval *out) {
  std::string text;
  char buf[256];
  berval bind{};
  BindConf bc = si->si_bind;
  bc.bc_uri = berval{0, nullptr};
  bc.bc_version = 0;
  bindconf_unparse(&bc, &bind);
  std::snprintf(buf, sizeof buf, "rid=%03d provider=%s", si->si_rid,
                si->si_bind.bc_uri.bv_val != nullptr ? si->si_bind.bc_uri.bv_val : "");
  text += buf;
  if (bind.bv_val != nullptr) text.append(bind.bv_val, bind.bv_len);
  ch_free(bind.bv_val);
  auto quoted = [&](const char *key, const berval &v) {
    if (v.bv_val == nullptr) return;
    text += std::string(" ") + key + "=\"" + std::string(v.bv_val, v.bv_len) + "\"";
  };
  quoted("filter", si->si_filter_text);
  quoted("searchbase", si->si_base);
  quoted("suffixmassage", si->si_massage_dn);
  quoted("logfilter", si->si_log_filter_text);
  quoted("logbase", si->si_log_base);
  berval scope{};
  if ((si->si_keys_given & kScope) != 0 && ldap_pvt_scope2bv(si->si_scope, &scope) == 0)
    text += " scope=" + std::string(scope.bv_val, scope.bv_len);
  if (si->si_attrs_only) text += " attrsonly";
  if (si->si_attrs_file != nullptr) {
    text += std::string(" attrs=:include:\"") + si->si_attrs_file + "\"";
  } else {
    std::string list;
    for (AttributeName *a = si->si_attr_list; a != nullptr && a->an_name.bv_val != nullptr; ++a)
      list += (list.empty() ? "" : ",") + std::string(a->an_name.bv_val, a->an_name.bv_len);
    if (si->si_all_user_attrs) list += list.empty() ? "*" : ",*";
    if (si->si_all_op_attrs) list += list.empty() ? "+" : ",+";
    if (!list.empty()) text += " attrs=\"" + list + "\"";
  }
  std::string ex;
  for (AttributeName *a = si->si_exattr_list; a != nullptr && a->an_name.bv_val != nullptr; ++a)
    ex += (ex.empty() ? "" : ",") + std::string(a->an_name.bv_val, a->an_name.bv_len);
  if (!ex.empty()) text += " exattrs=" + ex;
  text += si->si_schema_checking ? " schemachecking=on" : " schemachecking=off";
  if (si->si_config_type == VDS_SYNC_REFRESH_AND_PERSIST) {
    text += " type=refreshAndPersist";
  } else {
    const long t = static_cast<long>(si->si_interval);
    std::snprintf(buf, sizeof buf, " type=refreshOnly %s=%02ld:%02ld:%02ld:%02ld", "interval",
                  t / 86400, t % 86400 / 3600, t % 3600 / 60, t % 60);
    text += buf;
  }
  if ((si->si_keys_given & kRetry) != 0 && si->si_retry_intervals != nullptr) {
    text += " retry=\"";
    for (int i = 0; si->si_retry_counts[i] != -2; ++i) {
      std::snprintf(buf, sizeof buf, "%s%ld ", i == 0 ? "" : " ",
                    static_cast<long>(si->si_retry_intervals[i]));
      text += buf;
      if (si->si_retry_counts[i] == -1)
        text += "+";
      else
        text += std::to_string(si->si_retry_counts[i]);
    }
    text += "\"";
  } else {
    text += " retry=undefined";
  }
  if (si->si_size_limit != 0) text += " sizelimit=" + std::to_string(si->si_size_limit);
  if (si->si_time_limit != 0) text += " timelimit=" + std::to_string(si->si_time_limit);
  if (si->si_sync_data == 1) text += " syncdata=accesslog";
  if (si->si_sync_data == 2) text += " syncdata=changelog";
  if (text.size() >= 2048) {
    *out = berval{0, nullptr};
    return;
  }
  ber_str2bv(text.c_str(), text.size(), 1, out);
}

// Whether the consumer's provider is this server itself (it would replicate from itself).
bool points_at_itself(SyncInfo *si, URLDesc *lud) {
  BackendDB *be = si->si_db;
  if ((be->be_flags & VDS_DBFLAG_HIDDEN) != 0) return false;
  bool base_is_suffix = false;
  for (berval *s = be->be_nsuffix; s != nullptr && s->bv_val != nullptr; ++s)
    if (s->bv_len == si->si_base.bv_len && std::memcmp(s->bv_val, si->si_base.bv_val, s->bv_len) == 0)
      base_is_suffix = true;
  return base_is_suffix && config_check_my_url(si->si_bind.bc_uri.bv_val, lud) != nullptr;
}

int add_syncrepl(ConfigContext *c) {
  BackendDB *be = c->be;
  BackendType *bi = be->be_info;
  if (bi->bi_op_search == nullptr || bi->bi_op_add == nullptr || bi->bi_op_modify == nullptr ||
      bi->bi_op_delete == nullptr) {
    config_reply(c, "database %s does not support operations required for syncrepl",
                 bi->bi_type);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  if (be->be_rootndn.bv_val == nullptr) {
    config_reply(c, "rootDN must be defined before syncrepl may be used");
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  auto *si = static_cast<SyncInfo *>(ch_calloc(1, sizeof(SyncInfo)));
  si->si_bind.bc_bindmethod = LDAP_AUTH_SIMPLE;
  si->si_bind.bc_starttls = VDS_STARTTLS_NO;
  ber_str2bv(kDefaultFilter, sizeof kDefaultFilter - 1, 1, &si->si_filter_text);
  si->si_scope = LDAP_SCOPE_SUBTREE;
  si->si_attr_list = static_cast<AttributeName *>(ch_calloc(1, sizeof(AttributeName)));
  si->si_exattr_list = static_cast<AttributeName *>(ch_calloc(1, sizeof(AttributeName)));
  si->si_type = si->si_config_type = VDS_SYNC_REFRESH_ONLY;
  si->si_interval = 86400;
  si->si_cookie.sc_rid = -1;
  si->si_cookie.sc_sid = -1;
  ldap_pvt_thread_mutex_init(&si->si_mutex);
  si->si_db = be;

  bool ok = parse_syncrepl_line(c, si) == 0;
  URLDesc *lud = nullptr;
  if (ok) {
    if (si->si_bind.bc_version == 0) si->si_bind.bc_version = LDAP_VERSION3;
    if (si->si_bind.bc_version != LDAP_VERSION3) {
      vds_log(VDS_LOG_ANY, "version %d incompatible with syncrepl\n", si->si_bind.bc_version);
      ok = false;
    } else if (ldap_url_parse(si->si_bind.bc_uri.bv_val, &lud) != LDAP_SUCCESS) {
      config_reply(c, "<%s> invalid URL", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, si->si_bind.bc_uri.bv_val);
      ok = false;
    }
  }
  if (ok) {
    if ((vdsMode & VDS_SERVER_MODE) != 0) {
      if (!points_at_itself(si, lud)) {
        init_syncrepl(si);
        {
          MutexLock queue(&vdsd_rq.rq_mutex);
          si->si_task = ldap_pvt_runqueue_insert(&vdsd_rq, si->si_interval, do_syncrepl, si,
                                                 "do_syncrepl", si->si_rid_text);
        }
        ok = si->si_task != nullptr && config_shadow(c, VDS_DBFLAG_SYNC_SHADOW) == 0;
      }
    } else {
      ok = config_shadow(c, VDS_DBFLAG_SYNC_SHADOW) == 0;
    }
  }
  if (lud != nullptr) ldap_free_urldesc(lud);
  if (ok) bindconf_tls_defaults(&si->si_bind);
  if (!ok) {
    vds_log(VDS_LOG_ANY, "failed to add syncinfo\n");
    syncinfo_free(si, 0);
    return 1;
  }
  vds_log(VDS_LOG_CONFIG, "Config: ** successfully added syncrepl %s \"%s\"\n", si->si_rid_text,
          si->si_bind.bc_uri.bv_val != nullptr ? si->si_bind.bc_uri.bv_val : "(null)");
  if (be->be_syncinfo != nullptr) {
    SyncInfo *last = be->be_syncinfo;
    while (last->si_next != nullptr) last = last->si_next;
    si->si_cookie_state = be->be_syncinfo->si_cookie_state;
    last->si_next = si;
  } else {
    auto *cs = static_cast<SharedCookieState *>(ch_calloc(1, sizeof(SharedCookieState)));
    ldap_pvt_thread_mutex_init(&cs->cs_mutex);
    ldap_pvt_thread_mutex_init(&cs->cs_pending_mutex);
    si->si_cookie_state = cs;
    be->be_syncinfo = si;
  }
  ++si->si_cookie_state->cs_refs;
  return 0;
}

// Removes the consumer at the index (every one for -1).
void delete_syncrepl(ConfigContext *c) {
  BackendDB *be = c->be;
  int pos = 0;
  for (SyncInfo **link = &be->be_syncinfo; *link != nullptr; ++pos) {
    SyncInfo *si = *link;
    if (c->value_index != -1 && pos != c->value_index) {
      link = &si->si_next;
      continue;
    }
    *link = si->si_next;
    si->si_config_type = -1;
    si->si_next = nullptr;
    bool running = false;
    if (si->si_task != nullptr) {
      if (ldap_pvt_thread_mutex_trylock(&si->si_mutex) != 0) {
        running = true;  // the run frees it at its end
      } else {
        RunQueueTask *task = si->si_task;
        si->si_task = nullptr;
        if (si->si_conn != nullptr) {
          connection_client_stop(si->si_conn);
          si->si_conn = nullptr;
        }
        {
          MutexLock queue(&vdsd_rq.rq_mutex);
          if (ldap_pvt_runqueue_isrunning(&vdsd_rq, task)) {
            ldap_pvt_runqueue_stoptask(&vdsd_rq, task);
            running = true;
          }
          if (ldap_pvt_thread_pool_retract(&connection_pool, do_syncrepl, task) > 0)
            running = false;
          ldap_pvt_runqueue_remove(&vdsd_rq, task);
        }
        ldap_pvt_thread_mutex_unlock(&si->si_mutex);
      }
    }
    if (!running) syncinfo_free(si, 0);
    if (c->value_index != -1) break;
  }
  if (be->be_syncinfo == nullptr)
    be->be_flags &= ~(VDS_DBFLAG_SYNC_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW |
                      VDS_DBFLAG_SINGLE_SHADOW | VDS_DBFLAG_SHADOW);
}

}  // namespace

int syncrepl_config(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    if (c->be->be_syncinfo == nullptr) return 1;
    for (SyncInfo *si = c->be->be_syncinfo; si != nullptr; si = si->si_next) {
      berval text{};
      syncrepl_unparse(si, &text);
      if (text.bv_val != nullptr) ber_bvarray_add(&c->emit_vals, &text);
    }
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    delete_syncrepl(c);
    return 0;
  }
  if ((c->be->be_flags & VDS_DBFLAG_UPDATEDN_SHADOW) != 0) {
    vds_log(VDS_LOG_ANY, "%s: syncrepl: database already shadowed.\n", c->log_prefix);
    return 1;
  }
  return add_syncrepl(c);
}
