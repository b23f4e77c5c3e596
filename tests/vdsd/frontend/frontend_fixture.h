// The frame the request-handler tests run in: the built-in schema with a few user types, the
// frontend database with the test backend type, and requests encoded here and run through the
// decoders on a test connection whose send slots record what they are given.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "base/log.h"
#include "core/operation.h"
#include "daemon/connections.h"
#include "core/controls.h"
#include "frontend/limits.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "core/filter.h"
#include "builtin_schema/builtin_schema.h"
#include "schema/schema.h"
#include "vdsd/core/test_backend.h"
#include "vds/ldap.h"
#include "vds/threads.h"

namespace frontend_test {

// A result the test connection was asked to send.
struct Sent {
  int err = -1;
  std::string text;
  std::vector<std::string> refs;
};

std::vector<Sent> &sent();
// The DNs of the entries the search-entry slot was given.
std::vector<std::string> &sent_entries();

// What the test database's search and bind slots saw and answer.
struct DbSeen {
  int searches = 0;
  int size_limit = 0;
  int time_limit = 0;
  std::string base;
  std::vector<std::string> attrs;  // requested names as the database got them
  std::vector<std::string> descs;  // the descriptions they resolved to ("" for none)
  std::uint64_t noted = 0;         // the number the decoder noted the list with (0: none)
  int bind_result = 0;             // what the bind slot answers (it sends a failure)
  std::string bound_dn;            // left in orb_bound_dn on success, when set
};
DbSeen &db_seen();

// ---- Encoded requests (the protocol operation only) --------------------------------------------

// Flattens what the builder wrote into the element.
template <class Fn>
std::string Encode(Fn fn) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  fn(ber);
  berval *bv = nullptr;
  std::string out;
  if (ber_flatten(ber, &bv) == 0) {
    out.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
  }
  ber_free(ber, 1);
  return out;
}


struct SearchArgs {
  std::string base;
  int scope = 2;
  int deref = 0;
  int size = 0;
  int time = 0;
  bool types_only = false;
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attrs;
  bool broken_filter = false;      // an undecodable filter in place of the filter
  bool no_attribute_list = false;  // the request ends after the filter
};
std::string SearchBody(const SearchArgs &a);
// A search request cut after the given number of its leading fields (0: nothing but the tag).
std::string TruncatedSearch(int fields);
std::string SimpleBindBody(int version, const std::string &dn, const std::string &password);
std::string SaslBindBody(int version, const std::string &dn, const std::string &mech,
                         const std::string *credentials);
// A bind whose authentication choice has the given tag.
std::string BindBodyWithMethod(int version, const std::string &dn, unsigned long tag);
std::string AbandonBody(int msgid);
std::string RawBody(const std::string &bytes);

// ---- The fixture -------------------------------------------------------------------------------

class FrontendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs the request through the decoder on the test connection: the decoder's result.
  int Run(RequestHandler *decoder, ber_tag_t tag, const std::string &body, int msgid = 1);
  // The same, with the debug output at every level captured into *log.
  int RunLogged(RequestHandler *decoder, ber_tag_t tag, const std::string &body,
                std::string *log, int msgid = 1);

  // What a request came to: the decoder's result, what the database saw, the results sent and
  // the connection's bound DN.
  struct Outcome {
    int rc = 0;
    int searches = 0;
    std::vector<std::string> attrs;
    std::vector<int> errs;
    std::vector<std::string> texts;
    std::string conn_dn;
    bool operator==(const Outcome &) const = default;
  };
  // Runs the request with the elements' BER debug mask set to level (its output dropped), from
  // a clean record of what was sent and seen.
  Outcome RunAtBerLevel(RequestHandler *decoder, ber_tag_t tag, const std::string &body,
                        int level);
  // Expects the request, and the request with each of its bytes changed in turn to a set of
  // values, to come to the same outcome with BER tracing off and on (a level that prints
  // nothing here), as the decoders read fields one by one unless the element is traced.
  void ExpectAlikeTracedOrNot(RequestHandler *decoder, ber_tag_t tag, const std::string &body);

  // A test database for the suffix (normalized as given), whose search and bind slots record
  // what they see in db_seen().
  BackendDB *AddDb(const char *suffix);

  Operation *op() { return &buf_.ob_op; }
  Connection conn_{};

 private:
  void NewOperation(ber_tag_t tag, int msgid);

  OperationBuffer buf_{};
  ThreadContext *ctx_ = nullptr;
  void *memctx_ = nullptr;
  unsigned long next_op_ = 1;
};

// A string's berval (no copy).
inline berval Bv(const std::string &s) { return berval{s.size(), const_cast<char *>(s.data())}; }
inline berval Bv(const char *s) { return berval{std::strlen(s), const_cast<char *>(s)}; }

}  // namespace frontend_test
