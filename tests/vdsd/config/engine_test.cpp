// The directive engine: finding rows by keyword (whole and prefix), argument counts, value
// conversions, storing, emitting and deleting, and the refusals that only a table can cause.
#include <cstring>

#include "base/sasl_settings.h"
#include "config_fixture.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

// A context over the words, as the file reader makes it.
struct Words {
  // argv points into the storage of these strings, so the vector must not grow or change once the
  // constructor has filled argv, and a copied Words would still point at the words of the first
  // one.
  std::vector<std::string> words;
  std::vector<char *> argv;
  ConfigContext c{};

  // Leaves c ready for the engine calls without going through the file reader. With no database
  // given, c.be stays null, which is what makes the database-only rows refuse in CheckVals.
  explicit Words(std::vector<std::string> w, BackendDB *be = nullptr) : words(std::move(w)) {
    for (std::string &s : words) argv.push_back(s.data());
    // Pads the array to the capacity reported in argv_size and leaves null pointers after the last
    // word. It may move the buffer, so c.argv is taken only afterwards. A list longer than
    // CONFIG_ARGV_START would be cut here while argc still counted every word.
    argv.resize(CONFIG_ARGV_START, nullptr);
    c.argc = static_cast<int>(words.size());
    c.argv = argv.data();
    c.argv_size = CONFIG_ARGV_START;
    c.be = be;
    c.value_index = -1;
    // The operation matters when a string is already set: a test that plays an addition over LDAP
    // overwrites this with CONFIG_OP_ENTRY_ADD.
    c.op = CONFIG_OP_ADD;
    c.file_name = "test.conf";
    c.line_no = 1;
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "test.conf: line 1");
  }
};

// ---- Keyword look-up ------------------------------------------------------------------------

struct KeywordCase {
  const char *keyword;
  const char *row;  // the row found, or nullptr
};

class FindKeyword : public ConfigCases<KeywordCase> {};

// Only the look-up runs here; no argument is counted or converted, so the keyword can stand alone
// in Words.
TEST_P(FindKeyword, TakesTheFirstRowThatMatchesWholeOrByPrefix) {
  auto [keyword, row] = GetParam();
  Words w({keyword});
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  if (row == nullptr) {
    // The streamed part is evaluated only when the expectation fails, which means ct is not null
    // there, so reading ct_name is sound.
    EXPECT_EQ(ct, nullptr) << ct->ct_name;
  } else {
    ASSERT_NE(ct, nullptr);
    EXPECT_STREQ(ct->ct_name, row);
  }
}

// A row may accept a stem with any ending, in any case: "allow" and "ALLOWANCE" both reach
// "allows", while "allo" is shorter than the stem and finds nothing. Other rows need the whole
// word, so both "gentle" and "gentlehups" miss "gentlehup". Since "attributetype" reaches
// "attribute" by its beginning, "attributeoptions" finds its own row only as long as that row is
// met first; reordering the table could break this.
INSTANTIATE_TEST_SUITE_P(
    Rows, FindKeyword,
    ::testing::Values(KeywordCase{"allows", "allows"}, KeywordCase{"allow", "allows"},
                      KeywordCase{"ALLOWANCE", "allows"}, KeywordCase{"disallow", "disallows"},
                      KeywordCase{"attributetype", "attribute"},
                      KeywordCase{"attribute", "attribute"},
                      KeywordCase{"attributeoptions", "attributeoptions"},
                      KeywordCase{"requires", "require"},
                      KeywordCase{"authid-rewriteRule", "authid-rewrite"},
                      KeywordCase{"GentleHUP", "gentlehup"}, KeywordCase{"gentle", nullptr},
                      KeywordCase{"gentlehups", nullptr}, KeywordCase{"allo", nullptr},
                      KeywordCase{"", nullptr}, KeywordCase{"database", "database"},
                      KeywordCase{"saslRegexp", "saslRegexp"}),
    vds_test::ByField(&KeywordCase::keyword));

// ---- Counts and conversions -----------------------------------------------------------------

struct CheckCase {
  std::vector<std::string> words;
  int rc;           // of config_check_vals
  const char *msg;  // the reply's message
};

class CheckVals : public ConfigCases<CheckCase> {};

// Checks the refusals at their source: the return code together with the text left in reply.msg,
// which stays empty when the value is accepted.
TEST_P(CheckVals, RefusesOrConvertsTheFirstArgument) {
  const CheckCase &k = GetParam();
  Words w(k.words);
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  // The row pointer goes straight into config_check_vals, so a misspelt keyword in a case has to
  // end the test here.
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(config_check_vals(ct, &w.c, 1), k.rc);
  EXPECT_STREQ(w.c.reply.msg, k.msg);
}

// The messages quote the row's own argument description, so changing that text in the table
// changes these cases too. For index_substr_any_len, "-1" already fails as an unsigned number, "0"
// converts but is refused as a value, and "1" is the smallest value shown to pass. The rootdn and
// subordinate cases depend on Words having no database.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckVals,
    ::testing::Values(
        CheckCase{{"gentlehup"}, CONFIG_ERROR, "<gentlehup> missing <on|off> argument"},
        CheckCase{{"gentlehup", "on", "off"}, CONFIG_ERROR,
                  "<gentlehup> extra cruft after <on|off>"},
        CheckCase{{"gentlehup", "maybe"}, CONFIG_ERROR, "<gentlehup> invalid value"},
        CheckCase{{"idletimeout", "10s"}, CONFIG_ERROR,
                  "<idletimeout> unable to parse \"10s\" as int"},
        CheckCase{{"idletimeout"}, CONFIG_ERROR, "<idletimeout> missing <timeout> argument"},
        CheckCase{{"index_substr_any_len", "-1"}, CONFIG_ERROR,
                  "<index_substr_any_len> unable to parse \"-1\" as unsigned int"},
        CheckCase{{"index_substr_any_len", "0"}, CONFIG_ERROR,
                  "<index_substr_any_len> invalid value"},
        CheckCase{{"index_substr_any_len", "1"}, 0, ""},
        CheckCase{{"sockbuf_max_incoming", "lots"}, CONFIG_ERROR,
                  "<sockbuf_max_incoming> unable to parse \"lots\" as ber_len_t"},
        // A typed row takes one argument even where its counts allow more.
        CheckCase{{"listener-threads", "4", "8"}, CONFIG_ERROR,
                  "<listener-threads> extra cruft after <count>"},
        CheckCase{{"sasl-auxprops", "a", "b"}, CONFIG_ERROR,
                  "<sasl-auxprops> extra cruft after <>"},
        CheckCase{{"rootdn", "cn=x"}, CONFIG_ERROR,
                  "<rootdn> only allowed within database declaration"},
        CheckCase{{"objectclass", "top"}, CONFIG_ERROR, "<objectclass> old format not supported"},
        CheckCase{{"authz-regexp", "a"}, CONFIG_ERROR,
                  "<authz-regexp> missing <regexp> <DN> argument"},
        CheckCase{{"serverID", "1", "ldap:///", "x"}, CONFIG_ERROR,
                  "<serverID> extra cruft after <number> <[URI]>"},
        CheckCase{{"subordinate"}, CONFIG_ERROR,
                  "<subordinate> only allowed within database declaration"}),
    [](const auto &info) { return vds_test::CaseName(info.param.words, info.param.rc); });

struct OnOffCase {
  const char *word;
  int value;
};

class OnOffWords : public ConfigCases<OnOffCase> {};

// Goes through config_add_vals, which converts and stores, so the result is read back from the
// variable behind the row and not from the context.
TEST_P(OnOffWords, AreOneOrZeroInAnyCase) {
  auto [word, value] = GetParam();
  Words w({"gentlehup", word});
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  ASSERT_EQ(config_add_vals(ct, &w.c), 0);
  EXPECT_EQ(global_gentlehup, value);
}

INSTANTIATE_TEST_SUITE_P(Words, OnOffWords,
                         ::testing::Values(OnOffCase{"on", 1}, OnOffCase{"TRUE", 1},
                                           OnOffCase{"Yes", 1}, OnOffCase{"off", 0},
                                           OnOffCase{"False", 0}, OnOffCase{"NO", 0}),
                         vds_test::ByField(&OnOffCase::word));

// Unlike gentlehup, which refuses a missing argument, this row accepts the keyword alone and takes
// it as on. The setting is a flag bit of the database in the context, hence the frontendDB
// argument and the test of a single bit.
TEST_F(ConfigTest, AnOnOffRowWithoutMinimumTakesTheBareKeywordAsOn) {
  Words w({"add_content_acl"}, frontendDB);
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  ASSERT_EQ(config_add_vals(ct, &w.c), 0);
  EXPECT_NE(frontendDB->be_flags & VDS_DBFLAG_ACL_ADD, 0u);
}

struct NumberCase {
  const char *text;
  int value;
};

class NumberForms : public ConfigCases<NumberCase> {};

// The base follows from the prefix of the text, as in C: 0x10 is 1 * 16 and 020 is 2 * 8, so a
// leading zero changes the value of a number.
TEST_P(NumberForms, AreDecimalHexadecimalOrOctal) {
  auto [text, value] = GetParam();
  Words w({"idletimeout", text});
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  ASSERT_EQ(config_add_vals(ct, &w.c), 0);
  EXPECT_EQ(global_idletimeout, value);
}

// "-5" is accepted because the row holds a signed int; the engine itself sets no lower bound here,
// whereas the unsigned row in CheckVals refuses "-1".
INSTANTIATE_TEST_SUITE_P(Forms, NumberForms,
                         ::testing::Values(NumberCase{"16", 16}, NumberCase{"0x10", 16},
                                           NumberCase{"020", 16}, NumberCase{"-5", -5}),
                         vds_test::ByField(&NumberCase::text));

// ---- Storing, emitting, deleting ------------------------------------------------------------

TEST_F(ConfigTest, AUniqueStringIsSetOnceFromTheFileAndReplacedOverLdap) {
  // The same row is used for all three calls, and what differs is the operation in the context:
  // CONFIG_OP_ADD refuses a second value and keeps the first, CONFIG_OP_ENTRY_ADD replaces it.
  Words first({"sasl-host", "a.example"});
  ConfigTable *ct = config_find_keyword(config_global_table, &first.c);
  ASSERT_EQ(config_add_vals(ct, &first.c), 0);
  Words second({"sasl-host", "b.example"});
  std::string log = Logged([&] { EXPECT_EQ(config_add_vals(ct, &second.c), CONFIG_ERROR); });
  EXPECT_THAT(log, HasSubstr("test.conf: line 1: already set sasl-host!\n"));
  EXPECT_STREQ(sasl_host, "a.example");

  // The first word is now the attribute name in place of the file keyword. No look-up takes place,
  // as the row was already found through "sasl-host".
  Words ldap({"vdcSaslHost", "c.example"});
  ldap.c.op = CONFIG_OP_ENTRY_ADD;
  ASSERT_EQ(config_add_vals(ct, &ldap.c), 0);
  EXPECT_STREQ(sasl_host, "c.example");
}

TEST_F(ConfigTest, EmitsTypedValuesAndNothingForAnUnsetString) {
  // The word is only a filler: config_get_vals is handed the row itself and reads the setting
  // behind it.
  Words w({"x"});
  ConfigTable *gentle = Row("gentlehup"), *pid = Row("pidfile"), *idle = Row("idletimeout");
  global_gentlehup = 1;
  ASSERT_EQ(config_get_vals(gentle, &w.c), 0);
  // An on/off row stores 1 but emits the text "TRUE", not "1" and not the "on" of the file.
  EXPECT_EQ(model_test::Texts(w.c.emit_vals), std::vector<std::string>{"TRUE"});
  // The emitted array belongs to the caller. The context is used again below, so each array is
  // freed before the next call replaces the pointer.
  ber_bvarray_free(w.c.emit_vals);

  global_idletimeout = 30;
  ASSERT_EQ(config_get_vals(idle, &w.c), 0);
  EXPECT_EQ(model_test::Texts(w.c.emit_vals), std::vector<std::string>{"30"});
  ber_bvarray_free(w.c.emit_vals);

  // An unset string gives a non-zero result in place of an empty value. ber_bvarray_free did not
  // clear the pointer in the context, so the null expected next shows that config_get_vals resets
  // emit_vals even when it has nothing to emit.
  EXPECT_NE(config_get_vals(pid, &w.c), 0);
  EXPECT_EQ(w.c.emit_vals, nullptr);
}

// Deletion reports success although nothing changes: without a handler the engine has no way back
// to a default, and the 30 stays. A row whose deletion must take effect needs a handler.
TEST_F(ConfigTest, DeletingARowWithoutHandlerLeavesTheSetting) {
  Words w({"idletimeout", "30"});
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  ASSERT_EQ(config_add_vals(ct, &w.c), 0);
  EXPECT_EQ(config_del_vals(ct, &w.c), 0);
  EXPECT_EQ(global_idletimeout, 30);
}

// The directive succeeds, so a file that still contains it loads; the log line is the only trace.
TEST_F(ConfigTest, AnIgnoredRowIsOnlyLogged) {
  Words w({"pluginlog", "x"});
  ConfigTable *ct = config_find_keyword(config_global_table, &w.c);
  std::string log = Logged([&] { EXPECT_EQ(config_add_vals(ct, &w.c), 0); });
  EXPECT_THAT(log, HasSubstr("test.conf: line 1: keyword <pluginlog> ignored\n"));
}

// ---- Faults of a table ----------------------------------------------------------------------

long long_target = 0;
// Real targets for the two rows whose fault lies in the argument text and not in the table.
unsigned long ulong_target = 0;

// Returns an error without setting a message, so the engine has to supply its own text with the
// number in it.
int fail_quietly(ConfigContext *) { return 7; }
// Passes the context on to the real generic handler, which then meets a type code it has no case
// for.
int unknown_code(ConfigContext *c) { return config_generic(c); }

// The cases give each row a keyword and one argument, so the counts are satisfied and the row's
// own fault is reached. The handler code shares the flag word with the type, as in CT_HANDLER |
// 29, and comes back in the message as 29. The row with null names ends the table for the look-up.
ConfigTable broken_table[] = {
    {"noitem", "x", 2, 2, 0, CT_INT, {}, nullptr},
    {"nobase", "x", 2, 2, 0, CT_INT | CT_OFFSET, cfg_offset(0), nullptr},
    {"quiet", "x", 2, 2, 0, CT_HANDLER, cfg_handler(fail_quietly), nullptr},
    {"code29", "x", 2, 2, 0, CT_HANDLER | 29, cfg_handler(unknown_code), nullptr},
    {"desc", "x", 2, 2, 0, CT_ATTR_DESC | CT_HANDLER, cfg_handler(fail_quietly), nullptr},
    {"long", "x", 2, 2, 0, CT_LONG, cfg_var(&long_target), nullptr},
    {"ulong", "x", 2, 2, 0, CT_ULONG, cfg_var(&ulong_target), nullptr},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

struct FaultCase {
  std::vector<std::string> words;
  const char *log;
};

class TableFaults : public ConfigCases<FaultCase> {};

// Whatever the cause, the caller sees CONFIG_ERROR: even the 7 from fail_quietly appears only in
// the log. The database given to Words does not help "nobase", whose offset still has no base to
// count from.
TEST_P(TableFaults, AreRefusedWithTheirMessages) {
  const FaultCase &k = GetParam();
  Words w(k.words, frontendDB);
  ConfigTable *ct = config_find_keyword(broken_table, &w.c);
  ASSERT_NE(ct, nullptr);
  int rc = 0;
  std::string log = Logged([&] { rc = config_add_vals(ct, &w.c); });
  EXPECT_EQ(rc, CONFIG_ERROR);
  EXPECT_THAT(log, HasSubstr(k.log));
}

// The "desc" row fails while its argument is converted, before its handler runs; otherwise the log
// would speak of a handler that exited with 7. The 17 in that message is the LDAP result code for
// an undefined attribute type.
INSTANTIATE_TEST_SUITE_P(
    Rows, TableFaults,
    ::testing::Values(
        FaultCase{{"noitem", "1"}, "test.conf: line 1: <noitem> invalid config_table, arg_item is "
                                   "NULL\n"},
        FaultCase{{"nobase", "1"}, "test.conf: line 1: <nobase> offset is missing base pointer!\n"},
        FaultCase{{"quiet", "1"}, "test.conf: line 1: <quiet> handler exited with 7!\n"},
        FaultCase{{"code29", "1"}, "test.conf: line 1: unknown CFG_TYPE 29.\n"},
        FaultCase{{"desc", "nosuchattr"},
                  "test.conf: line 1: <desc> invalid AttributeDescription 17 (attribute type "
                  "undefined)\n"},
        FaultCase{{"long", "1x"}, "test.conf: line 1: <long> unable to parse \"1x\" as long\n"},
        FaultCase{{"ulong", "-1"},
                  "test.conf: line 1: <ulong> unable to parse \"-1\" as unsigned long\n"}),
    [](const auto &info) { return vds_test::CaseName(info.param.words); });

// CONFIG_UNKNOWN is distinct from CONFIG_ERROR, so a caller can tell a directive nobody knows from
// one that was refused. The second call shows that the wrapper does reach the database's own
// directives through the same be.
TEST_F(ConfigTest, ADatabaseDirectiveNoTableKnowsIsUnknownToTheWrapper) {
  BackendDB *be = backend_db_init("testdb", nullptr, -1, nullptr);
  ASSERT_NE(be, nullptr);
  // argv takes pointers to mutable characters, so the words are arrays and not string literals.
  // The remaining slots of argv are null.
  char word[] = "frobnicate";
  char *argv[CONFIG_ARGV_START] = {word};
  EXPECT_EQ(config_generic_wrapper(be, "test.conf", 1, 1, argv), CONFIG_UNKNOWN);
  char key[] = "cachesize", value[] = "64";
  char *set[CONFIG_ARGV_START] = {key, value};
  EXPECT_EQ(config_generic_wrapper(be, "test.conf", 2, 2, set), 0);
  EXPECT_EQ(testdb_of(be)->cachesize, 64);
}

}  // namespace
}  // namespace config_test
