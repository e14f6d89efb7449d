// Shared blocks on Linux: POSIX shared memory, created exclusively with mode 0600 under a
// name that carries the effective user id.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/shared_block_rules.h"

namespace lum::platform {

namespace {

class PosixSharedBlock final : public SharedBlock {
 public:
  PosixSharedBlock(std::string name, void* view)
      : name_(std::move(name)), words_(static_cast<uint32_t*>(view)) {}

  ~PosixSharedBlock() override {
    ::munmap(words_, SharedBlockSize);
    ::shm_unlink(name_.c_str());  // nothing to do about a failure; the name is ours alone
  }

  const std::string& name() const override { return name_; }

  uint32_t load(size_t index) const override {
    assert(index < SharedBlockWords);
    return littleEndian(std::atomic_ref<uint32_t>(words_[index]).load());
  }

  void store(size_t index, uint32_t value) override {
    assert(index < SharedBlockWords);
    std::atomic_ref<uint32_t>(words_[index]).store(littleEndian(value));
  }

 private:
  std::string name_;
  uint32_t* words_;  // the mapped 64 bytes (page aligned)
};

}  // namespace

Result<std::unique_ptr<SharedBlock>> createSharedBlock(const std::string& localName) {
  if (!validSharedBlockName(localName)) {
    return std::unexpected(systemError("shm_open", localName, EINVAL));
  }
  std::string name = fmt::format("/u{}.{}", ::geteuid(), localName);
  // O_EXCL: a name somebody else created first (any user) is never taken over.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return std::unexpected(systemError("shm_open", name, errno));

  // The name is ours from here on: every failure removes it again.
  auto failWith = [&](const char* op, int code) {
    ::close(fd);
    ::shm_unlink(name.c_str());
    return std::unexpected(systemError(op, name, code));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failWith("fstat", errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return failWith("shm_open", EACCES);
  // The umask may have taken the owner's own bits away; the game must be able to open it.
  if (::fchmod(fd, 0600) != 0) return failWith("fchmod", errno);
  if (::ftruncate(fd, static_cast<off_t>(SharedBlockSize)) != 0) {
    return failWith("ftruncate", errno);
  }
  void* view = ::mmap(nullptr, SharedBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return failWith("mmap", errno);
  ::close(fd);  // the mapping keeps the object alive
  return std::make_unique<PosixSharedBlock>(std::move(name), view);
}

}  // namespace lum::platform
