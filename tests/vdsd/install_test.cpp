// `cmake --install` of this build tree into a temporary prefix, as an administrator installs:
// the program, the nine clients (dirinsert a link to dirchange), the schema files and an
// example configuration that names them where they are installed. The installed program
// serves, from that configuration, entries that the installed clients add and find; the
// example systemd unit of docs/ names that tree's program (systemd-analyze verify).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scripts/command.h"
#include "temp_dir.h"
#include "vdsd_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using scripts_test::RunCommand;

const std::string kSource = SOURCE_DIR;
const std::string kBuild = BUILD_DIR;

const char *const kClients[] = {"dirquery", "dirchange", "dirinsert", "dirremove", "dirrename",
                                "dirmatch",  "dirrekey",  "dirself",   "dirxreq",   "dirlocate"};
const char *const kSchemaFiles[] = {"rfc4519-user", "rfc4524-cosine", "rfc2798-inetorgperson",
                                    "rfc2307-posix"};

std::string FileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsExecutable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Installs the tree into the prefix (under DESTDIR when one is given): the output on failure.
std::string Install(const std::string &prefix, const std::string &destdir = "") {
  const std::string env = destdir.empty() ? "" : "DESTDIR='" + destdir + "' ";
  auto [out, status] = RunCommand(env + CMAKE_PROGRAM + " --install '" + kBuild +
                                  "' --prefix '" + prefix + "' 2>&1");
  return status == 0 ? "" : out;
}

// A person under a people unit, with a password; dirinsert reads it from standard input.
constexpr char kEntries[] =
    "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
    "dc: example\no: Example\n\n"
    "dn: ou=People,dc=example,dc=com\nobjectClass: organizationalUnit\nou: People\n\n"
    "dn: uid=ann,ou=People,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
    "objectClass: posixAccount\nuid: ann\ncn: Ann Example\nsn: Example\n"
    "mail: ann@example.com\nuidNumber: 10000\ngidNumber: 5000\nhomeDirectory: /home/ann\n"
    "userPassword: ann-pw\n";

TEST(Install, PutsTheProgramClientsSchemaAndAnExampleThatServes) {
  vds_test::TempDir temp;
  const std::string prefix = temp / "prefix";
  ASSERT_EQ(Install(prefix), "");

  EXPECT_TRUE(IsExecutable(prefix + "/sbin/vdsd"));
  for (const char *client : kClients)
    EXPECT_TRUE(IsExecutable(prefix + "/bin/" + client)) << client;
  char link[PATH_MAX] = {};
  ASSERT_GT(readlink((prefix + "/bin/dirinsert").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "dirchange");
  for (const char *f : kSchemaFiles) {
    const std::string name = std::string(f) + ".schema";
    EXPECT_EQ(FileText(prefix + "/share/valdrine/schema/" + name),
              FileText(kSource + "/servers/vdsd/schema/files/" + name))
        << name;
  }

  // The example includes the installed schema files and names nothing of the source or build
  // tree; its database and pid-file directories exist.
  const std::string example = FileText(prefix + "/etc/valdrine/vdsd.conf.example");
  EXPECT_THAT(example, HasSubstr("\ninclude \"" + prefix +
                                 "/share/valdrine/schema/rfc4519-user.schema\"\n"));
  EXPECT_THAT(example, HasSubstr("\ndirectory \"" + prefix + "/var/lib/valdrine\"\n"));
  EXPECT_THAT(example, HasSubstr("\npidfile \"" + prefix + "/var/run/valdrine/vdsd.pid\"\n"));
  EXPECT_THAT(example, Not(HasSubstr(kSource)));
  EXPECT_THAT(example, Not(HasSubstr(kBuild)));
  struct stat st;
  ASSERT_EQ(stat((prefix + "/var/lib/valdrine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The installed program serves from the example with the root DN's password added; the
  // installed clients add entries, find them, and bind as the person added.
  vds_test::VdsdServer server(prefix + "/sbin/vdsd");
  server.set_debug("0");
  ASSERT_TRUE(server.Start(example + "rootpw secret\n")) << server.log();
  const std::string url = " -x -H " + server.ldap_url() + " ";
  std::ofstream(temp / "entries.ldif") << kEntries;
  auto [added, add_status] =
      RunCommand(prefix + "/bin/dirinsert" + url + "-D cn=admin,dc=example,dc=com -w secret -f " +
                 (temp / "entries.ldif") + " 2>&1");
  EXPECT_EQ(add_status, 0) << added;
  auto [found, found_status] = RunCommand(prefix + "/bin/dirquery" + url +
                                          "-LLL -b dc=example,dc=com '(uid=ann)' cn mail 2>&1");
  EXPECT_EQ(found_status, 0);
  EXPECT_EQ(found, "dn: uid=ann,ou=People,dc=example,dc=com\ncn: Ann Example\n"
                   "mail: ann@example.com\n\n");
  auto [who, who_status] = RunCommand(prefix + "/bin/dirself" + url +
                                      "-D uid=ann,ou=People,dc=example,dc=com -w ann-pw 2>&1");
  EXPECT_EQ(who_status, 0);
  EXPECT_EQ(who, "dn:uid=ann,ou=People,dc=example,dc=com\n");
  EXPECT_EQ(server.Stop(), 0) << server.log();

  // The unit's programs and paths are those of the tree, once /usr/local is this prefix.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    std::string unit = FileText(kSource + "/docs/vdsd.service");
    for (std::size_t at = 0; (at = unit.find("/usr/local", at)) != std::string::npos;)
      unit.replace(at, 10, prefix);
    std::ofstream(temp / "vdsd.service") << unit;
    auto [verified, verify_status] =
        RunCommand("/usr/bin/systemd-analyze verify '" + (temp / "vdsd.service") + "' 2>&1");
    EXPECT_EQ(verify_status, 0) << verified;
    EXPECT_THAT(unit, HasSubstr("ExecStart=" + prefix + "/sbin/vdsd -u vdsd -g vdsd -f " +
                                prefix + "/etc/valdrine/vdsd.conf "));
  }
}

// Staged for a package (DESTDIR): the files go under the stage, and what they name is where
// they will be once the stage is unpacked.
TEST(Install, UnderDestdirNamesTheFinalPaths) {
  vds_test::TempDir temp;
  const std::string stage = temp / "stage";
  ASSERT_EQ(Install("/opt/valdrine", stage), "");
  EXPECT_TRUE(IsExecutable(stage + "/opt/valdrine/sbin/vdsd"));
  char link[PATH_MAX] = {};
  ASSERT_GT(readlink((stage + "/opt/valdrine/bin/dirinsert").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "dirchange");
  const std::string example = FileText(stage + "/opt/valdrine/etc/valdrine/vdsd.conf.example");
  EXPECT_THAT(example, HasSubstr("\ninclude "
                                 "\"/opt/valdrine/share/valdrine/schema/rfc2307-posix.schema\"\n"));
  EXPECT_THAT(example, Not(HasSubstr(stage)));
}

}  // namespace
