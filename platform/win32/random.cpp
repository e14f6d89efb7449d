/*
 * Fills a buffer with random bytes from the system's preferred BCrypt generator, piece by piece;
 * an empty buffer succeeds without a call.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

#include "platform/errors.h"

namespace lum::platform {

Result<void> cryptoRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    // BCryptGenRandom takes its length as a ULONG, so requests are capped at 1 GiB: 2.5 GiB takes
    // three.
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), n,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return std::unexpected(systemError("BCryptGenRandom", "",
                                         static_cast<int>(RtlNtStatusToDosError(status))));
    }
    done += n;
  }
  return ok();
}

}  // namespace lum::platform
