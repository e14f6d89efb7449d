// The per-user internet settings through WinINet, which reads them as the system's proxy
// settings page writes them (ProxyEnable, ProxyServer, ProxyOverride, AutoConfigURL).
#include <windows.h>
#include <wininet.h>

#include "platform/curl/system_proxy.h"
#include "platform/curl/system_proxy_script.h"

namespace lum::platform::curl {

namespace {

struct ConnectionSettings {
  DWORD Flags = 0;
  SystemProxySettings Proxy;
};

std::optional<ConnectionSettings> readConnectionSettings() {
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.dwOptionCount = 4;
  list.pOptions = options;
  DWORD size = sizeof list;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return std::nullopt;
  }
  ConnectionSettings settings;
  settings.Flags = options[0].Value.dwValue;
  settings.Proxy.Server = takeSystemText(options[1].Value.pszValue);
  settings.Proxy.Bypass = takeSystemText(options[2].Value.pszValue);
  settings.Proxy.AutoConfigURL = takeSystemText(options[3].Value.pszValue);
  return settings;
}

}  // namespace

std::optional<std::string> systemProxy(std::string_view url) {
  std::optional<ConnectionSettings> settings = readConnectionSettings();
  if (!settings) return std::nullopt;
  // The order Windows asks in: the script first, then the proxy set by hand.
  if ((settings->Flags & PROXY_TYPE_AUTO_PROXY_URL) != 0 && !settings->Proxy.AutoConfigURL.empty()) {
    if (std::optional<std::string> scripted = proxyFromScript(settings->Proxy.AutoConfigURL, url)) {
      return scripted;
    }
  }
  if ((settings->Flags & PROXY_TYPE_PROXY) != 0 && !settings->Proxy.Server.empty()) {
    return proxyFromSystemSettings(settings->Proxy, url);
  }
  return std::nullopt;
}

}  // namespace lum::platform::curl
