// Printers of schema description records in one fixed layout per kind, driven by each kind's
// table, and display names.
#include "schema-int.h"

#include <cstdio>
#include <cstring>

namespace ldap_schema {

Writer::Writer() : buf_(static_cast<char *>(LDAP_MALLOC(256))), size_(buf_ ? 256 : 0) {}

Writer::~Writer() { LDAP_FREE(buf_); }

void Writer::append(const char *s, size_t l) {
  if (buf_ == nullptr) return;
  if (pos_ + l >= size_ - 1) {
    size_t size = size_ * 2;
    if (pos_ + l >= size - 1) size = pos_ + l + 1;
    auto *grown = static_cast<char *>(LDAP_REALLOC(buf_, size));
    if (grown == nullptr) {
      LDAP_FREE(buf_);
      buf_ = nullptr;
      return;
    }
    buf_ = grown;
    size_ = size;
  }
  memcpy(buf_ + pos_, s, l);
  pos_ += l;
  if (pos_ > 0) {
    char last = buf_[pos_ - 1];
    at_whsp_ = last == ' ' || last == '\t' || last == '\n';
  }
}

bool Writer::finish(struct berval *bv) {
  if (buf_ == nullptr) return false;
  auto *out = static_cast<char *>(LDAP_MALLOC(pos_ + 1));
  if (out == nullptr) return false;
  memcpy(out, buf_, pos_);
  out[pos_] = '\0';
  bv->bv_val = out;
  bv->bv_len = pos_;
  return true;
}

void Writer::literal(const char *s) { append(s, strlen(s)); }

void Writer::whsp() {
  if (!at_whsp_) append(" ", 1);
}

void Writer::numericoid(const char *oid) {
  if (oid != nullptr) literal(oid);
}

void Writer::qdstring(const char *s) {
  whsp();
  literal("'");
  literal(s);
  literal("'");
  whsp();
}

void Writer::qdescrs(char **list) {
  if (list != nullptr && list[0] != nullptr && list[1] == nullptr) {
    qdstring(list[0]);
    return;
  }
  whsp();
  literal("(");
  for (char **p = list; p != nullptr && *p != nullptr; p++) qdstring(*p);
  literal(")");
  whsp();
}

void Writer::woid(const char *s) {
  whsp();
  literal(s);
  whsp();
}

void Writer::oids(char **list) {
  if (list[1] == nullptr) {
    woid(list[0]);
    return;
  }
  literal("(");
  for (char **p = list; *p != nullptr; p++) {
    if (p != list) literal("$");
    woid(*p);
  }
  whsp();
  literal(")");
}

void Writer::noidlen(const char *oid, int len) {
  numericoid(oid);
  if (len != 0) {
    char n[16];
    snprintf(n, sizeof n, "{%d}", len);
    literal(n);
  }
}

void Writer::ruleid(int id) {
  char n[16];
  snprintf(n, sizeof n, "%d", id);
  literal(n);
}

void Writer::ruleids(int n, const int *ids) {
  if (n == 1) {
    ruleid(ids[0]);
    whsp();
    return;
  }
  literal("(");
  for (int i = 0; i < n; i++) {
    whsp();
    ruleid(ids[i]);
  }
  whsp();
  literal(")");
}

void Writer::extensions(LDAPSchemaExtensionItem *const *ext) {
  for (; ext != nullptr && *ext != nullptr; ext++) {
    whsp();
    literal((*ext)->lsei_name);
    whsp();
    qdescrs((*ext)->lsei_values);
  }
}

void Writer::oids_field(const char *keyword, char **list) {
  if (list != nullptr && list[0] != nullptr) {
    literal(keyword);
    whsp();
    oids(list);
    whsp();
  }
}

bool print_at_syntax(Writer &w, const LDAPAttributeType &at, const char *keyword) {
  if (at.at_syntax_oid != nullptr) {
    w.literal(keyword);
    w.whsp();
    w.noidlen(at.at_syntax_oid, at.at_syntax_len);
    w.whsp();
  }
  return true;
}

bool print_at_usage(Writer &w, const LDAPAttributeType &at, const char *keyword) {
  if (at.at_usage != LDAP_SCHEMA_USER_APPLICATIONS) {
    w.literal(keyword);
    w.whsp();
    w.literal(at.at_usage > 0 && at.at_usage <= 3 ? attribute_usages[at.at_usage] : "UNKNOWN");
  }
  return true;
}

// Every class shows its kind, structural when the text named none.
bool print_oc_kind(Writer &w, const LDAPObjectClass &oc, const char *) {
  w.literal(oc.oc_kind >= 0 && oc.oc_kind <= 2 ? object_class_kinds[oc.oc_kind]
                                                : "KIND-UNKNOWN");
  w.whsp();
  return true;
}

bool print_sr_sup(Writer &w, const LDAPStructureRule &sr, const char *keyword) {
  if (sr.sr_nsup_ruleids > 0 && sr.sr_sup_ruleids != nullptr) {
    w.literal(keyword);
    w.whsp();
    w.ruleids(sr.sr_nsup_ruleids, sr.sr_sup_ruleids);
    w.whsp();
  }
  return true;
}

// A MUST list that was read as "( )" is written back the same way.
bool print_nf_must(Writer &w, const LDAPNameForm &nf, const char *keyword) {
  if (nf.nf_at_oids_must != nullptr && nf.nf_at_oids_must[0] != nullptr) {
    w.oids_field(keyword, nf.nf_at_oids_must);
  } else {
    w.literal(keyword);
    w.whsp();
    w.literal("(");
    w.whsp();
    w.literal(")");
    w.whsp();
  }
  return true;
}

}  // namespace ldap_schema

namespace {

using namespace ldap_schema;

// "(" and the identifier, the fields in the kind's order, the extensions and ")". False when a
// field the layout requires is missing (a structure rule's name form, a name form's class).
template <class Rec>
bool write_record(Writer &w, const Kind<Rec> &kind, const Rec &rec) {
  w.literal("(");
  w.whsp();
  if (kind.leading == Leading::RuleId)
    w.ruleid(rec.*kind.ruleid);
  else
    w.numericoid(rec.*kind.oid);
  w.whsp();
  for (const Field<Rec> &f : kind.fields)
    if (f.print != nullptr && !f.print(w, rec, f.keyword)) return false;
  w.whsp();
  w.extensions(rec.*kind.extensions);
  w.literal(")");
  return true;
}

// Prints one record and hands the text to bv; empty on any failure.
template <class Rec>
struct berval *print_record(const Kind<Rec> &kind, const Rec *rec, struct berval *bv) {
  if (rec == nullptr || bv == nullptr) return nullptr;
  Writer w;
  if (w.ok() && write_record(w, kind, *rec) && w.finish(bv)) return bv;
  bv->bv_val = nullptr;
  bv->bv_len = 0;
  return nullptr;
}

template <class Rec>
char *print_string(const Kind<Rec> &kind, const Rec *rec) {
  berval bv{0, nullptr};
  return print_record(kind, rec, &bv) != nullptr ? bv.bv_val : nullptr;
}

const char *choose_name(char *const *names, const char *fallback) {
  return names != nullptr && names[0] != nullptr ? names[0] : fallback;
}

}  // namespace

struct berval *ldap_syntax2bv(const LDAPSyntax *syn, struct berval *bv) {
  return print_record(syntax_kind, syn, bv);
}
struct berval *ldap_matchingrule2bv(const LDAPMatchingRule *mr, struct berval *bv) {
  return print_record(matchingrule_kind, mr, bv);
}
struct berval *ldap_matchingruleuse2bv(const LDAPMatchingRuleUse *mru, struct berval *bv) {
  return print_record(matchingruleuse_kind, mru, bv);
}
struct berval *ldap_attributetype2bv(const LDAPAttributeType *at, struct berval *bv) {
  return print_record(attributetype_kind, at, bv);
}
struct berval *ldap_objectclass2bv(const LDAPObjectClass *oc, struct berval *bv) {
  return print_record(objectclass_kind, oc, bv);
}
struct berval *ldap_contentrule2bv(const LDAPContentRule *cr, struct berval *bv) {
  return print_record(contentrule_kind, cr, bv);
}
struct berval *ldap_structurerule2bv(const LDAPStructureRule *sr, struct berval *bv) {
  return print_record(structurerule_kind, sr, bv);
}
struct berval *ldap_nameform2bv(const LDAPNameForm *nf, struct berval *bv) {
  return print_record(nameform_kind, nf, bv);
}

char *ldap_syntax2str(const LDAPSyntax *syn) { return print_string(syntax_kind, syn); }
char *ldap_matchingrule2str(const LDAPMatchingRule *mr) {
  return print_string(matchingrule_kind, mr);
}
char *ldap_matchingruleuse2str(const LDAPMatchingRuleUse *mru) {
  return print_string(matchingruleuse_kind, mru);
}
char *ldap_attributetype2str(const LDAPAttributeType *at) {
  return print_string(attributetype_kind, at);
}
char *ldap_objectclass2str(const LDAPObjectClass *oc) {
  return print_string(objectclass_kind, oc);
}
char *ldap_contentrule2str(const LDAPContentRule *cr) {
  return print_string(contentrule_kind, cr);
}
char *ldap_structurerule2str(const LDAPStructureRule *sr) {
  return print_string(structurerule_kind, sr);
}
char *ldap_nameform2str(const LDAPNameForm *nf) { return print_string(nameform_kind, nf); }

const char *ldap_syntax2name(const LDAPSyntax *syn) {
  return syn != nullptr ? syn->syn_oid : nullptr;
}
const char *ldap_matchingrule2name(const LDAPMatchingRule *mr) {
  return mr != nullptr ? choose_name(mr->mr_names, mr->mr_oid) : nullptr;
}
const char *ldap_matchingruleuse2name(const LDAPMatchingRuleUse *mru) {
  return mru != nullptr ? choose_name(mru->mru_names, mru->mru_oid) : nullptr;
}
const char *ldap_attributetype2name(const LDAPAttributeType *at) {
  return at != nullptr ? choose_name(at->at_names, at->at_oid) : nullptr;
}
const char *ldap_objectclass2name(const LDAPObjectClass *oc) {
  return oc != nullptr ? choose_name(oc->oc_names, oc->oc_oid) : nullptr;
}
const char *ldap_contentrule2name(const LDAPContentRule *cr) {
  return cr != nullptr ? choose_name(cr->cr_names, cr->cr_oid) : nullptr;
}
const char *ldap_structurerule2name(const LDAPStructureRule *sr) {
  return sr != nullptr ? choose_name(sr->sr_names, nullptr) : nullptr;
}
const char *ldap_nameform2name(const LDAPNameForm *nf) {
  return nf != nullptr ? choose_name(nf->nf_names, nf->nf_oid) : nullptr;
}
