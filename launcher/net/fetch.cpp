#include "launcher/net/fetch.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "launcher/base/hash.h"
#include "launcher/base/settings.h"
#include "launcher/manifest/rules.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

constexpr int kAttempts = 5;
constexpr size_t kBlockSize = 524'288;
// Written bytes are handed to the disk in pieces of this size. Asking for each block on its
// own makes the downloading thread wait for the disk's queue after every block and halves
// the transfer; larger pieces keep the flush at the end short without that wait.
constexpr int64_t kWritebackPiece = 8 << 20;
// The body is read, written and hashed in slices of this size, each while it is still in
// the processor's cache: the copy into the file and both hashes then read it from the
// cache instead of from memory. Measured on a loaded machine, 512 KiB slices reached about
// 0.45 of `curl -o FILE`, 64 KiB ones 0.45 to 0.9, 16 KiB ones 0.7 to 0.9. Progress is
// still reported per block.
constexpr size_t kCacheSlice = 16 * 1024;
// A body at least this large is hashed on a thread of its own (HashBehind). Smaller ones
// mostly come many at a time (DownloadAhead), each hashed on the thread that receives it,
// so their hashing is spread over the cores already; a thread and a ring more for each
// would only add memory.
constexpr int64_t kHashBehindFrom = 4 << 20;

void pause(const UpdateServerClient& client, std::chrono::milliseconds d) {
  if (client.Waits.Sleep) {
    client.Waits.Sleep(d);
  } else {
    realRetryWaits().Sleep(d);
  }
}

Result<void> waitRetry(const UpdateServerClient& client, int64_t seconds) {
  if (client.Waits.WaitRetry) return client.Waits.WaitRetry(seconds);
  return realRetryWaits().WaitRetry(seconds);
}

Error endOfData(int64_t count, int64_t size) {
  return errorf("Serverantwort endet nach {} von {} Bytes", count, size);
}

}  // namespace

Result<std::string> fetchOnce(const UpdateServerClient& client, const std::string& url,
                              int64_t limit, const Context& context) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HTTPResponse> response,
                       httpGet(client, url, context));
  if (const int code = response->statusCode(); code != 200) {
    const ErrorKind kind = code == 404 || code == 410 ? ErrorKind::NotFound : ErrorKind::Other;
    return std::unexpected(Error(fmt::format("HTTP {} {}", code, response->status()), kind));
  }
  // Read one byte more than allowed, so that a body of exactly `limit` bytes is told apart
  // from a longer one.
  const uint64_t cap = limit < 0 ? 0
                       : limit == std::numeric_limits<int64_t>::max()
                           ? static_cast<uint64_t>(limit)
                           : static_cast<uint64_t>(limit) + 1;
  std::string body;
  while (body.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap - body.size(), kBlockSize));
    size_t have = body.size();
    body.resize(have + want);
    platform::BodyRead got =
        response->read(std::as_writable_bytes(std::span(body.data() + have, want)));
    body.resize(have + got.Count);
    if (got.Failure) return std::unexpected(*got.Failure);
    if (got.End) break;
    if (got.Count == 0) {
      return std::unexpected(errorf("Serverantwort endet unerwartet nach {} Bytes", body.size()));
    }
  }
  if (static_cast<int64_t>(body.size()) > limit) {
    return std::unexpected(Error("Serverantwort ist zu groß"));
  }
  return body;
}

namespace {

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

// SHA-256 on a thread of its own, behind the thread that receives and writes the body.
// Where one core hashes more slowly than the link delivers, the hash is the limit of the
// whole download; on the receiving thread the copy out of the receive queue and the
// write into the page cache came on top of it (a quarter of that thread's time, measured).
// Here they overlap with the hashing instead. The receiver fills the pieces of a small ring
// in turn and hands each over; it waits only while every piece is still being hashed, so
// the ring is all the memory this takes.
class HashBehind {
 public:
  static constexpr size_t kPieces = 4;
  static constexpr size_t kPiece = 128 * 1024;

  explicit HashBehind(Sha256& sha)
      : sha_(sha),
        storage_(std::make_unique_for_overwrite<std::byte[]>(kPieces * kPiece)),
        thread_([this] { run(); }) {}
  ~HashBehind() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // The piece to fill next, once the hasher is done with what it held before.
  std::span<std::byte> next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return handed_ - hashed_ < kPieces; });
    return {storage_.get() + (handed_ % kPieces) * kPiece, kPiece};
  }
  // Hands the first `count` bytes of the piece next() gave to the hasher.
  void hand(size_t count) {
    {
      std::lock_guard lock(mu_);
      lengths_[handed_ % kPieces] = count;
      ++handed_;
    }
    changed_.notify_all();
  }
  // Waits until everything handed over is in the hash.
  void finish() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return hashed_ == handed_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || hashed_ < handed_; });
      if (hashed_ == handed_) return;  // closing, nothing left
      const size_t i = hashed_ % kPieces;
      std::span<const std::byte> piece(storage_.get() + i * kPiece, lengths_[i]);
      lock.unlock();
      sha_.update(piece);
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  Sha256& sha_;  // the hasher's alone from construction until finish()
  std::unique_ptr<std::byte[]> storage_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t lengths_[kPieces] = {};  // guarded by mu_, like the counts
  uint64_t handed_ = 0;
  uint64_t hashed_ = 0;
  bool closing_ = false;
  std::thread thread_;  // last: starts when the rest is ready
};

// Receives the body of `response` into `file` from `offset` on, at most `size` bytes,
// hashing them into `sha` and `crc` and counting them in `count`. A small body is read,
// written and hashed in cache-sized slices, a large one in pieces that are hashed on a
// thread of their own; both are reported in blocks of kBlockSize. Returns
// why the body ended short (none when all `size` bytes arrived); a write error is the
// error of the call. A slow body is reported as it arrives.
Result<std::optional<Error>> receiveBody(platform::HTTPResponse& response, platform::File& file,
                                         int64_t offset, int64_t size, Sha256& sha,
                                         uint32_t& crc, int64_t& count) {
  std::optional<HashBehind> behind;
  std::vector<std::byte> own;
  if (size >= kHashBehindFrom) {
    behind.emplace(sha);
  } else {
    own.resize(static_cast<size_t>(std::clamp<int64_t>(size, 0, kCacheSlice)));
  }
  int64_t unreported = 0;
  int64_t writtenBack = 0;  // bytes from `offset` already handed to the disk
  std::optional<Error> readError;
  while (count < size) {
    std::span<std::byte> buffer = behind ? behind->next() : std::span(own);
    size_t want = static_cast<size_t>(std::min<int64_t>(size - count, ssize(buffer)));
    platform::BodyRead got = response.read(buffer.first(want));
    if (got.Count > 0) {
      std::span<const std::byte> slice(buffer.data(), got.Count);
      // What arrived is kept even when the read also failed.
      LUM_TRY(file.writeAt(static_cast<uint64_t>(offset + count), slice));
      crc = crc32Update(crc, slice);
      if (behind) {
        behind->hand(got.Count);
      } else {
        sha.update(slice);
      }
      count += static_cast<int64_t>(got.Count);
      unreported += static_cast<int64_t>(got.Count);
      // The file is flushed once it is complete; writing back as it arrives overlaps
      // most of that flush with the transfer.
      if (count - writtenBack >= kWritebackPiece) {
        file.startWriteback(static_cast<uint64_t>(offset + writtenBack),
                            static_cast<uint64_t>(count - writtenBack));
        writtenBack = count;
      }
    }
    if (got.Failure) {
      readError = std::move(got.Failure);
    } else if (got.End) {
      if (count != size) readError = endOfData(count, size);
    } else if (got.Count == 0) {
      readError = endOfData(count, size);
    }
    // A read that came back short means the body is slower than its reader: what arrived
    // is shown at once, so a slow body still shows progress.
    bool shortRead = got.Count < want;
    bool ending = readError || got.End || count == size;
    if (unreported >= static_cast<int64_t>(kBlockSize) ||
        ((ending || shortRead) && unreported > 0)) {
      reportBlock(unreported);
      unreported = 0;
    }
    if (readError || got.End) break;
  }
  if (behind) behind->finish();
  return readError;
}

}  // namespace

Result<std::string> fetchBytes(const UpdateServerClient& client, const std::string& url,
                               int64_t limit) {
  LUM_ASSIGN_OR_RETURN(HostBody fetched, fetchFromHosts(client, {url}, "", limit));
  return std::move(fetched.Body);
}

Result<std::string> fetchFromAny(const UpdateServerClient& client,
                                 const std::vector<std::string>& bases, const std::string& name,
                                 int64_t limit, const Context& context, std::string& from) {
  const std::vector<std::string> hosts = client.Health ? client.Health->order(bases) : bases;
  std::optional<Error> last;
  for (const std::string& base : hosts) {
    from = base;
    Result<std::string> body = fetchOnce(client, base + name, limit, context);
    if (body) {
      if (client.Health) client.Health->succeeded(base);
      return body;
    }
    last = std::move(body).error();
    if (context.cancelled()) break;
    if (client.Health) client.Health->failed(base);
  }
  return std::unexpected(*last);
}

Error lastHostNamed(const Error& error, const std::string& host) {
  return wrap("{} (zuletzt versucht: {})", error, serverDisplayName(host));
}

Result<HostBody> fetchFromHosts(const UpdateServerClient& client,
                                const std::vector<std::string>& bases, const std::string& name,
                                int64_t limit) {
  std::optional<Error> last;
  std::string from;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::string> body = fetchFromAny(client, bases, name, limit, launcherContext(), from);
    if (body) return HostBody{std::move(*body), from};
    last = bases.size() == 1 ? std::move(body).error() : lastHostNamed(body.error(), from);
    updateState(note(fmt::format("Serverkontakt fehlgeschlagen – Versuch {}/5", attempt)));
    // A cancelled run would only fail every further attempt at once; the waits between
    // them (12 s in all) must not hold up a window that is closing or a Ctrl-C. What
    // ended the fetch is the cancellation, whatever the attempt it cut short reported.
    LUM_TRY(launcherContext().err());
    pause(client, std::chrono::milliseconds(800 * attempt));
    LUM_TRY(launcherContext().err());
  }
  return std::unexpected(*last);
}

namespace {

// Hashes the first `length` bytes of the entry's place in `file` into `sha` and `crc`:
// what an earlier attempt wrote there, before the rest is asked for. False when they
// cannot be read back.
bool hashWritten(platform::File& file, int64_t offset, int64_t length, Sha256& sha,
                 uint32_t& crc) {
  std::vector<std::byte> buffer(kCacheSlice);
  for (int64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kCacheSlice));
    Result<size_t> got = file.readAt(static_cast<uint64_t>(offset + done), std::span(buffer.data(), want));
    if (!got || *got != want) return false;
    std::span<const std::byte> slice(buffer.data(), want);
    sha.update(slice);
    crc = crc32Update(crc, slice);
    done += static_cast<int64_t>(want);
  }
  return true;
}

// True when a 206 answer carries exactly the rest of the entry from `from` on.
bool restFrom(const platform::HTTPResponse& response, int64_t from, int64_t size) {
  std::optional<std::string> range = response.header("Content-Range");
  return response.statusCode() == 206 && range &&
         *range == fmt::format("bytes {}-{}/{}", from, size - 1, size);
}

// An answer to "Range: bytes=N-" that no attempt can use: the range refused (416), or a
// 206 for other bytes than the rest (another start, another total, an unknown one). Other
// statuses are the server's own failures and are retried as such.
bool rangeRefused(const platform::HTTPResponse& response, int64_t from, int64_t size) {
  const int status = response.statusCode();
  return status == 416 || (status == 206 && !restFrom(response, from, size));
}

// The resource asked for whole, after an answer to a Range request that could not be
// used: asking for the same range again would meet the same answer on every attempt and
// in every later run.
Result<DownloadAttempt> attemptFrom(const UpdateServerClient& client, const std::string& base,
                                    platform::File& file, int64_t offset,
                                    const ManifestFile& entry, const Context& context,
                                    int64_t resumeAt,
                                    std::shared_ptr<const std::atomic<bool>> waitedFor);

Result<DownloadAttempt> wholeInstead(const UpdateServerClient& client, const std::string& base,
                                     platform::File& file, int64_t offset,
                                     const ManifestFile& entry, const Context& context,
                                     std::shared_ptr<const std::atomic<bool>> waitedFor) {
  LUM_ASSIGN_OR_RETURN(DownloadAttempt whole,
                       attemptFrom(client, base, file, offset, entry, context, 0,
                                   std::move(waitedFor)));
  whole.RangeRefused = true;
  return whole;
}

// One try of the host at `base`: a GET of the entry below it (a Range request from
// `resumeAt` on), the answer received into the file and judged.
Result<DownloadAttempt> attemptFrom(const UpdateServerClient& client, const std::string& base,
                                    platform::File& file, int64_t offset,
                                    const ManifestFile& entry, const Context& context,
                                    int64_t resumeAt,
                                    std::shared_ptr<const std::atomic<bool>> waitedFor) {
  LUM_ASSIGN_OR_RETURN(std::string url, resolveServerURL(base, entry.Remote));
  // The entry has passed manifest validation, so its hash text decodes.
  LUM_ASSIGN_OR_RETURN(Digest32 expected, decodeHash32(entry.SHA256));
  if (offset < 0) return std::unexpected(errorf("ungültige Dateiposition {}", offset));

  // The bytes kept from an earlier attempt are hashed again, so that the digest covers
  // the whole resource; only the rest is asked for.
  Sha256 keptSha;
  uint32_t keptCRC = 0;
  if (resumeAt <= 0 || resumeAt >= entry.Size ||
      !hashWritten(file, offset, resumeAt, keptSha, keptCRC)) {
    resumeAt = 0;
  }

  DownloadAttempt out;
  out.From = base;
  Result<std::unique_ptr<platform::HTTPResponse>> sent =
      httpGet(client, url, context,
              {.RangeFrom = static_cast<uint64_t>(resumeAt), .RangeLast = 0, .WaitedFor = waitedFor});
  if (!sent) {
    out.Step = DownloadAttempt::NoResponse;
    out.Failure = std::move(sent).error();
    return out;
  }
  std::unique_ptr<platform::HTTPResponse> response = std::move(*sent);
  if (resumeAt > 0 && rangeRefused(*response, resumeAt, entry.Size)) {
    response.reset();
    return wholeInstead(client, base, file, offset, entry, context, std::move(waitedFor));
  }
  Sha256 sha;
  if (resumeAt > 0 && restFrom(*response, resumeAt, entry.Size)) {
    sha = std::move(keptSha);
    out.CRC32 = keptCRC;
    out.Count = resumeAt;
    out.Continued = resumeAt;
    updateState(addWork(resumeAt));  // taken back when the earlier attempt failed
  } else if (response->statusCode() != 200) {
    out.Step = DownloadAttempt::BadStatus;
    out.Failure = errorf("HTTP {}", response->statusCode());
    return out;
  }
  // A 200 answer is the whole body, whatever was asked: it is written from the start.
  LUM_ASSIGN_OR_RETURN(std::optional<Error> readError,
                       receiveBody(*response, file, offset, entry.Size, sha, out.CRC32, out.Count));
  response.reset();  // bytes beyond entry.Size are never read
  if (out.Continued > 0 && out.Count == out.Continued && !context.cancelled()) {
    // The rest was announced and not a byte of it came: a server that breaks its 206
    // answers off at the same place would stop every attempt there.
    updateState(addWork(-out.Count));
    return wholeInstead(client, base, file, offset, entry, context, std::move(waitedFor));
  }
  out.Step = DownloadAttempt::Received;
  if (out.Count == entry.Size && sha.finish() == expected) return out;
  out.Failure = out.Count == entry.Size ? Error("SHA-256 stimmt nicht")
                                        : readError.value_or(endOfData(out.Count, entry.Size));
  return out;
}

}  // namespace

Result<DownloadAttempt> attemptDownload(const UpdateServerClient& client, platform::File& file,
                                        int64_t offset, const ManifestFile& entry,
                                        const Context& context, int64_t resumeAt,
                                        std::shared_ptr<const std::atomic<bool>> waitedFor) {
  const std::vector<std::string> hosts = fileHosts(client);
  for (size_t i = 0;; ++i) {
    LUM_ASSIGN_OR_RETURN(DownloadAttempt tried,
                         attemptFrom(client, hosts[i], file, offset, entry, context, resumeAt,
                                     waitedFor));
    if (client.Health && !tried.Failure) client.Health->succeeded(hosts[i]);
    // A cancellation, or a transfer the player paused until the server gave up on it, is
    // no fault of the host.
    if (!tried.Failure || context.cancelled() || isBrokenWhilePaused(*tried.Failure)) {
      return tried;
    }
    if (client.Health) client.Health->failed(hosts[i]);
    if (i + 1 == hosts.size()) return tried;
    // The next host, within the same attempt. The files are named by their content, so
    // what arrived intact from this host stays and only the rest is asked for; bytes that
    // came complete but hash wrong are all suspect.
    if (tried.Step == DownloadAttempt::Received) {
      updateState(addWork(-tried.Count));  // Downloaded keeps what was received
      resumeAt = tried.Count < entry.Size ? tried.Count : 0;
    }
  }
}

Result<uint32_t> downloadInto(const UpdateServerClient& client, platform::File& file,
                              int64_t offset, const ManifestFile& entry,
                              const AttemptMadeAhead& first, int64_t started) {
  setPhase(phase::Transferring, "Update wird heruntergeladen ...");
  std::optional<Error> last;
  // Bytes of the entry that arrived intact before a transfer broke off: the next attempt
  // asks only for the rest.
  int64_t kept = std::max<int64_t>(started, 0);
  // Until a continuation of an earlier run's bytes has been judged.
  bool earlier = kept > 0;
  // Until the server answered a Range request in a way that cannot be used.
  bool ranges = true;
  bool aheadTaken = false;  // the attempt made ahead of time, once
  std::string lastHost;
  for (int64_t attempt = 1; attempt <= kAttempts; ++attempt) {
    DownloadAttempt tried;
    if (attempt == 1 && first && !aheadTaken) {
      aheadTaken = true;
      LUM_ASSIGN_OR_RETURN(tried, first());
    } else {
      LUM_TRY(launcherContext().err());
      // Every attempt writes from `offset` again, over the bytes of the previous one.
      LUM_ASSIGN_OR_RETURN(
          tried, attemptDownload(client, file, offset, entry, launcherContext(), kept));
    }
    if (earlier && tried.Continued > 0 && tried.Step == DownloadAttempt::Received &&
        tried.Failure && tried.Count == entry.Size) {
      earlier = false;
      kept = 0;
      updateState(addWork(-tried.Count));
      LUM_TRY(launcherContext().err());
      LUM_ASSIGN_OR_RETURN(tried,
                           attemptDownload(client, file, offset, entry, launcherContext(), 0));
    }
    if (tried.Continued > 0 || tried.Step == DownloadAttempt::Received) earlier = false;
    if (tried.RangeRefused) ranges = false;
    if (tried.Step == DownloadAttempt::Received && tried.Failure &&
        isBrokenWhilePaused(*tried.Failure) && tried.Count < entry.Size) {
      // The player paused the transfer and the server stopped waiting for it: the bytes
      // that came are kept and the rest asked for at once, as if it had never broken. It
      // costs no attempt (a long pause would otherwise use them up), no note, no wait.
      updateState(addWork(-tried.Count));
      kept = ranges ? tried.Count : 0;
      --attempt;
      continue;
    }
    switch (tried.Step) {
      case DownloadAttempt::NoResponse:
        updateState(note(fmt::format("Verbindung unterbrochen – Versuch {}/5", attempt)));
        break;
      case DownloadAttempt::BadStatus:
        break;  // retried without a note
      case DownloadAttempt::Received:
        setPhase(phase::Verifying, "Dateien werden ueberprueft ...");
        if (!tried.Failure) return tried.CRC32;
        updateState(addWork(-tried.Count));  // Downloaded keeps what was received
        // Bytes that came complete but hash wrong are all suspect.
        kept = ranges && tried.Count < entry.Size ? tried.Count : 0;
        updateState(
            note(fmt::format("Download wird wiederholt ({}/5): {}", attempt, entry.Path)));
        break;
    }
    last = std::move(tried.Failure);
    lastHost = std::move(tried.From);
    LUM_TRY(waitRetry(client, attempt));
  }
  if (fileHosts(client).size() == 1) return std::unexpected(*last);
  // Several hosts failed: which file, and where it was asked for last.
  return std::unexpected(wrap("{}: {}", entry.Path.empty() ? entry.Remote : entry.Path,
                              lastHostNamed(*last, lastHost)));
}

Result<void> downloadToFileWith(platform::FileSystem& fs, const std::string& path,
                                const std::function<Result<uint32_t>(platform::File&)>& download) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::CreateTruncate, 0755));
  Result<uint32_t> crc = download(*file);
  if (!crc) {
    // The download's error is the one that matters; the caller removes the file.
    (void)file->close();
    return std::unexpected(crc.error());
  }
  Result<void> synced = file->sync();
  Result<void> closed = file->close();
  LUM_TRY(synced);
  return closed;
}

Result<void> downloadToFile(const UpdateServerClient& client, platform::FileSystem& fs,
                            const std::string& path, const ManifestFile& entry) {
  return downloadToFileWith(fs, path, [&](platform::File& file) {
    return downloadInto(client, file, 0, entry);
  });
}

}  // namespace lum
