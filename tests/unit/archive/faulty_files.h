// The real file system under the fault injector, with two rules that fail the reads and
// the writes touching chosen bytes of any open file (EIO and ENOSPC, with the texts the
// real platform gives), and a count of the opens. Tests only.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "platform/fake/fault_file_system.h"
#include "platform/files.h"
#include "tests/support/portable.h"

namespace lum::test {

class FaultyFileSystem final : public platform::fake::FaultFileSystem {
 public:
  // Decides from the position and length of a read or write whether it fails. The rules
  // may be replaced between operations.
  using Rule = std::function<bool(uint64_t offset, uint64_t length)>;
  Rule FailRead;
  Rule FailWrite;

  FaultyFileSystem() : FaultFileSystem(platform::realFileSystem()) {
    using platform::fake::OpKind;
    using platform::fake::Verdict;
    addHook([this](const platform::fake::Operation& op) {
      if (op.Kind == OpKind::Open) opens_.fetch_add(1);
      if (op.Kind == OpKind::ReadAt && FailRead && FailRead(op.Offset, op.Length)) {
        return Verdict::fail(lum::test::code::ioError());
      }
      if (op.Kind == OpKind::WriteAt && FailWrite && FailWrite(op.Offset, op.Length)) {
        return Verdict::fail(lum::test::code::noSpace());
      }
      return Verdict::proceed();
    });
  }

  // How many opens reached the file system.
  uint64_t opens() const { return opens_.load(); }

 private:
  std::atomic<uint64_t> opens_{0};
};

// A rule that fails any access touching a byte outside [begin, end).
inline FaultyFileSystem::Rule outside(uint64_t begin, uint64_t end) {
  return [=](uint64_t offset, uint64_t length) {
    return length > 0 && (offset < begin || offset + length > end);
  };
}

// A rule that fails any access touching a byte at or after `from`.
inline FaultyFileSystem::Rule from(uint64_t position) {
  return [=](uint64_t offset, uint64_t length) {
    return length > 0 && offset + length > position;
  };
}

}  // namespace lum::test
