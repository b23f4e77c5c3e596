// Proxy authorisation: the policy, the parse of one authzTo/authzFrom rule into search terms,
// the match of a DN against a rule, and the decision whether one DN may act as another.
#include "auth/authz.h"

#include <regex.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "access/access.h"
#include "auth/authz_internal.h"
#include "auth/sasl.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/backend_queries.h"
#include "core/connection.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "vds/ldap.h"

using vds_authz::memctx_of;

namespace {

// Written by the configuration engine, read by binds and controls of other threads.
std::atomic<std::uint32_t> authz_policy{VDS_AUTHZ_NONE};

struct PolicyName {
  const char *name;
  std::uint32_t value;
};
// "any" and "both" share one value, so a policy set as "both" is reported as "any" by
// vds_sasl_getpolicy.
constexpr PolicyName kPolicyKeywords[] = {
    {"none", VDS_AUTHZ_NONE}, {"from", VDS_AUTHZ_FROM}, {"to", VDS_AUTHZ_TO},
    {"any", VDS_AUTHZ_ANY},   {"both", VDS_AUTHZ_ANY},  {"all", VDS_AUTHZ_ALL},
};
// Policy bit that makes vds_sasl_authorized demand a match in both directions instead of either
// one.
constexpr std::uint32_t kBothRequired = 0x10;

// The longest "u" identity that is split.
constexpr std::size_t kMaxUserIdentity = 8192;

constexpr char kDefaultGroupClass[] = "groupOfNames";
constexpr char kDefaultGroupAttribute[] = "member";
// Not const because a berval holds a plain char pointer; it is lent to a temporary connection
// record and must be neither written nor freed.
char kAuthzMechanism[] = "AUTHZ";

struct DnKeyword {
  std::string_view keyword;
  int scope;
};
// Each keyword includes its colon, so removing the keyword leaves just the DN, and a longer word
// that merely starts the same does not match.
constexpr DnKeyword kDnKinds[] = {
    {"exact:", VDS_AUTHZ_SCOPE_EXACT},       {"regex:", VDS_AUTHZ_SCOPE_REGEX},
    {"children:", VDS_AUTHZ_SCOPE_CHILDREN}, {"subtree:", VDS_AUTHZ_SCOPE_SUBTREE},
    {"onelevel:", VDS_AUTHZ_SCOPE_ONELEVEL},
};

bool starts_ci(std::string_view text, std::string_view prefix) {
  // The size test comes first because a string_view has no NUL to stop the comparison at its end.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

const char *or_null(const berval *bv) {
  return bv != nullptr && bv->bv_val != nullptr && bv->bv_len != 0 ? bv->bv_val : "(null)";
}

bool empty_dn(const berval *dn) {
  return dn == nullptr || dn->bv_len == 0 || dn->bv_val == nullptr;
}

// Compares bytes only, so it tells whether two DNs are equal only when both are in normal form.
// Two empty values are equal even with null pointers, which are kept from memcmp.
bool same_bytes(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

// The outputs of one parse, released together on failure.
struct RuleTerms {
  // The pointers refer to the output variables of vds_parseURI's caller, so the parse helpers
  // write their results straight into them.
  Operation *op;
  berval *base;
  berval *nbase;
  int *scope;
  Filter **filter;
  berval *fstr;

  // Each output goes back to the allocator it came from: the DNs to the operation's memory
  // context, the filter text to ch_free. Everything is zeroed afterwards, so the caller has
  // nothing left to free after a failed parse.
  void clear() {
    void *ctx = memctx_of(op);
    if (base->bv_val != nullptr) ber_memfree_x(base->bv_val, ctx);
    if (nbase->bv_val != nullptr) ber_memfree_x(nbase->bv_val, ctx);
    if (*filter != nullptr) filter_free_x(op, *filter, 1);
    if (fstr->bv_val != nullptr) ch_free(fstr->bv_val);
    BER_BVZERO(base);
    BER_BVZERO(nbase);
    BER_BVZERO(fstr);
    *filter = nullptr;
    *scope = VDS_AUTHZ_SCOPE_NONE;
  }
};

// The DN part of a dn form or of an exact fallback.
int parse_dn_part(RuleTerms &t, std::string_view dn, int scope, int normalize) {
  void *ctx = memctx_of(t.op);
  // "*" stands for any DN that is not empty, whatever kind the rule names; nbase stays empty
  // because the match does not need it.
  if (dn == "*") {
    *t.scope = VDS_AUTHZ_SCOPE_USERS;
    return LDAP_SUCCESS;
  }
  berval text{dn.size(), const_cast<char *>(dn.data())};
  if (scope == VDS_AUTHZ_SCOPE_REGEX || !normalize) {
    // A regex rule keeps its pattern; stored values are already in normal form.
    ber_dupbv_x(t.nbase, &text, ctx);
  } else {
    const std::string copy(dn);
    berval in{copy.size(), const_cast<char *>(copy.c_str())};
    if (const int rc = dnNormalize(0, nullptr, nullptr, &in, t.nbase, ctx); rc != LDAP_SUCCESS) {
      // Zeroed so that the clear() that follows a failure does not free a pointer left by the
      // failed normalization.
      BER_BVZERO(t.nbase);
      *t.scope = VDS_AUTHZ_SCOPE_NONE;
      return rc;
    }
  }
  *t.scope = scope;
  return LDAP_SUCCESS;
}

// Turns a user identity into a DN at parse time, so that the match is a plain comparison with
// nbase. There is no normalize flag, since the DN comes from the mapping and not from the rule's
// text.
int parse_user_rule(RuleTerms &t, std::string_view rule) {
  if (rule.size() >= kMaxUserIdentity) return LDAP_INVALID_SYNTAX;
  const std::string copy(rule);
  // vds_parse_user gets a writable copy of its own, so the stored rule cannot be altered by the
  // parse.
  std::string buffer = copy;
  berval id{buffer.size(), buffer.data()};
  berval user{0, nullptr}, realm{0, nullptr}, mech{0, nullptr};
  if (const int rc = vds_parse_user(&id, &user, &realm, &mech); rc != LDAP_SUCCESS) return rc;

  // The name maps as an authorisation identity under the mechanism the rule names. The mapping
  // reads only the connection's number (for its log line) and the mechanism, so a record of
  // its own carries them: the live connection is neither copied nor touched.
  Connection conn{};
  if (t.op->o_hdr != nullptr && t.op->o_hdr->oh_conn != nullptr)
    conn.c_conn_id = t.op->o_hdr->oh_conn->c_conn_id;
  // A rule that names no mechanism is mapped under "AUTHZ"; the subtraction drops the NUL from the
  // length.
  conn.c_sasl_bind_mech = mech.bv_len != 0 ? mech : berval{sizeof kAuthzMechanism - 1, kAuthzMechanism};
  const int rc = vds_sasl_getdn(&conn, t.op, &user, realm.bv_len != 0 ? realm.bv_val : nullptr,
                                t.nbase, VDS_GETDN_AUTHZID);
  if (rc == LDAP_SUCCESS) *t.scope = VDS_AUTHZ_SCOPE_EXACT;
  return rc;
}

// Reads group[/class[/attribute]]:DN and leaves an unfinished filter in fstr. For
// group/groupOfUniqueNames/uniqueMember:cn=g that is
// "(&(objectClass=groupOfUniqueNames)(uniqueMember=", with nbase "cn=g"; vds_sasl_match adds the
// DN and the closing "))".
int parse_group_rule(RuleTerms &t, std::string_view rule, int normalize) {
  // The caller has made sure that there is a colon; without one the offsets below would be
  // meaningless.
  const std::size_t colon = rule.find(':');
  std::string_view cls = kDefaultGroupClass;
  std::string_view attr = kDefaultGroupAttribute;
  // 5 is the length of "group"; what remains is empty or the part with class and attribute.
  std::string_view head = rule.substr(5, colon - 5);
  if (!head.empty() && head[0] == '/') {
    head.remove_prefix(1);
    const std::size_t slash = head.find('/');
    cls = head.substr(0, slash);
    if (slash != std::string_view::npos) attr = head.substr(slash + 1);
  }
  const int rc = parse_dn_part(t, rule.substr(colon + 1), VDS_AUTHZ_SCOPE_EXACT, normalize);
  if (rc != LDAP_SUCCESS) return rc;
  *t.scope = VDS_AUTHZ_SCOPE_GROUP;
  std::string text = "(&(objectClass=";
  text.append(cls).append(")(").append(attr).append("=");
  // Must come from the ch_ allocator, because both clear() and vds_sasl_match release fstr with
  // ch_free.
  t.fstr->bv_val = ch_strdup(text.c_str());
  t.fstr->bv_len = text.size();
  return LDAP_SUCCESS;
}

int parse_url_rule(RuleTerms &t, const std::string &rule, int normalize, bool *not_a_url) {
  URLDesc *lud = nullptr;
  const int urc = ldap_url_parse(rule.c_str(), &lud);
  // Only a wrong scheme means that the text is no URL, and the caller then tries it as a DN. Any
  // other URL error refuses the rule.
  if (urc == LDAP_URLE_SCHEME) {
    *not_a_url = true;
    return LDAP_SUCCESS;
  }
  if (urc != LDAP_URL_SUCCESS) return LDAP_PROTOCOL_ERROR;
  int rc = LDAP_SUCCESS;
  void *ctx = memctx_of(t.op);
  // The block runs once; break leads every failure to the ldap_free_urldesc below.
  do {
    // The search runs inside this server and only looks for an entry's DN, so a host, an attribute
    // list or extensions make the rule invalid.
    if (strcasecmp(lud->lud_scheme, "ldap") != 0 ||
        (lud->lud_host != nullptr && lud->lud_host[0] != '\0') || lud->lud_attrs != nullptr ||
        lud->lud_exts != nullptr) {
      rc = LDAP_PROTOCOL_ERROR;
      break;
    }
    *t.scope = lud->lud_scope;
    // The filter is kept both parsed and as text, as the internal search takes both. A URL without
    // a filter parses, but vds_sasl_match then answers LDAP_FILTER_ERROR.
    if (lud->lud_filter != nullptr && lud->lud_filter[0] != '\0') {
      *t.filter = str2filter_x(t.op, lud->lud_filter);
      if (*t.filter == nullptr) {
        rc = LDAP_PROTOCOL_ERROR;
        break;
      }
      t.fstr->bv_val = ch_strdup(lud->lud_filter);
      t.fstr->bv_len = std::strlen(lud->lud_filter);
    }
    // dn only points into lud, so both outputs must be copied from it before lud is freed.
    berval dn;
    ber_str2bv(lud->lud_dn != nullptr ? lud->lud_dn : "", 0, 0, &dn);
    ber_dupbv_x(t.base, &dn, ctx);
    if (normalize) {
      rc = dnNormalize(0, nullptr, nullptr, t.base, t.nbase, ctx);
      if (rc != LDAP_SUCCESS) BER_BVZERO(t.nbase);
    } else {
      ber_dupbv_x(t.nbase, &dn, ctx);
    }
  } while (false);
  ldap_free_urldesc(lud);
  return rc;
}

// The response callback of a rule's search: an entry whose DN is the one looked for marks the
// match and ends the search.
struct MatchState {
  const berval *wanted;
  bool matched;
};

int sasl_sc_smatch(Operation *op, Reply *rs) {
  auto *state = static_cast<MatchState *>(op->o_callback->cb_private);
  // Replies other than entries, such as the final result, pass without effect.
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return 0;
  if (same_bytes(rs->sr_entry->e_nname, *state->wanted)) {
    state->matched = true;
    // A nonzero return ends the search early. The code is not reported as an error, because
    // match_by_search looks only at matched.
    return LDAP_UNAVAILABLE;
  }
  return 0;
}

int match_regex(const berval &pattern, const berval &assertDN) {
  regex_t re;
  // regcomp and regexec need NUL-terminated text, which a berval does not promise.
  const std::string text(pattern.bv_val != nullptr ? pattern.bv_val : "", pattern.bv_len);
  // A pattern that does not compile counts as no match. A valid one matches anywhere in the DN,
  // regardless of case, unless it carries its own ^ and $.
  if (regcomp(&re, text.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
    return LDAP_INAPPROPRIATE_AUTH;
  const std::string subject(assertDN.bv_val != nullptr ? assertDN.bv_val : "", assertDN.bv_len);
  const int rc = regexec(&re, subject.c_str(), 0, nullptr, 0);
  regfree(&re);
  return rc == 0 ? LDAP_SUCCESS : LDAP_INAPPROPRIATE_AUTH;
}

// Compares the base with the tail of the DN. For "uid=a,dc=x" and base "dc=x", d is 10 - 4 = 6:
// byte 5 is the comma and the bytes from 6 on equal the base. Both must be in normal form.
int match_below(int scope, const berval &base, berval *assertDN) {
  // Signed, so that a DN shorter than the base gives a negative number instead of wrapping round.
  const long d = static_cast<long>(assertDN->bv_len) - static_cast<long>(base.bv_len);
  // Only subtree takes in the base itself; for the other scopes d == 0 fails the next test.
  if (scope == VDS_AUTHZ_SCOPE_SUBTREE && d == 0)
    return same_bytes(*assertDN, base) ? LDAP_SUCCESS : LDAP_INAPPROPRIATE_AUTH;
  // The length test also keeps d - 1 a valid index. The comma proves that the base starts at an
  // RDN boundary, so "dc=x" is not found at the end of "uid=adc=x".
  if (d < 3 || assertDN->bv_val[d - 1] != ',' ||
      std::memcmp(assertDN->bv_val + d, base.bv_val, base.bv_len) != 0)
    return LDAP_INAPPROPRIATE_AUTH;
  if (scope == VDS_AUTHZ_SCOPE_ONELEVEL) {
    berval parent{0, nullptr};
    dnParent(assertDN, &parent);
    // Lengths are enough here, because the tail has already been found equal to the base. The
    // parent of "uid=a,ou=p,dc=x" has 9 bytes against 4 and is refused as too deep.
    if (parent.bv_len != base.bv_len) return LDAP_INAPPROPRIATE_AUTH;
  }
  return LDAP_SUCCESS;
}

// A group or URL rule: a search from the base, as the authentication DN, for the entry wanted.
int match_by_search(Operation *op, berval *nbase, int scope, Filter *filter, berval *fstr,
                    const berval *wanted, berval *authc) {
  vds_log(VDS_LOG_TRACE, "vds_sasl_match: performing internal search (base=%s, scope=%d)\n",
          nbase->bv_val != nullptr ? nbase->bv_val : "", scope);
  BackendDB *be = select_backend(nbase, 1);
  // A base that no database here serves, or a database without search, is no match rather than an
  // error.
  if (be == nullptr || be->be_info->bi_op_search == nullptr) return LDAP_INAPPROPRIATE_AUTH;
  MatchState state{wanted, false};
  OpCallback cb{nullptr, sasl_sc_smatch, nullptr, &state};
  AuthzInfo identity{};
  // The search runs under the authentication DN, so access rules decide for that identity what it
  // finds.
  identity.sai_dn = *authc;
  identity.sai_ndn = *authc;
  if (op != nullptr) {
    // The method and strengths come from the running operation, so access rules that ask for a
    // strength judge the search by the real connection.
    identity.sai_method = op->o_authz.sai_method;
    identity.sai_ssf = op->o_authz.sai_ssf;
    identity.sai_transport_ssf = op->o_authz.sai_transport_ssf;
    identity.sai_tls_ssf = op->o_authz.sai_tls_ssf;
    identity.sai_sasl_ssf = op->o_authz.sai_sasl_ssf;
  }
  vds_authz::InternalSearch s{be, nbase, scope, filter, fstr, vds_anlist_no_attrs, 1, 1,
                              &identity, &cb};
  vds_authz::run_internal_search(op, s);
  // The search's own result is not consulted: a failed search that delivered no matching entry is
  // simply no match.
  return state.matched ? LDAP_SUCCESS : LDAP_INAPPROPRIATE_AUTH;
}

}  // namespace

int vds_sasl_setpolicy(const char *keyword) {
  for (const PolicyName &p : kPolicyKeywords) {
    // A null keyword matches no row and ends in LDAP_OTHER; the policy changes only on a match.
    if (keyword != nullptr && strcasecmp(keyword, p.name) == 0) {
      authz_policy.store(p.value, std::memory_order_relaxed);
      return LDAP_SUCCESS;
    }
  }
  return LDAP_OTHER;
}

const char *vds_sasl_getpolicy(void) {
  switch (authz_policy.load(std::memory_order_relaxed)) {
    case VDS_AUTHZ_FROM: return "from";
    case VDS_AUTHZ_TO: return "to";
    case VDS_AUTHZ_ANY: return "any";
    case VDS_AUTHZ_ALL: return "all";
    default: return "none";
  }
}

// Recognizes the form of a rule by its start: dn, u, group, URL, and last a bare DN, which is
// taken as exact. On success the caller owns the outputs and must release them as vds_sasl_match
// does; on failure they are all empty. Pass normalize as 0 for stored values, which are already in
// normal form.
int vds_parseURI(Operation *op, berval *uri, berval *base, berval *nbase, int *scope,
                 Filter **filter, berval *fstr, int normalize) {
  BER_BVZERO(base);
  BER_BVZERO(nbase);
  BER_BVZERO(fstr);
  *scope = VDS_AUTHZ_SCOPE_NONE;
  *filter = nullptr;
  std::string_view rule(uri->bv_val != nullptr ? uri->bv_val : "", uri->bv_len);
  vds_log(VDS_LOG_TRACE, "vds_parseURI: parsing %.*s\n", static_cast<int>(rule.size()),
          rule.data());

  // The index of an ordered value.
  if (!rule.empty() && rule[0] == '{') {
    // "{0}dn:cn=a" goes on as "dn:cn=a"; an opening brace that is never closed refuses the rule.
    const std::size_t close = rule.find('}');
    if (close == std::string_view::npos) return LDAP_PROTOCOL_ERROR;
    rule.remove_prefix(close + 1);
  }

  RuleTerms t{op, base, nbase, scope, filter, fstr};
  int rc = LDAP_SUCCESS;
  // The third character must be ":" or ".", so a DN whose first attribute type merely begins with
  // "dn" is left to the last branch.
  if (starts_ci(rule, "dn") && rule.size() > 2 && (rule[2] == ':' || rule[2] == '.')) {
    int kind = VDS_AUTHZ_SCOPE_EXACT;
    std::string_view rest = rule.substr(3);
    // "dn.children:dc=x" leaves "children:dc=x" here; the loop sets the children scope and cuts
    // rest down to "dc=x". An unknown kind refuses the rule instead of falling back to exact.
    if (rule[2] == '.') {
      kind = VDS_AUTHZ_SCOPE_NONE;
      for (const DnKeyword &k : kDnKinds) {
        if (starts_ci(rest, k.keyword)) {
          kind = k.scope;
          rest.remove_prefix(k.keyword.size());
          break;
        }
      }
      if (kind == VDS_AUTHZ_SCOPE_NONE) return LDAP_PROTOCOL_ERROR;
    }
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    rc = parse_dn_part(t, rest, kind, normalize);
  } else if (rule.size() > 1 && (rule[0] == 'u' || rule[0] == 'U') &&
             (rule[1] == '.' || rule[1] == '/' || rule[1] == ':')) {
    rc = parse_user_rule(t, rule);
  } else if (starts_ci(rule, "group") && rule.find(':') != std::string_view::npos) {
    rc = parse_group_rule(t, rule, normalize);
  } else if (starts_ci(rule, "group")) {
    // Without a colon the text cannot be a group rule, so it is read as a DN whose first attribute
    // type begins with "group".
    rc = parse_dn_part(t, rule, VDS_AUTHZ_SCOPE_EXACT, normalize);
  } else {
    bool not_a_url = false;
    rc = parse_url_rule(t, std::string(rule), normalize, &not_a_url);
    if (rc == LDAP_SUCCESS && not_a_url) rc = parse_dn_part(t, rule, VDS_AUTHZ_SCOPE_EXACT, normalize);
  }
  if (rc != LDAP_SUCCESS) t.clear();
  return rc;
}

int vds_sasl_match(Operation *op, berval *rule, berval *assertDN, berval *authc) {
  vds_log(VDS_LOG_TRACE, "===>vds_sasl_match: comparing DN %s to rule %.*s\n", or_null(assertDN),
          static_cast<int>(rule->bv_len), rule->bv_val != nullptr ? rule->bv_val : "");
  berval base{0, nullptr}, nbase{0, nullptr}, fstr{0, nullptr};
  int scope = VDS_AUTHZ_SCOPE_NONE;
  Filter *filter = nullptr;
  // Once this succeeds, the outputs belong to this function, and every case must leave the switch
  // by break to reach the release below.
  int rc = vds_parseURI(op, rule, &base, &nbase, &scope, &filter, &fstr, 0);
  if (rc == LDAP_SUCCESS) {
    void *ctx = memctx_of(op);
    switch (scope) {
      case VDS_AUTHZ_SCOPE_REGEX:
        rc = match_regex(nbase, *assertDN);
        break;
      case VDS_AUTHZ_SCOPE_EXACT:
        rc = same_bytes(*assertDN, nbase) ? LDAP_SUCCESS : LDAP_INAPPROPRIATE_AUTH;
        break;
      case VDS_AUTHZ_SCOPE_CHILDREN:
      case VDS_AUTHZ_SCOPE_SUBTREE:
      case VDS_AUTHZ_SCOPE_ONELEVEL:
        rc = match_below(scope, nbase, assertDN);
        break;
      case VDS_AUTHZ_SCOPE_USERS:
        // The anonymous identity, an empty DN, is not a user.
        rc = empty_dn(assertDN) ? LDAP_INAPPROPRIATE_AUTH : LDAP_SUCCESS;
        break;
      case VDS_AUTHZ_SCOPE_GROUP: {
        // The asserted DN goes into the filter as a value: escaped, so that it cannot change
        // the filter's structure.
        berval escaped{0, nullptr};
        if (!vds_authz::escape_filter_value(*assertDN, &escaped, ctx)) {
          rc = LDAP_PROTOCOL_ERROR;
          break;
        }
        // Completes the open filter of parse_group_rule: "(&(objectClass=groupOfNames)(member="
        // with "cn=a,dc=x" and "))" added.
        std::string text(fstr.bv_val, fstr.bv_len);
        text.append(escaped.bv_val != nullptr ? escaped.bv_val : "", escaped.bv_len).append("))");
        if (escaped.bv_val != nullptr) ber_memfree_x(escaped.bv_val, ctx);
        // A group rule leaves the parse without a filter, so nothing is overwritten; the new one
        // is released at the end with the rest.
        filter = str2filter_x(op, text.c_str());
        if (filter == nullptr) {
          rc = LDAP_PROTOCOL_ERROR;
          break;
        }
        berval ftext{text.size(), text.data()};
        // Reads just the group entry. The DN looked for is the group's own: if the entry comes
        // back, the filter held, and the asserted DN is a member.
        rc = match_by_search(op, &nbase, LDAP_SCOPE_BASE, filter, &ftext, &nbase, authc);
        break;
      }
      default:
        // URL rules keep their LDAP search scope in the same variable, so any value in that range
        // is a URL search.
        if (scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBORDINATE) {
          rc = LDAP_INAPPROPRIATE_AUTH;
        } else if (filter == nullptr) {
          rc = LDAP_FILTER_ERROR;
        } else {
          // Here the entry looked for is the asserted DN itself, which must be among the entries
          // the URL's search finds.
          rc = match_by_search(op, &nbase, scope, filter, &fstr, assertDN, authc);
        }
        break;
    }
    void *mctx = memctx_of(op);
    if (base.bv_val != nullptr) ber_memfree_x(base.bv_val, mctx);
    if (nbase.bv_val != nullptr) ber_memfree_x(nbase.bv_val, mctx);
    if (filter != nullptr) filter_free_x(op, filter, 1);
    if (fstr.bv_val != nullptr) ch_free(fstr.bv_val);
  }
  vds_log(VDS_LOG_TRACE, "<===vds_sasl_match: comparison returned %d\n", rc);
  return rc;
}

// The first matching rule ends the walk. Otherwise the code of the last rule is returned, so
// callers should test only for LDAP_SUCCESS; an empty or null list gives LDAP_INAPPROPRIATE_AUTH.
int vds_sasl_matches(Operation *op, BervalArray rules, berval *assertDN, berval *authc) {
  int rc = LDAP_INAPPROPRIATE_AUTH;
  for (int i = 0; rules != nullptr && rules[i].bv_val != nullptr; ++i) {
    rc = vds_sasl_match(op, &rules[i], assertDN, authc);
    if (rc == LDAP_SUCCESS) break;
  }
  return rc;
}

int vds_sasl_check_authz(Operation *op, berval *searchDN, berval *assertDN,
                         AttributeDescription *ad, berval *authc) {
  vds_log(VDS_LOG_TRACE, "==>vds_sasl_check_authz: does %s match %s rule in %s?\n",
          or_null(assertDN), ad->ad_name.bv_val, or_null(searchDN));
  BervalArray vals = nullptr;
  // The flag belongs to the operation and is set only around this read, so its earlier value has
  // to be put back whatever the read returns.
  const unsigned char no_cache = op->o_no_entry_cache;
  op->o_no_entry_cache = 1;
  // The rules are read with auth access, so the access rules must grant that level on the
  // attribute or no rule is found.
  int rc = backend_attribute(op, nullptr, searchDN, ad, &vals, VDS_ACL_AUTH);
  op->o_no_entry_cache = no_cache;
  if (rc == LDAP_SUCCESS) rc = vds_sasl_matches(op, vals, assertDN, authc);
  if (vals != nullptr) ber_bvarray_free_x(vals, memctx_of(op));
  vds_log(VDS_LOG_TRACE, "<==vds_sasl_check_authz: %s check returning %d\n", ad->ad_name.bv_val,
          rc);
  return rc;
}

// Settles the cases that need no rule first: anybody may become anonymous, an anonymous identity
// may become nobody else, and an identity may be itself. The root DN of the connection's
// authorization database may become anyone. Only then does the policy decide.
int vds_sasl_authorized(Operation *op, berval *authcDN, berval *authzDN) {
  vds_log(VDS_LOG_TRACE, "==>vds_sasl_authorized: can %s become %s?\n", or_null(authcDN),
          empty_dn(authzDN) ? "(null)" : authzDN->bv_val);
  int rc = LDAP_INAPPROPRIATE_AUTH;
  // Loaded once, so that a policy change during the searches cannot mix two policies in one
  // decision.
  const std::uint32_t policy = authz_policy.load(std::memory_order_relaxed);
  Connection *conn = op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_conn : nullptr;
  if (empty_dn(authzDN)) {
    rc = LDAP_SUCCESS;
  } else if (empty_dn(authcDN)) {
    rc = LDAP_INAPPROPRIATE_AUTH;
  } else if (same_bytes(*authcDN, *authzDN)) {
    rc = LDAP_SUCCESS;
  } else if (conn != nullptr && conn->c_authz_backend != nullptr &&
             be_isroot_dn(conn->c_authz_backend, authcDN)) {
    rc = LDAP_SUCCESS;
  } else {
    bool decided = false;
    if ((policy & VDS_AUTHZ_TO) != 0) {
      // authzTo sits on the authentication DN's entry and lists whom it may become. The authzFrom
      // check below swaps both DNs: it reads the target's entry and looks for the authentication
      // DN.
      rc = vds_sasl_check_authz(op, authcDN, authzDN, vds_schema.si_ad_authzTo, authcDN);
      // Under "any" a match here settles it, and a miss leaves the answer to authzFrom. Under
      // "all" a miss refuses at once, and a match still needs authzFrom to agree.
      if (rc == LDAP_SUCCESS && (policy & kBothRequired) == 0) {
        decided = true;
      } else if (rc != LDAP_SUCCESS && (policy & kBothRequired) != 0) {
        rc = LDAP_INAPPROPRIATE_AUTH;
        decided = true;
      }
    }
    if (!decided && (policy & VDS_AUTHZ_FROM) != 0) {
      rc = vds_sasl_check_authz(op, authzDN, authcDN, vds_schema.si_ad_authzFrom, authcDN);
      if (rc == LDAP_SUCCESS) decided = true;
    }
    // Replaces whatever the last check left in rc, such as the error of a missing attribute, with
    // the one refusal code. Policy "none" ends here too.
    if (!decided) rc = LDAP_INAPPROPRIATE_AUTH;
  }
  vds_log(VDS_LOG_TRACE, "<== vds_sasl_authorized: return %d\n", rc);
  return rc;
}
