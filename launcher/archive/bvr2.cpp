#include "launcher/archive/bvr2.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

#include "launcher/archive/archive_io.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

constexpr uint64_t kMaxStoredPath = 4095;
// Every record takes its fixed fields and at least one path byte.
constexpr uint64_t kMinRecordSize = kBVR2RecordFixed + 1;
constexpr size_t kIndexReadBlock = 64 * 1024;
// A header alone never makes the reader reserve more than this many entries (some 40 MB);
// beyond it the containers grow as records are really read.
constexpr uint64_t kMaxReservation = 1 << 20;
// Offsets and sizes are signed 64-bit numbers, like every file position.
constexpr uint64_t kMaxArchiveSize = std::numeric_limits<int64_t>::max();

Error fail(const char* text) { return Error(text); }

unsigned char lowerAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool hasStoredPrefix(std::string_view normalized) {
  if (normalized.size() < kBVR2StoredPrefix.size()) return false;
  for (size_t i = 0; i < kBVR2StoredPrefix.size(); ++i) {
    if (lowerAscii(normalized[i]) != lowerAscii(kBVR2StoredPrefix[i])) return false;
  }
  return true;
}

// True for a path that validateLogicalPath certainly accepts: non-empty components joined
// by single "/", none of them "." or "..", no NUL, backslash or ":", not beginning with
// "~". Checked without allocating, since an index holds many thousands of paths; any
// other path goes to validateLogicalPath itself, which gives the exact message.
bool plainLogicalPath(std::string_view path) {
  if (path.empty() || path.front() == '~') return false;
  size_t componentStart = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '\0' || c == '\\' || c == ':') return false;
    if (c != '/') continue;
    const std::string_view component = path.substr(componentStart, i - componentStart);
    if (component.empty() || component == "." || component == "..") return false;
    componentStart = i + 1;
  }
  return true;
}

// The logical path of a stored path that is already in normal form.
Result<std::string> logicalFromNormalized(const std::string& normalized) {
  if (normalized.size() <= kBVR2StoredPrefix.size() || !hasStoredPrefix(normalized)) {
    return std::unexpected(errorf("BVR2-Pfad liegt nicht unter Resource/: {}", normalized));
  }
  std::string logical = normalized.substr(kBVR2StoredPrefix.size());
  if (!plainLogicalPath(logical)) LUM_TRY(validateLogicalPath(logical));
  return logical;
}

// Whether the sort key of `a` is smaller than that of `b` (both normalised stored
// paths), compared without building the keys.
bool sortKeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerAscii(a[i]);
    const unsigned char y = lowerAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

Result<std::string> normalizeBVRStoredPath(std::string_view path) {
  // Backslashes count as "/" from the start, so a leading ".\" goes like a leading "./".
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  size_t start = 0;
  while (path.size() - start >= 2 && path[start] == '.' && slash(path[start + 1])) start += 2;
  std::string out(path.substr(start));
  bool unsafe = out.empty() || out.size() > kMaxStoredPath || slash(out.front());
  // One pass: turn backslashes into "/", and look for ":", NUL and "." or ".."
  // components.
  size_t componentStart = 0;
  for (size_t i = 0; i <= out.size() && !unsafe; ++i) {
    if (i < out.size()) {
      char& c = out[i];
      if (c == ':' || c == '\0') unsafe = true;
      if (c == '\\') c = '/';
      if (c != '/') continue;
    }
    const size_t length = i - componentStart;
    if ((length == 1 || length == 2) && out[componentStart] == '.' &&
        (length == 1 || out[componentStart + 1] == '.')) {
      unsafe = true;
    }
    componentStart = i + 1;
  }
  if (unsafe) return std::unexpected(fail("unsicherer BVR2-Resource-Pfad"));
  return out;
}

Result<std::string> logicalFromBVRStored(std::string_view path) {
  LUM_ASSIGN_OR_RETURN(std::string normalized, normalizeBVRStoredPath(path));
  return logicalFromNormalized(normalized);
}

std::string bvrSortKey(std::string_view normalizedStored) { return asciiLower(normalizedStored); }

Result<RESIndex> readBVR2Index(platform::File& file) {
  LUM_ASSIGN_OR_RETURN(const uint64_t actualSize, file.size());
  if (actualSize < kBVR2HeaderSize) return std::unexpected(fail("truncated BVR2 header"));

  std::array<std::byte, kBVR2HeaderSize - 8> header{};
  LUM_TRY(readExactAt(file, 8, header));
  const uint32_t format = loadU32(&header[0]);
  const uint32_t headerSize = loadU32(&header[4]);
  const uint32_t count = loadU32(&header[8]);
  const uint64_t indexOffset = loadU64(&header[12]);
  const uint64_t dataOffset = loadU64(&header[20]);
  const uint64_t fileSize = loadU64(&header[28]);
  if (format != kBVR2FormatNumber || headerSize != kBVR2HeaderSize ||
      indexOffset != kBVR2HeaderSize || dataOffset < kBVR2HeaderSize ||
      fileSize < dataOffset || actualSize != fileSize ||
      count > (dataOffset - kBVR2HeaderSize) / kMinRecordSize) {
    return std::unexpected(fail("invalid BVR2 index bounds"));
  }

  RESIndex index;
  index.Format = kBVR2Format;
  const size_t reservation = static_cast<size_t>(std::min<uint64_t>(count, kMaxReservation));
  index.Entries.reserve(reservation);
  index.Order.reserve(reservation);

  BoundedReader reader(file, kBVR2HeaderSize, dataOffset - kBVR2HeaderSize, kIndexReadBlock);
  uint64_t position = kBVR2HeaderSize;  // always <= dataOffset
  uint64_t expectedOffset = dataOffset;  // always <= fileSize
  const std::string* previousStored = nullptr;  // in the map's node, which never moves
  std::string stored;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t left = dataOffset - position;
    if (left < kBVR2RecordFixed) return std::unexpected(fail("truncated BVR2 index"));
    std::array<std::byte, kBVR2RecordFixed> fields{};
    LUM_TRY(reader.read(fields));
    const uint32_t pathLen = loadU32(&fields[0]);
    const uint32_t reserved = loadU32(&fields[4]);
    const uint64_t offset = loadU64(&fields[8]);
    const uint64_t size = loadU64(&fields[16]);
    const uint32_t crc = loadU32(&fields[24]);
    if (reserved != 0 || pathLen == 0 || pathLen > kMaxStoredPath ||
        pathLen > left - kBVR2RecordFixed || offset != expectedOffset || offset > fileSize ||
        size > fileSize - offset) {
      return std::unexpected(fail("invalid BVR2 resource extent"));
    }

    stored.resize(pathLen);
    LUM_TRY(reader.read(std::as_writable_bytes(std::span(stored))));
    LUM_ASSIGN_OR_RETURN(std::string normalized, normalizeBVRStoredPath(stored));
    LUM_ASSIGN_OR_RETURN(std::string logical, logicalFromNormalized(normalized));
    if (previousStored != nullptr && !sortKeyLess(*previousStored, normalized)) {
      return std::unexpected(fail("unsorted/duplicate BVR2 path"));
    }

    RESEntry entry;
    entry.Path = logical;
    entry.StoredPath = std::move(normalized);
    // Both lie within fileSize, which equals the file's real (signed) size.
    entry.Offset = static_cast<int64_t>(offset);
    entry.Size = static_cast<int64_t>(size);
    entry.CRC32 = crc;
    auto [it, inserted] = index.Entries.try_emplace(logical, std::move(entry));
    // Equal logical paths have equal sort keys, which the order test already rejected.
    if (!inserted) return std::unexpected(fail("unsorted/duplicate BVR2 path"));
    previousStored = &it->second.StoredPath;
    index.Order.push_back(std::move(logical));

    expectedOffset += size;
    position += kBVR2RecordFixed + pathLen;
  }
  if (position != dataOffset || expectedOffset != fileSize) {
    return std::unexpected(fail("BVR2 index/payload length mismatch"));
  }
  return index;
}

Result<BVRLayout> buildBVREntries(const Manifest& manifest) {
  const size_t n = manifest.Resources.size();
  std::vector<BVRBuildEntry> formed;
  std::vector<std::string> keys;
  formed.reserve(n);
  keys.reserve(n);
  for (const ManifestFile& resource : manifest.Resources) {
    std::string stored = std::string(kBVR2StoredPrefix) + resource.Path;
    LUM_ASSIGN_OR_RETURN(std::string normalized, normalizeBVRStoredPath(stored));
    keys.push_back(bvrSortKey(normalized));
    BVRBuildEntry entry;
    entry.Logical = resource.Path;
    entry.Stored = std::move(stored);
    entry.Remote = resource;
    entry.Size = resource.Size;
    formed.push_back(std::move(entry));
  }

  // A stable sort keeps equal keys in manifest order, so the path named in the error
  // below is always the later one of the manifest.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  BVRLayout layout;
  layout.Entries.reserve(n);
  uint64_t indexLength = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !(keys[order[i]] > keys[order[i - 1]])) {
      return std::unexpected(
          errorf("doppelter/unsortierbarer BVR2-Pfad: {}", formed[order[i]].Stored));
    }
    indexLength += kBVR2RecordFixed + formed[order[i]].Stored.size();
    layout.Entries.push_back(std::move(formed[order[i]]));
  }
  // The header counts records in 32 bits.
  if (n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fail("BVR2 wird zu groß"));
  }

  layout.DataOffset = kBVR2HeaderSize + indexLength;
  uint64_t position = layout.DataOffset;
  for (BVRBuildEntry& entry : layout.Entries) {
    if (entry.Size < 0 || static_cast<uint64_t>(entry.Size) > kMaxArchiveSize - position) {
      return std::unexpected(fail("BVR2 wird zu groß"));
    }
    entry.Offset = static_cast<int64_t>(position);
    position += static_cast<uint64_t>(entry.Size);
  }
  layout.FileSize = position;
  return layout;
}

std::string encodeBVR2HeaderAndIndex(const std::vector<BVRBuildEntry>& entries,
                                     uint64_t dataOffset, uint64_t fileSize) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(dataOffset, 64 << 20)));
  bytes.append(kBVR2Magic);
  appendU32(bytes, kBVR2FormatNumber);
  appendU32(bytes, static_cast<uint32_t>(kBVR2HeaderSize));
  appendU32(bytes, static_cast<uint32_t>(entries.size()));
  appendU64(bytes, kBVR2HeaderSize);
  appendU64(bytes, dataOffset);
  appendU64(bytes, fileSize);
  for (const BVRBuildEntry& entry : entries) {
    appendU32(bytes, static_cast<uint32_t>(entry.Stored.size()));
    appendU32(bytes, 0);
    appendU64(bytes, static_cast<uint64_t>(entry.Offset));
    appendU64(bytes, static_cast<uint64_t>(entry.Size));
    appendU32(bytes, entry.CRC32);
    bytes.append(entry.Stored);
  }
  return bytes;
}

Result<void> writeBVR2HeaderAndIndex(platform::File& file,
                                     const std::vector<BVRBuildEntry>& entries,
                                     uint64_t dataOffset, uint64_t fileSize) {
  const std::string bytes = encodeBVR2HeaderAndIndex(entries, dataOffset, fileSize);
  return file.writeAt(0, std::as_bytes(std::span(bytes)));
}

std::vector<size_t> bvr2IndexCRCPositions(const std::vector<BVRBuildEntry>& entries) {
  std::vector<size_t> at;
  size_t record = kBVR2HeaderSize;
  for (const BVRBuildEntry& entry : entries) {
    at.push_back(record + 24);  // after the name length, a reserved field, offset and size
    record += 28 + entry.Stored.size();
  }
  return at;
}

}  // namespace lum
