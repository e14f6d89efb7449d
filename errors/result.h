// Result<T>: the value of an operation or the Error that stopped it. A thin class over
// std::expected<T, Error> that the compiler does not let a caller drop unseen; dropping
// one on purpose is written `(void)` with a comment that says why.
#pragma once

#include <expected>
#include <utility>

#include "errors/error.h"

namespace lum {

template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // A plain std::expected of the same kind converts.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

namespace detail {
// The error the early-return macros return: `cause` itself, or with context the error
// whose text is `format` filled with `args` and then the cause's text, keeping the cause
// (as wrap does).
inline Error withContext(Error&& cause) { return std::move(cause); }
template <typename... Args>
Error withContext(Error&& cause, fmt::format_string<Args..., const Error&> format,
                  Args&&... args) {
  const Error& kept = cause;
  return Error::wrapping(fmt::format(format, std::forward<Args>(args)..., kept), kept);
}
}  // namespace detail

}  // namespace lum

#define LUM_CONCAT_INNER(a, b) a##b
#define LUM_CONCAT(a, b) LUM_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function, else goes on. An
// optional context is a format string whose last "{}" takes the error, and the arguments
// of the "{}" before it; the error returned then wraps the original:
//   LUM_TRY(file->sync());
//   LUM_TRY(validateRemotePath(exe.Remote), "exe.file: {}");
//   LUM_TRY(checkHash(resource.SHA256), "resources[{}].sha256: {}", index);
#define LUM_TRY(expr, ...)                                                           \
  do {                                                                               \
    auto&& lum_try_result_ = (expr);                                                 \
    if (!lum_try_result_) {                                                          \
      return std::unexpected(::lum::detail::withContext(                             \
          std::move(lum_try_result_).error() __VA_OPT__(, ) __VA_ARGS__));           \
    }                                                                                \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its error,
// with the same optional context as LUM_TRY:
//   LUM_ASSIGN_OR_RETURN(auto file, fs.open(path, platform::OpenMode::Read));
//   LUM_ASSIGN_OR_RETURN(std::string body, fetchBytes(client, url, limit),
//                        "Server nicht erreichbar: {}");
#define LUM_ASSIGN_OR_RETURN(lhs, expr, ...)                                         \
  LUM_ASSIGN_OR_RETURN_IMPL(LUM_CONCAT(lum_result_, __LINE__), lhs,                  \
                            expr __VA_OPT__(, ) __VA_ARGS__)
#define LUM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                               \
  auto tmp = (expr);                                                                 \
  if (!tmp) {                                                                        \
    return std::unexpected(                                                          \
        ::lum::detail::withContext(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                  \
  lhs = std::move(*tmp)
