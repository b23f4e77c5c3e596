// The matching-rule registry: rules indexed by OID and names, listed newest first.
#include "schema/matching_rule.h"

#include <cstring>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/registry_internal.h"
#include "vds/threads.h"
#include "vds/util.h"

using schema_detail::NameIndex;

namespace {

// Keeps the matching rules in two structures over the same records: an index that answers lookups
// by OID or name, and a linked list that gives the walking order. A built-in definition is parsed
// in register_matching_rule, turned into a record by mr_add and entered in both structures by
// mr_insert. Associated rules and syntaxes are resolved to pointers on the way, so they have to be
// registered before the rule that names them. The list owns the records; the index refers to them.
MatchingRule *mr_list = nullptr;
NameIndex<MatchingRule> mr_index;
// Guards the first printing of the rules' subschema texts, which concurrent requests for the
// subschema entry may ask for at once.
ldap_pvt_thread_mutex_t mr_text_mutex = PTHREAD_MUTEX_INITIALIZER;

// The compatible-syntax array belongs to the rule, the syntaxes in it do not.
// ldap_matchingrule_free comes last because it releases the record that holds the other two
// pointers.
void mr_free(MatchingRule *mr) {
  ch_free(mr->smr_compat_syntaxes);
  ber_memfree(mr->smr_text.bv_val);
  ldap_matchingrule_free(mr);
}

// Removes the index entries of the rule's OID and names that point at the rule.
void mr_unindex(MatchingRule *mr) {
  // The lookup first makes this fit for a half-entered rule: a name that was never added, or that
  // belongs to another rule, is left alone.
  auto drop = [mr](const char *name) {
    if (mr_index.find(name) != mr) return;
    ch_free(mr_index.remove(name));
  };
  drop(mr->mr_oid);
  if (mr->mr_names != nullptr) {
    for (char **n = mr->mr_names; *n != nullptr; ++n) drop(*n);
  }
}

int mr_insert(MatchingRule *smr, const char **err) {
  // An OID clash needs no undoing, since nothing of the new rule is in the index yet.
  if (MatchingRule *other = mr_index.add(smr->mr_oid, smr); other != nullptr) {
    *err = smr->mr_oid;
    return VDS_SCHERR_MR_DUP;
  }
  if (smr->mr_names != nullptr) {
    for (char **n = smr->mr_names; *n != nullptr; ++n) {
      if (mr_index.add(*n, smr) != nullptr) {
        *err = *n;
        // The OID and the earlier names are already in. For a rule with names a and b where b is
        // taken, this removes the OID and a, while b stays with its holder.
        mr_unindex(smr);
        return VDS_SCHERR_MR_DUP;
      }
    }
  }
  // Linking comes after the last possible failure, so a refused rule never appears in the list.
  smr->smr_next = mr_list;
  mr_list = smr;
  return 0;
}

// The syntax records of a list of OIDs (NULL-terminated) into *out; false when one is unknown.
bool resolve_compat_syntaxes(const char *const *oids, Syntax ***out) {
  *out = nullptr;
  if (oids == nullptr) return true;
  int count = 0;
  while (oids[count] != nullptr) ++count;
  // One slot more than the count, zeroed by the allocation, ends the list.
  auto **list = static_cast<Syntax **>(ch_calloc(count + 1, sizeof(Syntax *)));
  for (int i = 0; i < count; ++i) {
    list[i] = syn_find(oids[i]);
    if (list[i] == nullptr) {
      ch_free(list);
      return false;
    }
  }
  *out = list;
  return true;
}

// Whether the rule has its subschema text, printed by the first caller: false when it cannot
// be printed.
bool printed_text(MatchingRule *mr) {
  // The check and the printing are under one lock, so two callers cannot both print into smr_text.
  // The text then stays with the rule until mr_free.
  MutexLock lock(&mr_text_mutex);
  return mr->smr_text.bv_val != nullptr || ldap_matchingrule2bv(mr, &mr->smr_text) != nullptr;
}

}  // namespace

int mr_add(LDAPMatchingRule *mr, const MatchingRuleDefinition *def, MatchingRule *associated,
           const char **err) {
  Syntax **compat = nullptr;
  // This failure leaves *err untouched, so the caller has to set it to something printable
  // beforehand.
  if (!resolve_compat_syntaxes(def->mrd_compat_syntaxes, &compat)) return VDS_SCHERR_SYN_NOT_FOUND;

  auto *smr = static_cast<MatchingRule *>(ch_calloc(1, sizeof(MatchingRule)));
  // Copies the pointers, not the strings: mr and smr share them until the caller releases either
  // the bare description block or, after a failure, the whole description.
  static_cast<LDAPMatchingRule &>(*smr) = *mr;
  ber_str2bv(smr->mr_oid, 0, 0, &smr->smr_oid_bv);
  smr->smr_usage = def->mrd_usage;
  smr->smr_compat_syntaxes = compat;
  smr->smr_normalize = def->mrd_normalize;
  smr->smr_match = def->mrd_match;
  smr->smr_indexer = def->mrd_indexer;
  smr->smr_filter = def->mrd_filter;
  smr->smr_associated = associated;

  int code = 0;
  if (smr->mr_syntax_oid == nullptr) {
    *err = "";
    code = VDS_SCHERR_MR_INCOMPLETE;
  } else if ((smr->smr_syntax = syn_find(smr->mr_syntax_oid)) == nullptr) {
    *err = smr->mr_syntax_oid;
    code = VDS_SCHERR_SYN_NOT_FOUND;
  } else {
    code = mr_insert(smr, err);
  }
  // Frees just what was allocated here. The strings still belong to the caller's description, so
  // ldap_matchingrule_free on smr would release them twice.
  if (code != 0) {
    ch_free(compat);
    ch_free(smr);
  }
  return code;
}

int register_matching_rule(const MatchingRuleDefinition *def) {
  // With no usage bits and no compatible syntaxes, mr_usable_with_at could not accept the rule for
  // any attribute type.
  if (def->mrd_usage == 0 && def->mrd_compat_syntaxes == nullptr) {
    vds_log(VDS_LOG_ANY, "register_matching_rule: not usable %s\n", def->mrd_desc);
    return -1;
  }
  MatchingRule *associated = nullptr;
  if (def->mrd_associated != nullptr) {
    associated = mr_find(def->mrd_associated);
    if (associated == nullptr) {
      vds_log(VDS_LOG_ANY,
              "register_matching_rule: could not locate associated matching rule %s for %s\n",
              def->mrd_associated, def->mrd_desc);
      return -1;
    }
    // A plain equality rule names its approximate rule; every other rule its equality rule.
    const bool plain_equality = (def->mrd_usage & VDS_MR_EQUALITY) != 0 &&
                                (def->mrd_usage & VDS_MR_SUBTYPE_MASK) == 0;
    // For example, usage 0x200 (ordering) or 0x110 (approximate) needs an associated rule with bit
    // 0x100 set, while plain 0x100 takes whichever rule it names.
    if (!plain_equality && (associated->smr_usage & VDS_MR_EQUALITY) == 0) {
      vds_log(VDS_LOG_ANY, "register_matching_rule: inappropriate (equalilty) association %s for %s\n",
              def->mrd_associated, def->mrd_desc);
      return -1;
    }
  }

  int code = 0;
  const char *err = nullptr;
  LDAPMatchingRule *mr = ldap_str2matchingrule(def->mrd_desc, &code, &err, LDAP_SCHEMA_LENIENT);
  if (mr == nullptr) {
    vds_log(VDS_LOG_ANY, "Error in register_matching_rule: %s before %s in %s\n",
            ldap_scherr2str(code), err, def->mrd_desc);
    return -1;
  }
  // Default for the log message, kept when mr_add fails without naming a text.
  err = def->mrd_desc;
  code = mr_add(mr, def, associated, &err);
  if (code != 0) {
    vds_log(VDS_LOG_ANY, "Error in register_matching_rule: %s for %s in %s\n", scherr2str(code),
            err, def->mrd_desc);
    ldap_matchingrule_free(mr);
    return -1;
  }
  // The strings now belong to the registered rule, so just the description block is released.
  ldap_memfree(mr);
  return 0;
}

MatchingRule *mr_bvfind(const struct berval *name) { return mr_index.find(name); }

MatchingRule *mr_find(const char *name) { return mr_index.find(name); }

int mr_make_syntax_compat_with_mr(Syntax *syn, MatchingRule *mr) {
  BER_ASSERT(syn != NULL);
  BER_ASSERT(mr != NULL);
  int count = 0;
  if (mr->smr_compat_syntaxes != nullptr) {
    for (; mr->smr_compat_syntaxes[count] != nullptr; ++count) {
      if (mr->smr_compat_syntaxes[count] == syn) return 1;
    }
  }
  // Room for the old entries, the new one and the terminator: two existing syntaxes make four
  // slots, an absent list makes two.
  mr->smr_compat_syntaxes =
      static_cast<Syntax **>(ch_realloc(mr->smr_compat_syntaxes, (count + 2) * sizeof(Syntax *)));
  mr->smr_compat_syntaxes[count] = syn;
  mr->smr_compat_syntaxes[count + 1] = nullptr;
  return 0;
}

int mr_make_syntax_compat_with_mrs(const char *syntax, const char *const *mrs) {
  Syntax *syn = syn_find(syntax);
  if (syn == nullptr) return -1;
  // Names without a registered rule are skipped and not counted, so 0 may mean that each rule
  // gained the syntax or that none was found.
  int had = 0;
  for (const char *const *name = mrs; *name != nullptr; ++name) {
    MatchingRule *mr = mr_find(*name);
    if (mr != nullptr) had += mr_make_syntax_compat_with_mr(syn, mr);
  }
  return had;
}

int mr_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (MatchingRule *mr = mr_list; mr != nullptr; mr = mr->smr_next) {
    // A rule without a match function is left out as well as a hidden one.
    if ((mr->smr_usage & VDS_MR_HIDE) != 0 || mr->smr_match == nullptr) continue;
    // The sink gets the rule's cached text and must not free it. The first failure ends the walk;
    // values already passed on are not taken back.
    if (!printed_text(mr) || sink(arg, &mr->smr_text, &mr->smr_oid_bv) != 0) return -1;
  }
  return 0;
}

void mr_destroy(void) {
  // The index goes first, while the records its entries refer to still exist.
  mr_index.clear();
  while (mr_list != nullptr) {
    MatchingRule *next = mr_list->smr_next;
    mr_free(mr_list);
    mr_list = next;
  }
}

// The rule list, newest first, for the matching-rule uses.
MatchingRule *mr_list_head(void) { return mr_list; }
