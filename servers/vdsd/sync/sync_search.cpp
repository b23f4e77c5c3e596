// Opening a consumer's session and sending its sync search: connect and bind, the session's
// security on the internal operation, the cookie the consumer starts from (the -c list, the
// committed set of its database, or the context entry's contextCSN), and the search with its
// controls; the refresh of a cookie from the database's own provider overlay, and the order of
// two cookies.
#include <cstring>
#include <mutex>

#include "access/access.h"
#include "core/backend_queries.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

constexpr char kManageDsaIt[] = "2.16.840.1.113730.3.4.2";
constexpr char kProxyAuthz[] = "2.16.840.1.113730.3.4.18";

// The -c list is searched and shortened by consumers whose first runs overlap.
std::mutex start_cookies_mutex;

bool same(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

void free_csn_list(SyncCookie *c) {
  if (c->sc_ctxcsn != nullptr) ber_bvarray_free(c->sc_ctxcsn);
  ch_free(c->sc_sids);
  c->sc_ctxcsn = nullptr;
  c->sc_sids = nullptr;
  c->sc_numcsns = 0;
}

// Copies the committed set into the cookie's CSN list: false when the copy failed.
bool copy_committed(SyncCookie *c, SharedCookieState *cs) {
  free_csn_list(c);
  if (ber_bvarray_dup_x(&c->sc_ctxcsn, cs->cs_csns, nullptr) != 0) return false;
  c->sc_numcsns = cs->cs_count;
  c->sc_sids = static_cast<int *>(ch_malloc(cs->cs_count * sizeof(int)));
  std::memcpy(c->sc_sids, cs->cs_sids, cs->cs_count * sizeof(int));
  return true;
}

void compose(SyncInfo *si) {
  ch_free(si->si_cookie.sc_octet_str.bv_val);
  si->si_cookie.sc_octet_str = berval{0, nullptr};
  vds_compose_sync_cookie(nullptr, &si->si_cookie.sc_octet_str, si->si_cookie.sc_ctxcsn,
                          si->si_cookie.sc_rid, si->si_cookie.sc_sid);
}

// The start-up cookie of the consumer's replica id, taken out of the -c list.
SyncCookie *take_start_cookie(int rid) {
  std::lock_guard<std::mutex> lock(start_cookies_mutex);
  for (SyncCookie **link = &vds_sync_cookie; *link != nullptr; link = &(*link)->sc_next) {
    if ((*link)->sc_rid != rid) continue;
    SyncCookie *found = *link;
    *link = found->sc_next;
    found->sc_next = nullptr;
    return found;
  }
  return nullptr;
}

void record_security(Operation *op, LDAP *ld) {
  op->o_hdr->oh_protocol = LDAP_VERSION3;
  void *tls = nullptr;
  std::uint32_t tls_ssf = 0, sasl_ssf = 0;
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_SSL_CTX, &tls) == LDAP_SUCCESS && tls != nullptr)
    tls_ssf = static_cast<std::uint32_t>(ldap_pvt_tls_get_strength(tls));
  ber_len_t ssf = 0;
  if (ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf) == LDAP_SUCCESS)
    sasl_ssf = static_cast<std::uint32_t>(ssf);
  op->o_authz.sai_transport_ssf = 0;
  op->o_authz.sai_tls_ssf = tls_ssf;
  op->o_authz.sai_sasl_ssf = sasl_ssf;
  op->o_authz.sai_ssf = tls_ssf > sasl_ssf ? tls_ssf : sasl_ssf;
}

}  // namespace

int compare_csns(SyncCookie *held, SyncCookie *received, int *which) {
  *which = 0;
  if (held->sc_numcsns < received->sc_numcsns) {
    *which = held->sc_numcsns;
    return -1;
  }
  int match = 0;
  for (int i = 0; i < received->sc_numcsns; ++i) {
    int j = 0;
    while (j < held->sc_numcsns && held->sc_sids[j] != received->sc_sids[i]) ++j;
    if (j == held->sc_numcsns) {
      *which = i;
      return -1;
    }
    match = vds_csn_cmp(&held->sc_ctxcsn[j], &received->sc_ctxcsn[i]);
    if (match < 0) {
      *which = i;
      return match;
    }
  }
  return match;
}

int check_syncprov(Operation *op, SyncInfo *si) {
  SharedCookieState *cs = si->si_cookie_state;
  op->o_req_dn = si->si_context_dn;
  op->o_req_ndn = si->si_context_dn;
  Attribute a{};
  a.a_desc = vds_schema.si_ad_contextCSN;
  Entry e{};
  e.e_name = si->si_context_dn;
  e.e_nname = si->si_context_dn;
  e.e_attrs = &a;
  AttributeName attrs[2]{};
  attrs[0].an_name = vds_schema.si_ad_contextCSN->ad_name;
  attrs[0].an_desc = vds_schema.si_ad_contextCSN;
  Reply rs{};
  rs.sr_type = REPLY_ENTRY;
  rs.sr_entry = &e;
  rs.sr_attrs = attrs;
  rs.sr_flags = REPLY_ENTRY_MODIFIABLE;

  bool changed = false;
  MutexLock lock(&cs->cs_mutex);
  const int rc = backend_operational(op, &rs);
  // The overlay adds its set as a computed attribute, or fills the entry's own in place.
  Attribute *got = a.a_vals != nullptr ? &a : attr_find(rs.sr_operational_attrs, a.a_desc);
  if (rc == LDAP_SUCCESS && got != nullptr && got->a_numvals > 0) {
    bool differs = static_cast<int>(got->a_numvals) != cs->cs_count;
    for (int i = 0; !differs && i < cs->cs_count; ++i)
      differs = !same(got->a_vals[i], cs->cs_csns[i]);
    if (differs) {
      if (cs->cs_csns != nullptr) ber_bvarray_free(cs->cs_csns);
      ch_free(cs->cs_sids);
      ber_bvarray_dup_x(&cs->cs_csns, got->a_vals, nullptr);
      cs->cs_count = static_cast<int>(got->a_numvals);
      cs->cs_sids = vds_parse_csn_sids(cs->cs_csns, cs->cs_count, nullptr);
      ++cs->cs_age;
    }
  }
  if (a.a_vals != nullptr) attr_clean(&a);
  if (rs.sr_operational_attrs != nullptr) attrs_free(rs.sr_operational_attrs);

  if (cs->cs_count > 0 && si->si_cookie_age != cs->cs_age) {
    SyncCookie &c = si->si_cookie;
    if (c.sc_numcsns == 0) {
      changed = copy_committed(&c, cs);
    } else {
      for (int i = 0; i < c.sc_numcsns; ++i) {
        if (c.sc_sids[i] == -1) {
          changed = copy_committed(&c, cs);
          break;
        }
        for (int j = 0; j < cs->cs_count; ++j) {
          if (cs->cs_sids[j] != c.sc_sids[i] || same(cs->cs_csns[j], c.sc_ctxcsn[i])) continue;
          ber_bvreplace(&c.sc_ctxcsn[i], &cs->cs_csns[j]);
          changed = true;
        }
      }
    }
    if (changed) {
      si->si_cookie_age = cs->cs_age;
      compose(si);
      const berval text = c.sc_octet_str;
      const int rid = c.sc_rid, sid = c.sc_sid;
      c.sc_octet_str = berval{0, nullptr};
      vds_sync_cookie_free(&c, 0);
      c.sc_octet_str = text;
      vds_parse_sync_cookie(&c, nullptr);
      c.sc_rid = rid;
      c.sc_sid = sid;
    }
  }
  return changed ? 1 : 0;
}

int ldap_sync_search(SyncInfo *si, void *ctx) {
  BerElement ber;
  ber_init2(&ber, nullptr, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &ctx);
  if (si->si_out_of_step) {
    // Whatever the cookie was brought up to since, the refresh of a consumer out of step
    // starts from nothing: only then does the provider name every entry it holds.
    free_csn_list(&si->si_cookie);
    compose(si);
  }
  if (si->si_sync_data != 0 && si->si_cookie.sc_numcsns == 0) si->si_log_state = 1;
  // A cookie updated since the session began has no text yet; sent without one, the search
  // would start from nothing (a full reload, or the whole change log replayed again).
  if (si->si_cookie.sc_numcsns > 0 && si->si_cookie.sc_octet_str.bv_val == nullptr) compose(si);

  const bool log_search = si->si_sync_data != 0 && si->si_log_state == 0;
  static char *kAccesslog[] = {const_cast<char *>("reqDN"), const_cast<char *>("reqType"),
                                     const_cast<char *>("reqMod"), const_cast<char *>("reqNewRDN"),
                                     const_cast<char *>("reqDeleteOldRDN"),
                                     const_cast<char *>("reqNewSuperior"),
                                     const_cast<char *>("entryCSN"), nullptr};
  static char *kChangelog[] = {const_cast<char *>("targetDN"),
                                     const_cast<char *>("changeType"),
                                     const_cast<char *>("changes"), const_cast<char *>("newRDN"),
                                     const_cast<char *>("deleteOldRDN"),
                                     const_cast<char *>("newSuperior"),
                                     const_cast<char *>("entryCSN"), nullptr};
  const char *base = log_search ? si->si_log_base.bv_val : si->si_base.bv_val;
  const int scope = log_search ? LDAP_SCOPE_SUBTREE : si->si_scope;
  const char *filter = log_search ? si->si_log_filter_text.bv_val : si->si_filter_text.bv_val;
  char **attrs = log_search ? (si->si_sync_data == 1 ? kAccesslog : kChangelog) : si->si_attrs;
  const int attrsonly = log_search ? 0 : si->si_attrs_only;
  const int reload_hint = log_search ? 0 : 1;

  if (si->si_sync_data != 0 && si->si_log_state == 1)
    si->si_type = VDS_SYNC_REFRESH_ONLY;
  else
    si->si_type = si->si_config_type;
  const int mode = si->si_type < 0 ? -si->si_type : si->si_type;

  int rc = si->si_cookie.sc_octet_str.bv_val != nullptr
               ? ber_printf(&ber, "{eOb}", mode, &si->si_cookie.sc_octet_str, reload_hint)
               : ber_printf(&ber, "{eb}", mode, reload_hint);
  berval value{};
  if (rc == -1 || ber_flatten2(&ber, &value, 0) == -1) {
    ber_free_buf(&ber);
    return -1;
  }
  LDAPControl sync{const_cast<char *>(VDS_SYNC_REQUEST_OID), value,
                   static_cast<char>(si->si_type < 0 ? 1 : 0)};
  LDAPControl manage{const_cast<char *>(kManageDsaIt), {0, nullptr}, 1};
  LDAPControl proxy{const_cast<char *>(kProxyAuthz), si->si_bind.bc_authzID, 1};
  LDAPControl *ctrls[4] = {&sync, &manage, nullptr, nullptr};
  if (si->si_bind.bc_authzID.bv_val != nullptr) ctrls[2] = &proxy;
  timeval *no_timeout = nullptr;
  rc = ldap_search_ext(si->si_ld, base, scope, filter, attrs, attrsonly, ctrls, nullptr,
                       no_timeout, si->si_size_limit, &si->si_msgid);
  ber_free_buf(&ber);
  return rc;
}

int do_syncrep1(Operation *op, SyncInfo *si) {
  int rc = vds_client_connect(&si->si_ld, &si->si_bind);
  if (rc == LDAP_SUCCESS) {
    record_security(op, si->si_ld);
    int limit = si->si_time_limit, never = LDAP_DEREF_NEVER;
    ldap_set_option(si->si_ld, LDAP_OPT_TIMELIMIT, &limit);
    ldap_set_option(si->si_ld, LDAP_OPT_DEREF, &never);
    ldap_set_option(si->si_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    SyncCookie &c = si->si_cookie;
    c.sc_rid = si->si_rid;
    const bool own_sid = (si->si_db->be_flags & VDS_DBFLAG_MULTI_SHADOW) != 0 ||
                         si->si_db != si->si_ctx_db;
    c.sc_sid = own_sid ? vds_serverID : -1;
    if (c.sc_numcsns > 0) {
      ch_free(c.sc_octet_str.bv_val);
      c.sc_octet_str = berval{0, nullptr};
      check_syncprov(op, si);
      if (c.sc_octet_str.bv_val == nullptr) compose(si);
    } else if (SyncCookie *start = take_start_cookie(si->si_rid)) {
      vds_sync_cookie_free(&c, 0);
      c.sc_octet_str = start->sc_octet_str;
      start->sc_octet_str = berval{0, nullptr};
      vds_sync_cookie_free(start, 1);
      vds_parse_sync_cookie(&c, nullptr);
      c.sc_rid = si->si_rid;
      c.sc_sid = own_sid ? vds_serverID : -1;
      compose(si);
    } else {
      SharedCookieState *cs = si->si_cookie_state;
      MutexLock lock(&cs->cs_mutex);
      if (cs->cs_count == 0) {
        BervalArray vals = nullptr;
        op->o_req_dn = si->si_context_dn;
        op->o_req_ndn = si->si_context_dn;
        void *saved = op->o_hdr->oh_tmp_memctx;
        op->o_hdr->oh_tmp_memctx = nullptr;
        if (backend_attribute(op, nullptr, &si->si_context_dn, vds_schema.si_ad_contextCSN, &vals,
                              VDS_ACL_READ) == LDAP_SUCCESS &&
            vals != nullptr && vals[0].bv_val != nullptr) {
          cs->cs_csns = vals;
          cs->cs_count = 0;
          while (vals[cs->cs_count].bv_val != nullptr) ++cs->cs_count;
          cs->cs_sids = vds_parse_csn_sids(cs->cs_csns, cs->cs_count, nullptr);
          vds_sort_csn_sids(cs->cs_csns, cs->cs_sids, cs->cs_count, nullptr);
        } else if (vals != nullptr) {
          ber_bvarray_free(vals);
        }
        op->o_hdr->oh_tmp_memctx = saved;
      }
      if (cs->cs_count > 0 && !copy_committed(&c, cs)) rc = -10;
      if (rc == LDAP_SUCCESS) compose(si);
    }
    if (rc == LDAP_SUCCESS) {
      si->si_refresh_done = 0;
      vds_sync_cookie_free(&si->si_refresh_seen, 0);
      rc = ldap_sync_search(si, op->o_hdr->oh_tmp_memctx);
      if (rc != LDAP_SUCCESS)
        vds_log(VDS_LOG_ANY, "do_syncrep1: %s ldap_search_ext: %s (%d)\n", si->si_rid_text,
                ldap_err2string(rc), rc);
    }
  }
  if (rc != LDAP_SUCCESS && si->si_ld != nullptr) {
    ldap_unbind_ext(si->si_ld, nullptr, nullptr);
    si->si_ld = nullptr;
  }
  return rc;
}
