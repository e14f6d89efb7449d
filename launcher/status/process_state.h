// Process-wide state shared between the main thread and the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lum {

// 32-bit flags (0 or 1), read and written atomically from any thread.
// A game started by the launcher runs; set with compare-and-swap by the game start.
inline std::atomic<uint32_t> gameRunning{0};
// The started game's acknowledgement is awaited.
inline std::atomic<uint32_t> gameStartPending{0};
// An automatic check is owed once the game has ended.
inline std::atomic<uint32_t> checkAfterGame{0};
// The window is closing; set once.
inline std::atomic<uint32_t> launcherClosing{0};

// The music switch. Main thread only.
inline bool musicEnabled = true;

// The installation folder: the absolute folder of the running launcher executable. Set
// once at the start of the normal mode, before any worker starts; read-only afterwards.
void setInstallationFolder(std::string folder);
const std::string& installationFolder();

}  // namespace lum
