// SASL names to DNs: the authz-regexp and authid-rewrite rules on one rewrite instance, the
// mapping of a name by the rules (an exact DN, or an LDAP URL whose search finds one entry),
// and the rewrite map type "vdsd", whose lookups search the server's own databases.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.h"
#include "auth/authz.h"
#include "auth/authz_internal.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/filter.h"
#include "daemon/internal_operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "vds/ldap.h"
#include "vds/rewrite.h"

using vds_authz::memctx_of;

namespace {

constexpr char kAuthidContext[] = "authid";
constexpr char kRegexpSource[] = "sasl-regexp";
constexpr int kRewriteMode = REWRITE_NOCONTEXT_DEFAULT;  // 19
constexpr std::size_t kAuthidPrefixLen = 7;              // "authid-"

struct RegexpRule {
  std::string match;
  std::string replace;
};

// Set up by the configuration engine (at start-up or with the pool paused), read by binds.
RewriteInfo *sasl_rwinfo = nullptr;
std::vector<RegexpRule> authz_rules;

int parse_words(const char *fname, int lineno, std::vector<std::string> words) {
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return rewrite_parse(sasl_rwinfo, fname, lineno, static_cast<int>(words.size()), argv.data());
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The name with every character that could give a filter or a URL its structure written as a
// backslash and two hexadecimal digits. Such an escape means the same in a DN and in a filter
// value, so whatever a rule copies from the name into its replacement stays a value there:
// ( ) * ? % and the name's own DN escapes (a backslash and a character) are rewritten;
// existing hexadecimal escapes stay.
std::string hex_escaped_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  auto hex = [&out](unsigned char c) {
    out += '\\';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      if (i + 2 < name.size() && is_hex(name[i + 1]) && is_hex(name[i + 2])) {
        out.append(name.substr(i, 3));
        i += 2;
      } else if (i + 1 < name.size()) {
        hex(static_cast<unsigned char>(name[++i]));
      } else {
        hex(c);
      }
    } else if (c == '(' || c == ')' || c == '*' || c == '?' || c == '%' || c == '\0') {
      hex(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The response callback of a mapping search: the first entry's DN; a second one makes the
// search ambiguous, which gives no DN.
struct MapState {
  Operation *op;
  berval dn;
  bool ambiguous;
};

int sasl_sc_sasl2dn(Operation *op, Reply *rs) {
  auto *state = static_cast<MapState *>(op->o_callback->cb_private);
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return 0;
  void *ctx = memctx_of(state->op);
  if (state->dn.bv_val != nullptr || state->ambiguous) {
    if (state->dn.bv_val != nullptr) ber_memfree_x(state->dn.bv_val, ctx);
    BER_BVZERO(&state->dn);
    state->ambiguous = true;
    vds_log(VDS_LOG_TRACE, "%s: vds_sc_sasl2dn: search DN returned more than 1 entry\n",
            op->o_hdr->oh_log_prefix);
    return LDAP_UNAVAILABLE;
  }
  ber_dupbv_x(&state->dn, &rs->sr_entry->e_nname, ctx);
  return 0;
}

// A map instance of the type "vdsd".
struct VdsdMap {
  berval base;              // normalized (heap)
  std::string prefix;       // the filter text the key follows
  AttributeDescription *ad;  // the attribute whose first value is the answer; none: the DN
  int scope;
};

struct MapLookup {
  AttributeDescription *ad;
  berval value;  // heap
};

int vdsd_rw_cb(Operation *op, Reply *rs) {
  auto *lookup = static_cast<MapLookup *>(op->o_callback->cb_private);
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return 0;
  const berval *found = nullptr;
  if (lookup->ad == nullptr) {
    found = &rs->sr_entry->e_name;
  } else if (Attribute *a = attr_find(rs->sr_entry->e_attrs, lookup->ad);
             a != nullptr && a->a_vals != nullptr && a->a_vals[0].bv_val != nullptr) {
    found = &a->a_vals[0];
  }
  if (found != nullptr && lookup->value.bv_val == nullptr) ber_dupbv(&lookup->value, found);
  return 0;
}

}  // namespace

int vds_sasl_regexp_config(const char *match, const char *replace) {
  const int rc =
      vds_sasl_regexp_rewrite_config(kRegexpSource, 0, match, replace, kAuthidContext);
  if (rc != 0) return rc;
  authz_rules.push_back({match, replace});
  return 0;
}

int vds_sasl_regexp_rewrite_config(const char *fname, int lineno, const char *match,
                                   const char *replace, const char *context) {
  if (sasl_rwinfo == nullptr) {
    sasl_rwinfo = rewrite_info_init(kRewriteMode);
    if (sasl_rwinfo == nullptr) return LDAP_OTHER;
    if (const int rc = parse_words(fname, lineno, {"rewriteEngine", "on"}); rc != 0) return rc;
  }
  // authid-rewrite directives may have moved the instance's current context since.
  if (const int rc = parse_words(fname, lineno, {"rewriteContext", context}); rc != 0) return rc;
  return parse_words(fname, lineno, {"rewriteRule", match, replace, ":@"});
}

void vds_sasl_regexp_unparse(BervalArray *out) {
  if (authz_rules.empty()) return;
  auto *vals = static_cast<BervalArray>(ber_memcalloc(authz_rules.size() + 1, sizeof(berval)));
  for (std::size_t i = 0; i < authz_rules.size(); ++i) {
    const std::string text = "{" + std::to_string(i) + "}\"" + authz_rules[i].match + "\" \"" +
                             authz_rules[i].replace + "\"";
    ber_str2bv(text.c_str(), text.size(), 1, &vals[i]);
  }
  *out = vals;
}

void vds_sasl_regexp_destroy(void) {
  authz_rules.clear();
  authz_rules.shrink_to_fit();
  vds_sasl_rewrite_destroy();
}

int vds_sasl_rewrite_config(const char *fname, int lineno, int argc, char **argv) {
  if (sasl_rwinfo == nullptr) {
    sasl_rwinfo = rewrite_info_init(kRewriteMode);
    if (sasl_rwinfo == nullptr) return LDAP_OTHER;
  }
  if (argc < 1 || std::strlen(argv[0]) < kAuthidPrefixLen) return -1;
  char *keyword = argv[0];
  argv[0] = keyword + kAuthidPrefixLen;
  const int rc = rewrite_parse(sasl_rwinfo, fname, lineno, argc, argv);
  argv[0] = keyword;
  return rc;
}

int vds_sasl_rewrite_destroy(void) {
  if (sasl_rwinfo != nullptr) rewrite_info_delete(&sasl_rwinfo);
  sasl_rwinfo = nullptr;
  return 0;
}

int vds_authz_regexp(berval *in, berval *out, int, void *ctx) {
  if (sasl_rwinfo == nullptr || in == nullptr || in->bv_val == nullptr) return 0;
  const std::string safe = hex_escaped_name(std::string_view(in->bv_val, in->bv_len));
  char *result = nullptr;
  const int rc = rewrite_session(sasl_rwinfo, kAuthidContext, safe.c_str(), nullptr, &result);
  if (rc != REWRITE_REGEXEC_SUCCESS) {
    if (result != nullptr && result != safe.c_str()) ber_memfree(result);
    return 0;
  }
  const char *text = result != nullptr ? result : safe.c_str();
  berval produced{std::strlen(text), const_cast<char *>(text)};
  ber_dupbv_x(out, &produced, ctx);
  if (result != nullptr && result != safe.c_str()) ber_memfree(result);
  vds_log(VDS_LOG_ARGS, "[rw] %s: \"%s\" -> \"%s\"\n", kAuthidContext, in->bv_val, out->bv_val);
  return 1;
}

void vds_sasl2dn(Operation *op, berval *saslname, berval *dn, int flags) {
  vds_log(VDS_LOG_TRACE, "==>vds_sasl2dn: converting SASL name %s to a DN\n",
          saslname->bv_val != nullptr ? saslname->bv_val : "");
  BER_BVZERO(dn);
  void *ctx = memctx_of(op);
  berval rewritten{0, nullptr};
  berval base{0, nullptr}, nbase{0, nullptr}, fstr{0, nullptr};
  Filter *filter = nullptr;
  int scope = VDS_AUTHZ_SCOPE_NONE;
  BackendDB *be = nullptr;
  do {
    if (!vds_authz_regexp(saslname, &rewritten, flags, ctx)) break;
    const int rc = vds_parseURI(op, &rewritten, &base, &nbase, &scope, &filter, &fstr, 1);
    ber_memfree_x(rewritten.bv_val, ctx);
    if (rc != LDAP_SUCCESS) break;
    be = select_backend(&nbase, 1);
    if (scope == VDS_AUTHZ_SCOPE_EXACT) {
      *dn = nbase;
      BER_BVZERO(&nbase);
      break;
    }
    if (scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBORDINATE) break;
    vds_log(VDS_LOG_TRACE, "vds_sasl2dn: performing internal search (base=%s, scope=%d)\n",
            nbase.bv_val != nullptr ? nbase.bv_val : "", scope);
    if (be == nullptr || be->be_info->bi_op_search == nullptr || filter == nullptr) break;
    Connection *conn = op->o_hdr != nullptr ? op->o_hdr->oh_conn : nullptr;
    AuthzInfo identity = conn != nullptr ? conn->c_authz : op->o_authz;
    MapState state{op, {0, nullptr}, false};
    OpCallback cb{nullptr, sasl_sc_sasl2dn, nullptr, &state};
    // A limit of two lets the callback see a second entry and refuse the ambiguous search.
    vds_authz::InternalSearch s{be, &nbase, scope, filter, &fstr, vds_anlist_no_attrs, 1, 2,
                                &identity, &cb};
    const int src = vds_authz::run_internal_search(op, s);
    if (state.ambiguous || (src != LDAP_SUCCESS && src != LDAP_UNAVAILABLE)) {
      if (state.dn.bv_val != nullptr) ber_memfree_x(state.dn.bv_val, ctx);
      break;
    }
    *dn = state.dn;
  } while (false);

  if (dn->bv_len != 0 && op->o_hdr != nullptr && op->o_hdr->oh_conn != nullptr &&
      op->o_hdr->oh_conn->c_sasl_bindop == op)
    op->o_hdr->oh_conn->c_authz_backend = be;
  if (base.bv_val != nullptr) ber_memfree_x(base.bv_val, ctx);
  if (nbase.bv_val != nullptr) ber_memfree_x(nbase.bv_val, ctx);
  if (filter != nullptr) filter_free_x(op, filter, 1);
  if (fstr.bv_val != nullptr) ch_free(fstr.bv_val);
  vds_log(VDS_LOG_TRACE, "<==vds_sasl2dn: Converted SASL name to %s\n",
          dn->bv_len != 0 ? dn->bv_val : "<nothing>");
}

// ---- The map type "vdsd" --------------------------------------------------------------------------

const RewriteMapType vdsd_rw_mapper = {"vdsd", vdsd_rw_config, vdsd_rw_apply, vdsd_rw_destroy};

void *vdsd_rw_config(const char *fname, int lineno, int argc, char **argv) {
  if (argc != 1) {
    vds_log(VDS_LOG_ANY, "[%s:%d] vdsd map needs URI\n", fname, lineno);
    return nullptr;
  }
  const char *uri = argv[0];
  if (strncasecmp(uri, "uri=", 4) == 0) uri += 4;
  URLDesc *lud = nullptr;
  if (ldap_url_parse(uri, &lud) != LDAP_URL_SUCCESS) {
    vds_log(VDS_LOG_ANY, "[%s:%d] illegal URI '%s'\n", fname, lineno, uri);
    return nullptr;
  }
  VdsdMap *map = nullptr;
  do {
    if (strcasecmp(lud->lud_scheme, "ldap") != 0) {
      vds_log(VDS_LOG_ANY, "[%s:%d] illegal URI scheme '%s'\n", fname, lineno, lud->lud_scheme);
      break;
    }
    if ((lud->lud_host != nullptr && lud->lud_host[0] != '\0') || lud->lud_exts != nullptr ||
        lud->lud_dn == nullptr) {
      vds_log(VDS_LOG_ANY, "[%s:%d] illegal URI '%s'\n", fname, lineno, uri);
      break;
    }
    AttributeDescription *ad = nullptr;
    if (lud->lud_attrs != nullptr && lud->lud_attrs[0] != nullptr) {
      if (lud->lud_attrs[1] != nullptr) {
        vds_log(VDS_LOG_ANY, "[%s:%d] only one attribute allowed in URI\n", fname, lineno);
        break;
      }
      const char *name = lud->lud_attrs[0];
      if (strcasecmp(name, "dn") != 0 && strcasecmp(name, "entryDN") != 0) {
        const char *text = nullptr;
        if (vds_str2ad(name, &ad, &text) != LDAP_SUCCESS) break;
      }
    }
    berval dn;
    ber_str2bv(lud->lud_dn, 0, 0, &dn);
    berval ndn{0, nullptr};
    if (dnNormalize(0, nullptr, nullptr, &dn, &ndn, nullptr) != LDAP_SUCCESS) break;
    map = new VdsdMap{{0, nullptr}, lud->lud_filter != nullptr ? lud->lud_filter : "", ad,
                      lud->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE : lud->lud_scope};
    ber_dupbv(&map->base, &ndn);
    ber_memfree(ndn.bv_val);
  } while (false);
  ldap_free_urldesc(lud);
  return map;
}

int vdsd_rw_apply(void *private_data, const char *key, berval *val) {
  auto *map = static_cast<VdsdMap *>(private_data);
  BER_BVZERO(val);
  Connection conn{};
  OperationBuffer opbuf;
  connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
  Operation *op = &opbuf.ob_op;
  op->o_tag = LDAP_REQ_SEARCH;
  op->o_req_dn = map->base;
  op->o_req_ndn = map->base;
  BackendDB *be = select_backend(&map->base, 1);
  if (be == nullptr || be->be_info->bi_op_search == nullptr) return LDAP_OTHER;
  op->o_bd = be;
  void *ctx = memctx_of(op);

  // The key is a value of the filter: escaped, so that only the map's own prefix gives the
  // filter its structure.
  berval raw{std::strlen(key), const_cast<char *>(key)};
  berval escaped{0, nullptr};
  if (!vds_authz::escape_filter_value(raw, &escaped, ctx)) return LDAP_OTHER;
  std::string text = map->prefix;
  text.append(escaped.bv_val != nullptr ? escaped.bv_val : "", escaped.bv_len);
  if (escaped.bv_val != nullptr) ber_memfree_x(escaped.bv_val, ctx);
  Filter *filter = str2filter_x(op, text.c_str());
  if (filter == nullptr) return LDAP_OTHER;

  AttributeName attrs[2] = {};
  if (map->ad != nullptr) {
    attrs[0].an_name = map->ad->ad_name;
    attrs[0].an_desc = map->ad;
  }
  MapLookup lookup{map->ad, {0, nullptr}};
  OpCallback cb{nullptr, vdsd_rw_cb, nullptr, &lookup};
  // The lookup runs as the database's root.
  AuthzInfo identity{};
  identity.sai_dn = be->be_rootdn;
  identity.sai_ndn = be->be_rootndn;
  berval ftext{text.size(), text.data()};
  vds_authz::InternalSearch s{be, &map->base, map->scope, filter, &ftext,
                              map->ad != nullptr ? attrs : vds_anlist_no_attrs, 0, 1, &identity,
                              &cb};
  const int rc = vds_authz::run_internal_search(op, s);
  filter_free_x(op, filter, 1);
  if (rc != LDAP_SUCCESS || lookup.value.bv_val == nullptr) {
    ber_memfree(lookup.value.bv_val);
    return LDAP_OTHER;
  }
  *val = lookup.value;
  return LDAP_SUCCESS;
}

int vdsd_rw_destroy(void *private_data) {
  auto *map = static_cast<VdsdMap *>(private_data);
  BER_ASSERT(map != nullptr);
  ber_memfree(map->base.bv_val);
  delete map;
  return 0;
}
