// The proxy the user set in the system's settings (on Windows the per-user internet
// settings), and how it applies to one URL. The rules are plain text handling and are
// built everywhere; only the reading of the settings is Windows'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lum::platform::curl {

struct SystemProxySettings {
  // "host:port" for every scheme, or "http=host:port;https=host:port;socks=host:port".
  std::string Server;
  // Hosts reached directly, separated by ";": wildcards ("*.example.com", "10.*"),
  // "<local>" (a name without a dot), "<-loopback>" (no longer pass loopback addresses
  // around the proxy, which happens otherwise).
  std::string Bypass;
  // An automatic configuration script, asked first where it is set.
  std::string AutoConfigURL;
};

// The proxy URL for `url` under a manual `Server` and `Bypass` ("" for a direct connection).
std::string proxyFromSystemSettings(const SystemProxySettings& settings, std::string_view url);

// The system's proxy for `url`, or nothing where the system sets none (and on Linux,
// whose desktops keep theirs in the environment).
std::optional<std::string> systemProxy(std::string_view url);

}  // namespace lum::platform::curl
