// Schema definitions recorded in the file node that was current when they were read (shown
// back numbered per file, inserted and deleted by position), the sorted-values list, and
// module search paths with the loads made under each.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config_file.h"
#include "config/config_tree.h"
#include "config/schema_module_directives.h"
#include "config_fixture.h"
#include "core/modules.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"

namespace config_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test records into its own file node through the global current_cfile, which the schema
// directives read and, for a positional insert, also change. A test that makes a second node must
// point current_cfile back at file_ before it frees that node.
class SchemaDirectives : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    file_ = cfb_new_cffile("test.schema");
    current_cfile = file_;
  }
  // The global is cleared before the node is freed, so nothing run afterwards can record into
  // released memory. The base fixture goes last, mirroring SetUp.
  void TearDown() override {
    current_cfile = nullptr;
    cfb_free_cffile(file_);
    ConfigTest::TearDown();
  }

  // Applies one directive line of the global table with the given road and value index.
  int Apply(const std::string &line, int op = CONFIG_OP_ADD, int index = -1,
            void *private_data = nullptr, Entry *entry = nullptr) {
    // Every call builds a new context, and line_no_ moves on by one, so successive directives look
    // like successive lines of test.schema.
    ConfigContext *c = new_config_args(nullptr, "test.schema", ++line_no_, 0, nullptr);
    init_config_argv(c);
    line_ = line;
    // c->line points into line_, so line_ must stay unchanged until the context is freed.
    c->line = line_.data();
    words_.clear();
    std::istringstream in(line);
    // Schema descriptions are one argument after the keyword, as the file reader quotes them.
    std::string keyword;
    in >> keyword;
    words_.push_back(keyword);
    std::string rest;
    std::getline(in, rest);
    // With a parenthesis the line gives two words: "objectclass ( 1.2 NAME 'x' )" becomes the
    // keyword and "( 1.2 NAME 'x' )". Anything between the keyword and the parenthesis is dropped.
    // Without one, the rest is split at white space.
    if (rest.find('(') != std::string::npos) {
      words_.push_back(rest.substr(rest.find('(')));
    } else {
      std::istringstream more(rest);
      for (std::string w; more >> w;) words_.push_back(w);
    }
    // Addresses are taken only once words_ is complete; a later push_back could move the strings
    // and leave earlier pointers dangling.
    for (std::string &w : words_) config_push_arg(c, w.data());
    c->op = op;
    c->value_index = index;
    c->private_data = private_data;
    c->entry = entry;
    c->be = frontendDB;
    // A keyword without a row comes back as a refusal, and ADD_FAILURE marks the test as failed
    // even where the caller expected a refusal.
    int rc = 1;
    ConfigTable *ct = config_find_keyword(config_global_table, c);
    if (ct == nullptr) {
      ADD_FAILURE() << "no row for " << keyword;
    } else if (op == CONFIG_OP_DELETE) {
      rc = config_del_vals(ct, c);
    } else {
      // CONFIG_OP_ENTRY_ADD comes this way too; the handler tells it from a plain add by c->op.
      rc = config_add_vals(ct, c);
    }
    // The text is copied into a string here because the context that holds it is freed below.
    last_reply_ = c->reply.msg;
    ch_free(c->argv);
    config_free_args(c);
    return rc;
  }

  // private_data selects whose values are shown: a file node for the schema rows, a module group
  // for the module rows. A nonzero result gives an empty vector, so callers cannot tell "nothing
  // to show" from a failed emit.
  std::vector<std::string> Emit(const char *keyword, void *private_data) {
    ConfigContext c{};
    c.be = frontendDB;
    c.private_data = private_data;
    std::vector<std::string> out;
    if (config_get_vals(Row(keyword), &c) == 0) out = model_test::Texts(c.emit_vals);
    // Both arrays are freed after a failed emit as well; c starts zeroed, so an array that was
    // never filled is null.
    ber_bvarray_free(c.emit_vals);
    ber_bvarray_free(c.emit_nvals);
    return out;
  }

  // The class needs nothing but the built-in top, so it can be defined in any order and deleted
  // without regard to the others.
  static std::string Oc(const char *oid, const char *name) {
    return std::string("objectclass ( ") + oid + " NAME '" + name + "' SUP top AUXILIARY )";
  }

  ConfigFile *file_ = nullptr;
  int line_no_ = 0;
  std::string line_;
  std::vector<std::string> words_;
  // Reply text of the latest Apply; the next call overwrites it.
  std::string last_reply_;
};

TEST_F(SchemaDirectives, AFilesClassesShowNumberedAndAPositionalInsertGoesInFront) {
  // This class goes into file_, giving the registry something that must stay in front of the other
  // file's run.
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.0", "first")), 0);
  ConfigFile *other = cfb_new_cffile("other.schema");
  current_cfile = other;
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.1", "alpha")), 0);
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.2", "beta")), 0);
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.3", "gamma")), 0);
  EXPECT_THAT(Emit("objectclass", other),
              ElementsAre(HasSubstr("{0}( 1.3.6.1.4.1.99999.1.1 NAME 'alpha'"),
                          HasSubstr("{1}( 1.3.6.1.4.1.99999.1.2 NAME 'beta'"),
                          HasSubstr("{2}( 1.3.6.1.4.1.99999.1.3 NAME 'gamma'")));

  // A value for the other file at index 0, arriving while the first file is current.
  current_cfile = file_;
  // The target file travels in private_data. The handler has to switch current_cfile to it, or
  // delta would be recorded in file_.
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.4", "delta"), CONFIG_OP_ENTRY_ADD, 0, other), 0);
  EXPECT_EQ(current_cfile, other);
  EXPECT_THAT(Emit("objectclass", other),
              ElementsAre(HasSubstr("{0}( 1.3.6.1.4.1.99999.1.4 NAME 'delta'"), HasSubstr("'alpha'"),
                          HasSubstr("'beta'"), HasSubstr("'gamma'")));
  // In the registry too, delta stands in front of alpha, behind the first file's class.
  ObjectClass *oc = nullptr;
  ASSERT_TRUE(oc_start(&oc));
  std::vector<std::string> order;
  // oc_start has already delivered the first class, so the loop reads before it advances.
  do order.push_back(oc->soc_cname.bv_val); while (oc_next(&oc));
  // The built-in classes come earlier in the registry, so only the part from "first" onwards is
  // compared.
  auto at = std::find(order.begin(), order.end(), "first");
  ASSERT_NE(at, order.end());
  EXPECT_THAT(std::vector<std::string>(at, order.end()),
              ElementsAre("first", "delta", "alpha", "beta", "gamma"));

  // An insert at index 2 goes between alpha and beta.
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.1.5", "epsilon"), CONFIG_OP_ENTRY_ADD, 2, other), 0);
  EXPECT_THAT(Emit("objectclass", other),
              ElementsAre(HasSubstr("'delta'"), HasSubstr("'alpha'"), HasSubstr("{2}( 1.3.6.1.4.1.99999.1.5"),
                          HasSubstr("'beta'"), HasSubstr("'gamma'")));
  // The insert left current_cfile at the node that is about to be freed.
  current_cfile = file_;
  cfb_free_cffile(other);
}

// The run is a linked stretch of the registry bounded by cf_oc_first and cf_oc_last, so a delete
// at either end must move that bound as well as drop the class.
TEST_F(SchemaDirectives, DeletesShrinkTheRunAndAnEmptiedRunShowsNothing) {
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.2.1", "one")), 0);
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.2.2", "two")), 0);
  ASSERT_EQ(Apply(Oc("1.3.6.1.4.1.99999.2.3", "three")), 0);

  // The middle one, then the last one, then an index past the run.
  ASSERT_EQ(Apply("objectclass x", CONFIG_OP_DELETE, 1, file_), 0);
  EXPECT_THAT(Emit("objectclass", file_), ElementsAre(HasSubstr("'one'"), HasSubstr("{1}( 1.3.6.1.4.1.99999.2.3")));
  EXPECT_EQ(oc_find("two"), nullptr);
  ASSERT_EQ(Apply("objectclass x", CONFIG_OP_DELETE, 1, file_), 0);
  // Three was the last of the run, so the end has to step back to one. A stale end would point at
  // a deleted class.
  EXPECT_EQ(file_->cf_oc_last, file_->cf_oc_first);
  // One class is left, at index 0, so index 1 is already past the end.
  EXPECT_NE(Apply("objectclass x", CONFIG_OP_DELETE, 1, file_), 0);

  // The only one left.
  ASSERT_EQ(Apply("objectclass x", CONFIG_OP_DELETE, 0, file_), 0);
  // Both bounds must become null together, since an emptied run has no class to name.
  EXPECT_EQ(file_->cf_oc_first, nullptr);
  EXPECT_EQ(file_->cf_oc_last, nullptr);
  EXPECT_TRUE(Emit("objectclass", file_).empty());
  EXPECT_EQ(oc_find("one"), nullptr);
}

TEST_F(SchemaDirectives, TheWholeRunIsDeletedAndTheBuiltInSchemaEntryRefuses) {
  // Both types inherit from the built-in name, so the definitions need no syntax or matching rule
  // of their own.
  ASSERT_EQ(Apply("attributetype ( 1.3.6.1.4.1.99999.3.1 NAME 'aOne' SUP name )"), 0);
  ASSERT_EQ(Apply("attributetype ( 1.3.6.1.4.1.99999.3.2 NAME 'aTwo' SUP name )"), 0);
  // The types were added under attributetype and are read back under attribute; both keywords
  // reach the same run of the file node.
  EXPECT_THAT(Emit("attribute", file_), ElementsAre(HasSubstr("{0}("), HasSubstr("{1}(")));

  // cn=schema itself: its tree node's parent is the global entry.
  ConfigEntryInfo global{};
  global.cei_kind = CFT_GLOBAL;
  ConfigEntryInfo schema{};
  schema.cei_parent = &global;
  schema.cei_kind = CFT_SCHEMA;
  model_test::PoolEntry e;
  // The handler recognises the built-in schema entry by following e_private to this node and then
  // cei_parent to a node of kind CFT_GLOBAL.
  e->e_private = &schema;
  EXPECT_NE(Apply("attributetype x", CONFIG_OP_DELETE, -1, file_, e.get()), 0);
  // The link is cut while the stack object is still alive, so the pool entry does not keep its
  // address.
  e->e_private = nullptr;
  EXPECT_NE(oc_find("top"), nullptr);  // (nothing else of the registry was touched)

  // Index -1 without an entry means the whole run, here both types.
  ASSERT_EQ(Apply("attributetype x", CONFIG_OP_DELETE, -1, file_), 0);
  EXPECT_EQ(file_->cf_at_first, nullptr);
  EXPECT_TRUE(Emit("attribute", file_).empty());
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  // A nonzero lookup shows that the type left the registry as well as the file's run.
  EXPECT_NE(vds_str2ad("aOne", &ad, &text), 0);
}

TEST_F(SchemaDirectives, MacrosAndContentRulesAppendAndAreNeverDeleted) {
  ASSERT_EQ(Apply("objectidentifier testRoot 1.3.6.1.4.1.99999.4"), 0);
  // testRoot:1 resolves only because the macro was defined first; the order of these two lines
  // matters.
  ASSERT_EQ(Apply("attributetype ( testRoot:1 NAME 'viaMacro' SUP name )"), 0);
  // One macro was recorded, so it is both ends of the run.
  EXPECT_EQ(file_->cf_om_first, file_->cf_om_last);
  ASSERT_NE(file_->cf_om_first, nullptr);
  EXPECT_THAT(Emit("objectidentifier", file_), ElementsAre("{0}testRoot 1.3.6.1.4.1.99999.4"));
  // The type keeps its OID as written.
  EXPECT_THAT(Emit("attribute", file_), ElementsAre(HasSubstr("{0}( testRoot:1 NAME 'viaMacro'")));
  EXPECT_NE(Apply("objectidentifier x", CONFIG_OP_DELETE, 0, file_), 0);
  // A name already defined is refused and the run stays.
  EXPECT_NE(Apply("objectidentifier testRoot 1.3.6.1.4.1.99999.5"), 0);
  // The refused duplicate must not be linked in. Had it been appended, first and last would
  // differ.
  EXPECT_EQ(file_->cf_om_first, file_->cf_om_last);
}

TEST_F(SchemaDirectives, AttributeOptionsReplaceTheBuiltInPrefixesAndKeepEarlierWords) {
  // The option table is a process global, so its pointer and count are kept here and put back at
  // the end. The first attributeoptions line starts a new table and leaves this one intact.
  AttributeOption *const saved = ad_options;
  const int saved_count = ad_option_count;
  ASSERT_EQ(Apply("attributeoptions x-hidden lang-"), 0);
  // The words were given as x-hidden, lang- and come back in sorted order.
  EXPECT_THAT(Emit("attributeoptions", nullptr), ElementsAre("lang-", "x-hidden"));
  // Words are taken one by one: x-other is added before bad_name stops the line, and it stays
  // although the line as a whole is refused.
  EXPECT_NE(Apply("attributeoptions x-other bad_name"), 0);
  EXPECT_THAT(Emit("attributeoptions", nullptr), ElementsAre("lang-", "x-hidden", "x-other"));
  EXPECT_NE(Apply("attributeoptions x", CONFIG_OP_DELETE, -1), 0);
  // The built-in table back for the following tests.
  for (int i = 0; i < ad_option_count; ++i) ch_free(ad_options[i].ao_name.bv_val);
  ch_free(ad_options);
  ad_options = saved;
  ad_option_count = saved_count;
}

// In each case cn comes first and is acceptable by itself, so a refusal is caused by the second
// word.
struct SortvalsCase {
  const char *name;
  const char *line;
  const char *reply;  // empty: accepted
};

class Sortvals : public SchemaDirectives, public ::testing::WithParamInterface<SortvalsCase> {};

TEST_P(Sortvals, NamedTypesAreCheckedBeforeAnyGetsTheFlag) {
  // Both types are defined for every case, though only SingleValued and Ordered name them.
  ASSERT_EQ(Apply("attributetype ( 1.3.6.1.4.1.99999.6.1 NAME 'oneValue' SUP name SINGLE-VALUE )"), 0);
  ASSERT_EQ(Apply("attributetype ( 1.3.6.1.4.1.99999.6.2 NAME 'ordered' SUP name X-ORDERED 'VALUES' )"), 0);
  const SortvalsCase &k = GetParam();
  const int rc = Apply(k.line);
  AttributeDescription *cn = Ad("cn");
  // An empty reply marks the accepted case.
  if (*k.reply == '\0') {
    EXPECT_EQ(rc, 0);
    EXPECT_NE(cn->ad_type->sat_flags & VDS_AT_SORTED_VAL, 0u);
    EXPECT_THAT(Emit("sortvals", nullptr), ElementsAre("cn", "description"));
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_EQ(last_reply_, k.reply);
    // cn was valid and came before the refused word. Its flag being clear proves that the whole
    // line is checked before any type is marked.
    EXPECT_EQ(cn->ad_type->sat_flags & VDS_AT_SORTED_VAL, 0u);
    EXPECT_TRUE(Emit("sortvals", nullptr).empty());
  }
}

// The number in a reply counts the words after the keyword from 1, so cn is #1 and the refused
// word #2.
INSTANTIATE_TEST_SUITE_P(
    Words, Sortvals,
    ::testing::Values(SortvalsCase{"Accepted", "sortvals cn description", ""},
                      SortvalsCase{"Unknown", "sortvals cn nosuchType", "<sortvals> unknown attribute type #2"},
                      SortvalsCase{"SingleValued", "sortvals cn oneValue",
                                   "<sortvals> inappropriate attribute type #2"},
                      SortvalsCase{"Ordered", "sortvals cn ordered",
                                   "<sortvals> inappropriate attribute type #2"}),
    vds_test::ByName());

// The second line appends to the list. Deleting index 1 of cn, description, sn removes description
// alone, and -1 removes what remains. Each delete must also clear the flag on the attribute type.
TEST_F(SchemaDirectives, SortvalsDeletesByIndexOrWhole) {
  ASSERT_EQ(Apply("sortvals cn description"), 0);
  ASSERT_EQ(Apply("sortvals sn"), 0);
  EXPECT_THAT(Emit("sortvals", nullptr), ElementsAre("cn", "description", "sn"));
  ASSERT_EQ(Apply("sortvals x", CONFIG_OP_DELETE, 1), 0);
  EXPECT_THAT(Emit("sortvals", nullptr), ElementsAre("cn", "sn"));
  EXPECT_EQ(Ad("description")->ad_type->sat_flags & VDS_AT_SORTED_VAL, 0u);
  ASSERT_EQ(Apply("sortvals x", CONFIG_OP_DELETE, -1), 0);
  EXPECT_TRUE(Emit("sortvals", nullptr).empty());
  EXPECT_EQ(Ad("cn")->ad_type->sat_flags & VDS_AT_SORTED_VAL, 0u);
}

// ---- Modules ----------------------------------------------------------------------------------

class ModuleDirectives : public SchemaDirectives {
 protected:
  void SetUp() override {
    SchemaDirectives::SetUp();
    ASSERT_EQ(module_init(), 0);
    log_ = dir_ / "module.log";
    // The variable is set before any load, because the test module finds its log through it.
    setenv("VDS_TEST_MODULE_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    // Modules are shut down first, while the log variable is still set and the base fixture still
    // stands.
    module_kill();
    unsetenv("VDS_TEST_MODULE_LOG");
    SchemaDirectives::TearDown();
  }
  // A log that was never written cannot be opened and reads as an empty string.
  std::string ModuleLog() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log_;
};

TEST_F(ModuleDirectives, ASecondPathBeforeAnyLoadReplacesTheFirst) {
  ASSERT_EQ(Apply("modulepath /nonexistent"), 0);
  ASSERT_EQ(Apply(std::string("modulepath ") + VDS_TEST_MODULE_DIR), 0);
  // No load had been recorded under the first path, so the second overwrites it in the same group;
  // the list still ends at the head, module_groups.
  EXPECT_EQ(module_group_last, &module_groups);
  EXPECT_THAT(Emit("modulepath", &module_groups), ElementsAre(VDS_TEST_MODULE_DIR));

  // Arguments reach the module's initialisation and stay in the recorded text.
  ASSERT_EQ(Apply("moduleload mod_null  first second"), 0);
  EXPECT_THAT(ModuleLog(), HasSubstr("mod_null init 2 first|second"));
  EXPECT_THAT(Emit("moduleload", &module_groups), ElementsAre("{0}mod_null  first second"));

  // A path after a load opens a new group that later loads record into.
  ASSERT_EQ(Apply(std::string("modulepath ") + VDS_TEST_MODULE_DIR + ":/nonexistent"), 0);
  // The head group already holds a load, so changing its path would misstate where mod_null came
  // from.
  ASSERT_NE(module_group_last, &module_groups);
  EXPECT_EQ(module_group_current, module_group_last);
  EXPECT_TRUE(Emit("moduleload", module_group_last).empty());
  EXPECT_THAT(Emit("moduleload", &module_groups), ElementsAre("{0}mod_null  first second"));
}

TEST_F(ModuleDirectives, ALoadTextLongerThanTheLogPrefixIsEmittedWhole) {
  ASSERT_EQ(Apply(std::string("modulepath ") + VDS_TEST_MODULE_DIR), 0);
  // The argument alone is 100 characters longer than the prefix size, so a text cut to that size
  // anywhere on the way would fail the comparison.
  const std::string long_arg(CONFIG_LOG_PREFIX_SIZE + 100, 'x');
  ASSERT_EQ(Apply("moduleload mod_null " + long_arg), 0);
  EXPECT_THAT(Emit("moduleload", &module_groups), ElementsAre("{0}mod_null " + long_arg));
}

TEST_F(ModuleDirectives, AFailedLoadRecordsNothing) {
  ASSERT_EQ(Apply(std::string("modulepath ") + VDS_TEST_MODULE_DIR), 0);
  // mod_fail is found but its initialisation fails, while nosuch is not found at all. Neither may
  // leave a load in the group.
  std::string log = Logged([&] { EXPECT_NE(Apply("moduleload mod_fail"), 0); });
  EXPECT_THAT(log, HasSubstr("module mod_fail: init_module() failed\n"));
  EXPECT_NE(Apply("moduleload nosuch"), 0);
  EXPECT_TRUE(Emit("moduleload", &module_groups).empty());
}

}  // namespace
}  // namespace config_test
