// cn=Databases,cn=Monitor: the frontend and every configured database with its type,
// suffixes, shadow state, overlays and restrictions, one child per overlay; a modify of
// readOnly or restrictedOperation on a numbered database rewrites that database's
// restrictions from the next request on. Also the registrations through which a database or an
// overlay learns its entry's DN.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/monitor/monitor.h"
#include "core/backend_checks.h"
#include "base/log.h"
#include "core/overlay.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/modification.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// One row pairs the text shown in restrictedOperation with a bit of a database's restriction mask.
// Display goes from bit to name and a modify from name to bit, so renaming a row changes both.
struct RestrictionRow {
  const char *name;
  std::uint64_t bit;
};

// The names double as their own normalized form and remove_value matches them byte for byte, so
// they stay in lower case. None may begin with a digit, which find_restriction takes as the sign
// of an extended operation.
constexpr RestrictionRow restricted_ops[] = {
    {"add", VDS_RESTRICT_OP_ADD},           {"bind", VDS_RESTRICT_OP_BIND},
    {"compare", VDS_RESTRICT_OP_COMPARE},   {"delete", VDS_RESTRICT_OP_DELETE},
    {"extended", VDS_RESTRICT_OP_EXTENDED}, {"modify", VDS_RESTRICT_OP_MODIFY},
    {"rename", VDS_RESTRICT_OP_RENAME},     {"search", VDS_RESTRICT_OP_SEARCH},
};
constexpr RestrictionRow restricted_exops[] = {
    {"1.3.6.1.4.1.1466.20037", VDS_RESTRICT_EXOP_START_TLS},
    {"1.3.6.1.4.1.4203.1.11.1", VDS_RESTRICT_EXOP_MODIFY_PASSWD},
    {"1.3.6.1.4.1.4203.1.11.3", VDS_RESTRICT_EXOP_WHOAMI},
    {"1.3.6.1.1.8", VDS_RESTRICT_EXOP_CANCEL},
};
constexpr std::uint64_t kWrites = VDS_RESTRICT_OP_WRITES;  // add, delete, modify, rename
// check_and_apply refuses a mask that has any of these bits together with
// VDS_RESTRICT_OP_EXTENDED: extended operations are restricted as a whole or one by one.
constexpr std::uint64_t kSpecificExops = 0xff00;

template <class Fn>
void each_row(Fn fn) {
  for (const RestrictionRow &row : restricted_ops) fn(row);
  for (const RestrictionRow &row : restricted_exops) fn(row);
}

// readOnly shows whether every write is refused, the same rule at open and after a modify.
bool is_read_only(std::uint64_t mask) { return (mask & kWrites) == kWrites; }

void add_text(Entry *e, AttributeDescription *ad, const std::string &text) {
  berval v{text.size(), const_cast<char *>(text.data())};
  attr_merge_normalize_one(e, ad, &v, nullptr);
}

// Merges the text as both value and normalized form, without the normalizer. That suits text
// already in normal form, such as the names in the two tables.
void add_same(Entry *e, AttributeDescription *ad, const char *text) {
  berval v{std::strlen(text), const_cast<char *>(text)};
  attr_merge_one(e, ad, &v, &v);
}

int init_readOnly(MonitorInfo *mi, Entry *e, std::uint64_t restrictions) {
  berval v = is_read_only(restrictions) ? berval BER_BVC("TRUE") : berval BER_BVC("FALSE");
  return attr_merge_one(e, mi->mon_ad_readOnly, &v, nullptr);
}

// Merges one value per set bit that has a row; after a failure the remaining rows are skipped and
// that code is returned. A mask of zero leaves the entry without the attribute.
int init_restrictedOperation(MonitorInfo *mi, Entry *e, std::uint64_t restrictions) {
  int rc = 0;
  each_row([&](const RestrictionRow &row) {
    if (rc == 0 && (restrictions & row.bit) != 0) {
      berval v{std::strlen(row.name), const_cast<char *>(row.name)};
      rc = attr_merge_one(e, mi->mon_ad_restrictedOperation, &v, &v);
    }
  });
  return rc;
}

// With overlays on a database, be_info is the overlay stack and the type beneath it sits in
// os_orig_type. database_init_one needs that inner type for monitoredInfo and for the link to its
// backend.
BackendType *underlying_type(BackendDB *be) {
  if (overlay_is_over(be)) return static_cast<OverlayStack *>(be->be_info)->os_orig_type;
  return be->be_info;
}

// The position of the overlay type in the registered list (by name pointer), or -1.
int overlay_position(const char *type) {
  // Positions start at 0, so the third registered overlay gives 2. An equal name at another
  // address does not match: an instance must carry the very pointer of its registered type.
  int n = 0;
  for (OverlayInstance *on = overlay_next(nullptr); on != nullptr; on = overlay_next(on), ++n)
    if (on->bi_type == type) return n;
  return -1;
}

// A monitor database lists its suffixes as monitorContext, another one as namingContexts, and one
// without a suffix adds nothing. A container, when given, collects the same values; overlay
// entries pass null because their database has already added them there.
void add_contexts(Entry *e, BackendDB *be, Entry *container) {
  if ((be->be_info->bi_flags & VDS_BFLAG_MONITOR) != 0) {
    attr_merge(e, vds_schema.si_ad_monitorContext, be->be_suffix, be->be_nsuffix);
    if (container != nullptr)
      attr_merge(container, vds_schema.si_ad_monitorContext, be->be_suffix, be->be_nsuffix);
  } else if (be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr) {
    // The values keep the spelling of be_suffix. register_database_and_overlay compares these
    // bytes with be_suffix to find a database's entry, so a changed spelling would make it add a
    // second one.
    attr_merge(e, vds_schema.si_ad_namingContexts, be->be_suffix, nullptr);
    if (container != nullptr)
      attr_merge(container, vds_schema.si_ad_namingContexts, be->be_suffix, nullptr);
  }
}

// Returns -1 when the database has no stack or the instance is not in it. Failing to build or
// cache the entry is logged and gives 0; tail then has not moved, so the next overlay takes that
// place.
int overlay_init_one(MonitorInfo *mi, BackendDB *be, MonitorSubsystem *ms_database,
                     MonitorSubsystem *ms_overlay, OverlayInstance *on, Entry *e_database,
                     Entry ***tail) {
  if (!overlay_is_over(be)) return -1;
  // The entry is numbered by its place in this stack, its seeAlso by the place in the registered
  // list. An overlay first here but third among the registered ones is "cn=Overlay 0" and points
  // to "cn=Overlay 2" below the Overlays container.
  int pos = 0;
  OverlayInstance *it = static_cast<OverlayStack *>(be->be_info)->os_first;
  for (; it != nullptr && it != on; it = it->ov_next) ++pos;
  if (it == nullptr) return -1;

  const std::string rdn = "cn=Overlay " + std::to_string(pos);
  berval r{rdn.size(), const_cast<char *>(rdn.data())};
  Entry *e = monitor_back_entry_stub(&e_database->e_name, &e_database->e_nname, &r,
                                     mi->mon_oc_monitoredObject, nullptr, nullptr);
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_overlay_init_one: unable to create entry \"%s,%s\"\n",
            rdn.c_str(), e_database->e_name.bv_val);
    return 0;
  }
  add_text(e, mi->mon_ad_monitoredInfo, on->bi_type);
  add_text(e, vds_schema.si_ad_seeAlso,
           "cn=Overlay " + std::to_string(overlay_position(on->bi_type)) + "," +
               ms_overlay->ms_dn.bv_val);
  add_contexts(e, be, nullptr);
  MonitorEntryPrivate *mp = monitor_back_entrypriv_create();
  mp->mep_subsys = ms_database;
  mp->mep_flags = ms_database->ms_flags | MONITOR_FLAG_SUB;
  e->e_private = mp;
  // The entry joins the chain after the cache has taken it. On failure nothing in the chain points
  // to it, so the mutex, the private record and the entry are released here, in that order.
  if (monitor_cache_add(mi, e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_overlay_init_one: unable to add entry \"%s,%s\"\n",
            rdn.c_str(), e_database->e_name.bv_val);
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
    ch_free(mp);
    e->e_private = nullptr;
    entry_free(e);
    return 0;
  }
  **tail = e;
  *tail = &mp->mep_next;
  return 0;
}

// Builds and caches the entry of one database, then its overlay children, and links it last. On
// success tail has moved to the new entry's mep_next, so the next call appends behind it; on -1
// tail has not moved.
int database_init_one(MonitorInfo *mi, BackendDB *be, MonitorSubsystem *ms,
                      MonitorSubsystem *ms_backend, MonitorSubsystem *ms_overlay,
                      const std::string &rdn, Entry *container, Entry ***tail) {
  berval r{rdn.size(), const_cast<char *>(rdn.data())};
  Entry *e = monitor_back_entry_stub(&ms->ms_dn, &ms->ms_ndn, &r, mi->mon_oc_monitoredObject,
                                     nullptr, nullptr);
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_database_init_one: unable to create entry \"%s,%s\"\n",
            rdn.c_str(), ms->ms_ndn.bv_val);
    return -1;
  }
  BackendType *bi = underlying_type(be);
  add_text(e, mi->mon_ad_monitoredInfo, bi->bi_type);
  add_text(e, mi->mon_ad_monitorIsShadow,
           (be->be_flags & VDS_DBFLAG_SHADOW) != 0 ? "TRUE" : "FALSE");
  // A missing suffix is logged but the entry is still built. Adding 3 skips "cn=", so "cn=Database
  // 2" is reported as "Database 2".
  if ((be->be_info->bi_flags & VDS_BFLAG_MONITOR) == 0 &&
      (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr))
    vds_log(VDS_LOG_ANY, "monitor_subsys_database_init_one: missing suffix for %s\n",
            rdn.c_str() + 3);
  add_contexts(e, be, container);
  if ((be->be_info->bi_flags & VDS_BFLAG_MONITOR) == 0 &&
      (be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0 && be->be_nsuffix != nullptr) {
    BackendDB *sup = select_backend(&be->be_nsuffix[0], 1);
    if (sup != nullptr)
      attr_merge(e, mi->mon_ad_monitorSuperiorDN, sup->be_suffix, sup->be_nsuffix);
    else
      vds_log(VDS_LOG_ANY, "monitor_subsys_database_init: unable to get superior for %s\n",
              be->be_suffix[0].bv_val);
  }
  // One load feeds both attributes, so they agree with each other even if the mask changes while
  // the entry is being built.
  const std::uint64_t restrictions = be_restrictions_load(be);
  init_readOnly(mi, e, restrictions);
  init_restrictedOperation(mi, e, restrictions);
  if ((be->be_flags & VDS_DBFLAG_SHADOW) != 0 && be->be_update_refs != nullptr)
    attr_merge_normalize(e, mi->mon_ad_monitorUpdateRef, be->be_update_refs, nullptr);
  if (overlay_is_over(be)) {
    auto *os = static_cast<OverlayStack *>(be->be_info);
    for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) {
      bool repeated = false;
      for (OverlayInstance *before = os->os_first; before != on; before = before->ov_next)
        repeated = repeated || std::strcmp(before->bi_type, on->bi_type) == 0;
      if (repeated) break;
      add_text(e, mi->mon_ad_monitorOverlay, on->bi_type);
      add_text(e, vds_schema.si_ad_seeAlso,
               "cn=Overlay " + std::to_string(overlay_position(on->bi_type)) + "," +
                   ms_overlay->ms_dn.bv_val);
    }
  }
  // The link uses the type's place in the registered list, counted from 0: the third type gives
  // "cn=Backend 2". The search ends at the first match.
  int n = 0;
  for (BackendType *t = backendInfo.bil_first; t != nullptr; t = t->bi_next, ++n) {
    if (t->bi_type != bi->bi_type) continue;
    add_text(e, vds_schema.si_ad_seeAlso,
             "cn=Backend " + std::to_string(n) + "," + ms_backend->ms_dn.bv_val);
    break;
  }

  MonitorEntryPrivate *mp = monitor_back_entrypriv_create();
  mp->mep_subsys = ms;
  mp->mep_flags = ms->ms_flags | MONITOR_FLAG_SUB;
  e->e_private = mp;
  if (monitor_cache_add(mi, e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_database_init_one: unable to add entry \"%s,%s\"\n",
            rdn.c_str(), ms->ms_ndn.bv_val);
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
    ch_free(mp);
    e->e_private = nullptr;
    entry_free(e);
    return -1;
  }
  // Children are built once the cache has accepted their parent, in stack order. Their results are
  // not examined, so an overlay without an entry does not fail the database.
  if (overlay_is_over(be)) {
    Entry **ov_tail = &mp->mep_children;
    for (OverlayInstance *on = static_cast<OverlayStack *>(be->be_info)->os_first; on != nullptr;
         on = on->ov_next)
      overlay_init_one(mi, be, ms, ms_overlay, on, e, &ov_tail);
  }
  **tail = e;
  *tail = &mp->mep_next;
  return 0;
}

struct Subsystems {
  MonitorSubsystem *backends, *databases, *overlays;
};

bool find_subsystems(const char *who, Subsystems *s) {
  const struct {
    const char *name;
    MonitorSubsystem **slot;
  } rows[] = {{"Backends", &s->backends}, {"Databases", &s->databases},
              {"Overlays", &s->overlays}};
  for (const auto &row : rows) {
    *row.slot = monitor_back_get_subsys(row.name);
    if (*row.slot == nullptr) {
      vds_log(VDS_LOG_ANY, "%s: unable to get \"%s\" subsystem\n", who, row.name);
      return false;
    }
  }
  return true;
}

// ---- Modify ------------------------------------------------------------------------------------

const RestrictionRow *find_restriction(const berval &v) {
  // The first character picks the table: "1.3.6.1.1.8" is sought among the OIDs and "Add" among
  // the operations. An empty value goes to the operations and matches nothing.
  const bool exop = v.bv_len > 0 && std::isdigit(static_cast<unsigned char>(v.bv_val[0]));
  const RestrictionRow *begin = exop ? std::begin(restricted_exops) : std::begin(restricted_ops);
  const RestrictionRow *end = exop ? std::end(restricted_exops) : std::end(restricted_ops);
  for (const RestrictionRow *row = begin; row != end; ++row)
    if (std::strlen(row->name) == v.bv_len && strncasecmp(row->name, v.bv_val, v.bv_len) == 0)
      return row;
  return nullptr;
}

// The bits the values name: 0, 21 for a name in neither table, 80 for a bit already in the
// mask given or named twice.
int value_mask(BervalArray values, std::uint64_t mask, std::uint64_t *result) {
  for (berval *v = values; v != nullptr && v->bv_val != nullptr; ++v) {
    const RestrictionRow *row = find_restriction(*v);
    if (row == nullptr) return LDAP_INVALID_SYNTAX;
    // The caller decides what counts as a clash: an add passes the current mask, a delete its
    // complement. With add and bind set, deleting search finds its bit in the complement and stops
    // here.
    if (((*result | mask) & row->bit) != 0) return LDAP_OTHER;
    *result |= row->bit;
    mask |= row->bit;
  }
  return LDAP_SUCCESS;
}

// The result of a modify, worked out before the database's mask is written. current starts as the
// stored mask and follows each modification; a step that puts a bit into added or removed takes it
// out of the other, so the two do not overlap.
struct ModifyState {
  std::uint64_t current, added = 0, removed = 0;
  // The number of readOnly values at this point of the list. It starts at 1, the value
  // init_readOnly gave the entry, and must be at least 1 at the end.
  int readonly_values = 1;
  const char *text = nullptr;
};

int modify_readonly(Modification *mod, ModifyState *st) {
  int value = -1;  // 1 TRUE, 0 FALSE
  if (mod->sml_values != nullptr && mod->sml_values[0].bv_val != nullptr) {
    if (mod->sml_values[1].bv_val != nullptr) {
      st->text = "attempting to modify multiple values of single-valued attribute";
      return LDAP_CONSTRAINT_VIOLATION;
    }
    const berval &v = mod->sml_values[0];
    if (v.bv_len == 4 && std::memcmp(v.bv_val, "TRUE", 4) == 0) value = 1;
    else if (v.bv_len == 5 && std::memcmp(v.bv_val, "FALSE", 5) == 0) value = 0;
    else return LDAP_INVALID_SYNTAX;
  }
  auto add = [&]() {
    if (st->readonly_values > 0) return LDAP_CONSTRAINT_VIOLATION;
    ++st->readonly_values;
    if (value == 1) {
      // added takes just the bits not yet set: if add is already restricted, TRUE puts delete,
      // modify and rename into it.
      st->added |= kWrites & ~st->current;
      st->current |= kWrites;
      st->removed &= ~kWrites;
    } else if (value == 0) {
      // FALSE lifts whatever write bits are set, even if they were not all four. From add and
      // search, add goes to removed and search remains current.
      st->removed |= kWrites & st->current;
      st->current &= ~kWrites;
      st->added &= ~kWrites;
    }
    return LDAP_SUCCESS;
  };
  switch (mod->sml_op) {
    case LDAP_MOD_ADD:
      return add();
    case LDAP_MOD_DELETE:
      // A delete changes the count and leaves the masks to a later add. If it names a value, that
      // must be the one the current mask gives; deleting TRUE while just add is restricted finds
      // no such attribute.
      if (st->readonly_values < 1) return LDAP_CONSTRAINT_VIOLATION;
      --st->readonly_values;
      if ((value == 0 && is_read_only(st->current)) || (value == 1 && !is_read_only(st->current)))
        return LDAP_NO_SUCH_ATTRIBUTE;
      return LDAP_SUCCESS;
    case LDAP_MOD_REPLACE:
      st->readonly_values = 0;
      return add();
    default:
      return LDAP_OTHER;
  }
}

int modify_restricted(Modification *mod, ModifyState *st) {
  std::uint64_t mine = 0;
  auto drop_all = [&]() {
    st->removed = st->current;
    st->current = 0;
    st->added = 0;
  };
  auto add = [&]() {
    const int rc = value_mask(mod->sml_values, st->current, &mine);
    if (rc == LDAP_OTHER) return LDAP_TYPE_OR_VALUE_EXISTS;
    if (rc != LDAP_SUCCESS) return rc;
    st->added |= mine;
    st->current |= mine;
    st->removed &= ~mine;
    return LDAP_SUCCESS;
  };
  switch (mod->sml_op) {
    case LDAP_MOD_DELETE: {
      if (mod->sml_values == nullptr) {
        drop_all();
        return LDAP_SUCCESS;
      }
      // Passing the complement makes a restriction that is not set look like a clash, which is
      // then reported as a missing value. A name given twice ends the same way.
      const int rc = value_mask(mod->sml_values, ~st->current, &mine);
      if (rc == LDAP_OTHER) return LDAP_NO_SUCH_ATTRIBUTE;
      if (rc != LDAP_SUCCESS) return rc;
      st->removed |= mine;
      st->added &= ~mine;
      st->current &= ~mine;
      return LDAP_SUCCESS;
    }
    case LDAP_MOD_REPLACE:
      // The current mask is emptied first because the add step refuses a value that is already in
      // it.
      drop_all();
      return mod->sml_values != nullptr ? add() : LDAP_SUCCESS;
    case LDAP_MOD_ADD:
      return add();
    default:
      return LDAP_OTHER;
  }
}

// Removes the value of the attribute whose normalized form is the text.
void remove_value(Attribute *a, const char *text) {
  const std::size_t len = std::strlen(text);
  for (unsigned i = 0; i < a->a_numvals; ++i) {
    if (a->a_nvals[i].bv_len != len || std::memcmp(a->a_nvals[i].bv_val, text, len) != 0)
      continue;
    // Both kinds of value may share one array. Handling it twice would free the same string twice
    // and shift the rest by two places.
    const bool apart = a->a_nvals != a->a_vals;
    ber_memfree(a->a_vals[i].bv_val);
    if (apart) ber_memfree(a->a_nvals[i].bv_val);
    // The shift includes the slot behind the last value, so the terminator moves down too. With
    // three values and the second removed, slot 1 takes slot 2 and slot 2 takes slot 3.
    for (unsigned j = i; j < a->a_numvals; ++j) {
      a->a_vals[j] = a->a_vals[j + 1];
      if (apart) a->a_nvals[j] = a->a_nvals[j + 1];
    }
    --a->a_numvals;
    return;
  }
}

// The changed entry and database once every modification passed.
int apply_masks(MonitorInfo *mi, BackendDB *be, Entry *e, ModifyState *st) {
  Attribute *ro = attr_find(e->e_attrs, mi->mon_ad_readOnly);
  if (ro == nullptr) return LDAP_OTHER;
  // The value follows from the final mask, whichever attribute was changed. If add is restricted
  // and the request adds delete, modify and rename to restrictedOperation, readOnly turns TRUE
  // without being named.
  berval want = is_read_only(st->current) ? berval BER_BVC("TRUE") : berval BER_BVC("FALSE");
  if (ro->a_vals[0].bv_len != want.bv_len ||
      std::memcmp(ro->a_vals[0].bv_val, want.bv_val, want.bv_len) != 0) {
    attr_delete(&e->e_attrs, mi->mon_ad_readOnly);
    if (attr_merge_one(e, mi->mon_ad_readOnly, &want, nullptr) != 0) {
      be_restrictions_store(be, st->current);
      return LDAP_OTHER;
    }
  }
  if (st->removed != 0) {
    // The database still holds its old mask here, so equality means that all its restrictions go
    // and the attribute can be dropped whole. Storing the new mask before this test would break
    // it.
    if (st->removed == be_restrictions_load(be)) {
      attr_delete(&e->e_attrs, mi->mon_ad_restrictedOperation);
    } else {
      Attribute *a = attr_find(e->e_attrs, mi->mon_ad_restrictedOperation);
      if (a == nullptr) return LDAP_OTHER;
      each_row([&](const RestrictionRow &row) {
        if ((st->removed & row.bit) != 0) remove_value(a, row.name);
      });
      if (a->a_numvals == 0) attr_delete(&e->e_attrs, mi->mon_ad_restrictedOperation);
    }
  }
  if (st->added != 0)
    each_row([&](const RestrictionRow &row) {
      if ((st->added & row.bit) != 0) add_same(e, mi->mon_ad_restrictedOperation, row.name);
    });
  be_restrictions_store(be, st->current);
  return LDAP_SUCCESS;
}

// Runs the list in order and stops at the first error; rules about the final state are checked
// after the loop. The entry must carry a copy of its attributes, since they are edited in place
// and the caller undoes a failure by restoring the old list.
int check_and_apply(Operation *op, MonitorInfo *mi, BackendDB *be, Entry *e, ModifyState *st) {
  for (Modification *mod = op->orr_modlist; mod != nullptr; mod = mod->sml_link) {
    int rc;
    if (mod->sml_desc == mi->mon_ad_readOnly) {
      rc = modify_readonly(mod, st);
    } else if (mod->sml_desc == mi->mon_ad_restrictedOperation) {
      rc = modify_restricted(mod, st);
    } else if (mod->sml_desc->ad_type->at_usage == 0) {
      rc = LDAP_UNWILLING_TO_PERFORM;
    } else {
      attr_delete(&e->e_attrs, mod->sml_desc);
      rc = attr_merge(e, mod->sml_desc, mod->sml_values, mod->sml_nvalues) == 0 ? LDAP_SUCCESS
                                                                                : LDAP_OTHER;
    }
    if (rc != LDAP_SUCCESS) return rc;
  }
  // Checked after the loop so that a delete followed by an add passes: the count goes from 1 to 0
  // and back to 1. A lone delete ends at 0 and is refused.
  if (st->readonly_values < 1) return LDAP_CONSTRAINT_VIOLATION;
  if ((st->current & VDS_RESTRICT_OP_EXTENDED) != 0 && (st->current & kSpecificExops) != 0)
    return LDAP_CONSTRAINT_VIOLATION;
  if ((st->added & st->removed) != 0) return LDAP_OTHER;
  return apply_masks(mi, be, e, st);
}

int monitor_subsys_database_modify(Operation *op, Reply *rs, Entry *e) {
  MonitorInfo *mi = &monitor_db_info;
  int n = -1;
  // Takes the character after the number, which must be the comma ending the RDN. "cn=database
  // 1,cn=databases,cn=monitor" gives 1 and a comma; an overlay's DN starts with "cn=overlay",
  // yields no number and is refused as well.
  char rest = 0;
  // The container and cn=Frontend hold nothing a modify could change: refused, not ignored.
  if (std::sscanf(e->e_nname.bv_val, "cn=database %d%c", &n, &rest) != 2 || rest != ',')
    return LDAP_UNWILLING_TO_PERFORM;
  if (n < 0 || n >= nBackendDB) {
    rs->sr_text = "invalid database index";
    return LDAP_NO_SUCH_OBJECT;
  }
  // Index 0 is the first database of the list, the same numbering that
  // monitor_subsys_database_init uses for the entry names.
  BackendDB *be = backendDB.bdl_first;
  for (int i = 0; i < n && be != nullptr; ++i) be = be->be_next;
  if (be == nullptr) {
    rs->sr_text = "invalid database index";
    return LDAP_NO_SUCH_OBJECT;
  }
  if ((be->be_info->bi_flags & VDS_BFLAG_MONITOR) != 0) {
    rs->sr_text = "no modifications allowed to monitor database entry";
    return LDAP_UNWILLING_TO_PERFORM;
  }

  // The old attributes are kept until the outcome is known. Success frees them and keeps the
  // edited copy; failure frees the copy and puts them back, so the entry shows nothing of a
  // refused request.
  Attribute *saved = e->e_attrs;
  e->e_attrs = attrs_dup(saved);
  ModifyState st{be_restrictions_load(be)};
  const int rc = check_and_apply(op, mi, be, e, &st);
  if (rc == LDAP_SUCCESS) {
    attrs_free(saved);
    return RESULT_CONTINUE;
  }
  attrs_free(e->e_attrs);
  e->e_attrs = saved;
  rs->sr_text = st.text;
  return rc;
}

}  // namespace

// Runs when the backend opens, after build_subsystem_entries has set the DN of each listed
// subsystem. The links into Overlays need that DN although Overlays is opened later than
// Databases.
int monitor_subsys_database_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_modify = monitor_subsys_database_modify;
  Subsystems s{};
  if (!find_subsystems("monitor_subsys_database_init", &s)) return -1;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_database_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  Entry *container = children.container();
  const std::uint64_t fe = be_restrictions_load(frontendDB);
  init_readOnly(mi, container, fe);
  init_restrictedOperation(mi, container, fe);
  // The frontend becomes the first child and the databases follow in list order.
  // register_database_and_overlay relies on this when it counts children to number a new entry.
  Entry **tail = &static_cast<MonitorEntryPrivate *>(container->e_private)->mep_children;
  if (int rc = database_init_one(mi, frontendDB, ms, s.backends, s.overlays, "cn=Frontend",
                                 container, &tail);
      rc != 0)
    return rc;
  int n = 0;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next, ++n) {
    if (int rc = database_init_one(mi, be, ms, s.backends, s.overlays,
                                   "cn=Database " + std::to_string(n), container, &tail);
        rc != 0)
      return rc;
  }
  return 0;
}

namespace {

int register_database_and_overlay(BackendDB *be, OverlayInstance *on, berval *ndn_out) {
  BER_ASSERT(monitor_back_is_configured());
  // Before the subsystems are open there is no tree to search, so the request is queued;
  // replay_queue later repeats it with the queued arguments.
  if (!monitor_subsys_is_opened())
    return on != nullptr ? monitor_back_register_overlay_limbo(be, on, ndn_out)
                         : monitor_back_register_database_limbo(be, ndn_out);
  MonitorInfo *mi = &monitor_db_info;
  Subsystems s{};
  if (!find_subsystems("monitor_back_register_database", &s)) return -1;
  Entry *container = nullptr;
  if (monitor_cache_get(mi, &s.databases->ms_ndn, &container) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_database_init: unable to get entry \"%s\"\n",
            s.databases->ms_ndn.bv_val);
    return -1;
  }
  be = be->be_self;
  int rc = 0;
  Entry *found = nullptr;
  // Starts at -1 because the first child is the frontend, which takes no number. With Frontend,
  // Database 0 and Database 1 it ends at 2, the number of the next entry.
  int count = -1;
  Entry **tail = &static_cast<MonitorEntryPrivate *>(container->e_private)->mep_children;
  for (; *tail != nullptr; tail = &static_cast<MonitorEntryPrivate *>((*tail)->e_private)->mep_next) {
    ++count;
    Attribute *nc = attr_find((*tail)->e_attrs, vds_schema.si_ad_namingContexts);
    for (unsigned i = 0; nc != nullptr && i < nc->a_numvals && found == nullptr; ++i)
      for (berval *sfx = be->be_suffix; sfx != nullptr && sfx->bv_val != nullptr; ++sfx)
        if (sfx->bv_len == nc->a_vals[i].bv_len &&
            std::memcmp(sfx->bv_val, nc->a_vals[i].bv_val, sfx->bv_len) == 0)
          found = *tail;
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    // After the loop tail points at the empty link where a new entry goes. database_init_one moves
    // tail past that entry, so the link is remembered to read the entry back.
    Entry **at = tail;
    rc = database_init_one(mi, be, s.databases, s.backends, s.overlays,
                           "cn=Database " + std::to_string(count), container, &tail);
    if (rc == 0) found = *at;
  }
  monitor_cache_release(mi, container);
  if (rc != 0 || ndn_out == nullptr || found == nullptr) return rc;
  // The caller receives the entry's own berval, not a copy of its string, so the DN lasts as long
  // as the entry does.
  if (on == nullptr) {
    *ndn_out = found->e_nname;
    return 0;
  }
  for (Entry *child = static_cast<MonitorEntryPrivate *>(found->e_private)->mep_children;
       child != nullptr; child = static_cast<MonitorEntryPrivate *>(child->e_private)->mep_next) {
    Attribute *info = attr_find(child->e_attrs, mi->mon_ad_monitoredInfo);
    if (info != nullptr && std::strcmp(info->a_vals[0].bv_val, on->bi_type) == 0) {
      *ndn_out = child->e_nname;
      break;
    }
  }
  return 0;
}

}  // namespace

int monitor_back_register_database(BackendDB *be, berval *ndn_out) {
  return register_database_and_overlay(be, nullptr, ndn_out);
}

int monitor_back_register_overlay(BackendDB *be, OverlayInstance *on, berval *ndn_out) {
  return register_database_and_overlay(be, on, ndn_out);
}
