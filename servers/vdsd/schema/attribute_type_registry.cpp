// The attribute-type registry: types indexed by OID and names, with inheritance from their
// superior, checks of usage, syntax and rules, and reuse of deleted types.
#include "schema/attribute_type.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "schema/oid_macro.h"
#include "schema/registry_internal.h"
#include "vds/util.h"

AttributeTypeDescriptionSlots vds_at_description_slots = {};

using schema_detail::IndexEntry;
using schema_detail::NameIndex;
using schema_detail::RecordList;

AttributeType *at_sys_tail = nullptr;
int at_oc_cache = 0;

namespace {

RecordList<AttributeType, &AttributeType::sat_next> at_list;
NameIndex<AttributeType> at_index;
// The lookup cache of the offline tools (at_oc_cache set in tool mode): entries of at_index,
// searched first. Tool threads may look types up concurrently, so the cache is searched and
// filled under its mutex.
AvlNode *at_cache = nullptr;
ldap_pvt_thread_mutex_t at_cache_mutex = PTHREAD_MUTEX_INITIALIZER;

bool is_private_syntax(const Syntax *syn) {
  return syn != nullptr && syn_find(syn->ssyn_oid_bv.bv_val) != syn;
}

bool is_private_rule(const MatchingRule *mr) {
  return mr != nullptr && mr_bvfind(&mr->smr_oid_bv) != mr;
}

// What a type owns besides its description: private copies, texts as written, the subtype
// array. Released when the type is freed or replaced by a redefinition.
void release_owned(AttributeType *sat) {
  if (is_private_rule(sat->sat_equality)) ch_free(sat->sat_equality);
  if (is_private_syntax(sat->sat_syntax)) ch_free(sat->sat_syntax);
  ber_memfree(sat->sat_oid_text);
  ber_memfree(sat->sat_syntax_text);
  ber_memfree(sat->sat_subtypes);
}

void at_free(AttributeType *sat) {
  release_owned(sat);
  vds_at_description_slots.destroy(sat->sat_ad);
  ldap_pvt_thread_mutex_destroy(&sat->sat_ad_mutex);
  ldap_attributetype_free(sat);
}

// Frees the strings of a description without the block that holds it.
void free_description_strings(LDAPAttributeType *at) {
  auto *shell = static_cast<LDAPAttributeType *>(ber_memalloc(sizeof(LDAPAttributeType)));
  if (shell == nullptr) vds_memory_exhausted("ber_memalloc of %lu bytes failed\n",
                                             static_cast<unsigned long>(sizeof *shell));
  *shell = *at;
  ldap_attributetype_free(shell);
}

int at_check_dup(AttributeType *old, AttributeType *sat) {
  return schema_detail::same_definition(old->at_oid, old->at_names, sat->at_oid, sat->at_names)
             ? VDS_SCHERR_ATTR_DUP
             : VDS_SCHERR_ATTR_INCONSISTENT;
}

void remove_from_subtypes(AttributeType *sup, AttributeType *sat) {
  if (sup == nullptr) return;
  const int pos = at_find_in_list(sat, sup->sat_subtypes);
  if (pos >= 0) at_delete_from_list(pos, &sup->sat_subtypes);
}

// Drops the index entry of name when it points at sat (and its cache twin).
void unindex_name(const char *name, AttributeType *sat) {
  if (at_index.find(name) != sat) return;
  IndexEntry *entry = at_index.remove(name);
  {
    MutexLock lock(&at_cache_mutex);
    avl_delete(&at_cache, &entry->name, schema_detail::index_compare);
  }
  ch_free(entry);
}

// Moves a new definition into the deleted record old that carries the same OID; the new
// record is released and old stands in its place.
AttributeType *reuse_deleted(AttributeType *old, AttributeType *sat) {
  const berval former_cname = old->sat_cname;
  char *kept_oid = old->at_oid;
  remove_from_subtypes(old->sat_sup, old);
  release_owned(old);
  old->at_oid = nullptr;
  free_description_strings(old);

  ber_memfree(sat->at_oid);
  sat->at_oid = kept_oid;
  // Every field of the new definition but the description list and its mutex.
  static_cast<LDAPAttributeType &>(*old) = *sat;
  old->sat_cname = sat->sat_cname;
  old->sat_sup = sat->sat_sup;
  old->sat_subtypes = sat->sat_subtypes;
  old->sat_equality = sat->sat_equality;
  old->sat_approx = sat->sat_approx;
  old->sat_ordering = sat->sat_ordering;
  old->sat_substr = sat->sat_substr;
  old->sat_syntax = sat->sat_syntax;
  old->sat_check = sat->sat_check;
  old->sat_oid_text = sat->sat_oid_text;
  old->sat_syntax_text = sat->sat_syntax_text;
  old->sat_flags = sat->sat_flags;
  old->sat_next = nullptr;
  if (old->at_names == nullptr || old->at_names[0] == nullptr) {
    ber_str2bv(old->at_oid, 0, 0, &old->sat_cname);
  }
  if (old->sat_sup != nullptr) {
    const int pos = at_find_in_list(sat, old->sat_sup->sat_subtypes);
    if (pos >= 0) old->sat_sup->sat_subtypes[pos] = old;
  }
  for (AttributeDescription *ad = old->sat_ad; ad != nullptr; ad = ad->ad_next) {
    if (ad->ad_name.bv_val == former_cname.bv_val) {
      ad->ad_name = old->sat_cname;
      break;
    }
  }
  ldap_pvt_thread_mutex_destroy(&sat->sat_ad_mutex);
  ch_free(sat);
  return old;
}

// Indexes the type's OID and names and links it. A collision leaves the registry unchanged
// and gives the duplicate code with the colliding text in *err.
int at_insert(AttributeType **rsat, AttributeType *prev, const char **err) {
  AttributeType *sat = *rsat;
  AttributeType *old = at_index.find(sat->at_oid);
  if (old != nullptr && (old->sat_flags & VDS_AT_DELETED) == 0) {
    *err = sat->at_oid;
    return at_check_dup(old, sat);
  }
  AttributeType *holder = nullptr;
  if (int i = schema_detail::first_taken_name(at_index, sat->at_names, &holder); i >= 0) {
    *err = sat->at_names[i];
    return at_check_dup(holder != nullptr ? holder : sat, sat);
  }
  if (old != nullptr) {
    sat = reuse_deleted(old, sat);
  } else {
    at_index.add(sat->at_oid, sat);
  }
  if (sat->at_names != nullptr) {
    for (char **n = sat->at_names; *n != nullptr; ++n) at_index.add(*n, sat);
  }
  vds_at_description_slots.undef_promote(sat->at_oid, sat);
  if (sat->at_names != nullptr) {
    for (char **n = sat->at_names; *n != nullptr; ++n)
      vds_at_description_slots.undef_promote(*n, sat);
  }
  schema_detail::link_record(at_list, at_sys_tail, sat, (sat->sat_flags & VDS_AT_HARDCODE) != 0,
                             prev);
  *rsat = sat;
  return 0;
}

bool rule_takes_syntax(MatchingRule *mr, Syntax *syn) {
  if (mr->smr_syntax == syn) return true;
  if (mr->smr_compat_syntaxes == nullptr) return false;
  for (Syntax **s = mr->smr_compat_syntaxes; *s != nullptr; ++s) {
    if (*s == syn) return true;
  }
  return false;
}

// The superior's syntax and equality rule for a subtype: shared when they are the registered
// records, copied when they are the superior's private copies.
void inherit_from(AttributeType *sat, AttributeType *sup) {
  sat->sat_syntax = sup->sat_syntax;
  if (is_private_syntax(sup->sat_syntax)) {
    sat->sat_syntax = static_cast<Syntax *>(ch_malloc(sizeof(Syntax)));
    *sat->sat_syntax = *sup->sat_syntax;
  }
  sat->sat_equality = sup->sat_equality;
  if (is_private_rule(sup->sat_equality)) {
    sat->sat_equality = static_cast<MatchingRule *>(ch_malloc(sizeof(MatchingRule)));
    *sat->sat_equality = *sup->sat_equality;
    if (sat->sat_equality->smr_syntax == sup->sat_syntax) {
      sat->sat_equality->smr_syntax = sat->sat_syntax;
    }
  }
  sat->sat_approx = sup->sat_approx;
  sat->sat_ordering = sup->sat_ordering;
  sat->sat_substr = sup->sat_substr;
}

// Checks and resolves everything of a new record after its creation (steps that may fail
// once the record exists).
int at_resolve(AttributeType *sat, const char **err) {
  if (sat->at_sup_oid != nullptr) {
    AttributeType *sup = at_find(sat->at_sup_oid);
    if (sup == nullptr) {
      *err = sat->at_sup_oid;
      return VDS_SCHERR_ATTR_NOT_FOUND;
    }
    sat->sat_sup = sup;
    if (at_append_to_list(sat, &sup->sat_subtypes) != 0) return VDS_SCHERR_OUTOFMEM;
    if (sat->at_usage != sup->at_usage) return VDS_SCHERR_ATTR_BAD_USAGE;
    if (sup->at_obsolete && !sat->at_obsolete) return VDS_SCHERR_ATTR_BAD_SUP;
    if ((sup->sat_flags & VDS_AT_FINAL) != 0) return VDS_SCHERR_ATTR_BAD_SUP;
    inherit_from(sat, sup);
  }

  if (sat->at_extensions != nullptr) {
    for (LDAPSchemaExtensionItem **ext = sat->at_extensions; *ext != nullptr; ++ext) {
      if (strcasecmp((*ext)->lsei_name, "X-ORDERED") != 0) continue;
      const char *value = (*ext)->lsei_values != nullptr ? (*ext)->lsei_values[0] : nullptr;
      if (value == nullptr) continue;
      if (strcasecmp(value, "VALUES") == 0) {
        sat->sat_flags |= VDS_AT_ORDERED_VAL;
        break;
      }
      if (strcasecmp(value, "SIBLINGS") == 0) {
        sat->sat_flags |= VDS_AT_ORDERED_SIB;
        break;
      }
    }
  }
  return 0;
}

int at_resolve_syntax_and_rules(AttributeType *sat, const char **err) {
  if (sat->at_syntax_oid != nullptr) {
    Syntax *syn = syn_find(sat->at_syntax_oid);
    if (syn == nullptr) {
      *err = sat->at_syntax_oid;
      return VDS_SCHERR_SYN_NOT_FOUND;
    }
    if (sat->sat_syntax != nullptr && sat->sat_syntax != syn && syn_is_sup(sat->sat_syntax, syn)) {
      return VDS_SCHERR_ATTR_BAD_SUP;
    }
    if (sat->sat_syntax != syn && is_private_syntax(sat->sat_syntax)) {
      if (is_private_rule(sat->sat_equality) && sat->sat_equality->smr_syntax == sat->sat_syntax) {
        sat->sat_equality->smr_syntax = syn;
      }
      ch_free(sat->sat_syntax);
    }
    sat->sat_syntax = syn;
  } else if (sat->sat_syntax == nullptr) {
    return VDS_SCHERR_ATTR_INCOMPLETE;
  }

  if (sat->at_equality_oid != nullptr) {
    MatchingRule *mr = mr_find(sat->at_equality_oid);
    if (mr == nullptr) {
      *err = sat->at_equality_oid;
      return VDS_SCHERR_MR_NOT_FOUND;
    }
    if ((mr->smr_usage & VDS_MR_EQUALITY) == 0 || !rule_takes_syntax(mr, sat->sat_syntax)) {
      *err = sat->at_equality_oid;
      return VDS_SCHERR_ATTR_BAD_MR;
    }
    if (sat->sat_equality != mr && is_private_rule(sat->sat_equality)) ch_free(sat->sat_equality);
    sat->sat_equality = mr;
    sat->sat_approx = mr->smr_associated;
  }

  if (sat->at_ordering_oid != nullptr) {
    *err = sat->at_ordering_oid;
    if (sat->sat_equality == nullptr) return VDS_SCHERR_ATTR_BAD_MR;
    MatchingRule *mr = mr_find(sat->at_ordering_oid);
    if (mr == nullptr) return VDS_SCHERR_MR_NOT_FOUND;
    if ((mr->smr_usage & VDS_MR_ORDERING) == 0 || !rule_takes_syntax(mr, sat->sat_syntax)) {
      return VDS_SCHERR_ATTR_BAD_MR;
    }
    sat->sat_ordering = mr;
  }

  if (sat->at_substr_oid != nullptr) {
    *err = sat->at_substr_oid;
    if (sat->sat_equality == nullptr) return VDS_SCHERR_ATTR_BAD_MR;
    MatchingRule *mr = mr_find(sat->at_substr_oid);
    if (mr == nullptr) return VDS_SCHERR_MR_NOT_FOUND;
    // The substrings rule's own syntax is not consulted: its assertions are pieces of values
    // that the equality rule compares.
    if ((mr->smr_usage & VDS_MR_SUBSTR) == 0 || !rule_takes_syntax(sat->sat_equality, sat->sat_syntax)) {
      return VDS_SCHERR_ATTR_BAD_MR;
    }
    sat->sat_substr = mr;
  }
  *err = sat->sat_cname.bv_val;
  return 0;
}

// Puts the texts as written back into the description and releases the expansions; a detail
// that named an expansion names the text as written instead.
void restore_written(LDAPAttributeType *at, char *oid_text, char *syntax_text, const char **err) {
  if (oid_text != nullptr) {
    if (*err == at->at_oid) *err = oid_text;
    ber_memfree(at->at_oid);
    at->at_oid = oid_text;
  }
  if (syntax_text != nullptr) {
    if (*err == at->at_syntax_oid) *err = syntax_text;
    ber_memfree(at->at_syntax_oid);
    at->at_syntax_oid = syntax_text;
  }
}

}  // namespace

int at_add(LDAPAttributeType *at, int user, AttributeType **rsat, AttributeType *prev,
           const char **err) {
  if (at->at_oid == nullptr) {
    *err = "";
    return VDS_SCHERR_ATTR_INCOMPLETE;
  }
  char *oid_text = nullptr;
  char *syntax_text = nullptr;
  if (!schema_detail::expand_oid(&at->at_oid, &oid_text)) {
    *err = at->at_oid;
    return VDS_SCHERR_OIDM;
  }
  if (!schema_detail::expand_oid(&at->at_syntax_oid, &syntax_text)) {
    *err = at->at_syntax_oid;
    restore_written(at, oid_text, nullptr, err);
    return VDS_SCHERR_OIDM;
  }

  int code = 0;
  if (const char *bad = schema_detail::first_bad_descr(at->at_names); bad != nullptr) {
    *err = bad;
    code = VDS_SCHERR_BAD_DESCR;
  }
  const char *cname = at->at_names != nullptr && at->at_names[0] != nullptr ? at->at_names[0]
                                                                            : at->at_oid;
  if (code == 0) {
    *err = cname;
    const bool user_apps = at->at_usage == LDAP_SCHEMA_USER_APPLICATIONS;
    if ((user_apps && at->at_no_user_mod) ||
        (at->at_collective && (!user_apps || at->at_single_value))) {
      code = VDS_SCHERR_ATTR_BAD_USAGE;
    }
  }
  if (code != 0) {
    restore_written(at, oid_text, syntax_text, err);
    return code;
  }

  auto *sat = static_cast<AttributeType *>(ch_calloc(1, sizeof(AttributeType)));
  static_cast<LDAPAttributeType &>(*sat) = *at;
  ber_str2bv(cname, 0, 0, &sat->sat_cname);
  sat->sat_oid_text = oid_text;
  sat->sat_syntax_text = syntax_text;
  ldap_pvt_thread_mutex_init(&sat->sat_ad_mutex);
  if (!user) sat->sat_flags |= VDS_AT_HARDCODE;

  code = at_resolve(sat, err);
  if (code == 0) code = at_resolve_syntax_and_rules(sat, err);
  if (code == 0) code = at_insert(&sat, prev, err);
  if (code != 0) {
    remove_from_subtypes(sat->sat_sup, sat);
    if (is_private_rule(sat->sat_equality)) ch_free(sat->sat_equality);
    if (is_private_syntax(sat->sat_syntax)) ch_free(sat->sat_syntax);
    ldap_pvt_thread_mutex_destroy(&sat->sat_ad_mutex);
    ch_free(sat);
    restore_written(at, oid_text, syntax_text, err);
    return code;
  }
  if (rsat != nullptr) *rsat = sat;
  return 0;
}

int register_at(const char *def, AttributeDescription **rad, int dupok) {
  int code = 0;
  const char *err = nullptr;
  LDAPAttributeType *at = ldap_str2attributetype(def, &code, &err, LDAP_SCHEMA_LENIENT);
  if (at == nullptr) {
    vds_log(VDS_LOG_ANY, "register_at: AttributeType \"%s\": %s, %s\n", def, ldap_scherr2str(code),
            err);
    return code;
  }
  err = def;
  code = at_add(at, 0, nullptr, nullptr, &err);
  bool duplicate = false;
  if (code == VDS_SCHERR_ATTR_DUP && dupok) {
    duplicate = true;
  } else if (code != 0) {
    vds_log(VDS_LOG_ANY, "register_at: AttributeType \"%s\": %s, %s\n", def, scherr2str(code), err);
    ldap_attributetype_free(at);
    return code;
  }
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  code = vds_at_description_slots.str2ad(at->at_names != nullptr ? at->at_names[0] : nullptr, &ad,
                                        &text);
  if (code != 0) vds_log(VDS_LOG_ANY, "register_at: AttributeType \"%s\": %s\n", def, text);
  if (duplicate) ldap_attributetype_free(at); else ldap_memfree(at);
  if (rad != nullptr) *rad = ad;
  return code;
}

namespace {

// The last types a thread found by name, in sets of two chosen by a case-blind hash of the name
// as asked (so that two names a server alternates between, such as a DN's type and a filter's,
// may share a set), each valid while the index is unchanged (its generation), so that the names
// a server reads again and again (DN attribute types, filter attributes) skip the tree.
struct FoundType {
  unsigned generation;
  unsigned len;
  char name[32];
  AttributeType *record;  // null: empty
};
struct FoundSet {
  FoundType way[2];
  unsigned victim;  // the way a new name takes: the one not used last
};
constexpr unsigned kFoundSets = 16;
thread_local FoundSet found_types[kFoundSets];

// The set of the name, or null for a name too long to keep or holding a NUL.
FoundSet *found_set(const berval *name) {
  if (name->bv_len > sizeof(FoundType::name)) return nullptr;
  unsigned h = static_cast<unsigned>(name->bv_len);
  for (ber_len_t i = 0; i < name->bv_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name->bv_val[i]);
    if (c == 0) return nullptr;
    h = h * 31 + (c | 0x20);
  }
  return &found_types[(h ^ (h >> 7)) % kFoundSets];
}

}  // namespace

unsigned at_names_generation() { return at_index.generation(); }

AttributeType *at_bvfind(const struct berval *name) {
  const bool cached = at_oc_cache && (vdsMode & VDS_TOOL_MODE) != 0;
  FoundSet *set = nullptr;
  unsigned generation = 0;
  if (!cached) {
    generation = at_index.generation();
    set = found_set(name);
    for (unsigned w = 0; set != nullptr && w < 2; ++w) {
      const FoundType &kept = set->way[w];
      // Names equal as the index compares them find the same entry; the name asked again as
      // it was kept needs no case-blind comparison.
      if (kept.record != nullptr && kept.generation == generation && kept.len == name->bv_len &&
          (std::memcmp(kept.name, name->bv_val, name->bv_len) == 0 ||
           strncasecmp(kept.name, name->bv_val, name->bv_len) == 0)) {
        set->victim = w ^ 1;
        return (kept.record->sat_flags & VDS_AT_DELETED) != 0 ? nullptr : kept.record;
      }
    }
  }
  if (cached) {
    IndexEntry *hit = nullptr;
    {
      MutexLock lock(&at_cache_mutex);
      hit = static_cast<IndexEntry *>(avl_find(at_cache, name, schema_detail::index_compare));
    }
    if (hit != nullptr) return static_cast<AttributeType *>(hit->record);
  }
  IndexEntry *entry = at_index.find_entry(name);
  if (entry == nullptr) return nullptr;
  auto *sat = static_cast<AttributeType *>(entry->record);
  if ((sat->sat_flags & VDS_AT_DELETED) != 0) return nullptr;
  if (set != nullptr) {
    FoundType &slot = set->way[set->victim];
    set->victim ^= 1;
    slot.generation = generation;
    slot.len = static_cast<unsigned>(name->bv_len);
    std::memcpy(slot.name, name->bv_val, name->bv_len);
    slot.record = sat;
  }
  if (cached) {
    MutexLock lock(&at_cache_mutex);
    avl_insert(&at_cache, entry, schema_detail::index_compare, avl_dup_ok);
  }
  return sat;
}

AttributeType *at_find(const char *name) {
  berval bv{std::strlen(name), const_cast<char *>(name)};
  return at_bvfind(&bv);
}

void at_delete(AttributeType *sat) {
  sat->sat_flags |= VDS_AT_DELETED;
  BER_ASSERT(schema_detail::unlink_record(at_list, at_sys_tail, sat));
  if (sat->at_names != nullptr) {
    for (char **n = sat->at_names; *n != nullptr; ++n) unindex_name(*n, sat);
  }
}

bool at_start(AttributeType **at) {
  *at = at_list.head;
  return *at != nullptr;
}

bool at_next(AttributeType **at) {
  *at = (*at)->sat_next;
  return *at != nullptr;
}

void at_unparse(BervalArray *out, AttributeType *start, AttributeType *end, int sys) {
  schema_detail::unparse_records(
      out, at_list.head, &AttributeType::sat_next, start, end, sys,
      [](AttributeType *at) { return (at->sat_flags & VDS_AT_HARDCODE) != 0; },
      [](AttributeType *at, berval *bv) {
        // Configured definitions come back with the macro references they were written with.
        LDAPAttributeType written = *at;
        if (at->sat_oid_text != nullptr) written.at_oid = at->sat_oid_text;
        if (at->sat_syntax_text != nullptr) written.at_syntax_oid = at->sat_syntax_text;
        return ldap_attributetype2bv(&written, bv) != nullptr;
      });
}

int at_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (AttributeType *at = at_list.head; at != nullptr; at = at->sat_next) {
    if ((at->sat_flags & VDS_AT_HIDE) != 0) continue;
    berval text{0, nullptr};
    if (ldap_attributetype2bv(at, &text) == nullptr) return -1;
    berval oid{std::strlen(at->at_oid), at->at_oid};
    const int rc = sink(arg, &text, &oid);
    ber_memfree(text.bv_val);
    if (rc != 0) return -1;
  }
  return 0;
}

void at_destroy(void) {
  for (AttributeType *at = at_list.head; at != nullptr; at = at->sat_next) {
    if (at->at_names == nullptr) continue;
    for (char **n = at->at_names; *n != nullptr; ++n) unindex_name(*n, at);
  }
  avl_free(at_cache, nullptr);
  at_cache = nullptr;
  // What remains are the OIDs, which also reach the deleted types.
  at_index.clear(at_free);
  at_list.reset();
  at_sys_tail = nullptr;
  for (AttributeType *catch_all : {vds_schema.si_at_undefined, vds_schema.si_at_proxied}) {
    if (catch_all == nullptr) continue;
    vds_at_description_slots.destroy(catch_all->sat_ad);
    catch_all->sat_ad = nullptr;
  }
}

AttributeType *schema_detail::find_listed_type(const char *text, int *ops) {
  AttributeType *at = at_find(text);
  if (at != nullptr && at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS) ++*ops;
  return at;
}

const char *at_syntax(AttributeType *at) {
  for (; at != nullptr; at = at->sat_sup) {
    if (at->at_syntax_oid != nullptr) return at->at_syntax_oid;
  }
  return nullptr;
}

bool is_at_syntax(AttributeType *at, const char *oid) {
  const char *syntax = at_syntax(at);
  return syntax != nullptr && std::strcmp(syntax, oid) == 0;
}

bool is_at_subtype(AttributeType *sub, AttributeType *sup) {
  for (; sub != nullptr; sub = sub->sat_sup) {
    if (sub == sup) return true;
  }
  return false;
}

int at_find_in_list(AttributeType *at, AttributeType **list) {
  if (list == nullptr) return -1;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (list[i] == at) return i;
  }
  return -1;
}

int at_append_to_list(AttributeType *at, AttributeType ***list) {
  int count = 0;
  if (*list != nullptr) {
    while ((*list)[count] != nullptr) ++count;
  }
  auto **grown = static_cast<AttributeType **>(
      ber_memrealloc(*list, (count + 2) * sizeof(AttributeType *)));
  if (grown == nullptr) return -1;
  grown[count] = at;
  grown[count + 1] = nullptr;
  *list = grown;
  return 0;
}

int at_delete_from_list(int pos, AttributeType ***list) {
  int count = 0;
  if (*list != nullptr) {
    while ((*list)[count] != nullptr) ++count;
  }
  if (pos < 0 || pos >= count) return -2;
  for (int i = pos; i < count; ++i) (*list)[i] = (*list)[i + 1];
  auto **shrunk = static_cast<AttributeType **>(
      ber_memrealloc(*list, count * sizeof(AttributeType *)));
  if (shrunk == nullptr) return -1;
  *list = shrunk;
  return 0;
}
