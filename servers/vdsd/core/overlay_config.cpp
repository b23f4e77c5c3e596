// Overlay types and their instances on databases: the built-in overlay table, registration with
// its name checks, creation of a database's stack and instances, their order, moves and removal,
// per-database control registration, and the stack's directive walk.
#include <cstring>

#include "base/log.h"
#include "core/controls.h"
#include "core/overlay_stack.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

const OverlayTableRow no_overlays[] = {{nullptr, nullptr}};

}  // namespace

// Filled by the program's life cycle with the built-in overlays; none until then.
const OverlayTableRow *vds_oinfo = no_overlays;

namespace {

// Registered overlay types, the most recent first. Changed only at start-up.
OverlayInstance *overlays = nullptr;

bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// The first former name of the list that equals name, or none.
const char *former_name(const char *const *names, const char *name) {
  for (; names != nullptr && *names != nullptr; ++names)
    if (same(*names, name)) return *names;
  return nullptr;
}

int count_instances(const OverlayStack *os) {
  int n = 0;
  for (const OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) ++n;
  return n;
}

// Removes the instance from the stack's list; false when it is not there.
bool unlink_instance(OverlayStack *os, OverlayInstance *on) {
  for (OverlayInstance **link = &os->os_first; *link != nullptr; link = &(*link)->ov_next) {
    if (*link != on) continue;
    *link = on->ov_next;
    on->ov_next = nullptr;
    return true;
  }
  return false;
}

bool is_global(BackendDB *be) {
  return (frontendDB != nullptr && be->be_info == frontendDB->be_info) ||
         (be->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY) != 0;
}

void count_control(BackendDB *be, int cid) {
  ++be->be_ctrl_flags[cid];
  be->be_ctrl_flags[VDS_CTRL_FLAGS_COPIED] = 1;
}

}  // namespace

OverlayInstance *overlay_find(const char *over_type) {
  BER_ASSERT(over_type != NULL);
  for (OverlayInstance *t = overlays; t != nullptr; t = t->ov_next) {
    if (same(t->bi_type, over_type)) return t;
    if (former_name(t->bi_obsolete_names, over_type) != nullptr) {
      vds_log(VDS_LOG_ANY, "overlay_find(\"%s\"): obsolete name for \"%s\".\n", over_type,
              t->bi_type);
      return t;
    }
  }
  return nullptr;
}

int overlay_init(void) {
  for (const OverlayTableRow *row = vds_oinfo; row->ov_type != nullptr; ++row) {
    const int rc = row->ov_init();
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "%s overlay setup failed, err %d\n", row->ov_type, rc);
      return rc;
    }
  }
  return 0;
}

int overlay_register(OverlayInstance *on) {
  for (OverlayInstance *t = overlays; t != nullptr; t = t->ov_next) {
    if (same(on->bi_type, t->bi_type)) {
      vds_log(VDS_LOG_ANY, "overlay_register(\"%s\"): name already in use.\n", on->bi_type);
      return -1;
    }
    if (const char *name = former_name(on->bi_obsolete_names, t->bi_type)) {
      vds_log(VDS_LOG_ANY,
              "overlay_register(\"%s\"): obsolete name \"%s\" already in use by overlay \"%s\".\n",
              on->bi_type, name, t->bi_type);
      return -1;
    }
    if (former_name(t->bi_obsolete_names, on->bi_type) != nullptr) {
      vds_log(VDS_LOG_ANY,
              "overlay_register(\"%s\"): name already in use as obsolete by overlay \"%s\".\n",
              on->bi_type, t->bi_type);
      return -1;
    }
    for (const char *const *names = on->bi_obsolete_names; names != nullptr && *names != nullptr;
         ++names) {
      if (former_name(t->bi_obsolete_names, *names) != nullptr) {
        vds_log(VDS_LOG_ANY,
                "overlay_register(\"%s\"): obsolete name \"%s\" already in use as obsolete by "
                "overlay \"%s\".\n",
                on->bi_type, *names, t->bi_type);
        return -1;
      }
    }
  }
  on->ov_next = overlays;
  overlays = on;
  return 0;
}

OverlayInstance *overlay_next(OverlayInstance *on) {
  return on == nullptr ? overlays : on->ov_next;
}

int overlay_is_inst(BackendDB *be, const char *name) {
  BER_ASSERT(be != NULL);
  if (!overlay_is_over(be)) return 0;
  for (OverlayInstance *on = overlay_stack_of(be)->os_first; on != nullptr; on = on->ov_next)
    if (same(on->bi_type, name)) return 1;
  return 0;
}

int overlay_config(BackendDB *be, const char *name, int idx, OverlayInstance **res,
                   SetupReply *cr) {
  if (res != nullptr) *res = nullptr;
  OverlayInstance *type = overlay_find(name);
  if (type == nullptr) {
    vds_log(VDS_LOG_ANY, "overlay \"%s\" not found\n", name);
    return 1;
  }

  OverlayStack *os;
  if (overlay_is_over(be)) {
    os = overlay_stack_of(be);
    // A single-instance overlay type is put on a database once.
    if (((type->bi_flags | os->bi_flags) & VDS_OVFLAG_SINGLE) != 0 &&
        overlay_is_inst(be, type->bi_type)) {
      vds_log(VDS_LOG_ANY, "overlay_config(): overlay \"%s\" already in list\n", type->bi_type);
      return 1;
    }
  } else {
    const bool global = is_global(be);
    if (global && (type->bi_flags & VDS_OVFLAG_DBONLY) != 0) {
      vds_log(VDS_LOG_ANY, "overlay_config(): overlay \"%s\" cannot be global.\n", type->bi_type);
      return 1;
    }
    if (!global && (type->bi_flags & VDS_OVFLAG_GLOBALONLY) != 0) {
      vds_log(VDS_LOG_ANY, "overlay_config(): overlay \"%s\" can only be global.\n", type->bi_type);
      return 1;
    }
    os = static_cast<OverlayStack *>(ch_calloc(1, sizeof(OverlayStack)));
    static_cast<BackendType &>(*os) = *be->be_info;
    os->os_orig_type = be->be_info;
    os->os_orig_db = be;
    os->os_first = nullptr;
    overlay_stack_install(os);
    if (global) be->be_flags |= VDS_DBFLAG_GLOBAL_OVERLAY;
    be->be_info = os;
  }

  auto *on = static_cast<OverlayInstance *>(ch_calloc(1, sizeof(OverlayInstance)));
  *on = *type;
  on->ov_stack = os;
  if (idx < 0 || idx >= count_instances(os)) idx = -1;
  overlay_insert(be, on, idx);

  if (on->bi_db_init != nullptr) {
    be->be_info = on;
    const int rc = on->bi_db_init(be, cr);
    be->be_info = os;
    if (rc != 0) {
      unlink_instance(os, on);
      ch_free(on);
      return rc;
    }
  }
  if (res != nullptr) *res = on;
  return 0;
}

void overlay_insert(BackendDB *be, OverlayInstance *on, int idx) {
  BER_ASSERT(overlay_is_over(be));
  OverlayStack *os = overlay_stack_of(be);
  OverlayInstance **link = &os->os_first;
  if (idx >= 0) {
    // Index 0 is called last; the list is in calling order.
    const int n = count_instances(os);
    const int position = idx > n ? 0 : n - idx;
    for (int i = 0; i < position; ++i) link = &(*link)->ov_next;
  }
  on->ov_next = *link;
  *link = on;
}

void overlay_move(BackendDB *be, OverlayInstance *on, int idx) {
  unlink_instance(overlay_stack_of(be), on);
  overlay_insert(be, on, idx);
}

void overlay_destroy_one(BackendDB *be, OverlayInstance *on) {
  if (!unlink_instance(on->ov_stack, on)) return;
  if (on->bi_db_destroy != nullptr) {
    BackendType *saved = be->be_info;
    be->be_info = on;
    on->bi_db_destroy(be, nullptr);
    be->be_info = saved;
  }
  ch_free(on);
}

int overlay_register_control(BackendDB *be, const char *oid) {
  int cid = 0;
  if (vds_find_control_id(oid, &cid) != LDAP_SUCCESS) return -1;
  if ((be->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY) == 0) {
    count_control(be->be_self, cid);
    return 0;
  }
  bool seen_self = false;
  for (BackendDB *db = backendDB.bdl_first; db != nullptr; db = db->be_next) {
    count_control(db, cid);
    if (db == be->be_self) seen_self = true;
  }
  if (!seen_self) count_control(be->be_self, cid);
  return 0;
}

int over_db_config(BackendDB *be, const char *fname, int lineno, int argc, char **argv) {
  OverlayStack *os = overlay_stack_of(be);
  OverlayInstance *first = os->os_first;
  ConfigOc *saved_ocs = be->be_config_ocs;
  BackendType *orig = os->os_orig_type;

  if (orig->bi_db_config != nullptr) {
    be->be_info = orig;
    be->be_config_ocs = orig->bi_config_ocs;
    const int rc = orig->bi_db_config(be, fname, lineno, argc, argv);
    if (be->be_info != orig) {
      // The directive made a new stack on the database: its instances join this one, in front.
      OverlayStack *fresh = overlay_stack_of(be);
      int i = 0;
      OverlayInstance **last = &fresh->os_first;
      for (OverlayInstance *on = fresh->os_first; on != nullptr; on = on->ov_next, ++i) {
        for (OverlayInstance *old = os->os_first; old != nullptr; old = old->ov_next) {
          if (same(old->bi_type, on->bi_type)) {
            vds_log(
                VDS_LOG_ANY,
                "over_db_config(): warning, freshly added overlay #%d \"%s\" is already in list\n",
                i, on->bi_type);
            break;
          }
        }
        on->ov_stack = os;
        last = &on->ov_next;
      }
      *last = os->os_first;
      os->os_first = fresh->os_first;
      ch_free(fresh);
    }
    be->be_info = os;
    if (rc != CONFIG_UNKNOWN) return rc;
  }

  int rc = CONFIG_UNKNOWN;
  for (OverlayInstance *on = first; on != nullptr && rc == CONFIG_UNKNOWN; on = on->ov_next) {
    if (on->bi_db_config == nullptr) continue;
    be->be_info = on;
    rc = on->bi_db_config(be, fname, lineno, argc, argv);
  }
  be->be_info = os;
  be->be_config_ocs = saved_ocs;
  return rc;
}
