/*
 * Turns an errno value into an Error that carries a readable text, a portable kind and the raw
 * code.
 */
#include "platform/errors.h"

#include <cerrno>
#include <system_error>

namespace lum::platform {

ErrorKind errorKindOf(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EACCES: case EPERM: case EROFS: return ErrorKind::AccessDenied;
    case EBUSY: case ETXTBSY: return ErrorKind::SharingViolation;
    case ENOSPC: case EDQUOT: return ErrorKind::NoSpace;
    case EXDEV: return ErrorKind::CrossDevice;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EIO: return ErrorKind::IOError;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    // EINVAL, ELOOP and the like end here; only the raw code tells them apart.
    default: return ErrorKind::Other;
  }
}

Error systemError(const std::string& operation, const std::string& path, int code) {
  std::string text = operation;
  // ENOENT for "open" on "/a" reads "open /a: No such file or directory"; without a path, "open:
  // ...".
  if (!path.empty()) text += " " + path;
  text += ": " + std::generic_category().message(code);
  return Error(std::move(text), errorKindOf(code), code);
}

}  // namespace lum::platform
