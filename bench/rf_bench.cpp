// Benchmark of the archive-set preparation: three archives of 2 GiB in all rebuilt
// entirely from local copies (every resource moved to another archive, nothing to
// download), against `openssl dgst -sha256` over the same number of bytes, alternating in
// the same run. Each preparation runs in a child process so that its peak resident
// memory is its own.
//   rf_bench [FOLDER]   (scratch files go to FOLDER; default $TMPDIR or /tmp)
// Prints `bench <name> <value> <unit> target <op> <value>` lines with medians.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/rf/catalog.h"
#include "launcher/rf/prepare.h"
#include "platform/files.h"

namespace lum {
namespace {

using bench::check;
using bench::die;
using bench::median;
using bench::run;

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kArchives = 3;
constexpr int kRounds = 3;

void line(const std::string& name, double value, const char* unit, const char* op,
          double target) {
  fmt::print("bench {} {:.3f} {} target {} {:.2f}\n", name, value, unit, op, target);
  std::fflush(stdout);
}

// The bytes of resource `id`: a xorshift stream, produced block by block.
void produce(int id, uint64_t size, const std::function<void(std::span<const std::byte>)>& sink) {
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t(id + 1) * 0xBF58476D1CE4E5B9ull);
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (uint64_t& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    sink(std::as_bytes(std::span(block)).first(std::min<uint64_t>(kMiB, size - done)));
  }
}

struct Resource {
  int Id = 0;
  uint64_t Size = 0;
  Digest32 SHA256{};
  uint32_t CRC32 = 0;
};

// Some 2 GiB of resources of 8 to 72 MiB and a few odd bytes each.
std::vector<Resource> makeResources() {
  std::vector<Resource> out;
  uint64_t total = 0;
  for (int id = 0; total < 2048 * kMiB; ++id) {
    uint64_t size = std::min<uint64_t>((8 + (id * 37) % 64) * kMiB + id * 4099, 2048 * kMiB - total);
    Resource r{id, size, {}, 0};
    Sha256 sha;
    uint32_t crc = 0;
    produce(id, size, [&](std::span<const std::byte> b) {
      sha.update(b);
      crc = crc32Update(crc, b);
    });
    r.SHA256 = sha.finish();
    r.CRC32 = crc;
    out.push_back(r);
    total += size;
  }
  return out;
}

Manifest manifestFor(const std::vector<Resource>& resources, int shift) {
  Manifest m;
  m.Format = 1;
  m.ResourceFormat = 1;
  m.GameVersion = "bench";
  m.EXE.Remote = "Lumenfall.exe";
  m.EXE.Size = 1;
  m.EXE.SHA256 = std::string(64, '0');
  for (int n = 1; n <= kArchives; ++n) m.Archives.push_back({uint32_t(n), "base", 44, std::string(64, '0'), true});
  for (const Resource& r : resources) {
    ManifestFile f;
    f.Archive = uint32_t((r.Id + shift) % kArchives + 1);
    f.Path = fmt::format("data/res{:04}.bin", r.Id);
    f.Physical = f.Path;
    f.Remote = f.Path;
    f.Size = int64_t(r.Size);
    f.SHA256 = hexLower(r.SHA256);
    f.CRC32 = r.CRC32;
    m.Resources.push_back(std::move(f));
  }
  return m;
}

Manifest only(const Manifest& m, uint32_t number) {
  Manifest sub = m;
  sub.Resources.clear();
  for (const ManifestFile& f : m.Resources) {
    if (f.Archive == number) sub.Resources.push_back(f);
  }
  return sub;
}

int idOf(const ManifestFile& f) { return std::stoi(f.Path.substr(8, 4)); }

// Writes archive `number` of `m` to `path` when `path` is not empty, and gives the
// manifest record its size and SHA-256 either way.
void layOut(platform::FileSystem& fs, Manifest& m, uint32_t number, const std::string& path,
            const std::string& scratch) {
  BVRLayout layout = check(buildBVREntries(only(m, number)), "layout");
  for (BVRBuildEntry& e : layout.Entries) e.CRC32 = e.Remote.CRC32;
  {
    auto head = check(fs.open(scratch, platform::OpenMode::CreateTruncate, 0644), "create");
    check(writeBVR2HeaderAndIndex(*head, layout.Entries, layout.DataOffset, layout.FileSize), "index");
    check(head->close(), "close");
  }
  std::vector<std::byte> head(layout.DataOffset);
  {
    auto file = check(fs.open(scratch, platform::OpenMode::Read), "open");
    if (check(file->readAt(0, head), "read") != head.size()) die("short index");
  }
  std::unique_ptr<platform::File> out;
  if (!path.empty()) {
    out = check(fs.open(path, platform::OpenMode::CreateTruncate, 0644), "create");
    check(out->writeAt(0, head), "write");
  }
  Sha256 sha;
  sha.update(head);
  for (const BVRBuildEntry& e : layout.Entries) {
    uint64_t at = uint64_t(e.Offset);
    produce(idOf(e.Remote), uint64_t(e.Size), [&](std::span<const std::byte> b) {
      sha.update(b);
      if (out) check(out->writeAt(at, b), "write");
      at += b.size();
    });
  }
  if (out) check(out->close(), "close");
  m.Archives[number - 1].Size = int64_t(layout.FileSize);
  m.Archives[number - 1].SHA256 = hexLower(sha.finish());
}

struct Outcome {
  double Seconds = 0;
  double PeakRSSMiB = 0;
};

Outcome prepareInChild(const std::string& install, const Manifest& m, int64_t total,
                       unsigned workers) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    RebuildDownloads download;
    download.Fetch = [](platform::File&, const DownloadAhead::Job& job,
                        std::optional<size_t>) -> Result<uint32_t> {
      die("a download was asked for: " + job.Entry.Path);
    };
    rfPrepared prepared;
    Result<void> result = prepareRFSet(platform::realFileSystem(), install, download, m, prepared,
                                       RFPrepareOptions{workers});
    if (!result) die("prepareRFSet: " + result.error().text());
    if (prepared.moves.size() != kArchives + 1 || prepared.downloaded != 0 ||
        prepared.reused != total) {
      die("unexpected preparation result");
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the preparation failed");
  }
  Outcome o;
  o.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.PeakRSSMiB = double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return o;
}

}  // namespace
}  // namespace lum

int main(int argc, char** argv) {
  using namespace lum;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  platform::FileSystem& fs = platform::realFileSystem();
  const std::string install = base + "/rf-bench-" + std::to_string(::getpid());
  check(fs.makeDirectory(install, 0755), "mkdir");

  std::vector<Resource> resources = makeResources();
  int64_t total = 0;
  for (const Resource& r : resources) total += int64_t(r.Size);
  // The installed set holds every resource; the new one moves each to the next archive.
  Manifest old = manifestFor(resources, 0);
  Manifest fresh = manifestFor(resources, 1);
  std::string oldFiles;
  for (uint32_t n = 1; n <= kArchives; ++n) {
    std::string path = install + "/" + Name(old.Archives[n - 1]);
    layOut(fs, old, n, path, install + "/index.tmp");
    layOut(fs, fresh, n, "", install + "/index.tmp");
    oldFiles += " '" + path + "'";
  }
  check(fs.removeFile(install + "/index.tmp"), "remove");
  int64_t setBytes = 0;
  for (const RFArchive& a : fresh.Archives) setBytes += a.Size;

  const std::string dgst = "openssl dgst -sha256 -r" + oldFiles + " >/dev/null";
  run(dgst);  // both read from the page cache
  // One thread, then as many as the machine has, each against openssl in turn.
  std::vector<double> single, parallel, theirs, rss;
  for (int round = 0; round < kRounds; ++round) {
    for (unsigned workers : {1u, 0u}) {
      check(fs.removeAll(install + "/Update.tmp"), "clean");
      Outcome o = prepareInChild(install, fresh, total, workers);
      (workers == 1 ? single : parallel).push_back(o.Seconds);
      rss.push_back(o.PeakRSSMiB);
      auto start = Clock::now();
      run(dgst);
      theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  check(fs.removeAll(install), "clean");

  const double one = double(setBytes) / median(single);
  const double all = double(setBytes) / median(parallel);
  const double peer = double(setBytes) / median(theirs);
  fmt::print("# {} resources, {:.2f} GiB in {} archives; prepareRFSet {:.0f} MB/s on one thread, "
             "{:.0f} MB/s on {} threads; openssl dgst {:.0f} MB/s\n",
             resources.size(), double(setBytes) / double(1024 * kMiB), kArchives, one / 1e6,
             all / 1e6, std::thread::hardware_concurrency(), peer / 1e6);
  line("prepareRFSet-local-rebuild-1-thread", one / 1e6, "MB/s", ">", 0);
  line("prepareRFSet-local-rebuild-1-thread-vs-openssl-dgst", one / peer, "ratio", ">=", 0.15);
  line("prepareRFSet-local-rebuild-parallel", all / 1e6, "MB/s", ">", 0);
  line("prepareRFSet-local-rebuild-parallel-vs-openssl-dgst", all / peer, "ratio", ">=", 0.15);
  line("prepareRFSet-peak-rss", *std::max_element(rss.begin(), rss.end()), "MiB", "<=", 64);
  return 0;
}
