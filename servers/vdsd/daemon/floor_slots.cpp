// The slots of the floors below that the daemon fills at start-up: the senders hand their
// messages to the connection's writer through them.
#include "daemon/connections.h"
#include "send/send.h"

namespace {

[[maybe_unused]] const bool filled = [] {
  vds_connection_writer = {send_ldap_ber, send_ldap_ber_handover, send_ldap_ber_more,
                           send_ldap_ber_gathered, connection_closing};
  return true;
}();

}  // namespace
