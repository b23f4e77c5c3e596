// Parsers of RFC 4512 schema description texts, one per kind, on a shared token reader and
// one table-driven description loop.
#include "ldap-int.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace {

constexpr const char *scherr_texts[] = {
    "Success",
    "Out of memory",
    "Unexpected token",
    "Missing opening parenthesis",
    "Missing closing parenthesis",
    "Expecting digit",
    "Expecting a name",
    "Bad description",
    "Bad superiors",
    "Duplicate option",
    "Unexpected end of data",
    "Missing required field",
    "Out of order field",
};

constexpr const char end_of_input[] = "end of input";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
void skip_ws(const char *&s) {
  while (is_ws(*s)) s++;
}

// Reads a run of decimal digits into out; false when the value does not fit a signed 32-bit
// integer (the whole run is still consumed).
bool read_decimal(const char *&s, int &out) {
  long long n = 0;
  bool overflow = false;
  for (; is_digit(*s); s++) {
    if (!overflow) n = n * 10 + (*s - '0');
    overflow = overflow || n > INT_MAX;
  }
  if (!overflow) out = static_cast<int>(n);
  return !overflow;
}

char *copy_text(const char *begin, const char *end) {
  auto n = static_cast<ber_len_t>(end - begin);
  auto *p = static_cast<char *>(LDAP_MALLOC(n + 1));
  if (p != nullptr) {
    memcpy(p, begin, n);
    p[n] = '\0';
  }
  return p;
}

// Text of one token, owned until released into a record.
class Text {
 public:
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { LDAP_FREE(p_); }
  void reset(char *p = nullptr) {
    LDAP_FREE(p_);
    p_ = p;
  }
  const char *get() const { return p_; }
  char *release() {
    char *p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  char *p_ = nullptr;
};

enum class Tok { End, LParen, RParen, Dollar, QString, Word, BadString, NoMem };

// Reads one token at s. The end of the text is reported without moving past the NUL, so a
// failure position is always inside the text.
Tok get_token(const char *&s, Text &text) {
  text.reset();
  switch (*s) {
    case '\0':
      return Tok::End;
    case '(':
      s++;
      return Tok::LParen;
    case ')':
      s++;
      return Tok::RParen;
    case '$':
      s++;
      return Tok::Dollar;
    case '\'': {
      const char *q = s + 1;
      const char *close = strchr(q, '\'');
      if (close == nullptr) {
        s = q + strlen(q);
        return Tok::BadString;
      }
      text.reset(copy_text(q, close));
      if (text.get() == nullptr) return Tok::NoMem;
      s = close + 1;
      return Tok::QString;
    }
    default: {
      const char *begin = s;
      while (*s != '\0' && strchr(" \t\n()$'{", *s) == nullptr) s++;
      text.reset(copy_text(begin, s));
      return text.get() == nullptr ? Tok::NoMem : Tok::Word;
    }
  }
}

// A string array built one owned string at a time.
class List {
 public:
  List() = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { ldap_charray_free(v_); }
  // Takes over s; false when memory runs out (s is freed).
  bool add(char *s) {
    if (v_ == nullptr || n_ + 1 >= cap_) {
      size_t cap = v_ == nullptr ? 3 : cap_ + 1;
      auto *grown = static_cast<char **>(LDAP_REALLOC(v_, cap * sizeof(char *)));
      if (grown == nullptr) {
        LDAP_FREE(s);
        return false;
      }
      if (v_ == nullptr) grown[0] = nullptr;
      v_ = grown;
      cap_ = cap;
    }
    v_[n_++] = s;
    v_[n_] = nullptr;
    return true;
  }
  // An allocated list with no elements.
  bool make_empty() {
    if (v_ != nullptr) return true;
    v_ = static_cast<char **>(LDAP_MALLOC(sizeof(char *)));
    if (v_ == nullptr) return false;
    v_[0] = nullptr;
    cap_ = 1;
    return true;
  }
  char **release() {
    char **v = v_;
    v_ = nullptr;
    n_ = cap_ = 0;
    return v;
  }

 private:
  char **v_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

void free_extensions(LDAPSchemaExtensionItem **ext) {
  if (ext == nullptr) return;
  for (LDAPSchemaExtensionItem **e = ext; *e != nullptr; e++) {
    LDAP_FREE((*e)->lsei_name);
    ldap_charray_free((*e)->lsei_values);
    LDAP_FREE(*e);
  }
  LDAP_FREE(ext);
}

// The reading state of one description: the cursor, the caller's code and flags.
struct Parser {
  const char *ss;
  int *code;
  unsigned flags;

  bool fail(int c) {
    *code = c;
    return false;
  }
  bool fail_token(Tok t) { return fail(t == Tok::NoMem ? LDAP_SCHERR_OUTOFMEM : LDAP_SCHERR_UNEXPTOKEN); }

  // DESC value: one quoted string.
  bool qdstring(char *&out) {
    skip_ws(ss);
    Text t;
    Tok k = get_token(ss, t);
    if (k != Tok::QString) return fail_token(k);
    skip_ws(ss);
    out = t.release();
    return true;
  }

  // One quoted string, or a parenthesised list of them (possibly empty).
  bool qdescrs(char **&out) {
    skip_ws(ss);
    Text t;
    List list;
    Tok k = get_token(ss, t);
    if (k == Tok::QString) {
      if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
    } else if (k == Tok::LParen) {
      if (!list.make_empty()) return fail(LDAP_SCHERR_OUTOFMEM);
      for (;;) {
        skip_ws(ss);
        k = get_token(ss, t);
        if (k == Tok::RParen) break;
        if (k != Tok::QString) return fail_token(k);
        if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
      }
    } else {
      return fail(k == Tok::NoMem ? LDAP_SCHERR_OUTOFMEM : LDAP_SCHERR_BADNAME);
    }
    skip_ws(ss);
    out = list.release();
    return true;
  }

  // NAME value: as qdescrs, every failure but memory reported as a bad name.
  bool names(char **&out) {
    if (qdescrs(out)) return true;
    if (*code != LDAP_SCHERR_OUTOFMEM) *code = LDAP_SCHERR_BADNAME;
    return false;
  }

  // One bare word: a name or an OID, its form not tested.
  bool woid(char *&out) {
    skip_ws(ss);
    Text t;
    Tok k = get_token(ss, t);
    if (k != Tok::Word) return fail_token(k);
    skip_ws(ss);
    out = t.release();
    return true;
  }

  // A word, or "(" word { "$" word } ")". "( )" gives no list and no error.
  bool oids(char **&out, bool quoted_ok) {
    auto is_element = [&](Tok k) { return k == Tok::Word || (quoted_ok && k == Tok::QString); };
    skip_ws(ss);
    Text t;
    List list;
    Tok k = get_token(ss, t);
    if (is_element(k)) {
      if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
    } else if (k == Tok::LParen) {
      skip_ws(ss);
      k = get_token(ss, t);
      if (k == Tok::RParen) {
        skip_ws(ss);
        return true;
      }
      for (;;) {
        if (!is_element(k)) return fail_token(k);
        if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
        skip_ws(ss);
        k = get_token(ss, t);
        if (k == Tok::RParen) break;
        if (k != Tok::Dollar) return fail_token(k);
        skip_ws(ss);
        k = get_token(ss, t);
      }
    } else {
      return fail(k == Tok::NoMem ? LDAP_SCHERR_OUTOFMEM : LDAP_SCHERR_BADNAME);
    }
    skip_ws(ss);
    out = list.release();
    return true;
  }

  // A numeric OID read with the given flags.
  bool numericoid(char *&out, unsigned oid_flags) {
    skip_ws(ss);
    out = ldap_int_parse_numericoid(&ss, code, oid_flags & ~LDAP_SCHEMA_IN_PLACE);
    if (out == nullptr) return false;
    skip_ws(ss);
    return true;
  }

  // Attribute type SYNTAX: an optionally quoted OID (or, with OID macros, a word) and an
  // optional "{length}". The length is stored as soon as it is read.
  bool noidlen(char *&out, int &len) {
    skip_ws(ss);
    bool quoted = false;
    if ((flags & LDAP_SCHEMA_QUOTED_OIDS) && *ss == '\'') {
      quoted = true;
      ss++;
    }
    const char *start = ss;
    Text oid;
    oid.reset(ldap_int_parse_numericoid(&ss, code, 0));
    if (oid.get() == nullptr) {
      if (!(flags & LDAP_SCHEMA_OID_MACROS) || *code != LDAP_SCHERR_NODIGIT || ss != start)
        return false;
      Tok k = get_token(ss, oid);
      if (k != Tok::Word) return fail_token(k);
    }
    if (*ss == '{') {
      ss++;
      int n = 0;
      if (!read_decimal(ss, n) || *ss != '}') return fail(LDAP_SCHERR_UNEXPTOKEN);
      ss++;
      len = n;
    }
    if (quoted) {
      if (*ss != '\'') return fail(LDAP_SCHERR_UNEXPTOKEN);
      ss++;
    }
    skip_ws(ss);
    out = oid.release();
    return true;
  }

  // Superior rule ids of a structure rule: one id, or "(" ids separated by whitespace ")".
  bool ruleids(int &n, int *&out) {
    skip_ws(ss);
    std::vector<int> ids;
    int id = 0;
    if (*ss == '(') {
      ss++;
      for (;;) {
        skip_ws(ss);
        if (*ss == ')') {
          ss++;
          break;
        }
        if (!is_digit(*ss)) return fail(LDAP_SCHERR_UNEXPTOKEN);
        if (ldap_int_parse_ruleid(&ss, code, 0, &id) != 0) return false;
        if (!is_ws(*ss) && *ss != ')') return fail(LDAP_SCHERR_UNEXPTOKEN);
        ids.push_back(id);
      }
    } else {
      if (ldap_int_parse_ruleid(&ss, code, 0, &id) != 0) return false;
      ids.push_back(id);
    }
    skip_ws(ss);
    if (ids.empty()) return true;
    auto *v = static_cast<int *>(LDAP_MALLOC(ids.size() * sizeof(int)));
    if (v == nullptr) return fail(LDAP_SCHERR_OUTOFMEM);
    memcpy(v, ids.data(), ids.size() * sizeof(int));
    n = static_cast<int>(ids.size());
    out = v;
    return true;
  }

  // An "X-" extension: its name and a qdescrs value, appended to ext.
  bool extension(LDAPSchemaExtensionItem **&ext, Text &name) {
    char **values = nullptr;
    if (!qdescrs(values)) return false;
    auto *item = static_cast<LDAPSchemaExtensionItem *>(LDAP_MALLOC(sizeof(LDAPSchemaExtensionItem)));
    if (item == nullptr) {
      ldap_charray_free(values);
      return fail(LDAP_SCHERR_OUTOFMEM);
    }
    item->lsei_name = name.release();
    item->lsei_values = values;
    size_t n = 0;
    while (ext != nullptr && ext[n] != nullptr) n++;
    auto *grown = static_cast<LDAPSchemaExtensionItem **>(
        LDAP_REALLOC(ext, (n + 2) * sizeof(LDAPSchemaExtensionItem *)));
    if (grown == nullptr) {
      LDAP_FREE(item->lsei_name);
      ldap_charray_free(item->lsei_values);
      LDAP_FREE(item);
      return fail(LDAP_SCHERR_OUTOFMEM);
    }
    grown[n] = item;
    grown[n + 1] = nullptr;
    ext = grown;
    return true;
  }
};

// ---- Keyword tables -----------------------------------------------------------------------

template <class Rec>
using Handler = bool (*)(Parser &, Rec &);

template <class Rec>
struct Keyword {
  const char *name;
  int group;  // keywords of one group count as one for duplicates
  bool required;
  Handler<Rec> handle;
};

template <class Rec, char **Rec::*F>
bool kw_names(Parser &p, Rec &r) { return p.names(r.*F); }

template <class Rec, char *Rec::*F>
bool kw_desc(Parser &p, Rec &r) { return p.qdstring(r.*F); }

template <class Rec, int Rec::*F>
bool kw_flag(Parser &, Rec &r) {
  r.*F = 1;
  return true;
}

template <class Rec, char *Rec::*F>
bool kw_woid(Parser &p, Rec &r) { return p.woid(r.*F); }

template <class Rec, char **Rec::*F>
bool kw_oids(Parser &p, Rec &r) { return p.oids(r.*F, false); }

// Lists whose elements may also be quoted strings when any flag is given.
template <class Rec, char **Rec::*F>
bool kw_oids_quoted(Parser &p, Rec &r) { return p.oids(r.*F, p.flags != 0); }

template <int K>
bool kw_kind(Parser &, LDAPObjectClass &oc) {
  oc.oc_kind = K;
  return true;
}

bool kw_mr_syntax(Parser &p, LDAPMatchingRule &mr) {
  return p.numericoid(mr.mr_syntax_oid, p.flags);
}

// With OID macros a failed SYNTAX value gets one more try as a bare word; any other token is
// dropped and parsing goes on without a syntax.
bool kw_at_syntax(Parser &p, LDAPAttributeType &at) {
  if (p.noidlen(at.at_syntax_oid, at.at_syntax_len)) return true;
  if (!(p.flags & LDAP_SCHEMA_OID_MACROS) || *p.code == LDAP_SCHERR_OUTOFMEM) return false;
  Text t;
  switch (get_token(p.ss, t)) {
    case Tok::Word:
      at.at_syntax_oid = t.release();
      return true;
    case Tok::End:
      return p.fail(LDAP_SCHERR_NORIGHTPAREN);
    case Tok::NoMem:
      return p.fail(LDAP_SCHERR_OUTOFMEM);
    default:
      return true;
  }
}

bool kw_at_usage(Parser &p, LDAPAttributeType &at) {
  static constexpr const char *usages[] = {"userApplications", "directoryOperation",
                                           "distributedOperation", "dSAOperation"};
  skip_ws(p.ss);
  Text t;
  Tok k = get_token(p.ss, t);
  if (k != Tok::Word) return p.fail_token(k);
  for (int i = 0; i < 4; i++) {
    if (strcasecmp(t.get(), usages[i]) == 0) {
      at.at_usage = i;
      skip_ws(p.ss);
      return true;
    }
  }
  return p.fail(LDAP_SCHERR_UNEXPTOKEN);
}

bool kw_sr_sup(Parser &p, LDAPStructureRule &sr) {
  return p.ruleids(sr.sr_nsup_ruleids, sr.sr_sup_ruleids);
}

// How a kind reads its leading identifier.
enum class Leading {
  Strict,   // numeric OID read with flags 0, no leniency
  MrStyle,  // caller's flags; with OID_OPTIONAL go back and drop one token unless a keyword
  AtStyle,  // flags 0; leniency (mask) only when the reader consumed nothing
  RuleId,   // structure rules
};

template <class Rec>
struct Kind {
  Leading leading;
  unsigned lenient_mask;   // AtStyle: flags that allow a missing OID
  bool lenient_clears;     // the code is cleared after a tolerated missing OID
  char *Rec::*oid;         // empty for structure rules
  int Rec::*ruleid;        // structure rules only
  std::span<const Keyword<Rec>> keywords;
  LDAPSchemaExtensionItem **Rec::*extensions;
  void (*free)(Rec *);
};

template <class Rec>
bool is_keyword_or_extension(const Kind<Rec> &kind, const char *word) {
  if (strncasecmp(word, "X-", 2) == 0) return true;
  for (const Keyword<Rec> &kw : kind.keywords)
    if (strcasecmp(word, kw.name) == 0) return true;
  return false;
}

template <class Rec>
bool read_leading(Parser &p, const Kind<Rec> &kind, Rec &rec) {
  if (kind.leading == Leading::RuleId)
    return ldap_int_parse_ruleid(&p.ss, p.code, p.flags, &(rec.*kind.ruleid)) == 0;

  const char *start = p.ss;
  unsigned oid_flags = kind.leading == Leading::MrStyle ? p.flags & ~LDAP_SCHEMA_IN_PLACE : 0;
  rec.*kind.oid = ldap_int_parse_numericoid(&p.ss, p.code, oid_flags);
  if (rec.*kind.oid != nullptr) return true;
  if (*p.code == LDAP_SCHERR_OUTOFMEM) return false;

  Text t;
  switch (kind.leading) {
    case Leading::Strict:
    case Leading::RuleId:
      return false;
    case Leading::MrStyle: {
      if (!(p.flags & LDAP_SCHEMA_OID_OPTIONAL)) return false;
      p.ss = start;
      Tok k = get_token(p.ss, t);
      if (k == Tok::NoMem) return p.fail(LDAP_SCHERR_OUTOFMEM);
      if (k == Tok::Word && is_keyword_or_extension(kind, t.get())) p.ss = start;
      break;
    }
    case Leading::AtStyle: {
      if (!(p.flags & kind.lenient_mask) || p.ss != start) return false;
      Tok k = get_token(p.ss, t);
      if (k == Tok::NoMem) return p.fail(LDAP_SCHERR_OUTOFMEM);
      if (k == Tok::Word) {
        if (is_keyword_or_extension(kind, t.get()))
          p.ss = start;
        else if (p.flags & LDAP_SCHEMA_OID_MACROS)
          rec.*kind.oid = t.release();
      }
      break;
    }
  }
  if (kind.lenient_clears) *p.code = LDAP_SUCCESS;
  return true;
}

// The description loop shared by every kind.
template <class Rec>
Rec *parse_description(const Kind<Rec> &kind, const char *s, int *code, const char **errp,
                       unsigned flags) {
  if (s == nullptr) {
    *code = LDAP_SCHERR_EMPTY;
    *errp = "";
    return nullptr;
  }
  *code = LDAP_SUCCESS;
  *errp = s;
  auto *rec = static_cast<Rec *>(LDAP_CALLOC(1, sizeof(Rec)));
  if (rec == nullptr) {
    *code = LDAP_SCHERR_OUTOFMEM;
    return nullptr;
  }
  if constexpr (std::is_same_v<Rec, LDAPObjectClass>) rec->oc_kind = LDAP_SCHEMA_STRUCTURAL;
  Parser p{s, code, flags};
  auto fail = [&]() -> Rec * {
    *errp = *code == LDAP_SCHERR_NORIGHTPAREN ? end_of_input : p.ss;
    kind.free(rec);
    return nullptr;
  };

  Text t;
  if (get_token(p.ss, t) != Tok::LParen) {
    *code = LDAP_SCHERR_NOLEFTPAREN;
    kind.free(rec);
    return nullptr;
  }
  skip_ws(p.ss);
  if (!read_leading(p, kind, *rec)) return fail();
  skip_ws(p.ss);

  uint32_t seen = 0;
  for (;;) {
    skip_ws(p.ss);
    Tok k = get_token(p.ss, t);
    if (k == Tok::End) {
      *code = LDAP_SCHERR_NORIGHTPAREN;
      return fail();
    }
    if (k == Tok::RParen) {
      for (const Keyword<Rec> &kw : kind.keywords) {
        if (kw.required && !(seen & (1u << kw.group))) {
          *code = LDAP_SCHERR_MISSING;
          return fail();
        }
      }
      return rec;
    }
    if (k != Tok::Word) {
      p.fail_token(k);
      return fail();
    }
    const Keyword<Rec> *match = nullptr;
    for (const Keyword<Rec> &kw : kind.keywords)
      if (strcasecmp(t.get(), kw.name) == 0) match = &kw;
    if (match != nullptr) {
      if (seen & (1u << match->group)) {
        *code = LDAP_SCHERR_DUPOPT;
        return fail();
      }
      seen |= 1u << match->group;
      if (!match->handle(p, *rec)) return fail();
    } else if (strncmp(t.get(), "X-", 2) == 0) {
      if (!p.extension(rec->*kind.extensions, t)) return fail();
    } else {
      *code = LDAP_SCHERR_UNEXPTOKEN;
      return fail();
    }
  }
}

// ---- The kinds ----------------------------------------------------------------------------

using Syn = LDAPSyntax;
constexpr Keyword<Syn> syntax_keywords[] = {
    {"NAME", 0, false, kw_names<Syn, &Syn::syn_names>},
    {"DESC", 1, false, kw_desc<Syn, &Syn::syn_desc>},
};
constexpr Kind<Syn> syntax_kind{Leading::Strict, 0, false, &Syn::syn_oid, nullptr, syntax_keywords,
                                &Syn::syn_extensions, ldap_syntax_free};

using MR = LDAPMatchingRule;
constexpr Keyword<MR> mr_keywords[] = {
    {"NAME", 0, false, kw_names<MR, &MR::mr_names>},
    {"DESC", 1, false, kw_desc<MR, &MR::mr_desc>},
    {"OBSOLETE", 2, false, kw_flag<MR, &MR::mr_obsolete>},
    {"SYNTAX", 3, true, kw_mr_syntax},
};
constexpr Kind<MR> mr_kind{Leading::MrStyle, 0, false, &MR::mr_oid, nullptr, mr_keywords,
                           &MR::mr_extensions, ldap_matchingrule_free};

using MRU = LDAPMatchingRuleUse;
constexpr Keyword<MRU> mru_keywords[] = {
    {"NAME", 0, false, kw_names<MRU, &MRU::mru_names>},
    {"DESC", 1, false, kw_desc<MRU, &MRU::mru_desc>},
    {"OBSOLETE", 2, false, kw_flag<MRU, &MRU::mru_obsolete>},
    {"APPLIES", 3, true, kw_oids_quoted<MRU, &MRU::mru_applies_oids>},
};
constexpr Kind<MRU> mru_kind{Leading::MrStyle, 0, false, &MRU::mru_oid, nullptr, mru_keywords,
                             &MRU::mru_extensions, ldap_matchingruleuse_free};

using AT = LDAPAttributeType;
constexpr Keyword<AT> at_keywords[] = {
    {"NAME", 0, false, kw_names<AT, &AT::at_names>},
    {"DESC", 1, false, kw_desc<AT, &AT::at_desc>},
    {"OBSOLETE", 2, false, kw_flag<AT, &AT::at_obsolete>},
    {"SUP", 3, false, kw_woid<AT, &AT::at_sup_oid>},
    {"EQUALITY", 4, false, kw_woid<AT, &AT::at_equality_oid>},
    {"ORDERING", 5, false, kw_woid<AT, &AT::at_ordering_oid>},
    {"SUBSTR", 6, false, kw_woid<AT, &AT::at_substr_oid>},
    {"SYNTAX", 7, false, kw_at_syntax},
    {"SINGLE-VALUE", 8, false, kw_flag<AT, &AT::at_single_value>},
    {"COLLECTIVE", 9, false, kw_flag<AT, &AT::at_collective>},
    {"NO-USER-MODIFICATION", 10, false, kw_flag<AT, &AT::at_no_user_mod>},
    {"USAGE", 11, false, kw_at_usage},
};
constexpr Kind<AT> at_kind{Leading::AtStyle, LDAP_SCHEMA_OID_OPTIONAL | LDAP_SCHEMA_OID_MACROS,
                           false, &AT::at_oid, nullptr, at_keywords, &AT::at_extensions,
                           ldap_attributetype_free};

using OC = LDAPObjectClass;
constexpr Keyword<OC> oc_keywords[] = {
    {"NAME", 0, false, kw_names<OC, &OC::oc_names>},
    {"DESC", 1, false, kw_desc<OC, &OC::oc_desc>},
    {"OBSOLETE", 2, false, kw_flag<OC, &OC::oc_obsolete>},
    {"SUP", 3, false, kw_oids_quoted<OC, &OC::oc_sup_oids>},
    {"ABSTRACT", 4, false, kw_kind<LDAP_SCHEMA_ABSTRACT>},
    {"STRUCTURAL", 4, false, kw_kind<LDAP_SCHEMA_STRUCTURAL>},
    {"AUXILIARY", 4, false, kw_kind<LDAP_SCHEMA_AUXILIARY>},
    {"MUST", 5, false, kw_oids<OC, &OC::oc_at_oids_must>},
    {"MAY", 6, false, kw_oids<OC, &OC::oc_at_oids_may>},
};
constexpr Kind<OC> oc_kind{Leading::AtStyle, LDAP_SCHEMA_LENIENT, true, &OC::oc_oid, nullptr,
                           oc_keywords, &OC::oc_extensions, ldap_objectclass_free};

using CR = LDAPContentRule;
constexpr Keyword<CR> cr_keywords[] = {
    {"NAME", 0, false, kw_names<CR, &CR::cr_names>},
    {"DESC", 1, false, kw_desc<CR, &CR::cr_desc>},
    {"OBSOLETE", 2, false, kw_flag<CR, &CR::cr_obsolete>},
    {"AUX", 3, false, kw_oids<CR, &CR::cr_oc_oids_aux>},
    {"MUST", 4, false, kw_oids<CR, &CR::cr_at_oids_must>},
    {"MAY", 5, false, kw_oids<CR, &CR::cr_at_oids_may>},
    {"NOT", 6, false, kw_oids<CR, &CR::cr_at_oids_not>},
};
constexpr Kind<CR> cr_kind{Leading::AtStyle, LDAP_SCHEMA_LENIENT, false, &CR::cr_oid, nullptr,
                           cr_keywords, &CR::cr_extensions, ldap_contentrule_free};

using SR = LDAPStructureRule;
constexpr Keyword<SR> sr_keywords[] = {
    {"NAME", 0, false, kw_names<SR, &SR::sr_names>},
    {"DESC", 1, false, kw_desc<SR, &SR::sr_desc>},
    {"OBSOLETE", 2, false, kw_flag<SR, &SR::sr_obsolete>},
    {"FORM", 3, true, kw_woid<SR, &SR::sr_nameform>},
    {"SUP", 4, false, kw_sr_sup},
};
constexpr Kind<SR> sr_kind{Leading::RuleId, 0, false, nullptr, &SR::sr_ruleid, sr_keywords,
                           &SR::sr_extensions,
                           ldap_structurerule_free};

using NF = LDAPNameForm;
constexpr Keyword<NF> nf_keywords[] = {
    {"NAME", 0, false, kw_names<NF, &NF::nf_names>},
    {"DESC", 1, false, kw_desc<NF, &NF::nf_desc>},
    {"OBSOLETE", 2, false, kw_flag<NF, &NF::nf_obsolete>},
    {"OC", 3, true, kw_woid<NF, &NF::nf_objectclass>},
    {"MUST", 4, true, kw_oids<NF, &NF::nf_at_oids_must>},
    {"MAY", 5, false, kw_oids<NF, &NF::nf_at_oids_may>},
};
constexpr Kind<NF> nf_kind{Leading::Strict, 0, false, &NF::nf_oid, nullptr, nf_keywords,
                           &NF::nf_extensions, ldap_nameform_free};

}  // namespace

char *ldap_int_parse_numericoid(const char **sp, int *code, unsigned flags) {
  const char *s = *sp;
  bool quoted = false;
  if ((flags & LDAP_SCHEMA_QUOTED_OIDS) && *s == '\'') {
    quoted = true;
    s++;
  }
  const char *start = s;
  while (*s != '\0') {
    if (!is_digit(*s)) {
      *code = LDAP_SCHERR_NODIGIT;
      *sp = s;
      return nullptr;
    }
    while (is_digit(*s)) s++;
    if (*s != '.') break;
    s++;
  }
  const char *end = s;
  if (quoted) {
    if (*s != '\'') {
      *code = LDAP_SCHERR_UNEXPTOKEN;
      *sp = s;
      return nullptr;
    }
    s++;
  }
  *sp = s;
  if (flags & LDAP_SCHEMA_IN_PLACE) return const_cast<char *>(start);
  char *oid = copy_text(start, end);
  if (oid == nullptr) *code = LDAP_SCHERR_OUTOFMEM;
  return oid;
}

int ldap_int_parse_ruleid(const char **sp, int *code, unsigned, int *ruleid) {
  const char *s = *sp;
  *ruleid = 0;
  if (!is_digit(*s)) {
    *code = LDAP_SCHERR_NODIGIT;
    return -1;
  }
  int n = 0;
  bool fits = read_decimal(s, n);
  *sp = s;
  if (!fits) {
    *code = LDAP_SCHERR_NODIGIT;
    return -1;
  }
  *ruleid = n;
  return 0;
}

const char *ldap_scherr2str(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(scherr_texts))) return "Unknown error";
  return scherr_texts[code];
}

LDAPSyntax *ldap_str2syntax(const char *s, int *code, const char **errp, unsigned flags) {
  return parse_description(syntax_kind, s, code, errp, flags);
}

LDAPMatchingRule *ldap_str2matchingrule(const char *s, int *code, const char **errp,
                                        unsigned flags) {
  return parse_description(mr_kind, s, code, errp, flags);
}

LDAPMatchingRuleUse *ldap_str2matchingruleuse(const char *s, int *code, const char **errp,
                                              unsigned flags) {
  return parse_description(mru_kind, s, code, errp, flags);
}

LDAPAttributeType *ldap_str2attributetype(const char *s, int *code, const char **errp,
                                          unsigned flags) {
  return parse_description(at_kind, s, code, errp, flags);
}

LDAPObjectClass *ldap_str2objectclass(const char *s, int *code, const char **errp,
                                      unsigned flags) {
  return parse_description(oc_kind, s, code, errp, flags);
}

LDAPContentRule *ldap_str2contentrule(const char *s, int *code, const char **errp,
                                      unsigned flags) {
  return parse_description(cr_kind, s, code, errp, flags);
}

LDAPStructureRule *ldap_str2structurerule(const char *s, int *code, const char **errp,
                                          unsigned flags) {
  return parse_description(sr_kind, s, code, errp, flags);
}

LDAPNameForm *ldap_str2nameform(const char *s, int *code, const char **errp, unsigned flags) {
  return parse_description(nf_kind, s, code, errp, flags);
}

void ldap_syntax_free(LDAPSyntax *syn) {
  if (syn == nullptr) return;
  LDAP_FREE(syn->syn_oid);
  ldap_charray_free(syn->syn_names);
  LDAP_FREE(syn->syn_desc);
  free_extensions(syn->syn_extensions);
  LDAP_FREE(syn);
}

void ldap_matchingrule_free(LDAPMatchingRule *mr) {
  if (mr == nullptr) return;
  LDAP_FREE(mr->mr_oid);
  ldap_charray_free(mr->mr_names);
  LDAP_FREE(mr->mr_desc);
  LDAP_FREE(mr->mr_syntax_oid);
  free_extensions(mr->mr_extensions);
  LDAP_FREE(mr);
}

void ldap_matchingruleuse_free(LDAPMatchingRuleUse *mru) {
  if (mru == nullptr) return;
  LDAP_FREE(mru->mru_oid);
  ldap_charray_free(mru->mru_names);
  LDAP_FREE(mru->mru_desc);
  ldap_charray_free(mru->mru_applies_oids);
  free_extensions(mru->mru_extensions);
  LDAP_FREE(mru);
}

void ldap_attributetype_free(LDAPAttributeType *at) {
  if (at == nullptr) return;
  LDAP_FREE(at->at_oid);
  ldap_charray_free(at->at_names);
  LDAP_FREE(at->at_desc);
  LDAP_FREE(at->at_sup_oid);
  LDAP_FREE(at->at_equality_oid);
  LDAP_FREE(at->at_ordering_oid);
  LDAP_FREE(at->at_substr_oid);
  LDAP_FREE(at->at_syntax_oid);
  free_extensions(at->at_extensions);
  LDAP_FREE(at);
}

void ldap_objectclass_free(LDAPObjectClass *oc) {
  if (oc == nullptr) return;
  LDAP_FREE(oc->oc_oid);
  ldap_charray_free(oc->oc_names);
  LDAP_FREE(oc->oc_desc);
  ldap_charray_free(oc->oc_sup_oids);
  ldap_charray_free(oc->oc_at_oids_must);
  ldap_charray_free(oc->oc_at_oids_may);
  free_extensions(oc->oc_extensions);
  LDAP_FREE(oc);
}

void ldap_contentrule_free(LDAPContentRule *cr) {
  if (cr == nullptr) return;
  LDAP_FREE(cr->cr_oid);
  ldap_charray_free(cr->cr_names);
  LDAP_FREE(cr->cr_desc);
  ldap_charray_free(cr->cr_oc_oids_aux);
  ldap_charray_free(cr->cr_at_oids_must);
  ldap_charray_free(cr->cr_at_oids_may);
  ldap_charray_free(cr->cr_at_oids_not);
  free_extensions(cr->cr_extensions);
  LDAP_FREE(cr);
}

void ldap_structurerule_free(LDAPStructureRule *sr) {
  if (sr == nullptr) return;
  ldap_charray_free(sr->sr_names);
  LDAP_FREE(sr->sr_desc);
  LDAP_FREE(sr->sr_nameform);
  LDAP_FREE(sr->sr_sup_ruleids);
  free_extensions(sr->sr_extensions);
  LDAP_FREE(sr);
}

void ldap_nameform_free(LDAPNameForm *nf) {
  if (nf == nullptr) return;
  LDAP_FREE(nf->nf_oid);
  ldap_charray_free(nf->nf_names);
  LDAP_FREE(nf->nf_desc);
  LDAP_FREE(nf->nf_objectclass);
  ldap_charray_free(nf->nf_at_oids_must);
  ldap_charray_free(nf->nf_at_oids_may);
  free_extensions(nf->nf_extensions);
  LDAP_FREE(nf);
}
