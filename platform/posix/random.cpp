/*
 * Fills the whole span from the Linux getrandom call, looping because one call may deliver fewer
 * bytes than asked.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors.h"

namespace lum::platform {

Result<void> cryptoRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so done still stands.
      if (errno == EINTR) continue;
      return std::unexpected(systemError("getrandom", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace lum::platform
