// parseManifest (decoding and validation) of a generated 32 MiB manifest with about
// 120,000 resources, against simdjson's bare DOM parse of the same bytes in the same run.
// Prints medians, and the heap that one parse holds at its peak:
//   bench parseManifest-MBps <v> MB/s
//   bench parseManifest-vs-simdjson-dom <ratio> ratio target >= 0.35
//   bench parseManifest-peak-heap <v> MiB
#include <malloc.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/manifest/decode.h"
#include "launcher/manifest/validate.h"

// The heap held through operator new while `counting` is set (one untimed parse on this
// thread), each block as malloc sized it.
namespace {
bool counting = false;
int64_t heapNow = 0;
int64_t heapPeak = 0;

void count(void* block, int64_t sign) {
  if (!counting || block == nullptr) return;
  heapNow += sign * static_cast<int64_t>(malloc_usable_size(block));
  heapPeak = std::max(heapPeak, heapNow);
}
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  count(block, 1);
  return block;
}
void operator delete(void* block) noexcept {
  count(block, -1);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace {

constexpr size_t kResources = 120000;
constexpr size_t kTargetBytes = 32 * 1024 * 1024 - 64 * 1024;  // just below the fetch limit
constexpr int kRuns = 11;

std::string hexOf(uint64_t seed, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < digits) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += kHex[x & 15];
  }
  return out;
}

// An archive-set manifest as the publishing tools write it, one resource per line.
// `pad` lengthens the folder names to reach the target size.
std::string generate(size_t pad) {
  const std::string hash = hexOf(7, 64);
  std::string doc = "{\n  \"format\": 1,\n  \"gameVersion\": \"2.4.1\",\n";
  doc += "  \"publishedUtc\": \"2024-05-01T10:00:00Z\",\n  \"resourceFormat\": 1,\n";
  doc += fmt::format("  \"launcher\": {{\"version\": \"1.0.13\", \"file\": \"LUM.exe\", "
                     "\"size\": 4194304, \"sha256\": \"{}\"}},\n", hash);
  doc += "  \"archives\": [\n";
  for (int n = 1; n <= 8; ++n) {
    doc += fmt::format("    {{\"number\": {}, \"folder\": \"rf{}\", \"size\": 536870912, "
                       "\"sha256\": \"{}\", \"active\": true}}{}\n", n, n, hexOf(n, 64),
                       n == 8 ? "" : ",");
  }
  doc += "  ],\n";
  doc += fmt::format("  \"exe\": {{\"file\": \"Lumenfall.exe\", \"size\": 73400320, "
                     "\"sha256\": \"{}\"}},\n", hash);
  doc += "  \"resources\": [\n";
  const std::string filler(pad, 'x');
  for (size_t i = 0; i < kResources; ++i) {
    std::string path = fmt::format("textures/r{:03}{}/stone_{:06}.png", i % 997, filler, i);
    doc += fmt::format(
        "    {{\"archive\": {}, \"physical\": \"{}\", \"crc32\": {}, \"path\": \"{}\", "
        "\"file\": \"files/{}.bin\", \"size\": {}, \"sha256\": \"{}\"}}{}\n",
        1 + i % 8, path, (i * 2654435761u) & 0xFFFFFFFFu, path, hexOf(i, 24), 1000 + i * 37 % 900000,
        hexOf(i + 1000000, 64), i + 1 == kResources ? "" : ",");
  }
  doc += "  ]\n}\n";
  return doc;
}

template <typename F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Each character of padding adds two per resource (the path appears twice).
  std::string doc = generate(0);
  if (doc.size() < kTargetBytes) doc = generate((kTargetBytes - doc.size()) / (2 * kResources));
  if (doc.size() > 32 * 1024 * 1024) {
    fmt::print(stderr, "generated manifest too large: {} bytes\n", doc.size());
    return 1;
  }
  lum::Result<lum::Manifest> check = lum::parseManifest(doc);
  if (!check) {
    fmt::print(stderr, "generated manifest is invalid: {}\n", check.error().text());
    return 1;
  }
  fmt::print("manifest: {} bytes, {} resources\n", doc.size(), check->Resources.size());
  check = lum::Manifest();
  counting = true;
  check = lum::parseManifest(doc);
  counting = false;
  const double peakHeap = static_cast<double>(heapPeak) / (1 << 20);
  check = lum::Manifest();

  simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  std::vector<double> ours, dom, decodeOnly, validateOnly, destroyOnly;
  for (int run = 0; run < kRuns; ++run) {
    dom.push_back(seconds([&] {
      simdjson::dom::element root;
      if (parser.parse(padded).get(root) != simdjson::SUCCESS) std::abort();
    }));
    // The result is freed after the clock stops: that is the caller's, later.
    lum::Result<lum::Manifest> parsed;
    ours.push_back(seconds([&] {
      parsed = lum::parseManifest(doc);
      if (!parsed) std::abort();
    }));
    parsed = lum::Manifest();
    // The parts, for finding where the time goes.
    lum::Result<lum::Manifest> m;
    decodeOnly.push_back(seconds([&] { m = lum::decodeManifest(doc); }));
    validateOnly.push_back(seconds([&] {
      if (!lum::validateManifest(*m)) std::abort();
    }));
    destroyOnly.push_back(seconds([&] { m = lum::Manifest(); }));
  }
  fmt::print("parts: decoding {:.1f} ms, validation {:.1f} ms, freeing {:.1f} ms\n",
             median(decodeOnly) * 1e3, median(validateOnly) * 1e3, median(destroyOnly) * 1e3);
  // For comparison: the first parse on a thread, whose reader buffers are new (every page
  // is a page fault), as in a fresh update-check worker.
  double cold = 0;
  std::thread([&] { cold = seconds([&] { (void)lum::parseManifest(doc); }); }).join();
  fmt::print("first parseManifest on a new thread: {:.1f} ms\n", cold * 1e3);

  const double oursMedian = median(ours);
  const double domMedian = median(dom);
  fmt::print("parseManifest median {:.1f} ms, simdjson DOM parse median {:.1f} ms\n",
             oursMedian * 1e3, domMedian * 1e3);
  fmt::print("bench parseManifest-MBps {:.0f} MB/s\n", doc.size() / oursMedian / 1e6);
  fmt::print("bench parseManifest-vs-simdjson-dom {:.2f} ratio target >= 0.35\n",
             domMedian / oursMedian);
  fmt::print("bench parseManifest-peak-heap {:.1f} MiB\n", peakHeap);
  return 0;
}
