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
#include <vector>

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

// The same for the server file `name` (appended as it is) below each of `bases`: every
// attempt asks the hosts in the order of the client's health record, passing on to the
// next one at once when a host fails (fetchFromAny). After the last attempt on several
// hosts the error names the last host tried. A release file's name is derived from the
// manifest's bytes, so any host that has it has the right one.
Result<std::string> fetchReleaseFile(const UpdateServerClient& client,
                                     const std::vector<std::string>& bases,
                                     const std::string& name, int64_t limit,
                                     std::chrono::milliseconds deadline = kReleaseFileDeadline);

}  // namespace lum
