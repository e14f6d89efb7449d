#include "launcher/app/game_start.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/base/digest.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"

namespace lum {

namespace {

using namespace std::chrono_literals;


// What the watcher owns from the start until the game has ended.
struct StartedGame {
  std::unique_ptr<platform::SharedBlock> Block;
  std::unique_ptr<platform::Process> Process;
};

// Hands the started game (or the news that there is none) from the main thread to a
// watcher that was started before the game.
class WatcherHandoff {
 public:
  void give(std::optional<StartedGame> game) {
    {
      std::lock_guard lock(mu_);
      game_ = std::move(game);
      given_ = true;
    }
    ready_.notify_one();
  }

  std::optional<StartedGame> take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return given_; });
    return std::move(game_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  bool given_ = false;                // guarded by mu_
  std::optional<StartedGame> game_;   // guarded by mu_
};

void watchGame(StartedGame game) {
  for (int look = 0; look < AcknowledgementLooks; ++look) {
    if (game.Block->load(start_block::GameAck) != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  gameStartPending.store(0);
  if (game.Block->load(start_block::GameAck) != 0) {
    postWindowMessage(WindowMessage::GameStarted, 0);
  }

  // However long the game runs: a blocking wait, no polling. Should the wait itself fail,
  // the game may still run, and an update must not start under it: try again.
  while (!game.Process->wait()) std::this_thread::sleep_for(1s);

  gameRunning.store(0);
  checkAfterGame.store(1);
  postWindowMessage(WindowMessage::GameEnded, 0);
  // Leaving releases the block (its name is removed) and the process handle.
}

void watcherMain(std::shared_ptr<WatcherHandoff> handoff) {
  if (std::optional<StartedGame> game = handoff->take()) watchGame(std::move(*game));
}

// Steps of the start after gameRunning was taken; false when no game was started.
bool startGame(bool offline, const GameStartServices& services) {
  std::array<uint8_t, 16> random{};
  if (!services.Random(std::as_writable_bytes(std::span(random)))) return false;

  platform::ProcessId self = platform::currentProcessId();
  Result<std::unique_ptr<platform::SharedBlock>> block =
      services.CreateBlock(startBlockLocalName(self, random));
  if (!block) {
    updateState(fail(block.error()));
    return false;
  }
  (*block)->store(start_block::Magic, start_block::MagicValue);
  (*block)->store(start_block::LauncherPid, self);

  // The watcher exists before the game does: a game that nobody could watch would keep
  // gameRunning set, and with it every check refused, until the launcher ends.
  auto handoff = std::make_shared<WatcherHandoff>();
  try {
    std::thread(watcherMain, handoff).detach();
  } catch (const std::system_error& e) {
    block->reset();
    updateState(fail(errorf("Spielüberwachung nicht gestartet: {}", e.what())));
    return false;
  }

  platform::ProcessStart start;
  start.Program = joinPath(services.InstallationFolder, kGameProgramName);
  start.Arguments = {"--lum-start", (*block)->name()};
  if (offline) start.Arguments.push_back("--offline");
  start.WorkingFolder = services.InstallationFolder;
  Result<std::unique_ptr<platform::Process>> game = services.StartProcess(start);
  if (!game) {
    handoff->give(std::nullopt);
    block->reset();
    updateState(fail(game.error()));
    return false;
  }
  (*block)->store(start_block::GamePid, (*game)->id());

  if (services.StopMusic) services.StopMusic();
  musicEnabled = false;  // the music stays off when the launcher comes back

  gameStartPending.store(1);
  handoff->give(StartedGame{std::move(*block), std::move(*game)});
  return true;
}

}  // namespace

GameStartServices gameStartServices(std::string installationFolder) {
  GameStartServices s;
  s.Files = &platform::realFileSystem();
  s.InstallationFolder = std::move(installationFolder);
  s.Random = platform::cryptoRandom;
  s.CreateBlock = platform::createSharedBlock;
  s.StartProcess = platform::startProcess;
  return s;
}

bool localPlayable(platform::FileSystem& files, const std::string& installationFolder) {
  Result<platform::FileStatus> game =
      files.statNoFollow(joinPath(installationFolder, kGameProgramName));
  if (!game || game->Type != platform::FileType::Regular) return false;
  return files.statNoFollow(joinPath(installationFolder, kRFCatalogName)).has_value() ||
         files.statNoFollow(joinPath(installationFolder, kSingleArchiveName)).has_value();
}

std::string startBlockLocalName(platform::ProcessId launcherPid,
                                std::span<const uint8_t, 16> random) {
  return fmt::format("Lumenfall.Start.{}.{}", launcherPid, hexLower(random));
}

void launchGame(bool offline, const GameStartServices& services) {
  if (!localPlayable(*services.Files, services.InstallationFolder)) return;
  UIState state = snapshot();
  if (state.Running && state.Phase >= phase::Transferring) return;
  uint32_t idle = 0;
  if (!gameRunning.compare_exchange_strong(idle, 1)) return;
  if (!startGame(offline, services)) gameRunning.store(0);
}

}  // namespace lum
