// The controls that carry a filter: the assertion (a search filter the target entry must
// match) and the values-return filter (which values of the returned attributes are sent).
#include "base/log.h"
#include "core/filter.h"
#include "core/values_return_filter.h"
#include "frontend/control_parse.h"
#include "memory/memory.h"

using vds_controls::refuse;

namespace {

// refuse() stores the pointer and makes no copy, so a text has to outlive the call that refuses;
// these arrays last as long as the program.
constexpr char kAssertRepeated[] = "assert control specified multiple times";
constexpr char kAssertAbsent[] = "assert control value is absent";
constexpr char kAssertEmpty[] = "assert control value is empty";
constexpr char kAssertInternal[] = "assert control: internal error";

constexpr char kVrfRepeated[] = "valuesReturnFilter control specified multiple times";
constexpr char kVrfAbsent[] = "valuesReturnFilter control value is absent";
constexpr char kVrfEmpty[] = "valuesReturnFilter control value is empty";
constexpr char kVrfInternal[] = "internal error";

// Lets one check answer in the wording of either control. A local instance is enough, since it
// only points at the constants above.
struct FilterTexts {
  const char *repeated;
  const char *absent;
  const char *empty;
  const char *internal;
};

// The checks both controls make before decoding.
int check_filter_value(Operation *op, Reply *rs, LDAPControl *ctrl, int cid,
                       const FilterTexts &texts) {
  // Comes first, so that a second control of the same kind does not replace the filter an earlier
  // one left in the slot.
  if (vds_controls::present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.repeated);
  // No value element at all counts as absent, an element of length zero as empty; the code is the
  // same and only the text differs.
  if (vds_controls::value_absent(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.absent);
  if (vds_controls::value_empty(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.empty);
  return LDAP_SUCCESS;
}

}  // namespace

// The filter goes into its slot first and the state byte is set last, so a refusal on any path
// leaves the control unmarked.
int parseAssert(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_assert;
  const FilterTexts texts = {kAssertRepeated, kAssertAbsent, kAssertEmpty, kAssertInternal};
  if (const int rc = check_filter_value(op, rs, ctrl, cid, texts); rc != LDAP_SUCCESS) return rc;

  vds_controls::ValueDecoder ber(ctrl);
  if (ber.get() == nullptr) return refuse(rs, LDAP_OTHER, kAssertInternal);
  Filter *f = nullptr;
  const char *text = nullptr;
  const int rc = get_filter(op, ber.get(), &f, &text);
  if (rc != LDAP_SUCCESS) {
    op->o_controls[cid] = nullptr;
    return refuse(rs, rc, text);
  }
  op->o_controls[cid] = f;

  // This text form serves the log line alone. It is freed right after, while the filter itself
  // stays in the slot.
  berval fstr{0, nullptr};
  filter2bv_x(op, f, &fstr);
  vds_log(VDS_LOG_ARGS, "parseAssert: conn %ld assert: %s\n",
          static_cast<long>(vds_controls::conn_id(op)),
          fstr.bv_len != 0 ? fstr.bv_val : "empty");
  vds_sl_free(fstr.bv_val, vds_controls::memctx(op));

  vds_controls::set_state(op, cid, ctrl);
  return LDAP_SUCCESS;
}

// Takes the same path as parseAssert, except that a failed decode also gives back what was built
// so far.
int parseValuesReturnFilter(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_valuesReturnFilter;
  const FilterTexts texts = {kVrfRepeated, kVrfAbsent, kVrfEmpty, kVrfInternal};
  if (const int rc = check_filter_value(op, rs, ctrl, cid, texts); rc != LDAP_SUCCESS) return rc;

  vds_controls::ValueDecoder ber(ctrl);
  if (ber.get() == nullptr) return refuse(rs, LDAP_OTHER, kVrfInternal);
  ValuesReturnFilter *vrf = nullptr;
  const char *text = nullptr;
  const int rc = get_vrFilter(op, ber.get(), &vrf, &text);
  if (rc != LDAP_SUCCESS) {
    // vrf starts as null, so a non-null pointer here is something the failed decode left behind.
    // The slot never held it, so it has to be freed before returning.
    if (vrf != nullptr) vrFilter_free(op, vrf);
    op->o_controls[cid] = nullptr;
    return refuse(rs, rc, text);
  }
  op->o_controls[cid] = vrf;

  berval fstr{0, nullptr};
  vrFilter2bv(op, vrf, &fstr);
  vds_log(VDS_LOG_ARGS, "\tvrFilter: %s\n", fstr.bv_len != 0 ? fstr.bv_val : "empty");
  vds_sl_free(fstr.bv_val, vds_controls::memctx(op));

  // From here on present() holds for this id, which is what makes a repeated control fail the
  // first check.
  vds_controls::set_state(op, cid, ctrl);
  return LDAP_SUCCESS;
}
