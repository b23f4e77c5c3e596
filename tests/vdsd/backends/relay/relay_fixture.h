// The frame the relay backend tests run in: the configuration tests' frame (the built-in
// backend types, relay among them, and a configuration file read with read_config), two probe
// types for targets ("probe" fills every slot and records each call, "bare" fills none), and
// operations on a test connection whose result sender records what it is given.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backends/relay/relay.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ldap.h"
#include "vdsd/config/config_fixture.h"

namespace relay_test {

// A result the test connection was asked to send.
struct Answer {
  int err;
  std::string text;
  std::vector<std::string> refs;
  bool operator==(const Answer &) const = default;
};

std::vector<Answer> &answers();
// What the probe databases were called for, in order: "<suffix of o_bd> <slot> guards=<records
// on o_extra>", and what the probes saw while they played a reply.
std::vector<std::string> &calls();

// The per-database record of a probe database.
struct ProbeDb {
  int result = 0;           // what every slot answers
  bool play_reply = false;  // the search slot sends a result through the callback chain
};

BackendType *probe_type();
BackendType *bare_type();
ProbeDb *probe_of(BackendDB *be);

// The first suffix of a database, "(none)" without one.
std::string label(const BackendDB *be);

// One operation on a test connection, with its reply.
struct RelayOp {
  OperationBuffer buf{};
  Connection conn{};
  Reply rs{};

  RelayOp(ber_tag_t tag, BackendDB *be, const char *dn);
  ~RelayOp();
  RelayOp(const RelayOp &) = delete;
  RelayOp &operator=(const RelayOp &) = delete;

  Operation *op() { return &buf.ob_op; }
};

class RelayTest : public config_test::ConfigTest {
 protected:
  void SetUp() override;

  // Reads the configuration and opens the relay databases in list order: 0, the load's
  // failure, or the first open's (its text in open_reply_).
  int LoadAndOpen(const std::string &text);
  // The database whose first suffix is the text.
  static BackendDB *Db(const char *suffix);

  SetupReply open_reply_{};
  std::string log_;
};

}  // namespace relay_test
