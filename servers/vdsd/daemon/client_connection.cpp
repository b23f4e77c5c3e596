// Client connections: table slots of outgoing sockets whose readiness runs their owner's task
// on the pool instead of a read of requests.
#include "base/connection_settings.h"
#include "core/listener.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "daemon/daemon_internal.h"
#include "daemon/internal_operation.h"

namespace {

constexpr const char kReasonNone[] = "?";

}  // namespace

Connection *connection_client_setup(int sd, ClientConnectionFunc *task, void *arg) {
  Connection *c = connection_init(sd, &unnamed_listener, "", "", CONN_FLAG_CLIENT, 0, nullptr);
  if (c == nullptr) return nullptr;
  // The task and its argument are in place before the socket is added, so that readiness cannot
  // find them unset.
  c->c_client_func = task;
  c->c_client_arg = arg;
  vdsd_add_internal(sd, 0);
  return c;
}

void connection_client_enable(Connection *c) { vdsd_set_read(c->c_sd, 1); }

void connection_client_stop(Connection *c) {
  const int sd = c->c_sd;
  Connection *held = connection_get(sd);
  // A second stop of the same slot breaks this, as the first leaves it invalid.
  BER_ASSERT( held != NULL && held->c_conn_state == VDS_C_CLIENT );
  held->c_listener = nullptr;
  set_conn_state(held, VDS_C_INVALID);
  set_struct_state(held, VDS_C_UNUSED);
  held->c_sd = -1;
  held->c_close_reason = kReasonNone;
  // The slot gets a fresh buffer with its incoming limit set again, while the old one goes to
  // vdsd_remove with the descriptor, kept in sd because c_sd is already -1.
  Sockbuf *old = held->c_sockbuf;
  held->c_sockbuf = ber_sockbuf_alloc();
  ber_sockbuf_ctrl(held->c_sockbuf, LBER_SB_OPT_SET_MAX_INCOMING, &sockbuf_max_incoming);
  vdsd_remove(sd, old, 0, 1, 0);
  connection_return(held);
}
