// The platform's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>

#include "errors/result.h"

namespace lum::platform {

// Fills `out` with bytes from the cryptographic random source.
Result<void> cryptoRandom(std::span<std::byte> out);

}  // namespace lum::platform
