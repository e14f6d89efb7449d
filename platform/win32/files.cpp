// The file system on Windows: CreateFileW and friends on "\\?\" long paths in UTF-16,
// positioned reads and writes, FlushFileBuffers, and the three durable moves as the
// system offers them (MoveFileExW with MOVEFILE_WRITE_THROUGH, with and without
// MOVEFILE_REPLACE_EXISTING; ReplaceFileW with a backup).
//
// Folder entries need no flush of their own: NTFS journals its metadata, and a
// write-through move is on the disk when it returns. syncDirectory therefore only checks
// that the folder is there.
//
// Below the root of a confined file system no link or junction is followed: every folder
// between the root and the last component is opened in turn without following a reparse
// point (FILE_FLAG_OPEN_REPARSE_POINT), checked to be a plain folder, and held open
// without FILE_SHARE_DELETE until the operation is done, so that no other process can
// rename it or swap it for a junction between the check and the use. The last component
// is opened without following a reparse point as well.
#include "platform/files.h"

#include <windows.h>

#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system_instances.h"
#include "platform/win32/error_codes.h"
#include "platform/win32/scoped_handle.h"
#include "platform/win32/user_only_security.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

using win32::longPath;

Error lastError(const std::string& op, const std::string& path) {
  return systemError(op, path, static_cast<int>(GetLastError()));
}

Error errorOf(const std::string& op, const std::string& path, DWORD code) {
  return systemError(op, path, static_cast<int>(code));
}

FileType typeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  if (attributes & (FILE_ATTRIBUTE_DEVICE)) return FileType::Other;
  return FileType::Regular;
}

using win32::ScopedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` itself (a reparse point is opened, not followed), for its attributes.
ScopedHandle openEntry(const std::wstring& path, DWORD access, DWORD share) {
  return ScopedHandle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
}

// The attributes of an open handle; 0 and GetLastError() on failure.
bool attributesOf(HANDLE h, DWORD& attributes) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  attributes = info.FileAttributes;
  return true;
}

class Win32File final : public File {
 public:
  Win32File(ScopedHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
    size_t done = 0;
    while (done < buffer.size()) {
      OVERLAPPED at = positioned(offset + done);
      DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size() - done, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(h_.get(), buffer.data() + done, want, &got, &at)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) break;
        return std::unexpected(errorOf("read", path_, e));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      OVERLAPPED at = positioned(offset + done);
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD put = 0;
      if (!WriteFile(h_.get(), data.data() + done, want, &put, &at)) {
        return std::unexpected(lastError("write", path_));
      }
      if (put == 0) return std::unexpected(errorOf("write", path_, ERROR_WRITE_FAULT));
      done += put;
    }
    return ok();
  }

  Result<uint64_t> size() override {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h_.get(), &n)) return std::unexpected(lastError("stat", path_));
    return static_cast<uint64_t>(n.QuadPart);
  }

  Result<uint64_t> linkCount() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h_.get(), &info)) {
      return std::unexpected(lastError("stat", path_));
    }
    return static_cast<uint64_t>(info.nNumberOfLinks);
  }

  Result<void> truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &end, sizeof end)) {
      return std::unexpected(lastError("truncate", path_));
    }
    return ok();
  }

  Result<void> sync() override {
    if (!FlushFileBuffers(h_.get())) return std::unexpected(lastError("sync", path_));
    return ok();
  }

  Result<void> close() override {
    if (!h_.close()) return std::unexpected(lastError("close", path_));
    return ok();
  }

 private:
  static OVERLAPPED positioned(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  ScopedHandle h_;
  std::string path_;
};

// Flushes the file at `path` (its data and size) without following a link; a folder
// needs nothing (see the top of this file).
Result<void> flushFile(const std::wstring& path, const std::string& shown) {
  ScopedHandle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD e = GetLastError();
    // A folder cannot be opened for writing; it has nothing to flush.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return ok();
    }
    return std::unexpected(errorOf("sync", shown, e));
  }
  DWORD attributes = 0;
  if (attributesOf(h.get(), attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return ok();
  if (!FlushFileBuffers(h.get())) return std::unexpected(lastError("sync", shown));
  return ok();
}

// Removes a file or a link (a folder link or junction with RemoveDirectoryW).
bool removeEntry(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveDirectoryW(path.c_str()) != 0;
  }
  if (DeleteFileW(path.c_str())) return true;
  // A read-only file refuses deletion; the logic's own files may carry the attribute.
  if (GetLastError() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(path.c_str())) return true;
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return false;
}

// One entry of a folder as the system names it.
struct FolderEntry {
  std::wstring Name;
  DWORD Attributes = 0;
};

Result<std::vector<FolderEntry>> folderEntries(const std::wstring& folder,
                                               const std::string& shown) {
  WIN32_FIND_DATAW found{};
  std::wstring pattern = folder + L"\\*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty folder has "." and ".." at least; a missing one fails. Some file systems
    // answer an empty listing with "file not found".
    if (e == ERROR_FILE_NOT_FOUND) {
      DWORD attributes = GetFileAttributesW(folder.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::vector<FolderEntry>();
      }
    }
    return std::unexpected(errorOf("open", shown, e));
  }
  std::vector<FolderEntry> out;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({std::wstring(name), found.dwFileAttributes});
  } while (FindNextFileW(find, &found));
  DWORD e = GetLastError();
  FindClose(find);
  if (e != ERROR_NO_MORE_FILES) return std::unexpected(errorOf("readdir", shown, e));
  return out;
}

// The listing as the logic names files. A name that is no valid Unicode (an unpaired
// surrogate) has no UTF-8 spelling: the listing fails rather than show a name that
// would lead to another file.
Result<std::vector<DirectoryEntry>> listFolder(const std::wstring& folder,
                                               const std::string& shown) {
  LUM_ASSIGN_OR_RETURN(std::vector<FolderEntry> entries, folderEntries(folder, shown));
  std::vector<DirectoryEntry> out;
  out.reserve(entries.size());
  for (const FolderEntry& e : entries) {
    Result<std::string> name = win32::narrow(e.Name);
    if (!name) return std::unexpected(errorOf("readdir", shown, ERROR_NO_UNICODE_TRANSLATION));
    out.push_back({std::move(*name), typeOf(e.Attributes)});
  }
  return out;
}

Result<void> removeTree(const std::wstring& path, const std::string& shown) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ok();
    return std::unexpected(errorOf("lstat", shown, e));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (!removeEntry(path, attributes)) {
      DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return std::unexpected(errorOf("remove", shown, e));
    }
    return ok();
  }
  // By the system's names, so that an entry whose name has no UTF-8 spelling goes too.
  LUM_ASSIGN_OR_RETURN(std::vector<FolderEntry> entries, folderEntries(path, shown));
  for (const FolderEntry& e : entries) {
    LUM_TRY(removeTree(path + L"\\" + e.Name,
                       shown + "/" + win32::narrow(e.Name).value_or("?")));
  }
  if (!RemoveDirectoryW(path.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND) return std::unexpected(errorOf("remove", shown, e));
  }
  return ok();
}

// A path resolved for one operation: its long form, and the folders between the root
// and its last component, held open (see the top of this file) while this lives.
struct Resolved {
  std::wstring path;
  std::vector<ScopedHandle> held;
  bool beneath = false;
};

// `path` made absolute (from the working folder), "/" separated, with "." components
// and repeated or trailing separators dropped; ".." components are resolved too when
// `dotDot` says so, else kept. One spelling of a path, so that a root and the paths
// below it meet however either was written.
std::string normalised(const std::string& path, bool dotDot) {
  std::string full = path;
  for (char& c : full) {
    if (c == '\\') c = '/';
  }
  const bool drive = full.size() >= 2 && full[1] == ':';
  const bool unc = full.starts_with("//");
  if (!drive && !unc) {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(n, L'\0');
    cwd.resize(GetCurrentDirectoryW(n, cwd.data()));
    // A working folder without a UTF-8 spelling leaves the path relative: the system
    // resolves it (longPath), only the spelling is not the root's.
    Result<std::string> base = win32::logicPath(cwd);
    if (!base) return full;
    // "/x" is on the working folder's drive.
    full = full.starts_with('/') ? base->substr(0, 2) + full : *base + "/" + full;
  }
  size_t rootEnd = unc ? full.find('/', full.find('/', 2) + 1) : 2;  // "//server/share" or "C:"
  if (rootEnd == std::string::npos) return full;
  std::string out = full.substr(0, rootEnd);
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(full).substr(rootEnd);
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && dotDot) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (std::string_view part : parts) out += "/" + std::string(part);
  return parts.empty() ? out + "/" : out;
}

class Win32FileSystem final : public FileSystem {
 public:
  explicit Win32FileSystem(const std::string& root = {}, bool followLinks = false)
      : root_(root.empty() ? std::string() : normalised(root, true)), followLinks_(followLinks) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  Result<FileStatus> statNoFollow(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "lstat"));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(r.path.c_str(), GetFileExInfoStandard, &data)) {
      return std::unexpected(lastError("lstat", path));
    }
    uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    FileType type = typeOf(data.dwFileAttributes);
    if (type != FileType::Regular) return FileStatus{type, 0};
    // A sparse or compressed file takes less than its size; an ordinary one its size.
    uint64_t allocated = size;
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(r.path.c_str(), &high);
    if (low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR) {
      allocated = std::min(size, (static_cast<uint64_t>(high) << 32) | low);
    }
    return FileStatus{type, size, false, allocated};
  }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     uint32_t permissions) override {
    (void)permissions;  // a new file takes the folder's inherited access rules
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
      case OpenMode::Read: break;
      case OpenMode::ReadWrite: access |= GENERIC_WRITE; break;
      case OpenMode::CreateTruncate: access |= GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
      case OpenMode::CreateExclusive:
      case OpenMode::CreatePrivate: access |= GENERIC_WRITE; disposition = CREATE_NEW; break;
    }
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "open"));
    // A private file has its descriptor from the moment it exists: set afterwards, a
    // handle opened in between would keep its access.
    win32::UserOnlySecurity privateFile;
    if (mode == OpenMode::CreatePrivate) {
      LUM_TRY(privateFile.build(FILE_ALL_ACCESS), "open {}: {}", path);
    }
    // Shared for every kind of access, as a POSIX descriptor is: the logic renames and
    // removes files it still holds open.
    const DWORD link = followLinks_ ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    ScopedHandle h(CreateFileW(r.path.c_str(), access, kShareAll,
                               mode == OpenMode::CreatePrivate ? privateFile.attributes() : nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL | link, nullptr));
    if (!h.valid()) {
      DWORD e = GetLastError();
      // A folder refuses to open as a file with "access denied"; say what it is.
      DWORD attributes = GetFileAttributesW(r.path.c_str());
      if (e == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        e = ERROR_DIRECTORY_NOT_SUPPORTED;
      }
      return std::unexpected(errorOf("open", path, e));
    }
    DWORD attributes = 0;
    if (!attributesOf(h.get(), attributes)) return std::unexpected(lastError("open", path));
    if (!followLinks_ && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::unexpected(errorOf("open", path, ERROR_STOPPED_ON_SYMLINK));
    }
    // A device or a pipe under a file's name (NUL, CON, "\\.\pipe\...") is no file.
    if (GetFileType(h.get()) != FILE_TYPE_DISK) {
      return std::unexpected(Error("open " + path + ": not a regular file", ErrorKind::Other));
    }
    // Emptied after the open rather than by CREATE_ALWAYS, which refuses hidden files and
    // would replace the file's attributes.
    if (mode == OpenMode::CreateTruncate) {
      FILE_END_OF_FILE_INFO end{};
      if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return std::unexpected(lastError("truncate", path));
      }
    }
    return std::make_unique<Win32File>(std::move(h), path);
  }

  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override {
    (void)permissions;
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "mkdir"));
    if (!CreateDirectoryW(r.path.c_str(), nullptr)) return std::unexpected(lastError("mkdir", path));
    return ok();
  }

  Result<void> removeFile(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "remove"));
    DWORD attributes = GetFileAttributesW(r.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(lastError("remove", path));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::unexpected(errorOf("remove", path, ERROR_DIRECTORY_NOT_SUPPORTED));
    }
    if (!removeEntry(r.path, attributes)) return std::unexpected(lastError("remove", path));
    return ok();
  }

  Result<void> removeDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "remove"));
    if (!RemoveDirectoryW(r.path.c_str())) return std::unexpected(lastError("remove", path));
    return ok();
  }

  Result<void> removeAll(const std::string& path) override {
    Result<Resolved> r = resolve(path, "lstat");
    if (!r) {
      if (isNotFound(r.error())) return ok();
      return std::unexpected(r.error());
    }
    return removeTree(r->path, path);
  }

  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "open"));
    if (r.beneath) {
      // Never list through a link at the end either.
      DWORD attributes = GetFileAttributesW(r.path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return std::unexpected(errorOf("open", path, ERROR_STOPPED_ON_SYMLINK));
      }
    }
    return listFolder(r.path, path);
  }

  Result<void> moveNoReplace(const std::string& from, const std::string& to) override {
    return move(from, to, MOVEFILE_WRITE_THROUGH);
  }

  Result<void> moveReplace(const std::string& from, const std::string& to) override {
    return move(from, to, MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING);
  }

  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override {
    LUM_ASSIGN_OR_RETURN(Resolved fresh, resolve(replacement, "sync"));
    LUM_ASSIGN_OR_RETURN(Resolved current, resolve(target, "replace " + target + " by", replacement));
    LUM_ASSIGN_OR_RETURN(Resolved kept, resolve(backup, "replace " + target + " keeping", backup));
    LUM_TRY(flushFile(fresh.path, replacement));
    // ReplaceFileW overwrites a file at the backup name. Reserving the name first (a new,
    // empty file; creation fails when the name is taken) keeps the promise that an
    // existing backup is never lost: what ReplaceFileW overwrites is our own reservation.
    ScopedHandle reservation(CreateFileW(kept.path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!reservation.valid()) {
      return std::unexpected(lastError("replace " + target + " keeping", backup));
    }
    reservation.close();
    // The flags: REPLACEFILE_WRITE_THROUGH asks for the swap to be on the disk when the
    // call returns; the system documents it as unsupported, so the durability comes from
    // the flush of the replacement above and of the result below, and the flag stays for
    // systems that honour it. Neither REPLACEFILE_IGNORE_MERGE_ERRORS nor
    // REPLACEFILE_IGNORE_ACL_ERRORS: the replacement takes over the replaced file's
    // attributes and access list (what the setup granted on the installed files stays
    // granted), and a file whose rights cannot be carried over is refused, not installed
    // with other rights.
    if (ReplaceFileW(current.path.c_str(), fresh.path.c_str(), kept.path.c_str(),
                     REPLACEFILE_WRITE_THROUGH, nullptr, nullptr)) {
      return flushFile(current.path, target);
    }
    DWORD e = GetLastError();
    if (e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // The old file is already under the backup name and the replacement still under
      // its own: finish with a plain move, as the system documents.
      if (MoveFileExW(fresh.path.c_str(), current.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return ok();
      }
      return std::unexpected(lastError("rename " + replacement + " to", target));
    }
    // Nothing was replaced: the reservation must not pass for a backup.
    DeleteFileW(kept.path.c_str());
    return std::unexpected(errorOf("replace " + target + " by", replacement, e));
  }

  Result<void> syncDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(Resolved r, resolve(path, "sync"));
    DWORD attributes = GetFileAttributesW(r.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(lastError("sync", path));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(errorOf("sync", path, ERROR_DIRECTORY));
    }
    if (r.beneath && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::unexpected(errorOf("sync", path, ERROR_STOPPED_ON_SYMLINK));
    }
    return ok();  // NTFS: nothing to flush (see the top of this file)
  }

  Result<uint64_t> freeSpace(const std::string& path) override {
    // The caller's share: a disk quota counts, as for every write of this user.
    ULARGE_INTEGER available{};
    Result<std::wstring> wide = longPath(path);
    if (!wide) return std::unexpected(errorOf("free space", path, ERROR_NO_UNICODE_TRANSLATION));
    std::wstring folder = std::move(*wide);
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
      return std::unexpected(lastError("free space", path));
    }
    return static_cast<uint64_t>(available.QuadPart);
  }

 private:
  Result<void> move(const std::string& from, const std::string& to, DWORD flags) {
    std::string op = "rename " + from + " to";
    LUM_ASSIGN_OR_RETURN(Resolved source, resolve(from, "sync"));
    LUM_ASSIGN_OR_RETURN(Resolved target, resolve(to, op, to));
    LUM_TRY(flushFile(source.path, from));
    if (!MoveFileExW(source.path.c_str(), target.path.c_str(), flags)) {
      return std::unexpected(lastError(op, to));
    }
    return ok();
  }

  // `path` in its long form; below the root the folders on the way are opened without
  // following a reparse point, checked and held. A failure reads
  // "<op> <shown>: <system text>" (`shown` defaults to `path`).
  Result<Resolved> resolve(const std::string& given, const std::string& op,
                           const std::string& shown = {}) const {
    const std::string& named = shown.empty() ? given : shown;
    if (given.empty()) return std::unexpected(errorOf(op, named, ERROR_PATH_NOT_FOUND));
    // A path that has no exact UTF-16 spelling names no file of ours.
    auto untranslatable = [&] { return errorOf(op, named, ERROR_NO_UNICODE_TRANSLATION); };
    // Below a root every path is taken in the root's spelling (".." stays, to be refused
    // below).
    std::string path = root_.empty() ? given : normalised(given, false);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Resolved out;
    if (root_.empty() || path.size() <= root_.size() + 1 || !path.starts_with(root_) ||
        path[root_.size()] != '/') {
      Result<std::wstring> full = longPath(path);
      if (!full) return std::unexpected(untranslatable());
      out.path = std::move(*full);
      return out;
    }
    out.beneath = true;
    size_t slash = path.find_last_of('/');
    std::string name = path.substr(slash + 1);
    // Nothing below the root may lead out of it: ".." is refused like a link.
    if (name == "." || name == ".." || name.empty()) {
      return std::unexpected(errorOf(op, named, name == ".." ? ERROR_NOT_SAME_DEVICE
                                                             : ERROR_INVALID_NAME));
    }
    Result<std::wstring> rootPath = longPath(root_);
    if (!rootPath) return std::unexpected(untranslatable());
    std::wstring at = std::move(*rootPath);
    // The root itself may be reached through a link (it is the user's choice); it is held
    // so that it stays what it was while the operation runs.
    ScopedHandle rootHandle =
        openEntry(at, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!rootHandle.valid()) return std::unexpected(lastError(op, named));
    out.held.push_back(std::move(rootHandle));
    std::string_view rest;
    if (slash > root_.size()) {
      rest = std::string_view(path).substr(root_.size() + 1, slash - root_.size() - 1);
    }
    while (!rest.empty()) {
      size_t cut = rest.find('/');
      std::string component(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (component.empty() || component == ".") continue;
      if (component == "..") return std::unexpected(errorOf(op, named, ERROR_NOT_SAME_DEVICE));
      Result<std::wstring> wideComponent = win32::widen(component);
      if (!wideComponent) return std::unexpected(untranslatable());
      at += L"\\" + *wideComponent;
      ScopedHandle folder = openEntry(at, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
      if (!folder.valid()) return std::unexpected(lastError(op, named));
      DWORD attributes = 0;
      if (!attributesOf(folder.get(), attributes)) return std::unexpected(lastError(op, named));
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return std::unexpected(errorOf(op, named, ERROR_STOPPED_ON_SYMLINK));
      }
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::unexpected(errorOf(op, named, ERROR_DIRECTORY));
      }
      out.held.push_back(std::move(folder));
    }
    Result<std::wstring> wideName = win32::widen(name);
    if (!wideName) return std::unexpected(untranslatable());
    out.path = at + L"\\" + *wideName;
    return out;
  }

  std::string root_;
  bool followLinks_ = false;  // open() follows a link in the last component
};

}  // namespace

FileSystem& realFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

FileSystem& realFileSystemFollowingLinks() {
  static Win32FileSystem fs({}, true);
  return fs;
}

FileSystem& realFileSystemBelow(const std::string& root) {
  if (root.empty()) return realFileSystem();
  return instanceBelow<Win32FileSystem>(normalised(root, true), root);
}

}  // namespace lum::platform
