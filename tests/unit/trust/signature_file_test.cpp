// The signature file's reader: what it accepts, what it refuses and why, and that the
// writer's output reads back.
#include <gtest/gtest.h>

#include <string>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/trust/signature_file.h"

namespace lum {
namespace {

// Builds signature files from a few text pieces, each refused one differing from a valid file in
// one respect, and passes them to parseSignatureFile. Accepted texts go back through
// signatureFileText and must come out byte for byte the same. The pieces are globals initialised
// in the order they are written, so kLine has to stay below kKey and kSig.
const std::string kKey(64, 'a');
const std::string kSig(128, 'b');
const std::string kLine = "ed25519 " + kKey + " " + kSig + "\n";
const std::string kHeader = "lum-signature 1\n";

std::string upperCase(std::string s) {
  // The cast matters because toupper is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SignatureFileTest, AcceptsOnlyTheExactFormat) {
  std::string seventeen = kHeader;
  // Seventeen lines make 16 + 17 x 202 = 3450 bytes, below the 4096 limit, so the count of
  // signatures is what gets refused.
  for (int i = 0; i < 17; ++i) seventeen += kLine;
  std::string sixteen = kHeader;
  // The lines are identical, so this also shows that a repeated signature is not an error.
  for (int i = 0; i < 16; ++i) sixteen += kLine;
  struct Case {
    std::string Name, Text;
    // 0 is free to mark a refusal because a file without signatures is itself refused.
    size_t Signatures;  // 0: refused
    std::string Error;
  };
  const Case cases[] = {
      {"one signature", kHeader + kLine, 1, ""},
      {"sixteen signatures", sixteen, 16, ""},
      {"empty", "", 0, "endet nicht mit einem Zeilenende"},
      {"no final line feed", kHeader + kLine.substr(0, kLine.size() - 1), 0,
       "endet nicht mit einem Zeilenende"},
      {"header only", kHeader, 0, "enthält keine Signatur"},
      {"other version", "lum-signature 2\n" + kLine, 0,
       "erste Zeile ist nicht \"lum-signature 1\""},
      {"header with CR", "lum-signature 1\r\n" + kLine, 0,
       "erste Zeile ist nicht \"lum-signature 1\""},
      {"line with CR", kHeader + kLine.substr(0, kLine.size() - 1) + "\r\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"upper-case hex", kHeader + upperCase(kLine).replace(0, 7, "ed25519"), 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"short key", kHeader + "ed25519 " + kKey.substr(1) + " " + kSig + "\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"long signature", kHeader + "ed25519 " + kKey + " " + kSig + "bb\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"two spaces", kHeader + "ed25519  " + kKey + " " + kSig + "\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"trailing blank", kHeader + "ed25519 " + kKey + " " + kSig + " \n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"other algorithm", kHeader + "ed448 " + kKey + " " + kSig + "\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"empty line", kHeader + kLine + "\n", 0,
       "Zeile 3 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"non-hex digit", kHeader + "ed25519 " + kKey.substr(1) + "g " + kSig + "\n", 0,
       "Zeile 2 ist nicht \"ed25519 <Schlüssel> <Signatur>\" in kleinen Hex-Zeichen"},
      {"seventeen signatures", seventeen, 0, "mehr als 16 Signaturen"},
      {"over the size limit", kHeader + kLine + std::string(4096, '#') + "\n", 0,
       "größer als 4096 Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<std::vector<ManifestSignature>> read = parseSignatureFile(c.Text);
    if (c.Signatures == 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.Error);
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->size(), c.Signatures);
      EXPECT_EQ(signatureFileText(*read), c.Text);
    }
  }
}

TEST(SignatureFileTest, ReadsBackWhatItWritesAndIsNamedAfterTheManifest) {
  ManifestSignature a{}, b{};
  // The key's bytes rise from 0 and the signature's fall from 255, so swapped or reversed bytes
  // would show, and values above 127 are covered too.
  for (size_t i = 0; i < a.Key.size(); ++i) a.Key[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < a.Signature.size(); ++i) a.Signature[i] = static_cast<uint8_t>(255 - i);
  b.Key.fill(0xff);
  Result<std::vector<ManifestSignature>> read = parseSignatureFile(signatureFileText({a, b}));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].Key, a.Key);
  EXPECT_EQ((*read)[0].Signature, a.Signature);
  EXPECT_EQ((*read)[1].Key, b.Key);

  const std::string manifest = "{\"format\": 1}\n";
  // The name is the SHA-256 of the manifest's exact bytes, so a single added blank leads to
  // another file.
  EXPECT_EQ(signatureFileName(manifest),
            "signatures/" + hexLower(sha256Of(std::as_bytes(std::span(manifest)))) + ".sig");
  EXPECT_NE(signatureFileName(manifest), signatureFileName(manifest + " "));
}

}  // namespace
}  // namespace lum
