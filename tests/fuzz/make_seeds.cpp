// Writes the seed corpus of a fuzz target: the archive fixtures of the unit tests, valid
// and damaged in the ways the tests damage them.
//   make_seeds TARGET FOLDER
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/unit/archive/fixtures.h"

namespace {

using lum::test::Bytes;
using lum::test::Resource;
namespace t = lum::test;

std::vector<Bytes> resIndexSeeds() {
  const std::vector<Resource> legacy = {{"textures/stone.png", "stone"}, {"a.txt", "abc"}};
  const std::vector<Resource> bvr = {{"Resource/a.txt", "abc"}, {"Resource/tex/b.png", "12345"}};
  const Bytes l = t::legacyArchive("1.2.3", legacy);
  const Bytes b = t::bvr2Archive(bvr);
  const size_t l1 = t::legacyRecordAt("1.2.3", legacy, 1);
  const size_t b1 = t::bvrRecordAt(bvr, 1);
  return {
      l,
      t::legacyArchive("", {}),
      t::legacyArchive("0.9", {{"Textures/A.png", "A"}, {"textures/a.png", "a"}, {"e", ""}}),
      t::putU32(l, t::kLegacyCount, 3),
      t::putU32(l, t::kLegacyCount, 1),
      t::putU64(l, t::kLegacyIndexSize, 1000),
      t::putU32(l, t::kLegacyVersionLen, 4096),
      t::putU32(l, l1, 0),
      t::putU64(l, l1 + 4 + 5, ~uint64_t{0} - 1),
      t::legacyArchive("1", {{"a\\b", "x"}}),
      t::legacyArchive("1", {{"a", "x"}, {"a", "y"}}),
      t::shorten(l, 10),
      b,
      t::bvr2Archive({}),
      t::bvr2Archive({{"resource\\B\\c.png", ""}, {"./RESOURCE/d", "dddd"}}),
      t::bvr2Archive({{"Resource/" + std::string(4000, 'p'), "long"}}),
      t::bvr2Archive({{"Resource/A.png", "1"}, {"resource/a.png", "2"}}),
      t::bvr2Archive({{"Resource/a:b", "x"}}),
      t::bvr2Archive({{"Resource/", "x"}}),
      t::putU32(b, t::kBVRCount, 3),
      t::putU32(b, b1 + t::kRecReserved, 1),
      t::putU64(b, b1 + t::kRecOffset, 0),
      t::putU64(b, b1 + t::kRecSize, 4),
      t::putU64(b, t::kBVRFileSize, b.size() + 1),
      t::flipByte(b, b1 + t::kRecCRC),
      t::shorten(b, 1),
      b.substr(0, 43),
      b.substr(0, 8),
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds TARGET FOLDER\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<Bytes> seeds;
  if (target == "res_index") {
    seeds = resIndexSeeds();
  } else {
    std::fprintf(stderr, "make_seeds: unknown target %s\n", target.c_str());
    return 2;
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[2]) + "/seed-" + std::to_string(i);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << seeds[i];
    if (!out) {
      std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
