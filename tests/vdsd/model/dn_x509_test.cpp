// The normalized subject of a TLS peer, and a module's certificate map function consulted
// before it.
#include <gtest/gtest.h>

#include <string>

#include "ldap/tls_support.h"
#include "model_fixture.h"

namespace {

using model_test::ModelTest;
using model_test::Str;

// What the map function answers: 0 with a DN of its own, or a failure.
int map_result = 0;

int MapCertificate(void *, berval *dn) {
  if (map_result != 0) return map_result;
  ber_str2bv("uid=mapped,dc=example", 0, 1, dn);
  return 0;
}

TEST_F(ModelTest, PeerDnIsTheNormalizedSubjectUnlessAMapFunctionGivesOne) {
  vds_test::TempDir dir;
  tls_test::CertFactory certs(dir.path());
  const std::string ca = certs.MakeCa("ca", "Test CA");
  const std::string server = certs.MakeCert("server", "/O=Example/CN=host.example.com", "", ca);
  const std::string client =
      certs.MakeCert("client", "/O=Example/OU=People/CN=Some  Client", "", ca);
  tls_test::TlsOptions client_options, server_options;
  server_options.Cert(server).CaFile(ca).RequireCert(LDAP_OPT_X_TLS_DEMAND);
  tls_test::MemoryHandshake hs(client_options.CaFile(ca).Cert(client).Context(0),
                               server_options.Context(1));
  ASSERT_TRUE(hs.Run());

  berval dn{0, nullptr};
  ASSERT_EQ(dnX509peerNormalize(hs.server(), &dn), 0);
  EXPECT_EQ(Str(dn), "cn=some client,ou=people,o=example");
  ber_memfree(dn.bv_val);

  ASSERT_EQ(register_certificate_map_function(MapCertificate), 0);
  EXPECT_EQ(register_certificate_map_function(MapCertificate), -1);
  dn = {0, nullptr};
  ASSERT_EQ(dnX509peerNormalize(hs.server(), &dn), 0);
  EXPECT_EQ(Str(dn), "uid=mapped,dc=example");
  ber_memfree(dn.bv_val);

  // A failing map function falls back to the subject.
  map_result = 80;
  dn = {0, nullptr};
  ASSERT_EQ(dnX509peerNormalize(hs.server(), &dn), 0);
  EXPECT_EQ(Str(dn), "cn=some client,ou=people,o=example");
  ber_memfree(dn.bv_val);
}

}  // namespace
