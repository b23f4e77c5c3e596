// The syntax registry: syntaxes indexed by their OID text (exact comparison), listed with the
// built-in ones first.
#include "schema/syntax.h"

#include <cstring>

#include "base/log.h"
#include "schema/registry_internal.h"
#include "vds/util.h"

using schema_detail::RecordList;

// Keeps each registered syntax in two structures: an AVL index, which answers lookups by OID, and
// a linked list, which gives the order of walks, text output and schema values. Registration
// builds a complete record first, resolving its substitute or superiors through the index, then
// enters it in the index and last in the list, so a failure leaves neither changed. Deletion
// touches the list alone, and teardown therefore works from the index. The index, the list and the
// tail of the built-in part are shared by all these functions and are used here without locking.
Syntax *syn_sys_tail = nullptr;

namespace {

// {OID text, syntax}, ordered by strcmp of the whole text.
struct SyntaxIndexEntry {
  // Points at the record's own syn_oid, so the entry is valid only as long as the record lives.
  const char *oid;
  Syntax *syntax;
};

int syntax_index_compare(const void *a, const void *b) {
  return std::strcmp(static_cast<const SyntaxIndexEntry *>(a)->oid,
                     static_cast<const SyntaxIndexEntry *>(b)->oid);
}

AvlNode *syn_index = nullptr;
RecordList<Syntax, &Syntax::ssyn_next> syn_list;

constexpr const char kCallocError[] = "VDS_CALLOC Error\n";

// Releases the array of superiors but not the syntaxes it points to, which are records of their
// own. ldap_syntax_free then frees the description's strings and the block.
void syn_free(Syntax *syn) {
  ber_memfree(syn->ssyn_sups);
  ldap_syntax_free(syn);
}

// Indexes the record before linking it, because only the index insertion can fail. On failure the
// record stays with the caller.
int syn_insert(Syntax *ssyn, Syntax *prev, const char **err) {
  auto *entry = static_cast<SyntaxIndexEntry *>(ber_memcalloc(1, sizeof(SyntaxIndexEntry)));
  if (entry == nullptr) {
    vds_log(VDS_LOG_ANY, kCallocError);
    return 80;  // LDAP_OTHER
  }
  entry->oid = ssyn->syn_oid;
  entry->syntax = ssyn;
  // The callback's nonzero return makes the tree refuse a second entry with the same OID, so a
  // positive rc means a duplicate and a negative one that no node could be allocated. A deleted
  // syntax still occupies its OID here.
  const int rc = avl_insert(&syn_index, entry, syntax_index_compare, [](void *, void *) { return 1; });
  if (rc != 0) {
    ber_memfree(entry);
    if (rc < 0) {
      vds_log(VDS_LOG_ANY, kCallocError);
      return 80;
    }
    *err = ssyn->syn_oid;
    return VDS_SCHERR_SYN_DUP;
  }
  schema_detail::link_record(syn_list, syn_sys_tail, ssyn, (ssyn->ssyn_flags & VDS_SYN_HARDCODE) != 0,
                             prev);
  return 0;
}

// The X-SUBST extension of a description without functions: the syntax whose flags and
// functions it takes. Returns 0 with *subst set (or empty without the extension) or a code.
int find_substitute(LDAPSyntax *syn, Syntax **subst) {
  *subst = nullptr;
  if (syn->syn_extensions == nullptr) return 0;
  for (LDAPSchemaExtensionItem **ext = syn->syn_extensions; *ext != nullptr; ++ext) {
    if (std::strcmp((*ext)->lsei_name, "X-SUBST") != 0) continue;
    char **values = (*ext)->lsei_values;
    // Exactly one value is accepted: an empty list and a second value both fail.
    if (values == nullptr || values[0] == nullptr || values[1] != nullptr) {
      vds_log(VDS_LOG_ANY, "syn_add(%s): exactly one substitute syntax must be present\n",
              syn->syn_oid);
      return VDS_SCHERR_SYN_SUBST_NOT_SPECIFIED;
    }
    *subst = syn_find(values[0]);
    if (*subst == nullptr) {
      vds_log(VDS_LOG_ANY, "syn_add(%s): substitute syntax %s not found\n", syn->syn_oid,
              values[0]);
      return VDS_SCHERR_SYN_SUBST_NOT_FOUND;
    }
    return 0;
  }
  return 0;
}

}  // namespace

int syn_add(LDAPSyntax *syn, int user, const SyntaxDefinition *def, Syntax **rsyn, Syntax *prev,
            const char **err) {
  if (rsyn != nullptr) *rsyn = nullptr;
  auto *ssyn = static_cast<Syntax *>(ber_memcalloc(1, sizeof(Syntax)));
  if (ssyn == nullptr) {
    vds_log(VDS_LOG_ANY, kCallocError);
    return VDS_SCHERR_OUTOFMEM;
  }
  // A shallow copy: the record and the caller's description share the same strings until one side
  // frees its block.
  static_cast<LDAPSyntax &>(*ssyn) = *syn;
  ber_str2bv(ssyn->syn_oid, 0, 0, &ssyn->ssyn_oid_bv);
  ssyn->ssyn_flags = def->sd_flags;
  ssyn->ssyn_validate = def->sd_validate;
  ssyn->ssyn_pretty = def->sd_pretty;

  int code = 0;
  Syntax *subst = nullptr;
  // X-SUBST is consulted only when the definition brings neither function; with either one present
  // the extension has no effect here.
  if (def->sd_validate == nullptr && def->sd_pretty == nullptr) code = find_substitute(syn, &subst);
  if (subst != nullptr) {
    // The substitute's built-in mark stays with the substitute: a configured syntax keeps
    // counting as configured.
    ssyn->ssyn_flags = subst->ssyn_flags & ~VDS_SYN_HARDCODE;
    ssyn->ssyn_validate = subst->ssyn_validate;
    ssyn->ssyn_pretty = subst->ssyn_pretty;
  } else if (code == 0 && def->sd_sups != nullptr) {
    int count = 0;
    while (def->sd_sups[count] != nullptr) ++count;
    // One slot more than the count, left zero by the allocation, terminates the array for
    // syn_is_sup.
    ssyn->ssyn_sups = static_cast<Syntax **>(ber_memcalloc(count + 1, sizeof(Syntax *)));
    if (ssyn->ssyn_sups == nullptr) {
      vds_log(VDS_LOG_ANY, kCallocError);
      code = VDS_SCHERR_OUTOFMEM;
    } else {
      for (int i = 0; i < count; ++i) {
        // Superiors must already be registered. As the new record is not yet indexed, it cannot
        // find itself, which keeps the superior graph free of cycles.
        ssyn->ssyn_sups[i] = syn_find(def->sd_sups[i]);
        if (ssyn->ssyn_sups[i] == nullptr) {
          *err = def->sd_sups[i];
          code = VDS_SCHERR_SYN_SUP_NOT_FOUND;
        }
      }
    }
  }
  // Set after the flags may have been replaced by the substitute's, and before syn_insert, which
  // reads the bit to choose the place in the list.
  if (!user) ssyn->ssyn_flags |= VDS_SYN_HARDCODE;
  if (code == 0) code = syn_insert(ssyn, prev, err);
  if (code != 0) {
    // Only the array and the block are freed. The strings remain the caller's, so an *err pointing
    // at the OID is still readable after this.
    ber_memfree(ssyn->ssyn_sups);
    ber_memfree(ssyn);
    return code;
  }
  if (rsyn != nullptr) *rsyn = ssyn;
  return 0;
}

int register_syntax(const SyntaxDefinition *def) {
  int code = 0;
  const char *err = nullptr;
  LDAPSyntax *syn = ldap_str2syntax(def->sd_desc, &code, &err, LDAP_SCHEMA_LENIENT);
  if (syn == nullptr) {
    vds_log(VDS_LOG_ANY, "Error in register_syntax: %s before %s in %s\n", ldap_scherr2str(code),
            err, def->sd_desc);
    return -1;
  }
  // A default for the log message below, since some failures of syn_add, such as a missing
  // substitute, leave err alone.
  err = def->sd_desc;
  code = syn_add(syn, 0, def, nullptr, nullptr, &err);
  if (code != 0) {
    vds_log(VDS_LOG_ANY, "Error in register_syntax: %s %s in %s\n", scherr2str(code), err,
            def->sd_desc);
    ldap_syntax_free(syn);
    return -1;
  }
  // The strings now belong to the record, so just the description's block goes; ldap_syntax_free
  // here would leave the record with dangling pointers.
  ldap_memfree(syn);
  return 0;
}

Syntax *syn_find(const char *oid) {
  SyntaxIndexEntry key{oid, nullptr};
  auto *entry = static_cast<SyntaxIndexEntry *>(avl_find(syn_index, &key, syntax_index_compare));
  return entry != nullptr ? entry->syntax : nullptr;
}

Syntax *syn_find_desc(const char *text, int *len) {
  for (Syntax *syn = syn_list.head; syn != nullptr; syn = syn->ssyn_next) {
    if (syn->syn_desc == nullptr) continue;
    // *len is overwritten by each comparison and not touched when no syntax has a description, so
    // it is meaningful only with a non-null result.
    if ((*len = dscompare(syn->syn_desc, text, '{')) != 0) return syn;
  }
  return nullptr;
}

// Walks the superiors depth first; the recursion ends because superiors are always registered
// before the syntaxes that name them.
bool syn_is_sup(Syntax *syn, Syntax *candidate) {
  BER_ASSERT(syn != NULL);
  BER_ASSERT(candidate != NULL);
  if (syn == candidate) return true;
  if (syn->ssyn_sups == nullptr) return false;
  for (Syntax **sup = syn->ssyn_sups; *sup != nullptr; ++sup) {
    if (syn_is_sup(*sup, candidate)) return true;
  }
  return false;
}

void syn_delete(Syntax *syn) { schema_detail::unlink_record(syn_list, syn_sys_tail, syn); }

bool syn_start(Syntax **syn) {
  *syn = syn_list.head;
  return *syn != nullptr;
}

bool syn_next(Syntax **syn) {
  *syn = (*syn)->ssyn_next;
  return *syn != nullptr;
}

void syn_unparse(BervalArray *out, Syntax *start, Syntax *end, int sys) {
  schema_detail::unparse_records(
      out, syn_list.head, &Syntax::ssyn_next, start, end, sys,
      [](Syntax *s) { return (s->ssyn_flags & VDS_SYN_HARDCODE) != 0; },
      [](Syntax *s, berval *bv) { return ldap_syntax2bv(s, bv) != nullptr; });
}

int syn_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (Syntax *syn = syn_list.head; syn != nullptr; syn = syn->ssyn_next) {
    // Syntaxes without a validate function are left out as well as the hidden ones.
    if (syn->ssyn_validate == nullptr || (syn->ssyn_flags & VDS_SYN_HIDE) != 0) continue;
    berval text{0, nullptr};
    if (ldap_syntax2bv(syn, &text) == nullptr) return -1;
    const int rc = sink(arg, &text, &syn->ssyn_oid_bv);
    // The text is released as soon as the sink returns, so the sink must not keep a pointer to it.
    ber_memfree(text.bv_val);
    if (rc != 0) return -1;
  }
  return 0;
}

void syn_destroy(void) {
  // Deleted syntaxes are off the list but still indexed: the index reaches every record.
  avl_free(syn_index, [](void *data) {
    auto *entry = static_cast<SyntaxIndexEntry *>(data);
    syn_free(entry->syntax);
    ber_memfree(entry);
  });
  syn_index = nullptr;
  syn_list.reset();
  syn_sys_tail = nullptr;
}
