// Host look-ups, address to name and the fully qualified host name.
#include "ldap-int.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostLookup, ByNameAndByAddress) {
  struct hostent he, *hp = nullptr;
  char *work = nullptr;
  int herr = 0;
  ASSERT_EQ(ldap_pvt_gethostbyname_a("localhost", &he, &work, &hp, &herr), 0);
  ASSERT_NE(hp, nullptr);
  EXPECT_NE(hp->h_name, nullptr);
  ber_memfree(work);

  in_addr loopback{htonl(INADDR_LOOPBACK)};
  hp = nullptr;
  ASSERT_EQ(ldap_pvt_gethostbyaddr_a(reinterpret_cast<const char *>(&loopback),
                                     sizeof loopback, AF_INET, &he, &work, &hp, &herr),
            0);
  ASSERT_NE(hp, nullptr);
  EXPECT_NE(hp->h_name, nullptr);
  ber_memfree(work);

  hp = nullptr;
  EXPECT_EQ(ldap_pvt_gethostbyname_a("no-such-host.invalid", &he, &work, &hp, &herr), -1);
  ber_memfree(work);
}

TEST(HostLookup, AddressToName) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char name[NI_MAXHOST];
  const char *err = nullptr;
  ASSERT_EQ(ldap_pvt_get_hname(reinterpret_cast<sockaddr *>(&sin), sizeof sin, name,
                               sizeof name, &err), 0);
  EXPECT_GT(strlen(name), 0u);
  EXPECT_EQ(err, nullptr);

  sockaddr bad{};
  bad.sa_family = AF_UNSPEC;
  int rc = ldap_pvt_get_hname(&bad, sizeof bad, name, sizeof name, &err);
  EXPECT_NE(rc, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, gai_strerror(rc));
}

TEST(HostLookup, FullyQualifiedName) {
  struct Row { const char *name; const char *expected; };
  const Row rows[] = {
      {"no-such-host.invalid", "no-such-host.invalid"},  // unknown: a copy of the name
      {"localhost", "localhost"},
  };
  for (const Row &row : rows) {
    char *fqdn = ldap_pvt_get_fqdn(row.name);
    ASSERT_NE(fqdn, nullptr);
    EXPECT_STREQ(fqdn, row.expected);
    EXPECT_NE(fqdn, row.name);
    ber_memfree(fqdn);
  }
  char *self = ldap_pvt_get_fqdn(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_GT(strlen(self), 0u);
  ber_memfree(self);
}

}  // namespace
