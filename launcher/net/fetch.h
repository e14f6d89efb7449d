// Bounded fetches and verified downloads from the update server.
//
// All three run synchronously on the calling worker thread, bind every request to the
// launcher's current work context (launcherContext() at the time of the request), make at
// most five attempts, and report through the status model (notes, phase, status, work and
// download counters). After the fifth failed attempt the last attempt's error is returned
// as it is; callers add their own prefix.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/base/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// The whole body of a GET on the absolute `url`, at most `limit` bytes (a body of exactly
// `limit` bytes is accepted). Each failed attempt n notes "Serverkontakt fehlgeschlagen –
// Versuch n/5" and then waits n × 0.8 s; these waits run even after a cancellation, when
// the remaining attempts fail at once.
Result<std::string> fetchBytes(const HTTPClient& client, const std::string& url, int64_t limit);

// Downloads `entry` (server name Remote below the client's base URL, expected Size and
// SHA256; Path only names it in notes) into `file` at `offset`, overwriting exactly
// entry.Size bytes there on every attempt and nothing outside them. Returns the CRC-32 of
// the written bytes. Reads the body in blocks of at most 512 KiB, writing each block before
// looking at a read error, and never reads beyond entry.Size. A write error is returned at
// once; cancellation is returned before an attempt or during a wait between attempts. The
// caller owns the file and keeps it open.
Result<uint32_t> downloadInto(const HTTPClient& client, platform::File& file, int64_t offset,
                              const ManifestFile& entry);

// Creates or truncates the file at `path` (permission bits 0755), downloads `entry` into
// it, flushes it to the disk and closes it. On failure the file is closed and left in
// place, possibly partly written: the caller removes it.
Result<void> downloadToFile(const HTTPClient& client, platform::FileSystem& fs,
                            const std::string& path, const ManifestFile& entry);

}  // namespace lum
