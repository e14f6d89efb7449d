/*
 * Links errors into chains and searches them from the outermost error inwards.
 */
#include "errors/error.h"

namespace lum {

Error::Error(std::string text, ErrorKind kind, std::optional<int> platformCode)
    : text_(std::move(text)), kind_(kind), platformCode_(platformCode) {}

Error Error::wrapping(std::string text, const Error& cause) {
  // Kind stays Other and the platform code empty; the lookups below find the cause's.
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::optional<int> Error::firstPlatformCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Tests presence, not value: a code of 0 also ends the search.
    if (e->platformCode_) return e->platformCode_;
  }
  return std::nullopt;
}

}  // namespace lum
