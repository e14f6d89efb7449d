/*
 * Keeps a log of name changes and flushes beside a real file system, and turns that disk back at a
 * simulated power loss. A mutating operation runs the real call and only on its success logs its
 * changes and flushes, stamped from one clock. Contents are followed by node, so a rename keeps a
 * file's unflushed state. `losePower` first undoes the names whose folders were not flushed in
 * time, then empties or cuts back the files whose contents were not. The private helpers expect
 * `mutex_` to be held already.
 */
#include "platform/fake/durability_model.h"

#include <algorithm>
#include <span>
#include <utility>

namespace lum::platform::fake {

namespace {

// One spelling per folder, so that "a/b/", "a//b" and "a/./b/." name the same folder as
// "a/b" (".." is left alone: it may cross a link).
std::string normalized(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (start == 0 && part.empty()) {
      out = "/";
    } else if (!part.empty() && (part != "." || out.empty())) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// "a/b/" gives "a", "/a" gives "/" and a bare "a" gives ".". The result is the key under which
// changes and folder flushes find each other, so both sides must spell it alike.
std::string folderOf(const std::string& path) {
  std::string clean = normalized(path);
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// The character after the root must be a slash, or "a/bc" would count as below "a/b".
bool isBelow(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          path[root.size()] == '/');
}

// Writes straight to the disk below, so that restoring a file is not itself recorded. The mode
// 0600 is provisional; `restore` sets the captured one afterwards.
Result<void> writeAll(FileSystem& disk, const std::string& path, const std::string& content) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                       disk.open(path, OpenMode::CreateTruncate, 0600));
  LUM_TRY(file->writeAt(0, std::as_bytes(std::span(content.data(), content.size()))));
  return file->close();
}

}  // namespace

const char* flushKindName(FlushKind kind) {
  switch (kind) {
    case FlushKind::File: return "file";
    case FlushKind::Folder: return "folder";
    case FlushKind::MoveSource: return "move source";
    case FlushKind::MoveFolder: return "move folder";
  }
  return "?";
}

DurabilityModel::DurabilityModel(FileSystem& disk, std::set<uint64_t> skipped,
                                 uint64_t writtenBack, LostWrites lost)
    : disk_(disk), skipped_(std::move(skipped)), writtenBack_(writtenBack), lost_(lost) {}

// Each change and each counted folder flush takes a new clock value, so the two are never equal: a
// change at 5 is covered by a flush at 6, not by one at 4.
bool DurabilityModel::durable(const Change& change) const {
  auto flushed = flushed_.find(change.Folder);
  return flushed != flushed_.end() && flushed->second > change.Clock;
}

// The set merges several changes of one folder and sorts by path, which fixes the bit of
// `writtenBack` that each folder answers to.
std::set<std::string> DurabilityModel::pendingFolders() const {
  std::set<std::string> pending;
  for (const Change& change : changes_) {
    if (!durable(change)) pending.insert(change.Folder);
  }
  return pending;
}

bool DurabilityModel::writeBackExists() const {
  std::lock_guard lock(mutex_);
  size_t count = pendingFolders().size();
  // With two pending folders only bits 0 and 1 mean something: 3 >> 2 is 0 and exists, 4 >> 2 is 1
  // and does not. From 64 folders on every bit has a folder, and the shift would be undefined.
  return count >= 64 || (writtenBack_ >> count) == 0;
}

void DurabilityModel::setMutation(uint64_t mutation) {
  std::lock_guard lock(mutex_);
  mutation_ = mutation;
}

// Reads what the name holds now, a folder with its whole tree, so it must run before the real
// operation. Links are not followed.
DurabilityModel::Entry DurabilityModel::capture(const std::string& path) {
  Entry entry;
  Result<FileStatus> status = disk_.statNoFollow(path);
  if (!status) return entry;  // absent, or nothing the model could bring back anyway
  switch (status->Type) {
    case FileType::Regular: {
      Result<std::string> content = readFile(disk_, path);
      // A file that cannot be read becomes `Other`, since bringing it back empty would pass for
      // lost content.
      if (!content) {
        entry.What = Entry::Type::Other;
        return entry;
      }
      entry.What = Entry::Type::File;
      entry.Content = std::move(*content);
      std::error_code ignored;
      entry.Mode = std::filesystem::symlink_status(path, ignored).permissions();
      // Looked up without adding a node: 0 tells `restore` that there is no content state to tie
      // the file to.
      auto it = nodes_.find(normalized(path));
      entry.Of = it == nodes_.end() ? 0 : it->second;
      return entry;
    }
    case FileType::Directory: {
      entry.What = Entry::Type::Folder;
      Result<std::vector<DirectoryEntry>> children = disk_.listDirectory(path);
      if (!children) return entry;
      for (const DirectoryEntry& child : *children) {
        Entry inner = capture(path + "/" + child.Name);
        inner.Name = child.Name;
        entry.Children.push_back(std::move(inner));
      }
      return entry;
    }
    default: entry.What = Entry::Type::Other; return entry;
  }
}

// To be called after the real operation succeeded and before the flush meant to cover it, because
// the clock value taken here decides which flushes come later.
void DurabilityModel::changed(const std::string& path, Entry before) {
  std::string clean = normalized(path);
  changes_.push_back({clean, folderOf(clean), ++clock_, std::move(before)});
}

// Drops the names only. What is known about their nodes stays, because a captured entry may bring
// a node back at a power loss.
void DurabilityModel::forgetBelow(const std::string& path) {
  std::string root = normalized(path);
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    it = isBelow(it->first, root) ? nodes_.erase(it) : std::next(it);
  }
}

// A name met for the first time gets a fresh node; a known name keeps its own.
DurabilityModel::Node DurabilityModel::nodeOf(const std::string& path) {
  auto [it, added] = nodes_.try_emplace(normalized(path), nextNode_);
  if (added) ++nextNode_;
  return it->second;
}

// Records the flush in any case and returns whether it takes effect. A skipped one still uses up
// its number, so the numbering does not depend on which flushes are skipped.
bool DurabilityModel::counts(FlushKind kind, const std::string& path, const char* op) {
  uint64_t number = flushes_.size() + 1;
  bool skipped = skipped_.contains(number);
  flushes_.push_back({number, kind, normalized(path), op, mutation_, skipped});
  return !skipped;
}

// Raises the folder's clock past all changes logged so far, which makes those in this folder
// durable.
void DurabilityModel::flushFolder(const std::string& folder, FlushKind kind, const char* op) {
  if (counts(kind, folder, op)) flushed_[normalized(folder)] = ++clock_;
}

void DurabilityModel::flushFile(Node node, const std::string& path, FlushKind kind,
                                const char* op) {
  if (!counts(kind, path, op)) return;
  dirty_.erase(node);
  if (lost_ == LostWrites::ZeroTheirBytes) {
    // Earlier writes and truncations are on the disk now and must not be undone by a later power
    // loss.
    writes_.erase(node);
    emptied_.erase(node);
    Result<FileStatus> status = disk_.statNoFollow(path);
    if (status) flushedSize_[node] = status->Size;
  }
}

// Nothing is captured first: if the call succeeds the name was free, so undoing it means removing
// the folder.
Result<void> DurabilityModel::makeDirectory(const std::string& path,
                                            const std::function<Result<void>()>& call) {
  std::lock_guard lock(mutex_);
  LUM_TRY(call());
  changed(path, Entry{});
  return ok();
}

Result<void> DurabilityModel::remove(const std::string& path,
                                     const std::function<Result<void>()>& call) {
  std::lock_guard lock(mutex_);
  // Captured before the call, as the content is gone afterwards. A failed call returns before
  // anything is logged.
  Entry before = capture(path);
  LUM_TRY(call());
  if (before.What == Entry::Type::Absent) return ok();  // removeAll of nothing
  changed(path, std::move(before));
  forgetBelow(path);
  return ok();
}

// Both names are captured before the call, then the steps are logged in the order source flush,
// name changes, folder flushes. The two names are separate changes: if only the old folder's flush
// counts, the file is gone from its old name and the new name gets back what it held before.
Result<void> DurabilityModel::move(const char* op, const std::string& from,
                                   const std::string& to,
                                   const std::function<Result<void>()>& call) {
  std::lock_guard lock(mutex_);
  Entry source = capture(from);
  Entry replaced = capture(to);
  LUM_TRY(call());
  Node node = nodeOf(from);
  flushFile(node, from, FlushKind::MoveSource, op);
  changed(to, std::move(replaced));
  changed(from, std::move(source));
  // Whatever stood below `to` is gone; what stood below `from` (a moved folder) moves.
  forgetBelow(to);
  // Known names below a moved folder keep their nodes under the new root: moving "a" to "b" turns
  // "a/x" into "b" plus "/x".
  std::string oldRoot = normalized(from);
  std::string newRoot = normalized(to);
  std::vector<std::pair<std::string, Node>> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (!isBelow(it->first, oldRoot)) {
      ++it;
      continue;
    }
    moved.emplace_back(newRoot + it->first.substr(oldRoot.size()), it->second);
    it = nodes_.erase(it);
  }
  for (auto& [path, moving] : moved) nodes_[path] = moving;
  nodes_[newRoot] = node;
  flushFolder(folderOf(from), FlushKind::MoveFolder, op);
  // A move within one folder has one folder flush; a second would shift the numbers of all later
  // flushes.
  if (folderOf(to) != folderOf(from)) flushFolder(folderOf(to), FlushKind::MoveFolder, op);
  return ok();
}

// The old file ends up under `backup` and the new one under `target`. The nodes go along with the
// contents, so unflushed writes stay tied to the right file.
Result<void> DurabilityModel::replaceKeepingBackup(const std::string& target,
                                                   const std::string& replacement,
                                                   const std::string& backup,
                                                   const std::function<Result<void>()>& call) {
  std::lock_guard lock(mutex_);
  Entry old = capture(target);
  Entry fresh = capture(replacement);
  Entry spare = capture(backup);
  LUM_TRY(call());
  const char* op = "replaceKeepingBackup";
  Node oldNode = nodeOf(target);
  Node newNode = nodeOf(replacement);
  flushFile(newNode, replacement, FlushKind::MoveSource, op);
  // First a second name for the old file, flushed, then the swap of the target's name.
  changed(backup, std::move(spare));
  nodes_[normalized(backup)] = oldNode;
  // This flush has to be logged before the swap. With all names in one folder, the backup change
  // at clock 5 is covered by the flush at 6, while the swap at 7 and 8 needs the next one. If that
  // one is skipped, a power loss undoes the swap and keeps the backup.
  flushFolder(folderOf(backup), FlushKind::MoveFolder, op);
  changed(target, std::move(old));
  changed(replacement, std::move(fresh));
  nodes_.erase(normalized(replacement));
  nodes_[normalized(target)] = newNode;
  flushFolder(folderOf(replacement), FlushKind::MoveFolder, op);
  if (folderOf(target) != folderOf(replacement)) {
    flushFolder(folderOf(target), FlushKind::MoveFolder, op);
  }
  return ok();
}

Result<void> DurabilityModel::syncDirectory(const std::string& path,
                                            const std::function<Result<void>()>& call) {
  std::lock_guard lock(mutex_);
  // A sync that failed makes nothing durable and gets no number.
  LUM_TRY(call());
  flushFolder(path, FlushKind::Folder, "syncDirectory");
  return ok();
}

// Has to be asked before the open, since a creating open leaves the file there in either case.
bool DurabilityModel::existsBeforeOpen(const std::string& path) {
  return disk_.statNoFollow(path).has_value();
}

DurabilityModel::Node DurabilityModel::opened(const std::string& path, OpenMode mode,
                                              bool existed) {
  std::lock_guard lock(mutex_);
  bool creating = createsFile(mode);
  if (creating && !existed) {
    changed(path, Entry{});
    // A new file must not inherit the node, and with it the write history, of an earlier file of
    // that name.
    nodes_.erase(normalized(path));
  }
  Node node = nodeOf(path);
  if (creating && existed) dirty_.insert(node);  // emptied, and that is not on the disk yet
  if (lost_ == LostWrites::ZeroTheirBytes) {
    if (creating) {
      // A file created or truncated here has no flushed content to go back to, so a power loss
      // empties it if it is still dirty.
      emptied_.insert(node);
    } else if (!dirty_.contains(node) && !flushedSize_.contains(node)) {
      // What is on the disk when the model first sees it counts as flushed.
      Result<FileStatus> status = disk_.statNoFollow(path);
      if (status) flushedSize_[node] = status->Size;
    }
  }
  return node;
}

void DurabilityModel::writtenAt(Node node, uint64_t offset, uint64_t length) {
  std::lock_guard lock(mutex_);
  dirty_.insert(node);
  // The ranges matter only where single bytes are zeroed; the other mode empties the file whatever
  // was written.
  if (lost_ == LostWrites::ZeroTheirBytes) writes_[node].emplace_back(offset, length);
}

void DurabilityModel::truncated(Node node) {
  std::lock_guard lock(mutex_);
  dirty_.insert(node);
  // Holds for a truncation to any length: the file is emptied at a power loss unless it is flushed
  // first.
  if (lost_ == LostWrites::ZeroTheirBytes) emptied_.insert(node);
}

void DurabilityModel::fileSynced(Node node, const std::string& path) {
  std::lock_guard lock(mutex_);
  flushFile(node, path, FlushKind::File, "sync");
}

// Puts back what `path` held, replacing what is there now. It goes on past errors and returns the
// first, and calls itself for the entries of a folder.
Result<void> DurabilityModel::restore(const std::string& path, const Entry& entry) {
  Result<void> result = ok();
  auto note = [&](Result<void> step) {
    if (!step && result) result = std::move(step);
  };
  // A name in a folder that is itself gone for good stays gone.
  Result<FileStatus> folder = disk_.statNoFollow(folderOf(path));
  if (!folder || folder->Type != FileType::Directory) return ok();
  note(disk_.removeAll(path));
  forgetBelow(path);
  switch (entry.What) {
    // A name that held nothing, or something that cannot be rebuilt, just stays removed.
    case Entry::Type::Absent:
    case Entry::Type::Other: break;
    case Entry::Type::File:
      note(writeAll(disk_, path, entry.Content));
      // `unknown` means the permissions could not be read at capture, so the file keeps the mode
      // it was written with.
      if (entry.Mode != std::filesystem::perms::unknown) {
        std::error_code ignored;  // the bytes are what the tests compare first
        std::filesystem::permissions(path, entry.Mode, ignored);
      }
      // The content was captured as last written, flushed or not. With its node back, `losePower`
      // still finds the file if it is dirty and takes the unflushed part away.
      if (entry.Of != 0) nodes_[path] = entry.Of;
      break;
    case Entry::Type::Folder:
      // Folder permissions are not captured, so a restored folder gets 0700.
      note(disk_.makeDirectory(path, 0700));
      for (const Entry& child : entry.Children) note(restore(path + "/" + child.Name, child));
      break;
  }
  return result;
}

// Names are undone before contents are cut, because undoing a name can bring back a file whose
// content was never flushed.
Result<void> DurabilityModel::losePower() {
  std::lock_guard lock(mutex_);
  Result<void> result = ok();
  auto note = [&](Result<void> step) {
    if (!step && result) result = std::move(step);
  };
  std::set<std::string> writtenBack;
  size_t bit = 0;
  for (const std::string& folder : pendingFolders()) {
    // With "a", "b" and "c" pending, a `writtenBack` of 5 keeps the changes in "a" and "c" and
    // undoes those in "b".
    if (bit < 64 && ((writtenBack_ >> bit) & 1) != 0) writtenBack.insert(folder);
    ++bit;
  }
  // The last change first, so that each name ends with what it held before the first
  // change its folder's flushes do not cover.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (durable(*it) || writtenBack.contains(it->Folder)) continue;
    note(restore(it->Path, it->Before));
  }
  for (const auto& [path, node] : nodes_) {
    // A dirty node may have several names, or none left; each name still known is handled by
    // itself.
    if (!dirty_.contains(node)) continue;
    Result<FileStatus> status = disk_.statNoFollow(path);
    // The name may be gone after the undoing, or may stand for a folder, which gets a node when it
    // is moved.
    if (!status || status->Type != FileType::Regular) continue;
    Result<std::unique_ptr<File>> file = disk_.open(path, OpenMode::ReadWrite, 0);
    if (!file) {
      note(std::unexpected(file.error()));
      continue;
    }
    auto size = flushedSize_.find(node);
    // Without a flushed length, or after a truncation, there is nothing to go back to, so the file
    // is emptied in either mode.
    if (lost_ == LostWrites::EmptyTheFile || emptied_.contains(node) ||
        size == flushedSize_.end()) {
      note((*file)->truncate(0));
    } else {
      // Cuts off what was appended since the last flush.
      note((*file)->truncate(size->second));
      for (const auto& [offset, length] : writes_[node]) {
        // Only the part within the flushed length is zeroed: with 100 bytes flushed, a write of 20
        // at 90 gives 10 zeros, and a write at 100 or beyond is already cut off.
        if (offset >= size->second) continue;
        const std::string zeros(static_cast<size_t>(std::min(length, size->second - offset)), '\0');
        note((*file)->writeAt(offset, std::as_bytes(std::span(zeros.data(), zeros.size()))));
      }
    }
    note((*file)->close());
  }
  // After the reboot, what is there is what is on the disk.
  changes_.clear();
  // The clock, the node counter and the flush records run on: flush numbers continue after a power
  // loss, and a node handed out earlier never comes to stand for another file.
  dirty_.clear();
  flushedSize_.clear();
  writes_.clear();
  emptied_.clear();
  flushed_.clear();
  nodes_.clear();
  return result;
}

std::vector<Flush> DurabilityModel::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace lum::platform::fake
