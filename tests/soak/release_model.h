// Random releases for the soak: a resource tree and a game program that change from one
// release to the next the way real releases do (content changed in place or to another
// size, files added, removed, renamed, moved to another archive, content shared by two
// names, whole archives added or dropped, a new game program now and then). Sizes run
// from 0 bytes to a few MiB, most of them small so that an iteration stays quick.
//
// Tests only; one model per release line, used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace lum::test::soak {

using Tree = std::map<std::string, std::string>;  // logical path -> content

struct Release {
  Tree Resources;
  std::string Exe;
};

class ReleaseModel {
 public:
  // `archiveSet`: every resource lies inside a top-level folder (one archive each).
  explicit ReleaseModel(bool archiveSet) : archiveSet_(archiveSet) {}

  // The next release: the first one is made from nothing, every later one applies a few
  // random changes to the previous one. `changes` receives a short name of each change
  // ("content", "rename", "move-archive", ...) for the figures.
  const Release& next(std::mt19937_64& rng, std::vector<std::string>& changes);

  const Release& current() const { return release_; }

 private:
  std::string newPath(std::mt19937_64& rng, const std::string& folder);
  std::string randomFolder(std::mt19937_64& rng, bool fresh);
  std::vector<std::string> folders() const;
  void change(std::mt19937_64& rng, std::vector<std::string>& changes);

  bool archiveSet_;
  bool started_ = false;
  uint64_t names_ = 0;
  Release release_;
};

// Random bytes of `size`.
std::string randomContent(std::mt19937_64& rng, size_t size);

// A size from 0 to 3 MiB: mostly a few KiB, now and then empty or large.
size_t randomSize(std::mt19937_64& rng);

}  // namespace lum::test::soak
