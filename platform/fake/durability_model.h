// What a power loss would leave of the changes made through a FaultFileSystem: a model of
// which names and which file contents are on the disk, and the means to bring the disk
// below back to that state.
//
// The rules (strict, as POSIX promises and no more):
// - A name created, removed or renamed in a folder is on the disk once that folder was
//   flushed (FileSystem::syncDirectory, or the folder flush inside a durable move) after
//   the change. A move between two folders is two changes: the old name goes when its
//   folder is flushed, the new name stays when its folder is flushed. A name whose folder
//   was not flushed since gets back what it held at that folder's last flush; a removed
//   file comes back with its content as it was removed, a removed tree with its files.
//   A folder whose own name is undone takes everything in it along.
// - A file's content is on the disk once the file was flushed (File::sync, or the source
//   flush of a durable move) after its last write, truncation or truncating open. At a
//   power loss every file whose content is not on the disk is emptied: the model does not
//   keep old contents of a file that is written in place (a journaling file system may
//   leave old data, new data or nothing; nothing is the case a program must survive).
//   That is LostWrites::EmptyTheFile. With LostWrites::ZeroTheirBytes, a disk that keeps
//   what was flushed: a file written in place since its last flush gets back its length
//   at that flush, and the bytes written since read as zeros (the pages never reached the
//   disk). A file created, truncated or opened truncating since its last flush is emptied
//   in both.
// - What was on the disk when the model started counts as flushed.
// - A disk may also write a folder back before it is flushed. Bit j of `writtenBack` has
//   the j-th folder (in path order) among those with changes not flushed at the power loss
//   keep all of them, so that a harness can try every combination; the changes of one
//   folder are kept or lost together.
// A durable move counts as: flush of the source file, the rename, flush of the folder(s);
// replaceKeepingBackup as: flush of the replacement, the backup name, flush of the backup's
// folder, the rename, flush of the folders of replacement and target. Each such flush is
// numbered with the others, so that a test can have any one of them not count.
//
// Restored files get their bytes and permissions back, not their identity: two names of
// one file come back as two files. Contents are kept in memory: the model is meant for the
// small trees of tests.
//
// Thread safety: every call takes the model's lock; the calls of one operation (capture,
// then the outcome) must come from the thread that runs the operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace lum::platform::fake {

enum class FlushKind {
  File,         // File::sync
  Folder,       // FileSystem::syncDirectory
  MoveSource,   // the flush of the moved file inside a durable move
  MoveFolder,   // a folder flush inside a durable move
};

const char* flushKindName(FlushKind kind);

// One flush as the model saw it.
struct Flush {
  uint64_t Number = 0;    // 1-based among the flushes since the model started
  FlushKind Kind = FlushKind::File;
  std::string Path;       // the file or folder flushed
  std::string Operation;  // the operation it belongs to ("moveReplace", "sync", ...)
  uint64_t Mutation = 0;  // the mutating operation it belongs to
  bool Skipped = false;   // counted as not having happened
};

// What a power loss leaves of a file's content that was not flushed (see above).
enum class LostWrites { EmptyTheFile, ZeroTheirBytes };

class DurabilityModel {
 public:
  // `disk` is the file system below (it must outlive the model); flushes whose numbers are
  // in `skipped` are counted as not having happened; `writtenBack` as above.
  DurabilityModel(FileSystem& disk, std::set<uint64_t> skipped, uint64_t writtenBack = 0,
                  LostWrites lost = LostWrites::EmptyTheFile);

  // A node stands for one file's content, whatever its names; 0 is none.
  using Node = uint64_t;

  // The mutating operation now running, for the flush records.
  void setMutation(uint64_t mutation);

  // Each mutating operation: the caller runs `call` (the real operation) through these,
  // which look at the disk before it and note what changed after it succeeded.
  Result<void> makeDirectory(const std::string& path, const std::function<Result<void>()>& call);
  Result<void> remove(const std::string& path, const std::function<Result<void>()>& call);
  // `op` names the operation in the flush records.
  Result<void> move(const char* op, const std::string& from, const std::string& to,
                    const std::function<Result<void>()>& call);
  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup,
                                    const std::function<Result<void>()>& call);
  Result<void> syncDirectory(const std::string& path, const std::function<Result<void>()>& call);

  // Opening: before the real open, whether `path` exists; after it succeeded, the node of
  // the opened file.
  bool existsBeforeOpen(const std::string& path);
  Node opened(const std::string& path, OpenMode mode, bool existed);
  // A write of `length` bytes at `offset`, or a truncation, of `node` took effect; `node`
  // was flushed.
  void writtenAt(Node node, uint64_t offset, uint64_t length);
  void truncated(Node node);
  void fileSynced(Node node, const std::string& path);

  // False when `writtenBack` names a folder beyond those with changes not flushed now:
  // that combination does not exist (and its power loss would repeat an earlier one).
  bool writeBackExists() const;

  // Turns the disk into what a power loss now would leave, then starts over with that as
  // the flushed state. Goes on past errors and returns the first.
  Result<void> losePower();

  std::vector<Flush> flushes() const;

 private:
  // What a name held: nothing, a file, a folder with its entries, or something the model
  // cannot bring back (a link, a device).
  struct Entry {
    enum class Type { Absent, File, Folder, Other };
    Type What = Type::Absent;
    std::string Name;     // a folder's entry: its name in the folder
    std::string Content;  // File
    std::filesystem::perms Mode = std::filesystem::perms::unknown;  // File
    Node Of = 0;          // File: its node, 0 when the model never saw it
    std::vector<Entry> Children;  // Folder
  };
  // One change of a name, with what the name held before it.
  struct Change {
    std::string Path;
    std::string Folder;
    uint64_t Clock = 0;
    Entry Before;
  };

  Entry capture(const std::string& path);
  void changed(const std::string& path, Entry before);
  void forgetBelow(const std::string& path);
  Node nodeOf(const std::string& path);
  void flushFolder(const std::string& folder, FlushKind kind, const char* op);
  void flushFile(Node node, const std::string& path, FlushKind kind, const char* op);
  bool counts(FlushKind kind, const std::string& path, const char* op);
  Result<void> restore(const std::string& path, const Entry& entry);
  bool durable(const Change& change) const;
  std::set<std::string> pendingFolders() const;

  FileSystem& disk_;
  std::set<uint64_t> skipped_;
  uint64_t writtenBack_;

  mutable std::mutex mutex_;  // guards everything below
  uint64_t mutation_ = 0;
  uint64_t clock_ = 0;
  Node nextNode_ = 1;
  std::map<std::string, Node> nodes_;         // names the model knows → their file
  std::set<Node> dirty_;                      // files written since their last flush
  // ZeroTheirBytes: each file's length at its last flush (or when first seen), and what
  // was written since, as offset and length; a file missing from `flushedSize_` or in
  // `emptied_` is emptied.
  LostWrites lost_;
  std::map<Node, uint64_t> flushedSize_;
  std::map<Node, std::vector<std::pair<uint64_t, uint64_t>>> writes_;
  std::set<Node> emptied_;
  std::map<std::string, uint64_t> flushed_;   // folder → clock of its last flush
  std::vector<Change> changes_;
  std::vector<Flush> flushes_;
};

}  // namespace lum::platform::fake
