// The text of a result's error, "" for a success: what a table of cases compares with the
// error text it expects (or with none).
#pragma once

#include <string>

#include "errors/result.h"

namespace lum::test {

template <typename T>
std::string errorText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

}  // namespace lum::test
