// The configuration file reader: continuation lines, quoting and escapes, lines of any length,
// comments, the masked logging of secrets, include (sections stay open, line numbers go on),
// the word splitting of cn=config values, and bad regular expressions on both roads.
#include <cstring>

#include "base/connection_settings.h"
#include "base/sasl_settings.h"
#include "config_fixture.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct JoinCase {
  const char *name;
  const char *text;
  // Includes the line number, which is that of the last physical line joined into the directive.
  const char *logged;  // the directive as the reader logs it
};

class Joining : public ConfigCases<JoinCase> {};

// The joined text is seen through the log, since the reader logs each directive with its number
// before the words take effect.
TEST_P(Joining, BuildsTheDirectiveFromItsPhysicalLines) {
  const JoinCase &k = GetParam();
  Loaded got = Load(k.text);
  EXPECT_EQ(got.rc, 0) << got.log;
  EXPECT_THAT(got.log, HasSubstr(k.logged)) << got.log;
}

// A leading tab turns into one blank, but leading blanks are kept as they are: four before "stats"
// give four in the log. A backslash joins without adding anything, so "st" and "ats" become
// "stats". In CountsEveryLine two empty lines, a comment and three lines of the directive make 6.
INSTANTIATE_TEST_SUITE_P(
    Lines, Joining,
    ::testing::Values(
        JoinCase{"TabJoinsWithOneBlank", "loglevel\n\tstats\n", "line 2 (loglevel stats)\n"},
        JoinCase{"BlanksJoinWithOneBlank", "loglevel\n    stats\n", "line 2 (loglevel    stats)\n"},
        JoinCase{"BackslashJoinsWithNone", "loglevel st\\\nats\n", "line 2 (loglevel stats)\n"},
        JoinCase{"CountsEveryLine", "\n\n# comment\nloglevel\n stats\n  config\n",
                 "line 6 (loglevel stats  config)\n"},
        JoinCase{"CarriageReturnsAreDropped", "loglevel stats\r\nidletimeout 5\r\n",
                 "line 2 (idletimeout 5)\n"}),
    vds_test::ByName());

// A hash starts a comment only in the first column. After a blank the line is a continuation, so
// "#0" becomes another argument of loglevel and is refused there.
TEST_F(ConfigTest, AnIndentedHashLineGivesWordsOfTheDirective) {
  Loaded got = Load("loglevel stats\n #0\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr("line 2 (loglevel stats #0)\n"));
  EXPECT_THAT(got.log, HasSubstr(": line 2: <loglevel> unknown level \"#0\"\n"));
}

// The file holds two backslashes before the line end. They stand for one literal backslash, so the
// next line is not joined and sasl-host is read as a directive of its own.
TEST_F(ConfigTest, TwoBackslashesEndTheLine) {
  Loaded got = Load("sasl-realm a\\\\\nsasl-host b\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_STREQ(global_realm, "a\\");
  EXPECT_STREQ(sasl_host, "b");
}

// Continuation applies to comments as well: the indented loglevel never runs and the mask stays 0,
// while the next line in the first column is read normally.
TEST_F(ConfigTest, AnIndentedLineAfterACommentIsPartOfTheComment) {
  Loaded got = Load("# a comment\n  loglevel stats\nidletimeout 3\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(config_log_mask, 0);
  EXPECT_EQ(global_idletimeout, 3);
}

// The include is carried out as soon as its line is read, so the tabbed line after it cannot be
// joined to the file name and runs as a directive of its own.
TEST_F(ConfigTest, AnIncludeLineIsNeverContinued) {
  const std::string inner = Write("inner.conf", "idletimeout 7\n");
  Loaded got = Load("include " + inner + "\n\tloglevel stats\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(global_idletimeout, 7);
  EXPECT_EQ(config_log_mask, VDS_LOG_STATS);
}

struct QuoteCase {
  const char *name;
  const char *value;  // as written after "sasl-realm "
  const char *word;   // as stored
};

class Quoting : public ConfigCases<QuoteCase> {};

// The value is stored through sasl-realm, which takes one argument, so a value split into several
// words would make the load fail.
TEST_P(Quoting, SplitsWordsAsWritten) {
  const QuoteCase &k = GetParam();
  Loaded got = Load(std::string("sasl-realm ") + k.value + "\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_STREQ(global_realm, k.word);
}

// Quotes may open and close inside a word and are dropped: ab"c d"e becomes "abc de". Blanks and
// tabs between them stay as written. In the last case the backslash ends the final line of the
// file, so no line follows to join and it remains part of the word.
INSTANTIATE_TEST_SUITE_P(
    Words, Quoting,
    ::testing::Values(QuoteCase{"QuotedBlanksAndTabs", "\"my \trealm\"", "my \trealm"},
                      QuoteCase{"EscapedQuote", "a\\\"b", "a\"b"},
                      QuoteCase{"EscapedBlank", "a\\ b", "a b"},
                      QuoteCase{"QuoteInsideAWord", "ab\"c d\"e", "abc de"},
                      QuoteCase{"UnclosedQuoteRunsToTheEnd", "\"un closed", "un closed"},
                      QuoteCase{"TrailingBackslashStays", "ab\\", "ab\\"}),
    vds_test::ByName());

// Both lines are longer than 2047 characters: the first has 11 + 5000. The host ends in a blank
// inside its quotes, so a lost tail or a quote closed too early would show in the comparison.
TEST_F(ConfigTest, PhysicalLinesOfAnyLengthAreReadWhole) {
  const std::string realm(5000, 'r');
  // The remainder of a line cut at 2047 characters would otherwise stand as a directive.
  const std::string host = std::string(2100, 'h') + " ";
  Loaded got = Load("sasl-realm " + realm + "\nsasl-host \"" + host + "\"\n");
  // Only the start of the log is printed on failure, as it contains the long lines themselves.
  ASSERT_EQ(got.rc, 0) << got.log.substr(0, 400);
  EXPECT_EQ(std::string(global_realm), realm);
  EXPECT_EQ(std::string(sasl_host), host);
}

// Masking goes by keyword in any case, as "RootPW" shows, and leaves other arguments such as the
// rootdn readable. It concerns the log alone: the stored password is still the full text. The
// result of the load is not asserted, because the log is what counts here.
TEST_F(ConfigTest, SecretsAreNeverLogged) {
  Loaded got = Load(
      "database testdb\nsuffix dc=a\nrootdn cn=m,dc=a\nRootPW s3cret-Value\n"
      "bindpw other-secret\n");
  EXPECT_THAT(got.log, HasSubstr("line 4 (RootPW ***)\n"));
  EXPECT_THAT(got.log, HasSubstr("line 5 (bindpw ***)\n"));
  EXPECT_THAT(got.log, HasSubstr("line 3 (rootdn cn=m,dc=a)\n"));
  EXPECT_THAT(got.log, Not(HasSubstr("s3cret")));
  EXPECT_THAT(got.log, Not(HasSubstr("other-secret")));
  EXPECT_EQ(model_test::Str(Db(1)->be_rootpw), "s3cret-Value");
}

// ---- include --------------------------------------------------------------------------------

TEST_F(ConfigTest, AnIncludedFileLeavesItsDatabaseSectionOpen) {
  // The database is declared only in the included file, yet rootdn and cachesize in the outer file
  // must land in it. Db(0) is the config database, so the new one is Db(1).
  const std::string inner = Write("db.conf", "database testdb\nsuffix dc=a\n");
  Loaded got = Load("include " + inner + "\nrootdn cn=m,dc=a\ncachesize 9\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  ASSERT_EQ(Databases(), (std::vector<std::string>{"config cn=config", "testdb dc=a"}));
  EXPECT_EQ(model_test::Str(Db(1)->be_rootdn), "cn=m,dc=a");
  EXPECT_EQ(testdb_of(Db(1))->cachesize, 9);
}

// The reverse direction: the suffix in the included file belongs to the database opened by the
// outer file.
TEST_F(ConfigTest, AnIncludedFileSeesTheSectionOpenBeforeIt) {
  const std::string inner = Write("more.conf", "suffix dc=b\n");
  Loaded got = Load("database testdb\ninclude " + inner + "\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(Databases(), (std::vector<std::string>{"config cn=config", "testdb dc=b"}));
}

TEST_F(ConfigTest, LineNumbersGoOnAfterAnInclude) {
  const std::string inner = Write("inner.conf", "idletimeout 1\nidletimeout 2\n");
  Loaded got = Load("# one\ninclude " + inner + "\nidletimeout 3\nidletimeout x\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(" line 3 (idletimeout 3)\n"));
  EXPECT_THAT(got.log, HasSubstr(ConfPath() + ": line 4: <idletimeout> unable to parse \"x\""));
}

// The inner error makes the whole load return 1, and the timeout after the include is not applied.
// The message names the inner file and its own line number.
TEST_F(ConfigTest, AFailureInAnIncludedFileStopsTheIncludingFile) {
  const std::string inner = Write("bad.conf", "frobnicate\n");
  Loaded got = Load("include " + inner + "\nidletimeout 3\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_EQ(global_idletimeout, 0);
  EXPECT_THAT(got.log, HasSubstr(inner + ": line 1: unknown directive <frobnicate>"));
}

// Built from the inside out, because each file needs the path of the next: level16 is written
// first, level1 last. The main file includes level1, so 16 files are open below it when the
// timeout is set.
TEST_F(ConfigTest, SixteenLevelsOfIncludeAreRead) {
  std::string next = Write("level16.conf", "idletimeout 16\n");
  for (int level = 15; level >= 1; --level)
    next = Write("level" + std::to_string(level) + ".conf", "include " + next + "\n");
  Loaded got = Load("include " + next + "\n");
  EXPECT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(global_idletimeout, 16);
}

// ---- cn=config values -----------------------------------------------------------------------

struct ValueCase {
  const char *value;
  std::vector<std::string> words;
};

class ValueWords : public ConfigCases<ValueCase> {};

// Calls the splitter directly. It adds no keyword, so the words start at argv[0], unlike after
// config_parse_vals, where the value is argv[1].
TEST_P(ValueWords, SplitAtBlanksAndQuotes) {
  const ValueCase &k = GetParam();
  std::string text = k.value;
  ConfigContext c{};
  init_config_argv(&c);
  c.line = text.data();
  config_parse_ldif(&c);
  // Copies the words out before the buffers they may point into are freed below.
  std::vector<std::string> got(c.argv, c.argv + c.argc);
  EXPECT_EQ(got, k.words);
  ch_free(c.work_line);
  ch_free(c.argv);
}

// Blanks at the ends and repeated blanks give no empty words, and an empty value gives no word at
// all. A quoted part joins the text before it: x="a b" is the single word "x=a b".
INSTANTIATE_TEST_SUITE_P(
    Values, ValueWords,
    ::testing::Values(ValueCase{"a b", {"a", "b"}}, ValueCase{"  a   b  ", {"a", "b"}},
                      ValueCase{"\"a b\" c", {"a b", "c"}},
                      ValueCase{"\"a\" \"b c\"", {"a", "b c"}},
                      ValueCase{"x=\"a b\" y", {"x=a b", "y"}}, ValueCase{"", {}}),
    [](const auto &info) { return vds_test::Spelled(info.param.value); });

// A DN may contain blanks, so for this row the value is taken whole and not split: argc is 2, the
// keyword slot and one argument. The number passed with the value appears in the log prefix as
// "value #0".
TEST_F(ConfigTest, AWholeValueDnKeepsItsBlanks) {
  ASSERT_EQ(Load("database testdb\n").rc, 0);
  ConfigContext c{};
  c.be = Db(1);
  c.value_index = -1;
  std::string value = "cn=a b,dc=x";
  c.line = value.data();
  ConfigTable *rootdn = Row("rootdn");
  ASSERT_EQ(config_parse_vals(rootdn, &c, 0), 0);
  ASSERT_EQ(c.argc, 2);
  EXPECT_STREQ(c.argv[1], "cn=a b,dc=x");
  EXPECT_STREQ(c.log_prefix, "vdcRootDN: value #0");
  // Parses the same line again and also stores it, whereas the call before only built the words.
  ASSERT_EQ(config_parse_add(rootdn, &c, 0), 0);
  EXPECT_EQ(model_test::Str(Db(1)->be_rootdn), "cn=a b,dc=x");
  ch_free(c.argv);
}

// ---- Bad regular expressions ----------------------------------------------------------------

TEST_F(ConfigTest, ABadRegularExpressionFromTheFileEndsLoading) {
  Loaded got = Load("database testdb\ntestdb-pattern (unclosed\ncachesize 5\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(ConfPath() + ": line 2: regular expression \"(unclosed\" bad "
                                              "because of "));
  EXPECT_EQ(testdb_of(Db(1))->cachesize, 0);
}

// Here the same fault must cost only the one request: the call returns CONFIG_ERROR and the same
// context then accepts a good pattern.
TEST_F(ConfigTest, ABadRegularExpressionOverLdapIsOnlyRefused) {
  ASSERT_EQ(Load("database testdb\n").rc, 0);
  // The directive belongs to the database type, so its row is looked up in the table reached
  // through be_config_ocs.
  ConfigTable *pattern = Row("testdb-pattern", config_ocs_table(Db(1)->be_config_ocs));
  ASSERT_NE(pattern, nullptr);
  ConfigContext c{};
  c.be = Db(1);
  c.table_kind = CFT_DATABASE;
  c.value_index = -1;
  std::string bad = "(unclosed", good = "^ok$";
  c.line = bad.data();
  std::string log = Logged([&] { EXPECT_EQ(config_parse_add(pattern, &c, 0), CONFIG_ERROR); });
  EXPECT_THAT(log, HasSubstr("testdb-pattern: value #0: regular expression \"(unclosed\" bad "
                             "because of "));
  // The text goes into the reply as well as the log, so it can be returned to the client that sent
  // the value.
  EXPECT_THAT(c.reply.msg, HasSubstr("regular expression \"(unclosed\" bad because of "));
  c.line = good.data();
  EXPECT_EQ(config_parse_add(pattern, &c, 1), 0);
  EXPECT_TRUE(testdb_of(Db(1))->has_pattern);
  ch_free(c.argv);
}

}  // namespace
}  // namespace config_test
