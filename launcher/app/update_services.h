// What an update run reaches outside itself: the file system, the installation it works
// on, the update server and a way to get a client for it, and the launcher program the
// gate compares with the manifest. The running launcher takes launcherUpdateServices();
// `lum update` and the tests build their own.
//
// A value, copied into each run; the run keeps its copy. The file system it points to
// must outlive every run started with it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/result.h"
#include "launcher/net/http_client.h"
#include "launcher/status/installation_lock.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/ed25519.h"
#include "platform/files.h"

namespace lum {

struct UpdateServices {
  platform::FileSystem* Files = nullptr;
  // Absolute; every file of the run is addressed below it.
  std::string InstallationFolder;
  // The update server's base URL, ending in "/": the manifest is asked for below it first,
  // and the files of the run resolve below it when it had the manifest (the run's client
  // is pointed at it).
  std::string BaseURL;
  // Further base URLs of the update server, asked for the manifest in this order when
  // BaseURL fails; the files then come from the one that had it (and the release's
  // mirrors). Empty: BaseURL alone.
  std::vector<std::string> FurtherBaseURLs;
  // A fresh client for each run.
  UpdateServerClientFactory MakeClient;
  // The launcher program whose content must be the manifest's launcher release: its path,
  // or the error that it cannot be determined (then it counts as not current). Absent:
  // there is no launcher to compare, and the launcher entry only has to be valid.
  std::function<Result<std::string>()> LauncherProgram;
  // Takes this process's hold on the installation, or confirms it, before a run looks at
  // anything: a run never works on an installation it does not hold. ReadOnly: the run
  // only checks and writes nothing (an installing run fails at once). Absent: the caller
  // needs no lock (a test's own installation).
  std::function<Result<InstallationHold>()> HoldInstallation;
  // The publisher's keys: with any, a manifest is acted on only when one of them signed it
  // and it is fresh (launcher/trust/release_check.h); with none, manifests are not checked.
  std::vector<PublicKey> ReleaseKeys;
  // The channel whose releases the run accepts and whose manifest it fetches
  // (launcher/trust/channel.h).
  std::string ReleaseChannel = std::string(kDefaultChannel);
  // True: the run follows the channel the installation chose (launcher/trust/
  // channel_choice.h) instead of ReleaseChannel.
  bool FollowChosenChannel = false;
  // True: the run also fetches the publisher's list of channels for the window's
  // game-version selector (UIState::Channels).
  bool OfferChannels = false;
};

// The running launcher's services: the real file system, installationFolder() and its
// hold, the build's base URL, the process-wide client factory, the running executable and
// the build's release keys.
UpdateServices launcherUpdateServices();

}  // namespace lum
