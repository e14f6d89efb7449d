#include "launcher/rf/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

constexpr uint64_t kCatalogReadLimit = 64ull << 20;  // bytes of the file that are read
constexpr size_t kFirstLineBuffer = 16 << 10;
constexpr size_t kMaxLineBuffer = 64 << 10;  // a line with its LF must fit in here
constexpr size_t kHashBlock = 1 << 20;

constexpr std::string_view kCatalogMagic = "LFRF1";
constexpr std::string_view kResourcePrefix = "Resource/";
// A BVR2 archive without entries: the smallest archive a catalog may list.
constexpr int64_t kMinArchiveSize = 44;

// Splits a file into lines, reading it in blocks. Holds at most one line's worth of the
// file: the buffer starts small and grows up to kMaxLineBuffer.
class LineReader {
 public:
  explicit LineReader(platform::File& file) : file_(file), buffer_(kFirstLineBuffer) {}

  // The next line without its LF (and without one CR before it), nothing at the end of
  // the readable part of the file, or the error that stopped the reading.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      std::string_view pending(buffer_.data() + start_, end_ - start_);
      size_t lf = pending.find('\n');
      if (lf != std::string_view::npos) {
        start_ += lf + 1;
        return dropCR(pending.substr(0, lf));
      }
      if (atEnd_) {
        if (pending.empty()) return std::optional<std::string_view>();
        start_ = end_;
        return dropCR(pending);
      }
      LUM_TRY(fill());
    }
  }

  // The last error was a line too long for the buffer, not a platform error.
  bool lineTooLong() const { return tooLong_; }

 private:
  static std::optional<std::string_view> dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Makes room and reads the next block after the pending part of a line.
  Result<void> fill() {
    if (start_ > 0) {
      std::copy(buffer_.begin() + static_cast<ptrdiff_t>(start_),
                buffer_.begin() + static_cast<ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      // The buffer is full and holds no LF: the line does not fit even when this is
      // the last of the file, since the end is only known after one more read.
      if (buffer_.size() >= kMaxLineBuffer) {
        tooLong_ = true;
        return std::unexpected(Error("RF catalog line too long"));
      }
      buffer_.resize(std::min(buffer_.size() * 2, kMaxLineBuffer));
    }
    uint64_t room = std::min<uint64_t>(buffer_.size() - end_, kCatalogReadLimit - offset_);
    if (room == 0) {
      atEnd_ = true;
      return ok();
    }
    std::span<std::byte> target(reinterpret_cast<std::byte*>(buffer_.data()) + end_,
                                static_cast<size_t>(room));
    LUM_ASSIGN_OR_RETURN(size_t got, file_.readAt(offset_, target));
    offset_ += got;
    end_ += got;
    if (got < room) atEnd_ = true;  // reads come back short only at the end of the file
    return ok();
  }

  platform::File& file_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // first byte of the pending line in buffer_
  size_t end_ = 0;    // end of the data in buffer_
  uint64_t offset_ = 0;  // bytes of the file read so far
  bool atEnd_ = false;
  bool tooLong_ = false;
};

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Unsigned decimal: digits only (leading zeros allowed), within 32 bits.
std::optional<uint32_t> parseUnsigned32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Signed decimal with an optional "+" or "-", within 64 bits.
std::optional<int64_t> parseSigned64(std::string_view text) {
  std::optional<long long> value = parseDecimal(text);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

struct CatalogReader {
  RFCatalog catalog;
  std::set<uint32_t> usedNumbers;
  std::unordered_set<std::string> usedLogical;  // lower-cased

  std::optional<RFArchive> archiveLine(const std::vector<std::string_view>& f) {
    std::optional<uint32_t> number = parseUnsigned32(f[1]);
    std::optional<int64_t> size = parseSigned64(f[5]);
    if (!number || !size) return std::nullopt;
    if (*number == 0 || usedNumbers.contains(*number)) return std::nullopt;
    if (!rfSafe(f[2]) || f[2].find('/') != std::string_view::npos) return std::nullopt;
    // f[3] is reserved and ignored.
    if (!rfSHA(f[4])) return std::nullopt;
    if (*size < kMinArchiveSize) return std::nullopt;
    if (f[6] != "0" && f[6] != "1") return std::nullopt;
    if (f[7] != "BVR2") return std::nullopt;
    return RFArchive{*number, std::string(f[2]), *size, std::string(f[4]), f[6] == "1"};
  }

  std::optional<RFSource> resourceLine(const std::vector<std::string_view>& f) {
    std::optional<uint32_t> archive = parseUnsigned32(f[1]);
    std::optional<int64_t> size = parseSigned64(f[5]);
    std::optional<uint32_t> crc = parseUnsigned32(f[6]);
    if (!archive || !size || !crc) return std::nullopt;
    if (!rfSafe(f[2])) return std::nullopt;
    if (!rfSafe(f[3]) || !f[3].starts_with(kResourcePrefix)) return std::nullopt;
    if (usedLogical.contains(unicodeLower(f[3]))) return std::nullopt;
    if (!rfSHA(f[4])) return std::nullopt;
    if (*size < 0) return std::nullopt;
    // f[7] is reserved and ignored.
    if (f[8] != "1") return std::nullopt;
    return RFSource{*archive, std::string(f[2]), std::string(f[3]), std::string(f[4]),
                    *size, *crc};
  }

  Result<void> line(std::string_view text) {
    std::vector<std::string_view> fields = splitFields(text);
    if (fields.size() == 8 && fields[0] == "A") {
      std::optional<RFArchive> archive = archiveLine(fields);
      if (!archive) return std::unexpected(Error("invalid RF archive descriptor"));
      usedNumbers.insert(archive->Number);
      catalog.Archives.push_back(std::move(*archive));
      return ok();
    }
    if (fields.size() == 9 && fields[0] == "R") {
      std::optional<RFSource> source = resourceLine(fields);
      if (!source) return std::unexpected(Error("invalid/duplicate RF resource"));
      usedLogical.insert(unicodeLower(source->Logical));
      catalog.Sources.push_back(std::move(*source));
      return ok();
    }
    return std::unexpected(Error("invalid RF catalog row"));
  }

  // Resources may come before the line of their archive, so this runs at the end.
  Result<void> crossCheck() const {
    std::map<uint32_t, bool> active;
    for (const RFArchive& a : catalog.Archives) active[a.Number] = a.Active;
    for (const RFSource& s : catalog.Sources) {
      auto found = active.find(s.Archive);
      if (found == active.end() || !found->second) {
        return std::unexpected(Error("resource references missing/inactive RF archive"));
      }
    }
    return ok();
  }
};

Result<RFCatalog> readOpenCatalog(platform::File& file) {
  LineReader lines(file);
  Result<std::optional<std::string_view>> first = lines.next();
  if (!first && !lines.lineTooLong()) return std::unexpected(first.error());
  // A first line too long for the reader is certainly not the magic line.
  if (!first || !*first || **first != kCatalogMagic) {
    return std::unexpected(Error("unsupported RF catalog"));
  }
  CatalogReader reader;
  for (;;) {
    LUM_ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.next());
    if (!line) break;
    LUM_TRY(reader.line(*line));
  }
  LUM_TRY(reader.crossCheck());
  return std::move(reader.catalog);
}

}  // namespace

std::string Name(const RFArchive& archive) {
  return fmt::format("{}{}", kRFArchivePrefix, archive.Number);
}

Result<RFFileHash> rfHash(platform::FileSystem& fs, const std::string& path) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  Sha256 sha;
  std::vector<std::byte> block(kHashBlock);
  uint64_t offset = 0;
  for (;;) {
    LUM_ASSIGN_OR_RETURN(size_t got, file->readAt(offset, block));
    sha.update(std::span<const std::byte>(block.data(), got));
    offset += got;
    if (got < block.size()) break;
  }
  Digest32 digest = sha.finish();
  return RFFileHash{hexLower(digest), static_cast<int64_t>(offset)};
}

Result<RFCatalog> readRFCatalog(platform::FileSystem& fs, const std::string& path) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  Result<RFCatalog> catalog = readOpenCatalog(*file);
  // Only read from: a failing close changes nothing about what was read.
  (void)file->close();
  return catalog;
}

std::vector<RFSource> rfCatalogSources(const Manifest& manifest) {
  std::vector<RFSource> sources;
  sources.reserve(manifest.Resources.size());
  for (const ManifestFile& resource : manifest.Resources) {
    Result<std::string> sha = normalizeHash(resource.SHA256);
    sources.push_back({resource.Archive, resource.Physical,
                       std::string(kResourcePrefix) + resource.Path,
                       sha ? *sha : resource.SHA256, resource.Size, resource.CRC32});
  }
  return sources;
}

Result<void> rfCheckCatalogSources(const std::vector<RFSource>& sources) {
  for (const RFSource& source : sources) {
    if (!rfSafe(source.Logical)) return std::unexpected(Error("invalid/duplicate RF resource"));
  }
  return ok();
}

std::string rfRuntimeCatalog(const std::vector<RFArchive>& archives,
                             const std::vector<RFSource>& sources) {
  std::string out;
  out += kCatalogMagic;
  out += '\n';
  for (const RFArchive& a : archives) {
    fmt::format_to(std::back_inserter(out), "A\t{}\t{}\t\t{}\t{}\t{}\tBVR2\n", a.Number,
                   a.Folder, a.SHA256, a.Size, a.Active ? 1 : 0);
  }
  for (const RFSource& s : sources) {
    fmt::format_to(std::back_inserter(out), "R\t{}\t{}\t{}\t{}\t{}\t{}\t\t1\n", s.Archive,
                   s.Physical, s.Logical, s.SHA256, s.Size, s.CRC);
  }
  return out;
}

std::string rfManifestCatalog(const Manifest& manifest) {
  return rfRuntimeCatalog(manifest.Archives, rfCatalogSources(manifest));
}

bool rfFileHoldsExactly(platform::FileSystem& fs, const std::string& path, std::string_view text) {
  Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
  if (!file) return false;
  Result<uint64_t> size = (*file)->size();
  if (!size || *size != text.size()) return false;
  std::vector<std::byte> block(std::min<size_t>(text.size(), 1 << 20) + 1);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> got = (*file)->readAt(offset, block);
    if (!got) return false;
    if (*got == 0) return offset == text.size();
    if (offset + *got > text.size() ||
        std::memcmp(block.data(), text.data() + offset, *got) != 0) {
      return false;
    }
    offset += *got;
  }
}

}  // namespace lum
