// The launcher's client over the real transport: the redirect policy, nginx over HTTP/2
// with gzip, the process-wide factory, and the test configuration's settings from the
// environment.
#include <gtest/gtest.h>

#include "launcher/net/fetch.h"
#include "launcher/net/http_client.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::test {
namespace {

// The tests run launcher clients, made by makeHTTPClient or by the process-wide factory, against
// local TLS servers set up with the fixture's TestCA. A server has to exist before its client,
// because the client is given the server's URL, and the client needs the authority's file or the
// handshake is refused. httpGet hands back a response whose header can be inspected, while
// fetchBytes and downloadToFile consume the body. The factory and the environment are shared by
// the whole process, so a test that changes the factory puts it back before it ends.
class ClientTest : public NetTest {
 protected:
  TestCA ca;
};

TEST_F(ClientTest, RedirectPolicy) {
  FaultServer fault(ca);
  UpdateServerClient client =
      makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
  struct Case {
    std::string target;
    std::string error;  // empty: succeeds
    // Requests the server saw afterwards.
    std::vector<std::pair<std::string, int>> seen;
  } cases[] = {
      {"chain/9?tag=a", "", {{"/chain/9?tag=a", 1}, {"/chain/0?tag=a", 1}}},
      // The tenth request answers with a redirect once more: refused, not followed.
      {"chain/10?tag=b", "zu viele HTTPS-Weiterleitungen",
       {{"/chain/10?tag=b", 1}, {"/chain/1?tag=b", 1}, {"/chain/0?tag=b", 0}}},
      {"to-http?n=7", "HTTPS-Weiterleitung auf unverschluesseltes Protokoll abgelehnt",
       {{"/to-http?n=7", 1}, {"/bytes?n=7", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = httpGet(client, fault.url(c.target), launcherContext());
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ((*response)->statusCode(), 200);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text(), c.error);
    }
    for (const auto& [target, count] : c.seen) EXPECT_EQ(fault.requestCount(target), count) << target;
  }
}

TEST_F(ClientTest, NginxOverHTTP2WithGzipGivesTheExactBytes) {
  TempDir root;
  std::string manifest = "{\"format\": 1, \"resources\": [";
  for (int i = 0; i < 2000; ++i) {
    manifest += (i ? "," : "") + std::string("{\"path\": \"data/file") + std::to_string(i) +
                ".bin\", \"size\": " + std::to_string(i * 37) + "}";
  }
  manifest += "]}\n";
  writeFile(root / "manifest.json", manifest);
  NginxServer nginx(ca, root.path());
  UpdateServerClient client =
      makeHTTPClient({.BaseURL = nginx.baseURL(), .ExtraCAFile = ca.caFile()});

  auto response = httpGet(client, nginx.url("manifest.json"), launcherContext());
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ((*response)->protocolVersion(), "2");
  EXPECT_EQ((*response)->header("content-encoding"), "gzip");
  response->reset();

  auto bytes = fetchBytes(client, nginx.url("manifest.json"), 33'554'432);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_TRUE(*bytes == manifest);
  // Sizes and hashes apply to the decoded body.
  TempDir out;
  ManifestFile entry = entryFor("manifest.json", manifest);
  ASSERT_TRUE(downloadToFile(client, platform::realFileSystem(), out / "m.json", entry));
  EXPECT_TRUE(readFile(out / "m.json") == manifest);
  EXPECT_NE(nginx.accessLog().find("HTTP/2.0"), std::string::npos) << nginx.accessLog();
}

TEST_F(ClientTest, FactoryIsAStoredOperationTestsReplace) {
  UpdateServerClientFactory previous = setUpdateServerClientFactory([] {
    UpdateServerClient c;
    c.BaseURL = "https://replaced.invalid/lumenfall/";
    return c;
  });
  EXPECT_EQ(obtainUpdateServerClient().BaseURL, "https://replaced.invalid/lumenfall/");
  setUpdateServerClientFactory(previous);
  // Put back, the factory makes real clients again.
  UpdateServerClient fresh = obtainUpdateServerClient();
  EXPECT_TRUE(fresh.Transport);
  EXPECT_NE(fresh.BaseURL, "https://replaced.invalid/lumenfall/");
}

TEST_F(ClientTest, TestConfigurationTakesServerAndAuthorityFromTheEnvironment) {
  TempDir root;
  writeFile(root / "Lumenfall.exe", "game program");
  NginxServer nginx(ca, root.path());
  ScopedEnv env;
  env.set("LUM_TEST_BASE_URL", nginx.baseURL()).set("LUM_TEST_CA_FILE", ca.caFile());

  UpdateServerClient client = obtainUpdateServerClient();
  EXPECT_EQ(client.BaseURL, nginx.baseURL());
  TempDir out;
  auto done = downloadToFile(client, platform::realFileSystem(), out / "Lumenfall.exe",
                             entryFor("Lumenfall.exe", "game program", ""));
  ASSERT_TRUE(done) << done.error().text();

  // Without the extra authority the same server is refused. Schannel under Wine, without
  // an authority file, accepts a stranger's certificate at times: only a real Windows
  // machine shows this refusal.
  if (kWindows) return;
  env.set("LUM_TEST_CA_FILE", std::nullopt);
  auto refused = httpGet(obtainUpdateServerClient(), nginx.url("Lumenfall.exe"), launcherContext());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos);
}

}  // namespace
}  // namespace lum::test
