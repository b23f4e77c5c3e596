// The authorisation state every connection and every operation carries: how the requester
// authenticated, under which DN, and the security strengths of the session.
//
// Part of core/. Includes only the BER library; any part of the server may include it.
#pragma once

#include <cstdint>

#include "vds/ber.h"

// The owner of the record (its connection or operation) owns the three texts.
struct AuthzInfo {
  ber_tag_t sai_method;             // 0x80 simple, 0xa3 SASL, 0 none yet
  berval sai_mech;                  // SASL mechanism name, or empty
  berval sai_dn;                    // authorisation DN as given, or empty (anonymous)
  berval sai_ndn;                   // the same normalized
  std::uint32_t sai_ssf;            // overall security strength
  std::uint32_t sai_transport_ssf;  // strength of the transport (local sockets)
  std::uint32_t sai_tls_ssf;        // strength of TLS
  std::uint32_t sai_sasl_ssf;       // strength of a SASL security layer
};
