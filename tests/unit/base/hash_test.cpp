/*
 * Compares SHA-256 and CRC-32 with fixed answers, then shows that feeding data in blocks gives the
 * same result as one call over the whole.
 */
#include "launcher/base/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace lum {
namespace {

// The span only points into the string, so the string must outlive every use of the result.
std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s)); }

// Standard vectors: FIPS 180-2 for SHA-256, the zip/PNG check value for CRC-32.
TEST(HashTest, KnownAnswers) {
  struct Case { std::string input, sha256; uint32_t crc; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x352441C2},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 0x171A3F5F},
      {"123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
       0xCBF43926},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 0xDC25BFBC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexLower(sha256Of(bytesOf(c.input))), c.sha256) << c.input.substr(0, 20);
    EXPECT_EQ(crc32Update(0, bytesOf(c.input)), c.crc) << c.input.substr(0, 20);
  }
}

TEST(HashTest, StreamingEqualsOneShotAndRestarts) {
  // The size is no multiple of the block size: 3145745 bytes make 47 blocks of 65537 and a last
  // one of 65506, so a short final block is covered too.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Sha256 h;
  uint32_t crc = 0;
  for (size_t pos = 0; pos < data.size(); pos += 65537) {
    std::string block = data.substr(pos, 65537);
    h.update(bytesOf(block));
    // The previous result is the seed of the next call, starting from 0.
    crc = crc32Update(crc, bytesOf(block));
  }
  EXPECT_EQ(h.finish(), sha256Of(bytesOf(data)));
  EXPECT_EQ(crc, crc32Update(0, bytesOf(data)));
  // The first finish() also reset the object, so a second one without data gives the digest of
  // empty input.
  EXPECT_EQ(hexLower(h.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace lum
