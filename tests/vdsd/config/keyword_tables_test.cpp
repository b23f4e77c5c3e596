// Keyword tables: words to masks and back (aliases, combined rows), run-time registries, the
// log levels by name and number both ways with the "loglevel" directive, and key=value records.
#include <cstddef>
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "config/aux_table.h"
#include "config_fixture.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

// The restrict table's shape: combined rows after their parts, an alias.
const VerbMask kOps[] = {
    VDS_VERB("bind", 0x2),  VDS_VERB("add", 0x1),     VDS_VERB("modify", 0x20),
    VDS_VERB("rename", 0x40), VDS_VERB("modrdn", 0),  VDS_VERB("delete", 0x8),
    VDS_VERB("search", 0x80), VDS_VERB("compare", 0x4), VDS_VERB("read", 0x84),
    VDS_VERB("write", 0x69), VDS_VERB_END,
};

std::vector<std::string> Words(BervalArray vals) { return model_test::Texts(vals); }

struct MaskCase {
  std::vector<std::string> words;
  std::uint64_t mask;
  int rc;  // position of the first unknown word, 0 for none
};

class WordsToMask : public ConfigCases<MaskCase> {};

TEST_P(WordsToMask, OrsTheBitsOfEveryWord) {
  const MaskCase &k = GetParam();
  std::vector<std::string> words = k.words;
  // Slot 0 holds the directive's own name, as in a parsed configuration line, so the words start
  // at 1 and a refusal of the first word returns 1.
  std::vector<char *> argv{const_cast<char *>("restrict")};
  // The pointers lead into the local copy, which must not grow or shrink while argv is in use.
  for (std::string &w : words) argv.push_back(w.data());
  std::uint64_t mask = 0;
  EXPECT_EQ(verbs_to_mask(static_cast<int>(argv.size()), argv.data(), kOps, &mask), k.rc);
  EXPECT_EQ(mask, k.mask);
}

// "modrdn" has mask 0 in the table and takes the mask of the row before it, "rename", hence 0x40.
// Combined rows add all their bits: write | bind is 0x69 | 0x2 = 0x6b. At an unknown word the bits
// gathered so far stay, so add and jump leave 0x1 with position 2. A shortened word such as
// "searc" does not match.
INSTANTIATE_TEST_SUITE_P(
    Restrict, WordsToMask,
    ::testing::Values(MaskCase{{"modrdn"}, 0x40, 0}, MaskCase{{"SEARCH", "compare"}, 0x84, 0},
                      MaskCase{{"write", "bind"}, 0x6b, 0}, MaskCase{{"add", "jump"}, 0x1, 2},
                      MaskCase{{"searc"}, 0, 1}),
    [](const auto &info) { return vds_test::CaseName(info.param.words); });

TEST_F(ConfigTest, MasksTurnIntoTheWordsThatNameThem) {
  BervalArray out = nullptr;
  // 0x84 is also the exact mask of "read", yet the list names the single operations, which stand
  // before the combined row in the table.
  EXPECT_EQ(mask_to_verbs(kOps, 0x84, &out), 0);
  EXPECT_EQ(Words(out), (std::vector<std::string>{"search", "compare"}));
  ber_bvarray_free(out);
  out = nullptr;
  // An empty mask and one with no matching row (0x100 below) both return 1; for the empty mask the
  // list also stays null.
  EXPECT_EQ(mask_to_verbs(kOps, 0, &out), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(mask_to_verbs(kOps, 0x100, &out), 1);

  berval text;
  // The words come in table order: 0x1, 0x20, 0x40 and 0x8 make up 0x69. The bit 0x40 prints as
  // "rename" and not as its alias.
  EXPECT_EQ(mask_to_verbstring(kOps, 0x69, ',', &text), 0);
  EXPECT_EQ(model_test::Str(text), "add,modify,rename,delete");
  ch_free(text.bv_val);
  std::uint64_t mask = 0;
  EXPECT_EQ(verbstring_to_mask(kOps, "add,modrdn", ',', &mask), 0);
  EXPECT_EQ(mask, 0x41u);
  EXPECT_EQ(verbstring_to_mask(kOps, "add,nope", ',', &mask), 1);

  berval word;
  // Here the whole mask must equal one row's, so 0x84 gives "read" and its position 8. The mask
  // 0x3 is bind and add together, which no row has, so the result is -1; the caller may pass null
  // for the word.
  EXPECT_EQ(enum_to_verb(kOps, 0x84, &word), 8);
  EXPECT_EQ(model_test::Str(word), "read");
  EXPECT_EQ(enum_to_verb(kOps, 0x3, nullptr), -1);
}

TEST_F(ConfigTest, AppendingToARunTimeTableChecksTheMasksAlreadyThere) {
  VerbMask *table = nullptr;
  // The run-time table starts as a copy of the static rows, so appending leaves kOps as it is. The
  // caller releases it with vds_verbmasks_destroy.
  ASSERT_EQ(vds_verbmasks_init(&table, kOps), 0);
  berval search = BER_BVC("search"), other = BER_BVC("other"), wide = BER_BVC("wide");
  EXPECT_EQ(vds_verbmasks_append(&table, 0x80, &search, nullptr), 0);  // already there
  EXPECT_EQ(vds_verbmasks_append(&table, 0, &other, nullptr), 1);
  // The two overlaps give different codes. 0x180 covers all of the 0x80 of "search" and returns
  // 20; 0x600 below shares just 0x200 with the 0x300 of "wide" and returns 19.
  EXPECT_EQ(vds_verbmasks_append(&table, 0x180, &other, nullptr), 20);
  EXPECT_EQ(vds_verbmasks_append(&table, 0x300, &wide, nullptr), 0);
  EXPECT_EQ(vds_verbmasks_append(&table, 0x600, &other, nullptr), 19);
  // verb_to_mask returns a row's position, not its mask. The static rows fill 0 to 9, so 10 for
  // "wide" also shows that the repeated "search" and the refused masks added no row.
  EXPECT_EQ(verb_to_mask("wide", table), 10);
  vds_verbmasks_destroy(table);
}

TEST_F(ConfigTest, ResultCodeNamesGrowWithoutTouchingTheStaticTable) {
  // The lookup gives a position in the table, so the code itself has to be read from that row's
  // mask.
  EXPECT_EQ(vds_ldap_response_code[verb_to_mask("noSuchObject", vds_ldap_response_code)].mask,
            32u);
  berval name = BER_BVC("myCode"), again = BER_BVC("busy");
  EXPECT_EQ(vds_ldap_response_code_register(&name, 4242), 56);
  // Code 51 is in the table already, and here that is a refusal with -1, unlike
  // vds_verbmasks_append, which accepts a mask that is already there with 0.
  EXPECT_EQ(vds_ldap_response_code_register(&again, 51), -1);
  EXPECT_EQ(vds_ldap_response_code[verb_to_mask("MYCODE", vds_ldap_response_code)].mask, 4242u);
  vds_ldap_response_code_destroy();
  // An unknown word gives the position of the closing row, whose word is null. After the destroy
  // call "myCode" ends there, so the registered row is gone.
  EXPECT_EQ(vds_ldap_response_code[verb_to_mask("myCode", vds_ldap_response_code)].word.bv_val,
            nullptr);
}

// ---- Log levels -----------------------------------------------------------------------------

struct LevelCase {
  const char *name;
  int level;
};

class LogLevelNames : public ConfigCases<LevelCase> {};

TEST_P(LogLevelNames, ReadAndPrintBothWays) {
  auto [name, level] = GetParam();
  int got = 0;
  ASSERT_EQ(str2loglevel(name, &got), 0);
  EXPECT_EQ(got, level);
  // The name is null for a level without one, and strcasecmp must not be given that. The
  // comparison ignores case because the cases spell some names differently from the table, such as
  // "STATS" for "Stats".
  ASSERT_NE(loglevel2str(level), nullptr);
  EXPECT_EQ(strcasecmp(loglevel2str(level), name), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelNames,
    ::testing::Values(LevelCase{"Any", -1}, LevelCase{"Trace", 0x1}, LevelCase{"Packets", 0x2},
                      LevelCase{"Args", 0x4}, LevelCase{"Conns", 0x8}, LevelCase{"BER", 0x10},
                      LevelCase{"Filter", 0x20}, LevelCase{"Config", 0x40},
                      LevelCase{"ACL", 0x80}, LevelCase{"STATS", 0x100},
                      LevelCase{"stats2", 0x200}, LevelCase{"Shell", 0x400},
                      LevelCase{"Parse", 0x800}, LevelCase{"Sync", 0x4000},
                      LevelCase{"None", 0x8000}),
    vds_test::ByField(&LevelCase::name));

TEST_F(ConfigTest, LevelNamesOfMasks) {
  int level = 0;
  EXPECT_EQ(str2loglevel("stat", &level), -1);
  // 0x140 is Config and Stats together (0x40 | 0x100). No single name stands for it, so
  // loglevel2str gives null, while loglevel2bvarray splits it into both names.
  EXPECT_EQ(loglevel2str(0x140), nullptr);
  BervalArray out = nullptr;
  EXPECT_EQ(loglevel2bvarray(0x140, &out), 0);
  EXPECT_EQ(Words(out), (std::vector<std::string>{"Config", "Stats"}));
  ber_bvarray_free(out);
  out = nullptr;
  // With every bit set the list is just "Any", not each level in turn.
  EXPECT_EQ(loglevel2bvarray(-1, &out), 0);
  EXPECT_EQ(Words(out), (std::vector<std::string>{"Any"}));
  ber_bvarray_free(out);
  out = nullptr;
  EXPECT_EQ(loglevel2bvarray(0, &out), 1);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ConfigTest, NewLevelsTakeFreeBitsAndMayShareOnlyAny) {
  int level = 0;
  // Asking for an unknown name registers it under a free bit. The levels listed above use 0x1 up
  // to 0x800 without a gap, so "Custom" gets 0x1000, the lowest one left.
  ASSERT_EQ(vds_loglevel_get("Custom", &level), 0);
  EXPECT_EQ(level, 0x1000);
  EXPECT_STREQ(loglevel2str(0x1000), "Custom");
  // Registering a level again with its own name and mask succeeds. The mask 0x41 below spans Trace
  // and Config (0x1 | 0x40) and is refused with 20, and the log shows it in decimal as 65.
  EXPECT_EQ(vds_loglevel_register(0x40, "Config"), 0);
  std::string log = Logged([] { EXPECT_EQ(vds_loglevel_register(0x41, "Mixed"), 20); });
  EXPECT_THAT(log, HasSubstr("vds_loglevel_register(65, \"Mixed\") failed\n"));
  EXPECT_EQ(vds_loglevel_register(0x10000, "Extra"), 0);
  EXPECT_EQ(str2loglevel("extra", &level), 0);
  EXPECT_EQ(level, 0x10000);
}

TEST_F(ConfigTest, PrintsTheInstalledLevels) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  loglevel_print(out);
  // open_memstream sets text and size when the stream is flushed or closed, so the close must come
  // before the read. The buffer then belongs to the caller and is released with free.
  std::fclose(out);
  const std::string printed = text;
  std::free(text);
  EXPECT_THAT(printed, ::testing::StartsWith("Installed log subsystems:\n\n"
                                             "\tAny                            (-1, 0xffffffff)\n"
                                             "\tTrace                          (1, 0x1)\n"));
  EXPECT_THAT(printed, HasSubstr("\tNone                           (32768, 0x8000)\n"
                                 "\nNOTE: custom log subsystems may be later installed by "
                                 "specific code\n\n"));
}

struct LoglevelCase {
  const char *name;
  const char *text;
  int mask;
};

class LoglevelDirective : public ConfigCases<LoglevelCase> {};

TEST_P(LoglevelDirective, SetsTheSyslogMask) {
  const LoglevelCase &k = GetParam();
  Loaded got = Load(k.text);
  ASSERT_EQ(got.rc, 0) << got.log;
  // Outside tool mode the directive sets both masks; the tool mode test below covers the case
  // where they part.
  EXPECT_EQ(config_log_mask, k.mask);
  EXPECT_EQ(ldap_syslog, k.mask);
}

// Words and numbers are joined by OR, within a line and across directives: stats 64 acl is 0x100 |
// 0x40 | 0x80 = 0x1c0. A zero clears what came before it, so its position matters: "0 stats"
// leaves 0x100 and "stats 0" leaves 0. The unsigned 0xffffffff is stored in an int as -1, the same
// as all bits.
INSTANTIATE_TEST_SUITE_P(
    Words, LoglevelDirective,
    ::testing::Values(LoglevelCase{"AllBits", "loglevel -1\n", -1},
                      LoglevelCase{"Hex", "loglevel 0x120\n", 0x120},
                      LoglevelCase{"NamesAndNumbers", "loglevel stats 64 acl\n", 0x1c0},
                      LoglevelCase{"ZeroThenStats", "loglevel 0 stats\n", 0x100},
                      LoglevelCase{"StatsThenZero", "loglevel stats 0\n", 0},
                      LoglevelCase{"TwoDirectives", "loglevel stats\nloglevel config\n", 0x140},
                      LoglevelCase{"Unsigned", "loglevel 0xffffffff\n", -1}),
    vds_test::ByName());

TEST_F(ConfigTest, LoglevelLeavesTheSyslogMaskInToolMode) {
  // The mode has to be set before loading, since it is looked at when the directive is read. The
  // configured mask still changes, but ldap_syslog keeps its earlier value.
  vdsMode = VDS_TOOL_MODE;
  ldap_syslog = VDS_LOG_ACL;
  ASSERT_EQ(Load("loglevel stats\n").rc, 0);
  EXPECT_EQ(config_log_mask, VDS_LOG_STATS);
  EXPECT_EQ(ldap_syslog, VDS_LOG_ACL);
}

TEST_F(ConfigTest, LoglevelEmitsTheSyslogMaskGivenOnTheCommandLine) {
  // No directive is loaded here, so the emitted names can come just from ldap_syslog. The caller
  // frees the list.
  ldap_syslog = VDS_LOG_STATS | VDS_LOG_SYNC;
  ConfigContext c{};
  ASSERT_EQ(config_get_vals(Row("loglevel"), &c), 0);
  EXPECT_EQ(Words(c.emit_vals), (std::vector<std::string>{"Stats", "Sync"}));
  ber_bvarray_free(c.emit_vals);
}

// ---- Key=value records ----------------------------------------------------------------------

struct Record {
  berval name;
  char *host;
  int mode;
  int count;
  unsigned size;
  long offset;
  unsigned long total;
  int custom;
};

const VerbMask kModes[] = {VDS_VERB("none", 0), VDS_VERB("start", 1), VDS_VERB("require", 2),
                           VDS_VERB_END};

// Direction 0 reads the text into the field, any other value writes the field back as text.
// Reading keeps just the length, so "abcd" becomes 4 and returns as "****".
int custom_field(berval *value, void *field, const CfAuxTable *, const char *, int direction) {
  int *n = static_cast<int *>(field);
  if (direction == 0) {
    *n = static_cast<int>(value->bv_len);
    return 0;
  }
  // Written back as that many stars.
  std::string stars(*n, '*');
  // The 1 asks for an allocated copy; without it the value would point into stars, which ends with
  // this function.
  ber_str2bv(stars.c_str(), stars.size(), 1, value);
  return 0;
}

// Each key includes its "=". The number after the type letter decides whether the value is written
// in quotes, as for name and custom. The last column holds the keyword table of an 'i' field or
// the function of an 'x' field, and a row with a null key ends the table.
const CfAuxTable kRecord[] = {
    {BER_BVC("name="), offsetof(Record, name), 'b', 1, nullptr},
    {BER_BVC("host="), offsetof(Record, host), 's', 0, nullptr},
    {BER_BVC("mode="), offsetof(Record, mode), 'i', 0, kModes},
    {BER_BVC("count="), offsetof(Record, count), 'i', 0, nullptr},
    {BER_BVC("size="), offsetof(Record, size), 'u', 0, nullptr},
    {BER_BVC("offset="), offsetof(Record, offset), 'I', 0, nullptr},
    {BER_BVC("total="), offsetof(Record, total), 'U', 0, nullptr},
    {BER_BVC("custom="), offsetof(Record, custom), 'x', 1,
     reinterpret_cast<const void *>(custom_field)},
    {BER_BVNULL, 0, 0, 0, nullptr},
};

// A table with a type letter no record knows.
const CfAuxTable kBadRecord[] = {
    {BER_BVC("bad="), offsetof(Record, count), 'z', 0, nullptr},
    {BER_BVNULL, 0, 0, 0, nullptr},
};

TEST_F(ConfigTest, KeyValueWordsFillTheRecordAndWriteBack) {
  Record r{};
  // Keys match in any case, numbers may be in hex, and the value is everything after the "=", so
  // the space in "alpha beta" needs no quotes here.
  for (const char *word : {"name=alpha beta", "HOST=h.example", "mode=require", "count=-3",
                           "size=0x10", "offset=-9", "total=12", "custom=abcd"})
    ASSERT_EQ(vds_cf_aux_table_parse(word, &r, kRecord, "test"), 0) << word;
  EXPECT_EQ(model_test::Str(r.name), "alpha beta");
  EXPECT_STREQ(r.host, "h.example");
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.size, 16u);
  berval out;
  ASSERT_EQ(vds_cf_aux_table_unparse(&r, &out, kRecord), 0);
  // Each pair is written with a space before it, in table order, and size returns in decimal
  // although it was read as 0x10.
  EXPECT_EQ(model_test::Str(out), " name=\"alpha beta\" host=h.example mode=require count=-3 "
                                  "size=16 offset=-9 total=12 custom=\"****\"");
  ch_free(out.bv_val);
  // The parser allocated the two text fields, and the record's owner frees them.
  ch_free(r.name.bv_val);
  ch_free(r.host);
}

TEST_F(ConfigTest, KeyValueRefusalsAreLoggedOnceTheKeyIsKnown) {
  Record r{};
  std::string log = Logged([&] {
    // An unknown key is reported by the return code alone, with nothing in the log.
    EXPECT_EQ(vds_cf_aux_table_parse("colour=red", &r, kRecord, "test"), CONFIG_UNKNOWN);
  });
  EXPECT_EQ(log, "");
  log = Logged([&] { EXPECT_NE(vds_cf_aux_table_parse("mode=sometimes", &r, kRecord, "test"), 0); });
  EXPECT_THAT(log, HasSubstr("invalid test value mode=sometimes\n"));
  // An unsigned field refuses a negative number instead of letting it wrap around.
  log = Logged([&] { EXPECT_NE(vds_cf_aux_table_parse("size=-1", &r, kRecord, "test"), 0); });
  EXPECT_THAT(log, HasSubstr("invalid test value size=-1\n"));
  log = Logged([&] {
    // The key is known but its type letter is not: the code is the same as for an unknown key, and
    // the log line is what tells the two apart.
    EXPECT_EQ(vds_cf_aux_table_parse("bad=1", &r, kBadRecord, "test"), CONFIG_UNKNOWN);
  });
  EXPECT_THAT(log, HasSubstr("invalid test value bad=1\n"));
}

TEST_F(ConfigTest, KeyValueRecordsOfAnyLengthAreWrittenWhole) {
  Record r{};
  const std::string host(3000, 'h');
  ASSERT_EQ(vds_cf_aux_table_parse(("host=" + host).c_str(), &r, kRecord, "test"), 0);
  r.custom = 2500;
  berval out;
  ASSERT_EQ(vds_cf_aux_table_unparse(&r, &out, kRecord), 0);
  // The unset name is left out altogether, while numbers are written even when 0, and mode 0
  // appears as its keyword "none".
  EXPECT_EQ(model_test::Str(out), " host=" + host + " mode=none count=0 size=0 offset=0 total=0 "
                                  "custom=\"" + std::string(2500, '*') + "\"");
  ch_free(out.bv_val);
  ch_free(r.host);
}

TEST_F(ConfigTest, TextsSplitIntoAList) {
  char **list = nullptr;
  // The last argument is a set of separator characters, and empty pieces are dropped: "a, b,,c"
  // gives three items. Later calls append to the same list, and an empty text adds nothing.
  vds_str2clist(&list, "a, b,,c", ", ");
  vds_str2clist(&list, "", ",");
  vds_str2clist(&list, "d", ",");
  std::vector<std::string> got;
  for (char **p = list; *p != nullptr; ++p) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Each string is an allocation of its own, as is the null-ended array, so the strings go first.
  for (char **p = list; *p != nullptr; ++p) ch_free(*p);
  ch_free(list);
}

}  // namespace
}  // namespace config_test
