// Segmented patches and compressed copies: made, applied as their bytes arrive in any
// pieces, resumed at a segment boundary, refused when damaged, and read by zstd itself.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "launcher/patch/apply.h"
#include "launcher/patch/make.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace lum::patch {
namespace {

using Bytes = std::vector<std::byte>;

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::byte& b : out) b = static_cast<std::byte>(random());
  return out;
}

Bytes text(size_t size) {
  static const std::string words = "the lantern of lumenfall glows over the village square ";
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(words[(i * 7 / 5) % words.size()]);
  return out;
}

// `base` with `count` runs of `length` new bytes written over it, spread evenly.
Bytes overwritten(Bytes base, size_t count, size_t length, uint32_t seed) {
  const Bytes fresh = randomBytes(count * length, seed);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = (base.size() / count) * i;
    std::memcpy(base.data() + at, fresh.data() + i * length, std::min(length, base.size() - at));
  }
  return base;
}

Bytes inserted(const Bytes& base, size_t count, size_t length, uint32_t seed) {
  const Bytes fresh = randomBytes(length, seed);
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const size_t from = base.size() / count * i, to = base.size() / count * (i + 1);
    out.insert(out.end(), base.begin() + from, base.begin() + to);
    out.insert(out.end(), fresh.begin(), fresh.end());
  }
  return out;
}

Input inputOf(const Bytes& bytes) {
  return {bytes.size(), [&bytes](uint64_t offset, std::span<std::byte> out) -> Result<void> {
            if (offset + out.size() > bytes.size()) return std::unexpected(Error("read past the end"));
            std::memcpy(out.data(), bytes.data() + offset, out.size());
            return {};
          }};
}

// Small segments and windows, so that a few hundred KiB show every segment case.
MakeOptions small(int level = 3) {
  MakeOptions o;
  o.Level = level;
  o.Workers = 3;
  o.SegmentTarget = 64 << 10;
  o.BaseWindow = 128 << 10;
  return o;
}

Bytes makeBytes(const Bytes& base, const Bytes& target, const MakeOptions& options,
                const test::TempDir& dir) {
  const std::string path = dir / "patch";
  auto out = test::realFs().open(path, platform::OpenMode::CreateTruncate);
  EXPECT_TRUE(out.has_value());
  auto length = makePatch(inputOf(base), inputOf(target), **out, options);
  EXPECT_TRUE(length.has_value()) << (length ? "" : length.error().text());
  EXPECT_TRUE((*out)->close().has_value());
  const std::string data = test::readFile(path);
  EXPECT_EQ(data.size(), length ? length->Length : 0);
  const auto* p = reinterpret_cast<const std::byte*>(data.data());
  return Bytes(p, p + data.size());
}

// Applies `patch` to `base`, fed in pieces of `piece` bytes; the bytes written, or the error.
Result<Bytes> apply(const Bytes& base, const Bytes& patch, size_t piece) {
  Bytes out;
  Applier applier(base.size(), inputOf(base).Read, [&](std::span<const std::byte> b) -> Result<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  for (size_t at = 0; at < patch.size(); at += piece) {
    LUM_TRY(applier.feed(std::span(patch).subspan(at, std::min(piece, patch.size() - at))));
  }
  if (!applier.finished()) return std::unexpected(Error("the patch ended early"));
  return out;
}

TEST(Patch, RebuildsTheTargetFromAnyPiecesOfThePatch) {
  test::TempDir dir;
  const Bytes base = randomBytes(600 << 10, 1);
  struct Case {
    const char* Name;
    Bytes Base, Target;
    size_t MaxPatch;  // the patch is at most this long
  } cases[] = {
      {"unchanged", base, base, 2 << 10},
      {"overwrites", base, overwritten(base, 12, 1000, 2), 12 * 1000 + (4 << 10)},
      {"insertions", base, inserted(base, 8, 3000, 3), 8 * 3000 + (4 << 10)},
      {"cut at both ends", base, Bytes(base.begin() + 1000, base.end() - 70000), 2 << 10},
      {"empty target", base, {}, 256},
      {"empty base: a compressed copy", {}, text(300 << 10), 40 << 10},
      {"a single byte", {}, Bytes{std::byte{7}}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes patch = makeBytes(c.Base, c.Target, small(), dir);
    EXPECT_LE(patch.size(), c.MaxPatch);
    for (size_t piece : {size_t{1} << 30, size_t{4093}, size_t{1}}) {
      if (piece == 1 && patch.size() > (64 << 10)) continue;
      const Result<Bytes> applied = apply(c.Base, patch, piece);
      ASSERT_TRUE(applied.has_value()) << applied.error().text();
      EXPECT_TRUE(*applied == c.Target) << "fed in pieces of " << piece;
    }
  }
}

TEST(Patch, ResumesAtTheFirstSegmentNotInPlace) {
  test::TempDir dir;
  const Bytes base = randomBytes(400 << 10, 4);
  const Bytes target = overwritten(base, 20, 2000, 5);
  const Bytes patch = makeBytes(base, target, small(), dir);
  auto header = decodeHeader(patch);
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(header->Segments.size(), 7u);

  // A run that stopped in the middle of the fourth segment's frame: three segments in place.
  Bytes place(target.size());
  size_t written = 0;
  Applier first(base.size(), inputOf(base).Read, [&](std::span<const std::byte> b) -> Result<void> {
    std::memcpy(place.data() + written, b.data(), b.size());
    written += b.size();
    return {};
  });
  const uint64_t cut = header->Segments[3].FrameOffset + header->Segments[3].FrameLength / 2;
  ASSERT_TRUE(first.feed(std::span(patch).first(cut)).has_value());
  EXPECT_EQ(first.segmentsDone(), 3u);
  EXPECT_EQ(first.targetDone(), header->Segments[3].TargetOffset);

  // The next run finds them by their hashes, even with a damaged byte in the fifth
  // (a page that came back wrong after a power loss) and the rest left as zeros.
  place[header->Segments[4].TargetOffset] ^= std::byte{1};
  auto inPlace = segmentsInPlace(*header, place.size(), inputOf(place).Read);
  ASSERT_TRUE(inPlace.has_value());
  EXPECT_EQ(*inPlace, 3u);
  place[header->Segments[1].TargetOffset + 5] ^= std::byte{1};
  EXPECT_EQ(segmentsInPlace(*header, place.size(), inputOf(place).Read).value_or(99), 1u);
  place[header->Segments[1].TargetOffset + 5] ^= std::byte{1};
  // A file cut short in the fifth segment (a kill before the rest was written).
  const Bytes shortened(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(header->Segments[4].TargetOffset + 10));
  EXPECT_EQ(segmentsInPlace(*header, target.size(), inputOf(shortened).Read).value_or(99), 3u);

  written = header->Segments[3].TargetOffset;
  Applier resumed(*header, *inPlace, inputOf(base).Read, [&](std::span<const std::byte> b) -> Result<void> {
    std::memcpy(place.data() + written, b.data(), b.size());
    written += b.size();
    return {};
  });
  EXPECT_EQ(resumed.patchOffset(), header->Segments[3].FrameOffset);
  ASSERT_TRUE(resumed.feed(std::span(patch).subspan(resumed.patchOffset())).has_value());
  EXPECT_TRUE(resumed.finished());
  EXPECT_TRUE(place == target);
}

TEST(Patch, RefusesADamagedPatchOrAnotherBase) {
  test::TempDir dir;
  const Bytes base = randomBytes(200 << 10, 6);
  const Bytes target = overwritten(base, 5, 3000, 7);
  const Bytes patch = makeBytes(base, target, small(), dir);
  const auto header = decodeHeader(patch);
  ASSERT_TRUE(header.has_value());
  const uint64_t frame = header->Segments[1].FrameOffset;
  auto flipped = [&](uint64_t at) {
    Bytes p = patch;
    p[at] ^= std::byte{0x40};
    return p;
  };
  Bytes otherBase = base;
  otherBase[50000] ^= std::byte{1};
  struct Case {
    const char* Name;
    Bytes Base, Patch;
    const char* Error;
  } cases[] = {
      {"not a patch", base, randomBytes(1000, 8), "patch header is damaged: no patch header frame"},
      {"the tag", base, flipped(9), "patch header is damaged: no LUMPATCH tag"},
      {"the version", base, flipped(16), "patch format version 65 is not supported"},
      {"a segment's size", base, flipped(8 + 96 + 64 + 16 + 3), "patch header is damaged: a segment's size is out of range"},
      {"a segment's hash", base, flipped(8 + 96 + 32 + 5), "patch segment 0 gives the wrong bytes"},
      {"a frame", base, flipped(frame + header->Segments[1].FrameLength / 2), "patch segment 1"},
      {"a base of another size", Bytes(base.begin(), base.end() - 1), patch, "the patch is for a base of 204800 bytes, not 204799"},
      {"other base content", otherBase, patch, "patch segment 0 gives the wrong bytes"},
      {"cut short", base, Bytes(patch.begin(), patch.end() - 1), "the patch ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Result<Bytes> applied = apply(c.Base, c.Patch, 5000);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().text().rfind(c.Error, 0), 0u) << applied.error().text();
  }
}

// The format is zstd's own: zstd reads a compressed copy, and a one-segment patch with
// the whole base as its window, as any zstd file (the header is a skippable frame).
TEST(Patch, ZstdItselfReadsTheFrames) {
  const std::string zstd = "/usr/bin/zstd";
  // Debian's program, also where Wine runs the test: it starts Linux programs too. The
  // names are given relative to the folder, which both kinds of path reach.
  if (!test::exists(zstd) || test::runProgram(zstd, {"--version"}).ExitCode != 0) {
    GTEST_SKIP() << "no zstd program to run here";
  }
  test::TempDir dir;
  const Bytes base = text(100 << 10);
  const Bytes target = overwritten(base, 4, 500, 9);
  MakeOptions options;
  test::writeFile(dir / "base", std::string(reinterpret_cast<const char*>(base.data()), base.size()));
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed copy" : "patch");
    const Bytes made = makeBytes(compressed ? Bytes{} : base, target, options, dir);
    test::writeFile(dir / "in.zst", std::string(reinterpret_cast<const char*>(made.data()), made.size()));
    std::vector<std::string> args = {"-d", "-q", "-f", "in.zst", "-o", "out"};
    if (!compressed) args.insert(args.begin(), "--patch-from=base");
    const test::ProgramRun run = test::runProgram(zstd, args, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(test::readFile(dir / "out") == std::string(reinterpret_cast<const char*>(target.data()), target.size()));
  }
}

}  // namespace
}  // namespace lum::patch
