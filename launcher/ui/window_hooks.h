// What the window reaches outside itself: the status model, the operations the action
// button, the menu and the links start, the game start, the self-update's activation step,
// worker threads for the close waiters and the message post. The launcher fills this in
// from the subsystems it has (launcher/app/main.cpp); tests put in recorders.
//
// An operation left empty is a step this build does not take: the button or message that
// would start it does nothing (never a stand-in that pretends to succeed).
//
// Threads: the operations are called on the main thread, except StartWorker's work and
// Post, which run on the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"

namespace lum::ui {

struct WindowHooks {
  std::function<UIState()> Snapshot = lum::snapshot;
  // Starts an update check (installing when true); refused by the driver while one runs.
  std::function<void(bool installRequested)> BeginLauncherCheck;
  // Remembers `channel` as the installation's release channel and checks it (an automatic
  // check); chosen in the game-version selector.
  std::function<void(const std::string& channel)> ChooseChannel;
  // The automatic check owed after the game, once nothing prevents it.
  std::function<void()> LauncherCheckAfterGame;
  // Starts the launcher's self-update download.
  std::function<void()> BeginSelfUpdate;
  // Starts the game (online, or offline when true).
  std::function<void(bool offline)> LaunchGame;
  std::function<void()> CancelLauncherWork;
  // The speed limit in force (bytes per second, 0 for none), and the switch to the next of
  // the menu's limits; the menu offers a limit only with both.
  std::function<uint64_t()> RateLimit;
  std::function<void()> SwitchRateLimit;
  // Holds the running download (true) or lets it go on (false).
  std::function<void(bool paused)> PauseDownloads;
  // A playable installation is present ("Offline spielen" is shown only then).
  std::function<bool()> LocalPlayable;
  // One attempt of the self-update's activation step; true when no further one is wanted.
  std::function<bool()> FinishLauncherUpdateActivation;
  // Runs `work` on a new thread that nobody waits for (the close waiters).
  std::function<void(std::function<void()> work)> StartWorker;
  // Posts a message to the window; any thread.
  std::function<void(WindowMessage, uint64_t wParam)> Post = postWindowMessage;
};

// StartWorker over a detached std::thread; a thread that cannot be started runs the work
// here instead, so a close is never lost.
void startDetachedWorker(std::function<void()> work);

}  // namespace lum::ui
