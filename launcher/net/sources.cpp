#include "launcher/net/sources.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/patch/apply.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {
namespace {

// A way's transfers: one that breaks off is continued from the segment it was in, at most
// this many times in all; then the file itself is fetched.
constexpr int kTransfers = 3;
constexpr size_t kBlock = 524'288;
// What a resumed way asks for first, to learn from the header which segments are intact
// before any segment travels: the header of up to a thousand segments (32 GiB in segments
// of 32 MiB). A longer header is read from the whole patch.
constexpr uint64_t kHeaderProbe = 64 << 10;

patch::ReadAt readerOf(platform::File& file, uint64_t from) {
  return [&file, from](uint64_t offset, std::span<std::byte> out) -> Result<void> {
    while (!out.empty()) {
      LUM_ASSIGN_OR_RETURN(const size_t n, file.readAt(from + offset, out));
      if (n == 0) return std::unexpected(Error("file ends early"));
      out = out.subspan(n);
      offset += n;
    }
    return ok();
  };
}

// True when the base's bytes have the SHA-256 `text`.
Result<bool> holdsBase(const PatchBase& base, const std::string& text) {
  LUM_ASSIGN_OR_RETURN(const Digest32 wanted, decodeHash32(text));
  const patch::ReadAt read = readerOf(*base.File, base.Offset);
  std::vector<std::byte> block(static_cast<size_t>(std::min<uint64_t>(base.Size, kBlock * 8)));
  Sha256 sha;
  for (uint64_t at = 0; at < base.Size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), base.Size - at));
    if (!read(at, std::span(block).first(n))) return false;
    sha.update(std::span<const std::byte>(block).first(n));
    at += n;
  }
  return sha.finish() == wanted;
}

// One way into the entry's place: the target written in order, hashed as it goes.
class Way {
 public:
  Way(const UpdateServerClient& client, platform::File& file, int64_t offset,
      const ManifestFile& entry, const FileSource& source, const PatchBase* base)
      : client_(client), file_(file), offset_(offset), entry_(entry), source_(source),
        baseSize_(base ? base->Size : 0),
        baseRead_(base ? readerOf(*base->File, base->Offset) : patch::ReadAt{}) {}

  Result<std::optional<uint32_t>> run(bool earlier);

 private:
  Result<void> write(std::span<const std::byte> bytes) {
    if (Result<void> put = file_.writeAt(static_cast<uint64_t>(offset_ + written_), bytes); !put) {
      writeFailed_ = true;
      return put;
    }
    sha_.update(bytes);
    crc_ = crc32Update(crc_, bytes);
    written_ += static_cast<int64_t>(bytes.size());
    updateState(addWork(static_cast<int64_t>(bytes.size())));
    return ok();
  }
  // Back to an empty place: what was written is taken back from the work done.
  void restart() {
    updateState(addWork(-written_));
    written_ = 0;
    sha_ = Sha256();
    crc_ = 0;
    done_ = 0;
  }
  // The segments an earlier run left intact at the start of the place, taken as written.
  Result<void> keepEarlier();
  // The header fits this entry: a patch or copy for other bytes is of no use.
  bool fits(const patch::Header& h, const Digest32& expected) const {
    return h.TargetSize == static_cast<uint64_t>(entry_.Size) && h.TargetSHA256 == expected;
  }

  const UpdateServerClient& client_;
  platform::File& file_;
  int64_t offset_;
  const ManifestFile& entry_;
  const FileSource& source_;
  uint64_t baseSize_;
  patch::ReadAt baseRead_;
  std::optional<patch::Header> header_;
  size_t done_ = 0;  // segments in place
  int64_t written_ = 0;
  Sha256 sha_;
  uint32_t crc_ = 0;
  bool writeFailed_ = false;
};

Result<void> Way::keepEarlier() {
  LUM_ASSIGN_OR_RETURN(const size_t kept,
                       patch::segmentsInPlace(*header_, static_cast<uint64_t>(entry_.Size),
                                              readerOf(file_, static_cast<uint64_t>(offset_))));
  if (kept == 0) return ok();
  const patch::Segment& next = kept < header_->Segments.size() ? header_->Segments[kept]
                                                               : header_->Segments.back();
  const uint64_t length = kept < header_->Segments.size() ? next.TargetOffset : header_->TargetSize;
  std::vector<std::byte> block(kBlock);
  const patch::ReadAt read = readerOf(file_, static_cast<uint64_t>(offset_));
  for (uint64_t at = 0; at < length;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), length - at));
    LUM_TRY(read(at, std::span(block).first(n)));
    std::span<const std::byte> slice(block.data(), n);
    sha_.update(slice);
    crc_ = crc32Update(crc_, slice);
    at += n;
  }
  written_ = static_cast<int64_t>(length);
  done_ = kept;
  updateState(addWork(written_));
  return ok();
}

Result<std::optional<uint32_t>> Way::run(bool earlier) {
  Result<std::string> url = resolveServerURL(client_.BaseURL, source_.Remote);
  if (!url) return std::nullopt;
  LUM_ASSIGN_OR_RETURN(const Digest32 expected, decodeHash32(entry_.SHA256));
  auto sink = [this](std::span<const std::byte> b) { return write(b); };
  for (int transfer = 1; transfer <= kTransfers; ++transfer) {
    LUM_TRY(launcherContext().err());
    auto applier = header_ ? std::make_unique<patch::Applier>(*header_, done_, baseRead_, sink)
                           : std::make_unique<patch::Applier>(baseSize_, baseRead_, sink);
    const uint64_t from = applier->patchOffset();
    const bool probe = earlier;
    Result<std::unique_ptr<platform::HTTPResponse>> sent =
        httpGet(client_, *url, launcherContext(),
                {.RangeFrom = from, .RangeLast = probe ? kHeaderProbe - 1 : 0, .WaitedFor = nullptr});
    if (!sent) {
      LUM_TRY(launcherContext().err());
      continue;  // no answer: asked again
    }
    platform::HTTPResponse& response = **sent;
    const int status = response.statusCode();
    if (status == 200 && from > 0) {
      // The whole body after all: applied from its start.
      restart();
      applier = std::make_unique<patch::Applier>(baseSize_, baseRead_, sink);
    } else if (status != 200 &&
               !(status == 206 && response.header("Content-Range").value_or("").rfind(
                                      fmt::format("bytes {}-", from), 0) == 0)) {
      return std::nullopt;  // missing (404), or an answer this way cannot use
    }
    std::vector<std::byte> block(kBlock);
    // With an earlier run's bytes in the place, the header comes first: the segments it
    // finds intact are kept, and nothing is written before they are known.
    std::vector<std::byte> early;
    bool broke = false;
    for (;;) {
      const platform::BodyRead got = response.read(block);
      if (got.Count > 0) updateState(addDownload(static_cast<int64_t>(got.Count)));
      const bool ended = got.End || got.Failure || got.Count == 0;
      std::span<const std::byte> bytes = std::span(block).first(got.Count);
      if (earlier) {
        early.insert(early.end(), bytes.begin(), bytes.end());
        Result<uint64_t> length = early.size() >= 8 ? patch::headerLengthFrom(early) : uint64_t{SIZE_MAX};
        if (!length) return std::nullopt;  // damaged
        if (early.size() < *length) {
          if (!ended) continue;
          // The header is longer than the probe: the whole patch, kept segments or not.
          if (probe && got.End) {
            earlier = false;
            --transfer;
          }
          broke = true;
          break;
        }
        Result<patch::Header> h = patch::decodeHeader(early);
        if (!h || !fits(*h, expected)) return std::nullopt;
        header_ = std::move(*h);
        earlier = false;
        LUM_TRY(keepEarlier());
        if (done_ > 0) {
          --transfer;  // not a failure: the kept segments need not come again
          broke = true;
          break;
        }
        bytes = early;  // nothing kept: applied from the start
      }
      if (Result<void> fed = applier->feed(bytes); !fed) {
        // A write into the place is the caller's failure; anything else means this way
        // does not serve (a damaged patch, a base that reads wrong).
        if (writeFailed_) return std::unexpected(fed.error());
        return std::nullopt;
      }
      if (!header_ && applier->header()) {
        header_ = *applier->header();
        if (!fits(*header_, expected)) return std::nullopt;
      }
      if (applier->finished() || ended) {
        broke = !applier->finished();
        // The probe's answer ended where it was asked to: the rest follows, no failure.
        if (broke && probe && got.End && !got.Failure) --transfer;
        break;
      }
    }
    if (!broke) {
      if (written_ == entry_.Size && sha_.finish() == expected) return crc_;
      return std::nullopt;  // the result is not the file
    }
    if (applier->header()) done_ = applier->segmentsDone();
  }
  return std::nullopt;
}

// What the expected download total counts for the entry: each way's size while it runs,
// the file's own once no way served.
class Counted {
 public:
  explicit Counted(int64_t counted) : counted_(counted) {}
  void become(int64_t size) {
    const int64_t change = size - counted_;
    counted_ = size;
    if (change != 0) {
      updateState([change](UIState& s) { s.DownloadTotal = std::max<int64_t>(0, s.DownloadTotal + change); });
    }
  }

 private:
  int64_t counted_;
};

// One way tried; what it did is taken back from the work done when it did not serve.
Result<std::optional<uint32_t>> tryWay(const UpdateServerClient& client, platform::File& file,
                                       int64_t offset, const ManifestFile& entry,
                                       const FileSource& source, const PatchBase* base,
                                       bool earlier, Counted& counted) {
  counted.become(source.Size);
  Way way(client, file, offset, entry, source, base);
  Result<std::optional<uint32_t>> result = way.run(earlier);
  if (!result || !*result) counted.become(entry.Size);
  return result;
}

}  // namespace

Result<std::optional<uint32_t>> downloadCheaper(const UpdateServerClient& client,
                                                platform::File& file, int64_t offset,
                                                const ManifestFile& entry,
                                                const PatchBase* base, bool earlier,
                                                bool planned) {
  Counted counted(planned ? expectedWaySize(entry, base) : entry.Size);
  if (usablePatch(entry, base)) {
    Result<bool> holds = holdsBase(*base, entry.Sources->Patch.BaseSHA256);
    if (holds && *holds) {
      LUM_ASSIGN_OR_RETURN(std::optional<uint32_t> crc,
                           tryWay(client, file, offset, entry, entry.Sources->Patch, base,
                                  earlier, counted));
      if (crc) return crc;
      earlier = false;
    }
  }
  if (usableCompressed(entry)) {
    return tryWay(client, file, offset, entry, entry.Sources->Compressed, nullptr, earlier,
                  counted);
  }
  counted.become(entry.Size);
  return std::nullopt;
}

Result<uint32_t> downloadIntoCheapest(const UpdateServerClient& client, platform::File& file,
                                      int64_t offset, const ManifestFile& entry,
                                      const PatchBase* base, bool earlier) {
  if (hasCheaperWay(entry, base)) {
    LUM_ASSIGN_OR_RETURN(std::optional<uint32_t> crc,
                         downloadCheaper(client, file, offset, entry, base, earlier));
    if (crc) return *crc;
  }
  return downloadInto(client, file, offset, entry);
}

Result<void> downloadToFileCheapest(const UpdateServerClient& client, platform::FileSystem& fs,
                                    const std::string& path, const ManifestFile& entry,
                                    const std::string& basePath) {
  std::unique_ptr<platform::File> baseFile;
  PatchBase base;
  if (!basePath.empty() && entry.Sources) {
    // A base that cannot be opened (missing, locked) only means no patch.
    if (auto opened = fs.open(basePath, platform::OpenMode::Read)) {
      baseFile = std::move(*opened);
      if (Result<uint64_t> size = baseFile->size()) base = {baseFile.get(), 0, *size};
    }
  }
  return downloadToFileWith(fs, path, [&](platform::File& file) {
    Result<uint32_t> crc =
        downloadIntoCheapest(client, file, 0, entry, base.File ? &base : nullptr);
    baseFile.reset();
    return crc;
  });
}

}  // namespace lum
