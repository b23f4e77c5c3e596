// The filter a search selects its candidates with (candidate_filter.h).
#include "backends/kvt/candidate_filter.h"

#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "core/controls.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"

namespace {

// A control number of 0 or outside the table counts as an absent control, which also keeps the
// index into o_ctrl_flags in range.
char control_state(Operation *op, int cid) {
  return cid > 0 && cid < VDS_MAX_CIDS ? op->o_ctrl_flags[cid] : VDS_CONTROL_ABSENT;
}

berval class_name(ObjectClass *oc, const char *fallback) {
  if (oc != nullptr) return oc->soc_cname;
  // The cast only satisfies berval's pointer type; the fallback is a string literal and must not
  // be written through the result.
  return berval{std::strlen(fallback), const_cast<char *>(fallback)};
}

}  // namespace

Filter *candidate_filter(Operation *op, const Entry *base, CandidateFilter *n, bool scoped,
                         int *depth) {
  vds_log(VDS_LOG_TRACE, "search_candidates: base=\"%s\" (0x%08lx) scope=%d\n",
          base->e_nname.bv_val != nullptr ? base->e_nname.bv_val : "",
          static_cast<unsigned long>(base->e_id), op->ors_search_scope);
  *n = CandidateFilter{};
  Filter *f = op->ors_filter_tree;
  const bool sub_visible =
      (control_state(op, vds_cids.sc_subentries) & VDS_CONTROL_VALUE_BIT) != 0;
  const bool manage = (control_state(op, vds_cids.sc_manageDSAit) & VDS_CONTROL_MASK) != 0;
  const bool domain = control_state(op, vds_cids.sc_domainScope) != 0;
  // oc_filter stands first because it is also handed depth; behind another operand of && it could
  // be skipped and *depth would keep its entry value.
  if (oc_filter(f, 1, depth) == 0 && !sub_visible && !manage && !domain) {
    n->ref_ava = {vds_schema.si_ad_objectClass, class_name(vds_schema.si_oc_referral, "referral")};
    n->ref_node.f_kind = VDS_FILTER_EQUALITY;
    n->ref_node.f_ava = &n->ref_ava;
    n->ref_node.f_link = f;
    n->or_node.f_kind = VDS_FILTER_OR;
    n->or_node.f_list = &n->ref_node;
    f = &n->or_node;
    ++*depth;
  }
  if (!sub_visible && !scoped) return f;
  Filter *first = f;
  if (sub_visible) {
    n->sub_ava = {vds_schema.si_ad_objectClass, class_name(vds_schema.si_oc_subentry, "subentry")};
    n->sub_node.f_kind = VDS_FILTER_EQUALITY;
    n->sub_node.f_ava = &n->sub_ava;
    n->sub_node.f_link = f;
    first = &n->sub_node;
  }
  // Prepended last so that it ends up at the head of the list. For a scoped search on a plain
  // equality without these controls the result is and(scope, or(referral, filter)), and *depth
  // goes from 1 to 2 at the or and to 3 here.
  if (scoped) {
    n->scope_node.f_kind = FILTER_KIND_COMPUTED;
    n->scope_node.f_outcome = 0;
    n->scope_node.f_link = first;
    first = &n->scope_node;
  }
  n->and_node.f_kind = VDS_FILTER_AND;
  n->and_node.f_list = first;
  ++*depth;
  return &n->and_node;
}

// ids is read only when rc is 0, so a failed selection may leave it unset.
void candidates_selected(const char *family, int rc, const ID *ids) {
  if (rc != 0)
    vds_log(VDS_LOG_TRACE, "%s_search_candidates: failed (rc=%d)\n", family, rc);
  else
    vds_log(VDS_LOG_TRACE, "%s_search_candidates: id=%ld first=%ld last=%ld\n", family,
            static_cast<long>(ids[0]), static_cast<long>(KVT_IDL_FIRST(ids)),
            static_cast<long>(KVT_IDL_LAST(ids)));
}
