// The schema description kinds, one table each. A kind's table lists its fields in the order
// of the printed layout; each field's row says how the parser reads it, how the printer writes
// it and what the free function releases. schema_parse.cpp reads descriptions with the tables,
// schema_print.cpp prints records with them, and schema_kinds.cpp holds them.
#pragma once

#include "ldap-int.h"

#include <span>

namespace ldap_schema {

// The reading state of one description: the cursor, the caller's code and flags. Each reader
// skips the white space around what it reads; on failure it sets *code and returns false.
struct Parser {
  const char *ss;
  int *code;
  unsigned flags;

  bool fail(int c) {
    *code = c;
    return false;
  }
  bool qdstring(char *&out);  // one quoted string
  bool qdescrs(char **&out);  // one quoted string, or a parenthesised list of them
  bool names(char **&out);    // qdescrs, every failure but memory reported as a bad name
  bool woid(char *&out);      // one bare word: a name or an OID, its form not tested
  // A word, or "(" word { "$" word } ")"; "( )" gives no list and no error.
  bool oids(char **&out, bool quoted_ok);
  bool numericoid(char *&out, unsigned oid_flags);
  // An optionally quoted OID (or, with OID macros, a word) and an optional "{length}".
  bool noidlen(char *&out, int &len);
  // One rule id, or "(" ids separated by white space ")".
  bool ruleids(int &n, int *&out);
};

// The growing text of one printer call. Once an append cannot grow the buffer, the buffer is
// gone and every later append does nothing.
class Writer {
 public:
  Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  ~Writer();

  bool ok() const { return buf_ != nullptr; }
  // The finished text in an exact-size block, or false when any append failed.
  bool finish(struct berval *bv);

  void literal(const char *s);
  void whsp();  // one blank, unless the text ends in white space
  void numericoid(const char *oid);
  void qdstring(const char *s);
  void qdescrs(char **list);
  void woid(const char *s);
  void oids(char **list);
  void noidlen(const char *oid, int len);
  void ruleid(int id);
  void ruleids(int n, const int *ids);
  void extensions(LDAPSchemaExtensionItem *const *ext);
  // A keyword and its list of OIDs, only when the list has elements.
  void oids_field(const char *keyword, char **list);

 private:
  void append(const char *s, size_t l);

  char *buf_;
  size_t size_;
  size_t pos_ = 0;
  bool at_whsp_ = false;
};

// One field of a kind: its keyword, how it is read, printed and released.
template <class Rec>
struct Field {
  const char *keyword;
  int group;      // the keywords of one group set one field: a second of them is a duplicate
  bool required;  // the parser refuses a description without it
  bool (*parse)(Parser &, Rec &);
  // Writes the field in the layout, or nothing when it is absent; false when the record
  // cannot be written without it. Empty: the field is never printed.
  bool (*print)(Writer &, const Rec &, const char *keyword);
  void (*release)(Rec &);  // empty: the field owns nothing
};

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
  unsigned lenient_mask;  // AtStyle: flags that allow a missing OID
  bool lenient_clears;    // the code is cleared after a tolerated missing OID
  char *Rec::*oid;        // empty for structure rules
  int Rec::*ruleid;       // structure rules only
  std::span<const Field<Rec>> fields;
  LDAPSchemaExtensionItem **Rec::*extensions;
};

extern const Kind<LDAPSyntax> syntax_kind;
extern const Kind<LDAPMatchingRule> matchingrule_kind;
extern const Kind<LDAPMatchingRuleUse> matchingruleuse_kind;
extern const Kind<LDAPAttributeType> attributetype_kind;
extern const Kind<LDAPObjectClass> objectclass_kind;
extern const Kind<LDAPContentRule> contentrule_kind;
extern const Kind<LDAPStructureRule> structurerule_kind;
extern const Kind<LDAPNameForm> nameform_kind;

void free_extensions(LDAPSchemaExtensionItem **ext);

// Frees a record and everything its identifier, its kind's fields and its extensions own;
// empty is accepted.
template <class Rec>
void release_record(const Kind<Rec> &kind, Rec *rec) {
  if (rec == nullptr) return;
  if (kind.oid != nullptr) LDAP_FREE(rec->*kind.oid);
  for (const Field<Rec> &f : kind.fields)
    if (f.release != nullptr) f.release(*rec);
  free_extensions(rec->*kind.extensions);
  LDAP_FREE(rec);
}

// The keywords of the attribute type usages, by value, and of the object class kinds.
inline constexpr const char *attribute_usages[] = {"userApplications", "directoryOperation",
                                                   "distributedOperation", "dSAOperation"};
inline constexpr const char *object_class_kinds[] = {"ABSTRACT", "STRUCTURAL", "AUXILIARY"};

// ---- Fields of one kind alone ----------------------------------------------------------------

bool parse_at_syntax(Parser &p, LDAPAttributeType &at);
bool print_at_syntax(Writer &w, const LDAPAttributeType &at, const char *keyword);
bool parse_at_usage(Parser &p, LDAPAttributeType &at);
bool print_at_usage(Writer &w, const LDAPAttributeType &at, const char *keyword);
bool print_oc_kind(Writer &w, const LDAPObjectClass &oc, const char *keyword);
bool print_sr_sup(Writer &w, const LDAPStructureRule &sr, const char *keyword);
bool print_nf_must(Writer &w, const LDAPNameForm &nf, const char *keyword);

// ---- Generic fields --------------------------------------------------------------------------

inline void release_text(char *&p) { LDAP_FREE(p); }
inline void release_list(char **&p) { ldap_charray_free(p); }

template <class Rec>
struct FieldOf {
  using Record = Rec;
};

// NAME: names in quotes.
template <class Rec, char **Rec::*F>
struct Names : FieldOf<Rec> {
  static bool parse(Parser &p, Rec &r) { return p.names(r.*F); }
  static bool print(Writer &w, const Rec &r, const char *keyword) {
    if (r.*F != nullptr) {
      w.literal(keyword);
      w.qdescrs(r.*F);
    }
    return true;
  }
  static void release(Rec &r) { release_list(r.*F); }
};

// DESC: one quoted string.
template <class Rec, char *Rec::*F>
struct Desc : FieldOf<Rec> {
  static bool parse(Parser &p, Rec &r) { return p.qdstring(r.*F); }
  static bool print(Writer &w, const Rec &r, const char *keyword) {
    if (r.*F != nullptr) {
      w.literal(keyword);
      w.qdstring(r.*F);
    }
    return true;
  }
  static void release(Rec &r) { release_text(r.*F); }
};

// A keyword alone (OBSOLETE, SINGLE-VALUE, ...): the field is 1 when it was given.
template <class Rec, int Rec::*F>
struct Flag : FieldOf<Rec> {
  static bool parse(Parser &, Rec &r) {
    r.*F = 1;
    return true;
  }
  static bool print(Writer &w, const Rec &r, const char *keyword) {
    if (r.*F == 1) {
      w.literal(keyword);
      w.whsp();
    }
    return true;
  }
  static constexpr void (*release)(Rec &) = nullptr;
};

// One word: a name or an OID. Needed: the record cannot be printed without it.
template <class Rec, char *Rec::*F, bool Needed = false>
struct Woid : FieldOf<Rec> {
  static bool parse(Parser &p, Rec &r) { return p.woid(r.*F); }
  static bool print(Writer &w, const Rec &r, const char *keyword) {
    if (r.*F == nullptr) return !Needed;
    w.literal(keyword);
    w.woid(r.*F);
    return true;
  }
  static void release(Rec &r) { release_text(r.*F); }
};

// A numeric OID read with the caller's flags, printed as a word.
template <class Rec, char *Rec::*F>
struct NumericOid : Woid<Rec, F> {
  static bool parse(Parser &p, Rec &r) { return p.numericoid(r.*F, p.flags); }
};

// A list of OIDs; Quoted: its elements may also be quoted strings when any flag is given.
template <class Rec, char **Rec::*F, bool Quoted = false>
struct Oids : FieldOf<Rec> {
  static bool parse(Parser &p, Rec &r) { return p.oids(r.*F, Quoted && p.flags != 0); }
  static bool print(Writer &w, const Rec &r, const char *keyword) {
    w.oids_field(keyword, r.*F);
    return true;
  }
  static void release(Rec &r) { release_list(r.*F); }
};

// A row of a generic field.
template <class F>
constexpr Field<typename F::Record> field(const char *keyword, int group, bool required = false) {
  return {keyword, group, required, F::parse, F::print, F::release};
}

}  // namespace ldap_schema
