// Patches and compressed copies against the zstd program, measured in the same run:
//   - a resource of LUM_BENCH_MIB MiB (512) with 1 % changed in about 2,600 places
//     (overwrites and insertions), beside three unchanged ones of the same size (a 2 GiB
//     release): `lum publish --base` against `zstd -3 --long=31 --patch-from` for the time,
//     the patch's size against zstd's and against the changed bytes;
//   - applying it (this program in its "apply" role, a process of its own) against
//     `zstd -d --patch-from`: speed, and the peak memory above the same process idle;
//   - compressible resources (text, an uncompressed texture, a WAV) of LUM_BENCH_SMALL_MIB
//     MiB (32) each: the compressed copies against `zstd -19` of each file;
//   - a launcher program after a small change of its code (code inserted in the middle,
//     later addresses moved): its patch against the program's size.
// Each figure is printed as "bench <name> <value> <unit> target <op> <value>"; timings are
// medians of LUM_BENCH_ROUNDS (3) rounds.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/decode.h"
#include "launcher/patch/apply.h"
#include "platform/files.h"

namespace lum::bench {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string incompressible(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

// `base` with 1 % of it changed in `places` places, half overwritten, half inserted; the
// changed bytes through `changed`.
std::string changedCopy(const std::string& base, size_t places, uint64_t& changed) {
  const size_t piece = base.size() / 100 / places;
  const std::string fresh = incompressible(piece * places, 99);
  std::string out;
  out.reserve(base.size() + base.size() / 100);
  const size_t stride = base.size() / places;
  for (size_t i = 0; i < places; ++i) {
    const size_t from = i * stride;
    std::string part = base.substr(from, stride);
    if (i % 2 == 0) {
      part.replace(stride / 2, piece, fresh, i * piece, piece);
    } else {
      part.insert(stride / 2, fresh, i * piece, piece);
    }
    out += part;
  }
  changed = piece * places;
  return out;
}

// The highest resident size of this process so far, in KiB (VmHWM: of this program alone;
// the rusage of a child keeps what the process it was spawned from held).
long ownPeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  die("no VmHWM in /proc/self/status");
}

// The peak a role printed into its log.
long peakIn(const std::string& log) {
  const std::string text = readAll(log);
  const size_t at = text.rfind("peak-kib ");
  if (at == std::string::npos) die("no peak in " + log);
  return std::stol(text.substr(at + 9));
}

// The role "apply PATCH BASE OUT": applies the patch as it is read from the file, in the
// blocks a download brings, into OUT; "idle" does nothing, for the memory baseline.
int applyRole(const std::string& patchPath, const std::string& basePath, const std::string& outPath) {
  platform::FileSystem& files = platform::realFileSystem();
  auto base = check(files.open(basePath, platform::OpenMode::Read), "open the base");
  auto out = check(files.open(outPath, platform::OpenMode::CreateTruncate), "create the output");
  auto in = check(files.open(patchPath, platform::OpenMode::Read), "open the patch");
  uint64_t written = 0;
  patch::Applier applier(
      check(base->size(), "base size"),
      [&](uint64_t offset, std::span<std::byte> to) -> Result<void> {
        LUM_ASSIGN_OR_RETURN(size_t n, base->readAt(offset, to));
        if (n != to.size()) return std::unexpected(Error("short read"));
        return {};
      },
      [&](std::span<const std::byte> bytes) -> Result<void> {
        LUM_TRY(out->writeAt(written, bytes));
        written += bytes.size();
        return {};
      });
  std::vector<std::byte> block(512 << 10);
  for (uint64_t at = 0;;) {
    const size_t n = check(in->readAt(at, block), "read the patch");
    if (n == 0) break;
    check(applier.feed(std::span(block).first(n)), "apply");
    at += n;
  }
  if (!applier.finished()) die("the patch ended early");
  check(out->close(), "close");
  fmt::print("peak-kib {}\n", ownPeakKiB());
  return 0;
}

struct Published {
  Manifest Release;
  double Seconds = 0;
};

Published publish(const std::string& work, const std::string& resources, const std::string& out,
                  const std::string& exe, bool base) {
  std::vector<std::string> argv = {binDir() + "/lum", "publish", "--exe", exe, "--resources",
                                   resources, "--version", "1", "--out", out};
  if (base) argv.push_back("--base");
  const Run r = timed(argv, work + "/publish.log");
  mustSucceed(r, "lum publish", work + "/publish.log");
  return {check(parseManifest(readAll(out + "/manifest.json")), "the manifest"), r.Seconds};
}

const ManifestFile& resource(const Manifest& m, const std::string& path) {
  for (const ManifestFile& r : m.Resources) {
    if (r.Path == path) return r;
  }
  die("no resource " + path);
}

double timeCommand(const std::string& command) {
  return seconds([&] { run(command + " >/dev/null 2>&1"); });
}

void largeResource(const std::string& work, int rounds) {
  const size_t mib = static_cast<size_t>(envInt("LUM_BENCH_MIB", 512));
  const std::string base = incompressible(mib * kMiB, 1);
  uint64_t changed = 0;
  const std::string target = changedCopy(base, 2600, changed);
  const std::string res = work + "/res", out = work + "/out";
  fs::remove_all(res);
  fs::remove_all(out);
  writeAll(work + "/exe", "the game program");
  for (int i = 1; i <= 3; ++i) writeAll(res + "/same" + std::to_string(i) + ".bin", incompressible(mib * kMiB, 10 + i));
  writeAll(res + "/big.bin", base);
  writeAll(work + "/base.bin", base);
  publish(work, res, out, work + "/exe", false);
  writeAll(res + "/big.bin", target);
  writeAll(work + "/target.bin", target);

  std::vector<double> ours, peer;
  Manifest release;
  for (int round = 0; round < rounds; ++round) {
    fs::copy_file(out + "/manifest.json", work + "/manifest.before", fs::copy_options::overwrite_existing);
    Published p = publish(work, res, out, work + "/exe", true);
    ours.push_back(p.Seconds);
    release = p.Release;
    fs::copy_file(work + "/manifest.before", out + "/manifest.json", fs::copy_options::overwrite_existing);
    peer.push_back(timeCommand(fmt::format("zstd -q -f -3 --long=31 --patch-from={0}/base.bin {0}/target.bin -o {0}/peer.zst", work)));
  }
  const FileSource& patch = resource(release, "big.bin").Sources->Patch;
  const double peerSize = static_cast<double>(fs::file_size(work + "/peer.zst"));
  fmt::print("bench patch-size/changed-bytes {:.4f} ratio target <= {:.4f}\n",
             static_cast<double>(patch.Size) / static_cast<double>(changed),
             1.1 + static_cast<double>(kMiB) / static_cast<double>(changed));
  fmt::print("bench patch-size/zstd-patch-from {:.4f} ratio target <= 1.05\n",
             static_cast<double>(patch.Size) / peerSize);
  fmt::print("bench publish-base-time/zstd-patch-from-time {:.3f} ratio target <= 3\n",
             median(ours) / median(peer));

  // Applying, each in a process of its own.
  const std::string patchFile = out + "/" + patch.Remote;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> apply, unpack;
  long peak = 0, idle = 0;
  for (int round = 0; round < rounds; ++round) {
    const Run r = timed({self, "apply", patchFile, work + "/base.bin", work + "/applied.bin"}, work + "/apply.log");
    mustSucceed(r, "apply", work + "/apply.log");
    apply.push_back(r.Seconds);
    peak = std::max(peak, peakIn(work + "/apply.log"));
    mustSucceed(timed({self, "idle"}, work + "/idle.log"), "idle", work + "/idle.log");
    idle = std::max(idle, peakIn(work + "/idle.log"));
    unpack.push_back(timeCommand(fmt::format("zstd -q -f -d --long=31 --patch-from={0}/base.bin {0}/peer.zst -o {0}/peer.out", work)));
  }
  if (readAll(work + "/applied.bin") != target) die("the applied patch is not the target");
  fmt::print("bench apply-speed/zstd-d-patch-from {:.3f} ratio target >= 0.5\n", median(unpack) / median(apply));
  fmt::print("apply peak {} KiB, idle {} KiB, resource {} MiB\n", peak, idle, mib);
  fmt::print("bench apply-memory-above-idle {:.1f} MiB target <= 256\n", static_cast<double>(peak - idle) / 1024.0);
  for (const char* f : {"/base.bin", "/target.bin", "/applied.bin", "/peer.zst", "/peer.out"}) fs::remove(work + f);
  fs::remove_all(res);
  fs::remove_all(out);
}

// A texture as a game ships it uncompressed: smooth colour with a little noise.
std::string texture(size_t size) {
  std::string s(size, '\0');
  std::mt19937 random(5);
  for (size_t i = 0; i < size; ++i) {
    const size_t x = (i / 4) % 1024, y = (i / 4) / 1024;
    s[i] = static_cast<char>((i % 4 == 3) ? 255 : ((x + y * (i % 4 + 1)) / 4 + random() % 4) & 0xFF);
  }
  return s;
}

std::string wav(size_t size) {
  std::string s = "RIFF....WAVEfmt ";
  std::mt19937 random(6);
  while (s.size() + 2 <= size) {
    const double t = static_cast<double>(s.size() / 2) / 44100.0;
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 331 * t) +
                                        static_cast<int>(random() % 200) - 100);
    s.append(reinterpret_cast<const char*>(&v), 2);
  }
  return s;
}

std::string text(size_t size) {
  static const char* words[] = {"lantern", "harbour", "the", "village", "of", "stone", "quest",
                                "dialogue", "merchant", "sword", "and", "river", "night", "guard"};
  std::mt19937 random(7);
  std::string s;
  while (s.size() < size) {
    s += words[random() % 14];
    s += random() % 9 == 0 ? ".\n" : " ";
  }
  return s.substr(0, size);
}

void compressible(const std::string& work) {
  const size_t mib = static_cast<size_t>(envInt("LUM_BENCH_SMALL_MIB", 32));
  const std::string res = work + "/res", out = work + "/out";
  fs::remove_all(res);
  fs::remove_all(out);
  writeAll(res + "/dialogue.txt", text(mib * kMiB));
  writeAll(res + "/stone.bmp", texture(mib * kMiB));
  writeAll(res + "/theme.wav", wav(mib * kMiB));
  writeAll(work + "/exe", "the game program");
  const Published p = publish(work, res, out, work + "/exe", true);
  double ours = 0, peer = 0;
  for (const char* name : {"dialogue.txt", "stone.bmp", "theme.wav"}) {
    const ManifestFile& r = resource(p.Release, name);
    ours += static_cast<double>(r.Sources ? r.Sources->Compressed.Size : r.Size);
    run(fmt::format("zstd -q -f -19 {0}/{1} -o {0}/{1}.zst", res, name));
    peer += static_cast<double>(fs::file_size(res + "/" + name + ".zst"));
  }
  fmt::print("bench compressed-copies/zstd-19 {:.4f} ratio target <= 1.02\n", ours / peer);
  fs::remove_all(res);
  fs::remove_all(out);
}

// The launcher program with a small change of its code: 4 KiB of code inserted in the
// middle, and the addresses after it, as a linker would move them, changed in 300 places.
void launcher(const std::string& work) {
  const std::string program = readAll(binDir() + "/LUM.exe");
  if (program.empty()) die("no LUM.exe beside the benchmark");
  std::string changed = program;
  changed.insert(changed.size() / 2, incompressible(4096, 3));
  std::mt19937 random(8);
  for (int i = 0; i < 300; ++i) changed[changed.size() / 2 + random() % (changed.size() / 2)] ^= 0x10;
  const std::string res = work + "/res", out = work + "/out";
  fs::remove_all(res);
  fs::remove_all(out);
  writeAll(res + "/r.bin", "resource");
  writeAll(work + "/exe", "the game program");
  writeAll(work + "/LUM.exe", program);
  auto withLauncher = [&](bool base) {
    const std::vector<std::string> argv = {binDir() + "/lum", "publish", "--exe", work + "/exe", "--resources", res,
                                           "--version", "1", "--out", out, "--launcher", work + "/LUM.exe",
                                           "--launcher-version", "1.0.14"};
    std::vector<std::string> args = argv;
    if (base) args.push_back("--base");
    mustSucceed(timed(args, work + "/publish.log"), "lum publish", work + "/publish.log");
  };
  withLauncher(false);
  writeAll(work + "/LUM.exe", changed);
  withLauncher(true);
  const Manifest m = check(parseManifest(readAll(out + "/manifest.json")), "the manifest");
  const FileSource& patch = m.Launcher->Sources->Patch;
  fmt::print("bench launcher-patch/program {:.4f} ratio target <= 0.10\n",
             static_cast<double>(patch.Size) / static_cast<double>(changed.size()));
  fs::remove_all(res);
  fs::remove_all(out);
}

}  // namespace
}  // namespace lum::bench

int main(int argc, char** argv) {
  using namespace lum::bench;
  if (argc == 5 && std::string(argv[1]) == "apply") return applyRole(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::string(argv[1]) == "idle") {
    fmt::print("peak-kib {}\n", ownPeakKiB());
    return 0;
  }
  const std::string work = (std::filesystem::temp_directory_path() / "lum-patch-bench").string();
  std::filesystem::create_directories(work);
  const int rounds = envInt("LUM_BENCH_ROUNDS", 3);
  largeResource(work, rounds);
  compressible(work);
  launcher(work);
  std::filesystem::remove_all(work);
  return 0;
}
