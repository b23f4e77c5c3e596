// Database directives: suffixes, root DN and password, subschema DN, default limits,
// restrictions, requirements and security minimums, glue, replica settings, and the
// server-wide default search base, referral, features and password hashes.
#include <strings.h>

#include <cstring>

#include "base/log.h"
#include "base/request_settings.h"
#include "config/aux_table.h"
#include "config/config_file.h"
#include "config/config_load.h"
#include "config/config_tree.h"
#include "config/global_table.h"
#include "config/verb_mask.h"
#include "core/backend.h"
#include "core/glue.h"
#include "core/overlay.h"
#include "frontend/limits.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The table is searched in order up to VDS_VERB_END, whose word has a null bv_val;
// delete_mask_value relies on that null to recognise a word that is not listed. config_restrict
// uses the table for parsing, emitting and deleting, so a word added here reaches all three.
const VerbMask kRestrictWords[] = {
    VDS_VERB("bind", VDS_RESTRICT_OP_BIND),
    VDS_VERB("add", VDS_RESTRICT_OP_ADD),
    VDS_VERB("modify", VDS_RESTRICT_OP_MODIFY),
    VDS_VERB("rename", VDS_RESTRICT_OP_RENAME),
    VDS_VERB("modrdn", 0),
    VDS_VERB("delete", VDS_RESTRICT_OP_DELETE),
    VDS_VERB("search", VDS_RESTRICT_OP_SEARCH),
    VDS_VERB("compare", VDS_RESTRICT_OP_COMPARE),
    VDS_VERB("read", VDS_RESTRICT_OP_READS),
    VDS_VERB("write", VDS_RESTRICT_OP_WRITES),
    VDS_VERB("extended", VDS_RESTRICT_OP_EXTENDED),
    VDS_VERB("extended=1.3.6.1.4.1.1466.20037", VDS_RESTRICT_EXOP_START_TLS),
    VDS_VERB("extended=1.3.6.1.4.1.4203.1.11.1", VDS_RESTRICT_EXOP_MODIFY_PASSWD),
    VDS_VERB("extended=1.3.6.1.4.1.4203.1.11.3", VDS_RESTRICT_EXOP_WHOAMI),
    VDS_VERB("extended=1.3.6.1.1.8", VDS_RESTRICT_EXOP_CANCEL),
    VDS_VERB("all", VDS_RESTRICT_OP_ALL),
    VDS_VERB_END,
};

// The single extended operations, cleared when "extended" restricts them all.
constexpr std::uint64_t kRestrictSingleExops = 0xff00;

// Words for global_allows. config_allows hands both to feature_directive, so the setting belongs
// to the whole server and not to the database in the context.
const VerbMask kAllowWords[] = {
    VDS_VERB("bind_v2", VDS_ALLOW_BIND_V2),
    VDS_VERB("bind_anon_cred", VDS_ALLOW_BIND_ANON_CRED),
    VDS_VERB("bind_anon_dn", VDS_ALLOW_BIND_ANON_DN),
    VDS_VERB("update_anon", VDS_ALLOW_UPDATE_ANON),
    VDS_VERB("proxy_authz_anon", VDS_ALLOW_PROXY_AUTHZ_ANON),
    VDS_VERB_END,
};

const VerbMask kDisallowWords[] = {
    VDS_VERB("bind_anon", VDS_DISALLOW_BIND_ANON),
    VDS_VERB("bind_simple", VDS_DISALLOW_BIND_SIMPLE),
    VDS_VERB("tls_2_anon", VDS_DISALLOW_TLS_2_ANON),
    VDS_VERB("tls_authc", VDS_DISALLOW_TLS_AUTHC),
    VDS_VERB("proxy_authz_non_critical", VDS_DISALLOW_PROXY_AUTHZ_N_CRIT),
    VDS_VERB("dontusecopy_non_critical", VDS_DISALLOW_DONTUSECOPY_N_CRIT),
    VDS_VERB_END,
};

// "none" is deliberately absent: config_requires treats it as a reset of the inherited mask, which
// no bit could express.
const VerbMask kRequireWords[] = {
    VDS_VERB("bind", VDS_REQUIRE_BIND),
    VDS_VERB("LDAPv3", VDS_REQUIRE_LDAP_V3),
    VDS_VERB("authc", VDS_REQUIRE_AUTHC),
    VDS_VERB("sasl", VDS_REQUIRE_SASL),
    VDS_VERB("strong", VDS_REQUIRE_STRONG),
    VDS_VERB_END,
};

// The security factors, by their position in be_ssf.
constexpr const char *kSecurityFactors[VDS_SSF_COUNT] = {
    "ssf=",        "transport=",        "tls=",        "sasl=",        "update_ssf=",
    "update_transport=", "update_tls=", "update_sasl=", "simple_bind=",
};

// Zeroing after the free leaves a null bv_val, which the emit functions read as "not set", and
// keeps a later release from touching the old pointer.
void free_bv(berval *bv) {
  ch_free(bv->bv_val);
  BER_BVZERO(bv);
}

// Moves the parsed DN from the context into a setting. The old strings are freed first, and the
// context's fields are zeroed because the setting now owns those strings; without that, a later
// release_value_dn would free them under the setting.
void take_dn_pair(ConfigContext *c, berval *given, berval *normal) {
  free_bv(given);
  free_bv(normal);
  *given = c->value_dn;
  *normal = c->value_ndn;
  BER_BVZERO(&c->value_dn);
  BER_BVZERO(&c->value_ndn);
}

// For the paths that refuse a DN directive: the handler owns value_dn and value_ndn when a value
// is set, so it must either move them into a setting or release them here.
void release_value_dn(ConfigContext *c) {
  free_bv(&c->value_dn);
  free_bv(&c->value_ndn);
}

// Returns 1 when there is no value to show, the convention of the emit branches in these
// directives. Both forms are added together so that emit_vals and emit_nvals stay parallel, and
// both are copies, so the emitted arrays can be freed without harming the live setting. The same
// berval may be passed twice, as config_updatedn does.
int emit_dn_pair(ConfigContext *c, const berval *given, const berval *normal) {
  if (given->bv_val == nullptr) return 1;
  berval a, b;
  ber_dupbv(&a, given);
  ber_dupbv(&b, normal);
  ber_bvarray_add(&c->emit_vals, &a);
  ber_bvarray_add(&c->emit_nvals, &b);
  return 0;
}

// A directive that sets one DN in its given and normalized forms (schemadn, rootdn).
int dn_pair_directive(ConfigContext *c, berval *given, berval *normal) {
  // The operation is tested before the context's DN is touched: only the setting path consumes
  // value_dn and value_ndn. A delete clears both forms, since the normalized one alone would still
  // take effect wherever it is compared.
  if (c->op == CONFIG_OP_EMIT) return emit_dn_pair(c, given, normal);
  if (c->op == CONFIG_OP_DELETE) {
    free_bv(given);
    free_bv(normal);
    return 0;
  }
  take_dn_pair(c, given, normal);
  return 0;
}

// Adds copies to emit_vals only. A caller that also holds normalized values, such as
// config_suffix, must add those to emit_nvals itself, in the same order.
int emit_array(ConfigContext *c, BervalArray values) {
  if (values == nullptr || values[0].bv_val == nullptr) return 1;
  for (BervalArray v = values; v->bv_val != nullptr; ++v) {
    berval copy;
    ber_dupbv(&copy, v);
    ber_bvarray_add(&c->emit_vals, &copy);
  }
  return 0;
}

// The count leaves out the terminating entry with the null bv_val; a null array counts as 0.
int array_count(BervalArray values) {
  int n = 0;
  if (values != nullptr)
    while (values[n].bv_val != nullptr) ++n;
  return n;
}

// Frees entry i of the array (all of it for -1) and moves the rest down.
void delete_array_value(BervalArray *values, int index) {
  if (*values == nullptr) return;
  if (index < 0) {
    ber_bvarray_free(*values);
    *values = nullptr;
    return;
  }
  // An index at or past the end changes nothing. This lets config_suffix apply one index to two
  // parallel arrays without checking it first.
  const int n = array_count(*values);
  if (index >= n) return;
  ch_free((*values)[index].bv_val);
  // The count n - index includes the terminator. With n = 3 and index = 1, two entries move down:
  // the old entry 2 and the terminator, which leaves a terminated array of two.
  std::memmove(&(*values)[index], &(*values)[index + 1], (n - index) * sizeof(berval));
  // When the only value goes, just the terminator is left, so the array itself is freed too and
  // the list returns to null, its form when nothing is set.
  if (n == 1) {
    ch_free(*values);
    *values = nullptr;
  }
}

bool is_frontend(const BackendDB *be) { return be == frontendDB; }

// The type a database really has, below any overlay stack.
BackendType *underlying_type(BackendDB *be) {
  // An overlay stack takes the place of be_info, so reading the flags or the type name directly
  // from there would describe the stack and not the database beneath it.
  if (overlay_is_over(be)) return static_cast<OverlayStack *>(be->be_info)->os_orig_type;
  return be->be_info;
}

// A referral every request may get: an LDAP URL without DN, attributes, scope or filter.
bool is_global_referral(const char *url) {
  URLDesc *lud = nullptr;
  // The two flags let the parser accept a URL without a host or DN, so the checks below decide
  // what is refused. On failure there is no description to free.
  if (ldap_url_parse_ext(url, &lud, LDAP_URLP_NULL_HOST | LDAP_URLP_NULL_DN) != LDAP_URL_SUCCESS)
    return false;
  // The DN may come back as null or as an empty string, and both mean none was given.
  // LDAP_SCOPE_DEFAULT means the URL named no scope; even an explicit base scope makes this fail.
  const bool ok = (lud->lud_dn == nullptr || lud->lud_dn[0] == '\0') &&
                  lud->lud_attrs == nullptr && lud->lud_filter == nullptr &&
                  lud->lud_scope == LDAP_SCOPE_DEFAULT;
  ldap_free_urldesc(lud);
  return ok;
}

// The masks of restrict, allows, disallows and require: their emit and delete.
int emit_mask(ConfigContext *c, const VerbMask *table, std::uint64_t mask) {
  return mask_to_verbs(table, mask, &c->emit_vals);
}

// Works on c->line, the text of the value being removed. Without text the whole mask is cleared,
// which is the removal of the entire attribute.
void delete_mask_value(ConfigContext *c, const VerbMask *table, std::uint64_t *mask) {
  if (c->line == nullptr || c->line[0] == '\0') {
    *mask = 0;
    return;
  }
  // A word that is not in the table yields the index of the terminator, so the test of its word
  // turns the delete of an unknown value into no change.
  const int i = verb_to_mask(c->line, table);
  if (table[i].word.bv_val != nullptr) *mask &= ~table[i].mask;
}

// Parses the words of a feature mask directive into a new mask: 0, or 1 after the refusal.
int parse_mask(ConfigContext *c, const VerbMask *table, const char *what,
               std::uint64_t *mask) {
  // The result is the argv index of the first word not recognised. Index 0 is the directive's own
  // name, so 0 is free to mean that every word was found. Callers pass a fresh mask and merge it
  // only after success, so a refused line changes no setting.
  const int bad = verbs_to_mask(c->argc, c->argv, table, mask);
  if (bad == 0) return 0;
  config_reply(c, "<%s> unknown %s", c->argv[0], what);
  vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[bad]);
  return 1;
}

// Handles the server-wide feature masks. The targets are plain unsigned while the mask helpers
// work on 64 bits, hence the widened local copy that is narrowed again when stored.
int feature_directive(ConfigContext *c, const VerbMask *table, unsigned *target) {
  std::uint64_t mask = *target;
  if (c->op == CONFIG_OP_EMIT) return emit_mask(c, table, mask);
  if (c->op == CONFIG_OP_DELETE) {
    delete_mask_value(c, table, &mask);
    *target = static_cast<unsigned>(mask);
    return 0;
  }
  // Words are added to what is already set, so several lines of the same directive accumulate.
  // Taking a feature away needs a delete.
  std::uint64_t add = 0;
  if (parse_mask(c, table, "feature", &add) != 0) return 1;
  *target |= static_cast<unsigned>(add);
  return 0;
}

// The frontend's size or time values copied into a set.
void copy_frontend_limits(LimitSet *to, bool size) {
  // Size and time are copied separately so that deleting or changing one directive leaves the
  // values of the other alone.
  const LimitSet &f = frontendDB->be_def_limits;
  if (size) {
    to->ls_size_soft = f.ls_size_soft;
    to->ls_size_hard = f.ls_size_hard;
    to->ls_size_unchecked = f.ls_size_unchecked;
    to->ls_paged_size = f.ls_paged_size;
    to->ls_paged_noestimate = f.ls_paged_noestimate;
    to->ls_paged_total = f.ls_paged_total;
  } else {
    to->ls_time_soft = f.ls_time_soft;
    to->ls_time_hard = f.ls_time_hard;
  }
}

// The limits of a database after a default-limit delete: the defaults on the frontend, the
// frontend's on another database.
void restore_size_limits(BackendDB *be) {
  LimitSet &l = be->be_def_limits;
  if (is_frontend(be)) {
    // The frontend has no database to inherit from, so its built-in values are written out here:
    // after a delete its soft size limit is 500 entries again.
    l.ls_size_soft = 500;
    l.ls_size_hard = 0;
    l.ls_size_unchecked = -1;
    l.ls_paged_size = 0;
    l.ls_paged_noestimate = 0;
    l.ls_paged_total = 0;
    return;
  }
  // Copies the frontend's values as they are now. Later changes of the frontend arrive only
  // through pass_frontend_limits.
  copy_frontend_limits(&l, true);
}

void restore_time_limits(BackendDB *be) {
  LimitSet &l = be->be_def_limits;
  if (is_frontend(be)) {
    // The built-in soft time limit is 3600 seconds, that is one hour.
    l.ls_time_soft = 3600;
    l.ls_time_hard = 0;
    return;
  }
  copy_frontend_limits(&l, false);
}

// A change of the frontend's default limits through the configuration tree reaches every
// database entry that sets no value of the directive's attribute itself.
void pass_frontend_limits(ConfigContext *c, bool size) {
  // Without an entry the change did not come through the configuration tree, so there are no nodes
  // to walk. A change on an ordinary database concerns that database alone.
  if (c->entry == nullptr || !is_frontend(c->be) || c->argv == nullptr || c->argv[0] == nullptr)
    return;
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  // The directive word is looked up as an attribute type, because the check below asks whether a
  // database's entry holds that very attribute.
  if (vds_str2ad(c->argv[0], &ad, &text) != LDAP_SUCCESS) return;
  auto *ce = static_cast<ConfigEntryInfo *>(c->entry->e_private);
  // Databases are children of the global node, so a change made there starts at its first child.
  // Otherwise the walk starts at the changed entry's own node and follows the siblings after it.
  if (ce != nullptr && ce->cei_kind == CFT_GLOBAL) ce = ce->cei_children;
  for (; ce != nullptr; ce = ce->cei_sibling) {
    if (ce->cei_kind != CFT_DATABASE || ce->cei_database == nullptr ||
        is_frontend(ce->cei_database))
      continue;
    // An attribute in the database's entry marks a value set there, which wins. If the frontend's
    // soft size limit becomes 100, a database with its own sizelimit attribute keeps it, and one
    // without gets the frontend's whole group of size values.
    if (ce->cei_entry != nullptr && attr_find(ce->cei_entry->e_attrs, ad) != nullptr) continue;
    copy_frontend_limits(&ce->cei_database->be_def_limits, size);
  }
}

// sizelimit and timelimit: plain numbers (or "unlimited") set the soft limit and clear the
// hard one; words of the limits language ("size.hard=10", "time=unlimited") set what they
// name. Emitted in the limits language.
int limit_directive(ConfigContext *c, const char *prefix, bool size) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    char text[8192];
    berval bv{0, text};
    text[0] = '\0';
    // The text is built in the stack buffer, with bv recording its length. An empty result means
    // there is nothing to show and returns 1 like any absent value; otherwise it must be
    // duplicated, because the buffer ends with this block.
    if (limits_unparse_one(&be->be_def_limits, size ? VDS_LIMIT_SIZE : VDS_LIMIT_TIME, &bv,
                           sizeof text) != 0 ||
        bv.bv_len == 0)
      return 1;
    berval copy;
    ber_str2bv(text, bv.bv_len, 1, &copy);
    ber_bvarray_add(&c->emit_vals, &copy);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    // The delete restores defaults instead of zeroing, and passes them on afterwards, so that
    // databases following the frontend see the restored values and not the deleted ones.
    if (size)
      restore_size_limits(be);
    else
      restore_time_limits(be);
    pass_frontend_limits(c, size);
    return 0;
  }
  for (int i = 1; i < c->argc; ++i) {
    const char *word = c->argv[i];
    // Both prefixes, "size" and "time", are exactly four characters long, which is what the fixed
    // count compares. "size.hard=10" goes to the limits parser, while "500" falls through to the
    // number below.
    if (strncasecmp(word, prefix, 4) == 0) {
      if (limits_parse_one(word, &be->be_def_limits) != 0) {
        config_reply(c, "<%s> unable to parse value", c->argv[0]);
        vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, word);
        return 1;
      }
      continue;
    }
    // "unlimited" skips the conversion and keeps the -1; any other word must parse as a number.
    int soft = -1;
    if (strcasecmp(word, "unlimited") != 0 && lutil_atoix(&soft, word, 0) != 0) {
      config_reply(c, "<%s> unable to parse limit", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, word);
      return 1;
    }
    LimitSet &l = be->be_def_limits;
    // Words take effect from left to right. "500 size.hard=10" ends with a soft limit of 500 and
    // the named hard limit, while "size.hard=10 500" ends with the hard limit back at 0.
    if (size) {
      l.ls_size_soft = soft;
      l.ls_size_hard = 0;
    } else {
      l.ls_time_soft = soft;
      l.ls_time_hard = 0;
    }
  }
  pass_frontend_limits(c, size);
  return 0;
}

}  // namespace

int config_fname(ConfigContext *c) {
  // Only emitting does anything: the file name is a fact of the running configuration, so setting
  // or deleting it is accepted without effect. The name comes from the ConfigFile in private_data,
  // and a context without one has no value to show.
  if (c->op != CONFIG_OP_EMIT) return 0;
  auto *cf = static_cast<ConfigFile *>(c->private_data);
  if (cf == nullptr || cf->cf_name.bv_val == nullptr) return 1;
  berval copy;
  ber_dupbv(&copy, &cf->cf_name);
  ber_bvarray_add(&c->emit_vals, &copy);
  return 0;
}

int config_cfdir(ConfigContext *c) {
  // Like config_fname, this only reports: config_dir_path is never changed here, and 1 is returned
  // when the server runs without a configuration directory.
  if (c->op != CONFIG_OP_EMIT) return 0;
  if (config_dir_path.bv_val == nullptr) return 1;
  berval copy;
  ber_dupbv(&copy, &config_dir_path);
  ber_bvarray_add(&c->emit_vals, &copy);
  return 0;
}

// The default base is one server-wide pair of DNs, whichever database the context names.
int config_search_base(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) return emit_dn_pair(c, &default_search_base, &default_search_nbase);
  if (c->op == CONFIG_OP_DELETE) {
    free_bv(&default_search_base);
    free_bv(&default_search_nbase);
    return 0;
  }
  // A set value is accepted only in the frontend's context with no backend type current. The
  // refusal must release the parsed DN, as take_dn_pair is never reached.
  if (c->backend_type != nullptr || !is_frontend(c->be)) {
    vds_log(VDS_LOG_ANY,
            "%s: defaultSearchBase line must appear prior to any backend or database "
            "definition\n",
            c->log_prefix);
    release_value_dn(c);
    return 1;
  }
  take_dn_pair(c, &default_search_base, &default_search_nbase);
  return 0;
}

int config_passwd_hash(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    // The directive can be reached from the global table as well as from another one. Emitting and
    // deleting are ignored for the global one so that the hashes show in a single place, while
    // setting works from both.
    if (c->table_kind == CFT_GLOBAL || default_passwd_hash == nullptr) return 1;
    for (char **h = default_passwd_hash; *h != nullptr; ++h) {
      berval bv;
      ber_str2bv(*h, 0, 1, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
    }
    // The list may exist and still hold no names, as after deleting its last value by index, so
    // the emitted values decide the result.
    return c->emit_vals != nullptr ? 0 : 1;
  }
  if (c->op == CONFIG_OP_DELETE) {
    if (c->table_kind == CFT_GLOBAL || default_passwd_hash == nullptr) return 0;
    int n = 0;
    while (default_passwd_hash[n] != nullptr) ++n;
    if (c->value_index < 0) {
      for (int i = 0; i < n; ++i) ch_free(default_passwd_hash[i]);
      ch_free(default_passwd_hash);
      default_passwd_hash = nullptr;
    } else if (c->value_index < n) {
      ch_free(default_passwd_hash[c->value_index]);
      // The n - index pointers moved include the terminating null. Deleting index 0 of a single
      // hash therefore leaves an array holding only that null, which the checks on emitting and
      // setting also treat as empty.
      std::memmove(&default_passwd_hash[c->value_index], &default_passwd_hash[c->value_index + 1],
                   (n - c->value_index) * sizeof(char *));
    }
    return 0;
  }
  for (int i = 1; i < c->argc; ++i) {
    // An unavailable scheme is reported and skipped, so one unknown name does not discard the
    // usable ones beside it. The line fails only if the list is still empty afterwards, and hashes
    // kept from earlier lines count.
    if (lutil_passwd_scheme(c->argv[i]) == 0) {
      config_reply(c, "<%s> scheme not available", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s (%s)\n", c->log_prefix, c->reply.msg, c->argv[i]);
      continue;
    }
    vds_str2clist(&default_passwd_hash, c->argv[i], "\t");
  }
  if (default_passwd_hash == nullptr || default_passwd_hash[0] == nullptr) {
    config_reply(c, "<%s> no valid hashes found", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  return 0;
}

int config_schema_dn(ConfigContext *c) {
  return dn_pair_directive(c, &c->be->be_schema_dn, &c->be->be_schema_ndn);
}

int config_sizelimit(ConfigContext *c) { return limit_directive(c, "size", true); }
int config_timelimit(ConfigContext *c) { return limit_directive(c, "time", false); }

// The state lives in two flags: one says the database is glued below a superior one, the other
// that its suffix is also advertised. Emitting turns them back into "advertise" or "TRUE".
int config_subordinate(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) == 0) return 1;
    const char *v = (be->be_flags & VDS_DBFLAG_GLUE_ADVERTISE) != 0 ? "advertise" : "TRUE";
    berval bv;
    ber_str2bv(v, 0, 1, &bv);
    ber_bvarray_add(&c->emit_vals, &bv);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    // Deleting the value "advertise" drops only the advertising and leaves the database glued; any
    // other delete undoes the glue itself.
    if (c->line != nullptr && strcasecmp(c->line, "advertise") == 0)
      be->be_flags &= ~VDS_DBFLAG_GLUE_ADVERTISE;
    else
      glue_sub_del(be);
    return 0;
  }
  // Gluing places a database by its suffix, so the suffix directive must come first.
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) {
    config_reply(c, "subordinate configuration needs a suffix");
    vds_log(VDS_LOG_ANY, "%s: %s.\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  if (c->argc == 2 && strcasecmp(c->argv[1], "advertise") != 0 &&
      strcasecmp(c->argv[1], "TRUE") != 0) {
    config_reply(c, "subordinate must be \"TRUE\" or \"advertise\"");
    vds_log(VDS_LOG_ANY, "%s: suffix \"%s\": %s.\n", c->log_prefix, be->be_suffix[0].bv_val,
            c->reply.msg);
    return 1;
  }
  // A line without a word means the same as "TRUE": subordinate, but not advertised.
  const int advertise = c->argc == 2 && strcasecmp(c->argv[1], "advertise") == 0 ? 1 : 0;
  return glue_sub_add(be, advertise, c->line_no == 0 ? 1 : 0);
}

int config_suffix(ConfigContext *c) {
  BackendDB *be = c->be;
  // The flags are read below any overlays; otherwise a monitor or config database with an overlay
  // on top would not be recognised.
  const BackendType *type = underlying_type(be);
  const char *kind = nullptr;
  if (is_frontend(be))
    kind = "frontend";
  else if ((type->bi_flags & VDS_BFLAG_MONITOR) != 0)
    kind = "monitor";
  else if ((type->bi_flags & VDS_BFLAG_CONFIG) != 0)
    kind = "config";
  if (kind != nullptr) {
    // Emitting comes before the refusal: building the entry of such a database must simply find no
    // suffix, not log an error.
    if (c->op == CONFIG_OP_EMIT) return 1;
    char given[CONFIG_REPLY_SIZE] = "";
    // The DN is quoted and released only when a value is being set; a delete does not use
    // value_dn.
    if (c->op != CONFIG_OP_DELETE && c->value_dn.bv_val != nullptr)
      std::snprintf(given, sizeof given, "<%s> ", c->value_dn.bv_val);
    config_reply(c, "suffix %snot allowed in %s database", given, kind);
    vds_log(VDS_LOG_ANY, "%s: suffix %snot allowed in %s database.\n", c->log_prefix, given, kind);
    if (c->op != CONFIG_OP_DELETE) release_value_dn(c);
    return 1;
  }

  if (c->op == CONFIG_OP_EMIT) {
    if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) return 1;
    // emit_array supplies the values as given and the loop their normalized forms. be_suffix and
    // be_nsuffix are parallel, so entry i of one belongs to entry i of the other.
    emit_array(c, be->be_suffix);
    for (BervalArray v = be->be_nsuffix; v->bv_val != nullptr; ++v) {
      berval copy;
      ber_dupbv(&copy, v);
      ber_bvarray_add(&c->emit_nvals, &copy);
    }
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    // The same index must go to both arrays, or each later suffix would be paired with the wrong
    // normalized form.
    delete_array_value(&be->be_suffix, c->value_index);
    delete_array_value(&be->be_nsuffix, c->value_index);
    return 0;
  }

  if (strcasecmp(c->value_dn.bv_val, "cn=Monitor") == 0) {
    config_reply(c, "<%s> DN is reserved for monitoring vdsd", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s (%s)\n", c->log_prefix, c->reply.msg, "cn=Monitor");
    release_value_dn(c);
    return 1;
  }
  if ((be->be_flags & VDS_DBFLAG_ONE_SUFFIX) != 0 && be->be_suffix != nullptr &&
      be->be_suffix[0].bv_val != nullptr) {
    config_reply(c, "<%s> Only one suffix is allowed on this %s backend", c->argv[0],
                 type->bi_type);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    release_value_dn(c);
    return 1;
  }
  // A hidden database skips the check for overlap, so it may carry a suffix that another database
  // serves.
  if ((be->be_flags & VDS_DBFLAG_HIDDEN) == 0) {
    BackendDB *other = select_backend(&c->value_ndn, 0);
    if (other == be) {
      config_reply(c, "<%s> suffix already served by this backend", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: suffix already served by this backend!.\n", c->log_prefix);
      release_value_dn(c);
      return 1;
    }
    if (other != nullptr) {
      // A database listed after this one does not hide the suffix.
      bool other_after = false;
      for (BackendDB *b = be->be_next; b != nullptr; b = b->be_next)
        if (b == other) other_after = true;
      // The search starts after this database, so one not found there precedes it. With databases
      // A, B and C in that order, B may not take a suffix that A already serves but may take one
      // served by C.
      if (!other_after) {
        config_reply(c, "<%s> namingContext \"%s\" already served by a preceding %s database",
                     c->argv[0], c->value_dn.bv_val, underlying_type(other)->bi_type);
        vds_log(VDS_LOG_ANY, "%s: %s serving namingContext \"%s\"\n", c->log_prefix,
                c->reply.msg, other->be_suffix[0].bv_val);
        release_value_dn(c);
        return 1;
      }
    }
  }
  // An empty suffix covers the whole DN space, so it also meets the default search base. This is
  // only logged and the suffix is still added.
  if (c->value_ndn.bv_len == 0 && default_search_nbase.bv_len != 0)
    vds_log(VDS_LOG_ANY,
            "%s: suffix DN empty and default search base provided \"%s\" (assuming okay)\n",
            c->log_prefix, default_search_base.bv_val);
  // The arrays keep the strings themselves, not copies, so the context's fields are zeroed to give
  // up ownership. Both additions must stay together to keep the arrays parallel.
  ber_bvarray_add(&be->be_suffix, &c->value_dn);
  ber_bvarray_add(&be->be_nsuffix, &c->value_ndn);
  BER_BVZERO(&c->value_dn);
  BER_BVZERO(&c->value_ndn);
  return 0;
}

int config_rootdn(ConfigContext *c) {
  return dn_pair_directive(c, &c->be->be_rootdn, &c->be->be_rootndn);
}

int config_rootpw(ConfigContext *c) {
  BackendDB *be = c->be;
  // The bytes are overwritten before the free so that the password does not linger in released
  // memory. explicit_bzero is used because the compiler may drop a plain memset of memory about to
  // be freed.
  auto wipe = [](berval *bv) {
    if (bv->bv_val != nullptr) explicit_bzero(bv->bv_val, bv->bv_len);
    free_bv(bv);
  };
  if (c->op == CONFIG_OP_EMIT) {
    // The row has a value type: the engine makes the one value from value_bv.
    if (be->be_rootpw.bv_len == 0) return 1;
    // This lends the database's own bytes and does not copy them; be_rootpw remains their owner.
    c->value_bv = be->be_rootpw;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    wipe(&be->be_rootpw);
    return 0;
  }
  // The root DN must be set and this very database must be the one selected for it, so suffix and
  // rootdn have to come before rootpw. A refused password is wiped as well, not merely freed.
  if (be->be_rootndn.bv_val == nullptr || select_backend(&be->be_rootndn, 0) != be) {
    config_reply(c, "<%s> can only be set when rootdn is under suffix", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    wipe(&c->value_bv);
    return 1;
  }
  // The old password is wiped before its pointer is overwritten, then the new one moves over and
  // the context gives it up.
  wipe(&be->be_rootpw);
  be->be_rootpw = c->value_bv;
  BER_BVZERO(&c->value_bv);
  return 0;
}

int config_restrict(ConfigContext *c) {
  BackendDB *be = c->be;
  // Read-only is a setting of its own that shares the word: it is never cleared here.
  const std::uint64_t readonly = be->be_restrictions & VDS_RESTRICT_READONLY;
  // The read-only bit is masked out before emitting or deleting, so it never shows as a
  // restriction word, and a delete of all words puts it back from the saved copy.
  std::uint64_t mask = be->be_restrictions & ~VDS_RESTRICT_READONLY;
  if (c->op == CONFIG_OP_EMIT) return emit_mask(c, kRestrictWords, mask);
  if (c->op == CONFIG_OP_DELETE) {
    delete_mask_value(c, kRestrictWords, &mask);
    be->be_restrictions = mask | readonly;
    return 0;
  }
  std::uint64_t add = 0;
  if (parse_mask(c, kRestrictWords, "operation", &add) != 0) return 1;
  // "extended" already covers each single operation, so their bits in this line are dropped:
  // "extended extended=1.3.6.1.1.8" stores only the general one.
  if ((add & VDS_RESTRICT_OP_EXTENDED) != 0) add &= ~kRestrictSingleExops;
  // Restrictions accumulate over several lines, unlike config_requires, which replaces its mask.
  be->be_restrictions |= add;
  return 0;
}

int config_allows(ConfigContext *c) { return feature_directive(c, kAllowWords, &global_allows); }

int config_disallows(ConfigContext *c) {
  return feature_directive(c, kDisallowWords, &global_disallows);
}

int config_requires(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) return emit_mask(c, kRequireWords, be->be_requires);
  if (c->op == CONFIG_OP_DELETE) {
    delete_mask_value(c, kRequireWords, &be->be_requires);
    return 0;
  }
  // The new mask starts from the frontend's requirements, and "none" in first place discards them.
  // If the frontend requires bind, "authc" gives bind and authc, while "none authc" gives authc
  // alone.
  std::uint64_t mask = frontendDB->be_requires;
  int first = 1;
  if (c->argc > 1 && strcasecmp(c->argv[1], "none") == 0) {
    mask = 0;
    first = 2;
  }
  for (int i = first; i < c->argc; ++i) {
    const int j = verb_to_mask(c->argv[i], kRequireWords);
    if (kRequireWords[j].word.bv_val != nullptr) {
      mask |= kRequireWords[j].mask;
      continue;
    }
    // A later "none" would contradict the words before it, so it is refused with a message of its
    // own. The number reported counts words from 0: in "bind none" it is #1.
    if (strcasecmp(c->argv[i], "none") == 0) {
      config_reply(c, "<%s> \"none\" (#%d) must be listed first", c->argv[0], i - 1);
      vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    } else {
      config_reply(c, "<%s> unknown feature #%d", c->argv[0], i - 1);
      vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, c->argv[i]);
    }
    return 1;
  }
  // Stored only after every word was accepted, so a refused line leaves the old requirements in
  // force. The mask replaces the former one.
  be->be_requires = mask;
  return 0;
}

int config_security(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    for (int i = 0; i < VDS_SSF_COUNT; ++i) {
      // Zero stands for no minimum and is not shown, which is why a delete only has to zero the
      // factor. The longest text, "update_transport=" with a ten-digit number, needs 28 bytes with
      // its terminator and fits the buffer.
      if (be->be_ssf[i] == 0) continue;
      char text[64];
      std::snprintf(text, sizeof text, "%s%u", kSecurityFactors[i], be->be_ssf[i]);
      berval bv;
      ber_str2bv(text, 0, 1, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
    }
    return c->emit_vals != nullptr ? 0 : 1;
  }
  if (c->op == CONFIG_OP_DELETE) {
    // A delete goes by the factor's name and ignores the number: "tls=128" clears the tls minimum
    // whatever it is now. Without text every factor is cleared.
    for (int i = 0; i < VDS_SSF_COUNT; ++i) {
      if (c->line == nullptr || c->line[0] == '\0' ||
          strncasecmp(c->line, kSecurityFactors[i], std::strlen(kSecurityFactors[i])) == 0)
        be->be_ssf[i] = 0;
    }
    return 0;
  }
  for (int w = 1; w < c->argc; ++w) {
    const char *word = c->argv[w];
    int factor = -1;
    // The names are compared from the start of the word and include the "=", so none is a prefix
    // of another and their order matters only as the index into be_ssf.
    for (int i = 0; i < VDS_SSF_COUNT && factor < 0; ++i)
      if (strncasecmp(word, kSecurityFactors[i], std::strlen(kSecurityFactors[i])) == 0)
        factor = i;
    if (factor < 0) {
      config_reply(c, "<%s> unknown factor", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, word);
      return 1;
    }
    unsigned v = 0;
    // The number begins right after the name. For "tls=128" the factor is 2, four characters are
    // skipped and be_ssf[2] becomes 128.
    if (lutil_atoux(&v, word + std::strlen(kSecurityFactors[factor]), 10) != 0) {
      config_reply(c, "<%s> unable to parse factor", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, word);
      return 1;
    }
    be->be_ssf[factor] = v;
  }
  return 0;
}

namespace {

// referral and updateref: a list of global referral URLs.
int referral_list(ConfigContext *c, BervalArray *list) {
  if (c->op == CONFIG_OP_EMIT) return emit_array(c, *list);
  if (c->op == CONFIG_OP_DELETE) {
    delete_array_value(list, c->value_index);
    return 0;
  }
  // Each line adds one URL, checked before anything is copied, so a refused URL leaves the list as
  // it was.
  if (!is_global_referral(c->argv[1])) {
    config_reply(c, "<%s> invalid URL", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s (%s)\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }
  berval url;
  ber_str2bv(c->argv[1], 0, 1, &url);
  // On success the list owns the copied string; on failure it was not taken over and must be freed
  // here.
  if (ber_bvarray_add(list, &url) < 0) {
    ch_free(url.bv_val);
    return LDAP_OTHER;
  }
  return 0;
}

}  // namespace

int config_referral(ConfigContext *c) { return referral_list(c, &default_referral); }

// Marks a database as a replica and records by which mechanism, given as flag. The frontend and
// the monitor database can never be one.
int config_shadow(ConfigContext *c, std::uint64_t flag) {
  BackendDB *be = c->be;
  const char *kind = nullptr;
  if (is_frontend(be))
    kind = "frontend";
  else if ((underlying_type(be)->bi_flags & VDS_BFLAG_MONITOR) != 0)
    kind = "monitor";
  if (kind != nullptr) {
    config_reply(c, "%s database cannot be shadow", kind);
    vds_log(VDS_LOG_ANY, "%s: %s database cannot be shadow.\n", c->log_prefix, kind);
    return 1;
  }
  // The first call sets the mechanism, and the replica counts as single unless multi-shadow was
  // already set, so that flag must be in place beforehand. A repeat with the same flag changes
  // nothing; one with a different flag is refused below.
  if ((be->be_flags & VDS_DBFLAG_SHADOW) == 0) {
    be->be_flags |= VDS_DBFLAG_SHADOW | flag;
    if ((be->be_flags & VDS_DBFLAG_MULTI_SHADOW) == 0) be->be_flags |= VDS_DBFLAG_SINGLE_SHADOW;
    return 0;
  }
  if ((be->be_flags & flag) == 0) {
    config_reply(c, "inconsistent shadow flag 0x%lx", static_cast<unsigned long>(flag));
    vds_log(VDS_LOG_ANY, "%s: inconsistent shadow flag 0x%lx.\n", c->log_prefix,
            static_cast<unsigned long>(flag));
    return 1;
  }
  return 0;
}

int config_updatedn(ConfigContext *c) {
  BackendDB *be = c->be;
  // Only the normalized DN is kept, so it serves as both the shown and the normalized value.
  if (c->op == CONFIG_OP_EMIT) return emit_dn_pair(c, &be->be_update_ndn, &be->be_update_ndn);
  if (c->op == CONFIG_OP_DELETE) {
    free_bv(&be->be_update_ndn);
    // Giving up the update DN also ends the replica state that it created; otherwise a new
    // updatedn would be refused as already shadowed.
    be->be_flags &= ~(VDS_DBFLAG_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW);
    return 0;
  }
  // config_shadow would accept a repeat with the same flag, so a second updatedn has to be refused
  // here, before it could replace the first.
  if ((be->be_flags & VDS_DBFLAG_SHADOW) != 0) {
    config_reply(c, "<%s> database already shadowed", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    release_value_dn(c);
    return 1;
  }
  // A database that cannot be a shadow keeps its settings.
  if (config_shadow(c, VDS_DBFLAG_UPDATEDN_SHADOW) != 0) {
    release_value_dn(c);
    return 1;
  }
  // The given form is not stored anywhere and is freed, while the normalized one moves into the
  // database in place of the old value.
  free_bv(&c->value_dn);
  free_bv(&be->be_update_ndn);
  be->be_update_ndn = c->value_ndn;
  BER_BVZERO(&c->value_ndn);
  return 0;
}

int config_updateref(ConfigContext *c) {
  BackendDB *be = c->be;
  // Only additions need the replica state, from either updatedn or syncrepl. Emitting and deleting
  // go straight to the list, so existing values can still be shown or removed after that state is
  // gone.
  if (c->op == CONFIG_OP_ADD || c->op == CONFIG_OP_ENTRY_ADD) {
    if ((be->be_flags & VDS_DBFLAG_SHADOW) == 0 && be->be_syncinfo == nullptr) {
      config_reply(c, "<%s> must appear after syncrepl or updatedn", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
      return 1;
    }
  }
  return referral_list(c, &be->be_update_refs);
}

int config_obsolete(ConfigContext *c) {
  // An obsolete keyword has no state to show. Everywhere else it is reported but returns 0, so a
  // configuration that still contains it goes on loading.
  if (c->op == CONFIG_OP_EMIT) return 1;
  config_reply(c, "<%s> keyword is obsolete (ignored)", c->argv[0]);
  vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
  return 0;
}
