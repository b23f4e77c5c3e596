// scripts/sample-directory: the LDIF it writes is the same on every run, and all of it is added
// by dirinsert to the real program reading the schema files; python3-ldap3, an independent
// client, then finds the organisation whole: every kind of entry in its number, uids and
// uidNumbers unique, and every reference (members, member uids, group numbers, managers)
// naming something that is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "command.h"
#include "database_lines.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

using scripts_test::RunCommand;

// Both statuses are checked so that two runs failing alike can't pass as equal output. The opening
// lines are pinned for the same reason: two empty outputs would match each other, but not this
// prefix.
TEST(SampleDirectory, WritesTheSameLdifOnEveryRun) {
  auto [first, first_status] = RunCommand(SAMPLE_DIRECTORY_SCRIPT);
  auto [second, second_status] = RunCommand(SAMPLE_DIRECTORY_SCRIPT);
  EXPECT_EQ(first_status, 0);
  EXPECT_EQ(second_status, 0);
  EXPECT_THAT(first, ::testing::StartsWith("dn: dc=example,dc=com\nobjectClass: top\n"));
  EXPECT_EQ(first, second);
}

// Counts, then the references that name nothing there, one line each.
constexpr char kClient[] = R"(import sys, ldap3
c = ldap3.Connection(ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE),
                     auto_bind=True)
def find(f, attrs):
    c.search('dc=example,dc=com', f, search_scope=ldap3.SUBTREE, attributes=attrs)
    return [(e['dn'].lower(), {k: [v.decode() for v in vs]
                               for k, vs in e['raw_attributes'].items()}) for e in c.response]
every = set(dn for dn, _ in find('(objectClass=*)', ['1.1']))
people = find('(objectClass=posixAccount)', ['uid', 'uidNumber', 'gidNumber', 'manager'])
posix = find('(objectClass=posixGroup)', ['gidNumber', 'memberUid'])
named = find('(objectClass=groupOfNames)', ['member', 'owner'])
print('entries', len(every))
print('people', len(people))
print('inetOrgPersons', len(find('(&(objectClass=inetOrgPerson)(objectClass=posixAccount))', ['1.1'])))
print('posix groups', len(posix))
print('groups of names', len(named))
print('rooms', len(find('(objectClass=room)', ['1.1'])))
print('units', len(find('(objectClass=organizationalUnit)', ['1.1'])))
print('distinct uids', len(set(a['uid'][0] for _, a in people)))
print('distinct uidNumbers', len(set(a['uidNumber'][0] for _, a in people)))
uids = set(a['uid'][0] for _, a in people)
gids = set(a['gidNumber'][0] for _, a in posix)
print('unknown members', sum(1 for _, a in named for m in a['member'] + a['owner']
                             if m.lower() not in every))
print('unknown memberUids', sum(1 for _, a in posix for m in a['memberUid'] if m not in uids))
print('unknown gidNumbers', sum(1 for _, a in people if a['gidNumber'][0] not in gids))
print('unknown managers', sum(1 for _, a in people for m in a.get('manager', [])
                              if m.lower() not in every))
print('people without a manager', sum(1 for _, a in people if not a.get('manager')))
in_groups = set(m for _, a in posix for m in a['memberUid'])
print('people in no posix group', len(uids - in_groups))
)";

// Loads the generated LDIF through a real server and then counts what came back over LDAP, so a
// mistake in the script, in the insertion or in the search shows as a changed line of the client's
// output.
TEST(SampleDirectory, LoadsUnderTheSchemaFilesAndHoldsTogether) {
  vds_test::VdsdServer server(VDSD_PROGRAM_PATH);
  server.set_debug("0");
  // The database's directory has to be there before the server starts; DatabaseLines names it "db"
  // unless told otherwise.
  ASSERT_EQ(mkdir((server.dir() + "/db").c_str(), 0700), 0);
  std::string config;
  // The order matters to a reader of the schema: inetOrgPerson and the posix classes refer to
  // attribute types such as uid, which the files ahead of them define.
  for (const char *f : {"rfc4519-user", "rfc4524-cosine", "rfc2798-inetorgperson",
                        "rfc2307-posix"})
    config += std::string("include ") + VDS_SCHEMA_FILES_DIR + "/" + f + ".schema\n";
  // The database directives come after the includes, so its schema is already declared. Their
  // %DIR% is still a placeholder here, and Start has it replaced.
  config += vds_test::DatabaseLines("ldif", "dc=example,dc=com");
  ASSERT_TRUE(server.Start(config)) << server.log();
  const std::string ldif = server.dir() + "/sample.ldif";
  // The shell sends the script's output to the file, which leaves only the status to look at.
  ASSERT_EQ(RunCommand(std::string(SAMPLE_DIRECTORY_SCRIPT) + " > " + ldif).second, 0);
  // The bind DN and password are the ones DatabaseLines wrote as rootdn and rootpw. Standard error
  // is joined to the output so that a refused entry is explained by the expectation below.
  auto [out, status] = RunCommand(std::string(DIRINSERT) + " -x -H " + server.ldap_url() +
                           " -D cn=admin,dc=example,dc=com -w secret -f " + ldif + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  // The lines must match in number and order, so a Python traceback, which lands in the same
  // output, fails too. The total adds up: 300 people + 8 posix groups + 5 groups of names + 12
  // rooms + 3 units = 328, and the suffix entry itself makes 329. Anyone changing the script's
  // numbers has to change the total with them.
  EXPECT_THAT(vds_test::RunPythonClient(server.dir(), kClient, server.port()),
              ElementsAre("entries 329", "people 300", "inetOrgPersons 300", "posix groups 8",
                          "groups of names 5", "rooms 12", "units 3", "distinct uids 300",
                          "distinct uidNumbers 300", "unknown members 0",
                          "unknown memberUids 0", "unknown gidNumbers 0", "unknown managers 0",
                          "people without a manager 8", "people in no posix group 0"))
      << server.log();
  // Zero means the server ended by itself on SIGTERM. Death by that signal would give 128 + 15 =
  // 143, and a server killed after the time limit gives -1.
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
