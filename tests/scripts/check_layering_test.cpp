// scripts/check-layering's check of the server's floors, on a copy of servers/vdsd: the copy as
// it stands passes the include check and its graph has no arrow up; one include added that goes
// up is refused, named with its file, line and both floors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command.h"
#include "temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Copies the server's headers and sources (the schema files and the rest stay behind).
void CopyServerTree(const fs::path &from, const fs::path &to) {
  for (const auto &entry : fs::recursive_directory_iterator(from)) {
    const fs::path ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const fs::path target = to / fs::relative(entry.path(), from);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target);
  }
}

// Appends a line to the file and returns its number.
int AppendLine(const fs::path &file, const std::string &line) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  int lines = 0;
  for (char c : text.str()) lines += c == '\n';
  std::ofstream(file, std::ios::app) << line << '\n';
  return lines + 1;
}

std::string CheckCommand(const std::string &tree) {
  return std::string("python3 ") + SOURCE_DIR + "/scripts/check-layering " + BUILD_DIR +
         " --server-tree " + tree + " 2>&1";
}

TEST(CheckLayeringTest, IncludeGoingUpIsRefusedWithFileLineAndBothFloors) {
  vds_test::TempDir dir;
  const fs::path tree = dir / "vdsd";
  CopyServerTree(fs::path(SOURCE_DIR) / "servers" / "vdsd", tree);

  // The data model reaching up to a request handler of the frontend.
  const int line = AppendLine(tree / "model" / "dn_match.cpp", "#include \"frontend/search.h\"");
  const auto [output, status] = scripts_test::RunCommand(CheckCommand(tree.string()));

  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("servers/vdsd/model/dn_match.cpp:" + std::to_string(line) +
                                ": the model floor includes frontend/search.h of the frontend "
                                "floor above it"));
  // That include is the only fault, and it shows in the graph as the one arrow up.
  EXPECT_THAT(output, Not(HasSubstr("includes nothing above them")));
  std::istringstream lines(output);
  int faults = 0;
  for (std::string l; std::getline(lines, l);)
    faults += l.find("floor above it") != std::string::npos;
  EXPECT_EQ(faults, 1) << output;
  EXPECT_THAT(output, HasSubstr("  model -> base"));
  EXPECT_THAT(output, HasSubstr("frontend (1)"));
}

}  // namespace
