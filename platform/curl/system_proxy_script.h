// An automatic proxy configuration script (a PAC file), run by the system's WinHTTP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lum::platform::curl {

// The proxy URL the script at `scriptURL` names for `url` ("" for a direct connection),
// or nothing when the script cannot be fetched or run.
std::optional<std::string> proxyFromScript(const std::string& scriptURL, std::string_view url);

// A text the system allocated for us (GlobalAlloc) as UTF-8, freed; "" for none.
std::string takeSystemText(wchar_t* text);

}  // namespace lum::platform::curl
