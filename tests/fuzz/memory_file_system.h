// A file system held in memory: named files only, no folders. Enough for code that opens,
// reads and writes files; everything else reports "not supported". For the fuzz targets,
// which must not touch the disk for every input.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/files.h"

namespace lum::test {

// Keeps each file as a shared string in a map keyed by the exact path text. open hands out a
// MemoryFile that holds the same string, so a write through one handle shows at once in
// statNoFollow and in other handles. Removing a name drops only the map's share, and open handles
// go on working, as on POSIX. Nothing is locked, so threads must not share an instance without
// their own synchronisation.
class MemoryFileSystem final : public platform::FileSystem {
 public:
  void put(const std::string& path, std::string content) {
    // Binds the name to a new string instead of overwriting the old one, so handles opened earlier
    // keep the previous content.
    files_[path] = std::make_shared<std::string>(std::move(content));
  }

  Result<platform::FileStatus> statNoFollow(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(notFound("lstat", path));
    return platform::FileStatus{platform::FileType::Regular, it->second->size()};
  }

  Result<std::unique_ptr<platform::File>> open(const std::string& path, platform::OpenMode mode,
                                               uint32_t) override {
    auto it = files_.find(path);
    if (it == files_.end()) {
      if (mode == platform::OpenMode::Read || mode == platform::OpenMode::ReadWrite) {
        return std::unexpected(notFound("open", path));
      }
      // The modes other than Read and ReadWrite create a missing file, empty at first.
      it = files_.emplace(path, std::make_shared<std::string>()).first;
    } else if (mode == platform::OpenMode::CreateExclusive) {
      return std::unexpected(Error("open " + path + ": File exists", ErrorKind::AlreadyExists));
    } else if (mode == platform::OpenMode::CreateTruncate) {
      // Empties the shared string itself, so handles already open on this file see it shrink too,
      // unlike after put.
      it->second->clear();
    }
    return std::make_unique<MemoryFile>(it->second, mode == platform::OpenMode::Read);
  }

  Result<void> makeDirectory(const std::string&, uint32_t) override { return unsupported(); }
  Result<void> removeFile(const std::string& path) override {
    if (files_.erase(path) == 0) return std::unexpected(notFound("unlink", path));
    return ok();
  }
  Result<void> removeDirectory(const std::string&) override { return unsupported(); }
  Result<void> removeAll(const std::string& path) override {
    // Succeeds even if the name is missing, unlike removeFile, and erases just this exact key, not
    // names that begin with it.
    files_.erase(path);
    return ok();
  }
  Result<std::vector<platform::DirectoryEntry>> listDirectory(const std::string&) override {
    return std::unexpected(Error("not supported"));
  }
  Result<void> moveNoReplace(const std::string&, const std::string&) override {
    return unsupported();
  }
  Result<void> moveReplace(const std::string&, const std::string&) override {
    return unsupported();
  }
  Result<void> replaceKeepingBackup(const std::string&, const std::string&,
                                    const std::string&) override {
    return unsupported();
  }
  // There is nothing to flush, but callers that sync after a change need a success to go on.
  Result<void> syncDirectory(const std::string&) override { return ok(); }
  Result<uint64_t> freeSpace(const std::string&) override { return UINT64_MAX; }

 private:
  static Error notFound(const char* op, const std::string& path) {
    return Error(std::string(op) + " " + path + ": No such file or directory", ErrorKind::NotFound);
  }
  static Result<void> unsupported() { return std::unexpected(Error("not supported")); }

  class MemoryFile final : public platform::File {
   public:
    MemoryFile(std::shared_ptr<std::string> data, bool readOnly)
        : data_(std::move(data)), readOnly_(readOnly) {}
    Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
      // Reading at or past the end gives 0 bytes, not an error. The check also keeps the
      // subtraction below from wrapping; with 10 bytes stored, offset 8 and a buffer of 4, n is 2.
      if (offset >= data_->size()) return size_t{0};
      const size_t n = std::min<uint64_t>(buffer.size(), data_->size() - offset);
      std::memcpy(buffer.data(), data_->data() + offset, n);
      return n;
    }
    Result<void> writeAt(uint64_t offset, std::span<const std::byte> bytes) override {
      if (readOnly_) return std::unexpected(Error("write: Bad file descriptor"));
      // Grows the file when the write ends past it, and resize fills a gap with NULs: 2 bytes at
      // offset 5 of a 3-byte file give size 7, with bytes 3 and 4 zero.
      if (data_->size() < offset + bytes.size()) data_->resize(offset + bytes.size());
      std::memcpy(data_->data() + offset, bytes.data(), bytes.size());
      return ok();
    }
    Result<uint64_t> size() override { return data_->size(); }
    Result<uint64_t> linkCount() override { return 1; }
    Result<void> truncate(uint64_t size) override {
      data_->resize(size);
      return ok();
    }
    Result<void> sync() override { return ok(); }
    Result<void> close() override { return ok(); }

   private:
    // Shared with the map entry, so the content lives until both the name and the last handle are
    // gone.
    std::shared_ptr<std::string> data_;
    bool readOnly_;
  };

  std::map<std::string, std::shared_ptr<std::string>> files_;
};

}  // namespace lum::test
