// The add request: its decoder, the frontend's add, and the conversions between change lists
// and entries.
#include <cstring>

#include "core/backend_checks.h"
#include "frontend/frontend_db.h"
#include "base/log.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "core/backend_queries.h"
#include "core/pending_csn.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "frontend/update_target.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/check_text.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/matching_rule.h"
#include "vds/ldap.h"

namespace {

constexpr std::size_t kTextBuffer = 256;

// The key of do_add's OperationExtraDb: an address no other module hands out.
void *add_extra_key() { return reinterpret_cast<void *>(&do_add); }

BervalArray copy_values(BervalArray vals, std::uint32_t n) {
  auto *copy = static_cast<BervalArray>(ber_memcalloc_x(n + 1, sizeof(berval), nullptr));
  for (std::uint32_t i = 0; i < n; ++i) ber_dupbv(&copy[i], &vals[i]);
  return copy;
}

// Appends n values (copies with dup, else the bervals themselves) to an array of have values.
BervalArray grow_values(BervalArray into, std::uint32_t have, BervalArray add, std::uint32_t n,
                        int dup) {
  auto *vals = static_cast<BervalArray>(
      ber_memrealloc_x(into, (have + n + 1) * sizeof(berval), nullptr));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (dup)
      ber_dupbv(&vals[have + i], &add[i]);
    else
      vals[have + i] = add[i];
  }
  BER_BVZERO(&vals[have + n]);
  return vals;
}

// Adds the change's values to an attribute of the same description. Without dup the change's
// arrays are emptied: their values now live in the attribute.
void merge_into(Attribute *a, Modification *ml, int dup) {
  const bool shared = a->a_nvals == a->a_vals;
  a->a_vals = grow_values(a->a_vals, a->a_numvals, ml->sml_values, ml->sm_numvals, dup);
  if (ml->sml_nvalues != nullptr && !shared)
    a->a_nvals = grow_values(a->a_nvals, a->a_numvals, ml->sml_nvalues, ml->sm_numvals, dup);
  else
    a->a_nvals = a->a_vals;
  a->a_numvals += ml->sm_numvals;
  if (!dup) {
    ber_memfree_x(ml->sml_values, nullptr);
    if (ml->sml_nvalues != nullptr) ber_memfree_x(ml->sml_nvalues, nullptr);
    ml->sml_values = nullptr;
    ml->sml_nvalues = nullptr;
  }
}

// A value of the change that the attribute holds already, or -1.
int present_value(Attribute *a, Modification *ml) {
  const bool normalized = ml->sml_nvalues != nullptr;
  unsigned flags = VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX | VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;
  if (normalized) flags |= VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH;
  for (std::uint32_t i = 0; i < ml->sm_numvals; ++i) {
    berval *v = normalized ? &ml->sml_nvalues[i] : &ml->sml_values[i];
    if (attr_valfind(a, flags, v, nullptr, nullptr) == LDAP_SUCCESS) return static_cast<int>(i);
  }
  return -1;
}

// Frees what do_add built: the change list (with its values while they are its own), a
// remaining entry, and the request DNs.
void add_cleanup(Operation *op, Modification *modlist, bool values_owned) {
  vds_mods_free(modlist, values_owned ? 1 : 0);
  op->orr_modlist = nullptr;
  if (op->ora_entry != nullptr) {
    entry_free(op->ora_entry);
    op->ora_entry = nullptr;
  }
  fe_free_request_dn(op);
}

// Unlinks the record from o_extra, wherever it stands now.
void unlink_extra(Operation *op, OperationExtra *oe) {
  for (OperationExtra **link = &op->o_extra; *link != nullptr; link = &(*link)->oe_next) {
    if (*link == oe) {
      *link = oe->oe_next;
      return;
    }
  }
}

// Decodes the attributes and the controls of an add of dn into modlist, answers what is wrong
// with them, builds the entry and passes it to the frontend database: the result. The change
// list and the entry stay for add_cleanup; values_owned turns false once the entry took the
// values.
int run_add_request(Operation *op, Reply *rs, berval dn, Modification *&modlist,
                    bool &values_owned) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  BerElement *ber = op->o_ber;
  char textbuf[kTextBuffer];
  const char *text = nullptr;
  int rc = LDAP_SUCCESS;
  Modification **modtail = &modlist;

  ber_len_t len = 0;
  char *last = nullptr;
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    berval type{};
    BervalArray vals = nullptr;
    if (ber_scanf(ber, "{m{W}}", &type, &vals) == LBER_ERROR) {
      vds_log(VDS_LOG_ANY, "%s do_add: decoding error\n", prefix);
      return fe_send_disconnect(op, rs, "decoding error");
    }
    if (vals == nullptr) {
      vds_log(VDS_LOG_ANY, "%s do_add: no values for type %s\n", prefix, type.bv_val);
      fe_send_result(op, rs, LDAP_PROTOCOL_ERROR, "no values for attribute type");
      return LDAP_PROTOCOL_ERROR;
    }
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_op = LDAP_MOD_ADD;
    mod->sml_typetext = type;
    mod->sml_values = vals;
    *modtail = mod;
    modtail = &mod->sml_link;
  }

  if (ber_scanf(ber, "}") == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_add: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_add: get_ctrls failed\n", prefix);
    return rs->sr_err == RESULT_DISCONNECT ? RESULT_DISCONNECT : rs->sr_err;
  }
  if (dnPrettyNormal(nullptr, &dn, &op->o_req_dn, &op->o_req_ndn, op->o_hdr->oh_tmp_memctx) !=
      LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_add: invalid dn (%s)\n", prefix, dn.bv_val);
    fe_send_result(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
    return LDAP_INVALID_DN_SYNTAX;
  }

  op->ora_entry = entry_alloc();
  ber_dupbv(&op->ora_entry->e_name, &op->o_req_dn);
  ber_dupbv(&op->ora_entry->e_nname, &op->o_req_ndn);
  vds_log(VDS_LOG_STATS, "%s ADD dn=\"%s\"\n", prefix, op->o_req_dn.bv_val);

  if (modlist == nullptr) {
    fe_send_result(op, rs, LDAP_PROTOCOL_ERROR, "no attributes provided");
    return LDAP_PROTOCOL_ERROR;
  }
  if (BER_BVISEMPTY(&op->o_req_ndn)) {
    fe_send_result(op, rs, LDAP_ALREADY_EXISTS, "root DSE already exists");
    return LDAP_ALREADY_EXISTS;
  }
  if (fe_is_schema_dn(op->o_req_ndn)) {
    fe_send_result(op, rs, LDAP_ALREADY_EXISTS, "subschema subentry already exists");
    return LDAP_ALREADY_EXISTS;
  }

  rc = vds_mods_check(op, modlist, &text, textbuf, sizeof textbuf, nullptr);
  if (rc != LDAP_SUCCESS) {
    fe_send_result(op, rs, rc, text);
    return rc;
  }
  op->orr_modlist = modlist;
  rc = vds_mods2entry(modlist, &op->ora_entry, 1, 0, &text, textbuf, sizeof textbuf);
  if (rc != LDAP_SUCCESS) {
    fe_send_result(op, rs, rc, text);
    return rc;
  }
  values_owned = false;

  {
    OperationExtraDb extra{{op->o_extra, add_extra_key()}, nullptr};
    op->o_extra = &extra.oe;
    op->o_bd = frontendDB;
    rc = frontendDB->be_info->bi_op_add(op, rs);
    unlink_extra(op, &extra.oe);
    // The entry goes back through the database that kept it, once the frontend's slot and
    // the overlays before it have returned.
    if (rc == LDAP_SUCCESS && op->ora_entry != nullptr && extra.oe_database != nullptr) {
      BackendDB *bd = op->o_bd;
      op->o_bd = extra.oe_database;
      be_entry_release_rw(op, op->ora_entry, 1);
      op->ora_entry = nullptr;
      op->o_bd = bd;
    }
  }
  return rc;
}

// Selects the database for the entry of an add, runs the checks of its attributes that the
// database needs and passes the add to it: the database's result, or LDAP_SUCCESS once the add
// was answered here. The database that kept the entry is noted in the add's extra record.
int add_selected(Operation *op, Reply *rs) {
  Entry *e = op->ora_entry;
  char textbuf[kTextBuffer];
  const char *text = nullptr;
  UpdateTarget t{};
  bool replication = false;

  if (!fe_update_select(op, rs, &e->e_nname, &e->e_name, &t)) return LDAP_SUCCESS;
  if (rs->sr_err = vds_mods_obsolete_check(op, op->orr_modlist, &text, textbuf, sizeof textbuf);
      rs->sr_err != LDAP_SUCCESS) {
    fe_send_result(op, rs, rs->sr_err, text);
    return LDAP_SUCCESS;
  }
  if (t.ut_rules->be_info->bi_op_add == nullptr) {
    vds_log(VDS_LOG_ARGS, "do_add: no backend support\n");
    fe_send_result(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "operation not supported within namingContext");
    return LDAP_SUCCESS;
  }
  if (!fe_update_replica_rule(op, rs, &e->e_name, &replication)) return LDAP_SUCCESS;

  op->o_bd = t.ut_target;
  // Only replication may set the operational attributes that record an entry's history, and
  // only it may repeat a description (its values are merged).
  if (!replication) {
    if (rs->sr_err = vds_mods_no_user_mod_check(op, op->orr_modlist, &text, textbuf,
                                                 sizeof textbuf);
        rs->sr_err != LDAP_SUCCESS) {
      fe_send_result(op, rs, rs->sr_err, text);
      return LDAP_SUCCESS;
    }
    if (rs->sr_err = vds_mods_no_repl_user_mod_check(op, op->orr_modlist, &text, textbuf,
                                                      sizeof textbuf);
        rs->sr_err != LDAP_SUCCESS) {
      fe_send_result(op, rs, rs->sr_err, text);
      return LDAP_SUCCESS;
    }
  }
  const int rc = t.ut_target->be_info->bi_op_add(op, rs);
  if (rc == LDAP_SUCCESS) {
    for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next) {
      if (oe->oe_key == add_extra_key()) {
        reinterpret_cast<OperationExtraDb *>(oe)->oe_database = t.ut_target;
        break;
      }
    }
  }
  return rc;
}

}  // namespace

int vds_mods2entry(Modification *mods, Entry **e, int initial, int dup, const char **text,
                   char *textbuf, std::size_t textlen) {
  Entry *entry = *e;
  if (initial) BER_ASSERT(entry->e_attrs == nullptr);
  Attribute **tail = &entry->e_attrs;
  while (*tail != nullptr) tail = &(*tail)->a_link;
  *text = textbuf;

  for (Modification *ml = mods; ml != nullptr; ml = ml->sml_link) {
    BER_ASSERT(ml->sml_desc != nullptr);
    Attribute *a = attr_find(entry->e_attrs, ml->sml_desc);
    if (a != nullptr) {
      // An entry never holds one value twice: a change for an attribute the entry already has
      // adds to it only values it lacks.
      if (!initial) {
        if (const int at = present_value(a, ml); at >= 0) {
          set_check_text(text, textbuf, textlen, "%s: value #%d already present",
                         ml->sml_desc->ad_name.bv_val, at);
          return LDAP_TYPE_OR_VALUE_EXISTS;
        }
      }
      merge_into(a, ml, dup);
      continue;
    }
    a = attr_alloc(ml->sml_desc);
    a->a_numvals = ml->sm_numvals;
    if (dup) {
      a->a_vals = copy_values(ml->sml_values, ml->sm_numvals);
      a->a_nvals = ml->sml_nvalues != nullptr ? copy_values(ml->sml_nvalues, ml->sm_numvals)
                                              : a->a_vals;
    } else {
      a->a_vals = ml->sml_values;
      a->a_nvals = ml->sml_nvalues != nullptr ? ml->sml_nvalues : a->a_vals;
    }
    *tail = a;
    tail = &a->a_link;
  }
  *text = nullptr;
  return LDAP_SUCCESS;
}

int vds_entry2mods(Entry *e, Modification **mods, const char **, char *, std::size_t) {
  Modification **tail = mods;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_op = LDAP_MOD_REPLACE;
    mod->sml_typetext = a->a_desc->ad_name;
    mod->sml_desc = a->a_desc;
    mod->sm_numvals = a->a_numvals;
    mod->sml_values = copy_values(a->a_vals, a->a_numvals);
    if (a->a_nvals != a->a_vals) mod->sml_nvalues = copy_values(a->a_nvals, a->a_numvals);
    *tail = mod;
    tail = &mod->sml_link;
  }
  *tail = nullptr;
  return LDAP_SUCCESS;
}

int do_add(Operation *op, Reply *rs) {
  const char *prefix = op->o_hdr->oh_log_prefix;
  BerElement *ber = op->o_ber;
  vds_log(VDS_LOG_TRACE, "%s do_add\n", prefix);

  berval dn{};
  if (ber_scanf(ber, "{m", &dn) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "%s do_add: ber_scanf failed\n", prefix);
    return fe_send_disconnect(op, rs, "decoding error");
  }
  vds_log(VDS_LOG_ARGS, "%s do_add: dn (%s)\n", prefix, dn.bv_val);

  Modification *modlist = nullptr;
  bool values_owned = true;
  op->ora_entry = nullptr;
  const int result = run_add_request(op, rs, dn, modlist, values_owned);
  add_cleanup(op, modlist, values_owned);
  return result;
}

int fe_op_add(Operation *op, Reply *rs) {
  BackendDB *caller = op->o_bd;
  const int rc = add_selected(op, rs);
  op->o_bd = caller;
  return rc;
}
