// The backend types of the configuration tests.
#include "test_database.h"

#include <cstddef>

#include "config/config_load.h"
#include "config/config_regex.h"
#include "core/connection.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "vds/ldap.h"

namespace config_test {

namespace {

// "testdb-pattern": a regular expression compiled for the database.
int testdb_pattern(ConfigContext *c) {
  // The handler serves add, emit and delete, told apart by c->op. The record holds only the
  // compiled form, so emit has no text to give back and answers 1, as does delete.
  TestDb *db = testdb_of(c->be);
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  regex_t re;
  // The pattern is compiled into a local first, so one that does not compile leaves the previous
  // pattern in force.
  if (config_regcomp(c, &re, c->argv[1], REG_EXTENDED | REG_ICASE) != 0) return 1;
  // The old pattern's memory must go before the assignment overwrites it. has_pattern guards the
  // first use, when nothing has been compiled. Afterwards the record owns what re held, so re is
  // not freed here.
  if (db->has_pattern) regfree(&db->pattern);
  db->pattern = re;
  db->has_pattern = true;
  return 0;
}

// The first two rows are written straight into the private record at their offsets, which requires
// be_private to be a TestDb by the time a directive is read. The null keyword ends the table.
ConfigTable testdb_table[] = {
    {"directory", "dir", 2, 2, 0, CT_STRING | CT_OFFSET, cfg_offset(offsetof(TestDb, directory)),
     nullptr},
    {"cachesize", "size", 2, 2, 0, CT_INT | CT_OFFSET, cfg_offset(offsetof(TestDb, cachesize)),
     nullptr},
    {"testdb-pattern", "regex", 2, 2, 0, CT_HANDLER, cfg_handler(testdb_pattern), nullptr},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

ConfigOc testdb_ocs[] = {
    {"( 1.3.6.1.4.1.99999.9.2 NAME 'vdcTestDbConfig' SUP vdcDatabaseConfig STRUCTURAL )",
     CFT_DATABASE, testdb_table, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both a missing suffix array and one holding just its terminator give "(none)".
std::string first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr
             ? be->be_suffix[0].bv_val
             : "(none)";
}

int testdb_db_init(BackendDB *be, SetupReply *) {
  be->be_private = new TestDb;
  be->be_config_ocs = testdb_ocs;
  // Wrapping one side in std::string makes this compare the text and not the two addresses.
  if (be->be_info->bi_type == std::string("onedb")) be->be_flags |= VDS_DBFLAG_ONE_SUFFIX;
  return 0;
}

int testdb_db_open(BackendDB *be, SetupReply *) {
  db_events().push_back("open " + first_suffix(be));
  return 0;
}

// A search answers success with a text that names the database's first suffix and directory,
// so a test sees which database and which of its settings answered.
int testdb_search(Operation *op, Reply *rs) {
  TestDb *db = testdb_of(op->o_bd);
  const std::string text = "testdb " + first_suffix(op->o_bd) + " " +
                           (db->directory != nullptr ? db->directory : "(no directory)");
  rs->sr_type = REPLY_RESULT;
  rs->sr_err = LDAP_SUCCESS;
  // sr_text borrows the local string, so it is reset after sending; otherwise the reply would
  // point at freed memory on return.
  rs->sr_text = text.c_str();
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  rs->sr_text = nullptr;
  return LDAP_SUCCESS;
}

int testdb_db_destroy(BackendDB *be, SetupReply *) {
  // A database without a private record returns early, so a second destroy does nothing.
  TestDb *db = static_cast<TestDb *>(be->be_self->be_private);
  if (db == nullptr) return 0;
  ch_free(db->directory);
  if (db->has_pattern) regfree(&db->pattern);
  delete db;
  be->be_self->be_private = nullptr;
  return 0;
}

int testdb_initialize(BackendType *bi) {
  // The name and flags are saved across the wipe that follows, which is how onedb keeps
  // VDS_BFLAG_NO_LASTMOD although both types share this function.
  const char *name = bi->bi_type;
  const std::uint64_t flags = bi->bi_flags;
  *bi = BackendType{};
  bi->bi_type = name;
  bi->bi_flags = flags;
  bi->bi_init = testdb_initialize;
  bi->bi_db_init = testdb_db_init;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = testdb_db_open;
  bi->bi_db_destroy = testdb_db_destroy;
  bi->bi_op_search = testdb_search;
  bi->bi_config_ocs = testdb_ocs;
  // The class joins the configuration schema, as every table-driven type's does.
  return config_register_schema(testdb_table, testdb_ocs);
}

BackendType make_type(const char *name, std::uint64_t flags) {
  BackendType bi{};
  bi.bi_type = name;
  bi.bi_flags = flags;
  bi.bi_init = testdb_initialize;
  return bi;
}

}  // namespace

BackendType *testdb_type() {
  // The static is built on the first call, and every caller gets the same object, so a hook set
  // through the pointer stays set.
  static BackendType bi = make_type("testdb", 0);
  return &bi;
}

BackendType *onedb_type() {
  static BackendType bi = make_type("onedb", VDS_BFLAG_NO_LASTMOD);
  return &bi;
}

TestDb *testdb_of(BackendDB *be) { return static_cast<TestDb *>(be->be_self->be_private); }

std::vector<std::string> &db_events() {
  // One list serves the whole process, and nothing here empties it.
  static std::vector<std::string> events;
  return events;
}

}  // namespace config_test
