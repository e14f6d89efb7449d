/*
 * Builds an endless series of random releases, each made from the one before by a few labelled
 * edits, so that successive updates have something real to do. The `next` method fills the first
 * release, and later calls run `change` on the stored tree in place, then trim it to the size
 * budget. All randomness is drawn from the generator the caller passes in, so an added or removed
 * draw shifts everything after it. The counter `names_` is shared by folder and file names and
 * only grows, which keeps new names from colliding with old ones.
 */
#include "tests/soak/release_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

namespace lum::test::soak {

namespace {

// Beyond this the model drops its largest resource: a release stays a few MiB.
constexpr size_t kTreeBudget = 6u << 20;

// Yields 0 to n - 1; for n == 0 it returns 0 without drawing from the generator.
uint64_t below(std::mt19937_64& rng, uint64_t n) { return n == 0 ? 0 : rng() % n; }

bool chance(std::mt19937_64& rng, int percent) { return below(rng, 100) < static_cast<uint64_t>(percent); }

std::string topFolder(const std::string& path) {
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The map must not be empty: for an empty one this returns end(), which callers may not
// dereference, so each branch of `change` tests for that first.
template <typename Map>
typename Map::const_iterator pick(std::mt19937_64& rng, const Map& map) {
  auto it = map.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(below(rng, map.size())));
  return it;
}

size_t treeBytes(const Tree& tree) {
  size_t n = 0;
  for (const auto& [path, data] : tree) n += data.size();
  return n;
}

}  // namespace

// Each draw fills eight bytes, and the last copy is cut to what is left: size 10 takes two draws,
// the second giving 2 bytes.
std::string randomContent(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return out;
}

// Of 100 draws about 8 are empty, 52 have 1 to 4096 bytes, 30 have 4097 to 64096, 8 have 65537 to
// 515536, and 2 lie between 1 MiB and just under 3 MiB.
size_t randomSize(std::mt19937_64& rng) {
  const uint64_t p = below(rng, 100);
  if (p < 8) return 0;
  if (p < 60) return 1 + below(rng, 4096);
  if (p < 90) return 4097 + below(rng, 60'000);
  if (p < 98) return 65'537 + below(rng, 450'000);
  return (1u << 20) + below(rng, 2u << 20);
}

// Resources without a folder count as one group under the empty name.
std::vector<std::string> ReleaseModel::folders() const {
  std::set<std::string> tops;
  for (const auto& [path, data] : release_.Resources) tops.insert(topFolder(path));
  return {tops.begin(), tops.end()};
}

// With `fresh` the counter is appended, as in "maps12", so the result is a folder the tree does
// not have; otherwise an existing folder is preferred.
std::string ReleaseModel::randomFolder(std::mt19937_64& rng, bool fresh) {
  // Upper-case names sort before lower-case ones: the archive numbers follow byte order.
  // "Base" and "base" differ only in letter case: two archives, numbered in byte order.
  static const char* const kTops[] = {"base", "music", "maps", "Zeta", "ui", "voice", "Base"};
  std::vector<std::string> existing = folders();
  if (!fresh && !existing.empty() && chance(rng, 80)) {
    return existing[below(rng, existing.size())];
  }
  if (!archiveSet_ && chance(rng, 15)) return "";  // a resource at the top of the tree
  std::string top = kTops[below(rng, std::size(kTops))];
  if (fresh) top += std::to_string(++names_);
  return top;
}

// For example folder "maps", sub "sfx/loop", stem "x.", counter 7 and ".ogg" give
// "maps/sfx/loop/x.7.ogg". With an empty folder the sub itself becomes the top folder.
std::string ReleaseModel::newPath(std::mt19937_64& rng, const std::string& folder) {
  static const char* const kSubs[] = {"", "", "tex", "sfx/loop", "lang"};
  static const char* const kStems[] = {"f", "brücke-", "stein ", "Tile_", "x."};
  static const char* const kExts[] = {".bin", ".png", ".ogg", "", ".txt"};
  std::string dir = folder;
  const std::string sub = kSubs[below(rng, std::size(kSubs))];
  if (!sub.empty()) dir = dir.empty() ? sub : dir + "/" + sub;
  // The counter keeps every name unique, also in letter case.
  std::string name = std::string(kStems[below(rng, std::size(kStems))]) +
                     std::to_string(++names_) + kExts[below(rng, std::size(kExts))];
  return dir.empty() ? name : dir + "/" + name;
}

// One draw selects the edit, and a branch whose guard fails hands over to the later ones: on an
// empty tree, 10 ends in "add" and 45 in "add-archive". Exactly one label is appended per call.
void ReleaseModel::change(std::mt19937_64& rng, std::vector<std::string>& changes) {
  Tree& tree = release_.Resources;
  const uint64_t kind = below(rng, 100);
  if (kind < 25 && !tree.empty()) {
    auto it = pick(rng, tree);
    std::string data = it->second;
    // The XOR value is 1 to 255, never 0, so the chosen byte is certain to change.
    if (!data.empty() && chance(rng, 40)) {
      // Same size, one byte different: only the digests tell.
      data[below(rng, data.size())] ^= static_cast<char>(1 + below(rng, 255));
      changes.push_back("content-same-size");
    } else {
      data = randomContent(rng, randomSize(rng));
      changes.push_back("content");
    }
    tree[it->first] = data;
  } else if (kind < 40) {
    tree[newPath(rng, randomFolder(rng, false))] = randomContent(rng, randomSize(rng));
    changes.push_back("add");
  } else if (kind < 50 && (tree.size() > 1 || (!archiveSet_ && !tree.empty()))) {
    // The guard lets a single archive lose its last resource but not an archive set.
    tree.erase(pick(rng, tree));
    changes.push_back("remove");
  } else if (kind < 62 && !tree.empty()) {
    auto it = pick(rng, tree);
    // Copied before the erase, which destroys the entry the iterator points to.
    const std::string data = it->second;
    const std::string folder = parentOf(it->first);
    tree.erase(it);
    // Only the last part of this path is used, so the resource stays in its folder.
    std::string name = newPath(rng, "");
    tree[folder.empty() ? baseName(name) : folder + "/" + baseName(name)] = data;
    changes.push_back("rename");
  } else if (kind < 66 && !tree.empty()) {
    // The same name in other letter case (its folder stays).
    auto it = pick(rng, tree);
    const std::string data = it->second;
    std::string path = it->first;
    tree.erase(it);
    const size_t name = path.rfind('/') + 1;  // 0 without a folder
    for (size_t i = name; i < path.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(path[i]);
      // Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay as they are;
      // "Tile_7.png" becomes "tILE_7.PNG".
      if (c < 0x80) path[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    }
    tree[path] = data;
    changes.push_back("rename-letter-case");
  } else if (kind < 74 && !tree.empty()) {
    auto it = pick(rng, tree);
    const std::string data = it->second;
    const std::string from = topFolder(it->first);
    std::string to = randomFolder(rng, chance(rng, 30));
    // A fresh folder carries a new counter value, so it cannot equal `from`.
    if (to == from) to = randomFolder(rng, true);
    tree.erase(it);
    tree[newPath(rng, to)] = data;
    changes.push_back("move-archive");
  } else if (kind < 84 && !tree.empty()) {
    const std::string data = pick(rng, tree)->second;
    // Two paths now hold identical bytes.
    tree[newPath(rng, randomFolder(rng, false))] = data;
    changes.push_back("shared-content");
  } else if (kind < 92) {
    const std::string folder = randomFolder(rng, true);
    const uint64_t n = 1 + below(rng, 3);
    for (uint64_t i = 0; i < n; ++i) tree[newPath(rng, folder)] = randomContent(rng, randomSize(rng));
    changes.push_back("add-archive");
  } else if (folders().size() > 1) {
    // At least two top folders exist here, so dropping one never empties the tree.
    const std::vector<std::string> tops = folders();
    const std::string gone = tops[below(rng, tops.size())];
    std::erase_if(tree, [&](const auto& entry) { return topFolder(entry.first) == gone; });
    changes.push_back("drop-archive");
  } else {
    changes.push_back("none");
  }
}

// The reference is to the model's own release, which the next call edits in place; a caller that
// needs the old state must copy it. Labels are appended to `changes`, which is not cleared.
const Release& ReleaseModel::next(std::mt19937_64& rng, std::vector<std::string>& changes) {
  if (!started_) {
    started_ = true;
    const uint64_t count = 3 + below(rng, 6);
    for (uint64_t i = 0; i < count; ++i) {
      // The first two resources get fresh folders, so the first release has at least two top
      // folders.
      release_.Resources[newPath(rng, randomFolder(rng, i < 2))] = randomContent(rng, randomSize(rng));
    }
    release_.Exe = randomContent(rng, 2'000 + below(rng, 20'000));
    changes.push_back("first");
    return release_;
  }
  if (chance(rng, 5)) {
    changes.push_back("unchanged");  // the same release again: nothing to do
    return release_;
  }
  const uint64_t count = 1 + below(rng, 4);
  // Edits stack, so a later one may alter or remove what an earlier one made; the labels list
  // steps, not the net difference.
  for (uint64_t i = 0; i < count; ++i) change(rng, changes);
  if (chance(rng, 30)) {
    release_.Exe = randomContent(rng, 2'000 + below(rng, 20'000));
    changes.push_back("exe");
  }
  while (treeBytes(release_.Resources) > kTreeBudget) {
    auto largest = std::max_element(release_.Resources.begin(), release_.Resources.end(),
                                    [](const auto& a, const auto& b) {
                                      return a.second.size() < b.second.size();
                                    });
    // Trimming adds no label. It cannot remove the last resource, since `randomSize` stays below 3
    // MiB and the budget is 6 MiB.
    release_.Resources.erase(largest);
  }
  // A single archive may hold nothing at all; a set needs a folder.
  if (release_.Resources.empty() && (archiveSet_ || chance(rng, 50))) {
    release_.Resources[newPath(rng, randomFolder(rng, true))] = randomContent(rng, 100);
  }
  return release_;
}

}  // namespace lum::test::soak
