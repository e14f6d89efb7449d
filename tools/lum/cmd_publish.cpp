// lum publish: builds a release folder for the update server (tools/publish/publish.h):
// manifest.json (or the channel's manifest, or with --opens the next release's beside it)
// and the content-addressed files it names, with --sign-key also the signature file. Prints what it wrote; errors alone on one line on stderr, exit code 1; a
// wrong call, exit code 2.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/trust/freshness.h"
#include "launcher/trust/keys.h"
#include "platform/files.h"
#include "tools/lum/commands.h"
#include "tools/publish/publish.h"

namespace lum::cli {
namespace {

constexpr const char* kUsage =
    "Aufruf: lum publish --exe DATEI --resources ORDNER --version TEXT --out ORDNER [--set]\n"
    "                    [--launcher DATEI --launcher-version TEXT] [--published TEXT]\n"
    "                    [--mirror URL ...] [--channel NAME] [--opens JJJJ-MM-TTTHH:MM:SSZ]\n"
    "                    [--sign-key DATEI ... [--sequence N] [--expires JJJJ-MM-TTTHH:MM:SSZ]]\n"
    "                    [--base [ORDNER]]\n";

// What the command line names; the key files are read after the call has been checked.
struct Call {
  publish::Request Request;
  std::vector<std::string> KeyFiles;
  bool SignedOnly = false;  // a flag that only a signed release takes was given
  std::optional<Error> Refused;  // a value that is well formed but not allowed
};

std::optional<Call> parse(const std::vector<std::string>& args) {
  Call call;
  publish::Request& r = call.Request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--set") {
      r.ArchiveSet = true;
      continue;
    }
    // Patches from the release in ORDNER, by default the one in --out already.
    if (a == "--base") {
      r.Deltas = true;
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) r.BaseFolder = args[++i];
      continue;
    }
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[++i];
    if (a == "--exe") r.ExeFile = value;
    else if (a == "--resources") r.ResourcesFolder = value;
    else if (a == "--version") r.GameVersion = value;
    else if (a == "--out") r.OutFolder = value;
    else if (a == "--launcher") r.LauncherFile = value;
    else if (a == "--launcher-version") r.LauncherVersion = value;
    else if (a == "--published") r.PublishedUTC = value;
    else if (a == "--mirror") r.Mirrors.push_back(value);
    else if (a == "--sign-key") call.KeyFiles.push_back(value);
    else if (a == "--sequence") {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (end != value.data() + value.size() || value.empty() || value[0] == '+' ||
          (ec != std::errc() && ec != std::errc::result_out_of_range) ||
          (ec == std::errc() && n == 0)) {
        return std::nullopt;
      }
      if (ec == std::errc()) {
        r.Sequence = n;
      } else {
        // Beyond 64 bits: the same text as for any number above the limit.
        call.Refused = errorf("--sequence {} ist zu groß: höchstens {}, damit spätere Releases "
                              "größere finden",
                              value, publish::kMaxChosenSequence);
      }
      call.SignedOnly = true;
    } else if (a == "--expires") {
      Result<UtcTime> time = parseUtcTime(value);
      if (!time) return std::nullopt;
      r.Expires = *time;
      call.SignedOnly = true;
    } else if (a == "--channel") {
      r.Channel = value;
    } else if (a == "--opens") {
      Result<UtcTime> time = parseUtcTime(value);
      if (!time) return std::nullopt;
      r.Opens = *time;
    } else {
      return std::nullopt;
    }
  }
  if (r.ExeFile.empty() || r.ResourcesFolder.empty() || r.GameVersion.empty() ||
      r.OutFolder.empty()) {
    return std::nullopt;
  }
  // Sequence and expiry are part of what a signature vouches for.
  if (call.KeyFiles.empty() && call.SignedOnly) return std::nullopt;
  return call;
}

Result<void> readKeys(const std::vector<std::string>& files, publish::Request& request) {
  platform::FileSystem& fs = platform::realFileSystem();
  for (const std::string& path : files) {
    // A key that others can read may already be theirs: say so, and sign all the same
    // (the publisher decides; refusing would only hold up an urgent release).
    if (Result<platform::FileStatus> status = fs.statNoFollow(path);
        status && status->Type == platform::FileType::Regular && status->ReadableByOthers) {
      fmt::print(stderr,
                 "Warnung: {} ist für andere Benutzer lesbar; ein privater Schlüssel gehört "
                 "allein seinem Besitzer (chmod 600 {})\n",
                 path, path);
    }
    LUM_ASSIGN_OR_RETURN(const std::string text, platform::readFile(fs, path, 4096),
                         "{}: {}", path);
    LUM_ASSIGN_OR_RETURN(const KeySeed seed, parsePrivateKeyFile(text), "{}: {}", path);
    request.SignKeys.push_back(seed);
  }
  return ok();
}

}  // namespace

int runPublish(const std::vector<std::string>& arguments) {
  std::optional<Call> call = parse(arguments);
  if (!call) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const publish::Request* request = &call->Request;
  Result<publish::Outcome> done = std::unexpected(Error(""));
  if (call->Refused) {
    done = std::unexpected(*call->Refused);
  } else if (Result<void> keys = readKeys(call->KeyFiles, call->Request); !keys) {
    done = std::unexpected(keys.error());
  } else {
    done = publish::publishRelease(platform::realFileSystem(), *request);
  }
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().text());
    return 1;
  }
  const Manifest& m = done->Release;
  fmt::print("{}/{}: Spielversion {}, {} Ressourcen", request->OutFolder, done->ManifestName,
             m.GameVersion, m.Resources.size());
  if (!m.Archives.empty()) fmt::print(" in {} Archiven", m.Archives.size());
  if (m.Launcher) fmt::print(", Launcher {}", m.Launcher->Version);
  if (request->Opens) fmt::print(", Freigabe {}", utcTimeText(*request->Opens));
  fmt::print("\n{} Dateien neu geschrieben ({} Bytes)\n", done->FilesWritten, done->BytesWritten);
  if (done->Signed) {
    fmt::print("{}/{}: {} Signatur(en), Kanal {}, Sequenz {}, gültig bis {}\n",
               request->OutFolder, done->SignatureFile, request->SignKeys.size(),
               done->Signed->Channel, done->Signed->Sequence, utcTimeText(done->Signed->Expires));
    if (done->Signed->Expires <= std::chrono::floor<std::chrono::seconds>(
                                     std::chrono::system_clock::now())) {
      fmt::print(stderr, "Warnung: das Release ist schon abgelaufen; Launcher lehnen es ab\n");
    }
  }
  return 0;
}

}  // namespace lum::cli
