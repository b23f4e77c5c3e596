// Printers of schema description records in one fixed layout per kind, and display names.
#include "ldap-int.h"

#include <cstdio>
#include <cstring>

namespace {

// The growing output of one printer call. Once an append cannot grow the buffer, the buffer
// is gone and every later append does nothing.
class safe_string {
 public:
  safe_string() : buf_(static_cast<char *>(LDAP_MALLOC(256))), size_(buf_ ? 256 : 0) {}
  safe_string(const safe_string &) = delete;
  safe_string &operator=(const safe_string &) = delete;
  ~safe_string() { LDAP_FREE(buf_); }

  bool ok() const { return buf_ != nullptr; }

  int append(const char *s, size_t l) {
    if (buf_ == nullptr) return -1;
    if (pos_ + l >= size_ - 1) {
      size_t size = size_ * 2;
      if (pos_ + l >= size - 1) size = pos_ + l + 1;
      auto *grown = static_cast<char *>(LDAP_REALLOC(buf_, size));
      if (grown == nullptr) {
        LDAP_FREE(buf_);
        buf_ = nullptr;
        return -1;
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
    return 0;
  }

  // The finished text in an exact-size block, or false when any append failed.
  bool finish(struct berval *bv) {
    if (buf_ == nullptr) return false;
    auto *out = static_cast<char *>(LDAP_MALLOC(pos_ + 1));
    if (out == nullptr) return false;
    memcpy(out, buf_, pos_);
    out[pos_] = '\0';
    bv->bv_val = out;
    bv->bv_len = pos_;
    return true;
  }

  // Print primitives.
  void literal(const char *s) { append(s, strlen(s)); }
  void whsp() {
    if (!at_whsp_) append(" ", 1);
  }
  void numericoid(const char *oid) {
    if (oid != nullptr) literal(oid);
  }
  void qdstring(const char *s) {
    whsp();
    literal("'");
    literal(s);
    literal("'");
    whsp();
  }
  void qdescrs(char **list) {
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
  void woid(const char *s) {
    whsp();
    literal(s);
    whsp();
  }
  void oids(char **list) {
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
  void noidlen(const char *oid, int len) {
    numericoid(oid);
    if (len != 0) {
      char n[16];
      snprintf(n, sizeof n, "{%d}", len);
      literal(n);
    }
  }
  void ruleid(int id) {
    char n[16];
    snprintf(n, sizeof n, "%d", id);
    literal(n);
  }
  void ruleids(int n, const int *ids) {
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
  void extensions(LDAPSchemaExtensionItem *const *ext) {
    for (; ext != nullptr && *ext != nullptr; ext++) {
      whsp();
      literal((*ext)->lsei_name);
      whsp();
      qdescrs((*ext)->lsei_values);
    }
  }

  // Common fields, each only when present.
  void names(char **list) {
    if (list != nullptr) {
      literal("NAME");
      qdescrs(list);
    }
  }
  void desc(const char *s) {
    if (s != nullptr) {
      literal("DESC");
      qdstring(s);
    }
  }
  void flag(int set, const char *keyword) {
    if (set == 1) {
      literal(keyword);
      whsp();
    }
  }
  void oids_field(const char *keyword, char **list) {
    if (list != nullptr && list[0] != nullptr) {
      literal(keyword);
      whsp();
      oids(list);
      whsp();
    }
  }

  void open(const char *oid) {
    literal("(");
    whsp();
    numericoid(oid);
    whsp();
  }
  void close(LDAPSchemaExtensionItem *const *ext) {
    whsp();
    extensions(ext);
    literal(")");
  }

 private:
  char *buf_;
  size_t size_;
  size_t pos_ = 0;
  bool at_whsp_ = false;
};

// Runs one kind's layout and hands the text to bv; empty on any failure.
template <class Rec, class Layout>
struct berval *print_record(const Rec *rec, struct berval *bv, Layout layout) {
  if (rec == nullptr || bv == nullptr) return nullptr;
  safe_string ss;
  if (ss.ok() && layout(ss, *rec) && ss.finish(bv)) return bv;
  bv->bv_val = nullptr;
  bv->bv_len = 0;
  return nullptr;
}

template <class Rec>
char *print_string(const Rec *rec, struct berval *(*to_bv)(const Rec *, struct berval *)) {
  berval bv{0, nullptr};
  return to_bv(rec, &bv) != nullptr ? bv.bv_val : nullptr;
}

const char *choose_name(char *const *names, const char *fallback) {
  return names != nullptr && names[0] != nullptr ? names[0] : fallback;
}

}  // namespace

struct berval *ldap_syntax2bv(const LDAPSyntax *syn, struct berval *bv) {
  return print_record(syn, bv, [](safe_string &ss, const LDAPSyntax &r) {
    ss.open(r.syn_oid);
    ss.desc(r.syn_desc);
    ss.close(r.syn_extensions);
    return true;
  });
}

struct berval *ldap_matchingrule2bv(const LDAPMatchingRule *mr, struct berval *bv) {
  return print_record(mr, bv, [](safe_string &ss, const LDAPMatchingRule &r) {
    ss.open(r.mr_oid);
    ss.names(r.mr_names);
    ss.desc(r.mr_desc);
    ss.flag(r.mr_obsolete, "OBSOLETE");
    if (r.mr_syntax_oid != nullptr) {
      ss.literal("SYNTAX");
      ss.whsp();
      ss.literal(r.mr_syntax_oid);
      ss.whsp();
    }
    ss.close(r.mr_extensions);
    return true;
  });
}

struct berval *ldap_matchingruleuse2bv(const LDAPMatchingRuleUse *mru, struct berval *bv) {
  return print_record(mru, bv, [](safe_string &ss, const LDAPMatchingRuleUse &r) {
    ss.open(r.mru_oid);
    ss.names(r.mru_names);
    ss.desc(r.mru_desc);
    ss.flag(r.mru_obsolete, "OBSOLETE");
    ss.oids_field("APPLIES", r.mru_applies_oids);
    ss.close(r.mru_extensions);
    return true;
  });
}

struct berval *ldap_attributetype2bv(const LDAPAttributeType *at, struct berval *bv) {
  return print_record(at, bv, [](safe_string &ss, const LDAPAttributeType &r) {
    ss.open(r.at_oid);
    ss.names(r.at_names);
    ss.desc(r.at_desc);
    ss.flag(r.at_obsolete, "OBSOLETE");
    const struct { const char *keyword; const char *value; } words[] = {
        {"SUP", r.at_sup_oid}, {"EQUALITY", r.at_equality_oid},
        {"ORDERING", r.at_ordering_oid}, {"SUBSTR", r.at_substr_oid}};
    for (const auto &w : words) {
      if (w.value != nullptr) {
        ss.literal(w.keyword);
        ss.woid(w.value);
      }
    }
    if (r.at_syntax_oid != nullptr) {
      ss.literal("SYNTAX");
      ss.whsp();
      ss.noidlen(r.at_syntax_oid, r.at_syntax_len);
      ss.whsp();
    }
    ss.flag(r.at_single_value, "SINGLE-VALUE");
    ss.flag(r.at_collective, "COLLECTIVE");
    ss.flag(r.at_no_user_mod, "NO-USER-MODIFICATION");
    if (r.at_usage != LDAP_SCHEMA_USER_APPLICATIONS) {
      static constexpr const char *usages[] = {nullptr, "directoryOperation",
                                               "distributedOperation", "dSAOperation"};
      ss.literal("USAGE");
      ss.whsp();
      ss.literal(r.at_usage > 0 && r.at_usage <= 3 ? usages[r.at_usage] : "UNKNOWN");
    }
    ss.close(r.at_extensions);
    return true;
  });
}

struct berval *ldap_objectclass2bv(const LDAPObjectClass *oc, struct berval *bv) {
  return print_record(oc, bv, [](safe_string &ss, const LDAPObjectClass &r) {
    static constexpr const char *kinds[] = {"ABSTRACT", "STRUCTURAL", "AUXILIARY"};
    ss.open(r.oc_oid);
    ss.names(r.oc_names);
    ss.desc(r.oc_desc);
    ss.flag(r.oc_obsolete, "OBSOLETE");
    ss.oids_field("SUP", r.oc_sup_oids);
    ss.literal(r.oc_kind >= 0 && r.oc_kind <= 2 ? kinds[r.oc_kind] : "KIND-UNKNOWN");
    ss.whsp();
    ss.oids_field("MUST", r.oc_at_oids_must);
    ss.oids_field("MAY", r.oc_at_oids_may);
    ss.close(r.oc_extensions);
    return true;
  });
}

struct berval *ldap_contentrule2bv(const LDAPContentRule *cr, struct berval *bv) {
  return print_record(cr, bv, [](safe_string &ss, const LDAPContentRule &r) {
    ss.open(r.cr_oid);
    ss.names(r.cr_names);
    ss.desc(r.cr_desc);
    ss.flag(r.cr_obsolete, "OBSOLETE");
    ss.oids_field("AUX", r.cr_oc_oids_aux);
    ss.oids_field("MUST", r.cr_at_oids_must);
    ss.oids_field("MAY", r.cr_at_oids_may);
    ss.oids_field("NOT", r.cr_at_oids_not);
    ss.close(r.cr_extensions);
    return true;
  });
}

// A structure rule without its name form cannot be written in the layout: no text.
struct berval *ldap_structurerule2bv(const LDAPStructureRule *sr, struct berval *bv) {
  return print_record(sr, bv, [](safe_string &ss, const LDAPStructureRule &r) {
    if (r.sr_nameform == nullptr) return false;
    ss.literal("(");
    ss.whsp();
    ss.ruleid(r.sr_ruleid);
    ss.whsp();
    ss.names(r.sr_names);
    ss.desc(r.sr_desc);
    ss.flag(r.sr_obsolete, "OBSOLETE");
    ss.literal("FORM");
    ss.woid(r.sr_nameform);
    if (r.sr_nsup_ruleids > 0 && r.sr_sup_ruleids != nullptr) {
      ss.literal("SUP");
      ss.whsp();
      ss.ruleids(r.sr_nsup_ruleids, r.sr_sup_ruleids);
      ss.whsp();
    }
    ss.close(r.sr_extensions);
    return true;
  });
}

// A name form without its object class cannot be written in the layout: no text. A MUST list
// that was read as "( )" is written back the same way.
struct berval *ldap_nameform2bv(const LDAPNameForm *nf, struct berval *bv) {
  return print_record(nf, bv, [](safe_string &ss, const LDAPNameForm &r) {
    if (r.nf_objectclass == nullptr) return false;
    ss.open(r.nf_oid);
    ss.names(r.nf_names);
    ss.desc(r.nf_desc);
    ss.flag(r.nf_obsolete, "OBSOLETE");
    ss.literal("OC");
    ss.woid(r.nf_objectclass);
    if (r.nf_at_oids_must != nullptr && r.nf_at_oids_must[0] != nullptr) {
      ss.oids_field("MUST", r.nf_at_oids_must);
    } else {
      ss.literal("MUST");
      ss.whsp();
      ss.literal("(");
      ss.whsp();
      ss.literal(")");
      ss.whsp();
    }
    ss.oids_field("MAY", r.nf_at_oids_may);
    ss.close(r.nf_extensions);
    return true;
  });
}

char *ldap_syntax2str(const LDAPSyntax *syn) { return print_string(syn, ldap_syntax2bv); }
char *ldap_matchingrule2str(const LDAPMatchingRule *mr) {
  return print_string(mr, ldap_matchingrule2bv);
}
char *ldap_matchingruleuse2str(const LDAPMatchingRuleUse *mru) {
  return print_string(mru, ldap_matchingruleuse2bv);
}
char *ldap_attributetype2str(const LDAPAttributeType *at) {
  return print_string(at, ldap_attributetype2bv);
}
char *ldap_objectclass2str(const LDAPObjectClass *oc) {
  return print_string(oc, ldap_objectclass2bv);
}
char *ldap_contentrule2str(const LDAPContentRule *cr) {
  return print_string(cr, ldap_contentrule2bv);
}
char *ldap_structurerule2str(const LDAPStructureRule *sr) {
  return print_string(sr, ldap_structurerule2bv);
}
char *ldap_nameform2str(const LDAPNameForm *nf) { return print_string(nf, ldap_nameform2bv); }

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
