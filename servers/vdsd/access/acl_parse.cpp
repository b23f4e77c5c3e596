// The access directive parser: the words of one directive become an AccessRule with its
// clauses, checked against the schema and the database, and inserted into a rule list.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/acl.h"
#include "access/acl_internal.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/schema_check.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/object_class.h"
#include "vds/util.h"

namespace {

// parse_dnattr and parse_group hand these OIDs to is_at_syntax to test an attribute's syntax. Both
// accept either one, while dn_syntax below compares schema pointers and knows the DN syntax only.
constexpr const char *kDnSyntax = "1.3.6.1.4.1.1466.115.121.1.12";
constexpr const char *kNameUidSyntax = "1.3.6.1.4.1.1466.115.121.1.34";
constexpr int kLevelConfigAcl = VDS_LOG_CONFIG | VDS_LOG_ACL;

constexpr const char kUsage1[] =
    "<access clause> ::= access to <what> [ by <who> [ <access> ] [ <control> ] ]+ \n";
constexpr const char kUsage2[] =
    "<what> ::= * | dn[.<dnstyle>=<DN>] [filter=<filter>] [attrs=<attrspec>]\n"
    "<attrspec> ::= <attrname> [val[/<matchingRule>][.<attrstyle>]=<value>] | <attrlist>\n"
    "<attrlist> ::= <attr> [ , <attrlist> ]\n"
    "<attr> ::= <attrname> | @<objectClass> | !<objectClass> | entry | children\n";
constexpr const char kUsage3[] =
    "<who> ::= [ * | anonymous | users | self | dn[.<dnstyle>]=<DN> ]\n"
    "\t[ realanonymous | realusers | realself | realdn[.<dnstyle>]=<DN> ]\n"
    "\t[dnattr=<attrname>]\n"
    "\t[realdnattr=<attrname>]\n"
    "\t[group[/<objectclass>[/<attrname>]][.<style>]=<group>]\n"
    "\t[peername[.<peernamestyle>]=<peer>] [sockname[.<style>]=<name>]\n"
    "\t[domain[.<domainstyle>]=<domain>] [sockurl[.<style>]=<url>]\n"
    "\t[ssf=<n>] [transport_ssf=<n>] [tls_ssf=<n>] [sasl_ssf=<n>]\n"
    "<style> ::= exact | regex | base(Object)\n"
    "<dnstyle> ::= base(Object) | one(level) | sub(tree) | children | exact | regex\n"
    "<attrstyle> ::= exact | regex | base(Object) | one(level) | sub(tree) | children\n"
    "<peernamestyle> ::= exact | regex | ip | ipv6 | path\n"
    "<domainstyle> ::= exact | regex | base(Object) | sub(tree)\n"
    "<access> ::= [[real]self]{<level>|<priv>}\n"
    "<level> ::= none|disclose|auth|compare|search|read|{write|add|delete}|manage\n"
    "<priv> ::= {=|+|-}{0|d|x|c|s|r|{w|a|z}|m}+\n"
    "<control> ::= [ stop | continue | break ]\n";

// parse_acl calls this after any failed parse, so the grammar follows the specific message in the
// log.
void acl_usage() { vds_log(VDS_LOG_ANY, "%s%s%s\n", kUsage1, kUsage2, kUsage3); }

// Cuts text at the first c: *right is what follows (NULL when c does not occur).
void split(char *text, char c, char **left, char **right) {
  *left = text;
  // Null text gives two null parts, which lets split_selector cut a style that was never written.
  // The cut is made in place by overwriting c, so both parts point into the caller's buffer and
  // live no longer than it does.
  char *p = text != nullptr ? std::strchr(text, c) : nullptr;
  if (p == nullptr) {
    *right = nullptr;
    return;
  }
  *p = '\0';
  *right = p + 1;
}

// Only a may be null, and a null a equals nothing. Callers rely on this to test a style, modifier
// or next word that may be absent.
bool eq(const char *a, const char *b) { return a != nullptr && strcasecmp(a, b) == 0; }

// The comparison is exact and case-sensitive. It serves for recognizing literal regular
// expressions, where one differing character makes another pattern.
bool one_of(const char *word, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (std::strcmp(word, w) == 0) return true;
  return false;
}

// The third argument asks ber_str2bv for a copy, so the berval owns its text and does not depend
// on the argv word it came from. Whatever bv held before is not freed.
void set_bv(berval *bv, const char *text) { ber_str2bv(text, 0, 1, bv); }

// Clearing the berval as well as freeing it matters: finish_target tests the length afterwards,
// and acl_free later frees whatever pointer is left there.
void free_bv(berval *bv) {
  ber_memfree(bv->bv_val);
  *bv = berval{0, nullptr};
}

// Removes the blanks after each unescaped comma of a regular-expression DN pattern.
std::string regex_normalized_dn(const char *pattern) {
  std::string out;
  const std::size_t n = std::strlen(pattern);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    out += c;
    // A backslash and the character after it are copied as a pair, so an escaped comma never
    // reaches the test below and the blanks behind it stay. "uid=.*,  ou=x" becomes "uid=.*,ou=x",
    // but "cn=a\, b" is unchanged.
    if (c == '\\' && i + 1 < n) {
      out += pattern[++i];
      continue;
    }
    if (c == ',')
      while (i + 1 < n && pattern[i + 1] == ' ') ++i;
  }
  return out;
}

// True for "$0" to "$9" and for "${". A "$" at the end, the usual regular-expression anchor, is
// followed by the terminating NUL and so does not count.
bool has_expansion(const berval &pat) {
  for (const char *p = pat.bv_val; p != nullptr && (p = std::strchr(p, '$')) != nullptr; ++p)
    if (p[1] == '{' || (p[1] >= '0' && p[1] <= '9')) return true;
  return false;
}

// Compares syntax pointers, so it needs the schema's DN syntax to be loaded; without it the answer
// is false for every attribute. parse_value_selector uses it to decide whether styles such as
// "one" or "subtree" make sense for a value.
bool dn_syntax(AttributeType *at) {
  return at != nullptr && vds_schema.si_syn_distinguishedName != nullptr &&
         at->sat_syntax == vds_schema.si_syn_distinguishedName;
}

// A selector word taken apart: <left>[.<style>[{<level>}][,<modifier>]][=<right>].
struct SelectorWord {
  // The three pointers refer into the word that split_selector cut up, so the word must outlive
  // this struct.
  char *left = nullptr;   // the key as written, "real" included
  char *right = nullptr;  // the value: none without "=", empty after a bare "="
  char *style = nullptr;  // the style as written, or none
  PatternStyle sty = ACL_STYLE_BASE;
  int level = 0;
  bool expand_modifier = false;  // the "expand" modifier was given
  bool expand = false;           // ... with a style other than "expand"
  // True both without "=" and with an empty value. parse_identity looks at right itself where the
  // two cases differ.
  bool no_value = false;
};

// Parses one directive, with run() as the driver. The rule and the clause being built are members,
// so a failing step can simply return 1 and leave the cleanup to the destructor. The argv words
// are cut up in place during parsing.
class AclParser {
 public:
  AclParser(BackendDB *be, const char *fname, int lineno, int argc, char **argv)
      : be_(be), fname_(fname != nullptr ? fname : ""), lineno_(lineno), argc_(argc),
        argv_(argv) {}
  // clause_ is set only while a clause is not yet linked into the rule, so clause and rule never
  // free the same memory. After take() rule_ is null and the caller keeps the rule.
  ~AclParser() {
    if (clause_ != nullptr) access_free(clause_);
    if (rule_ != nullptr) acl_free(rule_);
  }
  AclParser(const AclParser &) = delete;
  AclParser &operator=(const AclParser &) = delete;

  // 0 with the rule in take(), or 1 after the message.
  int run();
  // Passes ownership to the caller. Without the reset, the destructor would free a rule that is
  // already in a database's list.
  AccessRule *take() {
    AccessRule *r = rule_;
    rule_ = nullptr;
    return r;
  }

 private:
  // Logs "<file>: line <n>: " and the message; always 1.
  int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  int warn(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
  // A message composed first, then logged after the prefix.
  int fail_composed(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

  int parse_target(int *i);
  int finish_target();
  int parse_value_selector(char *left, char *style, char *right);
  int parse_clause(int *i);
  int parse_selector(char *word, const std::string &orig, bool *is_selector);
  int split_selector(char *word, SelectorWord *out);
  int parse_identity(SelectorWord &w, const char *key, bool real, bool *matched);
  int parse_dnattr(SelectorWord &w, DnSelector *sel);
  int parse_group(SelectorWord &w, const char *key);
  int parse_address(SelectorWord &w, const char *key, bool *matched);
  int parse_set(SelectorWord &w);
  int parse_strength(SelectorWord &w, const char *key, bool *matched);
  int regtest(const char *pattern);
  int store_pattern(berval *slot, bool regex, const char *value);
  int parse_peer_ip(AccessClause *b, char *value, bool v6);

  BackendDB *be_;
  const char *fname_;
  int lineno_;
  int argc_;
  char **argv_;
  AccessRule *rule_ = nullptr;
  AccessClause *clause_ = nullptr;
};

// Returning 1 lets callers write "return fail(...)". The text is cut at 1023 characters and no
// newline is added, so the messages bring their own, unlike those of fail_composed.
int AclParser::fail(const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vds_log(VDS_LOG_ANY, "%s: line %d: %s", fname_, lineno_, msg);
  return 1;
}

// Logs like fail but at a chosen level, and returns 0: parsing goes on after a warning.
int AclParser::warn(int level, const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vds_log(level, "%s: line %d: %s", fname_, lineno_, msg);
  return 0;
}

// The message is cut at 255 characters before the prefix and the newline are added, so a long
// pattern or value can shorten the text shown.
int AclParser::fail_composed(int level, const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vds_log(level, "%s: line %d: %s\n", fname_, lineno_, msg);
  return 1;
}

// The test compile of a by-pattern: the pattern with its $-references taken out must compile.
// A pattern that fails rejects the directive.
int AclParser::regtest(const char *pattern) {
  // A lone "*" stands for "anything" in these directives and is not a regular expression, so it is
  // accepted without compiling.
  if (std::strcmp(pattern, "*") == 0) return 0;
  std::string test;
  for (const char *p = pattern; *p != '\0'; ++p) {
    if (*p == '$') {
      // For "$1" or "$$" only the "$" is dropped and the second character stays: "uid=$1,dc=x" is
      // compiled as "uid=1,dc=x". For another pair, such as "${", both characters go. A "$" at the
      // end is dropped alone.
      if ((p[1] >= '0' && p[1] <= '9') || p[1] == '$') test += *++p;
      else if (p[1] != '\0') ++p;
      continue;
    }
    test += *p;
    if (test.size() >= 256) break;
  }
  // Copying stops once 256 characters are collected, and anything from 255 up is refused, so the
  // longest text that reaches regcomp has 254 characters. The limit applies after the "$"
  // handling, not to the pattern as written.
  if (test.size() >= 255) return fail("regular expression \"%s\" too large\n", pattern);
  regex_t re;
  const int rc = regcomp(&re, test.c_str(), REG_EXTENDED | REG_ICASE);
  if (rc != 0) {
    char error[256];
    regerror(rc, &re, error, sizeof error);
    return fail_composed(VDS_LOG_ANY, "regular expression \"%s\" bad because of %s", pattern,
                         error);
  }
  // The compiled form is thrown away; only the pattern's text is kept in the clause by
  // store_pattern.
  regfree(&re);
  return 0;
}

// Stores a by-pattern: a regular expression comma-blank normalized and test-compiled, any other
// pattern as written.
int AclParser::store_pattern(berval *slot, bool regex, const char *value) {
  if (!regex) {
    set_bv(slot, value);
    return 0;
  }
  // Normalizing comes first so that the text tested is the very text stored. On failure the slot
  // is left as it was.
  const std::string p = regex_normalized_dn(value);
  if (regtest(p.c_str()) != 0) return 1;
  set_bv(slot, p.c_str());
  return 0;
}

// Word 0 is skipped. parse_target and parse_clause advance i and leave it on the last word they
// used, so the loop's own increment lands on the next "by". In "to * by users read by * none",
// parse_target returns with i on "*", and the first parse_clause returns with i on "read".
int AclParser::run() {
  for (int i = 1; i < argc_; ++i) {
    if (eq(argv_[i], "to")) {
      // rule_ doubles as the "to clause seen" flag, which also enforces that "to" comes before the
      // first "by".
      if (rule_ != nullptr) return fail("only one to clause allowed in access line\n");
      if (parse_target(&i) != 0) return 1;
    } else if (eq(argv_[i], "by")) {
      if (rule_ == nullptr) return fail("to clause required before by clause in access line\n");
      if (i + 1 == argc_) return fail("premature EOL: expecting <who>\n");
      if (parse_clause(&i) != 0) return 1;
    } else {
      return fail("expecting \"to\" or \"by\" got \"%s\"\n", argv_[i]);
    }
  }
  if (rule_ == nullptr) return fail("warning: no access clause(s) specified in access line.\n");
  // With ACL debugging on, the rule is printed before the test for missing by clauses, so a rule
  // about to be refused for that reason still shows up in the log.
  if ((vds_debug & VDS_LOG_ACL) != 0) print_acl(be_ == frontendDB ? nullptr : be_, rule_);
  if (rule_->ar_clauses == nullptr)
    return fail("warning: no by clause(s) specified in access line.\n");
  return 0;
}

int AclParser::parse_target(int *i) {
  // The zeroed allocation makes pointers null and lengths zero, which the "already specified"
  // tests and acl_free depend on. The regex style with no pattern is the starting state and means
  // that no DN has been given.
  rule_ = static_cast<AccessRule *>(ch_calloc(1, sizeof(AccessRule)));
  rule_->ar_dn_style = ACL_STYLE_REGEX;
  rule_->ar_val_style = ACL_STYLE_NONE;
  AccessRule *a = rule_;
  for (++*i; *i < argc_; ++*i) {
    char *word = argv_[*i];
    if (eq(word, "by")) {
      // Steps back so that run() meets this "by" again and starts the clause.
      --*i;
      break;
    }
    // Two signs are needed. A "*" sets a pattern but leaves the style at regex, while the other DN
    // forms may change the style. Once either has changed, another DN target is refused.
    const bool dn_set = a->ar_dn_pat.bv_val != nullptr || a->ar_dn_style != ACL_STYLE_REGEX;
    if (std::strcmp(word, "*") == 0) {
      if (dn_set) return fail("dn pattern already specified in to clause.\n");
      set_bv(&a->ar_dn_pat, "*");
      continue;
    }
    char *left, *right, *style;
    // Cutting at the first "=" and then at the first "." of the left part keeps later "=" and "."
    // in the value. "dn.subtree=dc=example,dc=com" gives "dn", "subtree" and "dc=example,dc=com".
    split(word, '=', &left, &right);
    split(left, '.', &left, &style);
    if (right == nullptr) return fail("missing \"=\" in \"%s\" in to clause\n", left);
    if (eq(left, "dn")) {
      if (dn_set) return fail("dn pattern already specified in to clause.\n");
      // A plain "dn=" without a style names exactly one entry, the same as "dn.base=" or
      // "dn.exact=".
      if (style == nullptr || *style == '\0' || eq(style, "baseObject") || eq(style, "base") ||
          eq(style, "exact")) {
        a->ar_dn_style = ACL_STYLE_BASE;
        set_bv(&a->ar_dn_pat, right);
      } else if (eq(style, "oneLevel") || eq(style, "one")) {
        a->ar_dn_style = ACL_STYLE_ONE;
        set_bv(&a->ar_dn_pat, right);
      } else if (eq(style, "subtree") || eq(style, "sub")) {
        // The subtree below the empty DN is everything, so it is written as "*" and finish_target
        // then turns it into the any-entry form.
        if (*right == '\0') {
          set_bv(&a->ar_dn_pat, "*");
        } else {
          a->ar_dn_style = ACL_STYLE_SUBTREE;
          set_bv(&a->ar_dn_pat, right);
        }
      } else if (eq(style, "children")) {
        a->ar_dn_style = ACL_STYLE_CHILDREN;
        set_bv(&a->ar_dn_pat, right);
      } else if (eq(style, "regex")) {
        // An empty regular expression is taken as the empty DN itself, not as a pattern matching
        // everything.
        if (*right == '\0') {
          a->ar_dn_style = ACL_STYLE_BASE;
          set_bv(&a->ar_dn_pat, "");
        } else if (one_of(right, {"*", ".*", ".*$", "^.*", "^.*$", ".*$$", "^.*$$"})) {
          set_bv(&a->ar_dn_pat, "*");
        } else {
          set_bv(&a->ar_dn_pat, regex_normalized_dn(right).c_str());
        }
      } else {
        return fail("unknown dn style \"%s\" in to clause\n", style);
      }
      continue;
    }
    if (eq(left, "filter")) {
      Filter *f = str2filter(right);
      if (f == nullptr) return fail("bad filter \"%s\" in to clause\n", right);
      // A second filter replaces the first; it is not combined with it and not refused.
      if (a->ar_filter != nullptr) filter_free(a->ar_filter);
      a->ar_filter = f;
      continue;
    }
    if (eq(left, "attr") || eq(left, "attrs")) {
      if (eq(left, "attr"))
        warn(VDS_LOG_ANY, "\"attr\" is deprecated (and undocumented); use \"attrs\" instead.\n");
      // The existing list is passed in, so several "attrs=" words build up one list.
      AttributeName *an = str2anlist(a->ar_attrs, right, ",");
      if (an == nullptr) {
        // Drops the old pointer when the call fails, so that the destructor's acl_free does not
        // hand it to anlist_free.
        a->ar_attrs = nullptr;
        return fail("unknown attr \"%s\" in to clause\n", right);
      }
      a->ar_attrs = an;
      continue;
    }
    // Only the first three letters are compared because a matching rule may follow, as in
    // "val/caseIgnoreMatch". The attribute must already have been named by an earlier "attrs="
    // word.
    if (strncasecmp(left, "val", 3) == 0) {
      if (parse_value_selector(left, style, right) != 0) return 1;
      continue;
    }
    return fail("expecting <what> got \"%s\"\n", left);
  }
  return finish_target();
}

// Brings the collected target into its final form: no pattern at all for any entry, a compiled
// expression for the regex style, or a normalized DN for the others. It runs once, after the last
// target word.
int AclParser::finish_target() {
  AccessRule *a = rule_;
  // "*" was only a marker during parsing. From here on, an empty pattern with the regex style is
  // what stands for any entry, and check_scope tests for exactly that pair.
  if (a->ar_dn_pat.bv_val != nullptr && std::strcmp(a->ar_dn_pat.bv_val, "*") == 0) {
    free_bv(&a->ar_dn_pat);
    a->ar_dn_style = ACL_STYLE_REGEX;
  }
  if (a->ar_dn_pat.bv_len == 0 && a->ar_dn_style == ACL_STYLE_REGEX) return 0;
  if (a->ar_dn_style == ACL_STYLE_REGEX) {
    a->ar_dn_regex = static_cast<regex_t *>(ch_malloc(sizeof(regex_t)));
    const int rc = regcomp(a->ar_dn_regex, a->ar_dn_pat.bv_val, REG_EXTENDED | REG_ICASE);
    if (rc != 0) {
      char error[256];
      regerror(rc, a->ar_dn_regex, error, sizeof error);
      // regcomp failed, so there is nothing for regfree to release, only the block itself. The
      // pointer must be cleared because acl_free calls regfree on any non-null ar_dn_regex.
      ch_free(a->ar_dn_regex);
      a->ar_dn_regex = nullptr;
      return fail_composed(VDS_LOG_ANY, "regular expression \"%s\" bad because of %s",
                           a->ar_dn_pat.bv_val, error);
    }
    return 0;
  }
  berval ndn{0, nullptr};
  // check_scope later compares this DN with the suffix byte by byte, which works only on
  // normalized text. The normalized DN replaces the one written in the directive.
  if (dnNormalize(0, nullptr, nullptr, &a->ar_dn_pat, &ndn, nullptr) != 0)
    return fail("bad DN \"%s\" in to DN clause\n", a->ar_dn_pat.bv_val);
  free_bv(&a->ar_dn_pat);
  ber_dupbv(&a->ar_dn_pat, &ndn);
  ber_memfree(ndn.bv_val);
  return 0;
}

// Fills ar_val and ar_val_style for the rule's single attribute. A regular expression is compiled,
// a DN with a scope style is normalized as a DN, and a plain value goes through the attribute's or
// the named matching rule.
int AclParser::parse_value_selector(char *left, char *style, char *right) {
  AccessRule *a = rule_;
  if (a->ar_val_style != ACL_STYLE_NONE)
    return fail("attr val already specified in to clause.\n");
  // The list ends at an entry without a name, so a null name in slot 1 means exactly one
  // attribute. That one must also have an attribute description, since the type is needed to check
  // and normalize the value.
  if (a->ar_attrs == nullptr || a->ar_attrs[0].an_desc == nullptr ||
      a->ar_attrs[1].an_name.bv_val != nullptr)
    return fail("attr val requires a single attribute.\n");
  AttributeName *an = &a->ar_attrs[0];
  AttributeDescription *ad = an->an_desc;
  PatternStyle vstyle = ACL_STYLE_BASE;
  MatchingRule *mr = nullptr;
  char *rule_name = std::strchr(left, '/');
  if (rule_name != nullptr) {
    ++rule_name;
    mr = mr_find(rule_name);
    if (mr == nullptr) return fail("invalid matching rule \"%s\".\n", rule_name);
    if (!mr_usable_with_at(mr, ad->ad_type))
      return fail_composed(VDS_LOG_ANY, "matching rule \"%s\" use with attr \"%s\" not appropriate.",
                           rule_name, an->an_name.bv_val);
  }
  if (eq(style, "regex")) {
    a->ar_val_regex = static_cast<regex_t *>(ch_malloc(sizeof(regex_t)));
    const int rc = regcomp(a->ar_val_regex, right, REG_EXTENDED | REG_ICASE);
    if (rc != 0) {
      char error[256];
      regerror(rc, a->ar_val_regex, error, sizeof error);
      // As with the target's expression, the pointer is freed and cleared here so that acl_free
      // will not call regfree on something that never compiled.
      ch_free(a->ar_val_regex);
      a->ar_val_regex = nullptr;
      return fail_composed(VDS_LOG_ANY, "regular expression \"%s\" bad because of %s", right,
                           error);
    }
    vstyle = ACL_STYLE_REGEX;
  } else if (style == nullptr || eq(style, "base") || eq(style, "exact")) {
    vstyle = ACL_STYLE_BASE;
  } else {
    // Scope styles need a hierarchy, so apart from base, exact and regex a style is accepted only
    // for attributes whose values are DNs.
    if (!dn_syntax(ad->ad_type))
      return fail_composed(kLevelConfigAcl, "unknown val.<style> \"%s\" for attributeType \"%s\".",
                           style, ad->ad_type->sat_cname.bv_val);
    if (eq(style, "baseObject") || eq(style, "base"))
      vstyle = ACL_STYLE_BASE;
    else if (eq(style, "onelevel") || eq(style, "one"))
      vstyle = ACL_STYLE_ONE;
    else if (eq(style, "subtree") || eq(style, "sub"))
      vstyle = ACL_STYLE_SUBTREE;
    else if (eq(style, "children"))
      vstyle = ACL_STYLE_CHILDREN;
    else
      return fail_composed(kLevelConfigAcl,
                           "unknown val.<style> \"%s\" for attributeType \"%s\" with DN syntax.",
                           style, ad->ad_type->sat_cname.bv_val);
    berval in{std::strlen(right), right};
    berval ndn{0, nullptr};
    const int rc = dnNormalize(0, nullptr, nullptr, &in, &ndn, nullptr);
    if (rc != 0)
      return fail_composed(VDS_LOG_ANY, "unable to normalize DN \"%s\" for attributeType \"%s\" (%d).",
                           right, ad->ad_type->sat_cname.bv_val, rc);
    // Setting ar_val here also makes the branch further down skip the matching-rule normalization,
    // which is meant for plain values.
    ber_dupbv(&a->ar_val, &ndn);
    ber_memfree(ndn.bv_val);
  }
  if (vstyle == ACL_STYLE_REGEX) {
    // The source text is kept beside the compiled expression in ar_val_regex.
    set_bv(&a->ar_val, right);
  } else if (a->ar_val.bv_val == nullptr) {
    // Without "/<rule>" in the word, the attribute's own equality rule is used. An attribute that
    // has none cannot take a plain value.
    if (mr == nullptr) mr = ad->ad_type->sat_equality;
    if (mr == nullptr)
      return fail("attr \"%s\" does not have an EQUALITY matching rule.\n", an->an_name.bv_val);
    berval in{std::strlen(right), right};
    berval nval{0, nullptr};
    const char *text = nullptr;
    const int rc = asserted_value_validate_normalize(ad, mr, VDS_MR_EQUALITY | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                                     &in, &nval, &text, nullptr);
    if (rc != 0) {
      char msg[256];
      std::snprintf(msg, sizeof msg, "%s: line %d:  attr \"%s\" normalization failed (%d: %s)",
                    fname_, lineno_, an->an_name.bv_val, rc, text != nullptr ? text : "");
      return fail("%s.\n", msg);
    }
    ber_dupbv(&a->ar_val, &nval);
    ber_memfree(nval.bv_val);
    // The rule that normalized the value is remembered with it, so a comparison can use the same
    // one. The regex and DN scope paths leave this field null.
    a->ar_val_rule = mr;
  }
  // Set last; a style other than "none" is what marks the value as specified when another "val"
  // word turns up.
  a->ar_val_style = vstyle;
  return 0;
}

// Reads selectors until a word is none of them; that word must be the access or a control. The
// clause stays in clause_ until it is appended, so an early return leaves it to the destructor. A
// clause is also complete when the words run out.
int AclParser::parse_clause(int *i) {
  clause_ = static_cast<AccessClause *>(ch_calloc(1, sizeof(AccessClause)));
  AccessClause *b = clause_;
  for (++*i; *i < argc_; ++*i) {
    // parse_selector cuts the argv word in place, so a copy is needed to read it again as an
    // access word. "=rscxd" would otherwise be left as an empty string, because it is split at its
    // "=".
    const std::string orig = argv_[*i];
    bool is_selector = false;
    if (parse_selector(argv_[*i], orig, &is_selector) != 0) return 1;
    if (is_selector) continue;

    // The access word, then the control.
    const char *w = orig.c_str();
    // A control word or the next "by" in the access position means that no access was given. The
    // clause then adds no privilege: "by users break" grants nothing itself and goes on as "break"
    // says.
    if (eq(w, "stop") || eq(w, "continue") || eq(w, "break") || eq(w, "by")) {
      b->a_mask = VDS_ACL_PRIV_ADDITIVE | VDS_ACL_PRIV_NONE;
      b->a_control = eq(w, "continue") ? ACL_CONTINUE : eq(w, "break") ? ACL_BREAK : ACL_STOP;
      // Gives the "by" back to run(), which starts the next clause with it.
      if (eq(w, "by")) --*i;
    } else {
      const char *privs = w;
      // The prefix is attached to the level: "selfwrite" sets a_self and leaves "write" to be
      // parsed, and "realselfwrite" does the same for the real identity. A bare "self" never
      // arrives here, since parse_identity takes it as a selector.
      if (strncasecmp(privs, "self", 4) == 0) {
        b->a_dn.a_self = 1;
        privs += 4;
      } else if (strncasecmp(privs, "realself", 8) == 0) {
        b->a_realdn.a_self = 1;
        privs += 8;
      }
      b->a_mask = str2accessmask(privs);
      if (b->a_mask == VDS_ACL_INVALID_MASK) return fail("expecting <access> got \"%s\".\n", w);
      // "stop" is the default; an explicit control is looked for one word ahead and consumed only
      // if it is one. In "read break" both words belong to this clause, while in "read by" the
      // "by" stays for run().
      b->a_control = ACL_STOP;
      if (*i + 1 < argc_) {
        const char *next = argv_[*i + 1];
        if (eq(next, "continue") || eq(next, "break") || eq(next, "stop")) {
          b->a_control = eq(next, "continue") ? ACL_CONTINUE
                         : eq(next, "break")  ? ACL_BREAK
                                              : ACL_STOP;
          ++*i;
        }
      }
    }
    // The rule owns the clause from here, so clause_ must be cleared or the destructor would free
    // it a second time.
    access_append(&rule_->ar_clauses, b);
    clause_ = nullptr;
    return 0;
  }
  // The words ran out among the selectors.
  b->a_mask = VDS_ACL_PRIV_ADDITIVE | VDS_ACL_PRIV_NONE;
  // Running out of words after the selectors is treated like a missing access: nothing added, then
  // stop.
  b->a_control = ACL_STOP;
  access_append(&rule_->ar_clauses, b);
  clause_ = nullptr;
  return 0;
}

int AclParser::parse_peer_ip(AccessClause *b, char *value, bool v6) {
  char *addr, *port, *mask;
  split(value, '{', &addr, &port);
  split(addr, '%', &addr, &mask);
  // -1 records that no port was given; 0 cannot serve for that because it is accepted as a port.
  b->a_peername_port = -1;
  if (v6) {
    if (inet_pton(AF_INET6, addr, b->a_peername_addr.ipv6) != 1)
      return fail("illegal peername address \"%s\".\n", addr);
    // Without a mask all 128 bits count, so the selector names a single address.
    const char *m = mask != nullptr ? mask : "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF";
    if (inet_pton(AF_INET6, m, b->a_peername_mask.ipv6) != 1)
      return fail("illegal peername address mask \"%s\".\n", m);
  } else {
    in_addr in{};
    if (inet_aton(addr, &in) == 0) return fail("illegal peername address \"%s\".\n", addr);
    // Address and mask are both kept in network byte order, as inet_aton delivers them, so they
    // can be combined bit by bit without conversion.
    b->a_peername_addr.ipv4 = in.s_addr;
    b->a_peername_mask.ipv4 = 0xffffffffu;
    if (mask != nullptr) {
      if (inet_aton(mask, &in) == 0)
        return fail("illegal peername address mask \"%s\".\n", mask);
      b->a_peername_mask.ipv4 = in.s_addr;
    }
  }
  if (port != nullptr) {
    char *end = nullptr;
    const long p = std::strtol(port, &end, 10);
    // The number must be followed by "}" and nothing else, so "{389" and "{389}x" are refused. An
    // empty "{}" fails because strtol consumes no digit.
    if (end == port || *end != '}' || end[1] != '\0' || p < 0 || p > 65535) {
      std::string shown(port);
      // The message puts its own braces around the text, so the closing one is removed first.
      if (!shown.empty() && shown.back() == '}') shown.pop_back();
      return fail("illegal peername port specification \"{%s}\".\n", shown.c_str());
    }
    b->a_peername_port = static_cast<int>(p);
  }
  return 0;
}

// Takes a selector word apart: <key>[.<style>[{<level>}][,<modifier>]][=<value>]. 0, or 1
// after the message for an unknown style or a bad level or modifier.
int AclParser::split_selector(char *word, SelectorWord *out) {
  SelectorWord &w = *out;
  char *modifier = nullptr;
  // Each cut works on the left part of the one before. "dn.level{2}=ou=x" becomes "dn", "level{2}"
  // and "ou=x"; "dn.exact,expand=uid=$1" becomes "dn", "exact", "expand" and "uid=$1".
  // parse_selector sends access words through here too, so a word without a style must pass as
  // base.
  split(word, '=', &w.left, &w.right);
  split(w.left, '.', &w.left, &w.style);
  split(w.style, ',', &w.style, &modifier);
  char *level_text = nullptr;
  // The braces are cut off the style before the style names are compared, since "level{2}" would
  // match none of them. The text between the braces is converted further down, and "level" without
  // braces is refused there.
  if (w.style != nullptr && strncasecmp(w.style, "level", 5) == 0) {
    split(w.style, '{', &w.style, &level_text);
    if (level_text != nullptr) {
      char *close = std::strchr(level_text, '}');
      if (close == nullptr)
        return fail("premature eol: expecting closing '}' in \"level{n}\"\n");
      if (close == level_text) return fail("empty level in \"level{n}\"\n");
      *close = '\0';
    }
  }
  if (w.style == nullptr || *w.style == '\0' || eq(w.style, "exact") || eq(w.style, "baseObject") ||
      eq(w.style, "base")) {
    w.sty = ACL_STYLE_BASE;
  } else if (eq(w.style, "onelevel") || eq(w.style, "one")) {
    w.sty = ACL_STYLE_ONE;
  } else if (eq(w.style, "subtree") || eq(w.style, "sub")) {
    w.sty = ACL_STYLE_SUBTREE;
  } else if (eq(w.style, "children")) {
    w.sty = ACL_STYLE_CHILDREN;
  } else if (eq(w.style, "level")) {
    w.sty = ACL_STYLE_LEVEL;
    if (level_text == nullptr || lutil_atoix(&w.level, level_text, 10) != 0)
      return fail("unable to parse level in \"level{n}\"\n");
  } else if (eq(w.style, "regex")) {
    w.sty = ACL_STYLE_REGEX;
  } else if (eq(w.style, "expand")) {
    w.sty = ACL_STYLE_EXPAND;
  } else if (eq(w.style, "ip")) {
    w.sty = ACL_STYLE_IP;
  } else if (eq(w.style, "ipv6")) {
    w.sty = ACL_STYLE_IPV6;
  } else if (eq(w.style, "path")) {
    w.sty = ACL_STYLE_PATH;
  } else {
    return fail("unknown style \"%s\" in by clause\n", w.style);
  }
  // The modifier and the effective flag are kept apart. With the "expand" style the modifier is
  // redundant and leaves expand false, and parse_address uses expand_modifier to warn about that
  // for "domain".
  w.expand_modifier = eq(modifier, "expand");
  if (w.expand_modifier) {
    if (w.sty == ACL_STYLE_REGEX) return fail("\"regex\" style implies \"expand\" modifier.\n");
    if (w.sty != ACL_STYLE_EXPAND) w.expand = true;
  }
  w.no_value = w.right == nullptr || *w.right == '\0';
  return 0;
}

// The identity selectors: "*", "anonymous", "users", "self" and "dn" (with "real" before them:
// the real identity). *matched false for another key; else 0, or 1 after the message.
int AclParser::parse_identity(SelectorWord &w, const char *key, bool real, bool *matched) {
  // The same code fills either identity of the clause; a "real" prefix only changes which
  // DnSelector is written.
  DnSelector *sel = real ? &clause_->a_realdn : &clause_->a_dn;
  *matched = true;
  std::string pat;
  PatternStyle pstyle = w.sty;
  if (std::strcmp(key, "*") == 0) {
    if (real) return 1;
    pat = "*";
    // "*" is stored as a pattern of the regex style, which keeps it out of the DN normalization
    // below.
    pstyle = ACL_STYLE_REGEX;
  } else if (eq(key, "anonymous")) {
    pat = "anonymous";
    pstyle = ACL_STYLE_ANONYMOUS;
  } else if (eq(key, "users")) {
    pat = "users";
    pstyle = ACL_STYLE_USERS;
  } else if (eq(key, "self")) {
    pat = "self";
    pstyle = ACL_STYLE_SELF;
  } else if (eq(key, "dn")) {
    if (w.sty == ACL_STYLE_REGEX) {
      // Here a missing value and an empty one differ: "dn.regex" alone means any authenticated
      // user, while "dn.regex=" matches only the empty DN and so means anonymous.
      if (w.right == nullptr) {
        pat = "users";
        pstyle = ACL_STYLE_USERS;
      } else if (*w.right == '\0') {
        pat = "anonymous";
        pstyle = ACL_STYLE_ANONYMOUS;
      } else if (one_of(w.right, {"*", ".+", "^.+", ".+$", "^.+$", ".+$$", "^.+$$"})) {
        pat = "users";
        pstyle = ACL_STYLE_USERS;
      } else if (one_of(w.right, {".*", "^.*", ".*$", "^.*$", ".*$$", "^.*$$"})) {
        pat = "*";
      } else {
        pat = regex_normalized_dn(w.right);
        if (regtest(pat.c_str()) != 0) return 1;
      }
    } else {
      if (w.no_value)
        return fail("missing \"=\" in (or value after) \"%s\" in by clause\n", w.left);
      pat = w.right;
    }
  } else {
    *matched = false;
    return 0;
  }
  // Each identity holds one pattern, so "users" together with "dn=..." in one clause is refused.
  // The stored pattern is never empty, which makes the length a reliable test.
  if (sel->a_pat.bv_len != 0) return fail("dn pattern already specified.\n");
  // Keyword and regular-expression patterns are not DNs and must not be normalized. With the
  // "expand" modifier the text still contains references such as "$1" and is kept as written.
  if (pstyle != ACL_STYLE_REGEX && pstyle != ACL_STYLE_ANONYMOUS && pstyle != ACL_STYLE_USERS &&
      pstyle != ACL_STYLE_SELF && !w.expand) {
    berval in{pat.size(), pat.data()};
    berval ndn{0, nullptr};
    if (dnNormalize(0, nullptr, nullptr, &in, &ndn, nullptr) != 0)
      return fail("bad DN \"%s\" in by DN clause\n", pat.c_str());
    pat.assign(ndn.bv_val, ndn.bv_len);
    ber_memfree(ndn.bv_val);
    // Both sides are compared as normalized bytes. The clause is still accepted: it is only
    // pointed out that access for this DN does not depend on it.
    if (pstyle == ACL_STYLE_BASE && be_ != nullptr && be_->be_rootndn.bv_len != 0 &&
        be_->be_rootndn.bv_len == pat.size() &&
        std::memcmp(be_->be_rootndn.bv_val, pat.data(), pat.size()) == 0)
      warn(VDS_LOG_ANY, "rootdn is always granted unlimited privileges.\n");
  }
  ber_str2bv(pat.c_str(), pat.size(), 1, &sel->a_pat);
  sel->a_style = pstyle;
  if (w.expand) {
    // Checked after the pattern is stored; on failure the clause is discarded as a whole, so
    // nothing has to be undone here.
    if (!has_expansion(sel->a_pat))
      return fail("\"expand\" used with no expansions in \"pattern\".\n");
    sel->a_expand = 1;
  }
  // For "self" the level goes into a field of its own and may be negative, as in "self.level{-1}".
  // For the other patterns a negative level is an error.
  if (pstyle == ACL_STYLE_SELF) {
    sel->a_self_level = w.level;
  } else {
    if (w.level < 0) return fail("bad negative level \"%d\" in by DN clause\n", w.level);
    if (w.level == 1)
      warn(VDS_LOG_ANY, "\"onelevel\" should be used instead of \"level{1}\" in by DN clause\n");
    if (w.level == 0 && pstyle == ACL_STYLE_LEVEL)
      warn(VDS_LOG_ANY, "\"base\" should be used instead of \"level{0}\" in by DN clause\n");
    sel->a_level = w.level;
  }
  return 0;
}

// "dnattr": the attribute whose DN values must name the requester. 0, or 1 after the message.
int AclParser::parse_dnattr(SelectorWord &w, DnSelector *sel) {
  if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause\n", w.left);
  // One attribute per identity: "dnattr" and "realdnattr" can appear together because
  // parse_selector passes a different DnSelector for each.
  if (sel->a_at != nullptr) return fail("dnattr already specified.\n");
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_str2ad(w.right, &ad, &text) != 0)
    return fail_composed(VDS_LOG_ANY, "dnattr \"%s\": %s", w.right, text != nullptr ? text : "");
  // The values have to be DNs, optionally with a unique identifier, or they could not be compared
  // with the requester's identity. The equality rule required below is what such a comparison
  // would use.
  if (!is_at_syntax(ad->ad_type, kDnSyntax) && !is_at_syntax(ad->ad_type, kNameUidSyntax)) {
    const char *syn = at_syntax(ad->ad_type);
    return fail_composed(VDS_LOG_ANY, "dnattr \"%s\": inappropriate syntax: %s\n", w.right,
                         syn != nullptr ? syn : "");
  }
  if (ad->ad_type->sat_equality == nullptr)
    return fail("dnattr \"%s\": inappropriate matching (no EQUALITY)\n", w.right);
  sel->a_at = ad;
  return 0;
}

// "group[/<class>[/<attribute>]]": the group the requester must be a member of. 0, or 1 after
// the message.
int AclParser::parse_group(SelectorWord &w, const char *key) {
  std::string oc_name, at_name;
  // parse_selector has already made sure that key[5] is "/" or the end.
  // "group/groupOfUniqueNames/uniqueMember" gives both names; a part left out stays empty and gets
  // its default, groupOfNames or member, further down.
  if (key[5] == '/') {
    std::string rest(key + 6);
    const std::size_t slash = rest.find('/');
    oc_name = rest.substr(0, slash);
    if (slash != std::string::npos) at_name = rest.substr(slash + 1);
  }
  // The old "regex" style is accepted with a warning and handled as "expand" from here on, so
  // a_group_style never holds the regex style.
  if (w.sty == ACL_STYLE_REGEX) {
    warn(kLevelConfigAcl, "deprecated group style \"regex\"; use \"expand\" instead.\n");
    w.sty = ACL_STYLE_EXPAND;
  } else if (w.sty != ACL_STYLE_EXPAND && w.sty != ACL_STYLE_BASE) {
    return fail("inappropriate style \"%s\" in by clause.\n", w.style);
  }
  if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause.\n", w.left);
  if (clause_->a_group_pat.bv_len != 0) return fail("group pattern already specified.\n");
  clause_->a_group_style = w.sty;
  // An expand pattern still contains references, so it is test-compiled like a by-pattern instead
  // of being normalized as a DN. A base pattern is a complete DN and is normalized.
  if (w.sty == ACL_STYLE_EXPAND) {
    if (store_pattern(&clause_->a_group_pat, true, w.right) != 0) return 1;
  } else {
    berval in{std::strlen(w.right), w.right};
    berval ndn{0, nullptr};
    if (dnNormalize(0, nullptr, nullptr, &in, &ndn, nullptr) != 0)
      return fail("bad DN \"%s\".\n", w.right);
    ber_dupbv(&clause_->a_group_pat, &ndn);
    ber_memfree(ndn.bv_val);
  }
  ObjectClass *oc;
  if (!oc_name.empty()) {
    oc = oc_find(oc_name.c_str());
    if (oc == nullptr) return fail("group objectclass \"%s\" unknown.\n", oc_name.c_str());
  } else {
    oc = oc_find("groupOfNames");
    if (oc == nullptr) return fail("group default objectclass \"%s\" unknown.\n", "groupOfNames");
  }
  // Classes derived from referral or alias are refused: such entries point elsewhere and do not
  // hold members themselves. Each test is skipped if the schema lacks the class.
  if (vds_schema.si_oc_referral != nullptr && is_object_subclass(vds_schema.si_oc_referral, oc))
    return fail("group objectclass \"%s\" is subclass of referral.\n", oc_name.c_str());
  if (vds_schema.si_oc_alias != nullptr && is_object_subclass(vds_schema.si_oc_alias, oc))
    return fail("group objectclass \"%s\" is subclass of alias.\n", oc_name.c_str());
  clause_->a_group_oc = oc;
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_str2ad(at_name.empty() ? "member" : at_name.c_str(), &ad, &text) != 0)
    return fail_composed(VDS_LOG_ANY, "group \"%s\": %s.", w.right, text != nullptr ? text : "");
  // Subtypes of labeledURI are accepted besides the two DN syntaxes, so a group may hold its
  // members as URLs. If the schema has no labeledURI, only the DN syntaxes remain.
  AttributeType *uri =
      vds_schema.si_ad_labeledURI != nullptr ? vds_schema.si_ad_labeledURI->ad_type : nullptr;
  if (!is_at_syntax(ad->ad_type, kDnSyntax) && !is_at_syntax(ad->ad_type, kNameUidSyntax) &&
      (uri == nullptr || !is_at_subtype(ad->ad_type, uri))) {
    const char *syn = at_syntax(ad->ad_type);
    return fail_composed(VDS_LOG_ANY,
                         "group \"%s\" attr \"%s\": inappropriate syntax: %s; must be "
                         "1.3.6.1.4.1.1466.115.121.1.12 (DN), 1.3.6.1.4.1.1466.115.121.1.34 "
                         "(NameUID) or a subtype of labeledURI.",
                         w.right, ad->ad_name.bv_val, syn != nullptr ? syn : "");
  }
  // The check takes a null-terminated list of classes, here just the one. It catches pairs that do
  // not belong together, for example groupOfNames with uniqueMember under the standard
  // definitions.
  ObjectClass *classes[] = {oc, nullptr};
  if (oc_check_allowed(ad->ad_type, classes, nullptr) != 0)
    return fail_composed(VDS_LOG_ANY, "group: \"%s\" not allowed by \"%s\".",
                         ad->ad_name.bv_val, oc->oc_oid);
  clause_->a_group_at = ad;
  return 0;
}

// The connection's address selectors: "peername", "sockname", "domain" and "sockurl".
// *matched false for another key; else 0, or 1 after the message.
int AclParser::parse_address(SelectorWord &w, const char *key, bool *matched) {
  AccessClause *b = clause_;
  *matched = true;
  if (eq(key, "peername")) {
    if (w.sty != ACL_STYLE_REGEX && w.sty != ACL_STYLE_EXPAND && w.sty != ACL_STYLE_BASE &&
        w.sty != ACL_STYLE_IP && w.sty != ACL_STYLE_IPV6 && w.sty != ACL_STYLE_PATH)
      return fail("inappropriate style \"%s\" in by clause.\n", w.style);
    if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause.\n", w.left);
    if (b->a_peername_pat.bv_len != 0) return fail("peername pattern already specified.\n");
    // Style and text are stored for every peername form. For "ip" and "ipv6" the text is
    // additionally parsed into binary address, mask and port, and a bad address fails the
    // directive.
    b->a_peername_style = w.sty;
    if (store_pattern(&b->a_peername_pat, w.sty == ACL_STYLE_REGEX, w.right) != 0) return 1;
    if (w.sty == ACL_STYLE_IP || w.sty == ACL_STYLE_IPV6) {
      // parse_peer_ip writes terminators into its argument, so it works on a private copy.
      std::string copy(w.right);
      return parse_peer_ip(b, copy.data(), w.sty == ACL_STYLE_IPV6);
    }
    return 0;
  }

  if (eq(key, "sockname")) {
    if (w.sty != ACL_STYLE_REGEX && w.sty != ACL_STYLE_EXPAND && w.sty != ACL_STYLE_BASE)
      return fail("inappropriate style \"%s\" in by clause\n", w.style);
    if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause\n", w.left);
    if (b->a_sockname_pat.bv_len != 0) return fail("sockname pattern already specified.\n");
    b->a_sockname_style = w.sty;
    return store_pattern(&b->a_sockname_pat, w.sty == ACL_STYLE_REGEX, w.right);
  }

  if (eq(key, "domain")) {
    // "domain.expand=" is reduced to the base style plus the expand flag, the same result as
    // "domain.exact,expand=". a_domain_style therefore never holds the expand style.
    if (w.sty == ACL_STYLE_EXPAND) {
      if (w.expand_modifier) warn(VDS_LOG_ANY, "\"expand\" modifier with \"expand\" style.\n");
      w.sty = ACL_STYLE_BASE;
      w.expand = true;
    } else if (w.sty != ACL_STYLE_REGEX && w.sty != ACL_STYLE_BASE && w.sty != ACL_STYLE_SUBTREE) {
      return fail("inappropriate style \"%s\" in by clause.\n", w.style);
    }
    if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause.\n", w.left);
    if (b->a_domain_pat.bv_len != 0) return fail("domain pattern already specified.\n");
    b->a_domain_style = w.sty;
    b->a_domain_expand = w.expand ? 1 : 0;
    return store_pattern(&b->a_domain_pat, w.sty == ACL_STYLE_REGEX, w.right);
  }

  if (eq(key, "sockurl")) {
    if (w.sty != ACL_STYLE_REGEX && w.sty != ACL_STYLE_EXPAND && w.sty != ACL_STYLE_BASE)
      return fail("inappropriate style \"%s\" in by clause.\n", w.style);
    if (w.no_value) return fail("missing \"=\" in (or value after) \"%s\" in by clause.\n", w.left);
    if (b->a_sockurl_pat.bv_len != 0) return fail("sockurl pattern already specified.\n");
    b->a_sockurl_style = w.sty;
    return store_pattern(&b->a_sockurl_pat, w.sty == ACL_STYLE_REGEX, w.right);
  }

  *matched = false;
  return 0;
}

// "set": the set expression that must hold. 0, or 1 after the message.
int AclParser::parse_set(SelectorWord &w) {
  // As for groups, "regex" is accepted with a warning and becomes "expand".
  if (w.sty == ACL_STYLE_REGEX) {
    warn(kLevelConfigAcl,
         "deprecated set style \"regex\" in <by> clause; use \"expand\" instead.\n");
    w.sty = ACL_STYLE_EXPAND;
  } else if (w.sty != ACL_STYLE_EXPAND && w.sty != ACL_STYLE_BASE) {
    return fail("inappropriate style \"%s\" in by clause.\n", w.style);
  }
  if (clause_->a_set_pat.bv_len != 0) return fail("set attribute already specified.\n");
  if (w.no_value) return fail("no set is defined.\n");
  clause_->a_set_style = w.sty;
  // The expression is stored as written; its syntax is not examined here.
  set_bv(&clause_->a_set_pat, w.right);
  return 0;
}

// The strength selectors: "ssf", "transport_ssf", "tls_ssf" and "sasl_ssf". *matched false
// for another key; else 0, or 1 after the message.
int AclParser::parse_strength(SelectorWord &w, const char *key, bool *matched) {
  AccessClause *b = clause_;
  *matched = true;
  // Each entry ties a keyword to the AuthzInfo member it fills, so one loop serves all four. The
  // undefined text is a whole message passed to fail as an argument.
  struct StrengthKey {
    const char *name;
    std::uint32_t AuthzInfo::*field;
    const char *undefined;
  };
  static const StrengthKey kStrengths[] = {
      {"ssf", &AuthzInfo::sai_ssf, "no ssf is defined.\n"},
      {"transport_ssf", &AuthzInfo::sai_transport_ssf, "no transport_ssf is defined.\n"},
      {"tls_ssf", &AuthzInfo::sai_tls_ssf, "no tls_ssf is defined\n"},
      {"sasl_ssf", &AuthzInfo::sai_sasl_ssf, "no sasl_ssf is defined.\n"},
  };
  for (const StrengthKey &k : kStrengths) {
    if (!eq(key, k.name)) continue;
    if (w.sty != ACL_STYLE_BASE && w.sty != ACL_STYLE_REGEX)
      return fail("inappropriate style \"%s\" in by clause.\n", w.style);
    std::uint32_t &slot = b->a_dn.a_authz.*k.field;
    // Zero means "not specified" in these fields. That is why an explicit 0 is refused below: it
    // could not be told from a strength that was never given.
    if (slot != 0) return fail("%s attribute already specified.\n", k.name);
    if (w.no_value) return fail("%s", k.undefined);
    unsigned v = 0;
    // The minus sign is refused up front, because the value is read as an unsigned number.
    if (w.right[0] == '-' || lutil_atoux(&v, w.right, 10) != 0)
      return fail("unable to parse %s value (%s).\n", k.name, w.right);
    if (v == 0) return fail("invalid %s value (%s).\n", k.name, w.right);
    slot = v;
    return 0;
  }

  *matched = false;
  return 0;
}

// One selector word; *is_selector false when the word is the access word.
int AclParser::parse_selector(char *word, const std::string &orig, bool *is_selector) {
  SelectorWord w;
  if (split_selector(word, &w) != 0) return 1;
  const bool real = strncasecmp(w.left, "real", 4) == 0;
  const char *key = real ? w.left + 4 : w.left;
  *is_selector = true;

  bool matched = false;
  if (const int rc = parse_identity(w, key, real, &matched); matched) return rc;
  if (eq(key, "dnattr")) return parse_dnattr(w, real ? &clause_->a_realdn : &clause_->a_dn);
  // The character after "group" is checked so that a longer word such as "groups" is not taken for
  // this selector.
  if (strncasecmp(key, "group", 5) == 0 && (key[5] == '\0' || key[5] == '/'))
    return parse_group(w, key);
  if (const int rc = parse_address(w, key, &matched); matched) return rc;
  if (eq(key, "set")) return parse_set(w);
  if (const int rc = parse_strength(w, key, &matched); matched) return rc;

  // Not a selector: the word (as written) is the access word.
  (void)orig;
  *is_selector = false;
  return 0;
}

// Where the rule's target lies against the database's one suffix: -2 cannot be assessed, -1
// out of scope, 0 within, 1 partially out, 2 could be out.
int check_scope(const berval &s, AccessRule *a) {
  constexpr ber_len_t kBufferSize = 8192;
  const berval &p = a->ar_dn_pat;
  // An empty suffix covers the whole tree, so no target can lie outside it.
  if (s.bv_len == 0) return 0;
  if (p.bv_len == 0 && a->ar_dn_style == ACL_STYLE_REGEX) return -2;
  if (a->ar_dn_style == ACL_STYLE_REGEX) {
    // Texts that would not fit the check's buffers cannot be assessed.
    if (s.bv_len + 2 > kBufferSize || p.bv_len + 1 > kBufferSize) return -2;
    // The roles are turned round here: the suffix, anchored at the end, is the expression, and the
    // text of the rule's own expression is what it is matched against.
    // "^uid=.*,dc=example,dc=com$" ends in the suffix and gives 0. Other texts give 2, since they
    // may still match entries inside.
    std::string expr(s.bv_val, s.bv_len);
    expr += '$';
    regex_t re;
    if (regcomp(&re, expr.c_str(), REG_EXTENDED | REG_ICASE) != 0) return 2;
    std::string copy(p.bv_val, p.bv_len);
    // A closing "$" and then closing parentheses are stripped, so that
    // "(.+,)?(dc=example,dc=com)$" also ends in the plain suffix.
    if (!copy.empty() && copy.back() == '$') copy.pop_back();
    while (copy.size() > s.bv_len && copy.back() == ')') copy.pop_back();
    int rc = 2;
    if (copy.size() != s.bv_len) rc = regexec(&re, copy.c_str(), 0, nullptr, 0) == 0 ? 0 : 2;
    regfree(&re);
    return rc;
  }
  // A target shorter than the suffix can only lie above it or somewhere else. A base target up
  // there names an entry outside the database.
  if (p.bv_len < s.bv_len) {
    const ber_len_t tail = s.bv_len - p.bv_len;
    switch (a->ar_dn_style) {
      case ACL_STYLE_BASE:
        return -1;
      case ACL_STYLE_ONE: {
        // For the one-level style the suffix must be a direct child of the target. With suffix
        // "dc=example,dc=com" (17) and target "dc=com" (6), tail is 11, the byte at index 10 is
        // the comma, and the first RDN has 10 = 11 - 1 bytes. An empty target has no separating
        // comma, hence sep 0.
        const ber_len_t sep = p.bv_len != 0 ? 1 : 0;
        if (sep != 0 && s.bv_val[tail - 1] != ',') return -1;
        berval sd = s;
        if (static_cast<ber_len_t>(dn_rdnlen(nullptr, &sd)) != tail - sep) return -1;
        break;
      }
      default:
        break;
    }
    // If the suffix ends in the target, the target covers the database but also entries beyond it,
    // so it is only partially in scope.
    return std::memcmp(s.bv_val + tail, p.bv_val, p.bv_len) == 0 ? 1 : -1;
  }
  const ber_len_t tail = p.bv_len - s.bv_len;
  // The byte before the common part must be a comma, or the match would start in the middle of an
  // RDN: "adc=com" does not lie below "dc=com".
  if (tail != 0 && p.bv_val[tail - 1] != ',') return -1;
  return std::memcmp(p.bv_val + tail, s.bv_val, s.bv_len) == 0 ? 0 : -1;
}

}  // namespace

// A negative pos appends. Otherwise the rule is inserted after pos existing ones, or at the end of
// a shorter list: into A, B, pos 1 gives A, rule, B. The list takes ownership, and
// acl_rules_changed is called once the rule is linked.
void acl_append(AccessRule **list, AccessRule *rule, int pos) {
  AccessRule **where = list;
  for (int i = 0; (pos < 0 || i < pos) && *where != nullptr; ++i) where = &(*where)->ar_next;
  rule->ar_next = *where;
  *where = rule;
  acl_rules_changed();
}

// Clauses are kept in the order written. The link is reset, so only this single clause is added,
// even if it was part of another chain.
void access_append(AccessClause **list, AccessClause *clause) {
  while (*list != nullptr) list = &(*list)->a_next;
  clause->a_next = nullptr;
  *list = clause;
}

void access_free(AccessClause *b) {
  if (b == nullptr) return;
  // Patterns never given are passed along with the null pointer left by ch_calloc. Attribute
  // descriptions and the group's object class are not freed, as the clause only refers to them.
  for (berval *bv : {&b->a_dn_pat, &b->a_realdn_pat, &b->a_peername_pat, &b->a_sockname_pat,
                     &b->a_domain_pat, &b->a_sockurl_pat, &b->a_set_pat, &b->a_group_pat})
    ber_memfree(bv->bv_val);
  ch_free(b);
}

void acl_free(AccessRule *a) {
  if (a == nullptr) return;
  // Called before anything is released. This happens for every rule freed, including one that
  // failed to parse and never was in a list.
  acl_rules_changed();
  if (a->ar_filter != nullptr) filter_free(a->ar_filter);
  if (a->ar_dn_regex != nullptr) {
    regfree(a->ar_dn_regex);
    ch_free(a->ar_dn_regex);
  }
  ber_memfree(a->ar_dn_pat.bv_val);
  if (a->ar_attrs != nullptr) anlist_free(a->ar_attrs, 1, nullptr);
  if (a->ar_val_regex != nullptr) {
    regfree(a->ar_val_regex);
    ch_free(a->ar_val_regex);
  }
  ber_memfree(a->ar_val.bv_val);
  for (AccessClause *b = a->ar_clauses; b != nullptr;) {
    // The link has to be read before access_free releases the clause that holds it.
    AccessClause *next = b->a_next;
    access_free(b);
    b = next;
  }
  ch_free(a);
}

int parse_acl(BackendDB *be, const char *fname, int lineno, int argc, char **argv, int pos) {
  // On failure the parser's destructor frees the partly built rule, and no list has been touched.
  AclParser parser(be, fname, lineno, argc, argv);
  if (parser.run() != 0) {
    acl_usage();
    return 1;
  }
  AccessRule *rule = parser.take();
  // Rules without a database of their own go into the frontend's list. There is no suffix to
  // compare them with, so the scope check is skipped.
  if (be == nullptr || be == frontendDB) {
    BER_ASSERT(frontendDB != NULL);
    acl_append(&frontendDB->be_acl, rule, pos);
    return 0;
  }
  // The scope check needs exactly one suffix, and it has to be known by now, so the suffix must be
  // configured before the access directives. Whatever the check finds is only logged.
  const int nsuffix = be->be_nsuffix != nullptr ? value_count(be->be_nsuffix) : 0;
  if (nsuffix == 0) {
    vds_log(VDS_LOG_ACL, "%s: line %d: warning: scope checking needs suffix before ACLs.\n",
            fname, lineno);
  } else if (nsuffix > 1) {
    vds_log(VDS_LOG_ACL,
            "%s: line %d: warning: scope checking only applies to single-valued suffix "
            "databases\n",
            fname, lineno);
  } else {
    switch (check_scope(be->be_nsuffix[0], rule)) {
      case -2:
        vds_log(VDS_LOG_ACL,
                "%s: line %d: warning: cannot assess the validity of the ACL scope within "
                "backend naming context\n",
                fname, lineno);
        break;
      case -1:
        vds_log(VDS_LOG_ACL,
                "%s: line %d: warning: ACL appears to be out of scope within backend naming "
                "context\n",
                fname, lineno);
        break;
      case 1:
        vds_log(VDS_LOG_ACL,
                "%s: line %d: warning: ACL appears to be partially out of scope within backend "
                "naming context\n",
                fname, lineno);
        break;
      case 2:
        vds_log(VDS_LOG_ACL,
                "%s: line %d: warning: ACL could be out of scope within backend naming "
                "context\n",
                fname, lineno);
        break;
      default:
        break;
    }
  }
  // Reached for every outcome of the scope check: a rule that seems out of scope is still
  // inserted.
  acl_append(&be->be_acl, rule, pos);
  return 0;
}
