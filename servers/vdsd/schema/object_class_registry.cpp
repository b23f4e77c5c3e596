// The object-class registry: classes indexed by OID and names, their superior chains and the
// attribute types they require and allow; entry membership and undefined-name placeholders.
#include "schema/object_class.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "schema/oid_macro.h"
#include "schema/registry_internal.h"
#include "vds/util.h"

using schema_detail::IndexEntry;
using schema_detail::NameIndex;
using schema_detail::RecordList;

// Registers object classes, working out on entry which attribute types each requires and allows,
// its superiors' included, and answers lookups by OID or name. oc_add builds a record, collects
// types from the superiors depth first and then from the class itself, and leaves indexing and
// linking to oc_insert. Superiors and attribute types must be registered before the class that
// names them. Deleting a class unlinks it but keeps its record under its OID, so a later
// definition with that OID can take the record over. Undefined names get placeholders, kept apart
// from the index in a list with its own lock.
ObjectClass *oc_sys_tail = nullptr;
ldap_pvt_thread_mutex_t oc_undef_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Holds the classes in force. The index knows more: a deleted class leaves this list but keeps its
// OID entry.
RecordList<ObjectClass, &ObjectClass::soc_next> oc_list;
NameIndex<ObjectClass> oc_index;
// The offline tools' lookup cache, as for attribute types.
AvlNode *oc_cache = nullptr;
// Guards the cache tree alone; the index is read without it.
ldap_pvt_thread_mutex_t oc_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
// Placeholders of undefined names, newest first (guarded by oc_undef_mutex).
ObjectClass *oc_undef_list = nullptr;

// The implicit superior of structural classes that name none.
constexpr char kTopOid[] = "2.5.6.0";

// Frees the arrays, not the classes and types they point to, which belong to their registries.
void release_owned(ObjectClass *soc) {
  ber_memfree(soc->soc_sups);
  ber_memfree(soc->soc_required);
  ber_memfree(soc->soc_allowed);
  ber_memfree(soc->soc_oid_text);
}

void oc_free(ObjectClass *soc) {
  release_owned(soc);
  ldap_objectclass_free(soc);
}

// ldap_objectclass_free releases the description block along with its strings. Handing it a copied
// block spares the record itself, which others may still point to.
void free_description_strings(LDAPObjectClass *oc) {
  auto *shell = static_cast<LDAPObjectClass *>(ber_memalloc(sizeof(LDAPObjectClass)));
  if (shell == nullptr) vds_memory_exhausted("ber_memalloc of %lu bytes failed\n",
                                             static_cast<unsigned long>(sizeof *shell));
  *shell = *oc;
  ldap_objectclass_free(shell);
}

// The distinction matters to register_oc: with dupok it accepts the first code but never the
// second.
int oc_check_dup(ObjectClass *old, ObjectClass *soc) {
  return schema_detail::same_definition(old->oc_oid, old->oc_names, soc->oc_oid, soc->oc_names)
             ? VDS_SCHERR_CLASS_DUP
             : VDS_SCHERR_CLASS_INCONSISTENT;
}

void unindex_name(const char *name, ObjectClass *soc) {
  // Protects an entry that another class holds under this name.
  if (oc_index.find(name) != soc) return;
  IndexEntry *entry = oc_index.remove(name);
  {
    // The cache stores pointers to index entries, so the entry must leave the cache before it is
    // freed below.
    MutexLock lock(&oc_cache_mutex);
    avl_delete(&oc_cache, &entry->name, schema_detail::index_compare);
  }
  ch_free(entry);
}

// Moves a new definition into the deleted record with the same OID, which keeps its OID text.
ObjectClass *reuse_deleted(ObjectClass *old, ObjectClass *soc) {
  char *kept_oid = old->oc_oid;
  release_owned(old);
  // Takes the kept OID out of reach of the freeing call that follows.
  old->oc_oid = nullptr;
  free_description_strings(old);
  ber_memfree(soc->oc_oid);
  soc->oc_oid = kept_oid;
  *old = *soc;
  if (old->oc_names == nullptr || old->oc_names[0] == nullptr) {
    // Without a name, soc_cname pointed at the new definition's OID string, which was freed above,
    // so it is set to the kept one.
    ber_str2bv(old->oc_oid, 0, 0, &old->soc_cname);
  }
  old->soc_next = nullptr;
  // The contents have moved into old, so only the empty block goes. The flags came along too,
  // which clears the deleted mark.
  ch_free(soc);
  return old;
}

int oc_insert(ObjectClass **rsoc, ObjectClass *prev, const char **err) {
  ObjectClass *soc = *rsoc;
  ObjectClass *old = oc_index.find(soc->oc_oid);
  // A deleted class does not count as a duplicate; its record is reused further down.
  if (old != nullptr && (old->soc_flags & VDS_OC_DELETED) == 0) {
    *err = soc->oc_oid;
    return oc_check_dup(old, soc);
  }
  ObjectClass *holder = nullptr;
  // The names are tested before anything changes. Each failure thus leaves index, list and soc
  // untouched, which oc_add relies on when it releases soc.
  if (int i = schema_detail::first_taken_name(oc_index, soc->oc_names, &holder); i >= 0) {
    *err = soc->oc_names[i];
    return oc_check_dup(holder != nullptr ? holder : soc, soc);
  }
  if (old != nullptr) {
    soc = reuse_deleted(old, soc);
  } else {
    // Needed for a new record only: the OID entry of a deleted class never left the index.
    oc_index.add(soc->oc_oid, soc);
  }
  if (soc->oc_names != nullptr) {
    for (char **n = soc->oc_names; *n != nullptr; ++n) oc_index.add(*n, soc);
  }
  schema_detail::link_record(oc_list, oc_sys_tail, soc, (soc->soc_flags & VDS_OC_HARDCODE) != 0,
                             prev);
  *rsoc = soc;
  return 0;
}

// Appends the types of MUST texts to soc_required (each once) and drops them from
// soc_allowed; operational types count in *ops.
int oc_create_required(ObjectClass *soc, char **texts, int *ops, const char **err) {
  if (texts == nullptr) return 0;
  for (char **t = texts; *t != nullptr; ++t) {
    AttributeType *at = schema_detail::find_listed_type(*t, ops);
    if (at == nullptr) {
      *err = *t;
      return VDS_SCHERR_ATTR_NOT_FOUND;
    }
    if (at_find_in_list(at, soc->soc_required) < 0 &&
        at_append_to_list(at, &soc->soc_required) != 0) {
      *err = *t;
      return VDS_SCHERR_OUTOFMEM;
    }
  }
  // MUST wins over MAY. If a superior allows a type that the class requires, the type is in
  // soc_allowed by now and is taken out here, so no type stands in both lists.
  if (soc->soc_required != nullptr) {
    for (AttributeType **at = soc->soc_required; *at != nullptr; ++at) {
      const int pos = at_find_in_list(*at, soc->soc_allowed);
      if (pos >= 0) at_delete_from_list(pos, &soc->soc_allowed);
    }
  }
  return 0;
}

// Appends the types of MAY texts to soc_allowed unless required or allowed already.
int oc_create_allowed(ObjectClass *soc, char **texts, int *ops, const char **err) {
  if (texts == nullptr) return 0;
  for (char **t = texts; *t != nullptr; ++t) {
    AttributeType *at = schema_detail::find_listed_type(*t, ops);
    if (at == nullptr) {
      *err = *t;
      return VDS_SCHERR_ATTR_NOT_FOUND;
    }
    // Types met again through a second superior are passed over, so a shared superior adds nothing
    // twice.
    if (at_find_in_list(at, soc->soc_required) < 0 && at_find_in_list(at, soc->soc_allowed) < 0 &&
        at_append_to_list(at, &soc->soc_allowed) != 0) {
      return VDS_SCHERR_OUTOFMEM;
    }
  }
  return 0;
}

// Checks one superior of the class being added and takes over, depth first, the types that it
// and its own superiors require and allow. A superior's own superiors are the records its
// registration resolved, so the implicit top of a structural class counts too.
int oc_add_sup(ObjectClass *soc, ObjectClass *sup, const char *text, int *ops, const char **err) {
  // A structural class may thus stand below a structural or an abstract one, but not below an
  // auxiliary one. Because of the recursion, the test applies to indirect superiors as well,
  // against the class being added.
  if (sup->oc_kind != soc->oc_kind && sup->oc_kind != LDAP_SCHEMA_ABSTRACT) {
    *err = text;
    return VDS_SCHERR_CLASS_BAD_SUP;
  }
  // A class in force cannot build on an obsolete one; an obsolete class may.
  if (sup->oc_obsolete && !soc->oc_obsolete) {
    *err = text;
    return VDS_SCHERR_CLASS_BAD_SUP;
  }
  if (sup->soc_sups != nullptr) {
    for (ObjectClass **s = sup->soc_sups; *s != nullptr; ++s) {
      if (int code = oc_add_sup(soc, *s, (*s)->soc_cname.bv_val, ops, err); code != 0) return code;
    }
  }
  // The superior's own types come after those of its superiors, and MUST comes before MAY so that
  // the MAY step can skip what is already required.
  if (int code = oc_create_required(soc, sup->oc_at_oids_must, ops, err); code != 0) return code;
  return oc_create_allowed(soc, sup->oc_at_oids_may, ops, err);
}

int oc_add_sups(ObjectClass *soc, char **sups, int *ops, const char **err) {
  int count = 0;
  while (sups[count] != nullptr) ++count;
  // The extra zeroed slot ends the list and also keeps it terminated if a superior fails midway.
  soc->soc_sups = static_cast<ObjectClass **>(ber_memcalloc(count + 1, sizeof(ObjectClass *)));
  if (soc->soc_sups == nullptr) return VDS_SCHERR_OUTOFMEM;
  for (int i = 0; i < count; ++i) {
    ObjectClass *sup = oc_find(sups[i]);
    if (sup == nullptr) {
      *err = sups[i];
      return VDS_SCHERR_CLASS_NOT_FOUND;
    }
    soc->soc_sups[i] = sup;
    if (int code = oc_add_sup(soc, sup, sups[i], ops, err); code != 0) return code;
  }
  return 0;
}

ObjectClass *cached_find(const berval *name, bool use_cache) {
  // The lock is dropped before the index is searched, so two threads may both miss the same name
  // and both insert its entry; avl_dup_ok covers that.
  if (use_cache) {
    IndexEntry *hit = nullptr;
    {
      MutexLock lock(&oc_cache_mutex);
      hit = static_cast<IndexEntry *>(avl_find(oc_cache, name, schema_detail::index_compare));
    }
    if (hit != nullptr) return static_cast<ObjectClass *>(hit->record);
  }
  IndexEntry *entry = oc_index.find_entry(name);
  if (entry == nullptr) return nullptr;
  if (use_cache) {
    MutexLock lock(&oc_cache_mutex);
    avl_insert(&oc_cache, entry, schema_detail::index_compare, avl_dup_ok);
  }
  return static_cast<ObjectClass *>(entry->record);
}

}  // namespace

int oc_add(LDAPObjectClass *oc, int user, ObjectClass **rsoc, ObjectClass *prev, const char **err) {
  if (oc->oc_oid == nullptr) return VDS_SCHERR_NO_NAME;
  // A refused NAME leaves the detail to the caller, which quotes the whole description.
  if (schema_detail::first_bad_descr(oc->oc_names) != nullptr) return VDS_SCHERR_BAD_DESCR;
  char *oid_text = nullptr;
  // Replaces an OID macro in the description by its expansion and hands back the text as written,
  // which becomes soc_oid_text.
  if (!schema_detail::expand_oid(&oc->oc_oid, &oid_text)) {
    *err = oc->oc_oid;
    return VDS_SCHERR_OIDM;
  }

  auto *soc = static_cast<ObjectClass *>(ch_calloc(1, sizeof(ObjectClass)));
  // Shares the strings with the caller's description. On failure they stay the caller's, on
  // success they pass to the record.
  static_cast<LDAPObjectClass &>(*soc) = *oc;
  ber_str2bv(oc->oc_names != nullptr && oc->oc_names[0] != nullptr ? oc->oc_names[0] : oc->oc_oid,
             0, 0, &soc->soc_cname);
  soc->soc_oid_text = oid_text;
  if (!user) soc->soc_flags |= VDS_OC_HARDCODE;

  static char *top_sups[] = {const_cast<char *>(kTopOid), nullptr};
  char **sups = oc->oc_sup_oids;
  // The description's own superior list stays null, so the printed definition does not show the
  // implied superior. The top class must already be registered, or the lookup fails with
  // VDS_SCHERR_CLASS_NOT_FOUND.
  if (sups == nullptr && oc->oc_kind == LDAP_SCHEMA_STRUCTURAL) sups = top_sups;
  int ops = 0;
  int code = sups != nullptr ? oc_add_sups(soc, sups, &ops, err) : 0;
  // A configured class may not take operational types from its superiors. Checking here, before
  // its own lists are read, separates this from the bad-usage code below, where a nonzero count
  // can only come from the class itself.
  if (code == 0 && user && ops != 0) code = VDS_SCHERR_CLASS_BAD_SUP;
  if (code == 0) code = oc_create_required(soc, oc->oc_at_oids_must, &ops, err);
  if (code == 0) code = oc_create_allowed(soc, oc->oc_at_oids_may, &ops, err);
  if (code == 0 && user && ops != 0) code = VDS_SCHERR_CLASS_BAD_USAGE;
  if (code == 0) code = oc_insert(&soc, prev, err);
  if (code != 0) {
    // The description keeps the expansion as its OID; the text as written goes.
    release_owned(soc);
    // Frees the bare block; ldap_objectclass_free would also release strings the caller still
    // owns.
    ch_free(soc);
    return code;
  }
  if (rsoc != nullptr) *rsoc = soc;
  return 0;
}

int register_oc(const char *def, ObjectClass **rsoc, int dupok) {
  int code = 0;
  const char *err = nullptr;
  LDAPObjectClass *oc = ldap_str2objectclass(def, &code, &err, LDAP_SCHEMA_LENIENT);
  if (oc == nullptr) {
    vds_log(VDS_LOG_ANY, "register_oc: objectclass \"%s\": %s, %s\n", def, ldap_scherr2str(code),
            err);
    return code;
  }
  // Default for the message, since oc_add can fail without setting err.
  err = def;
  code = oc_add(oc, 0, nullptr, nullptr, &err);
  if (code != 0 && !(code == VDS_SCHERR_CLASS_DUP && dupok)) {
    vds_log(VDS_LOG_ANY, "register_oc: objectclass \"%s\": %s, %s\n", def, scherr2str(code), err);
    ldap_objectclass_free(oc);
    return code;
  }
  // For an accepted duplicate oc_add made no record, so the lookup yields the class registered
  // earlier.
  if (rsoc != nullptr) *rsoc = oc_find(oc->oc_names != nullptr ? oc->oc_names[0] : oc->oc_oid);
  // After a duplicate nobody took the strings, so the whole description goes; after a registration
  // only its block does.
  if (code != 0) ldap_objectclass_free(oc); else ldap_memfree(oc);
  return 0;
}

ObjectClass *oc_bvfind(const struct berval *name) {
  // The cache serves the offline tools when at_oc_cache is on; otherwise each lookup goes to the
  // index.
  return cached_find(name, at_oc_cache && (vdsMode & VDS_TOOL_MODE) != 0);
}

ObjectClass *oc_find(const char *name) {
  berval bv{std::strlen(name), const_cast<char *>(name)};
  return oc_bvfind(&bv);
}

ObjectClass *oc_bvfind_undef(const struct berval *name) {
  // A registered class takes precedence, so a name defined after its placeholder was made resolves
  // to the real class from then on.
  if (ObjectClass *oc = oc_bvfind(name); oc != nullptr) return oc;
  MutexLock lock(&oc_undef_mutex);
  ObjectClass *oc = oc_undef_list;
  for (; oc != nullptr; oc = oc->soc_next) {
    // Comparing lengths first keeps a prefix from matching and the comparison within both texts.
    if (oc->soc_cname.bv_len == name->bv_len &&
        strncasecmp(oc->soc_cname.bv_val, name->bv_val, name->bv_len) == 0) {
      break;
    }
  }
  if (oc == nullptr) {
    // The name sits behind the record in the same block, so one ch_free releases both, and the
    // zeroed extra byte terminates it. A first request for "fooBar" stores "FOOBAR".
    oc = static_cast<ObjectClass *>(ch_calloc(1, sizeof(ObjectClass) + name->bv_len + 1));
    char *text = reinterpret_cast<char *>(oc + 1);
    for (ber_len_t i = 0; i < name->bv_len; ++i) {
      text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name->bv_val[i])));
    }
    oc->soc_cname.bv_val = text;
    oc->soc_cname.bv_len = name->bv_len;
    oc->soc_next = oc_undef_list;
    oc_undef_list = oc;
  }
  return oc;
}

bool is_object_subclass(ObjectClass *sup, ObjectClass *sub) {
  if (sup == nullptr || sub == nullptr) return false;
  if (sup == sub) return true;
  // Placeholders have no superiors either, so they count as a subclass of themselves alone.
  if (sub->soc_sups == nullptr) return false;
  for (ObjectClass **s = sub->soc_sups; *s != nullptr; ++s) {
    if (is_object_subclass(sup, *s)) return true;
  }
  return false;
}

// The record is not freed and its OID entry stays. Pointers to it, such as those in the soc_sups
// of subclasses, remain valid, and oc_insert can find it again.
void oc_delete(ObjectClass *soc) {
  soc->soc_flags |= VDS_OC_DELETED;
  BER_ASSERT(schema_detail::unlink_record(oc_list, oc_sys_tail, soc));
  if (soc->oc_names != nullptr) {
    for (char **n = soc->oc_names; *n != nullptr; ++n) unindex_name(*n, soc);
  }
}

bool oc_start(ObjectClass **oc) {
  *oc = oc_list.head;
  return *oc != nullptr;
}

bool oc_next(ObjectClass **oc) {
  if (*oc == nullptr) return false;
  *oc = (*oc)->soc_next;
  return *oc != nullptr;
}

void oc_unparse(BervalArray *out, ObjectClass *start, ObjectClass *end, int sys) {
  schema_detail::unparse_records(
      out, oc_list.head, &ObjectClass::soc_next, start, end, sys,
      [](ObjectClass *oc) { return (oc->soc_flags & VDS_OC_HARDCODE) != 0; },
      [](ObjectClass *oc, berval *bv) {
        // A shallow copy whose OID can be swapped for the text as written. It borrows its strings,
        // so nothing is freed afterwards.
        LDAPObjectClass written = *oc;
        if (oc->soc_oid_text != nullptr) written.oc_oid = oc->soc_oid_text;
        return ldap_objectclass2bv(&written, bv) != nullptr;
      });
}

int oc_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (ObjectClass *oc = oc_list.head; oc != nullptr; oc = oc->soc_next) {
    if ((oc->soc_flags & VDS_OC_HIDE) != 0) continue;
    berval text{0, nullptr};
    // Unlike the matching rules' texts, this one is printed anew for each call.
    if (ldap_objectclass2bv(oc, &text) == nullptr) return -1;
    const int rc = sink(arg, &text, &oc->soc_cname);
    // Freed before the result is tested, so a failing sink leaks nothing; the text is valid only
    // during the sink call.
    ber_memfree(text.bv_val);
    if (rc != 0) return -1;
  }
  return 0;
}

void oc_destroy(void) {
  // The names go first so that a class is left with just its OID entry. Otherwise the clearing
  // below, which frees records through the index, would meet a class once for each of its names.
  for (ObjectClass *oc = oc_list.head; oc != nullptr; oc = oc->soc_next) {
    if (oc->oc_names == nullptr) continue;
    for (char **n = oc->oc_names; *n != nullptr; ++n) unindex_name(*n, oc);
  }
  // Drops the tree nodes only; the entries they point to belong to the index.
  avl_free(oc_cache, nullptr);
  oc_cache = nullptr;
  // Reaches deleted classes too, which are no longer in the list but still have their OID entry.
  oc_index.clear(oc_free);
  oc_list.reset();
  oc_sys_tail = nullptr;
  while (oc_undef_list != nullptr) {
    ObjectClass *next = oc_undef_list->soc_next;
    // A placeholder owns nothing outside its block, so the plain free suffices.
    ch_free(oc_undef_list);
    oc_undef_list = next;
  }
}
