// Glue entries for the missing ancestors of a replicated entry: from the database suffix down
// to the entry's parent, each missing level is added as a placeholder of class glue.
#include <cstring>

#include "core/backend_checks.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

char kGlue[] = "glue";
char kTop[] = "top";

// A glue entry of that DN: structuralObjectClass glue, objectClass top and glue.
Entry *glue_entry(const berval &dn, const berval &ndn) {
  Entry *e = entry_alloc();
  ber_dupbv(&e->e_name, &dn);
  ber_dupbv(&e->e_nname, &ndn);
  berval structural[2] = {{4, kGlue}, {0, nullptr}};
  berval classes[3] = {{3, kTop}, {4, kGlue}, {0, nullptr}};
  attr_merge(e, vds_schema.si_ad_structuralObjectClass, structural, nullptr);
  attr_merge(e, vds_schema.si_ad_objectClass, classes, nullptr);
  return e;
}

// Adds the entry as the operation's add; the entry is the database's or freed afterwards.
int add_one(Operation *op, Entry *e) {
  op->o_tag = LDAP_REQ_ADD;
  op->o_req_dn = e->e_name;
  op->o_req_ndn = e->e_nname;
  op->ora_entry = e;
  Reply rs{};
  const int rc = op->o_bd->be_info->bi_op_add(op, &rs);
  if (rs.sr_err == LDAP_SUCCESS) {
    if (op->ora_entry == e) be_entry_release_rw(op, e, 1);
  } else {
    entry_free(e);
  }
  op->ora_entry = nullptr;
  return rs.sr_err != LDAP_SUCCESS ? rs.sr_err : rc;
}

// The position of the last comma of the first len bytes, or -1.
long last_comma(const char *text, ber_len_t len) {
  for (long i = static_cast<long>(len) - 1; i >= 0; --i)
    if (text[i] == ',') return i;
  return -1;
}

}  // namespace

namespace {

int add_ancestors(Operation *op, Entry *e) {
  BackendDB *be = op->o_bd;
  const berval &suffix = be->be_nsuffix[0];
  int suffix_rdns = suffix.bv_len == 0 ? 0 : 1;
  for (ber_len_t i = 0; i < suffix.bv_len; ++i)
    if (suffix.bv_val[i] == ',') ++suffix_rdns;

  // The relative part of the given DN: the entry's DN less one RDN per suffix RDN.
  ber_len_t rel = e->e_name.bv_len;
  for (int i = 0; i < suffix_rdns; ++i) {
    const long comma = last_comma(e->e_name.bv_val, rel);
    rel = comma < 0 ? 0 : static_cast<ber_len_t>(comma);
    if (comma < 0) break;
  }
  // The normalized relative part: what precedes the suffix, less the separating comma.
  ber_len_t nrel = e->e_nname.bv_len > suffix.bv_len ? e->e_nname.bv_len - suffix.bv_len : 0;
  if (nrel > 0) --nrel;

  berval dn{rel == 0 ? e->e_name.bv_len : e->e_name.bv_len - rel - 1,
            rel == 0 ? e->e_name.bv_val : e->e_name.bv_val + rel + 1};
  berval ndn{e->e_nname.bv_len - (nrel == 0 ? 0 : nrel + 1),
             e->e_nname.bv_val + (nrel == 0 ? 0 : nrel + 1)};
  if (e->e_nname.bv_len <= suffix.bv_len) ndn = e->e_nname;

  int rc = LDAP_SUCCESS;
  // Each ancestor is a proper one while it starts after the entry's DN does.
  while (ndn.bv_val > e->e_nname.bv_val) {
    rc = add_one(op, glue_entry(dn, ndn));
    if (rc != LDAP_SUCCESS && rc != LDAP_ALREADY_EXISTS) return rc;
    const long comma = last_comma(e->e_name.bv_val, rel);
    if (comma < 0) break;
    const long ncomma = last_comma(e->e_nname.bv_val, nrel);
    // The normalized DN has as many RDNs as the given one; anything else is malformed input.
    if (ncomma < 0) return LDAP_INVALID_DN_SYNTAX;
    rel = static_cast<ber_len_t>(comma);
    nrel = static_cast<ber_len_t>(ncomma);
    dn = berval{e->e_name.bv_len - rel - 1, e->e_name.bv_val + rel + 1};
    ndn = berval{e->e_nname.bv_len - nrel - 1, e->e_nname.bv_val + nrel + 1};
  }
  return rc;
}

}  // namespace

// The adds run with a callback record of their own; the caller's is back when they are done.
int syncrepl_add_glue_ancestors(Operation *op, Entry *e) {
  OpCallback *saved = op->o_callback;
  OpCallback cb{nullptr, null_callback, nullptr, nullptr};
  op->o_callback = &cb;
  const int rc = add_ancestors(op, e);
  op->o_callback = saved;
  return rc;
}

int syncrepl_add_glue(Operation *op, Entry *e) {
  const int rc = syncrepl_add_glue_ancestors(op, e);
  if (rc != LDAP_SUCCESS && rc != LDAP_ALREADY_EXISTS) {
    entry_free(e);
    return rc;
  }
  OpCallback *saved = op->o_callback;
  OpCallback cb{nullptr, null_callback, nullptr, nullptr};
  op->o_callback = &cb;
  const int result = add_one(op, e);
  op->o_callback = saved;
  return result;
}
