// Proxies from the environment, through a real tinyproxy: the variable of the URL's scheme
// in either letter case is honoured, and NO_PROXY (or no_proxy) sends a host around it.
#include <gtest/gtest.h>

#include "launcher/net/fetch.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_ca.h"
#include "tests/support/tinyproxy_server.h"

namespace lum::test {
namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProxyTest : public NetTest {
 protected:
  TestCA ca;
  FaultServer fault{ca};
  TinyProxy proxy;
};

TEST_F(ProxyTest, EnvironmentDecidesWhetherTheProxyIsUsed) {
  const std::string tunnel = "CONNECT " + loopbackHost() + ":" + std::to_string(fault.httpsPort());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool https;
    bool proxied;
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true, true},
      {"https_proxy", {{"https_proxy", proxy.url()}}, true, true},
      {"NO_PROXY", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", loopbackHost()}}, true, false},
      {"no_proxy", {{"https_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, true, false},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", proxy.url()}}, false, true},
      {"http_proxy for http", {{"http_proxy", proxy.url()}}, false, true},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", proxy.url()}}, true, false},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy.url()}}, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.set(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) env.set(name, value);

    // A client of its own: a connection kept from the case before would be reused.
    UpdateServerClient client =
        makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
    const std::string target = "bytes?n=32&seed=" + std::to_string(i);
    const std::string url = c.https ? fault.url(target) : fault.plainURL(target);
    size_t tunnelsBefore = occurrences(proxy.log(), tunnel);
    auto body = fetchBytes(client, url, 1000);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_TRUE(*body == patternBytes(32, static_cast<unsigned>(i)));

    const std::string log = proxy.log();
    bool relayed = c.https ? occurrences(log, tunnel) > tunnelsBefore
                           : log.find("GET " + url) != std::string::npos;
    EXPECT_EQ(relayed, c.proxied) << log;
  }
}

TEST_F(ProxyTest, ProxyThatCannotBeReachedFailsTheRequest) {
  // Proves the variable is read even without the proxy's log: nothing listens there.
  ScopedEnv env;
  env.set("NO_PROXY", std::nullopt).set("no_proxy", std::nullopt);
  env.set("HTTPS_PROXY", "http://" + loopbackHost() + ":" + std::to_string(freeLoopbackPort()));
  UpdateServerClient client =
      makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
  auto response = httpGet(client, fault.url("bytes?n=1"), launcherContext());
  ASSERT_FALSE(response);
  EXPECT_EQ(fault.requestCount("/bytes?n=1"), 0);
}

}  // namespace
}  // namespace lum::test
