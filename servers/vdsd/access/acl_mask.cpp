// Clause evaluation: which clauses of a rule apply to the requester, the connection and the
// value, and how their privileges change the mask; with the identity, network, group, set and
// strength selectors, and the $-expansion of patterns from the target's submatches.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/acl.h"
#include "access/acl_internal.h"
#include "access/acl_set.h"
#include "base/log.h"
#include "core/connection.h"
#include "core/listener.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"

namespace {

// Decides which clauses of one access rule fit a requester and folds their privileges into a mask.
// vds_acl_mask walks the clauses in order and asks clause_applies about each, which treats the
// selectors set in a clause as a conjunction and leaves at the first that fails. Patterns with $
// references first go through acl_string_expand, which fills them from submatches of the target's
// DN or value. Mind the return values: acl_mask_dn and acl_mask_dnattr give 0 for a match, while
// regex_matches gives 1.
constexpr ber_len_t kExpandSize = 1024;
constexpr const char *kNameUidSyntax = "1.3.6.1.4.1.1466.115.121.1.34";

// A null text becomes an empty string, because the %s of the log lines must not get a null
// pointer.
const char *text_of(const berval &bv) { return bv.bv_val != nullptr ? bv.bv_val : ""; }

void *memctx_of(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

Connection *connection_of(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_conn : nullptr;
}

bool is_star(const berval &pat) { return pat.bv_len == 1 && pat.bv_val[0] == '*'; }

// The lengths are compared first, so strncasecmp reads no further than either text and b needs no
// terminator.
bool equal_ignoring_case(const berval &a, const char *b, ber_len_t blen) {
  return a.bv_len == blen && strncasecmp(a.bv_val, b, blen) == 0;
}

bool equal_bytes(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

const char *control_name(int control) {
  switch (control) {
    case ACL_CONTINUE:
      return "continue";
    case ACL_BREAK:
      return "break";
    case ACL_STOP:
      return "stop";
    default:
      return "unknown";
  }
}

// The submatches a clause's pattern may refer to: the walk's own, or ones made from the
// target's DN style. False when the style gives none.
bool prepare_expansion(AccessRule *rule, Entry *e, AclMatchBuffers *walk, AclMatchBuffers *local,
                       AclMatchBuffers **out) {
  *local = AclMatchBuffers{};
  local->dn_count = ACL_MAXSUBMATCHES;
  local->val_count = ACL_MAXSUBMATCHES;
  // A regex on the value takes precedence: the walk's own buffers are used before the DN style is
  // even looked at.
  if (rule->ar_val_style == ACL_STYLE_REGEX) {
    *out = walk;
    return true;
  }
  const regoff_t len = static_cast<regoff_t>(e->e_nname.bv_len);
  switch (rule->ar_dn_style) {
    case ACL_STYLE_REGEX:
      // A regex style with an empty DN pattern has no DN submatches to offer, so it is handled
      // like the base style below.
      if (rule->ar_dn_pat.bv_len != 0) {
        *out = walk;
        return true;
      }
      [[fallthrough]];
    case ACL_STYLE_BASE:
      local->dn_data[0].rm_so = 0;
      local->dn_data[0].rm_eo = len;
      // Only $0, the whole DN, exists here. With dn_count 1, a pattern that uses $1 fails to
      // expand.
      local->dn_count = 1;
      *out = local;
      return true;
    case ACL_STYLE_ONE:
    case ACL_STYLE_SUBTREE:
    case ACL_STYLE_CHILDREN:
      local->dn_data[0].rm_so = 0;
      local->dn_data[0].rm_eo = len;
      // Submatch 1 is the tail of the entry's DN that equals the rule's base. For the entry
      // "cn=a,dc=com" (11 bytes) and the rule pattern "dc=com" (6 bytes) it spans 5 to 11. This
      // relies on the entry lying in the rule's scope; otherwise the start could be negative.
      local->dn_data[1].rm_so = len - static_cast<regoff_t>(rule->ar_dn_pat.bv_len);
      local->dn_data[1].rm_eo = len;
      local->dn_count = 2;
      *out = local;
      return true;
    default:
      return false;
  }
}

// Appends submatch text to out, made safe for the context; false when it does not fit or the
// text cannot stand there. Text from the entry's normalized DN is already a DN's text, so in a
// DN pattern it stays as it is; text from a value is escaped as an attribute value there.
bool put_substitution(char *out, ber_len_t *len, ber_len_t usable, const char *text,
                      ber_len_t n, bool value_side, AclExpandContext context) {
  // Refuses a byte once usable is reached, so an overlong expansion fails as a whole instead of
  // being cut to a different pattern.
  auto put = [&](char c) {
    if (*len >= usable) return false;
    out[(*len)++] = c;
    return true;
  };
  for (ber_len_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (context) {
      case AclExpandContext::regex:
        // Metacharacters are escaped so that substituted text matches only itself: "a.b" goes in
        // as "a\.b" and cannot match "axb".
        if (std::strchr("\\^$.[]|()*+?{}", c) != nullptr && !put('\\')) return false;
        break;
      case AclExpandContext::dn:
        if (value_side) {
          // Without the escapes a value could add RDNs of its own: "Smith, John" goes in as
          // "Smith\, John" and stays one attribute value. A '#' needs this only in first position,
          // a space only in first or last.
          const bool special = std::strchr(",+\"\\<>;=", c) != nullptr ||
                               (i == 0 && (c == '#' || c == ' ')) || (i + 1 == n && c == ' ');
          if (special && !put('\\')) return false;
        }
        break;
      case AclExpandContext::set:
        // Square brackets are part of the set syntax and are not escaped here, so text that holds
        // one makes the expansion fail.
        if (c == '[' || c == ']') return false;
        break;
      case AclExpandContext::literal:
        break;
    }
    if (!put(c)) return false;
  }
  return true;
}

// The $-expansion proper.
bool expand(berval *out, const berval *pattern, const berval *dnmatch, const berval *valmatch,
            const AclMatchBuffers *matches, AclExpandContext context) {
  if (out->bv_len == 0) return false;
  // One byte of the capacity is held back for the terminator written at the end.
  const ber_len_t usable = out->bv_len - 1;
  char *o = out->bv_val;
  ber_len_t len = 0;
  o[0] = '\0';
  // Parser state: open is set after a '$' until its reference ends, braced after "${", and
  // value_side selects the value's submatches instead of the DN's.
  bool open = false;
  bool braced = false;
  bool value_side = false;
  auto substitute = [&](int n) {
    const berval *str = value_side ? valmatch : dnmatch;
    const int count = value_side ? matches->val_count : matches->dn_count;
    const regmatch_t *data = value_side ? matches->val_data : matches->dn_data;
    const int set = value_side ? matches->val_set : matches->dn_set;
    // A reference beyond the available submatches, or to a value when none was given, fails the
    // expansion rather than becoming empty text.
    if (count <= n || str == nullptr || str->bv_val == nullptr) return false;
    const regmatch_t m = acl_submatch(data, set, n);
    const regoff_t so = m.rm_so;
    const regoff_t eo = m.rm_eo;
    // An unset submatch has a negative start and expands to nothing, which counts as success.
    // Offsets that are reversed or run past the text are an error.
    if (so < 0 || eo < so || static_cast<ber_len_t>(eo) > str->bv_len) return so < 0;
    return put_substitution(o, &len, usable, str->bv_val + so, static_cast<ber_len_t>(eo - so),
                            value_side, context);
  };
  for (ber_len_t i = 0; i < pattern->bv_len; ++i) {
    const char c = pattern->bv_val[i];
    if (!open) {
      if (c == '$') {
        open = true;
        braced = false;
        value_side = false;
        continue;
      }
      if (len >= usable) return false;
      o[len++] = c;
      continue;
    }
    if (!braced) {
      // "$$" stands for one literal '$'.
      if (c == '$') {
        if (len >= usable) return false;
        o[len++] = '$';
        open = false;
      } else if (c == '{') {
        braced = true;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        // The unbraced form takes a single digit: "$12" is submatch 1 followed by a literal '2'.
        // Higher numbers need braces, as in "${12}".
        if (!substitute(c - '0')) return false;
        open = false;
      }
      continue;
    }
    // "${v1}" takes submatch 1 of the value; "${d1}" and "${1}" both take it from the DN.
    if (c == 'v') {
      value_side = true;
    } else if (c == 'd') {
      value_side = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      int n = 0;
      bool closed = false;
      // Starts again at the digit just seen and leaves i on the closing brace, which the outer
      // loop then steps over.
      for (; i < pattern->bv_len; ++i) {
        const char d = pattern->bv_val[i];
        if (d == '}') {
          closed = true;
          break;
        }
        if (std::isdigit(static_cast<unsigned char>(d))) {
          n = n * 10 + (d - '0');
          // The cap keeps a long run of digits from overflowing the int.
          if (n > 10 * ACL_MAXSUBMATCHES) n = 10 * ACL_MAXSUBMATCHES;
        }
      }
      if (!closed) return false;
      if (!substitute(n)) return false;
      open = false;
      braced = false;
      value_side = false;
    }
  }
  // A '$' at the very end stays as it is, so a regex such as "^cn=$1$" keeps its end anchor
  // without doubling it.
  if (open) {
    if (len >= usable) return false;
    o[len++] = '$';
  }
  o[len] = '\0';
  out->bv_len = len;
  return true;
}

// A clause's pattern expanded with the submatches the rule gives into out (its capacity in
// bv_len on entry): false on any failure.
bool expand_pattern(AccessRule *rule, Entry *e, AclMatchBuffers *matches, berval *val,
                    berval *pat, AclExpandContext context, berval *out) {
  // The buffers made for this rule live in this frame; use may point at them, so it must not
  // outlive the call below.
  AclMatchBuffers local;
  AclMatchBuffers *use = nullptr;
  if (!prepare_expansion(rule, e, matches, &local, &use)) return false;
  return acl_string_expand(out, pat, &e->e_nname, val, use, context) == 0;
}

// The same for a DN pattern, normalized into the operation's memory.
bool expand_dn(Operation *op, AccessRule *rule, Entry *e, AclMatchBuffers *matches, berval *val,
               berval *pat, berval *normalized) {
  char buf[kExpandSize];
  // bv_len goes in as the capacity and comes back as the length. A berval therefore has to be set
  // up anew for each expansion, and the result can hold at most 1023 bytes.
  berval out{sizeof buf, buf};
  if (!expand_pattern(rule, e, matches, val, pat, AclExpandContext::dn, &out)) return false;
  // On success the normalized text belongs to the caller, who frees it with the same memory
  // context.
  return dnNormalize(0, nullptr, nullptr, &out, normalized, memctx_of(op)) == 0;
}

// self and realself: the value written is the identity's own DN.
bool self_value_matches(AttributeDescription *desc, berval *val, const berval &ndn) {
  AttributeType *at = desc->ad_type;
  // Only attributes whose values are DNs, or DNs with an optional UID, can hold an identity; any
  // other syntax makes the clause fail.
  const bool dn_like = (at->sat_syntax != nullptr &&
                        at->sat_syntax == vds_schema.si_syn_distinguishedName) ||
                       is_at_syntax(at, kNameUidSyntax);
  if (!dn_like || val == nullptr || ndn.bv_len == 0 || at->sat_equality == nullptr) return false;
  int match = 1;
  const char *text = nullptr;
  berval asserted = ndn;
  // A nonzero return is a matching error and counts as no match. The outcome itself is in match,
  // where 0 means equal.
  if (value_match(&match, desc, at->sat_equality, 0, val, &asserted, &text) != 0) return false;
  return match == 0;
}

// The identity that actually authenticated: the connection's bound DN when it has one.
berval *real_dn(Operation *op) {
  // This can differ from the operation's authorization DN, which is the fallback when there is no
  // connection or its DN is empty.
  Connection *c = connection_of(op);
  if (c != nullptr && c->c_ndn.bv_len != 0) return &c->c_ndn;
  return &op->o_authz.sai_ndn;
}

void mark_value_dependent(AccessCheckCache *state, AccessRule *prev, int count,
                          PrivilegeMask mask) {
  // Only the first value-dependent clause is recorded. The saved predecessor rule, its count and
  // the mask describe the point from which a later check has to resume, so later clauses must not
  // overwrite them.
  if (state == nullptr || state->cc_value_dependent) return;
  state->cc_value_dependent = 1;
  state->cc_resume_rule = prev;
  state->cc_resume_count = count - 1;
  state->cc_resume_mask = mask;
}

// A pattern compared with a text by the style: "*", regex, expand or equal ignoring case.
bool pattern_matches(PatternStyle style, berval *pat, const berval &text, AccessRule *rule,
                     Entry *e, berval *val, AclMatchBuffers *matches) {
  // A star matches whatever the text is and is tested before the style, since "*" is not a usable
  // regex.
  if (is_star(*pat)) return true;
  if (style == ACL_STYLE_REGEX)
    return regex_matches(pat, text.bv_val, &e->e_nname, val, matches) != 0;
  if (style == ACL_STYLE_EXPAND) {
    char buf[kExpandSize];
    berval out{sizeof buf, buf};
    if (!expand_pattern(rule, e, matches, val, pat, AclExpandContext::literal, &out))
      return false;
    // The expanded text is compared literally, ignoring case, which is why no escaping was asked
    // for in the literal context.
    return equal_ignoring_case(text, out.bv_val, out.bv_len);
  }
  return equal_ignoring_case(text, pat->bv_val, pat->bv_len);
}

bool domain_matches(AccessClause *b, const berval &host, AccessRule *rule, Entry *e, berval *val,
                    AclMatchBuffers *matches) {
  if (is_star(b->a_domain_pat)) return true;
  if (b->a_domain_style == ACL_STYLE_REGEX)
    return regex_matches(&b->a_domain_pat, host.bv_val, &e->e_nname, val, matches) != 0;
  // Declared outside the branch because pat keeps pointing into it after the expansion.
  char buf[kExpandSize];
  berval pat = b->a_domain_pat;
  if (b->a_domain_expand) {
    berval out{sizeof buf, buf};
    if (!expand_pattern(rule, e, matches, val, &b->a_domain_pat, AclExpandContext::literal,
                        &out))
      return false;
    pat = out;
  }
  const char *tail = host.bv_val;
  if (b->a_domain_style == ACL_STYLE_SUBTREE) {
    // k is how much longer the host is than the pattern. "a.example.com" (13) against
    // "example.com" (11) gives k = 2, and the byte before the tail must be a dot. k = 0 is the
    // domain itself; k = 1 leaves no room for a label and a dot. The check stops "badexample.com"
    // from passing as a subdomain.
    const long k = static_cast<long>(host.bv_len) - static_cast<long>(pat.bv_len);
    if (k < 0 || k == 1) return false;
    if (k > 1 && host.bv_val[k - 1] != '.') return false;
    tail = host.bv_val + k;
    return strncasecmp(tail, pat.bv_val, pat.bv_len) == 0;
  }
  return equal_ignoring_case(host, pat.bv_val, pat.bv_len);
}

// Parses a port after the address; false when it is not a decimal number.
bool parse_port(const char *text, int *port) {
  if (*text == '\0') return false;
  char *end = nullptr;
  // strtol reports overflow through errno alone and does not clear it on success, so it is reset
  // first.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

bool peer_ipv4_matches(AccessClause *b, const berval &peer) {
  if (peer.bv_len < 3 || strncasecmp(peer.bv_val, "IP=", 3) != 0) return false;
  std::string addr(peer.bv_val + 3, peer.bv_len - 3);
  int port = -1;
  const std::size_t colon = addr.rfind(':');
  if (colon != std::string::npos) {
    if (!parse_port(addr.c_str() + colon + 1, &port)) return false;
    addr.resize(colon);
  }
  if (b->a_peername_port != -1 && b->a_peername_port != port) return false;
  if (addr.size() >= 16) return false;
  const in_addr_t ip = inet_addr(addr.c_str());
  if (ip == static_cast<in_addr_t>(-1)) return false;
  return (ip & static_cast<in_addr_t>(b->a_peername_mask.ipv4)) ==
         static_cast<in_addr_t>(b->a_peername_addr.ipv4);
}

bool peer_ipv6_matches(AccessClause *b, const berval &peer) {
  if (peer.bv_len < 4 || strncasecmp(peer.bv_val, "IP=[", 4) != 0) return false;
  std::string addr(peer.bv_val + 4, peer.bv_len - 4);
  int port = -1;
  // The brackets separate the address from the port, since the address has colons of its own:
  // "IP=[::1]:389" gives "::1" and 389.
  const std::size_t bracket = addr.rfind(']');
  if (bracket != std::string::npos) {
    if (bracket + 1 < addr.size() && addr[bracket + 1] == ':' &&
        !parse_port(addr.c_str() + bracket + 2, &port))
      return false;
    addr.resize(bracket);
  }
  if (b->a_peername_port != -1 && b->a_peername_port != port) return false;
  // Eight groups of four hex digits with seven colons come to 39 characters.
  if (addr.size() >= 40) return false;
  unsigned char ip[16];
  if (inet_pton(AF_INET6, addr.c_str(), ip) != 1) return false;
  // As with IPv4, only the peer's bytes are masked, so a clause address with bits outside the mask
  // matches nobody.
  for (int i = 0; i < 16; ++i)
    if ((ip[i] & b->a_peername_mask.ipv6[i]) != b->a_peername_addr.ipv6[i]) return false;
  return true;
}

bool peername_matches(AccessClause *b, const berval &peer, AccessRule *rule, Entry *e,
                      berval *val, AclMatchBuffers *matches) {
  if (is_star(b->a_peername_pat)) return true;
  switch (b->a_peername_style) {
    case ACL_STYLE_REGEX:
      return regex_matches(&b->a_peername_pat, peer.bv_val, &e->e_nname, val, matches) != 0;
    case ACL_STYLE_BASE:
    // These styles compare the whole peer name, including its "IP=" or "PATH=" prefix, while the
    // address and path styles strip it first.
    case ACL_STYLE_EXPAND:
      return pattern_matches(b->a_peername_style, &b->a_peername_pat, peer, rule, e, val,
                             matches);
    case ACL_STYLE_IP:
      return peer_ipv4_matches(b, peer);
    case ACL_STYLE_IPV6:
      return peer_ipv6_matches(b, peer);
    case ACL_STYLE_PATH:
      // Unlike the IP prefixes, both the prefix and the path are compared with case, and the whole
      // path must be equal.
      return peer.bv_len >= 5 && std::strncmp(peer.bv_val, "PATH=", 5) == 0 &&
             peer.bv_len - 5 == b->a_peername_pat.bv_len &&
             std::memcmp(peer.bv_val + 5, b->a_peername_pat.bv_val, peer.bv_len - 5) == 0;
    default:
      return equal_bytes(peer, b->a_peername_pat);
  }
}

bool group_matches(Operation *op, Entry *e, berval *val, AccessRule *rule,
                   AclMatchBuffers *matches, AccessClause *b, berval *ndn) {
  // An empty DN is an anonymous requester, who cannot be a member, so the group is not queried.
  if (ndn->bv_len == 0) return false;
  vds_log(VDS_LOG_ACL, "<= check a_group_pat: %s\n", text_of(b->a_group_pat));
  void *memctx = memctx_of(op);
  berval group = b->a_group_pat;
  berval normalized{0, nullptr};
  if (b->a_group_style == ACL_STYLE_EXPAND) {
    if (!expand_dn(op, rule, e, matches, val, &b->a_group_pat, &normalized)) return false;
    group = normalized;
  }
  const int rc = vds_acl_group_query(op, e, &group, ndn, b->a_group_oc, b->a_group_at);
  // Only an expanded pattern was allocated. The clause's own a_group_pat is borrowed and must not
  // be freed.
  if (normalized.bv_val != nullptr) ber_memfree_x(normalized.bv_val, memctx);
  return rc == 0;
}

bool set_matches(Operation *op, Entry *e, berval *val, AccessRule *rule,
                 AclMatchBuffers *matches, AccessClause *b) {
  vds_log(VDS_LOG_ACL, "<= check a_set_pat: %s\n", text_of(b->a_set_pat));
  berval text = b->a_set_pat;
  // Lives as long as text, which points into it when the set pattern is expanded.
  char buf[kExpandSize];
  if (b->a_set_style == ACL_STYLE_EXPAND) {
    berval out{sizeof buf, buf};
    if (!expand_pattern(rule, e, matches, val, &b->a_set_pat, AclExpandContext::set, &out))
      return false;
    text = out;
  }
  // Only a positive result grants the match; zero and negative results both refuse it.
  return acl_match_set(&text, op, e, nullptr) > 0;
}

bool strengths_match(AccessClause *b, Operation *op) {
  struct Strength {
    std::uint32_t acl;
    std::uint32_t have;
    const char *format;
  };
  const Strength strengths[] = {
      {b->a_dn.a_authz.sai_ssf, op->o_authz.sai_ssf,
       "<= check a_authz.sai_ssf: ACL %u > OP %u\n"},
      {b->a_dn.a_authz.sai_transport_ssf, op->o_authz.sai_transport_ssf,
       "<= check a_authz.sai_transport_ssf: ACL %u > OP %u\n"},
      {b->a_dn.a_authz.sai_tls_ssf, op->o_authz.sai_tls_ssf,
       "<= check a_authz.sai_tls_ssf: ACL %u > OP %u\n"},
      {b->a_dn.a_authz.sai_sasl_ssf, op->o_authz.sai_sasl_ssf,
       "<= check a_authz.sai_sasl_ssf: ACL %u > OP %u\n"},
  };
  for (const Strength &s : strengths) {
    // Zero means the clause demands nothing of this layer. Otherwise the operation needs at least
    // the given strength: a clause value of 128 accepts 128 and 256 but not 56.
    if (s.acl == 0) continue;
    vds_log(VDS_LOG_ACL, s.format, s.acl, s.have);
    if (s.acl > s.have) return false;
  }
  return true;
}

// Whether every selector of the clause matches.
bool clause_applies(AccessClause *b, AccessRule *rule, AccessRule *prev, PrivilegeMask *mask,
                    Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                    AclMatchBuffers *matches, int count, AccessCheckCache *state) {
  berval *ndn = &op->o_authz.sai_ndn;
  if (b->a_dn.a_self) {
    // Recorded before the comparison, because the outcome depends on the value even when this one
    // does not match.
    mark_value_dependent(state, prev, count, *mask);
    if (!self_value_matches(desc, val, *ndn)) return false;
  }
  if (b->a_realdn.a_self) {
    mark_value_dependent(state, prev, count, *mask);
    if (!self_value_matches(desc, val, *real_dn(op))) return false;
  }
  if (b->a_dn_pat.bv_len != 0) {
    vds_log(VDS_LOG_ACL, "<= check a_dn_pat: %s\n", text_of(b->a_dn_pat));
    if (acl_mask_dn(op, e, val, rule, matches, &b->a_dn, ndn) != 0) return false;
  }
  if (b->a_realdn_pat.bv_len != 0) {
    vds_log(VDS_LOG_ACL, "<= check a_realdn_pat: %s\n", text_of(b->a_realdn_pat));
    if (acl_mask_dn(op, e, val, rule, matches, &b->a_realdn, real_dn(op)) != 0) return false;
  }
  Connection *c = connection_of(op);
  if (b->a_sockurl_pat.bv_len != 0) {
    // A selector that needs connection data fails when the data is missing, even if its pattern is
    // "*". An operation without a connection thus cannot satisfy a clause that names a socket,
    // domain or peer.
    if (c == nullptr || c->c_listener == nullptr || c->c_listener->ls_url.bv_val == nullptr)
      return false;
    vds_log(VDS_LOG_ACL, "<= check a_sockurl_pat: %s\n", text_of(b->a_sockurl_pat));
    if (!pattern_matches(b->a_sockurl_style, &b->a_sockurl_pat, c->c_listener->ls_url, rule, e,
                         val, matches))
      return false;
  }
  if (b->a_domain_pat.bv_len != 0) {
    if (c == nullptr || c->c_peer_domain.bv_len == 0) return false;
    vds_log(VDS_LOG_ACL, "<= check a_domain_pat: %s\n", text_of(b->a_domain_pat));
    if (!domain_matches(b, c->c_peer_domain, rule, e, val, matches)) return false;
  }
  if (b->a_peername_pat.bv_len != 0) {
    if (c == nullptr || c->c_peer_name.bv_len == 0) return false;
    vds_log(VDS_LOG_ACL, "<= check a_peername_path: %s\n", text_of(b->a_peername_pat));
    if (!peername_matches(b, c->c_peer_name, rule, e, val, matches)) return false;
  }
  if (b->a_sockname_pat.bv_len != 0) {
    if (c == nullptr || c->c_listener == nullptr || c->c_listener->ls_name.bv_len == 0)
      return false;
    vds_log(VDS_LOG_ACL, "<= check a_sockname_path: %s\n", text_of(b->a_sockname_pat));
    if (!pattern_matches(b->a_sockname_style, &b->a_sockname_pat, c->c_listener->ls_name, rule,
                         e, val, matches))
      return false;
  }
  if (b->a_dn_at != nullptr &&
      acl_mask_dnattr(op, e, val, rule, count, state, mask, &b->a_dn, ndn) != 0)
    return false;
  if (b->a_realdn_at != nullptr &&
      acl_mask_dnattr(op, e, val, rule, count, state, mask, &b->a_realdn, real_dn(op)) != 0)
    return false;
  // Group and set lookups come after the tests on the identity and the connection, so they run
  // only for clauses that still can apply.
  if (b->a_group_pat.bv_len != 0 && !group_matches(op, e, val, rule, matches, b, ndn))
    return false;
  if (b->a_set_pat.bv_len != 0 && !set_matches(op, e, val, rule, matches, b)) return false;
  return strengths_match(b, op);
}

}  // namespace

int acl_string_expand(berval *out, berval *pattern, berval *dnmatch, berval *valmatch,
                      AclMatchBuffers *matches, AclExpandContext context) {
  // out carries the capacity in bv_len on entry, terminator included, and the length on return.
  const bool ok = expand(out, pattern, dnmatch, valmatch, matches, context);
  vds_log(VDS_LOG_ACL, "=> acl_string_expand: pattern:  %.*s\n",
          static_cast<int>(pattern->bv_len), text_of(*pattern));
  if (!ok) {
    // A partial expansion must not be mistaken for a pattern, so a failure leaves out empty as
    // well as returning 1.
    out->bv_len = 0;
    if (out->bv_val != nullptr) out->bv_val[0] = '\0';
    return 1;
  }
  vds_log(VDS_LOG_ACL, "=> acl_string_expand: expanded: %s\n", out->bv_val);
  return 0;
}

int regex_matches(berval *pattern, const char *string, berval *dnmatch, berval *valmatch,
                  AclMatchBuffers *matches) {
  // An identity without text is matched as the empty string, so a pattern such as "^$" can still
  // match it.
  if (string == nullptr) string = "";
  char buf[kExpandSize];
  berval out{sizeof buf, buf};
  // A pattern that cannot be expanded matches nothing, and neither does one that does not compile.
  if (acl_string_expand(&out, pattern, dnmatch, valmatch, matches, AclExpandContext::regex) != 0)
    return 0;
  regex_t re;
  int rc = regcomp(&re, buf, REG_EXTENDED | REG_ICASE);
  if (rc != 0) {
    char error[512];
    regerror(rc, &re, error, sizeof error);
    vds_log(VDS_LOG_TRACE, "compile( \"%s\", \"%s\") failed %s\n", text_of(*pattern), string,
            error);
    return 0;
  }
  // The search is not anchored: "dc=com" matches anywhere in the string unless the pattern has its
  // own '^' and '$'.
  rc = regexec(&re, string, 0, nullptr, 0);
  regfree(&re);
  vds_log(VDS_LOG_TRACE, "=> regex_matches: string:\t %s\n", string);
  vds_log(VDS_LOG_TRACE, "=> regex_matches: rc: %d %s\n", rc, rc == 0 ? "matches" : "no matches");
  return rc == 0 ? 1 : 0;
}

int acl_mask_dn(Operation *op, Entry *e, berval *val, AccessRule *rule, AclMatchBuffers *matches,
                DnSelector *b, berval *dn) {
  switch (b->a_style) {
    case ACL_STYLE_ANONYMOUS:
      return dn->bv_len == 0 ? 0 : 1;
    case ACL_STYLE_USERS:
      return dn->bv_len != 0 ? 0 : 1;
    case ACL_STYLE_SELF: {
      // An anonymous requester is nobody's self, and an entry without a DN cannot be compared.
      if (dn->bv_len == 0 || e->e_nname.bv_val == nullptr) return 1;
      int level = b->a_self_level;
      berval climb = *dn;
      berval other = e->e_nname;
      // A positive level climbs from the requester, a negative one from the entry. With level 1,
      // "cn=a,ou=b" matches the entry "ou=b"; with level -1, the requester "ou=b" matches the
      // entry "cn=a,ou=b". Level 0 wants equal DNs.
      if (level < 0) {
        climb = e->e_nname;
        other = *dn;
        level = -level;
      }
      for (int i = 0; i < level && climb.bv_len != 0; ++i) {
        berval parent;
        dnParent(&climb, &parent);
        climb = parent;
      }
      // Climbing past the top gives an empty DN, which must not count as equal to anything.
      if (climb.bv_len == 0) return 1;
      return equal_bytes(climb, other) ? 0 : 1;
    }
    case ACL_STYLE_REGEX: {
      if (is_star(b->a_pat)) return 0;
      AclMatchBuffers local;
      AclMatchBuffers *use = nullptr;
      if (!prepare_expansion(rule, e, matches, &local, &use)) return 1;
      // No value is handed over, so a reference such as "${v1}" makes the expansion fail and the
      // selector not match.
      return regex_matches(&b->a_pat, dn->bv_val, &e->e_nname, nullptr, use) ? 0 : 1;
    }
    default:
      break;
  }
  if (e->e_nname.bv_val == nullptr) return 1;
  void *memctx = memctx_of(op);
  berval pat = b->a_pat;
  berval normalized{0, nullptr};
  if (b->a_expand) {
    if (!expand_dn(op, rule, e, matches, val, &b->a_pat, &normalized)) return 1;
    pat = normalized;
  }
  bool ok;
  if (b->a_style == ACL_STYLE_LEVEL) {
    ok = false;
    const int level = b->a_level;
    // The requester's DN must be longer than the pattern, and the pattern must begin at an RDN
    // boundary, so that "ou=b" is not found inside "cn=a,xou=b".
    if (dn->bv_len > pat.bv_len &&
        (level <= 0 || dn->bv_val[dn->bv_len - pat.bv_len - 1] == ',')) {
      berval climb = *dn;
      ok = true;
      for (int i = 0; i < level; ++i) {
        if (climb.bv_len == 0) {
          ok = false;
          break;
        }
        berval parent;
        dnParent(&climb, &parent);
        climb = parent;
        if (climb.bv_len < pat.bv_len) {
          ok = false;
          break;
        }
      }
      // After exactly level steps up, what is left must have the pattern's length and bytes. With
      // level 1, "cn=a,ou=b" leaves "ou=b" and matches that pattern, while "cn=x,cn=a,ou=b" leaves
      // "cn=a,ou=b" and does not.
      ok = ok && climb.bv_len == pat.bv_len &&
           std::memcmp(dn->bv_val + dn->bv_len - pat.bv_len, pat.bv_val, pat.bv_len) == 0;
    }
  } else {
    ok = acl_dn_in_scope(b->a_style, *dn, pat);
  }
  // The single exit after the scope test lets the expanded pattern be freed for matches and
  // mismatches alike.
  if (normalized.bv_val != nullptr) ber_memfree_x(normalized.bv_val, memctx);
  return ok ? 0 : 1;
}

int acl_mask_dnattr(Operation *op, Entry *e, berval *val, AccessRule *, int, AccessCheckCache *,
                    PrivilegeMask *, DnSelector *b, berval *dn) {
  // An anonymous requester cannot be named by an attribute value.
  if (dn->bv_len == 0) return 1;
  AttributeDescription *at = b->a_at;
  vds_log(VDS_LOG_ACL, "<= check a_dn_at: %s\n", text_of(at->ad_name));
  if (b->a_self) {
    // The value written must be the identity's DN; the entry's values do not count.
    if (val == nullptr || at->ad_type->sat_equality == nullptr) return 1;
    int match = 1;
    const char *text = nullptr;
    if (value_match(&match, at, at->ad_type->sat_equality, 0, val, dn, &text) != 0) return 1;
    return match == 0 ? 0 : 1;
  }
  // Both sides are declared already normalized, so dn must be a normalized DN; a raw one could
  // miss its own value.
  const unsigned flags = VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH |
                         VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH;
  // The search goes on from a_link, so an entry with several attributes that fit the description
  // has each of them checked until a value matches.
  for (Attribute *a = attrs_find(e->e_attrs, at); a != nullptr; a = attrs_find(a->a_link, at))
    if (attr_valfind(a, flags, dn, nullptr, memctx_of(op)) == 0) return 0;
  return 1;
}

int vds_acl_mask(AccessRule *rule, AccessRule *prev, PrivilegeMask *mask, Operation *op, Entry *e,
                 AttributeDescription *desc, berval *val, AclMatchBuffers *matches, int count,
                 AccessCheckCache *state, AccessLevel) {
  BER_ASSERT(rule != NULL);
  BER_ASSERT(mask != NULL);
  BER_ASSERT(desc != NULL);
  BER_ASSERT(op != NULL);
  char buf[ACL_MASK_TEXT_SIZE];
  // The masks are formatted only for lines that are written.
  const bool logged = vds_log_on(VDS_LOG_ACL);
  if (logged) {
    vds_log(VDS_LOG_ACL, "=> acl_mask: access to entry \"%s\", attr \"%s\" requested\n",
            text_of(e->e_name), text_of(desc->ad_name));
    vds_log(VDS_LOG_ACL, "=> acl_mask: to %s by \"%s\", (%s) \n",
            val != nullptr ? "value" : "all values", text_of(op->o_authz.sai_ndn),
            accessmask2str(*mask, buf, 1));
  }
  int i = 1;
  // Clause order matters: the first clause that applies and does not say continue ends the walk.
  // The number i only serves the log.
  for (AccessClause *b = rule->ar_clauses; b != nullptr; b = b->a_next, ++i) {
    if (!clause_applies(b, rule, prev, mask, op, e, desc, val, matches, count, state)) continue;
    if (logged)
      vds_log(VDS_LOG_ACL, "<= acl_mask: [%d] applying %s (%s)\n", i,
              accessmask2str(b->a_mask, buf, 1), control_name(b->a_control));
    // Additive and subtractive clauses change what is already in the mask, then cut it to the
    // privilege bits so that the marker flags do not stay in it. A plain clause replaces the mask
    // outright, dropping what earlier clauses gave.
    if ((b->a_mask & VDS_ACL_PRIV_ADDITIVE) != 0)
      *mask = (*mask | b->a_mask) & VDS_ACL_PRIV_MASK;
    else if ((b->a_mask & VDS_ACL_PRIV_SUBSTRACTIVE) != 0)
      *mask = (*mask & ~b->a_mask) & VDS_ACL_PRIV_MASK;
    else
      *mask = b->a_mask;
    if (logged)
      vds_log(VDS_LOG_ACL, "<= acl_mask: [%d] mask: %s\n", i, accessmask2str(*mask, buf, 1));
    // Continue keeps the new mask only for the clauses that follow. If none of them ends the walk,
    // the loop runs out and the mask is reset to no privileges.
    if (b->a_control == ACL_CONTINUE) continue;
    // Break is passed on for the caller to act on; any other control value counts as stop.
    return b->a_control == ACL_BREAK ? ACL_BREAK : ACL_STOP;
  }
  *mask = VDS_ACL_PRIV_NONE;
  if (logged)
    vds_log(VDS_LOG_ACL, "<= acl_mask: no more <who> clauses, returning %s (stop)\n",
            accessmask2str(*mask, buf, 1));
  // A rule whose clauses all fail to end the walk, or that has none, denies with a stop rather
  // than leaving the mask as it came in.
  return ACL_STOP;
}
