// LDIF reading: line parsing (plain, base64, file URLs), logical lines, records with comments,
// index lines and included files, and the messages of malformed lines.
#include <vds/ldap.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using Strings = std::vector<std::string>;

// Collects what the BER print function is handed while the fixture lives.
std::string *captured = nullptr;
void Capture(const char *text) { *captured += text; }

class LogCapture {
 public:
  explicit LogCapture(int mask) : saved_print_(ber_pvt_log_print), saved_mask_(ldif_debug) {
    captured = &text_;
    ber_pvt_log_print = Capture;
    ldif_debug = mask;
  }
  ~LogCapture() {
    ber_pvt_log_print = saved_print_;
    ldif_debug = saved_mask_;
    captured = nullptr;
  }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
  BER_LOG_PRINT_FN *saved_print_;
  int saved_mask_;
};

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ldif_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string &name, const std::string &content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct LineCase { const char *line; int rc; const char *type; std::string value; };
class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, SplitsTypeAndValueInBothModes) {
  auto [line, rc, type, value] = GetParam();
  // Copying mode: both parts are new blocks.
  std::string text = line;
  berval t, v;
  ASSERT_EQ(ldif_parse_line2(text.data(), &t, &v, nullptr), rc) << line;
  if (rc == 0) {
    EXPECT_EQ(std::string(t.bv_val, t.bv_len), type);
    EXPECT_EQ(std::string(v.bv_val, v.bv_len), value);
    EXPECT_EQ(v.bv_val[v.bv_len], '\0');
    EXPECT_EQ(text, line);  // the caller's line is untouched
  } else {
    EXPECT_EQ(t.bv_val, nullptr);
    EXPECT_EQ(v.bv_val, nullptr);
  }
  ber_memfree(t.bv_val);
  ber_memfree(v.bv_val);

  // In place: both point into the line.
  text = line;
  int freeval = -1;
  ASSERT_EQ(ldif_parse_line2(text.data(), &t, &v, &freeval), rc) << line;
  if (rc == 0) {
    EXPECT_EQ(freeval, 0);
    EXPECT_EQ(std::string(t.bv_val, t.bv_len), type);
    EXPECT_EQ(std::string(v.bv_val, v.bv_len), value);
    EXPECT_GE(t.bv_val, text.data());
    EXPECT_LT(v.bv_val, text.data() + text.size() + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseLine, ::testing::Values(
    LineCase{"cn: foo", 0, "cn", "foo"},
    LineCase{"cn : foo", 0, "cn", "foo"},
    LineCase{" \tcn:\tfoo", 0, "cn", "foo"},
    LineCase{"cn:foo  ", 0, "cn", "foo  "},          // trailing spaces belong to the value
    LineCase{"cn:", 0, "cn", ""},
    LineCase{"description: a: b", 0, "description", "a: b"},
    LineCase{"cn: fo\r\ro\r", 0, "cn", "foo"},         // continuation marks and a CR line end
    LineCase{"cn:: YWJj", 0, "cn", "abc"},
    LineCase{"cn:: YWI=", 0, "cn", "ab"},
    LineCase{"cn:: YQ==", 0, "cn", "a"},
    LineCase{"cn::  AAEC/w==", 0, "cn", std::string("\x00\x01\x02\xff", 4)},
    LineCase{"cn:: YW\r\rJj", 0, "cn", "abc"},
    LineCase{"cn:: YW", -1, nullptr, ""},              // not a multiple of four
    LineCase{"cn:: YW=j", 0, "cn", "a"},               // '=' third: one byte, the rest unread
    LineCase{"cn:: Y=Wj", -1, nullptr, ""},            // '=' cannot stand second in a group
    LineCase{"cn:: =WJj", -1, nullptr, ""},            // nor first
    LineCase{"cn:: YW*j", -1, nullptr, ""},
    LineCase{"cn::", -1, nullptr, ""},
    LineCase{"cn:<", -1, nullptr, ""},
    LineCase{"cn:< http://example.com/x", -1, nullptr, ""},
    LineCase{"no colon here", -1, nullptr, ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.line); });

TEST(ParseLineMessages, TextsAndLevels) {
  struct Row { const char *line; int mask; const char *message; };
  const Row rows[] = {
      {"nocolon", 0x800, "ldif_parse_line: missing ':' after nocolon\n"},
      {"nocolon", 0x1, ""},  // the Parse level only
      {"cn:: YW", 0x1, "ldif_parse_line: cn: invalid base64 encoding char (\0) 0x0\n"},
      {"cn:: Y=Wj", 0x1, "ldif_parse_line: cn: invalid base64 encoding char (=) 0x3d\n"},
      {"cn::", 0x800, "ldif_parse_line: cn missing base64 value\n"},
      {"cn:<", 0x800, "ldif_parse_line: cn missing URL value\n"},
      {"cn:< file:///nonexistent/x", 0x1,
       "ldif_parse_line: cn: URL \"file:///nonexistent/x\" fetch failed\n"},
  };
  for (const Row &row : rows) {
    LogCapture log(row.mask);
    std::string text = row.line;
    berval t, v;
    EXPECT_EQ(ldif_parse_line2(text.data(), &t, &v, nullptr), -1);
    // The invalid-character message carries the NUL byte itself; compare up to it.
    EXPECT_EQ(log.text(), std::string(row.message, std::strlen(row.message))) << row.line;
  }
}

TEST(ParseLineUrl, FetchesTheFileAndMarksTheValueOwned) {
  TempDir dir;
  const std::string file = dir.Write("value", std::string("bytes\0and\nmore", 14));
  std::string line = "jpegPhoto:< file://" + file;
  berval t, v;
  int freeval = 0;
  ASSERT_EQ(ldif_parse_line2(line.data(), &t, &v, &freeval), 0);
  EXPECT_EQ(freeval, 1);
  EXPECT_EQ(std::string(t.bv_val, t.bv_len), "jpegPhoto");
  EXPECT_EQ(std::string(v.bv_val, v.bv_len), std::string("bytes\0and\nmore", 14));
  ber_memfree(v.bv_val);

  char *type = nullptr, *value = nullptr;
  ber_len_t len = 0;
  line = "jpegPhoto:<file:" + file;
  ASSERT_EQ(ldif_parse_line(line.data(), &type, &value, &len), 0);
  EXPECT_STREQ(type, "jpegPhoto");
  EXPECT_EQ(len, 14u);
  ber_memfree(type);
  ber_memfree(value);
}

TEST(OpenUrl, OnlyLocalFileUrls) {
  TempDir dir;
  const std::string file = dir.Write("a b", "content");
  const std::string escaped = dir.path() + "/a%20b";
  struct Row { std::string url; bool opens; };
  const Row rows[] = {
      {"file://" + escaped, true}, {"FILE://" + escaped, true}, {"file:" + escaped, true},
      {"file://host" + escaped, false}, {"http://host" + escaped, false},
      {"file://" + dir.path() + "/missing", false},
  };
  for (const Row &row : rows) {
    FILE *fp = ldif_open_url(row.url.c_str());
    EXPECT_EQ(fp != nullptr, row.opens) << row.url;
    if (fp != nullptr) std::fclose(fp);
  }
  // A path without slashes is relative to the working directory.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FILE *fp = ldif_open_url("file:a%20b");
  std::filesystem::current_path(saved);
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
}

TEST(FetchUrl, ReadsWholeFilesAndEmptyOnes) {
  TempDir dir;
  const std::string big(5000, 'x');
  for (const std::string &content : {std::string(), std::string("short"), big}) {
    const std::string file = dir.Write("f", content);
    char *value = nullptr;
    ber_len_t len = 99;
    ASSERT_EQ(ldif_fetch_url(("file://" + file).c_str(), &value, &len), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, len), content);
    EXPECT_EQ(value[len], '\0');
    ber_memfree(value);
  }
  char *value = reinterpret_cast<char *>(&dir);
  ber_len_t len = 1;
  EXPECT_EQ(ldif_fetch_url("file:///nonexistent/file", &value, &len), -1);
  EXPECT_EQ(value, nullptr);
  // A directory opens but cannot be read: a failure, not an empty value.
  EXPECT_EQ(ldif_fetch_url(("file://" + dir.path()).c_str(), &value, &len), -1);
}

Strings LinesOf(std::string record) {
  Strings lines;
  char *next = record.data();
  for (char *line; (line = ldif_getline(&next)) != nullptr;) {
    berval t, v;
    int freeval;
    if (ldif_parse_line2(line, &t, &v, &freeval) == 0)
      lines.push_back(std::string(t.bv_val, t.bv_len) + "=" + std::string(v.bv_val, v.bv_len));
    else
      lines.push_back("!" + std::string(line));
  }
  return lines;
}

struct GetlineCase { const char *record; Strings lines; };
class GetLine : public ::testing::TestWithParam<GetlineCase> {};

TEST_P(GetLine, JoinsContinuationsAndSkipsComments) {
  auto [record, lines] = GetParam();
  EXPECT_EQ(LinesOf(record), lines);
}

INSTANTIATE_TEST_SUITE_P(Records, GetLine, ::testing::Values(
    GetlineCase{"dn: cn=a\ncn: a\n", {"dn=cn=a", "cn=a"}},
    GetlineCase{"dn: cn=a,\n dc=x\ncn: a", {"dn=cn=a,dc=x", "cn=a"}},
    GetlineCase{"dn: cn=a\r\n  b\r\ncn: a\r\n", {"dn=cn=a b", "cn=a"}},
    GetlineCase{"# note\n continued\ndn: x\n# mid\ncn: y\n", {"dn=x", "cn=y"}},
    // A blank line ends the record, also in CR LF form.
    GetlineCase{"dn: x\n\ncn: y\n", {"dn=x"}},
    GetlineCase{"dn: x\r\n\r\ncn: y\r\n", {"dn=x"}},
    GetlineCase{"", {}},
    GetlineCase{"cn:: YW\n Jj\n", {"cn=abc"}}),
    [](const auto &info) { return vds_test::Spelled(info.param.record); });

TEST(GetLine, EmptyPositionEndsTheRecord) {
  char *next = nullptr;
  EXPECT_EQ(ldif_getline(&next), nullptr);
}

TEST(CountLines, CountsLogicalLines) {
  EXPECT_EQ(ldif_countlines("a: 1\nb: 2\n 2\nc: 3\n"), 3);
  EXPECT_EQ(ldif_countlines("a: 1"), 0);
  EXPECT_EQ(ldif_countlines(""), 0);
  EXPECT_EQ(ldif_countlines(nullptr), 0);
}

// Every record of a file, and the last result of ldif_read_record.
struct Read {
  Strings records;
  int last;
  unsigned long lines;
};

Read ReadAll(const std::string &file) {
  Read read{{}, 0, 0};
  LdifInput *input = ldif_open(file.c_str(), "r");
  EXPECT_NE(input, nullptr);
  if (input == nullptr) return read;
  char *buf = nullptr;
  int size = 0;
  while ((read.last = ldif_read_record(input, &read.lines, &buf, &size)) == 1)
    read.records.emplace_back(buf);
  ber_memfree(buf);
  ldif_close(input);
  return read;
}

struct RecordCase { const char *name; const char *content; Strings records; unsigned long lines; };
class ReadRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecords, SplitsAtBlankLines) {
  auto [name, content, records, lines] = GetParam();
  TempDir dir;
  const Read read = ReadAll(dir.Write("in.ldif", content));
  EXPECT_EQ(read.records, records) << name;
  EXPECT_EQ(read.last, 0) << name;
  EXPECT_EQ(read.lines, lines) << name;
}

INSTANTIATE_TEST_SUITE_P(Files, ReadRecords, ::testing::Values(
    RecordCase{"two records", "dn: a\ncn: a\n\ndn: b\n", {"dn: a\ncn: a\n", "dn: b\n"}, 5},
    RecordCase{"no final newline", "dn: a\ncn: a", {"dn: a\ncn: a\n"}, 2},
    RecordCase{"blank lines around", "\n\r\ndn: a\n\n\n\ndn: b\n\n", {"dn: a\n", "dn: b\n"}, 9},
    RecordCase{"version alone", "version: 1\n\ndn: a\n", {"version: 1\n", "dn: a\n"}, 4},
    // Comments before a record stay with it; comments alone are dropped.
    RecordCase{"comments", "# c1\n cont\ndn: a\n\n# lone\n\ndn: b\n",
               {"# c1\n cont\ndn: a\n", "dn: b\n"}, 8},
    RecordCase{"index line", "42\ndn: a\n", {"dn: a\n"}, 3},
    RecordCase{"CR LF", "dn: a\r\n\r\ndn: b\r\n", {"dn: a\r\n", "dn: b\r\n"}, 4},
    RecordCase{"empty file", "", {}, 1}),
    vds_test::ByName());

TEST(ReadRecords, LongLinesAreReadWhole) {
  TempDir dir;
  const std::string value(10000, 'v');
  const Read read = ReadAll(dir.Write("in.ldif", "dn: a\ndescription: " + value + "\n\ndn: b\n"));
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0], "dn: a\ndescription: " + value + "\n");
  EXPECT_EQ(LinesOf(read.records[0]), (Strings{"dn=a", "description=" + value}));
}

TEST(ReadRecords, IncludedFilesContinueTheIncludingOne) {
  TempDir dir;
  dir.Write("inner1.ldif", "dn: i1\n\ndn: i2\n\n");  // ends with a blank line
  dir.Write("inner2.ldif", "dn: j1");                  // ends without one
  const std::string outer = dir.Write(
      "outer.ldif", "dn: o1\n\ninclude: file://" + dir.path() + "/inner1.ldif\n\ndn: o2\n\n" +
                        "INCLUDE:  file://" + dir.path() + "/inner2.ldif\r\ndn: o3\n");
  const Read read = ReadAll(outer);
  EXPECT_EQ(read.records, (Strings{"dn: o1\n", "dn: i1\n", "dn: i2\n", "dn: o2\n", "dn: j1\n",
                                   "dn: o3\n"}));
  EXPECT_EQ(read.last, 0);
}

TEST(ReadRecords, UnreadableIncludeFails) {
  TempDir dir;
  LogCapture log(1);
  const std::string outer = dir.Write("outer.ldif", "dn: a\n\ninclude: file:///nonexistent/x\n");
  const Read read = ReadAll(outer);
  EXPECT_EQ(read.records, (Strings{"dn: a\n"}));
  EXPECT_EQ(read.last, -1);
  EXPECT_EQ(log.text(), "ldif_read_record: include file:///nonexistent/x failed\n");
}

TEST(LdifOpen, MissingFile) { EXPECT_EQ(ldif_open("/nonexistent/in.ldif", "r"), nullptr); }

}  // namespace
