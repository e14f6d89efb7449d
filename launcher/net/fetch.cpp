/*
 * Fetches server content over httpGet in two ways: small bodies into memory under a byte limit,
 * and release files straight into an open file, checked by length and SHA-256. Both ways retry
 * inside their own loop and publish progress through updateState. downloadToFile wraps
 * downloadInto with opening, flushing and closing a file of its own. Hash and CRC are computed
 * from the blocks as they arrive, so the file is not read back.
 */
#include "launcher/net/fetch.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

// The note texts below spell out "/5" themselves, so a change here must be made there too.
constexpr int kAttempts = 5;
// Both the step by which fetchOnce grows its body and the upper bound of the buffer in
// downloadInto.
constexpr size_t kBlockSize = 524'288;

void pause(const HTTPClient& client, std::chrono::milliseconds d) {
  if (client.Waits.Sleep) {
    client.Waits.Sleep(d);
  } else {
    realRetryWaits().Sleep(d);
  }
}

// Unlike pause, this can fail; downloadInto then gives up its remaining attempts and returns that
// error.
Result<void> waitRetry(const HTTPClient& client, int64_t seconds) {
  if (client.Waits.WaitRetry) return client.Waits.WaitRetry(seconds);
  return realRetryWaits().WaitRetry(seconds);
}

Error endOfData(int64_t count, int64_t size) {
  return errorf("Serverantwort endet nach {} von {} Bytes", count, size);
}

// One attempt of fetchBytes.
Result<std::string> fetchOnce(const HTTPClient& client, const std::string& url, int64_t limit) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HTTPResponse> response,
                       httpGet(client, url, launcherContext()));
  if (response->statusCode() != 200) {
    return std::unexpected(errorf("HTTP {} {}", response->statusCode(), response->status()));
  }
  // Read one byte more than allowed, so that a body of exactly `limit` bytes is told apart
  // from a longer one.
  const uint64_t cap = limit < 0 ? 0
                       : limit == std::numeric_limits<int64_t>::max()
                           ? static_cast<uint64_t>(limit)
                           : static_cast<uint64_t>(limit) + 1;
  // With a limit of 10 the cap is 11: a longer body stops at 11 bytes and is refused below. A
  // negative limit gives cap 0, so nothing is read and the size check refuses even the empty body.
  std::string body;
  while (body.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap - body.size(), kBlockSize));
    size_t have = body.size();
    body.resize(have + want);
    platform::BodyRead got =
        response->read(std::as_writable_bytes(std::span(body.data() + have, want)));
    // Shrink to what really arrived before looking at the outcome, so the size checks and the
    // error text never count unfilled bytes.
    body.resize(have + got.Count);
    if (got.Failure) return std::unexpected(*got.Failure);
    if (got.End) break;
    // A read that brings nothing, yet reports neither failure nor end, would otherwise repeat
    // forever.
    if (got.Count == 0) {
      return std::unexpected(errorf("Serverantwort endet unerwartet nach {} Bytes", body.size()));
    }
  }
  if (static_cast<int64_t>(body.size()) > limit) {
    return std::unexpected(Error("Serverantwort ist zu groß"));
  }
  return body;
}

// Work and download grow in one state update. They part only when an attempt fails: downloadInto
// then takes back the work alone.
void reportBlock(int64_t bytes) {
  updateState([bytes](UIState& s) {
    addWork(bytes)(s);
    addDownload(bytes)(s);
  });
}

void setPhase(int64_t phase, const char* status) {
  updateState([phase, status](UIState& s) {
    s.Phase = phase;
    s.Status = status;
  });
}

}  // namespace

// Every failure is retried, including a status other than 200 and a body over the limit. The pause
// also follows the fifth failure, so a call that fails throughout waits 0.8 + 1.6 + 2.4 + 3.2 +
// 4.0 = 12 seconds in total.
Result<std::string> fetchBytes(const HTTPClient& client, const std::string& url, int64_t limit) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::string> body = fetchOnce(client, url, limit);
    if (body) return body;
    last = std::move(body).error();
    updateState(note(fmt::format("Serverkontakt fehlgeschlagen – Versuch {}/5", attempt)));
    // Not bound to the work context: these waits run to their end even after a
    // cancellation.
    pause(client, std::chrono::milliseconds(800 * attempt));
  }
  return std::unexpected(*last);
}

// The URL and the expected digest are worked out before the loop, since an error in either would
// be the same on every attempt.
Result<uint32_t> downloadInto(const HTTPClient& client, platform::File& file, int64_t offset,
                              const ManifestFile& entry) {
  setPhase(phase::Transferring, "Update wird heruntergeladen ...");
  LUM_ASSIGN_OR_RETURN(std::string url, resolveServerURL(client.BaseURL, entry.Remote));
  // The entry has passed manifest validation, so its hash text decodes.
  LUM_ASSIGN_OR_RETURN(Digest32 expected, decodeHash32(entry.SHA256));

  std::optional<Error> last;
  for (int64_t attempt = 1; attempt <= kAttempts; ++attempt) {
    LUM_TRY(launcherContext().err());
    // Every attempt writes from `offset` again, over the bytes of the previous one.
    if (offset < 0) return std::unexpected(errorf("ungültige Dateiposition {}", offset));

    Result<std::unique_ptr<platform::HTTPResponse>> sent =
        httpGet(client, url, launcherContext());
    if (!sent) {
      last = std::move(sent).error();
      updateState(note(fmt::format("Verbindung unterbrochen – Versuch {}/5", attempt)));
      LUM_TRY(waitRetry(client, attempt));
      continue;
    }
    std::unique_ptr<platform::HTTPResponse> response = std::move(*sent);
    if (response->statusCode() != 200) {
      last = errorf("HTTP {}", response->statusCode());
      // Let go of the response before waiting, so it is not held through the delay.
      response.reset();
      LUM_TRY(waitRetry(client, attempt));
      continue;
    }

    // Digest, CRC and count start afresh on each attempt, because the bytes are written again from
    // the beginning.
    Sha256 sha;
    uint32_t crc = 0;
    int64_t count = 0;
    std::optional<Error> readError;
    std::vector<std::byte> buffer(
        static_cast<size_t>(std::clamp<int64_t>(entry.Size, 0, kBlockSize)));
    // An entry of 1,300,000 bytes is asked for in blocks of up to 524,288, 524,288 and 251,424
    // bytes; short reads only add rounds. For size 0 the loop is skipped and the digest of no
    // bytes must match.
    while (count < entry.Size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(entry.Size - count, kBlockSize));
      platform::BodyRead got = response->read(std::span(buffer.data(), want));
      if (got.Count > 0) {
        std::span<const std::byte> block(buffer.data(), got.Count);
        // What arrived is kept even when the read also failed.
        LUM_TRY(file.writeAt(static_cast<uint64_t>(offset + count), block));
        // The file is flushed once it is complete; writing back as it arrives overlaps
        // most of that flush with the transfer.
        file.startWriteback(static_cast<uint64_t>(offset + count), got.Count);
        sha.update(block);
        crc = crc32Update(crc, block);
        reportBlock(static_cast<int64_t>(got.Count));
        count += static_cast<int64_t>(got.Count);
      }
      // Looked at only after the block was written and counted, so count covers the bytes that
      // came with the failure.
      if (got.Failure) {
        readError = std::move(got.Failure);
        break;
      }
      if (got.End) {
        if (count != entry.Size) readError = endOfData(count, entry.Size);
        break;
      }
      if (got.Count == 0) {
        readError = endOfData(count, entry.Size);
        break;
      }
    }
    response.reset();  // bytes beyond entry.Size are never read
    setPhase(phase::Verifying, "Dateien werden ueberprueft ...");

    // Length and digest alone decide: a read error that came together with the last needed byte
    // does not spoil a matching file. The digest is finished only when the length is right.
    if (count == entry.Size && sha.finish() == expected) return crc;

    // If an attempt breaks off after 300,000 bytes, those are subtracted here, so the next attempt
    // does not count them twice as work.
    updateState(addWork(-count));  // Downloaded keeps what was received
    last = count == entry.Size ? Error("SHA-256 stimmt nicht")
                               : readError.value_or(endOfData(count, entry.Size));
    updateState(note(fmt::format("Download wird wiederholt ({}/5): {}", attempt, entry.Path)));
    LUM_TRY(waitRetry(client, attempt));
  }
  return std::unexpected(*last);
}

Result<void> downloadToFile(const HTTPClient& client, platform::FileSystem& fs,
                            const std::string& path, const ManifestFile& entry) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::CreateTruncate, 0755));
  Result<uint32_t> crc = downloadInto(client, *file, 0, entry);
  if (!crc) {
    // The download's error is the one that matters; the caller removes the file.
    (void)file->close();
    return std::unexpected(crc.error());
  }
  // Both calls run before either result is examined, so the file is closed even when the flush
  // fails; the flush error then takes precedence.
  Result<void> synced = file->sync();
  Result<void> closed = file->close();
  LUM_TRY(synced);
  return closed;
}

}  // namespace lum
