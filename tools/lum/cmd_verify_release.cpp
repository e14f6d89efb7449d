// lum verify-release URL-OR-FOLDER [--trust-key KEY]... [--channel NAME] [--ca-file FILE]:
// checks a published release by hand as a launcher with those keys that follows that
// channel (default "stable") would (the build's keys when no --trust-key is given): the
// signature file of its manifest.json, a signature by a trusted key, the channel, sequence
// and expiry, then the manifest's own rules. No installation is involved, so there is no
// earlier sequence to compare with.
// Prints "ok: Sequenz N, gültig bis T, Schlüssel K" and exits 0, or the launcher's error
// text alone on one line on stderr and exits 1; a wrong call exits 2.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/base/path.h"
#include "launcher/manifest/decode.h"
#include "launcher/net/fetch.h"
#include "launcher/net/http_client.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/keys.h"
#include "launcher/trust/release_check.h"
#include "launcher/trust/release_fetch.h"
#include "platform/files.h"
#include "tools/lum/commands.h"

namespace lum::cli {

namespace {

constexpr const char* kUsage =
    "Aufruf: lum verify-release URL-ODER-ORDNER [--trust-key SCHLÜSSEL]... [--channel NAME]\n"
    "                          [--ca-file DATEI]\n";

struct Options {
  std::string Release;
  std::vector<std::string> Keys;
  std::string CAFile;
  std::string Channel = std::string(kDefaultChannel);
};

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--trust-key" && i + 1 < args.size()) {
      o.Keys.push_back(args[++i]);
    } else if (a == "--ca-file" && i + 1 < args.size()) {
      o.CAFile = args[++i];
    } else if (a == "--channel" && i + 1 < args.size()) {
      o.Channel = args[++i];
    } else if (!a.starts_with("--") && o.Release.empty()) {
      o.Release = a;
    } else {
      return std::nullopt;
    }
  }
  if (o.Release.empty()) return std::nullopt;
  return o;
}

// The release's files: below an https:// base URL, fetched as a launcher fetches them, or
// in a folder, under the same size limits (a file beyond its limit is never read whole).
ReleaseFileSource releaseFiles(const Options& o) {
  if (o.Release.starts_with("https://")) {
    std::string base = o.Release;
    if (!base.ends_with("/")) base += "/";
    UpdateServerClient client = makeHTTPClient({.BaseURL = base, .ExtraCAFile = o.CAFile});
    return [client, base, manifest = channelManifestName(o.Channel)](const std::string& name,
                                                                    int64_t limit) {
      return name == manifest ? fetchBytes(client, base + name, limit)
                              : fetchReleaseFile(client, base + name, limit);
    };
  }
  return [folder = o.Release](const std::string& name, int64_t limit) -> Result<std::string> {
    LUM_ASSIGN_OR_RETURN(std::string content,
                         platform::readFile(platform::realFileSystem(), joinPath(folder, name),
                                            static_cast<size_t>(limit) + 1));
    if (static_cast<int64_t>(content.size()) > limit) {
      return std::unexpected(errorf("{} ist größer als {} Bytes", name, limit));
    }
    return content;
  };
}

Result<std::string> verify(const Options& o, const std::vector<PublicKey>& keys) {
  const ReleaseFileSource files = releaseFiles(o);
  const std::string name = channelManifestName(o.Channel);
  LUM_ASSIGN_OR_RETURN(const std::string manifest, files(name, kManifestLimit),
                       "{} nicht abrufbar: {}", name);
  PublicKey key{};
  LUM_ASSIGN_OR_RETURN(
      const Freshness freshness,
      verifyRelease({keys, o.Channel}, manifest, files, 0,
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                    &key));
  LUM_TRY(parseManifest(manifest));
  return fmt::format("ok: Sequenz {}, gültig bis {}, Schlüssel {}", freshness.Sequence,
                     utcTimeText(freshness.Expires), publicKeyText(key));
}

}  // namespace

int runVerifyRelease(const std::vector<std::string>& arguments) {
  std::optional<Options> options = parse(arguments);
  if (!options) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  std::vector<PublicKey> keys = builtInReleaseKeys();
  if (!options->Keys.empty()) keys.clear();
  for (const std::string& text : options->Keys) {
    Result<PublicKey> key = parsePublicKey(text);
    if (!key) {
      fmt::print(stderr, "--trust-key: {}\n", key.error().text());
      return 2;
    }
    keys.push_back(*key);
  }
  if (Result<void> channel = validateChannelName(options->Channel); !channel) {
    fmt::print(stderr, "--channel: {}\n", channel.error().text());
    return 2;
  }
  if (keys.empty()) {
    fmt::print(stderr, "kein Schlüssel: dieser Build hat keinen, --trust-key angeben\n");
    return 2;
  }
  Result<std::string> verdict = verify(*options, keys);
  if (!verdict) {
    fmt::print(stderr, "{}\n", verdict.error().text());
    return 1;
  }
  fmt::print("{}\n", *verdict);
  return 0;
}

}  // namespace lum::cli
