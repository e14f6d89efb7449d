#include "launcher/archive/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "launcher/archive/bvr2.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/archive/faulty_files.h"
#include "tests/unit/archive/fixtures.h"

namespace lum {
namespace {

using test::Bytes;
using test::Resource;
using test::errorText;

const std::string kEnd = "unexpected end of data";

// Depends only on the position and the seed, so each run works on the same bytes and a failure can
// be repeated.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

Digest32 shaOf(const std::string& s) { return sha256Of(test::asBytes(s)); }

// Sets only the position and size; the other fields keep their defaults, since hashing and copying
// are tested here as operations on a byte range.
RESEntry extent(int64_t offset, int64_t size) {
  RESEntry e;
  e.Offset = offset;
  e.Size = size;
  return e;
}

// Size and digest are both derived from the data, so the result agrees with an archive holding the
// same data. Tests that want a mismatch pass other data or change a field afterwards.
ManifestFile resource(const std::string& path, const std::string& data) {
  ManifestFile f;
  f.Path = path;
  f.Remote = path;
  f.Size = static_cast<int64_t>(data.size());
  f.SHA256 = hexLower(shaOf(data));
  return f;
}

class VerifyTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "archive") const { return dir_ / name; }
  // The returned file refers back to fs, so fs must outlive it. The tests declare fs first for
  // that reason.
  std::unique_ptr<platform::File> open(platform::FileSystem& fs, const std::string& p,
                                       platform::OpenMode mode = platform::OpenMode::Read) {
    auto f = fs.open(p, mode, 0644);
    EXPECT_TRUE(f) << f.error().text();
    return std::move(*f);
  }

  test::TempDir dir_;
};

// Entries larger than the buffer, empty ones, and ones that run past the end of the file.
TEST_F(VerifyTest, HashArchiveEntry) {
  const std::string content = pattern(2 * kEntryBufferSize + 1000, 1);
  test::writeFile(path(), content);
  struct Case { int64_t offset, size; std::string error; } cases[] = {
      {0, 0, ""},
      {5, 3, ""},
      {17, int64_t(2 * kEntryBufferSize + 983), ""},  // to the last byte
      {0, int64_t(content.size()), ""},
      {int64_t(content.size()), 0, ""},
      {17, int64_t(2 * kEntryBufferSize + 984), kEnd},  // one byte past the end
      {int64_t(content.size()) + 10, 1, kEnd},
      {-1, 3, "invalid archive entry extent"},
  };
  test::FaultyFileSystem fs;
  auto file = open(fs, path());
  for (const Case& c : cases) {
    // Not a byte outside the entry is read.
    fs.FailRead = test::outside(uint64_t(std::max<int64_t>(c.offset, 0)),
                                uint64_t(std::max<int64_t>(c.offset, 0) + c.size));
    Result<EntryDigest> d = hashArchiveEntry(*file, extent(c.offset, c.size));
    EXPECT_EQ(errorText(d), c.error) << c.offset << "+" << c.size;
    if (!d) continue;
    const std::string bytes = content.substr(size_t(c.offset), size_t(c.size));
    EXPECT_EQ(d->SHA256, shaOf(bytes));
    EXPECT_EQ(d->CRC32, test::crcOf(bytes));
  }
  fs.FailRead = test::from(kEntryBufferSize + 1);
  EXPECT_EQ(errorText(hashArchiveEntry(*file, extent(0, 2 * kEntryBufferSize))),
            "read " + path() + ": " + test::systemText(test::code::ioError()));
}

TEST_F(VerifyTest, CopyEntryVerified) {
  const std::string content = pattern(3 * kEntryBufferSize, 2);
  test::writeFile(path("src"), content);
  const int64_t offset = 12345;
  const int64_t size = int64_t(2 * kEntryBufferSize + 77);
  const std::string bytes = content.substr(size_t(offset), size_t(size));
  const int64_t dstOffset = 100;
  test::FaultyFileSystem fs;
  auto src = open(fs, path("src"));

  struct Case {
    std::string name;
    int64_t offset, size;
    Digest32 expected;
    bool ok;
    std::string error;
  } cases[] = {
      {"matching", offset, size, shaOf(bytes), true, ""},
      {"other bytes", offset, size, shaOf("other"), false, ""},
      {"empty", 0, 0, shaOf(""), true, ""},
      {"truncated source", offset, int64_t(content.size()) - offset + 1, shaOf(""), false, kEnd},
  };
  for (const Case& c : cases) {
    test::writeFile(path("dst"), "");
    auto dst = open(fs, path("dst"), platform::OpenMode::ReadWrite);
    // Reads stay inside the entry's window whatever the file holds around it.
    fs.FailRead = test::outside(uint64_t(c.offset), uint64_t(c.offset + c.size));
    Result<CopyOutcome> r =
        copyEntryVerified(*dst, dstOffset, *src, extent(c.offset, c.size), c.expected);
    fs.FailRead = nullptr;
    EXPECT_EQ(errorText(r), c.error) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->Ok, c.ok) << c.name;
    const std::string copied = content.substr(size_t(c.offset), size_t(c.size));
    EXPECT_EQ(r->CRC32, test::crcOf(copied)) << c.name;
    // Copied even when not the expected bytes; nothing written for an empty entry.
    EXPECT_EQ(test::readFile(path("dst")),
              c.size == 0 ? "" : std::string(size_t(dstOffset), '\0') + copied)
        << c.name;
  }

  // Bytes hashed before are copied against the CRC-32 they had then.
  for (const bool same : {true, false}) {
    test::writeFile(path("dst"), "");
    auto dst = open(fs, path("dst"), platform::OpenMode::ReadWrite);
    const uint32_t hashed = test::crcOf(bytes) ^ (same ? 0u : 1u);
    Result<CopyOutcome> r = copyEntryHashed(*dst, dstOffset, *src, extent(offset, size), hashed);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Ok, same);
    EXPECT_EQ(r->CRC32, test::crcOf(bytes));
    EXPECT_EQ(test::readFile(path("dst")), std::string(size_t(dstOffset), '\0') + bytes);
  }

  // A failed write stops the copy with the write's error.
  test::writeFile(path("dst"), "");
  auto dst = open(fs, path("dst"), platform::OpenMode::ReadWrite);
  fs.FailWrite = test::from(uint64_t(dstOffset) + kEntryBufferSize + 1);
  EXPECT_EQ(errorText(copyEntryVerified(*dst, dstOffset, *src, extent(offset, size), shaOf(bytes))),
            "write " + path("dst") + ": " + test::systemText(test::code::noSpace()));
  fs.FailWrite = nullptr;
  fs.FailRead = test::from(uint64_t(offset) + 10);
  EXPECT_EQ(errorText(copyEntryVerified(*dst, dstOffset, *src, extent(offset, size), shaOf(bytes))),
            "read " + path("src") + ": " + test::systemText(test::code::ioError()));
}

// An archive whose resources cover every case of the hash check: consistent, altered with
// a stale CRC-32, a size the manifest disagrees with, not in the manifest, and a
// manifest path that differs in case only.
class HydrateTest : public VerifyTest {
 protected:
  // The index drops the leading "Resource/" of the stored paths, which is why the manifest and the
  // lookups in the tests use the rest alone.
  void SetUp() override {
    resources_ = {{"Resource/altered", "original"}, {"Resource/good", "good data"},
                  {"Resource/resized", "123"},      {"Resource/Textures/a.png", "png"},
                  {"Resource/unlisted", "x"}};
    archive_ = test::bvr2Archive(resources_);
    // "altered": new bytes of the same length, its CRC-32 left as it was.
    const size_t alteredAt = archive_.size() - (8 + 9 + 3 + 3 + 1);
    archive_ = test::flipByte(archive_, alteredAt + 2);
    test::writeFile(path(), archive_);
    // "resized" has 4 bytes here but 3 in the archive. "missing" has no entry at all, and that
    // must not make the call fail.
    manifest_.Resources = {resource("good", "good data"), resource("altered", "original"),
                           resource("resized", "1234"), resource("textures/a.png", "png"),
                           resource("missing", "m")};
  }

  std::vector<Resource> resources_;
  Bytes archive_;
  Manifest manifest_;
};

TEST_F(HydrateTest, OnlyConsistentEntriesOfTheManifestGetDigests) {
  Result<RESIndex> index = readRESIndex(platform::realFileSystem(), path());
  ASSERT_TRUE(index);
  const RESEntry resized = index->Entries.at("resized");
  test::FaultyFileSystem fs;
  // Entries the manifest does not name, or names with another size, are not read.
  fs.FailRead = [&](uint64_t offset, size_t length) {
    return offset < uint64_t(resized.Offset + resized.Size) &&
           offset + length > uint64_t(resized.Offset);
  };
  ASSERT_EQ(errorText(hydrateBVRHashes(fs, path(), &*index, manifest_)), "");
  EXPECT_TRUE(index->Entries.at("good").HasSHA256);
  EXPECT_EQ(index->Entries.at("good").SHA256, shaOf("good data"));
  for (const char* name : {"altered", "resized", "Textures/a.png", "unlisted"}) {
    EXPECT_FALSE(index->Entries.at(name).HasSHA256) << name;
    EXPECT_EQ(index->Entries.at(name).SHA256, Digest32{}) << name;
  }

  // An entry whose data cannot be read (an I/O error in one of its blocks) is not
  // reusable, which is no error of the archive: it is downloaded again.
  const RESEntry good = index->Entries.at("good");
  fs.FailRead = [&](uint64_t offset, size_t length) {
    return offset < uint64_t(good.Offset + good.Size) && offset + length > uint64_t(good.Offset);
  };
  ASSERT_EQ(errorText(hydrateBVRHashes(fs, path(), &*index, manifest_)), "");
  EXPECT_FALSE(index->Entries.at("good").HasSHA256);
  EXPECT_EQ(index->Entries.at("good").SHA256, Digest32{});
}

TEST_F(HydrateTest, LegacyAndMissingIndexesAreLeftAlone) {
  test::writeFile(path("legacy"), test::legacyArchive("1.0", {{"good", "good data"}}));
  Result<RESIndex> legacy = readRESIndex(platform::realFileSystem(), path("legacy"));
  ASSERT_TRUE(legacy);
  legacy->Entries.at("good").SHA256 = Digest32{1, 2, 3};
  test::FaultyFileSystem fs;
  EXPECT_TRUE(hydrateBVRHashes(fs, path("legacy"), &*legacy, manifest_));
  EXPECT_TRUE(hydrateBVRHashes(fs, path(), nullptr, manifest_));
  EXPECT_EQ(fs.opens(), 0u);
  EXPECT_EQ(legacy->Entries.at("good").SHA256, (Digest32{1, 2, 3}));
  EXPECT_TRUE(legacy->Entries.at("good").HasSHA256);

  RESIndex bvr;
  bvr.Format = "BVR2";
  EXPECT_TRUE(isNotFound(hydrateBVRHashes(fs, path("gone"), &bvr, manifest_).error()));
}

TEST_F(VerifyTest, ArchiveAgainstManifest) {
  const std::vector<Resource> two = {{"Resource/a.txt", "abc"}, {"Resource/tex/b.png", "12345"}};
  const Bytes base = test::bvr2Archive(two);
  Manifest manifest;
  // Listed in the opposite order to the archive, so the valid case shows that resources are
  // matched by path and not by position.
  manifest.Resources = {resource("tex/b.png", "12345"), resource("a.txt", "abc")};
  auto withResources = [&](std::vector<ManifestFile> resources) {
    Manifest m = manifest;
    m.Resources = std::move(resources);
    return m;
  };
  ManifestFile badHash = resource("a.txt", "abc");
  badHash.SHA256 = "abc";
  // Besides the upper case, the blank in front and the newline behind show that surrounding
  // whitespace is accepted.
  ManifestFile upperHash = resource("a.txt", "abc");
  upperHash.SHA256 = " " + std::string(hexLower(shaOf("abc"))) + "\n";
  for (char& ch : upperHash.SHA256) ch = char(std::toupper(static_cast<unsigned char>(ch)));

  // 44 for the header plus 28 + 14 for the first record gives 86. Flipping the byte at 86 + 24 =
  // 110 changes the stored CRC-32 and leaves the data as it was.
  const size_t r1 = test::bvrRecordAt(two, 1);
  // The last byte of base belongs to "12345", so flipping it makes both checksums of tex/b.png
  // wrong. In "case differs" the counts agree, so the check gets as far as looking up the path.
  struct Case { std::string name; Bytes archive; Manifest manifest; std::string error; } cases[] = {
      {"valid", base, manifest, ""},
      {"hash in upper case", base, withResources({resource("tex/b.png", "12345"), upperHash}), ""},
      {"empty", test::bvr2Archive({}), withResources({}), ""},
      {"legacy", test::legacyArchive("1", {{"a.txt", "abc"}, {"tex/b.png", "12345"}}), manifest,
       "erzeugtes Archiv ist nicht BVR2"},
      {"unreadable", test::shorten(base, 1), manifest, "invalid BVR2 index bounds"},
      {"one more entry",
       test::bvr2Archive(
           {{"Resource/a.txt", "abc"}, {"Resource/c", ""}, {"Resource/tex/b.png", "12345"}}),
       manifest, "BVR2 Resource-Anzahl stimmt nicht: 3 statt 2"},
      {"one fewer entry", test::bvr2Archive({{"Resource/a.txt", "abc"}}), manifest,
       "BVR2 Resource-Anzahl stimmt nicht: 1 statt 2"},
      {"case differs",
       test::bvr2Archive({{"Resource/a.txt", "abc"}, {"Resource/Tex/b.png", "12345"}}),
       manifest, "BVR2 Resource fehlt: tex/b.png"},
      {"size differs", base,
       withResources({resource("tex/b.png", "1234"), resource("a.txt", "abc")}),
       "BVR2 Resource-Größe stimmt nicht: tex/b.png"},
      {"bad hash text", base, withResources({resource("tex/b.png", "12345"), badHash}),
       "SHA-256 muss 64 Hex-Zeichen haben"},
      // The SHA-256 is compared before the CRC-32.
      {"data altered", test::flipByte(base, base.size() - 1), manifest,
       "BVR2 SHA-256 stimmt nicht: tex/b.png"},
      {"stored CRC wrong", test::flipByte(base, r1 + test::kRecCRC), manifest,
       "BVR2 CRC32 stimmt nicht: tex/b.png"},
  };
  for (const Case& c : cases) {
    test::writeFile(path(), c.archive);
    EXPECT_EQ(errorText(verifyBVR2AgainstManifest(platform::realFileSystem(), path(), c.manifest)),
              c.error)
        << c.name;
  }

  // Counts are compared before any data is read.
  test::writeFile(path(), test::bvr2Archive({{"Resource/a.txt", "abc"}}));
  test::FaultyFileSystem fs;
  // The only record ends at 44 + 28 + 14 = 86, where the data begins. The index can be read, but
  // touching the data would give a read error instead of the count message.
  fs.FailRead = test::from(44 + 28 + 14);
  EXPECT_EQ(errorText(verifyBVR2AgainstManifest(fs, path(), manifest)),
            "BVR2 Resource-Anzahl stimmt nicht: 1 statt 2");
  EXPECT_TRUE(isNotFound(
      verifyBVR2AgainstManifest(platform::realFileSystem(), path("gone"), manifest).error()));
}

// Archives large enough to be read by several threads: sixteen resources a little over
// 1 MiB each, listed by the manifest in the reverse of the archive's order.
class ParallelCheckTest : public VerifyTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 16; ++i) {
      resources_.push_back({"Resource/r" + std::to_string(10 + i), pattern(kEntryBufferSize + 1000 * i, i)});
    }
    archive_ = test::bvr2Archive(resources_);
    for (int i = 15; i >= 0; --i) {
      manifest_.Resources.push_back(resource("r" + std::to_string(10 + i), resources_[i].Data));
    }
  }
  // `archive` of `resources` with one byte of resource `i`'s data changed.
  static Bytes damaged(const Bytes& archive, const std::vector<Resource>& resources, size_t i) {
    return test::flipByte(archive, archive.size() - dataFromEnd(resources, i) + 7);
  }
  static size_t dataFromEnd(const std::vector<Resource>& resources, size_t i) {
    size_t n = 0;
    for (size_t k = i; k < resources.size(); ++k) n += resources[k].Data.size();
    return n;
  }

  std::vector<Resource> resources_;
  Bytes archive_;
  Manifest manifest_;
};

// Whatever the number of readers, the first difference in manifest order is the one
// reported, also when a later one is found first (a small resource read while a large one
// earlier in the manifest is still being hashed), and hydrating gives the same digests.
TEST_F(ParallelCheckTest, ManyReadersGiveTheResultsOfOne) {
  Manifest bigFirst = manifest_;
  // Resource 0 made far larger, at the start of the manifest.
  std::vector<Resource> withBig = resources_;
  withBig[0].Data = pattern(6 * kEntryBufferSize, 99);
  bigFirst.Resources = {resource("r10", withBig[0].Data)};
  for (size_t i = 0; i < 15; ++i) bigFirst.Resources.push_back(manifest_.Resources[i]);
  const Bytes big = test::bvr2Archive(withBig);
  Manifest missing = manifest_;
  missing.Resources[9].Path = "r-none";
  struct Case {
    std::string name;
    Bytes archive;
    Manifest manifest;
    std::string error;
    std::vector<std::string> undigested;
  } cases[] = {
      {"intact", archive_, manifest_, "", {}},
      // r13 comes before r11 in the manifest.
      {"two damaged", damaged(damaged(archive_, resources_, 1), resources_, 3), manifest_,
       "BVR2 SHA-256 stimmt nicht: r13", {"r11", "r13"}},
      // r11 is last in the manifest and small: found long before r10 is hashed.
      {"a large damaged one first", damaged(damaged(big, withBig, 0), withBig, 1), bigFirst,
       "BVR2 SHA-256 stimmt nicht: r10", {"r10", "r11"}},
      {"missing before damaged", damaged(archive_, resources_, 2), missing,
       "BVR2 Resource fehlt: r-none", {"r12"}},
  };
  for (const Case& c : cases) {
    test::writeFile(path(), c.archive);
    for (unsigned workers : {1u, 4u, 16u}) {
      const ArchiveReading reading{.Workers = workers, .Cancel = {}};
      EXPECT_EQ(errorText(verifyBVR2AgainstManifest(platform::realFileSystem(), path(),
                                                    c.manifest, reading)),
                c.error)
          << c.name << ", " << workers << " readers";
      Result<RESIndex> index = readRESIndex(platform::realFileSystem(), path());
      ASSERT_TRUE(index);
      ASSERT_TRUE(hydrateBVRHashes(platform::realFileSystem(), path(), &*index, c.manifest,
                                   reading));
      for (const auto& [logical, entry] : index->Entries) {
        const bool listed = std::ranges::any_of(
            c.manifest.Resources, [&](const ManifestFile& f) { return f.Path == logical; });
        const bool undigested = std::ranges::find(c.undigested, logical) != c.undigested.end();
        EXPECT_EQ(entry.HasSHA256, listed && !undigested) << c.name << ": " << logical;
      }
    }
  }
}

// The check of one archive reads with several threads at once, and a cancellation ends it
// with the cancellation error, hydrating leaving the index as it was.
TEST_F(ParallelCheckTest, ReadsAtOnceAndEndsWhenCancelled) {
  test::writeFile(path(), archive_);
  const uint64_t dataStart = archive_.size() - dataFromEnd(resources_, 0);
  test::FaultyFileSystem fs;
  std::mutex mu;
  std::condition_variable arrived;
  int inData = 0;
  bool together = false;
  // The first read of resource data waits for a second one from another reader; one
  // thread reading alone would wait here in vain (for up to a minute, then fail).
  fs.addHook([&](const platform::fake::Operation& op) {
    if (op.Kind != platform::fake::OpKind::ReadAt || op.Offset < dataStart) {
      return platform::fake::Verdict::proceed();
    }
    std::unique_lock lock(mu);
    if (!together && ++inData >= 2) together = true;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::minutes(1), [&] { return together; });
    return platform::fake::Verdict::proceed();
  });
  EXPECT_EQ(errorText(verifyBVR2AgainstManifest(fs, path(), manifest_, {.Workers = 4, .Cancel = {}})), "");
  EXPECT_TRUE(together);

  const Context cancel = Context::cancellable();
  cancel.cancel();
  const ArchiveReading cancelled{.Workers = 4, .Cancel = cancel};
  EXPECT_TRUE(isCancelled(verifyBVR2AgainstManifest(fs, path(), manifest_, cancelled).error()));
  Result<RESIndex> index = readRESIndex(platform::realFileSystem(), path());
  ASSERT_TRUE(index);
  Result<void> hydrated = hydrateBVRHashes(fs, path(), &*index, manifest_, cancelled);
  ASSERT_FALSE(hydrated);
  EXPECT_TRUE(isCancelled(hydrated.error()));
  for (const auto& [logical, entry] : index->Entries) EXPECT_FALSE(entry.HasSHA256) << logical;
}

}  // namespace
}  // namespace lum
