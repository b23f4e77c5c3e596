// OID macros: expansion, the "objectidentifier" directive with its replies, and the numbered
// output across macros.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using schema_test::SchemaTest;

// Define leaves its reply in c_, where a test can read it until the next Define starts over with
// an empty context.
class OidMacros : public SchemaTest {
 protected:
  // Runs the directive "objectidentifier name oid": its result, reply in c_.
  int Define(const char *name, const char *oid, int user = 1, OidMacro **out = nullptr) {
    // The arguments are copied into members because argv needs writable characters, and because c_
    // still points at them after the call.
    name_ = name;
    oid_ = oid;
    argv_[0] = directive_;
    argv_[1] = name_.data();
    argv_[2] = oid_.data();
    argv_[3] = nullptr;
    c_ = ConfigContext{};
    // The count includes the directive itself but not the null pointer that ends argv.
    c_.argc = 3;
    c_.argv = argv_;
    std::snprintf(c_.log_prefix, sizeof c_.log_prefix, "slapd.conf: line 7");
    return parse_oidm(&c_, user, out);
  }

  // The expansion of a text as a string ("(none)" when it does not expand).
  static std::string Expand(const char *text) {
    // The lookup takes a writable text, so it works on a copy and not on the literal.
    std::string copy = text;
    char *oid = oidm_find(copy.data());
    if (oid == nullptr) return "(none)";
    std::string result = oid;
    // The result is either the argument itself or newly allocated, and only the second may be
    // freed. The string is copied out beforehand.
    if (oid != copy.data()) ber_memfree(oid);
    return result;
  }

  char directive_[17] = "objectidentifier";
  std::string name_, oid_;
  char *argv_[4] = {};
  ConfigContext c_{};
};

TEST_F(OidMacros, ExpandsNamesWithAndWithoutSuffix) {
  ASSERT_EQ(Define("M", "1.2.3"), 0);
  // Sub is built on M, so its expansion has to go through both: "Sub:1" becomes 1.2.3, then 9,
  // then 1.
  ASSERT_EQ(Define("Sub", "M:9"), 0);
  struct Case {
    const char *text;
    const char *expansion;
  };
  const Case cases[] = {
      {"M", "1.2.3"},          {"M:4.5", "1.2.3.4.5"},   {"M:", "1.2.3."},
      {"Sub", "1.2.3.9"},      {"Sub:1", "1.2.3.9.1"},   {"MX", "(none)"},
      {"m", "(none)"},         {"m:4", "(none)"},        {"N:4", "(none)"},
      {"2.5.4.3", "2.5.4.3"},
  };
  // A name must match as a whole and in the same case: neither "MX" nor "m" finds M. An empty
  // suffix still leaves its dot, so "M:" gives "1.2.3.".
  for (const Case &c : cases) EXPECT_EQ(Expand(c.text), c.expansion) << c.text;

  // A numeric text comes back as the very same text.
  char numeric[] = "2.5.4.3";
  EXPECT_EQ(oidm_find(numeric), numeric);
}

TEST_F(OidMacros, DirectiveRepliesAndLogs) {
  OidMacro *om = nullptr;
  ASSERT_EQ(Define("M", "1.2.3", 1, &om), 0);
  ASSERT_NE(om, nullptr);
  EXPECT_STREQ(om->som_oid.bv_val, "1.2.3");
  EXPECT_STREQ(om->som_names[0].bv_val, "M");
  EXPECT_EQ(om->som_names[1].bv_val, nullptr);
  EXPECT_STREQ(om->som_subs[0].bv_val, "1.2.3");
  // A configured macro carries no flag; a built-in one is marked as such.
  EXPECT_EQ(om->som_flags, 0u);

  struct Case {
    const char *name;
    const char *oid;
    int rc;
    const char *reply;
  };
  // Both sides are expanded before they are compared, so defining M as M is the same as 1.2.3 and
  // returns 0, though the notice is still given. The name 1.2.5 stands for itself and differs from
  // M's 1.2.3, so that call returns 1.
  const Case cases[] = {
      {"N", "Q:1", 1, "objectidentifier: OID Q:1 not recognized"},
      {"M", "1.2.4", 1, "objectidentifier: \"M\" previously defined \"1.2.3\""},
      {"M", "1.2.3", 0, "objectidentifier: \"M\" previously defined \"1.2.3\""},
      {"M", "M", 0, "objectidentifier: \"M\" previously defined \"1.2.3\""},
      {"1.2.3", "M", 0, "objectidentifier: \"1.2.3\" previously defined \"1.2.3\""},
      {"1.2.5", "M", 1, "objectidentifier: \"1.2.5\" previously defined \"1.2.5\""},
  };
  for (const Case &c : cases) {
    int rc = -1;
    const std::string log = Logged([&] { rc = Define(c.name, c.oid); });
    EXPECT_EQ(rc, c.rc) << c.reply;
    EXPECT_STREQ(c_.reply.msg, c.reply);
    EXPECT_THAT(log, HasSubstr(std::string("slapd.conf: line 7 ") + c.reply + "\n"));
  }
  // Nothing was added by the refusals and redefinitions.
  BervalArray vals = nullptr;
  oidm_unparse(&vals, nullptr, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}M 1.2.3"));
}

TEST_F(OidMacros, BuiltInMacrosComeFirstAndNumberingRunsAcrossMacros) {
  OidMacro *builtin = nullptr;
  ASSERT_EQ(Define("Sys", "1.3.6.1.4.1.4203.1", 0, &builtin), 0);
  ASSERT_EQ(Define("Conf", "1.9"), 0);
  ASSERT_EQ(Define("Ext", "Conf:1"), 0);
  // A later built-in macro goes behind the last built-in one, ahead of the configured ones.
  ASSERT_EQ(Define("SysAt", "Sys:3", 0), 0);
  EXPECT_EQ(builtin->som_flags, VDS_OM_HARDCODE);
  // The tail marks the last built-in macro, and the configured ones begin right behind it.
  EXPECT_EQ(om_sys_tail->som_names[0].bv_val, std::string("SysAt"));

  BervalArray vals = nullptr;
  // Values are printed as they were written, such as "Sys:3", and not in expanded form, so the
  // output can be read back as directives.
  oidm_unparse(&vals, nullptr, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}Sys 1.3.6.1.4.1.4203.1", "{1}SysAt Sys:3",
                                       "{2}Conf 1.9", "{3}Ext Conf:1"));
  vals = nullptr;
  // The last argument 1 restricts the output to built-in macros and also drops the numbers in
  // braces.
  oidm_unparse(&vals, nullptr, nullptr, 1);
  EXPECT_THAT(Texts(vals), ElementsAre("Sys 1.3.6.1.4.1.4203.1", "SysAt Sys:3"));
  // A run from a macro to another one, both included.
  OidMacro *conf = om_sys_tail->som_next;
  vals = nullptr;
  // Numbering begins at the first macro of the run, so Conf gets {0} here and {2} in the full
  // output.
  oidm_unparse(&vals, conf, conf, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}Conf 1.9"));
  EXPECT_EQ(Expand("Ext:2"), "1.9.1.2");
  EXPECT_EQ(Expand("SysAt"), "1.3.6.1.4.1.4203.1.3");
}

TEST_F(OidMacros, NoMacroLeavesTheOutputUntouched) {
  // A marker that is never dereferenced; with it, even storing a null pointer would be noticed.
  BervalArray untouched = reinterpret_cast<BervalArray>(8);
  oidm_unparse(&untouched, nullptr, nullptr, 0);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));
  ASSERT_EQ(Define("Conf", "1.9"), 0);
  // A macro exists now, but it is a configured one, so the built-in output is still empty and
  // writes nothing.
  oidm_unparse(&untouched, nullptr, nullptr, 1);
  EXPECT_EQ(untouched, reinterpret_cast<BervalArray>(8));
}

TEST_F(OidMacros, ReplyIsCutAtItsSize) {
  const std::string long_oid = "Q:" + std::string(400, '1');
  EXPECT_EQ(Define("N", long_oid.c_str()), 1);
  // The reply fills its buffer up to the last byte, which is kept for the terminator.
  EXPECT_EQ(std::strlen(c_.reply.msg), sizeof c_.reply.msg - 1);
  EXPECT_EQ(std::string(c_.reply.msg).substr(0, 23), "objectidentifier: OID Q");
}

}  // namespace
