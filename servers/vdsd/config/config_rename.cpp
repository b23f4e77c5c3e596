// Renaming configuration entries: the rename of one entry with its descendants, renumbering,
// the sibling shifts of an insert or a move, each written through to the directory store, and
// the modify DN request that moves a database or overlay or renames a schema file.
#include "config/config_rename.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "config/config_add.h"
#include "config/config_backend.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "core/operation.h"
#include "core/overlay.h"
#include "core/reply.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// The offset of a temporary index while siblings are being renumbered.
constexpr int kTemporaryIndex = 10000;

// Writes a rename through the directory store; the request fields are put back afterwards.
int store_rename(Operation *op, berval *old_dn, berval *old_ndn, berval *newrdn,
                 berval *nnewrdn) {
  // The store reads the rename from the operation, so the caller's request is borrowed for the
  // call. It may be an add or a rename of another entry, which is why every field overwritten here
  // is kept.
  const ber_tag_t tag = op->o_tag;
  const berval req_dn = op->o_req_dn, req_ndn = op->o_req_ndn;
  Entry *const entry = op->ora_entry;
  const ModrdnRequest modrdn = op->oq_modrdn;
  Modification *const mods = op->orr_modlist;
  const char skip = op->orr_skip_opattrs;

  op->o_tag = LDAP_REQ_MODDN;
  // The old names are used because the store still knows the entry by them.
  op->o_req_dn = *old_dn;
  op->o_req_ndn = *old_ndn;
  op->oq_modrdn = ModrdnRequest{1, *newrdn, *nnewrdn, nullptr, nullptr};
  op->orr_modlist = nullptr;
  op->orr_skip_opattrs = 0;
  Reply rs{};
  // Turns the rename into the matching attribute changes. A failure skips the store, and its text
  // stays in the local reply.
  int rc = vds_modrdn2mods(op, &rs);
  if (rc == LDAP_SUCCESS) {
    vds_mods_opattrs(op, &op->orr_modlist, 1);
    rc = config_store_change(op, &BackendType::bi_op_modrdn);
  }
  // This frees the list built here; it has to happen before the caller's list is put back into the
  // same field.
  vds_mods_free(op->orr_modlist, 1);

  op->o_tag = tag;
  op->o_req_dn = req_dn;
  op->o_req_ndn = req_ndn;
  op->oq_modrdn = modrdn;
  op->ora_entry = entry;
  op->orr_modlist = mods;
  op->orr_skip_opattrs = skip;
  return rc;
}

// The text after the first "=" of an RDN.
berval rdn_value(const berval *rdn) {
  // The result points into the RDN and owns nothing. For olcDatabase={1}mdb the "=" is at 11 of 18
  // bytes, which leaves the 6 bytes {1}mdb. Without an "=" the value is empty.
  const char *eq = static_cast<const char *>(std::memchr(rdn->bv_val, '=', rdn->bv_len));
  if (eq == nullptr) return berval{0, rdn->bv_val + rdn->bv_len};
  return berval{rdn->bv_len - static_cast<ber_len_t>(eq + 1 - rdn->bv_val),
                const_cast<char *>(eq + 1)};
}

// Only the first value is exchanged, and it becomes a copy that the attribute owns.
void replace_value(BervalArray vals, const berval &value) {
  ber_memfree(vals[0].bv_val);
  ber_dupbv(&vals[0], const_cast<berval *>(&value));
}

// Parses an index "{N}" at the start of text with the base its prefix names: false when the
// number is missing or does not end at a "}".
bool parse_index(const char *text, long *index, const char **close) {
  if (*text != '{') return false;
  char *end = nullptr;
  *index = std::strtol(text + 1, &end, 0);
  if (end == text + 1 || *end != '}') return false;
  if (close != nullptr) *close = end;
  return true;
}

}  // namespace

// Finds the attribute that names the entry. The RDN returned is a view into e_name and goes stale
// as soon as the entry is renamed. The reply may be null, and an entry that lacks its own naming
// attribute is a naming violation.
int config_rename_attr(Reply *rs, Entry *e, berval *rdn, Attribute **at) {
  dnRdn(&e->e_name, rdn);
  const char *eq = static_cast<const char *>(std::memchr(rdn->bv_val, '=', rdn->bv_len));
  berval type{eq != nullptr ? static_cast<ber_len_t>(eq - rdn->bv_val) : rdn->bv_len,
              rdn->bv_val};
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_bv2ad(&type, &ad, &text) != LDAP_SUCCESS) {
    if (rs != nullptr) rs->sr_text = text;
    return LDAP_NAMING_VIOLATION;
  }
  *at = attr_find(e->e_attrs, ad);
  return *at != nullptr ? LDAP_SUCCESS : LDAP_NAMING_VIOLATION;
}

int config_rename_one(Operation *op, Reply *, Entry *e, ConfigEntryInfo *parent, Attribute *a,
                      berval *newrdn, berval *nnewrdn, int store) {
  // These copies take over the old strings. They are freed only after the store call, which still
  // has to find the entry under its old name.
  berval old_dn = e->e_name, old_ndn = e->e_nname;
  berval dn{0, nullptr}, ndn{0, nullptr};
  build_new_dn(&dn, &parent->cei_entry->e_name, newrdn, nullptr);
  build_new_dn(&ndn, &parent->cei_entry->e_nname, nnewrdn, nullptr);
  e->e_name = dn;
  e->e_nname = ndn;

  replace_value(a->a_vals, rdn_value(newrdn));
  // Both pointers may refer to one array; a second replacement would then overwrite the value just
  // written with its normalised form.
  if (a->a_nvals != a->a_vals) replace_value(a->a_nvals, rdn_value(nnewrdn));

  int rc = LDAP_SUCCESS;
  if (store && op != nullptr) rc = store_rename(op, &old_dn, &old_ndn, newrdn, nnewrdn);
  ber_memfree(old_dn.bv_val);
  ber_memfree(old_ndn.bv_val);
  // Descendants follow only if the entry is linked to its node. The shifting functions clear that
  // link for a temporary name, so that a subtree is not renamed twice.
  if (auto *ce = static_cast<ConfigEntryInfo *>(e->e_private)) config_rename_kids(ce);
  return rc;
}

// Each child keeps its own RDN and gets the new name of its parent, so a parent has to be renamed
// before its children. This changes the tree in memory and makes no store call.
void config_rename_kids(ConfigEntryInfo *ce) {
  for (ConfigEntryInfo *kid = ce->cei_children; kid != nullptr; kid = kid->cei_sibling) {
    Entry *e = kid->cei_entry;
    berval rdn, nrdn;
    dnRdn(&e->e_name, &rdn);
    dnRdn(&e->e_nname, &nrdn);
    berval dn{0, nullptr}, ndn{0, nullptr};
    build_new_dn(&dn, &ce->cei_entry->e_name, &rdn, nullptr);
    build_new_dn(&ndn, &ce->cei_entry->e_nname, &nrdn, nullptr);
    // The RDN views point into the old names, which is why these are freed only once the new ones
    // are built.
    ber_memfree(e->e_name.bv_val);
    ber_memfree(e->e_nname.bv_val);
    e->e_name = dn;
    e->e_nname = ndn;
    config_rename_kids(kid);
  }
}

// Builds the new RDN around the index and passes it to config_rename_one. With tail set the number
// goes at the end, cn=foo{3} becoming cn=foo{4}; otherwise it goes before the value,
// olcDatabase={1}mdb becoming olcDatabase={2}mdb.
int config_renumber_one(Operation *op, Reply *rs, ConfigEntryInfo *parent, Entry *e, int index,
                        int tail, int store) {
  berval rdn;
  Attribute *a = nullptr;
  if (int rc = config_rename_attr(rs, e, &rdn, &a); rc != LDAP_SUCCESS) return rc;
  char number[32];
  const int n = std::snprintf(number, sizeof number, "{%d}", index);
  if (n < 0 || n >= static_cast<int>(sizeof number)) return LDAP_NAMING_VIOLATION;

  const std::string old(rdn.bv_val, rdn.bv_len);
  std::string renamed;
  if (tail) {
    renamed = old.substr(0, old.find('{')) + number;
  } else {
    const std::size_t close = old.find('}');
    // An RDN without an index yet keeps its whole value: olcOverlay=ppolicy becomes
    // olcOverlay={0}ppolicy for index 0.
    const std::size_t rest = close != std::string::npos ? close + 1 : old.find('=') + 1;
    renamed = std::string(a->a_desc->ad_name.bv_val, a->a_desc->ad_name.bv_len) + "=" + number +
              old.substr(rest);
  }
  berval newrdn{renamed.size(), renamed.data()};
  berval nnewrdn{0, nullptr};
  if (rdnNormalize(0, nullptr, nullptr, &newrdn, &nnewrdn, nullptr) != LDAP_SUCCESS)
    return LDAP_NAMING_VIOLATION;
  const int rc = config_rename_one(op, rs, e, parent, a, &newrdn, &nnewrdn, store);
  // config_rename_one copies what it needs, so the normalised RDN is still owned here.
  ber_memfree(nnewrdn.bv_val);
  return rc;
}

// Gives the node the index base and moves the siblings of its kind behind it up by one. A limit of
// 0 means all of them. With rebase the node already has a name and is being moved; without it only
// the siblings are renamed.
int config_rename_add(Operation *op, Reply *rs, ConfigEntryInfo *ce, int base, int rebase,
                      int limit, int store) {
  std::vector<ConfigEntryInfo *> taken;
  for (ConfigEntryInfo *s = ce->cei_sibling; s != nullptr && s->cei_kind == ce->cei_kind;
       s = s->cei_sibling) {
    if (limit != 0 && static_cast<int>(taken.size()) >= limit) break;
    taken.push_back(s);
  }
  int rc = LDAP_SUCCESS;
  if (rebase) {
    // The moving node is parked under a temporary index so that its old name is free for a
    // sibling. With e_private cleared its children keep their names until the final rename.
    ce->cei_entry->e_private = nullptr;
    rc = config_renumber_one(op, rs, ce->cei_parent, ce->cei_entry, base + kTemporaryIndex, 0,
                             store);
    ce->cei_entry->e_private = ce;
  }
  // Going from last to first, each sibling moves to an index that has just been vacated. With base
  // 1 and siblings {1}mdb and {2}mdb, the second becomes {3} before the first becomes {2}; the
  // other way round two entries would share a name.
  for (std::size_t i = taken.size(); i > 0 && rc == LDAP_SUCCESS; --i)
    rc = config_renumber_one(op, rs, taken[i - 1]->cei_parent, taken[i - 1]->cei_entry,
                             base + static_cast<int>(i), 0, store);
  if (rebase) rc = config_renumber_one(op, rs, ce->cei_parent, ce->cei_entry, base, 0, store);
  return rc;
}

int config_rename_del(Operation *op, Reply *rs, ConfigEntryInfo *ce, ConfigEntryInfo *first,
                      int old_index, int store) {
  // The node is parked in the same way as in config_rename_add, which frees old_index for the
  // first sibling behind it.
  ce->cei_entry->e_private = nullptr;
  config_renumber_one(op, rs, ce->cei_parent, ce->cei_entry, old_index + kTemporaryIndex, 0,
                      store);
  ce->cei_entry->e_private = ce;
  int index = old_index;
  // Here the siblings move down, so they are taken in rising order. Moving {1} to {3} renames {2}
  // to {1} and {3} to {2}; the loop stops at the node itself, which then takes the 3 left in
  // index.
  for (ConfigEntryInfo *s = first; s != nullptr && s != ce; s = s->cei_sibling)
    config_renumber_one(op, rs, s->cei_parent, s->cei_entry, index++, 0, store);
  return config_renumber_one(op, rs, ce->cei_parent, ce->cei_entry, index, 0, store);
}

namespace {

// The checks of the new RDN by the node's kind: 0 with the old and new index of a database or
// overlay, or the refusal with its text.
int check_rename(ConfigEntryInfo *ce, Operation *op, long *old_index, long *new_index,
                 const char **text) {
  const berval &nnew = op->oq_modrdn.rs_nnewrdn;
  const berval &newrdn = op->oq_modrdn.rs_newrdn;
  berval old;
  dnRdn(&ce->cei_entry->e_nname, &old);
  const std::string nrdn(nnew.bv_val, nnew.bv_len), rdn(newrdn.bv_val, newrdn.bv_len),
      ordn(old.bv_val, old.bv_len);
  switch (ce->cei_kind) {
    case CFT_SCHEMA: {
      if (ce->cei_parent != nullptr && ce->cei_parent->cei_kind == CFT_GLOBAL) {
        *text = "renaming not allowed for this entry";
        return LDAP_UNWILLING_TO_PERFORM;
      }
      // The closing braces must stand at the same place with equal text before them, ignoring
      // case. So cn={1}core may become cn={1}other, but not cn={2}core.
      const std::size_t a = rdn.find('}'), b = ordn.find('}');
      if (a == std::string::npos || b == std::string::npos || a != b ||
          strncasecmp(rdn.c_str(), ordn.c_str(), a) != 0) {
        *text = "schema reordering not supported";
        return LDAP_UNWILLING_TO_PERFORM;
      }
      return LDAP_SUCCESS;
    }
    case CFT_DATABASE:
    case CFT_OVERLAY: {
      const std::size_t eq = rdn.find('=');
      if (eq == std::string::npos || rdn.compare(eq + 1, 1, "{") != 0 ||
          rdn.find('}') == std::string::npos) {
        *text = "new ordering index is required";
        return LDAP_NAMING_VIOLATION;
      }
      // What follows the index is the type of the database or overlay; a rename may change its
      // place but not what it is.
      const std::string new_type = rdn.substr(rdn.find('}') + 1);
      const std::size_t oclose = ordn.find('}');
      const std::string old_type = oclose != std::string::npos ? ordn.substr(oclose + 1) : "";
      if (new_type != old_type) {
        *text = "changing database/overlay type not allowed";
        return LDAP_UNWILLING_TO_PERFORM;
      }
      const std::size_t oeq = ordn.find('=');
      // Negative indexes are refused on both sides, so a node numbered below zero can neither be
      // moved nor be displaced.
      if (!parse_index(rdn.c_str() + eq + 1, new_index, nullptr) ||
          oeq == std::string::npos || !parse_index(ordn.c_str() + oeq + 1, old_index, nullptr) ||
          *new_index < 0 || *old_index < 0)
        return LDAP_NAMING_VIOLATION;
      // Position 0 is fixed among databases: the one there cannot leave it and no other can take
      // it. Overlays have no such limit.
      if (ce->cei_kind == CFT_DATABASE && (*old_index == 0 || *new_index == 0))
        return LDAP_CONSTRAINT_VIOLATION;
      return LDAP_SUCCESS;
    }
    default:
      *text = "renaming not supported for this entry";
      return LDAP_UNWILLING_TO_PERFORM;
  }
}

// Moves a database or overlay node to the new place among its siblings, moves the running
// object and renames the siblings in between: the result of the renames.
int move_section(Operation *op, Reply *rs, ConfigEntryInfo *ce, int old_index, int new_index) {
  ConfigEntryInfo *parent = ce->cei_parent;
  // Siblings of one kind stand together in the list, so the walk stops at the first of them. For
  // databases that first node is stepped over and not counted in the positions.
  ConfigEntryInfo **link = &parent->cei_children;
  while (*link != nullptr && (*link)->cei_kind != ce->cei_kind) link = &(*link)->cei_sibling;
  if (ce->cei_kind == CFT_DATABASE && *link != nullptr) link = &(*link)->cei_sibling;
  ConfigEntryInfo **base = link;
  // Unlink the node.
  ConfigEntryInfo **at = base;
  while (*at != nullptr && *at != ce) at = &(*at)->cei_sibling;
  // Remembered before the node is unlinked, because a move towards the end has to shift the
  // siblings from here on.
  ConfigEntryInfo *following = ce->cei_sibling;
  *at = following;
  // The place: after new_index siblings of the kind, counted from the base.
  int walked = 0;
  link = base;
  // An index beyond the last sibling stops at the end of the kind. If two others are counted and
  // {9} is asked for, walked ends at 2, and that is the index used from here on.
  while (walked < new_index && *link != nullptr && (*link)->cei_kind == ce->cei_kind) {
    link = &(*link)->cei_sibling;
    ++walked;
  }
  ce->cei_sibling = *link;
  *link = ce;
  new_index = walked;
  // The running object takes the same position as the node, so that the order in force and the
  // order in the tree agree. For an overlay, cei_backend_type holds its instance.
  if (ce->cei_kind == CFT_DATABASE)
    backend_db_move(ce->cei_database, new_index);
  else
    overlay_move(ce->cei_database, static_cast<OverlayInstance *>(ce->cei_backend_type),
                 new_index);
  const int store = config_backend_info.cbi_use_dir;
  // Moving towards the end closes the gap from the old place onwards. Moving towards the front
  // shifts just the siblings between the two places: from {3} to {1} the limit is 2. If the index
  // was cut back to the old one the limit is 0, but no sibling of the kind follows then.
  if (old_index < new_index) return config_rename_del(op, rs, ce, following, old_index, store);
  return config_rename_add(op, rs, ce, new_index, 1, old_index - new_index, store);
}

}  // namespace

int config_back_modrdn(Operation *op, Reply *rs) {
  auto reply = [&](int rc, const char *text) {
    return config_send_change(op, rs, false, rc, text);
  };
  ConfigEntryInfo *ce = config_request_node(op, rs);
  if (ce == nullptr) return LDAP_NO_SUCH_OBJECT;
  // The top node has no parent in the tree, so the right to write children is checked on the
  // server's root entry instead.
  Entry *parent_entry = ce->cei_parent != nullptr ? ce->cei_parent->cei_entry : &vds_entry_root;
  if (!access_allowed(op, ce->cei_entry, vds_schema.si_ad_entry, nullptr, VDS_ACL_WRITE,
                      nullptr) ||
      !access_allowed(op, parent_entry, vds_schema.si_ad_children, nullptr, VDS_ACL_WRITE,
                      nullptr))
    return reply(LDAP_INSUFFICIENT_ACCESS, nullptr);
  // Entries can be renamed or reordered under their parent but not moved to another one.
  if (op->oq_modrdn.rs_newsup != nullptr) return reply(LDAP_UNWILLING_TO_PERFORM, nullptr);
  berval old;
  dnRdn(&ce->cei_entry->e_nname, &old);
  const berval &nnew = op->oq_modrdn.rs_nnewrdn;
  // An equal normalised RDN is answered as a success at once, before the checks that depend on the
  // kind of node.
  if (old.bv_len == nnew.bv_len && std::memcmp(old.bv_val, nnew.bv_val, old.bv_len) == 0)
    return reply(LDAP_SUCCESS, nullptr);

  long old_index = 0, new_index = 0;
  const char *text = nullptr;
  if (int rc = check_rename(ce, op, &old_index, &new_index, &text); rc != LDAP_SUCCESS)
    return reply(rc, text);
  if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;

  int rc = LDAP_SUCCESS;
  {
    // The tree, the running objects and the store are changed under one pause, which ends before
    // the reply is sent.
    ConfigPoolPause pause;
    // A schema entry keeps its index, so no sibling has to shift and a single rename is enough.
    if (ce->cei_kind == CFT_SCHEMA) {
      berval rdn;
      Attribute *a = nullptr;
      rc = config_rename_attr(rs, ce->cei_entry, &rdn, &a);
      if (rc == LDAP_SUCCESS)
        rc = config_rename_one(op, rs, ce->cei_entry, ce->cei_parent, a,
                               &op->oq_modrdn.rs_newrdn, &op->oq_modrdn.rs_nnewrdn,
                               config_backend_info.cbi_use_dir);
    } else {
      rc = move_section(op, rs, ce, static_cast<int>(old_index), static_cast<int>(new_index));
    }
  }
  return reply(rc, nullptr);
}
