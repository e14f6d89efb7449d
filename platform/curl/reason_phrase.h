// The standard reason phrases of HTTP status codes, for protocols that carry none.
#pragma once

#include <string_view>

namespace lum::platform::curl {

// "Not Found" for 404; empty for a code without a registered phrase.
std::string_view reasonPhrase(long code);

}  // namespace lum::platform::curl
