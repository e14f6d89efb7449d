/*
 * Holds one process-wide function pointer in an atomic; postWindowMessage loads it once, so the
 * pointer it tests is the one it calls even when another thread clears it.
 */
#include "launcher/status/window_messages.h"

#include <atomic>

namespace lum {

namespace {
std::atomic<WindowPoster> windowPoster{nullptr};
}  // namespace

void setWindowPoster(WindowPoster poster) { windowPoster.store(poster, std::memory_order_release); }

bool windowExists() { return windowPoster.load(std::memory_order_acquire) != nullptr; }

void postWindowMessage(WindowMessage message, uint64_t wParam) {
  if (WindowPoster post = windowPoster.load(std::memory_order_acquire)) post(message, wParam);
}

}  // namespace lum
