// vdsadd with tool-threads 2: the next record is read and checked in a thread of its own, one
// record ahead, while the main thread stores; the stores keep the input order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace vds_tools_test {
namespace {

using ::testing::ElementsAreArray;

const std::string kExample = KvtDatabase("dc=example,dc=com", "db");

TEST(VdsaddReaderThread, TwoToolThreadsStoreInInputOrder) {
  ToolDir dir;
  const std::string conf = dir.Config("tool-threads 2\n" + kExample);
  std::vector<std::string> people;
  // A refused record in the middle is reported (by the reader, one record ahead of the
  // stores) and the order of the stores holds.
  std::string ldif = ExampleLdif({});
  std::string added = "added: \"dc=example,dc=com\" (00000001)\n"
                      "added: \"ou=people,dc=example,dc=com\" (00000002)\n";
  int refused_line = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string cn = "p" + std::to_string(i);
    const std::string dn = "cn=" + cn + ",ou=people,dc=example,dc=com";
    people.push_back(cn);
    ldif += Person(dn, cn);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", i + 3);
    added += "added: \"" + dn + "\" (" + id + ")\n";
    if (i == 150) {
      refused_line = static_cast<int>(std::count(ldif.begin(), ldif.end(), '\n')) + 1;
      ldif += Person("cn=x,dc=nowhere", "x");
    }
  }
  const vds_test::Ran ran = dir.Run("vdsadd", {"-f", conf, "-v", "-c"}, ldif);
  EXPECT_EQ(ran.status, 0);
  const std::string refusal =
      "vdsadd: line " + std::to_string(refused_line) +
      ": database #1 (dc=example,dc=com) not configured to hold "
      "\"cn=x,dc=nowhere\"; no database configured for that naming context\n";
  std::string err = WithoutLogTimes(ran.err);
  const std::size_t at = err.find(refusal);
  ASSERT_NE(at, std::string::npos) << err;
  err.erase(at, refusal.size());
  EXPECT_EQ(err, kMonitoringDisabled + added);
  EXPECT_THAT(DnsOf(ServedEntries(dir, "dc=example,dc=com")), ElementsAreArray(ExampleDns(people)));
}

}  // namespace
}  // namespace vds_tools_test
