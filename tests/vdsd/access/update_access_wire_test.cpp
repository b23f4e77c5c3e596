// Add, delete and modify DN on the real program, on a kvt and on an ldif database, with
// python3-ldap3 as the client: each needs add or delete access to the parent's children (for a
// move also add access to the new parent's), and access to the entry itself, whatever type of
// database holds it. A refused request changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people_directory.h"
#include "vdsd_server.h"

namespace {

using ::testing::ElementsAre;

// Under ou=People, bhaddad may write everything and cchen every entry; but only bhaddad may
// add or remove the children of ou=People itself, so cchen may change only what lies below
// ou=Staff. rreader, like anybody else, only reads. Nobody may write description, nor the
// entries uid=locked and uid=unborn themselves.
constexpr char kRules[] =
    "add_content_acl on\n"
    "access to attrs=description by * read\n"
    "access to dn.exact=\"uid=locked,ou=Staff,ou=People,dc=example,dc=com\" attrs=entry "
    "by * read\n"
    "access to dn.exact=\"uid=unborn,ou=Staff,ou=People,dc=example,dc=com\" attrs=entry "
    "by * read\n"
    "access to dn.base=\"ou=People,dc=example,dc=com\" attrs=children "
    "by dn.exact=\"uid=bhaddad,ou=People,dc=example,dc=com\" write by * read\n"
    "access to dn.subtree=\"ou=People,dc=example,dc=com\" "
    "by dn.exact=\"uid=bhaddad,ou=People,dc=example,dc=com\" write "
    "by dn.exact=\"uid=cchen,ou=People,dc=example,dc=com\" write by * read\n"
    "access to * by * read\n";

// The root DN gives each user entries of their own to rename, move and delete, directly below
// ou=People and below ou=Staff under it; then each user tries every update in both places,
// each printing its result code and text; last the root DN lists what each user's entries
// have become.
constexpr char kClient[] = R"py(
ST = 'ou=Staff,' + P
B = 'dc=example,dc=com'
setup = set()
def add_person(c, dn, **more):
    uid = dn.split(',')[0][4:]
    attrs = {'uid': uid, 'cn': uid, 'sn': uid}
    attrs.update(more)
    c.add(dn, ['inetOrgPerson'], attrs)
admin.add(ST, ['organizationalUnit'], {'ou': 'Staff'})
setup.add(admin.result['result'])
users = ('rreader', 'bhaddad', 'cchen')
for u in users:
    add_person(admin, 'uid=%s,%s' % (u, P), userPassword=u + '-pw')
    setup.add(admin.result['result'])
    for place in (P, ST):
        for name in ('r', 'd'):
            add_person(admin, 'uid=%s-%s,%s' % (u, name, place))
            setup.add(admin.result['result'])
    add_person(admin, 'uid=%s-down,%s' % (u, P))
    setup.add(admin.result['result'])
    add_person(admin, 'uid=%s-up,%s' % (u, ST))
    setup.add(admin.result['result'])
for dn in ('uid=locked,' + ST, 'uid=bhaddad-out,' + P):
    add_person(admin, dn)
    setup.add(admin.result['result'])
print('setup', sorted(setup))
def show(u, what, c):
    r = c.result
    line = '%s %s %s' % (u, what, r['result'])
    if r['message']: line += ' "%s"' % r['message']
    print(line)
places = ((P, 'People'), (ST, 'Staff'))
for u in users:
    c = conn('uid=%s,%s' % (u, P), u + '-pw')
    for place, where in places:
        add_person(c, 'uid=%s-new,%s' % (u, place))
        show(u, 'add in ' + where, c)
    for place, where in places:
        c.modify_dn('uid=%s-r,%s' % (u, place), 'uid=%s-r2' % u)
        show(u, 'rename in ' + where, c)
    c.modify_dn('uid=%s-down,%s' % (u, P), 'uid=%s-down' % u, new_superior=ST)
    show(u, 'move from People to Staff', c)
    c.modify_dn('uid=%s-up,%s' % (u, ST), 'uid=%s-up' % u, new_superior=P)
    show(u, 'move from Staff to People', c)
    for place, where in places:
        c.delete('uid=%s-d,%s' % (u, place))
        show(u, 'delete in ' + where, c)
b = conn('uid=bhaddad,' + P, 'bhaddad-pw')
add_person(b, 'uid=unborn,' + ST)
show('bhaddad', 'add of an entry refused to all', b)
add_person(b, 'uid=bhaddad-desc,' + ST, description='d')
show('bhaddad', 'add with an attribute refused to all', b)
b.delete('uid=locked,' + ST)
show('bhaddad', 'delete of an entry refused to all', b)
b.modify_dn('uid=locked,' + ST, 'uid=locked2')
show('bhaddad', 'rename of an entry refused to all', b)
b.modify_dn('uid=bhaddad-out,' + P, 'uid=bhaddad-out', new_superior=B)
show('bhaddad', 'move out of People', b)
b.delete(B)
show('bhaddad', 'delete of the suffix', b)
admin.delete(B)
print('admin delete of the suffix', admin.result['result'])  # each type has its own text
def tree(what, flt):
    admin.search(B, flt, attributes=['uid'])
    print(what + ':', ' '.join(sorted(r['dn'][:-len(',' + B)] for r in admin.response)))
for u in users:
    tree(u, '(uid=%s-*)' % u)
tree('refused to all', '(|(uid=locked*)(uid=unborn))')
)py";

class UpdateAccessOverTheWire : public access_wire::PeopleOverTheWire {};

TEST_P(UpdateAccessOverTheWire, EachUpdateNeedsItsParentsAndItsEntrysAccess) {
  EXPECT_THAT(
      RunClient(kRules, kClient),
      ElementsAre(
          "setup [0]",
          "rreader add in People 50 \"no write access to parent\"",
          "rreader add in Staff 50 \"no write access to parent\"",
          "rreader rename in People 50 \"no write access to parent's children\"",
          "rreader rename in Staff 50 \"no write access to parent's children\"",
          "rreader move from People to Staff 50 \"no write access to parent's children\"",
          "rreader move from Staff to People 50 \"no write access to parent's children\"",
          "rreader delete in People 50 \"no write access to parent\"",
          "rreader delete in Staff 50 \"no write access to parent\"",
          "bhaddad add in People 0", "bhaddad add in Staff 0", "bhaddad rename in People 0",
          "bhaddad rename in Staff 0", "bhaddad move from People to Staff 0",
          "bhaddad move from Staff to People 0", "bhaddad delete in People 0",
          "bhaddad delete in Staff 0",
          // The children rule of ou=People refuses cchen there, and only there.
          "cchen add in People 50 \"no write access to parent\"", "cchen add in Staff 0",
          "cchen rename in People 50 \"no write access to parent's children\"",
          "cchen rename in Staff 0",
          "cchen move from People to Staff 50 \"no write access to parent's children\"",
          "cchen move from Staff to People 50 \"no write access to new superior's children\"",
          "cchen delete in People 50 \"no write access to parent\"", "cchen delete in Staff 0",
          "bhaddad add of an entry refused to all 50 \"no write access to entry\"",
          "bhaddad add with an attribute refused to all 50 \"no write access to attribute\"",
          "bhaddad delete of an entry refused to all 50 \"no write access to entry\"",
          "bhaddad rename of an entry refused to all 50 \"no write access to old entry\"",
          "bhaddad move out of People 50 \"no write access to new superior's children\"",
          // Only the root DN may delete the suffix entry, which has no parent to ask; it meets
          // the leaf rule instead.
          "bhaddad delete of the suffix 50", "admin delete of the suffix 66",
          "rreader: uid=rreader-d,ou=People uid=rreader-d,ou=Staff,ou=People "
          "uid=rreader-down,ou=People uid=rreader-r,ou=People uid=rreader-r,ou=Staff,ou=People "
          "uid=rreader-up,ou=Staff,ou=People",
          "bhaddad: uid=bhaddad-down,ou=Staff,ou=People uid=bhaddad-new,ou=People "
          "uid=bhaddad-new,ou=Staff,ou=People uid=bhaddad-out,ou=People "
          "uid=bhaddad-r2,ou=People uid=bhaddad-r2,ou=Staff,ou=People uid=bhaddad-up,ou=People",
          "cchen: uid=cchen-d,ou=People uid=cchen-down,ou=People uid=cchen-new,ou=Staff,ou=People "
          "uid=cchen-r,ou=People uid=cchen-r2,ou=Staff,ou=People uid=cchen-up,ou=Staff,ou=People",
          "refused to all: uid=locked,ou=Staff,ou=People"))
      << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, UpdateAccessOverTheWire, ::testing::Values("kvt", "ldif"),
                         access_wire::ByBackend());

}  // namespace
