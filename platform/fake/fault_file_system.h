// A FileSystem for tests that wraps another one and can interfere with any operation:
// fail it with a chosen system error (before it runs, or after it ran), or end the whole
// process right before it, the way a kill would. Every operation, on the file system and
// on the Files it opens, is numbered, so a test can aim at "the 7th operation" or at "the
// 3rd operation that changes something" (a crash point), and a crash harness can walk
// every point in turn.
//
// Ownership: the wrapper does not own `inner`, which must outlive it; Files opened through
// the wrapper must not outlive the wrapper. Rules and observers are set up before the
// wrapper is used; after that it may be used from several threads like any FileSystem
// (the numbering is then in the order the calls reached the wrapper).
//
// Tests only: nothing of the launcher links this library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/durability_model.h"
#include "platform/files.h"

namespace lum::platform::fake {

enum class OpKind {
  // file system
  StatNoFollow,
  Open,
  MakeDirectory,
  RemoveFile,
  RemoveDirectory,
  RemoveAll,
  ListDirectory,
  MoveNoReplace,
  MoveReplace,
  ReplaceKeepingBackup,
  SyncDirectory,
  // an open File
  ReadAt,
  WriteAt,
  Size,
  LinkCount,
  Truncate,
  Sync,
  Close,
};

// A short name of the kind for messages and logs ("moveReplace", "writeAt", ...).
const char* opName(OpKind kind);

// One operation as it reaches the wrapper.
struct Operation {
  uint64_t Number = 0;    // 1-based position among all operations
  uint64_t Mutation = 0;  // 1-based position among the mutating ones; 0 when read-only
  OpKind Kind = OpKind::StatNoFollow;
  // The path the operation names; for File operations the path the file was opened
  // with; for replaceKeepingBackup the target.
  std::string Path;
  // moveNoReplace/moveReplace: the destination; replaceKeepingBackup: the replacement.
  std::string Other;
  // replaceKeepingBackup: the backup name.
  std::string Backup;
  OpenMode Mode = OpenMode::Read;  // open only
  // readAt and writeAt: the position and the length of the bytes; truncate: the new size
  // (Length 0).
  uint64_t Offset = 0;
  uint64_t Length = 0;

  // Mutating operations change what a later reader or a reboot may see: creating or
  // truncating open, folder creation, every removal and move, writes, truncation and
  // every flush (file or folder).
  bool mutating() const { return Mutation != 0; }
};

// What the wrapper does with an operation.
struct Verdict {
  enum class Action {
    Proceed,    // run it
    Fail,       // do not run it; report the system error `Code`
    FailAfter,  // run it, then report the system error `Code` even when it succeeded
    Crash,      // end the process at once, without running it (exit code kCrashExitCode);
                // in power-loss mode undo first what is not on the disk
    Halted,     // the wrapper stopped at a crash point instead (haltInsteadOfExit)
  };
  Action What = Action::Proceed;
  int Code = 0;  // an errno value for Fail and FailAfter

  static Verdict proceed() { return {}; }
  static Verdict fail(int code) { return {Action::Fail, code}; }
  static Verdict failAfter(int code) { return {Action::FailAfter, code}; }
  static Verdict crash() { return {Action::Crash, 0}; }
};

// The exit code of a process ended by a Crash verdict.
inline constexpr int kCrashExitCode = 86;
// The exit code of a crash in power-loss mode whose folder write-back does not exist.
inline constexpr int kNoSuchWriteBackExitCode = 87;

// Decides about one operation. Hooks run in the order they were added; the first verdict
// other than Proceed is taken.
using Hook = std::function<Verdict(const Operation&)>;
// Sees every operation after it ended (or was failed): `failure` is its error or nullptr.
// Not called for a crash.
using Observer = std::function<void(const Operation&, const Error* failure)>;

// The error the wrapper reports for `code`: the same text, kind and code that the real
// file system gives for that operation and path ("rename /a to /b: No space left on
// device").
Error injectedError(const Operation& op, int code);

class FaultFileSystem : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& inner);
  ~FaultFileSystem() override;

  void addHook(Hook hook);
  void addObserver(Observer observer);

  // Conveniences over addHook.
  // Gives `verdict` to every operation for which `match` holds.
  void addRule(std::function<bool(const Operation&)> match, Verdict verdict);
  // Fails operation number `number` (counting every operation) with `code`.
  void failOperation(uint64_t number, int code);
  // Ends the process right before mutating operation number `number`.
  void crashAtMutation(uint64_t number);
  // For crash tests where the work cannot run in a child process of its own (Windows has
  // no fork): a crash stops the wrapper instead of the process. It does what the crash
  // would (the power loss included) and from then on fails every operation without
  // running it, as if the process were gone; haltedWith() then gives the exit code the
  // process would have ended with.
  void haltInsteadOfExit();
  std::optional<int> haltedWith() const;

  // Power-loss mode, from now on (off at first; set up before the first operation): every
  // crash first loses what the disk does not hold yet. The flushes whose numbers (1-based,
  // in the order of the run, counting each flush inside a durable move on its own) are in
  // `skippedFlushes` still run but count as not having happened.
  // Bit j of `writtenBack`: the j-th folder with changes not flushed at the power loss
  // (in path order) keeps them, as a disk that wrote it back early would; when no such
  // folder exists, the crash ends the process with kNoSuchWriteBackExitCode instead.
  // `lost`: what the power loss leaves of a file written since its last flush (see
  // platform/fake/durability_model.h).
  void enablePowerLoss(std::set<uint64_t> skippedFlushes = {}, uint64_t writtenBack = 0,
                       LostWrites lost = LostWrites::EmptyTheFile);
  // Power-loss mode: false when `writtenBack` names a folder beyond those with changes
  // not flushed now.
  bool writeBackExists() const;
  // Power-loss mode: turns the disk into what a power loss right now would leave, without
  // ending the process; the model then starts over. The first error of the undo, if any.
  Result<void> losePower();
  // Power-loss mode: the flushes so far, in order.
  std::vector<Flush> flushes() const;

  // The free space every volume reports from now on (nothing: the real volume's).
  void setFreeSpace(std::optional<uint64_t> bytes);

  // Keeps a copy of every operation from now on (off at first).
  void setRecording(bool on);
  std::vector<Operation> recorded() const;

  // How many operations, and how many mutating ones, reached the wrapper so far.
  uint64_t operationCount() const;
  uint64_t mutationCount() const;

  Result<FileStatus> statNoFollow(const std::string& path) override;
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     uint32_t permissions) override;
  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override;
  Result<void> removeFile(const std::string& path) override;
  Result<void> removeDirectory(const std::string& path) override;
  Result<void> removeAll(const std::string& path) override;
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) override;
  Result<void> moveNoReplace(const std::string& from, const std::string& to) override;
  Result<void> moveReplace(const std::string& from, const std::string& to) override;
  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<uint64_t> freeSpace(const std::string& path) override;

 private:
  friend class FaultFile;

  // Numbers `op`, records it and asks the hooks; does not return for a crash.
  Verdict admit(Operation& op, bool mutating);
  void notify(const Operation& op, const Error* failure);

  // Runs `body` (which returns a Result) under the verdict for `op`.
  template <typename Body>
  auto run(Operation op, bool mutating, Body&& body) -> decltype(body());

  std::unique_ptr<DurabilityModel> model_;  // power-loss mode only
  std::vector<Hook> hooks_;
  std::vector<Observer> observers_;

  // Operations that were admitted and have not ended yet; a crash waits for the others to
  // end before the power goes, so that none of them lands on the disk after it.
  void ended();

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable idle_;
  int running_ = 0;
  uint64_t operations_ = 0;
  uint64_t mutations_ = 0;
  bool recording_ = false;
  std::vector<Operation> recorded_;
  bool haltOnCrash_ = false;
  std::optional<int> halted_;
  std::optional<uint64_t> freeSpace_;
};

}  // namespace lum::platform::fake
