// A file system that passes everything to the real one but can fail chosen reads and
// writes of the files it opens (with the errors the real platform reports), and counts
// what it was asked to do. Tests only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace lum::test {

class FaultyFileSystem final : public platform::FileSystem {
 public:
  // Decides from the position and length of a read or write whether it fails.
  using Rule = std::function<bool(uint64_t offset, size_t length)>;
  Rule FailRead;
  Rule FailWrite;
  int Opens = 0;

  Result<platform::FileStatus> statNoFollow(const std::string& path) override {
    return real().statNoFollow(path);
  }
  Result<std::unique_ptr<platform::File>> open(const std::string& path, platform::OpenMode mode,
                                               uint32_t permissions) override {
    ++Opens;
    auto file = real().open(path, mode, permissions);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<FaultyFile>(*this, std::move(*file), path);
  }
  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override {
    return real().makeDirectory(path, permissions);
  }
  Result<void> removeFile(const std::string& path) override { return real().removeFile(path); }
  Result<void> removeDirectory(const std::string& path) override {
    return real().removeDirectory(path);
  }
  Result<void> removeAll(const std::string& path) override { return real().removeAll(path); }
  Result<std::vector<platform::DirectoryEntry>> listDirectory(const std::string& path) override {
    return real().listDirectory(path);
  }
  Result<void> moveNoReplace(const std::string& from, const std::string& to) override {
    return real().moveNoReplace(from, to);
  }
  Result<void> moveReplace(const std::string& from, const std::string& to) override {
    return real().moveReplace(from, to);
  }
  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override {
    return real().replaceKeepingBackup(target, replacement, backup);
  }
  Result<void> syncDirectory(const std::string& path) override {
    return real().syncDirectory(path);
  }

 private:
  static platform::FileSystem& real() { return platform::realFileSystem(); }

  class FaultyFile final : public platform::File {
   public:
    FaultyFile(FaultyFileSystem& fs, std::unique_ptr<platform::File> inner, std::string path)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
      if (fs_.FailRead && fs_.FailRead(offset, buffer.size())) {
        return std::unexpected(platform::systemError("read", path_, EIO));
      }
      return inner_->readAt(offset, buffer);
    }
    Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) override {
      if (fs_.FailWrite && fs_.FailWrite(offset, data.size())) {
        return std::unexpected(platform::systemError("write", path_, ENOSPC));
      }
      return inner_->writeAt(offset, data);
    }
    Result<uint64_t> size() override { return inner_->size(); }
    Result<void> truncate(uint64_t size) override { return inner_->truncate(size); }
    Result<void> sync() override { return inner_->sync(); }
    Result<void> close() override { return inner_->close(); }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<platform::File> inner_;
    std::string path_;
  };
};

// A rule that fails any access touching a byte outside [begin, end).
inline FaultyFileSystem::Rule outside(uint64_t begin, uint64_t end) {
  return [=](uint64_t offset, size_t length) {
    return length > 0 && (offset < begin || offset + length > end);
  };
}

// A rule that fails any access touching a byte at or after `from`.
inline FaultyFileSystem::Rule from(uint64_t position) {
  return [=](uint64_t offset, size_t length) { return length > 0 && offset + length > position; };
}

}  // namespace lum::test
