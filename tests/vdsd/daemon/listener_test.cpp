// Opening listeners from listener URLs: ports, hosts, address families and names, TLS, local
// sockets with their paths, the file already at a path and the x-mod permissions.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/connection_settings.h"
#include "base/log.h"
#include "case_name.h"
#include "daemon_fixture.h"
#include "temp_dir.h"

namespace daemon_test {
namespace {

using vds_test::ByName;
using vds_test::CaseName;

class Listeners : public DaemonTest {
 protected:
  void TearDown() override {
    close_listeners(0);
    destroy_listeners();
    vdsd_daemon_destroy();
    DaemonTest::TearDown();
  }

  int Open(const std::string &urls) { return vdsd_daemon_init(urls.c_str()); }

  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (Listener **l = vdsd_get_listeners(); l != nullptr && *l != nullptr; ++l)
      names.emplace_back((*l)->ls_name.bv_val);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Every listener a URL gives, by name, with its TLS flag.
struct UrlCase {
  const char *name;
  std::string url;  // "%d" stands for the port
  int family;       // vds_inet4or6
  std::vector<std::string> names;
  int tls;
};

class ListenerUrls : public Listeners, public ::testing::WithParamInterface<UrlCase> {
 protected:
  static std::string WithPort(std::string text, int port) {
    for (std::size_t at; (at = text.find("%d")) != std::string::npos;)
      text.replace(at, 2, std::to_string(port));
    return text;
  }
};

TEST_P(ListenerUrls, OpensOneListenerPerAddress) {
  const UrlCase &c = GetParam();
  const int port = FreePort();
  vds_inet4or6 = c.family;
  ASSERT_EQ(Open(WithPort(c.url, port)), 0);
  std::vector<std::string> expected;
  for (const std::string &n : c.names) expected.push_back(WithPort(n, port));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
  for (Listener **l = vdsd_get_listeners(); *l != nullptr; ++l) {
    EXPECT_EQ((*l)->ls_is_tls, c.tls);
    EXPECT_EQ(std::string((*l)->ls_url.bv_val), WithPort(c.url, port));
    EXPECT_GE((*l)->ls_sd.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ListenerUrls,
    ::testing::Values(
        UrlCase{"ipv4_host", "ldap://127.0.0.1:%d/", AF_UNSPEC, {"IP=127.0.0.1:%d"}, 0},
        UrlCase{"ipv6_host", "ldap://[::1]:%d/", AF_UNSPEC, {"IP=[::1]:%d"}, 0},
        UrlCase{"ldaps", "ldaps://127.0.0.1:%d/", AF_UNSPEC, {"IP=127.0.0.1:%d"}, 1},
        UrlCase{"star_ipv4_only", "ldap://*:%d/", AF_INET, {"IP=0.0.0.0:%d"}, 0},
        UrlCase{"star_ipv6_only", "ldap://*:%d/", AF_INET6, {"IP=[::]:%d"}, 0},
        UrlCase{"no_host_any_family", "ldap://:%d/", AF_UNSPEC,
                {"IP=0.0.0.0:%d", "IP=[::]:%d"}, 0}),
    ByName());

TEST_F(Listeners, EachUrlKeepsItsOwnSchemeAndText) {
  const int port = FreePort();
  const std::string plain = "ldap://127.0.0.1:" + std::to_string(port) + "/";
  const std::string tls = "ldaps://[::1]:" + std::to_string(port) + "/";
  ASSERT_EQ(Open(plain + "  " + tls), 0);
  Listener **l = vdsd_get_listeners();
  ASSERT_NE(l[0], nullptr);
  ASSERT_NE(l[1], nullptr);
  EXPECT_EQ(l[2], nullptr);
  EXPECT_EQ(std::string(l[0]->ls_url.bv_val), plain);
  EXPECT_EQ(l[0]->ls_is_tls, 0);
  EXPECT_EQ(std::string(l[1]->ls_url.bv_val), tls);
  EXPECT_EQ(l[1]->ls_is_tls, 1);
}

struct BadUrlCase {
  const char *name;
  std::string urls;
  const char *logged;
};

class BadListenerUrls : public Listeners, public ::testing::WithParamInterface<BadUrlCase> {};

TEST_P(BadListenerUrls, FailTheWholeList) {
  vds_debug = VDS_LOG_ANY;
  EXPECT_EQ(Open(GetParam().urls), -1);
  if (GetParam().logged != nullptr) {
    EXPECT_TRUE(log_.WaitFor(GetParam().logged, 1000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, BadListenerUrls,
    ::testing::Values(
        BadUrlCase{"blanks_only", "   ", "daemon_init: no urls (   ) provided."},
        BadUrlCase{"not_a_url", "ldap//127.0.0.1/", "daemon: listen URL \"ldap//127.0.0.1/\" parse error="},
        BadUrlCase{"unknown_host", "ldap://no-such-host.invalid:1389/",
                   "daemon: getaddrinfo() failed: "},
        BadUrlCase{"extension_not_x_mod", "ldapi://%2Ftmp%2Fvds-unused/????x-other=1", nullptr},
        BadUrlCase{"bad_x_mod", "ldapi://%2Ftmp%2Fvds-unused/????x-mod=0778", nullptr}),
    ByName());

TEST(ListenerPerms, XModValues) {
  struct Case {
    std::vector<const char *> exts;
    int rc;
    std::uint32_t perms;
    int crit;
  };
  const Case cases[] = {
      {{"x-mod=0777"}, 0, 0777, 0},
      {{"x-mod=777"}, 0, 0777, 0},
      {{"!x-mod=-rwxrwxrwx"}, 0, 0777, 1},
      {{"x-mod=-rw-------"}, 0, 0600, 0},
      {{"X-Mod=srw-r-----"}, 0, 0640, 0},
      {{"x-other=1", "x-mod=0660"}, 0, 0660, 0},
      {{"x-mod=0778"}, 80, 0, 0},
      {{"x-mod=1777"}, 80, 0, 0},
      {{"x-mod=77"}, 80, 0, 0},
      {{"x-mod=-rwxrwxrwz"}, 80, 0, 0},
      {{"x-mod=-rwxrwxrw"}, 80, 0, 0},
      {{"x-other=1"}, 80, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<char *> exts;
    for (const char *e : c.exts) exts.push_back(const_cast<char *>(e));
    exts.push_back(nullptr);
    std::uint32_t perms = 0;
    int crit = 0;
    EXPECT_EQ(get_url_perms(exts.data(), &perms, &crit), c.rc) << c.exts.back();
    if (c.rc != 0) continue;
    EXPECT_EQ(perms, c.perms) << c.exts.back();
    EXPECT_EQ(crit, c.crit) << c.exts.back();
  }
}

class ListenerAddresses : public DaemonTest {};

TEST_F(ListenerAddresses, LocalPathOf107CharactersFitsAnd108DoNot) {
  sockaddr **list = nullptr;
  const std::string fits(107, 'p');
  ASSERT_EQ(vds_get_listener_addresses(fits.c_str(), 0, &list), 0);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(list[0]->sa_family, AF_LOCAL);
  EXPECT_EQ(std::string(reinterpret_cast<sockaddr_un *>(list[0])->sun_path), fits);
  vds_free_listener_addresses(list);
  const std::string too_long(108, 'p');
  EXPECT_EQ(vds_get_listener_addresses(too_long.c_str(), 0, &list), -1);
}

// What lies at a local socket's path before it is bound.
struct PathCase {
  const char *name;
  const char *before;  // "none", "socket", "file", "directory"
  int rc;
};

class LocalListener : public Listeners, public ::testing::WithParamInterface<PathCase> {
 protected:
  vds_test::TempDir dir_;
};

TEST_P(LocalListener, OnlyASocketAtThePathIsReplaced) {
  const std::string path = dir_ / "ldapi";
  const std::string before = GetParam().before;
  if (before == "socket") {
    const int fd = socket(AF_LOCAL, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_LOCAL;
    std::strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    close(fd);
  } else if (before == "file") {
    std::ofstream(path) << "keep me\n";
  } else if (before == "directory") {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  ASSERT_EQ(Open(LdapiUrl(path)), GetParam().rc);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  if (GetParam().rc == 0) {
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(Names(), std::vector<std::string>{"PATH=" + path});
  } else if (before == "file") {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "keep me");
  } else {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LocalListener,
                         ::testing::Values(PathCase{"nothing", "none", 0},
                                           PathCase{"stale_socket", "socket", 0},
                                           PathCase{"regular_file", "file", -1},
                                           PathCase{"directory", "directory", -1}),
                         ByName());

class LocalListenerPerms : public LocalListener {};

TEST_F(LocalListenerPerms, SocketGetsTheListenerPermissions) {
  const struct {
    const char *ext;
    mode_t mode;
  } cases[] = {{"", 0707}, {"x-mod=0600", 0600}, {"x-mod=-rw-rw-rw-", 0666}, {"x-mod=777", 0777}};
  for (const auto &c : cases) {
    const std::string path = dir_ / ("s" + std::to_string(c.mode));
    ASSERT_EQ(Open(LdapiUrl(path, c.ext)), 0) << c.ext;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.ext;
    EXPECT_EQ(vdsd_get_listeners()[0]->ls_perms, c.mode);
    close_listeners(0);
    destroy_listeners();
    vdsd_daemon_destroy();
    // Closing removes the socket file.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace daemon_test
