// Group membership, attribute values, access rights and computed operational attributes of
// entries in any database: the wrappers that note the calling database and go through the
// frontend, and the frontend's implementations.
#include "core/backend_queries.h"

#include <cstring>

#include "core/access_check.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/filter.h"
#include "core/operational_attrs.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "vds/ldap.h"

// Answers each question by switching the operation to the database that can answer it and
// switching back when the scope ends. Three of the wrappers record the current database on
// o_extra, make the frontend current and call its slot; the fe_ functions read that record, choose
// the database and work on the entry. backend_access skips the frontend and asks the current
// database, or a selected one when there is none. The shared state is the operation itself: o_bd,
// o_extra, o_private and the o_groups cache. An entry has to be released while the database it was
// fetched from is current.
AccessAllowedFunc *vds_access_check = nullptr;
AccessAllowedFunc *vds_access_default = nullptr;

// Folds the list, which ends at a null name, into flags. No list means all user attributes and no
// operational ones; an empty list means neither kind. With "*" and a user attribute such as cn,
// the result is ALL_USER, NO_OPERATIONAL and NAMES_NO_OPERATIONAL.
std::uint64_t vds_attr_flags(AttributeName *an) {
  if (an == nullptr) return VDS_ATTRS_NO_OPERATIONAL | VDS_ATTRS_ALL_USER;
  bool all_user = false, all_oper = false, names_no_oper = true;
  for (; an->an_name.bv_val != nullptr; ++an) {
    const berval &name = an->an_name;
    const bool star = name.bv_len == 1 && name.bv_val[0] == '*';
    all_user = all_user || star;
    all_oper = all_oper || (name.bv_len == 1 && name.bv_val[0] == '+');
    // A name without a description, other than "*", may stand for anything, so it clears the flag.
    // vds_operational_asked relies on the flag as proof that no operational attribute is named.
    names_no_oper = names_no_oper &&
                    (star || (an->an_desc != nullptr &&
                              an->an_desc->ad_type->at_usage == LDAP_SCHEMA_USER_APPLICATIONS));
  }
  return (all_user ? VDS_ATTRS_ALL_USER : VDS_ATTRS_NO_USER) |
         (all_oper ? VDS_ATTRS_ALL_OPERATIONAL : VDS_ATTRS_NO_OPERATIONAL) |
         (names_no_oper ? VDS_ATTRS_NAMES_NO_OPERATIONAL : 0);
}

bool vds_operational_asked(Reply *rs, AttributeDescription *ad) {
  if ((rs->sr_attr_flags & VDS_ATTRS_ALL_OPERATIONAL) != 0) return true;
  if (rs->sr_attrs == nullptr) return false;
  // The flag settles the question for an operational attribute without walking the list; a user
  // attribute still has to be looked up by name.
  if ((rs->sr_attr_flags & VDS_ATTRS_NAMES_NO_OPERATIONAL) != 0 &&
      ad->ad_type->at_usage != LDAP_SCHEMA_USER_APPLICATIONS)
    return false;
  return ad_inlist(ad, rs->sr_attrs) != 0;
}

namespace {

// Both sides of a membership look-up are normalized already.
constexpr unsigned kNormalizedMatch =
    VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH | VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;

// The wrapper's own address serves as its key, so nested calls of different wrappers do not pick
// up each other's records.
void *group_key() { return reinterpret_cast<void *>(&backend_group); }
void *attribute_key() { return reinterpret_cast<void *>(&backend_attribute); }
void *operational_key() { return reinterpret_cast<void *>(&backend_operational); }

// Two empty DNs are equal without touching their pointers, which may then be null.
bool same_dn(const berval *a, const berval *b) {
  return a->bv_len == b->bv_len && (a->bv_len == 0 || std::memcmp(a->bv_val, b->bv_val, a->bv_len) == 0);
}

// The wrapper's record on o_extra for the length of the call.
class NotedDb {
 public:
  // The record is part of this object and goes to the head of the list, so noted_db finds the
  // innermost call first. It has to be built before o_bd is changed, because it stores the
  // database current at that moment.
  NotedDb(Operation *op, void *key) : op_(op) {
    rec_.oe.oe_key = key;
    rec_.oe_database = op->o_bd;
    rec_.oe.oe_next = op->o_extra;
    op->o_extra = &rec_.oe;
  }
  ~NotedDb() {
    // Records pushed later may still stand above this one.
    for (OperationExtra **link = &op_->o_extra; *link != nullptr; link = &(*link)->oe_next) {
      if (*link == &rec_.oe) {
        *link = rec_.oe.oe_next;
        break;
      }
    }
  }
  // The list holds the address of rec_, so a copy would carry a record that was never linked.
  NotedDb(const NotedDb &) = delete;
  NotedDb &operator=(const NotedDb &) = delete;

 private:
  Operation *op_;
  OperationExtraDb rec_{};
};

// Puts the caller's database back when the scope ends.
class DbRestore {
 public:
  // Saves o_bd at construction, so it has to stand before the first assignment to o_bd in its
  // scope.
  explicit DbRestore(Operation *op) : op_(op), saved_(op->o_bd) {}
  ~DbRestore() { op_->o_bd = saved_; }
  DbRestore(const DbRestore &) = delete;
  DbRestore &operator=(const DbRestore &) = delete;

 private:
  Operation *op_;
  BackendDB *saved_;
};

// The cast holds because oe is the first member of OperationExtraDb. Null means either no record
// or a record of a null database; choose_db treats both alike and keeps the current database.
BackendDB *noted_db(Operation *op, void *key) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next) {
    if (oe->oe_key == key) return reinterpret_cast<OperationExtraDb *>(oe)->oe_database;
  }
  return nullptr;
}

// The database noted by the wrapper, replaced by the one that holds the DN unless it is a
// hidden database a caller put there on purpose (selection never finds one).
void choose_db(Operation *op, void *key, berval *ndn) {
  if (BackendDB *db = noted_db(op, key)) op->o_bd = db;
  // A noted database without the hidden flag is only a starting point: selection by DN replaces it
  // even if it is the frontend or holds other entries.
  if (op->o_bd == nullptr || (op->o_bd->be_flags & VDS_DBFLAG_HIDDEN) == 0)
    op->o_bd = select_backend(ndn, 0);
}

// An entry in hand: the target itself, or one fetched from the operation's database together
// with the private value its backend left on the operation.
struct HeldEntry {
  Entry *e = nullptr;
  void *priv = nullptr;
  // Tells release whether there is anything to give back; the caller's target is merely borrowed.
  bool fetched = false;
};

bool is_pseudo(AttributeDescription *ad) {
  return ad == vds_schema.si_ad_entry || ad == vds_schema.si_ad_children;
}

// On success held->e is set. On failure fetched stays false, so a later release does nothing.
int fetch(Operation *op, Entry *target, berval *ndn, ObjectClass *oc, AttributeDescription *at,
          HeldEntry *held) {
  // The target is taken as it is: the class and attribute conditions are applied only by the
  // database look-up below.
  if (target != nullptr && same_dn(&target->e_nname, ndn)) {
    held->e = target;
    return LDAP_SUCCESS;
  }
  // o_private is cleared for the call so that what stands there afterwards belongs to this entry,
  // not to the caller. release puts that value back for the backend.
  void *caller_priv = op->o_private;
  op->o_private = nullptr;
  Entry *e = nullptr;
  // No entry holds the pseudo-attributes: asking the database for one would find no entry.
  int rc = be_entry_get_rw(op, ndn, oc, is_pseudo(at) ? nullptr : at, 0, &e);
  held->priv = op->o_private;
  op->o_private = caller_priv;
  // Success without an entry becomes 32, so callers can use the entry after testing the code
  // alone.
  if (rc == LDAP_SUCCESS && e == nullptr) rc = LDAP_NO_SUCH_OBJECT;
  if (rc == LDAP_SUCCESS) {
    held->e = e;
    held->fetched = true;
  }
  return rc;
}

// Gives a fetched entry back through the operation's database, which must be the one it came
// from.
void release(Operation *op, HeldEntry *held) {
  // The reset at the end makes a second call return here.
  if (!held->fetched) return;
  void *caller_priv = op->o_private;
  op->o_private = held->priv;
  be_entry_release_rw(op, held->e, 0);
  op->o_private = caller_priv;
  *held = HeldEntry{};
}

bool has_conn(Operation *op) { return op->o_hdr != nullptr && op->o_hdr->oh_conn != nullptr; }

// The attribute of the entry, or one computed for it (*computed then owns the list to free).
Attribute *find_or_compute(Operation *op, Entry *e, AttributeDescription *ad, Attribute **computed,
                           int *rc) {
  *computed = nullptr;
  *rc = LDAP_SUCCESS;
  // A stored attribute wins over a computed one and costs no call; *computed then stays null.
  if (Attribute *a = attr_find(e->e_attrs, ad)) return a;
  // The second, zeroed element ends the list for the code that walks it.
  AttributeName one[2] = {};
  one[0].an_name = ad->ad_name;
  one[0].an_desc = ad;
  Reply rs{};
  rs.sr_type = REPLY_ENTRY;
  rs.sr_entry = e;
  rs.sr_attrs = one;
  // For a single operational attribute the flags lack NAMES_NO_OPERATIONAL, so
  // vds_operational_asked goes on to search the list and finds it.
  rs.sr_attr_flags = vds_attr_flags(one);
  *rc = backend_operational(op, &rs);
  *computed = rs.sr_operational_attrs;
  // *computed is already set at this point, so the caller frees it after a failure too.
  if (*rc != LDAP_SUCCESS) return nullptr;
  return attr_find(*computed, ad);
}

// Whether the URL's scope holds the member DN; a scope this code does not know is no test.
bool in_url_scope(int scope, berval *member, berval *base) {
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return same_dn(member, base);
    case LDAP_SCOPE_ONELEVEL: {
      // Only direct children match. With base ou=x,dc=y, cn=a,ou=x,dc=y matches, while the base
      // itself and cn=b,cn=a,ou=x,dc=y do not.
      berval parent;
      dnParent(member, &parent);
      return same_dn(&parent, base);
    }
    case LDAP_SCOPE_SUBTREE:
      return dnIsSuffix(member, base) != 0;
    case LDAP_SCOPE_SUBORDINATE:
      return dnIsSuffix(member, base) != 0 && !same_dn(member, base);
    default:
      return true;
  }
}

// Membership through the URLs of a dynamic group: 0 member, 5 not, 80 failure. The group's
// database is current on entry and again on return.
int dynamic_member(Operation *op, Entry *target, Attribute *urls, berval *member_ndn) {
  BackendDB *group_db = op->o_bd;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  HeldEntry member;
  BackendDB *member_db = nullptr;
  if (target != nullptr && same_dn(&target->e_nname, member_ndn)) member.e = target;
  int rc = LDAP_COMPARE_FALSE;
  // The first match or failure ends the loop. A URL that cannot be parsed, or whose base DN cannot
  // be normalized, is passed over and the next one is tried.
  for (unsigned i = 0; i < urls->a_numvals && rc == LDAP_COMPARE_FALSE; ++i) {
    URLDesc *lud = nullptr;
    if (ldap_url_parse(urls->a_vals[i].bv_val, &lud) != LDAP_URL_SUCCESS) continue;
    berval base{}, nbase{};
    // Only URLs that describe a plain local search count: one with a host, an attribute list or
    // extensions cannot make anyone a member.
    if ((lud->lud_host != nullptr && lud->lud_host[0] != '\0') || lud->lud_attrs != nullptr ||
        lud->lud_exts != nullptr) {
      ldap_free_urldesc(lud);
      continue;
    }
    ber_str2bv(lud->lud_dn != nullptr ? lud->lud_dn : "", 0, 0, &base);
    if (dnNormalize(0, nullptr, nullptr, &base, &nbase, memctx) != LDAP_SUCCESS) {
      ldap_free_urldesc(lud);
      continue;
    }
    // The scope test needs only the two DNs, so it comes before the filter is parsed and the
    // member is fetched. A URL without a filter matches nobody.
    if (in_url_scope(lud->lud_scope, member_ndn, &nbase) && lud->lud_filter != nullptr) {
      Filter *f = str2filter_x(op, lud->lud_filter);
      // Unlike a bad URL, a filter that cannot be parsed makes the whole answer 80.
      if (f == nullptr) {
        rc = LDAP_OTHER;
      } else {
        // The member is fetched for the first URL that needs it and kept for the following ones.
        // o_bd stays on its database meanwhile, and a failed fetch ends the loop with 80.
        if (member.e == nullptr) {
          member_db = select_backend(member_ndn, 0);
          op->o_bd = member_db;
          if (fetch(op, nullptr, member_ndn, nullptr, nullptr, &member) != LDAP_SUCCESS)
            rc = LDAP_OTHER;
        }
        if (member.e != nullptr && test_filter(op, member.e, f) == LDAP_COMPARE_TRUE)
          rc = LDAP_SUCCESS;
        filter_free_x(op, f, 1);
      }
    }
    vds_sl_free(nbase.bv_val, memctx);
    ldap_free_urldesc(lud);
  }
  // The member goes back through its own database; only then does the group's become current
  // again, which fe_acl_group needs to release the group.
  if (member.fetched) {
    op->o_bd = member_db;
    release(op, &member);
  }
  op->o_bd = group_db;
  return rc;
}

void cache_group(Operation *op, BackendDB *be, ObjectClass *oc, AttributeDescription *at,
                 berval *gr_ndn, int rc) {
  // The record lives in the operation's temporary memory and carries its own copy of the DN, so it
  // does not depend on gr_ndn afterwards.
  auto *ga = static_cast<GroupAssertion *>(
      vds_sl_malloc(sizeof(GroupAssertion) + gr_ndn->bv_len, op->o_hdr->oh_tmp_memctx));
  ga->ga_be = be;
  ga->ga_oc = oc;
  ga->ga_at = at;
  ga->ga_res = rc;
  ga->ga_len = gr_ndn->bv_len;
  std::memcpy(ga->ga_ndn, gr_ndn->bv_val, gr_ndn->bv_len);
  ga->ga_ndn[gr_ndn->bv_len] = '\0';
  ga->ga_next = op->o_groups;
  op->o_groups = ga;
}

const GroupAssertion *cached_group(Operation *op, BackendDB *be, ObjectClass *oc,
                                   AttributeDescription *at, berval *gr_ndn) {
  for (const GroupAssertion *ga = op->o_groups; ga != nullptr; ga = ga->ga_next) {
    // Database, class and attribute are compared as pointers. The lengths are compared before the
    // bytes, so memcmp stays within both DNs.
    if (ga->ga_be == be && ga->ga_oc == oc && ga->ga_at == at && ga->ga_len == gr_ndn->bv_len &&
        std::memcmp(ga->ga_ndn, gr_ndn->bv_val, gr_ndn->bv_len) == 0)
      return ga;
  }
  return nullptr;
}

}  // namespace

// ---- Wrappers ------------------------------------------------------------------------------

int backend_group(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                  ObjectClass *group_oc, AttributeDescription *group_at) {
  if (op->o_abandon) return RESULT_NO_REPLY;
  if (frontendDB == nullptr) return LDAP_OTHER;
  // The record has to be made while o_bd is still the caller's database; after the switch it would
  // note the frontend.
  NotedDb noted(op, group_key());
  DbRestore restore(op);
  op->o_bd = frontendDB;
  AclGroupFunc *fn = frontendDB->be_info->bi_acl_group;
  return fn != nullptr ? fn(op, target, gr_ndn, op_ndn, group_oc, group_at) : LDAP_OTHER;
}

int backend_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                      BervalArray *vals, AccessLevel access) {
  if (frontendDB == nullptr) return LDAP_OTHER;
  NotedDb noted(op, attribute_key());
  DbRestore restore(op);
  op->o_bd = frontendDB;
  AclAttributeFunc *fn = frontendDB->be_info->bi_acl_attribute;
  return fn != nullptr ? fn(op, target, edn, entry_at, vals, access) : LDAP_OTHER;
}

int backend_operational(Operation *op, Reply *rs) {
  // Without a frontend (a program that runs no databases) nothing is computed.
  if (frontendDB == nullptr) return LDAP_SUCCESS;
  NotedDb noted(op, operational_key());
  DbRestore restore(op);
  op->o_bd = frontendDB;
  OperationSlot *fn = frontendDB->be_info->bi_operational;
  // A missing slot counts as success here, as nothing to compute is no failure; the group and
  // attribute wrappers answer 80 instead.
  return fn != nullptr ? fn(op, rs) : LDAP_SUCCESS;
}

int backend_access(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                   berval *val, AccessLevel access, PrivilegeMask *mask) {
  BER_ASSERT( op != NULL );
  BER_ASSERT( op->o_hdr->oh_conn != NULL );
  BER_ASSERT( edn != NULL );
  BER_ASSERT( access > VDS_ACL_NONE );
  DbRestore restore(op);
  // A database that is already current is kept, even if another one would be selected for the DN.
  if (op->o_bd == nullptr) op->o_bd = select_backend(edn, 0);
  if (entry_at == nullptr) entry_at = vds_schema.si_ad_entry;

  HeldEntry held;
  int rc = fetch(op, target, edn, nullptr, entry_at, &held);
  if (rc != LDAP_SUCCESS) return rc;
  Entry *e = held.e;
  if (is_pseudo(entry_at)) {
    rc = vds_access_check(op, e, entry_at, nullptr, access, nullptr, mask)
             ? LDAP_SUCCESS
             : LDAP_INSUFFICIENT_ACCESS;
  } else {
    Attribute *computed = nullptr;
    int op_rc = LDAP_SUCCESS;
    // The attribute is looked up only to learn whether it exists, stored or computed. A failure
    // while computing it also ends as 32.
    Attribute *a = find_or_compute(op, e, entry_at, &computed, &op_rc);
    if (a == nullptr) {
      rc = LDAP_NO_SUCH_OBJECT;
    } else {
      rc = vds_access_check(op, e, entry_at, val, access, nullptr, mask)
               ? LDAP_SUCCESS
               : LDAP_INSUFFICIENT_ACCESS;
    }
    if (computed != nullptr) attrs_free(computed);
  }
  // Must run before the DbRestore destructor, while o_bd is still the database of the fetch.
  release(op, &held);
  return rc;
}

// ---- The frontend's implementations ----------------------------------------------------------

int fe_acl_group(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                 ObjectClass *group_oc, AttributeDescription *group_at) {
  DbRestore restore(op);
  // The database is part of the cache key, so it has to be chosen before the cache is searched.
  choose_db(op, group_key(), gr_ndn);
  BackendDB *group_db = op->o_bd;
  if (const GroupAssertion *ga = cached_group(op, group_db, group_oc, group_at, gr_ndn))
    return ga->ga_res;

  int rc;
  HeldEntry group;
  // Every failure of the fetch, whatever its code, is answered with 32.
  if (fetch(op, target, gr_ndn, group_oc, group_at, &group) != LDAP_SUCCESS) {
    rc = LDAP_NO_SUCH_OBJECT;
  } else {
    Attribute *a = attr_find(group.e->e_attrs, group_at);
    if (a == nullptr) {
      rc = LDAP_NO_SUCH_ATTRIBUTE;
    } else if (vds_schema.si_ad_labeledURI == nullptr ||
               !is_at_subtype(group_at->ad_type, vds_schema.si_ad_labeledURI->ad_type)) {
      rc = attr_valfind(a, kNormalizedMatch, op_ndn, nullptr, op->o_hdr->oh_tmp_memctx);
      // The value search reports a missing value as 16, but here 16 means the whole attribute is
      // absent, so it becomes 5.
      if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_COMPARE_FALSE;
    } else {
      rc = dynamic_member(op, target, a, op_ndn);
    }
    release(op, &group);
  }

  // Refusals and failures are cached as well as memberships, so a repeated question in the same
  // operation gets the same answer without a fetch.
  if (op->o_tag != LDAP_REQ_BIND && !op->o_no_group_cache)
    cache_group(op, group_db, group_oc, group_at, gr_ndn, rc);
  return rc;
}

int fe_acl_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                     BervalArray *vals, AccessLevel access) {
  DbRestore restore(op);
  choose_db(op, attribute_key(), edn);
  HeldEntry held;
  int rc = fetch(op, target, edn, nullptr, entry_at, &held);
  if (rc != LDAP_SUCCESS) return rc;
  Entry *e = held.e;
  // Without a connection, or at level none, values are returned with no access check.
  const bool check = has_conn(op) && access > VDS_ACL_NONE;

  if (is_pseudo(entry_at)) {
    // A pseudo-attribute has no values to return, so the caller must pass no place for them.
    BER_ASSERT( vals == NULL );
    rc = check && !vds_access_check(op, e, entry_at, nullptr, access, nullptr, nullptr)
             ? LDAP_INSUFFICIENT_ACCESS
             : LDAP_SUCCESS;
    release(op, &held);
    return rc;
  }

  Attribute *computed = nullptr;
  Attribute *a = find_or_compute(op, e, entry_at, &computed, &rc);
  // A failure while computing keeps its own code; only a clean miss becomes 16.
  if (rc == LDAP_SUCCESS && a == nullptr) rc = LDAP_NO_SUCH_ATTRIBUTE;
  if (a != nullptr) {
    // Access to the attribute as a whole is tested first; if it is refused, no single value is
    // looked at.
    if (check && !vds_access_check(op, e, entry_at, nullptr, access, nullptr, nullptr)) {
      rc = LDAP_INSUFFICIENT_ACCESS;
    } else {
      void *memctx = op->o_hdr->oh_tmp_memctx;
      // The extra zeroed element ends the array however many values pass. Of three values with the
      // second refused, copy[0] and copy[1] are filled and the rest stay null.
      auto *copy = static_cast<BervalArray>(vds_sl_calloc(a->a_numvals + 1, sizeof(berval), memctx));
      unsigned n = 0;
      for (unsigned j = 0; j < a->a_numvals; ++j) {
        if (check && !vds_access_check(op, e, entry_at, &a->a_nvals[j], access, nullptr, nullptr))
          continue;
        ber_dupbv_x(&copy[n++], &a->a_nvals[j], memctx);
      }
      // No value was duplicated, so freeing the array is enough. An attribute without values ends
      // here as well.
      if (n == 0) {
        vds_sl_free(copy, memctx);
        *vals = nullptr;
        rc = LDAP_INSUFFICIENT_ACCESS;
      } else {
        *vals = copy;
        rc = LDAP_SUCCESS;
      }
    }
  }
  // The values come from the entry or the computed list, so both may go only now that they have
  // been duplicated.
  release(op, &held);
  if (computed != nullptr) attrs_free(computed);
  return rc;
}

int fe_aux_operational(Operation *op, Reply *rs) {
  DbRestore restore(op);
  // Starts at the end of the list, so attributes already on the reply stay in front.
  Attribute **tail = &rs->sr_operational_attrs;
  while (*tail != nullptr) tail = &(*tail)->a_link;
  const bool all_operational = (rs->sr_attr_flags & VDS_ATTRS_ALL_OPERATIONAL) != 0;
  auto asked = [&](AttributeDescription *ad) { return vds_operational_asked(rs, ad); };
  if ((rs->sr_flags & REPLY_SKIP_ENTRYDN) == 0 && asked(vds_schema.si_ad_entryDN)) {
    *tail = vds_operational_entryDN(rs->sr_entry);
    tail = &(*tail)->a_link;
  }
  if ((rs->sr_flags & REPLY_SKIP_SUBSCHEMA) == 0 && asked(vds_schema.si_ad_subschemaSubentry)) {
    // Uses the database current on entry, as choose_db has not run yet. A null result leaves tail
    // where it is.
    if ((*tail = vds_operational_subschemaSubentry(op->o_bd)) != nullptr) tail = &(*tail)->a_link;
  }

  // With no list, only the all-operational kind asks the database for its attributes.
  if (!all_operational && rs->sr_attrs == nullptr) return LDAP_SUCCESS;
  // The operation's request DN guides the choice, not the DN of the entry being sent.
  choose_db(op, operational_key(), &op->o_req_ndn);
  BackendDB *be = op->o_bd;
  // The frontend's own slot would lead back into this function. The suffix comparison also catches
  // a copy of the frontend's record that shares its suffix array.
  if (be == nullptr || be->be_self == frontendDB || be->be_nsuffix == frontendDB->be_nsuffix)
    return LDAP_SUCCESS;
  if (be->be_info->bi_operational == nullptr) return LDAP_SUCCESS;
  return be->be_info->bi_operational(op, rs);
}
