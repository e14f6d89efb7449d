// Fetching the small files of a signed release beside its manifest (the signature file)
// from the update server. Unlike the manifest, such a file is small and never changes under
// its name, so its retrieval is bounded as a whole: all attempts together within a
// deadline, whatever a server does to stretch them (one byte every 20 s stays under every
// time limit of a single read), and an answer that the file is not there (404, 410) is
// final, not asked for again.
//
// Runs on the check's worker thread, bound to the launcher's work context: a cancellation
// ends it at once with the cancellation error. A helper thread keeps the deadline for the
// time of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "errors/result.h"
#include "launcher/net/http_client.h"

namespace lum {

// Ample for a file of a few KiB on a slow link, short against "for hours".
inline constexpr std::chrono::seconds kReleaseFileDeadline{60};

// The body of a GET on the absolute `url`, at most `limit` bytes, in at most five attempts
// with fetchBytes' notes and waits, all of them within `deadline`: past it the attempt in
// flight is broken off and the result is "nicht innerhalb von N s vollständig geladen". A
// 404 or 410 is returned at once ("HTTP 404 404 Not Found").
Result<std::string> fetchReleaseFile(const UpdateServerClient& client, const std::string& url,
                                     int64_t limit,
                                     std::chrono::milliseconds deadline = kReleaseFileDeadline);

}  // namespace lum
