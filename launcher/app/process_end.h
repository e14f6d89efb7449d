// The end of a program whose detached workers may still be running (the check's worker
// ending its thread, a completion or clean-up worker of the self-update): static objects
// must not be destroyed under them, so the process ends without running destructors.
// Main thread, once, as the last step of main(); never returns.
#pragma once

#include <cstdio>

#include "platform/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace lum {

[[noreturn]] inline void endProcessNow(int code) {
  // Nothing of ours needs the destructors: every file that matters was flushed and
  // closed by its owner; only the standard streams may still hold output.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check the sanitizer runs at exit; run it here, while the
  // workers' memory is still reachable from their threads.
  __lsan_do_leak_check();
#endif
  platform::endCurrentProcess(code);
}

}  // namespace lum
