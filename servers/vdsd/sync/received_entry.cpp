// A received search entry turned into a local entry and one replace per attribute, and the
// difference that turns a local entry into the received one: whole replaces, or a delete of
// the values that went and an add of the values that came.
#include <strings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

constexpr std::size_t kTextBuffer = 256;
// Set by the difference on a received attribute whose type it met earlier in the local entry.
constexpr std::uint32_t kSeenLater = 0x1;

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

bool same_value(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

bool is_context_entry(Operation *op, const berval &ndn) {
  BackendDB *be = op->o_bd;
  return be->be_nsuffix != nullptr && same_value(ndn, be->be_nsuffix[0]);
}


// Takes out of the list every change the predicate names, freeing it with its values.
template <typename Pred>
void drop_changes(Modification **list, Pred pred) {
  for (Modification **link = list; *link != nullptr;) {
    Modification *m = *link;
    if (pred(m)) {
      *link = m->sml_link;
      vds_mod_free(m, 1);
    } else {
      link = &m->sml_link;
    }
  }
}

// A new change of the description with copies of the values (and of their normalized twins).
Modification *new_change(AttributeDescription *ad, short op, const std::vector<berval *> &vals,
                         const std::vector<berval *> &nvals) {
  auto *m = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
  m->sml_desc = ad;
  m->sml_op = op;
  m->sml_typetext = ad->ad_name;
  m->sm_numvals = static_cast<std::uint32_t>(vals.size());
  if (!vals.empty()) {
    m->sml_values = static_cast<BervalArray>(ch_calloc(vals.size() + 1, sizeof(berval)));
    for (std::size_t i = 0; i < vals.size(); ++i) ber_dupbv(&m->sml_values[i], vals[i]);
  }
  if (!nvals.empty()) {
    m->sml_nvalues = static_cast<BervalArray>(ch_calloc(nvals.size() + 1, sizeof(berval)));
    for (std::size_t i = 0; i < nvals.size(); ++i) ber_dupbv(&m->sml_nvalues[i], nvals[i]);
  }
  return m;
}

// The received list and the difference being built: "use" moves the change at the cursor into
// the difference, "skip" steps over it.
struct DiffState {
  Modification **tail;    // the end of the difference
  Modification **cursor;  // the received change of the current received attribute
  void use() {
    Modification *m = *cursor;
    if (m == nullptr) return;
    *cursor = m->sml_link;
    m->sml_link = nullptr;
    *tail = m;
    tail = &m->sml_link;
  }
  void skip() {
    if (*cursor != nullptr) cursor = &(*cursor)->sml_link;
  }
  void append(Modification *m) {
    *tail = m;
    tail = &m->sml_link;
  }
};

void attr_cmp(Attribute *old, Attribute *nw, DiffState *d) {
  if (old == nullptr || old->a_numvals == 0 || nw->a_numvals == 0) {
    d->use();
    return;
  }
  const std::uint32_t o = old->a_numvals;
  const std::uint32_t n = nw->a_numvals;
  std::vector<bool> old_paired(o, false), new_paired(n, false);
  for (std::uint32_t i = 0; i < o; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      if (new_paired[j] || !same_value(old->a_vals[i], nw->a_vals[j])) continue;
      old_paired[i] = new_paired[j] = true;
      break;
    }
  }
  std::uint32_t no = 0, nn = 0;
  for (bool p : old_paired) no += p ? 0 : 1;
  for (bool p : new_paired) nn += p ? 0 : 1;
  AttributeType *at = old->a_desc->ad_type;
  const bool changed = nn > 0 || (no > 0 && no < o);
  if (changed && (old->a_desc == vds_schema.si_ad_objectClass || at->sat_equality == nullptr))
    no = o;
  if (no == o) {
    d->use();
    return;
  }
  d->skip();
  const bool own_nvals = old->a_nvals != old->a_vals;
  if (no > 0) {
    std::vector<berval *> vals, nvals;
    for (std::uint32_t i = 0; i < o; ++i) {
      if (old_paired[i]) continue;
      vals.push_back(&old->a_vals[i]);
      if (own_nvals) nvals.push_back(&old->a_nvals[i]);
    }
    d->append(new_change(old->a_desc, LDAP_MOD_DELETE, vals, nvals));
  }
  if (nn > 0) {
    std::vector<berval *> vals, nvals;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (new_paired[j]) continue;
      vals.push_back(&nw->a_vals[j]);
      if (own_nvals && nw->a_nvals != nullptr) nvals.push_back(&nw->a_nvals[j]);
    }
    d->append(new_change(old->a_desc, LDAP_MOD_ADD, vals, nvals));
  }
}

bool type_in(Attribute *chain, AttributeDescription *ad) {
  for (Attribute *a = chain; a != nullptr; a = a->a_link)
    if (a->a_desc == ad) return true;
  return false;
}

Attribute *find_in(Attribute *chain, AttributeDescription *ad) {
  for (Attribute *a = chain; a != nullptr; a = a->a_link)
    if (a->a_desc == ad) return a;
  return nullptr;
}

Modification *whole_delete(AttributeDescription *ad) { return new_change(ad, LDAP_MOD_DELETE, {}, {}); }

// Whether a local attribute the received entry lacks is one the provider would have sent: an
// attribute the consumer asks for, neither excluded, computed, nor the context entry's
// contextCSN.
bool sent_by_provider(SyncInfo *si, AttributeDescription *ad, int is_ctx) {
  if (is_ctx && ad == vds_schema.si_ad_contextCSN) return false;
  AttributeType *at = ad->ad_type;
  if ((at->sat_flags & VDS_AT_COMPUTED) != 0) return false;
  if (si == nullptr) return false;
  if (syncrepl_in_names(si->si_exattrs, at->sat_cname)) return false;
  const bool operational = at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS;
  const bool listed = syncrepl_in_names(si->si_attrs, at->sat_cname);
  if (operational) return si->si_all_op_attrs || listed;
  return si->si_all_user_attrs || si->si_attrs == nullptr || si->si_attrs[0] == nullptr || listed;
}

}  // namespace

bool syncrepl_in_names(char **names, const berval &name) {
  for (char **n = names; n != nullptr && *n != nullptr; ++n)
    if (std::strlen(*n) == name.bv_len && strncasecmp(*n, name.bv_val, name.bv_len) == 0)
      return true;
  return false;
}

char *syncrepl_rewrite_dn(SyncInfo *si, const berval *dn) {
  if (si->si_rewrite == nullptr || dn == nullptr || dn->bv_val == nullptr) return nullptr;
  char *out = nullptr;
  if (rewrite(si->si_rewrite, "<suffix massage>", dn->bv_val, &out) != REWRITE_REGEXEC_SUCCESS) return nullptr;
  // No rule changed it: the input itself.
  if (out == dn->bv_val) return nullptr;
  return out;
}

int syncrepl_diff_entry(SyncInfo *si, Operation *, Attribute *old_attrs, Attribute *new_attrs,
                        Modification **diff, Modification **cursor, int is_ctx) {
  DiffState d{diff, cursor};
  while (*d.tail != nullptr) d.tail = &(*d.tail)->sml_link;
  Attribute *old = old_attrs;
  Attribute *nw = new_attrs;
  while (old != nullptr && nw != nullptr) {
    if ((nw->a_bits & kSeenLater) != 0) {
      attr_cmp(nullptr, nw, &d);
      nw = nw->a_link;
      continue;
    }
    if (is_ctx && old->a_desc == vds_schema.si_ad_contextCSN) {
      old = old->a_link;
      continue;
    }
    if (old->a_desc != nw->a_desc) {
      if (Attribute *later = find_in(nw, old->a_desc)) {
        later->a_bits |= kSeenLater;
        old = old->a_link;
      } else if (!type_in(old, nw->a_desc)) {
        attr_cmp(nullptr, nw, &d);
        nw = nw->a_link;
      } else {
        // An attribute the provider never sends (excluded, computed, not asked for) is the
        // consumer's own and stays.
        if (sent_by_provider(si, old->a_desc, is_ctx)) d.append(whole_delete(old->a_desc));
        old = old->a_link;
      }
      continue;
    }
    const bool stamp =
        old->a_desc == vds_schema.si_ad_modifiersName || old->a_desc == vds_schema.si_ad_modifyTimestamp;
    attr_cmp(stamp && *diff != nullptr ? nullptr : old, nw, &d);
    old = old->a_link;
    nw = nw->a_link;
  }
  // What the received list still holds follows as it came.
  if (*d.cursor != nullptr) {
    *d.tail = *d.cursor;
    *d.cursor = nullptr;
    while (*d.tail != nullptr) d.tail = &(*d.tail)->sml_link;
  }
  // Local attributes past the walk that the received entry no longer has are gone on the
  // provider.
  for (; old != nullptr; old = old->a_link) {
    if (type_in(new_attrs, old->a_desc) || !sent_by_provider(si, old->a_desc, is_ctx)) continue;
    d.append(whole_delete(old->a_desc));
  }
  return 0;
}

int syncrepl_received_to_entry(SyncInfo *si, Operation *op, const berval *dn,
                               const ReceivedAttribute *attrs, int nattrs, Modification **mods,
                               Entry **entry, int state, berval *uuid) {
  *mods = nullptr;
  op->o_tag = LDAP_REQ_ADD;
  BackendDB *be = op->o_bd;
  if ((dn == nullptr || dn->bv_len == 0) && be->be_nsuffix != nullptr &&
      be->be_nsuffix[0].bv_len != 0) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s got empty dn", si->si_rid_text);
    return LDAP_OTHER;
  }
  void *ctx = memctx_of(op);
  vds_uuidstr_from_normalized(&uuid[1], &uuid[0], ctx);
  vds_log(VDS_LOG_SYNC, "syncrepl_message_to_entry: %s DN: %s, UUID: %s\n", si->si_rid_text,
          dn->bv_val, uuid[1].bv_val != nullptr ? uuid[1].bv_val : "");
  if (state == VDS_SYNC_PRESENT || state == VDS_SYNC_DELETE) {
    if (entry != nullptr) *entry = nullptr;
    return LDAP_SUCCESS;
  }
  if (entry == nullptr) return -1;

  char *rewritten = syncrepl_rewrite_dn(si, dn);
  berval given = *dn;
  if (rewritten != nullptr) given = berval{std::strlen(rewritten), rewritten};
  berval pretty{}, normal{};
  int rc = dnPrettyNormal(nullptr, &given, &pretty, &normal, ctx);
  if (rewritten != nullptr) ber_memfree(rewritten);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s dn \"%s\" normalization failed (%d)",
            si->si_rid_text, dn->bv_val, rc);
    return rc;
  }
  ber_dupbv(&op->o_req_dn, &pretty);
  ber_dupbv(&op->o_req_ndn, &normal);
  ber_memfree_x(pretty.bv_val, ctx);
  ber_memfree_x(normal.bv_val, ctx);
  const bool is_ctx = is_context_entry(op, op->o_req_ndn);

  Entry *e = entry_alloc();
  e->e_name = op->o_req_dn;
  e->e_nname = op->o_req_ndn;
  Modification **tail = mods;
  const berval &csn_name = vds_schema.si_ad_contextCSN->ad_name;
  for (int i = 0; i < nattrs; ++i) {
    const ReceivedAttribute &ra = attrs[i];
    if (ra.ra_type.bv_len == 0) break;
    if (is_ctx && ra.ra_type.bv_len == csn_name.bv_len &&
        strncasecmp(ra.ra_type.bv_val, csn_name.bv_val, csn_name.bv_len) == 0)
      continue;
    int count = 0;
    for (berval *v = ra.ra_vals; v != nullptr && v->bv_val != nullptr; ++v) ++count;
    if (count == 0) {
      // An attribute without values is no part of an entry: the provider's message is broken.
      vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s attribute %s without values\n",
              si->si_rid_text, ra.ra_type.bv_val);
      vds_mods_free(*mods, 1);
      *mods = nullptr;
      entry_free(e);
      *entry = nullptr;
      return LDAP_PROTOCOL_ERROR;
    }
    auto *m = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    m->sml_op = LDAP_MOD_REPLACE;
    m->sml_typetext = ra.ra_type;
    ber_bvarray_dup_x(&m->sml_values, ra.ra_vals, nullptr);
    *tail = m;
    tail = &m->sml_link;
  }
  if (*mods == nullptr) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s no attributes\n", si->si_rid_text);
    entry_free(e);
    *entry = nullptr;
    return -1;
  }
  const char *text = nullptr;
  char textbuf[kTextBuffer];
  rc = vds_mods_check(op, *mods, &text, textbuf, sizeof textbuf, nullptr);
  // The received names die with the message: the changes name their descriptions instead.
  for (Modification *m = *mods; m != nullptr; m = m->sml_link)
    m->sml_typetext = m->sml_desc != nullptr ? m->sml_desc->ad_name : berval{0, nullptr};
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s mods check (%s)\n", si->si_rid_text,
            text != nullptr ? text : "");
    entry_free(e);
    *entry = nullptr;
    return rc;
  }
  drop_changes(mods, [](Modification *m) {
    return (m->sml_desc->ad_type->sat_flags & VDS_AT_COMPUTED) != 0;
  });
  drop_changes(mods, [si](Modification *m) {
    return syncrepl_in_names(si->si_exattrs, m->sml_desc->ad_type->sat_cname);
  });
  rc = vds_mods2entry(*mods, &e, 1, 1, &text, textbuf, sizeof textbuf);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_entry: %s mods2entry (%s)\n", si->si_rid_text,
            text != nullptr ? text : "");
    entry_free(e);
    *entry = nullptr;
    return rc;
  }
  *entry = e;
  return LDAP_SUCCESS;
}

int syncrepl_read_message(SyncInfo *si, LDAPMessage *msg, const char *who,
                          const std::function<int(const berval *, const ReceivedAttribute *, int)> &use) {
  if (ldap_msgtype(msg) != static_cast<int>(LDAP_RES_SEARCH_ENTRY)) {
    vds_log(VDS_LOG_ANY, "%s: %s Message type should be entry (%d)\n", who, si->si_rid_text,
            ldap_msgtype(msg));
    return -1;
  }
  BerElement *ber = nullptr;
  berval dn{};
  int rc = ldap_get_dn_ber(si->si_ld, msg, &ber, &dn);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s: %s dn get failed (%d)\n", who, si->si_rid_text, rc);
    return rc;
  }
  std::vector<ReceivedAttribute> attrs;
  while (ber_remaining(ber) > 0) {
    ReceivedAttribute ra{};
    if (ber_scanf(ber, "{mW}", &ra.ra_type, &ra.ra_vals) == LBER_ERROR) break;
    if (ra.ra_type.bv_len == 0) {
      ber_bvarray_free(ra.ra_vals);
      break;
    }
    attrs.push_back(ra);
  }
  // The DN text is a view into the message: a terminated copy for the log lines.
  std::string dn_text(dn.bv_val != nullptr ? dn.bv_val : "", dn.bv_len);
  berval dn_copy{dn_text.size(), dn_text.data()};
  // The types are views too.
  std::vector<std::string> types;
  types.reserve(attrs.size());
  for (ReceivedAttribute &ra : attrs) {
    types.emplace_back(ra.ra_type.bv_val, ra.ra_type.bv_len);
    ra.ra_type = berval{types.back().size(), types.back().data()};
  }
  rc = use(&dn_copy, attrs.data(), static_cast<int>(attrs.size()));
  for (ReceivedAttribute &ra : attrs) ber_bvarray_free(ra.ra_vals);
  ber_free(ber, 0);
  return rc;
}

int syncrepl_message_to_entry(SyncInfo *si, Operation *op, LDAPMessage *msg, Modification **mods,
                              Entry **entry, int state, berval *uuid) {
  *mods = nullptr;
  return syncrepl_read_message(
      si, msg, "syncrepl_message_to_entry",
      [&](const berval *dn, const ReceivedAttribute *attrs, int nattrs) {
        return syncrepl_received_to_entry(si, op, dn, attrs, nattrs, mods, entry, state, uuid);
      });
}
