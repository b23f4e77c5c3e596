// The test handlers of the daemon's tests.
#include "test_handlers.h"

#include <chrono>
#include <string>

#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "daemon/connections.h"
#include "send/send.h"
#include "vds/ber.h"
#include "vds/ldap.h"

namespace daemon_test {

// Resets the count and the last operation, so WaitHolding sees only holds begun after this call.
// opened_ is left alone, because a handler that Open has just released compares against it.
void HandlerGate::Close() {
  std::lock_guard<std::mutex> lock(m_);
  open_ = false;
  holding_ = 0;
  last_ = nullptr;
}

void HandlerGate::Open() {
  std::lock_guard<std::mutex> lock(m_);
  open_ = true;
  ++opened_;
  cv_.notify_all();
}

// holding_ is never decremented: after two holds, waiting for 2 succeeds even once Open has let
// both go.
bool HandlerGate::WaitHolding(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return holding_ >= n; });
}

int HandlerGate::holding() const {
  std::lock_guard<std::mutex> lock(m_);
  return holding_;
}

// The operation is counted and published before the wait, even when the gate is open and the wait
// ends at once. The notify is for WaitHolding, which shares cv_ with the held handlers.
void HandlerGate::Hold(Operation *op) {
  std::unique_lock<std::mutex> lock(m_);
  ++holding_;
  last_ = op;
  cv_.notify_all();
  // An Open releases this handler even when a Close follows before it wakes.
  const unsigned opened = opened_;
  // With opened_ at 1 on entry, Open then Close leaves open_ false but opened_ at 2, so the wait
  // still ends.
  cv_.wait(lock, [&] { return open_ || opened_ != opened; });
}

Operation *HandlerGate::last() const {
  std::lock_guard<std::mutex> lock(m_);
  return last_;
}

HandlerGate &gate() {
  static HandlerGate g;
  return g;
}

HandlerGate &stall_gate() {
  static HandlerGate g;
  return g;
}

HandlerSettings &settings() {
  static HandlerSettings s;
  return s;
}

namespace {

// Sends one entry named dn with a cn value of `bytes` bytes, the `index`th of its search.
void SendEntry(Operation *op, const std::string &dn, std::size_t bytes, int index) {
  std::string value(bytes, 'x');
  berval v{value.size(), value.data()};
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &op->o_hdr->oh_tmp_memctx);
  // Tag 0x64 marks the inner sequence as a search result entry: the dn, then a list of one
  // attribute with a set of one value. Entry 0 never takes the gathered sender.
  if (ber_printf(&ber, "{it{s{{s[O]}}}}", op->o_hdr->oh_msgid, ber_tag_t{0x64}, dn.c_str(),
                 "cn", &v) != -1)
    settings().entries_gathered && index > 0 ? send_ldap_ber_gathered(op, &ber)
    : settings().entries_more                ? send_ldap_ber_more(op, &ber)
                                             : send_ldap_ber(op, &ber);
  ber_free_buf(&ber);
}

int Search(Operation *op, Reply *rs) {
  berval base{};
  if (ber_scanf(op->o_ber, "{m", &base) == LBER_ERROR) {
    rs->sr_err = 2;
    rs->sr_text = "decoding error";
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    return 2;
  }
  const std::string dn(base.bv_val, base.bv_len);
  if (dn.rfind("stall", 0) == 0) stall_gate().Hold(op);
  int result = 0;
  const bool held = dn.rfind("hold", 0) == 0;
  const bool hold_first = held && !settings().hold_after_entries;
  if (hold_first) {
    gate().Hold(op);
    // Read after the wait, so a test may still choose the result while the search is held.
    result = settings().held_result;
  }
  if (result == RESULT_NO_REPLY) return result;
  const int entries = dn.rfind("quiet", 0) == 0 ? 0 : settings().entries;
  const bool gathered = settings().entries_gathered;
  // With 3 entries and hold_at_entry 1, one entry goes out before the wait and two after. With 0,
  // hold_at is 3, which i never reaches inside the loop, so the wait follows it.
  const int hold_at = held && !hold_first && settings().hold_at_entry > 0
                          ? settings().hold_at_entry
                          : entries;
  for (int i = 0; i < entries; ++i) {
    if (i == hold_at) gate().Hold(op);
    // Checked after the hold, so a gathered search abandoned while waiting sends no further entry.
    if (gathered && op->o_abandon.load() != 0) return RESULT_NO_REPLY;
    SendEntry(op, gathered ? dn + "#" + std::to_string(i) : dn, settings().entry_bytes, i);
  }
  if (held && !hold_first) {
    if (hold_at == entries) gate().Hold(op);
    result = settings().held_result;
    if (result == RESULT_NO_REPLY) return result;
  }
  if (settings().no_result) return RESULT_NO_REPLY;
  rs->sr_err = result;
  rs->sr_text = base.bv_val;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return result;
}

int Bind(Operation *op, Reply *rs) {
  ber_int_t version = 0;
  berval dn{};
  if (ber_scanf(op->o_ber, "{im", &version, &dn) == LBER_ERROR) return 2;
  ber_len_t len = 0;
  // Peeking consumes nothing: the tag gives the method (0x80 simple, 0xa3 SASL) and the password
  // can still be decoded below.
  op->orb_method = static_cast<int>(ber_peek_tag(op->o_ber, &len));
  // The credentials are decoded as a bind handler would, so that a debug dump of the request
  // while it is decoded is seen too.
  berval cred{};
  if (op->orb_method == 0x80 && ber_scanf(op->o_ber, "m", &cred) == LBER_ERROR) return 2;
  rs->sr_err = op->orb_method == 0xa3 ? LDAP_SASL_BIND_IN_PROGRESS : 0;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

int Unbind(Operation *, Reply *) { return 0; }

}  // namespace

// Opening the gates keeps their hold count and last operation; only Close clears those, so close a
// gate before waiting for holds.
void InstallTestHandlers() {
  for (auto &h : vds_request_handlers) h = nullptr;
  vds_request_handlers[VDS_OP_SEARCH] = Search;
  vds_request_handlers[VDS_OP_BIND] = Bind;
  vds_request_handlers[VDS_OP_UNBIND] = Unbind;
  gate().Open();
  stall_gate().Open();
  settings() = HandlerSettings{};
}

}  // namespace daemon_test
