// What the backends' wire tests share: a database of the type under ou=example without access
// rules (with the pid file a kill test reads), and the head of their python3-ldap3 clients.
#pragma once

#include <string>

#include "database_lines.h"
#include "user_schema.h"

namespace backends_wire_test {

inline std::string PlainConfig(const std::string &type) {
  return vds_test::UserSchema() + "pidfile %DIR%/vdsd.pid\n" +
         vds_test::DatabaseLines(type, "ou=example");
}

// The port is the script's first argument; admin() opens a connection bound as the root DN
// (`a` is one), person() adds a person entry named by its RDN (through `a` unless a connection
// is given), there() is the result of a compare of its object class (6 when the entry is there).
inline constexpr char kClientHead[] = R"py(import sys, os, time, threading, ldap3
S = ldap3.Server('127.0.0.1', port=int(sys.argv[1]), get_info=ldap3.NONE)
def admin():
    c = ldap3.Connection(S, user='cn=admin,ou=example', password='secret', auto_referrals=False)
    c.bind()
    return c
a = admin()
def person(dn, c=None):
    cn = dn.split(',')[0][3:]
    return (c or a).add(dn, ['person'], {'cn': cn, 'sn': cn})
def there(dn):
    a.compare(dn, 'objectClass', 'person')
    return a.result['result']
)py";

}  // namespace backends_wire_test
