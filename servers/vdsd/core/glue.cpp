// The glue overlay on the server: its registration, declaring and attaching subordinates, the
// glue information's life, the routing of updates, checks, entry fetches and access decisions
// to the glued database that holds the DN, and the opening and closing of glued databases in
// the offline tools.
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend_checks.h"
#include "core/glue_internal.h"
#include "core/operation.h"
#include "core/overlay_stack.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

// Makes a superior and its subordinates answer as one tree by means of an overlay instance on the
// superior. glue_sub_add queues a declaration, and glue_sub_attach finds the superior, configures
// the overlay there if it has none and appends a node to its GlueInfo. For a request,
// with_selected picks a database by DN suffix, points the operation at it and puts everything back
// afterwards. The superior's be_info holds the stack, the glue instance or the type below at
// different moments, and each function depends on finding the right one.
const char glue_type_name[] = "glue";

namespace {

// A declared subordinate waiting for its superior.
struct GluePending {
  GluePending *ga_next;
  BackendDB *ga_be;
};

// Declarations and attachment run only while the configuration is read or changed (the main
// thread, or with the pool paused), so these need no lock.
GluePending *glue_pending = nullptr;  // the most recently declared first
// Set while glue_sub_attach runs. Its overlay_config call leads to glue_db_init, which calls
// glue_sub_attach again if declarations remain; the nested call then returns at once and the outer
// loop carries on.
bool glue_attaching = false;
// Both flags belong to the process and not to a stack, so with several glued superiors only the
// first open and the first close do any work.
bool glue_opened = false;
bool glue_closed = false;

OverlayInstance glue;

const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "(null)";
}

bool has_nsuffix(BackendDB *be) {
  return be->be_nsuffix != nullptr && be->be_nsuffix[0].bv_val != nullptr;
}

OverlayInstance *instance_of(BackendDB *be) { return static_cast<OverlayInstance *>(be->be_info); }

// The argument must be an overlay instance, since the stack is reached through it.
BackendType *type_below(OverlayInstance *on) { return on->ov_stack->os_orig_type; }

// Runs fn with the glued database that holds dn as the operation's database, the superior's
// own record switched to the type below its stack meanwhile; both are put back afterwards.
// fn gets the chosen database and whether it is the superior.
template <class Fn>
int with_selected(Operation *op, berval *dn, Fn fn) {
  BackendDB *b0 = op->o_bd;
  // Saved before the selection, because glue_back_select itself changes be_info when it falls back
  // to the superior.
  BackendType *saved = b0->be_info;
  BackendDB *be = glue_back_select(b0, dn);
  // Needed for the case where a subordinate was chosen and be_info is still the glue instance. The
  // type is taken from saved, since be_info may already have been switched.
  b0->be_info = type_below(static_cast<OverlayInstance *>(saved));
  op->o_bd = be;
  const int rc = fn(be, be == b0);
  op->o_bd = b0;
  b0->be_info = saved;
  return rc;
}

// ---- Routing -----------------------------------------------------------------------------------

int glue_op_func(Operation *op, Reply *rs) {
  return with_selected(op, &op->o_req_ndn, [&](BackendDB *be, bool superior) {
    // The superior's own updates go on through the rest of its stack instead of being called from
    // here.
    if (superior) return RESULT_CONTINUE;
    OperationSlot *slot = nullptr;
    switch (op->o_tag) {
      case LDAP_REQ_DELETE:
        slot = be->be_info->bi_op_delete;
        break;
      case LDAP_REQ_MODIFY:
        slot = be->be_info->bi_op_modify;
        break;
      case LDAP_REQ_ADD:
        slot = be->be_info->bi_op_add;
        break;
      case LDAP_REQ_MODDN:
        slot = be->be_info->bi_op_modrdn;
        break;
      case LDAP_REQ_EXTENDED:
        slot = be->be_info->bi_op_extended;
        break;
      default:
        BER_ASSERT(0);
    }
    // op->o_bd already names the subordinate here, so its handler sees itself as the operation's
    // database.
    return slot != nullptr ? slot(op, rs) : RESULT_BYPASS;
  });
}

int glue_chk_referrals(Operation *op, Reply *rs) {
  return with_selected(op, &op->o_req_ndn, [&](BackendDB *be, bool superior) {
    // A subordinate without this hook is treated like the superior: the check raises no objection.
    if (superior || be->be_info->bi_chk_referrals == nullptr) return RESULT_CONTINUE;
    return be->be_info->bi_chk_referrals(op, rs);
  });
}

int glue_chk_controls(Operation *op, Reply *rs) {
  return with_selected(op, &op->o_req_ndn, [&](BackendDB *be, bool superior) {
    if (superior) return RESULT_CONTINUE;
    int rc = RESULT_CONTINUE;
    if (be->be_info->bi_chk_controls != nullptr) rc = be->be_info->bi_chk_controls(op, rs);
    // The general control checks run against the subordinate, and only if its own hook has not
    // already settled the result.
    if (rc == RESULT_CONTINUE) rc = backend_check_controls(op, rs);
    return rc;
  });
}

int glue_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                      Entry **e) {
  // Unlike the update routing, this serves the superior too, directly through the type below its
  // stack, so no continue result is returned for it.
  return with_selected(op, ndn, [&](BackendDB *be, bool) {
    if (be->be_info->bi_entry_get_rw == nullptr) return LDAP_UNWILLING_TO_PERFORM;
    return be->be_info->bi_entry_get_rw(op, ndn, oc, at, rw, e);
  });
}

int glue_entry_release_rw(Operation *op, Entry *e, int rw) {
  // The entry's own name picks the database, since the entry need not lie at the request DN.
  return with_selected(op, &e->e_nname, [&](BackendDB *be, bool) {
    if (be->be_info->bi_entry_release_rw != nullptr)
      return be->be_info->bi_entry_release_rw(op, e, rw);
    // Without a release hook the entry is freed here, so the caller must not use it afterwards in
    // either case.
    entry_free(e);
    return LDAP_SUCCESS;
  });
}

int glue_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  return with_selected(op, &e->e_nname, [&](BackendDB *be, bool superior) {
    if (superior || be->be_info->bi_access_allowed == nullptr) return RESULT_CONTINUE;
    return be->be_info->bi_access_allowed(op, e, desc, val, access, state, maskp);
  });
}

// The superior's remaining reply hooks see only the replies of its own entries.
int glue_response(Operation *op, Reply *) {
  return with_selected(op, &op->o_req_ndn,
                       [](BackendDB *, bool superior) { return superior ? RESULT_CONTINUE : RESULT_BYPASS; });
}

// Every glued database hears of the abandon; the superior's own abandon follows.
int glue_op_abandon(Operation *op, Reply *rs) {
  // An abandon request names a message and no DN, so with_selected cannot route it and the
  // switching is done by hand.
  BackendDB *b0 = op->o_bd;
  BackendType *saved = b0->be_info;
  GlueInfo *gi = glue_info_of(saved);
  b0->be_info = type_below(static_cast<OverlayInstance *>(saved));
  for (int i = gi->gi_nodes - 1; i >= 0; --i) {
    BackendDB *be = gi->gi_n[i].gn_be;
    BER_ASSERT(be->be_nsuffix != NULL);
    op->o_bd = be;
    if (be->be_info->bi_op_abandon != nullptr) be->be_info->bi_op_abandon(op, rs);
  }
  op->o_bd = b0;
  b0->be_info = saved;
  return RESULT_CONTINUE;
}

// ---- Life cycle --------------------------------------------------------------------------------

int glue_open(BackendType *bi) {
  if (glue_opened) return 0;
  glue_opened = true;
  if ((vdsMode & VDS_TOOL_MODE) == 0) return 0;

  auto *os = static_cast<OverlayStack *>(bi);
  GlueInfo *gi = glue_info_of(glue_tool_inst(bi));
  BackendTypeFunc *own_open = os->os_orig_type->bi_open;
  // Remembers whether a subordinate's type has the same open function as the superior's type; if
  // so, it has already run and must not run again after the loop.
  bool shares_own = false;
  int rc = 0;
  for (int i = 0; i < gi->gi_nodes && rc == 0; ++i) {
    BackendType *type = gi->gi_n[i].gn_be->be_info;
    bool opened = false;
    // Types are told apart by their open function. With three subordinates of one type, the first
    // opens it and the other two find it among the earlier nodes.
    for (int j = 0; j < i; ++j)
      if (gi->gi_n[j].gn_be->be_info->bi_open == type->bi_open) opened = true;
    if (type->bi_open == own_open) shares_own = true;
    if (!opened && type->bi_open != nullptr) rc = type->bi_open(type);
    // A database is started only once its type is open, and the first failure ends the loop.
    if (rc == 0) rc = backend_startup_one(gi->gi_n[i].gn_be, nullptr);
  }
  if (rc == 0 && !shares_own && own_open != nullptr) rc = own_open(os->os_orig_type);
  return rc;
}

int glue_close(BackendType *) {
  if (glue_closed) return 0;
  glue_closed = true;
  if ((vdsMode & VDS_TOOL_MODE) == 0) return 0;
  return backend_shutdown(nullptr);
}

int glue_db_init(BackendDB *be, SetupReply *) {
  OverlayInstance *on = instance_of(be);
  // A glued superior cannot itself be a subordinate; glue_sub_add refuses the same pairing from
  // the other side.
  if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0) {
    vds_log(VDS_LOG_ANY, "glue: backend %s is already subordinate, cannot have glue overlay!\n",
            first_suffix(be));
    return LDAP_OTHER;
  }
  // The parent of the suffix is where the superior's own one-level children are told apart.
  if (!has_nsuffix(be)) {
    vds_log(VDS_LOG_ANY, "glue: backend has no suffix, cannot have glue overlay!\n");
    return LDAP_OTHER;
  }
  auto *gi = static_cast<GlueInfo *>(ch_calloc(1, sizeof(GlueInfo)));
  // Starts with one zeroed slot and a node count of 0; attach_node sizes the array from the count.
  gi->gi_n = static_cast<GlueNode *>(ch_calloc(1, sizeof(GlueNode)));
  dnParent(&be->be_nsuffix[0], &gi->gi_pdn);
  on->bi_private = gi;

  OverlayStack *os = on->ov_stack;
  // These slots are set in the stack and not in the instance, so they replace the open and close
  // of the superior's type as a whole.
  os->bi_open = glue_open;
  os->bi_close = glue_close;
  glue_tool_install(os);

  be->be_flags |= VDS_DBFLAG_GLUE_INSTANCE;
  if (glue_pending != nullptr) {
    // Attaching looks the glue up through the stack, and glue_tool_inst returns null for a bare
    // instance. The instance is put back for the rest of the initialisation.
    be->be_info = os;
    glue_sub_attach(1);
    be->be_info = on;
  }
  return 0;
}

int glue_db_close(BackendDB *be, SetupReply *) {
  instance_of(be)->ov_stack->bi_db_close = nullptr;
  return 0;
}

int glue_db_destroy(BackendDB *be, SetupReply *) {
  OverlayInstance *on = instance_of(be);
  if (GlueInfo *gi = glue_info_of(on)) {
    // Nodes only refer to their databases, so dropping the array leaves those alone. Clearing
    // bi_private makes a second destroy do nothing.
    ch_free(gi->gi_n);
    ch_free(gi);
    on->bi_private = nullptr;
  }
  return 0;
}

void attach_node(BackendDB *superior, BackendDB *sub) {
  OverlayInstance *on = glue_tool_inst(superior->be_info);
  BER_ASSERT(on != NULL);
  GlueInfo *gi = glue_info_of(on);
  // The array may move, so no GlueNode pointer may be kept across an attach.
  gi->gi_n = static_cast<GlueNode *>(ch_realloc(gi->gi_n, (gi->gi_nodes + 1) * sizeof(GlueNode)));
  GlueNode *node = &gi->gi_n[gi->gi_nodes++];
  node->gn_be = sub;
  // Reads the subordinate's first normalized suffix, which find_superior has already required to
  // exist.
  dnParent(&sub->be_nsuffix[0], &node->gn_pdn);
  sub->be_flags |= VDS_DBFLAG_GLUE_LINKED;
}

// The superior of a declared subordinate: the first database after it that is no subordinate
// itself and whose first suffix contains the subordinate's.
BackendDB *find_superior(BackendDB *sub) {
  if (!has_nsuffix(sub)) return nullptr;
  // The scan starts after the subordinate, so a superior listed before it is not found. For
  // ou=a,dc=x followed by dc=y and dc=x, the result is dc=x.
  for (BackendDB *be = sub->be_next; be != nullptr; be = be->be_next) {
    if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0 || !has_nsuffix(be)) continue;
    if (dnIsSuffix(&sub->be_nsuffix[0], &be->be_nsuffix[0])) return be;
  }
  return nullptr;
}

}  // namespace

OverlayInstance *glue_tool_inst(BackendType *bi) {
  if (bi->bi_type != overlay_stack_type) return nullptr;
  for (OverlayInstance *on = static_cast<OverlayStack *>(bi)->os_first; on != nullptr;
       on = on->ov_next)
    if (std::strcmp(on->bi_type, glue_type_name) == 0) return on;
  return nullptr;
}

BackendDB *glue_back_select(BackendDB *be, berval *dn) {
  auto *on = static_cast<OverlayInstance *>(be->be_info);
  GlueInfo *gi = glue_info_of(on);
  // The last node is tried first, which matters for nested suffixes. If ou=b,ou=a,dc=x is declared
  // before ou=a,dc=x, the queue gives up the newer one first, so ou=b becomes the last node and is
  // matched before ou=a.
  for (int i = gi->gi_nodes - 1; i >= 0; --i) {
    BER_ASSERT(gi->gi_n[i].gn_be->be_nsuffix != NULL);
    if (dnIsSuffix(dn, &gi->gi_n[i].gn_be->be_nsuffix[0])) return gi->gi_n[i].gn_be;
  }
  // Callers that need the glue instance again must have saved be_info before the call.
  be->be_info = type_below(on);
  return be;
}

int glue_sub_init(void) {
  // Registered once per process; the record is linked into the registered list.
  if (overlay_find(glue_type_name) == &glue) return 0;
  glue = OverlayInstance{};
  glue.bi_type = glue_type_name;
  glue.bi_db_init = glue_db_init;
  glue.bi_db_close = glue_db_close;
  glue.bi_db_destroy = glue_db_destroy;
  glue.bi_op_search = glue_op_search;
  // One handler serves five slots and tells them apart by o_tag; a further slot given to it needs
  // its own case there, or the assertion is reached.
  glue.bi_op_modify = glue_op_func;
  glue.bi_op_modrdn = glue_op_func;
  glue.bi_op_add = glue_op_func;
  glue.bi_op_delete = glue_op_func;
  glue.bi_op_extended = glue_op_func;
  glue.bi_op_abandon = glue_op_abandon;
  glue.bi_chk_referrals = glue_chk_referrals;
  glue.bi_chk_controls = glue_chk_controls;
  glue.bi_entry_get_rw = glue_entry_get_rw;
  glue.bi_entry_release_rw = glue_entry_release_rw;
  glue.bi_access_allowed = glue_access_allowed;
  glue.ov_response = glue_response;
  return overlay_register(&glue);
}

int glue_sub_add(BackendDB *be, int advert, int online) {
  if (overlay_is_inst(be, glue_type_name)) {
    vds_log(VDS_LOG_ANY, "glue: backend %s already has glue overlay, cannot be a subordinate!\n",
            first_suffix(be));
    return LDAP_OTHER;
  }
  // Flagged before any attach, because find_superior passes over flagged databases and so never
  // picks a subordinate as a superior.
  be->be_flags |= VDS_DBFLAG_GLUE_SUBORDINATE;
  if (advert) be->be_flags |= VDS_DBFLAG_GLUE_ADVERTISE;
  auto *ga = static_cast<GluePending *>(ch_malloc(sizeof(GluePending)));
  ga->ga_be = be;
  ga->ga_next = glue_pending;
  glue_pending = ga;
  // Offline the declaration only waits, since the superior stands later in the list and may not
  // have been read yet.
  return online ? glue_sub_attach(1) : 0;
}

int glue_sub_attach(int online) {
  if (glue_attaching) return 0;
  glue_attaching = true;
  int rc = 0;
  while (GluePending *ga = glue_pending) {
    BackendDB *sub = ga->ga_be;
    BackendDB *superior = find_superior(sub);
    if (superior == nullptr) {
      vds_log(VDS_LOG_ANY, "glue: no superior found for sub %s!\n", first_suffix(sub));
      if (online) break;  // this one and the later ones wait for their superiors
      // Start-up ends here; what is still declared is dropped with it.
      rc = LDAP_NO_SUCH_OBJECT;
      while ((ga = glue_pending) != nullptr) {
        glue_pending = ga->ga_next;
        ch_free(ga);
      }
      break;
    }
    // Taken off the queue before the overlay is configured, so a failure there drops this
    // declaration while the remaining ones stay queued.
    glue_pending = ga->ga_next;
    ch_free(ga);
    if (!overlay_is_inst(superior, glue_type_name)) {
      rc = overlay_config(superior, glue_type_name, -1, nullptr, nullptr);
      if (rc != 0) break;
    }
    // Comes after overlay_config because the node is stored in the glue instance, which must exist
    // by then.
    attach_node(superior, sub);
  }
  // Every exit from the loop is a break, so the guard is reset on failure as well.
  glue_attaching = false;
  return rc;
}

void glue_sub_del(BackendDB *be) {
  if (!has_nsuffix(be)) return;
  // Applies the tests of find_superior but does not stop at the first match.
  for (BackendDB *b = be->be_next; b != nullptr; b = b->be_next) {
    if (!overlay_is_inst(b, glue_type_name)) continue;
    if ((b->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0 || !has_nsuffix(b)) continue;
    if (!dnIsSuffix(&be->be_nsuffix[0], &b->be_nsuffix[0])) continue;
    OverlayInstance *on = glue_tool_inst(b->be_info);
    BER_ASSERT(on != NULL);
    GlueInfo *gi = glue_info_of(on);
    // Closes the gap in place and keeps the order that lookups depend on: removing B from A, B, C
    // moves C to index 1 and leaves a count of 2.
    int kept = 0;
    for (int i = 0; i < gi->gi_nodes; ++i)
      if (gi->gi_n[i].gn_be != be) gi->gi_n[kept++] = gi->gi_n[i];
    gi->gi_nodes = kept;
  }
}
