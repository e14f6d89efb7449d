// Result<T>: the value of an operation or the Error that stopped it.
#pragma once

#include <expected>

#include "launcher/base/error.h"

namespace lum {

template <typename T = void>
using Result = std::expected<T, Error>;

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace lum

#define LUM_CONCAT_INNER(a, b) a##b
#define LUM_CONCAT(a, b) LUM_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function, else goes on.
//   LUM_TRY(file->sync());
#define LUM_TRY(expr)                                                \
  do {                                                               \
    auto&& lum_try_result_ = (expr);                                 \
    if (!lum_try_result_) {                                          \
      return std::unexpected(std::move(lum_try_result_).error());    \
    }                                                                \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its error.
//   LUM_ASSIGN_OR_RETURN(auto file, fs.openRead(path));
#define LUM_ASSIGN_OR_RETURN(lhs, expr) \
  LUM_ASSIGN_OR_RETURN_IMPL(LUM_CONCAT(lum_result_, __LINE__), lhs, expr)
#define LUM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
