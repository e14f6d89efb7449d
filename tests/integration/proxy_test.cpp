// Proxies from the environment, through a real tinyproxy: the variable of the URL's scheme
// in either letter case is honoured, and NO_PROXY (or no_proxy) sends a host around it.
// On Windows also the proxy of the user's internet settings, where the environment names
// none.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "launcher/net/fetch.h"
#include "platform/curl/system_proxy.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_ca.h"
#include "tests/support/tinyproxy_server.h"

namespace lum::test {
namespace {

// Resumes the search one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The tests share one way of telling the route a request took: they read the proxy's own log
// instead of asking the client. The servers belong to the fixture, so each test starts its own.
class ProxyTest : public NetTest {
 protected:
  // Both spellings of each name are cleared, so that a proxy configured on the machine running the
  // tests cannot decide a case. Call it before setting a case's own variables; afterwards it would
  // wipe them.
  static void clearProxyVariables(ScopedEnv& env) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                             "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.set(name, std::nullopt);
    }
  }

  // Fetches 32 bytes of `seed` over https or plain http, checks them, and tells whether
  // the proxy relayed the request.
  bool fetchedThroughProxy(bool https, unsigned seed) {
    // A client of its own: a connection kept from the case before would be reused.
    UpdateServerClient client =
        makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
    // The seed goes into the URL as well as into the expected bytes. For plain http the log is
    // searched as a whole, so two cases with one seed would share a URL, and a line left by the
    // first would count for the second.
    const std::string target = "bytes?n=32&seed=" + std::to_string(seed);
    const std::string url = https ? fault.url(target) : fault.plainURL(target);
    const std::string tunnel =
        "CONNECT " + loopbackHost() + ":" + std::to_string(fault.httpsPort());
    // A CONNECT line holds only host and port, the same for every https case, so finding one
    // proves nothing. The count from before the fetch is the mark that a new tunnel has to exceed.
    size_t tunnelsBefore = occurrences(proxy.log(), tunnel);
    auto body = fetchBytes(client, url, 1000);
    EXPECT_TRUE(body) << body.error().text();
    // Leaves before `*body` is read, as a failed result holds no bytes. The failure is already
    // recorded, and the caller sees "not proxied".
    if (!body) return false;
    EXPECT_TRUE(*body == patternBytes(32, seed));
    const std::string log = proxy.log();
    // With https the proxy sees just the request for a tunnel, as the path travels encrypted
    // inside it. With plain http the client sends the proxy a request line with the full URL,
    // which a request sent directly to the server does not carry.
    return https ? occurrences(log, tunnel) > tunnelsBefore
                 : log.find("GET " + url) != std::string::npos;
  }

  // The order of these members matters: `fault` is built from `ca`, and members are constructed in
  // the order they are declared.
  TestCA ca;
  FaultServer fault{ca};
  TinyProxy proxy;
};

TEST_F(ProxyTest, EnvironmentDecidesWhetherTheProxyIsUsed) {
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
  // The index doubles as the seed, which gives every row a URL and a body of its own.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the variables of one row are not carried in the same
    // object to the next.
    ScopedEnv env;
    clearProxyVariables(env);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(fetchedThroughProxy(c.https, static_cast<unsigned>(i)), c.proxied) << proxy.log();
  }
}

TEST_F(ProxyTest, ProxyThatCannotBeReachedFailsTheRequest) {
  // Proves the variable is read even without the proxy's log: nothing listens there.
  ScopedEnv env;
  clearProxyVariables(env);
  env.set("HTTPS_PROXY", "http://" + loopbackHost() + ":" + std::to_string(freeLoopbackPort()));
  UpdateServerClient client =
      makeHTTPClient({.BaseURL = fault.url(""), .ExtraCAFile = ca.caFile()});
  // The server itself is up and could answer a direct request, so a failure here can only come
  // from the attempt to use the proxy.
  auto response = httpGet(client, fault.url("bytes?n=1"), launcherContext());
  ASSERT_FALSE(response);
  // Rules out a silent fallback: a client that gave up on the proxy and went straight to the
  // server would have left a request here.
  EXPECT_EQ(fault.requestCount("/bytes?n=1"), 0);
}

// Needs no server or registry: the settings go in as plain strings and the proxy comes out as a
// string, empty for a direct connection.
TEST(SystemProxySettings, ServerAndBypassDecideTheProxyOfAURL) {
  using platform::curl::proxyFromSystemSettings;
  struct Case {
    std::string server, bypass, url, proxy;
  } cases[] = {
      {"proxy:3128", "", "https://cdn.example.com/x", "http://proxy:3128"},
      {"proxy:3128", "", "http://cdn.example.com/x", "http://proxy:3128"},
      {"http=h1:1;https=h2:2", "", "https://cdn.example.com/x", "http://h2:2"},
      {"http=h1:1;https=h2:2", "", "http://cdn.example.com/x", "http://h1:1"},
      {"HTTP=h1:1 HTTPS=h2:2", "", "https://cdn.example.com/x", "http://h2:2"},
      {"http=h1:1", "", "https://cdn.example.com/x", ""},
      {"ftp=f:21;socks=s:1080", "", "https://cdn.example.com/x", "socks4://s:1080"},
      {"https=https://h2:443", "", "https://cdn.example.com/x", "https://h2:443"},
      {"proxy:3128", "*.example.com", "https://CDN.Example.com/x", ""},
      {"proxy:3128", "*.example.com", "https://example.org/x", "http://proxy:3128"},
      {"proxy:3128", "10.*;<local>", "https://10.1.2.3/x", ""},
      {"proxy:3128", "<local>", "https://intranet/x", ""},
      {"proxy:3128", "<local>", "https://intranet.corp/x", "http://proxy:3128"},
      {"proxy:3128", "cdn.example.com:8443", "https://cdn.example.com:8443/x", ""},
      {"proxy:3128", "cdn.example.com:8443", "https://cdn.example.com/x", "http://proxy:3128"},
      {"proxy:3128", "http://cdn.example.com", "https://cdn.example.com/x", "http://proxy:3128"},
      {"proxy:3128", "", "https://user@localhost:1/x", ""},
      {"proxy:3128", "", "https://127.0.0.1:1/x", ""},
      {"proxy:3128", "", "https://[::1]:1/x", ""},
      {"proxy:3128", "<-loopback>", "https://localhost:1/x", "http://proxy:3128"},
      {"", "", "https://cdn.example.com/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " | " + c.bypass + " | " + c.url);
    EXPECT_EQ(proxyFromSystemSettings({.Server = c.server, .Bypass = c.bypass, .AutoConfigURL = ""}, c.url),
              c.proxy);
  }
}

#ifdef _WIN32
// The user's internet settings for this process alone: HKEY_CURRENT_USER stands for a
// key of the test's own, so that other tests in the same Wine prefix see nothing of it.
class ScopedInternetSettings {
 public:
  ScopedInternetSettings() {
    // The process id keeps test processes running side by side apart: process 1234 works under
    // "user 1234".
    name_ = L"Software\\LUM tests\\user " + std::to_wstring(GetCurrentProcessId());
    RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &root_, nullptr);
    // From here on, what this process opens under HKEY_CURRENT_USER lands below `root_`. The key
    // has to be created before this call, while the name still means the real user key.
    RegOverridePredefKey(HKEY_CURRENT_USER, root_);
  }
  ~ScopedInternetSettings() {
    // The override has to go first. While it is in force, the delete below would look for `name_`
    // inside the test's own key and leave the real one behind.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root_);
    RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
  }
  // Writes through the redirected HKEY_CURRENT_USER, where the path does not exist at first;
  // RegCreateKeyExW makes it, or opens it if it is there.
  void set(bool enabled, const std::string& server, const std::string& bypass) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // A REG_DWORD value is four bytes long, so the bool is widened before its address is handed
    // over.
    DWORD enable = enabled ? 1 : 0;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                   sizeof enable);
    setText(key, L"ProxyServer", server);
    setText(key, L"ProxyOverride", bypass);
    RegCloseKey(key);
  }

 private:
  static void setText(HKEY key, const wchar_t* name, const std::string& value) {
    // Widens byte by byte, which is right for ASCII only; the addresses and bypass lists written
    // here are ASCII.
    std::wstring wide(value.begin(), value.end());
    // The size is in bytes and includes the terminating null: "ab" gives (2 + 1) * 2 = 6 with the
    // two-byte wchar_t of Windows.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring name_;
  HKEY root_ = nullptr;
};
#endif

// A list by scheme ("http=...;https=...") is left out: Wine's WinINet hands back only its
// http entry (the table above holds the rule).
TEST_F(ProxyTest, TheUsersInternetSettingsNameTheProxyWhereTheEnvironmentNamesNone) {
#ifndef _WIN32
  GTEST_SKIP() << "the internet settings in the registry are Windows'";
#else
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  // Rows that must not use the configured proxy name this dead address. If it were used after all,
  // the fetch itself would fail, not just the look into the log.
  const std::string nobody = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  // The test server is on loopback, which goes around a system proxy by default. The rows
  // therefore carry "<-loopback>", except the one that shows this default.
  struct Case {
    std::string name;
    bool enabled;
    std::string server, bypass, environment;
    bool proxied;
  } cases[] = {
      {"the set proxy", true, proxyAddress, "<-loopback>", "", true},
      {"switched off", false, nobody, "<-loopback>", "", false},
      {"loopback goes around it", true, nobody, "", "", false},
      {"listed host goes around it", true, nobody, "<-loopback>;" + loopbackHost(), "", false},
      {"the environment wins", true, nobody, "<-loopback>", proxy.url(), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    clearProxyVariables(env);
    if (!c.environment.empty()) env.set("HTTPS_PROXY", c.environment);
    // Has to be in place before the fetch, which makes a new client, and stay until it is done;
    // the destructor takes the redirection away at the end of the pass.
    ScopedInternetSettings settings;
    settings.set(c.enabled, c.server, c.bypass);
    EXPECT_EQ(fetchedThroughProxy(true, static_cast<unsigned>(i)), c.proxied) << proxy.log();
  }
#endif
}

}  // namespace
}  // namespace lum::test
