// The update slots of the in-memory test type.
#include "update_backend.h"

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/controls.h"
#include "core/operation.h"
#include "frontend/modify_checks.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace frontend_test {

using core_test::events;
using core_test::MemDb;
using core_test::memdb_of;

namespace {

// Builds the map key from pointer and length, so a DN that is a slice of a longer string works
// too.
std::string key(const berval &ndn) { return std::string(ndn.bv_val, ndn.bv_len); }

// Sends the result and returns the same code, so a slot ends with "return answer(...)" and replies
// once on each path.
int answer(Operation *op, Reply *rs, int code, const char *text = nullptr) {
  rs->sr_err = code;
  rs->sr_text = text;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return code;
}

// Counts descendants at any depth: "cn=only,ou=g2,ou=g1,dc=x" makes "ou=g1,dc=x" a non-leaf. The
// leading comma ties the match to an RDN boundary, so "dc=x" does not match itself. The length
// test must come first, as it keeps the subtraction from wrapping around.
bool has_children(MemDb *db, const std::string &ndn) {
  const std::string tail = "," + ndn;
  for (const auto &[dn, e] : db->entries)
    if (dn.size() > tail.size() && dn.compare(dn.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

// Applies the change list to the entry: 0 or the first failure.
int apply(Entry *e, Modification *ml, const char **text, char *buf, std::size_t len) {
  for (; ml != nullptr; ml = ml->sml_link) {
    // A shallow copy, so that rewriting sml_op for a soft add leaves the caller's list as it was.
    // The value arrays are still shared with the original.
    Modification m = *ml;
    int rc = LDAP_SUCCESS;
    switch (ml->sml_op) {
      case LDAP_MOD_ADD:
        rc = modify_add_values(e, &m, 0, text, buf, len);
        break;
      // A soft add takes the same path as a plain add, with the flag after the modification set to
      // 1 instead of 0.
      case VDS_MOD_SOFTADD:
        m.sml_op = LDAP_MOD_ADD;
        rc = modify_add_values(e, &m, 1, text, buf, len);
        break;
      case LDAP_MOD_DELETE:
        rc = modify_delete_values(e, &m, 0, text, buf, len);
        break;
      case LDAP_MOD_REPLACE:
        rc = modify_replace_values(e, &m, 0, text, buf, len);
        break;
      case LDAP_MOD_INCREMENT:
        rc = modify_increment_values(e, &m, 0, text, buf, len);
        break;
      default:
        rc = LDAP_OTHER;
    }
    // Changes made before the failing one remain in the entry, so the caller has to work on a copy
    // it can throw away.
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

// Applies the change list with the operational attributes to the copy and stores it in place
// of the entry at `at`: the answer sent.
int store_changed(Operation *op, Reply *rs, std::map<std::string, Entry *>::iterator at,
                  Entry *copy) {
  MemDb *db = memdb_of(op->o_bd);
  // The operational changes join the request's list before it is applied, so they succeed or fail
  // together with the client's changes.
  vds_mods_opattrs(op, &op->orr_modlist, 1);
  char buf[256];
  const char *text = nullptr;
  if (const int rc = apply(copy, op->orr_modlist, &text, buf, sizeof buf); rc != LDAP_SUCCESS) {
    // On failure the copy is dropped and the stored entry is still the untouched original.
    entry_free(copy);
    return answer(op, rs, rc, text);
  }
  // The old entry is erased before the copy is stored. After a plain modify both have the same
  // key, and erasing last would remove the new entry. The key is taken from the copy because a
  // rename changes it, for example from "cn=leaf,dc=x" to "cn=new,dc=x".
  entry_free(at->second);
  db->entries.erase(at);
  db->entries[key(copy->e_nname)] = copy;
  return answer(op, rs, LDAP_SUCCESS);
}

int update_add(Operation *op, Reply *rs) {
  MemDb *db = memdb_of(op->o_bd);
  Entry *e = op->ora_entry;
  events().push_back("add " + key(e->e_nname));
  // A duplicate is refused before ownership moves, so the entry is still in ora_entry for the
  // caller to release. The event was already logged, so refused adds show up in the log too.
  if (db->entries.count(key(e->e_nname)) != 0) return answer(op, rs, LDAP_ALREADY_EXISTS);
  vds_add_opattrs(op, nullptr, nullptr, 0, 1);
  // The database takes the entry over.
  db->entries[key(e->e_nname)] = e;
  // Clearing the request's pointer keeps the caller from freeing an entry that the map now owns.
  op->ora_entry = nullptr;
  return answer(op, rs, LDAP_SUCCESS);
}

int update_modify(Operation *op, Reply *rs) {
  MemDb *db = memdb_of(op->o_bd);
  events().push_back("modify " + key(op->o_req_ndn));
  auto it = db->entries.find(key(op->o_req_ndn));
  if (it == db->entries.end()) return answer(op, rs, LDAP_NO_SUCH_OBJECT);
  return store_changed(op, rs, it, entry_dup(it->second));
}

int update_delete(Operation *op, Reply *rs) {
  MemDb *db = memdb_of(op->o_bd);
  const std::string ndn = key(op->o_req_ndn);
  // An id of 0 means the control is not registered, and the flag then counts as 0. The char is
  // logged as a number, as in "delete cn=leaf,dc=x as cn=root,dc=x manage=0".
  const char manage =
      vds_cids.sc_manageDSAit != 0 ? op->o_ctrl_flags[vds_cids.sc_manageDSAit] : 0;
  events().push_back("delete " + ndn + " as " + key(op->o_authz.sai_ndn) +
                     " manage=" + std::to_string(manage));
  auto it = db->entries.find(ndn);
  if (it == db->entries.end()) return answer(op, rs, LDAP_NO_SUCH_OBJECT);
  if (has_children(db, ndn)) return answer(op, rs, LDAP_NOT_ALLOWED_ON_NONLEAF);
  entry_free(it->second);
  db->entries.erase(it);
  // The parent is examined after the erase, or the deleted entry would still count as its child.
  // Deleting "cn=only,ou=g2,ou=g1,dc=x" leaves the glue entry "ou=g2,ou=g1,dc=x" childless and
  // sets o_remove_empty_glue; the glue itself is not removed here.
  berval parent;
  dnParent(&op->o_req_ndn, &parent);
  auto up = db->entries.find(key(parent));
  if (up != db->entries.end() && !has_children(db, key(parent)) &&
      is_entry_objectclass(up->second, vds_schema.si_oc_glue, 0))
    op->o_remove_empty_glue = 1;
  return answer(op, rs, LDAP_SUCCESS);
}

int update_modrdn(Operation *op, Reply *rs) {
  MemDb *db = memdb_of(op->o_bd);
  events().push_back("modrdn " + key(op->o_req_ndn));
  auto it = db->entries.find(key(op->o_req_ndn));
  if (it == db->entries.end()) return answer(op, rs, LDAP_NO_SUCH_OBJECT);
  ModrdnRequest &rq = op->oq_modrdn;
  berval parent, pparent;
  dnParent(&op->o_req_ndn, &parent);
  dnParent(&op->o_req_dn, &pparent);
  // Without a new superior the entry stays under its present parent. The normalized pointer
  // decides for both forms, so rs_newsup must be set whenever rs_nnewsup is.
  if (rq.rs_nnewsup != nullptr) {
    parent = *rq.rs_nnewsup;
    pparent = *rq.rs_newsup;
  }
  berval ndn, dn;
  // Joins RDN and parent: "cn=new" under "dc=x" gives "cn=new,dc=x".
  build_new_dn(&ndn, &parent, &rq.rs_nnewrdn, nullptr);
  build_new_dn(&dn, &pparent, &rq.rs_newrdn, nullptr);
  Entry *copy = entry_dup(it->second);
  // The duplicate's own names are freed, and it takes over the two just built. Attribute values
  // are not touched here: changes to the naming attribute have to come in the request's change
  // list.
  ber_memfree(copy->e_name.bv_val);
  ber_memfree(copy->e_nname.bv_val);
  copy->e_name = dn;
  copy->e_nname = ndn;
  return store_changed(op, rs, it, copy);
}

// The answer goes into *has as a compare code. The return value just says that the question could
// be answered, and no result is sent.
int update_has_subordinates(Operation *op, Entry *e, int *has) {
  *has = has_children(memdb_of(op->o_bd), key(e->e_nname)) ? LDAP_COMPARE_TRUE
                                                            : LDAP_COMPARE_FALSE;
  return LDAP_SUCCESS;
}

}  // namespace

void install_update_slots(BackendType *bi) {
  bi->bi_op_add = update_add;
  bi->bi_op_modify = update_modify;
  bi->bi_op_delete = update_delete;
  bi->bi_op_modrdn = update_modrdn;
  bi->bi_has_subordinates = update_has_subordinates;
}

// Stores directly, without an event, a result or operational attributes. The returned pointer
// belongs to the database and goes stale once the entry is modified, renamed, deleted or replaced.
Entry *put_entry(BackendDB *be, const char *ldif) {
  std::vector<char> text(ldif, ldif + std::char_traits<char>::length(ldif) + 1);
  Entry *e = str2entry(text.data());
  if (e == nullptr) return nullptr;
  MemDb *db = memdb_of(be);
  // Indexing creates a null slot for a new DN, while an existing entry is freed before its slot is
  // reused. Parsing comes first, so bad LDIF leaves the map unchanged.
  auto &slot = db->entries[key(e->e_nname)];
  if (slot != nullptr) entry_free(slot);
  slot = e;
  return e;
}

// Look the entry up again after an update, since a successful modify or rename stores a different
// object and frees the old one.
Entry *stored_entry(BackendDB *be, const char *ndn) {
  MemDb *db = memdb_of(be);
  auto it = db->entries.find(ndn);
  return it != db->entries.end() ? it->second : nullptr;
}

}  // namespace frontend_test
