// The frame of the update and compare tests.
#include "update_fixture.h"

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vdsd/schema_setup.h"

namespace frontend_test {

namespace {

// Types the tests need beyond the built-in schema (registered when the schema lacks them).
struct UserType {
  // Must be one of the names in the definition, since it decides whether the type is already
  // there.
  const char *name;
  const char *definition;
};
// The tree needs dc, ou and description from here if the schema lacks them. The types with "SUP
// name" rely on the built-in schema having name. The last three give the tests an obsolete, a
// single-valued and an integer attribute.
constexpr UserType kUserTypes[] = {
    {"sn", "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )"},
    {"description",
     "( 2.5.4.13 NAME 'description' EQUALITY caseIgnoreMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"},
    {"o", "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )"},
    {"ou", "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )"},
    {"dc",
     "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY caseIgnoreIA5Match "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )"},
    {"userCertificate",
     "( 2.5.4.36 NAME 'userCertificate' EQUALITY certificateExactMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.8 )"},
    {"oldName",
     "( 1.3.6.1.4.1.99999.3.1 NAME 'oldName' OBSOLETE EQUALITY caseIgnoreMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )"},
    {"singleName",
     "( 1.3.6.1.4.1.99999.3.2 NAME 'singleName' EQUALITY caseIgnoreMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )"},
    {"counter",
     "( 1.3.6.1.4.1.99999.3.3 NAME 'counter' EQUALITY integerMatch "
     "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )"},
};

// Points at the caller's text without copying, so the text must outlive the berval and must not be
// freed through it.
void set_dn(berval *dn, const char *text) {
  dn->bv_val = const_cast<char *>(text);
  dn->bv_len = std::strlen(text);
}

// The type "memdb" has to be registered first. The suffix is used as its own normalized form, so
// pass it normalized. Each list gets a separate heap copy, because ber_bvarray_add stores the
// berval as it is and the lists then own the strings.
BackendDB *make_db(const char *suffix) {
  BackendDB *be = backend_db_init("memdb", nullptr, -1, nullptr);
  berval given, normal;
  ber_str2bv(suffix, 0, 1, &given);
  ber_str2bv(suffix, 0, 1, &normal);
  ber_bvarray_add(&be->be_suffix, &given);
  ber_bvarray_add(&be->be_nsuffix, &normal);
  core_test::memdb_of(be)->label = suffix;
  return be;
}

// Results reach the recorder only when the callback chain lets them through.
void walk_and_record(Operation *op, Reply *rs) {
  if (core_test::play_reply(op, rs) == RESULT_CONTINUE) core_test::record_result(op, rs);
}

// Reads exactly n values by their lengths, so with n of 0 the array is not touched.
std::vector<std::string> strings(BervalArray vals, std::uint32_t n) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(vals[i].bv_val, vals[i].bv_len);
  return out;
}

}  // namespace

void UpdateWorld::SetUp() {
  // Anonymous requesters may update, so that the handlers' own rules are what refuses them.
  global_allows = VDS_ALLOW_UPDATE_ANON;
  // A failed ASSERT in a helper leaves just the helper; this wrapper makes SetUp stop as well. The
  // schema comes first because the type registrations below build on it.
  ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema({}));
  for (const UserType &t : kUserTypes)
    if (at_find(t.name) == nullptr) {
      ASSERT_EQ(register_at(t.definition, nullptr, 0), 0) << t.name;
    }
  ASSERT_EQ(filter_init(), 0);

  // Each registration writes the control's id into vds_cids, which the slots and tests use as an
  // index into o_ctrl_flags.
  ASSERT_EQ(register_supported_control2(kRelaxOid, VDS_USE_GLOBAL, nullptr, nullptr, 0,
                                        &vds_cids.sc_relax),
            0);
  ASSERT_EQ(register_supported_control2(kManageDsaItOid, VDS_USE_GLOBAL, nullptr, nullptr, 0,
                                        &vds_cids.sc_manageDSAit),
            0);
  ASSERT_EQ(register_supported_control2(kAssertOid, VDS_USE_GLOBAL, nullptr, nullptr, 0,
                                        &vds_cids.sc_assert),
            0);
  ASSERT_EQ(register_supported_control2(kDontUseCopyOid, VDS_USE_GLOBAL, nullptr, nullptr, 0,
                                        &vds_cids.sc_dontUseCopy),
            0);
  ASSERT_EQ(frontend_init(), 0);
  // Possible only after frontend_init, which provides frontendDB. The two DNs point at literals,
  // so TearDown has to clear them.
  set_dn(&frontendDB->be_schema_dn, "cn=Subschema");
  set_dn(&frontendDB->be_schema_ndn, "cn=subschema");
  ASSERT_EQ(backend_add(core_test::memdb_type()), 0);
  // Has to follow backend_add, which resets the type's record and would wipe the slots, and to
  // precede the first operation on the database.
  install_update_slots(core_test::memdb_type());

  db_ = make_db("dc=x");
  ber_str2bv("cn=root,dc=x", 0, 1, &db_->be_rootdn);
  ber_str2bv("cn=root,dc=x", 0, 1, &db_->be_rootndn);
  // The tree bypasses the add slot, so its entries carry just the attributes in their LDIF and
  // leave no events in the log.
  for (const char *ldif : kTree) ASSERT_NE(put_entry(db_, ldif), nullptr) << ldif;
}

// The new database is not remembered here: db() still returns "dc=x", and the caller keeps the
// returned pointer.
BackendDB *UpdateWorld::AddDatabase(const char *suffix) { return make_db(suffix); }

void UpdateWorld::TearDown() {
  // These DNs point at string literals, so they are cleared before backend_destroy can try to free
  // them.
  BER_BVZERO(&frontendDB->be_schema_dn);
  BER_BVZERO(&frontendDB->be_schema_ndn);
  backend_destroy();
  // The globals are put back by hand so that the next test in this process starts with no
  // databases, no control ids and no extra permissions.
  nBackendDB = 0;
  controls_destroy();
  vds_cids = ControlIds{};
  filter_destroy();
  vds_test::StopTestSchema();
  global_allows = 0;
}

ModList::ModList(const std::vector<ModRow> &rows) {
  // tail points at the link to fill next, first the head and then each sml_link, so rows keep
  // their order and the first needs no special case.
  Modification **tail = &head_;
  for (const ModRow &row : rows) {
    // Zeroed memory leaves the description, the normalized values and the link null. It comes from
    // the heap because vds_mods_free releases it.
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_op = static_cast<short>(row.op);
    // The type text is not copied, so row.type must outlive the list; the tests pass literals.
    ber_str2bv(row.type, 0, 0, &mod->sml_typetext);
    // A row with an empty values vector also ends up with a null sml_values, whereas {""} gives
    // one value of length zero.
    if (!row.no_values) {
      for (const std::string &v : row.values) {
        berval copy;
        ber_str2bv(v.c_str(), v.size(), 1, &copy);
        ber_bvarray_add(&mod->sml_values, &copy);
      }
    }
    *tail = mod;
    tail = &mod->sml_link;
  }
}

int ModList::Check(Operation *op, std::string *text) {
  char buf[256];
  const char *t = nullptr;
  // The message may lie in buf, so it is copied into the caller's string before this function
  // returns.
  const int rc = vds_mods_check(op, head_, &t, buf, sizeof buf, nullptr);
  *text = t != nullptr ? t : "";
  return rc;
}

// A type name the schema does not know also gives an empty list, so a misspelt name looks just
// like a missing attribute.
std::vector<std::string> Values(Entry *e, const char *type) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_str2ad(type, &ad, &text) != 0) return {};
  Attribute *a = attr_find(e->e_attrs, ad);
  return a != nullptr ? strings(a->a_vals, a->a_numvals) : std::vector<std::string>{};
}

// Uses a_numvals for the normalized array too, as both arrays run in parallel.
std::vector<std::string> NormalizedValues(Entry *e, const char *type) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  if (vds_str2ad(type, &ad, &text) != 0) return {};
  Attribute *a = attr_find(e->e_attrs, ad);
  return a != nullptr ? strings(a->a_nvals, a->a_numvals) : std::vector<std::string>{};
}

std::unique_ptr<UpdateOp> UpdateTest::Op(ber_tag_t tag, const char *ndn) {
  // The operation starts on the frontend database. Tests that call the attribute functions
  // directly set o_bd to db() themselves.
  auto t = std::make_unique<UpdateOp>(tag, frontendDB);
  t->conn.c_send_ldap_result = walk_and_record;
  // Temporary memory is taken from the ordinary heap functions instead of a per-thread allocator.
  t->buf.ob_hdr.oh_tmp_mfuncs = &ch_mfuncs;
  // Both forms share the caller's pointer, so the DN must be in normalized form already and live
  // as long as the operation.
  set_dn(&t->op()->o_req_dn, ndn);
  set_dn(&t->op()->o_req_ndn, ndn);
  return t;
}

}  // namespace frontend_test
