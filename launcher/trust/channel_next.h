// The next release of a channel, published ahead of its day: its files and its manifest
// lie beside the current release in the same folder (nextManifestName), and the current
// manifest names it with two members at its top level (inside the signed bytes, where the
// release is signed):
//   "next": "next/manifest.json"       (the server name of its manifest, below the base URL)
//   "opens": "2027-02-01T12:00:00Z"   (when the publisher makes it the current release)
// A launcher that sees them downloads the next release's files as kept staged bytes and
// activates nothing; on the day the current manifest is the new release itself and the
// update finds its bytes already there. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "launcher/trust/freshness.h"

namespace lum {

struct NextRelease {
  std::string Manifest;  // a server name (validateRemotePath)
  UtcTime Opens{};
};

// The next release a manifest names; none when it names none. Each member at most once,
// both or neither, "next" a valid server name and "opens" a time of the form above; the
// error names the fault.
Result<std::optional<NextRelease>> readNextRelease(std::string_view manifestBytes);

}  // namespace lum
