// A named block of shared memory that only the current user's programs can open: the
// start token the launcher hands to the game.
//
// Names. The caller gives a local name (letters, digits, '.', '_', '-'); the platform
// places it in the current user's namespace and `name()` returns the full name that
// another program of the same user opens it by:
//   Windows: "Local\" + local name (the per-logon kernel-object namespace);
//   Linux:   "/u<effective uid>." + local name (POSIX shared memory names are
//            machine-wide, so the user id stands where "Local\" stands on Windows).
// For the start token: "Local\Lumenfall.Start.1234.<hex>" on Windows is
// "/u1000.Lumenfall.Start.1234.<hex>" for user 1000 on Linux.
//
// Ownership: the creator owns the name; destroying the block unmaps it and removes the
// name (a program that has it open keeps its own mapping). Only one thread may use a
// block at a time; its words are read and written atomically, so another process may
// use the same block concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/result.h"

namespace lum::platform {

inline constexpr size_t SharedBlockWords = 16;
inline constexpr size_t SharedBlockSize = SharedBlockWords * 4;  // 64 bytes

class SharedBlock {
 public:
  virtual ~SharedBlock() = default;

  // The full name, as another program opens it.
  virtual const std::string& name() const = 0;
  // Word `index` (below SharedBlockWords), stored little-endian in the block; both are
  // atomic (sequentially consistent) with respect to other processes.
  virtual uint32_t load(size_t index) const = 0;
  virtual void store(size_t index, uint32_t value) = 0;
};

// Creates a new block of SharedBlockSize zero bytes, readable and writable by the current
// user only, and maps it read-write. Fails with AlreadyExists when the name is taken (by
// anybody: an existing object is never reused), and with the system's error otherwise.
Result<std::unique_ptr<SharedBlock>> createSharedBlock(const std::string& localName);

}  // namespace lum::platform
