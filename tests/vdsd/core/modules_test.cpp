// The module loader on real shared objects built for the tests: loading with arguments, the
// registration results, the names it refuses, unloading and the search path.
#include <gtest/gtest.h>

#include <ltdl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "case_name.h"
#include "core/backend.h"
#include "core/modules.h"
#include "core/overlay.h"
#include "temp_dir.h"

namespace {

// Where the build puts the test modules (mod_null.so and its siblings).
const std::string kModuleDir = VDS_TEST_MODULE_DIR;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Log lines without their time stamps.
std::string WithoutStamps(const std::string &log) {
  std::istringstream in(log);
  std::string out, line;
  while (std::getline(in, line)) out += (line.size() > 9 ? line.substr(9) : line) + "\n";
  return out;
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VDS_TEST_MODULE_LOG", (dir_ / "entry-points").c_str(), 1);
    vds_debug = VDS_LOG_CONFIG;
    ASSERT_EQ(module_init(), 0);
    ASSERT_EQ(module_path(kModuleDir.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(module_kill(), 0);
    EXPECT_EQ(module_list, nullptr);
    vds_debug = 0;
    unsetenv("VDS_TEST_MODULE_LOG");
  }

  // Runs the call with the log captured; the log lines come back through log_.
  template <typename Call>
  int Logged(Call call) {
    testing::internal::CaptureStderr();
    const int rc = call();
    log_ = WithoutStamps(testing::internal::GetCapturedStderr());
    return rc;
  }
  int Load(const char *name, std::vector<std::string> args = {}) {
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return Logged([&] {
      return module_load(name, static_cast<int>(args.size()), args.empty() ? nullptr : argv.data());
    });
  }
  // What the modules' entry points noted, one line each.
  std::string EntryPoints() const { return ReadFile(dir_ / "entry-points"); }

  vds_test::TempDir dir_;
  std::string log_;
};

TEST_F(Modules, LoadsWithItsArgumentsAndStaysUntilUnloaded) {
  ASSERT_EQ(Load("mod_null", {"first", "second word"}), 0);
  EXPECT_EQ(log_, "loaded module mod_null\nmodule mod_null: null module registered\n");
  EXPECT_EQ(EntryPoints(), "mod_null init 2 first|second word\n");

  ModuleRecord *module = module_handle("mod_null");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module_list, module);
  EXPECT_STREQ(module->name, "mod_null");
  const auto *name = static_cast<const char *>(module_resolve(module, "test_module_name"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "mod_null");
  EXPECT_EQ(module_resolve(module, "no_such_symbol"), nullptr);
  EXPECT_EQ(module_resolve(nullptr, "test_module_name"), nullptr);
  EXPECT_EQ(module_resolve(module, nullptr), nullptr);
  EXPECT_EQ(module_handle("mod_null.so"), nullptr);  // the exact name only

  EXPECT_EQ(Load("mod_null"), -1);
  EXPECT_EQ(log_, "module_load: (mod_null) already loaded\n");

  EXPECT_EQ(module_unload("mod_null"), 0);
  EXPECT_EQ(module_handle("mod_null"), nullptr);
  EXPECT_EQ(EntryPoints(), "mod_null init 2 first|second word\nmod_null term\n");
  EXPECT_EQ(module_unload("mod_null"), -1);
  EXPECT_EQ(module_unload("never_loaded"), -1);
}

TEST_F(Modules, NameWithSuffixAndWithoutArguments) {
  ASSERT_EQ(Load("mod_null.so"), 0);
  EXPECT_EQ(EntryPoints(), "mod_null init 0\n");
  EXPECT_NE(module_handle("mod_null.so"), nullptr);
}

// A module that fails after it was opened is closed again and leaves no record; term_module
// runs only for a module whose init_module succeeded.
struct FailureCase {
  const char *name;
  const char *module;
  const char *log;
  const char *entry_points;
};

class ModuleFailure : public Modules, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModuleFailure, ClosesTheModuleAndLeavesNoRecord) {
  const FailureCase &c = GetParam();
  EXPECT_EQ(Load(c.module, {"arg"}), -1);
  EXPECT_EQ(log_, c.log);
  EXPECT_EQ(EntryPoints(), c.entry_points);
  EXPECT_EQ(module_handle(c.module), nullptr);
  EXPECT_EQ(module_list, nullptr);
  // Nothing of it stays open: the same name loads afresh (and fails the same way).
  EXPECT_EQ(Load(c.module, {"arg"}), -1);
  EXPECT_EQ(log_, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleFailure,
    ::testing::Values(
        FailureCase{"init_fails", "mod_fail",
                    "loaded module mod_fail\nmodule mod_fail: init_module() failed\n",
                    "mod_fail init 1 arg\n"},
        FailureCase{"type_1_past_the_table", "mod_type1",
                    "loaded module mod_type1\nmodule mod_type1: unknown registration type (1)\n",
                    "mod_type1 init 1 arg\nmod_type1 term\n"},
        FailureCase{"type_7", "mod_type7",
                    "loaded module mod_type7\nmodule mod_type7: unknown registration type (7)\n",
                    "mod_type7 init 1 arg\nmod_type7 term\n"},
        FailureCase{"type_minus_2", "mod_typeneg2",
                    "loaded module mod_typeneg2\n"
                    "module mod_typeneg2: unknown registration type (-2)\n",
                    "mod_typeneg2 init 1 arg\nmod_typeneg2 term\n"},
        FailureCase{"no_init_module", "mod_noinit",
                    "loaded module mod_noinit\n"
                    "module mod_noinit: no init_module() function found\n",
                    ""},
        FailureCase{"missing", "no_such_module",
                    "lt_dlopenext failed: (no_such_module) file not found\n", ""}),
    vds_test::ByName());

// Module names are looked up in the search path only: a name that holds a directory is
// refused before anything is opened, even when it names a module file that exists.
struct PathNameCase {
  const char *name;
  std::string module;
};

class ModulePathName : public Modules, public ::testing::WithParamInterface<PathNameCase> {};

TEST_P(ModulePathName, IsRefusedWithoutOpening) {
  const PathNameCase &c = GetParam();
  EXPECT_EQ(Load(c.module.c_str()), -1);
  EXPECT_EQ(log_, "module_load: (" + c.module + ") a module name may not contain \"/\"\n");
  EXPECT_EQ(EntryPoints(), "");
  EXPECT_EQ(module_list, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModulePathName,
    ::testing::Values(PathNameCase{"absolute", kModuleDir + "/mod_null.so"},
                      PathNameCase{"absolute_without_suffix", kModuleDir + "/mod_null"},
                      PathNameCase{"climbing_out", "../modules/mod_null"},
                      PathNameCase{"subdirectory", "sub/mod_null"},
                      PathNameCase{"dot_slash", "./mod_null"}),
    vds_test::ByName());

TEST_F(Modules, LooksOnlyInTheSearchPath) {
  // libltdl's own search places do not count: the module is not found through them.
  setenv("LTDL_LIBRARY_PATH", kModuleDir.c_str(), 1);
  setenv("LD_LIBRARY_PATH", kModuleDir.c_str(), 1);
  ASSERT_EQ(module_path(dir_.path().c_str()), 0);
  EXPECT_EQ(Load("mod_null"), -1);
  EXPECT_EQ(log_.rfind("lt_dlopenext failed: (mod_null) ", 0), 0u) << log_;
  unsetenv("LTDL_LIBRARY_PATH");
  unsetenv("LD_LIBRARY_PATH");

  // Every directory of the path is tried in turn.
  const std::string two = dir_.path() + ":" + kModuleDir;
  ASSERT_EQ(module_path(two.c_str()), 0);
  EXPECT_EQ(Load("mod_null"), 0);
  EXPECT_EQ(EntryPoints(), "mod_null init 0\n");

  ASSERT_EQ(module_path(""), 0);
  EXPECT_EQ(Load("mod_fail"), -1);
  EXPECT_EQ(log_, "lt_dlopenext failed: (mod_fail) file not found\n");
}

TEST_F(Modules, InitSetsTheDefaultDirectory) {
  ASSERT_EQ(module_kill(), 0);
  ASSERT_EQ(module_init(), 0);
  ASSERT_NE(lt_dlgetsearchpath(), nullptr);
  EXPECT_STREQ(lt_dlgetsearchpath(), "/usr/local/libexec/valdrine");
}

TEST_F(Modules, KillUnloadsNewestFirst) {
  ASSERT_EQ(module_path((dir_.path() + ":" + kModuleDir).c_str()), 0);
  ASSERT_EQ(Load("mod_null"), 0);
  ASSERT_EQ(Load("mod_null.so", {"again"}), 0);  // another name for the same file
  ASSERT_NE(module_list, nullptr);
  EXPECT_STREQ(module_list->name, "mod_null.so");
  EXPECT_EQ(module_kill(), 0);
  EXPECT_EQ(module_list, nullptr);
  EXPECT_EQ(EntryPoints(),
            "mod_null init 0\nmod_null init 1 again\nmod_null term\nmod_null term\n");
  ASSERT_EQ(module_init(), 0);  // for the fixture's own kill
}

// Names of built-in parts load nothing: "back_" and a registered backend type (in any case, up
// to the first "."), or a registered overlay up to its first ".".
class BuiltinModules : public Modules {
 protected:
  static void SetUpTestSuite() {
    static BackendType kvt{};
    kvt.bi_type = "kvt";
    kvt.bi_init = [](BackendType *) { return 0; };
    ASSERT_EQ(backend_add(&kvt), 0);
    static OverlayInstance syncprov{};
    syncprov.bi_type = "syncprov";
    ASSERT_EQ(overlay_register(&syncprov), 0);
  }
};

struct BuiltinCase {
  const char *name;
  bool builtin;
};

class BuiltinName : public BuiltinModules, public ::testing::WithParamInterface<BuiltinCase> {};

TEST_P(BuiltinName, IsAcceptedWithoutOpeningAnything) {
  const BuiltinCase &c = GetParam();
  const int rc = Load(c.name);
  if (c.builtin) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log_, std::string("module_load: (") + c.name + ") already present (static)\n");
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log_, std::string("lt_dlopenext failed: (") + c.name + ") file not found\n");
  }
  EXPECT_EQ(module_list, nullptr);  // nothing recorded either way
}

INSTANTIATE_TEST_SUITE_P(Table, BuiltinName,
                         ::testing::Values(BuiltinCase{"back_kvt", true},
                                           BuiltinCase{"back_kvt.la", true},
                                           BuiltinCase{"BACK_kvt.so", true},
                                           BuiltinCase{"back_KVT", true},
                                           BuiltinCase{"syncprov", true},
                                           BuiltinCase{"syncprov.la", true},
                                           BuiltinCase{"back_syncprov", false},
                                           BuiltinCase{"kvt", false},
                                           BuiltinCase{"SYNCPROV", false},
                                           BuiltinCase{"back_", false}),
                         [](const auto &info) { return vds_test::Spelled(info.param.name); });

}  // namespace
