/*
 * Picks the proxy for a URL by its scheme, trying environment variables first and the system's
 * setting only when they give nothing.
 */
#include "platform/curl/proxy_environment.h"

#include "platform/curl/system_proxy.h"

#include <cstdlib>
#include <initializer_list>

namespace lum::platform::curl {

namespace {

std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the next name is tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Only `text` is folded, so `prefix` must be lower case: "HTTPS:" matches "https:", never the
// reverse.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

ProxyChoice proxyFromEnvironment(std::string_view url) {
  ProxyChoice choice;
  if (startsWithNoCase(url, "https:")) {
    choice.Proxy = firstSet({"HTTPS_PROXY", "https_proxy"});
  } else if (startsWithNoCase(url, "http:")) {
    choice.Proxy = firstSet({"HTTP_PROXY", "http_proxy"});
  }
  choice.NoProxy = firstSet({"NO_PROXY", "no_proxy"});
  return choice;
}

ProxyChoice proxyFor(std::string_view url) {
  ProxyChoice choice = proxyFromEnvironment(url);
  // Setting HTTPS_PROXY to an empty string therefore does not turn off the system proxy; NoProxy
  // is kept either way.
  if (choice.Proxy.empty()) {
    if (std::optional<std::string> system = systemProxy(url)) choice.Proxy = *system;
  }
  return choice;
}

}  // namespace lum::platform::curl
