// Benchmarks of the archive code against the tools a publisher would compare it with,
// measured in the same run:
//   - hashFile of a 2 GiB file in the page cache against `openssl dgst -sha256`
//     (alternating), and against the SHA instructions' own limit (`openssl speed`);
//   - copyEntryVerified of a 1 GiB entry (copy, SHA-256 and CRC-32 in one pass) against
//     the same `openssl dgst` throughput;
//   - readRESIndex of a BVR2 archive with 100,000 entries.
// Prints `bench <name> <value> <unit> target <op> <value>` lines with medians.
//   archive_bench [FOLDER [index|hash]]   (scratch files go to FOLDER; default $TMPDIR or
//                                          /tmp; both groups run unless one is named)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"
#include "platform/files.h"

namespace lum {
namespace {

using bench::check;
using bench::die;
using bench::median;
using bench::run;
using bench::seconds;

constexpr uint64_t kMiB = 1024 * 1024;

void writePattern(platform::FileSystem& fs, const std::string& path, uint64_t size) {
  auto file = check(fs.open(path, platform::OpenMode::CreateTruncate, 0644), "create");
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (uint64_t& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    check(file->writeAt(done, std::as_bytes(std::span(block))), "write");
  }
  check(file->close(), "close");
}

void line(const std::string& name, double value, const char* unit, const char* op,
          double target) {
  fmt::print("bench {} {:.2f} {} target {} {:.2f}\n", name, value, unit, op, target);
  std::fflush(stdout);
}

void benchHashing(platform::FileSystem& fs, const std::string& folder) {
  const std::string big = folder + "/hash-2g.bin";
  const uint64_t size = 2048 * kMiB;
  writePattern(fs, big, size);
  // Both read from the page cache: one pass to fill it.
  const FileHash reference = check(hashFile(fs, big), "hashFile");
  const std::string dgst = "openssl dgst -sha256 -r '" + big + "'";
  if (run(dgst).substr(0, 64) != reference.Hex) die("openssl and hashFile disagree");

  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(seconds([&] { check(hashFile(fs, big), "hashFile"); }));
    theirs.push_back(seconds([&] { run(dgst); }));
  }
  const double oursRate = double(size) / median(ours);
  const double dgstRate = double(size) / median(theirs);
  const double speed = bench::opensslSpeed();
  fmt::print("# hashFile {:.0f} MB/s, openssl dgst {:.0f} MB/s, openssl speed {:.0f} MB/s\n",
             oursRate / 1e6, dgstRate / 1e6, speed / 1e6);
  line("hashFile-vs-openssl-dgst", oursRate / dgstRate, "ratio", ">=", 1.0);
  line("hashFile-vs-openssl-speed", oursRate / speed, "ratio", "<=", 1.0);

  // One entry of 1 GiB inside the big file, copied into a fresh file each round.
  RESEntry entry;
  entry.Offset = 12345;
  entry.Size = int64_t(1024 * kMiB);
  const Digest32 expected = [&] {
    auto src = check(fs.open(big, platform::OpenMode::Read, 0), "open");
    return check(hashArchiveEntry(*src, entry), "hashArchiveEntry").SHA256;
  }();
  std::vector<double> copies;
  for (int round = 0; round < 5; ++round) {
    const std::string target = folder + "/copy.bin";
    auto src = check(fs.open(big, platform::OpenMode::Read, 0), "open");
    auto dst = check(fs.open(target, platform::OpenMode::CreateTruncate, 0644), "create");
    copies.push_back(seconds([&] {
      CopyOutcome r = check(copyEntryVerified(*dst, 86, *src, entry, expected), "copy");
      if (!r.Ok) die("copy does not match");
    }));
    dst.reset();
    check(fs.removeFile(target), "remove");
  }
  const double copyRate = double(entry.Size) / median(copies);
  fmt::print("# copyEntryVerified {:.0f} MB/s\n", copyRate / 1e6);
  line("copyEntryVerified-vs-openssl-dgst", copyRate / dgstRate, "ratio", ">=", 0.6);
  check(fs.removeFile(big), "remove");
}

void benchIndex(platform::FileSystem& fs, const std::string& folder) {
  Manifest m;
  const std::string sha(64, 'a');
  for (int i = 0; i < 100'000; ++i) {
    ManifestFile f;
    f.Path = fmt::format("textures/set{:03}/tile_{:06}.png", i % 397, i);
    f.Remote = f.Path;
    f.Size = 20'000 + i % 1000;
    f.SHA256 = sha;
    m.Resources.push_back(std::move(f));
  }
  BVRLayout layout = check(buildBVREntries(m), "buildBVREntries");
  const std::string path = folder + "/index-100k.bvr2";
  {
    auto file = check(fs.open(path, platform::OpenMode::CreateTruncate, 0644), "create");
    check(writeBVR2HeaderAndIndex(*file, layout.Entries, layout.DataOffset, layout.FileSize),
          "write index");
    // The data stays a hole: the reader must not care how much there is.
    check(file->truncate(layout.FileSize), "truncate");
    check(file->close(), "close");
  }
  // The peer: the same index built straight from strings already in memory, without
  // reading or checking anything. What the reader costs beyond it is its own work.
  std::vector<std::string> logical;
  for (const BVRBuildEntry& e : layout.Entries) logical.push_back(e.Logical);
  auto bare = [&] {
    RESIndex index;
    index.Format = kBVR2Format;
    index.Entries.reserve(logical.size());
    index.Order.reserve(logical.size());
    for (size_t i = 0; i < logical.size(); ++i) {
      RESEntry entry;
      entry.Path = logical[i];
      entry.StoredPath = layout.Entries[i].Stored;
      entry.Offset = layout.Entries[i].Offset;
      entry.Size = layout.Entries[i].Size;
      index.Entries.try_emplace(logical[i], std::move(entry));
      index.Order.push_back(logical[i]);
    }
    return index;
  };

  std::vector<double> times, bareTimes;
  for (int round = 0; round < 9; ++round) {
    // Only the building is timed; each index is freed afterwards.
    RESIndex index;
    times.push_back(seconds([&] { index = check(readRESIndex(fs, path), "readRESIndex"); }));
    if (index.Order.size() != 100'000) die("wrong entry count");
    index = RESIndex{};
    bareTimes.push_back(seconds([&] { index = bare(); }));
  }
  fmt::print("# archive of {:.1f} GB, index {:.1f} MB; the same index built from memory {:.1f} ms\n",
             double(layout.FileSize) / 1e9, double(layout.DataOffset) / 1e6,
             median(bareTimes) * 1000);
  line("readRESIndex-100k", median(times) * 1000, "ms", "<", 50);
  line("readRESIndex-100k-vs-building-in-memory", median(times) / median(bareTimes), "ratio", "<=",
       1.5);
  check(fs.removeFile(path), "remove");
}

}  // namespace
}  // namespace lum

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  lum::platform::FileSystem& fs = lum::platform::realFileSystem();
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "index") lum::benchIndex(fs, folder);
  if (only.empty() || only == "hash") lum::benchHashing(fs, folder);
  return 0;
}
