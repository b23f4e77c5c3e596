#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/context_csn_entry.h"
#include "core/sync_cookie.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "tools/tool_checks.h"

namespace {

constexpr unsigned kOrdering = VDS_MR_ORDERING | VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX |
                               VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH |
                               VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH;

// The CSN held for the server ID against the given one by the entryCSN ordering: below 0
// when it is less (none held counts as less), 0 when equal, above 0 when greater.
int compare_held(int sid, berval *csn) {
  berval *held = &tg->tg_max_csn[sid];
  if (held->bv_len == 0) return -1;
  AttributeDescription *ad = vds_schema.si_ad_entryCSN;
  int match = 0;
  const char *text = nullptr;
  value_match(&match, ad, ad->ad_type->sat_ordering, kOrdering, held, csn, &text);
  return match;
}

bool unreadable_csn(berval *value, int *sid) {
  *sid = vds_parse_csn_sid(value);
  return *sid < 0 || static_cast<unsigned>(*sid) > VDS_SID_MAX ||
         value->bv_len >= VDS_TOOL_CSN_BUF;
}

void hold(int sid, const berval *csn) {
  const std::size_t len = csn->bv_len < VDS_TOOL_CSN_BUF - 1 ? csn->bv_len : VDS_TOOL_CSN_BUF - 1;
  std::memcpy(tg->tg_max_csn_buf[sid], csn->bv_val, len);
  tg->tg_max_csn_buf[sid][len] = '\0';
  tg->tg_max_csn[sid].bv_len = len;
}

// One contextCSN value for every server ID whose CSN is held, in ID order.
void add_held_values(Entry *e) {
  for (unsigned sid = 0; sid <= VDS_SID_MAX; ++sid) {
    if (tg->tg_max_csn[sid].bv_len == 0) continue;
    attr_merge_one(e, vds_schema.si_ad_contextCSN, &tg->tg_max_csn[sid], nullptr);
  }
}

const char *text_of(const berval *text) {
  return text != nullptr && text->bv_val != nullptr ? text->bv_val : "";
}

}  // namespace

int vds_tool_update_ctxcsn_init(void) {
  if (tg->tg_update_ctxcsn == 0) return 0;
  for (unsigned sid = 0; sid <= VDS_SID_MAX; ++sid)
    tg->tg_max_csn[sid] = berval{0, tg->tg_max_csn_buf[sid]};
  return 0;
}

unsigned long vds_tool_update_ctxcsn_check(const char *progname, Entry *e) {
  if (tg->tg_update_ctxcsn == 0) return ~0UL;
  Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_entryCSN);
  if (a == nullptr || a->a_numvals == 0) return ~0UL;
  berval *csn = &a->a_nvals[0];
  const int sid = vds_parse_csn_sid(csn);
  if (sid < 0 || static_cast<unsigned>(sid) > VDS_SID_MAX) {
    vds_log(VDS_LOG_ANY, "%s: could not extract SID from entryCSN=%s, entry dn=\"%s\"\n",
            progname, csn->bv_val, e->e_name.bv_val);
    return ~0UL;
  }
  if (csn->bv_len < VDS_TOOL_CSN_BUF && compare_held(sid, csn) < 0) hold(sid, csn);
  return ~0UL;
}

int vds_tool_update_ctxcsn(const char *progname, unsigned long sid, berval *text) {
  if (tg->tg_update_ctxcsn == 0 || tg->tg_dryrun != 0 || sid == VDS_TOOL_NO_SID) return 0;
  BackendDB *be = tg->tg_be;
  BackendType *bi = be->be_info;

  berval ctxdn{0, nullptr};
  const bool subentry = (be->be_flags & VDS_DBFLAG_SYNC_SUBENTRY) != 0;
  if (subentry) {
    berval rdn{};
    ber_str2bv("cn=ldapsync", 0, 0, &rdn);
    build_new_dn(&ctxdn, &be->be_nsuffix[0], &rdn, nullptr);
  } else {
    ber_dupbv(&ctxdn, &be->be_nsuffix[0]);
  }
  int rc = 0;
  const ID id = bi->bi_tool_dn2id_get(be, &ctxdn);
  if (id == NOID) {
    if (subentry) {
      Entry *e = vds_create_context_csn_entry(be, nullptr);
      add_held_values(e);
      text->bv_val[0] = '\0';
      if (bi->bi_tool_entry_put(be, e, text) == NOID) {
        std::fprintf(stderr, "%s: couldn't create context entry\n", progname);
        rc = 1;
      }
      entry_free(e);
    } else {
      std::fprintf(stderr, "%s: context entry is missing\n", progname);
      rc = 1;
    }
    ch_free(ctxdn.bv_val);
    return rc;
  }

  Entry *stored = bi->bi_tool_entry_get(be, id);
  if (stored == nullptr) {
    std::fprintf(stderr, "%s: context entry is missing\n", progname);
    ch_free(ctxdn.bv_val);
    return 1;
  }
  Entry *e = entry_dup(stored);
  e->e_id = id;
  Operation op{};
  op.o_bd = be;
  be_entry_release_rw(&op, stored, 0);
  if (e->e_nname.bv_len == 0) {
    ber_dupbv(&e->e_name, &ctxdn);
    ber_dupbv(&e->e_nname, &ctxdn);
  }

  bool rewrite = false;
  Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_contextCSN);
  if (a != nullptr) {
    for (std::uint32_t i = 0; i < a->a_numvals; ++i) {
      berval *value = &a->a_nvals[i];
      int vsid = 0;
      if (unreadable_csn(value, &vsid)) {
        // Kept as it is: a value this tool cannot read is no reason to lose it.
        vds_log(VDS_LOG_ANY, "%s: unable to extract SID from #%d contextCSN=%s\n", progname,
                static_cast<int>(i), value->bv_val);
        continue;
      }
      if (compare_held(vsid, value) <= 0) {
        hold(vsid, value);
      } else {
        rewrite = true;
      }
    }
  } else {
    rewrite = true;
  }
  // A value held now for every server ID the stored attribute or the load names; an
  // unreadable stored value is kept beside them.
  bool any_held = false;
  for (unsigned s = 0; s <= VDS_SID_MAX && !any_held; ++s) any_held = tg->tg_max_csn[s].bv_len != 0;
  if (rewrite && any_held) {
    std::vector<berval> unreadable;
    if (a != nullptr) {
      for (std::uint32_t i = 0; i < a->a_numvals; ++i) {
        int vsid = 0;
        if (unreadable_csn(&a->a_nvals[i], &vsid)) {
          berval copy{};
          ber_dupbv(&copy, &a->a_vals[i]);
          unreadable.push_back(copy);
        }
      }
      attr_delete(&e->e_attrs, vds_schema.si_ad_contextCSN);
    }
    add_held_values(e);
    for (berval &v : unreadable) {
      attr_merge_one(e, vds_schema.si_ad_contextCSN, &v, nullptr);
      ch_free(v.bv_val);
    }
    text->bv_val[0] = '\0';
    if (bi->bi_tool_entry_modify(be, e, text) == NOID) {
      std::fprintf(stderr, "%s: could not modify ctxcsn (%s)\n", progname, text_of(text));
      rc = 1;
    } else if (tg->tg_verbose != 0) {
      std::fprintf(stderr, "modified: \"%s\" (%08lx)\n", e->e_name.bv_val,
                   static_cast<unsigned long>(e->e_id));
    }
  }
  entry_free(e);
  ch_free(ctxdn.bv_val);
  return rc;
}
