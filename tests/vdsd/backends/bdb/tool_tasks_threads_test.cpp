// The quick mode's pool tasks (the trickle task and the index tasks) beside the tool's thread:
// a bounded load indexed in slices by three threads writes the same index files as one thread
// does (run under ThreadSanitizer too).
#include <filesystem>
#include <string>
#include <vector>

#include "backends/bdb/bdb_tools.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "bdb_fixture.h"

namespace bdb_test {
namespace {

class QuickTasks : public BdbTest {
 protected:

  void TearDown() override {
    vds_tool_thread_max = 1;
    BdbTest::TearDown();
  }

  // Two databases, each with its own directory and the same indices.
  void Configure() {
    std::string conf;
    for (const char *name : {"one", "four"}) {
      const std::string home = Dir().path() + "/" + name;
      std::filesystem::create_directories(home);
      conf += std::string("database bdb\nsuffix dc=") + name + "\ndirectory " + home +
              "\nindex cn eq,pres\nindex sn,ou,description eq\n";
    }
    const Loaded l = Load(conf);
    ASSERT_EQ(l.rc, 0) << l.log;
  }

  // Loads the entries into database n in the quick tool mode with the tool threads given and
  // closes it: the index files' dumps.
  std::vector<std::string> LoadInto(int n, int threads) {
    vds_tool_thread_max = threads;
    vdsMode = VDS_TOOL_MODE | BDB_MODE_QUICK;
    be_ = Db(n);
    const std::string suffix = be_->be_suffix[0].bv_val;
    EXPECT_EQ(bdb_db_open(be_, nullptr), 0);
    EXPECT_EQ(bdb_tool_entry_open(be_, 1), 0);
    EXPECT_EQ(bdb_tool_index_tasks_running(), threads > 2);
    Put(MakeEntry(suffix, suffix, {{"description", {"the top"}}}));
    const std::string people = "ou=people," + suffix;
    Put(MakeEntry(people, people, {{"ou", {"people"}}, {"description", {"everyone here"}}}));
    for (int i = 0; i < 150; ++i) {
      const std::string cn = "person" + std::to_string(i);
      const std::string dn = "cn=" + cn + "," + people;
      Put(MakeEntry(dn, dn,
                    {{"cn", {cn, "alias " + cn}},
                     {"sn", {"family" + std::to_string(i % 7)}},
                     {"description", {"a person numbered " + std::to_string(i)}}}));
    }
    EXPECT_EQ(bdb_tool_entry_close(be_), 0);
    EXPECT_EQ(bdb_db_close(be_, nullptr), 0);
    std::vector<std::string> dumps;
    for (const char *file : {"cn.bdb", "sn.bdb", "ou.bdb", "description.bdb"})
      dumps.push_back(DbDump(Static(Bi()->bi_home), file));
    return dumps;
  }

  static std::string Static(const char *s) { return s != nullptr ? s : ""; }

  void Put(Entry *e) {
    char buf[256] = "";
    berval text{sizeof buf, buf};
    EXPECT_NE(bdb_tool_entry_put(be_, e, &text), NOID) << buf;
  }
};

TEST_F(QuickTasks, IndexSlicesInThreeThreadsWriteWhatOneThreadWrites) {
  WorkerPool pool;
  Configure();
  const std::vector<std::string> one = LoadInto(1, 1);
  for (const std::string &d : one) EXPECT_THAT(d, ::testing::HasSubstr("HEADER=END"));
  EXPECT_EQ(LoadInto(2, 4), one);
}

}  // namespace
}  // namespace bdb_test
