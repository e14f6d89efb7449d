// The status model: the one UIState record of the process and its operations.
//
// Workers and the main thread change the record only through updateState; readers only
// look at copies taken by snapshot. The record's lock is held only while a change is
// applied or a copy is taken, never across a wait and never together with workLock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace lum {

using StatusClock = std::chrono::steady_clock;

// Stages of the running operation (UIState::Phase). Stages 1 and 2 count as checking,
// 3 and above as working.
namespace phase {
inline constexpr int64_t Preparing = 1;     // preparing or contacting the server
inline constexpr int64_t Comparing = 2;     // comparing the installation with the manifest
inline constexpr int64_t Transferring = 3;  // transferring or rebuilding data
inline constexpr int64_t Finished = 4;      // activating, or finished
inline constexpr int64_t Verifying = 5;     // verifying downloaded files
inline constexpr int64_t ActivatingSet = 6; // activating an archive set
}  // namespace phase

struct UIState {
  bool LauncherUpdate = false;
  bool GameUpdate = false;
  // (The record's lock `mu` stands here in the original layout; it lives beside the
  // process-wide record instead, so a copy carries none.)
  int64_t Phase = 0;
  std::string Status;
  std::string Detail;
  std::string CurrentFile;
  int64_t CurrentIndex = 0;
  int64_t TotalFiles = 0;
  double Percent = 0;
  int64_t WorkDone = 0;
  int64_t WorkTotal = 0;
  int64_t Downloaded = 0;
  int64_t DownloadTotal = 0;
  double Speed = 0;
  std::string ETA;
  std::string LocalVersion;
  std::string ClientVersion;
  std::string ServerVersion;
  int64_t NewCount = 0;
  int64_t ChangedCount = 0;
  int64_t UnchangedCount = 0;
  bool Online = false;
  bool Ready = false;
  bool Running = false;
  bool Failed = false;
  // The player paused the downloads of the running operation (the window's menu); the
  // phase and status texts stay those of the step that waits.
  bool Paused = false;
  std::string Error;
  std::vector<std::string> Notes;  // the four most recent notes, oldest first
  StatusClock::time_point Started{};
  // The release channel the last check followed, and the channels the publisher lists
  // (offered by the game-version selector); both empty until a check has told.
  std::string Channel;
  std::vector<std::string> Channels;
  // The game version of the next release, once a check has downloaded it ahead of its
  // day and verified it; empty otherwise.
  std::string NextReady;
};

// A change for updateState: must not block and must not call updateState or snapshot.
using StatusChange = std::function<void(UIState&)>;

// Applies `change` under the lock, releases it, then posts WindowMessage::StatusChanged
// to the window if it exists. Any thread.
void updateState(const StatusChange& change);

// A copy of the whole record, taken under the lock. Any thread.
UIState snapshot();

// Records a failure: Running false, Failed true, the failed texts and the error's text.
StatusChange fail(const Error& error);
// Appends a note; only the last four are kept.
StatusChange note(std::string text);
// Records the end of a successful run: the finished phase with `status` and `detail`, all
// work done (Percent 100, the last file reached, none current), Ready, Running false and
// `version` as the installed game version.
StatusChange finished(std::string status, std::string detail, std::string version);
// Adds to WorkDone (clamped at 0) and derives Percent when WorkTotal is positive.
StatusChange addWork(int64_t bytes);
// Adds to Downloaded (clamped at 0) and derives Speed and ETA from the time since Started.
StatusChange addDownload(int64_t bytes);

// "42s", "4m 05s", "2h 07m": whole units, each truncated towards zero.
std::string formatDuration(std::chrono::duration<double> duration);

// The record as a process starts: Phase 1, the preparing texts, "—" for both versions,
// Started now. `serverDisplayName` is the base URL without scheme and final "/".
UIState initialStatus(const std::string& serverDisplayName, StatusClock::time_point now);

// Replaces the whole record (start-up, and tests that need a known state).
void resetStatus(UIState state);

}  // namespace lum
