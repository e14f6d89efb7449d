// Helpers of the tests that run Windows programs under Wine from the Linux side: paths and
// URLs as the Windows side sees them, and trees compared file by file.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/tree_snapshot.h"

namespace lum::test {

// A Linux path as the Windows programs see it.
inline std::string onZ(const std::string& path) { return "Z:" + path; }

// Schannel under Wine refuses certificates for an IP address: the server as "localhost".
inline std::string viaLocalhost(std::string url) {
  return std::regex_replace(url, std::regex("://127\\.0\\.0\\.1:"), "://localhost:");
}

// Every file of `expected` is in `actual` with the same bytes; a difference is named, not
// printed. With `exact`, `actual` has no other files either.
inline void expectSameTree(const std::string& actual, const std::string& expected,
                           bool exact = true) {
  TreeSnapshot a = snapshotTree(actual), e = snapshotTree(expected);
  for (const auto& [name, content] : e) {
    auto it = a.find(name);
    if (it == a.end()) {
      ADD_FAILURE() << name << " is missing";
    } else if (it->second != content) {
      ADD_FAILURE() << name << " differs";
    }
  }
  if (!exact) return;
  for (const auto& [name, content] : a) {
    if (!e.contains(name)) ADD_FAILURE() << name << " is extra";
  }
}

}  // namespace lum::test
