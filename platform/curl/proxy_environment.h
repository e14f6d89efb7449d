// Proxy settings from the process environment, read at each request: HTTPS_PROXY or
// https_proxy for https URLs, HTTP_PROXY or http_proxy for http URLs (the upper-case
// form first), and NO_PROXY or no_proxy for the hosts reached directly.
#pragma once

#include <string>
#include <string_view>

namespace lum::platform::curl {

struct ProxyChoice {
  std::string Proxy;    // empty: no proxy
  std::string NoProxy;  // comma-separated hosts that bypass it (libcurl's matching)
};

ProxyChoice proxyFromEnvironment(std::string_view url);

// The proxy for `url`: the environment's where it names one, otherwise the system's
// (the user's internet settings on Windows). NO_PROXY still sends a host around either.
ProxyChoice proxyFor(std::string_view url);

}  // namespace lum::platform::curl
