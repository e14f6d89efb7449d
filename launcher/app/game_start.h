// Starting the game: recognising a playable installation, starting "Lumenfall.exe" with
// its one-time start token, and watching the game until it has ended.
//
// The start token is a 64-byte shared block (sixteen little-endian 32-bit words) whose
// name the game receives as "--lum-start NAME"; the game opens it, checks Magic and
// LauncherPid and sets GameAck. On that acknowledgement the window is told to hide
// (WindowMessage::GameStarted); when the game has ended it is told to come back
// (WindowMessage::GameEnded) and an automatic check is owed (checkAfterGame).
//
// Threads: localPlayable and launchGame run on the main thread. Each started game gets a
// watcher thread of its own that alone touches the block after the start and talks to the
// window only by posting. Failures never come back to the caller: a failed start is
// recorded in the status model through fail, or (no playable installation, work in
// progress, a game already running, no random bytes) simply changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "errors/result.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/shared_block.h"

namespace lum {

// The words of the start block.
namespace start_block {
inline constexpr size_t Magic = 0;        // MagicValue, written before the game starts
inline constexpr size_t LauncherPid = 1;  // the launcher's process id, before the start
inline constexpr size_t GamePid = 2;      // the game's process id, right after the start
inline constexpr size_t GameAck = 3;      // non-zero once the game has taken over
inline constexpr uint32_t MagicValue = 0x4C554D31;  // "1MUL" in memory, "LUM1" read big-endian
}  // namespace start_block

// How many 20 ms looks the watcher takes for the acknowledgement (at most 5 seconds).
inline constexpr int AcknowledgementLooks = 250;

// What the game start reaches outside itself. gameStartServices gives the real platform;
// tests replace single operations to provoke failures that cannot be made for real.
struct GameStartServices {
  platform::FileSystem* Files = nullptr;
  std::string InstallationFolder;
  // Stops all sound of the process. Absent while this build has no music.
  std::function<void()> StopMusic;
  std::function<Result<void>(std::span<std::byte>)> Random;
  std::function<Result<std::unique_ptr<platform::SharedBlock>>(const std::string& localName)>
      CreateBlock;
  std::function<Result<std::unique_ptr<platform::Process>>(const platform::ProcessStart&)>
      StartProcess;
};

// The real platform's services for the installation folder `installationFolder`.
GameStartServices gameStartServices(std::string installationFolder);

// True when "Lumenfall.exe" in `installationFolder` is a regular file (a link is not) and
// "Lumenfall.RFI" or "Lumenfall.RES" exists there as anything at all.
bool localPlayable(platform::FileSystem& files, const std::string& installationFolder);

// The local part of a start block's name: "Lumenfall.Start.<pid>.<32 lower-case hex digits>".
std::string startBlockLocalName(platform::ProcessId launcherPid,
                                std::span<const uint8_t, 16> random);

// Starts the game if possible ("--offline" added when `offline`) and returns at once.
// Main thread only.
void launchGame(bool offline, const GameStartServices& services);

}  // namespace lum
