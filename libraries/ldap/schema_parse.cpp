// Parsers of RFC 4512 schema description texts: a token reader, the field readers, and one
// description loop driven by each kind's table.
#include "schema-int.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Reads a parenthesised description into a zeroed record, steered by the table of its kind. The
// ldap_str2 functions pick the table and call parse_description, which takes the leading
// identifier and then, word by word, finds the matching row and lets its reader consume the value.
// Parser carries the cursor and the caller's error code through these steps, so a failing reader
// leaves both ready for the error report. Text and List own what is being read until it is
// complete and handed to the record; a failure frees the whole record.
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
  // n is at most INT_MAX before each multiplication, so it cannot overflow: 2147483647 is stored,
  // while 2147483648 is refused and leaves out unchanged.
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
  // This frees the previous token, so a caller that reuses one Text must release() a string it
  // wants to keep before reading on.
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
      // A word also ends at `{`, which lets noidlen find the length in `name{64}`. When the text
      // starts with `{`, the word is empty and the cursor does not move.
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
    // There must be room for the new string and the null after it. The first block has 3 slots and
    // holds two strings; the third string finds n_ + 1 equal to 3 and grows it to 4.
    if (v_ == nullptr || n_ + 1 >= cap_) {
      size_t cap = v_ == nullptr ? 3 : cap_ + 1;
      auto *grown = static_cast<char **>(LDAP_REALLOC(v_, cap * sizeof(char *)));
      if (grown == nullptr) {
        // s is not in the list yet, so the destructor would not reach it.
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
    // The single slot holds the terminator, so the first add() grows the block.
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

bool fail_token(ldap_schema::Parser &p, Tok t) {
  return p.fail(t == Tok::NoMem ? LDAP_SCHERR_OUTOFMEM : LDAP_SCHERR_UNEXPTOKEN);
}

}  // namespace

namespace ldap_schema {

bool Parser::qdstring(char *&out) {
  skip_ws(ss);
  Text t;
  Tok k = get_token(ss, t);
  if (k != Tok::QString) return fail_token(*this, k);
  skip_ws(ss);
  out = t.release();
  return true;
}

// The value is built in `list` and reaches out only on success, so a failure frees the partial
// result and leaves out untouched. An empty `( )` gives a list without elements, not null.
bool Parser::qdescrs(char **&out) {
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
      if (k != Tok::QString) return fail_token(*this, k);
      if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
    }
  } else {
    return fail(k == Tok::NoMem ? LDAP_SCHERR_OUTOFMEM : LDAP_SCHERR_BADNAME);
  }
  skip_ws(ss);
  out = list.release();
  return true;
}

bool Parser::names(char **&out) {
  if (qdescrs(out)) return true;
  if (*code != LDAP_SCHERR_OUTOFMEM) *code = LDAP_SCHERR_BADNAME;
  return false;
}

bool Parser::woid(char *&out) {
  skip_ws(ss);
  Text t;
  Tok k = get_token(ss, t);
  if (k != Tok::Word) return fail_token(*this, k);
  skip_ws(ss);
  out = t.release();
  return true;
}

bool Parser::oids(char **&out, bool quoted_ok) {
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
    // `( )` returns before out is written, so the record's field stays null, unlike in qdescrs.
    if (k == Tok::RParen) {
      skip_ws(ss);
      return true;
    }
    for (;;) {
      if (!is_element(k)) return fail_token(*this, k);
      if (!list.add(t.release())) return fail(LDAP_SCHERR_OUTOFMEM);
      skip_ws(ss);
      k = get_token(ss, t);
      if (k == Tok::RParen) break;
      // A `$` must be followed by another element, so `( a $ )` fails at the closing parenthesis.
      if (k != Tok::Dollar) return fail_token(*this, k);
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

bool Parser::numericoid(char *&out, unsigned oid_flags) {
  skip_ws(ss);
  // The in-place flag is masked off because the record owns its OID and frees it later, which must
  // not happen to a pointer into the caller's text.
  out = ldap_int_parse_numericoid(&ss, code, oid_flags & ~LDAP_SCHEMA_IN_PLACE);
  if (out == nullptr) return false;
  skip_ws(ss);
  return true;
}

// Attribute type SYNTAX: an optionally quoted OID (or, with OID macros, a word) and an
// optional "{length}". The length is stored as soon as it is read.
bool Parser::noidlen(char *&out, int &len) {
  skip_ws(ss);
  // The quotes enclose OID and length together, as in `'1.2.3{64}'`. They are handled here and the
  // OID reader gets flags 0, since it would expect the closing quote right after the digits.
  bool quoted = false;
  if ((flags & LDAP_SCHEMA_QUOTED_OIDS) && *ss == '\'') {
    quoted = true;
    ss++;
  }
  const char *start = ss;
  Text oid;
  oid.reset(ldap_int_parse_numericoid(&ss, code, 0));
  if (oid.get() == nullptr) {
    // A word is tried only when macros are allowed and the reader stopped at the very first
    // character; in `1.x` it has already moved, so this returns false.
    if (!(flags & LDAP_SCHEMA_OID_MACROS) || *code != LDAP_SCHERR_NODIGIT || ss != start)
      return false;
    Tok k = get_token(ss, oid);
    if (k != Tok::Word) return fail_token(*this, k);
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

bool Parser::ruleids(int &n, int *&out) {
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
      // Ids must be separated: in `( 1x 2 )` the reader stops at x, which is neither white space
      // nor the closing parenthesis.
      if (!is_ws(*ss) && *ss != ')') return fail(LDAP_SCHERR_UNEXPTOKEN);
      ids.push_back(id);
    }
  } else {
    if (ldap_int_parse_ruleid(&ss, code, 0, &id) != 0) return false;
    ids.push_back(id);
  }
  skip_ws(ss);
  // An empty list leaves n and out as they were, which is 0 and null in a zeroed record.
  if (ids.empty()) return true;
  auto *v = static_cast<int *>(LDAP_MALLOC(ids.size() * sizeof(int)));
  if (v == nullptr) return fail(LDAP_SCHERR_OUTOFMEM);
  memcpy(v, ids.data(), ids.size() * sizeof(int));
  n = static_cast<int>(ids.size());
  out = v;
  return true;
}

// With OID macros a failed SYNTAX value gets one more try as a bare word; any other token is
// dropped and parsing goes on without a syntax.
bool parse_at_syntax(Parser &p, LDAPAttributeType &at) {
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

bool parse_at_usage(Parser &p, LDAPAttributeType &at) {
  skip_ws(p.ss);
  Text t;
  Tok k = get_token(p.ss, t);
  if (k != Tok::Word) return fail_token(p, k);
  // The index becomes the stored value, so the order of attribute_usages matters: `dSAOperation`
  // gives 3. Case is ignored.
  for (int i = 0; i < 4; i++) {
    if (strcasecmp(t.get(), attribute_usages[i]) == 0) {
      at.at_usage = i;
      skip_ws(p.ss);
      return true;
    }
  }
  return p.fail(LDAP_SCHERR_UNEXPTOKEN);
}

}  // namespace ldap_schema

namespace {

using namespace ldap_schema;

// An "X-" extension: its name and a qdescrs value, appended to ext.
bool read_extension(Parser &p, LDAPSchemaExtensionItem **&ext, Text &name) {
  char **values = nullptr;
  // qdescrs reads into a Text of its own, so the extension's name, still held in the loop's token,
  // survives until the item takes it.
  if (!p.qdescrs(values)) return false;
  auto *item = static_cast<LDAPSchemaExtensionItem *>(LDAP_MALLOC(sizeof(LDAPSchemaExtensionItem)));
  if (item == nullptr) {
    ldap_charray_free(values);
    return p.fail(LDAP_SCHERR_OUTOFMEM);
  }
  item->lsei_name = name.release();
  item->lsei_values = values;
  size_t n = 0;
  while (ext != nullptr && ext[n] != nullptr) n++;
  // The n old entries are joined by the new item and the closing null, hence n + 2.
  auto *grown = static_cast<LDAPSchemaExtensionItem **>(
      LDAP_REALLOC(ext, (n + 2) * sizeof(LDAPSchemaExtensionItem *)));
  if (grown == nullptr) {
    LDAP_FREE(item->lsei_name);
    ldap_charray_free(item->lsei_values);
    LDAP_FREE(item);
    return p.fail(LDAP_SCHERR_OUTOFMEM);
  }
  grown[n] = item;
  grown[n + 1] = nullptr;
  ext = grown;
  return true;
}

template <class Rec>
bool is_keyword_or_extension(const Kind<Rec> &kind, const char *word) {
  if (strncasecmp(word, "X-", 2) == 0) return true;
  for (const Field<Rec> &f : kind.fields)
    if (strcasecmp(word, f.keyword) == 0) return true;
  return false;
}

// Reads the identifier that opens the description. False ends the parse with the code set; true
// may also mean that a missing identifier was tolerated, and the record's OID can then be null.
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
      // In `( NAME 'a' ...` the word is a field keyword, so the cursor goes back and the main loop
      // reads it again. Any other token stays consumed and is dropped.
      if (k == Tok::Word && is_keyword_or_extension(kind, t.get())) p.ss = start;
      break;
    }
    case Leading::AtStyle: {
      // The cursor has moved when the reader took some digits first, as in `1.x`; such an OID is
      // refused whatever the flags.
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
  // For the other kinds the OID reader's error code stays set after a tolerated miss, so the
  // returned record, not the code, tells whether the parse succeeded.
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
  // Zeroed memory makes the record's pointers null, which lets release_record run on it however
  // little has been filled in.
  auto *rec = static_cast<Rec *>(LDAP_CALLOC(1, sizeof(Rec)));
  if (rec == nullptr) {
    *code = LDAP_SCHERR_OUTOFMEM;
    return nullptr;
  }
  // A class that names no kind counts as structural. The test is made at compile time because the
  // member belongs to this record type.
  if constexpr (std::is_same_v<Rec, LDAPObjectClass>) rec->oc_kind = LDAP_SCHEMA_STRUCTURAL;
  Parser p{s, code, flags};
  // The reported position lies in the caller's text, not in the record, so it outlives the
  // release. For a missing closing parenthesis it is a constant string instead and must not be
  // used to compute an offset into s.
  auto fail = [&]() -> Rec * {
    *errp = *code == LDAP_SCHERR_NORIGHTPAREN ? end_of_input : p.ss;
    release_record(kind, rec);
    return nullptr;
  };

  Text t;
  // White space is not skipped first, so the text must begin with the parenthesis itself.
  if (get_token(p.ss, t) != Tok::LParen) {
    *code = LDAP_SCHERR_NOLEFTPAREN;
    release_record(kind, rec);
    return nullptr;
  }
  skip_ws(p.ss);
  if (!read_leading(p, kind, *rec)) return fail();
  skip_ws(p.ss);

  // Holds one bit for each group; the highest group in the tables is 11. `STRUCTURAL` sets bit 4,
  // so a later `AUXILIARY`, of the same group, is a duplicate.
  uint32_t seen = 0;
  for (;;) {
    skip_ws(p.ss);
    Tok k = get_token(p.ss, t);
    if (k == Tok::End) {
      *code = LDAP_SCHERR_NORIGHTPAREN;
      return fail();
    }
    if (k == Tok::RParen) {
      for (const Field<Rec> &f : kind.fields) {
        // The bit records that the keyword was given, not that its value holds anything: `MUST (
        // )` in a name form passes while its list stays null.
        if (f.required && !(seen & (1u << f.group))) {
          *code = LDAP_SCHERR_MISSING;
          return fail();
        }
      }
      // The record passes to the caller, and text after the closing parenthesis is not read.
      return rec;
    }
    if (k != Tok::Word) {
      fail_token(p, k);
      return fail();
    }
    const Field<Rec> *match = nullptr;
    for (const Field<Rec> &f : kind.fields)
      if (strcasecmp(t.get(), f.keyword) == 0) match = &f;
    if (match != nullptr) {
      if (seen & (1u << match->group)) {
        *code = LDAP_SCHERR_DUPOPT;
        return fail();
      }
      seen |= 1u << match->group;
      if (!match->parse(p, *rec)) return fail();
    } else if (strncmp(t.get(), "X-", 2) == 0) {
      if (!read_extension(p, rec->*kind.extensions, t)) return fail();
    } else {
      *code = LDAP_SCHERR_UNEXPTOKEN;
      return fail();
    }
  }
}

}  // namespace

// Reads runs of digits joined by dots. On failure the cursor moves to the offending character, and
// read_leading and noidlen compare it with the start to tell an absent OID from a malformed one.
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
  // The in-place result points into the caller's text, so it must not be freed and no NUL marks
  // the end of the OID.
  if (flags & LDAP_SCHEMA_IN_PLACE) return const_cast<char *>(start);
  char *oid = copy_text(start, end);
  if (oid == nullptr) *code = LDAP_SCHERR_OUTOFMEM;
  return oid;
}

// The id is 0 on failure. A number above INT_MAX gives the same code as a missing digit, but with
// the cursor already past the whole run.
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
  // The code is used directly as an index, so scherr_texts must stay in the order of the code
  // values.
  if (code < 0 || code >= static_cast<int>(std::size(scherr_texts))) return "Unknown error";
  return scherr_texts[code];
}

// Like the functions below, returns a record to be freed with the free function of its kind, or
// null with code and errp set.
LDAPSyntax *ldap_str2syntax(const char *s, int *code, const char **errp, unsigned flags) {
  return parse_description(syntax_kind, s, code, errp, flags);
}

LDAPMatchingRule *ldap_str2matchingrule(const char *s, int *code, const char **errp,
                                        unsigned flags) {
  return parse_description(matchingrule_kind, s, code, errp, flags);
}

LDAPMatchingRuleUse *ldap_str2matchingruleuse(const char *s, int *code, const char **errp,
                                              unsigned flags) {
  return parse_description(matchingruleuse_kind, s, code, errp, flags);
}

// LDAP_SCHEMA_OID_MACROS acts twice here: a plain word may stand for the leading OID and for the
// SYNTAX value.
LDAPAttributeType *ldap_str2attributetype(const char *s, int *code, const char **errp,
                                          unsigned flags) {
  return parse_description(attributetype_kind, s, code, errp, flags);
}

LDAPObjectClass *ldap_str2objectclass(const char *s, int *code, const char **errp,
                                      unsigned flags) {
  return parse_description(objectclass_kind, s, code, errp, flags);
}

LDAPContentRule *ldap_str2contentrule(const char *s, int *code, const char **errp,
                                      unsigned flags) {
  return parse_description(contentrule_kind, s, code, errp, flags);
}

LDAPStructureRule *ldap_str2structurerule(const char *s, int *code, const char **errp,
                                          unsigned flags) {
  return parse_description(structurerule_kind, s, code, errp, flags);
}

// Both OC and MUST have to appear, in either order.
LDAPNameForm *ldap_str2nameform(const char *s, int *code, const char **errp, unsigned flags) {
  return parse_description(nameform_kind, s, code, errp, flags);
}
