// The frame the configuration tests run in: the data model's small schema with the syntaxes
// and types the configuration schema names, the control the configuration database supports,
// the frontend database, the built-in backend types (the configuration database's among them,
// with the few built-in syntaxes, rules and types the monitor type's schema names), the test
// backend types and the core tests' overlays; configuration files written into a temporary
// directory and read with read_config. Every setting is put back after each test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/connection_settings.h"
#include "base/index_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "case_name.h"
#include "config/config_load.h"
#include "config/file_reader.h"
#include "config/global_table.h"
#include "config/log_levels.h"
#include "config/runtime_settings.h"
#include "core/backend.h"
#include "core/controls.h"
#include "core/overlay.h"
#include "builtin_schema/builtin_schema.h"
#include "frontend/frontend_db.h"
#include "temp_dir.h"
#include "test_database.h"
#include "vdsd/core/test_overlay.h"
#include "vdsd/model/model_fixture.h"

namespace config_test {

// What loading a configuration gave: read_config's result and the debug output.
struct Loaded {
  int rc;
  std::string log;
};

class ConfigTest : public model_test::ModelTest {
 protected:
  static constexpr const char *kTreeTypes[] = {
      "( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY objectIdentifierMatch SYNTAX "
      MT_SYN_OID " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
      "( 2.5.18.3 NAME 'creatorsName' EQUALITY distinguishedNameMatch SYNTAX " MT_SYN_DN
      " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
      "( 2.5.18.4 NAME 'modifiersName' EQUALITY distinguishedNameMatch SYNTAX " MT_SYN_DN
      " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
      "( 2.5.18.2 NAME 'modifyTimestamp' SYNTAX " MT_SYN_DS
      " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
      "( 1.3.6.1.1.16.4 NAME 'entryUUID' SYNTAX " MT_SYN_DS
      " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
      "( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' SYNTAX " MT_SYN_DS
      " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
  };

  void SetUp() override {
    ModelTest::SetUp();
    static const SyntaxDefinition kBoolean = {
        "( 1.3.6.1.4.1.1466.115.121.1.7 DESC 'Boolean' )", 0, nullptr, blobValidate, nullptr};
    ASSERT_EQ(register_syntax(&kBoolean), 0);
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.250.1.57 NAME 'labeledURI' EQUALITY caseExactMatch "
                          "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
                          nullptr, 0),
              0);
    // What the monitor type's schema names beyond the small schema, from the built-in tables.
    ASSERT_NO_FATAL_FAILURE(BuiltinSyntax("1.3.6.1.4.1.1466.115.121.1.24"));
    for (const char *oid : {"2.5.13.13", "2.5.13.27", "2.5.13.28"})
      ASSERT_NO_FATAL_FAILURE(BuiltinRule(oid));
    // Integer keys sort in value order, so ranges walk the equality index (the kvt tests).
    static const MatchingRuleDefinition kOrdering = {
        "( 2.5.13.15 NAME 'integerOrderingMatch' SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )",
        VDS_MR_ORDERING | VDS_MR_EXT | VDS_MR_KEYS_ORDERED, nullptr, nullptr, nullptr,
        integerMatch, nullptr, nullptr, "integerMatch"};
    ASSERT_EQ(register_matching_rule(&kOrdering), 0);
    if (at_find("cn") == nullptr) {
      ASSERT_EQ(register_at("( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )", nullptr, 0), 0);
    }
    int cid = 0;
    ASSERT_EQ(register_supported_control2("2.16.840.1.113730.3.4.2", VDS_USE_SEARCH | VDS_USE_READ, nullptr,
                                          nullptr, 0, &cid),
              0);
    ASSERT_EQ(frontend_init(), 0);
    ASSERT_EQ(backend_init(), 0);
    ASSERT_EQ(backend_add(testdb_type()), 0);
    ASSERT_EQ(backend_add(onedb_type()), 0);
    core_test::register_test_overlays();
    core_test::reset_behaviours();
    db_events().clear();
  }

  // The operational types that the entries of the configuration tree carry, for the tests
  // that build the tree (opening the configuration database or replaying its entries).
  void UseTreeTypes() {
    for (const char *def : kTreeTypes) ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
    const char *text = nullptr;
    InternalSchema &s = vds_schema;
    const std::pair<const char *, AttributeDescription **> slots[] = {
        {"structuralObjectClass", &s.si_ad_structuralObjectClass},
        {"creatorsName", &s.si_ad_creatorsName},
        {"createTimestamp", &s.si_ad_createTimestamp},
        {"modifiersName", &s.si_ad_modifiersName},
        {"modifyTimestamp", &s.si_ad_modifyTimestamp},
        {"entryUUID", &s.si_ad_entryUUID},
        {"entryCSN", &s.si_ad_entryCSN},
        {"cn", &s.si_ad_cn}};
    for (auto [name, slot] : slots) ASSERT_EQ(vds_str2ad(name, slot, &text), 0) << name;
  }

  void TearDown() override {
    config_destroy();
    backend_destroy();
    nBackendDB = 0;
    controls_destroy();
    ResetSettings();
    ModelTest::TearDown();
  }

  // Registers the row of the built-in syntax or matching-rule table with that OID.
  static void BuiltinSyntax(const std::string &oid) {
    for (const SyntaxDefinition *d = builtin_syntaxes; d->sd_desc != nullptr && *d->sd_desc; ++d)
      if (std::string(d->sd_desc).rfind("( " + oid + " ", 0) == 0) {
        ASSERT_EQ(register_syntax(d), 0) << oid;
        return;
      }
    FAIL() << "no built-in syntax " << oid;
  }
  static void BuiltinRule(const std::string &oid) {
    for (const MatchingRuleDefinition *d = builtin_matching_rules;
         d->mrd_desc != nullptr && *d->mrd_desc; ++d)
      if (std::string(d->mrd_desc).rfind("( " + oid + " ", 0) == 0) {
        ASSERT_EQ(register_matching_rule(d), 0) << oid;
        return;
      }
    FAIL() << "no built-in matching rule " << oid;
  }

  // The settings the directives write, back to their initial values.
  static void ResetSettings() {
    config_log_mask = 0;
    ldap_syslog = VDS_LOG_STATS;
    index_substr_if_minlen = 2;
    index_substr_if_maxlen = 4;
    index_substr_any_len = 4;
    index_substr_any_step = 2;
    index_intlen = 4;
    index_intlen_strlen = 12;
    global_allows = 0;
    global_disallows = 0;
    global_gentlehup = 0;
    global_idletimeout = 0;
    global_writetimeout = 0;
    local_ssf = 71;
    vds_conn_max_pending = 100;
    vds_conn_max_pending_auth = 1000;
    sockbuf_max_incoming = 262143;
    sockbuf_max_incoming_auth = 16777215;
    connection_pool_max = 16;
    vds_tool_thread_max = 1;
    vdsd_daemon_threads = 1;
    vdsd_daemon_mask = 0;
    vds_serverID = 0;
    config_listener_urls = nullptr;
  }

  // Writes a file into the test's directory: its path.
  std::string Write(const std::string &name, const std::string &text) {
    const std::string path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // Reads the text as the configuration file, with every level logged.
  Loaded Load(const std::string &text) {
    const std::string path = Write("vdsd.conf", text);
    int rc = -1;
    std::string log = Logged([&] { rc = read_config(path.c_str(), nullptr); });
    return {rc, log};
  }

  // The path of the main configuration file that Load writes.
  std::string ConfPath() const { return dir_ / "vdsd.conf"; }

  // The databases of backendDB by type name and first suffix ("config", "testdb dc=a").
  static std::vector<std::string> Databases() {
    std::vector<std::string> out;
    for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
      BackendType *bi = be->be_info;
      if (overlay_is_over(be)) bi = static_cast<OverlayStack *>(bi)->os_orig_type;
      std::string d = bi->bi_type;
      if (be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr)
        d += std::string(" ") + be->be_suffix[0].bv_val;
      out.push_back(d);
    }
    return out;
  }

  // The row of the table with exactly that keyword (the global table by default).
  static ConfigTable *Row(const char *name, ConfigTable *table = config_global_table) {
    for (ConfigTable *ct = table; ct != nullptr && ct->ct_name != nullptr; ++ct)
      if (std::strcmp(ct->ct_name, name) == 0) return ct;
    ADD_FAILURE() << "no row " << name;
    return nullptr;
  }

  // The values the row emits for the database (none when it gives no value).
  static std::vector<std::string> Emit(ConfigTable *ct, BackendDB *be) {
    ConfigContext c{};
    c.be = be;
    c.table_kind = CFT_DATABASE;
    std::vector<std::string> out;
    if (ct != nullptr && config_get_vals(ct, &c) == 0) out = model_test::Texts(c.emit_vals);
    ber_bvarray_free(c.emit_vals);
    ber_bvarray_free(c.emit_nvals);
    return out;
  }

  // The database at that position of backendDB (0 is the configuration database).
  static BackendDB *Db(int n) {
    BackendDB *be = backendDB.bdl_first;
    while (be != nullptr && n-- > 0) be = be->be_next;
    return be;
  }

  vds_test::TempDir dir_;
};

template <class Case>
class ConfigCases : public ConfigTest, public ::testing::WithParamInterface<Case> {};

}  // namespace config_test
