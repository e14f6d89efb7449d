// Errors as values. An Error owns its text, may carry the error it wraps (its cause) and
// a portable kind with the platform's own code, so callers can ask isNotFound(err) through
// a whole chain of wrapped errors, the way Go's errors.Is does.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lum {

// What an error stands for, independent of the platform that reported it. The platform
// layer maps its codes (errno, Win32 errors) to these; everything else is Other.
enum class ErrorKind {
  Other,
  NotFound,          // no such file or folder
  AlreadyExists,     // a target that must not exist does
  AccessDenied,      // permission or access denied, or a read-only file system
  SharingViolation,  // the file is busy or in use (Windows sharing violation, ETXTBSY, EBUSY)
  NoSpace,           // the disk is full
  CrossDevice,       // a move across file systems
  NotADirectory,
  IsADirectory,
  IOError,
  TimedOut,
  Cancelled,         // the work was cancelled
  // A transfer broke off after the player had paused it: the server may give up on a
  // connection that took nothing for a while. Not a fault of the transfer itself.
  BrokenWhilePaused,
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other,
                 std::optional<int> platformCode = std::nullopt);

  // A new error with `text` that keeps `cause` attached (Go's %w).
  static Error wrapping(std::string text, const Error& cause);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // errno on Linux, the system error on Windows; absent for errors of our own.
  std::optional<int> platformCode() const { return platformCode_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has `kind`.
  bool is(ErrorKind kind) const;
  // The platform code of the first error in the chain that has one.
  std::optional<int> firstPlatformCode() const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::optional<int> platformCode_;
  std::shared_ptr<const Error> cause_;
};

inline bool isNotFound(const Error& e) { return e.is(ErrorKind::NotFound); }
inline bool isAlreadyExists(const Error& e) { return e.is(ErrorKind::AlreadyExists); }
inline bool isAccessDenied(const Error& e) { return e.is(ErrorKind::AccessDenied); }
inline bool isSharingViolation(const Error& e) { return e.is(ErrorKind::SharingViolation); }
inline bool isCancelled(const Error& e) { return e.is(ErrorKind::Cancelled); }
inline bool isBrokenWhilePaused(const Error& e) { return e.is(ErrorKind::BrokenWhilePaused); }

namespace detail {
template <typename T>
inline constexpr bool isError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename First, typename... Rest>
const Error* firstError(const First& first, const Rest&... rest) {
  if constexpr (isError<First>) {
    return &first;
  } else if constexpr (sizeof...(Rest) > 0) {
    return firstError(rest...);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// An error whose text is formatted from the arguments (Go's %v for any Error argument:
// only its text is printed, nothing is kept).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error whose text is formatted from the arguments and that keeps the first Error
// argument as its cause (Go's %w for that argument, %v for any later one):
//   wrap("Server nicht erreichbar: {}", err)
template <typename... Args>
Error wrap(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((detail::isError<Args> || ...), "wrap needs an Error argument to keep");
  const Error* cause = detail::firstError(args...);
  return Error::wrapping(fmt::format(format, std::forward<Args>(args)...), *cause);
}

}  // namespace lum

template <>
struct fmt::formatter<lum::Error> : fmt::formatter<std::string_view> {
  auto format(const lum::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
