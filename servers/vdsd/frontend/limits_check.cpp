// Choosing the limits rule for an operation and applying the chosen limits to a search's
// requested time and size limits and to its paged-results request.
#include <climits>
#include <cstring>

#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "base/log.h"
#include "core/operation.h"
#include "core/paged_results_state.h"
#include "core/reply.h"
#include "core/controls.h"
#include "frontend/limits.h"
#include "core/backend_queries.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

// Indexed by style value, so the order must follow the VDS_LIMITS_* numbers from 0 to 8; a style
// added in limits.h needs its name at the matching place here.
constexpr const char *kStyleNames[] = {"UNDEFINED", "EXACT", "ONELEVEL", "SUBTREE", "CHILDREN",
                                       "REGEX",     "ANONYMOUS", "USERS", "ANY"};
constexpr const char *kPagedNotAllowed = "pagedResults control not allowed";
constexpr const char *kIllegalPageSize = "illegal pagedResults page size";

// The style mask lets through values up to 15 but the table ends at 8, so 9 to 15 give "UNKNOWN"
// instead of a read past the end.
const char *style_name(std::uint32_t style) {
  return style < sizeof kStyleNames / sizeof kStyleNames[0] ? kStyleNames[style] : "UNKNOWN";
}

bool same(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// Whether the DN lies one level, anywhere or strictly below the pattern, as the style says.
bool relative_match(std::uint32_t style, const berval &dn, const berval &pattern) {
  // Both DNs must be normalized, as the comparison is by bytes. For dn "cn=a,dc=x" and pattern
  // "dc=x", above is 9 - 4 = 5 and the byte at index 4 is the comma.
  if (dn.bv_len < pattern.bv_len) return false;
  // Equal lengths can only mean the same entry, which SUBTREE includes and ONE and CHILDREN leave
  // out.
  if (dn.bv_len == pattern.bv_len) return style == VDS_LIMITS_SUBTREE && same(dn, pattern);
  const ber_len_t above = dn.bv_len - pattern.bv_len;
  // The pattern has to start at an RDN boundary; without this test "dc=x" would also match
  // "adc=x".
  if (dn.bv_val[above - 1] != ',') return false;
  if (std::memcmp(dn.bv_val + above, pattern.bv_val, pattern.bv_len) != 0) return false;
  if (style != VDS_LIMITS_ONE) return true;
  berval copy = dn;
  // One level means that the first RDN fills everything before the separating comma: "cn=a,dc=x"
  // gives 4 == 5 - 1, while "cn=b,cn=a,dc=x" gives 4 against 9 and fails.
  return dn_rdnlen(nullptr, &copy) == static_cast<int>(above - 1);
}

// Sends a refusal with adminLimitExceeded and leaves the reply clean for the frontend.
int refuse(Operation *op, Reply *rs, const char *text) {
  rs->sr_err = LDAP_ADMINLIMIT_EXCEEDED;
  rs->sr_text = text;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  rs->sr_err = LDAP_SUCCESS;
  rs->sr_text = nullptr;
  return -1;
}

// A requested limit against the soft and hard values of the chosen set.
int apply_soft_hard(int requested, int soft, int hard) {
  // Zero as a request means none was made. A hard value of 0 makes the soft one the cap as well,
  // and a negative hard value sets no cap. With soft 100, a request of 800 becomes 500 under hard
  // 500, 100 under hard 0 and stays 800 under hard -1.
  if (requested == 0) return soft;
  if (hard == 0) return soft > 0 && requested > soft ? soft : requested;
  if (hard > 0 && requested > hard) return hard;
  return requested;
}

bool paged_requested(Operation *op) {
  const int cid = vds_cids.sc_pagedResults;
  // A control id of 0 means that the control has none assigned, so slot 0 must not be read as its
  // state.
  if (cid == 0) return false;
  const int state = op->o_ctrl_flags[cid] & VDS_CONTROL_MASK;
  return state == VDS_CONTROL_NONCRITICAL || state == VDS_CONTROL_CRITICAL;
}

// Call it only after paged_requested has said yes, since the slot is used without a null check by
// limits_check.
PagedResultsState *paged_state(Operation *op) {
  return static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults]);
}

}  // namespace

// The first matching rule in configuration order wins, so a broad rule hides the ones after it.
// The default set is stored before the loop, which leaves *limit valid when nothing matches.
int limits_get(Operation *op, LimitSet **limit) {
  const berval &self = op->o_authz.sai_ndn;
  vds_log(VDS_LOG_TRACE, "==> limits_get: %s self=\"%s\" this=\"%s\"\n", op->o_hdr->oh_log_prefix,
          !BER_BVISEMPTY(&self) ? self.bv_val : "[anonymous]",
          !BER_BVISEMPTY(&op->o_req_ndn) ? op->o_req_ndn.bv_val : "");
  *limit = &op->o_bd->be_def_limits;
  if (op->o_bd->be_limits == nullptr) return 0;

  for (LimitsRule **r = op->o_bd->be_limits; *r != nullptr; ++r) {
    LimitsRule *lr = *r;
    const std::uint32_t style = lr->lr_flags & VDS_LIMITS_MASK;
    const std::uint32_t type = lr->lr_flags & VDS_LIMITS_TYPE_MASK;
    // Tested before any DN is looked at, so an ANY rule also covers anonymous requesters, whatever
    // its type bits say.
    if (style == VDS_LIMITS_ANY) {
      *limit = &lr->lr_limits;
      return 0;
    }
    const char *type_name = type == VDS_LIMITS_TYPE_THIS ? "DN.THIS" : "DN";
    berval dn = type == VDS_LIMITS_TYPE_THIS ? op->o_req_ndn : self;
    // An absent DN becomes an empty string because regexec and the byte comparisons below need a
    // real pointer.
    if (dn.bv_val == nullptr) dn = berval{0, const_cast<char *>("")};
    if (BER_BVISEMPTY(&dn)) {
      if (style == VDS_LIMITS_ANONYMOUS) {
        vds_log(VDS_LOG_TRACE, "<== limits_get: type=%s match=%s\n", type_name,
                style_name(style));
        *limit = &lr->lr_limits;
        return 0;
      }
      // An anonymous requester can match only ANY and ANONYMOUS rules. An empty target DN goes on,
      // since a THIS rule may still match it by pattern.
      if (type != VDS_LIMITS_TYPE_THIS) continue;
    }

    bool match = false;
    switch (style) {
      case VDS_LIMITS_EXACT:
        if (type == VDS_LIMITS_TYPE_GROUP) {
          // backend_group returns 0 for a member; any other result, a lookup error included, moves
          // on to the next rule.
          if (backend_group(op, nullptr, &lr->lr_pattern, &dn, lr->lr_group_oc,
                            lr->lr_group_ad) == 0) {
            vds_log(VDS_LOG_TRACE,
                    "<== limits_get: type=GROUP match=EXACT dn=\"%s\" oc=\"%s\" ad=\"%s\"\n",
                    lr->lr_pattern.bv_val, lr->lr_group_oc->soc_cname.bv_val,
                    lr->lr_group_ad->ad_name.bv_val);
            *limit = &lr->lr_limits;
            return 0;
          }
          break;
        }
        match = same(dn, lr->lr_pattern);
        break;
      case VDS_LIMITS_ONE:
      case VDS_LIMITS_SUBTREE:
      case VDS_LIMITS_CHILDREN:
        match = relative_match(style, dn, lr->lr_pattern);
        break;
      case VDS_LIMITS_REGEX:
        match = regexec(&lr->lr_regex, dn.bv_val, 0, nullptr, 0) == 0;
        break;
      case VDS_LIMITS_USERS:
        vds_log(VDS_LOG_TRACE, "<== limits_get: type=%s match=%s\n", type_name,
                style_name(style));
        *limit = &lr->lr_limits;
        return 0;
      // ANONYMOUS gets here when the DN is not empty, and so does not match.
      default:
        break;
    }
    if (match) {
      vds_log(VDS_LOG_TRACE, "<== limits_get: type=%s match=%s dn=\"%s\"\n", type_name,
              style_name(style), lr->lr_pattern.bv_val);
      *limit = &lr->lr_limits;
      return 0;
    }
  }
  return 0;
}

int limits_check(Operation *op, Reply *rs) {
  if (op->o_tag != LDAP_REQ_SEARCH) return 0;
  // With both limits at -1 the search is already unlimited, so no rule is looked up and ors_limit
  // is not touched.
  if (op->ors_time_limit == -1 && op->ors_size_limit == -1) return 0;

  const bool paged = paged_requested(op);
  if (be_isroot(op)) {
    // Later users of ors_limit must accept null, which is what a root search carries.
    op->ors_limit = nullptr;
    if (op->ors_time_limit == 0) op->ors_time_limit = -1;
    if (op->ors_size_limit == 0) op->ors_size_limit = -1;
    if (paged && op->ors_size_limit != -1) {
      // The size limit covers the whole paged search, so entries already returned are taken off: a
      // limit of 100 with 30 sent leaves 70, and it never drops below 0.
      const int left = op->ors_size_limit - paged_state(op)->ps_count;
      op->ors_size_limit = left > 0 ? left : 0;
    }
    return 0;
  }

  limits_get(op, &op->ors_limit);
  const LimitSet &p = *op->ors_limit;
  op->ors_time_limit = apply_soft_hard(op->ors_time_limit, p.ls_time_soft, p.ls_time_hard);

  // An unchecked limit of 0 refuses the search outright, paged or not, before any size is worked
  // out.
  if (p.ls_size_unchecked == 0) return refuse(op, rs, nullptr);

  if (!paged) {
    op->ors_size_limit = apply_soft_hard(op->ors_size_limit, p.ls_size_soft, p.ls_size_hard);
    return 0;
  }

  const PagedResultsState *ps = paged_state(op);
  if (p.ls_paged_total == -2) return refuse(op, rs, kPagedNotAllowed);
  if (p.ls_paged_size > 0 && p.ls_paged_size < ps->ps_size) return refuse(op, rs, kIllegalPageSize);

  int total = p.ls_paged_total;
  // A paged total of 0 falls back to the hard size limit, and that, when 0 too, to the soft one:
  // 0, 0 and 500 give 500.
  if (total == 0) total = p.ls_size_hard;
  if (total == 0) total = p.ls_size_soft;

  int requested = op->ors_size_limit;
  int bound = 0;
  if (total == -1) {
    bound = requested == 0 || requested == INT_MAX ? -1 : requested - ps->ps_count;
  } else {
    // INT_MAX is the request for the largest limit allowed, so it is cut to the total instead of
    // being refused. The cut is stored in the operation too, because the test against bound reads
    // it there.
    if (requested == INT_MAX || requested > total) {
      requested = total;
      op->ors_size_limit = total;
    }
    const int expected = requested != 0 ? requested : total;
    const int still = expected - ps->ps_count;
    if (still >= 0) {
      // With no size requested, total 500 and 200 sent, still is 300; a page cap of 100 gives 101,
      // one above the cap so that a full page stays under the bound. With 450 sent, still is 50
      // and becomes the bound.
      bound = p.ls_paged_size > 0 && p.ls_paged_size <= still ? p.ls_paged_size + 1 : still;
    } else {
      bound = p.ls_paged_size > 0 ? p.ls_paged_size + 1 : p.ls_size_hard;
    }
  }

  if (op->ors_size_limit == 0) {
    op->ors_size_limit = bound;
  } else if (bound > 0) {
    // A request of 150 on the first page under a page cap of 100 has bound 101 and is refused; a
    // request of 90 has bound 90 and passes. A negative bound changes nothing, so an INT_MAX
    // request under an unlimited total stays as it is.
    if (op->ors_size_limit - ps->ps_count > bound) return refuse(op, rs, nullptr);
    op->ors_size_limit = bound;
  } else if (bound == 0) {
    op->ors_size_limit = 0;
  }
  return 0;
}
