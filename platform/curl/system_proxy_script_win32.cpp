#include <windows.h>
#include <winhttp.h>

#include "platform/curl/system_proxy.h"
#include "platform/curl/system_proxy_script.h"
#include "platform/win32/wide.h"

namespace lum::platform::curl {

namespace {

// One session for the process: WinHTTP keeps the fetched script there.
HINTERNET scriptSession() {
  static HINTERNET session = [] {
    HINTERNET s = WinHttpOpen(L"LUM", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // A script server that does not answer must not hold the update for long.
    if (s != nullptr) WinHttpSetTimeouts(s, 5000, 5000, 5000, 5000);
    return s;
  }();
  return session;
}

}  // namespace

std::string takeSystemText(wchar_t* text) {
  if (text == nullptr) return {};
  // A setting without an exact UTF-8 spelling names no proxy of ours.
  std::string out = win32::narrow(text).value_or(std::string());
  GlobalFree(text);
  return out;
}

std::optional<std::string> proxyFromScript(const std::string& scriptURL, std::string_view url) {
  HINTERNET session = scriptSession();
  if (session == nullptr) return std::nullopt;
  Result<std::wstring> wideScript = win32::widen(scriptURL);
  Result<std::wstring> wideURL = win32::widen(url);
  if (!wideScript || !wideURL) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = wideScript->c_str();
  WINHTTP_PROXY_INFO info = {};
  if (!WinHttpGetProxyForUrl(session, wideURL->c_str(), &options, &info)) return std::nullopt;
  SystemProxySettings named;
  named.Server = takeSystemText(info.lpszProxy);
  // The script has decided about this host already, loopback included.
  named.Bypass = takeSystemText(info.lpszProxyBypass) + ";<-loopback>";
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  return proxyFromSystemSettings(named, url);
}

}  // namespace lum::platform::curl
