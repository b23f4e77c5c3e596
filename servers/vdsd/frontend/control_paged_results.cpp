// The paged-results control: the page size and the cookie of a search that returns its
// entries a page at a time.
#include "core/paged_results_state.h"
#include "frontend/control_parse.h"
#include "memory/memory.h"

using vds_controls::refuse;

namespace {

constexpr char kRepeated[] = "paged results control specified multiple times";
constexpr char kAbsent[] = "paged results control value is absent";
constexpr char kEmpty[] = "paged results control value is empty";
constexpr char kUndecodable[] = "paged results control could not be decoded";
constexpr char kBadSize[] = "paged results control size invalid";

}  // namespace

int parsePagedResults(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_pagedResults;
  if (vds_controls::present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, kRepeated);
  if (vds_controls::value_absent(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, kAbsent);
  if (vds_controls::value_empty(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, kEmpty);

  // Decoded in place, so the cookie stays a view into the request; the cookie is read without
  // a terminator, since the byte after it belongs to the rest of the request.
  berval value = ctrl->ldctl_value;
  BerElement ber;
  ber_init2(&ber, &value, 0);
  ber_int_t size = 0;
  berval cookie{0, nullptr};
  if (ber_scanf(&ber, "{i", &size) == LBER_ERROR ||
      ber_get_stringbv(&ber, &cookie, LBER_BV_NOTERM) == LBER_ERROR ||
      ber_scanf(&ber, "}") == LBER_ERROR)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kUndecodable);
  if (size < 0) return refuse(rs, LDAP_PROTOCOL_ERROR, kBadSize);

  Connection *conn = op->o_hdr->oh_conn;
  auto *ps = static_cast<PagedResultsState *>(
      vds_sl_malloc(sizeof(PagedResultsState), vds_controls::memctx(op)));
  *ps = conn->c_paged_state;
  ps->ps_size = size;
  ps->ps_cookieval = cookie;
  op->o_controls[cid] = ps;
  if (cookie.bv_len == 0) {
    // A new paged search: whatever was pending on the connection is forgotten.
    ps->ps_count = 0;
    ps->ps_cookie = 0;
    conn->c_paged_state.ps_cookie = NOID;
  }

  if (op->ors_size_limit > 0 && size >= op->ors_size_limit)
    vds_controls::state(op, cid) = VDS_CONTROL_IGNORED;
  else
    vds_controls::set_state(op, cid, ctrl);
  return LDAP_SUCCESS;
}
