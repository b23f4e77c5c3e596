// The value gatherer of set expressions: the attribute of the entry a DN names, or of the
// entries an LDAP URL finds by an internal search that runs as the requester.
#include <strings.h>

#include <cstring>
#include <string>

#include "access/access.h"
#include "access/acl_set.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/operation.h"
#include "core/reply.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// Turns one name from a set expression into the attribute values behind it. acl_set_gather passes
// a plain DN to acl_set_gather2; for an LDAP URL it runs an internal search whose callback,
// acl_set_cb_gather, joins each entry's readable values into a GatherRecord on the stack. The
// internal operation shares the request's header, so callback and joins use one memory context.
// The evaluator takes over the returned set, and null adds nothing to its result. acl_match_set
// connects the two by passing acl_set_gather to vds_set_filter.
void *memctx_of(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

const char *prefix_of(Operation *op) {
  // An empty string stands in for a lacking header, since the result is printed with %s.
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_log_prefix : "";
}

// What a set search collects.
struct GatherRecord {
  SetCookie *cookie;
  BervalArray set;
};

BervalArray one_value(SetCookie *cookie, const berval &v) {
  void *ctx = memctx_of(cookie->set_op);
  // Two zeroed slots: one for the value, the other already the terminator.
  auto *set = static_cast<BervalArray>(ber_memcalloc_x(2, sizeof(berval), ctx));
  ber_dupbv_x(&set[0], &v, ctx);
  return set;
}

// The attributes a URL names that resolve, then the one the step asks for.
AttributeName *search_attributes(Operation *op, char **names, AttributeDescription *desc) {
  int n = 0;
  for (char **p = names; p != nullptr && *p != nullptr; ++p) ++n;
  void *ctx = memctx_of(op);
  // Room for the n names, the requested attribute and a zeroed terminator. With three names of
  // which one is unknown, 5 slots are made, 3 are used and the rest end the list.
  auto *an = static_cast<AttributeName *>(
      ber_memcalloc_x(static_cast<ber_len_t>(n) + 2, sizeof(AttributeName), ctx));
  int k = 0;
  for (char **p = names; p != nullptr && *p != nullptr; ++p) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    // An unknown name is skipped without advancing k, which leaves no gap that would end the list
    // early.
    if (vds_str2ad(*p, &ad, &text) != 0) continue;
    an[k].an_name = ad->ad_name;
    an[k].an_desc = ad;
    ++k;
  }
  // If the URL names this attribute too, it is listed twice; the union in the callback drops the
  // repeated values. Names are shared with the descriptions, so only the array is freed later.
  an[k].an_name = desc->ad_name;
  an[k].an_desc = desc;
  return an;
}

}  // namespace

BervalArray acl_set_gather2(SetCookie *cookie, berval *name, AttributeDescription *desc) {
  Operation *op = cookie->set_op;
  void *ctx = memctx_of(op);
  berval ndn{0, nullptr};
  // A name that is no valid DN contributes nothing, and the rest of the chase goes on.
  if (dnNormalize(0, nullptr, nullptr, name, &ndn, ctx) != 0) return nullptr;
  BervalArray vals = nullptr;
  // The normalized name is itself the answer for this attribute, so no query is made.
  if (desc == vds_schema.si_ad_entryDN) {
    vals = one_value(cookie, ndn);
  } else if (vds_acl_attribute_query(op, cookie->set_entry, &ndn, desc, &vals, VDS_ACL_NONE) !=
             0) {
    vals = nullptr;
  }
  // Freed only after the query; one_value made its own copy, so the result does not depend on it.
  ber_memfree_x(ndn.bv_val, ctx);
  return vals;
}

int acl_set_cb_gather(Operation *op, Reply *rs) {
  auto *record = static_cast<GatherRecord *>(op->o_callback->cb_private);
  // Replies other than entries carry nothing to gather, and 0 is returned for them as for entries.
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return 0;
  Entry *e = rs->sr_entry;
  SetCookie *cookie = record->cookie;
  for (AttributeName *an = rs->sr_attrs; an != nullptr && an->an_name.bv_val != nullptr; ++an) {
    AttributeDescription *ad = an->an_desc;
    if (ad == nullptr) continue;
    // Only what the requester may read is gathered, whatever the database's sender does.
    if (ad == vds_schema.si_ad_entryDN) {
      if (!access_allowed(op, e, ad, nullptr, VDS_ACL_READ, nullptr)) continue;
      // The entry's name is copied, so the join can take over both array and value without a
      // borrowed flag.
      record->set = vds_set_join(cookie, record->set, '|', one_value(cookie, e->e_nname));
      continue;
    }
    Attribute *a = attr_find(e->e_attrs, ad);
    if (a == nullptr) continue;
    void *ctx = memctx_of(op);
    // Sized for all the values, though some may be withheld. The zeroed tail ends the array
    // wherever the readable ones stop.
    BervalArray readable = static_cast<BervalArray>(
        ber_memcalloc_x(static_cast<ber_len_t>(a->a_numvals) + 1, sizeof(berval), ctx));
    int n = 0;
    for (unsigned i = 0; a->a_nvals != nullptr && a->a_nvals[i].bv_val != nullptr; ++i) {
      // Access is decided value by value, so an attribute can be gathered in part. If no value is
      // readable, the union receives an empty set and adds nothing.
      if (!access_allowed(op, e, ad, &a->a_nvals[i], VDS_ACL_READ, nullptr)) continue;
      readable[n++] = a->a_nvals[i];
    }
    // The values are the entry's: borrowed, the array is ours.
    record->set =
        vds_set_join(cookie, record->set, '|' | SET_OP_RIGHT_VALUES_BORROWED, readable);
  }
  return 0;
}

BervalArray acl_set_gather(SetCookie *cookie, berval *name, AttributeDescription *desc) {
  static constexpr char kUrlPrefix[] = "ldap:///";
  // The terminating NUL is not counted, so this is 8. A shorter name cannot be a URL and is
  // treated as a DN before its bytes are compared.
  constexpr ber_len_t kPrefixLen = sizeof kUrlPrefix - 1;
  if (name->bv_len < kPrefixLen || strncasecmp(name->bv_val, kUrlPrefix, kPrefixLen) != 0)
    return acl_set_gather2(cookie, name, desc);

  Operation *op = cookie->set_op;
  void *ctx = memctx_of(op);
  // The parser needs NUL-terminated text, while the value is bounded by its length.
  const std::string url(name->bv_val, name->bv_len);
  URLDesc *lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != LDAP_URL_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "%s acl_set_gather: unable to parse URL=\"%s\"\n", prefix_of(op),
            url.c_str());
    return nullptr;
  }
  BervalArray result = nullptr;
  // Declared ahead of the block so that the cleanup after it can release whatever was set before a
  // break.
  berval ndn{0, nullptr};
  Filter *filter = nullptr;
  AttributeName *attrs = nullptr;
  BackendDB *be = nullptr;
  do {
    if ((lud->lud_host != nullptr && lud->lud_host[0] != '\0') || lud->lud_exts != nullptr) {
      vds_log(VDS_LOG_TRACE, "%s acl_set_gather: host/exts must be absent in URL=\"%s\"\n",
              prefix_of(op), url.c_str());
      break;
    }
    berval dn;
    ber_str2bv(lud->lud_dn != nullptr ? lud->lud_dn : "", 0, 0, &dn);
    if (dnNormalize(0, nullptr, nullptr, &dn, &ndn, ctx) != 0) {
      vds_log(VDS_LOG_TRACE, "%s acl_set_gather: DN=\"%s\" normalize failed\n", prefix_of(op),
              dn.bv_val);
      break;
    }
    // The database is chosen by the URL's DN, so the search can run in another database than that
    // of the entry under test.
    be = select_backend(&ndn, 1);
    if (be == nullptr || be->be_info->bi_op_search == nullptr) {
      vds_log(VDS_LOG_TRACE, "%s acl_set_gather: no database could be selected for DN=\"%s\"\n",
              prefix_of(op), ndn.bv_val);
      break;
    }
    if (lud->lud_filter != nullptr && lud->lud_filter[0] != '\0') {
      filter = str2filter_x(op, lud->lud_filter);
      // A filter that does not parse ends the gathering; falling back to the default would match
      // more entries than the URL asks for.
      if (filter == nullptr) {
        vds_log(VDS_LOG_TRACE, "%s acl_set_gather: unable to parse filter=\"%s\"\n",
                prefix_of(op), lud->lud_filter);
        break;
      }
    }
    attrs = search_attributes(op, lud->lud_attrs, desc);

    // Callback and record live on this stack frame, so the search must be finished with both when
    // it returns.
    GatherRecord record{cookie, nullptr};
    OpCallback cb{nullptr, acl_set_cb_gather, nullptr, &record};
    Operation search{};
    // The shared header gives the callback the same memory context as the cookie; the joins there
    // release with one what was allocated with the other.
    search.o_hdr = op->o_hdr;
    search.o_controls = op->o_controls;
    search.o_private = op->o_private;
    search.o_extra = op->o_extra;
    search.o_tag = LDAP_REQ_SEARCH;
    search.o_bd = be;
    ber_dupbv_x(&search.o_req_dn, &ndn, ctx);
    // The normalized DN is lent to the search, while o_req_dn is a separate copy. Each is
    // therefore freed once, at its own place.
    search.o_req_ndn = ndn;
    // A URL without a scope reads just the named entry.
    search.ors_search_scope = lud->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE
                                                                   : lud->lud_scope;
    search.ors_deref_aliases = LDAP_DEREF_NEVER;
    search.ors_size_limit = -1;
    search.ors_time_limit = -1;
    search.ors_attrs_only = 0;
    search.ors_attr_list = attrs;
    // Without a filter in the URL, a shared presence filter is used. The local pointer stays null,
    // so the cleanup frees only a filter parsed here.
    search.ors_filter_tree = filter != nullptr ? filter : vds_filter_objectClass_pres;
    if (filter != nullptr)
      ber_str2bv(lud->lud_filter, 0, 0, &search.ors_filter_text);
    else if (vds_filterstr_objectClass_pres != nullptr)
      search.ors_filter_text = *vds_filterstr_objectClass_pres;
    // The search runs as the requester, so that the rules on what it reads apply to it.
    search.o_authz = op->o_authz;
    search.o_no_entry_cache = 1;
    search.o_auth_check = 0;
    vds_op_time(&search.o_time, &search.o_tincr);
    search.o_callback = &cb;
    Reply rs{};
    be->be_info->bi_op_search(&search, &rs);
    ber_memfree_x(search.o_req_dn.bv_val, ctx);
    // Stays null when the callback joined nothing.
    result = record.set;
  } while (false);

  if (filter != nullptr) filter_free_x(op, filter, 1);
  if (attrs != nullptr) ber_memfree_x(attrs, ctx);
  if (ndn.bv_val != nullptr) ber_memfree_x(ndn.bv_val, ctx);
  // Must come after the search, whose filter text points into this structure.
  ldap_free_urldesc(lud);
  return result;
}

int acl_match_set(berval *text, Operation *op, Entry *e, berval *) {
  if (text == nullptr || text->bv_val == nullptr) return 0;
  SetCookie cookie{op, e};
  // An invalid expression (-1) and an empty result (0) both become 0, so a clause that cannot be
  // evaluated does not match. With no results pointer, vds_set_filter releases the final set
  // itself. The operation and entry must not be null, as their names are read here.
  return vds_set_filter(acl_set_gather, &cookie, text, &op->o_authz.sai_ndn, &e->e_nname,
                        nullptr) > 0
             ? 1
             : 0;
}
