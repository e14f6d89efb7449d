// Bounded fetches and verified downloads from the update server.
//
// All three run synchronously on the calling worker thread, bind every request to the
// launcher's current work context (launcherContext() at the time of the request), make at
// most five attempts, and report through the status model (notes, phase, status, work and
// download counters). After the fifth failed attempt the last attempt's error is returned
// as it is; callers add their own prefix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// The whole body of a GET on the absolute `url`, at most `limit` bytes (a body of exactly
// `limit` bytes is accepted). Each failed attempt n notes "Serverkontakt fehlgeschlagen –
// Versuch n/5" and then waits n × 0.8 s. A cancellation of the work ends the fetch at its
// failed attempt or during the wait after it, with the cancellation error: the remaining
// attempts could only fail at once, and what the user asked for is the end.
Result<std::string> fetchBytes(const UpdateServerClient& client, const std::string& url,
                               int64_t limit);

// A body and the base URL of the host that served it.
struct HostBody {
  std::string Body;
  std::string BaseURL;
};

// fetchBytes for the server file `name` (appended as it is) below each of `bases`: every
// attempt asks the hosts in the order of the client's health record and passes on to the
// next one at once when a host fails; only an attempt on which every host failed is noted
// and waited for as in fetchBytes. With one base this is exactly fetchBytes of
// bases[0] + name. After five attempts on several hosts the last error is given with the
// last host tried: "<error> (zuletzt versucht: <host>)".
Result<HostBody> fetchFromHosts(const UpdateServerClient& client,
                                const std::vector<std::string>& bases, const std::string& name,
                                int64_t limit);

// One attempt of fetchFromHosts, bound to `context`: the hosts in turn until one serves
// `name`, no note, no wait. `from` is left at the host of the body, or the last one tried.
// A cancellation ends it at the host it cut short.
Result<std::string> fetchFromAny(const UpdateServerClient& client,
                                 const std::vector<std::string>& bases, const std::string& name,
                                 int64_t limit, const Context& context, std::string& from);

// `error` with the host it came from last: "<error> (zuletzt versucht: <host>)".
Error lastHostNamed(const Error& error, const std::string& host);

// One attempt of fetchBytes, bound to `context`: no note, no wait. An answer 404 or 410
// fails with an error of kind NotFound ("HTTP 404 404 Not Found").
Result<std::string> fetchOnce(const UpdateServerClient& client, const std::string& url,
                              int64_t limit, const Context& context);

// One attempt of a download: a GET of `entry` bound to `context`, its body written into
// `file` at `offset` and hashed as it arrives, progress counted (addWork, addDownload) and
// nothing else shown. The error of the call is a write error (or an entry that cannot be
// requested); everything that a further attempt may mend is in the outcome.
//
// The hosts (fileHosts) are tried in turn within the attempt: when one fails (no answer,
// another status, a body that breaks off or hashes wrong), the next is asked at once,
// for the rest only when the bytes so far are not all suspect, and the failure is
// recorded in the client's health record. The outcome is the last host's.
struct DownloadAttempt {
  enum Stage { NoResponse, BadStatus, Received };
  Stage Step = NoResponse;
  std::optional<Error> Failure;  // none: all entry.Size bytes arrived and verified
  int64_t Count = 0;             // body bytes written (Received only)
  uint32_t CRC32 = 0;
  int64_t Continued = 0;  // of Count, the bytes that were in the file before (see resumeAt)
  // The answer to the Range request could not be used, and the resource was asked for
  // whole instead: this outcome is that transfer's.
  bool RangeRefused = false;
  std::string From;  // the base URL of the host this outcome is from
};
//
// With `resumeAt` > 0, the first `resumeAt` bytes already in the file (written by an
// earlier attempt that broke off) are read back and hashed, and only the rest is asked
// for with a Range request. A server that answers 200 instead sends the whole body,
// which is written from the start as usual. An answer that cannot be used (416, a 206 for
// another range or total, or one that ends before a byte of the rest arrived) is
// followed at once by a request for the whole resource, within the same attempt.
//
// `waitedFor`, for an attempt made ahead of time, is the flag that is set once somebody
// waits for it (platform::HTTPGetOptions::WaitedFor); none: the caller waits for it now.
Result<DownloadAttempt> attemptDownload(
    const UpdateServerClient& client, platform::File& file, int64_t offset,
    const ManifestFile& entry, const Context& context, int64_t resumeAt = 0,
    std::shared_ptr<const std::atomic<bool>> waitedFor = nullptr);

// The outcome of an attempt made ahead of time, waited for when it is asked for.
using AttemptMadeAhead = std::function<Result<DownloadAttempt>()>;

// Downloads `entry` (server name Remote below the client's base URL, expected Size and
// SHA256; Path only names it in notes) into `file` at `offset`, overwriting exactly
// entry.Size bytes there on every attempt and nothing outside them. Returns the CRC-32 of
// the written bytes. Writes what arrived before looking at a read error, reports progress
// in blocks of 512 KiB (the last one shorter), and never reads beyond entry.Size. A write error is returned at
// once; cancellation is returned before an attempt or during a wait between attempts. The
// caller owns the file and keeps it open. `first`, when given, yields the outcome of an
// attempt made ahead of time (see DownloadAhead), waiting for it while it still runs: it
// counts as attempt 1, and what the user sees of it (phase, status, notes, waits) happens
// here, in order; the download is shown as running before it is asked for.
//
// `started` > 0: the first `started` bytes in the entry's place are what an earlier run's
// download left there before it broke off. Attempts continue after them (`first`, when
// given, was made so). When such a continuation arrives whole but the entry then hashes
// wrong, the kept bytes were at fault, not the transfer: it is made once more at once,
// whole, as part of the same attempt (nothing noted, no wait). Once the server answered a
// Range request for the entry in a way that cannot be used, the later attempts ask for
// it whole.
//
// With more than one host (the client's Mirrors), the error after five failed attempts
// names the entry and the last host tried: "<path>: <error> (zuletzt versucht: <host>)".
Result<uint32_t> downloadInto(const UpdateServerClient& client, platform::File& file,
                              int64_t offset, const ManifestFile& entry,
                              const AttemptMadeAhead& first = nullptr,
                              int64_t started = 0);

// Creates or truncates the file at `path` (permission bits 0755), writes it through
// `download` (which returns the CRC-32 of what it wrote), flushes it to the disk and closes
// it. On failure the file is closed and left in place, possibly partly written: the caller
// removes it.
Result<void> downloadToFileWith(platform::FileSystem& fs, const std::string& path,
                                const std::function<Result<uint32_t>(platform::File&)>& download);

// Creates or truncates the file at `path` (permission bits 0755), downloads `entry` into
// it, flushes it to the disk and closes it. On failure the file is closed and left in
// place, possibly partly written: the caller removes it.
Result<void> downloadToFile(const UpdateServerClient& client, platform::FileSystem& fs,
                            const std::string& path, const ManifestFile& entry);

}  // namespace lum
