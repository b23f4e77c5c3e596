// The frame the update and compare tests run in: the built-in schema with a few user types, the
// relax, manageDSAit, assertion and dontUseCopy controls registered, the frontend database
// with its handlers, and one in-memory database "dc=x" whose type has the update slots and
// holds a small tree. UpdateWorld sets it up and tears it down; UpdateTest runs operations in
// this process on a test connection that records the results sent, once the callback chain
// has let them through.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backend.h"
#include "core/controls.h"
#include "frontend/frontend_db.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "model/modification.h"
#include "schema/attribute_description.h"
#include "update_backend.h"
#include "vdsd/core/core_fixture.h"

namespace frontend_test {

using core_test::bv;
using core_test::sent;
using core_test::Sent;
using core_test::TestOp;

inline constexpr const char *kRelaxOid = "1.3.6.1.4.1.4203.666.5.12";
inline constexpr const char *kManageDsaItOid = "2.16.840.1.113730.3.4.2";
inline constexpr const char *kAssertOid = "1.3.6.1.1.12";
inline constexpr const char *kDontUseCopyOid = "1.3.6.1.1.22";

// The tree of "dc=x": a leaf, a parent with one child, and a glue chain above one entry.
inline constexpr const char *kTree[] = {
    "dn: dc=x\nobjectClass: top\ndc: x\n",
    "dn: cn=leaf,dc=x\nobjectClass: top\ncn: leaf\ndescription: plain\n",
    "dn: cn=parent,dc=x\nobjectClass: top\ncn: parent\n",
    "dn: cn=child,cn=parent,dc=x\nobjectClass: top\ncn: child\n",
    "dn: ou=g1,dc=x\nobjectClass: glue\nou: g1\n",
    "dn: ou=g2,ou=g1,dc=x\nobjectClass: glue\nou: g2\n",
    "dn: cn=only,ou=g2,ou=g1,dc=x\nobjectClass: top\ncn: only\n",
};

class UpdateWorld {
 public:
  // Sets everything up; the database's root DN is "cn=root,dc=x".
  void SetUp();
  void TearDown();
  BackendDB *db() const { return db_; }
  // A second database of the same type under its own suffix.
  BackendDB *AddDatabase(const char *suffix);

 private:
  BackendDB *db_ = nullptr;
};

// One row of a change list: operation, attribute as sent, values (none: no value array).
struct ModRow {
  int op;
  const char *type;
  std::vector<std::string> values;
  bool no_values = false;
};

// A change list on the heap as the decoders build it; freed with its values unless released.
class ModList {
 public:
  explicit ModList(const std::vector<ModRow> &rows);
  ~ModList() { vds_mods_free(head_, 1); }
  ModList(const ModList &) = delete;
  ModList &operator=(const ModList &) = delete;
  Modification *head() { return head_; }
  Modification **link() { return &head_; }
  Modification *release() {
    Modification *h = head_;
    head_ = nullptr;
    return h;
  }
  // vds_mods_check with a 256-byte buffer: the code, and the text in *text.
  int Check(Operation *op, std::string *text);

 private:
  Modification *head_ = nullptr;
};

// The values of an attribute of the entry, in order (empty when it has none).
std::vector<std::string> Values(Entry *e, const char *type);
std::vector<std::string> NormalizedValues(Entry *e, const char *type);

// A test operation that releases the CSN an update queued on it.
struct UpdateOp : TestOp {
  using TestOp::TestOp;
  ~UpdateOp() {
    if (!BER_BVISNULL(&op()->o_csn)) ber_memfree(op()->o_csn.bv_val);
  }
  // Makes the operation's requester the DN, in both forms (as given).
  void As(const char *dn) {
    ber_str2bv(dn, 0, 0, &op()->o_authz.sai_dn);
    ber_str2bv(dn, 0, 0, &op()->o_authz.sai_ndn);
    op()->o_authz.sai_method = LDAP_AUTH_SIMPLE;
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }
  void SetUp() override {
    sent().clear();
    core_test::events().clear();
    world_.SetUp();
  }
  void TearDown() override { world_.TearDown(); }

  // An operation on the frontend database for the DN (given in normalized form), anonymous
  // unless a requester is set; its results are recorded once the callbacks pass them.
  std::unique_ptr<UpdateOp> Op(ber_tag_t tag, const char *ndn);
  // Gives the operation the control's state.
  static void SetControl(Operation *op, int cid, char state) { op->o_ctrl_flags[cid] = state; }

  BackendDB *db() const { return world_.db(); }

  UpdateWorld world_;
};

}  // namespace frontend_test
