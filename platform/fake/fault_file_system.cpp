/*
 * Sends the file operations of a test through one gate that numbers them, asks the hooks for a
 * verdict and then refuses the operation, performs it on the wrapped file system, or stops the
 * run. The operation methods only build an Operation and a body for run(), which calls admit()
 * before the body and notify() after it; open() hands out a FaultFile whose calls take the same
 * path. In power-loss mode the bodies of changing operations also involve the durability model.
 * Counters, recording and halt state are guarded by mutex_; hooks, observers and the model pointer
 * are read without it, so they must be set before the first operation.
 */
#include "platform/fake/fault_file_system.h"

#include <cstdlib>
#include <utility>

#include "platform/errors.h"

namespace lum::platform::fake {

const char* opName(OpKind kind) {
  switch (kind) {
    case OpKind::StatNoFollow: return "statNoFollow";
    case OpKind::Open: return "open";
    case OpKind::MakeDirectory: return "makeDirectory";
    case OpKind::RemoveFile: return "removeFile";
    case OpKind::RemoveDirectory: return "removeDirectory";
    case OpKind::RemoveAll: return "removeAll";
    case OpKind::ListDirectory: return "listDirectory";
    case OpKind::MoveNoReplace: return "moveNoReplace";
    case OpKind::MoveReplace: return "moveReplace";
    case OpKind::ReplaceKeepingBackup: return "replaceKeepingBackup";
    case OpKind::SyncDirectory: return "syncDirectory";
    case OpKind::ReadAt: return "readAt";
    case OpKind::WriteAt: return "writeAt";
    case OpKind::Size: return "size";
    case OpKind::LinkCount: return "linkCount";
    case OpKind::Truncate: return "truncate";
    case OpKind::Sync: return "sync";
    case OpKind::Close: return "close";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Several kinds share a verb, so the text alone does not tell removeFile from removeAll; observers
// can use op.Kind for that.
Error injectedError(const Operation& op, int code) {
  switch (op.Kind) {
    case OpKind::StatNoFollow: return systemError("lstat", op.Path, code);
    case OpKind::Open:
    case OpKind::ListDirectory: return systemError("open", op.Path, code);
    case OpKind::MakeDirectory: return systemError("mkdir", op.Path, code);
    case OpKind::RemoveFile:
    case OpKind::RemoveDirectory:
    case OpKind::RemoveAll: return systemError("remove", op.Path, code);
    case OpKind::MoveNoReplace:
    case OpKind::MoveReplace: return systemError("rename " + op.Path + " to", op.Other, code);
    // Path holds the target here, so the two names swap places compared with the moves: target /a
    // and replacement /b give "rename /b to /a".
    case OpKind::ReplaceKeepingBackup:
      return systemError("rename " + op.Other + " to", op.Path, code);
    case OpKind::SyncDirectory:
    case OpKind::Sync: return systemError("sync", op.Path, code);
    case OpKind::ReadAt: return systemError("read", op.Path, code);
    case OpKind::WriteAt: return systemError("write", op.Path, code);
    case OpKind::Size:
    case OpKind::LinkCount: return systemError("stat", op.Path, code);
    case OpKind::Truncate: return systemError("truncate", op.Path, code);
    case OpKind::Close: return systemError("close", op.Path, code);
  }
  return systemError(opName(op.Kind), op.Path, code);
}

// `op` is taken by value because admit() writes its numbers into it; the hooks, the injected error
// and the observers then work from that one copy. Both early exits return an unexpected through
// the body's own Result type.
template <typename Body>
auto FaultFileSystem::run(Operation op, bool mutating, Body&& body) -> decltype(body()) {
  Verdict verdict = admit(op, mutating);
  // Balances the ++running_ of admit() on the ways out of run(). It outlives the body and
  // notify(), so a crash in another thread waits for both. When admit() reports a halt, it has
  // either not counted the operation or already taken it off, and a second decrement would spoil
  // the wait for zero.
  struct End {
    FaultFileSystem* fs;
    bool counted;
    ~End() {
      if (counted) fs->ended();
    }
  } end{this, verdict.What != Verdict::Action::Halted};
  if (verdict.What == Verdict::Action::Halted) {
    return std::unexpected(Error(std::string(opName(op.Kind)) + " " + op.Path + ": the process has ended",
                                 ErrorKind::IOError));
  }
  if (verdict.What == Verdict::Action::Fail) {
    Error e = injectedError(op, verdict.Code);
    notify(op, &e);
    return std::unexpected(std::move(e));
  }
  auto result = body();
  // Only a success is replaced; a body that failed by itself keeps its real error. With
  // failAfter(EIO) on a move that worked, the file has its new name and the caller still gets EIO.
  if (result && verdict.What == Verdict::Action::FailAfter) {
    result = std::unexpected(injectedError(op, verdict.Code));
  }
  // The pointer leads into the local `result`, so an observer that wants to keep the error must
  // copy it.
  notify(op, result ? nullptr : &result.error());
  return result;
}

namespace {

// Number and Mutation stay 0 until admit() assigns them.
Operation makeOp(OpKind kind, std::string path, std::string other = {},
                 std::string backup = {}) {
  Operation op;
  op.Kind = kind;
  op.Path = std::move(path);
  op.Other = std::move(other);
  op.Backup = std::move(backup);
  return op;
}

Operation fileOp(OpKind kind, std::string path, uint64_t offset, uint64_t length = 0) {
  Operation op = makeOp(kind, std::move(path));
  op.Offset = offset;
  op.Length = length;
  return op;
}

}  // namespace

// A File whose every call goes through the wrapper that opened it.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> inner, std::string path,
            DurabilityModel::Node node)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)), node_(node) {}

  // The operation carries the length asked for, not the number of bytes the read delivers.
  Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
    return fs_.run(fileOp(OpKind::ReadAt, path_, offset, buffer.size()), false,
                   [&] { return inner_->readAt(offset, buffer); });
  }
  Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) override {
    return fs_.run(fileOp(OpKind::WriteAt, path_, offset, data.size()), true, [&] {
      Result<void> done = inner_->writeAt(offset, data);
      // Telling the model inside the body keeps it in step with the disk: a FailAfter write is
      // noted because its bytes landed, a Fail write is not. It also happens before the operation
      // counts as ended, so a crash that waited for this write knows about it.
      if (done && fs_.model_) fs_.model_->writtenAt(node_, offset, data.size());
      return done;
    });
  }
  Result<uint64_t> size() override {
    return fs_.run(makeOp(OpKind::Size, path_), false, [&] { return inner_->size(); });
  }
  Result<uint64_t> linkCount() override {
    return fs_.run(makeOp(OpKind::LinkCount, path_), false, [&] { return inner_->linkCount(); });
  }
  Result<void> truncate(uint64_t size) override {
    return fs_.run(fileOp(OpKind::Truncate, path_, size), true, [&] {
      Result<void> done = inner_->truncate(size);
      if (done && fs_.model_) fs_.model_->truncated(node_);
      return done;
    });
  }
  Result<void> sync() override {
    // A flush counts as mutating so that a crash point lies right before it, when the data are
    // written but not yet flushed.
    return fs_.run(makeOp(OpKind::Sync, path_), true, [&] {
      Result<void> synced = inner_->sync();
      if (synced && fs_.model_) fs_.model_->fileSynced(node_, path_);
      return synced;
    });
  }
  // Not a crash point. A Fail verdict leaves the inner file open until this object is destroyed,
  // and a close by destruction alone gets no number and reaches no hook.
  Result<void> close() override {
    return fs_.run(makeOp(OpKind::Close, path_), false, [&] { return inner_->close(); });
  }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<File> inner_;
  // Fixed at open: after a move, operations on this file still carry the old name, and rules must
  // match that.
  std::string path_;
  // 0 without a model; it is used only after a check of model_.
  DurabilityModel::Node node_;
};

FaultFileSystem::FaultFileSystem(FileSystem& inner) : FileSystemWrapper(inner) {}
FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::addHook(Hook hook) { hooks_.push_back(std::move(hook)); }
void FaultFileSystem::addObserver(Observer observer) {
  observers_.push_back(std::move(observer));
}

void FaultFileSystem::addRule(std::function<bool(const Operation&)> match, Verdict verdict) {
  // A rule that does not match lets the next hook decide; of two matching rules the one added
  // first wins.
  addHook([match = std::move(match), verdict](const Operation& op) {
    return match(op) ? verdict : Verdict::proceed();
  });
}

void FaultFileSystem::failOperation(uint64_t number, int code) {
  addRule([number](const Operation& op) { return op.Number == number; }, Verdict::fail(code));
}

void FaultFileSystem::crashAtMutation(uint64_t number) {
  // `number` starts at 1, since read-only operations carry Mutation 0. For writeAt, size, sync the
  // sync has Number 3 and Mutation 2, so crashAtMutation(2) stops with the write done and the
  // flush not.
  addRule([number](const Operation& op) { return op.Mutation == number; }, Verdict::crash());
}

void FaultFileSystem::haltInsteadOfExit() {
  std::lock_guard lock(mutex_);
  haltOnCrash_ = true;
}

// While a crash still waits for other operations this already gives kCrashExitCode, which may yet
// change to kNoSuchWriteBackExitCode.
std::optional<int> FaultFileSystem::haltedWith() const {
  std::lock_guard lock(mutex_);
  return halted_;
}

void FaultFileSystem::enablePowerLoss(std::set<uint64_t> skippedFlushes, uint64_t writtenBack,
                                      LostWrites lost) {
  // The model gets the wrapped file system, not this wrapper, so its own work on the disk is
  // neither numbered nor offered to the hooks. Files opened earlier have no node in it.
  model_ = std::make_unique<DurabilityModel>(target(), std::move(skippedFlushes), writtenBack,
                                             lost);
}

bool FaultFileSystem::writeBackExists() const { return !model_ || model_->writeBackExists(); }

// Unlike a crash, this does not wait for running operations, so call it when none is under way.
Result<void> FaultFileSystem::losePower() {
  if (!model_) return std::unexpected(Error("power-loss mode is off"));
  return model_->losePower();
}

std::vector<Flush> FaultFileSystem::flushes() const {
  if (!model_) return {};
  return model_->flushes();
}

void FaultFileSystem::setFreeSpace(std::optional<uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeSpace_ = bytes;
}

// A query, not an operation: it is neither numbered nor offered to the hooks, so that
// the crash points of a run stay where they are.
Result<uint64_t> FaultFileSystem::freeSpace(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // The set value answers for every path, even after a halt.
    if (freeSpace_) return *freeSpace_;
  }
  return target().freeSpace(path);
}

void FaultFileSystem::setRecording(bool on) {
  std::lock_guard lock(mutex_);
  // Switching off keeps the list, and switching on again appends to it.
  recording_ = on;
}

std::vector<Operation> FaultFileSystem::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

uint64_t FaultFileSystem::operationCount() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

uint64_t FaultFileSystem::mutationCount() const {
  std::lock_guard lock(mutex_);
  return mutations_;
}

// The mutex is released before the hooks run, so they may call operationCount() or recorded(), and
// several threads may be in them at once. An operation that a hook then fails has still used up
// its number.
Verdict FaultFileSystem::admit(Operation& op, bool mutating) {
  bool haltOnCrash = false;
  {
    std::lock_guard lock(mutex_);
    if (halted_) return {Verdict::Action::Halted, 0};
    // Done under the same lock as the check of halted_, so an operation is either refused or
    // waited for by a crash; none slips between.
    ++running_;
    haltOnCrash = haltOnCrash_;
    op.Number = ++operations_;
    // An open for reading, writeAt, size and sync get the numbers 1, 2, 3, 4 and the mutations 0,
    // 1, 0, 2.
    op.Mutation = mutating ? ++mutations_ : 0;
    if (recording_) recorded_.push_back(op);
  }
  if (model_ && mutating) model_->setMutation(op.Mutation);
  for (const Hook& hook : hooks_) {
    Verdict verdict = hook(op);
    if (verdict.What == Verdict::Action::Proceed) continue;
    // Like a kill: no destructors, no flushing of buffers, no atexit handlers.
    if (verdict.What == Verdict::Action::Crash) {
      // From now on nothing reaches the disk; what other threads are doing ends first, as
      // it would before the moment of the crash.
      std::unique_lock lock(mutex_);
      const bool first = !halted_;
      if (first) halted_ = kCrashExitCode;
      // The crashing thread takes itself off first, or it would wait for itself forever. If two
      // threads crash while a third writes, running_ goes 3, 2, 1, and the third's ended() brings
      // it to 0 and wakes both. With halted_ set it cannot rise again.
      --running_;
      idle_.notify_all();
      idle_.wait(lock, [&] { return running_ == 0; });
      if (!first) return {Verdict::Action::Halted, 0};  // another thread crashed first
      // A power failure also takes what only the page cache held.
      int code = kCrashExitCode;
      if (model_) {
        // Asked before losePower(), after which the model starts over. If the named folder does
        // not exist, nothing is undone and only the exit code differs.
        if (!model_->writeBackExists()) {
          code = kNoSuchWriteBackExitCode;
        } else {
          (void)model_->losePower();
        }
      }
      // The lock is still held, so other threads stay blocked at the start of admit() until the
      // process is gone.
      if (!haltOnCrash) std::_Exit(code);
      halted_ = code;
      return {Verdict::Action::Halted, 0};
    }
    return verdict;
  }
  return Verdict::proceed();
}

void FaultFileSystem::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  idle_.notify_all();
}

// Runs on the thread of the operation without the mutex, so observers may be called from several
// threads at once.
void FaultFileSystem::notify(const Operation& op, const Error* failure) {
  for (const Observer& observer : observers_) observer(op, failure);
}

Result<FileStatus> FaultFileSystem::statNoFollow(const std::string& path) {
  return run(makeOp(OpKind::StatNoFollow, path), false,
             [&] { return target().statNoFollow(path); });
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path, OpenMode mode,
                                                    uint32_t permissions) {
  Operation op = makeOp(OpKind::Open, path);
  op.Mode = mode;
  // The mode decides, not the outcome: CreateExclusive on a taken name still counts as a mutation,
  // ReadWrite never does.
  bool mutating = createsFile(mode);
  return run(std::move(op), mutating, [&]() -> Result<std::unique_ptr<File>> {
    // Must be asked before the real open, which would create the file and hide the answer.
    bool existed = model_ && mutating && model_->existsBeforeOpen(path);
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<File> file, target().open(path, mode, permissions));
    DurabilityModel::Node node = model_ ? model_->opened(path, mode, existed) : 0;
    return std::make_unique<FaultFile>(*this, std::move(file), path, node);
  });
}

Result<void> FaultFileSystem::makeDirectory(const std::string& path, uint32_t permissions) {
  return run(makeOp(OpKind::MakeDirectory, path), true,
             [&] {
    auto call = [&] { return target().makeDirectory(path, permissions); };
    // With a model the real call is handed over instead of made here, which leaves the model room
    // to act before and after it.
    return model_ ? model_->makeDirectory(path, call) : call();
  });
}

Result<void> FaultFileSystem::removeFile(const std::string& path) {
  return run(makeOp(OpKind::RemoveFile, path), true, [&] {
    auto call = [&] { return target().removeFile(path); };
    return model_ ? model_->remove(path, call) : call();
  });
}

Result<void> FaultFileSystem::removeDirectory(const std::string& path) {
  return run(makeOp(OpKind::RemoveDirectory, path), true,
             [&] {
    auto call = [&] { return target().removeDirectory(path); };
    return model_ ? model_->remove(path, call) : call();
  });
}

Result<void> FaultFileSystem::removeAll(const std::string& path) {
  // One mutation however much lies below `path`, so no crash point falls between the single
  // removals.
  return run(makeOp(OpKind::RemoveAll, path), true, [&] {
    auto call = [&] { return target().removeAll(path); };
    return model_ ? model_->remove(path, call) : call();
  });
}

Result<std::vector<DirectoryEntry>> FaultFileSystem::listDirectory(const std::string& path) {
  return run(makeOp(OpKind::ListDirectory, path), false,
             [&] { return target().listDirectory(path); });
}

Result<void> FaultFileSystem::moveNoReplace(const std::string& from, const std::string& to) {
  // The flushes inside a durable move get no operation numbers of their own; a crash point lies
  // before the whole move.
  return run(makeOp(OpKind::MoveNoReplace, from, to), true,
             [&] {
    auto call = [&] { return target().moveNoReplace(from, to); };
    return model_ ? model_->move("moveNoReplace", from, to, call) : call();
  });
}

Result<void> FaultFileSystem::moveReplace(const std::string& from, const std::string& to) {
  return run(makeOp(OpKind::MoveReplace, from, to), true,
             [&] {
    auto call = [&] { return target().moveReplace(from, to); };
    return model_ ? model_->move("moveReplace", from, to, call) : call();
  });
}

Result<void> FaultFileSystem::replaceKeepingBackup(const std::string& target,
                                                   const std::string& replacement,
                                                   const std::string& backup) {
  return run(makeOp(OpKind::ReplaceKeepingBackup, target, replacement, backup), true,
             [&] {
    auto call = [&] {
      // The parameter `target` hides the inherited target(), hence the qualified name.
      return FileSystemWrapper::target().replaceKeepingBackup(target, replacement, backup);
    };
    return model_ ? model_->replaceKeepingBackup(target, replacement, backup, call) : call();
  });
}

Result<void> FaultFileSystem::syncDirectory(const std::string& path) {
  // Mutating like a file's sync, so a test can crash with names changed but their folder not
  // flushed.
  return run(makeOp(OpKind::SyncDirectory, path), true,
             [&] {
    auto call = [&] { return target().syncDirectory(path); };
    return model_ ? model_->syncDirectory(path, call) : call();
  });
}

}  // namespace lum::platform::fake
