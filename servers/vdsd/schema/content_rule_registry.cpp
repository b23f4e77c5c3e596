// DIT content rules, indexed by their class's OID and by their names, listed in definition
// order.
#include "schema/content_rule.h"

#include <cstring>

#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "schema/oid_macro.h"
#include "schema/registry_internal.h"

using schema_detail::NameIndex;
using schema_detail::RecordList;

namespace {

// The built-in mark of the numbered output's system selection; registration never sets it.
constexpr std::uint32_t kBuiltinRule = 0x10000;

// Each registered rule stands here exactly once, while the index holds one entry for its OID and
// one per name. Teardown therefore frees records through this list and not through the index.
RecordList<ContentRule, &ContentRule::scr_next> cr_list;
NameIndex<ContentRule> cr_index;

// Frees the pointer arrays but not the classes and types they point to, which belong to their own
// registries. The parsed description is left alone, so a failed cr_add can use this too.
void release_owned(ContentRule *scr) {
  ber_memfree(scr->scr_auxiliaries);
  ber_memfree(scr->scr_required);
  ber_memfree(scr->scr_allowed);
  ber_memfree(scr->scr_precluded);
  ber_memfree(scr->scr_oid_text);
}

// The arrays go first, because ldap_contentrule_free also releases the block that holds their
// pointers.
void cr_free(ContentRule *scr) {
  release_owned(scr);
  ldap_contentrule_free(scr);
}

int cr_add_auxiliaries(ContentRule *scr, int *ops, const char **err) {
  char **texts = scr->cr_oc_oids_aux;
  if (texts == nullptr) return 0;
  int count = 0;
  while (texts[count] != nullptr) ++count;
  // The extra zeroed slot ends the array: two AUX texts give three slots, the last NULL. After a
  // failure partway the rest is still NULL, and cr_add releases the array.
  scr->scr_auxiliaries = static_cast<ObjectClass **>(ber_memcalloc(count + 1, sizeof(ObjectClass *)));
  if (scr->scr_auxiliaries == nullptr) return VDS_SCHERR_OUTOFMEM;
  for (int i = 0; i < count; ++i) {
    ObjectClass *oc = oc_find(texts[i]);
    if (oc == nullptr) {
      *err = texts[i];
      return VDS_SCHERR_CLASS_NOT_FOUND;
    }
    // Operational classes are only counted here; cr_add decides whether the count matters.
    // extensibleObject is exempt, so a configured rule may list it.
    if ((oc->soc_flags & VDS_OC_OPERATIONAL) != 0 && oc != vds_schema.si_oc_extensibleObject) ++*ops;
    if (oc->oc_kind != LDAP_SCHEMA_AUXILIARY) {
      *err = texts[i];
      return VDS_SCHERR_CR_BAD_AUX;
    }
    scr->scr_auxiliaries[i] = oc;
  }
  return 0;
}

// Resolves a list of type texts into *list; a type already in one of the lists of taken
// (NULL-terminated) is a duplicate, so is one listed twice.
int cr_create_types(AttributeType ***list, char **texts, AttributeType ***const *taken, int *ops,
                    const char **err) {
  if (texts == nullptr) return 0;
  for (char **t = texts; *t != nullptr; ++t) {
    AttributeType *at = schema_detail::find_listed_type(*t, ops);
    if (at == nullptr) {
      *err = *t;
      return VDS_SCHERR_ATTR_NOT_FOUND;
    }
    // The lists are reached through their addresses because at_append_to_list may move the array
    // while this loop runs. A list still NULL simply holds no match. As the list being filled is
    // itself in taken, NOT x x fails on the second x, and MAY x fails after MUST x.
    for (AttributeType ***const *other = taken; *other != nullptr; ++other) {
      if (at_find_in_list(at, **other) >= 0) {
        *err = *t;
        return VDS_SCHERR_CR_BAD_AT;
      }
    }
    if (at_append_to_list(at, list) != 0) return VDS_SCHERR_OUTOFMEM;
  }
  return 0;
}

void cr_unindex(ContentRule *scr) {
  auto drop = [scr](const char *name) {
    // The entry is removed only when it leads to this rule, so a name held by another rule keeps
    // its entry.
    if (cr_index.find(name) == scr) ch_free(cr_index.remove(name));
  };
  drop(scr->cr_oid);
  if (scr->cr_names != nullptr) {
    for (char **n = scr->cr_names; *n != nullptr; ++n) drop(*n);
  }
}

int cr_insert(ContentRule *scr, const char **err) {
  // Nothing has been indexed yet when the OID collides, so there is nothing to undo.
  if (cr_index.add(scr->cr_oid, scr) != nullptr) {
    *err = scr->cr_oid;
    return VDS_SCHERR_CR_DUP;
  }
  if (scr->cr_names != nullptr) {
    for (char **n = scr->cr_names; *n != nullptr; ++n) {
      if (cr_index.add(*n, scr) != nullptr) {
        *err = *n;
        // Takes back the OID and the names already added. With names a and b where b belongs to
        // another rule, the OID and a go and b stays.
        cr_unindex(scr);
        return VDS_SCHERR_CR_DUP;
      }
    }
  }
  // Linking comes last, when nothing can fail any more, so the list never holds a record that
  // cr_add then frees.
  cr_list.append(scr);
  return 0;
}

}  // namespace

int cr_add(LDAPContentRule *cr, int user, ContentRule **rscr, const char **err) {
  if (cr->cr_oid == nullptr) return VDS_SCHERR_NO_NAME;
  if (schema_detail::first_bad_descr(cr->cr_names) != nullptr) return VDS_SCHERR_BAD_DESCR;
  char *oid_text = nullptr;
  // Expansion comes before the class lookup and the indexing, which both use the numeric text; the
  // text as written is kept for cr_unparse.
  if (!schema_detail::expand_oid(&cr->cr_oid, &oid_text)) {
    *err = cr->cr_oid;
    return VDS_SCHERR_OIDM;
  }

  auto *scr = static_cast<ContentRule *>(ch_calloc(1, sizeof(ContentRule)));
  // A shallow copy: the strings are shared with cr until registration succeeds, and then belong to
  // the record.
  static_cast<LDAPContentRule &>(*scr) = *cr;
  scr->scr_oid_text = oid_text;

  int ops = 0;
  int code = 0;
  scr->scr_sclass = oc_find(scr->cr_oid);
  if (scr->scr_sclass == nullptr) {
    *err = scr->cr_oid;
    code = VDS_SCHERR_CLASS_NOT_FOUND;
  } else if (scr->scr_sclass->oc_kind != LDAP_SCHEMA_STRUCTURAL) {
    *err = scr->cr_oid;
    code = VDS_SCHERR_CR_BAD_STRUCT;
  } else if ((scr->scr_sclass->soc_flags & VDS_OC_OPERATIONAL) != 0) {
    ++ops;
  }
  if (code == 0) code = cr_add_auxiliaries(scr, &ops, err);
  if (code == 0) {
    // MUST, MAY and NOT are resolved in this order, each checked against itself and the lists
    // before it, so a type can appear in only one of the three.
    AttributeType ***const taken[] = {&scr->scr_required, nullptr};
    code = cr_create_types(&scr->scr_required, scr->cr_at_oids_must, taken, &ops, err);
  }
  if (code == 0) {
    AttributeType ***const taken[] = {&scr->scr_required, &scr->scr_allowed, nullptr};
    code = cr_create_types(&scr->scr_allowed, scr->cr_at_oids_may, taken, &ops, err);
  }
  if (code == 0) {
    AttributeType ***const taken[] = {&scr->scr_required, &scr->scr_allowed, &scr->scr_precluded,
                                      nullptr};
    code = cr_create_types(&scr->scr_precluded, scr->cr_at_oids_not, taken, &ops, err);
  }
  // Configured rules may not touch operational schema: one MUST type whose usage is not
  // userApplications makes ops 1 and refuses the rule, while with user 0 it would pass. Tested
  // after the lists, so an unknown or repeated item is reported first.
  if (code == 0 && user && ops != 0) code = VDS_SCHERR_CR_BAD_AUX;
  if (code == 0) code = cr_insert(scr, err);
  if (code != 0) {
    release_owned(scr);
    // Only the block is freed, since the caller still owns the description's strings, and *err may
    // point into them.
    ch_free(scr);
    return code;
  }
  if (rscr != nullptr) *rscr = scr;
  return 0;
}

ContentRule *cr_bvfind(const struct berval *name) { return cr_index.find(name); }

ContentRule *cr_find(const char *name) { return cr_index.find(name); }

void cr_unparse(BervalArray *out, ContentRule *start, ContentRule *end, int sys) {
  schema_detail::unparse_records(
      out, cr_list.head, &ContentRule::scr_next, start, end, sys,
      [](ContentRule *cr) { return (cr->scr_flags & kBuiltinRule) != 0; },
      [](ContentRule *cr, berval *bv) {
        // A temporary copy that borrows the record's strings, so swapping in the written OID
        // changes nothing registered and needs no release.
        LDAPContentRule written = *cr;
        if (cr->scr_oid_text != nullptr) written.cr_oid = cr->scr_oid_text;
        return ldap_contentrule2bv(&written, bv) != nullptr;
      });
}

int cr_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (ContentRule *cr = cr_list.head; cr != nullptr; cr = cr->scr_next) {
    berval text{0, nullptr};
    if (ldap_contentrule2bv(cr, &text) == nullptr) return -1;
    berval oid{std::strlen(cr->cr_oid), cr->cr_oid};
    const int rc = sink(arg, &text, &oid);
    // Freed before rc is tested, so a refusing sink leaks nothing; a sink must copy any text it
    // wants to keep. The OID is borrowed from the record and is not freed.
    ber_memfree(text.bv_val);
    if (rc != 0) return -1;
  }
  return 0;
}

void cr_destroy(void) {
  // The index is emptied before the records go, so no entry is left leading to a freed rule.
  cr_index.clear();
  while (cr_list.head != nullptr) {
    ContentRule *next = cr_list.head->scr_next;
    cr_free(cr_list.head);
    cr_list.head = next;
  }
  cr_list.reset();
}
